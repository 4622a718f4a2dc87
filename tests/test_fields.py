"""Fields of wave expansions: field, field_operator, cylindrical_field,
cylindrical_field_operator, their contexts and spherical_wave_jet. References:
vector waves written out with SciPy's Bessel and Legendre functions, the
plane waves vpw_A / vpw_M / vpw_N, Mie coefficients written out with SciPy,
central differences and the adjoint identity."""
import numpy as np
import pytest
from scipy import special as sp

import derivcheck as dc

STATE = "invalid native derivative state"
COEFF = "require one finite field coefficient per mode"
AXIAL = "axial field derivatives require a cylindrical basis"


# ---- references --------------------------------------------------------------------

def _sph_to_car(r):
    x, y, z = r
    rr = np.sqrt(x * x + y * y + z * z)
    th, ph = np.arccos(z / rr), np.arctan2(y, x)
    st, ct, sf, cf = np.sin(th), np.cos(th), np.sin(ph), np.cos(ph)
    return rr, th, ph, np.array([[st * cf, ct * cf, -sf], [st * sf, ct * sf, cf], [ct, -st, 0.0]])


def spherical_reference(l, m, pol, k, r, helicity, singular):
    """c_lm M, c_lm N or c_lm (N +- M)/sqrt(2) in Cartesian components,
    M = curl(r psi), N = curl(M)/k, psi = z_l(kr) P_l^m(cos theta) e^(i m phi)."""
    rr, th, ph, rot = _sph_to_car(r)
    kr = k * rr
    zl = sp.spherical_jn(l, kr) + (1j * sp.spherical_yn(l, kr) if singular else 0)
    dzl = sp.spherical_jn(l, kr, True) + (1j * sp.spherical_yn(l, kr, True) if singular else 0)
    x = np.cos(th)
    p, pm1 = sp.lpmv(m, l, x), (sp.lpmv(m, l - 1, x) if abs(m) <= l - 1 else 0.0)
    dp = (l * x * p - (l + m) * pm1) / np.sin(th)  # dP/dtheta
    e = np.exp(1j * m * ph)
    mw = np.array([0, 1j * m / np.sin(th) * p * zl, -dp * zl]) * e
    rad = (zl + kr * dzl) / kr
    nw = np.array([l * (l + 1) * zl / kr * p, rad * dp, rad * 1j * m / np.sin(th) * p]) * e
    c = 1j * np.sqrt((2 * l + 1) / (4 * np.pi * l * (l + 1)) * sp.factorial(l - m) / sp.factorial(l + m))
    w = (nw + (2 * pol - 1) * mw) / np.sqrt(2) if helicity else (nw if pol == 1 else mw)
    return rot @ (c * w)


def cylindrical_reference(kz, m, pol, k, r, helicity, singular):
    """M = [i m Z/(krho rho) rho_hat - Z' phi_hat] e^(i(m phi + kz z)), N = curl(M)/k."""
    x, y, z = r
    rho, ph = np.hypot(x, y), np.arctan2(y, x)
    krho = np.sqrt(complex(k * k - kz * kz))
    krho = -krho if krho.imag < 0 else krho
    w = krho * rho
    Z, dZ = (sp.hankel1(m, w), sp.h1vp(m, w)) if singular else (sp.jv(m, w), sp.jvp(m, w))
    e = np.exp(1j * (m * ph + kz * z))
    mw = np.array([1j * m * Z / w, -dZ, 0]) * e
    nw = np.array([1j * kz / k * dZ, -kz * m / (k * w) * Z, krho / k * Z]) * e
    v = (nw + (2 * pol - 1) * mw) / np.sqrt(2) if helicity else (nw if pol == 1 else mw)
    c, s = np.cos(ph), np.sin(ph)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]) @ v


def spherical_modes(lmax, position=0):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)]


def labels(modes):
    a = np.array(modes)
    return a[:, 1], a[:, 2], a[:, 3]


@pytest.fixture
def rng():
    return np.random.default_rng(28)


# ---- values ----------------------------------------------------------------------------

@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("singular", [False, True])
def test_spherical_operator_against_scipy(native, rng, helicity, singular):
    modes = [(0, 1, 0, 1), (0, 1, 1, 0), (1, 2, -1, 0), (1, 2, -1, 1), (0, 4, 3, 1), (1, 7, -5, 0), (0, 12, 2, 1)]
    positions = [(0.1, -0.2, 0.3), (-0.5, 0.4, 0.0)]
    pts = rng.standard_normal((9, 3)) * 1.3
    ks = (1.7, 2.3) if helicity else (1.7, 1.7)
    op, ctx = native.field_operator(modes, positions, pts, ks, helicity, singular)
    assert op.shape == (9, 3, len(modes)) and op.strides == (48, 16, 48 * 9)
    assert type(ctx).__name__ == "FieldOperatorContext"
    for j, (q, l, m, pol) in enumerate(modes):
        k = ks[pol] if helicity else ks[0]
        ref = np.array([spherical_reference(l, m, pol, k, p - positions[q], helicity, singular) for p in pts])
        dc.assert_close(op[:, :, j], ref, rtol=1e-13, what=str(modes[j]))


