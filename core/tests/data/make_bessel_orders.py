#!/usr/bin/env python3
"""Reference values of the Bessel family at orders 1e6 to 1e9 on the real
axis from the turning point x = nu outward to 1e300, and at orders 3e4 to
1e6 from x = 2^26 to nu^2/10, for tests/test_bessel_large_orders.py.

Writes bessel_orders_table.txt beside this script. mpmath's besselj and
bessely do not converge at these orders below x ~ nu^2/10, so the values
come from three expansions summed in mpmath, each where its terms fall far
below the rounding level of doubles:
  airy   - the uniform expansion in Airy functions (DLMF 10.20.4, the
           coefficients A_k, B_k of 10.20.10, 10.20.11 to k = 2, whose next
           terms are below nu^-6 < 1e-36), near the turning point;
  debye  - Debye's expansion (DLMF 10.19.6) beyond it, until its terms fall
           below 1e-32;
  hankel - Hankel's expansion (make_bessel_large.hankel_sum) at nu^2 < x/2.
`check()` (python3 make_bessel_orders.py --check) compares the three with
each other where their ranges overlap and with mpmath's besselj and bessely
at orders 300 and 1000, where those converge.

Each line: kind sph deriv nu x ref_re ref_im envelope
  kind 0 J, 1 Y, 2 H1, 3 H2; sph 0/1; deriv 0/1 (d/dx); envelope the
  modulus of H1 (of its derivative with deriv, of h1 with sph), from which
  J, Y and H2 follow as its real and imaginary parts and its conjugate.
Each H1 at two precisions that must agree to 1e-20.

Run: python3 make_bessel_orders.py   (some seconds on 2 cores)
"""

import math
import random
import sys
from fractions import Fraction

import mpmath as mp

from make_bessel_large import hankel_sum
from tablegen import parts, pool_map, write_table


def debye_polynomials(count):
    """u_0 .. u_(count-1) of DLMF 10.41.10 as coefficient lists in p, from
    u_(k+1) = p^2 (1 - p^2) u_k'/2 + (1/8) int_0^p (1 - 5 t^2) u_k dt."""
    us = [[Fraction(1)]]
    for _ in range(count - 1):
        u = us[-1]
        nxt = [Fraction(0)] * (len(u) + 3)
        for i, c in enumerate(u):
            if i:
                # p^2 (1 - p^2) i c p^(i-1) / 2
                nxt[i + 1] += c * i / 2
                nxt[i + 3] -= c * i / 2
            nxt[i + 1] += c / (8 * (i + 1))
            nxt[i + 3] -= 5 * c / (8 * (i + 3))
        us.append(nxt)
    return us


U = debye_polynomials(32)


def upoly(k, p):
    return mp.polyval([mp.mpf(c.numerator) / c.denominator for c in reversed(U[k])], p)


def airy_constants(count):
    """u_k, v_k of DLMF 9.7(i)."""
    u, v = [mp.mpf(1)], [mp.mpf(1)]
    for k in range(1, count):
        u.append(u[-1] * mp.mpf((6 * k - 5) * (6 * k - 3) * (6 * k - 1)) / ((2 * k - 1) * 216 * k))
        v.append(-mp.mpf(6 * k + 1) / (6 * k - 1) * u[-1])
    return u, v


def airy_jy(v, x, kmax=2):
    """J_v(x), Y_v(x) from the uniform expansion (DLMF 10.20.4). Its
    coefficients cancel as |1 - x/v|^-8 near the turning point: the
    precision is raised by that much, and at x = v, where they are 0/0, the
    mean of the values at x (1 +- 1e-20) is taken (its error ~ 1e-40 v^(4/3))."""
    gap = abs(x / v - 1)
    if gap < mp.mpf(10) ** -20:
        with mp.workdps(mp.mp.dps + 180):
            e = mp.mpf(10) ** -20
            a, b = airy_terms(v, x * (1 + e), kmax), airy_terms(v, x * (1 - e), kmax)
            return (a[0] + b[0]) / 2, (a[1] + b[1]) / 2
    with mp.workdps(mp.mp.dps + 10 + int(-8 * mp.log10(gap)) if gap < 1 else mp.mp.dps):
        return tuple(+f for f in airy_terms(v, x, kmax))


