"""Mie coefficients of layered chiral infinite cylinders (`mie_cyl`,
`MieCylContext`).

References: the Bohren-Huffman coefficients a_n, b_n of a cylinder at normal
incidence written here from scipy.special (at kz = 0 the helicity block is
T00 = T11 = -(a + b) / 2 and T01 = T10 = +(a - b) / 2, the opposite sign of
the sphere's off-diagonal), mpmath field matching over the regimes of the
T-matrix (core/tests/data/mie_cylinder.txt, made by make_mie_cylinder.py),
unitarity of S = I + 2T for lossless media and a
propagating kz, and the derivative checks of derivcheck.
"""
import mpmath
import numpy as np
import pytest
import scipy.special as sp

import derivcheck as dc
from reference_tables import DATA, named_rows


def call(native, kz, m, k0, radii, eps, mu=None, kappa=None):
    eps = np.asarray(eps, complex)
    mu = np.ones(len(eps), complex) if mu is None else np.asarray(mu, complex)
    kappa = np.zeros(len(eps), complex) if kappa is None else np.asarray(kappa, complex)
    return native.mie_cyl(kz, m, k0, np.asarray(radii, float), eps, mu, kappa)


def real_host_tangents(ts):
    """Makes the host's epsilon, mu and kappa tangents (the last of ts[3:],
    mie_cyl's and cylinder's order) real in place: the stepped host stays
    off its branch cut."""
    for q in ts[3:]:
        q[-1] = q[-1].real


def bh(order, index, x):
    J, dJ = sp.jv(order, index * x), sp.jvp(order, index * x)
    j, dj = sp.jv(order, x), sp.jvp(order, x)
    H, dH = sp.hankel1(order, x), sp.h1vp(order, x)
    a = (index * J * dj - j * dJ) / (index * J * dH - H * dJ)
    b = (J * dj - index * j * dJ) / (J * dH - index * H * dJ)
    return a, b


@pytest.mark.parametrize("index", [1.5, 1.5 + 0.1j, 4.0 + 0.01j, 10.0 + 1.0j])
@pytest.mark.parametrize("x", [0.1, 1.0, 10.0, 50.0])
def test_normal_incidence_against_bohren_huffman(native, index, x):
    k0 = 2.0
    for order in range(-int(x) - 6, int(x) + 7, max(1, int(x) // 6)):
        a, b = bh(order, index, x)
        t, _ = call(native, 0.0, order, k0, [x / k0], [index * index, 1.0])
        want = np.array([[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]])
        # SciPy's Bessel functions and the quotients are good to about 1e-13
        # of the block's size here.
        assert np.max(np.abs(t - want)) <= 2e-12 * np.max(np.abs(want)), order


# (kz, m, k0, radii, epsilon, mu, kappa), lossless, kz below every wavenumber.
LOSSLESS = [
    (0.3, 0, 1.0, [1.0], [2.0, 1.0], [1.0, 1.0], [0.0, 0.0]),
    (0.5, 2, 1.5, [0.6, 1.1], [2.5, 1.8, 1.0], [1.2, 0.9, 1.0], [0.2, -0.3, 0.0]),
    (-0.7, -3, 1.0, [1.0, 2.0, 3.0], [3.0, 1.5, 2.2, 1.2], [1.0, 1.3, 1.0, 1.0], [0.4, 0.0, -0.2, 0.0]),
    (0.0, 7, 2.0, [2.5], [2.25, 1.0], [1.0, 1.0], [0.1, 0.0]),
]


# (radii, epsilon, mu, kappa) of lossless cylinders in vacuum, radii scaled
SMALL_LOSSLESS = {
    "plain": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.0, 0.0]),
    "metal": ([1.0], [-4.0, 1.0], [1.0, 1.0], [0.0, 0.0]),
    "layered": ([0.6, 1.0], [4.0, 2.25, 1.0], [1.0, 1.2, 1.0], [0.0, 0.0, 0.0]),
    "chiral": ([0.7, 1.0], [2.25, 1.7, 1.0], [1.0, 1.0, 1.0], [0.2, -0.1, 0.0]),
    "chiral host": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.0, 0.3]),
    "host kappa > n": ([1.0], [2.0, 1.0], [1.0, 1.0], [0.0, 1.3]),
    "double-negative host": ([1.0], [2.25, -1.2], [1.0, -1.3], [0.0, 0.0]),
}


@pytest.mark.parametrize("name", SMALL_LOSSLESS)
def test_small_lossless_cylinders_conserve_energy(native, name):
    # Re tr U = -sum |U|^2 for the block per unit of flux, U = W D T W^-1 (T
    # itself in an achiral host of Re k > 0), where T is of order x^2|m| (at
    # least): the real parts, of the size of |U|^2, to rounding of themselves
    # at every size and order (through mie_cyl and cylinder's blocks), and the diagonal's against
    # a 110-digit field matching at x = 1e-6, order 2, where Re T ~ 1e-48 and
    # the rounding of T alone left it 2 to 600 times off (the metal's from the
    # absorbing side, as the module takes it; not for the double-negative
    # host, whose root the matching does not take on that side).
    from test_tmatrix import pair_blocks
    radii, eps, mu, kappa = (np.asarray(v, float if i == 0 else complex) for i, v in enumerate(SMALL_LOSSLESS[name]))
    k = native.refractive_indices(eps[-1], mu[-1], kappa[-1]).real
    flux = np.sign(k) * np.abs(k) ** -0.5  # W D
    for size in 10.0 ** -np.arange(1, 21):
        for kz in (0.0, 0.3):
            whole = pair_blocks(native.cylinder(np.array([kz]), 2, 1.0, size * radii, eps, mu, kappa)[0])
            for m in range(-2, 3):
                for t in (native.mie_cyl(kz, m, 1.0, size * radii, eps, mu, kappa)[0], whole[m + 2]):
                    u = flux[:, None] * t / np.abs(flux)[None, :]
                    power = np.sum(np.abs(u) ** 2)
                    assert power > 0 and abs(np.trace(u).real + power) <= 1e-11 * power, (size, kz, m)
    if name == "double-negative host":
        return
    want = mp_cylinder(0.3, 2, 1.0, 1e-6 * radii, eps + 1e-60j, mu, kappa, dps=110)
    got = native.mie_cyl(0.3, 2, 1.0, 1e-6 * radii, eps, mu, kappa)[0]
    assert np.all(np.abs(np.diag(got - want).real) <= 1e-14 * np.abs(np.diag(want).real))


@pytest.mark.parametrize("kz, m, k0, radii, eps, mu, kappa", LOSSLESS)
def test_lossless_unitarity(native, kz, m, k0, radii, eps, mu, kappa):
    t, _ = call(native, kz, m, k0, radii, eps, mu, kappa)
    s = np.eye(2) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(2), atol=1e-13)
    lossy = np.asarray(eps, complex) + np.r_[0.2j * np.ones(len(eps) - 1), 0]
    tl, _ = call(native, kz, m, k0, radii, lossy, mu, kappa)
    assert np.linalg.norm(np.eye(2) + 2 * tl, 2) < 1 - 1e-6


