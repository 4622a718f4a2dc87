#!/usr/bin/env python3
"""Reference values of order sequences of the Bessel family at large orders
for core/tests/bessel_test.cpp.

Writes bessel_sequences_table.txt beside this script: sequences of 9 to 64
consecutive orders starting at 100 to 5000, at |z| from 0.5 to 1.6 times the
first order (the turning point inside, below or above the sequence), at
random phases in all quadrants, just off the real axis and on it, and 30
inside the turning band (|z - nu| <= 8 nu^(1/3) in every direction); J, Y,
H1, H2; and J sequences of 16 to 200 orders whose upper orders (or all) fall
below the smallest double. For each
sequence the values at five of its orders (the ends, their neighbours and
the middle), of the exact orders nu0 + i (not rounded to doubles where they
leave nu0's binade, as the sequences' recurrences take them). Values come
from mpmath's J and Y at two precisions that must
agree to 1e-20 (the precision raised until they do); sequences with a
recessive Hankel function (J +- iY cancels) are left out.

Lines:
  S kind nu0 n zre zim          a sequence: kind 0 J, 1 Y, 2 H1, 3 H2
  V i ref_re ref_im env         the value of order nu0 + i; env = |H1| on
                                the real axis below |x| (the envelope of J and Y
                                where they oscillate), |ref| elsewhere

Run: python3 make_bessel_sequences.py   (a few minutes on 4 cores)
"""

import math
import random

import mpmath as mp

from tablegen import pool_map, write_table



def value(kind, nu, z, dps):
    """F_nu(z) from J and Y, nu = (nu0, i) for the exact order nu0 + i; below
    the axis F(z) = conj F(conj z) with H1 <-> H2 (mpmath has no signed zero;
    either zero on the negative real axis takes arg z = pi)."""
    if z.imag < 0 or (z.imag == 0 and math.copysign(1.0, z.imag) < 0 and z.real > 0):
        return mp.conj(value({2: 3, 3: 2}.get(kind, kind), nu, z.conjugate(), dps))
    with mp.workdps(dps):
        v, zz = mp.mpf(nu[0]) + nu[1], mp.mpc(z.real, z.imag)
        j, y = mp.besselj(v, zz), mp.bessely(v, zz)
        if kind >= 2 and abs(j + (1j if kind == 2 else -1j) * y) < 1e-6 * max(abs(j), abs(y)):
            raise ValueError("recessive Hankel function: J +- iY would cancel")
        return [j, y, j + 1j * y, j - 1j * y][kind]


def settled(kind, nu, z):
    dps = 30
    while True:
        a, b = value(kind, nu, z, dps), value(kind, nu, z, dps + 15)
        if abs(a - b) <= 1e-20 * abs(b):
            return b
        dps *= 2
        assert dps < 2000, (kind, nu, z)


