"""vpw_M, vpw_N, vpw_A and pw_translate: both paths of the front ends
against plane waves written in NumPy."""
import numpy as np
import pytest

from test_plane_fields import polarization


def numpy_wave(kind, k, r, p=0):
    e = {"M": lambda: polarization(k, 0, False), "N": lambda: polarization(k, 1, False),
         "A": lambda: polarization(k, p, True)}[kind]()
    return e * np.exp(1j * np.dot(k, r))


@pytest.fixture
def restore_threads(native):
    yield
    native.set_num_threads(None)


def test_translate_against_numpy(native):
    rng = np.random.default_rng(1)
    k = rng.standard_normal((4, 3)) + 0.3j * rng.standard_normal((4, 3))
    r = rng.standard_normal((6, 3))
    got = native.pw_translate(k[:, 0], k[:, 1], k[:, 2], r[:, None, 0], r[:, None, 1], r[:, None, 2])
    np.testing.assert_allclose(got, np.exp(1j * r @ k.T), rtol=1e-14)
    real = native.pw_translate(*k.real.T, r[:4, 0], r[:4, 1], r[:4, 2])
    np.testing.assert_allclose(real, np.exp(1j * np.sum(k.real * r[:4], axis=1)), rtol=1e-14)
    one = native.pw_translate(*(complex(c) for c in k[0]), *(float(c) for c in r[0]))
    assert type(one) is complex and one == got[0, 0]
    assert native.pw_translate.__module__ == "nuvrel_rs.pw" and native.pw_translate.__name__ == "translate"
    assert native.pw_translate(0, 0, 0, 1, 2, 3) == 1  # a zero wave vector is a phase of one
    assert native.pw_translate(1, 0, 0, 2 + 0j, 0, 0) == native.pw_translate(1, 0, 0, 2.0, 0, 0)
    with pytest.raises(TypeError):
        native.pw_translate(1, 0, 0, np.array([2 + 0j]), 0, 0)  # the ufunc takes real positions


@pytest.mark.parametrize("kind", ["M", "N", "A"])
def test_waves_against_numpy(native, kind):
    rng = np.random.default_rng(2)
    f = getattr(native, f"vpw_{kind}")
    extra = [1] if kind == "A" else []
    for k in [rng.standard_normal(3), rng.standard_normal(3) + 0.4j * rng.standard_normal(3),
              np.array([0, 0, -2.0]), np.array([0, 0, 1 + 0.5j])]:
        r = rng.standard_normal((5, 3))
        ref = np.array([numpy_wave(kind, k, ri, 1) for ri in r])
        got = f(k[0], k[1], k[2], r[:, 0], r[:, 1], r[:, 2], *extra)
        assert got.shape == (5, 3)
        np.testing.assert_allclose(got, ref, rtol=1e-14, atol=1e-15)
        scalar = f(*(complex(c) if np.iscomplexobj(k) else float(c) for c in k), *map(float, r[0]), *extra)
        assert scalar.shape == (3,) and np.array_equal(scalar, got[0])
    # The other helicity.
    if kind == "A":
        k = rng.standard_normal(3)
        np.testing.assert_allclose(f(*k, 0.1, 0.2, 0.3, 0), numpy_wave("A", k, [0.1, 0.2, 0.3], 0), rtol=1e-14)


def test_transversality(native):
    rng = np.random.default_rng(3)
    for _ in range(5):
        k = rng.standard_normal(3)
        m = native.vpw_M(*k, 0.0, 0.0, 0.0)
        n = native.vpw_N(*k, 0.0, 0.0, 0.0)
        for a, b in [(k, m), (k, n), (m, n)]:
            assert abs(np.dot(a, b)) < 1e-15 * np.linalg.norm(k)
    assert np.array_equal(native.vpw_M(1.0, 0.0, 0.0, 0.0, 0.0, 0.0), [0, -1j, 0])
    assert np.array_equal(native.vpw_M(0.0, 0.0, 1.0, 0.0, 0.0, 0.0), [0, -1j, 0])


