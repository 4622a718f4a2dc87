"""A first look at nuvrel_rs._native, every value printed next to an independent one.

1. Spherical Bessel and Hankel functions beside SciPy's, each with the number
   of its leading digits that mpmath at 40 digits confirms.
2. The extinction efficiency of single spheres against miepython.
3. The extinction cross section of a two-sphere cluster against smuthi (a
   stored table: core/tests/data/cluster_smuthi.txt, made by the script
   make_cluster_smuthi.py beside it, since smuthi is hard to install).
4. Wigner 3j symbols against SymPy's exact values.
"""
import math
import os

import mpmath
import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native

SMUTHI = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "core", "tests", "data",
                      "cluster_smuthi.txt")


def digits(value, exact):
    """How many leading decimal digits of value agree with exact (mpmath);
    a double holds about 16."""
    err = abs(mpmath.mpmathify(value) - exact) / abs(exact)
    return 16.0 if err < 1e-16 else -math.log10(err)


@mpmath.workdps(40)
def bessel():
    half = mpmath.mpf(1) / 2

    def j(n, x):
        return mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besselj(n + half, x)

    def y(n, x):
        return mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.bessely(n + half, x)

    def h1(n, x):
        return mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.hankel1(n + half, x)

    # (label, ours, scipy's, mpmath's, order, argument)
    cases = [
        ("j_1", native.spherical_jn, sc.spherical_jn, j, 1, 4.4934094579),  # next to its first zero
        ("j_20", native.spherical_jn, sc.spherical_jn, j, 20, 1.0),
        ("j_100", native.spherical_jn, sc.spherical_jn, j, 100, 80.0),
        ("y_100", native.spherical_yn, sc.spherical_yn, y, 100, 80.0),
        ("h1_3", native.spherical_hankel1, lambda n, x: sc.spherical_jn(n, x) + 1j * sc.spherical_yn(n, x), h1,
         3, 2.5 + 0.3j),
    ]
    print("Spherical Bessel functions, and how many leading digits of each value mpmath at 40 digits confirms")
    for label, ours, theirs, exact, n, x in cases:
        ref = exact(n, mpmath.mpmathify(x))
        a, b = ours(n, x), theirs(n, x)
        if not isinstance(x, complex):
            a, b = a.real, float(b)
        name = f"{label}({x:.12g})"
        print(f"  {name:18s} nuvrel_rs {a:<40.16g} {digits(a, ref):4.1f} digits right")
        print(f"  {'':18s} scipy     {b:<40.16g} {digits(b, ref):4.1f}")


def plane_wave_coefficients(lmax, k0, polar, azimuth, positions):
    """Regular-wave coefficients, about each position, of the TE and the TM
    plane wave of unit amplitude travelling along (polar, azimuth)."""
    modes = np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)])
    k = k0 * np.array([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)])
    h1, h0 = (np.concatenate([native.pw_to_sw_h(*modes.T, *k, pol) * np.exp(1j * k @ p) for p in positions])
              for pol in (1, 0))
    return (h1 - h0) / np.sqrt(2), (h1 + h0) / np.sqrt(2)


def extinction(t, a, k0):
    """The optical theorem: the cross section that T removes from the wave a."""
    return -np.real(np.vdot(a, t @ a)) / k0 ** 2


def spheres():
    import miepython

    print("\nExtinction efficiency Q_ext of a sphere in vacuum (size x = k a, index m), against miepython")
    print(f"  {'x':>5s} {'m':>10s}  {'nuvrel_rs':>19s}  {'miepython':>19s}  rel. difference")
    for x, m in ((1.2, 1.5 + 0.01j), (10.0, 1.33 + 0.1j), (100.0, 4.0 + 1.0j)):
        # T-matrix block of degree l in the helicity basis: its trace is -(a_l + b_l).
        lmax = int(x + 4 * x ** (1 / 3) + 2)
        eps = np.array([m * m, 1.0])
        trace = [np.trace(native.mie(l, np.array([x]), eps, np.ones(2, complex), np.zeros(2, complex))[0])
                 for l in range(1, lmax + 1)]
        ours = -2 / x ** 2 * sum((2 * l + 1) * t.real for l, t in enumerate(trace, 1))
        theirs = float(miepython.efficiencies_mx(np.conj(m), x)[0])  # miepython takes m = n - i k
        print(f"  {x:5g} {m:10g}  {ours:19.16f}  {theirs:19.16f}  {(ours - theirs) / theirs:9.1e}")


def cluster_extinction(row):
    """Our extinction of the TE and the TM wave for one row of the smuthi table."""
    lmax, (k0, polar, azimuth) = int(row[0]), row[1:4]
    spheres = row[4:16].reshape(2, 6)
    positions, radii, index = spheres[:, :3], spheres[:, 3], spheres[:, 4] + 1j * spheres[:, 5]
    t, _ = native.sphere_cluster(lmax, k0, radii, index ** 2, positions)
    return [extinction(t, a, k0) for a in plane_wave_coefficients(lmax, k0, polar, azimuth, positions)]


def cluster():
    row = np.loadtxt(SMUTHI)[0]
    lmax, (k0, polar, azimuth) = int(row[0]), row[1:4]
    spheres = row[4:16].reshape(2, 6)
    radii, index = spheres[:, 3], spheres[:, 4] + 1j * spheres[:, 5]
    gap = np.linalg.norm(spheres[1, :3] - spheres[0, :3])
    print(f"\nTwo spheres in vacuum: radii {radii[0]:g} and {radii[1]:g}, indices {index[0]:g} and {index[1]:g}, "
          f"centres {gap:.3g} apart, k0 = {k0:g}, lmax = {lmax}")
    print(f"extinction cross section of a plane wave along polar angle {polar:g}, azimuth {azimuth:g}, "
          "against smuthi 2.2 (stored)")
    for name, ours, theirs in zip(("TE", "TM"), cluster_extinction(row), row[16:]):
        print(f"  {name}  nuvrel_rs {ours:.16f}  smuthi {theirs:.16f}  rel. difference {(ours - theirs) / theirs:8.1e}")


def wigner():
    from sympy.physics.wigner import wigner_3j

    print("\nWigner 3j symbols (j1 j2 j3; m1 m2 m3) against SymPy's exact values")
    for labels in [(1, 1, 2, 1, -1, 0), (10, 12, 8, -3, 5, -2), (40, 40, 40, 0, 0, 0)]:
        ours, exact = native.wigner3j(*labels), wigner_3j(*labels)
        print(f"  {str(labels):24s} {ours: .16f}  difference {float(ours - exact.evalf(30)): .1e}")


def main():
    info = native.thread_info()
    print(f"nuvrel_rs._native: {len(native.__all__)} names, {info['threads']} threads ({info['source']})\n")
    bessel()
    spheres()
    cluster()
    wigner()


if __name__ == "__main__":
    main()
