"""Angular, Wigner and integral ufuncs at the ends of their ranges against
mpmath and sympy references (core/tests/data, made by make_angular_edges.py
and make_integral_edges.py beside them): arguments next to z = +-1 and far
from it, large orders, values near the bottom and the top of the double
range. Where the reference leaves the range the function must fail; inside
it the error is measured against the value, or the local envelope where the
function passes a zero."""
import numpy as np
import pytest

from reference_tables import table

TINY = 1e-320  # below this a subnormal reference has fewer digits than the tolerance asks for


def cplx(re, im):
    """re + i im without 1j * inf turning the real part into NaN."""
    v = np.empty(re.shape, complex)
    v.real, v.imag = re, im
    return v


def check(ours, ref, scale, rtol, label):
    err = np.abs(ours - ref)
    bad = err > rtol * scale + TINY
    worst = np.max(err / (rtol * scale + TINY))
    assert not bad.any(), f"{label}: {bad.sum()} beyond the tolerance, worst {worst:.3g} of it at {np.argmax(err / scale)}"


def expect_failures(call, rows, text):
    for i in rows:
        with pytest.raises(ValueError) as info:
            call(i)
        assert str(info.value) == text, i


def finite(v):
    return np.isfinite(v.real) & np.isfinite(v.imag)


ANGULAR_OVERFLOW = "special-function evaluation failed: non-finite angular result"


@pytest.mark.parametrize("name, column", [("lpmv", 4), ("pi_fun", 6), ("tau_fun", 8)])
def test_integer_degree_near_the_ends(native, name, column):
    t = table("angular_edges.txt")
    n, m, z = t[:, 0], t[:, 1], t[:, 2] + 1j * t[:, 3]
    ref = cplx(t[:, column], t[:, column + 1])
    with np.errstate(invalid="ignore"):  # inf * 0 on rows beyond the range, which take no envelope
        env = {"lpmv": t[:, 10], "tau_fun": t[:, 11],
               # pi = m P / sin: the envelope of P over the sine.
               "pi_fun": t[:, 10] * np.abs(m) / np.maximum(np.abs(np.sqrt(1 - z * z)), 1e-300)}[name]
    f = getattr(native, name)
    call = (lambda i: f(m[i], n[i], z[i])) if name == "lpmv" else (lambda i: f(n[i], m[i], z[i]))
    ok = finite(ref)
    check(call(ok), ref[ok], np.maximum(np.abs(ref[ok]), env[ok]), 1e-13, name)
    expect_failures(call, np.flatnonzero(~ok), ANGULAR_OVERFLOW)
    # A real argument takes the real loop of lpmv where the value is real.
    if name == "lpmv":
        real = ok & (t[:, 3] == 0) & (t[:, 5] == 0)
        check(f(m[real], n[real], z[real].real), ref[real].real, np.maximum(np.abs(ref[real]), env[real]), 1e-13, name)


def test_real_degree_near_the_ends(native):
    t = table("ferrers_edges.txt")
    v, m, x, ref = t.T
    ok = np.isfinite(ref)
    check(native.lpmv(m[ok], v[ok], x[ok]), ref[ok], np.abs(ref[ok]), 1e-13, "ferrers")
    expect_failures(lambda i: native.lpmv(m[i], v[i], x[i]), np.flatnonzero(~ok),
                    "special-function evaluation failed: non-finite real-degree Legendre result or derivative")


def test_wigner3j_to_260(native):
    t = table("wigner3j_edges.txt")
    ours = native.wigner3j(*t[:, :6].T)
    check(ours, t[:, 6], t[:, 7], 2e-14, "3j")
    # Rows with m = 0 and odd j1 + j2 + j3 are exactly zero.
    zero = t[:, 6] == 0
    assert zero.any() and np.all(ours[zero] == 0.0)


def test_wigner_small_d_to_the_bottom_of_the_range(native):
    t = table("wigner_d_edges.txt")
    ref = cplx(t[:, 5], t[:, 6])
    ours = native.wignersmalld(t[:, 0], t[:, 1], t[:, 2], t[:, 3] + 1j * t[:, 4])
    check(ours, ref, np.abs(ref), 1e-13, "small d")
    assert np.all(np.abs(ref) > 0) and np.all(np.abs(ours) > 0)


