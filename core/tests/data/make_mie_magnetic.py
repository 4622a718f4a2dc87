#!/usr/bin/env python3
"""Helicity blocks of passive magnetic spheres and cylinders whose
arg epsilon + arg mu exceeds pi, for tests/test_magnetic_media.py.

Writes mie_magnetic.txt beside this script. In such a medium the principal
roots of epsilon mu and mu / epsilon disagree by a sign; the medium's index
here is n = sqrt(epsilon) sqrt(mu) (Im n >= 0 for a passive medium) and its
relative impedance Z = sqrt(mu / epsilon) (Re Z >= 0), so that n = epsilon Z.

The block comes from the matching of the tangential fields of both
helicities at every boundary, solved as one linear system at 40 and at 60
digits, which must agree to 1e-25 of the block or the script stops. A wave
of helicity h (index 0 negative, wavenumber k0 (n - kappa); index 1
positive, k0 (n + kappa)) is E = (N + s M) / sqrt 2, s = -1, +1, and its
magnetic field is -i s E / Z; with a radial function f of the wave
(sphere: the Riccati-Bessel psi = z j_l or xi = z h_l at z = k r, over
k; cylinder: J_m or H(1)_m at krho r) the four matched components are
  sphere:    s f,  f',  f / Z,  s f' / Z
  cylinder:  w0 = -krho f / k,  w1 = -kz m f / (k krho r) - s f',  -s w0 / Z,  -s w1 / Z
(factors common to every wave left out). T maps the regular amplitudes of the embedding
medium to its outgoing ones. Every layer takes the principal krho but the
embedding medium, whose krho has Im >= 0: there H(1) decays away from the
cylinder also where Re k < 0 (a double-negative host, or a chiral one with
kappa > Re n), and the principal root would grow. Before the chosen cases,
the solver is checked against the Bohren-Huffman coefficients of achiral
magnetic spheres and cylinders at normal incidence, in vacuum and in
double-negative hosts (f' and f / Z continuous for a, f and f' / Z for b),
where a = -(T00 + T01), b = -(T00 - T01) for a sphere and
T00 = -(a + b) / 2, T01 = (a - b) / 2 for a cylinder.

Each line: "sphere" l N x_1 ... x_N, then N + 1 materials (epsilon, mu,
kappa, re im each), then T00 T01 T10 T11 (re im each); or "cylinder" kz m k0
N r_1 ... r_N, the materials and T likewise.

Run: python3 make_mie_magnetic.py   (under a minute; needs mpmath)
"""

import mpmath as mp

from tablegen import parts, write_table

I4 = (1, 1j, -1, -1j)

# Passive media with arg epsilon + arg mu > pi.
METAL = (-20 + 5j, 1.5 + 2j, 0)        # a metal with a lossy permeability
DOUBLE = (-1 + 0.1j, -1 + 0.1j, 0)     # epsilon = mu = -1 + 0.1i
NEGATIVE = (-4 + 0.3j, -0.5 + 0.05j, 0)  # a negative-index pair
CHIRAL = (-1.5 + 0.2j, -1.2 + 0.3j, 0.3)  # a chiral negative-index medium
DIELECTRIC = (2.25, 1, 0)
VACUUM = (1, 1, 0)