@pytest.mark.parametrize("helicity,singular,kz", [(False, False, 0.4), (True, True, -0.9), (False, True, 2.5),
                                                  (True, False, 2.5)])
def test_cylindrical_operator_against_scipy(native, rng, helicity, singular, kz):
    # kz = 2.5 > k: evanescent radial wavenumbers (Im k_rho > 0).
    modes = [(0, kz, 0, 0), (0, kz, 0, 1), (1, kz, -2, 1), (0, 0.1, 3, 0), (1, kz, 1, 1)]
    positions = [(0.0, 0.0, 0.0), (0.3, -0.2, 0.5)]
    pts = rng.standard_normal((7, 3)) * 1.5
    pts[0] = [0.01, -0.02, 0.3]  # near the axis: the series of regular waves
    ks = (1.9, 1.2) if helicity else (1.9, 1.9)
    op, _ = native.cylindrical_field_operator(modes, positions, pts, ks, helicity, singular)
    for j, (q, kzj, m, pol) in enumerate(modes):
        k = ks[pol] if helicity else ks[0]
        ref = np.array([cylindrical_reference(kzj, m, pol, k, p - positions[q], helicity, singular) for p in pts])
        dc.assert_close(op[:, :, j], ref, rtol=2e-13, what=str(modes[j]))


def test_regular_waves_at_their_origin(native):
    # Only the l = 1 N waves are nonzero at r = 0: c_10 N_10 = (0, 0, 2/3 c_10).
    val, jac, dk = native.spherical_wave_jet((1, 0, 1), 1, (0.0, 0.0, 0.0), False, False)
    assert val[:2] == [0j, 0j] and abs(val[2] - 0.23032943298089034j) < 1e-16
    assert all(isinstance(z, complex) for row in [val, dk] + jac for z in row)
    op, _ = native.field_operator(spherical_modes(3), [(0, 0, 0)], np.zeros((1, 3)), (2.0, 2.0), False, False)
    nonzero = [j for j, md in enumerate(spherical_modes(3)) if np.any(op[0, :, j] != 0)]
    assert [spherical_modes(3)[j] for j in nonzero] == [(0, 1, -1, 1), (0, 1, 0, 1), (0, 1, 1, 1)]
    cop, _ = native.cylindrical_field_operator([(0, 0.5, 1, 0)], [(0, 0, 0)], np.zeros((1, 3)), (1, 1), False, False)
    assert np.all(np.isfinite(cop))


def test_operator_summed_over_modes_is_field(native, rng):
    modes = spherical_modes(4) + spherical_modes(2, 1)
    positions = [(0, 0, 0), (0.4, 0.1, -0.3)]
    a = dc.random_array(rng, len(modes))
    pts = rng.standard_normal((20, 3))
    for helicity, ks in [(True, (1.1 + 0.01j, 1.4)), (False, (1.1, 1.1))]:
        for singular in (False, True):
            v, ctx = native.field(modes, positions, a, pts, ks, helicity, singular)
            op, _ = native.field_operator(modes, positions, pts, ks, helicity, singular)
            assert v.shape == (20, 3) and type(ctx).__name__ == "FieldContext"
            dc.assert_close(v, op @ a, rtol=1e-14)
    # strided views read as their contiguous copies
    wide_pts, wide_a = np.repeat(pts, 2, axis=0)[::2], np.repeat(a, 2)[::2]
    v, _ = native.field(modes, positions, wide_a, wide_pts, (1.1, 1.1), False, True)
    assert np.array_equal(v, native.field(modes, positions, a, pts, (1.1, 1.1), False, True)[0])
    cmodes = [(0, 0.3, m, p) for m in range(-3, 4) for p in (0, 1)]
    v, _ = native.cylindrical_field(cmodes, [(0, 0, 0)], a[:14], pts, (1.5, 1.5), False, True)
    op, _ = native.cylindrical_field_operator(cmodes, [(0, 0, 0)], pts, (1.5, 1.5), False, True)
    dc.assert_close(v, op @ a[:14], rtol=1e-14)


def test_tabulated_harmonics_change_nothing(native, rng):
    """A position whose modes form one run gets its solid harmonics tabulated
    once per point; split into two runs it gets them mode by mode: the same
    values bit for bit, with and without derivatives."""
    modes = spherical_modes(6)
    split = modes[:40] + [(1, 2, 0, 1)] + modes[40:]
    pts = rng.standard_normal((5, 3))
    for singular in (False, True):
        a, ca = native.field_operator(modes, [(0, 0, 0), (1, 1, 1)], pts, (1.3, 1.3), True, singular)
        b, cb = native.field_operator(split, [(0, 0, 0), (1, 1, 1)], pts, (1.3, 1.3), True, singular)
        assert np.array_equal(a, np.delete(b, 40, axis=2))
        ts = [rng.standard_normal((5, 3)), rng.standard_normal((2, 3)), np.array([0.3, -0.2])]
        assert np.array_equal(ca.pushforward(*ts), np.delete(cb.pushforward(*ts), 40, axis=2))


