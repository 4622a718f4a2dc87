#!/usr/bin/env python3
"""Reference values of the Bessel family for core/tests/bessel_test.cpp.

Writes bessel_table.txt beside this script: cylindrical J, Y, H1, H2 and the
spherical forms f_n(z) = sqrt(pi/(2z)) F_(n+1/2)(z), each as value, first and
second derivative, at real orders (integer, half-integer, general, negative)
and complex arguments 1e-3 <= |z| <= 1e3 around the whole plane, both sides
of the negative real axis included.  Values come from mpmath; each is computed
at two precisions (the second 25 digits higher) that must agree to 1e-24
before it is written, the working precision raised until they do.  The
precision starts high enough to cover the cancellation of J + iY in H1 for
Im z > 0 (and H2 for Im z < 0), about 2|Im z|/ln 10 digits.

Points below the real axis (Im z < 0, or Im z = -0 at Re z > 0) are
evaluated at conj(z) and conjugated (F(conj z) = conj F(z) for real order,
with H1 and H2 exchanged). On the negative real axis a zero imaginary part of
either sign takes the principal branch, arg z = pi (the upper side of the cut).

Each line: kind sph deriv nu zre zim ref_re ref_im denom scipy_err
  kind 0 J, 1 Y, 2 H1, 3 H2; sph 0/1; deriv 0..2;
  denom: the modulus the error is taken relative to: |ref|, except near the
  real zeros of J or Y (|Im z| <= 1, |Re z| >= |nu| - 1 and the value below
  0.1 max(|J|, |Y|) of the same derivative) where it is max(|J|, |Y|);
  ref_re ref_im are "inf inf" where the value overflows a double;
  scipy_err is scipy.special's relative error on the same measure (inf where
  it returns a non-finite value for a finite reference, nan where the
  reference overflows).

Run: python3 make_bessel_table.py   (about seven minutes on 8 cores)
"""

import math
import random

import mpmath as mp
import numpy as np
import scipy.special as sc

from tablegen import BIG, pool_map, write_table



def orders(rng):
    out = [0.0, 1.0, 2.0, 3.0, 5.0, 10.0, 20.0, 50.0, 100.0, 150.0,
           0.5, 1.5, 2.5, 7.5, 30.5, 149.5, 0.25, 0.3, 0.7, 1e-3, 12.3, 77.7,
           -1.0, -2.0, -7.0, -0.5, -1.5, -5.5, -0.3, -2.7, -10.25, -33.3]
    for _ in range(18):
        out.append(float(rng.randint(0, 150)))
        out.append(rng.randint(0, 149) + 0.5)
        out.append(round(rng.uniform(0, 150), 6))
    for _ in range(6):
        out.append(-float(rng.randint(1, 40)))
        out.append(-(rng.randint(0, 40) + 0.5))
        out.append(-round(rng.uniform(0, 40), 6))
    return out


def arguments(rng, k):
    zs = []
    for _ in range(k):
        r = 10.0 ** rng.uniform(-3, 3)
        t = rng.uniform(-math.pi, math.pi)
        zs.append(complex(r * math.cos(t), r * math.sin(t)))
    # the real axes and both sides of the cut
    r = 10.0 ** rng.uniform(-3, 3)
    zs.append(complex(r, 0.0))
    r = 10.0 ** rng.uniform(-3, 3)
    zs.append(complex(-r, 0.0))
    zs.append(complex(-r, -0.0))
    r = 10.0 ** rng.uniform(-3, 3)
    zs.append(complex(0.0, r) if rng.random() < 0.5 else complex(0.0, -r))
    return zs


def lower(z):
    return z.imag < 0 or (z.imag == 0 and math.copysign(1.0, z.imag) < 0 and z.real > 0)


def mp_cyl(nu, z, dps):
    """J, Y at orders nu-2..nu+2 at the upper-half-plane point z."""
    with mp.workdps(dps):
        zz = mp.mpc(z.real, z.imag)
        js = [mp.besselj(mp.mpf(nu) + k, zz) for k in range(-2, 3)]
        ys = [mp.bessely(mp.mpf(nu) + k, zz) for k in range(-2, 3)]
        return js, ys, zz


