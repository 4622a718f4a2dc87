#!/usr/bin/env python3
"""Reference theta-derivatives of the Wigner small-d function for
core/tests/wigner_test.cpp.

Writes wigner_d_derivatives.txt beside this script: d/dtheta d^l_mk(theta)
at degrees up to 128, real angles near 0 and pi (where the values fall far
below 1e-200) and in between, and a few complex angles.  The function is
Wigner's explicit sum in mpmath, differentiated term by term, at a precision
raised until two levels agree to 1e-20 (the sum cancels by up to 2^(2l)).

Each line: l m k theta_re theta_im ref_re ref_im

Run: python3 make_wigner_d_derivatives.py   (a few seconds)
"""

import random

import mpmath as mp

from tablegen import write_table



def d_prime(l, m, k, t):
    """d/dtheta of d^l_mk(theta) = sum_s (-1)^(m-k+s) N / D_s c^(2l+k-m-2s) s^(m-k+2s),
    c = cos(theta/2), s = sin(theta/2)."""
    c, s = mp.cos(t / 2), mp.sin(t / 2)
    f = mp.factorial
    norm = mp.sqrt(f(l + m) * f(l - m) * f(l + k) * f(l - k))
    total = mp.mpc(0)
    for j in range(max(0, k - m), min(l + k, l - m) + 1):
        a, b = 2 * l + k - m - 2 * j, m - k + 2 * j
        coef = (-1) ** (m - k + j) * norm / (f(l + k - j) * f(j) * f(m - k + j) * f(l - m - j))
        # d(c^a s^b) = (-a/2) c^(a-1) s^(b+1) + (b/2) c^(a+1) s^(b-1)
        term = 0
        if a:
            term += -a / mp.mpf(2) * c ** (a - 1) * s ** (b + 1)
        if b:
            term += b / mp.mpf(2) * c ** (a + 1) * s ** (b - 1)
        total += coef * term
    return total


def row(l, m, k, t):
    dps = 60
    while True:
        with mp.workdps(dps):
            a = d_prime(l, m, k, mp.mpc(t.real, t.imag))
        with mp.workdps(dps + 30):
            b = d_prime(l, m, k, mp.mpc(t.real, t.imag))
        if abs(a - b) <= 1e-20 * abs(b):
            break
        dps *= 2
    return f"{l} {m} {k} {t.real!r} {t.imag!r} {float(mp.re(b))!r} {float(mp.im(b))!r}"


def main():
    rng = random.Random(20261218)
    rows = []
    for _ in range(90):
        l = rng.choice([rng.randint(0, 20), rng.randint(60, 128), 128])
        m, k = rng.randint(-l, l), rng.randint(-l, l)
        t = rng.choice([10 ** rng.uniform(-6, -1), 3.141592653589793 - 10 ** rng.uniform(-6, -1),
                        rng.uniform(0.0, 3.141592653589793)])
        th = complex(t, rng.choice([0.0, 0.0, 0.0, rng.uniform(-1.0, 1.0)]))
        rows.append(row(l, m, k, th))
    write_table("wigner_d_derivatives.txt",
                "made by make_wigner_d_derivatives.py: l m k theta_re theta_im ref_re ref_im", rows)


if __name__ == "__main__":
    main()
