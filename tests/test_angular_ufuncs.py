"""lpmv, pi_fun, tau_fun and the Wigner ufuncs against scipy, sympy and
identities; label and argument errors."""
import numpy as np
import pytest
import scipy.special as sc
from sympy.physics.wigner import wigner_3j


def test_lpmv_real_against_scipy(native):
    m, v, x = np.meshgrid([0, 1, 2, 5], [0.0, 1.0, 3.0, 7.0, 2.5, 10.3, 40.0], np.linspace(-0.95, 0.95, 9), indexing="ij")
    ours = native.lpmv(m.astype(float), v, x)
    assert ours.dtype == np.float64
    ref = sc.lpmv(m, v, x)
    scale = np.maximum(np.abs(ref), np.max(np.abs(ref), axis=-1, keepdims=True) * 1e-3)
    # An order above the degree gives 0 here (scipy continues real degrees).
    ref = np.where(m > v, 0.0, ref)
    assert np.all(np.abs(ours - ref) <= 1e-11 * scale)


def test_lpmv_branches(native):
    with pytest.raises(ValueError, match=r"^real lpmv requires -1 <= x <= 1 for odd orders \|order\| <= degree; "
                                         r"pass complex z for the continuation$"):
        native.lpmv(1, 2, 2.0)
    assert native.lpmv(2, 2, 2.0) == pytest.approx(-9.0, rel=1e-15)  # 3 (1 - x^2)
    # P_2^1(x) = -3 x sqrt(1 - x^2) with the principal root: sqrt(1 - 4) = i sqrt(3).
    assert native.lpmv(1, 2, 2.0 + 0j) == pytest.approx(-6j * np.sqrt(3), rel=1e-14)
    assert native.lpmv.types == ["ddd->d", "ddD->D"]
    # A degree below the order gives 0, for non-integer degrees too, as the docstring says.
    assert native.lpmv([3, -3, 3, 3], [2.5, 2.5, 2.0, 0.5], [0.5, 0.5, 0.5, 0.5 + 0j]).tolist() == [0, 0, 0, 0]
    assert "The result is ``0`` for a degree below the order, ``v < |m|``, by convention also for a " \
           "non-integer degree" in native.lpmv.__doc__
    assert native.lpmv.__doc__.split("\n\n")[2] == "``P_v^m(z)``, the associated Legendre function of order ``m`` " \
                                                   "and degree ``v``, with the branch cut at real ``|z| > 1``."
    assert native.pi_fun(2, 1, 0.5).dtype == np.complex128  # real x takes the complex loop


def test_pi_tau_against_legendre(native):
    for l in [1, 2, 7, 30, 128]:
        for m in [-3, 0, 1, 4]:
            if abs(m) > l:
                continue
            t = np.linspace(0.2, 2.9, 7)
            x = np.cos(t)
            p = sc.lpmv(m, l, x)
            np.testing.assert_allclose(native.pi_fun(l, m, x).real, m * p / np.sin(t),
                                       rtol=1e-10, atol=1e-12 * np.abs(p).max())
            h = 1e-6  # central difference of P(cos t) in t
            dp = (sc.lpmv(m, l, np.cos(t + h)) - sc.lpmv(m, l, np.cos(t - h))) / (2 * h)
            np.testing.assert_allclose(native.tau_fun(l, m, x).real, dp, rtol=1e-6, atol=1e-6 * np.abs(dp).max())


def test_wigner3j_against_sympy(native):
    rng = np.random.default_rng(2)
    cases = [(2, 2, 0, 1, -1, 0), (60, 60, 60, 0, 0, 0), (30, 25, 12, -7, 3, 4), (1, 1, 1, 1, 1, 1)]
    for _ in range(40):
        j1, j2 = rng.integers(0, 61, 2)
        j3 = rng.integers(abs(j1 - j2), j1 + j2 + 1)
        m1, m2 = rng.integers(-j1, j1 + 1), rng.integers(-j2, j2 + 1)
        cases.append((j1, j2, j3, m1, m2, -m1 - m2))
    a = np.array(cases, dtype=float).T
    ours = native.wigner3j(*a)
    ref = np.array([float(wigner_3j(*map(int, c))) for c in cases])
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-14)
    assert native.wigner3j(1, 1, 1, 1, 1, 1) == 0.0  # m1 + m2 + m3 != 0


def test_wigner_d_identities(native):
    l = 9
    ms = np.arange(-l, l + 1, dtype=float)
    m, k = np.meshgrid(ms, ms, indexing="ij")
    a, b = 0.4 + 0.2j, 1.1 - 0.3j
    da, db, dab = (native.wignersmalld(l, m, k, t) for t in (a, b, a + b))
    np.testing.assert_allclose(da @ db, dab, rtol=0, atol=1e-12 * np.abs(dab).max())
    d = native.wignersmalld(l, m, k, 0.7)
    np.testing.assert_allclose(d @ d.T, np.eye(2 * l + 1), atol=1e-13)  # real angle: orthogonal
    big = native.wignerd(l, m, k, 0.3 + 0.1j, 0.7, -1.2)
    np.testing.assert_allclose(big, np.exp(-1j * m * (0.3 + 0.1j)) * d * np.exp(-1j * k * -1.2), rtol=1e-13)
    np.testing.assert_allclose(native.wignersmalld(1, 0, 0, 0.3), np.cos(0.3), rtol=1e-15)


@pytest.mark.parametrize("call, text", [
    (lambda n: n.wigner3j(2.5, 2, 1, 0, 0, 0), "special-function labels must be integers in [-260, 260]"),
    (lambda n: n.wigner3j(261, 0, 261, 0, 0, 0), "special-function labels must be integers in [-260, 260]"),
    (lambda n: n.wignerd(1, np.nan, 0, 0, 0, 0), "special-function labels must be integers in [-260, 260]"),
    (lambda n: n.wignersmalld(-1, 0, 0, 0.2), "require 0 <= l <= 128 and finite Wigner angle"),
    (lambda n: n.wignersmalld(129, 0, 0, 0.2), "require 0 <= l <= 128 and finite Wigner angle"),
])
def test_label_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


def test_serial_failure_keeps_earlier_elements(native):
    j = np.array([1.0, 2.0, 2.5, 3.0, 4.0])
    out = np.full(5, -9.0)
    with pytest.raises(ValueError):
        native.wigner3j(j, j, 0, 0, 0, 0, out=out)
    assert out[2:].tolist() == [-9.0] * 3 and np.all(out[:2] != -9.0)
