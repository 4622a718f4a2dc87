"""Reference values of the regular solid harmonics R_l^m = r^l P_l^m(cos t) e^(i m phi)
(Condon-Shortley phase, unnormalised) with gradient and Hessian, evaluated exactly in
rational arithmetic at points with dyadic (exactly representable) coordinates.

For m >= 0, R = (-1)^m (x + i y)^m Q(z, rho) with rho = x^2 + y^2 + z^2 and
Q(z, rho) = sum_k a_k z^(l-m-2k) rho^k, a_k the coefficients of the m-th derivative of
the Legendre polynomial P_l; derivatives by the chain rule, checked against sympy.diff of
the full expression for small l. Negative orders from
R_l^(-m) = (-1)^m (l-m)!/(l+m)! conj(R_l^m).

Writes harmonics_table.txt: per line l m x y z, then the 13 complex entries
(value, gradient x y z, Hessian row by row) as re im pairs, 17 significant digits.
Run: python3 make_harmonics.py  (about a minute)
"""
from fractions import Fraction as F
from math import comb, factorial
import os
import sympy as sp

POINTS = [(0.375, -0.625, 0.5), (0.8125, 0.4375, -0.5625), (0.0, 0.0, 0.75), (-0.5, 0.25, 0.0)]
DEGREES = [0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 127, 128]