def test_evanescent_branch_ignores_the_sign_of_zero(native):
    # kz beyond the shell's wavenumber: the radial wavenumber there is
    # imaginary whichever sign the zero imaginary part of q carries (a
    # negative real part of k, or epsilon = 2 - 0j, gives -0).
    cases = [
        (1.8, 1, 1.0, [1.0, 1.5], [complex(4.0, 0.0), complex(1.5, 0.0), 4.0], None, None),
        (1.8, 1, 1.0, [1.0, 1.5], [complex(4.0, -0.0), complex(1.5, -0.0), 4.0], None, None),
        (1.5, 0, 1.0, [1.0], [4.0, 1.0], None, [0.0, 0.0]),
    ]
    t_plus, _ = call(native, *cases[0][:5])
    t_minus, _ = call(native, *cases[1][:5])
    assert np.array_equal(t_plus, t_minus)
    # kappa > n makes k of helicity 0 negative: its shell is evanescent too,
    # and the result is finite and contracting (a lossless evanescent core).
    t, _ = call(native, 1.2, 1, 1.0, [1.0], [1.0, 4.0], [1.0, 1.0], [1.1, 0.0])
    s = np.eye(2) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(2), atol=1e-12)


@pytest.mark.parametrize("order, x", [(60, 0.3), (100, 1.0), (-128, 2.0)])
def test_large_entries_are_scaled(native, order, x):
    # Field-matrix entries far beyond 1e154 (high order, small radius).
    index = 1.5 + 0.1j
    a, b = bh(order, index, x)
    t, _ = call(native, 0.0, order, 1.0, [x], [index * index, 1.0])
    want = np.array([[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]])
    assert np.max(np.abs(t - want)) <= 1e-11 * np.max(np.abs(want))


LAYER = "radii and size parameters must be finite, positive and strictly increasing"
SCALARS = "require finite kz, positive k0 and |m| <= 128"
CUTOFF = "cylindrical cutoff k_rho=0 is not supported"
ERRORS = [
    ((0.0, 0, 1.0, [], [1.0]), "require one more material than radii"),
    ((0.0, 0, 0.0, [], [1.0]), "require one more material than radii"),
    ((0.0, 0, 0.0, [2.0, 1.0], [2.0, 1.5, 1.0]), LAYER),
    ((0.0, 0, 1.0, [1.0], [0.0, 1.0]), "require finite materials with nonzero epsilon and mu"),
    ((0.0, 129, 1.0, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, -129, 1.0, [1.0], [2.0, 1.0]), SCALARS),
    ((np.inf, 0, 1.0, [1.0], [2.0, 1.0]), SCALARS),
    ((np.nan, 0, 1.0, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, 0, 0.0, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, 0, -0.0, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, 0, -1.0, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, 0, np.nan, [1.0], [2.0, 1.0]), SCALARS),
    ((0.0, 0, 5e-324, [1.0], [2.0, 1.0]), CUTOFF),
    ((1.0, 0, 1.0, [1.0], [2.0, 1.0]), CUTOFF),  # kz = k of the embedding
]


@pytest.mark.parametrize("a, text", ERRORS)
def test_errors(native, a, text):
    with pytest.raises(ValueError) as e:
        call(native, *a)
    assert str(e.value) == text
    with pytest.raises(ValueError, match=f"^{CUTOFF}$"):
        call(native, 0.0, 0, 1.0, [1.0], [1.0, 1.0], kappa=[1.0, 0.0])


def test_argument_types(native):
    r, e, o, z = np.array([1.0]), np.array([2.0, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)
    for m in (128, -128):
        native.mie_cyl(0.0, m, 1.0, r, e, o, z)
    t, c = native.mie_cyl(1, 1, 2, r, e, o, z)  # integers for kz and k0
    assert t.shape == (2, 2) and t.flags.c_contiguous and type(c).__name__ == "MieCylContext"
    with pytest.raises(OverflowError) as err:
        native.mie_cyl(0.0, 2 ** 31, 1.0, [], e, o, z)
    assert "while processing 'm'" in err.value.__notes__
    for a, name in (((0.0, 1.5, 1.0, r, e, o, z), "m"), (("x", 0, 1.0, r, e, o, z), "kz"),
                    ((0.0, 0, 1.0, [1.0], e, o, z), "radii"), ((0.0, 0, 1.0, r, e, o, z.real), "kappa")):
        with pytest.raises(TypeError) as err:
            native.mie_cyl(*a)
        assert f"while processing '{name}'" in err.value.__notes__
    with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
        native.mie_cyl(0.0, 999, 1.0, r, e, o, np.zeros(3, complex))


DERIV = [
    (0.4, 1, 1.3, [1.1], [2.25 + 0.1j, 1.0], [1.0, 1.0], [0.0, 0.0]),
    (-0.3, 2, 1.0, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2 + 0.05j, 0.9, 1.0], [0.15 + 0.01j, -0.2, 0.05]),
    (0.8, -3, 1.0, [1.0, 2.0], [4.0 + 0.5j, 1.5, 1.2], [1.0, 1.3 + 0.1j, 1.0], [0.3, 0.0, 0.0]),
]


@pytest.mark.parametrize("kz, m, k0, radii, eps, mu, kappa", DERIV)
def test_derivatives(native, kz, m, k0, radii, eps, mu, kappa):
    xs = [np.array(kz), np.array(k0), np.asarray(radii, float)] + [np.asarray(v, complex) for v in (eps, mu, kappa)]
    _, ctx = native.mie_cyl(kz, m, k0, *xs[2:])

    def f(v):
        return native.mie_cyl(float(np.real(v[0])), m, float(np.real(v[1])), np.real(v[2]).astype(float),
                              *[np.asarray(a, complex) for a in v[3:]])[0]

    rng = np.random.default_rng(abs(m))
    real = [True, True, True, False, False, False]
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, real=real)
    for k, x in enumerate(xs):
        for i in range(max(1, x.size)):
            for unit in ((1.0,) if real[k] else (1.0, 1j)):
                ts = [np.zeros_like(a) for a in xs]
                ts[k].reshape(-1)[i] = unit
                dc.assert_close(ctx.pushforward(*ts), dc.directional(f, xs, ts), rtol=2e-7, atol=1e-12,
                                what=f"input {k}[{i}] {unit}")
    assert not np.any(ctx.pushforward(*[np.zeros_like(a) for a in xs]))
    g = ctx.pullback(np.zeros((2, 2)))
    assert type(g[0]) is float and type(g[1]) is float and not any(np.any(a) for a in g)


def test_derivative_arguments(native):
    _, c = call(native, 0.2, 1, 1.0, [1.0], [2.0, 1.0])
    z2 = np.zeros(2, complex)
    assert c.pushforward(0.0, 0.0, 0.0, z2, z2, z2).shape == (2, 2)
    for bad, text in (((np.zeros(1), 0.0, 0.0, z2, z2, z2), "tangent must be finite with shape []"),
                      ((0.0, np.inf, 0.0, z2, z2, z2), "tangent must be finite with shape []"),
                      ((0.0, 0.0, np.zeros(2), z2, z2, z2), "tangent must be finite with shape [1]"),
                      ((0.0, 0.0, 0.0, z2, np.zeros(3), z2), "tangent must be finite with shape [2]"),
                      ((1j, 0.0, 0.0, z2, z2, z2), "tangent of a real input must be real")):
        with pytest.raises(ValueError) as e:
            c.pushforward(*bad)
        assert str(e.value) == text
    for bad in (np.zeros((2, 1)), [[np.nan, 0], [0, 0]]):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2, 2\)$"):
            c.pullback(bad)


