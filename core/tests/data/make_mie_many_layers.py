#!/usr/bin/env python3
"""Mie coefficients of spheres and cylinders of many layers, for tests/test_mie_many_layers.py
and core/tests/mie_sequence_test.cpp.

Writes mie_many_layers.txt beside this script. Cases (vacuum outside,
nonmagnetic, achiral; layer 1 is the core):
- ladder: 110 layers, x_k = 0.12 k, m_k = 1.4142 - 1e-4 (k - 1) (k = 1 ... 110);
- ladder lossy: the same with m_k + 1e-3 i;
- lens: Johnson's Luneburg lens as scattnlay's test 04 has it (500 layers,
  x = 60, from mie_luneburg.txt, make_mie_luneburg.py);
- graded 1000 and graded 200, 100: Kai and Massoli's graded sphere (scattnlay's
  test 03): n_l = n_1 + (n_L - n_1)(1 - cos(pi t)) / 2, x_l = x_1 + t (x_L -
  x_1), t = (l - 1)/(L - 1), n_L = 1.33, n_1 = 1.01 n_L, x_1 = x_L / 1000;
  L = 1000 at x_L = 20, L = 200 and 100 at x_L = 60;
- alternating: 200 layers, x_k = 0.06 k, m = 1.3 and 1.7 in turn;
- metal film stack: 60 layers, x_k = 0.1 k, m = 1.5 and 0.2 + 3i in turn;
- cylinders at normal incidence: the ladder's layers as radii k0 r, and 100
  layers of r_k = 0.1 k, m = 1.3 + 0.01i and 1.7 in turn.

Each medium carries epsilon = m^2 rounded to a double, as the module is
given it; the references take sqrt(epsilon) of that double. In medium k the
potential of each kind is A_k psi_l(m_k x) + C_k chi_l(m_k x) (psi = x j_l,
chi = x y_l, real for a real argument: the tiny real parts of a lossless
sphere's coefficients, |a|^2 where |a| is 1e-140, come out as K^2 / (1 +
K^2) to every digit), carried across each boundary by its tangential fields
(f and f'/m continuous for a, f/m and f' for b; Bohren and Huffman 4.5 and
8.1, as in make_mie_absorbing.py); outside, C / A = K and a = K / (K - i)
(Bohren and Huffman's xi = psi + i chi). A cylinder takes J_m and Y_m
for psi and chi (f and f'/m continuous for a, f and m f' for b; Bohren and
Huffman 8.30, 8.31, H = J + i Y). Each value is made at 40 and at 60
digits, which must agree to 1e-20 of its own size, or the script stops.

Lines: "<case>.layer x eps_re eps_im" (innermost first), then "<case>.degree
l a_re a_im b_re b_im" for a sphere, "<case>.order m a_re a_im b_re b_im" for
a cylinder.

Run: python3 make_mie_many_layers.py   (a few minutes on 4 processes; mpmath)
"""
import math
import os

import mpmath as mp

from tablegen import HERE, pool_map, write_table

DEGREES = {
    "ladder": [1, 30, 60, 93, 94, 95, 113, 120, 128],
    "ladder_lossy": [1, 60, 95, 120, 128],
    "lens": [1, 40, 80, 95, 96, 113, 120, 128],
    "graded1000": [1, 30, 64, 65, 66, 128],
    "graded200": [1, 60, 102, 110, 128],
    "graded100": [1, 60, 102, 110, 128],
    "alternating": [1, 20, 60, 100, 128],
    "metal_films": [1, 10, 40, 100, 128],
}
# cylinders at normal incidence: the orders of each
ORDERS = {
    "cylinder_ladder": [0, 1, 30, 60, 95, 120, 128],
    "cylinder_alternating": [0, 10, 50, 100, 128],
}


def graded(layers, x_last):
    n_last = 1.33
    n_first = 1.01 * n_last
    x_first = 0.001 * x_last
    out = []
    for l in range(1, layers + 1):
        t = (l - 1) / (layers - 1)
        out.append((x_first + t * (x_last - x_first), n_first + 0.5 * (n_last - n_first) * (1 - math.cos(math.pi * t))))
    return out


def luneburg():
    """The lens's layers (x, m) of mie_luneburg.txt."""
    with open(os.path.join(HERE, "mie_luneburg.txt")) as f:
        return [(float(x), float(m)) for kind, x, m in (line.split() for line in f if line.startswith("layer"))]


