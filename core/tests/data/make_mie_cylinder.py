#!/usr/bin/env python3
"""Helicity blocks of layered chiral cylinders over the regimes of the
cylinder T-matrix, for tests/test_mie_cyl.py.

Writes mie_cylinder.txt beside this script: normal, oblique and grazing
incidence (kz within 1e-3 of the host's wavenumber, in vacuum and in a
dielectric host), an evanescent host (kz beyond its wavenumber), a
magnetic shell, chiral cores and shells, a double-negative host, small
radii at high orders and large radii (size parameters 40 to 90, to order
100), each at several orders of one kz, the highest the order range that a
test's T-matrix takes at that kz.

The blocks come from the field matching of make_mie_magnetic.py (one
linear system per incident helicity, at 40 and at 60 digits, which must
agree to 1e-25 of the block), from the double inputs as written.

Each line: kind kz m k0 N r_1 ... r_N, then N + 1 materials (epsilon, mu,
kappa, re im each), then T00 T01 T10 T11 (re im each), T[i][j] the
outgoing helicity i from the incident helicity j.

Run: python3 make_mie_cylinder.py   (a few minutes; needs mpmath)
"""

from make_mie_magnetic import numbers, settled
from tablegen import parts, pool_map, write_table

VACUUM = (1, 1, 0)
HOST = (1.77, 1, 0)                            # a dielectric host, k0 sqrt(1.77)
ABSORBING = (2.25 + 0.1j, 1, 0)
MAGNETIC = (1.8 + 0.05j, 2.0 + 0.1j, 0)
CHIRAL = (2.5 + 0.05j, 1.2, 0.3)
DNG_HOST = (-1.2 + 0.05j, -1.3 + 0.05j, 0)

# (kind, kz, orders, k0, radii, materials innermost first)
CASES = [
    ("normal", 0.0, (0, 1, -5, 8), 1.0, [1.3], [ABSORBING, VACUUM]),
    ("oblique", 0.6, (0, -1, 4, -8), 1.0, [1.3], [ABSORBING, VACUUM]),
    ("grazing", 0.999, (0, 1, -2, 7, -10), 1.0, [1.3], [ABSORBING, VACUUM]),
    ("grazing", -0.999 * 1.77 ** 0.5, (0, 2, -3, 8), 1.0, [1.1], [(4.0 + 0.2j, 1, 0), HOST]),
    ("evanescent", 1.3, (0, 1, -4, 8), 1.0, [1.0], [(4.0 + 0.1j, 1, 0), VACUUM]),
    ("magnetic", 0.4, (0, -2, 3, 8), 1.0, [0.8, 1.5], [(2.25, 1, 0), MAGNETIC, VACUUM]),
    ("chiral", 0.3, (0, 1, -3, 8), 1.0, [1.2], [CHIRAL, VACUUM]),
    ("chiral", -0.5, (0, 2, -4, 8), 1.0, [0.6, 1.1], [(2.5, 1.2, 0), (1.8 + 0.1j, 0.9, -0.3), HOST]),
    ("double_negative", 0.3, (0, 1, -3, 6), 1.0, [1.0], [(2.25, 1, 0), DNG_HOST]),
    ("small", 0.2, (0, 3, -9, 20), 1.0, [0.3], [ABSORBING, VACUUM]),
    ("large", 0.5, (0, 12, -47, 90, 100), 1.0, [60.0], [(2.25 + 0.02j, 1, 0), VACUUM]),
    ("large", 0.2, (0, 1, -10, 30, 55, 60), 1.0, [40.0], [(1.7, 1, 0), VACUUM]),
    ("large", 0.0, (0, 5, -25, 40), 2.0, [10.0, 20.0], [(1.5, 1, 0), (2.0 + 0.01j, 1, 0), VACUUM]),
]


def row(job):
    kind, kz, m, k0, radii, materials = job
    t = settled("cylinder", m, radii, materials, kz, k0)
    return " ".join([kind, repr(float(kz)), str(m), repr(float(k0)), str(len(radii))] + [repr(float(r)) for r in radii] +
                    numbers(materials) + [p for line in t for v in line for p in parts(v)])


def main():
    jobs = [(kind, kz, m, k0, radii, materials) for kind, kz, orders, k0, radii, materials in CASES for m in orders]
    write_table("mie_cylinder.txt", "made by make_mie_cylinder.py: kind kz m k0 N r... materials T00 T01 T10 T11",
                pool_map(row, jobs))


if __name__ == "__main__":
    main()
