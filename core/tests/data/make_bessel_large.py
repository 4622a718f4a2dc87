#!/usr/bin/env python3
"""Reference values of the Bessel family at large |z| and large orders for
core/tests/bessel_test.cpp.

Writes bessel_large_table.txt beside this script, two regimes:
  wide   - orders up to sqrt(4|z|) at 25 <= |z| < 1e3 and up to sqrt(10|z|)
           at 1e3 <= |z| <= 1e6, around the whole plane at 1/2 <= |Im z| <= 700
           (and on the real axis for orders that are neither integers nor
           half-integers), J, Y, H1, H2, spherical forms and first derivatives;
  orders - orders 50 to 5000 at |z| from 0.2 to 3 times the order, around the
           whole plane (the real axis and |Im z| up to 600), turning points
           included; J and Y, and the Hankel functions where they are not
           recessive (there they come from J and Y without cancellation).
Values from mpmath at |z| < 2000 and for the orders regime (besselj, bessely;
the Hankel functions at large |Im z| from K, without cancellation), beyond it
from Hankel's expansion summed in mpmath until its terms fall below 1e-40 (its
smallest term at these orders lies below e^(-2|z|)); each value at two
precisions that must agree to 1e-20.

Each line: kind sph deriv nu zre zim ref_re ref_im
  kind 0 J, 1 Y, 2 H1, 3 H2; sph 0/1; deriv 0/1;
  ref_re ref_im are "inf inf" where the value exceeds the largest double.
Points below the real axis (Im z < 0, or Im z = -0 at Re z > 0) are
evaluated at conj(z) and conjugated, with H1 and H2 exchanged (mpmath has no
signed zero); on the negative real axis either zero takes arg z = pi.

Run: python3 make_bessel_large.py   (about a minute on 4 cores)
"""

import math
import random

import mpmath as mp

from tablegen import parts, pool_map, write_table



def hankel_sum(v, zz):
    """H1_v(z), H2_v(z) from Hankel's expansion (DLMF 10.17.5, 10.17.6), Re z > 0."""
    mu = 4 * v * v
    t = mp.mpf(1)
    s1 = s2 = mp.mpc(1)
    k = 0
    while True:
        k += 1
        t = t * (mu - (2 * k - 1) ** 2) / (8 * k) / zz
        s1 += (1j) ** k * t
        s2 += (-1j) ** k * t
        if abs(t) < mp.mpf(10) ** (-40):
            break
        assert k < 2 * abs(zz), (v, zz)
    w = mp.sqrt(2 / (mp.pi * zz))
    om = zz - v * mp.pi / 2 - mp.pi / 4
    return w * mp.exp(1j * om) * s1, w * mp.exp(-1j * om) * s2


def cyl(kind, v, zz):
    """F_v(z) of the kind: mpmath below |z| = 2000 or beyond the orders of
    Hankel's sum, the sum beyond (on Re z < 0 through F(-z) of DLMF 10.11 with
    the side of Im z)."""
    if abs(zz) < 2000 or v * v > 12 * abs(zz):
        if kind >= 2 and abs(mp.im(zz)) > 50 and v < 50:
            # the recessive Hankel function from K (DLMF 10.27.8), the dominant one from J and Y
            s = -1 if kind == 2 else 1
            a = mp.arg(zz)
            if (-mp.pi / 2 < a) if kind == 2 else (a <= mp.pi / 2):
                return -s * 2 / (1j * mp.pi) * mp.exp(s * 1j * v * mp.pi / 2) * mp.besselk(v, s * 1j * zz)
        j, y = mp.besselj(v, zz), mp.bessely(v, zz)
        return [j, y, j + 1j * y, j - 1j * y][kind]
    if mp.re(zz) < 0:
        # F_v(z) at z = -w: w = -z in the right half plane, z = w e^(+-i pi) by the sign of Im z
        w = -zz
        e = 1 if mp.im(zz) >= 0 else -1
        h1, h2 = hankel_sum(v, w)
        j, y = (h1 + h2) / 2, (h1 - h2) / (2j)
        ep = mp.exp(e * 1j * v * mp.pi)
        jz = ep * j
        yz = mp.exp(-e * 1j * v * mp.pi) * y + e * 2j * mp.cos(v * mp.pi) * j
        return [jz, yz, jz + 1j * yz, jz - 1j * yz][kind]
    h1, h2 = hankel_sum(v, zz)
    return [(h1 + h2) / 2, (h1 - h2) / (2j), h1, h2][kind]


