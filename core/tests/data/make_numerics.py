"""Reference literals for numerics_test.cpp: principal square roots (mpmath, 60 digits),
complex quotients (exact rational arithmetic on the double inputs), e^w and z^k as
m 2^k with k the integer nearest Re w / ln 2, or that of the normalised mantissa
(mpmath, 60 digits), and exp(i sum x_j y_j) of exact products beyond the double range
(mpmath at 2400 bits, enough for 2^2048 modulo 2 pi), each rounded once to double. Prints C++ initialiser rows; paste them into the tables of the test.
Run: python3 make_numerics.py
"""
from fractions import Fraction as F
import mpmath as mp

mp.mp.dps = 60

SQRT_CASES = [
    (4.0, 0.0), (2.0, 0.0), (0.0, 2.0), (-3.0, 4.0), (3.0, -4.0), (1.0, 1.0), (-1.0, 1e-10),
    (-1.0, -1e-10), (1e-10, -1.0), (0.5, -0.25), (-7.25, -3.5), (123.456, 789.012),
    (1e300, 1e300), (-1e300, 1e300), (1e-300, 1e-300), (-1e-300, -1e-300), (1e308, -1e308),
    (1.7976931348623157e308, 1.7976931348623157e308), (5e-324, 5e-324), (-5e-324, 5e-324),
    (1e150, 1e-150), (1e151, 3.0), (-1e151, -3.0), (1e-151, 1e-160), (2.2250738585072014e-308, -1.0),
    (1e200, -1e-200), (-1e200, 1e-200), (0.0, 1e-310), (-0.0, -1e300),
]

DIV_CASES = [
    ((1.0, 2.0), (3.0, -4.0)), ((-5.5, 0.25), (0.125, 8.0)), ((1e300, 1e300), (1e300, -1e300)),
    ((1e-300, 2e-300), (3e-300, 1e-300)), ((1e-5, 0.0), (1e-310, 1e-310)), ((1e8, 1e8), (1e-300, 2e-300)),
    ((3.0, 7.0), (0.0, 2.0)), ((3.0, 7.0), (-2.0, 0.0)), ((1.5, -2.5), (1e200, 1e-200)),
    ((2.0, 3.0), (2.0, 3.0)), ((1e-320, 1e-320), (1.0, 1.0)),
]

# e^(x + iy) for |x| from just past the double range to just below 2^62.
EXP_CASES = [
    (750.5, 0.3), (-1e5, 1.0), (1.5e6, -2.0), (-3.3e9, 0.5), (1e15 + 0.25, -3.0), (-7.77e17, 2.5),
    (4.5e18, 0.0), (-4.6e18, 1e-3),
]

# z^k beyond the squaring block of 1000 factors, both signs of k.
POWI_CASES = [((0.6, -0.9), 2001), ((0.6, -0.9), -2001), ((1e-3, 2e-3), -1500), ((3.0, 4.0), 5001)]

# exp(i sum x_j y_j) where the products or their sum leave the double range: the
# largest products, subnormal factors, cancellation to zero, mixed signs.
DMAX = 1.7976931348623157e308
PHASE_CASES = [
    ((1e300,), (1e300,)), ((3.0, 4.0), (1e308, 1e308)), ((DMAX, DMAX, DMAX), (DMAX, -DMAX, DMAX)),
    ((5e-324, 1e308, 0.0), (1e308, 1e308, -2.5)), ((1e300, -1e300), (1e300, 1e300)),
    ((-DMAX, 1e308, 3.0), (DMAX, -1e308, 1e308)), ((5e-324, 1e300), (5e-324, -1e300)),
    ((2.0**1000, -(2.0**1000)), (2.0**1000, 2.0**1000 + 2.0**948)),
]


def split(v):
    """v = m 2^k with max(|Re m|, |Im m|) in [0.5, 1)."""
    a = max(abs(v.real), abs(v.imag))
    k = int(mp.floor(mp.log(a, 2))) + 1
    m = v / mp.mpf(2) ** k
    if max(abs(m.real), abs(m.imag)) >= 1:
        k, m = k + 1, m / 2
    elif max(abs(m.real), abs(m.imag)) < 0.5:
        k, m = k - 1, m * 2
    return m, k


def fmt(v):
    v = float(v)
    return repr(v) if v == v else "NAN"


def main():
    print("// csqrt: {x, y, re, im}")
    for x, y in SQRT_CASES:
        r = mp.sqrt(mp.mpc(x, y))
        print(f"    {{{x!r}, {y!r}, {fmt(r.real)}, {fmt(r.imag)}}},")
    print("// complex_div: {a, b, c, d, re, im}")
    for (a, b), (c, d) in DIV_CASES:
        A, B, C, D = map(F, (a, b, c, d))
        den = C * C + D * D
        re, im = (A * C + B * D) / den, (B * C - A * D) / den
        print(f"    {{{a!r}, {b!r}, {c!r}, {d!r}, {fmt(re)}, {fmt(im)}}},")
    print("// scaled_exp: {x, y, exponent, mantissa re, mantissa im}")
    for x, y in EXP_CASES:
        k = int(mp.nint(mp.mpf(x) / mp.log(2)))
        m = mp.exp(mp.mpf(x) - k * mp.log(2)) * mp.expj(mp.mpf(y))
        print(f"    {{{x!r}, {y!r}, {k}LL, {fmt(m.real)}, {fmt(m.imag)}}},")
    print("// scaled_powi: {re, im, k, exponent, mantissa re, mantissa im}")
    for (a, b), k in POWI_CASES:
        m, e = split(mp.mpc(a, b) ** k)
        print(f"    {{{a!r}, {b!r}, {k}, {e}LL, {fmt(m.real)}, {fmt(m.imag)}}},")
    print("// expi_exact_dot: {{x...}, {y...}, n, re, im}")
    with mp.workprec(2400):
        for x, y in PHASE_CASES:
            p = mp.expj(mp.fsum(mp.mpf(a) * mp.mpf(b) for a, b in zip(x, y)))
            pad = lambda v: ", ".join(repr(a) for a in v + (0.0,) * (3 - len(v)))
            print(f"    {{{{{pad(x)}}}, {{{pad(y)}}}, {len(x)}, {fmt(p.real)}, {fmt(p.imag)}}},")


if __name__ == "__main__":
    main()