def test_state(native):
    args = (0.7, 1.3), (2.1 + 0.3j, 3.0 + 0.1j, 1.1), (1.2, 0.9, 1.0), (0.15, -0.2, 0.05)
    # m = -128 is stored as 0; its T lies below the doubles and is 0, and so
    # are its derivatives (also read back from its state).
    t, low = call(native, -0.3, -128, 1.0, *args)
    assert not np.any(t) and bytes(low._state())[8:16] == bytes(8)
    assert bytes(native.MieCylContext._from_state(low._state())._state()) == bytes(low._state())
    back = native.MieCylContext._from_state(low._state())
    assert not any(np.any(g) for g in back.pullback(np.eye(2)))
    assert not np.any(back.pushforward(0.1, 0.1, np.ones(2), np.ones(3), np.ones(3), np.ones(3)))
    _, ctx = call(native, -0.3, -2, 1.0, *args)
    s = ctx._state()
    assert len(s) == native.MieCylContext._state_spec(2) == 2720 and s.dtype == np.uint8
    b = bytes(s)
    back = native.MieCylContext._from_state(s)
    assert bytes(back._state()) == b
    rng = np.random.default_rng(5)
    ts = [np.array(0.3), np.array(-0.2), rng.standard_normal(2)] + [dc.random_array(rng, 3) for _ in range(3)]
    w = dc.random_array(rng, (2, 2))
    assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
    for x, y in zip(back.pullback(w), ctx.pullback(w)):
        assert np.array_equal(x, y)
    _, one = call(native, 0.0, 128, 1.0, [5.0], [2.0, 1.0])
    one_state = bytes(one._state())
    assert len(one_state) == native.MieCylContext._state_spec(1) == 1416 and one_state[8:16] == (256).to_bytes(8, "little")
    for n in (0, 2 ** 64 // 1304 + 1):
        with pytest.raises(ValueError, match="^invalid cylindrical Mie derivative state$"):
            native.MieCylContext._state_spec(n)

    def f64(at, value):
        c = bytearray(b)
        c[at:at + 8] = np.float64(value).tobytes()
        return bytes(c)

    native_text, cyl_text = "invalid native derivative state", "invalid cylindrical Mie derivative state"
    cases = [
        (b"", native_text), (b + b"\0", native_text), (bytes(8), cyl_text), (b[:-1], cyl_text),
        ((2 ** 64 - 1).to_bytes(8, "little") + b[8:], cyl_text),
        (b[:8] + (257).to_bytes(8, "little") + b[16:], cyl_text),
        (f64(16, np.nan), cyl_text),        # kz
        (f64(24, 0.0), cyl_text),           # k0
        (f64(40, 0.5), cyl_text),           # radii no longer increasing
        (f64(48 + 16, np.inf), cyl_text),   # a material
        (f64(192 + 112, np.nan), cyl_text),  # the core's first jet
        (f64(len(b) - 8, np.nan), cyl_text),  # T
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as e:
            native.MieCylContext._from_state(np.frombuffer(data, np.uint8))
        assert str(e.value) == text, (len(data), text)


# ---- stored field matching over the regimes of the T-matrix ----------------------

def stored_cylinders(name="mie_cylinder.txt"):
    """(kind, kz, k0, radii, epsilon, mu, kappa, {m: (T, moved)}) per
    cylinder and kz of mie_cylinder.txt (made by make_mie_cylinder.py) or of
    another table in its format (mie_grazing.txt, made by
    make_mie_grazing.py, whose rows end with how far one ulp of the radius
    or of the core's epsilon moves the block; 0 where a table does not
    say)."""
    cases = {}
    for kind, v in named_rows(name):
        kz, m, k0, n = v[0], int(v[1]), v[2], int(v[3])
        moved = v.pop() if (len(v) - 4 - n) % 2 else 0.0
        z = np.array(v[4 + n::2]) + 1j * np.array(v[5 + n::2])
        cases.setdefault((kind, kz, k0, tuple(v[4:4 + n]), tuple(z[:-4])), {})[m] = (z[-4:].reshape(2, 2), moved)
    return [pytest.param(kind, kz, k0, np.array(radii), *np.reshape(mats, (-1, 3)).T, blocks,
                         id=f"{kind}-kz{kz:g}-r{radii[-1]:g}")
            for (kind, kz, k0, radii, mats), blocks in cases.items()]


GRAZING = stored_cylinders("mie_grazing.txt")
# a shell near its cutoff (its H(1)_m passing 2^450 at its inner radius), in
# a dielectric host and in vacuum (mie_shell_cutoff.txt, make_mie_grazing.py)
SHELL_CUTOFF = stored_cylinders("mie_shell_cutoff.txt")


@pytest.mark.parametrize("kind, kz, k0, radii, eps, mu, kappa, blocks", stored_cylinders() + GRAZING + SHELL_CUTOFF)
def test_against_stored_field_matching(native, kind, kz, k0, radii, eps, mu, kappa, blocks):
    # Each order alone, and in the T-matrix of all orders to the highest
    # stored one (whose orders share one radial table per layer), within
    # 1e-14 of the block's norm, plus 3 times how far one ulp of the radius
    # or of the core's epsilon moves it where the table says: at grazing
    # incidence the blocks of high order follow the radius's last bit by up
    # to 350 ulps, so the doubles themselves leave that much. A block below
    # the doubles (stored as zeros) is exactly zero. The grazing table takes
    # every order to 128, where H(1) of the chiral host's grazing helicity
    # passes the largest double, and the wire's orders until its blocks
    # underflow.
    from test_tmatrix import pair_blocks
    mmax = max(abs(m) for m in blocks)
    whole = pair_blocks(native.cylinder(np.array([kz]), mmax, k0, radii, eps, mu, kappa)[0])
    for m, (want, moved) in blocks.items():
        # norms taken at the block's own scale: a block of 1e-166 squares to nothing
        scale = np.max(np.abs(want)) or 1.0
        tol = max(1e-14 + 3 * moved, NEAR_RESONANT.get((kind, kz, m), 0)) * np.linalg.norm(want / scale)
        for got in (native.mie_cyl(kz, m, k0, radii, eps, mu, kappa)[0], whole[m + mmax]):
            assert np.linalg.norm((got - want) / scale) <= tol, m


# The wire's m = 4 at grazing incidence, 10 times the geometric mean of its
# neighbours' blocks: random one-ulp errors in its radial values move it by
# up to 3e-15 of its norm (5 to 10 times as much as at m = 3 and 5), one ulp
# of the inputs by 2.5e-15; mie_cyl is 1.4e-14 off, cylinder 2.0e-14.
NEAR_RESONANT = {("wire", 0.9999999, 4): 2.5e-14}


# ---- strongly absorbing and large cylinders -----------------------------------------

def h1_mp(order, z):
    """H(1)_order(z) = (2/(i pi)) e^(-i order pi/2) K_order(-iz) (DLMF 10.27.8):
    no cancellation where H(1) is recessive (Im z large), as J + iY would have."""
    return 2 / (1j * mpmath.pi) * mpmath.exp(-1j * order * mpmath.pi / 2) * mpmath.besselk(order, -1j * z)


def bh_mp(order, index, x):
    """a_n, b_n at normal incidence at 40 digits."""
    with mpmath.workdps(40):
        m, x = mpmath.mpc(index), mpmath.mpf(x)
        J, dJ = mpmath.besselj(order, m * x), mpmath.besselj(order, m * x, derivative=1)
        j, dj = mpmath.besselj(order, x), mpmath.besselj(order, x, derivative=1)
        H, dH = h1_mp(order, x), (h1_mp(order - 1, x) - h1_mp(order + 1, x)) / 2
        a = (m * J * dj - j * dJ) / (m * J * dH - H * dJ)
        b = (J * dj - m * j * dJ) / (J * dH - m * H * dJ)
        return complex(a), complex(b)


def mp_cylinder(kz, order, k0, radii, eps, mu, kappa, dps=40):
    """The helicity block from the matching of the two tangential field
    components of both helicities at every boundary at dps digits (the field
    matrices' columns scaled before each inverse)."""
    with mpmath.workdps(dps):
        kz, k0 = mpmath.mpf(kz), mpmath.mpf(k0)

        def field(material, r, core):
            e, u, ka = (mpmath.mpc(v) for v in material)
            n, z = mpmath.sqrt(e * u), mpmath.sqrt(u / e)
            w = mpmath.matrix(4, 4)
            for h in range(2):
                k = (n - ka if h == 0 else n + ka) * k0
                krho = mpmath.sqrt(k * k - kz * kz)
                x, s = krho * r, 1 if h == 0 else -1
                for kind in range(1 if core else 2):
                    f = (lambda v: mpmath.besselj(v, x)) if kind == 0 else (lambda v: h1_mp(v, x))
                    c, g, dg = h + 2 * kind, f(order), (f(order - 1) - f(order + 1)) / 2
                    w0, w1 = -krho * g / k, -kz * order * g / (k * x) + s * dg
                    w[0, c], w[1, c], w[2, c], w[3, c] = w0, w1, -s * w0 / z, -s * w1 / z
            return w

        mats = list(zip(eps, mu, kappa))
        state = mpmath.matrix([[1, 0], [0, 1], [0, 0], [0, 0]])
        for e, r in enumerate(radii):
            r = mpmath.mpf(r)
            w = field(mats[e + 1], r, False)
            d = [max(abs(w[i, c]) for i in range(4)) for c in range(4)]
            ws = mpmath.matrix([[w[i, c] / d[c] for c in range(4)] for i in range(4)]) ** -1
            inv = mpmath.matrix([[ws[i, c] / d[i] for c in range(4)] for i in range(4)])
            state = inv * field(mats[e], r, e == 0) * state
        t = state[2:4, 0:2] * state[0:2, 0:2] ** -1
        return np.array([[complex(t[0, 0]), complex(t[0, 1])], [complex(t[1, 0]), complex(t[1, 1])]])


@pytest.mark.parametrize("index, x, order", [(10 + 10j, 100.0, 1), (10 + 10j, 70.0, 100), (1.5 + 5j, 150.0, 5),
                                             (0.2 + 8j, 200.0, 128), (50 + 50j, 70.0, -60)])
def test_strongly_absorbing_at_normal_incidence(native, index, x, order):
    # Im(m x) from 700 to 3500, where the plain Bessel functions leave the range.
    a, b = bh_mp(order, index, x)
    t, _ = call(native, 0.0, order, 1.0, [x], [index * index, 1.0])
    want = np.array([[-(a + b) / 2, (a - b) / 2], [(a - b) / 2, -(a + b) / 2]])
    assert np.max(np.abs(t - want)) <= 1e-13 * np.max(np.abs(want))


OBLIQUE = [
    (0.3, 5, [150.0], [(1.5 + 5j) ** 2, 1.0], [1.0, 1.0], [0.0, 0.0]),
    # a chiral metal shell 240 e-folds thick around a dielectric core, in a magnetic host
    (0.2, 3, [40.0, 70.0], [2.25, (0.2 + 8j) ** 2, 1.1], [1.0, 1.0, 1.2], [0.0, 0.1 + 0.5j, 0.0]),
    # lossless chiral layers where one helicity is past its turning point
    (-0.7, -47, [8.97, 70.9], [4.71, 1.379, 1.0], [1.0, 1.0, 1.0], [0.0, -0.2895, 0.0]),
]


@pytest.mark.parametrize("kz, m, radii, eps, mu, kappa", OBLIQUE)
def test_oblique_incidence_against_raised_precision(native, kz, m, radii, eps, mu, kappa):
    t, _ = call(native, kz, m, 1.0, radii, eps, mu, kappa)
    want = mp_cylinder(kz, m, 1.0, radii, eps, mu, kappa)
    assert np.max(np.abs(t - want)) <= 1e-13 * np.max(np.abs(want))
    if all(np.isreal(v).all() for v in (eps, mu, kappa)):
        s = np.eye(2) + 2 * t
        np.testing.assert_allclose(s.conj().T @ s, np.eye(2), atol=1e-13)


def test_underflowing_coefficients_are_zero(native):
    # High orders at small radii: the regular functions of the embedding
    # medium lie more than 2^1200 below the outgoing ones; T and its
    # derivatives are 0.
    for m, radii, eps in ((128, [0.3], [2.25, 1.0]), (-120, [0.1, 0.2], [2.0, 1.5 + 0.1j, 1.0])):
        t, ctx = call(native, 0.3, m, 1.0, radii, eps)
        assert not np.any(t)
        n = len(radii)
        assert not np.any(ctx.pushforward(0.1, 0.1, np.ones(n), np.ones(n + 1), np.ones(n + 1), np.ones(n + 1)))
        assert not any(np.any(g) for g in ctx.pullback(np.ones((2, 2))))


@pytest.mark.parametrize("kz, m, radii, eps, mu, kappa", OBLIQUE[:2])
def test_derivatives_of_strongly_absorbing_cylinders(native, kz, m, radii, eps, mu, kappa):
    xs = [np.array(kz), np.array(1.0), np.asarray(radii, float)] + [np.asarray(v, complex) for v in (eps, mu, kappa)]
    _, ctx = native.mie_cyl(kz, m, 1.0, *xs[2:])

    def f(v):
        return native.mie_cyl(float(np.real(v[0])), m, float(np.real(v[1])), np.real(v[2]).astype(float),
                              *[np.asarray(a, complex) for a in v[3:]])[0]

    rng = np.random.default_rng(abs(m))
    ts = dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, rtol=1e-7,
                         real=[True, True, True, False, False, False])
    back = native.MieCylContext._from_state(ctx._state())
    assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))


