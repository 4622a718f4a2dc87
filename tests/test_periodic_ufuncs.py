"""Plane-wave amplitudes of periodic arrays (sw_periodic_to_pw_h/_p,
cw_periodic_to_pw): the field of a lattice of outgoing waves, summed directly
over the lattice with vsw_* / vcw_A in an absorbing medium, equals the sum
over the diffraction orders of the amplitudes times the vector plane waves."""
import numpy as np
import pytest

K = 1 + 0.2j


def upper(z):
    z = np.asarray(z, complex)
    return np.where((z.imag < 0) | ((z.imag == 0) & (z.real < 0)), -z, z)


@pytest.mark.parametrize("l,m,q,helicity", [(1, 1, 1, True), (2, -1, 0, True), (1, 0, 1, False), (3, 2, 0, False)])
def test_sphere_array_field(native, l, m, q, helicity):
    a, kpar, r = 1.0, np.array([0.3, 0.1]), np.array([0.2, 0.1, 0.8])
    n = np.arange(-161, 162) * a
    X, Y = np.meshgrid(n, n, indexing="ij")
    R = np.stack([X.ravel(), Y.ravel(), 0 * X.ravel()], -1)
    R = R[np.linalg.norm(R, axis=-1) <= 160]
    d = r - R
    rr = np.linalg.norm(d, axis=-1)
    th, ph = np.arccos(d[:, 2] / rr), np.arctan2(d[:, 1], d[:, 0])
    if helicity:
        v = native.vsw_A(l, m, K * rr, th, ph, q)
    else:
        v = (native.vsw_N if q == 1 else native.vsw_M)(l, m, K * rr, th, ph)
    direct = (np.exp(1j * (R[:, :2] @ kpar))[:, None] * native.vsph2car(v, np.stack([rr, th, ph], -1))).sum(0)
    g = 2 * np.pi / a * np.arange(-12, 13)
    kx, ky = np.meshgrid(kpar[0] + g, kpar[1] + g, indexing="ij")
    kx, ky = kx.ravel(), ky.ravel()
    kz = upper(np.sqrt(K * K - kx * kx - ky * ky))
    f = native.sw_periodic_to_pw_h if helicity else native.sw_periodic_to_pw_p
    total = np.zeros(3, complex)
    for pol in (0, 1):
        c = f(kx, ky, kz, pol, l, m, q, a * a)
        if helicity:
            w = native.vpw_A(kx, ky, kz, *r, pol)
        else:
            w = (native.vpw_N if pol == 1 else native.vpw_M)(kx, ky, kz, *r)
        total += (c[:, None] * w).sum(0)
    np.testing.assert_allclose(total, direct, rtol=0, atol=1e-12 * np.abs(direct).max())


@pytest.mark.parametrize("m,q", [(0, 1), (1, 0), (-2, 1)])
def test_cylinder_array_field(native, m, q):
    period, kpx, qz, r = 1.1, 0.3, 0.4, np.array([0.2, 0.7, 0.3])
    X = np.arange(-900, 901) * period
    d = r - np.stack([X, 0 * X, 0 * X], -1)
    rho, ph = np.hypot(d[:, 0], d[:, 1]), np.arctan2(d[:, 1], d[:, 0])
    v = native.vcw_A(qz, m, np.sqrt(K * K - qz * qz) * rho, ph, d[:, 2], K, q)
    direct = (np.exp(1j * kpx * X)[:, None] * native.vcyl2car(v, np.stack([rho, ph, d[:, 2]], -1))).sum(0)
    kx = kpx + 2 * np.pi / period * np.arange(-30, 31)
    ky = upper(np.sqrt(K * K - kx * kx - qz * qz))
    total = np.zeros(3, complex)
    for pol in (0, 1):
        c = native.cw_periodic_to_pw(kx, ky, qz, pol, qz, m, q, period)
        total += (c[:, None] * native.vpw_A(kx, ky, qz, *r, pol)).sum(0)
    np.testing.assert_allclose(total, direct, rtol=0, atol=1e-12 * np.abs(direct).max())


SW_WAVE = "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required"
CW_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
CW_WAVE = "finite vector with real kx/kz, polarization 0/1 and nonzero period required"