def family(nu, z, dps):
    """{(kind, sph, deriv): value} at upper-half-plane z (mp numbers)."""
    out = {}
    js, ys, zz = mp_cyl(nu, z, dps)
    with mp.workdps(dps):
        for kind in range(4):
            if kind == 0:
                f = js
            elif kind == 1:
                f = ys
            elif kind == 2:
                f = [a + 1j * b for a, b in zip(js, ys)]
            else:
                f = [a - 1j * b for a, b in zip(js, ys)]
            out[(kind, 0, 0)] = f[2]
            out[(kind, 0, 1)] = (f[1] - f[3]) / 2
            out[(kind, 0, 2)] = (f[0] - 2 * f[2] + f[4]) / 4
        # spherical of order n = nu: needs F at n + 1/2 and n + 3/2
        sj = [mp.besselj(mp.mpf(nu) + mp.mpf(k) + 0.5, zz) for k in (0, 1)]
        sy = [mp.bessely(mp.mpf(nu) + mp.mpf(k) + 0.5, zz) for k in (0, 1)]
        w = mp.sqrt(mp.pi / (2 * zz))
        if zz.imag == 0 and zz.real < 0:
            w = -1j * mp.sqrt(mp.pi / (2 * abs(zz)))  # upper side
        n = mp.mpf(nu)
        for kind in range(4):
            if kind == 0:
                a, b = sj
            elif kind == 1:
                a, b = sy
            elif kind == 2:
                a, b = sj[0] + 1j * sy[0], sj[1] + 1j * sy[1]
            else:
                a, b = sj[0] - 1j * sy[0], sj[1] - 1j * sy[1]
            f0, f1 = w * a, w * b
            d1 = (n / zz) * f0 - f1
            d2 = (n * (n + 1) / zz ** 2) * f0 - (2 / zz) * d1 - f0
            out[(kind, 1, 0)] = f0
            out[(kind, 1, 1)] = d1
            out[(kind, 1, 2)] = d2
    return out


def agree(a, b):
    for key in a:
        x, y = a[key], b[key]
        m = max(abs(x), abs(y))
        if m != 0 and abs(x - y) > mp.mpf(10) ** -24 * m:
            return False
    return True


def scipy_value(kind, sph, deriv, nu, z):
    fs = [sc.jv, sc.yv, sc.hankel1, sc.hankel2]
    dfs = [sc.jvp, sc.yvp, sc.h1vp, sc.h2vp]
    with np.errstate(all="ignore"):
        if not sph:
            if deriv == 0:
                return complex(fs[kind](nu, z))
            return complex(dfs[kind](nu, z, deriv))
        n = nu
        if n == int(n) and n >= 0 and kind < 2:
            g = sc.spherical_jn if kind == 0 else sc.spherical_yn
            f0 = complex(g(int(n), z))
            f1 = complex(g(int(n), z, derivative=True))
        else:
            w = np.sqrt(np.pi / (2 * z))
            a = complex(fs[kind](n + 0.5, z)) * w
            b = complex(fs[kind](n + 1.5, z)) * w
            f0, f1 = a, (n / z) * a - b
        if deriv == 0:
            return f0
        if deriv == 1:
            return f1
        return (n * (n + 1) / z ** 2) * f0 - (2 / z) * f1 - f0


def point(args):
    nu, z = args
    low = lower(z)
    zu = z.conjugate() if low else z
    # precision: the digits lost in H = J +- iY plus margin
    dps = 35 + int(2 * abs(z.imag) / math.log(10)) + int(abs(nu) / 10)
    while True:
        a = family(nu, zu, dps)
        b = family(nu, zu, dps + 25)
        if agree(a, b):
            break
        dps *= 2
    vals = {}
    for (kind, sph, d), v in b.items():
        if low:
            kind = {0: 0, 1: 1, 2: 3, 3: 2}[kind]
            v = mp.conj(v)
        vals[(kind, sph, d)] = v
    lines = []
    for (kind, sph, d), v in sorted(vals.items()):
        jm = abs(vals[(0, sph, d)])
        ym = abs(vals[(1, sph, d)])
        den = abs(v)
        if kind < 2 and abs(z.imag) <= 1 and abs(z.real) >= abs(nu) - 1 and den < 0.1 * max(jm, ym):
            den = max(jm, ym)
        over = abs(v) > BIG
        ref = complex(v) if not over else complex(math.inf, math.inf)
        s = scipy_value(kind, sph, d, nu, z)
        if over:
            err = math.nan
        elif not (math.isfinite(s.real) and math.isfinite(s.imag)):
            err = math.inf
        elif den == 0:
            err = 0.0 if s == 0 else math.inf
        else:
            err = float(abs(mp.mpc(s.real, s.imag) - v) / den)
        dd = float(den) if not over else math.inf
        if dd < 1e-300 and not over:
            continue  # underflows: no relative accuracy to check
        lines.append("%d %d %d %r %r %r %r %r %r %r" % (
            kind, sph, d, nu, z.real, z.imag, ref.real, ref.imag, dd, err))
    return lines


def main():
    rng = random.Random(20261215)
    pts = []
    for nu in orders(rng):
        for z in arguments(rng, 9):
            pts.append((nu, z))
    res = pool_map(point, pts, processes=None, chunksize=4)
    write_table("bessel_table.txt",
                "made by make_bessel_table.py; kind sph deriv nu zre zim ref_re ref_im denom scipy_err",
                [line for lines in res for line in lines])


if __name__ == "__main__":
    main()