# ---- a lossless core at its cutoff ----------------------------------------------------

@pytest.mark.parametrize("delta", [1e-5, 1e-8, 1e-10, 1e-12, 0.0])
@pytest.mark.parametrize("kappa", [0.0, 0.1])
def test_core_at_its_cutoff(native, delta, kappa):
    # kz -> k of the core's helicity 0 (k_rho -> 0 there; with kappa = 0.1
    # helicity 1 stays propagating): the block is analytic in the core's
    # k_rho^2, so the derivatives of mie_cyl and of cylinder's blocks match
    # four-point differences (which step across the cutoff) at every
    # distance from it, also on it, and the adjoint identity holds.
    kz = (1.5 - kappa) * (1 - delta)
    args = [np.array([1.0]), np.array([2.25, 1.0], complex), np.ones(2, complex), np.array([kappa, 0.0], complex)]
    rng = np.random.default_rng(int(delta * 1e12) + 3 * int(kappa * 10))
    real = [True, True, True, False, False, False]

    def checks(f, xs, ctx):
        ts = dc.random_tangents(rng, xs, real)
        real_host_tangents(ts)                   # the evanescent vacuum host
        along_kz = [np.ones_like(xs[0])] + [np.zeros_like(x) for x in xs[1:]]
        for what, t in (("all", ts), ("kz", along_kz)):
            jt = ctx.pushforward(*t)
            dc.assert_close(jt, dc.directional(f, xs, t, method="richardson", h=1e-4), rtol=1e-7, what=what)
            w = dc.random_array(rng, jt.shape)
            dc.assert_adjoint(w, jt, t, ctx.pullback(w))
        back = type(ctx)._from_state(ctx._state())
        np.testing.assert_array_equal(back.pushforward(*ts), ctx.pushforward(*ts))

    for m in (1, 2, 3):
        _, ctx = native.mie_cyl(kz, m, 1.0, *args)
        checks(lambda v: native.mie_cyl(float(v[0].real), m, float(v[1].real), v[2].real, *v[3:])[0],
               [np.array(kz), np.array(1.0), *args], ctx)
    _, ctx = native.cylinder(np.array([kz]), 3, 1.0, *args)
    checks(lambda v: native.cylinder(np.atleast_1d(v[0].real), 3, float(v[1].real), v[2].real, *v[3:])[0],
           [np.array([kz]), np.array(1.0), *args], ctx)


