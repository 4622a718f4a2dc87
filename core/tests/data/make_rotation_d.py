"""Reference Wigner D values D^l_(m' m)(phi, theta, psi) from sympy's
Rotation.D (z-y-z Euler angles, D = exp(-i m' phi) d^l_(m' m)(theta)
exp(-i m psi), active rotations), every order pair for l = 1 ... 10 at two
angle triples. Writes rotation_d_values.txt beside this script:
    l m' m phi theta psi re im
Run: python3 make_rotation_d.py (a few minutes; sympy only)."""
import os
from multiprocessing import Pool

from sympy import Rational
from sympy.physics.quantum.spin import Rotation

ANGLES = [(Rational(3, 10), Rational(7, 10), Rational(-2, 5)), (Rational(-11, 10), Rational(29, 10), Rational(5, 4))]
LMAX = 10


def row(args):
    l, mp, m, a = args
    v = complex(Rotation.D(l, mp, m, *a).doit().evalf(30))
    return f"{l} {mp} {m} {float(a[0])!r} {float(a[1])!r} {float(a[2])!r} {v.real!r} {v.imag!r}"


def main():
    jobs = [(l, mp, m, a) for a in ANGLES for l in range(1, LMAX + 1) for mp in range(-l, l + 1)
            for m in range(-l, l + 1)]
    with Pool(3) as p:
        lines = p.map(row, jobs, chunksize=8)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rotation_d_values.txt")
    with open(out, "w") as f:
        f.write("# l m' m phi theta psi re im: sympy Rotation.D, see make_rotation_d.py\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
