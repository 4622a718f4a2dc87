"""Reference values of the Kambe integral I_n(z, eta) at small complex eta.

Off the real axis, x = 1/(2 eta^2) has |x| well above Re x and the series
I_n = (eta^(n+1)/2) sum_j x^j/j! G((n+1)/2 - j, w), G(s, w) = w^(-s) Gamma(s, w),
w = z^2 eta^2 / 2, cancels by about e^(|x| - Re x). Here it is summed in mpmath
at a precision raised by that many digits, twice (15 more digits the second
time); a row is kept only where the two agree to 1e-30.

Rows are random points (fixed seed) with |eta| from 0.018 to 0.12 and
|x| - Re x from 20 to 800, z of every phase (a third of them real or
imaginary), orders over [-260, 260]; each is marked by whether the lower end
carries the value (every saddle of the integrand, exp(Re psi) sqrt(2 pi /
|psi''|) with psi(tau) = -z^2 e^(2 tau)/2 + e^(-2 tau)/2 + (n + 1) tau, below
1e-20 of |I|) or a saddle does. Rows whose value leaves the double range are
written as inf. Each row carries the derivatives dI/dz = -z I_(n+2)
and dI/deta = -eta^n exp(1/(2 eta^2) - z^2 eta^2 / 2), and kappa =
|eta dI/deta / I| + |z dI/dz / I|: rounding the arguments moves I by kappa ulp.

Rows appended by --append-merged: the two saddles merge, (n + 1)^2 = 4 z^2, or
nearly do, z = +-(n + 1)/2 (1 + d) with d = 0, real or complex, |d| from 1e-14
to 1e-1 (a separate seed; the series does not see the saddles).

Run from this directory: python3 make_kambe_small_eta.py [--append-merged]
"""
import random
import sys

import mpmath as mp

from make_angular_edges import r  # inf beyond the double range
from tablegen import write_table


def series(n, z, eta, dps):
    with mp.workdps(dps):
        z, eta = mp.mpc(z), mp.mpc(eta)
        x = 1 / (2 * eta**2)
        if n % 2:
            w, sheet = z**2 * eta**2 / 2, False
        else:
            # Even orders: the sheet of G on which w^(1/2) = z' eta / sqrt 2, Re z' >= 0.
            ze = (-z if mp.re(z) < 0 else z) * eta
            w = ze * ze / 2
            sheet = mp.re(mp.conj(mp.sqrt(ze * ze)) * ze) < 0

        def g_direct(s):
            g = mp.gammainc(s, w)
            if sheet:
                g -= 2 * mp.gamma(s)
            return g / w**s

        s = mp.mpf(n + 1) / 2
        g, em = g_direct(s), mp.exp(-w)
        total, c, j = mp.mpf(0), mp.mpf(1), 0
        while True:
            t = c * g
            total += t
            if j > abs(x) + 20 and abs(t) < mp.mpf(10) ** (5 - dps) * abs(total):
                break
            j += 1
            c = c * x / j
            s -= 1
            # G(s - 1) = (w G(s) - e^(-w)) / (s - 1) downward; directly at s = 0 and where |w| > |s|.
            g = g_direct(s) if s == 0 or abs(w) > abs(s) else (w * g - em) / s
        return eta ** (n + 1) / 2 * total


def reference(n, z, eta):
    x = 1 / (2 * complex(eta) ** 2)
    dps = int(40 + (abs(x) - x.real) / 2.3)
    a, b = series(n, z, eta, dps), series(n, z, eta, dps + 15)
    assert abs(a - b) <= mp.mpf(10) ** -30 * abs(b), (n, z, eta)
    return b


def saddles_below(n, z, value):
    m, z2 = n + 1, mp.mpc(z) ** 2
    disc = mp.sqrt(m * m - 4 * z2)
    for s in (1, -1):
        tau = mp.log((m + s * disc) / (2 * z2)) / 2
        e = mp.exp(2 * tau)
        psi = -z2 * e / 2 + 1 / (2 * e) + m * tau
        d2 = -2 * z2 * e + 2 / e
        # Merged saddles: the width of the cubic one.
        width = mp.sqrt(2 * mp.pi / abs(d2)) if d2 != 0 else mp.cbrt(6 / abs(4 * z2 * e + 4 / e))
        if mp.re(psi) + mp.log(width) > mp.log(abs(value)) - mp.log(10) * 20:
            return False
    return True


def row(n, z, eta, v):
    mz, me = mp.mpc(z), mp.mpc(eta)
    dz = -mz * reference(n + 2, z, eta)
    de = -me**n * mp.exp(1 / (2 * me**2) - mz**2 * me**2 / 2)
    kappa = abs(me * de / v) + abs(mz * dz / v)
    return " ".join([str(n), str(int(saddles_below(n, z, v))), repr(z.real), repr(z.imag), repr(eta.real),
                     repr(eta.imag), r(mp.re(v)), r(mp.im(v)), r(mp.re(dz)), r(mp.im(dz)), r(mp.re(de)),
                     r(mp.im(de)), r(kappa)])


