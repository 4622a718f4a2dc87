"""The field of an lmax = 20 spherical-wave expansion (880 modes, helicity
basis) at 10^5 points, regular and outgoing, against the same sum written
with scipy.special and NumPy (vectorized over the points, one (l, m) at a
time), in one run: times on one thread and on all threads, as ratios."""

import numpy as np
from scipy import special as sp

import nuvrel_rs._native as native
from sf_ufuncs import best

LMAX, POINTS = 20, 100_000
K = 1.0


def numpy_field(modes, a, pts, singular):
    x, y, z = pts.T
    r = np.sqrt(x * x + y * y + z * z)
    th, ph = np.arccos(z / r), np.arctan2(y, x)
    ct, st = np.cos(th), np.sin(th)
    kr = K * r
    e_sph = np.zeros((3, len(r)), complex)
    coef = {(l, m, p): c for (_, l, m, p), c in zip(modes, a)}
    for l in range(1, LMAX + 1):
        zl = sp.spherical_jn(l, kr) + (1j * sp.spherical_yn(l, kr) if singular else 0)
        dzl = sp.spherical_jn(l, kr, True) + (1j * sp.spherical_yn(l, kr, True) if singular else 0)
        rad = (zl + kr * dzl) / kr
        for m in range(-l, l + 1):
            p = sp.lpmv(m, l, ct)
            pm1 = sp.lpmv(m, l - 1, ct) if abs(m) <= l - 1 else 0.0
            dp = (l * ct * p - (l + m) * pm1) / st
            c = 1j * np.sqrt((2 * l + 1) / (4 * np.pi * l * (l + 1)) * sp.factorial(l - m) / sp.factorial(l + m))
            e = c * np.exp(1j * m * ph)
            # helicity pol 1 and 0: (N +- M) / sqrt(2)
            wn = (coef[(l, m, 1)] + coef[(l, m, 0)]) / np.sqrt(2)
            wm = (coef[(l, m, 1)] - coef[(l, m, 0)]) / np.sqrt(2)
            mp = 1j * m / st * p
            e_sph[0] += wn * e * (l * (l + 1) * zl / kr * p)
            e_sph[1] += e * (wn * rad * dp + wm * zl * mp)
            e_sph[2] += e * (wn * rad * mp - wm * zl * dp)
    cf, sf = np.cos(ph), np.sin(ph)
    return np.stack([st * cf * e_sph[0] + ct * cf * e_sph[1] - sf * e_sph[2],
                     st * sf * e_sph[0] + ct * sf * e_sph[1] + cf * e_sph[2],
                     ct * e_sph[0] - st * e_sph[1]], axis=1)


def main():
    rng = np.random.default_rng(1)
    modes = [(0, l, m, p) for l in range(1, LMAX + 1) for m in range(-l, l + 1) for p in (0, 1)]
    a = (rng.standard_normal(len(modes)) + 1j * rng.standard_normal(len(modes))) / np.arange(1, len(modes) + 1)
    pts = rng.standard_normal((POINTS, 3)) * 4.0
    print(f"lmax {LMAX} ({len(modes)} modes), {POINTS} points, {native.thread_info()['threads'] if isinstance(native.thread_info(), dict) else ''}")
    print(f"{'waves':9} {'numpy s':>9} {'ours 1t s':>10} {'ours all s':>11} {'numpy/1t':>9} {'speed-up':>9} {'max rel diff':>13}")
    for singular in (False, True):
        t_ref = best(lambda: numpy_field(modes, a, pts, singular), 1)
        ref = numpy_field(modes, a, pts, singular)
        call = lambda: native.field(modes, [(0, 0, 0)], a, pts, (K, K), True, singular)[0]
        native.set_num_threads(1)
        try:
            t1 = best(call, 2)
            v = call()
        finally:
            native.set_num_threads(None)
        tn = best(call, 3)
        diff = np.max(np.abs(v - ref)) / np.max(np.abs(ref))
        name = "outgoing" if singular else "regular"
        print(f"{name:9} {t_ref:9.3f} {t1:10.3f} {tn:11.3f} {t_ref / t1:9.2f} {t1 / tn:9.2f} {diff:13.2e}")


if __name__ == "__main__":
    main()
