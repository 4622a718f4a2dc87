"""Small and tiny spheres (`mie`, `sphere`): the real parts of lossless
blocks, and the quasi-static scaling of every block down to where it
underflows.

References: the identity of a lossless scatterer, Re tr U = -sum |U|^2 for the
block per unit of flux U = W T W^-1 (W = diag(1 / |k_h|) over the host's
helicities; I + 2 U is unitary); miepython's efficiencies; the Bohren-Huffman
coefficients at raised precision (test_mie.bh_reference) and the closed
quasi-static form of the dipoles, a_1 ~ -(2i/3) x^3 (eps - 1) / (eps + 2) and
b_1 ~ -(2i/3) x^3 (mu - 1) / (mu + 2).
"""

import numpy as np
import pytest

import derivcheck as dc
from test_mie import bh_reference, call as block, check_every_degree
from test_tmatrix import degree_of_pairs, pair_blocks

miepython = pytest.importorskip("miepython")


# name -> relative sizes (outer 1), epsilon, mu, kappa (embedding medium last)
LOSSLESS = {
    "dielectric": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.0, 0.0]),
    "magnetic": ([1.0], [2.25, 1.0], [1.7, 1.0], [0.0, 0.0]),
    "metal": ([1.0], [-3.0, 1.0], [1.0, 1.0], [0.0, 0.0]),
    "layered": ([0.6, 1.0], [4.0, 2.25, 1.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]),
    "chiral": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.2, 0.0]),
    "chiral metal": ([1.0], [-3.0, 1.0], [1.0, 1.0], [0.2, 0.0]),
    "chiral layered": ([0.6, 1.0], [3.0, 2.25, 1.0], [1.0, 1.2, 1.0], [0.1, -0.3, 0.0]),
    "chiral host": ([1.0], [2.25, 1.3], [1.0, 1.1], [0.1, 0.3]),
    "host kappa > n": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.0, 1.5]),
    "double-negative host": ([1.0], [2.25, -1.0], [1.0, -1.0], [0.0, 0.0]),
}
SMALL = [10.0 ** -k for k in range(1, 21)]


def flux_defect(t, k):
    """|Re tr U + sum |U|^2| / sum |U|^2 for U = W T W^-1, W = diag(1 / |k|)."""
    u = t * (np.abs(k)[None, :] / np.abs(k)[:, None])
    s = np.sum(np.abs(u) ** 2)
    return abs(np.trace(u).real + s) / s


@pytest.mark.parametrize("name", LOSSLESS)
def test_lossless_spheres_conserve_energy(native, name):
    rel, eps, mu, kappa = LOSSLESS[name]
    k = np.real(native.refractive_indices(eps[-1], mu[-1], kappa[-1]))
    for x in SMALL:
        for l in (1, 2, 3):
            t, _ = block(native, l, np.array(rel) * x, eps, mu, kappa)
            assert flux_defect(t, k) <= 1e-11, (x, l)


@pytest.mark.parametrize("name", [n for n in LOSSLESS if "host" not in n])
def test_lossless_sphere_tmatrices_conserve_energy(native, name):
    # the whole T-matrix of `sphere` (all modes to lmax 3) in vacuum
    rel, eps, mu, kappa = LOSSLESS[name]
    for x in SMALL[::3]:
        t, _ = native.sphere(3, 1.0, np.array(rel) * x, *(np.asarray(v, complex) for v in (eps, mu, kappa)))
        s = np.sum(np.abs(t) ** 2)
        assert abs(np.trace(t).real + s) <= 1e-11 * s, x


def efficiencies(native, x, eps):
    """Q_ext and Q_sca of a sphere of permittivity eps in vacuum from the
    blocks of degrees 1 ... 3: C_ext = -(2 pi / k^2) Re tr T, C_sca = (2 pi /
    k^2) sum |T|^2 over all modes."""
    ext = sca = 0.0
    for l in (1, 2, 3):
        t, _ = block(native, l, [x], [eps, 1.0])
        ext -= (2 * l + 1) * np.trace(t).real
        sca += (2 * l + 1) * np.sum(np.abs(t) ** 2)
    return 2 * ext / x ** 2, 2 * sca / x ** 2


def test_extinction_of_small_lossless_spheres_is_their_scattering(native):
    for x in SMALL:
        ext, sca = efficiencies(native, x, 2.25)
        assert abs(ext / sca - 1) <= 1e-11, x
        qext, qsca = miepython.efficiencies_mx(1.5, x)[:2]
        assert abs(ext - qext) <= 1e-12 * qext and abs(sca - qsca) <= 1e-12 * qsca, x