def merged():
    mp.mp.dps = 40
    rng = random.Random(20261216)
    cases = [(9, 5.0, complex(0.05, 0.02)), (9, -5.0, complex(0.05, 0.02)),
             (-11, complex(5.0, 0.0), complex(0.05, 0.02)), (9, 5.0, complex(0.03, 0.04)),
             (-11, -5.0, complex(0.02, -0.05)),
             # Nearly merged pairs whose separate saddle paths went astray (wrong values, not failures).
             (110, complex(-55.50448415064468, 0.011892201731741865),
              complex(-0.046293209267202845, -0.08151434611335345)),
             (51, 26.0, complex(-0.023662646455586824, -0.08224010016349048)),
             (244, -122.5, complex(0.05519621771950361, 0.02061493475758036))]
    rows, saddle, endpoint = [], 0, 0
    while saddle < 21 or endpoint < 8:
        listed = bool(cases)
        if listed:
            n, z, eta = cases.pop(0)
        else:
            n = rng.randint(-260, 260) if rng.random() < 0.5 else rng.randint(-30, 60)
            if n == -1:
                continue
            u = rng.random()
            d = 0.0 if u < 0.25 else 10 ** rng.uniform(-14, -1)
            if u > 0.6:
                d = complex(d * mp.expj(rng.uniform(-mp.pi, mp.pi)))
            elif u > 0.25:
                d *= rng.choice((1, -1))
            z = complex((n + 1) / 2 * (1 + d) * rng.choice((1, -1)))
            eta = complex(mp.mpf(10) ** rng.uniform(-1.75, mp.log10(0.12)) * mp.expj(rng.uniform(-mp.pi, mp.pi)))
        x = 1 / (2 * eta**2)
        if not listed and not 20 <= abs(x) - x.real <= 700:
            continue
        v = reference(n, z, eta)
        if abs(v) < mp.mpf("1e-290") or max(abs(mp.re(v)), abs(mp.im(v))) > mp.mpf("1.7976931348623157e308"):
            continue
        below = saddles_below(n, z, v)
        if not listed and ((below and endpoint >= 8) or (not below and saddle >= 21)):
            continue
        endpoint, saddle = endpoint + below, saddle + (not below)
        rows.append(row(n, z, eta, v))
        print(rows[-1], flush=True)
    write_table("kambe_small_eta.txt", None, rows, "a")


def main():
    if "--append-merged" in sys.argv:
        return merged()
    mp.mp.dps = 40
    rng = random.Random(20261215)
    cases = [
        (57, 3.109751419553878, complex(0.040170734087933625, -0.006272061213353795)),
        (16, 0.3477199781577314, complex(0.039751821889756185, -0.009416143733735822)),
        (22, complex(2.7877479810444163, -0.40278459771348446), complex(0.04150304470615496, -0.017258247818800157)),
        (9, complex(-0.9464342356581332, 0.07781251315233924), complex(-0.023628229870782096, -0.031010123230335144)),
        (55, 0.615, complex(0.0379 * 0.8253356149096783, -0.0379 * 0.5646424733950354)),
        # The path from eta passes next to a saddle (their phases differ by 0.015).
        (-155, complex(-0.02162213625720583, 0.1599990742615343), complex(-0.017188294322432494, -0.07739888132963647)),
    ]
    rows, finite, infinite = [], 0, 0
    while finite < 90 or infinite < 8:
        listed = bool(cases)
        if listed:
            n, z, eta = cases.pop(0)
        else:
            n = rng.randint(-260, 260) if rng.random() < 0.5 else rng.randint(-30, 60)
            eta = complex(mp.mpf(10) ** rng.uniform(-1.75, mp.log10(0.12)) * mp.expj(rng.uniform(-mp.pi, mp.pi)))
            z = complex(mp.mpf(10) ** rng.uniform(-1.3, 1.5) * mp.expj(rng.uniform(-mp.pi, mp.pi)))
            if rng.random() < 1 / 3:
                z = complex(abs(z) * rng.choice((1, -1, 1j, -1j)))
        x = 1 / (2 * eta**2)
        if not listed and not 20 <= abs(x) - x.real <= 800:  # near the real axis the series and recurrences hold
            continue
        v = reference(n, z, eta)
        endpoint = saddles_below(n, z, v)
        big = max(abs(mp.re(v)), abs(mp.im(v))) > mp.mpf("1.7976931348623157e308")
        if abs(v) < mp.mpf("1e-290") or (big and infinite >= 8) or (not big and finite >= 90):
            continue
        mz, me = mp.mpc(z), mp.mpc(eta)
        dz = -mz * reference(n + 2, z, eta)
        de = -me**n * mp.exp(1 / (2 * me**2) - mz**2 * me**2 / 2)
        kappa = abs(me * de / v) + abs(mz * dz / v)
        infinite, finite = infinite + big, finite + (not big)
        rows.append(" ".join([str(n), str(int(endpoint)), repr(z.real), repr(z.imag), repr(eta.real), repr(eta.imag),
                              r(mp.re(v)), r(mp.im(v)), r(mp.re(dz)), r(mp.im(dz)), r(mp.re(de)), r(mp.im(de)),
                              r(kappa)]))
    write_table("kambe_small_eta.txt",
                "n endpoint Re z Im z Re eta Im eta Re I Im I Re dI/dz Im dI/dz Re dI/deta Im dI/deta kappa", rows)


if __name__ == "__main__":
    main()
