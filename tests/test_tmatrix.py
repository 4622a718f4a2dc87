"""T-matrices of layered chiral spheres and cylinders (`sphere`, `cylinder`,
`SphereContext`, `CylinderContext`).

References: miepython (m = n - i kappa: conjugated) and scattnlay (multilayer,
Bohren-Huffman convention) for the sphere's a_l, b_l, which fix the
helicity blocks T00 = T11 = -(a + b)/2, T01 = T10 = -(a - b)/2; the
Bohren-Huffman cylinder at kz = 0 from scipy.special, whose blocks have
T01 = T10 = +(a - b)/2; identities (parity, unitarity of S = I + 2T for
lossless media, impedance matching); derivcheck for every derivative.
Rows run over (l, m) pairs (cylinder: (kz, m) pairs), pol 1 then pol 0, so
row 2j is helicity 1 of pair j: a swap of the two polarizations shows in
every chiral case below.
"""
import os

import numpy as np
import pytest

import derivcheck as dc
from test_mie_cyl import bh as bh_cylinder

miepython = pytest.importorskip("miepython")
scattnlay = pytest.importorskip("scattnlay")


def materials(eps, mu=None, kappa=None):
    eps = np.asarray(eps, complex)
    mu = np.ones(len(eps), complex) if mu is None else np.asarray(mu, complex)
    kappa = np.zeros(len(eps), complex) if kappa is None else np.asarray(kappa, complex)
    return eps, mu, kappa


def sphere(native, lmax, k0, radii, eps, mu=None, kappa=None):
    return native.sphere(lmax, k0, np.asarray(radii, float), *materials(eps, mu, kappa))


def cylinder(native, kzs, mmax, k0, radii, eps, mu=None, kappa=None):
    return native.cylinder(np.asarray(kzs, float), mmax, k0, np.asarray(radii, float), *materials(eps, mu, kappa))


def pair_blocks(t):
    """The 2 x 2 diagonal blocks, indexed [outgoing pol][incident pol]."""
    n = t.shape[0] // 2
    return np.array([t[2 * j:2 * j + 2, 2 * j:2 * j + 2][::-1, ::-1] for j in range(n)])


def degree_of_pairs(lmax):
    return np.array([l for l in range(1, lmax + 1) for _ in range(2 * l + 1)])