# Tiny spheres: M_l(x) / x^(2l+1) is constant to x^2 of itself, down to where
# M underflows; no size above 2^-400 (3.9e-121) is refused.
TINY_MATERIALS = {
    "dielectric": ([1.0], [2.25, 1.0], None, None),
    "lossy": ([1.0], [2.25 + 0.1j, 1.0], None, None),
    "plasmonic": ([1.0], [-2.0 + 0.5j, 1.0], None, None),
    "magnetic": ([1.0], [2.25, 1.0], [1.3, 1.0], None),
    "chiral magnetic": ([1.0], [2.25, 1.0], [1.3, 1.0], [0.2, 0.0]),
    "layered": ([0.5, 1.0], [3.0, 2.25 + 0.1j, 1.0], None, None),
}
TINY = [3.5e-16, 1e-16, 1e-20, 2.0201556508453048e-24, 1e-30, 1e-38, 3e-39, 1e-40, 1e-45, 1e-60, 1e-80, 1e-90,
        1e-100]
DEEPEST = {1: 1e-100, 2: 1e-60}


def scaled_block(native, l, x, rel, eps, mu, kappa):
    t, _ = block(native, l, np.array(rel) * x, eps, mu, kappa)
    return t / x ** l / x ** (l + 1)


@pytest.mark.parametrize("name", TINY_MATERIALS)
@pytest.mark.parametrize("l", [1, 2])
def test_tiny_spheres_keep_the_quasi_static_scaling(native, name, l):
    rel, eps, mu, kappa = TINY_MATERIALS[name]
    refs = [scaled_block(native, l, x, rel, eps, mu, kappa) for x in (1e-8, 1e-10, 1e-12)]
    ref = refs[1]
    scale = np.max(np.abs(ref))
    for r in refs:
        assert np.max(np.abs(r - ref)) <= 1e-12 * scale
    for x in TINY:
        if x < DEEPEST[l]:
            continue
        got = scaled_block(native, l, x, rel, eps, mu, kappa)
        assert np.max(np.abs(got - ref)) <= 1e-12 * scale, x
    # below: the block falls under the doubles (0 where it underflows), never refused
    for x in (1e-70, 1e-105, 1e-110, 1e-120, 4e-121):
        if min(rel) * x < 2.0 ** -400:
            continue
        t, ctx = block(native, l, np.array(rel) * x, eps, mu, kappa)
        bound = 4 * scale * x ** l * x ** (l + 1)
        assert np.all(np.isfinite(t)) and np.max(np.abs(t)) <= bound, x
        # and so are their derivatives, not refused as non-finite
        n = len(rel)
        assert np.all(np.isfinite(ctx.pushforward(np.array(rel) * x, *np.ones((3, n + 1), complex))))
        assert all(np.all(np.isfinite(g)) for g in ctx.pullback(np.ones((2, 2))))


@pytest.mark.parametrize("eps, mu", [(2.25, 1.0), (2.25 + 0.1j, 1.0), (-2.0 + 0.5j, 1.0), (1.0, 1.3)])
def test_dipoles_of_tiny_spheres_against_their_closed_form(native, eps, mu):
    # a_1 = -(T00 + T01) and b_1 = -(T00 - T01) (the achiral block); mu enters
    # b_1 as epsilon enters a_1 (duality)
    form = lambda e: -2j / 3 * (e - 1) / (e + 2)
    if mu == 1.0:
        # the closed form is the limit of the Bohren-Huffman coefficients
        a, b = bh_reference(1, np.sqrt(complex(eps)), 1e-10)
        assert abs(a / 1e-30 - form(eps)) <= 1e-15 * abs(form(eps)) and abs(b) <= 1e-45
    for x in (1e-10, 1e-30, 1e-60, 1e-100):
        t = scaled_block(native, 1, x, [1.0], [eps, 1.0], [mu, 1.0], None)
        a, b = -(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])
        assert abs(a - form(eps)) <= 1e-13 * abs(form(eps)) + 1e-13 * abs(form(mu)), x
        assert abs(b - form(mu)) <= 1e-13 * abs(form(eps)) + 1e-13 * abs(form(mu)), x


def test_small_spheres_against_raised_precision(native):
    # the recurrences' choice of direction at small arguments (a lost j_1 seed
    # passed for the growing solution near x = 1e-16)
    for x in (1e-3, 1e-8, 1.4e-16, 3.5e-16, 1e-20):
        for m in (1.5, 1.5 + 0.1j):
            for l in (1, 2):
                ra, rb = bh_reference(l, m, x)
                t, _ = block(native, l, [x], [m * m, 1.0])
                a, b = -(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])
                assert abs(a - ra) <= 1e-13 * abs(ra) and abs(b - rb) <= 1e-13 * abs(ra), (x, m, l)


DERIV = [
    (1, "dielectric", 1e-2), (2, "dielectric", 1e-6), (1, "layered", 1e-4), (2, "chiral layered", 1e-3),
    (1, "chiral host", 1e-5), (1, "dielectric", 1e-50), (2, "chiral layered", 1e-45),
]


