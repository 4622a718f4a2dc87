"""Reference translation coefficients at Cartesian displacements, degrees up
to 128, singular and regular, helicity and parity basis: the coupling
weights from sympy's exact 3j symbols, radial and Legendre functions from
mpmath at 40 digits. Writes translation_plan_values.txt beside this script:
    lambda mu pi l m q helicity singular k x y z re im scale
(destination (lambda, mu, pi), source (l, m, q)); scale is the sum of the
magnitudes of the terms, the size that rounding in double precision is
measured against where the terms cancel.
Run: python3 make_translation_plan.py (a minute or two; sympy and mpmath)."""
import mpmath
from sympy.physics.wigner import wigner_3j

from tablegen import pool_map, write_table

CASES = [
    ((128, 128, 1), (128, -128, 1), True, True, 1.0, (-120.0, 90.0, 30.0)),
    ((128, 5, 0), (100, -37, 0), True, True, 1.0, (60.0, -70.0, 50.0)),
    ((90, 89, 0), (127, -90, 1), False, False, 1.0, (10.0, 200.0, 1.0)),
    ((64, 64, 1), (45, -45, 1), False, True, 1.0, (-90.0, 80.0, 110.0)),
    ((45, 45, 0), (45, -45, 0), False, False, 1.0, (95.533648912560601, 29.552020666133957, 0.0)),
    ((3, -2, 1), (2, 1, 1), True, False, 1.3, (0.3, -0.2, 0.4)),
    ((2, 1, 0), (3, -1, 0), True, True, 2.0, (1.0, -0.8, 0.9)),
]


def series(l, m, lam, mu, kind):
    """(p, weight) of the A (kind 0) or B (kind 1) series, weights against
    the unnormalised Ferrers functions."""
    dm = m - mu
    pref = (-1 if m % 2 else 1) * mpmath.mpf(1) / 2 * mpmath.sqrt(
        mpmath.mpf((2 * lam + 1) * (2 * l + 1)) / (l * (l + 1) * lam * (lam + 1)))
    out = []
    for p in range(l + lam - kind, max(abs(lam - l) + kind, abs(dm)) - 1, -2):
        if kind == 0:
            e = mpmath.mpf(l * (l + 1) + lam * (lam + 1) - p * (p + 1))
        else:
            e = mpmath.sqrt(mpmath.mpf((p + l - lam) * (p - l + lam) * (l + lam + 1 - p) * (l + lam + 1 + p)))
        w3 = mpmath.mpf(wigner_3j(l, lam, p, m, -mu, mu - m).evalf(50))
        z3 = mpmath.mpf(wigner_3j(l, lam, p - kind, 0, 0, 0).evalf(50))
        w = e * pref * mpmath.mpc(0, 1) ** (p + lam - l) * (2 * p + 1) * w3 * z3
        out.append((p, w * mpmath.sqrt(mpmath.factorial(p - dm) / mpmath.factorial(p + dm))))
    return out


def coefficient(case):
    (lam, mu, pi), (l, m, q), helicity, singular, k, d = case
    with mpmath.workdps(40):
        x, y, z = (mpmath.mpf(v) for v in d)
        r = mpmath.sqrt(x * x + y * y + z * z)
        ct, phi = z / r, mpmath.atan2(y, x)
        kr = k * r
        terms = []
        if pi == q:
            terms += series(l, m, lam, mu, 0)
        if helicity and pi == q:
            terms += [(p, (2 * q - 1) * w) for p, w in series(l, m, lam, mu, 1)]
        if not helicity and pi != q:
            terms += series(l, m, lam, mu, 1)
        total, scale = mpmath.mpc(0), mpmath.mpf(0)
        dm = m - mu
        for p, w in terms:
            nu = p + mpmath.mpf(1) / 2
            rad = mpmath.sqrt(mpmath.pi / (2 * kr)) * (
                mpmath.besselj(nu, kr) + (1j * mpmath.bessely(nu, kr) if singular else 0))
            term = w * rad * mpmath.legenp(p, dm, ct) * mpmath.expj(dm * phi)
            total += term
            scale += abs(term)
        v = complex(total)
    return (f"{lam} {mu} {pi} {l} {m} {q} {int(helicity)} {int(singular)} {k!r} {d[0]!r} {d[1]!r} {d[2]!r} "
            f"{v.real!r} {v.imag!r} {float(scale)!r}")


def main():
    lines = pool_map(coefficient, CASES, processes=3)
    write_table("translation_plan_values.txt",
                "lambda mu pi l m q helicity singular k x y z re im scale: see make_translation_plan.py", lines)


if __name__ == "__main__":
    main()