OVERFLOW = "special-function evaluation failed: overflow: result magnitude exceeds representable range"


def test_incgamma_near_the_top_of_the_range(native):
    t = table("incgamma_edges.txt")
    a, z, ref, kappa = t[:, 0], cplx(t[:, 1], t[:, 2]), cplx(t[:, 3], t[:, 4]), t[:, 5]
    ok = finite(ref)
    # The arguments' own rounding moves the value by about kappa ulp.
    check(native.incgamma(a[ok], z[ok]), ref[ok], np.abs(ref[ok]), 1e-13 * (1 + kappa[ok] / 400), "incgamma")
    expect_failures(lambda i: native.incgamma(a[i], z[i]), np.flatnonzero(~ok), OVERFLOW)
    expect_failures(lambda i: native.incgamma_scalar(a[i], z[i]), np.flatnonzero(~ok)[:3], OVERFLOW)
    # The integral diverges at z = 0 for a <= 0; Gamma(a, 0) = Gamma(a) otherwise.
    expect_failures(lambda a: native.incgamma(a, 0j), [0.0, -0.5, -128.0], OVERFLOW)
    assert native.incgamma(4.0, 0j) == 6.0


def test_intkambe_near_the_ends_of_the_range(native):
    t = table("kambe_edges.txt")
    n, z, eta, ref, kappa = t[:, 0], cplx(t[:, 1], t[:, 2]), cplx(t[:, 3], t[:, 4]), cplx(t[:, 5], t[:, 6]), t[:, 7]
    ok = finite(ref)
    check(native.intkambe(n[ok], z[ok], eta[ok]), ref[ok], np.abs(ref[ok]), 1e-13 * (1 + kappa[ok] / 400), "intkambe")
    expect_failures(lambda i: native.intkambe(n[i], z[i], eta[i]), np.flatnonzero(~ok), OVERFLOW)
    expect_failures(lambda i: native.intkambe_scalar(int(n[i]), z[i], eta[i]), np.flatnonzero(~ok)[:3], OVERFLOW)
    # The integrand grows like exp(1/(2 t^2)) at t = 0.
    expect_failures(lambda n: native.intkambe(n, 1.0, 0j), [-3, 0, 4], OVERFLOW)


def test_intkambe_at_small_complex_eta(native):
    """Off the real axis at small |eta| the series cancels by e^(|x| - Re x) and the upward recurrence is
    unstable: values to 1e-13 plus kappa ulp where the lower end or a saddle of the integrand carries them
    (z of every phase, real and imaginary z among them), their derivatives through the record, and the
    overflow error where the value leaves the range."""
    t = table("kambe_small_eta.txt")
    n, endpoint, z, eta = t[:, 0], t[:, 1] == 1, cplx(t[:, 2], t[:, 3]), cplx(t[:, 4], t[:, 5])
    ref, dz, de, kappa = cplx(t[:, 6], t[:, 7]), cplx(t[:, 8], t[:, 9]), cplx(t[:, 10], t[:, 11]), t[:, 12]
    ok = finite(ref)
    assert (ok & endpoint).sum() >= 20 and (ok & ~endpoint).sum() >= 50 and (~ok).sum() >= 5
    rtol = 1e-15 * (100 + kappa[ok])
    check(native.intkambe(n[ok], z[ok], eta[ok]), ref[ok], np.abs(ref[ok]), rtol, "intkambe")
    expect_failures(lambda i: native.intkambe(n[i], z[i], eta[i]), np.flatnonzero(~ok), OVERFLOW)
    expect_failures(lambda i: native.intkambe_scalar(int(n[i]), z[i], eta[i]), np.flatnonzero(~ok)[:3], OVERFLOW)
    for i in np.flatnonzero(ok & finite(dz) & finite(de))[::4]:
        value, ctx = native.intkambe_record_scalar(int(n[i]), z[i], eta[i])
        assert abs(value - ref[i]) <= 1e-15 * (100 + kappa[i]) * abs(ref[i]), i
        # dI/dz = -z I_(n+2) comes from the same paths; dI/deta is closed.
        for tangent, d in (((1.0, 0.0), dz[i]), ((0.0, 1.0), de[i])):
            assert abs(complex(ctx.pushforward(*tangent)) - d) <= 1e-15 * (100 + kappa[i]) * abs(d), (i, tangent)


