#!/usr/bin/env python3
"""Reference values of the spherical j_n and y_n on the real axis where they
no longer oscillate, for core/tests/bessel_test.cpp.

Writes bessel_beyond_table.txt beside this script, two regimes:
  beyond - integer orders floor(|x| + 2 cbrt|x|) < n <= 199 at
           1/2 <= |x| <= 150 (half uniform up to 20, half log-uniform), both
           signs of x: j_n and y_n (value, first and second derivative),
           where j_n decays and y_n grows with n;
  small  - y_n (value and both derivatives) at 2^-60 <= |x| < 1/2
           (log-uniform), 0 <= n <= 30, up to where it leaves double range.
Values come from mpmath at 30 and again at 45 digits, which must agree to
1e-25; at x < 0 from those at |x| with j_n(-x) = (-1)^n j_n(x),
y_n(-x) = (-1)^(n+1) y_n(x) (one more sign per derivative).

Each line: kind sph deriv nu zre zim ref_re ref_im
  kind 0 j, 1 y; sph 1; deriv 0..2;
  ref_re ref_im are "inf inf" where the value exceeds the largest double.

Run: python3 make_bessel_beyond.py   (a few seconds)
"""

import math
import random

import mpmath as mp

from tablegen import write_table



def spherical(kind, n, x, d, dps):
    """d-th derivative of j_n or y_n at x > 0: f' = (n/x) f_n - f_(n+1),
    f'' = (n(n+1)/x^2 - 1) f_n - (2/x) f' (DLMF 10.51.2, 10.47.1)."""
    with mp.workdps(dps):
        F = mp.besselj if kind == 0 else mp.bessely
        t = mp.mpf(x)
        w = mp.sqrt(mp.pi / (2 * t))
        f, g = w * F(n + mp.mpf(1) / 2, t), w * F(n + mp.mpf(3) / 2, t)
        d1 = n / t * f - g
        return [f, d1, (n * (n + 1) / t**2 - 1) * f - 2 / t * d1][d]


def row(kind, n, x, d):
    ax = abs(x)
    lo, hi = spherical(kind, n, ax, d, 30), spherical(kind, n, ax, d, 45)
    assert abs(lo - hi) <= 1e-25 * abs(hi), (kind, n, x, d)
    sign = (-1) ** (n + kind + d) if x < 0 else 1
    v = sign * hi
    text = "inf inf" if abs(v) > 1.7976931348623157e308 else f"{float(v)!r} 0.0"
    return f"{kind} 1 {d} {float(n)!r} {x!r} 0.0 {text}"


def main():
    rng = random.Random(20261216)
    out = []
    for i in range(240):
        x = rng.uniform(0.5, 20.0) if i % 2 == 0 else math.exp(rng.uniform(math.log(0.5), math.log(150.0)))
        top = math.floor(x + 2 * x ** (1 / 3))
        if top >= 199:
            continue
        n = rng.randint(top + 1, min(199, top + 60))
        x = -x if i % 4 >= 2 else x
        for d in range(3):
            out.append(row(0, n, x, d))
            out.append(row(1, n, x, d))
    for i in range(120):
        x = math.exp(rng.uniform(-60 * math.log(2), math.log(0.5)))
        x = -x if i % 2 else x
        n = rng.randint(0, 30)
        for d in range(3):
            out.append(row(1, n, x, d))
    write_table("bessel_beyond_table.txt",
                "made by make_bessel_beyond.py: kind sph deriv nu zre zim ref_re ref_im", out)


if __name__ == "__main__":
    main()