@pytest.mark.parametrize("k", [np.array([0.6, -0.9, 1.1]),                      # propagating
                               np.array([1.3, 0.4, 1j * np.sqrt(1.3**2 + 0.16 - 1)]),  # evanescent, |k| = 1
                               np.array([0.0, 0.0, -1.2])])                     # along the axis
@pytest.mark.parametrize("helicity", [True, False])
def test_plane_wave_expansion_reproduces_plane_wave(native, rng, k, helicity):
    """sum over l <= 25 of pw_to_sw amplitudes times regular waves = the plane
    wave, at |k r| <= 4, about two origins (the phase exp(i k.r0) of a shifted
    origin)."""
    kk = np.sqrt(np.sum(k * k))
    pts = rng.standard_normal((12, 3))
    pts *= rng.uniform(0.2, 1.0, (12, 1)) * 4 / abs(kk) / np.linalg.norm(pts, axis=1)[:, None] / 2
    r0 = np.array([0.3, -0.2, 0.1])
    for pol in (0, 1):
        modes = spherical_modes(25)
        l, m, s = labels(modes)
        f = native.pw_to_sw_h if helicity else native.pw_to_sw_p
        a = f(l, m, s, *k, pol)
        ph = np.exp(1j * (k @ r0))
        v, _ = native.field(modes + [(1, *md[1:]) for md in modes], [(0, 0, 0), tuple(r0)],
                            np.concatenate([a, ph * a]) / 2, pts, (kk, kk), helicity, False)
        args = [np.full(len(pts), c) for c in k] + [pts[:, 0], pts[:, 1], pts[:, 2]]
        ref = native.vpw_A(*args, pol) if helicity else (native.vpw_N if pol else native.vpw_M)(*args)
        dc.assert_close(v, ref, rtol=1e-12, what=f"pol {pol}")


def test_pw_to_sw_against_scipy(native):
    """C_lm e^(-i m phi) (tau + (2p - 1) pi) for a real direction, by SciPy's
    Legendre functions; exact zeros of the other helicity and on the axis."""
    th, ph = 0.7, -1.1
    k = 1.6 * np.array([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)])
    for l, m in [(1, 0), (1, -1), (3, 2), (6, -4), (10, 10)]:
        x = np.cos(th)
        p, pm1 = sp.lpmv(m, l, x), (sp.lpmv(m, l - 1, x) if abs(m) <= l - 1 else 0.0)
        tau = (l * x * p - (l + m) * pm1) / np.sin(th)
        pi = m * p / np.sin(th)
        c = 2 * 1j**l * np.sqrt(np.pi * (2 * l + 1) / (l * (l + 1)) * sp.factorial(l - m) / sp.factorial(l + m))
        az = np.exp(-1j * m * ph)
        for pol in (0, 1):
            for s in (0, 1):
                h = c * az * (tau + (2 * pol - 1) * pi) if s == pol else 0
                pp = c * az * (tau if s == pol else pi)
                scale = abs(c) * max(abs(tau), abs(pi))
                assert abs(native.pw_to_sw_h(l, m, s, *k, pol) - h) <= 1e-13 * scale
                assert abs(native.pw_to_sw_p(l, m, s, *k, pol) - pp) <= 1e-13 * scale
    axis = native.pw_to_sw_h(3, np.arange(-3, 4), 1, 0.0, 0.0, 2.0, 1)
    assert np.count_nonzero(axis) == 1 and axis[4] != 0  # m = 1 only
    for args, text in [((0, 0, 0, 1.0, 0.0, 0.0, 0), "invalid spherical mode"),
                       ((1, 0, 0, 1.0, 0.0, 1j, 0), "wavevector must have nonzero algebraic norm"),
                       ((1, 0, 0, 1.0, 1j, 1.0, 0), "undefined polarization for a null transverse vector"),
                       ((1, 0, 0, 1.0, 0.0, 0.0, 2), "polarization must be 0 or 1")]:
        with pytest.raises(ValueError, match=text):
            native.pw_to_sw_h(*args)


