"""Spherical harmonics and vector waves as ufuncs: sph_harm, vsh_X, vsh_Y,
vsh_Z, vsw_M ... vsw_rA, vcw_M ... vcw_rA. References: SciPy's spherical
harmonics and Bessel functions, quadrature on the sphere and curls by finite
differences."""
import itertools

import numpy as np
import pytest
import scipy.special as sp

from reference_tables import named_rows

RNG = np.random.default_rng(20261215)
ARG_TEXT = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"


def modes(lmax):
    return [(l, m) for l in range(lmax + 1) for m in range(-l, l + 1)]


# ---- references built from SciPy ---------------------------------------------------------------

def ref_angular(l, m, theta, phi):
    """Y_lm, pi and tau (divided by sqrt(l(l+1))) from SciPy's harmonic and its theta derivative."""
    y, dy = sp.sph_harm_y(l, m, theta, phi, diff_n=1)
    w = np.sqrt(l * (l + 1.0))
    return y, m * y / np.sin(theta) / w, dy[..., 0] / w


def ref_radial(l, x, singular):
    j, jd = sp.spherical_jn(l, x), sp.spherical_jn(l, x, derivative=True)
    if not singular:
        return j, jd
    return j + 1j * sp.spherical_yn(l, x), jd + 1j * sp.spherical_yn(l, x, derivative=True)


def ref_vsw(l, m, x, theta, phi, singular):
    """M = z_l X_lm and N = sqrt(l(l+1)) z/x Z_lm + (x z)'/x Y_lm, with X = (0, -pi, -i tau),
    Y = (0, i tau, -pi), Z = (i Y_lm, 0, 0)."""
    y, pi, tau = ref_angular(l, m, theta, phi)
    z, zd = ref_radial(l, x, singular)
    d = zd + z / x
    M = np.stack([0 * y * z, -pi * z, -1j * tau * z], -1)
    N = np.stack([1j * np.sqrt(l * (l + 1.0)) * y * z / x, 1j * tau * d, -pi * d], -1)
    return M, N


def ref_vcw(kz, m, xrho, phi, z, k, singular):
    """M = curl(psi z_hat) / k_rho and N = curl M / k for psi = Z_m(xrho) exp(i (kz z + m phi))."""
    Z = sp.hankel1(m, xrho) if singular else sp.jv(m, xrho)
    Zd = sp.h1vp(m, xrho) if singular else sp.jvp(m, xrho)
    E = np.exp(1j * (kz * z + m * phi))
    krho = np.sqrt(k * k - kz * kz + 0j)
    M = np.stack([1j * m * Z / xrho * E, -Zd * E, 0 * E], -1)
    N = np.stack([1j * kz * Zd * E / k, -kz * m * Z / xrho * E / k, krho * Z * E / k], -1)
    return M, N


# ---- spherical harmonics ----------------------------------------------------------------------

def test_sph_harm_matches_scipy(native):
    theta, phi = RNG.uniform(0, np.pi, 40), RNG.uniform(-np.pi, 2 * np.pi, 40)
    theta[:2] = [0.0, np.pi]
    worst = 0.0
    for l, m in modes(30) + [(128, 0), (128, 77), (128, -128)]:
        ours = sp.sph_harm_y(l, m, theta, phi)
        # Argument order (m, l, phi, theta): order first, azimuth before the polar angle.
        got = native.sph_harm(m, l, phi, theta)
        scale = max(1.0, np.max(np.abs(ours)))
        worst = max(worst, np.max(np.abs(got - ours)) / scale)
    assert worst < 2e-13


def test_sph_harm_of_complex_polar_angles_matches_mpmath(native):
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30
    for l, m in [(1, 1), (3, -2), (6, 4), (9, 0)]:
        for theta in (0.7 + 0.4j, 2.5 - 0.9j, 0.2 + 2.0j):
            z = mpmath.cos(mpmath.mpc(theta))
            norm = mpmath.sqrt((2 * l + 1) * mpmath.factorial(l - m) / (4 * mpmath.pi * mpmath.factorial(l + m)))
            ref = complex(norm * mpmath.legenp(l, m, z, type=2) * mpmath.expj(m * 0.3))
            got = native.sph_harm(m, l, 0.3, theta)
            assert abs(got - ref) <= 1e-13 * max(1.0, abs(ref)), (l, m, theta)


