"""The full translation matrix between the modes of degrees 1 ... lmax and
themselves (helicity basis, singular waves, k = 1, one displacement), in one
run, three ways:

- through a translation plan (the C++ helper translation_plan_bench, built
  with the C++ tests: plans have no Python entry of their own);
- coefficient by coefficient through the `sw_translate_sh` ufunc;
- a SciPy/NumPy reference of the same sums: weights from the Racah formula in
  extended precision, harmonics from scipy.special (spherical_jn/yn,
  sph_harm_y) and the weighted sums as scipy.sparse products.

Prints seconds per matrix on one thread and the ratios to the plan, for
lmax = 10 and 20, the largest deviation of the ufunc and the reference from
the plan, and the speed-up on all threads: the plan's build and one matrix,
the ufunc's matrix, and a batch of plan matrices at different displacements
(4 per thread). Last, the matrix-free product of the plan with 1 and 8
columns against forming the matrix and multiplying it with NumPy (apply
never stores the matrix; a matrix reused for many products is cheaper
formed once). Timings are the best of a few repeats.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

# NumPy's own BLAS on one thread, as the plan's product and the reference are.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sparse  # noqa: E402
from scipy.special import sph_harm_y, spherical_jn, spherical_yn  # noqa: E402

import nuvrel_rs._native as native  # noqa: E402
from sf_ufuncs import best  # noqa: E402

D = np.array([0.9, -1.2, 2.1])


def helper():
    build = Path(os.environ.get("NUVREL_BUILD", Path(native.__file__).resolve().parents[2]))
    exe = build / "translation_plan_bench"
    if not exe.exists():
        sys.exit(f"{exe} is missing: build with the C++ tests (make build)")
    return exe


def modes_up_to(lmax):
    return np.array([(l, m, pol) for l in range(1, lmax + 1) for m in range(-l, l + 1) for pol in (1, 0)])


# ---- the SciPy/NumPy reference ---------------------------------------------------------------

def racah_3j(j1, j2, j3, m1, m2, m3, fact):
    """(j1 j2 j3; m1 m2 m3) for arrays of valid labels, summed in long double."""
    f = lambda n: fact[n]
    pref = np.sqrt(f(j1 + j2 - j3) * f(j1 - j2 + j3) * f(-j1 + j2 + j3) / f(j1 + j2 + j3 + 1)
                   * f(j1 + m1) * f(j1 - m1) * f(j2 + m2) * f(j2 - m2) * f(j3 + m3) * f(j3 - m3))
    tmin = np.maximum.reduce([np.zeros_like(j1), j2 - j3 - m1, j1 - j3 + m2])
    tmax = np.minimum.reduce([j1 + j2 - j3, j1 - m1, j2 + m2])
    total = np.zeros(j1.shape, dtype=np.longdouble)
    for dt in range(int((tmax - tmin).max()) + 1):
        t = tmin + dt
        ok = t <= tmax
        tt = np.where(ok, t, tmin)
        term = 1.0 / (f(tt) * f(j3 - j2 + tt + m1) * f(j3 - j1 + tt - m2) * f(j1 + j2 - j3 - tt)
                      * f(j1 - tt - m1) * f(j2 - tt + m2))
        total += np.where(ok, np.where(tt % 2 == 0, term, -term), 0.0)
    sign = np.where((j1 - j2 - m3) % 2 == 0, 1.0, -1.0)
    return (sign * pref * total).astype(float)


def zero_3j(j1, j2, j3, fact):
    """(j1 j2 j3; 0 0 0), 0 for an odd sum."""
    g2 = j1 + j2 + j3
    g = g2 // 2
    ok = (g2 % 2 == 0) & (j3 >= np.abs(j1 - j2)) & (j3 <= j1 + j2)
    g, a, b, c = (np.where(ok, x, 0) for x in (g, g - j1, g - j2, g - j3))
    v = np.sqrt(fact[2 * a] * fact[2 * b] * fact[2 * c] / fact[2 * g + 1]) * fact[g] / (fact[a] * fact[b] * fact[c])
    return np.where(ok, np.where(g % 2 == 0, 1.0, -1.0) * v.astype(float), 0.0)


def reference_weights(lmax):
    """Sparse (pairs x harmonics) weight matrices of the A and B series over the
    distinct (l, m) of the modes, normalised like the plan's harmonics."""
    fact = np.ones(4 * lmax + 4, dtype=np.longdouble)
    for n in range(1, fact.size):
        fact[n] = fact[n - 1] * n
    lm = np.array([(l, m) for l in range(1, lmax + 1) for m in range(-l, l + 1)])
    npair = len(lm)
    src, dst = np.repeat(np.arange(npair), npair), np.tile(np.arange(npair), npair)
    l, m, lam, mu = lm[src, 0], lm[src, 1], lm[dst, 0], lm[dst, 1]
    combo = np.arange(npair * npair)
    lo = np.maximum(np.abs(l - lam), np.abs(m - mu))
    count = l + lam - lo + 1
    rows = np.repeat(combo, count)
    p = np.repeat(lo, count) + (np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count))
    l, m, lam, mu = (x[rows] for x in (l, m, lam, mu))
    w3 = racah_3j(l, lam, p, m, -mu, mu - m, fact)
    f = np.where(m % 2 != 0, -0.5, 0.5) * np.sqrt((2 * lam + 1) * (2 * l + 1) / (l * (l + 1) * lam * (lam + 1.0)))
    phase = 1j ** ((p + lam - l) % 4)
    base = f * phase * (2 * p + 1) * w3
    harmonic = p * (p + 1) + m - mu
    shape = (npair * npair, (2 * lmax + 1) ** 2)
    a = (p - l - lam) % 2 == 0
    wa = base * (l * (l + 1) + lam * (lam + 1) - p * (p + 1)) * zero_3j(l, lam, p, fact)
    eb = np.sqrt(np.maximum((p + l - lam) * (p - l + lam) * (l + lam + 1.0 - p) * (l + lam + 1.0 + p), 0.0))
    wb = base * eb * zero_3j(l, lam, p - 1, fact)
    A = sparse.csr_matrix((wa[a], (rows[a], harmonic[a])), shape=shape)
    B = sparse.csr_matrix((wb[~a], (rows[~a], harmonic[~a])), shape=shape)
    index = {tuple(x): i for i, x in enumerate(lm)}
    modes = modes_up_to(lmax)
    pair = np.array([index[(l, m)] for l, m, _ in modes])
    pol = modes[:, 2]
    return A, B, pair, pol, npair