# (degrees, sizes, materials innermost first, embedding medium last)
SPHERES = [
    ((1, 2, 5), [2.0], [METAL, VACUUM]),
    ((1, 3), [1.5], [DOUBLE, VACUUM]),
    ((1, 4), [1.2], [NEGATIVE, VACUUM]),
    ((1, 2), [1.3], [CHIRAL, VACUUM]),
    ((1, 3), [0.8, 1.6], [DIELECTRIC, DOUBLE, VACUUM]),
    ((2,), [0.7, 1.4], [CHIRAL, METAL, VACUUM]),
]
# (kz, orders, k0, radii, materials)
CYLINDERS = [
    (0.0, (0, 1, -3), 1.0, [2.0], [METAL, VACUUM]),
    (0.0, (0, 2), 1.0, [1.5], [DOUBLE, VACUUM]),
    (0.4, (0, 1, -2), 1.0, [1.5], [DOUBLE, VACUUM]),
    (0.6, (1, -1), 1.0, [1.2], [NEGATIVE, VACUUM]),
    (-0.3, (0, 2), 1.0, [1.3], [CHIRAL, VACUUM]),
    (0.5, (1,), 1.0, [0.8, 1.6], [DIELECTRIC, METAL, VACUUM]),
]
# Hosts with Re k < 0 for one helicity or both: double-negative ones, and
# chiral ones with kappa > Re n; normal and oblique incidence, and a kz
# beyond the host's wavenumber.
DNG_HOST = (-1.2 + 0.05j, -1.3 + 0.05j, 0)
CHIRAL_HOST = (0.26 + 0.05j, 1, 1.8)         # n = 0.51 + 0.05i: k0 (n - kappa) has Re < 0
LOSSY_CHIRAL_HOST = (2.25 + 0.2j, 1, 1.8)    # n = 1.5 + 0.07i
HOSTS = [
    (0.0, (0, 1, -2), 1.0, [1.0], [DIELECTRIC, DNG_HOST]),
    (0.3, (1, -1, 3), 1.0, [1.0], [DIELECTRIC, DNG_HOST]),
    (1.4, (0, 2), 1.0, [1.0], [DIELECTRIC, DNG_HOST]),
    (0.5, (0, -1), 1.0, [1.2], [METAL, DOUBLE]),
    (0.0, (0, 1), 1.0, [0.7, 1.3], [DIELECTRIC, NEGATIVE, DNG_HOST]),
    (0.2, (0, 2), 1.0, [1.1], [DIELECTRIC, CHIRAL]),
    (0.0, (0, 1, -2), 1.0, [1.0], [DIELECTRIC, CHIRAL_HOST]),
    (0.4, (1, -1), 1.0, [1.0], [DIELECTRIC, CHIRAL_HOST]),
    (0.6, (0, 2), 2.0, [0.6, 0.9], [METAL, DIELECTRIC, CHIRAL_HOST]),
    (0.3, (0, -1), 1.0, [0.8], [(4 + 0.1j, 1, 0), LOSSY_CHIRAL_HOST]),
]


def medium(material):
    e, u, k = (mp.mpc(v) for v in material)
    return mp.sqrt(e) * mp.sqrt(u), mp.sqrt(u / e), k


def xi(l, z):
    """z h_l(z) from its finite sum (DLMF 10.49.6), no cancellation."""
    s = mp.mpc(0)
    for k in range(l + 1):
        s += I4[k % 4] * mp.factorial(l + k) / (mp.factorial(k) * mp.factorial(l - k) * (2 * z) ** k)
    return I4[(3 * (l + 1)) % 4] * mp.exp(1j * z) * s


def psi(l, z):
    return mp.sqrt(mp.pi * z / 2) * mp.besselj(l + mp.mpf(1) / 2, z)


def sphere_wave(l, z, outgoing):
    f = xi if outgoing else psi
    v = f(l, z)
    return v, f(l - 1, z) - l * v / z


def h1(m, z):
    """H(1)_m(z) = (2/(i pi)) e^(-i m pi/2) K_m(-iz) (DLMF 10.27.8)."""
    return 2 / (1j * mp.pi) * mp.exp(-1j * m * mp.pi / 2) * mp.besselk(m, -1j * z)


def cylinder_wave(m, x, outgoing):
    f = h1 if outgoing else mp.besselj
    return f(m, x), (f(m - 1, x) - f(m + 1, x)) / 2