def off_block(t):
    mask = np.ones(t.shape, bool)
    for j in range(t.shape[0] // 2):
        mask[2 * j:2 * j + 2, 2 * j:2 * j + 2] = False
    return t[mask]


def terms(x):
    return min(128, int(x + 4 * x ** (1 / 3) + 2))


# ---- sphere: values --------------------------------------------------------------

# (boundary size parameters at k0 = 1, layer indices, tolerance against the
# degree's scale): the peers are good to about 1e-13 up to x = 10 and lose
# up to 2e-12 beyond (their own recurrences; test_mie.py holds the
# raised-precision checks). At most 16 degrees keeps the dense matrix small
# while the high sizes still run the whole-sequence Bessel path.
SPHERES = [([x], [m], 1e-12 if x <= 10 else 5e-12)
           for x in (0.1, 1.0, 10.0, 50.0, 100.0) for m in (1.5, 1.5 + 0.1j, 4.0 + 0.01j, 10.0 + 1.0j)]
SPHERES += [
    ([0.5, 1.0], [1.2 + 0.1j, 2.0], 5e-12),
    ([1.0, 1.2, 2.0], [4.0 + 1.0j, 1.5, 2.5 + 0.1j], 5e-12),
    ([3.0, 5.0, 7.0, 9.0, 10.0], [1.5, 2.0 + 0.5j, 1.2, 3.0 + 0.01j, 1.4], 5e-12),
    ([20.0, 40.0], [1.33 + 0.01j, 1.6], 5e-12),
]


@pytest.mark.parametrize("sizes, m, rtol", SPHERES)
def test_sphere_against_peers(native, sizes, m, rtol):
    L = min(16, terms(sizes[-1]))
    k0 = 2.0
    t, _ = sphere(native, L, k0, np.array(sizes) / k0, [z * z for z in m] + [1.0])
    blocks, degrees = pair_blocks(t), degree_of_pairs(L)
    assert not np.any(off_block(t))
    _, a_sn, b_sn = scattnlay.scattcoeffs(np.array(sizes), np.array(m, complex), nmax=L)
    refs = [("scattnlay", a_sn, b_sn)]
    if len(sizes) == 1:
        a_mp, b_mp = miepython.coefficients(np.conj(m[0]), sizes[0])
        refs.append(("miepython", a_mp, b_mp))
    for who, a, b in refs:
        a, b = a[degrees - 1], b[degrees - 1]
        want = np.stack([np.stack([-(a + b) / 2, -(a - b) / 2], -1), np.stack([-(a - b) / 2, -(a + b) / 2], -1)], -2)
        scale = np.maximum(abs(a), abs(b))[:, None, None]
        err = np.max(np.abs(blocks - want) / scale)
        assert err <= rtol, f"{who}: error {err:.2e}"


# Chiral spheres: (lmax, k0, radii, epsilon, mu, kappa), lossless.
CHIRAL = [
    (3, 1.0, [1.0], [2.0, 1.0], [1.0, 1.0], [0.3, 0.0]),
    (4, 1.5, [0.8, 2.5], [2.5, 1.8, 1.0], [1.2, 0.9, 1.0], [0.2, -0.4, 0.0]),
    (6, 0.5, [8.0, 12.0, 13.0], [3.0, 1.5, 2.0, 1.3], [1.0, 1.4, 1.0, 1.1], [0.5, 0.1, -0.3, 0.0]),
]


@pytest.mark.parametrize("lmax, k0, radii, eps, mu, kappa", CHIRAL)
def test_chiral_sphere(native, lmax, k0, radii, eps, mu, kappa):
    t, _ = sphere(native, lmax, k0, radii, eps, mu, kappa)
    blocks = pair_blocks(t)
    # Each degree's block is the `mie` block of its sizes, placed by
    # polarization: the chiral block is not swap-symmetric, so a swap fails.
    x = k0 * np.asarray(radii)
    for j, l in enumerate(degree_of_pairs(lmax)):
        want, _ = native.mie(int(l), x, *materials(eps, mu, kappa))
        assert abs(want[0, 0] - want[1, 1]) > 1e-3 * abs(want[0, 0])
        np.testing.assert_allclose(blocks[j], want, rtol=1e-13, atol=1e-16 * np.abs(want).max())
    # Lossless: S = I + 2T unitary on the whole basis.
    s = np.eye(len(t)) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(len(t)), atol=1e-13)
    # Parity: reversing every chirality swaps the two rows and columns of a pair.
    tm, _ = sphere(native, lmax, k0, radii, eps, mu, -np.asarray(kappa, complex))
    swap = np.arange(len(t)) ^ 1
    np.testing.assert_allclose(tm, t[swap][:, swap], rtol=1e-13, atol=1e-15)


