#!/usr/bin/env python3
"""Reference values of the Bessel family next to the turning point at large
orders, for core/tests/bessel_test.cpp.

Writes bessel_turning_table.txt beside this script: orders 50 to 5000
(integers, half-integers and others, log-uniform), z = nu + d nu^(1/3) with
|d| up to 8 in every direction (mostly within 3), a quarter mirrored into the
left half plane; J, Y, H1, H2, spherical forms, half of them first
derivatives. Values from mpmath (besselj, bessely; derivatives from
DLMF 10.6.1 and 10.51.2), through make_bessel_large.value, each at two
precisions that must agree to 1e-20.

Each line: kind sph deriv nu zre zim ref_re ref_im
  kind 0 J, 1 Y, 2 H1, 3 H2; sph 0/1; deriv 0/1.
Points below the real axis are evaluated at conj(z) and conjugated, with H1
and H2 exchanged.

Run: python3 make_bessel_turning.py   (a few minutes on 4 cores)
"""

import cmath
import math
import random

import mpmath as mp

from make_bessel_large import value  # the same forms (mpmath at these orders)
from tablegen import pool_map, settled, write_table


def row(task):
    kind, sph, deriv, nu, z = task
    b = settled(lambda dps: value(kind, sph, deriv, nu, z, dps), 30, 20, 4000, task)
    return f"{kind} {sph} {deriv} {nu!r} {z.real!r} {z.imag!r} {float(mp.re(b))!r} {float(mp.im(b))!r}"


def tasks(rng):
    out = []
    for _ in range(140):
        u = 10.0 ** rng.uniform(math.log10(50.0), math.log10(5000.0))
        nu = rng.choice([float(round(u)), round(u) + 0.5, u])
        sph = 1 if rng.random() < 0.2 else 0
        if sph:
            nu = float(round(nu))
        r = rng.choice([rng.uniform(0.0, 3.0), rng.uniform(0.0, 3.0), rng.uniform(3.0, 8.0)])
        th = rng.choice([rng.uniform(-math.pi, math.pi), 0.0, math.pi, rng.uniform(-0.2, 0.2)])
        d = cmath.rect(r, th)
        cnu = nu + 0.5 if sph else nu  # the cylindrical order
        z = complex(cnu + d.real * cnu ** (1 / 3), d.imag * cnu ** (1 / 3))
        if rng.random() < 0.25:
            z = complex(-z.real, z.imag)
        out.append((rng.randint(0, 3), sph, rng.choice([0, 1]), nu, z))
    return out


def main():
    rng = random.Random(20261215)
    rows = pool_map(row, tasks(rng), chunksize=1)
    write_table("bessel_turning_table.txt",
                "made by make_bessel_turning.py: kind sph deriv nu zre zim ref_re ref_im", rows)


if __name__ == "__main__":
    main()