@pytest.mark.parametrize("call,text", [
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 1, 0, 0, 1, 1.0), "invalid spherical mode"),
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 1, 1, 0, 2, 1.0), "invalid spherical mode"),
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 1, 2**31, 0, 1, 1.0), "invalid integer wave labels"),
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 1, 1, 0, 256, 1.0), "invalid integer wave labels"),
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 2, 1, 0, 1, 1.0), "polarization must be 0 or 1"),
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 2, 2**31, 0, 1, 1.0), "invalid integer wave labels"),
    (lambda n: n.sw_periodic_to_pw_p(0.1, 0.2, np.nan, 1, 1, 0, 1, 1.0), SW_WAVE),
    (lambda n: n.sw_periodic_to_pw_p(0.1, 0.2, 0.9, 1, 1, 0, 1, 0.0), SW_WAVE),
    (lambda n: n.sw_periodic_to_pw_p(0.1, 0.2, 0.9, 1, 1, 0, 1, np.inf), SW_WAVE),
    (lambda n: n.sw_periodic_to_pw_h(0.0, 0.0, 0.0, 0, 1, 0, 1, 1.0), "plane-wave channel is at a diffraction threshold"),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 0, 0.3, 2**31, 5, 1.0), "invalid order"),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 0, 0.3, 129, 0, 1.0), CW_MODE),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 0, np.nan, 1, 0, 1.0), CW_MODE),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 0, 0.3, 1, -1, 1.0), "polarization must be 0 or 1"),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 2, 0.3, 1, 0, 1.0), "polarization must be 0 or 1"),
    (lambda n: n.cw_periodic_to_pw(0.1, np.inf, 0.3, 0, 0.3, 1, 0, 1.0), CW_WAVE),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.4, 0, 0.3, 1, 0, 0.0), CW_WAVE),  # before the zero rule
    (lambda n: n.cw_periodic_to_pw(0.1, -0.0, 0.3, 0, 0.3, 1, 0, 1.0), "plane channel is at a diffraction threshold"),
    # A subnormal area or period passes the checks; the overflowing amplitude is refused.
    (lambda n: n.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 1, 1, 0, 1, 5e-324), "non-finite plane radiation coefficient"),
    (lambda n: n.cw_periodic_to_pw(0.1, 0.2, 0.3, 0, 0.3, 1, 0, 5e-324), "non-finite plane radiation coefficient"),
])
def test_errors(native, call, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        call(native)


def test_zero_rules_sign_of_area_and_threads(native):
    # Helicity: other polarization 0; parity: coupled. Cylinders: other kz or polarization 0, also at ky = 0.
    assert native.sw_periodic_to_pw_h(0.1, 0.2, 0.9, 0, 2, 1, 1, 1.0) == 0
    assert native.sw_periodic_to_pw_p(0.1, 0.2, 0.9, 0, 2, 1, 1, 1.0) != 0
    assert native.sw_periodic_to_pw_p(0.1, 0.2, 0.9, 0, 2, 0, 1, 1.0) == 0  # pi_l0 = 0
    assert native.cw_periodic_to_pw(0.1, 0.0, 0.3, 0, np.nextafter(0.3, 1), 1, 0, 1.0) == 0
    assert native.cw_periodic_to_pw(0.1, 0.0, 0.3, 1, 0.3, 1, 0, 1.0) == 0
    # m = 0: c1 = 2 / (period ky') whatever kx.
    assert native.cw_periodic_to_pw(0.7, 0.5 + 0.1j, 0.3, 1, 0.3, 0, 1, 2.0) == pytest.approx(2 / (2 * (0.5 + 0.1j)),
                                                                                          rel=1e-15)
    for f in (native.sw_periodic_to_pw_h, native.sw_periodic_to_pw_p):
        assert f(0.1, 0.2, 0.9 + 0.1j, 1, 2, 1, 1, -1.5) == f(0.1, 0.2, 0.9 + 0.1j, 1, 2, 1, 1, 1.5)
    assert native.cw_periodic_to_pw(0.1, 0.2, 0.3, 1, 0.3, 2, 1, -1.5) == native.cw_periodic_to_pw(0.1, 0.2, 0.3, 1,
                                                                                                 0.3, 2, 1, 1.5)
    assert native.cw_periodic_to_pw.__name__ == "periodic_to_pw" and not hasattr(native, "periodic_to_pw")
    assert "cw_periodic_to_pw" in native.__all__
    rng = np.random.default_rng(2)
    for n in (1023, 1024):
        args = (rng.uniform(-1, 1, n), rng.uniform(-1, 1, n), rng.uniform(0.1, 1, n) + 0.1j, rng.integers(0, 2, n),
                rng.integers(1, 6, n), 0, rng.integers(0, 2, n), 1.3)
        runs = []
        try:
            for t in (1, 8):
                native.set_num_threads(t)
                runs.append(native.sw_periodic_to_pw_p(*args))
        finally:
            native.set_num_threads(None)
        assert np.array_equal(runs[0], runs[1])
    with pytest.raises(TypeError):
        native.sw_periodic_to_pw_h(0.1 + 1j, 0.2, 0.9, 1, 1, 0, 1, 1.0)


@pytest.mark.parametrize("kz", [1e-7, 1e-9, 1e-7 + 1e-8j])
def test_sphere_amplitude_near_threshold(native, kz):
    # The given kz is the channel's kz' (not k^2 - kx^2 - ky^2 again, which
    # cancels): for l = m = 1 and the other parity c1 is proportional to
    # 1 / (k kz') with everything else smooth at the threshold.
    kx, ky = 0.6, 0.8
    a = native.sw_periodic_to_pw_p(kx, ky, kz, 0, 1, 1, 1, 1.0)
    b = native.sw_periodic_to_pw_p(kx, ky, 2 * kz, 0, 1, 1, 1, 1.0)
    k = np.sqrt(kx * kx + ky * ky + kz * kz + 0j)
    k2 = np.sqrt(kx * kx + ky * ky + 4 * kz * kz + 0j)
    np.testing.assert_allclose(a / b, 2 * k2 / k, rtol=1e-6)
