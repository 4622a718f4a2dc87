"""Cylindrical-wave coefficients as ufuncs: tl_vcw, tl_vcw_r, cw_translate_s,
cw_translate_r, cw_to_sw_h and cw_to_sw_p. References: Graf's addition theorem
and the composition of regular translations with waves built from SciPy, the
expansion of cylindrical in spherical waves at points and as an azimuthal
integral of plane waves, and the mirror and parity relations."""
import numpy as np
import pytest
import scipy.special as sp

from test_vector_waves import ref_angular, ref_vcw, ref_vsw

MU = np.arange(-40, 41)
LABEL_TEXT = "finite axial labels and |orders| <= 128 required"
ARG_TEXT = "require |order difference| <= 256 and finite arguments"
POL_TEXT = "polarization must be 0 or 1"
ZERO_TEXT = "special-function evaluation failed: invalid input: check z and nu constraints"
OVERFLOW_TEXT = "special-function evaluation failed: overflow: result magnitude exceeds representable range"


def polar(v):
    return np.hypot(v[0], v[1]), np.arctan2(v[1], v[0]), v[2]


def scalar_wave(m, krho, kz, v, singular):
    rho, phi, z = polar(v)
    f = sp.hankel1(m, krho * rho) if singular else sp.jv(m, krho * rho)
    return f * np.exp(1j * (m * phi + kz * z))


# ---- Graf's addition theorem and composition -------------------------------------------------------

# (singular, k, kz, m, d = O_d - O_s, x = r - O_d); |x_rho| < |d_rho| for the singular waves.
GRAF = [
    (True, 1.0, 0.3, 0, (1.8, -0.6, 0.4), (0.3, 0.2, -0.5)),
    (True, 2.1, -0.7, 3, (-1.1, 0.9, -0.2), (0.25, -0.35, 0.9)),
    (True, 1.3 + 0.05j, 0.5, -5, (0.4, 1.6, 0.0), (-0.3, 0.1, 0.2)),
    (True, 1.0, 1.4, 2, (2.5, 0.3, 1.0), (0.4, 0.6, -0.3)),  # evanescent: k_rho imaginary
    (False, 1.0, 0.3, 4, (1.8, -0.6, 0.4), (0.9, 1.2, -0.5)),
    (False, 1.7, -0.2, -7, (-0.5, 0.9, 2.0), (1.4, -1.1, 0.3)),
]


@pytest.mark.parametrize("singular,k,kz,m,d,x", GRAF)
def test_graf_addition_theorem(native, singular, k, kz, m, d, x):
    krho = np.sqrt(k * k - kz * kz + 0j)
    krho = krho if krho.imag >= 0 else -krho
    rho, phi, z = polar(d)
    f = native.tl_vcw if singular else native.tl_vcw_r
    c = f(kz, MU, kz, m, krho * rho, phi, z)
    # Sum of the regular waves about O_d with the coefficients; the truncation
    # at |mu| = 40 is far below rounding for |x_rho| / |d_rho| < 0.3.
    total = np.sum(c * scalar_wave(MU, krho, kz, x, False))
    direct = scalar_wave(m, krho, kz, np.add(x, d), singular)
    scale = np.max(np.abs(c * scalar_wave(MU, krho, kz, x, False)))
    assert abs(total - direct) <= 1e-11 * max(scale, abs(direct))
    # The vector waves translate with the same coefficients.
    xr, xp, xz = polar(x)
    Ms = ref_vcw(kz, MU, krho * xr, xp, xz, k, False)
    Mv = [np.sum(c[:, None] * w, 0) for w in Ms]
    yr, yp, yz = polar(np.add(x, d))
    Md = ref_vcw(kz, m, krho * yr, yp, yz, k, singular)
    rot = np.array([[np.cos(yp - xp), -np.sin(yp - xp), 0], [np.sin(yp - xp), np.cos(yp - xp), 0], [0, 0, 1]])
    for v, w in zip(Mv, Md):  # components at x rotated into the frame at x + d
        np.testing.assert_allclose(rot.T @ v, w, rtol=0, atol=1e-11 * np.max(np.abs(w)))


def test_regular_translations_compose(native):
    k, kz = 1.4, 0.6
    krho = np.sqrt(k * k - kz * kz)
    d1, d2 = np.array([0.7, -0.4, 0.3]), np.array([-0.2, 0.9, -0.6])
    m = np.arange(-6, 7)

    def tmat(d, mu, mm):
        rho, phi, z = polar(d)
        return native.tl_vcw_r(kz, mu[:, None], kz, mm[None, :], krho * rho, phi, z)

    lhs = tmat(d1 + d2, m, m)
    rhs = tmat(d1, m, MU) @ tmat(d2, MU, m)
    np.testing.assert_allclose(rhs, lhs, rtol=0, atol=1e-13)
    # And the singular translation composes with a short regular one beyond it
    # (the series converges like (|d| / |s|)^nu (nu + |m|)! / nu!).
    s, d1 = np.array([2.5, 1.0, 0.2]), d1 / 3
    rho, phi, z = polar(s + d1)
    lhs = native.tl_vcw(kz, m[:, None], kz, m[None, :], krho * rho, phi, z)
    rho, phi, z = polar(s)
    sing = native.tl_vcw(kz, MU[:, None], kz, m[None, :], krho * rho, phi, z)
    np.testing.assert_allclose(tmat(d1, m, MU) @ sing, lhs, rtol=0, atol=1e-11 * np.max(np.abs(lhs)))


