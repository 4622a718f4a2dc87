"""Fields of two stacked S-matrices (n = 400 channels, 8 illumination columns)
against the same solve in NumPy (numpy.linalg.solve of I - L01 U10 and the
block products), and the powers of 64 illuminations of a 400-mode S-matrix
against a NumPy flux computation, and the channel pipeline of a periodic
sphere array (T-matrix, lattice_expansion, the array response, spherical_channels,
smatrix_from_array) against NumPy and SciPy for the steps they do alike (the
response solve, vectorised channel amplitudes, the S-matrix products), in one
run, as ratios. The NumPy and SciPy references run on one BLAS thread unless
OPENBLAS_NUM_THREADS says otherwise (on a shared machine more threads only
oversubscribe it)."""
import math
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

import nuvrel_rs._native as native  # noqa: E402
from sf_ufuncs import best  # noqa: E402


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
    ours = best(lambda: native.smatrix_illuminate_value(lo, up, a, b), 5)
    ref = best(lambda: numpy_illuminate(lo, up, a, b), 5)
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
    ours = best(lambda: native.smatrix_tr_value(s, inc, ks, zs, q, modes, 2, True, 0), 5)
    ref = best(lambda: (s[0, 0] @ inc, s[1, 0] @ inc), 5)
    print(f"tr n={2 * g} cols=64 groups={g}: native {ours * 1e3:.2f} ms, "
          f"NumPy block products alone {ref * 1e3:.2f} ms, ratio {ref / ours:.2f}")
    channel_pipeline()


def numpy_channels(modes, k, q, pols, area):
    """The channel array of modes at the origin, vectorised over channels,
    with the reduced Legendre recurrence in complex arithmetic."""
    lmax = max(l for _, l, _, _ in modes)
    kx, ky = q[:, 0], q[:, 1]
    kz = np.sqrt(k * k - kx * kx - ky * ky + 0j)
    kz = np.where((kz.imag < 0) | ((kz.imag == 0) & (kz.real < 0)), -kz, kz)
    kpar = np.hypot(kx, ky)
    normal = kpar == 0
    phase = np.where(normal, 1.0, (kx + 1j * ky) / np.where(normal, 1.0, kpar))
    sin = kpar / k
    out = np.zeros((2, 2, len(modes), len(q)), complex)
    for b, sz in ((0, kz), (1, -kz)):
        z = sz / k
        red = {}  # (l, |m|) -> reduced P~ at z
        for am in range(0, lmax + 1):
            p0 = np.zeros_like(z)
            p1 = np.full_like(z, (-1) ** am * math.prod(range(1, 2 * am, 2)))
            red[(am - 1, am)], red[(am, am)] = p0, p1
            for l in range(am + 1, lmax + 1):
                p0, p1 = p1, ((2 * l - 1) * z * p1 - (l - 1 + am) * p0) / (l - am)
                red[(l, am)] = p1
        for i, (_, l, m, qp) in enumerate(modes):
            am = abs(m)
            # P~^-k_n = (-1)^k (n - k)! / (n + k)! P~^k_n
            f = lambda n: 1.0 if m >= 0 or n < am else (-1) ** am * math.factorial(n - am) / math.factorial(n + am)
            if m == 0:
                pi, tau = 0.0, sin * red[(l, 1)]
            else:
                w = sin ** (am - 1)
                pi = m * w * f(l) * red[(l, am)]
                tau = w * (l * z * f(l) * red[(l, am)] - (l + m) * f(l - 1) * red[(l - 1, am)])
            pt = np.where(np.asarray(pols) == qp, tau + (2 * qp - 1) * pi, 0.0)
            nrm = math.sqrt((2 * l + 1) * math.pi / (l * (l + 1)) * math.factorial(l - m) / math.factorial(l + m))
            out[0, b, i] = 2 * nrm * 1j ** l * phase ** (-m) * pt
            out[1, b, i] = nrm * (-1j) ** l * phase ** m * pt / (k * area * kz)
    return out


def channel_pipeline():
    """A lossless square array of spheres (lmax 6, 96 modes) and its 121
    diffraction orders in two helicities (242 channels)."""
    lmax, k0, a, kpar = 6, 2.0, 2.5, np.array([0.3, 0.2])
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    g = 2 * np.pi / a * np.arange(-5, 6)
    gx, gy = np.meshgrid(kpar[0] + g, kpar[1] + g, indexing="ij")
    q1 = np.stack([gx.ravel(), gy.ravel()], -1)
    q, pols = np.concatenate([q1, q1]), [0] * len(q1) + [1] * len(q1)
    o, lat = [[0, 0, 0]], [[a, 0], [0, a]]
    t_mat = lambda: native.sphere(lmax, k0, np.array([0.5]), np.array([4.0, 1.0], complex), np.ones(2, complex),
                                  np.zeros(2, complex))[0]
    lattice = lambda: native.lattice_expansion(modes, modes, o, o, [k0, k0], True, list(kpar), lat, 0)[0]
    t, lat_v = t_mat(), lattice()
    eye = np.eye(len(modes))
    response = lambda: native.solve(eye - t @ lat_v, t)[0]
    r = response()
    chan = lambda: native.spherical_channels(modes, o, [k0, k0], q, pols, a * a, True, False)
    c, ctx = chan()
    smat = lambda: native.smatrix_from_array(r, c)[0]
    ref_c = numpy_channels(modes, k0, q, pols, a * a)
    err = np.abs(c - ref_c).max() / np.abs(ref_c).max()
    ref_s = lambda: [[np.eye(len(q)) * (i == j) + c[1, i].T @ r @ c[0, j] for j in (0, 1)] for i in (0, 1)]
    s_ref = np.array(ref_s())
    s_err = np.abs(smat() - s_ref).max() / np.abs(s_ref).max()
    steps = [("sphere T-matrix", t_mat, None), ("lattice_expansion", lattice, None),
             ("response solve", response, lambda: scipy.linalg.solve(eye - t @ lat_v, t)),
             ("spherical_channels", chan, lambda: numpy_channels(modes, k0, q, pols, a * a)),
             ("smatrix_from_array", smat, ref_s)]
    total = 0.0
    print(f"channel pipeline, {len(modes)} modes, {len(q)} channels "
          f"(channels differ from NumPy by {err:.1e}, S-matrices by {s_err:.1e}, relative):")
    total_one = 0.0
    for name, ours, ref in steps:
        tn = best(ours, 5)
        try:
            native.set_num_threads(1)
            t1 = best(ours, 5)
        finally:
            native.set_num_threads(None)
        total, total_one = total + tn, total_one + t1
        line = f"  {name:20s} native {tn * 1e3:8.2f} ms (1 thread {t1 * 1e3:8.2f} ms)"
        if ref is not None:
            tr = best(ref, 5)
            line += f", NumPy/SciPy {tr * 1e3:8.2f} ms, ratio {tr / tn:6.2f} (1 thread {tr / t1:6.2f})"
        print(line)
    print(f"  {'whole pipeline':20s} native {total * 1e3:8.2f} ms (1 thread {total_one * 1e3:8.2f} ms)")
    w = np.ones(c.shape, complex)
    dt = (np.zeros((1, 3)), np.array([1.0, 1.0]), np.ones(q.shape), 0.0)
    tc = best(lambda: chan(), 5)
    print(f"  channel pushforward {best(lambda: ctx.pushforward(*dt), 5) / tc:.1f} x the values, "
          f"pullback {best(lambda: ctx.pullback(w), 5) / tc:.1f} x")


if __name__ == "__main__":
    main()
