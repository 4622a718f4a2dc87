"""Lattice geometry and direct shells next to NumPy and SciPy in one run.

Prints our time / the reference's time (below 1: faster) for: the 1D first
Brillouin zone on 10**6 elements (one thread and all threads) against the
same reduction written in NumPy; volumes and reciprocal vectors of 10**5
3 x 3 cells against numpy.linalg.det and 2 pi inv(A).T; one direct shell of a
2D cylindrical lattice sum against the same points summed with
scipy.special.hankel1. Timings are the best of a few repeats.
"""
import os

import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native
from sf_ufuncs import best


def numpy_zone(kpar, b):
    r = kpar - np.rint(kpar / b) * b
    r = np.where(b / 2 < r, r - b, r)
    return np.where(r <= -b / 2, r + b, r)


def numpy_shell(m, k, q, a, r, shell):
    n = native.lattice_cube(2, shell, True)
    d = -(r + n @ a)
    rho = np.hypot(d[:, 0], d[:, 1])
    return np.sum(sc.hankel1(m, k * rho) * np.exp(1j * m * np.arctan2(d[:, 1], d[:, 0])) * np.exp(1j * (n @ a) @ q))


def main():
    rng = np.random.default_rng(0)
    threads = len(os.sched_getaffinity(0))
    kpar, b = rng.uniform(-50, 50, 10**6), rng.uniform(0.5, 2, 10**6)
    cells = rng.normal(size=(10**5, 3, 3))
    a = np.array([[1.0, 0.0], [0.3, 1.2]])
    q, r, k = np.array([0.2, -0.1]), np.array([0.1, 0.2]), 1.0 + 0.1j
    print(f"{threads} CPUs; ratios are our time / the reference's time")
    native.set_num_threads(1)
    t1 = best(lambda: native.first_brillouin_1d(kpar, b))
    native.set_num_threads(threads)
    tn = best(lambda: native.first_brillouin_1d(kpar, b))
    native.set_num_threads(None)
    t_ref = best(lambda: numpy_zone(kpar, b))
    print(f"{'first_brillouin_1d':24s} 1 thread {t1 / t_ref:6.2f}   all threads {tn / t_ref:6.2f}")
    for name, ours, ref in [
        ("cell_volume", lambda: native.cell_volume(cells), lambda: np.linalg.det(cells)),
        ("cell_reciprocal", lambda: native.cell_reciprocal(cells),
         lambda: 2 * np.pi * np.linalg.inv(cells).transpose(0, 2, 1)),
        ("dsumcw2d_scalar shell 40", lambda: native.dsumcw2d_scalar(1, k, q, a, r, 40),
         lambda: numpy_shell(1, k, q, a, r, 40)),
    ]:
        print(f"{name:24s} {best(ours) / best(ref):6.2f}")


if __name__ == "__main__":
    main()
