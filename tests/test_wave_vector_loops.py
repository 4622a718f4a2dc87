"""wave_vector_z and refractive_indices: reference values from numpy's own
complex square root, the sign rules, broadcasting and vector output."""
import numpy as np
import pytest


@pytest.mark.parametrize("dtype", [float, complex])
def test_wave_vector_z_cases(native, dtype):
    kx = np.array([3, 0, 2, 0], dtype)
    ky = np.array([4, 0, 0, 0], dtype)
    k = np.array([5, 1, 1, 1], dtype)
    np.testing.assert_array_equal(native.wave_vector_z(kx, ky, k), [0, 1, np.sqrt(3) * 1j, 1])


def test_wave_vector_z_sign_rule_and_reference(native):
    # Im kz >= 0 wins over a positive real part.
    assert native.wave_vector_z(0, 0, 1 - 0.1j) == -1 + 0.1j
    rng = np.random.default_rng(1)
    kx, ky, k = (rng.normal(size=200) + 1j * rng.normal(size=200) for _ in range(3))
    kz = native.wave_vector_z(kx, ky, k)
    ref = np.sqrt(k * k - kx * kx - ky * ky)
    ref = np.where(ref.imag < 0, -ref, ref)
    np.testing.assert_allclose(kz, ref, rtol=1e-13)
    assert np.all(kz.imag >= 0)
    assert not np.isfinite(native.wave_vector_z(np.inf, 0.0, 1.0))


def test_refractive_indices(native):
    r = native.refractive_indices(4.0, 1.0, 0.5)
    assert r.dtype == np.float64 and r.tolist() == [1.5, 2.5]
    with np.errstate(all="raise"):  # no floating-point warning leaks out of the loop
        assert np.isnan(native.refractive_indices(-4.0, 1.0, 0.5)).all()
    c = native.refractive_indices(4 + 0j, 1 + 0j, 3j)
    np.testing.assert_array_equal(c, [-2 + 3j, 2 + 3j])  # n - kappa negated to Im >= 0
    out = native.refractive_indices([4.0, 9.0, 1.0], 1.0, 0.0)
    assert out.shape == (3, 2)
    np.testing.assert_array_equal(out, [[2, 2], [3, 3], [1, 1]])
    assert native.refractive_indices(np.full(3, 4.0), 1.0, 0.5)[2].tolist() == [1.5, 2.5]


def test_ufunc_metadata(native):
    assert native.wave_vector_z.types == ["ddd->D", "DDD->D"]
    assert native.wave_vector_z.signature is None and native.wave_vector_z.identity is None
    assert native.refractive_indices.signature == "(),(),()->(2)"
    assert native.refractive_indices.types == ["ddd->d", "DDD->D"]
    assert native.refractive_indices.nout == 1
    doc = native.wave_vector_z.__doc__.split("\n\n")
    assert doc[1] == "wave_vector_z(kx, ky, k, /, out=None, *, where=True)"
    assert native.refractive_indices.__doc__.split("\n\n")[1] == "refractive_indices(epsilon, mu, kappa, /, out=None)"