def test_sphere_scattered_field_against_scipy(native):
    """A plane wave on a dielectric sphere: the T-matrix of `sphere` applied
    to the incident helicity amplitudes, against the Mie series written with
    SciPy (parity basis, T_N = -a_n, T_M = -b_n) at far points."""
    eps, x, lmax = 2.25 + 0.1j, 1.3, 14
    n = np.sqrt(eps)
    kvec = np.array([0.3, 0.4, np.sqrt(1 - 0.25)])
    modes = spherical_modes(lmax)
    l, m, s = labels(modes)
    a_h = np.zeros(len(modes), complex)
    a_p = native.pw_to_sw_p(l, m, s, *kvec, 1)
    for pol in (0, 1):
        a_h += native.pw_to_sw_h(l, m, s, *kvec, pol) / np.sqrt(2)  # N = (A_1 + A_0) / sqrt(2)
    # the T-matrix's modes are those of spherical_modes(lmax), in that order
    tmat, _ = native.sphere(lmax, 1.0, np.array([x]), np.array([eps, 1], complex), np.ones(2, complex),
                            np.zeros(2, complex))
    coeff = tmat @ a_h
    pts = np.array([[30.0, 4.0, -7.0], [-12.0, 25.0, 9.0], [5.0, -3.0, 40.0]])
    v, _ = native.field(modes, [(0, 0, 0)], coeff, pts, (1.0, 1.0), True, True)

    def psi(nu, z): return z * sp.spherical_jn(nu, z)
    def dpsi(nu, z): return sp.spherical_jn(nu, z) + z * sp.spherical_jn(nu, z, True)
    def xi(nu, z): return z * (sp.spherical_jn(nu, z) + 1j * sp.spherical_yn(nu, z))
    def dxi(nu, z): return dpsi(nu, z) + 1j * (sp.spherical_yn(nu, z) + z * sp.spherical_yn(nu, z, True))
    ref = np.zeros((3, 3), complex)
    for i, (_, deg, mm, pol) in enumerate(modes):
        an = (n * psi(deg, n * x) * dpsi(deg, x) - psi(deg, x) * dpsi(deg, n * x)) / \
             (n * psi(deg, n * x) * dxi(deg, x) - xi(deg, x) * dpsi(deg, n * x))
        bn = (psi(deg, n * x) * dpsi(deg, x) - n * psi(deg, x) * dpsi(deg, n * x)) / \
             (psi(deg, n * x) * dxi(deg, x) - n * xi(deg, x) * dpsi(deg, n * x))
        t = -an if pol == 1 else -bn
        for p, r in enumerate(pts):
            ref[p] += t * a_p[i] * spherical_reference(deg, mm, pol, 1.0, r, False, True)
    dc.assert_close(v, ref, rtol=1e-12)


# ---- the single-wave jet ----------------------------------------------------------------

@pytest.mark.parametrize("mode,helicity,singular", [((1, 0, 1), False, False), ((2, -1, 0), True, True),
                                                    ((5, 3, 1), True, False), ((9, -7, 0), False, True)])
def test_wave_jet_derivatives(native, mode, helicity, singular):
    k, r = 1.3 + 0.05j, np.array([0.4, -0.9, 0.6])
    val, jac, dk = (np.array(a) for a in native.spherical_wave_jet(mode, k, tuple(r), helicity, singular))
    assert jac.shape == (3, 3)
    f = lambda xs: np.array(native.spherical_wave_jet(mode, xs[0], tuple(np.real(xs[1])), helicity, singular)[0])
    for j in range(3):
        e = np.eye(3)[j]
        dc.assert_close(jac[:, j], dc.directional(f, [k, r], [0.0, e], method="richardson", h=1e-4), rtol=1e-10)
    dc.assert_close(dk, dc.directional(f, [k, r], [1.0, np.zeros(3)], method="holomorphic"), rtol=1e-11)
    assert abs(np.trace(jac)) <= 1e-13 * np.max(np.abs(jac))  # divergence-free
    curl = np.array([jac[2, 1] - jac[1, 2], jac[0, 2] - jac[2, 0], jac[1, 0] - jac[0, 1]])
    if helicity:  # curl E = +-k E for helicity 1 and 0
        dc.assert_close(curl, (2 * mode[2] - 1) * k * val, rtol=1e-13)
    else:  # curl M = k N and curl N = k M
        other = np.array(native.spherical_wave_jet((*mode[:2], 1 - mode[2]), k, tuple(r), False, singular)[0])
        dc.assert_close(curl, k * other, rtol=1e-13)


def test_wave_jet_errors(native):
    cases = [((0, 0, 0), 1.0, (1, 1, 1), False, "invalid spherical mode"),
             ((1, 2, 0), 0.0, (1, 1, 1), False, "invalid spherical mode"),
             ((1, 0, 2), 1.0, (1, 1, 1), False, "invalid spherical mode"),
             ((-1, 0, 0), 1.0, (1, 1, 1), False, "invalid spherical mode"),
             ((1, 0, 0), 0.0, (1, 1, 1), False, "require a finite nonzero wavenumber and finite position"),
             ((1, 0, 0), 1.0, (1, np.nan, 1), False, "require a finite nonzero wavenumber and finite position"),
             ((1, 0, 0), 1.0, (0, 0, 0), True, "outgoing spherical waves are singular at zero")]
    for mode, k, pos, singular, text in cases:
        with pytest.raises(ValueError, match=text):
            native.spherical_wave_jet(mode, k, pos, False, singular)
    assert native.spherical_wave_jet((2, 1, 0), 2, (1, 2, 3), True, False) == \
        native.spherical_wave_jet((2, 1, 0), 2 + 0j, (1, 2, 3), True, False)
    with pytest.raises(ValueError) as info:
        native.spherical_wave_jet((1, 0), 1.0, (1, 1, 1), False, False)
    assert str(info.value) == "expected tuple of length 3, but got tuple of length 2"
    assert info.value.__notes__ == ["while processing 'mode'"]
    with pytest.raises(TypeError) as info:
        native.spherical_wave_jet([1, 0, 0], 1.0, (1, 1, 1), False, False)
    assert str(info.value) == "'list' object is not an instance of 'tuple'"


