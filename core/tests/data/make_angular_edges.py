"""Reference values for the angular and Wigner functions at the ends of their
ranges: arguments next to z = +-1 and far from it, large orders, symbols up
to j = 260 and small-d values down to the bottom of the double range.

Integer-degree Legendre, pi and tau: (-1)^k s^k d^k P_n/dz^k with s the
principal sqrt(1 - z^2), from exact polynomial coefficients evaluated at 250
digits. Real-degree Ferrers functions: the defining series (DLMF 14.3.1,
14.9.3) at 80 digits. Wigner 3j: sympy wigner_3j (exact), with the largest
magnitude of the neighbours in j3 as the local envelope. Small-d: the explicit
sum (d^1_10 = -sin t/sqrt 2) at 150 digits.

Values beyond the double range are written as inf (the functions must fail
there). Run from this directory: python3 make_angular_edges.py
"""
import random

import mpmath as mp
import sympy
from sympy.physics.wigner import wigner_3j

from make_legendre_wigner import angular_rows, small_d  # small_d is checked there against sympy
from tablegen import write_table

BIG = mp.mpf("1.7976931348623157e308")


def r(x):
    x = mp.mpf(x)
    return "inf" if abs(x) > BIG else repr(float(x))


def legendre():
    mp.mp.dps = 250
    args = []
    for k in (4, 8, 12, 15):
        args += [(1 - 10.0**-k, 0.0), (-(1 - 10.0**-k), 0.0)]
    for k in (3, 7, 11):
        args += [(1 + 10.0**-k, 0.0), (-(1 + 10.0**-k), 0.0)]
    args += [(1 - 1e-7, 3e-8), (-1 + 2e-9, -1e-9), (1.0, 1e-10), (-1.0, -1e-12), (1e4, 0.0), (0.0, -3e3),
             (2e3, 1e3), (-50.0, 20.0)]
    cases = []
    for n in (2, 7, 40, 128):
        for m in sorted({0, 1, -1, 2, n // 2, -(n // 2), n - 1, n, -n}):
            for a in args:
                cases.append((n, m, a))
    # Large orders where the power of 1 - x^2 alone leaves the range.
    cases += [(128, 116, (-1.000000971389557, 0.0)), (80, 76, (0.9999999983402776, 0.0)), (2, 2, (0.999999999, 0.0)),
              (128, -128, (1e4, 0.0)), (128, -120, (0.0, 3e3)), (100, 90, (1 - 1e-7, 0.0)), (100, -90, (1 + 1e-6, 0.0))]
    rows = angular_rows(cases, r)
    write_table("angular_edges.txt", "n m Re z Im z P(re im) pi(re im) tau(re im) envelope(P) envelope(tau)", rows)


def ferrers():
    mp.mp.dps = 80
    rows = []
    for v in (2.5, 40.6, 80.5, 100.1, 127.5, 127.9):
        t = int(v)
        for m in sorted({0, 1, -1, 2, -2, t // 2, -(t // 2), t - 4, -(t - 4), t, -t}):
            for k in (3, 6, 9, 12):
                for x in (1 - 10.0**-k, -(1 - 10.0**-k)):
                    mv, mx, a = mp.mpf(v), mp.mpf(x), abs(m)
                    q = (1 - mx * mx) ** (mp.mpf(a) / 2) / (2**a * mp.factorial(a)) * mp.hyp2f1(a - mv, a + mv + 1, a + 1, (1 - mx) / 2)
                    p = q if m <= 0 else (-1) ** a * mp.gamma(mv + a + 1) / mp.gamma(mv - a + 1) * q
                    rows.append(f"{v!r} {m} {x!r} {r(p)}")
    write_table("ferrers_edges.txt", "v m x P^m_v(x)", rows)


def threej():
    def w(c):
        j1, j2, j3, m1, m2, m3 = c
        if j3 < abs(j1 - j2) or j3 > j1 + j2 or abs(m3) > j3:
            return mp.mpf(0)
        return mp.mpf(sympy.N(wigner_3j(*c), 30))

    rnd = random.Random(260)
    cases = []
    for j in (100, 210, 260):
        for mm in (0, 1, j // 3, j // 2 - 10, j - 1, j):
            cases.append((0, j, j, 0, -mm, mm))
    for j1, j2 in ((130, 130), (200, 60), (257, 3)):  # stretched: j3 = j1 + j2
        for m1 in (0, j1 // 2, -j1):
            for m2 in (0, j2 // 3, j2):
                cases.append((j1, j2, j1 + j2, m1, m2, -m1 - m2))
    for j in (130, 200, 260):  # m = 0: odd j1 + j2 + j3 vanish
        for j3 in (0, 1, 2, j // 2, j // 2 + 1, j - 1, j):
            cases.append((j, j, j3, 0, 0, 0))
    while len(cases) < 240:
        j1, j2 = rnd.randint(150, 260), rnd.randint(150, 260)
        j3 = rnd.randint(abs(j1 - j2), min(j1 + j2, 260))
        m1, m2 = rnd.randint(-j1, j1), rnd.randint(-j2, j2)
        if abs(m1 + m2) > j3:
            continue
        cases.append((j1, j2, j3, m1, m2, -m1 - m2))
    rows = []
    for c in cases:
        j1, j2, j3, m1, m2, m3 = c
        near = [w((j1, j2, j3 + d, m1, m2, m3)) for d in (-1, 0, 1) if j3 + d >= 0]
        rows.append(" ".join(map(str, c)) + f" {r(w(c))} {r(max(abs(v) for v in near))}")
    write_table("wigner3j_edges.txt",
                "j1 j2 j3 m1 m2 m3 value envelope (largest |value| over j3 - 1, j3, j3 + 1)", rows)


def wigner_d():
    mp.mp.dps = 150
    rows = []
    l = 128
    pairs = [(128, 0), (128, 60), (100, -100), (64, 64), (1, 0), (128, -127), (-90, 30)]
    for m, k in pairs:
        a = abs(m - k)  # d ~ (theta/2)^|m-k| near 0 and cos(theta/2)^|m+k| near pi
        b = abs(m + k)
        lead0 = small_d(l, m, k, mp.mpf("1e-3")) / mp.mpf("5e-4") ** a
        leadp = small_d(l, m, k, mp.pi - mp.mpf("1e-3")) / mp.mpf("5e-4") ** b
        thetas = []
        for target in (-250, -285, -300, -306):
            if a > 0 and lead0 != 0:
                thetas.append(float(2 * mp.power(mp.mpf(10) ** target / abs(lead0), mp.mpf(1) / a)))
            if b > 0 and leadp != 0:
                thetas.append(float(mp.pi - 2 * mp.power(mp.mpf(10) ** target / abs(leadp), mp.mpf(1) / b)))
        for th in thetas:
            for im in (0.0, 1e-3):
                if th < 0 or th > 3.2:
                    continue
                v = small_d(l, m, k, mp.mpc(th, im))
                rows.append(f"{l} {m} {k} {th!r} {im!r} {r(mp.re(v))} {r(mp.im(v))}")
    # Digits that 1 - cos theta keeps and cos theta loses.
    for m, k in ((0, 0), (3, -2), (-5, 5)):
        for th in (1e-3, 0.05, 3.1, 3.14159, 3.1415926):
            v = small_d(l, m, k, mp.mpf(th))
            rows.append(f"{l} {m} {k} {th!r} 0.0 {r(mp.re(v))} {r(mp.im(v))}")
    write_table("wigner_d_edges.txt", "l m k Re theta Im theta d(re im)", rows)


if __name__ == "__main__":
    legendre()
    ferrers()
    threej()
    wigner_d()
