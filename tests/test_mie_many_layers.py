"""Spheres and cylinders of many thin layers (`mie`, `sphere`, `mie_cyl`,
`cylinder`).

References: an independent transfer of the Debye potentials across every
boundary at 40 and 60 digits (core/tests/data/mie_many_layers.txt, made by
make_mie_many_layers.py): a ladder of 110 layers and its lossy twin,
Johnson's Luneburg lens of 500 layers, Kai and Massoli's graded spheres of
100, 200 and 1000 layers (scattnlay's tests 03 and 04), alternating
dielectric and metal-film shells, and two layered cylinders at normal
incidence; scattnlay's own table of the lens's efficiencies
(mie_luneburg.txt, made by make_mie_luneburg.py from its test 04); the
adjoint identity and high-order differences for the derivatives.
"""
import numpy as np
import pytest

import derivcheck as dc
from reference_tables import named_rows
from test_mie import check_every_degree
from test_tmatrix import pair_blocks

TINY = np.finfo(float).tiny


def stored(name):
    """name -> (sizes, epsilon with the host's 1 last, rows l a_re a_im b_re
    b_im, whether a cylinder) of a table in the form of mie_many_layers.txt."""
    cases = {}
    for kind, v in named_rows(name):
        case, what = kind.split(".")
        c = cases.setdefault(case, {"layer": [], "rows": [], "cylinder": False})
        if what == "layer":
            c["layer"].append(v)
        else:
            c["rows"].append(v)
            c["cylinder"] = what == "order"
    out = {}
    for case, c in cases.items():
        layers = np.array(c["layer"])
        out[case] = (layers[:, 0], np.r_[layers[:, 1] + 1j * layers[:, 2], 1.0], np.array(c["rows"]), c["cylinder"])
    return out


CASES = stored("mie_many_layers.txt")
SPHERES = [name for name, c in CASES.items() if not c[3]]
CYLINDERS = [name for name, c in CASES.items() if c[3]]


def inputs(sizes, eps):
    n = len(eps)
    return [np.asarray(sizes, float), np.asarray(eps, complex), np.ones(n, complex), np.zeros(n, complex)]


def sphere_ab(t):
    return -(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])


def cylinder_ab(t):
    # normal incidence: a = -(T00 - T01) (H along the axis), b = -(T00 + T01)
    return -(t[0, 0] - t[0, 1]), -(t[0, 0] + t[0, 1])


def assert_coefficients(got, ref, lossless, what):
    """a and b within 1e-11 of the larger of the pair, and for lossless
    layers each real and imaginary part within 1e-11 of itself (the real
    parts, |a|^2 where |a| is 1e-140, carry the energy balance), down to the
    smallest normal double."""
    want = (ref[0] + 1j * ref[1], ref[2] + 1j * ref[3])
    scale = max(abs(want[0]), abs(want[1]))
    assert max(abs(g - w) for g, w in zip(got, want)) <= 1e-11 * scale, what
    if lossless:
        for g, w in zip(got, want):
            for p, q in ((g.real, w.real), (g.imag, w.imag)):
                assert abs(p - q) <= 1e-11 * abs(q) + TINY, (what, p, q)


def check_derivatives(f, xs, ctx, rng, real):
    # Size tangents relative to each size (neighbouring sizes are 1e-3 of
    # themselves apart); steps of 1e-5 leave (2 l h)^4 below 1e-9 at degree 128.
    def relative_sizes(ts):
        ts[0] *= xs[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", h=1e-5, rtol=1e-8, real=real,
                    constrain=relative_sizes)


@pytest.mark.parametrize("name", SPHERES)
def test_spheres_against_the_transfer(native, name):
    # Each stored degree against the transfer, with its derivatives.
    sizes, eps, rows, _ = CASES[name]
    xs = inputs(sizes, eps)
    rng = np.random.default_rng(len(sizes))

    for l, *ref in rows:
        l = int(l)
        t, ctx = native.mie(l, *xs)
        assert_coefficients(sphere_ab(t), ref, not np.any(eps.imag), (name, l))

        def f(v):
            return native.mie(l, np.real(v[0]).astype(float), *v[1:])[0]

        check_derivatives(f, xs, ctx, rng, [True, False, False, False])