def components(kind, order, material, r, kz, k0, h, outgoing, host):
    n, z, kappa = medium(material)
    s = -1 if h == 0 else 1
    k = (n - kappa if h == 0 else n + kappa) * k0
    if kind == "sphere":
        f, df = (v / k for v in sphere_wave(order, k * r, outgoing))
        return [s * f, df, f / z, s * df / z]
    krho = mp.sqrt(k * k - kz * kz)
    # the host's outgoing wave: the root with Im >= 0, and for a real root the
    # sign of Re k (the limit Im k -> +0 of a lossless Re k < 0)
    if host and (krho.imag < 0 or (krho.imag == 0 and mp.re(k) < 0)):
        krho = -krho
    f, df = cylinder_wave(order, krho * r, outgoing)
    w0, w1 = -krho * f / k, -kz * order * f / (k * krho * r) - s * df
    return [w0, w1, -s * w0 / z, -s * w1 / z]


def block(kind, order, sizes, materials, kz=0, k0=1, dps=40):
    """T[h_out][h_in] from one linear system per incident helicity."""
    with mp.workdps(dps):
        kz, k0 = mp.mpf(kz), mp.mpf(k0)
        nb = len(sizes)
        # unknowns: the core's two regular waves, four waves per shell, the two outgoing waves outside
        cols = {}
        for h in range(2):
            cols[(0, h, False)] = len(cols)
        for k in range(1, nb):
            for out in (False, True):
                for h in range(2):
                    cols[(k, h, out)] = len(cols)
        for h in range(2):
            cols[(nb, h, True)] = len(cols)
        t = [[None, None], [None, None]]
        for inc in range(2):
            M, rhs = mp.matrix(4 * nb, len(cols)), mp.matrix(4 * nb, 1)
            for b, x in enumerate(sizes):
                r = mp.mpf(x)
                for side, k in ((1, b), (-1, b + 1)):
                    for h in range(2):
                        for out in (False, True):
                            # only the waves the system holds: the core's H(1) of a large
                            # complex argument costs mpmath minutes at a few hundred digits
                            incident = k == nb and not out and h == inc
                            if (k, h, out) not in cols and not incident:
                                continue
                            v = components(kind, order, materials[k], r, kz, k0, h, out, k == nb)
                            for i in range(4):
                                if (k, h, out) in cols:
                                    M[4 * b + i, cols[(k, h, out)]] += side * v[i]
                                else:
                                    rhs[4 * b + i] -= side * v[i]
            d = [max(abs(M[i, c]) for i in range(4 * nb)) for c in range(len(cols))]
            for c in range(len(cols)):
                for i in range(4 * nb):
                    M[i, c] /= d[c]
            sol = mp.lu_solve(M, rhs)
            for h in range(2):
                t[h][inc] = sol[cols[(nb, h, True)]] / d[cols[(nb, h, True)]]
        return t


def settled(kind, order, sizes, materials, kz=0, k0=1):
    a = block(kind, order, sizes, materials, kz, k0, 40)
    b = block(kind, order, sizes, materials, kz, k0, 60)
    scale = max(abs(v) for row in b for v in row)
    assert max(abs(a[i][j] - b[i][j]) for i in range(2) for j in range(2)) <= 1e-25 * scale, (kind, order, sizes)
    # entries that vanish (T01 of a medium with Z = 1) as exact zeros
    return [[v if abs(v) > 1e-40 * scale else mp.mpc(0) for v in row] for row in b]


def bohren_huffman(kind, order, x, material, host=VACUUM):
    """a, b of an achiral magnetic sphere (Riccati-Bessel) or cylinder at
    normal incidence (Bessel) in an achiral host of index n_h and impedance
    Z_h: inside A f(n x), outside f(n_h x) - c g(n_h x); a with f' and f / Z
    continuous, b with f and f' / Z."""
    with mp.workdps(40):
        n, z, _ = medium(material)
        nh, zh, _ = medium(host)
        x = mp.mpf(x)
        wave = sphere_wave if kind == "sphere" else cylinder_wave
        p, dp = wave(order, n * x, False)
        j, dj = wave(order, nh * x, False)
        q, dq = wave(order, nh * x, True)
        a = (p / z * dj - dp * j / zh) / (p / z * dq - dp * q / zh)
        b = (p * dj / zh - dp / z * j) / (p * dq / zh - dp / z * q)
        return a, b