def sequence(task):
    kind, nu0, n, z = task
    lines = [f"S {kind} {nu0!r} {n} {z.real!r} {z.imag!r}"]
    try:
        for i in sorted({0, 1, n // 2, n - 2, n - 1}):
            v = settled(kind, (nu0, i), z)
            env = abs(settled(2, (nu0, i), z)) if z.imag == 0 and kind <= 1 and nu0 + i < abs(z.real) else abs(v)
            lines.append(f"V {i} {float(mp.re(v))!r} {float(mp.im(v))!r} {float(env)!r}")
    except ValueError:  # a recessive value, or mpmath's series did not converge: sequence left out
        return None
    return "\n".join(lines)


def mirrored(rng, kind, nu0, n, z):
    """The task with z in another quadrant (conjugated, and the left half plane,
    continued) at random; None where its values leave double range."""
    if rng.random() < 0.3:
        z = z.conjugate()
    if rng.random() < 0.2 and z.imag != 0:
        z = -z.conjugate()
    try:
        with mp.workdps(20):
            lo, hi = abs(mp.besselj(nu0 + n - 1, z)), abs(mp.bessely(nu0, z))
    except ValueError:
        return None
    return (kind, nu0, n, z) if 1e-280 < lo and hi < 1e280 else None


def tasks(rng):
    out = []
    for _ in range(72):
        nu0 = rng.choice([float(rng.randint(100, 5000)), rng.uniform(100, 5000), float(rng.randint(300, 1500))])
        n = rng.choice([9, 12, 16, 24, 40, 64])
        # the turning point below, inside or above the sequence
        mid = nu0 + n / 2
        r = rng.choice([rng.uniform(0.5, 1.6), rng.uniform(0.97, 1.03), 1.0 + rng.uniform(-1, 1) * 4 * mid ** (-2 / 3)])
        kind = rng.randint(0, 3)
        where = rng.random()
        if where < 0.2:
            z = complex(r * mid, 0.0)
        elif where < 0.4:
            z = complex(r * mid, rng.uniform(0.5, 5.0))
        else:
            ph = rng.uniform(0.0, 0.5)
            z = complex(r * mid * math.cos(ph), r * mid * math.sin(ph))
        t = mirrored(rng, kind, nu0, n, z)
        if t:
            out.append(t)
    return out


# Sequences whose plain recurrences lost the most next to the turning point
# (2.2e-13 to 2.7e-13): H2, Y at fractional and integer orders, both sides of the axis.
WORST = [
    (3, 3973.2265936217577, 40, complex(3913.0073445952567, -20.18302557004303)),
    (1, 4583.0, 64, complex(4733.4667816908795, 49.112127921683644)),
    (1, 3069.7819013621634, 64, complex(-3111.7254290349615, -12.107592599680526)),
]


def band_tasks(rng):
    """Sequences inside the turning band: z = m + d m^(1/3) e^(i phi) about the
    middle order m, |d| <= 8 in every direction, the real axis included."""
    out = list(WORST)
    while len(out) < 30:
        nu0 = rng.choice([float(rng.randint(100, 5000)), rng.uniform(100, 5000)])
        n = rng.choice([9, 12, 16, 24, 40, 64])
        mid = nu0 + n / 2
        d, w = 8.0 * math.sqrt(rng.random()), rng.random()
        ph = 0.0 if w < 0.15 else (math.pi if w < 0.3 else rng.uniform(0.0, 2.0 * math.pi))
        z = mid + d * mid ** (1 / 3) * complex(math.cos(ph), math.sin(ph))
        if w < 0.3:
            z = complex(z.real, 0.0)
        t = mirrored(rng, rng.randint(0, 3), nu0, n, z)
        if t:
            out.append(t)
    return out


def underflow_tasks(rng):
    """J sequences on the real axis (both sides) whose upper orders (or all)
    fall below the smallest double: x well below the orders, where J falls by
    a factor of about e^(arccosh(nu/x)) per order; x = r nu0 by bisection in r
    for a chosen size of the first value."""
    out = []
    while len(out) < 8:
        # (from x ~ 2000 mpmath's series cancel by thousands of digits here and slow down)
        nu0 = rng.choice([float(rng.randint(300, 1000)), rng.uniform(300, 1000)])
        n = rng.choice([64, 200])
        # the first value near 1e-300 .. 1e-250 (two in eight near 1e-400 .. 1e-340: all below)
        target = rng.uniform(-300, -250) if len(out) < 6 else rng.uniform(-400, -340)
        lo, hi = 0.05, 0.99
        with mp.workdps(20):
            for _ in range(12):
                r = 0.5 * (lo + hi)
                (lo, hi) = (r, hi) if mp.log10(abs(mp.besselj(nu0, r * nu0))) < target else (lo, r)
            top = abs(mp.besselj(nu0 + n - 1, r * nu0))
        if top < mp.mpf("1e-330"):  # (1e-330 as a float is 0)
            out.append((0, nu0, n, complex(-r * nu0 if rng.random() < 0.3 else r * nu0, 0.0)))
    return out


def main():
    rng = random.Random(20261217)
    work = tasks(rng) + band_tasks(random.Random(20261218)) + underflow_tasks(random.Random(20261219))
    rows = pool_map(sequence, work, chunksize=1)
    write_table("bessel_sequences_table.txt",
                "made by make_bessel_sequences.py: S kind nu0 n zre zim / V i ref_re ref_im env",
                [r for r in rows if r])


if __name__ == "__main__":
    main()