def test_only_the_host_is_refused_at_its_cutoff(native):
    # The host's k_rho = 0 is a branch point of the block and still refused;
    # a core's (kz = 2) and a shell's (kz = 1.5) are not.
    with pytest.raises(ValueError, match=f"^{CUTOFF}$"):
        call(native, 1.0, 1, 1.0, [1.0, 2.0], [4.0, 2.25, 1.0])
    for kz in (2.0, 1.5):
        t, _ = call(native, kz, 1, 1.0, [1.0, 2.0], [4.0, 2.25, 1.0])
        assert np.all(np.isfinite(t)) and np.any(t)


# ---- blocks beyond the range of doubles at grazing incidence -------------------------

WIRE = ([30.0], [-100 + 10j, 1.0], [0.0, 0.0])
UNDERFLOWING = [
    (0.9999999, 51, WIRE), (0.9999999, 52, WIRE), (1 - 1e-9, 41, WIRE),
    (1 - 1e-7, 86, ([50.0], [2.0, 1.0], [0.0, 0.0])), (0.6, 91, ([0.0398], [2.0, 1.0], [0.0, 0.0])),
]


@pytest.mark.parametrize("kz, m, cyl", UNDERFLOWING)
def test_blocks_below_the_doubles_are_zero(native, kz, m, cyl):
    # The block lies below the smallest double: it is zero, as are its
    # derivatives, also from a restored state.
    radii, eps, kappa = cyl
    t, ctx = call(native, kz, m, 1.0, radii, eps, None, kappa)
    assert np.array_equal(t, np.zeros((2, 2)))
    for c in (ctx, native.MieCylContext._from_state(ctx._state())):
        assert not np.any(c.pushforward(1.0, 1.0, np.ones(1), np.ones(2), np.ones(2), np.ones(2)))
        assert not any(np.any(g) for g in c.pullback(np.ones((2, 2))))


# (kz, m, radii, epsilon, kappa): hosts whose H(1)_m passes 2^450 at one
# helicity or both, blocks near 1e-280 (one helicity's T[1][1] alone where
# the other's lie far below it).
SCALED_HOSTS = [
    (0.2, 70, [0.5], [2.25, 1.0], [0.0, 0.0]),
    (0.2, 70, [0.4], [2.25, 1.0], [0.0, 0.5]),
    (0.2, -70, [0.2, 0.4], [2.25, 1.5 + 0.1j, 1.0], [0.1, 0.0, 0.5]),
]


@pytest.mark.parametrize("kz, m, radii, eps, kappa", SCALED_HOSTS)
def test_derivatives_where_the_host_is_scaled(native, kz, m, radii, eps, kappa):
    xs = [np.array(kz), np.array(1.0), np.asarray(radii, float), np.asarray(eps, complex),
          np.ones(len(eps), complex), np.asarray(kappa, complex)]
    t, ctx = native.mie_cyl(kz, m, 1.0, *xs[2:])
    want = mp_cylinder(kz, m, 1.0, radii, eps, np.ones(len(eps)), kappa)
    assert np.max(np.abs(t - want)) <= 1e-14 * np.max(np.abs(want))
    f = lambda v: native.mie_cyl(float(v[0].real), m, float(v[1].real), v[2].real, *v[3:])[0]
    rng = np.random.default_rng(abs(m) + len(radii))
    ts = dc.random_tangents(rng, xs, [True, True, True, False, False, False])
    real_host_tangents(ts)
    jt = ctx.pushforward(*ts)
    dc.assert_close(jt, dc.directional(f, xs, ts, method="richardson", h=1e-4), rtol=1e-6)
    if not any(kappa):
        w = dc.random_array(rng, (2, 2))
        dc.assert_adjoint(w, jt, ts, ctx.pullback(w))


