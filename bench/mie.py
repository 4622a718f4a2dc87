"""Mie coefficients of a homogeneous sphere for every degree its size
parameter needs (capped at the largest degree, 128), and of a 5-layer
sphere, against miepython and scattnlay in one run, on one thread. Our times
include one Python call per degree (and one Bessel recurrence per degree);
bench/mie_bench.cpp times the core's whole-sequence path of `sphere` against
the per-degree one."""
import sys
import time

import numpy as np

import nuvrel_rs._native as native

try:
    import miepython
    import scattnlay
except ImportError as e:
    sys.exit(f"bench/mie.py needs the peers: {e}")

native.set_num_threads(1)


def best(f, reps):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def ours(sizes, m, L):
    eps = np.array([z * z for z in m] + [1.0], complex)
    mu, kappa = np.ones(len(eps), complex), np.zeros(len(eps), complex)
    x = np.array(sizes, float)
    return lambda: [native.mie(l, x, eps, mu, kappa) for l in range(1, L + 1)]


def terms(x):
    return min(128, int(x + 4 * x ** (1 / 3) + 2))


print(f"{'case':32} {'ours us':>9} {'miepython':>10} {'scattnlay':>10} {'mp/ours':>8} {'snl/ours':>8}")
for x in (10.0, 50.0, 200.0):
    L, m = terms(x), 1.5 + 0.01j
    miepython.coefficients(np.conj(m), x)  # compile once
    reps = 30
    t0 = best(ours([x], [m], L), reps)
    t1 = best(lambda: miepython.coefficients(np.conj(m), x), reps)
    t2 = best(lambda: scattnlay.scattcoeffs(np.array([x]), np.array([m]), nmax=L), reps)
    print(f"{f'x={x:g}, degrees 1..{L}':32} {t0 * 1e6:9.1f} {t1 * 1e6:10.1f} {t2 * 1e6:10.1f} {t1 / t0:8.2f} {t2 / t0:8.2f}")

sizes, m = [3.0, 5.0, 7.0, 9.0, 10.0], [1.5, 2.0 + 0.5j, 1.2, 3.0 + 0.01j, 1.4]
L = terms(10.0)
t0 = best(ours(sizes, m, L), 30)
t2 = best(lambda: scattnlay.scattcoeffs(np.array(sizes), np.array(m, complex), nmax=L), 30)
print(f"{f'5 layers, x=10, degrees 1..{L}':32} {t0 * 1e6:9.1f} {'-':>10} {t2 * 1e6:10.1f} {'-':>8} {t2 / t0:8.2f}")