# ---- element values and edges ----------------------------------------------------------------------

def test_element_values_against_scipy(native):
    mu, m = np.meshgrid(np.array([-128, -40, -3, 0, 2, 17, 128]), np.array([-128, -9, 0, 1, 5, 60, 128]))
    x = np.array([0.3, 2.5 + 0.4j, 40.0, 150.0 - 2j])[:, None, None]
    phi, z, kz = 0.7, -1.3, 0.45
    n = m - mu
    e = np.exp(1j * (n * phi + kz * z))
    for f, ref in ((native.tl_vcw, sp.hankel1), (native.tl_vcw_r, sp.jv)):
        want = ref(n, x) * e
        ok = np.isfinite(want) & (np.abs(want) < 1e300)  # beyond it the call refuses the overflow
        b = [np.broadcast_to(a, want.shape)[ok] for a in (mu, m, x)]
        got = f(kz, b[0], kz, b[1], b[2], phi, z)
        # SciPy flushes J below about 1e-280 to zero; there only smallness is checked.
        np.testing.assert_allclose(got, want[ok], rtol=1e-12, atol=1e-280)
    # The real loop of tl_vcw_r and complex casts agree bit for bit.
    a = native.tl_vcw_r(kz, mu, kz, m, 2.5, phi, z)
    b = native.tl_vcw_r(kz, mu, kz, m, 2.5 + 0j, phi, z)
    assert np.array_equal(a, b)
    # cw_translate_* are the same coefficient for equal polarizations, 0 otherwise.
    mu, m = mu[2:-1, 2:-1], m[2:-1, 2:-1]
    for f, g in ((native.cw_translate_s, native.tl_vcw), (native.cw_translate_r, native.tl_vcw_r)):
        assert np.array_equal(f(kz, mu, 1, kz, m, 1, 2.5, phi, z), g(kz, mu, kz, m, 2.5, phi, z))
        assert np.all(f(kz, mu, 0, kz, m, 1, 2.5, phi, z) == 0)


def test_negative_real_xrho_is_the_principal_branch_for_either_zero(native):
    # x_rho = -x - 0j (NumPy's negation of x + 0j) gives the bits of -x + 0j in every cylindrical wave and
    # translation coefficient, and that is SciPy's principal branch (arg x_rho = pi)
    def bits(a):
        return np.atleast_1d(np.asarray(a, complex)).view(np.uint64)

    x = np.array([1e-3, 0.3, 2.5, 40.0])
    above, below = -x + 0j, np.negative(x + 0j)
    phi, z, kz = 0.4, 0.1, 0.3
    for m in (-3, 0, 1, 2, 7):
        for f, extra in ((native.vcw_M, ()), (native.vcw_N, (1.0,)), (native.vcw_A, (1.0, 1)),
                         (native.vcw_rM, ()), (native.vcw_rN, (1.0,)), (native.vcw_rA, (1.0, 0))):
            assert np.array_equal(bits(f(kz, m, above, phi, z, *extra)), bits(f(kz, m, below, phi, z, *extra)))
        for f, ref in ((native.tl_vcw, sp.hankel1), (native.tl_vcw_r, sp.jv)):
            got = f(kz, 1, kz, m, below, phi, z)
            assert np.array_equal(bits(got), bits(f(kz, 1, kz, m, above, phi, z)))
            want = ref(m - 1, above) * np.exp(1j * ((m - 1) * phi + kz * z))
            np.testing.assert_allclose(got, want, rtol=1e-13)
            assert np.array_equal(bits(got), bits([native.tl_vcw_scalar(kz, 1, kz, m, complex(-a, -0.0), phi, z,
                                                                        f is native.tl_vcw) for a in x]))
        for f in (native.cw_translate_s, native.cw_translate_r):
            assert np.array_equal(bits(f(kz, 1, 1, kz, m, 1, above, phi, z)), bits(f(kz, 1, 1, kz, m, 1, below, phi, z)))