def test_sph_harm_labels_and_real_complex_loops(native):
    th, ph = 0.7, 0.4
    assert native.sph_harm(3, 2, ph, th) == 0
    assert native.sph_harm(1, 2, ph, th) == native.sph_harm(1, 2, ph, complex(th, 0.0))
    for m, l, text in [(0, 129, ARG_TEXT), (0, 261, "special-function labels must be integers in [-260, 260]"),
                       (0.5, 2, "special-function labels must be integers in [-260, 260]")]:
        with pytest.raises(ValueError, match=text.replace("[", r"\[").replace("]", r"\]")):
            native.sph_harm(m, l, ph, th)
    # A real theta in (pi, 2 pi) takes the sine with non-negative real part.
    assert native.sph_harm(1, 3, ph, 2 * np.pi - th) == pytest.approx(native.sph_harm(1, 3, ph, th), abs=1e-15)


def test_vector_harmonics_are_orthonormal_by_quadrature(native):
    lmax = 6
    u, wu = np.polynomial.legendre.leggauss(24)
    nphi = 16
    phi = 2 * np.pi * np.arange(nphi) / nphi
    theta = np.arccos(u)
    T, P = np.meshgrid(theta, phi, indexing="ij")
    weights = (wu[:, None] * np.full(nphi, 2 * np.pi / nphi)[None, :]).ravel()
    ms = modes(lmax)
    ls, mm = np.array([l for l, _ in ms]), np.array([m for _, m in ms])
    f = {}
    for name in ("vsh_X", "vsh_Y", "vsh_Z"):
        f[name] = getattr(native, name)(ls[:, None], mm[:, None], T.ravel()[None, :], P.ravel()[None, :])
    eye = np.eye(len(ms))
    nonzero = np.where(ls == 0, 0.0, 1.0)  # X_00 and Y_00 vanish
    for a in f:
        for b in f:
            gram = np.einsum("ipc,jpc,p->ij", f[a].conj(), f[b], weights)
            expected = eye if a == b else 0 * eye
            if a == b and a != "vsh_Z":
                expected = np.diag(nonzero)
            assert np.max(np.abs(gram - expected)) < 1e-13, (a, b)


@pytest.mark.parametrize("name,family", [("vsh_X", 0), ("vsh_Y", 1), ("vsh_Z", 2)])
def test_vector_harmonics_match_scipy(native, name, family):
    theta, phi = RNG.uniform(0.05, np.pi - 0.05, 30), RNG.uniform(0, 2 * np.pi, 30)
    for l, m in modes(12)[1:]:
        y, pi, tau = ref_angular(l, m, theta, phi)
        z = 0 * y
        ref = {0: [z, -pi, -1j * tau], 1: [z, 1j * tau, -pi], 2: [1j * y, z, z]}[family]
        got = getattr(native, name)(l, m, theta, phi)
        assert np.max(np.abs(got - np.stack(ref, -1))) < 1e-13, (l, m)


def test_harmonics_at_the_poles_and_for_high_orders(native):
    for theta in (0.0, np.pi):
        for m in (-1, 1):
            x = native.vsh_X(3, m, theta, 0.3)
            assert np.all(np.isfinite(x)) and np.abs(x[1]) > 0.1
        assert np.all(native.vsh_X(3, 2, theta, 0.3) == 0)
        assert native.vsh_Z(3, 1, theta, 0.3)[0] == 0
    assert np.all(native.vsh_X(1, 2, 0.4, 0.3) == 0)
    assert native.vsh_Z(0, 0, 0.4, 0.3)[0] == pytest.approx(1j * 0.28209479177387814)
    # Huge imaginary angles overflow cosh for l >= 1; Y_00 stays finite.
    with pytest.raises(ValueError, match="non-finite vector wave or undefined derivative"):
        native.vsh_Z(1, 0, complex(0.3, 800.0), 0.1)
    assert np.isfinite(native.vsh_Z(0, 0, complex(0.3, 800.0), 0.1)[0])


