"""Passive magnetic media whose arg epsilon + arg mu exceeds pi: metals with
a lossy permeability, negative-index pairs, chiral ones. There the principal
roots of epsilon mu and mu / epsilon disagree by a sign; every particle takes
n = sqrt(epsilon) sqrt(mu) = epsilon Z (Im n >= 0) with Z = sqrt(mu / epsilon)
(Re Z >= 0), as `refractive_indices` does. Cylinders also in hosts whose
helicity wavenumber has Re k < 0 (double-negative ones, chiral ones with
kappa > Re n), where the host's k_rho lies on the side of k (Im k_rho >= 0
for a passive host).

References: the helicity blocks of a 60-digit field matching in mpmath
(core/tests/data/mie_magnetic.txt, made by make_mie_magnetic.py); passivity
(Re a - |a|^2 >= 0, Re b - |b|^2 >= 0, every singular value of I + 2T at most
1, and its form with the host's radiating waves in a lossless host of
Re k < 0); a two-cylinder cluster assembled from scipy's Hankel functions by
Graf's addition theorem; central differences and the adjoint identity
(derivcheck).
"""
import numpy as np
import pytest
from scipy.special import hankel1

import derivcheck as dc
from reference_tables import mie_blocks
from test_tmatrix import pair_blocks

METAL = (-20 + 5j, 1.5 + 2j, 0)
DOUBLE = (-1 + 0.1j, -1 + 0.1j, 0)
NEGATIVE = (-4 + 0.3j, -0.5 + 0.05j, 0)
CHIRAL = (-1.5 + 0.2j, -1.2 + 0.3j, 0.3)
DIELECTRIC, VACUUM = (2.25, 1, 0), (1, 1, 0)
MEDIA = {"metal": METAL, "double": DOUBLE, "negative": NEGATIVE, "chiral": CHIRAL}
DNG_HOST = (-1.2 + 0.05j, -1.3 + 0.05j, 0)
CHIRAL_HOST = (0.26 + 0.05j, 1, 1.8)  # n = 0.51 + 0.05i: helicity 0 has Re k < 0


def columns(mats):
    """epsilon, mu, kappa arrays of a list of (epsilon, mu, kappa)."""
    return [np.array([m[i] for m in mats], complex) for i in range(3)]


def stored():
    return [pytest.param(*row, id=f"{row[0]}{row[1]}{row[2]}") for row in mie_blocks("mie_magnetic.txt")]


@pytest.mark.parametrize("kind, head, sizes, mats, want", stored())
def test_against_raised_precision(native, kind, head, sizes, mats, want):
    # The helicity block of the per-degree path and of the T-matrix.
    radii = np.asarray(sizes, float)
    if kind == "sphere":
        l, = head
        got = native.mie(l, radii, *columns(mats))[0]
        t = native.sphere(l, 1.0, radii, *columns(mats))[0]
        whole = pair_blocks(t)[l * l - 1]
    else:
        kz, m, k0 = head
        got = native.mie_cyl(kz, m, k0, radii, *columns(mats))[0]
        mmax = abs(m)
        t = native.cylinder(np.array([kz]), mmax, k0, radii, *columns(mats))[0]
        whole = pair_blocks(t)[m + mmax]
    # A cylinder's shell of Re n < 0 takes the principal radial root, Im
    # k_rho < 0: there J and H(1) grow alike and their pair loses about
    # e^(-2 |Im k_rho| r) of the digits (5 for the metal shell at r = 0.8).
    rtol = 1e-10 if kind == "cylinder" and len(sizes) > 1 else 1e-13
    scale = np.max(np.abs(want))
    assert np.max(np.abs(got - want)) <= rtol * scale
    assert np.max(np.abs(whole - want)) <= rtol * scale


# (family, sizes, materials): homogeneous and layered spheres, the magnetic
# medium in the core, in the shell, or in both.
SPHERES = [(name, [1.5], [m, VACUUM]) for name, m in MEDIA.items()]
SPHERES += [("metal in double", [0.8, 1.6], [METAL, DOUBLE, VACUUM]),
            ("dielectric in negative", [1.0, 1.7], [DIELECTRIC, NEGATIVE, VACUUM]),
            ("chiral in metal", [0.7, 1.4], [CHIRAL, METAL, VACUUM])]
CYLINDERS = [(name, kz, [1.5], [m, VACUUM]) for name, m in MEDIA.items() for kz in (0.0, 0.6)]
CYLINDERS += [("dielectric in metal", 0.5, [0.8, 1.6], [DIELECTRIC, METAL, VACUUM]),
              ("chiral in double", 0.0, [0.7, 1.4], [CHIRAL, DOUBLE, VACUUM])]


def largest_singular_value(t):
    return np.linalg.norm(np.eye(len(t)) + 2 * t, 2)