def test_intkambe_at_zero_z_with_complex_eta(native):
    """z = 0, n <= -2: the series in 1/eta cancels off the real axis; values to 1e-13 plus kappa ulp over
    |eta| from 0.003 to 10 (also on the imaginary axis, next to the real one and far below 1e-154), the
    derivative in eta through the record, and the overflow error where the value leaves the range."""
    t = table("kambe_origin.txt")
    n, eta, ref, de, kappa = t[:, 0], cplx(t[:, 1], t[:, 2]), cplx(t[:, 3], t[:, 4]), cplx(t[:, 5], t[:, 6]), t[:, 7]
    ok = finite(ref)
    assert ok.sum() >= 100 and (~ok).sum() >= 10
    z = np.zeros(len(n), complex)
    rtol = 1e-15 * (100 + kappa[ok])
    check(native.intkambe(n[ok], z[ok], eta[ok]), ref[ok], np.abs(ref[ok]), rtol, "intkambe")
    expect_failures(lambda i: native.intkambe(n[i], 0j, eta[i]), np.flatnonzero(~ok), OVERFLOW)
    for i in np.flatnonzero(ok & finite(de) & (np.abs(eta) > 1e-150))[::5]:
        value, ctx = native.intkambe_record_scalar(int(n[i]), 0j, eta[i])
        assert abs(value - ref[i]) <= 1e-15 * (100 + kappa[i]) * abs(ref[i]), i
        # -eta^n e^x: rounding x moves it by |x| ulp.
        x = abs(0.5 / eta[i] ** 2)
        assert abs(complex(ctx.pushforward(0.0, 1.0)) - de[i]) <= 1e-15 * (100 + 2 * x) * abs(de[i]), i
        # dI/dz = -z I_(n+2) is 0 at z = 0 below n = -2.
        if n[i] < -2:
            assert complex(ctx.pushforward(1.0, 0.0)) == 0, i


BESSEL = {(0, 0): "jv", (1, 0): "yv", (2, 0): "hankel1", (3, 0): "hankel2",
          (0, 1): "spherical_jn", (1, 1): "spherical_yn", (2, 1): "spherical_hankel1", (3, 1): "spherical_hankel2"}


def test_bessel_beyond_the_range_is_the_overflow_error(native):
    # The rows of bessel_edges_table.txt (make_bessel_edges.py) whose value leaves the range, also where the
    # pieces are finite and their product is not (the spherical factor, f' ~ 1/z^2 at tiny |z|); their
    # digits inside the range are checked by the C++ table test.
    t = table("bessel_edges_table.txt")
    beyond = t[~np.isfinite(t[:, 6])]
    assert len(beyond) > 100
    for kind, sph, deriv, nu, zr, zi in beyond[:, :6]:
        f = getattr(native, BESSEL[(int(kind), int(sph))] + ("_d" if deriv else ""))
        with pytest.raises(ValueError) as info:
            f(nu, complex(zr, zi))
        assert str(info.value) == OVERFLOW, (kind, sph, deriv, nu, zr, zi)