# ---- spherical waves ------------------------------------------------------------------------

@pytest.mark.parametrize("singular", [True, False])
def test_spherical_waves_match_scipy_definitions(native, singular):
    x = RNG.uniform(0.2, 25.0, 30) + 1j * RNG.uniform(-0.5, 0.5, 30) * (RNG.uniform(size=30) < 0.5)
    theta, phi = RNG.uniform(0.05, np.pi - 0.05, 30), RNG.uniform(0, 2 * np.pi, 30)
    fm, fn = (native.vsw_M, native.vsw_N) if singular else (native.vsw_rM, native.vsw_rN)
    for l, m in modes(10)[1:]:
        M, N = ref_vsw(l, m, x, theta, phi, singular)
        for got, ref in ((fm(l, m, x, theta, phi), M), (fn(l, m, x, theta, phi), N)):
            scale = np.max(np.abs(ref), axis=-1, keepdims=True)
            assert np.max(np.abs(got - ref) / scale) < 1e-11, (l, m)


def to_cartesian(v, theta, phi):
    st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    r_hat = np.array([st * cf, st * sf, ct])
    t_hat = np.array([ct * cf, ct * sf, -st])
    p_hat = np.array([-sf, cf, 0 * st])
    return v[..., 0, None] * r_hat.T + v[..., 1, None] * t_hat.T + v[..., 2, None] * p_hat.T


def curl_fd(field, p, h=1e-5):
    """Curl of a Cartesian field at Cartesian points p (shape (n, 3)) by central differences."""
    d = np.empty(p.shape[:1] + (3, 3), complex)  # d[:, i, j] = d F_i / d x_j
    for j in range(3):
        e = np.zeros(3)
        e[j] = h
        d[:, :, j] = (field(p + e) - field(p - e)) / (2 * h)
    return np.stack([d[:, 2, 1] - d[:, 1, 2], d[:, 0, 2] - d[:, 2, 0], d[:, 1, 0] - d[:, 0, 1]], -1)


def spherical_field(f, l, m, k, pol=None):
    def field(p):
        r = np.linalg.norm(p, axis=-1)
        theta, phi = np.arccos(p[:, 2] / r), np.arctan2(p[:, 1], p[:, 0])
        args = (l, m, k * r, theta, phi) + (() if pol is None else (pol,))
        return to_cartesian(f(*args), theta, phi)
    return field


@pytest.mark.parametrize("singular", [True, False])
def test_spherical_curls_by_finite_differences(native, singular):
    k = 1.3
    p = RNG.uniform(-2.0, 2.0, (12, 3))
    p = p[np.linalg.norm(p, axis=-1) > 0.6]
    s = "" if singular else "r"
    M, N, A = (getattr(native, f"vsw_{s}{c}") for c in "MNA")
    for l, m in [(1, 0), (1, -1), (2, 1), (4, -3)]:
        m_f, n_f = spherical_field(M, l, m, k), spherical_field(N, l, m, k)
        scale = np.max(np.abs(n_f(p)))
        assert np.max(np.abs(curl_fd(m_f, p) / k - n_f(p))) < 1e-7 * scale
        assert np.max(np.abs(curl_fd(n_f, p) / k - m_f(p))) < 1e-7 * scale
        # Helicity waves are eigenfunctions of the curl: curl A = +-k A.
        for pol, sign in ((1, 1.0), (0, -1.0)):
            a_f = spherical_field(A, l, m, k, pol)
            assert np.max(np.abs(curl_fd(a_f, p) / k - sign * a_f(p))) < 1e-7 * scale


def test_helicity_waves_combine_m_and_n(native):
    x = RNG.uniform(0.1, 8, 20) + 0.3j
    theta, phi = RNG.uniform(0, np.pi, 20), RNG.uniform(0, 2 * np.pi, 20)
    for s, xs in itertools.product(("", "r"), (x, x.real)):
        M, N, A = (getattr(native, f"vsw_{s}{c}") for c in "MNA")
        for l, m in [(1, 1), (3, -2), (0, 0), (1, 2)]:
            mv, nv = M(l, m, xs, theta, phi), N(l, m, xs, theta, phi)
            assert np.array_equal(A(l, m, xs, theta, phi, 1), (nv + mv) * 0.7071067811865476)
            assert np.array_equal(A(l, m, xs, theta, phi, 0), (nv - mv) * 0.7071067811865476)


