"""Fields of two stacked S-matrices under illumination (smatrix_illuminate):
a NumPy Redheffer product, the block equations, the iterative solver path,
derivatives and saved states."""
import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc

E = "^require matching finite S matrices and mode-by-illumination inputs$"


def random_smatrix(rng, n, scale=0.4):
    return scale * (rng.normal(size=(2, 2, n, n)) + 1j * rng.normal(size=(2, 2, n, n)))


def redheffer(lo, up):
    """The star product of `up` on top of `lo` (blocks [a, b] = s_ab)."""
    i = np.eye(lo.shape[-1])
    a = np.linalg.inv(i - lo[0, 1] @ up[1, 0])
    b = np.linalg.inv(i - up[1, 0] @ lo[0, 1])
    s = np.empty_like(lo)
    s[0, 0] = up[0, 0] @ a @ lo[0, 0]
    s[0, 1] = up[0, 1] + up[0, 0] @ a @ lo[0, 1] @ up[1, 1]
    s[1, 0] = lo[1, 0] + lo[1, 1] @ b @ up[1, 0] @ lo[0, 0]
    s[1, 1] = lo[1, 1] @ b @ up[1, 1]
    return s


def check_fields(v, lo, up, a, b, rtol):
    s = redheffer(lo, up)
    dc.assert_close(v[0], s[0, 0] @ a + s[0, 1] @ b, rtol=rtol, what="out_up")
    dc.assert_close(v[1], s[1, 0] @ a + s[1, 1] @ b, rtol=rtol, what="out_down")
    # The block equations between the two.
    dc.assert_close(v[2], lo[0, 0] @ a + lo[0, 1] @ v[3], rtol=rtol, what="inner_up")
    dc.assert_close(v[3], up[1, 0] @ v[2] + up[1, 1] @ b, rtol=rtol, what="inner_down")


@pytest.mark.parametrize("n, cols, layout", [(1, 1, "C"), (3, 2, "C"), (5, 4, "F"), (4, 1, "strided")])
def test_fields_against_redheffer_product(n, cols, layout):
    rng = np.random.default_rng(n)
    lo, up = random_smatrix(rng, n), random_smatrix(rng, n)
    a = rng.normal(size=(n, cols)) + 1j * rng.normal(size=(n, cols))
    b = rng.normal(size=(n, cols)) + 1j * rng.normal(size=(n, cols))
    args = [lo, up, a, b]
    if layout == "F":
        args = [np.asfortranarray(x) for x in args]
    elif layout == "strided":
        args = [np.repeat(x, 2, axis=-1)[..., ::2] for x in args]
    v, ctx = native.smatrix_illuminate(*args)
    check_fields(v, lo, up, a, b, rtol=1e-13)
    np.testing.assert_array_equal(native.smatrix_illuminate_value(*args), v)
    np.testing.assert_array_equal(native.smatrix_illuminate_value(lo, up, a, b), v)
    s, _ = native.smatrix_add(lo, up)
    dc.assert_close(v[0], s[0, 0] @ a + s[0, 1] @ b, rtol=1e-13)
    assert len(ctx._state()) == native.SMatrixIlluminateContext._state_spec(n, cols)


def test_special_cases():
    rng = np.random.default_rng(2)
    lo = random_smatrix(rng, 3)
    a = rng.normal(size=(3, 2)) + 0j
    zero = np.zeros((2, 2, 3, 3), complex)
    v = native.smatrix_illuminate_value(lo, zero, a, np.zeros_like(a))
    dc.assert_close(v[2], lo[0, 0] @ a, rtol=1e-15)
    dc.assert_close(v[1], lo[1, 0] @ a, rtol=1e-15)
    assert not np.any(v[0]) and not np.any(v[3])
    assert not np.any(native.smatrix_illuminate_value(lo, lo, 0 * a, 0 * a))
    eye = np.zeros((2, 2, 3, 3), complex)
    eye[0, 1] = eye[1, 0] = np.eye(3)
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.smatrix_illuminate(eye, eye, a, a)


def test_iterative_solver_path():
    """n >= 512 with two columns and contracting couplings: GMRES, matrix-free."""
    rng = np.random.default_rng(5)
    n = 520
    lo, up = random_smatrix(rng, n, 0.3 / n), random_smatrix(rng, n, 0.3 / n)
    for s in (lo, up):
        s[0, 0] += np.eye(n)
        s[1, 1] += np.eye(n)
    a = rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2))
    b = rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2))
    v, ctx = native.smatrix_illuminate(lo, up, a, b)
    x = np.linalg.solve(np.eye(n) - lo[0, 1] @ up[1, 0], lo[0, 0] @ a + lo[0, 1] @ up[1, 1] @ b)
    dc.assert_close(v[2], x, rtol=1e-13)
    st = ctx._state()
    at = 16 + 8 * (1 + 16 * n * n) + 48 * n * 2 + 16
    assert st[at] == 0  # matrix-free GMRES was recorded
    back = native.SMatrixIlluminateContext._from_state(st)
    ts = dc.random_tangents(rng, [lo, up, a, b])
    np.testing.assert_array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
    w = rng.normal(size=v.shape) + 1j * rng.normal(size=v.shape)
    dc.assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w), rtol=1e-12)
    pad = st.copy()
    pad[-1] = 1
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        native.SMatrixIlluminateContext._from_state(pad)