def test_errors(native):
    nan = float("nan")
    cases = [
        ("vpw_A", (1, 2, 3, 0, 0, 0, 2), "polarization must be 0 or 1"),
        ("vpw_M", (0, 0, 0, 0, 0, 0), "wavevector must have nonzero algebraic norm"),
        ("vpw_N", (nan, 0, 1, 0, 0, 0), "wavevector must be finite"),
        ("vpw_N", (1j, 1, 1, 0, 0, 0), "undefined polarization for a null transverse vector"),
        ("vpw_M", (1, 0, 0, nan, 0, 0), "field position must be finite"),
        ("vpw_M", (-1000j, 1, 0, 1, 0, 0), "non-finite plane-wave field"),
        ("pw_translate", (nan, 0, 0, 0, 0, 0), "plane translation requires finite arguments"),
        ("pw_translate", (-1000j, 0, 0, 1, 0, 0), "non-finite plane translation"),
    ]
    for name, args, text in cases:
        f = getattr(native, name)
        for call in (lambda: f(*args), lambda: f(*(np.array([a, a]) for a in args))):
            with pytest.raises(ValueError, match=f"(?m)^{text}$"):  # (a number that is not finite is named)
                call()
    with pytest.raises(OverflowError):
        native.vpw_A(1, 2, 3, 0, 0, 0, 2**70)
    # The error of a shared wave vector, and nothing written.
    out = np.zeros((5, 3), complex)
    with pytest.raises(ValueError, match="^polarization must be 0 or 1$"):
        native.vpw_A(1.0, 2.0, 3.0, np.arange(5.0), 0.0, 0.0, 2, out=out)
    assert not out.any()


def test_threads_and_ufunc_options(native, restore_threads):
    x = np.linspace(-3, 3, 2000)
    k = (0.3 + 0.01j, -0.7, 1.1)
    native.set_num_threads(1)
    serial = native.vpw_A(*k, x, 0.5, -0.2, 1)
    native.set_num_threads(4)
    assert np.array_equal(native.vpw_A(*k, x, 0.5, -0.2, 1), serial)
    out = np.empty((2000, 3), complex)
    assert native.vpw_A(*k, x, 0.5, -0.2, 1, out=out) is out and np.array_equal(out, serial)
    np.testing.assert_allclose(serial, np.array([numpy_wave("A", np.array(k), [xi, 0.5, -0.2], 1) for xi in x]),
                               rtol=1e-13)
    # A shared wave vector gives the same bits as the same vector per element,
    # for every kind, and its error ends a parallel call with nothing written.
    full = [np.full(2000, c) for c in k]
    for f, p in [(native.vpw_M, ()), (native.vpw_N, ()), (native.vpw_A, (0,))]:
        assert np.array_equal(f(*k, x, 0.5, -0.2, *p), f(*full, x, 0.5, -0.2, *p))
    out[:] = 0
    with pytest.raises(ValueError, match="^undefined polarization for a null transverse vector$"):
        native.vpw_N(1.0 + 0j, 1j, 1.0 + 0j, x, 0.5, -0.2, out=out)
    assert not out.any()


@pytest.mark.parametrize("k", [np.array([0.6, -0.9, 0.5]),          # propagating
                               np.array([0.5, 1.1j, 1.4]),           # evanescent in y, k.k = 1
                               # beyond the cutoff, kx^2 + ky^2 < 0 with a zero of each sign: k.k = 2.25
                               np.array([-0.3, complex(0.0, -np.sqrt(1.08)), 1.8]),
                               np.array([0.0, 0.0, 1.0])])           # along the axis