def test_sphere_layout_and_identities(native):
    # lmax = 1: three equal blocks; (0, 0) is the [1][1] element, (1, 0) [0][1].
    t, _ = sphere(native, 1, 1.0, [1.0], [2.0 + 0.1j, 1.0], kappa=[0.2, 0.0])
    v, _ = native.mie(1, np.array([1.0]), *materials([2.0 + 0.1j, 1.0], kappa=[0.2, 0.0]))
    assert t.shape == (6, 6) and t.dtype == np.complex128 and t.flags.c_contiguous
    assert t[0, 0] == v[1, 1] and t[1, 0] == v[0, 1] and t[0, 1] == v[1, 0] and t[1, 1] == v[0, 0]
    assert np.array_equal(t[:2, :2], t[2:4, 2:4]) and np.array_equal(t[:2, :2], t[4:, 4:])
    assert not np.any(off_block(t))
    # lmax = 2: rows 6 ... 15 hold five equal degree-2 blocks.
    t, _ = sphere(native, 2, 1.0, [1.0], [2.0 + 0.1j, 1.0])
    assert t.shape == (16, 16) and all(np.array_equal(t[6:8, 6:8], t[k:k + 2, k:k + 2]) for k in range(6, 16, 2))
    assert not np.array_equal(t[0:2, 0:2], t[6:8, 6:8])
    # Achiral: the helicity blocks are symmetric; epsilon = mu does not couple helicities.
    b = pair_blocks(t)
    assert np.array_equal(b[:, 0, 0], b[:, 1, 1]) and np.array_equal(b[:, 0, 1], b[:, 1, 0])
    t, _ = sphere(native, 3, 1.0, [0.9, 1.7], [2.0 + 0.1j, 3.0, 1.0], [2.0 + 0.1j, 3.0, 1.0], [0.3, -0.2, 0.0])
    b = pair_blocks(t)
    assert np.all(np.abs(b[:, 0, 1]) <= 1e-16 * np.abs(b[:, 0, 0]))
    # The sizes are k0 times the radii.
    t1, _ = sphere(native, 2, 2.0, [0.5, 1.0], [1.5, 2.0, 1.0])
    t2, _ = sphere(native, 2, 1.0, [1.0, 2.0], [1.5, 2.0, 1.0])
    assert np.array_equal(t1, t2)


LAYER = "radii and size parameters must be finite, positive and strictly increasing"
SPHERE_ERRORS = [
    ((1, 0.0, [1.0], [2.0, 1.0]), "k0 must be finite and positive"),
    ((0, -1.0, [1.0], [2.0, 1.0]), "k0 must be finite and positive"),
    ((1, np.nan, [1.0], [2.0, 1.0]), "k0 must be finite and positive"),
    ((1, np.inf, [1.0], [2.0, 1.0]), "k0 must be finite and positive"),
    ((0, 1.0, [1.0], [2.0, 1.0]), "require 1 <= lmax <= 128"),
    ((129, 1.0, [1.0], [2.0, 1.0]), "require 1 <= lmax <= 128"),
    ((1, 1.0, [1.0, 2.0], [2.0, 1.0]), "require one more material than radii"),
    ((1, 1.0, [], [1.0]), "require one more material than radii"),
    ((1, 1.0, [1.0, 1.0], [2.0, 1.5, 1.0]), LAYER),
    ((1, 1e-320, [1e-10], [2.0, 1.0]), LAYER),
    ((1, 1.0, [1.0], [0.0, 1.0]), "require finite materials with nonzero epsilon and mu"),
]


@pytest.mark.parametrize("a, text", SPHERE_ERRORS)
def test_sphere_errors(native, a, text):
    with pytest.raises(ValueError) as e:
        sphere(native, *a)
    assert str(e.value) == text


def test_sphere_arguments(native):
    r, e, o = np.array([1.0]), np.array([2.0, 1.0], complex), np.ones(2, complex)
    with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
        native.sphere(1, 0.0, r, e, o, np.zeros(3, complex))
    with pytest.raises(OverflowError):
        native.sphere(-1, 1.0, r, e, o, o)
    for a, name in (((1, 1.0, [1.0], e, o, o), "radii"), ((1, 1.0, r, e.real, o, o), "epsilon")):
        with pytest.raises(TypeError) as err:
            native.sphere(*a)
        assert f"while processing '{name}'" in err.value.__notes__
    # A positive subnormal k0 passes its own check.
    with pytest.raises(ValueError, match=f"^{LAYER}$"):
        native.sphere(1, 5e-324, np.array([1e-10]), e, o, o)
    _, c = native.sphere(lmax=1, k0=1.0, radii=r[::-1], epsilon=e, mu=o, kappa=o * 0)
    assert type(c).__name__ == "SphereContext" and type(c).__module__ == "nuvrel_rs._native"


# ---- cylinder: values ------------------------------------------------------------