def reference_matrix(weights, lmax, d):
    A, B, pair, pol, npair = weights
    L = 2 * lmax
    r = np.linalg.norm(d)
    theta, phi = np.arccos(d[2] / r), np.arctan2(d[1], d[0])
    p = np.repeat(np.arange(L + 1), 2 * np.arange(L + 1) + 1)
    s = np.concatenate([np.arange(-n, n + 1) for n in range(L + 1)])
    h = spherical_jn(np.arange(L + 1), r) + 1j * spherical_yn(np.arange(L + 1), r)
    v = h[p] * sph_harm_y(p, s, theta, phi) / np.sqrt((2 * p + 1) / (4 * np.pi))
    ga, gb = A @ v, B @ v
    c = pair[:, None] * npair + pair[None, :]  # (source, destination)
    q = pol[:, None]
    m = np.where(q == pol[None, :], ga[c] + (2 * q - 1) * gb[c], 0.0)
    return m.T  # destination rows


# ---- the run ---------------------------------------------------------------------------------

def main():
    exe = helper()
    r = np.linalg.norm(D)
    theta, phi = np.arccos(D[2] / r), np.arctan2(D[1], D[0])
    print(f"{'lmax':>4s} {'modes':>6s} {'plan build s':>13s} {'ref build':>10s} {'plan matrix s':>14s} "
          f"{'ufunc':>7s} {'scipy ref':>10s} {'dev ufunc':>10s} {'dev ref':>9s}")
    speedups, products = [], []
    for lmax in (10, 20):
        modes = modes_up_to(lmax)
        n = len(modes)
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "matrix.bin"
            line = subprocess.run([str(exe), str(lmax), "3", str(out)], check=True, capture_output=True,
                                  text=True).stdout.split()
            plan = np.fromfile(out, dtype=complex).reshape(n, n).T
        build_1, build_all, one_1, one_all, batch_1, batch_all = map(float, line[:6])
        threads = int(line[6])
        apply_1, apply_8 = map(float, line[7:9])
        dst, src = modes[:, None, :], modes[None, :, :]

        def ufunc():
            return native.sw_translate_sh(dst[..., 0], dst[..., 1], dst[..., 2], src[..., 0], src[..., 1],
                                          src[..., 2], r, theta, phi)

        native.set_num_threads(1)
        t_uf1 = best(ufunc)
        native.set_num_threads(None)
        t_uf = best(ufunc)
        kept = []
        t_w = best(lambda: kept.append(reference_weights(lmax)), repeat=1)
        weights = kept[0]
        t_ref = best(lambda: reference_matrix(weights, lmax, D))
        scale = np.abs(plan).max()
        dev_uf = np.abs(ufunc() - plan).max() / scale
        dev_ref = np.abs(reference_matrix(weights, lmax, D) - plan).max() / scale
        print(f"{lmax:4d} {n:6d} {build_1:13.4f} {t_w / build_1:10.1f} {one_1:14.5f} {t_uf1 / one_1:7.1f} "
              f"{t_ref / one_1:10.1f} {dev_uf:10.1e} {dev_ref:9.1e}")
        speedups.append((lmax, build_1 / build_all, one_1 / one_all, t_uf1 / t_uf, batch_1 / batch_all))
        x1, x8 = (np.full((n, h), 0.5 - 0.25j) for h in (1, 8))
        products.append((lmax, apply_1, (one_1 + best(lambda: plan @ x1)) / apply_1, apply_8,
                         (one_1 + best(lambda: plan @ x8)) / apply_8))
    print("(one thread; ratios: time over the plan's; deviations relative to the largest entry)")
    print(f"speed-up on all {threads} threads:")
    for lmax, b, m, u, p in speedups:
        print(f"  lmax {lmax:2d}: plan build {b:4.1f}x, plan matrix {m:4.1f}x, ufunc matrix {u:4.1f}x, "
              f"plan batch {p:4.1f}x")
    print("matrix-free product (plan apply, one thread) against forming the matrix and NumPy's dense product:")
    for lmax, a1, r1, a8, r8 in products:
        print(f"  lmax {lmax:2d}: 1 column {a1:.5f} s (formed {r1:.2f}x), 8 columns {a8:.5f} s (formed {r8:.2f}x)")

if __name__ == "__main__":
    main()
