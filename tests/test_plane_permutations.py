"""pw_permute_xyz_*: plane waves after a cyclic permutation of the axes,
against the polarization vectors written in NumPy (test_plane_fields)."""
import numpy as np
import pytest

from test_plane_fields import polarization

KS = [np.array([1.0, 2.0, 3.0]),
      np.array([-0.7, 0.4, -1.3]),
      np.array([0.6 + 0.1j, -0.3 + 0.2j, 0.9 - 0.05j]),  # complex
      np.array([0.3, 1.2j, 1.5]),                         # evanescent
      np.array([0.0, 0.0, 2.0]), np.array([0.0, 0.0, -2.0]),   # along z before
      np.array([0.0, 1.5, 0.0]), np.array([2.0, 0.0, 0.0])]    # along z after one or two turns


def turn(v, t):
    return np.array([v[2], v[0], v[1]]) if t == 1 else np.array([v[1], v[2], v[0]])


def matrix(native, k, t, helicity):
    """M[p][q] as a 2 x 2 array."""
    f = {(1, True): native.pw_permute_xyz_h, (1, False): native.pw_permute_xyz_p,
         (2, True): native.pw_permute_xyz_inverse_h, (2, False): native.pw_permute_xyz_inverse_p}[t, helicity]
    k = k.astype(complex)
    return f(*k, np.arange(2)[:, None], np.arange(2)[None, :])


@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("t", [1, 2])
@pytest.mark.parametrize("k", KS, ids=range(len(KS)))
def test_permuted_polarizations(native, k, t, helicity):
    """P e_q(k) = sum_p M[p][q] e_p(k') for k' = P k."""
    m = matrix(native, k, t, helicity)
    kp = turn(k, t)
    for q in (0, 1):
        lhs = turn(polarization(k, q, helicity), t)
        rhs = sum(m[p, q] * polarization(kp, p, helicity) for p in (0, 1))
        np.testing.assert_allclose(rhs, lhs, rtol=0, atol=2e-15, err_msg=f"q {q}")


@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("k", KS, ids=range(len(KS)))
def test_inverse_and_three_turns(native, k, helicity):
    """Two turns at P k undo one at k; three single turns are the identity."""
    one, k1 = matrix(native, k, 1, helicity), turn(k, 1)
    np.testing.assert_allclose(matrix(native, k1, 2, helicity) @ one, np.eye(2), rtol=0, atol=2e-15)
    k2 = turn(k1, 1)
    three = matrix(native, k2, 1, helicity) @ matrix(native, k1, 1, helicity) @ one
    np.testing.assert_allclose(three, np.eye(2), rtol=0, atol=3e-15)
    assert np.allclose(turn(k2, 1), k, rtol=0, atol=0)


def test_real_wave_vectors(native):
    """For real k: c real, d imaginary, c^2 - d^2 = 1, |c +- d| = 1."""
    rng = np.random.default_rng(3)
    k = rng.standard_normal((3, 500)) * rng.uniform(0.1, 10, 500)
    for inverse in (False, True):
        sfx = "_inverse" if inverse else ""
        c = getattr(native, f"pw_permute_xyz{sfx}_p")(*k, 0, 0)
        d = getattr(native, f"pw_permute_xyz{sfx}_p")(*k, 1, 0)
        h = getattr(native, f"pw_permute_xyz{sfx}_h")(*k, np.arange(2)[:, None], np.arange(2)[:, None])
        assert np.all(c.imag == 0) and np.all(d.real == 0)
        np.testing.assert_allclose(c * c - d * d, 1, rtol=0, atol=1e-14)
        np.testing.assert_allclose(np.abs(h), 1, rtol=0, atol=1e-15)
        np.testing.assert_allclose(h, [c - d, c + d], rtol=0, atol=1e-15)


def test_values_paths_and_errors(native, restore_threads):
    assert native.pw_permute_xyz_p(1, 2, 3, 0, 0) == pytest.approx(-6 / np.sqrt(50), rel=1e-15)
    assert native.pw_permute_xyz_p(1, 2, 3, 1, 0) == pytest.approx(-1j * np.sqrt(14 / 50), rel=1e-15)
    assert native.pw_permute_xyz_inverse_p(1, 2, 3, 0, 0) == pytest.approx(-3 / np.sqrt(65), rel=1e-15)
    assert native.pw_permute_xyz_inverse_p(1, 2, 3, 1, 0) == pytest.approx(2j * np.sqrt(14 / 65), rel=1e-15)
    assert native.pw_permute_xyz_h(1, 2, 3, 1, 0) == 0
    # tiny and huge vectors take the direction form and agree with the unscaled one
    for s in (1e-80, 1e80):
        for f in (native.pw_permute_xyz_p, native.pw_permute_xyz_inverse_h):
            np.testing.assert_allclose(f(s, 2 * s, 3 * s, [0, 1], 0), f(1, 2, 3, [0, 1], 0), rtol=1e-15)
    # the sign of a zero never picks the branch of a root
    a = native.pw_permute_xyz_p([-0.0 + 1j, 0.0 + 1j], [-0.0, 0.0], 2.0, 1, 0)
    assert a[0] == a[1]
    k = np.random.default_rng(4).standard_normal((3, 3000))
    assert np.array_equal(native.pw_permute_xyz_h(*k.astype(complex), 1, 1), native.pw_permute_xyz_h(*k, 1, 1))
    native.set_num_threads(1)
    serial = native.pw_permute_xyz_inverse_p(*k, 1, 0)
    native.set_num_threads(4)
    assert np.array_equal(native.pw_permute_xyz_inverse_p(*k, 1, 0), serial)
    nan = float("nan")
    for args, text in [((1, 2, 3, 2, 0), "polarization must be 0 or 1"),
                       ((1, 2, 3, 0, -1), "polarization must be 0 or 1"),
                       ((0, 0, 0, 256, 0), "polarization must be 0 or 1"),
                       ((0, 0, 0, 0, 0), "wavevector must have nonzero algebraic norm"),
                       ((1, 0, 1j, 0, 0), "wavevector must have nonzero algebraic norm"),
                       ((1, 1j, 0, 0, 0), "undefined polarization for a null transverse vector"),
                       ((nan, 0, 1, 0, 0), "wavevector must be finite")]:
        for f in (native.pw_permute_xyz_p, native.pw_permute_xyz_inverse_h):
            with pytest.raises(ValueError, match=f"^{text}$"):
                f(*args)


def test_scalar_function(native):
    """pw_permute_xyz_scalar is the element of the four ufuncs."""
    k = (0.6 + 0.1j, -0.3 + 0.2j, 0.9 - 0.05j)
    for helicity in (False, True):
        for inverse in (False, True):
            f = getattr(native, f"pw_permute_xyz{'_inverse' if inverse else ''}_{'h' if helicity else 'p'}")
            for p in (0, 1):
                for q in (0, 1):
                    got = native.pw_permute_xyz_scalar(*k, p, q, helicity, inverse)
                    assert type(got) is complex and got == f(*k, p, q)
    with pytest.raises(ValueError, match="^polarization must be 0 or 1$"):
        native.pw_permute_xyz_scalar(1, 0, 0, 2, 5, True, False)
    with pytest.raises(ValueError, match="^wavevector must have nonzero algebraic norm$"):
        native.pw_permute_xyz_scalar(0, 0, 0, 0, 0, False, True)
    with pytest.raises(TypeError):
        native.pw_permute_xyz_scalar(1, 0, 0, 0, 0, 1, False)  # an int is not a flag


@pytest.fixture
def restore_threads(native):
    yield
    native.set_num_threads(None)