def test_singular_waves_on_the_real_axis_match_mpmath(native):
    """h_l and (x h_l)'/x at real x, degrees to 128 on both sides of the turning point and negative x:
    the radial factors of M = h X and of N's theta component i tau (x h)'/x, relative to their moduli."""
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30

    def h(n, x):
        if x < 0:  # h_n(-x) = (-1)^n conj(h_n(x)) on the real axis
            return (-1) ** n * mpmath.conj(h(n, -x))
        x = mpmath.mpf(x)
        return mpmath.sqrt(mpmath.pi / (2 * x)) * (mpmath.besselj(n + 0.5, x) + 1j * mpmath.bessely(n + 0.5, x))

    rng = np.random.default_rng(7)
    theta, phi = 0.7, 0.3
    cases = [(l, x) for l in (1, 2, 7, 40, 128) for x in (0.5, 3.1, -11.7, 57.0, 150.3, -1e4)]
    cases += [(int(l), float(x)) for l, x in zip(rng.integers(1, 129, 30), rng.uniform(-200, 200, 30))]
    for l, x in cases:
        X = native.vsh_X(l, 0, theta, phi)
        M, N = native.vsw_M(l, 0, x, theta, phi), native.vsw_N(l, 0, x, theta, phi)
        hl = complex(h(l, x))
        d = complex(h(l - 1, x) - l * h(l, x) / x)
        # beyond l = |x| other forms take over; those of large orders hold to about 2e-14
        tol = 5e-15 if l <= abs(x) else 3e-14
        assert abs(M[2] / X[2] - hl) < tol * abs(hl), (l, x)
        assert abs(N[1] / (-X[2]) - d) < tol * abs(d), (l, x)


def test_waves_map_onto_smuthis(native):
    """smuthi's spherical waves are c times ours, c = -i sqrt(pi) (-1)^m for m > 0 and -i sqrt(pi) for m <= 0
    (tau 0 = M, tau 1 = N, regular and outgoing alike), and its plane waves TE = i vpw_M, TM = -vpw_N: the
    stored table core/tests/data/smuthi_waves.txt (smuthi 2.2, made by make_smuthi_waves.py)."""
    for kind, row in named_rows("smuthi_waves.txt"):
        e = np.array(row[-6:]).view(complex)
        if kind == "sw":
            nu, tau, l, m = (int(v) for v in row[:4])
            k = complex(row[4], row[5])
            r, theta, phi = native.car2sph(np.array(row[6:9]))
            wave = getattr(native, "vsw_" + ("r" if nu == 1 else "") + "MN"[tau])(l, m, k * r, theta, phi)
            c = -1j * np.sqrt(np.pi) * (-1.0) ** max(m, 0)
            ours = c * native.vsph2car(wave, np.array([r, theta, phi]))
        else:
            pol, kp, alpha, kz = int(row[0]), *row[1:4]
            k = (kp * np.cos(alpha), kp * np.sin(alpha), kz)
            ours = 1j * native.vpw_M(*k, *row[4:7]) if pol == 0 else -native.vpw_N(*k, *row[4:7])
        # smuthi's own Bessel functions of complex argument hold to about 2e-14
        assert np.abs(ours - e).max() <= 5e-14 * np.abs(e).max(), (kind, row[:4])