def value(kind, sph, deriv, nu, z, dps):
    if z.imag < 0 or (z.imag == 0 and math.copysign(1.0, z.imag) < 0 and z.real > 0):
        # below the axis: F(z) = conj F(conj z), H1 <-> H2 (either zero on the negative axis is its upper side)
        return mp.conj(value({2: 3, 3: 2}.get(kind, kind), sph, deriv, nu, z.conjugate(), dps))
    with mp.workdps(dps):
        v, zz = mp.mpf(nu), mp.mpc(z.real, z.imag)
        if not sph:
            if deriv == 0:
                return cyl(kind, v, zz)
            return (cyl(kind, v - 1, zz) - cyl(kind, v + 1, zz)) / 2
        w = mp.sqrt(mp.pi / (2 * zz))
        if z.imag == 0 and z.real < 0:
            w = -w  # -i sqrt(pi/(2|z|)) on the negative real axis, so that f_n of integer n is continuous
        if deriv == 0:
            return w * cyl(kind, v + 0.5, zz)
        return w * (v / zz * cyl(kind, v + 0.5, zz) - cyl(kind, v + 1.5, zz))


def row(task):
    try:
        return row_at(task)
    except ValueError:  # mpmath's series did not converge within its precision limit: point left out
        return None


def row_at(task):
    kind, sph, deriv, nu, z = task
    dps = 40 + int(0.9 * abs(z.imag)) if nu < 50 else 30
    while True:
        a, b = value(kind, sph, deriv, nu, z, dps), value(kind, sph, deriv, nu, z, dps + 20)
        if kind >= 2 and nu >= 50:
            with mp.workdps(dps + 20):
                j, y = value(0, sph, deriv, nu, z, dps + 20), value(1, sph, deriv, nu, z, dps + 20)
            if abs(b) < 1e-6 * max(abs(j), abs(y)):
                return None  # recessive: J +- iY would cancel
        if abs(a - b) <= 1e-20 * abs(b):
            break
        dps *= 2
        assert dps < 4000, task
    re, im = parts(b)
    return f"{kind} {sph} {deriv} {nu!r} {z.real!r} {z.imag!r} {re} {im}"


def tasks(rng):
    out = []
    for _ in range(240):
        r = 10.0 ** rng.uniform(math.log10(25.0), 6.0)
        reach = 4.0 if r < 1e3 else 10.0
        sph = 1 if rng.random() < 0.25 else 0
        top = math.sqrt(reach * r) - (2.0 if sph else 1.0)
        nu = rng.choice([rng.uniform(0.0, top), rng.uniform(0.7 * top, top), float(int(rng.uniform(0.0, top)))])
        if sph:
            nu = float(int(nu))
        y = rng.choice([rng.uniform(0.5, 20.0), rng.uniform(20.0, 80.0), rng.uniform(600.0, 700.0)])
        y = min(y, 0.9 * r)
        x = math.sqrt(r * r - y * y) * rng.choice([1, 1, -1])
        z = complex(x, y * rng.choice([1, -1]))
        kind = rng.randint(0, 3)
        if abs(z.imag) > 600 and ((kind == 2) == (z.imag < 0) or kind == 1) and kind != 0:
            kind = 2 if z.imag > 0 else 3  # the recessive one, far inside double range
        out.append((kind, sph, rng.choice([0, 0, 1]), nu, z))
    # the real axis at orders that are neither integers nor half-integers
    for _ in range(40):
        r = 10.0 ** rng.uniform(3.0, 6.0)
        nu = rng.uniform(0.0, math.sqrt(10.0 * r) - 1.0)
        out.append((rng.randint(0, 3), 0, rng.choice([0, 1]), nu, complex(r, 0.0)))
    # large orders
    for _ in range(110):
        nu = rng.choice([float(rng.randint(50, 5000)), rng.uniform(50.0, 5000.0), rng.randint(50, 5000) + 0.5])
        r = nu * rng.choice([rng.uniform(0.2, 0.97), rng.uniform(1.03, 3.0), rng.uniform(0.97, 1.03)])
        th = rng.choice([0.0, rng.uniform(0.0, math.pi / 2), rng.uniform(0.0, 0.05)]) * rng.choice([1, -1])
        z = complex(r * math.cos(th), r * math.sin(th))
        if abs(z.imag) > 600:
            z = complex(z.real, math.copysign(rng.uniform(0.0, 600.0), z.imag))
        if rng.random() < 0.3:
            z = complex(-z.real, z.imag)
        sph = 1 if rng.random() < 0.2 else 0
        if sph:
            nu = float(int(nu))
        kind = rng.choice([0, 1, 0, 1, 2, 3])
        out.append((kind, sph, rng.choice([0, 0, 1]), nu, z))
    return out


def main():
    rng = random.Random(20261217)
    rows = [r for r in pool_map(row, tasks(rng), chunksize=2) if r is not None]
    write_table("bessel_large_table.txt",
                "made by make_bessel_large.py: kind sph deriv nu zre zim ref_re ref_im", rows)


if __name__ == "__main__":
    main()
