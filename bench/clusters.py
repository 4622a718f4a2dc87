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

    PYTHONPATH=build/release/pkg python3 bench/clusters.py [--threads 1,8] [--iterative-only]

Then the iterative cluster against the dense one (see the second table).
"""
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the reference on one thread
import numpy as np

import nuvrel_rs._native as native
from cluster_geometry import geometry, plane_waves


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return time.perf_counter() - t0, r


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
for n, lmax in ((20, 6), (100, 4)) if "--iterative-only" not in sys.argv else ():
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

# ---- iterative against dense --------------------------------------------------------
# `IterativeSphereCluster.solve` (matrix-free GMRES, rtol 1e-10) against the
# dense path (`sphere_cluster_factor` then `InteractionFactor.solve`) for 50,
# 200 and 1000 spheres at lmax = 4, two plane-wave columns, all threads. Each
# run is a fresh process so that its peak resident memory is its own; a
# dense cluster that cannot fit is refused with MemoryError before
# allocating. `--iterative-only` skips the dense table above;
# CLUSTER_SIZES=50,200 picks the sizes.
import subprocess  # noqa: E402

CHILD = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[4])
import nuvrel_rs._native as native
from cluster_geometry import geometry, plane_waves
kind, n, lmax = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def peak():  # this process's own high-water mark (ru_maxrss is inherited across fork)
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) // 1024 for line in fh if line.startswith("VmHWM"))


radii, epsilon, positions = geometry(n, lmax, n)
a = plane_waves(lmax, positions, 1.0)
t0 = time.perf_counter()
try:
    if kind == "iterative":
        cl = native.IterativeSphereCluster(lmax, 1.0, radii, epsilon, positions)
        x, conv = cl.solve(a)
        note = "iterations " + "/".join(str(c[0]) for c in conv)
    else:
        x = native.sphere_cluster_factor(lmax, 1.0, radii, epsilon, positions).solve(a)
        note = ""
    np.save(sys.argv[5], x)
    print(f"{time.perf_counter() - t0:.2f} {peak()} {note}")
except MemoryError as e:
    print(f"refused {peak()} {e}")
"""

if "--no-iterative" not in sys.argv:
    import tempfile

    here = os.path.dirname(os.path.abspath(__file__))
    tmp = tempfile.mkdtemp()
    print()
    print(f"{'case':28} {'path':>9} {'time s':>8} {'peak RSS MB':>12}  notes")
    sizes = [int(s) for s in os.environ.get("CLUSTER_SIZES", "50,200,1000").split(",")]
    for n in sizes:
        lmax = 4
        out = {}
        for kind in ("dense", "iterative"):
            path = os.path.join(tmp, f"{kind}{n}.npy")
            r = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(lmax), here, path],
                               capture_output=True, text=True, env=dict(os.environ))
            line = (r.stdout.strip() or r.stderr.strip().splitlines()[-1]).split(" ", 2)
            out[kind] = path if line[0] != "refused" and os.path.exists(path) else None
            time_s = line[0]
            print(f"{f'{n} spheres, lmax {lmax} (N={n * 2 * lmax * (lmax + 2)})':28} {kind:>9} {time_s:>8} "
                  f"{line[1] if len(line) > 1 else '-':>12}  {line[2] if len(line) > 2 else ''}")
        if out["dense"] and out["iterative"]:
            xd, xi = np.load(out["dense"]), np.load(out["iterative"])
            print(f"{'':28} max |x_it - x_dense| / max |x_dense| = {np.abs(xi - xd).max() / np.abs(xd).max():.1e}")