def assert_passive_ab(a, b, what):
    # Re a - |a|^2 is the degree's share of absorption: it vanishes only for
    # a lossless particle, so rounding is all that may take it below 0.
    for c in (a, b):
        assert c.real - abs(c) ** 2 >= -1e-15, (what, c)


@pytest.mark.parametrize("name, sizes, mats", SPHERES, ids=[s[0] for s in SPHERES])
def test_spheres_are_passive(native, name, sizes, mats):
    lmax, radii = 8, np.asarray(sizes, float)
    for l in range(1, lmax + 1):
        t = native.mie(l, radii, *columns(mats))[0]
        assert largest_singular_value(t) <= 1 + 1e-12, (l, t)
        if all(m[2] == 0 for m in mats):
            assert_passive_ab(-(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1]), l)
    t = native.sphere(lmax, 1.0, radii, *columns(mats))[0]
    assert largest_singular_value(t) <= 1 + 1e-12


@pytest.mark.parametrize("name, kz, radii, mats", CYLINDERS, ids=[f"{c[0]}-kz{c[1]}" for c in CYLINDERS])
def test_cylinders_are_passive(native, name, kz, radii, mats):
    mmax, radii = 6, np.asarray(radii, float)
    for m in range(-mmax, mmax + 1):
        t = native.mie_cyl(kz, m, 1.0, radii, *columns(mats))[0]
        assert largest_singular_value(t) <= 1 + 1e-12, (m, t)
        if kz == 0 and all(q[2] == 0 for q in mats):
            # T00 = T11 = -(a + b) / 2, T01 = T10 = (a - b) / 2
            assert_passive_ab(t[0, 1] - t[0, 0], -(t[0, 0] + t[0, 1]), m)
    t = native.cylinder(np.array([kz, kz / 2 + 0.1]), mmax, 1.0, radii, *columns(mats))[0]
    assert largest_singular_value(t) <= 1 + 1e-12


# Derivatives at such media: the tangent of n with the chosen root.
DERIV_SPHERES = [(2, [2.0], [METAL, VACUUM]), (1, [0.8, 1.6], [DIELECTRIC, DOUBLE, VACUUM]),
                 (3, [0.7, 1.4], [CHIRAL, NEGATIVE, VACUUM])]
DERIV_CYLINDERS = [(0.0, 1, [2.0], [METAL, VACUUM]), (0.6, -2, [1.5], [DOUBLE, VACUUM]),
                   (0.4, 2, [0.7, 1.4], [CHIRAL, NEGATIVE, VACUUM]),
                   (0.3, 1, [1.0], [DIELECTRIC, DNG_HOST]), (0.0, 3, [0.7, 1.3], [DIELECTRIC, NEGATIVE, DNG_HOST]),
                   (0.4, -1, [1.0], [DIELECTRIC, CHIRAL_HOST]), (0.0, 2, [1.1], [METAL, CHIRAL]),
                   (1.4, 0, [1.0], [DIELECTRIC, DNG_HOST])]


@pytest.mark.parametrize("l, sizes, mats", DERIV_SPHERES)
def test_sphere_derivatives(native, l, sizes, mats):
    xs = [np.asarray(sizes, float)] + columns(mats)
    _, ctx = native.mie(l, *xs)

    def f(v):
        return native.mie(l, np.real(v[0]).astype(float), *[np.asarray(a, complex) for a in v[1:]])[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(l), real=[True, False, False, False])


@pytest.mark.parametrize("kz, m, radii, mats", DERIV_CYLINDERS)
def test_cylinder_derivatives(native, kz, m, radii, mats):
    xs = [np.array(kz), np.array(1.0), np.asarray(radii, float)] + columns(mats)
    _, ctx = native.mie_cyl(kz, m, 1.0, *xs[2:])

    def f(v):
        return native.mie_cyl(float(np.real(v[0])), m, float(np.real(v[1])), np.real(v[2]).astype(float),
                              *[np.asarray(a, complex) for a in v[3:]])[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(abs(m)),
                    real=[True, True, True, False, False, False])


def test_cylinder_tmatrix_derivatives_in_a_negative_host(native):
    kzs, mmax, radii = np.array([0.3, -0.3, 0.0]), 2, np.array([0.6, 1.0])
    mats = [DIELECTRIC, NEGATIVE, DNG_HOST]
    xs = [kzs, np.array(1.0), radii] + columns(mats)
    _, ctx = native.cylinder(kzs, mmax, 1.0, *xs[2:])

    def f(v):
        return native.cylinder(np.real(v[0]).astype(float), mmax, float(np.real(v[1])), np.real(v[2]).astype(float),
                               *[np.asarray(a, complex) for a in v[3:]])[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(7),
                    real=[True, True, True, False, False, False])


def host_wavenumbers(host):
    eps, mu, kappa = (complex(v) for v in host)
    n = np.sqrt(eps) * np.sqrt(mu)
    return np.array([n - kappa, n + kappa])