@pytest.mark.parametrize(
    "call,value",
    [
        (lambda n: n.tl_vcw(0.3, 1, 0.4, 2, 0.0, 0.2, 0.0), 0),  # different kz, even at x_rho = 0
        (lambda n: n.tl_vcw_r(0.3, 128, 0.3, -128, 1.5, 0.0, 0.0), sp.jv(-256, 1.5)),
        (lambda n: n.tl_vcw_r(0.3, 2, 0.3, 2, 0.0, 0.2, 1.5), np.exp(0.45j)),  # J_0(0) = 1
        (lambda n: n.tl_vcw_r(0.3, 2, 0.3, 3, 0.0, 0.2, 1.5), 0),
        (lambda n: n.cw_translate_s(0.3, 1, 0, 0.3, 4, 0, 0.0, 2.0, 0.0), 0),  # zero displacement
        (lambda n: n.cw_translate_s(np.inf, 500, 0, 0.3, 4, 1, 1.0, 2.0, 0.0), 0),  # pol differ: no checks
        (lambda n: n.tl_vcw(-0.0, 0, 0.0, 0, 1.0, 0.0, 0.0), sp.hankel1(0, 1.0)),  # -0.0 == 0.0
    ],
)
def test_edge_values(native, call, value):
    assert abs(call(native) - value) <= 1e-15 * max(1.0, abs(value))


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda n: n.tl_vcw(0.3, 129, 0.4, 2, 1.0, 0.0, 0.0), LABEL_TEXT),  # checked before kz1 != kz2
        (lambda n: n.tl_vcw(np.nan, 0, 0.4, 2, 1.0, 0.0, 0.0), LABEL_TEXT),
        (lambda n: n.tl_vcw_r(0.3, 0, 0.3, 2, 1.0, np.inf, 0.0), ARG_TEXT),
        (lambda n: n.tl_vcw(0.3, 0, 0.3, 2, complex(1, np.nan), 0.0, 0.0), ARG_TEXT),
        (lambda n: n.tl_vcw(0.3, 0, 0.3, 2, 0.0, 0.0, 0.0), ZERO_TEXT),
        (lambda n: n.cw_translate_s(0.3, 0, 2, 0.5, 2, 0, 1.0, 0.0, 0.0), POL_TEXT),
        (lambda n: n.cw_translate_r(0.3, 0, 0, 0.5, 2, -1, 1.0, 0.0, 0.0), POL_TEXT),
        (lambda n: n.cw_translate_s(0.3, 0, 0, 0.3, 2, 0, 0.0, 0.0, 1.0), ZERO_TEXT),
        (lambda n: n.tl_vcw(0.3, 0, 0.3, 2, 1e-300, 0.0, 0.0), OVERFLOW_TEXT),
    ],
)
def test_errors(native, call, text):
    with pytest.raises(ValueError, match="^" + text.replace("|", r"\|") + "$"):
        call(native)


def test_parallel_paths_match_serial(native):
    rng = np.random.default_rng(7)
    n = 3000
    mu, m = rng.integers(-20, 21, n), rng.integers(-20, 21, n)
    x = rng.uniform(0.1, 30, n) + 1j * rng.uniform(0, 1, n)
    phi, z = rng.uniform(-3, 3, n), rng.uniform(-2, 2, n)
    for f in (native.tl_vcw, native.tl_vcw_r):
        whole = f(0.2, mu, 0.2, m, x, phi, z)
        parts = np.concatenate([f(0.2, mu[i:i + 50], 0.2, m[i:i + 50], x[i:i + 50], phi[i:i + 50], z[i:i + 50])
                                for i in range(0, n, 50)])
        assert np.array_equal(whole, parts)
    # The lowest failing element is reported on the parallel path too.
    bad = x.copy()
    bad[1700] = 0.0
    bad[2900] = np.nan
    with pytest.raises(ValueError, match="^" + ZERO_TEXT):
        native.tl_vcw(0.2, mu, 0.2, m, bad, phi, z)


# ---- cylindrical waves in spherical waves ----------------------------------------------------------

def to_cart_cyl(v, phi):
    c, s = np.cos(phi), np.sin(phi)
    return np.array([c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]])


def to_cart_sph(v, theta, phi):
    ct, st, c, s = np.cos(theta), np.sin(theta), np.cos(phi), np.sin(phi)
    return np.array([st * c * v[0] + ct * c * v[1] - s * v[2], st * s * v[0] + ct * s * v[1] + c * v[2],
                     ct * v[0] - st * v[1]])


def cyl_field(kz, m, pol, k, p, helicity):
    rho, phi, z = polar(p)
    krho = np.sqrt(k * k - kz * kz + 0j)
    M, N = (to_cart_cyl(w, phi) for w in ref_vcw(kz, m, krho * rho, phi, z, k, False))
    return (N + (2 * pol - 1) * M) / np.sqrt(2) if helicity else (N if pol else M)


def sph_fields(l, m, k, p):
    r = np.linalg.norm(p)
    th, phi = np.arccos(p[2] / r), np.arctan2(p[1], p[0])
    M, N = ref_vsw(l, m, k * r, th, phi, False)
    return to_cart_sph(M, th, phi), to_cart_sph(N, th, phi)


