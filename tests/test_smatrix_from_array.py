"""S-matrices of periodic arrays from a response and channels
(smatrix_from_array): the closed form, derivatives and saved states."""
import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc

E = "^require a finite square response and four matching multipole-by-plane channel arrays$"


def reference(r, c):
    s = np.einsum("mi,mk,kj->ij", c[1, 0], r, c[0, 0])
    out = np.empty((2, 2) + s.shape, complex)
    for i in range(2):
        for j in range(2):
            out[i, j] = c[1, i].T @ r @ c[0, j] + (np.eye(s.shape[0]) if i == j else 0)
    return out


def random_case(rng, m, n):
    r = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    c = rng.normal(size=(2, 2, m, n)) + 1j * rng.normal(size=(2, 2, m, n))
    return r, c


def test_values_against_closed_form():
    r, c = np.array([[0.3 - 0.2j]]), np.full((2, 2, 1, 1), 1.1 + 0.4j)
    s, _ = native.smatrix_from_array(r, c)
    rc2 = r[0, 0] * c[0, 0, 0, 0] ** 2
    np.testing.assert_allclose(s.reshape(2, 2), [[1 + rc2, rc2], [rc2, 1 + rc2]], rtol=1e-15)
    rng = np.random.default_rng(3)
    r, c = random_case(rng, 3, 5)
    s, ctx = native.smatrix_from_array(r, c)
    assert s.shape == (2, 2, 5, 5)
    dc.assert_close(s, reference(r, c), rtol=1e-14)
    # The plain transpose: a conjugate transpose gives something else.
    assert np.abs(s[0, 1] - np.conj(c[1, 0]).T @ r @ c[0, 1]).max() > 0.1
    s0, _ = native.smatrix_from_array(np.zeros((3, 3), complex), c)
    np.testing.assert_array_equal(s0, np.eye(5) * np.array([[1, 0], [0, 1]])[:, :, None, None])
    assert len(ctx._state()) == native.SMatrixFromArrayContext._state_spec(3, 5)


def test_derivatives_against_differences_and_adjoint():
    rng = np.random.default_rng(8)
    r, c = random_case(rng, 3, 2)
    _, ctx = native.smatrix_from_array(r, c)
    f = lambda x: native.smatrix_from_array(np.asarray(x[0], complex), np.asarray(x[1], complex))[0]
    dc.check_record(f, [r, c], ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-11,
                    adjoint_rtol=1e-13)
    z = ctx.pullback(np.zeros((2, 2, 2, 2)))
    assert z[0].shape == (3, 3) and z[1].shape == (2, 2, 3, 2) and not np.any(z[0]) and not np.any(z[1])
    np.testing.assert_array_equal(ctx.pushforward(np.zeros((3, 3)), np.zeros((2, 2, 3, 2))), np.zeros((2, 2, 2, 2)))


def test_state_round_trip_and_rejections():
    rng = np.random.default_rng(5)
    r, c = random_case(rng, 2, 3)
    _, ctx = native.smatrix_from_array(r, c)
    assert native.SMatrixFromArrayContext._state_spec(1, 1) == 128
    assert native.SMatrixFromArrayContext._state_spec(2, 3) == 656
    st = ctx._state()
    assert len(st) == 656
    back = native.SMatrixFromArrayContext._from_state(st)
    w = rng.normal(size=(2, 2, 3, 3)) + 1j * rng.normal(size=(2, 2, 3, 3))
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(back._state(), st)
    nan = st.copy()
    nan[-8:] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)  # a stored product is not finite
    zero = st.copy()
    zero[:8] = 0
    for s in [st[:-1], np.append(st, np.uint8(0)), st[:0], st[:15], nan, zero]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixFromArrayContext._from_state(s)
    for args in [(0, 1), (1, 0), (2 ** 62, 2 ** 62)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixFromArrayContext._state_spec(*args)


def test_errors():
    rng = np.random.default_rng(1)
    r, c = random_case(rng, 3, 5)
    nan_c = c.copy()
    nan_c[1, 1, 0, 0] = np.nan
    nan_r = r.copy()
    nan_r[0, 1] = np.inf
    cases = [
        ((np.ones((4, 4), complex), c), ValueError, E),
        ((r[:, :2], c), ValueError, E),
        ((r, c[:, :, :, :0]), ValueError, E),
        ((r, nan_c), ValueError, E),
        ((nan_r, c), ValueError, "^response must be finite$"),
        ((r, c[:, :1]), ValueError, r"^channels require shape \(2, 2, multipoles, plane modes\)$"),
        ((r, c[0]), TypeError, None),
        ((r.real, c), TypeError, None),
        ((r * 1e200, c * 1e200), ValueError, "^non-finite array scattering matrix$"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc, match=text and "(?m)" + text):  # (a number that is not finite is named)
            native.smatrix_from_array(*args)
    _, ctx = native.smatrix_from_array(r, c)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(np.zeros((3, 4)), c)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2, 2, 3, 5\]$"):
        ctx.pushforward(r, nan_c)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2, 2, 5, 5\)$"):
        ctx.pullback(np.zeros((2, 2, 4, 4)))