@pytest.mark.parametrize("name", SPHERES)
def test_every_degree_of_many_layers_is_finite(native, name):
    # 0 where the block falls below the doubles, never refused; both
    # derivatives finite and adjoint to each other at every degree.
    sizes, eps, _, _ = CASES[name]
    check_every_degree(native, inputs(sizes, eps), np.random.default_rng(7))


def test_luneburg_lens_efficiencies_as_scattnlay_tabulates_them(native):
    # scattnlay's test 04: Qext and Qsca to its 6 digits, summed to its
    # degree round(x + 11 x^(1/3) + 1) + 16 = 120 at x = 60; lossless, so
    # the two agree to rounding.
    (_, (qext, qsca)), *layers = named_rows("mie_luneburg.txt")
    sizes, m = np.array([v for _, v in layers]).T
    xs = inputs(sizes, np.r_[m * m, 1.0])
    x = sizes[-1]
    ext = sca = 0.0
    for l in range(1, int(round(x + 11 * x ** (1 / 3) + 1)) + 17):
        a, b = sphere_ab(native.mie(l, *xs)[0])
        ext += (2 * l + 1) * (a + b).real
        sca += (2 * l + 1) * (abs(a) ** 2 + abs(b) ** 2)
    ext, sca = 2 * ext / x ** 2, 2 * sca / x ** 2
    assert abs(ext - qext) <= 5e-6 and abs(sca - qsca) <= 5e-6, (ext, sca)
    assert abs(ext - sca) <= 1e-12 * ext


@pytest.mark.parametrize("name", ["ladder", "graded1000", "metal_films"])
def test_sphere_tmatrix_of_many_layers(native, name):
    # The T-matrix's blocks are the degrees' own, and so are its derivatives.
    sizes, eps, _, _ = CASES[name]
    xs = [np.array(1.0)] + inputs(sizes, eps)
    lmax = 4
    t, ctx = native.sphere(lmax, *xs)
    blocks = pair_blocks(t)
    j = 0
    for l in range(1, lmax + 1):
        want = native.mie(l, *xs[1:])[0]
        for _ in range(2 * l + 1):
            assert np.max(np.abs(blocks[j] - want)) <= 1e-13 * np.max(np.abs(want)), l
            j += 1

    def f(v):
        return native.sphere(lmax, float(np.real(v[0])), np.real(v[1]).astype(float), *v[2:])[0]

    def relative_sizes(ts):
        ts[1] *= xs[1]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(3), method="richardson", h=1e-5,
                    rtol=1e-8, real=[True, True, False, False, False], constrain=relative_sizes)


@pytest.mark.parametrize("name", CYLINDERS)
def test_cylinders_of_many_layers_against_the_transfer(native, name):
    # Each stored order alone and in the T-matrix of every order to 128 at
    # normal incidence; every order finite at oblique incidence too, a
    # lossless one with I + 2 T unitary; derivatives at the stored orders.
    radii, eps, rows, _ = CASES[name]
    xs = [np.array(0.0), np.array(1.0)] + inputs(radii, eps)
    lossless = not np.any(eps.imag)
    whole = pair_blocks(native.cylinder(np.array([0.0]), 128, 1.0, *xs[2:])[0])
    rng = np.random.default_rng(5)
    for m, *ref in rows:
        m = int(m)
        t, ctx = native.mie_cyl(0.0, m, 1.0, *xs[2:])
        for got in (t, whole[m + 128], whole[128 - m]):
            assert_coefficients(cylinder_ab(got), ref, lossless, (name, m))

        def f(v):
            return native.mie_cyl(float(np.real(v[0])), m, float(np.real(v[1])), np.real(v[2]).astype(float),
                                  *v[3:])[0]

        def relative_radii(ts):
            ts[2] *= xs[2]

        dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", h=1e-5, rtol=1e-8,
                        real=[True, True, True, False, False, False], constrain=relative_radii)
    for m in range(-128, 129):
        t, _ = native.mie_cyl(0.5, m, 1.0, *xs[2:])
        assert np.all(np.isfinite(t)), m
        if lossless:
            s = np.eye(2) + 2 * t
            assert np.max(np.abs(s.conj().T @ s - np.eye(2))) <= 1e-13, m