# ---- input checks ------------------------------------------------------------------------

def test_field_input_errors(native):
    pts = np.zeros((2, 3)) + 1.0
    good = [(0, 1, 0, 0)]
    cases = [
        # coefficients are checked first, even with a bad basis
        (lambda: native.field([(0, 0, 0, 0)], [(0, 0, 0)], np.array([np.nan + 0j]), pts, (1, 1), False, False), COEFF),
        (lambda: native.field(good, [(0, 0, 0)], np.zeros(2, complex), pts, (1, 1), False, False), COEFF),
        (lambda: native.field([], [(0, 0, 0)], np.zeros(0, complex), pts, (1, 1), False, False),
         "basis must be nonempty with finite positions"),
        (lambda: native.field_operator([(0, 1, 2, 0)], [(0, 0, 0)], np.full((1, 3), np.nan), (1, 1), False, False),
         "invalid spherical mode"),
        (lambda: native.field_operator([(1, 1, 0, 0)], [(0, 0, 0)], pts, (1, 1), False, False),
         "basis position index outside positions"),
        (lambda: native.field_operator(good, [(0, 0, 0)], np.array([[0, np.inf, 0.0]]), (1, 1), False, False),
         "field points must be finite"),
        (lambda: native.field_operator(good, [(0, 0, 0)], pts, (1, 1, 1), True, False),
         r"expected a sequence of length 2 \(got 3\)"),
        (lambda: native.field_operator(good, [(0, 0, 0)], pts, (0, 0), True, False),
         "medium wavenumbers must be finite and nonzero"),
        (lambda: native.field_operator(good, [(0, 0, 0)], pts, (1, 2), False, False),
         r"parity polarization requires equal wavenumbers \(an achiral medium\)"),
        (lambda: native.field_operator(good, [(0, 0, 0)], np.zeros((2, 2)), (1, 1), False, False),
         r"points must have shape \(N, 3\)"),
        (lambda: native.field_operator(good, [(0, 0, 0)], np.zeros((1, 3)), (1, 1), False, True),
         "outgoing spherical waves are singular at zero"),
        (lambda: native.cylindrical_field_operator([(0, np.nan, 0, 0)], [(0, 0, 0)], pts, (1, 1), False, False),
         r"require finite kz, \|m\| <= 128 and polarization 0 or 1"),
        (lambda: native.cylindrical_field_operator([(0, 1.0, 0, 0)], [(0, 0, 0)], pts, (1, 1), False, False),
         "cylindrical cutoff requires a limiting formulation"),
        (lambda: native.cylindrical_field_operator([(0, 0.5, 0, 0)], [(0, 0, 0)], np.array([[0, 0, 1.0]]), (1, 1),
                                                   False, True), "outgoing cylindrical wave is singular on the axis"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match=text):
            call()
    # a sum that overflows is an error, not an infinite field
    with pytest.raises(ValueError, match="non-finite field value"):
        native.field([(0, 1, 0, 1)], [(0, 0, 0)], np.array([1e308 + 0j]), np.full((1, 3), 0.01), (1, 1), False, True)
    for bad in [np.zeros((2, 3), np.float32), "points"]:
        with pytest.raises(TypeError):
            native.field_operator(good, [(0, 0, 0)], bad, (1, 1), False, False)
    with pytest.raises(TypeError):
        native.field("modes", [(0, 0, 0)], np.zeros(1, complex), pts, (1, 1), False, False)


def test_lowest_failing_point_is_reported(native):
    """Two points fail differently (a non-finite Bessel value far out, the
    origin of an outgoing wave): the lower one is reported on every thread
    count."""
    pts = np.ones((4000, 3))
    pts[1500] = 0.0
    pts[3000] = [1e300, 0, 0]
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            with pytest.raises(ValueError, match="outgoing spherical waves are singular at zero"):
                native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], pts, (1, 1), False, True)
        finally:
            native.set_num_threads(None)


def test_operator_too_large_is_a_memory_error(native):
    """3 N M complex entries beyond the address space (2^21 points and modes,
    211 TB): refused with the allocation error before anything is filled."""
    pts = np.broadcast_to(np.ones(3), (2**21, 3))
    with pytest.raises(MemoryError, match="cannot allocate 211106232532992 bytes"):
        native.field_operator([(0, 1, 0, 0)] * 2**21, [(0, 0, 0)], pts, (1, 1), False, False)


def test_empty_points(native):
    v, ctx = native.field([(0, 1, 0, 0)], [(0, 0, 0)], np.ones(1, complex), np.zeros((0, 3)), (1, 1), False, False)
    op, octx = native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], np.zeros((0, 3)), (1, 1), False, False)
    assert v.shape == (0, 3) and op.shape == (0, 3, 1)
    assert ctx.pullback(np.zeros((0, 3)))[1].shape == (0, 3)
    assert octx.pushforward(np.zeros((0, 3)), np.zeros((1, 3)), np.zeros(2)).shape == (0, 3, 1)