def check_solver():
    mp.mp.dps = 40
    for material in (METAL, DOUBLE, NEGATIVE, (2.25 + 0.1j, 1.4 + 0.2j, 0)):
        for kind, order, x in (("sphere", 1, 1.5), ("sphere", 3, 2.0), ("cylinder", 0, 1.5), ("cylinder", -2, 2.0)):
            t = block(kind, order, [x], [material, VACUUM])
            a, b = bohren_huffman(kind, order, x, material)
            if kind == "sphere":
                want = [[-(a + b) / 2, -(a - b) / 2], [-(a - b) / 2, -(a + b) / 2]]
            else:
                want = [[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]]
            err = max(abs(t[i][j] - want[i][j]) for i in range(2) for j in range(2))
            assert err <= 1e-30 * max(abs(a), abs(b)), (material, kind, order, err)
            # a passive particle: Re a - |a|^2 >= 0 (and b)
            assert min(mp.re(a) - abs(a) ** 2, mp.re(b) - abs(b) ** 2) >= 0, (material, kind, order)
    # In a double-negative host at normal incidence the host's krho is its
    # signed wavenumber (Im >= 0), as the sphere's host takes it; the Hankel
    # function there lies left of the imaginary axis.
    for z in (mp.mpc(-1.3, 0.4), mp.mpc(-0.2, 2.5)):
        for m in (0, 2, -3):
            assert abs(h1(m, z) - mp.hankel1(m, z)) <= 1e-35 * abs(h1(m, z)), (m, z)
    for material, host in ((DIELECTRIC, DNG_HOST), (METAL, DOUBLE), (NEGATIVE, DNG_HOST)):
        for kind, order, x in (("sphere", 1, 1.2), ("sphere", 2, 0.9), ("cylinder", 0, 1.0), ("cylinder", 2, 1.3)):
            t = block(kind, order, [x], [material, host])
            a, b = bohren_huffman(kind, order, x, material, host)
            if kind == "sphere":
                want = [[-(a + b) / 2, -(a - b) / 2], [-(a - b) / 2, -(a + b) / 2]]
            else:
                want = [[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]]
            err = max(abs(t[i][j] - want[i][j]) for i in range(2) for j in range(2))
            assert err <= 1e-30 * max(abs(a), abs(b)), (material, host, kind, order, err)
    mp.mp.dps = 15


def numbers(materials):
    out = []
    for m in materials:
        for v in m:
            out += [repr(float(complex(v).real)), repr(float(complex(v).imag))]
    return out


def main():
    check_solver()
    rows = []
    for degrees, sizes, materials in SPHERES:
        for l in degrees:
            t = settled("sphere", l, sizes, materials)
            rows.append(" ".join(["sphere", str(l), str(len(sizes))] + [repr(float(x)) for x in sizes] +
                                 numbers(materials) + [p for row in t for v in row for p in parts(v)]))
    for kz, orders, k0, radii, materials in CYLINDERS + HOSTS:
        for m in orders:
            t = settled("cylinder", m, radii, materials, kz, k0)
            rows.append(" ".join(["cylinder", repr(float(kz)), str(m), repr(float(k0)), str(len(radii))] +
                                 [repr(float(x)) for x in radii] + numbers(materials) +
                                 [p for row in t for v in row for p in parts(v)]))
    write_table("mie_magnetic.txt", "made by make_mie_magnetic.py: sphere l N x... materials T00 T01 T10 T11 | "
                "cylinder kz m k0 N r... materials T00 T01 T10 T11", rows)


if __name__ == "__main__":
    main()
