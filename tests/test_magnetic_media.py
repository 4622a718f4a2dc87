"""Passive magnetic media whose arg epsilon + arg mu exceeds pi: metals with
a lossy permeability, negative-index pairs, chiral ones. There the principal
roots of epsilon mu and mu / epsilon disagree by a sign; every particle takes
n = sqrt(epsilon) sqrt(mu) = epsilon Z (Im n >= 0) with Z = sqrt(mu / epsilon)
(Re Z >= 0), as `refractive_indices` does.

References: the helicity blocks of a 60-digit field matching in mpmath
(core/tests/data/mie_magnetic.txt, made by make_mie_magnetic.py); passivity
(Re a - |a|^2 >= 0, Re b - |b|^2 >= 0, every singular value of I + 2T at most
1); central differences and the adjoint identity (derivcheck).
"""
import numpy as np
import pytest

import derivcheck as dc
from reference_tables import named_rows
from test_tmatrix import pair_blocks

METAL = (-20 + 5j, 1.5 + 2j, 0)
DOUBLE = (-1 + 0.1j, -1 + 0.1j, 0)
NEGATIVE = (-4 + 0.3j, -0.5 + 0.05j, 0)
CHIRAL = (-1.5 + 0.2j, -1.2 + 0.3j, 0.3)
DIELECTRIC, VACUUM = (2.25, 1, 0), (1, 1, 0)
MEDIA = {"metal": METAL, "double": DOUBLE, "negative": NEGATIVE, "chiral": CHIRAL}


def columns(mats):
    """epsilon, mu, kappa arrays of a list of (epsilon, mu, kappa)."""
    return [np.array([m[i] for m in mats], complex) for i in range(3)]


def stored():
    out = []
    for kind, v in named_rows("mie_magnetic.txt"):
        if kind == "sphere":
            head, n = [int(v[0])], int(v[1])
            sizes, rest = v[2:2 + n], v[2 + n:]
        else:
            head, n = [v[0], int(v[1]), v[2]], int(v[3])
            sizes, rest = v[4:4 + n], v[4 + n:]
        z = np.array(rest[0::2]) + 1j * np.array(rest[1::2])
        mats = [tuple(z[3 * k:3 * k + 3]) for k in range(n + 1)]
        out.append(pytest.param(kind, head, sizes, mats, z[-4:].reshape(2, 2), id=f"{kind}{head}{sizes}"))
    return out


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
                   (0.4, 2, [0.7, 1.4], [CHIRAL, NEGATIVE, VACUUM])]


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
