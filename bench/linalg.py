"""solve, eig and svdvals next to numpy.linalg on random complex matrices.

For n = 200, 1000, 2000 prints our time, NumPy's time and their ratio (below
1: faster than NumPy) with one thread and with all threads, all in one run.
Our thread count is set with set_num_threads; NumPy's through its own
OpenBLAS. solve has n right-hand sides (--rhs k: k of them); our svdvals keeps the thin singular
vectors (its derivatives need them), so it is set against numpy's thin SVD
with vectors, and also against the values alone. Timings are the best of a
few repeats; on a shared machine they are noisy, the ratios less so.

    PYTHONPATH=build/release/pkg python3 bench/linalg.py [sizes...] [--ops solve,eig] [--threads 1,8] [--rhs 1]

(NumPy's threaded OpenBLAS waits by spinning: on a loaded machine its
all-thread times can be orders of magnitude above its one-thread times.)
"""
import ctypes
import glob
import os
import sys

import numpy as np

import nuvrel_rs._native as native
from sf_ufuncs import best


def numpy_blas():
    """(get, set) of the thread count of NumPy's OpenBLAS, or None."""
    libs = glob.glob(os.path.join(os.path.dirname(np.__file__) + ".libs", "libscipy_openblas*.so"))
    if not libs:
        return None
    lib = ctypes.CDLL(libs[0])
    try:
        return lib.scipy_openblas_get_num_threads64_, lib.scipy_openblas_set_num_threads64_
    except AttributeError:
        return None


def main():
    args = sys.argv[1:]
    options = {k: args[i + 1] for i, k in enumerate(args) if k.startswith("--")}
    sizes = [int(a) for i, a in enumerate(args) if a.isdigit() and (i == 0 or not args[i - 1].startswith("--"))]
    sizes = sizes or [200, 1000, 2000]
    ops = options.get("--ops", "solve,eig,svdvals").split(",")
    blas = numpy_blas()
    all_threads = len(os.sched_getaffinity(0))
    thread_counts = [int(t) for t in options.get("--threads", f"1,{all_threads}").split(",")]
    if blas is None:
        print("NumPy's OpenBLAS not found: NumPy runs with its default threads")
    rng = np.random.default_rng(0)
    print(f"{'n':>5} {'operation':<22} {'threads':>7} {'ours s':>9} {'numpy s':>9} {'ratio':>7}")
    for n in sizes:
        a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
        k = int(options.get("--rhs", n))
        b = rng.standard_normal((n, k)) + 1j * rng.standard_normal((n, k))
        repeat = 3 if n <= 1000 else 1
        cases = [
            ("solve", lambda: native.solve(a, b), lambda: np.linalg.solve(a, b)),
            ("eig", lambda: native.eig(a), lambda: np.linalg.eig(a)),
            ("svdvals (thin svd)", lambda: native.svdvals(a), lambda: np.linalg.svd(a, full_matrices=False)),
            ("svdvals (values)", lambda: native.svdvals(a), lambda: np.linalg.svd(a, compute_uv=False)),
        ]
        for name, ours, theirs in cases:
            if name.split()[0] not in ops:
                continue
            for threads in thread_counts:
                native.set_num_threads(threads)
                if blas is not None:
                    blas[1](threads)
                t_ours = best(ours, repeat)
                t_np = best(theirs, repeat)
                print(f"{n:>5} {name:<22} {threads:>7} {t_ours:>9.4f} {t_np:>9.4f} {t_ours / t_np:>7.2f}", flush=True)
    native.set_num_threads(None)


if __name__ == "__main__":
    main()
