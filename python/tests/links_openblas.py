"""The built module runs its dense kernels on the OpenBLAS it was configured
with: after a solve, that library is mapped into the process. Importing the
module starts no thread (that OpenBLAS would start and spin threads of its
own at load; the module's pool starts at its first parallel work).

    python3 links_openblas.py <package directory> <path of libscipy_openblas64_.so>
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
import numpy as np  # noqa: E402


def threads():
    return len(os.listdir("/proc/self/task"))


before = threads()
import nuvrel_rs._native as native  # noqa: E402

started = threads() - before
want = os.path.realpath(sys.argv[2])
x, _ = native.solve(np.eye(300, dtype=complex) * 2, np.ones((300, 1), complex))
assert np.array_equal(x, np.full((300, 1), 0.5 + 0j))
with open("/proc/self/maps") as fh:
    mapped = {os.path.realpath(line.split()[-1]) for line in fh if "/" in line}
if want not in mapped:
    sys.exit(f"{native.__file__} does not run on {want}; BLAS libraries mapped: "
             f"{sorted(m for m in mapped if 'blas' in m)}")
if started:
    sys.exit(f"importing {native.__file__} started {started} threads")
print(f"{native.__file__} runs on {want}")