@pytest.mark.parametrize("index, x", [(1.5, 0.1), (1.5 + 0.1j, 1.0), (4.0 + 0.01j, 10.0), (10.0 + 1.0j, 5.0)])
def test_cylinder_at_normal_incidence(native, index, x):
    mmax, k0 = 8, 2.0
    t, _ = cylinder(native, [0.0], mmax, k0, [x / k0], [index * index, 1.0])
    assert not np.any(off_block(t))
    for j, order in enumerate(range(-mmax, mmax + 1)):
        a, b = bh_cylinder(order, index, x)
        want = np.array([[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]])
        assert np.max(np.abs(pair_blocks(t)[j] - want)) <= 2e-12 * np.max(np.abs(want)), order


def test_cylinder_chiral_blocks_and_mirrors(native):
    args = (1.0, [0.6, 1.1], [2.5, 1.8, 1.0], [1.2, 0.9, 1.0], [0.2, -0.3, 0.0])
    kzs, mmax = [0.3, -0.3, 0.5], 2
    t, ctx = cylinder(native, kzs, mmax, *args)
    blocks = pair_blocks(t).reshape(3, 2 * mmax + 1, 2, 2)
    assert t.shape == (30, 30) and not np.any(off_block(t))
    for i, kz in enumerate(kzs):
        for k, m in enumerate(range(-mmax, mmax + 1)):
            want, _ = native.mie_cyl(kz, m, args[0], np.asarray(args[1], float), *materials(*args[2:]))
            np.testing.assert_allclose(blocks[i, k], want, rtol=1e-13, atol=1e-16)
    # (-0.3, m) reuses (0.3, -m) exactly; the chiral blocks are not symmetric.
    assert np.array_equal(blocks[1], blocks[0, ::-1])
    assert abs(blocks[0, 0, 0, 0] - blocks[0, 0, 1, 1]) > 1e-3 * abs(blocks[0, 0, 0, 0])
    # kz = 0: m < 0 takes m > 0; alone, -0.3 is computed itself.
    t0, _ = cylinder(native, [0.0], 2, *args)
    b0 = pair_blocks(t0)
    assert np.array_equal(b0[0], b0[4]) and np.array_equal(b0[1], b0[3])
    tn, _ = cylinder(native, [-0.3], mmax, *args)
    np.testing.assert_allclose(pair_blocks(tn), blocks[1], rtol=1e-13, atol=1e-16)
    # Lossless and propagating: S = I + 2T is unitary.
    s = np.eye(len(t)) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(len(t)), atol=1e-13)


@pytest.mark.parametrize("kz, mmax, radii, eps", [
    (0.3, 8, [150.0], [(1.5 + 5j) ** 2, 1.0]),               # Im x past 500: scaled bases
    (0.3, 128, [0.3], [2.25 + 0.1j, 1.0]),                   # H(1) past the double range at high orders
    (-0.2, 40, [40.0, 44.0], [2.25, (0.2 + 8j) ** 2, 1.1]),  # a metal shell 32 e-folds thick, Im x to 350
])
def test_cylinder_where_its_radial_table_gives_way(native, kz, mmax, radii, eps):
    # The orders that the kz's table cannot serve are made on their own, as
    # mie_cyl makes them, and the others agree with mie_cyl to rounding.
    blocks = pair_blocks(cylinder(native, [kz], mmax, 1.0, radii, eps)[0])
    for j, m in enumerate(range(-mmax, mmax + 1)):
        want = native.mie_cyl(kz, m, 1.0, np.asarray(radii, float), *materials(eps))[0]
        assert np.abs(blocks[j] - want).max() <= 1e-13 * np.abs(want).max(), m


