"""Hashes of the dense linear algebra and the sphere clusters: values,
derivatives and saved states at 1, 3 and 8 threads, for telling whether a
change of the kernels or of their scheduling changed any bit.

    PYTHONPATH=build/release/pkg python3 bench/linalg_hashes.py [--max-diff other/pkg]

Prints one hash per case (all thread counts must agree: a case whose
thread counts differ is marked) and a hash of everything. With --max-diff
the same cases run again on the module of another build directory in a
child process and the largest relative difference of each case is printed
(0 where the bits agree).
"""
import hashlib
import os
import subprocess
import sys

import numpy as np

import nuvrel_rs._native as native


def crandn(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def arrays(out):
    """The numeric arrays of a nested result, in order."""
    for v in out:
        if isinstance(v, (list, tuple)):
            yield from arrays(v)
        elif isinstance(v, (bytes, bytearray, memoryview)):
            yield np.frombuffer(bytes(v), np.uint8)
        elif v is None or isinstance(v, (str, bool)):
            continue
        else:
            yield np.asarray(v)


def solve_case(n, k, scaled):
    rng = np.random.default_rng(1000 * n + k)
    a = crandn(rng, n, n)
    if scaled:  # rows and columns of very different sizes: the equilibrated path
        a *= np.logspace(-4, 3, n)[:, None] * np.logspace(2, -2, n)[None, :]
    b, da, db, w = crandn(rng, n, k), crandn(rng, n, n), crandn(rng, n, k), crandn(rng, n, k)

    def run():
        x, c = native.solve(a, b)
        return [x, c.pushforward(da, db), c.pullback(w), c._state()]
    return run


def block_rhs_case(n, size):
    """A block-diagonal right-hand side: columns that start below row 0."""
    rng = np.random.default_rng(n)
    a = crandn(rng, n, n)
    b = np.zeros((n, n), complex)
    for k in range(0, n, size):
        b[k:k + size, k:k + size] = crandn(rng, min(size, n - k), min(size, n - k))

    def run():
        x, c = native.solve(a, b)
        return [x, c.pullback(b)]
    return run


def eig_case(n):
    rng = np.random.default_rng(n)
    a = crandn(rng, n, n)

    def run():
        ev, vv, c = native.eig(a)
        s, cs = native.svdvals(a)
        return [ev, vv, c.pushforward(a.T), c.pullback(ev, vv), c._state(), s, cs.pullback(s)]
    return run


def geometry(n, seed):
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.array([(i, j, k) for i in range(side) for j in range(side) for k in range(side)][:n], float)
    return rng.uniform(0.4, 0.6, n), rng.uniform(2.0, 4.0, n) + 0.05j, 1.6 * grid + rng.uniform(-0.15, 0.15, (n, 3))


def cluster_case(n, lmax):
    radii, eps, pos = geometry(n, n)

    def run():
        rng = np.random.default_rng(n)
        x, c = native.sphere_cluster(lmax, 1.0, radii, eps, pos)
        w = crandn(rng, *x.shape)
        f = native.sphere_cluster_factor(lmax, 1.0, radii, eps, pos)
        a = crandn(rng, len(x), 2)
        r, ic = f.record(a)
        out = [x, c.pushforward(0.1, np.ones(n), np.ones(n, complex), np.ones((n, 3))), c.pullback(w), c._state(),
               f.solve(a), r, ic.pullback_blocks(a), ic._state()]
        it = native.IterativeSphereCluster(lmax, 1.0, radii, eps, pos)
        out.append(it.solve(a, rtol=1e-12)[0])
        return out
    return run


def interaction_case(n):
    rng = np.random.default_rng(7 * n)
    t, c = 0.3 * crandn(rng, n, n), 0.3 * crandn(rng, n, n) / np.sqrt(n)
    w = crandn(rng, n, n)

    def run():
        x, ctx = native.interaction(t, c)
        return [x, ctx.pushforward(w, w), ctx.pullback(w), ctx._state()]
    return run


def cases():
    out = {}
    for n, k in [(1, 1), (2, 3), (7, 2), (63, 1), (64, 65), (65, 3), (127, 40), (128, 1), (129, 300), (200, 33),
                 (257, 64), (500, 1), (500, 500), (1100, 300), (2000, 1)]:
        out[f"solve {n}x{k}"] = solve_case(n, k, False)
    for n, k in [(5, 2), (130, 7), (700, 40)]:
        out[f"solve scaled {n}x{k}"] = solve_case(n, k, True)
    for n, size in [(200, 20), (700, 64)]:
        out[f"solve block rhs {n}/{size}"] = block_rhs_case(n, size)
    for n in (1, 5, 64, 150):
        out[f"eig/svd {n}"] = eig_case(n)
    for n in (100, 640):
        out[f"interaction {n}"] = interaction_case(n)
    for n, lmax in [(4, 3), (20, 3), (12, 5)]:
        out[f"cluster {n} spheres lmax {lmax}"] = cluster_case(n, lmax)
    return out


def digest(out):
    h = hashlib.sha256()
    for a in arrays(out):
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def main():
    other = sys.argv[sys.argv.index("--max-diff") + 1] if "--max-diff" in sys.argv else None
    dump = sys.argv[sys.argv.index("--dump") + 1] if "--dump" in sys.argv else None
    total = hashlib.sha256()
    saved = {}
    for name, run in cases().items():
        hashes = []
        for t in (1, 3, 8):
            native.set_num_threads(t)
            out = run()
            hashes.append(digest(out))
            if t == 1:
                for i, a in enumerate(arrays(out)):
                    if a.dtype != np.uint8:
                        saved[f"{name}|{i}"] = a
        native.set_num_threads(None)
        mark = "" if len(set(hashes)) == 1 else "   THREAD COUNTS DIFFER: " + " ".join(hashes)
        total.update(hashes[0].encode())
        print(f"{name:34} {hashes[0]}{mark}", flush=True)
    print(f"{'all':34} {total.hexdigest()[:16]}")
    if dump:
        np.savez(dump, **saved)
    if other:
        import tempfile
        path = os.path.join(tempfile.mkdtemp(), "values.npz")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--dump", path], env=dict(os.environ, PYTHONPATH=other),
                       check=True, stdout=subprocess.DEVNULL)
        theirs = np.load(path)
        worst = {}
        for key, p in saved.items():
            q = theirs[key]
            scale = np.abs(q).max() if q.size else 0.0
            d = float(np.abs(p - q).max() / scale) if scale > 0 else float(np.any(p != q))
            name = key.split("|")[0]
            worst[name] = max(worst.get(name, 0.0), d)
        print(f"largest relative difference against {other}:")
        for name, d in worst.items():
            print(f"{name:34} {d:.3g}")


if __name__ == "__main__":
    main()
