"""pw_permute_xyz_*: plane waves after a cyclic permutation of the axes,
against the polarization vectors written in NumPy (test_plane_fields)."""
import numpy as np
import pytest

from test_plane_fields import polarization
import derivcheck as dc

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


# ---- plane_permutation, PlanePermutationContext and plane_polarization -----------------

STATE = "invalid native derivative state"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"


def test_plane_polarization(native):
    for k in KS:
        for helicity in (False, True):
            for pol in (0, 1):
                got = native.plane_polarization(list(k), pol, helicity)
                assert type(got) is list and all(type(z) is complex for z in got)
                np.testing.assert_allclose(got, polarization(k.astype(complex), pol, helicity), rtol=0, atol=1e-15)
    nan = float("nan")
    for args, exc, text in [(((1, 2, 3), 2, False), ValueError, "^polarization must be 0 or 1$"),
                            (((nan, 2, 3), 2, False), ValueError, "^polarization must be 0 or 1$"),
                            (((1, 2, 3), 256, False), OverflowError, None),
                            (((1, 2, 3), -1, False), OverflowError, None),
                            (((1, 2), 0, False), ValueError, "^expected a sequence of length 3"),
                            ((1.0, 0, False), TypeError, None),
                            (((0, 0, 0), 0, True), ValueError, "^wavevector must have nonzero algebraic norm$"),
                            (((1, 1j, 0), 0, True), ValueError, "^undefined polarization for a null transverse vector$"),
                            (((nan, 0, 1), 1, True), ValueError, "^wavevector must be finite$")]:
        with pytest.raises(exc, match=text and "(?m)" + text):  # (a number that is not finite is named)
            native.plane_polarization(*args)


def permutation_inputs():
    k = np.array(KS, complex)
    return k, np.array([i % 2 for i in range(len(k))], float)


@pytest.mark.parametrize("helicity", [False, True])
def test_permutation_values(native, helicity):
    """Column j holds M[:, q_j]; P e_q(k) = sum_p M[p][q] e_p(k') against NumPy."""
    k, pols = permutation_inputs()
    for turns in (0, 1, 2, 4, 2**64 - 1):
        t = turns % 3
        v, ctx = native.plane_permutation(k, pols, turns, helicity)
        assert v.shape == (2, len(k)) and v.dtype == complex and v.flags.f_contiguous
        assert type(ctx) is native.PlanePermutationContext
        for j, (kj, q) in enumerate(zip(k, pols.astype(int))):
            kp = turn(kj, t) if t else kj
            lhs = turn(polarization(kj, q, helicity), t) if t else polarization(kj, q, helicity)
            rhs = sum(v[p, j] * polarization(kp, p, helicity) for p in (0, 1))
            np.testing.assert_allclose(rhs, lhs, rtol=0, atol=2e-15)
            if t:
                assert np.array_equal(v[:, j], matrix(native, kj, t, helicity)[:, q])
    # strided polarizations and -0.0 are read as flags
    v, _ = native.plane_permutation(k[:2], np.array([-0.0, 5.0, 1.0])[::2], 1, helicity)
    assert np.array_equal(v, native.plane_permutation(k[:2], np.array([0.0, 1.0]), 1, helicity)[0])


def test_permutation_errors(native):
    k, pols = permutation_inputs()
    for args, exc, text in [((k, pols[:-1], 1, False), ValueError, "^require matching nonempty vectors and polarizations\n"
                             "'polarizations' has 7 items, 'vectors' 8: wanted as many$"),
                            ((k[:0], pols[:0], 1, False), ValueError, "^require matching nonempty vectors and polarizations$"),
                            ((k, pols * 0.5, 1, False), ValueError, "^polarizations must be 0 or 1$"),
                            ((k, pols + np.nan, 1, False), ValueError, "^polarizations must be 0 or 1$"),
                            ((k, pols.astype(np.int64), 1, False), TypeError, None),
                            ((k.real, pols, 1, False), TypeError, None),
                            ((k[:, :2], pols, 1, False), ValueError, "vectors"),
                            ((k, pols, -1, False), OverflowError, None),
                            ((np.array([[0, 0, 0j]]), pols[:1], 1, True), ValueError,
                             "^wavevector must have nonzero algebraic norm$")]:
        with pytest.raises(exc, match=text and "(?m)" + text):  # (each refused number is named)
            native.plane_permutation(*args)


@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("turns", [1, 2])
def test_permutation_derivatives(native, helicity, turns):
    """Contour differences (the values are holomorphic in k) and the adjoint
    identity, to 1e-12."""
    rng = np.random.default_rng(turns + 2 * helicity)
    # off every axis and off the branch cuts of the roots; the last repeats a wave
    k = np.array(KS[:3] + [[0.5 + 0.5j, 1.2j, 1.5], KS[2]], complex)
    pols = np.array([0, 1, 1, 0, 1], float)
    _, ctx = native.plane_permutation(k, pols, turns, helicity)

    def f(xs):
        return native.plane_permutation(xs[0], pols, turns, helicity)[0]

    dc.check_record(f, [k], ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-12)
    # a non-complex tangent is converted
    dk = rng.standard_normal(k.shape)
    assert np.array_equal(ctx.pushforward(dk), ctx.pushforward(dk.astype(complex)))