def radiating_s(t, ks):
    """The S-matrix of a block between the host's incoming and radiating waves, per unit of flux. Where Re k < 0
    the radiating wave is H(2)(|k_rho| rho) (its phase runs inwards): J(k_rho rho) = (-1)^m J(|k_rho| rho) and
    H(1)(k_rho rho) = -(-1)^m H(2)(|k_rho| rho), so S = I + 2 D T up to signs, D = sign Re k; a wave of unit
    amplitude carries a flux 1 / |k|."""
    w = np.abs(ks) ** -0.5
    return np.diag(w) @ (np.eye(2) + 2 * np.diag(np.sign(ks.real)) @ t) @ np.diag(1 / w)


# Lossless hosts with Re k < 0 for one helicity or both, and controls: the limit of an absorbing host.
LOSSLESS_HOSTS = [(-1.2, -1.3, 0), (-1, -1, 0), (0.26, 1, 1.8), (-1.5, -1.2, 0.1), (2.25, 1, 0.3), VACUUM]


@pytest.mark.parametrize("host", LOSSLESS_HOSTS)
def test_cylinders_in_lossless_hosts_conserve_energy(native, host):
    # A lossless cylinder scatters all it takes (S unitary), an absorbing one less; the block is the limit of
    # absorbing hosts, whatever sign the zero imaginary parts carry.
    ks = host_wavenumbers(host)
    for kz in (0.0, 0.4 * np.abs(ks).min()):
        for core, lossless in ((DIELECTRIC, True), ((2.25 + 0.2j, 1.1 + 0.05j, 0.1), False)):
            for m in range(-4, 5):
                mats = [core, host]
                t = native.mie_cyl(kz, m, 1.0, np.array([1.0]), *columns(mats))[0]
                sv = np.linalg.svd(radiating_s(t, ks), compute_uv=False)
                if lossless:
                    np.testing.assert_allclose(sv, 1.0, atol=1e-12)
                else:
                    assert sv.max() <= 1 + 1e-12, (kz, m, sv)
                for near in ([complex(v) + 1e-11j * (i < 2) for i, v in enumerate(host)],
                             [complex(v.real, -0.0) for v in map(complex, host)]):
                    t2 = native.mie_cyl(kz, m, 1.0, np.array([1.0]), *columns([core, near]))[0]
                    assert np.abs(t2 - t).max() <= 1e-8 * np.abs(t).max(), (kz, m, near)


@pytest.mark.parametrize("host", [DNG_HOST, CHIRAL_HOST, CHIRAL, VACUUM])
@pytest.mark.parametrize("kz", [0.0, 0.3])
def test_cylindrical_cluster_in_a_negative_host(native, host, kz):
    # Two cylinders: X = (I - T C)^-1 T with C from Graf's addition theorem, C[(i, m), (j, m')] =
    # H(1)_(m' - m)(k_rho d) e^(i (m' - m) phi) for d, phi the transverse offset of i from j and k_rho with
    # Im >= 0, the host's root in the blocks of mie_cyl.
    ks, mmax = host_wavenumbers(host), 3
    positions = np.array([[0.0, 0.0, 0.0], [0.9, 0.5, 0.0]])
    cores = [([0.3], (2.25 + 0.1j, 1, 0)), ([0.2, 0.25], (4 + 0.2j, 1.1, 0.05), METAL)]
    local, modes = [], []
    for s, (radii, *inner) in enumerate(cores):
        block = np.zeros((2 * (2 * mmax + 1),) * 2, complex)
        for a, m in enumerate(range(-mmax, mmax + 1)):
            block[2 * a:2 * a + 2, 2 * a:2 * a + 2] = native.mie_cyl(kz, m, 1.0, np.array(radii),
                                                                    *columns(inner + [host]))[0]
            modes += [(s, kz, m, 0), (s, kz, m, 1)]
        local.append(block)
    x, _ = native.cylindrical_particle_cluster(local, modes, positions, tuple(ks), True)
    krho = np.sqrt(ks * ks - kz * kz)
    krho = np.where(krho.imag < 0, -krho, krho)
    size = len(modes)
    c = np.zeros((size, size), complex)
    for i, (si, _, mi, pi) in enumerate(modes):
        for j, (sj, _, mj, pj) in enumerate(modes):
            if si != sj and pi == pj:
                d = positions[si] - positions[sj]
                q = mj - mi
                c[i, j] = hankel1(q, krho[pi] * np.hypot(d[0], d[1])) * np.exp(1j * q * np.arctan2(d[1], d[0]))
    t = np.zeros((size, size), complex)
    t[:size // 2, :size // 2], t[size // 2:, size // 2:] = local
    dc.assert_close(x, np.linalg.solve(np.eye(size) - t @ c, t), rtol=1e-13)