def test_grazing_tmatrix_has_derivatives(native):
    # cylinder's blocks to order 128 at kz = k (1 - 1e-7), the highest below
    # the doubles: the derivatives exist and are adjoint.
    args = [np.array([50.0]), np.array([2.0, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)]
    xs = [np.array([1 - 1e-7]), np.array(1.0), *args]
    t, ctx = native.cylinder(xs[0], 128, 1.0, *args)
    from test_tmatrix import pair_blocks
    blocks = pair_blocks(t)
    assert np.any(blocks[128]) and not np.any(blocks[0]) and not np.any(blocks[-1])
    rng = np.random.default_rng(3)
    ts = dc.random_tangents(rng, xs, [True, True, True, False, False, False])
    real_host_tangents(ts)
    jt = ctx.pushforward(*ts)
    w = dc.random_array(rng, jt.shape)
    dc.assert_adjoint(w, jt, ts, ctx.pullback(w))


# A metal wire (epsilon -100 + 10i) alone, in a dielectric shell and in a
# chiral one (radii r and 1.6 r), in vacuum near grazing incidence
BAND_WIRES = {
    "wire": (lambda r: [r], [-100 + 10j, 1.0], [0.0, 0.0]),
    "shell": (lambda r: [r, 1.6 * r], [-100 + 10j, 2.25, 1.0], [0.0, 0.0, 0.0]),
    "chiral shell": (lambda r: [r, 1.6 * r], [-100 + 10j, 2.25, 1.0], [0.0, 0.2, 0.0]),
}


@pytest.mark.parametrize("name", BAND_WIRES)
def test_pullback_near_grazing_incidence(native, name):
    # Where T and A^-1 lie far below 1 (orders 20 to 80 of the wire at kz = 1
    # - 1e-3 ... 1 - 1e-7, blocks of 1e-30 down to the smallest normal double)
    # the pullback is the pushforward's adjoint: its A bar underflowed there
    # (half the host's cotangents, and the radius's and core's off by 6 to
    # 500 times), a chiral shell's scaled cotangent overflowed ("non-finite
    # cylindrical Mie derivative" for a block of 1.6e-307), and the row-1
    # tangents near grazing incidence rounded apart by k / (k - kz) ulps.
    radii_of, eps, kappa = BAND_WIRES[name]
    eps, kappa, mu = np.asarray(eps, complex), np.asarray(kappa, complex), np.ones(len(eps), complex)
    real = [True, True, True, False, False, False]
    for r in (5.0, 8.0, 30.0):
        radii = np.asarray(radii_of(r))
        xs = [None, np.array(1.0), radii, eps, mu, kappa]
        for kz in (1 - 1e-3, 1 - 1e-5, 1 - 1e-7):
            xs[0] = np.array(kz)
            for m in range(20, 81, 5):
                t, ctx = native.mie_cyl(kz, m, 1.0, radii, eps, mu, kappa)
                rng = np.random.default_rng(m)
                ts = dc.random_tangents(rng, xs, real)
                w = dc.random_array(rng, (2, 2))
                dc.assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w), rtol=1e-9)
    # the block of 1.6e-307 (wire r 5 in the chiral shell r 8, m 40) in cylinder's matrix
    radii = np.array([5.0, 8.0]) if name == "chiral shell" else np.asarray(radii_of(30.0))
    t, ctx = native.cylinder(np.array([1 - 1e-7]), 40, 1.0, radii, eps, mu, kappa)
    xs = [np.array([1 - 1e-7]), np.array(1.0), radii, eps, mu, kappa]
    rng = np.random.default_rng(7)
    ts = dc.random_tangents(rng, xs, real)
    w = dc.random_array(rng, t.shape)
    dc.assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w), rtol=1e-9)


# (kz, epsilon, kappa) of chiral two-layer cylinders (radii 20, 40) in chiral hosts
LAYERED_CHIRAL = [
    (0.511, [2.74, 3.026 + 0.004j, 3.167], [-0.185, 0.213, -0.017]),
    (0.231, [2.076, 3.169 + 0.045j, 3.09 + 0.035j], [0.056, 0.068, -0.097]),
    (-0.272, [2.992 + 0.023j, 2.067 + 0.013j, 1.773 + 0.049j], [-0.22, 0.15, 0.277]),
]


@pytest.mark.parametrize("kz, eps, kappa", LAYERED_CHIRAL)
def test_layered_chiral_cylinders_within_their_condition(native, kz, eps, kappa):
    # At size parameters near 100 the rounding of the radial arguments moves
    # the block as a few ulps of the radii would: mie_cyl and cylinder's
    # block of m = 60 are within 1e-14 of the block's norm or 16 times the
    # change one ulp of each radius makes (from the pushforward), whichever
    # is larger, of a 40-digit field matching.
    from test_tmatrix import pair_blocks
    radii, m = np.array([20.0, 40.0]), 60
    args = [radii, np.asarray(eps, complex), np.ones(3, complex), np.asarray(kappa, complex)]
    want = mp_cylinder(kz, m, 1.0, radii, eps, np.ones(3), kappa)
    t, ctx = native.mie_cyl(kz, m, 1.0, *args)
    block = pair_blocks(native.cylinder(np.array([kz]), m, 1.0, *args)[0])[2 * m]
    zero = np.zeros(3, complex)
    ulp = sum(np.linalg.norm(ctx.pushforward(0.0, 0.0, np.spacing(radii) * e, zero, zero, zero)) for e in np.eye(2))
    bound = max(1e-14 * np.linalg.norm(want), 16 * ulp)
    for got in (t, block):
        assert np.linalg.norm(got - want) <= bound, (np.linalg.norm(got - want) / ulp)


# ---- a shell at and near its light line, the host at grazing incidence ---------------

# (radii, epsilon, mu, kappa, k of the shell whose light line kz approaches, orders)
LIGHT_LINE = {
    "coated fibre": ([0.3, 0.5], [4, 1.44, 2.25], [1, 1, 1], [0, 0, 0], 1.2, (0, 1, -1, 2, 3, 7, 20)),
    "lossy shell": ([0.3, 0.5], [4, 1.44 + 1e-6j, 2.25], [1, 1, 1], [0, 0, 0], 1.2, (1, 2, 20)),
    "inner of three shells": ([0.2, 0.4, 0.7, 0.9], [3, 1.44, 2.0, 1.3, 2.25], [1, 1, 1, 1.1, 1], [0] * 5, 1.2,
                              (0, 1, -2, 5, 20)),
    "middle of three shells": ([0.2, 0.4, 0.7, 0.9], [3, 2.0, 1.44, 1.8, 2.25], [1] * 5, [0] * 5, 1.2, (0, 1, -2, 5)),
    "core and a shell": ([0.2, 0.4, 0.6], [1.44, 2.0, 1.44, 2.25], [1] * 4, [0] * 4, 1.2, (0, 1, -2, 5)),
    "chiral shell": ([0.3, 0.5], [4, 1.44, 2.25], [1, 1, 1], [0, 0.1, 0], 1.1, (0, 1, -3, 20)),
    "magnetic shell": ([0.3, 0.5], [4, 1.2, 2.25], [1, 1.2, 1], [0, 0, 0], 1.2, (1, 7, 20)),
    "thick shell": ([0.05, 2.0], [4, 1.44, 2.25], [1, 1, 1], [0, 0, 0], 1.2, (0, 1, 20)),
    "shell in a double-negative host": ([0.3, 0.5], [4, 1.44, -1.2], [1, 1, -1.3], [0, 0, 0], 1.2, (0, 1, -1, 2, 7)),
}
REAL = [True, True, True, False, False, False]


def light_line_inputs(name, delta):
    radii, eps, mu, kappa, k, _ = LIGHT_LINE[name]
    return [np.array(k * (1 - delta)), np.array(1.0), np.asarray(radii, float)] + \
        [np.asarray(v, complex) for v in (eps, mu, kappa)]


