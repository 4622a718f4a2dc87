"""Reference values for the incomplete gamma function and the Kambe integrals
next to the ends of the double range.

Gamma(a, z): mpmath gammainc at 40 digits (principal branch; Im z = +0 on the
negative axis is the upper side). Kambe I_n(z, eta) for eta > 0, Re z > 0:
the series I_n = (eta^(n+1)/2) sum_j x^j/j! w^(-s_j) Gamma(s_j, w), x = 1/(2 eta^2),
w = z^2 eta^2 / 2, s_j = (n+1)/2 - j, with mpmath gammainc at 60 digits,
checked against quadrature along the real axis on a few rows.

Each row carries kappa, the magnitude of the logarithmic derivative in the
arguments (|z^a e^(-z) / Gamma| for Gamma; |eta^(n+1) E / I| + |z^2 I_(n+2) / I|
for Kambe): rounding the arguments to doubles alone moves the value by about
kappa ulp. Values beyond the double range are written as inf.

Run from this directory: python3 make_integral_edges.py
"""
import mpmath as mp

from make_angular_edges import r  # inf beyond the double range
from tablegen import write_table


def incgamma():
    mp.mp.dps = 40
    cases = [(-86.0, complex(-7.7444e-5, -2.3590e-4))]
    # Small |z| at negative degrees: |Gamma| ~ |z|^a / |a| from 1e250 to past the top of the range.
    for a in (-0.5, -3.0, -10.5, -40.0, -86.0, -127.5, -128.0):
        for t in (250.0, 300.0, 305.0, 307.5, 308.5, 312.0):
            rad = float((abs(mp.mpf(a)) * mp.mpf(10) ** t) ** (1 / mp.mpf(a)))
            if rad < 1e-300:  # out of reach of a double z at this degree
                continue
            for ph in (0.3, 1.9, -2.8):
                cases.append((a, complex(mp.mpc(rad) * mp.exp(1j * mp.mpf(ph)))))
    # Far left of the plane: e^(-z) leaves the range, z^(a-1) e^(-z) need not.
    for a in (-128.0, -60.5, -10.0, -0.5, 0.0, 0.5, 3.0):
        for x in (650.0, 705.0, 720.0, 745.0, 780.0):
            for y in (0.0, 1e-3, 30.0, -200.0):
                cases.append((a, complex(-x, y)))
    for a in (0.0, 0.5, -5.0):
        cases.append((a, complex(-720.0, 1e5)))
    for z in (-110.0, complex(-110.0, 5.0), -125.0):  # Gamma(a) - gamma(a, z) with e^(-z) z^a near the top
        cases.append((128.0, complex(z)))
    rows = []
    for a, z in cases:
        mz = mp.mpc(z.real, z.imag)
        g = mp.gammainc(mp.mpf(a), mz)
        kappa = abs(mz ** a * mp.exp(-mz) / g)
        rows.append(f"{a!r} {z.real!r} {z.imag!r} {r(mp.re(g))} {r(mp.im(g))} {r(kappa)}")
    write_table("incgamma_edges.txt", "a Re z Im z Re Gamma(a, z) Im Gamma(a, z) kappa", rows)


def kambe_series(n, z, eta):
    x = 1 / (2 * eta**2)
    w = z**2 * eta**2 / 2
    s0 = mp.mpf(n + 1) / 2
    total, c, j = mp.mpf(0), mp.mpf(1), 0
    while True:
        s = s0 - j
        t = c * mp.gammainc(s, w) / w**s
        total += t
        if j > abs(x) + 20 and abs(t) < mp.mpf(10) ** -45 * abs(total):
            break
        j += 1
        c = c * x / j
    return eta ** (n + 1) / 2 * total


def kambe_quad(n, z, eta):
    f = lambda t: t**n * mp.exp(-z**2 * t**2 / 2 + 1 / (2 * t**2))
    rz = mp.re(z**2)
    tmax = mp.sqrt(max(n, 1) / rz) + 60 / mp.sqrt(rz) + 3 * eta
    return mp.quad(f, [eta + (tmax - eta) * (mp.mpf(i) / 400) ** 2 for i in range(401)] + [mp.inf])


def kambe_endpoint_quad(n, z, eta):
    """Quadrature from eta on the scale 1/|f'(eta)| of the integrand's decay (real z and eta)."""
    f = lambda t: t**n * mp.exp(-z**2 * t**2 / 2 + 1 / (2 * t**2))
    scale = 1 / abs(-1 / eta**3 - z**2 * eta)
    return mp.quad(f, [eta + scale * c for c in (0, 0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 1024)] + [mp.inf])


def kambe():
    mp.mp.dps = 60
    cases = []
    # Small eta: E = exp(1/(2 eta^2) - ...) beyond the range, the integrals near its top.
    for eta in (0.026418361008013806, 0.03, 0.04, 0.05):
        for z in (1.3173957333448876, complex(0.6, 0.3), complex(3.0, -1.0), 8.0):
            for n in (-9, -6, -4, -3, -2, -1, 0, 1, 2, 5, 12, 25):
                cases.append((n, complex(z), eta))
    # Large eta: eta^n E with eta^n beyond the range and E below it.
    for eta in (20.0, 40.0):
        for z in (0.3, complex(0.5, 0.2), 1.0):
            for n in (-260, -100, 100, 180, 260):
                cases.append((n, complex(z), eta))
    rows = []
    for n, z, eta in cases:
        mz, me = mp.mpc(z.real, z.imag), mp.mpf(eta)
        v = kambe_series(n, mz, me)
        v2 = kambe_series(n + 2, mz, me)
        e = mp.exp(1 / (2 * me**2) - mz**2 * me**2 / 2)
        kappa = abs(me ** (n + 1) * e / v) + abs(mz**2 * v2 / v)
        rows.append(f"{n} {z.real!r} {z.imag!r} {eta!r} 0.0 {r(mp.re(v))} {r(mp.im(v))} {r(kappa)}")
    # Large z eta with small eta: e^(-z^2 eta^2 / 2) below the range and e^(1/(2 eta^2)) above it.
    for n in (-3, -1, 0, 1, 7):
        mz, me = mp.mpf(1580), mp.mpf(0.025)
        v, v2 = kambe_endpoint_quad(n, mz, me), kambe_endpoint_quad(n + 2, mz, me)
        e = mp.exp(1 / (2 * me**2) - mz**2 * me**2 / 2)
        kappa = abs(me ** (n + 1) * e / v) + abs(mz**2 * v2 / v)
        rows.append(f"{n} 1580.0 0.0 0.025 0.0 {r(v)} 0.0 {r(kappa)}")
    # The series and the integral agree (along the real axis from eta).
    for n, z, eta in ((5, 1.3173957333448876, 0.026418361008013806), (-4, complex(0.6, 0.3), 0.05), (100, 1.0, 20.0)):
        mz, me = mp.mpc(z), mp.mpf(eta)
        s, q = kambe_series(n, mz, me), kambe_quad(n, mz, me)
        assert abs(s - q) <= mp.mpf(10) ** -20 * abs(s), (n, z, eta, s, q)
    write_table("kambe_edges.txt", "n Re z Im z Re eta Im eta Re I Im I kappa", rows)


if __name__ == "__main__":
    incgamma()
    kambe()
