#!/usr/bin/env python3
"""Helicity blocks and their tangents of spheres with a shell near its light
line of every thickness, for tests/test_mie_light_line.py.

Writes mie_light_shells.txt beside this script. A shell near its light line
(a helicity index n -+ kappa near 0: epsilon or mu near 0, or kappa near n)
is taken here thin and thick: a shell of epsilon or mu 1e-6, 1e-8 or 1e-12
around a core of epsilon 2.25 and size 0.02, 63.99 to 10^4 times the core
(and one of epsilon 1e-6, 100 times its core, where its index times its
size passes 1), a chiral shell (epsilon 1.44, so n = 1.2, kappa = n - nu,
nu 1e-9, 1e-12 and 0) around a core of epsilon 2.25 and size 1 whose other
helicity (index 2.4) has 2.4 x from 3.8 to 7.9 (and 8.4 and 19.2, beyond
what its light-line path takes, at nu 1e-6 and 1e-9), a 5 nm glass core in a
400 nm coat of epsilon 1e-6 + 1e-7i at a wavelength of 1 um, and a shell
10^4 times its core at the degrees where the core's outgoing waves leave
the range of doubles.

Each block is the field matching of make_mie_magnetic.py (one linear
system for the tangential fields of both helicities at every boundary),
from the double inputs as written, its precision raised until two levels
30 digits apart agree to 1e-22 in every part (or 1e-40 of the block). The
tangent is the derivative of the block along one direction of every input
(the sizes and each material's epsilon, mu and kappa, written on the row),
a central difference of step 10^(-dps/3) at two precisions (from the
block's, raised by half) that agree to 1e-20 of its largest entry. On the
line itself (epsilon or mu 0, kappa = n) the value is the block's limit,
that at 1e-100 (epsilon, mu) or kappa = n - 1e-60 (n in mpmath, not
rounded), which the one a factor 1e-10 farther must meet to 1e-30; the
difference's steps leave the line. (epsilon or mu 0 itself the module
refuses as a material.)

Lines: "sphere.<case>" l N x_1 ... x_N, N + 1 materials (epsilon, mu,
kappa, re im each), the tangent (dx_1 ... dx_N, then each material's
depsilon, dmu, dkappa, re im each), then T00 T01 T10 T11 and dT00 dT01
dT10 dT11 (re im each).

Run: python3 make_mie_light_shells.py   (mpmath; some minutes on 4 processes)
"""
import cmath
import math

import mpmath as mp

from make_mie_magnetic import block
from tablegen import parts, pool_map, write_table

DEGREES = [1, 2, 3, 5, 8, 13, 20, 30, 40]
CORE = (2.25, 1, 0)
VACUUM = (1, 1, 0)
# (name, shell material of the index s) of the near-zero shells
NEAR_ZERO = [("enz", lambda s: (s, 1, 0)), ("mnz", lambda s: (2, s, 0))]
NEAR_ZERO_VALUES = [1e-6, 1e-8, 1e-12]
LOSSY = complex(1e-6, 1e-7)
RATIOS = [63.99, 64.01, 100.0, 1e3, 1e4]
CHIRAL_SIZES = [1.58, 1.66, 1.67, 2.5, 3.3]
CHIRAL_NU = [1e-9, 1e-12, 0.0]
CHIRAL_THICK = [3.5, 8.0]
WAVELENGTH_NM = 1000.0


def tangent(n):
    """The direction of every input for N = n boundaries: fixed numbers of
    order one, sizes (relative to themselves) and materials."""
    ds = [0.3 - 0.7 * k / n for k in range(n)]
    dm = [(complex(0.2 - 0.1 * k, 0.1 + 0.05 * k), complex(-0.15 + 0.1 * k, 0.2), complex(0.1, -0.05 * (k + 1)))
          for k in range(n + 1)]
    return ds, dm


def cases():
    """(name, l, sizes, materials, limit) of every row: limit names the
    input whose 0 is reached as a limit ("s" of a shell's epsilon or mu,
    "nu" of kappa = n), else None."""
    out = []
    for name, shell in NEAR_ZERO:
        for s in NEAR_ZERO_VALUES + ([LOSSY] if name == "enz" else []):
            for r in RATIOS:
                for l in DEGREES:
                    out.append((f"{name}_{r:g}", l, [0.02, 0.02 * r], [CORE, shell(s), VACUUM], None))
    # a shell 100 times its core whose index times its size is about 1
    # (epsilon 1e-6: index 1e-3), where a thick one leaves the light line
    for x in (990.0, 1010.0):
        for l in (1, 2, 5, 13):
            out.append((f"enz_x{x:g}", l, [10.0, x], [CORE, (1e-6, 1, 0), VACUUM], None))
    for x in CHIRAL_SIZES:
        for nu in CHIRAL_NU:
            for l in DEGREES:
                out.append((f"chiral_{x:g}", l, [1.0, x], [CORE, (1.44, 1, 1.2 - nu), VACUUM], "nu" if nu == 0 else None))
    # thicker than the light-line path takes: the ordinary bases
    for x in CHIRAL_THICK:
        for nu in (1e-6, 1e-9):
            for l in (1, 3, 10, 20):
                out.append((f"thick_chiral_{x:g}", l, [1.0, x], [CORE, (1.44, 1, 1.2 - nu), VACUUM], None))
    coat = [2 * math.pi * r / WAVELENGTH_NM for r in (5.0, 405.0)]
    for l in DEGREES:
        out.append(("coat", l, coat, [CORE, (LOSSY, 1, 0), VACUUM], None))
    for l in (40, 60, 80, 100, 128):
        out.append(("enz_deep", l, [1e-3, 10.0], [CORE, (1e-6, 1, 0), VACUUM], None))
    return out


