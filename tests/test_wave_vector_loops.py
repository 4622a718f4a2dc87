"""wave_vector_z and refractive_indices: reference values from numpy's own
complex square root and from mpmath, the sign rules, broadcasting and vector
output."""
import re

import mpmath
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


def kz_reference(kx, ky, k):
    with mpmath.workdps(60):
        kx, ky, k = (mpmath.mpc(complex(v)) for v in (kx, ky, k))
        kz = mpmath.sqrt(k * k - kx * kx - ky * ky)
        return complex(-kz if kz.imag < 0 else kz)


# (kx, ky, k): far out of the range of the squares, tiny, near grazing
# incidence (the radicand cancels to 1e-12 of k^2 and less) and mixed scales.
KZ_CASES = [
    (1e300, 0.0, 2.0), (0.0, 3e300, 1e308), (1e-300, 2e-300, 3e-300), (5e-324, 0.0, 1e-323),
    (0.6, 0.8 - 1e-12, 1.0), (0.6, 0.8, 1.0), (1.0 - 2**-52, 0.0, 1.0), (3e200, 4e200, 5e200 * (1 + 1e-15)),
    (1e-200, 1.0, 1.0 + 2**-52), (0.6 + 1e-3j, 0.8, np.sqrt((0.6 + 1e-3j) ** 2 + 0.64) * (1 + 1e-13)),
    (1e300 + 1e300j, 0.0, 1e300), (2e-300j, 1e-300, 1e-300 + 1e-300j), (0.3 - 0.4j, 0.0, 0.5j),
    (1e150 + 2e-150j, 1e150, 1.5e150 + 1e149j),
]


def test_wave_vector_z_against_mpmath(native):
    for kx, ky, k in KZ_CASES:
        ref = kz_reference(kx, ky, k)
        dtype = complex if any(isinstance(v, complex) for v in (kx, ky, k)) else float
        kz = native.wave_vector_z(*np.array([kx, ky, k], dtype))
        assert abs(kz - ref) <= 4e-16 * abs(ref), (kx, ky, k, kz, ref)
        assert kz.imag >= 0


def test_refractive_indices(native):
    r = native.refractive_indices(4.0, 1.0, 0.5)
    assert r.dtype == np.float64 and r.tolist() == [1.5, 2.5]
    # Real input whose indices are not real fails.
    message = "real refractive_indices requires epsilon * mu >= 0; pass complex epsilon and mu for the complex indices"
    for eps, mu in [(-4.0, 1.0), (1.0, -1e-300), (-np.inf, 2.0), ([1.0, 1.0, -1.0, -2.0], 1.0)]:
        with np.errstate(all="raise"):  # no floating-point warning leaks out of the loop
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                native.refractive_indices(eps, mu, 0.5)
    assert native.refractive_indices(-4.0 + 0j, 1.0, 0.0).tolist() == [2j, 2j]
    # Both negative: a real index; a product out of double range: the roots of the factors.
    assert native.refractive_indices(-4.0, -1.0, 0.5).tolist() == [1.5, 2.5]
    assert native.refractive_indices(1e300, 4e200, 0.0).tolist() == [2e250, 2e250]
    assert native.refractive_indices(9e-300, 1e-200, 0.0).tolist() == [3e-250, 3e-250]
    assert native.refractive_indices(0.0, -1.0, 0.0).tolist() == [0.0, 0.0]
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