@pytest.mark.parametrize("delta", [1e-3, 1e-6, 1e-8, 1e-11, 0.0, -1e-8, -1e-5])
@pytest.mark.parametrize("name", LIGHT_LINE)
def test_derivatives_through_a_shells_light_line(native, name, delta):
    # kz = k (1 - delta) of one shell: the block is analytic in that shell's
    # k_rho^2, and its tangents along every input (the host's materials off
    # their cut) equal eight-point differences of the values, which step
    # across the light line, to 1e-8 of the largest entry, on it too; the
    # adjoint identity holds, and a restored state gives the same
    # derivatives. (The fibre's kz tangent was 6.6 off at delta = 1e-6,
    # growing as delta^-3, and delta = 0 was refused.)
    xs = light_line_inputs(name, delta)
    rng = np.random.default_rng(int(-np.log10(abs(delta) + 1e-300)) + len(name))
    for m in LIGHT_LINE[name][-1]:
        _, ctx = native.mie_cyl(float(xs[0]), m, 1.0, *xs[2:])
        f = lambda v: native.mie_cyl(float(v[0].real), m, float(v[1].real), v[2].real, *v[3:])[0]
        ts = dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="eight_point", h=2e-4, rtol=1e-8,
                             real=REAL, constrain=real_host_tangents, what=f"m = {m}")
        if delta == 0.0:
            back = native.MieCylContext._from_state(ctx._state())
            np.testing.assert_array_equal(back.pushforward(*ts), ctx.pushforward(*ts))


@pytest.mark.parametrize("name, m", [("coated fibre", 1), ("coated fibre", -2), ("coated fibre", 20),
                                     ("inner of three shells", 5), ("thick shell", 0)])
def test_a_shell_on_its_light_line_against_field_matching(native, name, m):
    # kz = k of the shell as a double: an 80-digit field matching of the same
    # inputs (whose k_rho^2 there is the rounding of epsilon, not 0)
    radii, eps, mu, kappa, k, _ = LIGHT_LINE[name]
    t, _ = call(native, k, m, 1.0, radii, eps, mu, kappa)
    want = mp_cylinder(k, m, 1.0, radii, eps, mu, kappa, dps=80)
    assert np.max(np.abs(t - want)) <= 1e-13 * np.max(np.abs(want))


@pytest.mark.parametrize("delta", [1e-8, 0.0])
def test_cylinder_through_a_shells_light_line(native, delta):
    # cylinder's blocks (from one table of orders) take the light-line
    # columns as mie_cyl does; the derivatives as above.
    from test_tmatrix import pair_blocks
    xs = light_line_inputs("coated fibre", delta)
    xs[0] = np.array([float(xs[0]), 0.4])
    t, ctx = native.cylinder(xs[0], 4, 1.0, *xs[2:])
    for j, m in enumerate(range(-4, 5)):
        want, _ = native.mie_cyl(float(xs[0][0]), m, 1.0, *xs[2:])
        np.testing.assert_allclose(pair_blocks(t)[j], want, rtol=0, atol=1e-15 * np.max(np.abs(want)))
    f = lambda v: native.cylinder(v[0].real, 4, float(v[1].real), v[2].real, *v[3:])[0]
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(5), method="eight_point", h=2e-4,
                    rtol=1e-8, real=REAL, constrain=real_host_tangents)


# hosts (epsilon, mu), their k and the core's epsilon
GRAZING_HOSTS = {"vacuum": ((1.0, 1.0), 1.0, 2.25), "glass": ((2.25, 1.0), 1.5, 4.0),
                 "double-negative": ((-1.2, -1.3), np.sqrt(1.56), 2.25)}


@pytest.mark.parametrize("delta", [1e-3, 1e-6, 3e-8, 1e-9])
@pytest.mark.parametrize("host", GRAZING_HOSTS)
def test_radius_derivative_at_grazing_incidence(native, host, delta):
    # A thin wire (R = 1e-5) at kz = k (1 - delta) of its host:
    # T ~ R^(2|m|), so R dT/dR = 2|m| T to the order (k R)^2 ln(k R) of the
    # values' own law, and R dT/dR equals eight-point differences in R (steps
    # of 1e-4 R) to 1e-9. (It was 1e-16 / zeta^2 off, 2e-3 at zeta = 1e-7, and
    # a band of 20% around the double-negative host's light line.)
    (e, u), k, core = GRAZING_HOSTS[host]
    eps, mu, z2 = np.array([core, e], complex), np.array([1.0, u], complex), np.zeros(2, complex)
    for m in (1, -2, 3, 10):
        f = lambda r: native.mie_cyl(k * (1 - delta), m, 1.0, np.array([r]), eps, mu, z2)[0]
        t, ctx = native.mie_cyl(k * (1 - delta), m, 1.0, np.array([1e-5]), eps, mu, z2)
        jt = ctx.pushforward(0.0, 0.0, np.array([1e-5]), z2, z2, z2)
        dc.assert_close(jt, 2 * abs(m) * t, rtol=2e-7, what=f"m = {m}")
        fd = dc.directional(lambda v: f(float(v[0])), [np.array(1e-5)], [np.array(1e-5)], method="eight_point",
                            h=1e-4)
        dc.assert_close(jt, fd, rtol=1e-9, what=f"m = {m}")


@pytest.mark.parametrize("radii, eps, mu, kz, orders", [
    ([0.5], [4, 2.25], [1, 1], 1.5 * (1 - 1e-3), range(24, 48, 2)),
    ([0.3, 0.5], [4, 2.0, 2.25], [1, 1, 1], 1.5 * (1 - 1e-3), range(36, 48, 2)),
    ([0.3, 0.5], [4, 2.0, -1.2], [1, 1, -1.3], np.sqrt(1.56) * (1 - 1e-11), (10, 20, 40)),
])
def test_adjoint_near_the_hosts_light_line(native, radii, eps, mu, kz, orders):
    # Blocks of 1e-130 to 1e-275 near the host's light line: the pullback is
    # the pushforward's adjoint (blocks of 1e-220 to 1e-270 lost half their
    # cotangents, the double-negative host's m = 20 was 4e-9 off).
    xs = [np.array(kz), np.array(1.0), np.asarray(radii, float), np.asarray(eps, complex),
          np.asarray(mu, complex), np.zeros(len(eps), complex)]
    rng = np.random.default_rng(len(radii))
    for m in orders:
        _, ctx = native.mie_cyl(kz, m, 1.0, *xs[2:])
        ts = dc.random_tangents(rng, xs, REAL)
        real_host_tangents(ts)
        w = dc.random_array(rng, (2, 2))
        dc.assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w))


# ---- small coated cylinders at high orders --------------------------------------------

# relative radii, epsilon, kappa (host last)
SMALL_COATED = {
    "metal core": ([0.5, 1.0], [-2 + 0.5j, 2.25, 1.0], [0, 0, 0]),
    "glass coat": ([0.5, 1.0], [9.0, 2.25, 1.0], [0, 0, 0]),
    "metal core, chiral lossy shell": ([0.5, 1.0], [-2 + 0.5j, 2.25 + 0.01j, 1.0], [0, 0.2, 0]),
    "three layers": ([0.1, 0.4, 1.0], [16.0, 1.1, 16.0, 1.0], [0, 0, 0, 0]),
}


