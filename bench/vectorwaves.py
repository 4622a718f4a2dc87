"""vsw_N and vsh_X next to the same quantities built from scipy.special with
NumPy (sph_harm_y with its theta derivative, spherical_jn and spherical_yn
with their derivatives), per element on one thread.

Prints the time per element of each, SciPy's time / ours (above 1 means
faster than SciPy) and the largest difference relative to each element's
largest component. Timings are the best of a few repeats in one run.
"""
import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native
from sf_ufuncs import best

N = 2 * 10**5


def scipy_angular(l, m, theta, phi):
    y, dy = sc.sph_harm_y(l, m, theta, phi, diff_n=1)
    w = np.sqrt(l * (l + 1.0))
    return y, m * y / np.sin(theta) / w, dy[..., 0] / w


def scipy_vsh_x(l, m, theta, phi):
    _, pi, tau = scipy_angular(l, m, theta, phi)
    return np.stack([np.zeros_like(pi), -pi, -1j * tau], -1)


def scipy_vsw_n(l, m, x, theta, phi):
    y, pi, tau = scipy_angular(l, m, theta, phi)
    z = sc.spherical_jn(l, x) + 1j * sc.spherical_yn(l, x)
    zd = sc.spherical_jn(l, x, derivative=True) + 1j * sc.spherical_yn(l, x, derivative=True)
    d = zd + z / x
    return np.stack([1j * np.sqrt(l * (l + 1.0)) * y * z / x, 1j * tau * d, -pi * d], -1)


def main():
    rng = np.random.default_rng(0)
    lmax = 10
    l = rng.integers(1, lmax + 1, N)
    m = np.array([rng.integers(-k, k + 1) for k in l])
    theta = rng.uniform(0.05, np.pi - 0.05, N)
    phi = rng.uniform(0, 2 * np.pi, N)
    x = rng.uniform(0.5, 30, N)
    xc = x + 0j
    xz = x + 0.5j
    cases = [
        ("vsh_X", lambda: native.vsh_X(l, m, theta, phi), lambda: scipy_vsh_x(l, m, theta, phi)),
        ("vsw_N", lambda: native.vsw_N(l, m, xc, theta, phi), lambda: scipy_vsw_n(l, m, x, theta, phi)),
        ("vsw_N, complex x", lambda: native.vsw_N(l, m, xz, theta, phi), lambda: scipy_vsw_n(l, m, xz, theta, phi)),
    ]
    native.set_num_threads(1)
    print(f"{N} elements, degrees 1 to {lmax}, one thread; ratio = SciPy's time / ours")
    print(f"{'function':18s} {'ours ns/el':>11s} {'SciPy ns/el':>12s} {'ratio':>7s} {'max rel diff':>13s}")
    for name, ours, ref in cases:
        a, b = ours(), ref()
        diff = float(np.max(np.max(np.abs(a - b), axis=-1) / np.max(np.abs(b), axis=-1)))
        t_ours, t_ref = best(ours, 7), best(ref, 7)
        print(f"{name:18s} {1e9 * t_ours / N:11.0f} {1e9 * t_ref / N:12.0f} {t_ref / t_ours:7.1f} {diff:13.1e}")
    native.set_num_threads(None)


if __name__ == "__main__":
    main()