# ---- derivatives -------------------------------------------------------------------------

SPHERICAL = dict(modes=[(0, 1, 0, 1), (0, 1, 0, 0), (0, 2, 1, 1), (1, 3, -2, 0), (1, 3, -2, 1), (0, 5, 4, 0)],
                 positions=[(0.0, 0.1, 0.0), (0.5, -0.3, 0.2)])
CYLINDRICAL = dict(modes=[(0, 0.4, 0, 0), (0, 0.4, 0, 1), (1, -0.7, 2, 1), (1, 2.1, -1, 0), (0, 0.0, 1, 1)],
                   positions=[(0.0, 0.0, 0.0), (0.2, 0.4, -0.1)])


def setups(rng):
    pts = rng.standard_normal((6, 3)) * 1.2
    pts[0] = [0.001, 0.002, 0.5]  # near the axis and the origin: series branches of regular waves
    for kind, basis in [("spherical", SPHERICAL), ("cylindrical", CYLINDRICAL)]:
        # Complex wavenumbers: a real propagating k_rho sits on the cut of the
        # cylindrical waves' Im k_rho >= 0 branch.
        for helicity, singular, ks in [(True, False, (1.3 + 0.02j, 1.7 + 0.03j)), (False, True, (1.5 + 0.01j,) * 2),
                                       (True, True, (1.2 + 0.02j,) * 2)]:
            p = pts[1:] if singular else pts
            yield kind, basis, p, helicity, singular, np.array(ks, complex)


def record(native, kind, operator):
    cyl = kind == "cylindrical"
    if operator:
        return native.cylindrical_field_operator if cyl else native.field_operator
    return native.cylindrical_field if cyl else native.field


def check(f, xs, push, pull, rng, tie):
    """check_record, with the two wavenumber tangents (input `tie`) made equal
    in the parity basis, whose records need equal wavenumbers."""
    def equal(ts):
        if tie is not None:
            ts[tie][1] = ts[tie][0]
    return dc.check_record(f, xs, push, pull, rng, method="richardson", h=1e-4, rtol=1e-9, constrain=equal)


def with_geometry(basis, kind, positions, kz=None):
    if kind == "cylindrical" and kz is not None:
        modes = [(q, float(z), m, p) for (q, _, m, p), z in zip(basis["modes"], kz)]
    else:
        modes = basis["modes"]
    return modes, [tuple(p) for p in positions]


def test_field_derivatives(native, rng):
    for kind, basis, pts, helicity, singular, ks in setups(rng):
        n_modes = len(basis["modes"])
        a = dc.random_array(rng, n_modes)
        pos = np.array(basis["positions"])
        kz0 = np.array([md[1] for md in basis["modes"]], float)
        _, ctx = record(native, kind, False)(basis["modes"], basis["positions"], a, pts, tuple(ks), helicity, singular)

        def f(xs):
            modes, p = with_geometry(basis, kind, xs[2], xs[4] if len(xs) > 4 else None)
            return record(native, kind, False)(modes, p, xs[0], xs[1], tuple(xs[3]), helicity, singular)[0]

        xs, tie = [a, pts, pos, ks], None if helicity else 3
        check(f, xs, ctx.pushforward, ctx.pullback, rng, tie)
        if kind == "cylindrical":
            check(f, xs + [kz0], ctx.pushforward_axial, ctx.pullback_axial, rng, tie)
            ts = dc.random_tangents(rng, xs)
            dc.assert_close(ctx.pushforward_axial(*ts, np.zeros(n_modes)), ctx.pushforward(*ts), rtol=0)
        else:
            for call in (lambda: ctx.pushforward_axial(a, pts, pos, ks, np.zeros(n_modes)),
                         lambda: ctx.pullback_axial(np.zeros((len(pts), 3)))):
                with pytest.raises(ValueError, match=AXIAL):
                    call()


def test_operator_derivatives(native, rng):
    for kind, basis, pts, helicity, singular, ks in setups(rng):
        pos = np.array(basis["positions"])
        kz0 = np.array([md[1] for md in basis["modes"]], float)
        _, ctx = record(native, kind, True)(basis["modes"], basis["positions"], pts, tuple(ks), helicity, singular)

        def f(xs):
            modes, p = with_geometry(basis, kind, xs[1], xs[3] if len(xs) > 3 else None)
            return np.ascontiguousarray(record(native, kind, True)(modes, p, xs[0], tuple(xs[2]), helicity,
                                                                   singular)[0])

        xs, tie = [pts, pos, ks], None if helicity else 2
        ts = check(f, xs, ctx.pushforward, ctx.pullback, rng, tie)
        assert ctx.pushforward(*ts).strides == (48, 16, 48 * len(pts))
        if kind == "cylindrical":
            check(f, xs + [kz0], ctx.pushforward_axial, ctx.pullback_axial, rng, tie)


