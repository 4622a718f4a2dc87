#!/usr/bin/env python3
"""Reference values for tests/test_sf_derivative_edges.py.

spherical_small_table.txt: j_nu(z) and its first and second derivatives at
0 < |z| < 2 for real orders nu > -1/2 (non-integer, integers above 256, and
orders 1e12 to 1e15), |z| down to the smallest subnormal, on both sides of
the real axis, the imaginary axis and elsewhere; and y_nu, h1_nu, h2_nu's
derivatives where f_(nu+1) is near the largest double. From the series
    j_nu = (sqrt(pi)/2) (z/2)^nu / Gamma(nu + 3/2) 0F1(; nu + 3/2; -z^2/4)
(DLMF 10.2.2 with 10.47.3) and, for the other kinds, sqrt(pi/(2z)) times
mpmath's Y and Hankel functions; the derivatives from
f' = (nu/z) f_nu - f_(nu+1) (DLMF 10.51.2) and the differential equation
(DLMF 10.47.1). Each value at two precisions agreeing to 1e-25.
Each line: kind deriv nu Re z Im z Re ref Im ref (kind 0 J, 1 Y, 2 H1,
3 H2; "inf inf" beyond the largest double).

angular_derivatives_table.txt: P^m_n, pi_nm, tau_nm (integer degree n <= 128)
and their z-derivatives next to z = +-1 (real and complex), at moderate and
large |z|, from the explicit polynomial d^m P_n/dz^m (exact rationals,
DLMF 14.7.1 with 14.10.1's normalisation) evaluated at 300 digits; negative
orders by DLMF 14.9.3. Each line: function n m Re z Im z Re v Im v Re d Im d
(function 0 legendre, 1 pi, 2 tau).

Run: python3 make_sf_derivative_edges.py   (about a minute on 4 cores)
"""
import random
from fractions import Fraction
from math import comb, factorial

import mpmath as mp

from tablegen import BIG, parts, pool_map, write_table


def spherical(kind, nu, z, d):
    nu, z = mp.mpf(nu), mp.mpc(z)

    def f(v):
        if kind == 0:
            return mp.sqrt(mp.pi) / 2 * mp.power(z / 2, v) / mp.gamma(v + 1.5) * mp.hyp0f1(v + 1.5, -z * z / 4)
        F = [None, mp.bessely, mp.hankel1, mp.hankel2][kind]
        # sqrt(pi/2)/sqrt(z): -i sqrt(pi/(2|z|)) on the negative real axis, as the module takes it
        return mp.sqrt(mp.pi / 2) / mp.sqrt(z) * F(v + mp.mpf(1) / 2, z)

    a = f(nu)
    if d == 0:
        return a
    d1 = nu / z * a - f(nu + 1)
    if d == 1:
        return d1
    return (nu * (nu + 1) / z ** 2 - 1) * a - 2 / z * d1


def settled_row(job):
    kind, d, nu, z = job
    with mp.workdps(60):
        a = spherical(kind, nu, z, d)
    with mp.workdps(90):
        b = spherical(kind, nu, z, d)
    assert abs(a - b) <= mp.mpf(10) ** -25 * abs(b), job
    re, im = parts(b)
    return f"{kind} {d} {nu!r} {z.real!r} {z.imag!r} {re} {im}"


def direction(rng, r):
    k = rng.randrange(5)
    if k == 0:
        return complex(r, 0.0)
    if k == 1:
        return complex(-r, 0.0)
    if k == 2:
        return complex(0.0, r * rng.choice([1, -1]))
    return complex(mp.mpc(mp.expjpi(rng.uniform(-1, 1))) * r)


def spherical_jobs():
    rng = random.Random(78)
    jobs = [(0, d, nu, complex(1e-300, 0.0)) for nu in (0.6, 1e12) for d in range(3)]
    jobs += [(1, 1, 0.5, complex(6e-124, 0.0)), (1, 2, 0.5, complex(6e-124, 0.0))]
    for i in range(150):
        band = i % 5
        if band == 0:
            nu = rng.uniform(-0.49, 3.0)
        elif band == 1:
            nu = rng.uniform(3.0, 40.0)
        elif band == 2:
            nu = rng.uniform(40.0, 300.0)
        elif band == 3:
            nu = float(rng.randrange(257, 320))
        else:
            nu = rng.choice([1e12, 3.7e13, 1e15])
        top = -295.0 if band == 4 else 0.3
        z = direction(rng, 10 ** rng.uniform(-323.3, top))
        jobs += [(0, d, nu, z) for d in range(3)]
    # y, h1, h2 where f_(nu+1) nears the largest double: |z| about
    # (Gamma(nu + 3/2) 2^(nu + 1/2) / (sqrt(pi) c BIG))^(1/(nu + 2)) from the
    # leading term, for c = 0.6 ... 3.5 of the largest double
    for nu in (0.0, 0.5, 1.0, 2.3, 7.5, 15.2, 30.0):
        for c in (0.6, 1.2, 2.0, 3.5):
            with mp.workdps(30):
                r = float((mp.gamma(nu + 1.5) * mp.mpf(2) ** (nu + 1.5) / (2 * mp.sqrt(mp.pi) * c * BIG))
                          ** (1 / (nu + 2)))
            for kind in (1, 2, 3):
                z = direction(rng, r)
                jobs += [(kind, 1, nu, z), (kind, 2, nu, z)]
    return jobs