def test_regular_waves_near_the_origin(native):
    theta, phi = 0.8, 0.3
    # At x = 0 only the degree-1 N wave survives: radial i sqrt(2) Y_1m / 3.
    for m in (-1, 0, 1):
        n0 = native.vsw_rN(1, m, 0.0, theta, phi)
        assert n0[0] == pytest.approx(1j * np.sqrt(2) / 3 * sp.sph_harm_y(1, m, theta, phi), abs=1e-16)
        _, pi, tau = ref_angular(1, m, theta, phi)
        assert n0[1:] == pytest.approx([2j / 3 * tau, -2 / 3 * pi], abs=1e-15)
    assert np.all(native.vsw_rN(2, 1, 0.0, theta, phi) == 0)
    # Small x takes z/x from the neighbouring degrees; scipy's j_l(x)/x is the reference.
    x = np.concatenate([np.geomspace(1e-6, 0.49, 25), [0.5 * (1 - 1e-15), 0.5, 0.5 * (1 + 1e-15)]])
    for l, m in [(1, 0), (2, -1), (5, 3), (12, 12)]:
        _, N = ref_vsw(l, m, x, theta, phi, False)
        got = native.vsw_rN(l, m, x, theta, phi)
        scale = np.max(np.abs(N), axis=-1, keepdims=True)
        assert np.max(np.abs(got - N) / scale) < 1e-13, (l, m)
    # Continuous across |x| = 0.5, where the two forms of z/x meet.
    lo, hi = native.vsw_rN(3, 1, [np.nextafter(0.5, 0), 0.5], theta, phi)
    assert np.max(np.abs(lo - hi)) < 1e-15


@pytest.mark.parametrize("call,text", [
    (lambda n: n.vsw_M(1, 0, 0.0, 0.3, 0.1), "special-function evaluation failed: invalid input: check z and nu constraints"),
    (lambda n: n.vsw_N(1, 0, 0.0, 0.3, 0.1), "outgoing spherical waves are singular at zero"),
    (lambda n: n.vsw_A(1, 0, 0.0, 0.3, 0.1, 1), "outgoing spherical waves are singular at zero"),
    (lambda n: n.vsw_M(129, 0, 1.0, 0.3, 0.1), ARG_TEXT),
    (lambda n: n.vsw_M(-1, 0, 1.0, 0.3, 0.1), ARG_TEXT),
    (lambda n: n.vsw_M(2 ** 31, 0, 1.0, 0.3, 0.1), "invalid integer wave labels"),
    (lambda n: n.vsh_X(1, 129, 0.3, 0.1), ARG_TEXT),
    (lambda n: n.vsh_X(1, 1, 0.3, np.nan), ARG_TEXT),
    (lambda n: n.vsw_A(1, 0, 1.0, 0.3, 0.1, 2), ARG_TEXT),
    (lambda n: n.vsw_A(1, 0, 1.0, 0.3, 0.1, -1), "invalid integer wave labels"),
    (lambda n: n.vcw_A(0.1, 1, 1.0, 0.3, 0.1, 1.0, 256), "invalid integer wave labels"),
    (lambda n: n.vcw_M(0.1, 129, 1.0, 0.3, 0.1), ARG_TEXT),
    (lambda n: n.vcw_M(0.1, 2 ** 31, 1.0, 0.3, 0.1), "invalid integer wave labels"),
    (lambda n: n.vcw_M(0.1, 1, 0.0, 0.3, 0.1), "outgoing cylindrical waves are singular at zero"),
    (lambda n: n.vcw_N(0.1, 1, 1.0, 0.3, 0.1, 0.0), "cylindrical N waves require nonzero k"),
    (lambda n: n.vcw_rA(0.1, 1, 1.0, 0.3, 0.1, 0.0, 1), "cylindrical N waves require nonzero k"),
])
def test_errors(native, call, text):
    with pytest.raises(ValueError) as e:
        call(native)
    assert str(e.value) == text


def test_zero_waves_and_regular_values_at_zero(native):
    for f in (native.vsw_M, native.vsw_N):
        assert np.all(f(0, 0, 0.0, 0.3, 0.1) == 0) and np.all(f(1, 2, 0.0, 0.3, 0.1) == 0)
    assert np.all(native.vsw_A(1, 2, 0.0, 0.3, 0.1, 1) == 0)
    assert np.all(np.isfinite(native.vcw_rN(0.2, 0, 0.0, 0.3, 0.1, 1.0)))
    assert np.all(np.isfinite(native.vcw_M(0.2, 1, 1.0, 0.3, 0.1)))  # k is not read
    m0 = native.vcw_rM(0.2, 0, 1.3, 0.3, 0.1)
    assert m0[0] == 0 and native.vcw_rN(0.2, 0, 1.3, 0.3, 0.1, 1.0)[1] == 0


