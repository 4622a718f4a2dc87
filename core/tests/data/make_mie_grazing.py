#!/usr/bin/env python3
"""Helicity blocks of cylinders at grazing incidence, every order 0 ... 128,
for tests/test_mie_cyl.py.

Writes mie_grazing.txt beside this script: a wire of epsilon -100 + 10i in
vacuum and a dielectric core in a chiral host with kappa > n (n = 1, kappa
= 1.3: helicity 0 has k = -0.3), radius 30, at kz = |k| (1 - 1e-7) and |k|
(1 - 1e-9) of the host's grazing helicity. There |H(1)_m(x)| of that
helicity passes the largest double from the order 40 to 80 on; in the
chiral host the other helicity carries a block of order 0.03.

The blocks come from the field matching of make_mie_magnetic.py at two
precisions that agree to 1e-25 of the block, from the double inputs as
written. That one linear system for all amplitudes leaves a block of 1e-n
(the wire's) to n digits less: the precision starts at 40 digits plus
those of the block of the order below and is raised by half until the two
agree. A block whose largest entry lies below the smallest normal double
is written as zeros, as the module returns it; past the first block below
2^-1086 the wire's fall further with the order (as J_m / H(1)_m of the
host, by (x/2)^2 / (m (m + 1)) an order) and are written as zeros.

Each line as in mie_cylinder.txt: kind kz m k0 N r_1 ... r_N, then N + 1
materials (epsilon, mu, kappa, re im each), then T00 T01 T10 T11 (re im
each), T[i][j] the outgoing helicity i from the incident helicity j.

Run: python3 make_mie_grazing.py [kind ...]   (needs mpmath; the chiral host
alone, `python3 make_mie_grazing.py chiral_host`, takes minutes; the wire's
orders near the underflow need 200 to 500 digits and take hours)
"""
import sys

import mpmath as mp

from make_mie_magnetic import block, numbers
from tablegen import parts, pool_map, write_table

WIRE = [(-100 + 10j, 1, 0), (1, 1, 0)]
CHIRAL_HOST = [(2.0, 1, 0), (1, 1, 1.3)]
SMALLEST = mp.mpf(2) ** -1022

# (kind, |k| of the grazing helicity, materials)
CASES = [("wire", 1.0, WIRE), ("chiral_host", 0.3, CHIRAL_HOST)]
DELTAS = (1e-7, 1e-9)


def settled(m, materials, kz, digits):
    """The block at a precision that starts from `digits` more than 40."""
    dps = 40 + digits
    a = block("cylinder", m, [30.0], materials, kz, 1.0, dps)
    while True:
        t = block("cylinder", m, [30.0], materials, kz, 1.0, dps * 3 // 2)
        scale = max(abs(v) for line in t for v in line)
        if max(abs(a[i][j] - t[i][j]) for i in range(2) for j in range(2)) <= 1e-25 * scale:
            return t, scale
        a, dps = t, dps * 3 // 2
        assert dps < 3000, (kz, m)


def line(kind, kz, m, materials, t):
    return " ".join([kind, repr(float(kz)), str(m), "1.0", "1", "30.0"] + numbers(materials) +
                    [p for row in t for v in row for p in parts(v)])


ZERO = [[mp.mpc(0)] * 2] * 2


def rows(job):
    """The lines of one case and kz: every order, or (orders=None) the
    wire's orders in turn until its blocks fall past 2^-1086."""
    kind, kz, materials, orders = job
    out, digits = [], 0
    for m in orders or range(129):
        if digits is None:
            out.append(line(kind, kz, m, materials, ZERO))
            continue
        t, scale = settled(m, materials, kz, digits)
        out.append(line(kind, kz, m, materials, t if scale >= SMALLEST else ZERO))
        if orders is None:
            digits = None if scale < SMALLEST * mp.mpf(2) ** -64 else int(-mp.log10(min(scale, 1)))
    return out


def main(kinds):
    jobs = []
    for kind, k, materials in CASES:
        if kind not in kinds:
            continue
        for d in DELTAS:
            # the chiral host's blocks stay near 1: one job an order
            jobs += [(kind, k * (1 - d), materials, None)] if kind == "wire" else \
                [(kind, k * (1 - d), materials, [m]) for m in range(129)]
    write_table("mie_grazing.txt", "made by make_mie_grazing.py: kind kz m k0 N r... materials T00 T01 T10 T11",
                [r for part in pool_map(rows, jobs, processes=6, chunksize=1) for r in part])


if __name__ == "__main__":
    main(sys.argv[1:] or [kind for kind, _, _ in CASES])
