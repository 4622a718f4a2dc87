#!/usr/bin/env python3
"""Helicity blocks of layered spheres with a shell near its light line (a
helicity index n -+ kappa near 0: epsilon or mu near 0, kappa near n), for
tests/test_mie_light_line.py.

Writes mie_light_line.txt beside this script. Each block is the field
matching of make_mie_magnetic.py (both helicities' tangential fields at every
boundary, one linear system), its precision raised until two levels 30
digits apart agree to 1e-22 in every real and imaginary part (or 1e-40 of
the block where a part is that small): the shell's waves x j_l and x h_l of
an argument 1e-70 need the digits its columns lose to each other. The index s
of a case is that of the shell's vanishing helicity: epsilon = s^2 (mu = 1,
or s^2 times a phase for a lossy shell), mu = s^2 (epsilon = 2), or kappa =
n - s (s from 1e-12, where the doubles' kappa still resolves it, and 0); s =
0.07 lies just off the line (the ordinary bases), 0.06 just on it. A lossless
shell exactly on its line (kappa = n = 1.5) takes the block at s = 1e-60,
which the one at 1e-50 must meet to 1e-30 of the block: the block is
analytic in s there and its limit is reached; the lossy one's kappa = n as
doubles leaves s of the rounding of n.

Lines as make_mie_magnetic.py writes them, the case in the kind:
"sphere.<case>" l N x_1 ... x_N, N + 1 materials (epsilon, mu, kappa, re im
each), then T00 T01 T10 T11 (re im each).

Run: python3 make_mie_light_line.py   (a few minutes on 4 processes; mpmath)
"""
import cmath
import math

import mpmath as mp

from make_mie_magnetic import block
from tablegen import parts, pool_map, write_table

INDICES = [0.07, 0.06, 1e-2, 1e-3, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, 1e-16, 1e-24, 1e-40, 1e-70]
# kappa = n - s resolves s down to the doubles' spacing at n, and 0
CHIRAL_INDICES = INDICES[:9] + [0.0]
LOW = [1, 2, 3, 5, 8, 13, 20]
EVERY = list(range(1, 21)) + [40, 64]
CORE, VACUUM = (4, 1, 0), (1, 1, 0)
LOSSY_CHIRAL = complex(2.25, 0.3)


def enz(s, phase=1):
    return (s * s * phase, 1, 0)


def cases():
    """name -> (degrees, sizes, material of s, innermost first, host last)."""
    n = cmath.sqrt(LOSSY_CHIRAL)
    return {
        "enz": (EVERY, [0.6, 1.0], lambda s: [CORE, enz(s), VACUUM]),
        "enz_thin": (LOW, [0.95, 1.0], lambda s: [CORE, enz(s), VACUUM]),
        "enz_thick": (LOW, [0.1, 2.0], lambda s: [CORE, enz(s), VACUUM]),
        "enz_lossy": (LOW, [0.6, 1.0], lambda s: [(4 + 0.5j, 1, 0), enz(s, complex(0.6, 0.8)), VACUUM]),
        "mnz": (LOW, [0.6, 1.0], lambda s: [CORE, (2, s * s, 0), VACUUM]),
        "chiral": (EVERY, [0.6, 1.0], lambda s: [CORE, (2.25, 1, 1.5 - s), VACUUM]),
        "chiral_lossy": (LOW, [0.6, 1.0], lambda s: [CORE, (LOSSY_CHIRAL, 1, n - s), (2.25, 1, 0)]),
        "inner_of_three": (LOW, [0.4, 0.7, 1.0, 1.3], lambda s: [CORE, enz(s), (2, 1, 0), (1.5, 1.2, 0.1), VACUUM]),
        "middle_of_three": (LOW, [0.4, 0.7, 1.0, 1.3], lambda s: [CORE, (2, 1, 0.3), enz(s), (1.5, 1, 0), VACUUM]),
        "large": ([1, 20, 40, 60, 80, 100, 128], [20.0, 40.0], lambda s: [CORE, enz(s), VACUUM]),
    }


def close(a, b, rtol, scale):
    return all(abs(p - q) <= rtol * abs(q) + 1e-40 * scale
               for u, v in zip(a, b) for p, q in ((mp.re(u), mp.re(v)), (mp.im(u), mp.im(v))))


def flat(t):
    return [t[0][0], t[0][1], t[1][0], t[1][1]]


def settled(l, sizes, materials, s):
    dps = 40 + 3 * max(0, -math.floor(math.log10(max(s, 1e-17))))
    while True:
        try:
            a, b = (flat(block("sphere", l, sizes, materials, dps=d)) for d in (dps, dps + 30))
            if close(a, b, 1e-22, max(abs(v) for v in b)):
                return b
        except ZeroDivisionError:  # too few digits for the shell's columns
            pass
        dps *= 2
        assert dps < 4000, (l, sizes, s)


def job(args):
    name, l, s = args
    _, sizes, media = cases()[name]
    if s > 0 or name != "chiral":
        return settled(l, sizes, media(s), s)
    # exactly on the line: the limit of the block at s -> 0 (kappa in mpmath, not rounded)
    with mp.workdps(60):
        at = [settled(l, sizes, media(mp.mpf(10) ** -e), 10.0 ** -e) for e in (50, 60)]
    assert max(abs(u - v) for u, v in zip(*at)) <= 1e-30 * max(abs(v) for v in at[1]), (name, l)
    return at[1]


def numbers(materials):
    return [p for m in materials for v in m for p in parts(mp.mpc(complex(v)))]


def main():
    jobs = []
    for name, (degrees, _, _) in cases().items():
        indices = CHIRAL_INDICES if name.startswith("chiral") else INDICES
        jobs += [(name, l, s) for s in indices for l in degrees]
    results = pool_map(job, jobs, processes=4, chunksize=4)
    rows = []
    for (name, l, s), t in zip(jobs, results):
        _, sizes, media = cases()[name]
        rows.append(" ".join([f"sphere.{name}", str(l), str(len(sizes))] + [repr(float(x)) for x in sizes] +
                             numbers(media(s)) + [p for v in t for p in parts(v)]))
    write_table("mie_light_line.txt", "made by make_mie_light_line.py: sphere.<case> l N x... materials "
                "T00 T01 T10 T11", rows)


if __name__ == "__main__":
    main()