# ---- cylindrical waves --------------------------------------------------------------------

@pytest.mark.parametrize("singular", [True, False])
def test_cylindrical_waves_match_scipy_definitions(native, singular):
    kz, phi, z = RNG.uniform(-1, 1, 25), RNG.uniform(0, 2 * np.pi, 25), RNG.uniform(-2, 2, 25)
    k = 1.4 + 0.05j
    xrho = RNG.uniform(0.05, 20, 25) + 0j
    xrho[:3] = [0.01, 0.3, 0.49]
    s = "" if singular else "r"
    M, N, A = (getattr(native, f"vcw_{s}{c}") for c in "MNA")
    for m in (-5, -1, 0, 1, 2, 7):
        rm, rn = ref_vcw(kz, m, xrho, phi, z, k, singular)
        gm, gn = M(kz, m, xrho, phi, z), N(kz, m, xrho, phi, z, k)
        for got, ref in ((gm, rm), (gn, rn)):
            scale = np.max(np.abs(ref), axis=-1, keepdims=True)
            assert np.max(np.abs(got - ref) / scale) < 1e-12, m
        assert np.array_equal(A(kz, m, xrho, phi, z, k, 1), (gn + gm) * 0.7071067811865476)
        assert np.array_equal(A(kz, m, xrho, phi, z, k, 0), (gn - gm) * 0.7071067811865476)


@pytest.mark.parametrize("singular", [True, False])
def test_cylindrical_curl_by_finite_differences(native, singular):
    k, kz = 1.7, 0.6
    krho = np.sqrt(k * k - kz * kz)
    p = RNG.uniform(-2.0, 2.0, (12, 3))
    p = p[np.hypot(p[:, 0], p[:, 1]) > 0.4]
    s = "" if singular else "r"

    def cyl(f, m, extra):
        def field(q):
            rho, phi = np.hypot(q[:, 0], q[:, 1]), np.arctan2(q[:, 1], q[:, 0])
            v = f(kz, m, krho * rho + 0j, phi, q[:, 2], *extra)
            c, sn = np.cos(phi), np.sin(phi)
            return np.stack([c * v[:, 0] - sn * v[:, 1], sn * v[:, 0] + c * v[:, 1], v[:, 2]], -1)
        return field

    for m in (0, 1, -3):
        mf = cyl(getattr(native, f"vcw_{s}M"), m, ())
        nf = cyl(getattr(native, f"vcw_{s}N"), m, (k + 0j,))
        scale = np.max(np.abs(nf(p)))
        assert np.max(np.abs(curl_fd(mf, p) / k - nf(p))) < 1e-7 * scale
        assert np.max(np.abs(curl_fd(nf, p) / k - mf(p))) < 1e-7 * scale


def test_broadcast_scalar_inputs_and_out_views(native):
    out = np.zeros((3000, 3), complex)
    native.vsw_N(2, 1, 1.5, 0.3, 0.2, out=out)
    assert np.all(out == native.vsw_N(2, 1, 1.5, 0.3, 0.2))
    view = np.zeros((4, 3), complex)[:, ::-1]
    native.vsh_X(2, 1, np.linspace(0.1, 1, 4), 0.3, out=view)
    assert np.array_equal(view, native.vsh_X(2, 1, np.linspace(0.1, 1, 4), 0.3))


def test_serial_and_parallel_ufuncs_agree(native):
    l = RNG.integers(0, 8, 1024)
    m = RNG.integers(-8, 9, 1024)
    x = RNG.uniform(0.1, 5, 1024) + 0j
    try:
        for f in (native.vsw_rN, native.vsw_N):
            native.set_num_threads(1)
            serial = f(l, m, x, 0.3, 0.2)
            native.set_num_threads(4)
            assert np.array_equal(f(l, m, x, 0.3, 0.2), serial)
    finally:
        native.set_num_threads(None)