def test_cylinder_threads(native):
    args = ([0.3, -0.3, 0.0, 0.7], 6, 1.0, [0.6, 1.1], *materials([2.5 + 0.1j, 1.8, 1.0], kappa=[0.2, -0.3, 0.0]))
    native.set_num_threads(1)
    try:
        t1, c1 = native.cylinder(np.array(args[0]), *args[1:3], np.array(args[3]), *args[4:])
        w = dc.random_array(np.random.default_rng(1), t1.shape)
        g1 = c1.pullback(w)
        native.set_num_threads(8)
        t8, c8 = native.cylinder(np.array(args[0]), *args[1:3], np.array(args[3]), *args[4:])
        g8 = c8.pullback(w)
    finally:
        native.set_num_threads(0)
    assert np.array_equal(t1, t8) and all(np.array_equal(a, b) for a, b in zip(g1, g8))


CYLINDER_ERRORS = [
    (([], 1, 1.0, [1.0], [2.0, 1.0]), "require finite nonempty kzs and mmax <= 128"),
    (([0.5, np.nan], 1, 1.0, [1.0], [2.0, 1.0]), "require finite nonempty kzs and mmax <= 128"),
    (([0.5], 129, 1.0, [1.0], [2.0, 1.0]), "require finite nonempty kzs and mmax <= 128"),
    (([0.5, 0.5], 1, 1.0, [1.0], [2.0, 1.0]), "axial wavenumbers must be unique"),
    (([0.0, -0.0], 1, 1.0, [1.0], [2.0, 1.0]), "axial wavenumbers must be unique"),
    (([0.5], 1, 0.0, [1.0], [2.0, 1.0]), "require finite kz, positive k0 and |m| <= 128"),
    (([0.5], 1, 0.0, [1.0, 0.5], [2.0, 1.0, 1.0]), LAYER),
    (([1.0], 0, 1.0, [1.0], [2.0, 1.0]), "cylindrical cutoff k_rho=0 is not supported"),
]


@pytest.mark.parametrize("a, text", CYLINDER_ERRORS)
def test_cylinder_errors(native, a, text):
    with pytest.raises(ValueError) as e:
        cylinder(native, *a)
    assert str(e.value) == text


def test_cylinder_arguments(native):
    r, e, o = np.array([1.0]), np.array([2.0, 1.0], complex), np.ones(2, complex)
    with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
        native.cylinder(np.zeros(0), 1, 1.0, r, e, o, np.zeros(3, complex))
    with pytest.raises(OverflowError):
        native.cylinder(np.array([0.5]), -1, 1.0, r, e, o, o)
    with pytest.raises(TypeError) as err:
        native.cylinder([0.5], 1, 1.0, r, e, o, o)
    assert "while processing 'kzs'" in err.value.__notes__


# ---- derivatives -----------------------------------------------------------------

SPHERE_DERIV = [
    (2, 1.3, [1.0], [2.25 + 0.1j, 1.0], [1.0, 1.0], [0.1, 0.0]),
    (3, 0.8, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2 + 0.05j, 0.9, 1.0], [0.15 + 0.01j, -0.2, 0.05]),
]


