"""The efficiency cases of miepython's own test suite (Wiscombe's MIEV0 cases,
Bohren and Huffman's sphere and the rest of tests/test_mie.py), read by running
those tests against a recorder instead of miepython's kernel.

Each `assert q == pytest.approx(v, abs=tol)` after `efficiencies_mx(m, x)`
becomes a row: m' m'' x quantity value tol, with m = m' + i m'' in
miepython's exp(+i omega t) convention (absorbing parts negative; a zero real
part is its perfect conductor) and quantity one of qext, qsca, qback, g.

Run from this directory with miepython's sdist unpacked beside it
(`pip download --no-binary :all: --no-deps miepython==3.3.0`):
python3 make_miepython_cases.py miepython-3.3.0/tests/test_mie.py
"""
import importlib.util
import sys

import miepython
import pytest

CLASSES = ("TestNonAbsorbing", "TestAbsorbing", "TestPerfectlyConducting", "TestSmall")
NAMES = ("qext", "qsca", "qback", "g")
rows = []


class Recorded:
    def __init__(self, m, x, name):
        self.m, self.x, self.name = complex(m), float(x), name

    def __eq__(self, other):
        tol = other.tolerance if hasattr(other, "tolerance") else other.abs
        rows.append((self.m.real, self.m.imag, self.x, self.name, float(other.expected), float(tol)))
        return True

    __hash__ = None


def efficiencies_mx(m, x, *args, **kwargs):
    return tuple(Recorded(m, x, name) for name in NAMES)


def main(path):
    miepython.efficiencies_mx = efficiencies_mx
    spec = importlib.util.spec_from_file_location("miepython_test_mie", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.mie.efficiencies_mx = efficiencies_mx
    for cls_name in CLASSES:
        cls = getattr(module, cls_name)
        for attr in sorted(vars(cls)):
            if not attr.startswith("test"):
                continue
            method = getattr(cls(), attr)
            marks = getattr(getattr(cls, attr), "pytestmark", [])
            params = [m.args for m in marks if m.name == "parametrize"]
            if params:
                for value in params[0][1]:
                    method(value)
            else:
                method()
    seen = set()
    with open("miepython_cases.txt", "w") as f:
        f.write("# m' m'' x quantity value tol  (miepython 3.3.0 tests/test_mie.py, make_miepython_cases.py)\n")
        for row in rows:
            if row in seen:
                continue
            seen.add(row)
            f.write(f"{row[0]!r} {row[1]!r} {row[2]!r} {row[3]} {row[4]!r} {row[5]!r}\n")


if __name__ == "__main__":
    pytest.approx  # the tests compare through it
    main(sys.argv[1])
