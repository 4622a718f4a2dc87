#!/usr/bin/env python3
"""Reference values of the Bessel family at the edges of double range for
core/tests/bessel_test.cpp.

Writes bessel_edges_table.txt beside this script, four regimes:
  tiny  - 5e-324 <= |z| <= 1e-290 at random phases (and on both real
          half-axes, the negative one from above), orders in [-3, 3]
          (general, integer, half-integer, and within 1e-8 of 0);
  imag  - 690 <= |Im z| <= 716, |Re z| <= 50, orders in [-10, 40], where the
          dominant functions reach the largest double;
  near  - first derivatives at orders n +- 1e-12 and n +- 1e-9 with
          -10 <= n <= -1 and 1e-4 <= |z| <= 1, where the reflection to
          negative order weighs Y by sin(pi (order -+ 1));
  large - J of orders 2000 to 5000 on the imaginary axis at 0.5 to 1.2 times
          the order, and J, Y, H1 of order 4000 at 2000 + 2000i;
  far   - orders far from the argument whose values leave double range
          (J_1e20(2.5) underflows, Y_-1000.5(100) = J_1000.5(100) underflows,
          J_-1000.5(100) overflows);
  small - 1e-290 <= |z| <= 1/16, mostly J, orders in [-3, 24] (general,
          integer, half-integer), at random phases and on the axes, where
          the leading terms of the power series give J; |z| mostly where
          |z|^nu stays within double range.
Values come from mpmath, each at two precisions that must agree to 1e-20
(the Hankel functions at large |Im z| from K, without cancellation).

Each line: kind sph deriv nu zre zim ref_re ref_im
  kind 0 J, 1 Y, 2 H1, 3 H2; sph 0/1; deriv 0/1;
  ref_re ref_im are "inf inf" where the value exceeds the largest double.

Run: python3 make_bessel_edges.py   (about two minutes on 4 cores)
     python3 make_bessel_edges.py --append   adds the rows of window_candidates()
     python3 make_bessel_edges.py --append-hankel   adds the rows of hankel_candidates()
"""

import math
import os
import random

import mpmath as mp

from tablegen import BIG, HERE, parts, pool_map, settled, write_table

NAME = "bessel_edges_table.txt"
FUNCS = [mp.besselj, mp.bessely, mp.hankel1, mp.hankel2]


def hankel_k(kind, v, zz):
    """H1_v(z) = (2/(i pi)) e^(-i v pi/2) K_v(-i z), -pi/2 < arg z <= pi, and
    H2_v(z) = -(2/(i pi)) e^(i v pi/2) K_v(i z), -pi < arg z <= pi/2 (DLMF
    10.27.8): no cancellation for the recessive function."""
    s = -1 if kind == 2 else 1
    return -s * 2 / (1j * mp.pi) * mp.exp(s * 1j * v * mp.pi / 2) * mp.besselk(v, s * 1j * zz)


def value(kind, sph, deriv, nu, z, dps):
    with mp.workdps(dps):
        v, zz = mp.mpf(nu), mp.mpc(z.real, z.imag)
        f = FUNCS[kind]
        a = mp.arg(zz)
        if kind == 0 and not sph and deriv == 0 and z.real == 0 and nu == int(nu) and nu > 1000:
            return mp.mpc(0, 1) ** int(nu) * mp.besseli(v, z.imag)
        if not sph and kind >= 2 and abs(z.imag) > 100 and abs(nu) < 100 and (-mp.pi / 2 < a if kind == 2 else a <= mp.pi / 2):
            if deriv == 0:
                return hankel_k(kind, v, zz)
            return (hankel_k(kind, v - 1, zz) - hankel_k(kind, v + 1, zz)) / 2
        if not sph:
            return f(v, zz, derivative=deriv)
        w = mp.sqrt(mp.pi / (2 * zz))
        if z.imag == 0 and z.real < 0:
            w = -w  # -i sqrt(pi/(2|z|)) on the negative real axis, so that f_n of integer n is continuous
        if deriv == 0:
            return w * f(v + 0.5, zz)
        # f_n' = (n/z) f_n - f_(n+1) (DLMF 10.51.2), free of the cancellation of w F' + w' F at tiny |z|
        return w * (v / zz * f(v + 0.5, zz) - f(v + 1.5, zz))