def airy_terms(v, x, kmax):
    z = x / v
    if z < 1:
        s = mp.sqrt(1 - z * z)
        zeta = (mp.mpf(3) / 2 * (mp.log((1 + s) / z) - s)) ** (mp.mpf(2) / 3)
    else:
        s = mp.sqrt(z * z - 1)
        zeta = -((mp.mpf(3) / 2 * (s - mp.asec(z))) ** (mp.mpf(2) / 3))
    phi = (4 * zeta / (1 - z * z)) ** mp.mpf(0.25)
    # the principal roots of the negative zeta and 1 - z^2 beyond the turning point: A_k, B_k real
    rz = mp.sqrt(mp.mpc(zeta))
    p = 1 / mp.sqrt(mp.mpc(1 - z * z))
    uc, vc = airy_constants(2 * kmax + 2)
    sa = sb = 0
    for k in range(kmax + 1):
        a = sum((mp.mpf(3) / 2) ** j * vc[j] * rz ** (-3 * j) * upoly(2 * k - j, p) for j in range(2 * k + 1))
        b = -sum((mp.mpf(3) / 2) ** j * uc[j] * rz ** (-3 * j) * upoly(2 * k - j + 1, p) for j in range(2 * k + 2)) / rz
        sa += mp.re(a) / v ** (2 * k)
        sb += mp.re(b) / v ** (2 * k)
    t = v ** (mp.mpf(2) / 3) * zeta
    c1, c5 = v ** (-mp.mpf(1) / 3), v ** (-mp.mpf(5) / 3)
    j = phi * (mp.airyai(t) * c1 * sa + mp.airyai(t, 1) * c5 * sb)
    y = -phi * (mp.airybi(t) * c1 * sa + mp.airybi(t, 1) * c5 * sb)
    return j, y


def debye_h1(v, x, tol=mp.mpf(10) ** -32):
    """H1_v(x), x > v, from Debye's expansion (DLMF 10.19.6, in the
    variable p = -i nu/w of 10.19.3 continued past the turning point, as
    check() confirms against mpmath); None where its terms do not fall
    below tol."""
    w = mp.sqrt((x - v) * (x + v))
    psi = w - v * mp.acos(v / x)
    p = -1j * v / w
    s, prev = 0, None
    for k in range(len(U)):
        t = upoly(k, p) / v**k
        s += t
        if abs(t) < tol:
            return mp.sqrt(2 / (mp.pi * w)) * mp.exp(1j * (psi - mp.pi / 4)) * s
        if prev is not None and abs(t) > abs(prev):
            return None
        prev = t
    return None


def cyl(kind, v, x):
    """F_v(x) of the kind at real x > 0: Hankel's sum at v^2 < x/2, else
    Debye's where it settles beyond the turning point, else the Airy form."""
    if v * v < x / 2:
        h1, _ = hankel_sum(v, mp.mpc(x))
    else:
        h1 = debye_h1(v, x) if x > v else None
        if h1 is None:
            j, y = airy_jy(v, x)
            h1 = j + 1j * y
    j, y = mp.re(h1), mp.im(h1)
    return [j, y, h1, mp.conj(h1)][kind]


def value(kind, sph, deriv, nu, x, dps):
    with mp.workdps(dps):
        v, xx = mp.mpf(nu), mp.mpf(x)
        if not sph:
            if deriv == 0:
                return cyl(kind, v, xx)
            return (cyl(kind, v - 1, xx) - cyl(kind, v + 1, xx)) / 2
        w = mp.sqrt(mp.pi / (2 * xx))
        if deriv == 0:
            return w * cyl(kind, v + 0.5, xx)
        return w * (v / xx * cyl(kind, v + 0.5, xx) - cyl(kind, v + 1.5, xx))


def row(task):
    kind, sph, deriv, nu, x = task
    dps = 40 + int(math.log10(x))
    a, b = value(2, sph, deriv, nu, x, dps), value(2, sph, deriv, nu, x, dps + 20)
    assert abs(a - b) <= 1e-20 * abs(b), task
    # J, Y and H2 of the same sums as H1 (cyl)
    v = [mp.re(b), mp.im(b), b, mp.conj(b)][kind]
    re, im = parts(v)
    return f"{kind} {sph} {deriv} {nu!r} {x!r} {re} {im} {float(abs(b))!r}"


