"""Bloch bands of a period with n channels against NumPy (block formula for the
transfer matrix, numpy.linalg.eig), and chirality densities of 200000 plane
modes against the same closed form vectorised in NumPy, in one run, as ratios.
NumPy's BLAS runs on one thread (set before NumPy loads), so a shared machine
does not oversubscribe it.
Run: PYTHONPATH=build/release/pkg python3 bench/periodic.py"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from nuvrel_rs import _native as native
from sf_ufuncs import best

rng = np.random.default_rng(0)


def numpy_bands(s, period):
    n = s.shape[-1]
    x = np.linalg.solve(s[1, 1], np.hstack([-s[1, 0] @ s[0, 0], np.eye(n) - s[1, 0] @ s[0, 1]]))
    lam, v = np.linalg.eig(np.vstack([np.hstack([s[0, 0], s[0, 1]]), x]))
    return -1j * np.log(lam) / period, v


for n in (8, 64, 128):
    s = 0.3 * (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n)))
    s[0, 0] += np.eye(n)
    s[1, 1] += np.eye(n)
    for threads in (1, None):
        native.set_num_threads(threads)
        ours = best(lambda: native.bands(s, 1.0), 5)
        peer = best(lambda: numpy_bands(s, 1.0), 5)
        print(f"bands n={n} threads={threads or 'all'}: ours {ours * 1e3:.2f} ms, NumPy {peer * 1e3:.2f} ms, "
              f"NumPy/ours = {peer / ours:.2f}")
native.set_num_threads(None)


def numpy_density(ks, kz, z0, z1):
    a = np.abs(ks) ** 2
    p = 2 * (ks.real ** 2 + kz.imag ** 2) / a
    q = 4 * (ks.real ** 2 - kz.real ** 2) / a

    def mean(x):
        w = x * (z1 - z0)
        return (np.exp(x * z1) - np.exp(x * z0)) / w

    return np.stack([p * mean(-2 * kz.imag + 0j), p * mean(2 * kz.imag + 0j), q * mean(2j * kz.real)])


m = 200000
kz = rng.uniform(0.1, 1, m) + 1j * rng.uniform(0, 0.1, m)
ks = np.sqrt(rng.uniform(0, 1, m) ** 2 + kz ** 2)
assert np.allclose(native.chirality_density(ks, kz, (0.3, 1.7))[0], numpy_density(ks, kz, 0.3, 1.7), rtol=1e-12)
for threads in (1, None):
    native.set_num_threads(threads)
    ours = best(lambda: native.chirality_density(ks, kz, (0.3, 1.7)), 5)
    peer = best(lambda: numpy_density(ks, kz, 0.3, 1.7), 5)
    _, ctx = native.chirality_density(ks, kz, (0.3, 1.7))
    w = np.ones((3, m), complex)
    back = best(lambda: ctx.pullback(w), repeat=3)
    print(f"chirality_density {m} modes threads={threads or 'all'}: ours {ours * 1e3:.1f} ms "
          f"(pullback {back * 1e3:.1f} ms), NumPy closed form {peer * 1e3:.1f} ms, NumPy/ours = {peer / ours:.2f}")
native.set_num_threads(None)
