"""Reference literals for numerics_test.cpp: principal square roots (mpmath, 60 digits)
and complex quotients (exact rational arithmetic on the double inputs), each rounded
once to double. Prints C++ initialiser rows; paste them into the tables of the test.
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


if __name__ == "__main__":
    main()