def assert_order_derivatives(native, xs, m, rng):
    """mie_cyl's block of order m at xs (kz, k0, radii, epsilon, mu, kappa):
    along random tangents (the radii's relative, the host's materials real)
    the pushforward equals eight-point differences of the values to 1e-8 of
    the largest entry, and the pullback is its adjoint to 1e-13."""
    t, ctx = native.mie_cyl(float(xs[0]), m, 1.0, *xs[2:])
    f = lambda v: native.mie_cyl(float(v[0].real), m, float(v[1].real), v[2].real, *v[3:])[0]

    def constrain(ts):
        ts[2] = ts[2] * xs[2]
        real_host_tangents(ts)

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="eight_point", h=min(2e-4, 2e-3 / (abs(m) + 1)),
                    rtol=1e-8, adjoint_rtol=1e-13, real=REAL, constrain=constrain, what=f"m = {m}")
    return t


@pytest.mark.parametrize("kz", [0.0, 0.3, 0.9])
@pytest.mark.parametrize("x", [1e-3, 1e-2, 0.1])
@pytest.mark.parametrize("name", SMALL_COATED)
def test_derivatives_of_small_coated_cylinders(native, name, x, kz):
    # Orders 0 to 60 as the blocks fall towards 0 (the host's H(1) passes
    # 2^256 from order 33 at x = 0.01, 2^450 from 40): the pullback is the
    # pushforward's adjoint to 1e-13, and the pushforward equals eight-point
    # differences to 1e-8 of the largest entry. (With the host unscaled below
    # 2^450 the pullback's cotangents reached the subnormals: the metal core's
    # m = 33 and 36 at kz = 0 and x = 0.01 were 12% and 77% off.)
    rel, eps, kappa = SMALL_COATED[name]
    eps, kappa = np.asarray(eps, complex), np.asarray(kappa, complex)
    kz *= np.sqrt(eps[-1]).real
    xs = [np.array(kz), np.array(1.0), np.asarray(rel) * x, eps, np.ones(len(eps), complex), kappa]
    rng = np.random.default_rng(len(name))
    for m in range(61):
        if not np.any(assert_order_derivatives(native, xs, m, rng)):
            break


# (relative radii, epsilon, kappa, x, k of the shell's helicity whose light
# line kz approaches, orders): at high orders an evanescent shell, or the
# other helicity of a chiral shell, takes the sweep into scaled bases
SCALED_LIGHT_LINES = {
    "outer shell past an evanescent one": ([0.1, 0.4, 1.0], [9, 1.1, 16, 1], [0, 0, 0, 0], 0.1, 4.0, (40, 56, 60)),
    "chiral outer shell": ([0.1, 0.4, 1.0], [9, 1.1, 16, 1], [0, 0, 0.2, 0], 0.1, 4.2, (40, 56, 60)),
    "chiral shell": ([0.5, 1.0], [4, 2.25, 1], [0, 0.3, 0], 0.01, 1.8, (20, 33, 40, 45)),
    "chiral shell, other helicity": ([0.5, 1.0], [4, 2.25, 1], [0, 0.3, 0], 0.01, 1.2, (20, 33, 40)),
}


@pytest.mark.parametrize("delta", [1e-6, 1e-8, 1e-11, 0.0, -1e-8])
@pytest.mark.parametrize("name", SCALED_LIGHT_LINES)
def test_a_shells_light_line_in_scaled_bases(native, name, delta):
    # kz = k (1 - delta) of one helicity of a shell, at orders whose sweep
    # runs in scaled bases: that shell takes its light-line columns there too,
    # so that the derivatives equal eight-point differences (across the
    # line) to 1e-8 of the largest entry and are adjoint to 1e-13. (Its scaled
    # Bessel columns' tangents cancelled as 1 / k_rho^2: the outer shell's k0
    # tangent at m = 56 was 2e-7 off at delta = 1e-8, 1.6e-4 at 1e-11.)
    rel, eps, kappa, x, k, orders = SCALED_LIGHT_LINES[name]
    eps, kappa = np.asarray(eps, complex), np.asarray(kappa, complex)
    kz = k * (1 - delta)
    xs = [np.array(kz), np.array(1.0), np.asarray(rel) * x, eps, np.ones(len(eps), complex), kappa]
    rng = np.random.default_rng(len(name))
    for m in orders:
        assert np.any(assert_order_derivatives(native, xs, m, rng))


def grazing_tangents():
    """{(kz, x): [(kind, m, inputs, tangent, derivative)]} of
    mie_grazing_tangents.txt (made by make_mie_grazing.py tangents), the
    inputs and tangents in mie_cyl's order but m: kz, k0, radii, epsilon,
    mu, kappa."""
    cases = {}
    for kind, v in named_rows("mie_grazing_tangents.txt"):
        kz, m, k0, n = v[0], int(v[1]), v[2], int(v[3])
        radii, rest = np.array(v[4:4 + n]), np.array(v[4 + n:])
        mats = (rest[:6 * (n + 1)][0::2] + 1j * rest[:6 * (n + 1)][1::2]).reshape(-1, 3).T
        d = rest[6 * (n + 1):]
        dmats = (d[2 + n:8 + 7 * n][0::2] + 1j * d[2 + n:8 + 7 * n][1::2]).reshape(-1, 3).T
        jt = (d[8 + 7 * n::2] + 1j * d[9 + 7 * n::2]).reshape(2, 2)
        xs = [np.array(kz), np.array(k0), radii, *mats]
        ts = [np.array(d[0]), np.array(d[1]), d[2:2 + n], *dmats]
        cases.setdefault((kz, radii[-1]), []).append((kind, m, xs, ts, jt))
    return cases


GRAZING_TANGENTS = grazing_tangents()


@pytest.mark.parametrize("key", GRAZING_TANGENTS, ids=lambda k: f"kz{k[0]:.9g}-x{k[1]:g}")
def test_host_tangents_towards_grazing_incidence(native, key):
    # A metal core in a glass shell, in vacuum and in glass, at kz = k (1 -
    # delta) of the host (delta 3e-2 to 1e-6): the tangents along every
    # input, and along the host's impedance alone, equal the derivatives of
    # a field matching at raised precision to 1e-8 of their largest entry
    # (measured: 1e-11 in vacuum; 5e-10 in glass at 1e-6, from the rounding
    # of its k, which moves k_rho^2 by 1e-16 / delta of itself); the
    # pullback is the adjoint. (Above k_rho = k / 100 the host's column
    # tangents cancelled to k_rho^2 / k^2: order 1 in glass at x = 0.01 was
    # 4e-5 off at delta = 1e-4; and the impedance's term took row 1 in that
    # form below it, 1e-5 off at 1e-6.) Eight-point differences of the values
    # cannot check these: their steps must stay within delta, where the
    # rounding of the stepped inputs moves k_rho^2 by 1e-16 / delta.
    rng = np.random.default_rng(len(GRAZING_TANGENTS[key]))
    for kind, m, xs, ts, want in GRAZING_TANGENTS[key]:
        _, ctx = native.mie_cyl(float(xs[0]), m, float(xs[1]), *xs[2:])
        jt = ctx.pushforward(*ts)
        dc.assert_close(jt, want, rtol=1e-8, what=f"{kind}, m = {m}")
        w = dc.random_array(rng, (2, 2))
        dc.assert_adjoint(w, jt, ts, ctx.pullback(w), rtol=1e-11)
