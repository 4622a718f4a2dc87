"""Dense sphere clusters: a cluster of 20 spheres at lmax = 6 (N = 1920) and
of 100 spheres at lmax = 4 (N = 4800), on one thread and on all threads, in
one run. Per case: `sphere_cluster_factor` (sphere T-matrices, coupling and
the LU of I - T C), `InteractionFactor.solve` of two plane-wave columns,
`sphere_cluster` (the same and X = (I - T C)^-1 T), the peak resident memory
of the process, and for the smaller case numpy.linalg.solve(I - T C, T) on
the same T and C (built with the `sphere` and `sw_translate_sh` ufuncs) as the
LAPACK reference of the factor-and-solve part (NumPy's OpenBLAS on one thread
unless OPENBLAS_NUM_THREADS says otherwise). On a loaded machine the speed-up
on all threads says little.

    PYTHONPATH=build/release/pkg python3 bench/clusters.py [--threads 1,8]
"""
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the reference on one thread
import numpy as np

import nuvrel_rs._native as native


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return time.perf_counter() - t0, r


def geometry(n, lmax, seed):
    """n spheres of radius 0.4-0.6 on a jittered cubic grid of spacing 1.6."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.array([(i, j, k) for i in range(side) for j in range(side) for k in range(side)][:n], float)
    positions = 1.6 * grid + rng.uniform(-0.15, 0.15, (n, 3))
    radii = rng.uniform(0.4, 0.6, n)
    epsilon = rng.uniform(2.0, 4.0, n) + 0.05j
    return radii, epsilon.astype(complex), positions


def plane_waves(lmax, positions, k0):
    l, m, p = np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]).T
    cols = []
    for hel in (1, 0):
        w = np.where((m == (1 if hel else -1)) & (p == hel), np.sqrt(4 * np.pi * (2 * l + 1)) * 1j ** l, 0)
        cols.append(np.concatenate([w * np.exp(1j * k0 * z) for z in positions[:, 2]]))
    return np.stack(cols, 1)


def dense_reference(lmax, k0, radii, epsilon, positions):
    md = np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)])
    e, n = len(md), len(radii)
    t = np.zeros((n * e, n * e), complex)
    c = np.zeros_like(t)
    for i in range(n):
        ti, _ = native.sphere(lmax, k0, radii[i:i + 1], np.array([epsilon[i], 1.0]), np.ones(2, complex),
                              np.zeros(2, complex))
        t[i * e:(i + 1) * e, i * e:(i + 1) * e] = ti
        for j in range(n):
            if i != j:
                d = positions[i] - positions[j]
                r = np.linalg.norm(d)
                c[i * e:(i + 1) * e, j * e:(j + 1) * e] = native.sw_translate_sh(
                    md[:, 0, None], md[:, 1, None], md[:, 2, None], md[None, :, 0], md[None, :, 1], md[None, :, 2],
                    k0 * r, np.arccos(d[2] / r), np.arctan2(d[1], d[0]))
    return t, c


threads = [1, native.thread_info()["threads"] if isinstance(native.thread_info(), dict) else 8]
for a in sys.argv[1:]:
    if a.startswith("--threads"):
        threads = [int(x) for x in a.split("=", 1)[1].split(",")] if "=" in a else threads
k0 = 1.0
print(f"{'case':26} {'thr':>3} {'factor s':>9} {'solve s':>8} {'cluster s':>10} {'peak RSS MB':>12} {'numpy s':>8}")
for n, lmax in ((20, 6), (100, 4)):
    radii, epsilon, positions = geometry(n, lmax, n)
    a = plane_waves(lmax, positions, k0)
    ref = None
    if n == 20:
        t, c = dense_reference(lmax, k0, radii, epsilon, positions)
        ref, _ = timed(lambda: np.linalg.solve(np.eye(len(t)) - t @ c, t))
        del t, c
    base = {}
    for th in threads:
        native.set_num_threads(th)
        tf, f = timed(lambda: native.sphere_cluster_factor(lmax, k0, radii, epsilon, positions))
        ts, _ = timed(lambda: f.solve(a))
        del f
        tc, (x, ctx) = timed(lambda: native.sphere_cluster(lmax, k0, radii, epsilon, positions))
        del x, ctx
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        base.setdefault("f", tf)
        base.setdefault("c", tc)
        extra = f"{ref:8.2f}" if ref is not None else f"{'-':>8}"
        speed = "" if th == threads[0] else f"   speed-up factor {base['f'] / tf:.1f}x, cluster {base['c'] / tc:.1f}x"
        print(f"{f'{n} spheres, lmax {lmax} (N={n * 2 * lmax * (lmax + 2)})':26} {th:3d} {tf:9.2f} {ts:8.3f} {tc:10.2f} "
              f"{rss:12.0f} {extra}{speed}")
native.set_num_threads(None)
