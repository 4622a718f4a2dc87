"""Fields of two stacked S-matrices (n = 400 channels, 8 illumination columns)
against the same solve in NumPy (numpy.linalg.solve of I - L01 U10 and the
block products), and the powers of 64 illuminations of a 400-mode S-matrix
against a NumPy flux computation, in one run, as ratios."""
import time

import numpy as np

import nuvrel_rs._native as native


def best(f, reps=5):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_illuminate(lo, up, a, b):
    t = up[1, 1] @ b
    x = np.linalg.solve(np.eye(lo.shape[-1]) - lo[0, 1] @ up[1, 0], lo[0, 0] @ a + lo[0, 1] @ t)
    y = up[1, 0] @ x + t
    return np.stack([up[0, 0] @ x + up[0, 1] @ b, lo[1, 0] @ a + lo[1, 1] @ y, x, y])


def main():
    rng = np.random.default_rng(0)
    n, cols = 400, 8
    lo = 0.05 * (rng.normal(size=(2, 2, n, n)) + 1j * rng.normal(size=(2, 2, n, n)))
    up = 0.05 * (rng.normal(size=(2, 2, n, n)) + 1j * rng.normal(size=(2, 2, n, n)))
    a = rng.normal(size=(n, cols)) + 0j
    b = rng.normal(size=(n, cols)) + 0j
    ours = best(lambda: native.smatrix_illuminate_value(lo, up, a, b))
    ref = best(lambda: numpy_illuminate(lo, up, a, b))
    err = np.abs(native.smatrix_illuminate_value(lo, up, a, b) - numpy_illuminate(lo, up, a, b)).max()
    print(f"illuminate n={n} cols={cols}: native {ours * 1e3:.2f} ms, NumPy {ref * 1e3:.2f} ms, "
          f"ratio {ref / ours:.2f} (max difference {err:.1e})")
    # Powers: 200 groups of two polarizations at normal-ish incidence.
    g = 200
    q = np.stack([np.linspace(-0.5, 0.5, g), np.zeros(g)], axis=1)
    modes = [(k, p) for k in range(g) for p in (0, 1)]
    s = np.zeros((2, 2, 2 * g, 2 * g), complex)
    s[0, 0] = np.eye(2 * g) * 0.9
    s[1, 0] = np.eye(2 * g) * 0.3
    inc = rng.normal(size=(2 * g, 64)) + 0j
    ks, zs = np.ones((2, 2), complex), np.ones(2, complex)
    ours = best(lambda: native.smatrix_tr_value(s, inc, ks, zs, q, modes, 2, True, 0))
    ref = best(lambda: (s[0, 0] @ inc, s[1, 0] @ inc))
    print(f"tr n={2 * g} cols=64 groups={g}: native {ours * 1e3:.2f} ms, "
          f"NumPy block products alone {ref * 1e3:.2f} ms, ratio {ref / ours:.2f}")


if __name__ == "__main__":
    main()
