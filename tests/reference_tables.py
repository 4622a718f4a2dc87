"""The reference tables of core/tests/data, each made by the make_*.py script
beside it."""
import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data"


def table(name):
    """The rows of a numeric table, two-dimensional also when it has one row."""
    return np.loadtxt(DATA / name, ndmin=2)


def named_rows(name):
    """(name, numbers) of each line of a table whose rows open with a word
    naming their kind."""
    rows = []
    with open(DATA / name) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            kind, *rest = line.split()
            rows.append((kind, [float(x) for x in rest]))
    return rows


def mie_blocks(name):
    """(kind, head, sizes, materials, T) of each line of a table of Mie
    blocks (make_mie_magnetic.py's lines): kind "sphere" (or "sphere.<case>")
    with head [l], or "cylinder" with head [kz, m, k0]; materials a list of
    (epsilon, mu, kappa); T the 2 x 2 block."""
    out = []
    for kind, v in named_rows(name):
        if kind.split(".")[0] == "sphere":
            head, n = [int(v[0])], int(v[1])
            sizes, rest = v[2:2 + n], v[2 + n:]
        else:
            head, n = [v[0], int(v[1]), v[2]], int(v[3])
            sizes, rest = v[4:4 + n], v[4 + n:]
        z = np.array(rest[0::2]) + 1j * np.array(rest[1::2])
        mats = [tuple(z[3 * k:3 * k + 3]) for k in range(n + 1)]
        out.append((kind, head, sizes, mats, z[-4:].reshape(2, 2)))
    return out
