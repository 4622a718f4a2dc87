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
the n of the host's J_m / H(1)_m, the size of the wire's block, and is
raised by half until the two agree. A block whose largest entry lies below the smallest normal double
is written as zeros, as the module returns it; past the first block below
2^-1086 the wire's fall further with the order (as J_m / H(1)_m of the
host, by (x/2)^2 / (m (m + 1)) an order) and are written as zeros.

Each line as in mie_cylinder.txt: kind kz m k0 N r_1 ... r_N, then N + 1
materials (epsilon, mu, kappa, re im each), then T00 T01 T10 T11 (re im
each), T[i][j] the outgoing helicity i from the incident helicity j, and
last how far the block moves at most, relative to its norm, when the radius
is the next double above 30 or a nonzero part of the core's epsilon the next
double away from zero (0 for a block written as zeros): the module rounds
the core's wavenumber and every k_rho r once, and a block of high order
follows their last bits by hundreds of ulps. The host's k_rho needs no
rounding of its difference (k - kz is exact), so kz is not moved.

Run: python3 make_mie_grazing.py   (needs mpmath; six minutes on six
processes. `python3 make_mie_grazing.py chiral_host` writes the table of
that kind alone.)

`python3 make_mie_grazing.py shell_cutoff` writes mie_shell_cutoff.txt in
the same format: a core of epsilon 4 (radius 0.8) in a shell of epsilon 2.25
(radius 1.3), in a host of epsilon 2.56 at kz = 1.5 (1 - delta), delta =
1e-3 ... 1e-8, and in vacuum at kz = 1.4985, k0 = 1, near the shell's
cutoff kz = 1.5: there the shell's H(1)_m passes 2^450 at its inner radius
from the orders 30 to 70 on. Orders 0 to 128 in steps; moved is the largest
change of the block when a radius is the next double above or a material's
epsilon the next double away from zero (kz is not moved: k^2 - kz^2 is
formed exactly). Two minutes on six processes.