@pytest.mark.parametrize("l, name, x", DERIV)
def test_derivatives_of_small_lossless_spheres(native, l, name, x):
    rel, eps, mu, kappa = LOSSLESS[name]
    xs = [np.array(rel) * x] + [np.asarray(v, complex) for v in (eps, mu, kappa)]
    _, ctx = native.mie(l, *xs)

    def f(v):
        return native.mie(l, np.real(v[0]).astype(float), *[np.asarray(a, complex) for a in v[1:]])[0]

    def relative_sizes(ts):
        ts[0] *= xs[0]  # a size step of 1e-6 of the size itself

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(l), real=[True, False, False, False],
                    constrain=relative_sizes)


@pytest.mark.parametrize("name, radius", [("dielectric", 1e-3), ("chiral layered", 1e-4), ("layered", 1e-45)])
def test_sphere_derivatives_of_small_lossless_spheres(native, name, radius):
    rel, eps, mu, kappa = LOSSLESS[name]
    xs = [np.array(1.0), np.array(rel) * radius] + [np.asarray(v, complex) for v in (eps, mu, kappa)]
    _, ctx = native.sphere(2, *xs)

    def f(v):
        return native.sphere(2, float(np.real(v[0])), np.real(v[1]).astype(float),
                             *[np.asarray(a, complex) for a in v[2:]])[0]

    def relative_sizes(ts):
        ts[1] *= xs[1]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(7),
                    real=[True, True, False, False, False], constrain=relative_sizes)


@pytest.mark.parametrize("shell", [2.25, 2.25 + 0.01j])
def test_a_tiny_core_leaves_its_shell_as_it_is(native, shell):
    # a core of size 1e-50 (its arguments take the scaled bases) inside a
    # shell of size 0.5 to 50: every degree as the homogeneous sphere's
    for x in (0.5, 10.0, 50.0):
        for l in range(1, int(x + 4 * x ** (1 / 3) + 2) + 1):
            t, _ = block(native, l, [1e-50, x], [4.0, shell, 1.0])
            ref, _ = block(native, l, [x], [shell, 1.0])
            assert np.max(np.abs(t - ref)) <= 2e-14 * np.max(np.abs(ref)), (x, l)


# name -> relative sizes, epsilon (host last): coated and three-layer spheres
COATED = {
    "glass coat": ([0.5, 1.0], [9.0, 2.25, 1.0]),
    "lossy core": ([0.5, 1.0], [2.25 + 0.1j, 1.5, 1.0]),
    "metal core": ([0.5, 1.0], [-2.0 + 0.5j, 2.25, 1.0]),
    "three layers": ([0.1, 0.4, 1.0], [16.0, 1.1, 16.0, 1.0]),
}


@pytest.mark.parametrize("name", COATED)
@pytest.mark.parametrize("x", [5.9e-4, 3e-2, 1.0])
def test_derivatives_of_small_coated_spheres_down_to_zero_blocks(native, name, x):
    # Through every degree to 128, as the block falls through the
    # subnormals to 0: both derivatives finite and adjoint, and below the
    # smallest normal double where the block is 0; high-order differences at
    # the last degree above 1e-290.
    rel, eps = COATED[name]
    n = len(eps)
    xs = [np.array(rel) * x, np.asarray(eps, complex), np.ones(n, complex), np.zeros(n, complex)]
    rng = np.random.default_rng(11)
    blocks = check_every_degree(native, xs, rng)
    last = 1 + max((i for i, t in enumerate(blocks) if np.max(np.abs(t)) > 1e-290), default=0)
    _, ctx = native.mie(last, *xs)

    def f(v):
        return native.mie(last, np.real(v[0]).astype(float), *v[1:])[0]

    def relative_sizes(ts):
        ts[0] *= xs[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", h=1e-5, rtol=1e-8,
                    real=[True, False, False, False], constrain=relative_sizes)


def test_gradient_of_a_small_coated_sphere_at_a_generous_degree(native):
    # The gradient of a coated sphere's T-matrix to degree 24, its blocks 0
    # from degree 18 (radius 1e-8), as each degree's block gives it; and
    # adjoint to the pushforward (the sizes' tangents relative).
    lmax = 24
    xs = [np.array(1.0), np.array([5e-9, 1e-8]), np.array([9, 2.25, 1], complex), np.ones(3, complex),
          np.zeros(3, complex)]
    t, ctx = native.sphere(lmax, *xs)
    rng = np.random.default_rng(2)
    w = dc.random_array(rng, t.shape)
    ts = dc.random_tangents(rng, xs)
    ts[1] *= xs[1]
    dc.assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w))
    got = ctx.pullback(w)[1:]
    want = [np.zeros(2), np.zeros(3, complex), np.zeros(3, complex), np.zeros(3, complex)]
    blocks, degrees = pair_blocks(w), degree_of_pairs(lmax)
    zeros = 0
    for l in range(1, lmax + 1):
        b, c = native.mie(l, *xs[1:])
        zeros += not np.any(b)
        for v, part in zip(want, c.pullback(blocks[degrees == l].sum(axis=0))):
            v += part
    assert zeros == 7
    for g, v in zip(got, want):
        assert np.max(np.abs(g - v)) <= 1e-13 * np.max(np.abs(v)), (g, v)