@pytest.mark.parametrize("lmax, k0, radii, eps, mu, kappa", SPHERE_DERIV)
def test_sphere_derivatives(native, lmax, k0, radii, eps, mu, kappa):
    xs = [np.array(k0), np.asarray(radii, float), *materials(eps, mu, kappa)]
    _, ctx = native.sphere(lmax, *xs)

    def f(v):
        return native.sphere(lmax, float(np.real(v[0])), np.real(v[1]).astype(float),
                             *[np.asarray(a, complex) for a in v[2:]])[0]

    rng = np.random.default_rng(lmax)
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, real=[True, True, False, False, False])
    for k in range(len(xs)):
        for unit in ((1.0,) if k < 2 else (1.0, 1j)):
            ts = [np.zeros_like(a) for a in xs]
            ts[k] = ts[k] + unit
            dc.assert_close(ctx.pushforward(*ts), dc.directional(f, xs, ts), rtol=2e-7, atol=1e-12, what=f"{k} {unit}")
    # A pure k0 tangent equals radius tangents r dk0 / k0.
    z = [np.zeros_like(a) for a in xs[2:]]
    np.testing.assert_allclose(ctx.pushforward(1.0, np.zeros(len(radii)), *z),
                               ctx.pushforward(0.0, np.asarray(radii) / k0, *z), rtol=1e-12, atol=1e-15)
    # Cotangents outside the blocks are ignored; (0, 0) alone is the [1][1] element.
    n = 2 * lmax * (lmax + 2)
    w = np.ones((n, n)) - np.kron(np.eye(n // 2), np.ones((2, 2)))
    assert not any(np.any(g) for g in ctx.pullback(w))
    w = np.zeros((n, n))
    w[0, 0] = 1.0
    _, mctx = native.mie(1, k0 * np.asarray(radii), *materials(eps, mu, kappa))
    g, gm = ctx.pullback(w), mctx.pullback(np.array([[0, 0], [0, 1.0]]))
    np.testing.assert_allclose(g[1], gm[0] * k0, rtol=1e-14)
    assert all(np.array_equal(a, b) for a, b in zip(g[2:], gm[1:]))


def test_sphere_derivative_arguments(native):
    _, c = sphere(native, 1, 1.0, [1.0], [2.0, 1.0])
    _, c2 = sphere(native, 1, 1.0, [1.0, 2.0], [2.0, 1.5, 1.0])
    z2, z3 = np.zeros(2, complex), np.zeros(3, complex)
    assert c.pushforward(0.5 + 0j, 0.1, z2, z2, z2).flags.f_contiguous
    for bad, text in (((np.array([0.1]), 0.0, z2, z2, z2), r"tangent must be finite with shape \[\]"),
                      ((0.1 + 0.2j, 0.0, z2, z2, z2), "tangent of a real input must be real\n")):
        with pytest.raises(ValueError, match=f"^{text}"):
            c.pushforward(*bad)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        c2.pushforward(0.0, 0.1, z3, z3, z3)
    for k in range(5):  # None is no zero tangent
        with pytest.raises(ValueError):
            c.pushforward(*[None if i == k else a for i, a in enumerate((0.0, 0.0, z2, z2, z2))])
    for bad in (np.zeros((6, 5)), np.full((6, 6), np.nan)):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(6, 6\)$"):
            c.pullback(bad)
    g = c.pullback(np.eye(6))
    assert len(g) == 5 and type(g[0]) is float and g[1].dtype == np.float64 and g[2].dtype == np.complex128


CYL_DERIV = [
    ([0.3, -0.3], 1, 1.0, [0.6, 1.1], [2.5 + 0.1j, 1.8, 1.0], [1.2, 0.9 + 0.05j, 1.0], [0.2, -0.3, 0.05]),
    ([0.0, 0.4], 2, 1.5, [1.0], [2.25 + 0.2j, 1.0], [1.0, 1.0], [0.1, 0.0]),
    # grazing incidence (kz within 5e-3 of k) at a size parameter past 8: the arguments' roundings corrected
    ([0.995, -0.2], 3, 1.0, [9.0], [2.25 + 0.05j, 1.0], [1.0, 1.0], [0.0, 0.0]),
]


@pytest.mark.parametrize("kzs, mmax, k0, radii, eps, mu, kappa", CYL_DERIV)
def test_cylinder_derivatives(native, kzs, mmax, k0, radii, eps, mu, kappa):
    xs = [np.asarray(kzs, float), np.array(k0), np.asarray(radii, float), *materials(eps, mu, kappa)]
    _, ctx = native.cylinder(xs[0], mmax, k0, *xs[2:])

    def f(v):
        return native.cylinder(np.real(v[0]).astype(float), mmax, float(np.real(v[1])), np.real(v[2]).astype(float),
                               *[np.asarray(a, complex) for a in v[3:]])[0]

    rng = np.random.default_rng(mmax)
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, real=[True, True, True, False, False, False])
    for k in range(len(xs)):
        for unit in ((1.0,) if k < 3 else (1.0, 1j)):
            ts = [np.zeros_like(a) for a in xs]
            ts[k] = ts[k] + unit
            dc.assert_close(ctx.pushforward(*ts), dc.directional(f, xs, ts), rtol=2e-7, atol=1e-12, what=f"{k} {unit}")
    # The kz tangent of one wavenumber moves only its own pairs.
    zs = [np.zeros_like(a) for a in xs[2:]]
    d = pair_blocks(ctx.pushforward(np.array([0.0, 1.0]), 0.0, *zs)).reshape(2, -1, 2, 2)
    assert not np.any(d[0]) and np.any(d[1])


def test_cylinder_derivative_arguments(native):
    _, c = cylinder(native, [0.3], 1, 1.0, [1.0], [2.0, 1.0])
    _, c2 = cylinder(native, [0.3, 0.4], 1, 1.0, [1.0], [2.0, 1.0])
    z2 = np.zeros(2, complex)
    assert c.pushforward(0.1, 0.0, 0.0, z2, z2, z2).shape == (6, 6)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        c2.pushforward(0.1, 0.0, 0.0, z2, z2, z2)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        c.pushforward(0.1 + 0.2j, 0.0, 0.0, z2, z2, z2)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(6, 6\)$"):
        c.pullback(np.zeros((6, 5)))
    g = c.pullback(np.eye(6))
    assert len(g) == 6 and g[0].shape == (1,) and type(g[1]) is float
    w = np.ones((6, 6)) - np.kron(np.eye(3), np.ones((2, 2)))
    assert not any(np.any(a) for a in c.pullback(w))


# ---- saved states ----------------------------------------------------------------

def same_derivatives(a, b, tangents, w):
    assert np.array_equal(a.pushforward(*tangents), b.pushforward(*tangents))
    assert all(np.array_equal(x, y) for x, y in zip(a.pullback(w), b.pullback(w)))


def state_of(data):
    return np.frombuffer(bytes(data), np.uint8)


def rejected(cls, data, text="invalid native derivative state"):
    with pytest.raises(ValueError) as e:
        cls._from_state(state_of(data))
    assert str(e.value) == text, len(data)


def test_sphere_state(native):
    args = (3, 0.8, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2, 0.9, 1.0], [0.15, -0.2, 0.05])
    _, ctx = sphere(native, *args)
    s = ctx._state()
    assert s.dtype == np.uint8 and len(s) == native.SphereContext._state_spec(3, 2) == 24 + 16 + 3 * (184 + 2096)
    back = native.SphereContext._from_state(s)
    assert bytes(back._state()) == bytes(s)
    rng = np.random.default_rng(5)
    ts = dc.random_tangents(rng, [np.array(0.8), np.ones(2), *materials([1] * 3)])
    same_derivatives(ctx, back, ts, dc.random_array(rng, (30, 30)))
    assert native.SphereContext._state_spec(1, 1) == 1264 and native.SphereContext._state_spec(3, 2) == 6880
    for bad, text in (((0, 1), "invalid native derivative state"), ((129, 1), "invalid native derivative state"),
                      ((1, 0), "invalid Mie derivative state"), ((128, 2 ** 60), "invalid Mie derivative state"),
                      ((128, 2 ** 53), "invalid native derivative state")):
        with pytest.raises(ValueError) as e:
            native.SphereContext._state_spec(*bad)
        assert str(e.value) == text
    s = bytes(s)

    def f64(at, value):
        b = bytearray(s)
        b[at:at + 8] = np.float64(value).tobytes()
        return bytes(b)

    block = 184 + 1048 * 2
    rejected(native.SphereContext, b"")
    rejected(native.SphereContext, s[:-1])
    rejected(native.SphereContext, s + b"\0")
    rejected(native.SphereContext, (0).to_bytes(8, "little") + s[8:])
    rejected(native.SphereContext, s[:8] + (0).to_bytes(8, "little") + s[16:], "invalid Mie derivative state")
    # Content: k0, radii that no longer give the recorded sizes, a block of
    # another boundary count, a degree with other materials, non-finite values.
    for at, value in ((16, np.nan), (16, -0.8), (24, 0.71), (32, np.inf)):
        rejected(native.SphereContext, f64(at, value))
    rejected(native.SphereContext, s[:40] + (1).to_bytes(8, "little") + s[48:])
    mat = 40 + block + 8 + 16  # epsilon of the first material of degree 2
    rejected(native.SphereContext, f64(mat, 2.2))
    rejected(native.SphereContext, f64(40 + 2 * block + 88, np.nan), "invalid Mie derivative state")  # a mu