# (kz, m, k, point, tolerance); evanescent waves (|kz| > k, real k) at |k r| <= 2.5,
# where the sum to l = 20 is truncated at about 1e-11 of the wave.
TO_SW = [
    (0.5, 1, 1.3, (0.4, -0.3, 0.7), 1e-12),
    (0.0, 0, 1.0, (-0.6, 0.2, 0.3), 1e-12),
    (-0.9, -3, 1.2, (0.5, 0.5, -0.4), 1e-12),
    (0.3, 2, 0.8 + 0.02j, (0.3, -0.7, 0.5), 1e-12),
    (1.8, 0, 1.5, (0.9, -0.6, 1.2), 1e-10),
    (1.8, 2, 1.5, (0.9, -0.6, 0.8), 1e-10),
    (-2.1, -2, 1.5, (-0.7, 0.9, 0.6), 1e-10),
    (1.9, 1, 1.5, (0.5, 1.2, -0.7), 1e-10),
    (2.4, -3, 2.0, (0.6, -0.7, 0.4), 1e-10),
]


@pytest.mark.parametrize("kz,m,k,p,tol", TO_SW)
@pytest.mark.parametrize("helicity", [False, True])
def test_cylindrical_wave_is_its_sum_of_spherical_waves(native, kz, m, k, p, tol, helicity):
    f = native.cw_to_sw_h if helicity else native.cw_to_sw_p
    for polcw in (0, 1):
        total = 0
        for l in range(max(1, abs(m)), 21):
            M, N = sph_fields(l, m, k, p)
            a = [f(l, m, polsw, kz, m, polcw, k) for polsw in (0, 1)]
            if helicity:
                total = total + a[0] * (N - M) / np.sqrt(2) + a[1] * (N + M) / np.sqrt(2)
            else:
                total = total + a[0] * M + a[1] * N
        want = cyl_field(kz, m, polcw, k, p, helicity)
        np.testing.assert_allclose(total, want, rtol=0, atol=tol * np.max(np.abs(want)))


def plane_wave_to_sw(l, m, theta, alpha, e_theta, e_phi):
    """Coefficients (of M, of N) of e exp(i k.r), e = e_theta theta_hat + e_phi phi_hat at the
    direction (theta, alpha): 4 pi i^l conj(X_lm) . e for M, the same of i k_hat x e for N."""
    _, pi, tau = ref_angular(l, m, theta, alpha)
    x_t, x_p = -pi, -1j * tau  # X_lm = (0, -pi, -i tau)

    def proj(a, b):
        return 4 * np.pi * 1j ** l * (np.conj(x_t) * a + np.conj(x_p) * b)

    return proj(e_theta, e_phi), proj(-1j * e_phi, 1j * e_theta)  # k_hat x theta_hat = phi_hat


@pytest.mark.parametrize("kz,m,k", [(0.5, 1, 1.3), (-0.9, -3, 1.2), (0.2, 0, 1.0), (0.7, 4, 1.1)])
def test_azimuthal_integral_of_plane_waves(native, kz, m, k):
    # A regular cylindrical wave is i^-m / 2 pi times the integral over the
    # azimuth alpha of exp(i m alpha) times plane waves of polar angle theta:
    # M with polarization -i phi_hat, N with -theta_hat.
    theta = np.arccos(kz / k)
    alpha = 2 * np.pi * np.arange(64) / 64
    for l in range(max(1, abs(m)), 9):
        for polcw, (et, ep) in enumerate([(0, -1j), (-1, 0)]):
            cm, cn = plane_wave_to_sw(l, m, theta, alpha, et, ep)
            w = np.exp(1j * m * alpha) / 1j ** m / 64
            want = [np.sum(w * cm), np.sum(w * cn)]
            got = [native.cw_to_sw_p(l, m, polsw, kz, m, polcw, k) for polsw in (0, 1)]
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * max(1, np.max(np.abs(want))))
            # The other azimuthal orders integrate to zero.
            assert native.cw_to_sw_p(l, m, 0, kz, m + 1, polcw, k) == 0


