"""Reference values of the Kambe integral at z = 0 with a complex eta.

For n <= -2, I_n(0, eta) = eta^(n+1) Phi(x) / 2 with x = 1/(2 eta^2),
s = -(n+1)/2 and Phi(x) = int_0^1 tau^(s-1) e^(x tau) dtau = 1F1(s; s+1; x)/s,
entire in x. mpmath's hyp1f1 gives it at 40 and at 70 digits (rows kept where
the two agree to 1e-30); where |x| < 400 the convergent series
sum_k eta^(n+1-2k) / (2^k k! (2k - n - 1)) is summed as a second form at a
precision raised by the digits it cancels, and must agree as well.

Rows: random points (fixed seed), orders over [-260, -2], |eta| from 10^-2.5
to 10, every phase; points on the imaginary axis and next to the real one;
|eta| far below the square root of the smallest double, where only the Gamma
part is left or the value overflows. Each row carries dI/deta = -eta^n e^x and
kappa = |eta dI/deta / I| (rounding eta moves I by kappa ulp). Values beyond
the double range are written as inf (also where Re x > 1e6, without hyp1f1).

Run from this directory: python3 make_kambe_origin.py
"""
import cmath
import math
import random

import mpmath as mp

from make_angular_edges import r  # inf beyond the double range
from tablegen import write_table


def closed(n, eta, dps):
    with mp.workdps(dps):
        e = mp.mpc(eta.real, eta.imag)
        s = -mp.mpf(n + 1) / 2
        return e ** (n + 1) * mp.hyp1f1(s, s + 1, 1 / (2 * e * e)) / (2 * s)


def series(n, eta):
    e = mp.mpc(eta.real, eta.imag)
    x = 1 / (2 * e * e)
    # Terms up to e^|x| against a value near e^(Re x) (or the Gamma part).
    with mp.workdps(40 + int((abs(x) + abs(mp.re(x))) / 2.3)):
        e = mp.mpc(eta.real, eta.imag)
        x = 1 / (2 * e * e)
        t, total, k = e ** (n + 1), mp.mpf(0), 0
        while True:
            term = t / (2 * k - n - 1)
            total += term
            if k > abs(x) + 10 and abs(term) < mp.mpf(10) ** (-mp.mp.dps) * abs(total):
                return total
            t, k = t * x / (k + 1), k + 1


def points():
    rng = random.Random(20261215)
    out = [(-93, 0.08733643112781396 + 0.16104346160553454j), (-167, 0.035973273967391604 + 0.1783635070943844j)]
    for _ in range(110):
        eta = 10 ** rng.uniform(-2.5, 1) * cmath.exp(1j * rng.uniform(-math.pi, math.pi))
        out.append((rng.randint(-260, -2), eta))
    for n in (-2, -3, -40, -131, -260):
        out += [(n, complex(0, 0.05 * (1 + n % 7))), (n, complex(0, -0.3)), (n, complex(0.7, 1e-9)),
                (n, complex(-0.2, -3e-3))]
    for n in (-2, -3, -4, -61, -260):
        out += [(n, 1e-200j), (n, complex(-3e-180, 1e-200)), (n, complex(1e-200, 2e-201))]
    return out


def main():
    rows = []
    for n, eta in points():
        with mp.workdps(70):
            e = mp.mpc(eta.real, eta.imag)
            x = 1 / (2 * e * e)
        if mp.re(x) > 1e6:
            # |I| above e^(1e6) / |x|^(s+1).
            rows.append(f"{n} {eta.real!r} {eta.imag!r} inf inf inf inf inf")
            continue
        a, b = closed(n, eta, 40), closed(n, eta, 70)
        assert abs(a - b) <= 1e-30 * abs(b), (n, eta)
        with mp.workdps(70):
            if abs(x) < 400:
                c = series(n, eta)
                assert abs(c - b) <= 1e-30 * abs(b), (n, eta, c, b)
            de = -(e**n) * mp.exp(x)
            kappa = abs(e * de / b)
        rows.append(f"{n} {eta.real!r} {eta.imag!r} {r(b.real)} {r(b.imag)} {r(de.real)} {r(de.imag)} "
                    f"{float(min(kappa, 1e300))!r}")
    write_table("kambe_origin.txt",
                "n  eta.re eta.im  I.re I.im  dI/deta.re dI/deta.im  kappa  (make_kambe_origin.py)", rows)


if __name__ == "__main__":
    main()