def materials_mp(materials, limit):
    """The materials in mpmath, as the doubles written; on a chiral shell's
    line kappa = n - 1e-60 (n in mpmath)."""
    out = []
    for e, u, k in materials:
        e, u, k = mp.mpc(e), mp.mpc(u), mp.mpc(k)
        if limit == "nu" and k != 0:
            k = mp.sqrt(e) * mp.sqrt(u) - mp.mpf(10) ** -60
        out.append((e, u, k))
    return out


def flat(t):
    return [t[0][0], t[0][1], t[1][0], t[1][1]]


def close(a, b, rtol, scale):
    return all(abs(p - q) <= rtol * abs(q) + 1e-40 * scale
               for u, v in zip(a, b) for p, q in ((mp.re(u), mp.re(v)), (mp.im(u), mp.im(v))))


def start(l, sizes, materials):
    """A first precision: the digits the shell's columns lose to each
    other (its index s) and the core's outgoing waves at high degrees."""
    s = min(abs(cmath.sqrt(e) * cmath.sqrt(u) + sg * k) for e, u, k in materials for sg in (-1, 1))
    lost = max(0, -math.floor(math.log10(max(s, 1e-17))))
    core = l * max(0.0, math.log10(max(1.0, l / (1.5 * sizes[0]))))
    return 40 + 3 * lost + int(core)


def at(l, sizes, mats, dps):
    return flat(block("sphere", l, [mp.mpf(x) for x in sizes], mats, dps=dps))


def value(l, sizes, materials, limit, dps):
    """The block at dps, its limit on the line."""
    with mp.workdps(dps):
        if limit != "s":
            return at(l, sizes, materials_mp(materials, limit), dps)
        got = []
        for e in (100, 110):
            tiny = mp.mpf(10) ** -e
            mats = [tuple(tiny if (v == 0 and k < 2) else mp.mpc(v) for k, v in enumerate(m)) for m in materials]
            got.append(at(l, sizes, mats, dps))
        assert max(abs(p - q) for p, q in zip(*got)) <= 1e-30 * max(abs(v) for v in got[1]), (l, sizes)
        return got[1]


def derivative(l, sizes, materials, limit, dps):
    ds, dm = tangent(len(sizes))
    with mp.workdps(dps):
        h = mp.mpf(10) ** (-dps // 3)
        base = materials_mp(materials, limit)
        t = []
        for sg in (h, -h):
            mats = [tuple(v + sg * mp.mpc(d) for v, d in zip(a, b)) for a, b in zip(base, dm)]
            t.append(at(l, [mp.mpf(x) + sg * mp.mpf(d) * mp.mpf(x) for x, d in zip(sizes, ds)], mats, dps))
        return [(p - q) / (2 * h) for p, q in zip(*t)]


def settled(f, dps, what):
    while True:
        try:
            a, b = f(dps), f(dps + 30)
            if close(a, b, 1e-22, max(abs(v) for v in b)):
                return b
        except ZeroDivisionError:  # too few digits for the shell's columns
            pass
        dps *= 2
        assert dps < 6000, what


def settled_tangent(f, dps, what):
    a = f(dps)
    while True:
        b = f(dps * 3 // 2)
        scale = max(abs(v) for v in b)
        if max(abs(p - q) for p, q in zip(a, b)) <= 1e-20 * scale:
            return b
        a, dps = b, dps * 3 // 2
        assert dps < 6000, what


def job(case):
    name, l, sizes, materials, limit = case
    dps = start(l, sizes, materials)
    t = settled(lambda d: value(l, sizes, materials, limit, d), dps, case)
    dt = settled_tangent(lambda d: derivative(l, sizes, materials, limit, d), dps + 30, case)
    return t, dt


def numbers(materials):
    return [p for m in materials for v in m for p in parts(mp.mpc(complex(v)))]


def main():
    jobs = cases()
    results = pool_map(job, jobs, processes=4, chunksize=2)
    rows = []
    for (name, l, sizes, materials, limit), (t, dt) in zip(jobs, results):
        ds, dm = tangent(len(sizes))
        mats = [tuple(complex(v) for v in m) for m in materials]
        rows.append(" ".join([f"sphere.{name}", str(l), str(len(sizes))] + [repr(float(x)) for x in sizes] +
                             numbers(mats) + [repr(d * x) for d, x in zip(ds, sizes)] + numbers(dm) +
                             [p for v in t + dt for p in parts(v)]))
    write_table("mie_light_shells.txt", "made by make_mie_light_shells.py: sphere.<case> l N x... materials "
                "tangent(x... materials) T00 T01 T10 T11 dT00 dT01 dT10 dT11", rows)


if __name__ == "__main__":
    main()
