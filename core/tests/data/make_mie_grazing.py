#!/usr/bin/env python3
"""Helicity blocks of cylinders at grazing incidence, every order 0 ... 128,
for tests/test_mie_cyl.py.

Writes mie_grazing.txt beside this script: a wire of epsilon -100 + 10i in
vacuum and a dielectric core in a chiral host with kappa > n (n = 1, kappa
= 1.3: helicity 0 has k = -0.3), radius 30, at kz = |k| (1 - 1e-7) and |k|
(1 - 1e-9) of the host's grazing helicity. There |H(1)_m(x)| of that
helicity passes the largest double from the order 40 to 80 on; in the
chiral host the other helicity carries a block of order 0.03.

The blocks come from the field matching of make_mie_magnetic.py (40 and 60
digits, agreeing to 1e-25 of the block), from the double inputs as written;
a block whose largest entry lies below the smallest normal double is
written as zeros, as the module returns it.

Each line as in mie_cylinder.txt: kind kz m k0 N r_1 ... r_N, then N + 1
materials (epsilon, mu, kappa, re im each), then T00 T01 T10 T11 (re im
each), T[i][j] the outgoing helicity i from the incident helicity j.

Run: python3 make_mie_grazing.py   (a few minutes; needs mpmath)
"""
import mpmath as mp

from make_mie_magnetic import numbers, settled
from tablegen import parts, pool_map, write_table

WIRE = [(-100 + 10j, 1, 0), (1, 1, 0)]
CHIRAL_HOST = [(2.0, 1, 0), (1, 1, 1.3)]
SMALLEST = mp.mpf(2) ** -1022

# (kind, |k| of the grazing helicity, materials)
CASES = [("wire", 1.0, WIRE), ("chiral_host", 0.3, CHIRAL_HOST)]
DELTAS = (1e-7, 1e-9)


def row(job):
    kind, kz, m, materials = job
    t = settled("cylinder", m, [30.0], materials, kz, 1.0)
    if max(abs(v) for line in t for v in line) < SMALLEST:
        t = [[mp.mpc(0)] * 2] * 2
    return " ".join([kind, repr(float(kz)), str(m), "1.0", "1", "30.0"] + numbers(materials) +
                    [p for line in t for v in line for p in parts(v)])


def main():
    jobs = [(kind, k * (1 - d), m, materials) for kind, k, materials in CASES for d in DELTAS for m in range(129)]
    write_table("mie_grazing.txt", "made by make_mie_grazing.py: kind kz m k0 N r... materials T00 T01 T10 T11",
                pool_map(row, jobs))


if __name__ == "__main__":
    main()
