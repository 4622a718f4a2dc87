"""Reference values for the Ferrers, Legendre, angular and Wigner tests.

Ferrers functions: mpmath legenp(v, m, x, type=2) (DLMF 14.3.1, Condon-Shortley
phase) and its derivative by mpmath.diff. Integer-degree Legendre, pi and tau
at complex z: (-1)^m s^m d^m P_n/dz^m with s the principal sqrt(1 - z^2),
from exact polynomial coefficients. Wigner 3j: sympy wigner_3j (exact).
Small-d: the explicit sum (the d^l_mk = <l m|exp(-i t J_y)|l k> convention,
d^1_10 = -sin t/sqrt 2) in mpmath, checked against sympy Rotation.d.

Run from this directory: python3 make_legendre_wigner.py
"""
import random

import mpmath as mp
import sympy
from sympy.physics.quantum.spin import Rotation
from sympy.physics.wigner import wigner_3j

from tablegen import write_table

mp.mp.dps = 50


def r(x):
    return repr(float(x))


def legenp(v, m, x):
    try:
        return mp.legenp(v, m, x, type=2)
    except ValueError:
        # Tiny values near x = 1 at m ~ v defeat hypercomb: use the defining
        # series (DLMF 14.3.1) for P^{-|m|} and DLMF 14.9.3 for the sign of m.
        k = abs(m)
        q = (1 - x * x) ** (mp.mpf(k) / 2) / (2 ** k * mp.factorial(k)) * mp.hyp2f1(k - v, k + v + 1, k + 1, (1 - x) / 2)
        return q if m <= 0 else (-1) ** k * mp.gamma(v + k + 1) / mp.gamma(v - k + 1) * q


def ferrers():
    degrees = [0.3, 0.5, 0.7, 1.5, 2.5, 3.3, 3 + 1e-9, 4 - 1e-9, 7.25, 12.6, 15.7, 16.3, 40.6, 100.1, 127.9]
    xs = [-0.999999, -0.99, -0.9, -0.6, -0.5 - 1e-12, -0.5 + 1e-12, -0.3, -0.1, 0.0, 0.1, 0.2,
          0.25 - 1e-12, 0.25 + 1e-12, 0.3, 0.6, 0.9, 0.99, 0.999999]
    rows = []
    for v in degrees:
        orders = sorted({0, 1, -1, 2, -2, 5, -5, 20, -20, int(v), -int(v)})
        for m in orders:
            if abs(m) > v:
                continue
            for x in xs:
                mv, mx = mp.mpf(v), mp.mpf(x)
                w = 1 - mx * mx
                p = legenp(mv, m, mx)
                # (1 - x^2) dP/dx = (m - v - 1) P^m_{v+1} + (v + 1) x P^m_v (DLMF 14.10.5).
                dp = ((m - mv - 1) * legenp(mv + 1, m, mx) + (mv + 1) * mx * p) / w
                # Legendre's equation gives P''.
                d2p = (2 * mx * dp - (mv * (mv + 1) - m * m / w) * p) / w
                # Envelopes of the oscillation in theta: sqrt(f^2 + (df/dtheta / (v + 1/2))^2).
                s = mp.sqrt(w)
                env = mp.sqrt(p * p + (s * dp / (mv + mp.mpf(0.5))) ** 2)
                denv = mp.sqrt(dp * dp + (s * d2p / (mv + mp.mpf(0.5))) ** 2)
                rows.append(f"{r(v)} {m} {r(x)} {r(p)} {r(dp)} {r(env)} {r(denv)}")
    write_table("ferrers_values.txt", "v m x P dP/dx envelope(P) envelope(dP/dx)", rows)


def angular_rows(cases, fmt):
    """Rows "n m Re z Im z P pi tau envelope(P) envelope(tau)" for (n, m, (Re z, Im z)) cases."""
    z = sympy.Symbol("z")
    rows = []
    polys = {}
    for n, m, (xr, xi) in cases:
        k = abs(m)
        if (n, k) not in polys:
            p = sympy.Poly(sympy.legendre(n, z), z)
            dk = p.diff((z, k))
            polys[(n, k)] = ([mp.mpf(sympy.Rational(c).p) / sympy.Rational(c).q for c in dk.all_coeffs()],
                             [mp.mpf(sympy.Rational(c).p) / sympy.Rational(c).q for c in dk.diff(z).all_coeffs()])
        c0, c1 = polys[(n, k)]
        zz = mp.mpc(xr, xi)
        s = mp.sqrt(1 - zz * zz)
        Q = (-1) ** k * mp.polyval(c0, zz)
        dQ = (-1) ** k * mp.polyval(c1, zz) if c1 else mp.mpf(0)
        f = (-1) ** k * mp.factorial(n - k) / mp.factorial(n + k) if m < 0 else 1
        P = f * s ** k * Q
        pi = f * m * s ** (k - 1) * Q if k > 0 else mp.mpf(0)
        # tau = dP/dtheta = -s dP/dz.
        tau = f * (k * zz * s ** (k - 1) * Q - s ** (k + 1) * dQ if k > 0 else -s * dQ)
        env = mp.sqrt(abs(P) ** 2 + abs(tau / (n + mp.mpf(0.5))) ** 2)
        envt = mp.sqrt(abs(tau) ** 2 + (abs(P) * (n + 0.5)) ** 2)
        rows.append(" ".join([str(n), str(m), fmt(xr), fmt(xi)] + [fmt(mp.re(v)) + " " + fmt(mp.im(v)) for v in (P, pi, tau)]
                             + [fmt(env), fmt(envt)]))
    return rows