def tasks(rng):
    out = []
    for _ in range(320):
        nu = 10.0 ** rng.uniform(6.0, 9.0)
        nu = rng.choice([float(round(nu)), nu, float(round(nu)) + 0.5])
        c = nu ** (1.0 / 3.0)
        # the turning band, Debye's and Hankel's ranges, the far end
        x = rng.choice(
            [
                nu + rng.uniform(0.0, 12.0) * c,
                nu + rng.uniform(12.0, 60.0) * c,
                nu * 10.0 ** rng.uniform(0.0, math.log10(nu)),
                nu * nu * 10.0 ** rng.uniform(-1.5, 1.5),
                10.0 ** rng.uniform(20.0, 300.0),
            ]
        )
        x = float(x)
        sph = int(rng.random() < 0.3)
        kind = rng.randrange(4)
        deriv = int(rng.random() < 0.4)
        if sph and rng.random() < 0.7:
            nu = float(int(nu))
        out.append((kind, sph, deriv, nu, x))
    # lower orders far beyond the turning point, where Debye's phase grows past 2^26
    for _ in range(40):
        nu = 10.0 ** rng.uniform(4.5, 6.0)
        x = 10.0 ** rng.uniform(math.log10(2.0**26), math.log10(nu * nu / 10.0))
        out.append((rng.randrange(4), int(rng.random() < 0.3), int(rng.random() < 0.4), float(round(nu)), x))
    # the points of the fault: the turning point itself and the examples
    for nu in (1e6, 1000001.0, 1.5e6, 3e7, 1e9):
        for kind in range(4):
            for deriv in (0, 1):
                out.append((kind, 0, deriv, nu, nu))
                out.append((kind, 1, deriv, nu, nu))
    out += [(0, 0, 0, 1000001.0, 1e12), (2, 0, 0, 1.5e6, 1e300), (1, 1, 0, 1.5e6, 1e12), (1, 1, 1, 1.5e6, 1e12)]
    return out


def check():
    """The expansions against mpmath at orders it reaches, and against each
    other where their ranges meet; prints the largest relative differences."""
    mp.mp.dps = 50
    worst = 0
    for v in (300, 1000):
        for x in (0.9 * v, v - 2, v + 0.5, v + 3, 1.2 * v, 2 * v, 5 * v):
            ref = mp.besselj(v, x) + 1j * mp.bessely(v, x)
            j, y = airy_jy(mp.mpf(v), mp.mpf(x), kmax=3)
            worst = max(worst, abs(j + 1j * y - ref) / abs(ref))
            if x > v:
                d = debye_h1(mp.mpf(v), mp.mpf(x), tol=mp.mpf(10) ** -20)
                if d is not None:
                    print("debye", v, x, mp.nstr(abs(d - ref) / abs(ref), 3))
    print("airy against mpmath, orders 300 and 1000:", mp.nstr(worst, 3))
    for v in (1e6, 1e9):
        c = v ** (1.0 / 3.0)
        for x in (v + 15 * c, v + 40 * c, v + 200 * c):
            j, y = airy_jy(mp.mpf(v), mp.mpf(x))
            d = debye_h1(mp.mpf(v), mp.mpf(x))
            if d is None:
                continue
            print("airy-debye", v, x, mp.nstr(abs(d - (j + 1j * y)) / abs(d), 3))
        mp.mp.dps = 60
        for x in (v * v / 3, v * v / 2.5):
            h, _ = hankel_sum(mp.mpf(v), mp.mpc(x))
            d = debye_h1(mp.mpf(v), mp.mpf(x))
            print("hankel-debye", v, x, mp.nstr(abs(d - h) / abs(h), 3))
        mp.mp.dps = 50


if __name__ == "__main__":
    if "--check" in sys.argv:
        check()
        sys.exit()
    rng = random.Random(20261217)
    rows = pool_map(row, tasks(rng), processes=2)
    write_table("bessel_orders_table.txt", "made by make_bessel_orders.py: kind sph deriv nu x ref_re ref_im envelope", rows)