def orders(l):
    ms = {0, 1, 2, l // 3, l // 2, l - 1, l}
    ms = sorted(m for m in ms if 0 <= m <= l)
    neg = sorted({-m for m in ms if m > 0 and (m in (1, l // 2, l) or l <= 5)})
    return neg + ms


def legendre_deriv_coeffs(l, m):
    """a_k with d^m/dt^m P_l(t) = sum_k a_k t^(l-m-2k)."""
    out = []
    k = 0
    while l - 2 * k - m >= 0:
        e = l - 2 * k
        c = F((-1) ** k * comb(l, k) * comb(2 * l - 2 * k, l), 2 ** l)
        c *= factorial(e) // factorial(e - m)
        out.append(c)
        k += 1
    return out


class G:
    """Gaussian rational."""

    def __init__(self, re, im=F(0)):
        self.re, self.im = F(re), F(im)

    def __add__(self, o):
        o = o if isinstance(o, G) else G(o)
        return G(self.re + o.re, self.im + o.im)

    __radd__ = __add__

    def __mul__(self, o):
        o = o if isinstance(o, G) else G(o)
        return G(self.re * o.re - self.im * o.im, self.re * o.im + self.im * o.re)

    __rmul__ = __mul__

    def conj(self):
        return G(self.re, -self.im)


def powg(c, n):
    r = G(1)
    for _ in range(n):
        r = r * c
    return r


def solid(l, m, x, y, z):
    """13 Gaussian rationals: R, grad, Hessian (row-major), for m >= 0."""
    zero = [G(0)] * 13
    if m > l:
        return zero
    a = legendre_deriv_coeffs(l, m)
    rho = x * x + y * y + z * z
    # Q and its partials in (z, rho)
    Q = Qz = Qr = Qzz = Qzr = Qrr = F(0)
    for k, ak in enumerate(a):
        e = l - m - 2 * k
        zp = lambda p: z ** p if p >= 0 else F(0)
        rp = lambda p: rho ** p if p >= 0 else F(0)
        Q += ak * zp(e) * rp(k)
        Qz += ak * e * zp(e - 1) * rp(k)
        Qr += ak * k * zp(e) * rp(k - 1)
        Qzz += ak * e * (e - 1) * zp(e - 2) * rp(k)
        Qzr += ak * e * k * zp(e - 1) * rp(k - 1)
        Qrr += ak * k * (k - 1) * zp(e) * rp(k - 2)
    X = (x, y, z)
    # first and second partials of Q(x, y, z)
    dz = (0, 0, 1)
    Qa = [Qz * dz[i] + Qr * 2 * X[i] for i in range(3)]
    Qab = [[Qzz * dz[i] * dz[j] + Qzr * (dz[i] * 2 * X[j] + dz[j] * 2 * X[i]) + Qrr * 4 * X[i] * X[j]
            + (Qr * 2 if i == j else 0) for j in range(3)] for i in range(3)]
    # A = c^m, c = x + i y
    c = G(x, y)
    dc = (G(1), G(0, 1), G(0))
    A = powg(c, m)
    A1 = powg(c, m - 1) * m if m >= 1 else G(0)
    A2 = powg(c, m - 2) * (m * (m - 1)) if m >= 2 else G(0)
    Aa = [A1 * dc[i] for i in range(3)]
    Aab = [[A2 * dc[i] * dc[j] for j in range(3)] for i in range(3)]
    s = (-1) ** m
    out = [A * Q * s]
    out += [(Aa[i] * Q + A * Qa[i]) * s for i in range(3)]
    for i in range(3):
        for j in range(3):
            out.append((Aab[i][j] * Q + Aa[i] * Qa[j] + Aa[j] * Qa[i] + A * Qab[i][j]) * s)
    return out


def solid_signed(l, m, x, y, z):
    if m >= 0:
        return solid(l, m, x, y, z)
    a = -m
    f = F((-1) ** a * factorial(l - a), factorial(l + a)) if a <= l else F(0)
    return [e.conj() * f for e in solid(l, a, x, y, z)]


def self_check():
    """Chain-rule values against sympy.diff of the full polynomial, small l."""
    xs, ys, zs, t = sp.symbols("x y z t", real=True)
    for l in range(0, 6):
        Pl = sp.legendre(l, t)
        for m in range(-l, l + 1):
            a = abs(m)
            d = sp.diff(Pl, t, a)
            Q = sp.expand(sp.expand(d.subs(t, zs / sp.Symbol("r")) * sp.Symbol("r") ** (l - a)).subs(
                sp.Symbol("r"), sp.sqrt(xs**2 + ys**2 + zs**2)))
            R = (-1) ** a * (xs + sp.I * ys) ** a * Q
            if m < 0:
                R = (-1) ** a * sp.Rational(factorial(l - a), factorial(l + a)) * sp.conjugate(R)
            R = sp.expand(R)
            vs = (xs, ys, zs)
            ent = [R] + [sp.diff(R, v) for v in vs] + [sp.diff(R, u, v) for u in vs for v in vs]
            pt = (F(3, 8), F(-5, 8), F(1, 2))
            ref = solid_signed(l, m, *pt)
            for e, g in zip(ent, ref):
                val = sp.nsimplify(e.subs({xs: sp.Rational(3, 8), ys: sp.Rational(-5, 8), zs: sp.Rational(1, 2)}))
                assert sp.simplify(val - (sp.Rational(g.re.numerator, g.re.denominator)
                                          + sp.I * sp.Rational(g.im.numerator, g.im.denominator))) == 0, (l, m)
    # sympy's assoc_legendre carries the Condon-Shortley phase: check one value.
    th = sp.Rational(1, 3)
    assert sp.simplify(sp.assoc_legendre(3, 2, th) - (-1) ** 2 * 15 * th * (1 - th**2)) == 0


def main():
    self_check()
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "harmonics_table.txt"), "w") as f:
        f.write("# l m x y z then value, dx dy dz, xx xy xz yx yy yz zx zy zz as re im; see make_harmonics.py\n")
        for l in DEGREES:
            for m in orders(l):
                for (x, y, z) in POINTS:
                    ent = solid_signed(l, m, F(x), F(y), F(z))
                    nums = []
                    for e in ent:
                        nums += [float(e.re), float(e.im)]
                    f.write(f"{l} {m} {x!r} {y!r} {z!r} " + " ".join(f"{v:.17g}" for v in nums) + "\n")


if __name__ == "__main__":
    main()
