#!/usr/bin/env python3
"""Helicity blocks of small lossless chiral spheres and cylinders, for
tests/test_lossless_blocks.py.

Writes mie_lossless.txt beside this script. A lossless block's real parts
are of the size of |T|^2, some 10^-80 to 10^-180 of its imaginary parts at
the sizes here, and the rows of the matching part by the size x itself, so
each block is solved by the field matching of make_mie_magnetic.py (the
same waves and rows) at 40 + (4 p + 6) log10(1 / x) digits (p the degree
or |order|), and again with 20 more: the two must agree to 1e-25 of |T|^2
in the real parts and of |T| in the imaginary ones, or the script stops. Blocks whose |T|^2 lies below 1e-280
are left out (their real parts leave the normal doubles).

Lines as in mie_magnetic.txt: "sphere" l N x_1 ... x_N, then N + 1
materials (epsilon, mu, kappa, re im each), then T00 T01 T10 T11 (re im
each); or "cylinder" kz m k0 N r_1 ... r_N, the materials and T likewise.

Run: python3 make_mie_lossless.py   (a few minutes on 4 processes; needs mpmath)
"""

import math

import mpmath as mp

from make_mie_magnetic import block, numbers
from tablegen import parts, pool_map, write_table

VACUUM = (1, 1, 0)
CHIRAL = (2.25, 1, 0.3)
# (degrees, relative sizes, materials innermost first, sizes of the outer boundary)
SPHERES = [
    ((1, 2, 3), [1.0], [CHIRAL, VACUUM], [1e-3, 1e-9, 1e-16, 1e-26, 1e-40]),
    ((1, 2), [0.7, 1.0], [(2.25, 1, 0.2), (1.7, 1.3, -0.1), VACUUM], [1e-2, 1e-8, 1e-20]),
    ((1, 2), [1.0], [(2.25, 1, 0.1), (1.3, 1.1, 0.3)], [1e-3, 1e-12, 1e-24]),  # a chiral host
    ((1,), [1.0], [(2.0, 1, 0), (1, 1, 1.3)], [1e-4, 1e-30]),  # a host of kappa > n
]
# (orders, relative radii, materials, radii of the outer boundary); kz is
# half the host's smaller helicity wavenumber, k0 = 1
CYLINDERS = [
    ((0, 1, 2, 3, -2), [1.0], [(2.25, 1, 0), VACUUM], [1e-2, 1e-6, 1e-11, 1e-15, 1e-22]),
    ((1, 3, -2), [0.7, 1.0], [(2.25, 1, 0.2), (1.7, 1.3, -0.1), VACUUM], [1e-3, 1e-9, 1e-16]),
    ((0, 2, -3), [1.0], [(2.25, 1, 0.1), (1.3, 1.1, 0.3)], [1e-3, 1e-10, 1e-20]),  # a chiral host
]


def oblique(host):
    e, u, k = host
    n = (e * u) ** 0.5
    return 0.5 * min(abs(n - k), abs(n + k))


def jobs():
    out = []
    for degrees, rel, mats, sizes in SPHERES:
        for l in degrees:
            for x in sizes:
                out.append(("sphere", l, [r * x for r in rel], mats, 0.0))
    for orders, rel, mats, sizes in CYLINDERS:
        for m in orders:
            for x in sizes:
                out.append(("cylinder", m, [r * x for r in rel], mats, oblique(mats[-1])))
    return out


def solve(job):
    kind, order, sizes, mats, kz = job
    digits = 40 + int((4 * abs(order) + 6) * -math.log10(min(sizes)) + 1)
    a = block(kind, order, sizes, mats, kz, 1, digits)
    b = block(kind, order, sizes, mats, kz, 1, digits + 20)
    size = max(abs(v) for row in b for v in row)
    if size ** 2 < mp.mpf("1e-280"):
        return None
    for i in range(2):
        for j in range(2):
            assert abs(mp.re(a[i][j] - b[i][j])) <= 1e-25 * size ** 2, job
            assert abs(mp.im(a[i][j] - b[i][j])) <= 1e-25 * size, job
    head = (["sphere", str(order), str(len(sizes))] if kind == "sphere" else
            ["cylinder", repr(float(kz)), str(order), "1.0", str(len(sizes))])
    return " ".join(head + [repr(float(x)) for x in sizes] + numbers(mats) +
                    [p for row in b for v in row for p in parts(v)])


def main():
    rows = [r for r in pool_map(solve, jobs()) if r is not None]
    write_table("mie_lossless.txt", "made by make_mie_lossless.py: sphere l N x... materials T00 T01 T10 T11 | "
                "cylinder kz m k0 N r... materials T00 T01 T10 T11", rows)


if __name__ == "__main__":
    main()