def test_permutation_derivative_edges(native):
    k = np.array([[0.3, 0.4, 1.2], [0, 0, 2.0]], complex)  # the second runs along z
    pols = np.array([1.0, 0.0])
    _, ctx0 = native.plane_permutation(k, pols, 3, True)
    assert not ctx0.pushforward(np.ones((2, 3))).any() and not ctx0.pullback(np.ones((2, 2))).any()
    # tiny and huge waves take the direction form; the values are of degree 0 in k
    base = np.array([[0.6 + 0.1j, -0.3 + 0.2j, 0.9 - 0.05j]])
    dk = np.array([[0.3 - 0.2j, 1.1, -0.4j]])
    for turns in (1, 2):
        ref = native.plane_permutation(base, pols[:1], turns, False)[1].pushforward(dk)
        for s in (1e-80, 1e80):
            got = native.plane_permutation(base * s, pols[:1], turns, False)[1].pushforward(dk)
            np.testing.assert_allclose(got * s, ref, rtol=1e-14)
    _, ctx = native.plane_permutation(k, pols, 1, True)
    dk = np.array([[1, 2, 3], [0, 0, 0]], complex)
    v = ctx.pushforward(dk)
    assert v.shape == (2, 2) and not v[:, 1].any()
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        ctx.pushforward(np.ones((2, 3)))
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        ctx.pullback(np.zeros((2, 2)))
    for bad, text in [(np.ones((3, 3)), "^invalid plane-permutation tangent$"),
                      (np.full((2, 3), np.nan), "^invalid plane-permutation tangent$"),
                      (np.ones((2, 2)), "wavevector tangent"),
                      (np.ones(6), None)]:
        with pytest.raises(ValueError, match=text and "(?m)" + text):  # (a number that is not finite is named)
            ctx.pushforward(bad)
    for bad in [np.ones((3, 2)), np.ones(4), np.full((2, 2), np.inf)]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2\)"):
            ctx.pullback(bad)


def test_permutation_threads(native, restore_threads):
    rng = np.random.default_rng(12)
    k = rng.standard_normal((3001, 3)) + 0.1j * rng.standard_normal((3001, 3))
    k[1::7] = k[::7][:len(k[1::7])]  # neighbours that share a wave vector
    pols = rng.integers(0, 2, len(k)).astype(float)
    dk = rng.standard_normal(k.shape) + 1j * rng.standard_normal(k.shape)
    w = rng.standard_normal((2, len(k))) + 1j * rng.standard_normal((2, len(k)))

    def run():
        v, ctx = native.plane_permutation(k, pols, 2, True)
        return [v.tobytes(), ctx.pushforward(dk).tobytes(), ctx.pullback(w).tobytes()]

    native.set_num_threads(1)
    serial = run()
    for t in (2, 4):
        native.set_num_threads(t)
        assert run() == serial


def permutation_state(n, turns=1, helicity=0, pols=None):
    head = np.array([n, turns], "<u8").tobytes() + bytes([helicity])
    return head + np.tile([1.0, 0.5, 2.0, 0.0, 0.3, -0.1], n).tobytes() + bytes(pols if pols is not None else [1] * n)


def test_permutation_state(native):
    C = native.PlanePermutationContext
    k, pols = permutation_inputs()
    k, pols = k[:4], pols[:4]
    for turns, helicity in [(1, False), (5, True), (3, False)]:
        _, ctx = native.plane_permutation(k, pols, turns, helicity)
        s = ctx._state()
        assert s.dtype == np.uint8 and s.ndim == 1 and len(s) == C._state_spec(4) == 17 + 49 * 4
        assert int.from_bytes(s[8:16].tobytes(), "little") == turns % 3 and s[16] == helicity
        back = C._from_state(s)
        assert np.array_equal(back._state(), s)
        w = np.arange(8).reshape(2, 4) + 1j
        assert np.array_equal(back.pullback(w), ctx.pullback(w))
    assert C._state_spec(2) == 115 and C._state_spec(0) == 17
    C._state_spec(376464164769582685)
    with pytest.raises(ValueError, match=f"^{STATE}$"):
        C._state_spec(376464164769582686)
    good = permutation_state(2, turns=2)
    C._from_state(np.frombuffer(good, np.uint8))
    nan_k = bytearray(good)
    nan_k[17 + 48 + 8:17 + 48 + 16] = np.array([np.nan]).tobytes()
    bad = [permutation_state(0), permutation_state(2, turns=3), permutation_state(2, helicity=2),
           permutation_state(2, pols=[0, 2]), bytes(nan_k), good + b"\0", good[:-1], good[:17], good[:16],
           good[:3], np.array([2**63, 0], "<u8").tobytes() + b"\0" + good[17:]]
    for b in bad:
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            C._from_state(np.frombuffer(b, np.uint8))
    with pytest.raises(TypeError, match="not contiguous"):
        C._from_state(np.frombuffer(good + good, np.uint8)[::2])