@pytest.mark.parametrize("helicity", [False, True])
def test_to_cw_reproduces_plane_wave(native, k, helicity):
    """sum over |m| <= 40 of to_cw amplitudes times regular cylindrical waves
    (vcw_r*) = the plane wave, in cylindrical components, at |k_rho rho| <= 4."""
    rng = np.random.default_rng(5)
    kk = np.sqrt(np.sum(k * k) + 0j)
    krho = np.sqrt(k[0] ** 2 + k[1] ** 2 + 0j)
    rho = rng.uniform(0.0, 4.0, 10) / max(abs(krho), 1.0)
    phi, z = rng.uniform(-np.pi, np.pi, 10), rng.uniform(-2.0, 2.0, 10)
    pts = np.stack([rho * np.cos(phi), rho * np.sin(phi), z], axis=1)
    m = np.arange(-40, 41)[:, None]
    for pol in (0, 1):
        a = native.pw_to_cw(k[2].real, m, pol, k[0].real, k[1], k[2].real, pol)
        if helicity:
            w = native.vcw_rA(k[2].real, m, krho * rho, phi, z, kk, pol)
            ref = np.array([numpy_wave("A", k, r, pol) for r in pts])
        elif pol:
            w = native.vcw_rN(k[2].real, m, krho * rho, phi, z, kk)
            ref = np.array([numpy_wave("N", k, r) for r in pts])
        else:
            w = native.vcw_rM(k[2].real, m, krho * rho, phi, z)
            ref = np.array([numpy_wave("M", k, r) for r in pts])
        got = np.sum(a[..., None] * w, axis=0)
        c, s = np.cos(phi), np.sin(phi)  # Cartesian to (rho, phi, z)
        cyl = np.stack([c * ref[:, 0] + s * ref[:, 1], -s * ref[:, 0] + c * ref[:, 1], ref[:, 2]], axis=1)
        np.testing.assert_allclose(got, cyl, rtol=0, atol=1e-12 * np.max(np.abs(cyl)), err_msg=f"pol {pol}")


def test_to_cw_values_and_errors(native):
    """i^m e^(-i m phi) by NumPy; exact zeros for other kz or polarization,
    tested before the direction; the label and input errors."""
    m = np.arange(-6, 7)
    for kx, ky in [(0.3, -0.7), (-1.2, 0.4 + 0.3j)]:
        ph = np.arctan2(ky, kx) if np.isreal(ky) else -1j * np.log((kx + 1j * ky) / np.sqrt(kx**2 + ky**2))
        np.testing.assert_allclose(native.pw_to_cw(0.5, m, 1, kx, ky, 0.5, 1), 1j**m * np.exp(-1j * m * ph),
                                   rtol=1e-14)
    assert np.array_equal(native.pw_to_cw(2.0, np.arange(4), 0, 0.0, 0.0, 2.0, 0), [1, 1j, -1, -1j])
    assert native.pw_to_cw(1.0, 1, 0, 0.3, 0.1, 1.0 + 1e-15, 0) == 0  # no tolerance
    assert native.pw_to_cw(1.0, 1, 0, 1.0, 1j, 1.0, 1) == 0  # the null direction is never reached
    assert native.pw_to_cw(1.0, 0, 1, 0.3, 0.1, 1.0, 1) == 1
    inf = float("inf")
    for args, text in [((1.0, 2**31, 0, 1.0, 0.0, 1.0, 0), "invalid order"),
                       ((1.0, 1, -1, 1.0, 0.0, 1.0, 0), "polarization must be 0 or 1"),
                       ((1.0, 1, 0, 1.0, 0.0, 1.0, 2), "polarization must be 0 or 1"),
                       ((1.0, 129, 0, 1.0, 0.0, 1.0, 0), r"require finite kz, \|m\| <= 128 and polarization 0 or 1"),
                       ((inf, 1, 0, 1.0, 0.0, 1.0, 0), r"require finite kz, \|m\| <= 128 and polarization 0 or 1"),
                       ((1.0, 1, 0, 1.0, complex(inf, 0), 1.0, 0),
                        "finite wavevector, real axial component and polarization 0/1 required"),
                       ((1.0, 1, 0, 1.0, 1j, 1.0, 0), "undefined polarization for a null transverse vector"),
                       ((1.0, 1, 0, 1j, 0.0, 1.0, 0), None),
                       ((0.0, 1, 0, 0.0, 0.0, 0.0, 0), "wavevector must have nonzero algebraic norm")]:
        if text is None:
            with pytest.raises(TypeError):  # only ky may be complex
                native.pw_to_cw(*args)
            continue
        with pytest.raises(ValueError, match=f"^{text}$"):
            native.pw_to_cw(*args)
