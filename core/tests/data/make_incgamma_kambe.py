"""Reference values for incgamma_test.cpp and kambe_test.cpp (mpmath, 30 digits).

incgamma_ref.txt:  a  Re z  Im z  Re G  Im G       G = Gamma(a, z), principal branch
kambe_ref.txt:     n  Re z  Im z  Re eta  Im eta  Re I  Im I
    even n: mpmath.quad along t = eta + s exp(-i arg z'), s in [0, inf), z' = +-z with
    Re z' >= 0 (the integrand is even in t, so only the end at infinity matters); odd n: the principal-branch series
    I_n = (eta^(n+1)/2) sum_j x^j/j! w^(j-(n+1)/2) Gamma((n+1)/2 - j, w),
    x = 1/(2 eta^2), w = z^2 eta^2 / 2 (for odd n the integral depends on the path
    around t = 0 and the series is the definition).
kambe_coef_ref.txt: Re eta  Im eta  k  Re c_k  Im c_k   c_k = x^k / k!

Run: python3 make_incgamma_kambe.py  (writes the three files beside it, ~1 min).
"""
import math
import random

import mpmath as mp

from tablegen import write_table

mp.mp.dps = 30


def fmt(v):
    return repr(float(v))


def incgamma_ref(a, x, y):
    # Im z = -0 lies on the lower side of the cut: Gamma(a, conj z) = conj Gamma(a, z).
    if y == 0.0 and math.copysign(1.0, y) < 0:
        return mp.conj(mp.gammainc(a, mp.mpc(x, 0)))
    return mp.gammainc(a, mp.mpc(x, y))


def incgamma_cases():
    cases = []
    degrees = [0, -1, -2, -5, -10, -37, -64, -127, -128,
               -0.5, -1.5, -4.5, -20.5, -63.5, -127.5,
               0.5, 1, 1.5, 2, 2.5, 7, 12.5, 33, 64.5, 100, 127.5, 128]
    # Both sides of the cut, near and on it, out to |z| = 60.
    for a in degrees:
        for x in (-0.5, -3.0, -12.0, -30.0, -50.0, -60.0):
            for y in (0.0, -0.0, 1e-9, -1e-9, 1.0, -1.0):
                cases.append((a, x, y))
    # Named cases: small |z| with negative degree, the growth-scan exits,
    # the large-degree upward recurrence, the large-argument fraction.
    cases += [(-10, 0.05, 0.01), (-3, -20.0, 1.0), (-5, 3.0, 30.0), (128, 3.0, 1.0),
              (2.5, 6.0, 2.0), (0, 1e-3, 1e-3), (-128, 60.0, 0.0), (128, 60.0, 0.0),
              (-128, 0.0, 60.0), (128, -60.0, 1e-3), (64, 63.0, 0.0), (-0.5, 1e-8, 0.0)]
    rng = random.Random(20261215)
    pool = [-n for n in range(129)] + [-n - 0.5 for n in range(128)] + [n / 2 for n in range(1, 257)]
    for _ in range(500):
        a = rng.choice(pool)
        r = 10 ** rng.uniform(-2, math.log10(60))
        th = rng.uniform(-math.pi, math.pi)
        if rng.random() < 0.3:
            th = math.copysign(math.pi - 10 ** rng.uniform(-6, -0.3), th)
        cases.append((a, r * math.cos(th), r * math.sin(th)))
    rows = []
    for a, x, y in cases:
        g = incgamma_ref(a, x, y)
        if not (1e-290 < abs(g) < 1e290):
            continue
        rows.append((a, x, y, g.real, g.imag))
    return rows


def kambe_quad(n, z, eta):
    zp = -z if z.real < 0 else z
    d = mp.exp(-1j * mp.arg(zp)) if z != 0 else eta / abs(eta)
    scale = 1 / abs(z) if z != 0 else abs(eta)

    def f(s):
        t = eta + s * d
        return t ** n * mp.exp(-z * z * t * t / 2 + 1 / (2 * t * t)) * d

    # Breakpoints from the initial decay length 1/(|z'| Re(z' eta)) (fast for
    # large |z eta|) out to the Gaussian's tail at 30/|z'|, doubling.
    first = scale
    if z != 0 and (zp * eta).real > 0:
        first = min(scale, 1 / (abs(zp) * (zp * eta).real))
    pts, p = [0], first / 20
    while p < 30 * scale:
        pts.append(p)
        p *= 1.5
    # Gauss-Legendre: tanh-sinh misjudges its error here when the decay is fast.
    v = mp.quad(f, pts + [mp.inf], method="gauss-legendre")
    s = kambe_series(n, z, eta)
    assert s is None or abs(v - s) <= mp.mpf(10) ** -20 * abs(v), (n, z, eta, v, s)
    return v


