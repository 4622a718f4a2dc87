"""Reference Wigner D values D^l_(m' m)(phi, theta, psi) from sympy's
Rotation.D (z-y-z Euler angles, D = exp(-i m' phi) d^l_(m' m)(theta)
exp(-i m psi), active rotations), every order pair for l = 1 ... 10 at two
angle triples. Writes rotation_d_values.txt beside this script:
    l m' m phi theta psi re im
Run: python3 make_rotation_d.py (a few minutes; sympy only)."""
from sympy import Rational
from sympy.physics.quantum.spin import Rotation

from tablegen import pool_map, write_table

ANGLES = [(Rational(3, 10), Rational(7, 10), Rational(-2, 5)), (Rational(-11, 10), Rational(29, 10), Rational(5, 4))]
LMAX = 10


def row(args):
    l, mp, m, a = args
    v = complex(Rotation.D(l, mp, m, *a).doit().evalf(30))
    return f"{l} {mp} {m} {float(a[0])!r} {float(a[1])!r} {float(a[2])!r} {v.real!r} {v.imag!r}"


def main():
    jobs = [(l, mp, m, a) for a in ANGLES for l in range(1, LMAX + 1) for mp in range(-l, l + 1)
            for m in range(-l, l + 1)]
    lines = pool_map(row, jobs, processes=3, chunksize=8)
    write_table("rotation_d_values.txt", "l m' m phi theta psi re im: sympy Rotation.D, see make_rotation_d.py", lines)


if __name__ == "__main__":
    main()