def legendre():
    mp.mp.dps = 250  # the monomial form of P_128 cancels about 80 digits
    cases = []
    args = [(0.3, 0.0), (-0.7, 0.0), (1.0, 0.0), (-1.0, 0.0), (2.0, 0.0), (-1.5, 0.0), (0.4, 0.3),
            (-0.2, -1.1), (1.7, 0.8), (0.0, 2.0)]
    for n in [0, 1, 2, 5, 17, 64, 128]:
        for m in sorted({0, 1, -1, 2, 3, -3, n // 2, -(n // 2), n, -n}):
            if abs(m) > n:
                continue
            for a in args:
                cases.append((n, m, a))
    rows = angular_rows(cases, r)
    write_table("legendre_values.txt", "n m Re z Im z P(re im) pi(re im) tau(re im) envelope(P) envelope(tau)", rows)
    mp.mp.dps = 50


def threej():
    rnd = random.Random(11)
    rows = []
    fixed = [(1, 0, 1, 0, 0, 0), (1, 1, 0, 0, 0, 0), (1, 1, 2, 1, 1, -2), (1, 1, 2, -1, -1, 2), (60, 60, 120, 60, -60, 0),
             (60, 60, 0, 7, -7, 0), (60, 40, 50, -3, 12, -9), (60, 1, 60, 0, 0, 0), (30, 30, 60, 0, 0, 0),
             (59, 60, 1, 59, -60, 1)]
    for c in fixed:
        rows.append(c)
    while len(rows) < 260:
        j1, j2 = rnd.randint(0, 60), rnd.randint(0, 60)
        j3 = rnd.randint(abs(j1 - j2), min(j1 + j2, 60))
        m1, m2 = rnd.randint(-j1, j1), rnd.randint(-j2, j2)
        m3 = -m1 - m2
        if abs(m3) > j3:
            continue
        rows.append((j1, j2, j3, m1, m2, m3))
    out = [" ".join(map(str, c)) + " " + r(sympy.N(wigner_3j(*c), 30)) for c in rows]
    write_table("wigner3j_values.txt", "j1 j2 j3 m1 m2 m3 value", out)
    rowsets = [(60, 45, 3, -20), (60, 60, 0, 0), (60, 60, 17, -17), (10, 50, -10, 2), (40, 40, 40, -40), (2, 60, 1, 55)]
    out = []
    for j1, j2, m1, m2 in rowsets:
        jmin = max(abs(j1 - j2), abs(m1 + m2))
        vals = [r(sympy.N(wigner_3j(j1, j2, J, m1, m2, -m1 - m2), 30)) for J in range(jmin, j1 + j2 + 1)]
        out.append(f"{j1} {j2} {m1} {m2} {jmin} " + " ".join(vals))
    write_table("wigner3j_rows.txt", "j1 j2 m1 m2 jmin values...", out)


def small_d(l, m, k, th):
    c, s = mp.cos(th / 2), mp.sin(th / 2)
    tot = mp.mpf(0)
    for q in range(0, 2 * l + 1):
        if l + k - q < 0 or m - k + q < 0 or l - m - q < 0:
            continue
        tot += ((-1) ** (m - k + q) * c ** (2 * l + k - m - 2 * q) * s ** (m - k + 2 * q)
                / (mp.factorial(l + k - q) * mp.factorial(q) * mp.factorial(m - k + q) * mp.factorial(l - m - q)))
    return tot * mp.sqrt(mp.factorial(l + m) * mp.factorial(l - m) * mp.factorial(l + k) * mp.factorial(l - k))


def wigner_d():
    mp.mp.dps = 120
    for (l, m, k) in [(1, 1, 0), (1, 0, 1), (2, -1, 2), (3, 2, -1)]:
        th = mp.mpf("0.7")
        ref = sympy.N(Rotation.d(l, m, k, sympy.Rational(7, 10)).doit(), 30)
        assert abs(complex(ref) - complex(small_d(l, m, k, th))) < 1e-25, (l, m, k)
    rnd = random.Random(5)
    rows = []
    angles = [(0.7, 0.0), (2.9, 0.0), (1.2, 0.5), (-0.4, -1.3), (3.0, 2.0)]
    for l in [0, 1, 2, 5, 20, 64, 128]:
        picks = {(l, l), (-l, l), (0, 0), (l, -l)}
        for _ in range(6):
            picks.add((rnd.randint(-l, l), rnd.randint(-l, l)))
        for m, k in sorted(picks):
            for a in angles:
                v = small_d(l, m, k, mp.mpc(*a))
                rows.append(f"{l} {m} {k} {r(a[0])} {r(a[1])} {r(mp.re(v))} {r(mp.im(v))}")
    write_table("wigner_d_values.txt", "l m k Re theta Im theta d(re im)", rows)
    mp.mp.dps = 50


if __name__ == "__main__":
    ferrers()
    legendre()
    threej()
    wigner_d()