_cache = {}


def dpoly(n, m):
    """Ascending coefficients of d^m P_n / dz^m, exact."""
    if (n, m) not in _cache:
        c = [Fraction(0)] * (n + 1)
        for k in range(n // 2 + 1):
            c[n - 2 * k] = Fraction((-1) ** k * comb(n, k) * comb(2 * n - 2 * k, n), 2 ** n)
        for _ in range(m):
            c = [c[i] * i for i in range(1, len(c))] or [Fraction(0)]
        _cache[(n, m)] = c
    return _cache[(n, m)]


def horner(c, z):
    r = mp.mpf(0)
    for a in reversed(c):
        r = r * z + mp.mpf(a.numerator) / a.denominator
    return r


def power(s, e):
    """(1 - z^2)^(e/2) as the module takes it: integer powers and the principal root."""
    r = s ** (e // 2)
    return r * mp.sqrt(s) if e % 2 else r


def angular(fn, n, m, z):
    """(value, d/dz) of P^m_n (Condon-Shortley phase), pi = m P / sqrt(1 - z^2)
    or tau = -sqrt(1 - z^2) dP/dz."""
    k = abs(m)
    c = 1 if m >= 0 else mp.mpf((-1) ** k * factorial(n - k)) / factorial(n + k)
    q, q1, q2 = ((-1) ** k * horner(dpoly(n, k + i), z) for i in range(3))
    s = 1 - z * z
    if fn == 0:
        return c * power(s, k) * q, c * power(s, k) * (q1 - k * z * q / s)
    if fn == 1:
        if m == 0:
            return mp.mpf(0), mp.mpf(0)
        return m * c * power(s, k - 1) * q, m * c * power(s, k - 1) * (q1 - (k - 1) * z * q / s)
    if k == 0:
        return -mp.sqrt(s) * q1, -mp.sqrt(s) * (q2 - z * q1 / s)
    r = s * q1 - k * z * q
    r1 = -2 * z * q1 + s * q2 - k * q - k * z * q1
    return -c * power(s, k - 1) * r, -c * power(s, k - 1) * (r1 - (k - 1) * z * r / s)


def angular_row(job):
    fn, n, m, z = job
    with mp.workdps(300):
        v, d = angular(fn, n, m, mp.mpc(z))
    return " ".join([str(fn), str(n), str(m), repr(z.real), repr(z.imag), *parts(v), *parts(d)])


def angular_jobs():
    rng = random.Random(128)
    jobs = [(0, 128, 128, complex(-0.999999, 0.0)), (0, 128, -128, complex(0.999999, 0.0)),
            (2, 113, 50, complex(0.9999999999999715, 0.0))]
    for i in range(300):
        fn = rng.randrange(3)
        n = rng.choice([rng.randrange(0, 129), 128, rng.randrange(100, 129)])
        m = rng.choice([rng.randrange(-n, n + 1), n, -n])
        region = i % 4
        side = rng.choice([1, -1])
        if region == 0:
            z = complex(side * (1 - 10 ** rng.uniform(-15, -0.31)), 0.0)
        elif region == 1:
            a = 10 ** rng.uniform(-14, -0.31)
            z = complex(side * (1 - a * mp.cos(rng.uniform(0, 3.1))), a * rng.uniform(-1, 1))
        elif region == 2:
            z = complex(rng.uniform(-0.5, 0.5), rng.choice([0.0, rng.uniform(-0.5, 0.5)]))
        else:
            r = 10 ** rng.uniform(0.5, 40)
            z = complex(side * r, rng.choice([0.0, r * rng.uniform(-1, 1)]))
        jobs.append((fn, n, m, z))
    return jobs


def main():
    rows = pool_map(settled_row, spherical_jobs())
    write_table("spherical_small_table.txt", "kind deriv nu Re z Im z Re ref Im ref", rows)
    rows = pool_map(angular_row, angular_jobs())
    write_table("angular_derivatives_table.txt", "function n m Re z Im z Re v Im v Re d Im d", rows)


if __name__ == "__main__":
    main()