def test_mirror_and_parity_relations(native):
    l = np.arange(1, 13)[:, None]
    m = np.arange(-12, 13)[None, :]
    ok = np.abs(m) <= l
    l, m = np.broadcast_arrays(l, m)
    l, m = l[ok], m[ok]
    kz, k = 0.45, 1.2
    sign = (-1.0) ** (l + m)
    for p in (0, 1):
        h = native.cw_to_sw_h(l, m, p, kz, m, p, k)
        # Mirror z -> -z: the helicity flips and tau changes sign against pi.
        np.testing.assert_allclose(native.cw_to_sw_h(l, m, p, -kz, m, p, k), -sign * native.cw_to_sw_h(l, m, 1 - p, kz, m, 1 - p, k),
                                   rtol=1e-13, atol=1e-14)
        # m -> -m: the helicity flips.
        np.testing.assert_allclose(native.cw_to_sw_h(l, -m, p, kz, -m, p, k), native.cw_to_sw_h(l, m, 1 - p, kz, m, 1 - p, k),
                                   rtol=1e-13, atol=1e-14)
        # Helicity amplitudes combine the parity ones: tau + (2p - 1) pi.
        tau = native.cw_to_sw_p(l, m, p, kz, m, p, k)
        pi = native.cw_to_sw_p(l, m, 1 - p, kz, m, p, k)
        np.testing.assert_allclose(h, tau + (2 * p - 1) * pi, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(native.cw_to_sw_p(l, m, p, -kz, m, p, k), -sign * tau, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(native.cw_to_sw_p(l, m, 1 - p, -kz, m, p, k), sign * pi, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(native.cw_to_sw_p(l, -m, p, kz, -m, p, k), tau, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(native.cw_to_sw_p(l, -m, 1 - p, kz, -m, p, k), -pi, rtol=1e-13, atol=1e-14)
        assert np.all(native.cw_to_sw_h(l, m, p, kz, m, 1 - p, k) == 0)


@pytest.mark.parametrize(
    "args,value",
    [
        ((1, 0, 1, 0.3, 0, 0, 1.0), 0),  # pi_10 = 0
        ((2, 0, 0, 1.0, 0, 0, 1.0), 0),  # grazing: m = 0 vanishes at the pole
        ((3, 2, 0, 1.0, 2, 0, 1.0), 0),  # and |m| >= 2
    ],
)
def test_to_sw_edge_values(native, args, value):
    assert native.cw_to_sw_p(*args) == value


def test_to_sw_grazing_and_evanescent(native):
    # kz = k: sin theta = 0, |m| = 1 finite; the limit of nearby kz.
    a = native.cw_to_sw_p(3, 1, 0, 1.0, 1, 0, 1.0)
    b = native.cw_to_sw_p(3, 1, 0, 1.0 - 1e-9, 1, 0, 1.0)
    assert np.isfinite(a) and abs(a - b) < 1e-7 * abs(a)
    # |kz| > |k|: complex cos and sin theta; checked against the formula with SciPy.
    l, m, kz, k = 4, 2, 1.5, 1.1 + 0.05j
    c = kz / k
    s = np.sqrt(1 - c * c)
    ct = lambda z: sp.lpmv(m, l, z)  # noqa: E731 -- real lpmv only: use the series by mpmath instead
    import mpmath as mp
    mp.mp.dps = 30
    P = complex(mp.legenp(l, m, mp.mpc(c), type=2))
    dP = complex(mp.diff(lambda t: mp.legenp(l, m, mp.cos(t), type=2), mp.acos(mp.mpc(c))))
    del ct
    norm = np.sqrt(4 * np.pi * (2 * l + 1) / (l * (l + 1)) * sp.factorial(l - m) / sp.factorial(l + m))
    tau, pi = dP, m * P / s
    want = 1j ** (l - m) * norm * (tau + pi)
    assert abs(native.cw_to_sw_h(l, m, 1, kz, m, 1, k) - want) < 1e-12 * abs(want)


@pytest.mark.parametrize(
    "args,text",
    [
        ((1, 2**31, 0, 0.3, 0, 0, 1.0), "invalid integer wave labels"),
        ((1, 0, 0, 0.3, 2**31, 0, 1.0), "invalid order"),
        ((1, 0, 0, 0.3, 0, -1, 1.0), POL_TEXT),
        ((1, 0, 0, 0.3, 0, 2, 1.0), POL_TEXT),
        ((1, 0, 2, 0.3, 0, 0, 1.0), "invalid spherical mode"),
        ((0, 0, 0, 0.3, 0, 0, 1.0), "invalid spherical mode"),
        ((1, 0, 0, 0.3, 129, 0, 1.0), "require finite kz, |m| <= 128 and polarization 0 or 1"),
        ((1, 0, 0, np.nan, 0, 0, 1.0), "require finite kz, |m| <= 128 and polarization 0 or 1"),
        ((1, 0, 0, 0.3, 0, 0, 0.0), "finite nonzero wavenumber required"),
        ((1, 0, 0, 0.3, 0, 0, complex(np.inf, 0)), "finite nonzero wavenumber required"),
    ],
)
def test_to_sw_errors(native, args, text):
    for f in (native.cw_to_sw_h, native.cw_to_sw_p):
        with pytest.raises(ValueError, match="^" + text.replace("|", r"\|") + "$"):
            f(*args)


# ---- the Cartesian translation jet and the scalar forms ---------------------------------------------

from derivcheck import directional  # noqa: E402


def jet_parts(native, dest, src, k, pos, singular):
    v, g, dk, dkz = native.cylindrical_cartesian_translation_jet(dest, src, k, tuple(pos), singular)
    return np.array([v, *g, dk, dkz])


# (destination, source, k, position, singular): the polar form, the series near the axis and on it.
JETS = [
    ((0.4, 1, 0), (0.4, 3, 0), 1.3, (0.8, -0.5, 0.3), True),
    ((-0.2, -2, 1), (-0.2, 1, 1), 1.1 + 0.1j, (-0.6, 1.4, -0.7), False),
    ((0.3, 0, 0), (0.3, 2, 0), 1.0, (0.2, 0.15, 0.4), False),  # series path
    ((0.3, 2, 1), (0.3, -3, 1), 1.0, (0.2, -0.1, 0.4), False),  # series, negative order difference
    ((0.3, 1, 1), (0.3, 2, 1), 1.0, (0.0, 0.0, 0.4), False),  # on the axis
    ((1.5, 1, 0), (1.5, 2, 0), 1.0, (0.9, 0.3, 0.2), True),  # evanescent
]


@pytest.mark.parametrize("dest,src,k,pos,singular", JETS)
def test_cartesian_jet_values_and_partials(native, dest, src, k, pos, singular):
    j = jet_parts(native, dest, src, k, pos, singular)
    kz = src[0]
    krho = np.sqrt(k * k - kz * kz + 0j)
    rho, phi, z = polar(pos)
    f = native.tl_vcw if singular else native.tl_vcw_r
    ref = f(kz, dest[1], kz, src[1], krho * rho, phi, z)
    assert abs(j[0] - ref) <= 1e-14 * max(1, abs(ref))

    def value(xs):
        p, kk, kzz = xs
        d, s = (kzz.item(), dest[1], dest[2]), (kzz.item(), src[1], src[2])
        return np.array(native.cylindrical_cartesian_translation_jet(d, s, kk.item(), tuple(p), singular)[0])

    xs = [np.array(pos, float), np.array(k, complex), np.array(kz, float)]
    for i, t in enumerate([(1, 0, 0), (0, 1, 0), (0, 0, 1)]):
        fd = directional(value, xs, [np.array(t, float), np.array(0j), np.array(0.0)], method="richardson", h=1e-4)
        assert abs(j[1 + i] - fd) <= 1e-11 * max(1, np.max(np.abs(j)))
    fd = directional(value, xs, [np.zeros(3), np.array(1 + 0j), np.array(0.0)], method="richardson", h=1e-4)
    assert abs(j[4] - fd) <= 1e-11 * max(1, np.max(np.abs(j)))
    fd = directional(value, xs, [np.zeros(3), np.array(0j), np.array(1.0)], method="richardson", h=1e-4)
    assert abs(j[5] - fd) <= 1e-11 * max(1, np.max(np.abs(j)))


def test_series_and_polar_forms_meet(native):
    # |k_rho rho| just below and above 0.5: the two forms agree to rounding.
    k, kz = 1.0, 0.6
    krho = np.sqrt(k * k - kz * kz)
    for n in (0, 1, -2, 5):
        for direction in ((1, 0), (0.6, 0.8), (-0.28, 0.96)):
            below = [0.5 / krho * (1 - 1e-14) * c for c in direction] + [0.3]
            above = [0.5 / krho * (1 + 1e-14) * c for c in direction] + [0.3]
            a = jet_parts(native, (kz, 0, 0), (kz, n, 0), k, below, False)
            b = jet_parts(native, (kz, 0, 0), (kz, n, 0), k, above, False)
            np.testing.assert_allclose(a, b, rtol=0, atol=1e-13)


def test_jet_at_the_origin_and_edges(native):
    j = jet_parts(native, (0.3, 1, 0), (0.3, 1, 0), 1.0, (0, 0, 0), False)
    np.testing.assert_allclose(j[:4], [1, 0, 0, 0.3j], atol=1e-16)
    for n in (1, -1):
        j = jet_parts(native, (0.3, 0, 0), (0.3, n, 0), 1.0, (0, 0, 0), False)
        krho = np.sqrt(1 - 0.09)
        # d/dx J_n(krho rho) e^(i n phi) = n^|n| krho / 2 at the axis, d/dy = i krho / 2.
        np.testing.assert_allclose(j[:3], [0, n * krho / 2, 1j * krho / 2], atol=1e-16)
    j = jet_parts(native, (0.3, 0, 0), (0.3, 3, 0), 1.0, (0, 0, 0), False)
    assert np.all(j[:3] == 0)
    assert np.all(jet_parts(native, (0.3, 0, 0), (0.3, 3, 0), 1.0, (0, 0, 0), True) == 0)
    assert np.all(jet_parts(native, (0.3, 0, 0), (0.4, 3, 0), 1.0, (0.5, 0, 0), True) == 0)
    assert np.all(jet_parts(native, (0.3, 0, 1), (0.3, 3, 0), 1.0, (0.5, 0, 0), True) == 0)


@pytest.mark.parametrize(
    "args,text",
    [
        (((0.3, 129, 0), (0.3, 0, 0), 1.0, (1, 0, 0), False), "require finite kz, |m| <= 128 and polarization 0 or 1"),
        (((0.3, 0, 0), (np.nan, 0, 1), 1.0, (1, 0, 0), False),
         ("require finite kz, |m| <= 128 and polarization 0 or 1", "'source' item 0 is nan: wanted finite numbers")),
        (((0.3, 0, 0), (0.4, 0, 0), 1e-170, (1, 0, 0), False), "require a finite nonzero wavenumber and finite displacement"),
        (((0.3, 0, 0), (0.3, 0, 0), 1.0, (np.inf, 0, 0), False),
         ("require a finite nonzero wavenumber and finite displacement", "'position' item 0 is inf: wanted finite numbers")),
        (((1.0, 0, 0), (1.0, 1, 0), 1.0, (0, 0, 0), False), "cylindrical cutoff requires a limiting formulation"),
        (((1.0, 0, 0), (1.0, 1, 0), 1.0, (2, 1, 0), True), "cylindrical cutoff requires a limiting formulation"),
        (((0.3, 0, 0), (0.3, 1, 0), 1.0, (0, 0, 1), True), "outgoing cylindrical waves are singular at zero"),
        # A singular wave next to its axis: the radial function and the value
        # are finite, the partial i n V / rho is not.
        (((0.0, 0, 0), (0.0, 20, 0), 1e150, (1e-160, 0, 0), True), "non-finite cylindrical translation or derivative"),
    ],
)
def test_jet_errors(native, args, text):
    # (a number that is not finite is named)
    text, note = text if isinstance(text, tuple) else (text, None)
    with pytest.raises(ValueError) as info:
        native.cylindrical_cartesian_translation_jet(*args)
    assert (str(info.value), getattr(info.value, "__notes__", None)) == (text, [note] if note else None)


def test_scalar_forms_match_the_ufuncs(native):
    for singular, f in ((True, native.tl_vcw), (False, native.tl_vcw_r)):
        assert native.tl_vcw_scalar(0.2, 1, 0.2, -3, 2.5 + 0.1j, 0.4, -0.3, singular) == f(0.2, 1, 0.2, -3, 2.5 + 0.1j, 0.4, -0.3)
    for singular, f in ((True, native.cw_translate_s), (False, native.cw_translate_r)):
        args = (0.2, 1, 1, 0.2, -3, 1, 2.5 + 0.1j, 0.4, -0.3)
        assert native.cw_translate_scalar(*args, singular) == f(*args)
    assert native.cw_translate_scalar(0.2, 1, 0, 0.2, -3, 1, 2.5, 0.4, -0.3, True) == 0j
    with pytest.raises(ValueError, match="^polarization must be 0 or 1$"):
        native.cw_translate_scalar(0.2, 1, 3, 0.2, -3, 1, 2.5, 0.4, -0.3, True)
    with pytest.raises(ValueError, match=LABEL_TEXT.replace("|", r"\|")):
        native.tl_vcw_scalar(0.2, 200, 0.2, -3, 2.5, 0.4, -0.3, False)


# ---- recorded cylindrical translations --------------------------------------------------------------

import derivcheck  # noqa: E402

ORDER_TEXT = "require |order difference| <= 256 and equal lengths or scalar inputs"


def crecord(native, orders, args, shape, argument_shapes, singular=False, context=False):
    flat = [np.ascontiguousarray(np.ravel(a) if np.size(a) == 1 else np.broadcast_to(np.reshape(a, s), shape).ravel(),
                                 dtype=complex) for a, s in zip(args, argument_shapes)]
    f = native.cylindrical_translation_context if context else native.cylindrical_translation_record
    return f(list(orders), flat, singular, list(shape), [list(s) for s in argument_shapes])


@pytest.mark.parametrize("singular", [False, True])
def test_recorded_values_equal_the_ufuncs(native, singular):
    rng = np.random.default_rng(3)
    n = 600  # above both parallel thresholds
    orders = rng.integers(-30, 31, n)
    x = rng.uniform(0.1, 20, n) + 1j * rng.uniform(0, 0.5, n)
    phi, z, kz = rng.uniform(-3, 3, n), rng.uniform(-2, 2, n), rng.uniform(-1, 1, n)
    values, _ = crecord(native, orders, [x, phi, z, kz], [n], [[n]] * 4, singular)
    f = native.tl_vcw if singular else native.tl_vcw_r
    want = np.array([f(kz[i], 0, kz[i], orders[i], x[i], phi[i], z[i]) for i in range(n)])
    assert np.array_equal(values, want)  # the ufuncs' element, bit for bit, on the parallel path too
    # One order, one phase: the common phase equals the per-element one.
    v1, _ = crecord(native, [3], [x, 0.4, -0.7, 0.2], [n], [[n], [], [], []], singular)
    np.testing.assert_allclose(v1, f(0.2, 0, 0.2, 3, x, 0.4, -0.7), rtol=1e-15, atol=0)


# (orders, output shape, argument shapes, singular)
RECORD_CASES = [
    ([0], (4,), [[4], [], [], []], False),
    ([2, -1, 5], (3, 2), [[3, 2], [1, 2], [3, 1], [1]], True),
    ([7], (2, 3), [[2, 3], [3], [1], [2, 3]], False),
]


@pytest.mark.parametrize("orders,shape,argument_shapes,singular", RECORD_CASES)
def test_recorded_derivatives(native, orders, shape, argument_shapes, singular):
    rng = np.random.default_rng(11)
    if len(orders) > 1:
        orders = [o for o in orders for _ in range(shape[1])]
    xs = [rng.uniform(0.5, 4, s) + 0.2j * rng.uniform(-1, 1, s) for s in argument_shapes]

    def f(inputs):
        return crecord(native, orders, inputs, shape, argument_shapes, singular)[0]

    values, ctx = crecord(native, orders, xs, shape, argument_shapes, singular)
    assert values.shape == shape
    derivcheck.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-12,
                            adjoint_rtol=1e-12)
    rebuilt = crecord(native, orders, xs, shape, argument_shapes, singular, context=True)
    ts = derivcheck.random_tangents(rng, xs)
    assert np.array_equal(rebuilt.pushforward(*ts), ctx.pushforward(*ts))
    # The two axial factors play symmetric roles.
    sw = [xs[0], xs[1], xs[3], xs[2]]
    v2, ctx2 = crecord(native, orders, sw, shape, [argument_shapes[i] for i in (0, 1, 3, 2)], singular)
    np.testing.assert_allclose(v2, values, rtol=1e-15, atol=0)
    w = derivcheck.random_array(rng, shape)
    g, g2 = ctx.pullback(w), ctx2.pullback(w)
    np.testing.assert_allclose(g2[2], g[3], rtol=1e-14, atol=0)


def test_recorded_edges_and_errors(native):
    v, ctx = crecord(native, [], [np.ones(1), 0.0, 0.0, 0.0], [0], [[1], [], [], []])
    assert v.shape == (0,)
    for orders in ([257], [-300, 0]):
        for context in (False, True):
            with pytest.raises(ValueError, match="^" + re_escape(ORDER_TEXT) + "$"):
                crecord(native, orders, [np.ones(2), 0.0, 0.0, 0.0], [2], [[2], [], [], []], context=context)
    v, _ = crecord(native, [-256], [np.ones(1), 0.0, 0.0, 0.0], [1], [[1], [], [], []])
    with pytest.raises(ValueError, match="^" + re_escape(ORDER_TEXT) + "$"):
        native.cylindrical_translation_context([0, 1], [np.ones(3, complex)] + [np.ones(1, complex)] * 3, False, [3],
                                               [[3], [], [], []])
    x = np.array([1.0, np.inf])
    with pytest.raises(ValueError) as info:
        crecord(native, [1], [x, 0.0, 0.0, 0.0], [2], [[2], [], [], []])
    assert (str(info.value), info.value.__notes__) == (ARG_TEXT, ["'arguments' item (0, 1) is (inf+0j): wanted finite numbers"])
    ctx = crecord(native, [1], [x, 0.0, 0.0, 0.0], [2], [[2], [], [], []], context=True)
    with pytest.raises(ValueError, match="^" + re_escape(ARG_TEXT) + "$"):
        ctx.pushforward(np.ones(2), np.zeros(()), np.zeros(()), np.zeros(()))
    # A zero cotangent still checks the elements; a singular element at x = 0 fails.
    ctx = crecord(native, [1], [np.array([0.0, 1.0]), 0.0, 0.0, 0.0], [2], [[2], [], [], []], singular=True,
                  context=True)
    with pytest.raises(ValueError, match="^" + ZERO_TEXT):
        ctx.pullback(np.zeros(2))
    with pytest.raises(ValueError, match="expected 4 argument tangents"):
        ctx.pushforward(np.ones(2), np.zeros(()), np.zeros(()))
    with pytest.raises(ValueError, match="expected a sequence of length 4"):
        native.cylindrical_translation_record([0], [np.ones(1, complex)] * 3, False, [1], [[1]] * 4)
    # The pullback onto a length-1 phi is the sum over the elements of conj(i n Z E) c.
    xr = np.array([0.7, 1.9, 3.2])
    v, ctx = crecord(native, [2], [xr, 0.3, 0.5, 0.4], [3], [[3], [], [], []])
    c = np.array([1.0, -0.5j, 0.25])
    assert abs(ctx.pullback(c)[1] - np.sum(np.conj(2j * v) * c)) < 1e-14


def re_escape(text):
    import re
    return re.escape(text)
