"""The installed package imports wherever scipy-openblas64 lies. An installed
module looks for that OpenBLAS beside itself in site-packages; a virtual
environment that sees the system's packages (or a user site) keeps it
elsewhere, and the package then loads it from scipy_openblas64's own folder
before the module."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import nuvrel_rs._native as native

PACKAGE = pathlib.Path(native.__file__).resolve().parent


def runpath(library):
    out = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "RUNPATH" in line or "RPATH" in line:
            return line.split("[", 1)[1].rsplit("]", 1)[0]
    return None


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_imports_with_openblas_elsewhere(tmp_path):
    pytest.importorskip("scipy_openblas64")
    module = next(PACKAGE.glob("_native*.so"))
    found = runpath(module)
    if not found:
        pytest.skip("the module has no search path of its own to take away")
    # A copy of the package whose module searches only a folder that does not exist, as an installed module
    # searches site-packages where scipy-openblas64 is not.
    copy = tmp_path / "site" / "nuvrel_rs"
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__"))
    data = (copy / module.name).read_bytes()
    nowhere = ("/nowhere" * len(found))[:len(found)].encode()
    (copy / module.name).write_bytes(data.replace(found.encode() + b"\0", nowhere + b"\0", 1))
    assert runpath(copy / module.name) == nowhere.decode()
    code = "import nuvrel_rs._native as n, numpy as np; print(n.solve(2 * np.eye(3, dtype=complex), np.ones((3, 1), complex))[0][0, 0])"
    env = dict(os.environ, PYTHONPATH=str(copy.parent), LD_LIBRARY_PATH="")
    r = subprocess.run([sys.executable, "-P", "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # The sign of the zero imaginary part is the dense kernel's (FMA kernels give -0).
    assert complex(r.stdout.strip()) == 0.5