def test_derivative_identities(native, rng):
    """Linearity in the coefficients, invariance under a rigid shift of
    points and positions, and the operator tangent applied to the
    coefficients."""
    modes, positions = SPHERICAL["modes"], SPHERICAL["positions"]
    pts = rng.standard_normal((5, 3))
    a, da = dc.random_array(rng, len(modes)), dc.random_array(rng, len(modes))
    ks = (1.2 + 0.01j, 1.5)
    _, ctx = native.field(modes, positions, a, pts, ks, True, True)
    _, octx = native.field_operator(modes, positions, pts, ks, True, True)
    zero = [np.zeros((5, 3)), np.zeros((2, 3)), np.zeros(2)]
    dc.assert_close(ctx.pushforward(da, *zero), native.field(modes, positions, da, pts, ks, True, True)[0], rtol=1e-14)
    shift = rng.standard_normal(3)
    rigid = [np.tile(shift, (5, 1)), np.tile(shift, (2, 1)), np.zeros(2)]
    assert np.max(np.abs(ctx.pushforward(np.zeros_like(a), *rigid))) <= 1e-13 * np.max(np.abs(ctx.pushforward(da, *zero)))
    ts = [rng.standard_normal((5, 3)), rng.standard_normal((2, 3)), dc.random_array(rng, 2)]
    dc.assert_close(octx.pushforward(*ts) @ a, ctx.pushforward(np.zeros_like(a), *ts), rtol=1e-14)
    _, c1 = native.field(modes, positions, a, pts[:1], ks, True, True)
    _, rbar, qbar, _ = c1.pullback(dc.random_array(rng, (1, 3)))
    dc.assert_close(qbar.sum(axis=0), -rbar[0], rtol=1e-13)


def test_derivative_argument_errors(native, rng):
    modes, positions = SPHERICAL["modes"], SPHERICAL["positions"]
    pts = rng.standard_normal((4, 3))
    a = dc.random_array(rng, len(modes))
    _, ctx = native.field(modes, positions, a, pts, (1.0, 1.0), False, False)
    _, octx = native.field_operator(modes, positions, pts, (1.0, 1.0), False, False)
    good = [a, pts, np.zeros((2, 3)), np.zeros(2)]
    cases = [(0, a[:-1], r"tangent must be finite with shape \[6\]"),
             (1, np.zeros((4, 2)), r"tangent must be finite with shape \[4, 3\]"),
             (1, pts + 1j, "tangent of a real input must be real"),
             (2, np.full((2, 3), np.nan), r"tangent must be finite with shape \[2, 3\]"),
             (3, np.zeros(3), r"tangent must be finite with shape \[2\]")]
    for i, value, text in cases:
        args = list(good)
        args[i] = value
        with pytest.raises(ValueError, match=text):
            ctx.pushforward(*args)
    dc.assert_close(ctx.pushforward(*good[:1], pts + 0j, *good[2:]), ctx.pushforward(*good), rtol=0)
    for bad in [np.zeros((3, 4)), np.full((4, 3), np.inf)]:
        with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(4, 3\)"):
            ctx.pullback(bad)
    for bad in [np.zeros((4, 18)), np.zeros((12, 6)), np.full((4, 3, 6), np.nan)]:
        with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(4, 3, 6\)"):
            octx.pullback(bad)
    with pytest.raises(ValueError, match=AXIAL):
        octx.pushforward_axial(pts, np.zeros((2, 3)), np.zeros(2), np.zeros(6))
    with pytest.raises(ValueError, match=AXIAL):
        octx.pullback_axial(np.zeros((4, 3, 6)))
    # a cotangent with non-C memory order gives what its C-ordered copy gives
    w = dc.random_array(rng, (6, 3, 4)).transpose(2, 1, 0)
    for x, y in zip(octx.pullback(w), octx.pullback(np.ascontiguousarray(w))):
        assert np.array_equal(x, y)
    # one mode: scalar coefficient tangents
    _, c1 = native.field([(0, 1, 0, 0)], [(0, 0, 0)], np.ones(1, complex), pts, (1, 1), False, False)
    assert c1.pushforward(1.0, pts, np.zeros((1, 3)), np.zeros(2)).shape == (4, 3)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[\]"):
        c1.pushforward(np.nan, pts, np.zeros((1, 3)), np.zeros(2))