def test_derivatives_against_differences_and_adjoint():
    rng = np.random.default_rng(11)
    n, cols = 3, 2
    xs = [random_smatrix(rng, n), random_smatrix(rng, n),
          rng.normal(size=(n, cols)) + 1j * rng.normal(size=(n, cols)),
          rng.normal(size=(n, cols)) + 1j * rng.normal(size=(n, cols))]
    _, ctx = native.smatrix_illuminate(*xs)
    f = lambda x: native.smatrix_illuminate_value(*[np.asarray(y, complex) for y in x])
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-10,
                    adjoint_rtol=1e-13)
    # Linear in the illuminations: a tangent of `up` alone is the field of (P, 0).
    p = rng.normal(size=(n, cols)) + 0j
    z = np.zeros((2, 2, n, n))
    dc.assert_close(ctx.pushforward(z, z, p, 0 * p),
                    native.smatrix_illuminate_value(xs[0], xs[1], p, 0 * p), rtol=1e-14)
    # Real tangents and nested lists convert.
    ctx.pushforward(z.tolist(), z, p.real, p.real.tolist())


def test_state_round_trip_and_rejections():
    rng = np.random.default_rng(4)
    n, cols = 2, 3
    xs = [random_smatrix(rng, n), random_smatrix(rng, n),
          rng.normal(size=(n, cols)) + 0j, rng.normal(size=(n, cols)) + 0j]
    _, ctx = native.smatrix_illuminate(*xs)
    assert native.SMatrixIlluminateContext._state_spec(1, 1) == 273
    st = ctx._state()
    assert len(st) == 41 + 144 * n * n + 64 * n * cols + 24 * n
    assert st[16] == 1  # C-ordered blocks are kept row by row
    back = native.SMatrixIlluminateContext._from_state(st)
    np.testing.assert_array_equal(back._state(), st)
    w = rng.normal(size=(4, n, cols)) + 0j
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    method = 16 + 8 * (1 + 16 * n * n) + 48 * n * cols + 16
    nan = st.copy()
    nan[16 + 8 * (1 + 16 * n * n):][:8] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    bad = [st[:-1], np.append(st, np.uint8(0)), st[:0], st[:15], nan]
    for at, value in [(16, 2), (method, 3)]:
        s = st.copy()
        s[at] = value
        bad.append(s)
    for s in bad:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixIlluminateContext._from_state(s)
    for args in [(0, 1), (1, 0), (2 ** 40, 1)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixIlluminateContext._state_spec(*args)


def test_errors():
    rng = np.random.default_rng(9)
    lo, up = random_smatrix(rng, 3), random_smatrix(rng, 3)
    a = np.ones((3, 2), complex)
    nan_block = up.copy()
    nan_block[1, 1, 2, 0] = np.inf
    nan_a = a.copy()
    nan_a[1, 1] = np.nan
    shape = " must have shape \\(2, 2, n, n\\) with n > 0$"
    cases = [
        ((lo, random_smatrix(rng, 4), a, a), ValueError, E),
        ((lo, up, a, np.ones((3, 3), complex)), ValueError, E),
        ((lo, up, np.ones((2, 2), complex), a), ValueError, E),
        ((lo, up, a[:, :0], a[:, :0]), ValueError, E),
        ((lo, nan_block, a, a), ValueError, E),
        ((np.zeros((2, 2, 0, 0), complex), up, a, a), ValueError, "^lower" + shape),
        ((lo, up[:, :, :, :2], a, a), ValueError, "^upper" + shape),
        ((lo, up, a.real, a), TypeError, None),
    ]
    for f in (native.smatrix_illuminate, native.smatrix_illuminate_value):
        for args, exc, text in cases:
            with pytest.raises(exc, match=text and "(?m)" + text):  # (a number that is not finite is named)
                f(*args)
    with pytest.raises(ValueError, match="^up must be finite\n'up' item \\(1, 1\\) is \\(nan\\+0j\\): wanted finite numbers$"):
        native.smatrix_illuminate(lo, up, nan_a, a)
    with pytest.raises(ValueError, match=E[:-1] + "\n'up' item \\(1, 1\\) is \\(nan\\+0j\\): wanted finite numbers$"):
        native.smatrix_illuminate_value(lo, up, nan_a, a)
    _, ctx = native.smatrix_illuminate(lo, up, a, a)
    z = np.zeros((2, 2, 3, 3))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2, 2, 3, 3\]$"):
        ctx.pushforward(np.zeros((2, 2, 2, 2)), z, a, a)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3, 2\]$"):
        ctx.pushforward(z, z, a, np.ones((3, 3)))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 3, 2\)$"):
        ctx.pullback(np.zeros((4, 3, 3)))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 3, 2\)$"):
        ctx.pullback(np.full((4, 3, 2), np.nan))