def row(task):
    kind, sph, deriv, nu, z = task
    # the spherical derivative cancels at tiny |z|: raise the precision until two levels agree
    b = settled(lambda dps: value(kind, sph, deriv, nu, z, dps), 30, 15, 3000, task)
    re, im = parts(b)
    return f"{kind} {sph} {deriv} {nu!r} {z.real!r} {z.imag!r} {re} {im}"


def tasks(rng):
    out = []
    # tiny arguments
    for _ in range(160):
        mag = 10.0 ** rng.uniform(-323.3, -290)
        kind = rng.choice([0, 1, 1, 2, 3])
        sph = 1 if rng.random() < 0.2 else 0
        phase = rng.choice([0.0, math.pi, rng.uniform(-math.pi, math.pi), rng.uniform(-math.pi, math.pi)])
        z = complex(mag * math.cos(phase), mag * math.sin(phase))
        if phase == math.pi:
            z = complex(-mag, 0.0)
        if sph:
            nu = float(rng.choice([0, 0, 1, -1, -2]))
        else:
            nu = rng.choice([rng.uniform(-3, 3), float(rng.randint(0, 3)), rng.randint(-3, 2) + 0.5,
                             rng.uniform(-1e-8, 1e-8), round(rng.uniform(0, 1.1), 3)])
        if z == 0:
            continue
        out.append((kind, sph, rng.choice([0, 0, 1]), nu, z))
    # the overflow edge at large |Im z|
    for _ in range(200):
        y = rng.uniform(690, 716) * rng.choice([1, -1])
        z = complex(rng.uniform(-50, 50), y)
        nu = rng.choice([rng.uniform(-10, 40), float(rng.randint(0, 40)), rng.randint(0, 40) + 0.5])
        out.append((rng.randint(0, 3), 0, rng.choice([0, 0, 1]), nu, z))
    # derivatives next to negative integer orders
    for _ in range(60):
        n = -rng.randint(1, 10)
        nu = n + rng.choice([1e-12, -1e-12, 1e-9, -1e-9])
        r = 10.0 ** rng.uniform(-4, 0)
        ph = rng.choice([0.0, rng.uniform(-3, 3)])
        out.append((rng.randint(0, 1), 0, 1, nu, complex(r * math.cos(ph), r * math.sin(ph))))
    # large orders on the imaginary axis, J_n(iy) = i^n I_n(y) (DLMF 10.27.6; I of real
    # argument has no cancellation), and off it at the points of a past audit
    for _ in range(12):
        nu = float(rng.randint(2000, 5000))
        out.append((0, 0, 0, nu, complex(0.0, nu * rng.uniform(0.5, 1.2))))
    out += [(0, 0, 0, 4000.0, complex(2000.0, 2000.0)), (1, 0, 0, 4000.0, complex(2000.0, 2000.0)),
            (2, 0, 0, 4000.0, complex(2000.0, 2000.0))]
    # far orders
    for kind, nu, x in [(0, 1e20, 2.5), (1, 1e20, 2.5), (0, 3e7, 10.0), (1, -1000.5, 100.0), (0, -1000.5, 100.0),
                        (1, -2000.5, 30.0), (0, -2000.5, 30.0), (1, -1000.5, 1e-3)]:
        out.append((kind, 0, 0, nu, complex(x, 0.0)))
    out.append((0, 0, 0, 0.0, complex(5e-324, 0.0)))
    # small arguments
    for _ in range(160):
        nu = rng.choice([rng.uniform(0, 16), rng.uniform(0, 3), float(rng.randint(0, 24)), rng.randint(0, 20) + 0.5,
                         rng.uniform(16, 24), rng.uniform(-3, 0)])
        # mostly where |z|^nu stays within double range
        mag = 10.0 ** rng.uniform(max(-290, -300 / max(abs(nu), 0.5)), math.log10(1 / 16))
        phase = rng.choice([0.0, math.pi, math.pi / 2, -math.pi / 2, rng.uniform(-math.pi, math.pi),
                            rng.uniform(-math.pi, math.pi), rng.uniform(-math.pi, math.pi)])
        z = complex(mag * math.cos(phase), mag * math.sin(phase))
        if phase == math.pi:
            z = complex(-mag, 0.0)
        elif phase == 0.0:
            z = complex(mag, 0.0)
        elif abs(phase) == math.pi / 2:
            z = complex(0.0, math.copysign(mag, phase))
        out.append((rng.choice([0, 0, 0, 0, 1, 2]), 0, rng.choice([0, 0, 0, 1]), nu, z))
    return out