def test_thread_count_independence(native, rng):
    modes = spherical_modes(5) + spherical_modes(3, 1)
    positions = [(0, 0, 0), (0.3, 0.2, -0.4)]
    pts = rng.standard_normal((700, 3)) * 2
    a = dc.random_array(rng, len(modes))
    ks = (1.2 + 0.01j, 1.5)
    ts = [dc.random_array(rng, len(modes)), rng.standard_normal((700, 3)), rng.standard_normal((2, 3)),
          dc.random_array(rng, 2)]
    w3 = dc.random_array(rng, (700, 3))
    wop = dc.random_array(rng, (700, 3, len(modes)))
    cmodes = [(0, 0.2, m, p) for m in range(-4, 5) for p in (0, 1)]
    results = []
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            v, ctx = native.field(modes, positions, a, pts, ks, True, True)
            op, octx = native.field_operator(modes, positions, pts, ks, True, True)
            cv, cctx = native.cylindrical_field(cmodes, [(0, 0, 0)], a[:18], pts, ks, True, False)
            results.append([v, op, ctx.pushforward(*ts), octx.pushforward(*ts[1:]), *ctx.pullback(w3),
                            *octx.pullback(wop), cv, *cctx.pullback_axial(w3)])
        finally:
            native.set_num_threads(None)
    for x, y in zip(*results):
        assert np.array_equal(x, y)


# ---- saved states -----------------------------------------------------------------------

def test_state_sizes(native):
    assert native.FieldContext._state_spec(1, 1, 1, False) == 140
    assert native.FieldContext._state_spec(1, 1, 1, True) == 144
    assert native.FieldOperatorContext._state_spec(1, 1, 1, False) == 124
    assert native.FieldOperatorContext._state_spec(1, 1, 1, True) == 128
    assert native.FieldOperatorContext._state_spec(1, 1, 0, False) == 100
    assert native.FieldOperatorContext._state_spec(2, 1, 3, True) == 197
    for cls in (native.FieldContext, native.FieldOperatorContext):
        with pytest.raises(ValueError, match=STATE):
            cls._state_spec(2**60, 1, 1, False)
        with pytest.raises(OverflowError):
            cls._state_spec(-1, 1, 1, False)


def test_states_round_trip_and_reject(native, rng):
    pts = rng.standard_normal((5, 3))
    a = dc.random_array(rng, len(SPHERICAL["modes"]))
    w = dc.random_array(rng, (5, 3))
    made = [native.field(SPHERICAL["modes"], SPHERICAL["positions"], a, pts, (1.1, 1.3), True, False)[1],
            native.field_operator(SPHERICAL["modes"], SPHERICAL["positions"], pts, (1.1, 1.1), False, True)[1],
            native.cylindrical_field(CYLINDRICAL["modes"], CYLINDRICAL["positions"], a[:5], pts, (1.1, 1.1), False,
                                     False)[1],
            native.cylindrical_field_operator(CYLINDRICAL["modes"], CYLINDRICAL["positions"], pts, (1.1, 1.4), True,
                                              True)[1]]
    for ctx in made:
        cls = type(ctx)
        s = ctx._state()
        cyl = ctx in made[2:]
        n_modes = len((CYLINDRICAL if cyl else SPHERICAL)["modes"])
        assert s.dtype == np.uint8 and len(s) == cls._state_spec(n_modes, 2, 5, cyl)
        back = cls._from_state(s)
        assert np.array_equal(back._state(), s)
        if cls is native.FieldContext:
            for x, y in zip(back.pullback(w), ctx.pullback(w)):
                assert np.array_equal(x, y)
        else:
            ts = [rng.standard_normal((5, 3)), rng.standard_normal((2, 3)), np.ones(2)]
            assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
        for bad in [s[:-1], np.append(s, np.uint8(0)), np.zeros(0, np.uint8), s[:8]]:
            with pytest.raises(ValueError, match=STATE):
                cls._from_state(bad)
        with pytest.raises(TypeError, match="not contiguous or is misaligned"):
            cls._from_state(np.repeat(s, 2)[::2])
        with pytest.raises(TypeError):
            cls._from_state(s.astype(float))
    # content: offsets in the field state of made[0] (spherical, 6 modes, 2 positions, 5 points)
    s = made[0]._state()
    base = 8 + 1 + 8 + 6 * 17 + 8 + 2 * 24
    content = [(8, 2, STATE),                                        # kind byte
               (8 + 1 + 8 + 8, 0, "invalid spherical mode"),          # l = 0 of the first mode
               (8 + 1 + 8, 9, "basis position index outside positions"),
               (base + 32, 2, STATE),                                 # helicity byte
               (base + 33, 7, STATE)]                                 # singular byte
    for offset, byte, text in content:
        b = s.copy()
        b[offset:offset + (4 if text == "invalid spherical mode" else 1)] = 0
        b[offset] = byte
        with pytest.raises(ValueError, match=text):
            native.FieldContext._from_state(b)
    for offset, value, text in [(base + 32 - 16, np.nan, "medium wavenumbers must be finite and nonzero"),
                                (base + 34, np.inf, "field points must be finite"),
                                (len(s) - 8, np.nan, COEFF)]:
        b = s.copy()
        b[offset:offset + 8] = np.frombuffer(np.float64(value).tobytes(), np.uint8)
        with pytest.raises(ValueError, match=text):
            native.FieldContext._from_state(b)
    b = s.copy()
    b[base + 32] = 0  # parity with the two different wavenumbers it was recorded with
    with pytest.raises(ValueError, match="parity polarization requires equal wavenumbers"):
        native.FieldContext._from_state(b)
