"""Special-function ufuncs next to scipy.special on 10**6 elements.

Prints, for each function, our time / SciPy's time with one thread and with
all threads (ratios below 1 mean faster than SciPy), and our one-thread /
all-thread speed-up. Timings are the best of a few repeats in one run.
"""
import os
import time

import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native

N = 10**6


def best(f, repeat=3):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    rng = np.random.default_rng(0)
    order = rng.integers(0, 20, N).astype(float) + 0.5 * (rng.random(N) < 0.5)
    z = rng.uniform(0.1, 50, N) + 1j * rng.uniform(-5, 5, N)
    n = rng.integers(0, 20, N).astype(float)
    m = rng.integers(0, 5, N).astype(float)
    deg = m + rng.integers(0, 20, N)
    x = rng.uniform(-1, 1, N)
    xr = rng.uniform(0.1, 100, N)  # the real axis, mostly beyond the order
    cases = [
        ("jv", lambda: native.jv(order, z), lambda: sc.jv(order, z)),
        ("hankel1", lambda: native.hankel1(order, z), lambda: sc.hankel1(order, z)),
        ("spherical_jn", lambda: native.spherical_jn(n, z), lambda: sc.spherical_jn(n.astype(int), z)),
        ("spherical_hankel1", lambda: native.spherical_hankel1(n, z),
         lambda: sc.spherical_jn(n.astype(int), z) + 1j * sc.spherical_yn(n.astype(int), z)),
        ("jv real", lambda: native.jv(order, xr), lambda: sc.jv(order, xr)),
        ("yv real", lambda: native.yv(n, xr), lambda: sc.yv(n, xr)),
        ("spherical_jn real", lambda: native.spherical_jn(n, xr), lambda: sc.spherical_jn(n.astype(int), xr)),
        ("spherical_yn_d real", lambda: native.spherical_yn_d(n, xr),
         lambda: sc.spherical_yn(n.astype(int), xr, derivative=True)),
        ("lpmv", lambda: native.lpmv(m, deg, x), lambda: sc.lpmv(m, deg, x)),
    ]
    threads = len(os.sched_getaffinity(0))
    print(f"{N} elements, {threads} CPUs; ratios are our time / SciPy's time")
    print(f"{'function':20s} {'1 thread':>10s} {'all threads':>12s} {'speed-up':>9s}")
    for name, ours, ref in cases:
        t_ref = best(ref)
        native.set_num_threads(1)
        t1 = best(ours)
        native.set_num_threads(threads)
        tn = best(ours)
        native.set_num_threads(None)
        print(f"{name:20s} {t1 / t_ref:10.2f} {tn / t_ref:12.2f} {t1 / tn:9.1f}")


if __name__ == "__main__":
    main()