def window_candidates():
    """Spherical forms near |Im z| = 716, where sqrt(pi/(2z)) F_(n+1/2)(z) is
    in range and F_(n+1/2)(z) alone is not (and tiny |z|, where f' passes
    the largest double through 1/z^2): the rows of main_append keep the
    candidates in the window and one beyond it per function."""
    out = []
    for kind in range(4):
        for deriv in (0, 1):
            for n, x in ((0.0, -454.6427636834736), (7.0, 0.0), (40.0, 12.5), (300.0, -3.0)):
                for k in range(32):
                    y = 710.0 + 0.375 * k
                    out.append((kind, 1, deriv, n, complex(x, -y if kind in (1, 2) else y)))
    for kind, n, z in ((2, 0.0, complex(-5.8977369622702984e-155, 0.0)), (1, 0.0, complex(0.0, -2.369540112732753e-180)),
                       (3, 2.0, complex(5.112478133119781e-84, -8.121360792046707e-84))):
        out.append((kind, 1, 1, n, z))
    return out


def hankel_candidates():
    """h_n of the first kind (also read by the spherical Hankel sequence test) where
    sqrt(pi/(2z)) H_(n+1/2)(z) is in range and H_(n+1/2)(z) alone is not (below the
    real axis near |Im z| = 716, degrees to 400), and at tiny |z| where the product
    of two finite factors passes the largest double."""
    out = [(2, 1, 0, float(n), complex(506.32562269285046, -761.1086791522799)) for n in (316, 340, 364)]
    for n, x in ((0.0, 0.0), (25.0, -40.0), (150.0, 300.0), (400.0, -120.0)):
        for k in range(24):
            out.append((2, 1, 0, n, complex(x, -(709.0 + 0.375 * k))))
    for n, z in ((1.0, complex(0.0, 1.3498517317616856e-199)), (1.0, complex(0.0, 1e-150)),
                 (2.0, 3e-103 * complex(0.8, -0.6)), (2.0, 2e-103 * complex(0.8, -0.6)),
                 (3.0, complex(1.7e-78, 0.9e-78))):
        out.append((2, 1, 0, n, z))
    return out


def in_window(line):
    f = line.split()
    if f[6] == "inf" or f[3] in ("0.0", "2.0") and abs(complex(float(f[4]), float(f[5]))) < 1e-10:
        return True
    return max(abs(float(f[6])), abs(float(f[7]))) > BIG / 40


def main_append(candidates=window_candidates):
    """Appends the rows of window_candidates() that the table lacks."""
    with open(os.path.join(HERE, NAME)) as fh:
        have = {" ".join(l.split()[:6]) for l in fh if not l.startswith("#")}
    rows = pool_map(row, candidates(), chunksize=4)
    keep, beyond = [], set()
    for r in rows:
        key = " ".join(r.split()[:6])
        group = tuple(r.split()[:4])
        if key in have or not in_window(r) and abs(complex(float(r.split()[4]), float(r.split()[5]))) > 1e-10:
            continue
        if r.split()[6] == "inf" and abs(float(r.split()[5])) > 1:
            if group in beyond:
                continue
            beyond.add(group)
        keep.append(r)
    write_table(NAME, None, keep, "a")
    print(f"appended {len(keep)} rows")


def main():
    rng = random.Random(20261216)
    rows = pool_map(row, tasks(rng), chunksize=4)
    write_table(NAME, "made by make_bessel_edges.py: kind sph deriv nu zre zim ref_re ref_im", rows)


if __name__ == "__main__":
    import sys

    if "--append" in sys.argv:
        main_append()
    elif "--append-hankel" in sys.argv:
        main_append(hankel_candidates)
    else:
        main()