def kambe_series(n, z, eta):
    """(eta^(n+1)/2) sum_j x^j/j! G((n+1)/2 - j, w), G(t, w) = w^-t Gamma(t, w).

    Odd n (the definition): w = z^2 eta^2 / 2, integer t, principal branch.
    Even n (a cross-check of the quadrature): w = (z' eta)^2 / 2 and G on the
    sheet where w^(1/2) = z' eta / sqrt 2, i.e. (Gamma(t, w) - 2 Gamma(t)) / w^t
    when z' eta is not the principal root of its square.
    """
    even = n % 2 == 0
    zp = -z if (even and z.real < 0) else z
    ze = zp * eta
    w = ze * ze / 2
    if even and w == 0:
        return None
    sheet = even and (mp.conj(mp.sqrt(ze * ze)) * ze).real < 0
    x = 1 / (2 * eta * eta)
    total, c, j = mp.mpc(0), mp.mpf(1), 0
    while True:
        t = mp.mpf(n + 1) / 2 - j
        if w == 0:
            g = -1 / t
        else:
            g = (mp.gammainc(t, w) - (2 * mp.gamma(t) if sheet else 0)) * w ** (-t)
        term = c * g
        total += term
        if j > 3 and j > abs(x) and abs(term) < mp.mpf(10) ** -34 * abs(total):
            break
        j += 1
        c = c * x / j
    return eta ** (n + 1) / 2 * total


KAMBE_POINTS = [
    (1.3 + 0.2j, 0.9), (-1.1 + 0.3j, 0.9), (0.5 + 1.5j, 0.8 + 0.5j), (2.0, 0.5),
    (0.1 + 0.01j, 1.2), (3.0 + 0.5j, 0.35), (0.5 - 0.2j, 0.3 + 0.3j), (1.0 + 0.0j, 0.6 + 0.4j),
    (4.0 + 1.0j, 1.5), (0.7 + 0.05j, 0.25), (0j, 0.8), (0j, 0.6 + 0.3j),
]


# Single cases: orders out to the domain's ends, small eta (|x| = 50), the
# odd downward branch with |x| - Re x > ln 10 at a deep order.
KAMBE_EXTRA = [
    (-260, 1.3 + 0.2j, 0.9), (260, 1.3 + 0.2j, 0.9), (-259, 1.3 + 0.2j, 0.9), (259, 1.3 + 0.2j, 0.9),
    (-101, 1.3 + 0.2j, 0.9), (101, 1.3 + 0.2j, 0.9), (60, 1.3 + 0.2j, 0.9), (-60, 0.5 + 1.5j, 0.8 + 0.5j),
    (-61, 0.5 - 0.2j, 0.3 + 0.3j), (-40, 2.0 + 0j, 0.1), (-41, 2.0 + 0j, 0.1), (3, 2.0 + 0j, 0.1),
    (8, 2.0 + 0j, 0.1), (-6, 0.5 + 0.5j, 0.2 + 0.2j), (-7, 0.5 + 0.5j, 0.2 + 0.2j),
]


def kambe_rows():
    rows = []
    for n, zc, ec in KAMBE_EXTRA:
        z, eta = mp.mpc(zc), mp.mpc(ec)
        v = kambe_quad(n, z, eta) if n % 2 == 0 else kambe_series(n, z, eta)
        rows.append((n, zc.real, zc.imag, complex(ec).real, complex(ec).imag, v.real, v.imag))
    for zc, ec in KAMBE_POINTS:
        z, eta = mp.mpc(zc), mp.mpc(ec)
        for n in range(-21, 22):
            if z == 0 and n >= -1:
                continue
            v = kambe_quad(n, z, eta) if n % 2 == 0 else kambe_series(n, z, eta)
            rows.append((n, zc.real, zc.imag, complex(ec).real, complex(ec).imag, v.real, v.imag))
    return rows


def coef_rows():
    rows = []
    for ec in (0.37 + 0.21j, 0.9, 0.05 + 0.02j):
        eta = mp.mpc(ec)
        x = 1 / (2 * eta * eta)
        for k in (0, 1, 2, 7, 50, 200, 640, 1500):
            c = x ** k / mp.factorial(k)
            if abs(c) < 1e-290:
                continue
            rows.append((complex(ec).real, complex(ec).imag, k, c.real, c.imag))
    return rows


def write(name, rows):
    write_table(name, None, [" ".join(str(v) if isinstance(v, int) else fmt(v) for v in r) for r in rows])


if __name__ == "__main__":
    write("incgamma_ref.txt", incgamma_cases())
    write("kambe_ref.txt", kambe_rows())
    write("kambe_coef_ref.txt", coef_rows())