def test_cylinder_state(native):
    args = ([0.3, -0.3, 0.0], 1, 1.0, [0.6, 1.1], [2.5 + 0.1j, 1.8, 1.0], [1.2, 0.9, 1.0], [0.2, -0.3, 0.05])
    _, ctx = cylinder(native, *args)
    s = ctx._state()
    assert len(s) == native.CylinderContext._state_spec(3, 1, 2) == 24 + 9 * (121 + 1304 * 2)
    back = native.CylinderContext._from_state(s)
    assert bytes(back._state()) == bytes(s)
    rng = np.random.default_rng(6)
    ts = dc.random_tangents(rng, [np.ones(3), np.array(1.0), np.ones(2), *materials([1] * 3)])
    same_derivatives(ctx, back, ts, dc.random_array(rng, (18, 18)))
    assert [native.CylinderContext._state_spec(*a) for a in ((1, 0, 1), (1, 1, 1), (2, 1, 2))] == [1449, 4299, 16398]
    for bad, text in (((0, 1, 1), "invalid native derivative state"), ((1, 129, 1), "invalid native derivative state"),
                      ((1, 1, 0), "invalid cylindrical Mie derivative state"),
                      ((2 ** 62, 128, 1), "invalid native derivative state")):
        with pytest.raises(ValueError) as e:
            native.CylinderContext._state_spec(*bad)
        assert str(e.value) == text
    s = bytes(s)
    block = 9 + 112 + 1304 * 2

    def word(at, value):
        return s[:at] + int(value).to_bytes(8, "little") + s[at + 8:]

    def f64(at, value):
        return s[:at] + np.float64(value).tobytes() + s[at + 8:]

    rejected(native.CylinderContext, s[:23])
    rejected(native.CylinderContext, s[:-1])
    rejected(native.CylinderContext, s + b"\0")
    rejected(native.CylinderContext, word(0, 0))
    rejected(native.CylinderContext, word(16, 6))            # an even number of orders per kz
    rejected(native.CylinderContext, word(24, 3))            # kz index = K
    rejected(native.CylinderContext, s[:32] + b"\2" + s[33:])  # mirror byte 2
    # Content: a pair's kz index or mirror byte that its block does not
    # match, a block of another order or kz, another k0 or material.
    rejected(native.CylinderContext, word(24, 1))
    rejected(native.CylinderContext, s[:32] + b"\1" + s[33:])
    at = 24 + 3 * block + 9  # the block of pair 3 (kz index 1)
    rejected(native.CylinderContext, word(at + 8, 128))
    rejected(native.CylinderContext, f64(at + 16, 0.31))
    rejected(native.CylinderContext, f64(at + 24, 1.01))
    rejected(native.CylinderContext, f64(at + 48 + 16, 2.6))
    rejected(native.CylinderContext, f64(at + 24, np.nan), "invalid cylindrical Mie derivative state")


def test_matrices_beyond_memory_are_refused(native):
    # Dense matrices larger than the machine are refused before they are
    # allocated (the zero pages would only be reserved, and the copy into the
    # result array would then be killed by the system).
    e, o, z = np.array([2.0, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)
    with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes$"):
        native.cylinder(np.linspace(-0.5, 0.5, 128), 128, 1.0, np.array([1.0]), e, o, z)  # 138 GB
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    if physical < 35_441_868_800:
        with pytest.raises(MemoryError, match="^cannot allocate 35441868800 bytes$"):
            native.sphere(128, 1.0, np.array([1.0]), e, o, z)