def test_spherical_order_zero_where_only_the_modulus_leaves_the_range(native):
    # |z| ~ 5e-309: pi/(2z) and the partial products of the spherical factor times H_(1/2) pass the largest
    # double while both parts of the value fit; past it (3e-309 on the axis) the overflow error.
    import mpmath as mp

    forms = {"spherical_hankel1": lambda z: -1j * mp.exp(1j * z) / z,
             "spherical_yn": lambda z: -mp.cos(z) / z,
             "spherical_hankel2": lambda z: 1j * mp.exp(-1j * z) / z}
    fits = [-4.1e-309 + 2.5e-309j, 4.1e-309 - 2.5e-309j, 2.5e-309 + 4.1e-309j, 6e-309 + 1e-309j, 5.6e-309j]
    for name, form in forms.items():
        f = getattr(native, name)
        for z in fits:
            with mp.workdps(40):
                ref = complex(form(mp.mpc(z)))
            # parts compared separately: the modulus itself is past the largest double
            v = f(0, z)
            scale = max(abs(ref.real), abs(ref.imag))
            assert max(abs(v.real - ref.real), abs(v.imag - ref.imag)) <= 1e-15 * scale, (name, z)
        for z in [3e-309 + 0j, 1e-310j]:
            with pytest.raises(ValueError) as info:
                f(0, z)
            assert str(info.value) == OVERFLOW, (name, z)


def test_spherical_order_zero_below_1e_162_and_j_of_positive_order_at_zero(native):
    # y_0 = -cos z/z and h_0 = -+i e^(+-iz)/z keep their values down to the overflow (no refusal of n = 0 at
    # small |z|, and the docstrings promise none); j_nu(0) = 0 for every nu > 0 (j_nu ~ z^nu), also where no
    # power series serves (nu = 0.5, 300) and for the derivatives of lower degree, while j_(1/2)'(0) is infinite
    for z in (1e-170, 1e-200 + 1e-200j, 2e-300j):
        assert native.spherical_yn(0, z) == pytest.approx(-np.cos(z) / z, rel=1e-15)
        assert native.spherical_hankel1(0, z) == pytest.approx(-1j * np.exp(1j * z) / z, rel=1e-15)
        assert native.spherical_hankel2(0, z) == pytest.approx(1j * np.exp(-1j * z) / z, rel=1e-15)
    for name in ("spherical_yn", "spherical_hankel1", "spherical_hankel2"):
        assert "1e-162" not in getattr(native, name).__doc__ and "on overflow" in getattr(native, name).__doc__
    assert native.spherical_jn(0.5, 0.0) == 0 and native.spherical_jn(0.5, complex(-0.0, -0.0)) == 0
    assert native.spherical_jn(300.0, 0.0) == 0 and native.spherical_jn_d(2.5, 0.0) == 0
    assert native.spherical_jn(0.5, 1e-300) == pytest.approx(np.sqrt(np.pi / 2e-300) * 1e-300 / 2, rel=1e-15)
    with pytest.raises(ValueError, match="^special-function evaluation failed: non-finite Bessel result$"):
        native.spherical_jn_d(0.5, 0.0)


@pytest.mark.parametrize("n, z, eta", [(233, 28.879, 0.044974), (232, 28.879, 0.044974), (233, 10.0, 0.044974),
                                       (259, 3.0, 0.03), (240, 30.0, 0.02)])
def test_intkambe_at_large_orders_where_eta_power_is_subnormal(native, n, z, eta):
    # eta^(n+1) below the normal range had lost digits (5.6e-9 at the first row) although the value is far from it
    import mpmath as mp

    with mp.workdps(60):
        # (eta^(n+1)/2) sum_j x^j/j! G((n+1)/2 - j, w), G(s, w) = w^-s Gamma(s, w), x = 1/(2 eta^2), w = z^2 eta^2/2
        x, w, s0 = 1 / (2 * mp.mpf(eta) ** 2), (mp.mpf(z) * eta) ** 2 / 2, mp.mpf(n + 1) / 2
        total, c, k = mp.mpf(0), mp.mpf(1), 0
        while True:
            t = c * mp.gammainc(s0 - k, w) / w ** (s0 - k)
            total += t
            if k > x + 20 and abs(t) < mp.mpf(10) ** -50 * abs(total):
                break
            k += 1
            c *= x / k
        ref = complex(mp.mpf(eta) ** (n + 1) / 2 * total)
    assert abs(native.intkambe(n, z, eta) - ref) <= 1e-13 * abs(ref)
