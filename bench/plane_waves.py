"""pw_translate and vpw_A next to the NumPy expressions exp(1j * r @ k.T) and
e(k) * exp(1j * k.r) (the helicity vector (N +- M) / sqrt(2) written in
NumPy), at 1 point (Python scalars: the call overhead) and at 10**6 points,
on one thread and on all threads.

Prints the time per call or per element, NumPy's time / ours (above 1 means
faster than NumPy) and the largest difference relative to the reference.
Timings are the best of a few repeats in one run.
"""
import os
import time

import numpy as np

import nuvrel_rs._native as native

N = 10**6


def best(f, repeat=5, inner=1):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            f()
        t = min(t, (time.perf_counter() - t0) / inner)
    return t


def numpy_helicity(kx, ky, kz, p):
    """(N + (2p - 1) M) / sqrt(2), M = -i phi_hat, N = -theta_hat, real k."""
    kr = np.hypot(kx, ky)
    k = np.sqrt(kr * kr + kz * kz)
    axis = kr == 0
    c = np.where(axis, 1.0, kx / np.where(axis, 1.0, kr))
    s = np.where(axis, 0.0, ky / np.where(axis, 1.0, kr))
    ct, st = kz / k, kr / k
    m = np.stack([1j * s, -1j * c, np.zeros_like(c)], -1)
    n = -np.stack([ct * c, ct * s, -st], -1)
    return (n + (2 * p - 1) * m) / np.sqrt(2)


def numpy_vpw_a(kx, ky, kz, x, y, z, p):
    e = numpy_helicity(np.asarray(kx), np.asarray(ky), np.asarray(kz), p)
    return e * np.exp(1j * (kx * x + ky * y + kz * z))[..., None]


def main():
    rng = np.random.default_rng(0)
    r = rng.uniform(-5, 5, (N, 3))
    x, y, z = r.T.copy()
    k = np.array([0.3, -0.4, 0.8])
    kv = rng.standard_normal((N, 3))
    kx, ky, kz = kv.T.copy()
    scalar = (0.3, -0.4, 0.8, 1.5, -0.2, 0.7)
    cases = [
        ("pw_translate, 1 point", lambda: native.pw_translate(*scalar),
         lambda: np.exp(1j * (np.array(scalar[3:]) @ np.array(scalar[:3]))), 1),
        ("pw_translate, one k", lambda: native.pw_translate(*k, x, y, z), lambda: np.exp(1j * r @ k), N),
        ("pw_translate, N k", lambda: native.pw_translate(kx, ky, kz, x, y, z),
         lambda: np.exp(1j * np.sum(kv * r, axis=1)), N),
        ("vpw_A, 1 point", lambda: native.vpw_A(*scalar, 1), lambda: numpy_vpw_a(*scalar, 1), 1),
        ("vpw_A, one k", lambda: native.vpw_A(*k, x, y, z, 1), lambda: numpy_vpw_a(*k, x, y, z, 1), N),
        ("vpw_A, N k", lambda: native.vpw_A(kx, ky, kz, x, y, z, 1), lambda: numpy_vpw_a(kx, ky, kz, x, y, z, 1), N),
    ]
    threads = len(os.sched_getaffinity(0))
    print(f"{N} points; {threads} CPUs; ratio = NumPy's time / ours")
    print(f"{'case':22s} {'threads':>7s} {'ours ns/el':>11s} {'NumPy ns/el':>12s} {'ratio':>7s} {'max rel diff':>13s}")
    for name, ours, ref, n in cases:
        a, b = np.asarray(ours()), np.asarray(ref())
        diff = float(np.max(np.abs(a - b)) / np.max(np.abs(b)))
        inner = 2000 if n == 1 else 1
        for t in ((1, threads) if n > 1 else (1,)):
            native.set_num_threads(t)
            t_ours, t_ref = best(ours, inner=inner), best(ref, inner=inner)
            print(f"{name:22s} {t:7d} {1e9 * t_ours / n:11.1f} {1e9 * t_ref / n:12.1f} {t_ref / t_ours:7.1f} "
                  f"{diff:13.1e}")
    native.set_num_threads(None)


if __name__ == "__main__":
    main()
