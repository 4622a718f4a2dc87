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
    for eps, mu in [(-4.0, 1.0), (1.0, -1e-300), (-1e-300, 1e-300), (-np.inf, 2.0), ([1.0, 1.0, -1.0, -2.0], 1.0)]:
        with np.errstate(all="raise"):  # no floating-point warning leaks out of the loop
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                native.refractive_indices(eps, mu, 0.5)
    assert native.refractive_indices(-4.0 + 0j, 1.0, 0.0).tolist() == [2j, 2j]
    # Both negative: the negative index sqrt(epsilon) sqrt(mu); a product out of double range: the roots of the
    # factors.
    assert native.refractive_indices(-4.0, -1.0, 0.5).tolist() == [-2.5, -1.5]
    assert native.refractive_indices(1e300, 4e200, 0.0).tolist() == [2e250, 2e250]
    assert native.refractive_indices(9e-300, 1e-200, 0.0).tolist() == [3e-250, 3e-250]
    assert native.refractive_indices(0.0, -1.0, 0.0).tolist() == [0.0, 0.0]
    c = native.refractive_indices(4 + 0j, 1 + 0j, 3j)
    np.testing.assert_array_equal(c, [2 - 3j, 2 + 3j])  # no sign per helicity
    out = native.refractive_indices([4.0, 9.0, 1.0], 1.0, 0.0)
    assert out.shape == (3, 2)
    np.testing.assert_array_equal(out, [[2, 2], [3, 3], [1, 1]])
    assert native.refractive_indices(np.full(3, 4.0), 1.0, 0.5)[2].tolist() == [1.5, 2.5]


def signed_index(eps, mu):
    with mpmath.workdps(40):
        return mpmath.sqrt(mpmath.mpc(eps)) * mpmath.sqrt(mpmath.mpc(mu))


# (epsilon, mu, kappa): chiral double-negative media, whose helicities both have Re < 0; a negative-index pair
# with a positive mu; lossless epsilon = mu = -1; a chiral medium with kappa > Re n; positive-index controls.
INDEX_CASES = [
    (-1.5 + 0.1j, -1.2 + 0.1j, 0.1), (-5 + 0.5j, 2 + 1j, 0.2), (-1.5 + 0.2j, -1.2 + 0.3j, 0.3 + 0.01j),
    (-1 + 0j, -1 + 0j, 0), (-1 + 0j, -1 + 0j, 0.3), (-4 + 0j, -1 + 0j, 0.5 + 0.1j), (0.26 + 0.05j, 1, 1.8),
    (2.25 + 0.2j, 1, 1.8), (2.25 + 0.1j, 1.2 + 0.05j, 0.05), (-20 + 5j, 1.5 + 2j, 0.4),
    (-1e300 + 1e299j, -4e200 + 1e199j, 0.1), (-1e-300 + 1e-301j, -1e-200 + 1e-201j, 0),
]


def test_refractive_indices_take_the_signed_index(native):
    # n = sqrt(epsilon) sqrt(mu), the index of the particles, and (n - kappa, n + kappa) with no sign per helicity.
    for eps, mu, kappa in INDEX_CASES:
        n = signed_index(eps, mu)
        want = [complex(n - kappa), complex(n + kappa)]
        got = native.refractive_indices(complex(eps), complex(mu), complex(kappa))
        assert np.abs(got - want).max() <= 4e-16 * (abs(complex(n)) + abs(kappa)), (eps, mu, kappa, got, want)
    # The real loop: both negative is the negative index.
    for eps, mu, kappa, want in [(-1.0, -1.0, 0.0, [-1.0, -1.0]), (-9.0, -0.25, 0.5, [-2.0, -1.0]),
                                 (-1e300, -4e200, 0.0, [-2e250, -2e250]), (4.0, 1.0, 0.5, [1.5, 2.5])]:
        assert native.refractive_indices(eps, mu, kappa).tolist() == want
    # A zero imaginary part of either sign is the lossless medium: the root of +0, the absorbing side's.
    for eps, mu in [(-1 + 0j, -1 - 0j), (-1 - 0j, -1 - 0j), (-1 - 0j, 1 + 0j), (complex(-4, -0.0), complex(0.25, -0.0))]:
        n = np.sqrt(complex(eps.real, 0.0)) * np.sqrt(complex(mu.real, 0.0))
        np.testing.assert_array_equal(native.refractive_indices(eps, mu, 0.5), [n - 0.5, n + 0.5])


def test_refractive_indices_sweep(native):
    # Media in every quadrant, real and complex kappa: sqrt(epsilon) sqrt(mu) -+ kappa everywhere, and where the
    # former rule (the principal root of epsilon mu, each index negated to Im >= 0) gives the same indices, that
    # rule's values; Im n >= 0 for every passive medium.
    rng = np.random.default_rng(5)
    size = 20000
    eps, mu = (rng.normal(size=size) * 3 + 1j * rng.normal(size=size) * rng.choice([0, 0.01, 1], size)
               for _ in range(2))
    kappa = rng.normal(size=size) * rng.choice([0, 0.1, 2], size) + 1j * rng.normal(size=size) * rng.choice(
        [0, 0, 0.1], size)
    got = native.refractive_indices(eps, mu, kappa)
    n = np.sqrt(eps) * np.sqrt(mu)
    scale = (np.abs(n) + np.abs(kappa))[:, None]
    assert np.all(np.abs(got - np.stack([n - kappa, n + kappa], -1)) <= 5e-16 * scale)
    p = np.sqrt(eps * mu)
    former = np.stack([p - kappa, p + kappa], -1)
    former = np.where(former.imag < 0, -former, former)
    same = (p.real * n.real + p.imag * n.imag > 0) & np.all(np.stack([p - kappa, p + kappa], -1).imag >= 0, -1)
    assert 0.3 * size < same.sum() < 0.7 * size
    assert np.all(np.abs(got - former)[same] <= 5e-16 * scale[same])
    passive = (eps.imag >= 0) & (mu.imag >= 0)
    assert np.all((got[..., 0] + kappa).imag[passive] >= 0)


def test_ufunc_metadata(native):
    assert native.wave_vector_z.types == ["ddd->D", "DDD->D"]
    assert native.wave_vector_z.signature is None and native.wave_vector_z.identity is None
    assert native.refractive_indices.signature == "(),(),()->(2)"
    assert native.refractive_indices.types == ["ddd->d", "DDD->D"]
    assert native.refractive_indices.nout == 1
    doc = native.wave_vector_z.__doc__.split("\n\n")
    assert doc[1] == "wave_vector_z(kx, ky, k, /, out=None, *, where=True)"
    assert native.refractive_indices.__doc__.split("\n\n")[1] == "refractive_indices(epsilon, mu, kappa, /, out=None)"