def cases():
    """name -> [(x, m)] innermost first."""
    ladder = [(0.12 * k, 1.4142 - 1e-4 * (k - 1)) for k in range(1, 111)]
    return {
        "ladder": ladder,
        "ladder_lossy": [(x, m + 1e-3j) for x, m in ladder],
        "lens": luneburg(),
        "graded1000": graded(1000, 20.0),
        "graded200": graded(200, 60.0),
        "graded100": graded(100, 60.0),
        "alternating": [(0.06 * k, 1.3 if k % 2 else 1.7) for k in range(1, 201)],
        "metal_films": [(0.1 * k, 1.5 if k % 2 else 0.2 + 3j) for k in range(1, 61)],
        "cylinder_ladder": ladder,
        "cylinder_alternating": [(0.1 * k, 1.3 + 0.01j if k % 2 else 1.7) for k in range(1, 101)],
    }


def cylindrical(m, z):
    """J_m, J_m', Y_m, Y_m' at z."""
    return mp.besselj(m, z), mp.besselj(m, z, 1), mp.bessely(m, z), mp.bessely(m, z, 1)


def riccati(l, z):
    """psi_l, psi_l', chi_l, chi_l' at z (psi = z j_l, chi = z y_l)."""
    f = mp.sqrt(mp.pi * z / 2)
    h = mp.mpf(1) / 2
    p = [f * mp.besselj(n + h, z) for n in (l - 1, l)]
    c = [f * mp.bessely(n + h, z) for n in (l - 1, l)]
    return p[1], p[0] - l * p[1] / z, c[1], c[0] - l * c[1] / z


def coefficients(l, layers, dps, cylinder=False):
    """a_l, b_l of the layers [(x, epsilon)] at dps digits; of a cylinder at
    normal incidence (order l) where asked."""
    with mp.workdps(dps):
        # real where epsilon is real and positive: psi and chi stay real
        ms = [mp.sqrt(mp.mpf(e.real)) if e.imag == 0 and e.real > 0 else mp.sqrt(mp.mpc(e)) for _, e in layers]
        ms.append(mp.mpf(1))
        # (A, C) of each kind in the current medium: the core holds psi alone
        amp = {"a": [mp.mpf(1), mp.mpf(0)], "b": [mp.mpf(1), mp.mpf(0)]}
        for i, (x, _) in enumerate(layers):
            x = mp.mpf(x)
            rows = []
            for m in (ms[i], ms[i + 1]):
                if cylinder:
                    # f and f'/m continuous for a (H along the axis), f and m f' for b
                    p, dp, c, dc = cylindrical(l, m * x)
                    rows.append({"a": ((p, c), (dp / m, dc / m)), "b": ((p, c), (m * dp, m * dc))})
                    continue
                p, dp, c, dc = riccati(l, m * x)
                rows.append({"a": ((p, c), (dp / m, dc / m)), "b": ((p / m, c / m), (dp, dc))})
            for kind in ("a", "b"):
                (u0, u1), (v0, v1) = rows[0][kind]
                (w0, w1), (y0, y1) = rows[1][kind]
                A, C = amp[kind]
                f, g = u0 * A + u1 * C, v0 * A + v1 * C  # the inner fields at x
                det = w0 * y1 - w1 * y0
                amp[kind] = [(f * y1 - w1 * g) / det, (w0 * g - y0 * f) / det]
        out = []
        for kind in ("a", "b"):
            k = amp[kind][1] / amp[kind][0]
            out.append(k / (k - mp.mpc(0, 1)))
        return out


def job(args):
    name, l = args
    layers = [(x, complex(m) * complex(m)) for x, m in cases()[name]]
    lo = coefficients(l, layers, 40, name in ORDERS)
    hi = coefficients(l, layers, 60, name in ORDERS)
    for u, v in zip(lo, hi):
        for p, q in ((mp.re(u), mp.re(v)), (mp.im(u), mp.im(v))):
            assert abs(p - q) <= 1e-20 * abs(q), (name, l, p, q)
    return name, l, [complex(v) for v in hi]


def main():
    all_cases = cases()
    jobs = [(name, l) for table in (DEGREES, ORDERS) for name, ls in table.items() for l in ls]
    results = pool_map(job, jobs, processes=4, chunksize=1)
    rows = []
    for name, layers in all_cases.items():
        for x, m in layers:
            e = complex(m) * complex(m)
            rows.append(f"{name}.layer {x!r} {e.real!r} {e.imag!r}")
        for n, l, (a, b) in results:
            if n == name:
                kind = "order" if name in ORDERS else "degree"
                rows.append(f"{name}.{kind} {l} {a.real!r} {a.imag!r} {b.real!r} {b.imag!r}")
    write_table("mie_many_layers.txt", "made by make_mie_many_layers.py", rows)


if __name__ == "__main__":
    main()
