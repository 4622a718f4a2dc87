"""Cylindrical waves next to SciPy in one run: the translation coefficients
tl_vcw and tl_vcw_r against hankel1 and jv times the phase with NumPy, the
amplitudes cw_to_sw_h against the same formula from SciPy's lpmv, and the
cylindrical expansion matrix (which evaluates each distinct coupling once)
against filling it from cw_translate_s entry by entry; and, beside it, the
spherical expansion (one translation plan per block) against sw_translate_sh
entry by entry.

Prints milliseconds per call and the ratio of the reference to ours. Timings
are the best of a few repeats.
"""
import numpy as np
from scipy.special import factorial, hankel1, jv, lpmv

import nuvrel_rs._native as native
from sf_ufuncs import best


def main():
    rng = np.random.default_rng(1)
    n = 200_000
    mu, m = rng.integers(-20, 21, n), rng.integers(-20, 21, n)
    x = rng.uniform(0.1, 30, n) + 0j
    phi, z = rng.uniform(-3, 3, n), rng.uniform(-2, 2, n)
    kz = 0.4
    print(f"{'case':>28s} {'ours ms':>9s} {'ref / ours':>11s}")
    for name, f, ref in (("tl_vcw (H1) 2e5", native.tl_vcw, hankel1), ("tl_vcw_r (J) 2e5", native.tl_vcw_r, jv)):
        t = best(lambda: f(kz, mu, kz, m, x, phi, z))
        t_ref = best(lambda: ref(m - mu, x) * np.exp(1j * ((m - mu) * phi + kz * z)))
        print(f"{name:>28s} {1e3 * t:9.2f} {t_ref / t:11.2f}")
    l = rng.integers(1, 30, n)
    mm = np.minimum(rng.integers(-29, 30, n), l)
    mm = np.maximum(mm, -l)
    k, kz = 1.3, 0.5
    c = kz / k
    s = np.sqrt(1 - c * c)
    t = best(lambda: native.cw_to_sw_p(l, mm, 0, kz, mm, 0, k))

    def ref():
        # tau = dP/dtheta by the standard recurrence of the derivative in x.
        p, p1 = lpmv(mm, l, c), lpmv(mm, l - 1, c)
        tau = -(l * c * p - (l + mm) * p1) / s
        norm = np.sqrt(4 * np.pi * (2 * l + 1) / (l * (l + 1)) * factorial(l - mm) / factorial(l + mm))
        return 1j ** (l - mm) * norm * tau

    t_ref = best(ref)
    print(f"{'cw_to_sw_p 2e5':>28s} {1e3 * t:9.2f} {t_ref / t:11.2f}")
    for npos in (4, 12):
        modes = [(p, q, o, s) for p in range(npos) for q in (0.2, 0.5) for o in range(-6, 7) for s in (0, 1)]
        pos = rng.uniform(-5, 5, (npos, 3))
        t = best(lambda: native.cylindrical_expansion(modes, modes, pos, pos + [0.1, 0, 0], [1.0, 1.0], True))
        md = np.array(modes)
        d = pos[md[:, 0].astype(int)][:, None, :] - (pos + [0.1, 0, 0])[md[:, 0].astype(int)][None, :, :]
        rho, ph = np.hypot(d[..., 0], d[..., 1]), np.arctan2(d[..., 1], d[..., 0])
        krho = np.sqrt(1 - md[None, :, 1] ** 2)
        t_uf = best(lambda: native.cw_translate_s(md[:, None, 1], md[:, None, 2].astype(int), md[:, None, 3].astype(int),
                                                  md[None, :, 1], md[None, :, 2].astype(int),
                                                  md[None, :, 3].astype(int), krho * rho, ph, d[..., 2]))
        print(f"{f'cylindrical_expansion {len(modes)}^2':>28s} {1e3 * t:9.2f} {t_uf / t:11.2f}")
    for lmax, npos in ((4, 4), (8, 2)):
        modes = [(p, l, o, s) for p in range(npos) for l in range(1, lmax + 1) for o in range(-l, l + 1) for s in (0, 1)]
        pos = rng.uniform(-5, 5, (npos, 3))
        t = best(lambda: native.expansion(modes, modes, pos, pos + 0.3, [1.0, 1.0], True, True))
        md = np.array(modes)
        d = pos[md[:, 0]][:, None, :] - (pos + 0.3)[md[:, 0]][None, :, :]
        r = np.linalg.norm(d, axis=-1)
        th, ph = np.arccos(d[..., 2] / r), np.arctan2(d[..., 1], d[..., 0])
        t_uf = best(lambda: native.sw_translate_sh(md[:, None, 1], md[:, None, 2], md[:, None, 3], md[None, :, 1],
                                                   md[None, :, 2], md[None, :, 3], r, th, ph))
        print(f"{f'expansion {len(modes)}^2':>28s} {1e3 * t:9.2f} {t_uf / t:11.2f}")


if __name__ == "__main__":
    main()