`python3 make_mie_grazing.py tangents` writes mie_grazing_tangents.txt: a
metal core (epsilon -2 + 0.5i) in a glass shell (2.25), radii (0.5, 1) x,
x = 0.01 and 1, in vacuum and in glass (1.69) at kz = k (1 - delta) of the
host, delta = 3e-2 ... 1e-6, orders 0 to 20: the derivative of the block
along a tangent of every input ("all") and along the host's impedance alone
(epsilon by 1.69 and mu by -1: "impedance"), as central differences of the
field matching of the double inputs as written, step 10^(-dps/3) at two
precisions (from 60 digits, raised by half) that agree to 1e-20 of the
largest entry (a block of 1e-156 takes the digits it loses in the matching). Each line: kind
kz m k0 N r_1 ... r_N, the materials, then the tangent (kz, k0, r_1 ... r_N,
the materials' epsilon, mu and kappa, re im each), then dT00 dT01 dT10 dT11
(re im each). A minute on six processes.
"""
import math
import sys

import mpmath as mp

from make_mie_magnetic import block, numbers
from tablegen import parts, pool_map, write_table

WIRE = [(-100 + 10j, 1, 0), (1, 1, 0)]
CHIRAL_HOST = [(2.0, 1, 0), (1, 1, 1.3)]
SMALLEST = mp.mpf(2) ** -1022
ULP_ABOVE = math.nextafter(30.0, math.inf)

# (kind, |k| of the grazing helicity, materials)
CASES = [("wire", 1.0, WIRE), ("chiral_host", 0.3, CHIRAL_HOST)]
DELTAS = (1e-7, 1e-9)


def nudged(materials):
    """The core's epsilon moved by one ulp, each nonzero part in turn."""
    (e, mu, kappa), rest = materials[0], materials[1:]
    e = complex(e)
    up = lambda v: math.nextafter(v, math.copysign(math.inf, v))
    return [[(z, mu, kappa)] + rest for z, part in ((complex(up(e.real), e.imag), e.real),
                                                     (complex(e.real, up(e.imag)), e.imag)) if part]


def settled(m, materials, kz, digits):
    """The block at a precision that starts from `digits` more than 40, its
    largest entry, and how far one ulp of the radius or of the core's
    epsilon moves it at most (relative to its norm): the condition that the
    doubles the module rounds to leave."""
    dps = 40 + digits
    a = block("cylinder", m, [30.0], materials, kz, 1.0, dps)
    while True:
        t = block("cylinder", m, [30.0], materials, kz, 1.0, dps * 3 // 2)
        scale = max(abs(v) for line in t for v in line)
        if max(abs(a[i][j] - t[i][j]) for i in range(2) for j in range(2)) <= 1e-25 * scale:
            break
        a, dps = t, dps * 3 // 2
        assert dps < 3000, (kz, m)
    norm = lambda b: mp.sqrt(sum(abs(v) ** 2 for line in b for v in line))
    others = [block("cylinder", m, [ULP_ABOVE], materials, kz, 1.0, dps * 3 // 2)] + \
        [block("cylinder", m, [30.0], mats, kz, 1.0, dps * 3 // 2) for mats in nudged(materials)]
    return t, scale, max(norm([[u[i][j] - t[i][j] for j in range(2)] for i in range(2)]) for u in others) / norm(t)


def line(kind, kz, m, materials, t, moved):
    return " ".join([kind, repr(float(kz)), str(m), "1.0", "1", "30.0"] + numbers(materials) +
                    [p for row in t for v in row for p in parts(v)] + [repr(float(moved))])


ZERO = [[mp.mpc(0)] * 2] * 2
FLOOR = SMALLEST * mp.mpf(2) ** -64  # 2^-1086: past the first block below it, zeros


def host_ratio(m, kz):
    """|J_m(x) / H(1)_m(x)| of the wire's host at x = k_rho r: the size of
    its block, for the precision to start from."""
    with mp.workdps(60):
        x = mp.sqrt(1 - mp.mpf(kz) ** 2) * 30
        return abs(mp.besselj(m, x) / (mp.besselj(m, x) + 1j * mp.bessely(m, x)))


def order(job):
    return settled(*job)


def main(kinds):
    jobs, cases = [], []
    for kind, k, materials in CASES:
        if kind not in kinds:
            continue
        for d in DELTAS:
            kz = k * (1 - d)
            # the wire's orders whose block may still lie above 2^-1086 (with
            # room for the core's factor), each from the digits of its size;
            # the rest are zeros
            sizes = {m: host_ratio(m, kz) if kind == "wire" else 1 for m in range(129)}
            orders = [m for m, r in sizes.items() if r > FLOOR * mp.mpf(10) ** -30]
            cases.append((kind, kz, materials, orders))
            jobs += [(m, materials, kz, max(0, int(-mp.log10(min(sizes[m], 1))))) for m in orders]
    blocks = iter(pool_map(order, jobs, processes=6, chunksize=1))
    out = []
    for kind, kz, materials, orders in cases:
        below = False
        for m in range(129):
            if m in orders:
                t, scale, moved = next(blocks)
            if below or m not in orders:
                assert below, (kind, kz, m)
                out.append(line(kind, kz, m, materials, ZERO, 0))
                continue
            out.append(line(kind, kz, m, materials, *((t, moved) if scale >= SMALLEST else (ZERO, 0))))
            below = kind == "wire" and scale < FLOOR
    write_table("mie_grazing.txt", "made by make_mie_grazing.py: kind kz m k0 N r... materials T00 T01 T10 T11 moved", out)


SHELL_RADII = [0.8, 1.3]
SHELL_CASES = [("shell_cutoff", 1.5 * (1 - d), [(4, 1, 0), (2.25, 1, 0), (2.56, 1, 0)])
               for d in (1e-3, 1e-4, 1e-5, 1e-7, 1e-8)] + \
              [("shell_cutoff_vacuum", 1.4985, [(4, 1, 0), (2.25, 1, 0), (1, 1, 0)])]
SHELL_ORDERS = [0, 1, 2, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 128]


def shell_block(job):
    """A shell-cutoff block at two precisions that agree to 1e-25, its
    largest entry and how far the nudged inputs move it."""
    m, materials, kz = job
    dps = 60
    a = block("cylinder", m, SHELL_RADII, materials, kz, 1.0, dps)
    while True:
        t = block("cylinder", m, SHELL_RADII, materials, kz, 1.0, dps * 3 // 2)
        scale = max(abs(v) for line in t for v in line)
        if max(abs(a[i][j] - t[i][j]) for i in range(2) for j in range(2)) <= 1e-25 * scale:
            break
        a, dps = t, dps * 3 // 2
        assert dps < 3000, (kz, m)
    if scale < SMALLEST:
        return ZERO, scale, 0
    up = lambda v: math.nextafter(v, math.copysign(math.inf, v))
    others = [block("cylinder", m, [up(r) if i == k else r for i, r in enumerate(SHELL_RADII)], materials, kz, 1.0,
                    dps * 3 // 2) for k in range(len(SHELL_RADII))]
    others += [block("cylinder", m, SHELL_RADII, [(up(e), mu, kappa) if i == k else (e, mu, kappa)
                                                  for i, (e, mu, kappa) in enumerate(materials)], kz, 1.0, dps * 3 // 2)
               for k in range(len(materials))]
    norm = lambda b: mp.sqrt(sum(abs(v) ** 2 for line in b for v in line))
    return t, scale, max(norm([[u[i][j] - t[i][j] for j in range(2)] for i in range(2)]) for u in others) / norm(t)


def shell_cutoff():
    jobs = [(m, materials, kz) for _, kz, materials in SHELL_CASES for m in SHELL_ORDERS]
    blocks = iter(pool_map(shell_block, jobs, processes=6, chunksize=1))
    out = []
    for kind, kz, materials in SHELL_CASES:
        for m in SHELL_ORDERS:
            t, _, moved = next(blocks)
            out.append(" ".join([kind, repr(float(kz)), str(m), "1.0", "2"] + [repr(r) for r in SHELL_RADII] +
                                numbers(materials) + [p for row in t for v in row for p in parts(v)] +
                                [repr(float(moved))]))
    write_table("mie_shell_cutoff.txt", "made by make_mie_grazing.py shell_cutoff: kind kz m k0 N r... materials "
                "T00 T01 T10 T11 moved", out)


TANGENT_HOSTS = (1.0, 1.69)
TANGENT_DELTAS = (3e-2, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6)
TANGENT_SIZES = (0.01, 1.0)
TANGENT_ORDERS = (0, 1, 2, 3, 5, 20)


def tangent_cases():
    """(kind, kz, m, radii, materials, tangent) of every row: the tangent is
    (kz, k0, radii, materials), the materials (epsilon, mu, kappa)."""
    out = []
    for host in TANGENT_HOSTS:
        materials = [(-2 + 0.5j, 1, 0), (2.25, 1, 0), (host, 1, 0)]
        for delta in TANGENT_DELTAS:
            kz = math.sqrt(host) * (1 - delta)
            for x in TANGENT_SIZES:
                radii = [0.5 * x, x]
                every = (0.7, -0.4, [0.3 * radii[0], -0.5 * radii[1]],
                         [(0.2 + 0.1j, 0.1 - 0.2j, 0), (-0.3 + 0.2j, 0.25 + 0.1j, 0.1 + 0.05j), (0.6, -0.35, 0.2)])
                impedance = (0, 0, [0, 0], [(0, 0, 0), (0, 0, 0), (host, -1, 0)])
                for m in TANGENT_ORDERS:
                    out += [(kind, kz, m, radii, materials, t) for kind, t in (("all", every), ("impedance", impedance))]
    return out


def tangent_row(case):
    """The derivative of a block along its tangent, settled in precision."""
    _, kz, m, radii, materials, (dkz, dk0, dradii, dmaterials) = case

    def at(dps):
        with mp.workdps(dps):
            h = mp.mpf(10) ** (-dps // 3)
            t = []
            for s in (h, -h):
                mats = [tuple(mp.mpc(v) + s * mp.mpc(d) for v, d in zip(a, b)) for a, b in zip(materials, dmaterials)]
                t.append(block("cylinder", m, [mp.mpf(r) + s * d for r, d in zip(radii, dradii)], mats,
                               mp.mpf(kz) + s * dkz, 1 + s * mp.mpf(dk0), dps))
            return [[(t[0][i][j] - t[1][i][j]) / (2 * h) for j in range(2)] for i in range(2)]

    dps, a = 60, at(60)
    while True:
        b = at(dps * 3 // 2)
        scale = max(abs(v) for row in b for v in row)
        if max(abs(a[i][j] - b[i][j]) for i in range(2) for j in range(2)) <= 1e-20 * scale:
            return b
        a, dps = b, dps * 3 // 2
        assert dps < 3000, case[:3]


def tangents():
    cases = tangent_cases()
    out = []
    for (kind, kz, m, radii, materials, (dkz, dk0, dradii, dmaterials)), d in zip(
            cases, pool_map(tangent_row, cases, processes=6, chunksize=1)):
        out.append(" ".join([kind, repr(kz), str(m), "1.0", str(len(radii))] + [repr(r) for r in radii] +
                            numbers(materials) + [repr(float(v)) for v in [dkz, dk0] + dradii] +
                            numbers(dmaterials) + [p for row in d for v in row for p in parts(v)]))
    write_table("mie_grazing_tangents.txt", "made by make_mie_grazing.py tangents: kind kz m k0 N r... materials "
                "tangent(kz k0 r... materials) dT00 dT01 dT10 dT11", out)


if __name__ == "__main__":
    if sys.argv[1:] == ["shell_cutoff"]:
        shell_cutoff()
    elif sys.argv[1:] == ["tangents"]:
        tangents()
    else:
        main(sys.argv[1:] or [kind for kind, _, _ in CASES])
