"""incgamma and intkambe against mpmath; their element checks; the scalar
paths equal the ufunc elements."""
import mpmath
import numpy as np
import pytest

mpmath.mp.dps = 30


def test_incgamma_against_mpmath(native):
    cases = [(0.5, 2.0), (-3, -5 + 1j), (7, 3 - 4j), (-12.5, 0.7 + 0.2j), (40, 35.0), (-0.5, -6 + 0j), (-0.5, complex(-6, -0.0)),
             (128, 60 + 1j), (-127.5, 2 - 2j), (0, 1e-3 + 0j)]
    a = np.array([c[0] for c in cases], float)
    z = np.array([c[1] for c in cases], complex)
    ours = native.incgamma(a, z)
    for (l, zz), v in zip(cases, ours):
        ref = complex(mpmath.gammainc(l, mpmath.mpc(zz.real if isinstance(zz, complex) else zz,
                                                     zz.imag if isinstance(zz, complex) else 0)))
        if isinstance(zz, complex) and zz.imag == 0 and np.signbit(zz.imag) and zz.real < 0:
            ref = ref.conjugate()  # the lower side of the cut
        assert abs(v - ref) <= 1e-12 * abs(ref), (l, zz, v, ref)
        assert native.incgamma_scalar(l, zz) == v


def kambe_quad(n, z, eta):
    f = lambda t: t**n * mpmath.exp(-z**2 * t**2 / 2 + 1 / (2 * t**2))
    return complex(mpmath.quad(f, [eta, eta + 1, eta + 4, mpmath.inf]))


@pytest.mark.parametrize("n, z, eta", [(0, 1.0, 0.5), (2, 1.3, 0.8), (-4, 2.0 + 0.3j, 1.0), (3, 0.9, 0.7), (-1, 1.5, 0.6)])
def test_intkambe_against_quadrature(native, n, z, eta):
    ref = kambe_quad(n, z, eta)
    v = native.intkambe(n, z, eta)
    assert abs(v - ref) <= 1e-12 * abs(ref)
    assert native.intkambe_scalar(n, z, eta) == v


@pytest.mark.parametrize("call, text", [
    (lambda m: m.incgamma(0.25, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma(128.5, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma(np.nan, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma_scalar(0.5, complex("inf")), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.intkambe(261, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(2.5, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(np.nan, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(2, 1.0, np.inf), "Kambe order must be in [-260, 260] and arguments finite"),
    (lambda m: m.intkambe_scalar(261, 1j, 1j), "Kambe order must be in [-260, 260] and arguments finite"),
])
def test_integral_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


def test_accepted_limits(native):
    for l in (128, -127.5, 0):
        assert np.isfinite(native.incgamma(l, 2.0))
    for n in (260, -260):
        native.intkambe(n, 1.0, 1.0)
    with pytest.raises(OverflowError):
        native.intkambe_scalar(2**31, 1j, 1j)


def test_intkambe_parallel_matches_serial(native):
    z = np.linspace(0.5, 3, 64) + 0.1j
    try:
        native.set_num_threads(1)
        serial = native.intkambe(3, z, 0.7)
        native.set_num_threads(4)
        parallel = native.intkambe(3, z, 0.7)
    finally:
        native.set_num_threads(None)
    assert np.array_equal(serial, parallel)
