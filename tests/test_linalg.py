"""eig, eigvals, solve and svdvals with their contexts: values against
numpy.linalg, derivatives against central differences and the adjoint
identity, refusals, thread-count independence and saved states."""
import struct

import numpy as np
import pytest

from checks import together
from derivcheck import assert_adjoint, assert_close, directional, random_array

SIZES = [1, 2, 3, 7, 16, 63, 64, 65, 130, 500]
INVALID = "invalid native derivative state"


def numpy_blas_threads(n):
    """Sets the thread count of NumPy's own OpenBLAS (its references are
    computed single-threaded: on a busy machine its threads only wait);
    returns the previous count, or None where it cannot be reached."""
    import ctypes
    import glob
    import os
    libs = glob.glob(os.path.join(os.path.dirname(np.__file__) + ".libs", "libscipy_openblas*.so"))
    if not libs:
        return None
    lib = ctypes.CDLL(libs[0])
    get = getattr(lib, "scipy_openblas_get_num_threads64_", None)
    put = getattr(lib, "scipy_openblas_set_num_threads64_", None)
    if get is None or put is None:
        return None
    old = get()
    put(n)
    return old


@pytest.fixture(scope="module", autouse=True)
def single_threaded_references():
    old = numpy_blas_threads(1)
    yield
    if old is not None:
        numpy_blas_threads(old)


def crandn(rng, *shape):
    return random_array(rng, shape)


def lexsorted(v):
    return v[np.lexsort((v.imag, v.real))]


def match_pairs(ours, theirs):
    """Index into theirs of the nearest value for each of ours, one to one."""
    left = list(range(len(theirs)))
    out = []
    for z in ours:
        k = min(left, key=lambda i: abs(theirs[i] - z))
        left.remove(k)
        out.append(k)
    return np.array(out, dtype=int)


# ---- values ---------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_solve_against_numpy(native, n):
    rng = np.random.default_rng(n)
    a, b = crandn(rng, n, n) + 2 * np.eye(n), crandn(rng, n, 3)
    x, ctx = native.solve(a, b)
    assert x.shape == (n, 3) and x.flags.c_contiguous
    ref = np.linalg.solve(a, b)
    assert np.linalg.norm(x - ref) <= 1e-12 * np.linalg.cond(a) * np.linalg.norm(ref)
    assert np.linalg.norm(a @ x - b) <= 1e-13 * n * np.linalg.norm(a) * np.linalg.norm(x)


@pytest.mark.parametrize("n", [300, 660])
def test_right_hand_sides_with_leading_zeros(native, n):
    # Columns that start below row 0 are solved on part of the triangle:
    # block-diagonal, strictly lower and zero columns between dense ones,
    # for A X = B and (through the pullback) A^H Y = W.
    rng = np.random.default_rng(n)
    a = crandn(rng, n, n) + 2 * np.eye(n)
    blocks = np.zeros((n, n), complex)
    for k in range(0, n, 30):
        blocks[k:k + 30, k:k + 30] = crandn(rng, 30, 30)
    mixed = np.tril(crandn(rng, n, 50), -n // 3)
    mixed[:, ::7] = crandn(rng, n, len(range(0, 50, 7)))
    mixed[:, 3] = 0
    for b in (blocks, mixed):
        x, ctx = native.solve(a, b)
        ref = np.linalg.solve(a, b)
        assert np.abs(x - ref).max() <= 1e-12 * np.linalg.cond(a) * np.abs(ref).max()
        _, y = ctx.pullback(b)
        ref = np.linalg.solve(a.conj().T, b)
        assert np.abs(y - ref).max() <= 1e-12 * np.linalg.cond(a) * np.abs(ref).max()
    assert not np.any(native.solve(a, mixed)[0][:, 3])


@pytest.mark.parametrize("n", SIZES)
def test_eig_against_numpy(native, n):
    rng = np.random.default_rng(100 + n)
    a = crandn(rng, n, n)
    w, v, ctx = native.eig(a)
    assert w.shape == (n,) and v.shape == (n, n) and v.flags.c_contiguous
    wref, vref = np.linalg.eig(a)
    k = match_pairs(w, wref)
    scale = np.abs(a).max()
    assert np.abs(w - wref[k]).max() <= 1e-12 * n * scale
    assert np.abs(a @ v - v * w).max() <= 1e-13 * n * scale
    assert np.allclose(np.linalg.norm(v, axis=0), 1, rtol=0, atol=1e-14)
    # The anchor: the largest component, real and positive.
    anchor = v[np.argmax(np.abs(v), axis=0), np.arange(n)]
    assert np.all(anchor.real > 0) and np.abs(anchor.imag).max() <= 1e-15
    # The same eigenvectors as numpy's up to a phase.
    overlap = np.abs(np.sum(v.conj() * vref[:, k], axis=0))
    assert np.abs(overlap - 1).max() <= 1e-9
    # eigvals: the same eigenvalues, sorted by (Re, Im).
    ws, _ = native.eigvals(a)
    assert np.array_equal(ws, lexsorted(w))


@pytest.mark.parametrize("shape", [(n, n) for n in SIZES] + [(3, 5), (5, 3), (1, 7), (7, 1), (40, 200)])
def test_svdvals_against_numpy(native, shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    a = crandn(rng, *shape)
    s, ctx = native.svdvals(a)
    ref = np.linalg.svd(a, compute_uv=False)
    assert s.dtype == np.float64 and s.shape == ref.shape
    assert np.all(np.diff(s) <= 0)
    assert np.abs(s - ref).max() <= 1e-14 * max(shape) * ref[0]


def test_small_cases(native):
    eye3 = np.eye(3, dtype=complex)
    x, _ = native.solve(eye3, np.arange(3.0).reshape(3, 1) + 1j)
    assert np.array_equal(x, np.arange(3.0).reshape(3, 1) + 1j)
    w, v, _ = native.eig(np.array([[2 - 1j]]))
    assert w[0] == 2 - 1j and v[0, 0] == 1
    w, _ = native.eigvals(np.diag([1 + 2j, 1 - 3j, 0.5]))
    assert np.array_equal(w, [0.5, 1 - 3j, 1 + 2j])
    w, _ = native.eigvals(np.diag([2, -1 + 1j, -1 - 1j]))
    assert np.array_equal(w, [-1 - 1j, -1 + 1j, 2])
    # Distinct diagonal entries: unit coordinate vectors, anchored at their row.
    w, v, _ = native.eig(np.diag([3, 1j, -2]))
    assert np.allclose(np.abs(v[:, match_pairs([3, 1j, -2], w)]), np.eye(3), rtol=0, atol=1e-15)
    w, v, _ = native.eig(np.zeros((3, 3), complex))
    assert np.array_equal(w, np.zeros(3))
    s, _ = native.svdvals(np.array([[3 + 4j]]))
    assert s[0] == 5


def test_strided_arguments(native):
    # Views of any strides read the same matrix as its contiguous copy.
    rng = np.random.default_rng(21)
    big = crandn(rng, 12, 14)
    a, b = big[::-2, 1::2][:5, :5], np.asfortranarray(crandn(rng, 5, 2))
    x, _ = native.solve(a, b)
    assert np.array_equal(x, native.solve(np.ascontiguousarray(a), np.ascontiguousarray(b))[0])
    assert np.array_equal(native.eig(a.T)[0], native.eig(np.ascontiguousarray(a.T))[0])
    assert np.array_equal(native.svdvals(big[:, ::3])[0], native.svdvals(big[:, ::3].copy())[0])


def test_one_context_many_threads(native):
    # The eigenvector factor is computed once, whichever thread asks first.
    rng = np.random.default_rng(22)
    a = crandn(rng, 60, 60)
    g, w = crandn(rng, 60), crandn(rng, 60, 60)
    expected = native.eig(a)[2].pullback(g, w)
    _, _, ctx = native.eig(a)
    out = together(lambda: ctx.pullback(g, w))
    assert all(np.array_equal(o, expected) for o in out)


def test_near_overflow_input_is_finite(native):
    # The largest modulus overflows; the scale is the largest part instead.
    z = 1.5e308 * (1 + 1j)
    w, v, ctx = native.eig(np.array([[z]]))
    assert w[0] == z and v[0, 0] == 1
    w, _ = native.eigvals(np.array([[z, 0], [0, 1]]))
    assert w[1] == z and abs(w[0] - 1) < 1e-12  # 1 / 1.5e308 is subnormal
    assert len(ctx._state()) == native.EigContext._state_spec(1)


@pytest.mark.parametrize("a", [
    [[1, 2], [2, 4]],                                   # rank one, exact cancellation
    [[1, 2], [0, 0]],                                   # zero row
    [[1, 0], [2, 0]],                                   # zero column
    [[0]],
    np.zeros((3, 3)),
    # Finite and unscaled, and the factor overflows.
    [[1e308 + 1e308j, 1e308 + 1e308j], [-1e308 + 1e308j, 1e308 + 1e308j]],
])
def test_singular_operators(native, a):
    a = np.asarray(a, dtype=complex)
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.solve(a, np.ones((a.shape[0], 1), complex))
    if np.abs(a).max() > 1e300:
        return
    # The other decompositions take singular matrices; a zero singular value
    # has no pushforward, and a pullback that gives it no weight is defined.
    w, v, _ = native.eig(a)
    assert np.abs(a @ v - v * w).max() <= 1e-14 * max(1, np.abs(a).max())
    s, ctx = native.svdvals(a)
    assert np.abs(s - np.linalg.svd(a, compute_uv=False)).max() <= 1e-14 * max(1, s[0])
    with pytest.raises(ValueError, match="^singular values at zero or below numerical resolution have no pushforward$"):
        ctx.pushforward(np.ones(a.shape))
    if s[0] > 0:
        weights = (s > 1e-10 * s[0]).astype(float)
        # Re <sum w_i u_i v_i^H, A> = sum w_i s_i.
        assert abs(np.vdot(ctx.pullback(weights), a).real - weights @ s) <= 1e-14 * s[0]


def test_ill_conditioned_solve(native):
    # cond about 1e12: solved, with the residual of a backward-stable solve.
    rng = np.random.default_rng(5)
    q1, _ = np.linalg.qr(crandn(rng, 40, 40))
    q2, _ = np.linalg.qr(crandn(rng, 40, 40))
    a = q1 @ np.diag(np.logspace(0, -12, 40)) @ q2
    b = crandn(rng, 40, 2)
    x, _ = native.solve(a, b)
    assert np.linalg.norm(a @ x - b) <= 1e-13 * np.linalg.norm(x)
    ref = np.linalg.solve(a, b)
    assert np.linalg.norm(x - ref) <= 1e-2 * np.linalg.norm(ref)


def exact_solve(a, b):
    """The solution of the real system a x = b, the doubles as they are, in
    rational arithmetic (Gauss-Jordan), rounded to doubles."""
    from fractions import Fraction
    m = [[Fraction(v) for v in row] + [Fraction(r)] for row, r in zip(a, b)]
    n = len(m)
    for i in range(n):
        p = next(k for k in range(i, n) if m[k][i] != 0)
        m[i], m[p] = m[p], m[i]
        for k in range(n):
            if k != i and m[k][i] != 0:
                f = m[k][i] / m[i][i]
                m[k] = [x - f * y for x, y in zip(m[k], m[i])]
    return np.array([float(m[i][n] / m[i][i]) for i in range(n)])


GRADED = {
    # rows and columns of its two indices 2^60 apart: balanced before the factor
    "graded": ([[1, 2.0 ** -60], [2.0 ** 60, 3]], [1, 2.0 ** 61]),
    # the same beside a tiny index (2^-1000) tied to the first alone: its
    # balanced scale folded into the factor would leave the factor's range,
    # which is then that of the matrix as it stands
    "scale out of range": ([[2.0 ** -1000, 2.0 ** -1000, 0], [2.0 ** -1000, 1, 2.0 ** -60], [0, 2.0 ** 60, 3]],
                           [1e-300, 1, 2]),
}


@pytest.mark.parametrize("name", list(GRADED))
def test_graded_operators(native, name):
    a, b = (np.array(v, float) for v in GRADED[name])
    x, ctx = native.solve(a.astype(complex), b[:, None].astype(complex))
    ref = exact_solve(a, b)
    assert np.all(np.abs(x[:, 0] - ref) <= 2 * np.finfo(float).eps * np.abs(ref))
    rng = np.random.default_rng(3)
    # Tangents and cotangent of size 2^-500: beside the tiny index A^-1 is
    # 2^1000, and the derivatives and their squares stay finite.
    da, db, w = (2.0 ** -500 * v for v in (a * crandn(rng, *a.shape), crandn(rng, len(b), 1), crandn(rng, len(b), 1)))
    dx = ctx.pushforward(da, db)
    assert_adjoint(w, dx, [da, db], ctx.pullback(w))
    back = type(ctx)._from_state(ctx._state())
    assert np.array_equal(back.pushforward(da, db), dx)


def test_signatures(native):
    sigs = {
        native.eig: "(operator)", native.eigvals: "(operator)", native.solve: "(operator, rhs)",
        native.svdvals: "(operator)",
        native.EigContext.pullback: "($self, eigenvalues, eigenvectors)",
        native.EigvalsContext.pullback: "($self, eigenvalues)",
        native.SolveContext.pushforward: "($self, operator, rhs)", native.SolveContext._state_spec: "(n, rhs)",
        native.SvdvalsContext._state_spec: "(m, n)", native.EigContext._state_spec: "(n)",
    }
    for fn, sig in sigs.items():
        assert fn.__text_signature__ == sig
    assert native.eigvals.__doc__ == "Record only the eigenvalues, retaining the eigensystem for their derivatives."
    assert native.__all__[:8] == ["EigContext", "EigvalsContext", "SolveContext", "SvdvalsContext",
                                  "eig", "eigvals", "solve", "svdvals"]


def test_argument_errors(native):
    ok = np.eye(2, dtype=complex)
    cases = [
        (lambda: native.solve(ok.real, ok), TypeError, "operator"),
        (lambda: native.solve(ok, np.ones(2, complex)), TypeError, "rhs"),
        (lambda: native.eig([[1j]]), TypeError, "operator"),
        (lambda: native.svdvals(ok.real), TypeError, "operator"),
    ]
    for call, exc, name in cases:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    nan = np.full((3, 3), np.nan, complex)
    value_cases = [
        (lambda: native.solve(nan, ok[:, :1]), "operator must be finite"),
        # The binding's finiteness test runs before the core's shape test.
        (lambda: native.solve(np.ones((2, 3), complex), np.full((2, 1), np.nan + 0j)), "rhs must be finite"),
        (lambda: native.solve(ok, np.ones((3, 1), complex)), "require a finite nonempty square operator and matching right-hand sides"),
        (lambda: native.solve(ok, np.ones((2, 0), complex)), "require a finite nonempty square operator and matching right-hand sides"),
        (lambda: native.solve(np.ones((2, 3), complex), np.ones((2, 1), complex)), "require a finite nonempty square operator and matching right-hand sides"),
        (lambda: native.eig(np.ones((2, 3), complex)), "eigensystem requires a finite nonempty square matrix"),
        (lambda: native.eigvals(np.ones((0, 0), complex)), "eigensystem requires a finite nonempty square matrix"),
        (lambda: native.eig(nan), "operator must be finite"),
        (lambda: native.svdvals(np.ones((0, 3), complex)), "SVD requires a finite nonempty matrix"),
        (lambda: native.svdvals(nan), "operator must be finite"),
    ]
    for call, text in value_cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


# ---- derivatives -------------------------------------------------------------


def eig_matched(native, base):
    """eig as a function whose eigenpairs keep the order of the base point."""
    def f(xs):
        w, v, _ = native.eig(np.asarray(xs[0], complex))
        k = match_pairs(base, w)
        return w[k], v[:, k]
    return f


@pytest.mark.parametrize("n", [1, 2, 5, 12])
def test_eig_derivatives(native, n):
    rng = np.random.default_rng(40 + n)
    a = crandn(rng, n, n)
    w, v, ctx = native.eig(a)
    da = crandn(rng, n, n)
    dw, dv = ctx.pushforward(da)
    ref = directional(eig_matched(native, w), [a], [da])
    assert_close((dw, dv), ref, rtol=1e-7)
    gw, gv = crandn(rng, n), crandn(rng, n, n)
    assert_adjoint((gw, gv), (dw, dv), [da], ctx.pullback(gw, gv))
    # eigvals: the sorted eigenvalues alone.
    _, cs = native.eigvals(a)
    dws = cs.pushforward(da)
    assert_close(dws, directional(lambda xs: native.eigvals(np.asarray(xs[0], complex))[0], [a], [da]), rtol=1e-7)
    assert_adjoint(gw, dws, [da], cs.pullback(gw))
    if n == 1:
        assert np.array_equal(dv, np.zeros((1, 1))) and ctx.pullback(gw, gv)[0, 0] == gw[0]


@pytest.mark.parametrize("n", [1, 3, 20])
def test_solve_derivatives(native, n):
    rng = np.random.default_rng(60 + n)
    a, b = crandn(rng, n, n) + 3 * np.eye(n), crandn(rng, n, 2)
    x, ctx = native.solve(a, b)
    da, db = crandn(rng, n, n), crandn(rng, n, 2)
    dx = ctx.pushforward(da, db)
    assert not dx.flags.c_contiguous or n == 1
    assert_close(dx, directional(lambda xs: native.solve(*[np.asarray(t, complex) for t in xs])[0], [a, b], [da, db]),
                 rtol=1e-7)
    w = crandn(rng, n, 2)
    abar, bbar = ctx.pullback(w)
    assert abar.shape == (n, n) and bbar.shape == (n, 2)
    assert_adjoint(w, dx, [da, db], (abar, bbar))
    # Closed forms at the identity.
    x, ctx = native.solve(np.eye(n, dtype=complex), b)
    assert np.allclose(ctx.pushforward(np.zeros((n, n)), db), db, rtol=0, atol=1e-15)
    abar, bbar = ctx.pullback(w)
    assert np.allclose(bbar, w, rtol=0, atol=1e-15) and np.allclose(abar, -w @ x.conj().T, rtol=0, atol=1e-14)
    zero = ctx.pullback(np.zeros((n, 2)))
    assert not np.any(zero[0]) and not np.any(zero[1])


@pytest.mark.parametrize("shape", [(1, 1), (4, 4), (6, 3), (3, 6)])
def test_svdvals_derivatives(native, shape):
    rng = np.random.default_rng(sum(shape))
    a = crandn(rng, *shape)
    s, ctx = native.svdvals(a)
    da = crandn(rng, *shape)
    ds = ctx.pushforward(da)
    assert ds.dtype == np.float64
    assert_close(ds, directional(lambda xs: native.svdvals(np.asarray(xs[0], complex))[0], [a], [da]), rtol=1e-7)
    w = rng.standard_normal(len(s))
    abar = ctx.pullback(w)
    assert abar.shape == shape
    assert_adjoint(w, ds, [da], abar)
    # Only the real part of a cotangent enters; a list of floats is accepted.
    assert np.array_equal(ctx.pullback(w + 3j), abar)
    assert np.array_equal(ctx.pullback(list(w)), abar)


def test_eig_refusals(native):
    eye = np.eye(2, dtype=complex)
    _, _, c = native.eig(eye)
    _, cs = native.eigvals(eye)
    for push in (c.pushforward, cs.pushforward):
        with pytest.raises(ValueError, match="^individual eigenmodes have no pushforward at repeated eigenvalues$"):
            push(np.ones((2, 2)))
    assert np.array_equal(cs.pullback([1, 1]), eye)
    with pytest.raises(ValueError, match="^individual eigenmodes have no pullback at repeated eigenvalues$"):
        cs.pullback([1, 2])
    with pytest.raises(ValueError, match="^individual eigenmodes have no pullback at repeated eigenvalues$"):
        c.pullback([1, 1], [[1, 0], [0, 0]])
    # Two components of equal modulus: the anchor is ambiguous.
    _, v, c = native.eig(np.array([[1, 1], [1, 1]], complex))
    with pytest.raises(ValueError, match="^eigenvector pushforward requires a unique largest component; use eigvals"):
        c.pushforward(np.ones((2, 2)))
    c.pullback([0, 0], v)
    with pytest.raises(ValueError, match="^phase-dependent eigenvector pullback requires a unique largest component$"):
        c.pullback([0, 0], 1j * v)
    # A real matrix with a conjugate pair: tied real parts.
    rot = np.array([[0, -1], [1, 0]], complex)
    _, cs = native.eigvals(rot)
    tie = "^ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties$"
    with pytest.raises(ValueError, match=tie):
        cs.pushforward(np.eye(2))
    cs.pullback([2, 2])
    with pytest.raises(ValueError, match=tie):
        cs.pullback([1, 2])
    with pytest.raises(ValueError, match="(?m)^tangent must be finite with shape \\[2, 2\\]$"):
        cs.pushforward(None)


def test_defective_eigensystem(native):
    # A Jordan block: only a multiple of the trace has a pullback.
    _, _, c = native.eig(np.array([[1, 1], [0, 1]], complex))
    assert np.array_equal(c.pullback([3, 3], np.zeros((2, 2))), 3 * np.eye(2))
    with pytest.raises(ValueError, match="^individual eigenmodes have no pullback at repeated eigenvalues$"):
        c.pullback([1, 1], [[1, 0], [0, 0]])
    # A state whose eigenvectors have no factor (flag 1 and the placeholder):
    # restored, it refuses every derivative that needs the factor.
    n = 2
    _, _, c = native.eig(np.diag([1, 2j]))
    flag = 8 + 24 * n + 16 * n * n + 8
    placeholder = struct.pack("<" + "dd" * n * n, *[1.0 if (i % (n + 1) == 0 and p == 0) else 0.0
                                                     for i in range(n * n) for p in range(2)])
    placeholder += struct.pack(f"<{n}Q{2 * n}d", *range(n), *([1.0] * 2 * n))
    state = np.frombuffer(c._state().tobytes()[:flag] + b"\x01" + placeholder, dtype=np.uint8)
    r = native.EigContext._from_state(state)
    assert np.array_equal(r._state(), state)
    for call in (lambda: r.pushforward(np.eye(2)), lambda: r.pullback([1, 2], np.zeros((2, 2)))):
        with pytest.raises(ValueError, match="^singular linear system$"):
            call()
    assert np.array_equal(r.pullback([5, 5], np.zeros((2, 2))), 5 * np.eye(2))


def test_svdvals_refusals(native):
    _, c = native.svdvals(np.diag([2, 2]).astype(complex))
    with pytest.raises(ValueError, match="^individual repeated singular values have no pushforward$"):
        c.pushforward(np.eye(2))
    assert np.allclose(c.pullback([1, 1]), c.pullback([1, 1]))
    u_vh = c.pullback([1, 1])
    assert np.allclose(u_vh @ u_vh.conj().T, np.eye(2), atol=1e-15)
    with pytest.raises(ValueError, match="^repeated singular values require equal cotangent weights$"):
        c.pullback([1, 0])
    _, c = native.svdvals(np.array([[1, 0], [0, 0]], complex))
    with pytest.raises(ValueError, match="^singular values at zero or below numerical resolution have no pushforward$"):
        c.pushforward(np.eye(2))
    assert np.allclose(np.abs(c.pullback([1, 0])), [[1, 0], [0, 0]], atol=1e-15)
    c.pullback([1, 1e-20])
    with pytest.raises(ValueError, match="^nonzero singular-value weight at zero or below numerical resolution is not supported$"):
        c.pullback([0, 1])
    _, c = native.svdvals(np.zeros((2, 3), complex))
    assert not np.any(c.pullback([0, 0]))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2,\)$"):
        c.pullback(np.zeros((2, 1)))
    _, c = native.svdvals(np.ones((3, 2), complex))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3, 2\]$"):
        c.pushforward(np.ones((2, 3)))


def test_derivative_shape_errors(native):
    rng = np.random.default_rng(3)
    a = crandn(rng, 3, 3)
    _, _, c = native.eig(a)
    _, cs = native.eigvals(a)
    _, cx = native.solve(a, crandn(rng, 3, 2))
    cases = [
        (lambda: c.pushforward(np.ones((3, 2))), r"tangent must be finite with shape \[3, 3\]"),
        (lambda: c.pullback(np.ones(2), np.ones((3, 3))), r"cotangent must be finite with shape \(3,\)"),
        (lambda: c.pullback(np.ones(3), np.ones((3, 2))), r"cotangent must be finite with shape \(3, 3\)"),
        (lambda: c.pullback(np.ones(3), np.full((3, 3), np.inf)), r"cotangent must be finite with shape \(3, 3\)"),
        (lambda: cs.pullback(None), r"cotangent must be finite with shape \(3,\)"),
        (lambda: cx.pushforward(np.ones((3, 3)), np.ones((3, 3))), r"tangent must be finite with shape \[3, 2\]"),
        (lambda: cx.pushforward(np.ones((3, 2)), np.ones((3, 3))), r"tangent must be finite with shape \[3, 3\]"),
        (lambda: cx.pullback(np.ones((3, 2, 1))), r"cotangent must be finite with shape \(3, 2\)"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match="(?m)^" + text + "$"):
            call()
    # Nested lists and real arrays are tangents too.
    assert np.array_equal(c.pushforward(np.eye(3).tolist())[0], c.pushforward(np.eye(3, dtype=complex))[0])


# ---- threads ------------------------------------------------------------------


def test_results_do_not_depend_on_the_thread_count(native):
    rng = np.random.default_rng(9)
    n = 1100  # large enough for split factorizations, solves and products
    a, b = crandn(rng, n, n), crandn(rng, n, 300)
    da, db, w = crandn(rng, n, n), crandn(rng, n, 300), crandn(rng, n, 300)
    small = crandn(rng, 150, 150)

    # Orders with and without a narrower last block column, below and above
    # the switch to wider block steps, and a right-hand side whose columns
    # start below row 0 (solved on part of the triangle).
    others = [(crandn(rng, m, m), crandn(rng, m, 40)) for m in (130, 500, 700)]
    lower = np.tril(crandn(rng, 600, 600), -100)

    def run():
        x, cx = native.solve(a, b)
        out = [x, cx.pushforward(da, db), *cx.pullback(w), cx._state()]
        out += [native.solve(p, q)[0] for p, q in others]
        out.append(native.solve(others[2][0][:600, :600], lower)[0])
        ev, vv, ce = native.eig(small)
        out += [ev, vv, *ce.pushforward(small.T), ce.pullback(ev, vv), ce._state()]
        s, cs = native.svdvals(small)
        out += [s, cs.pushforward(small.T), cs.pullback(s)]
        return out

    try:
        results = []
        for t in (1, 3, 8):
            native.set_num_threads(t)
            results.append(run())
    finally:
        native.set_num_threads(None)
    for other in results[1:]:
        for p, q in zip(results[0], other):
            assert np.array_equal(p, q)


def ends_isolated(rng, n, grade):
    """A random operator whose first column and last row vanish off the
    diagonal (balancing isolates both eigenvalues), with rows and columns
    graded by powers of two up to 2^grade: its eigenvalues are those of the
    ungraded operator, returned with it."""
    a = crandn(rng, n, n)
    a[1:, 0] = 0
    a[-1, :-1] = 0
    d = 2.0 ** rng.integers(-grade, grade + 1, n)
    return a * d[:, None] / d[None, :], a, d


# Below and above the order where the reduction to Hessenberg form goes by
# blocks, a last tile narrower than the others, and balancing that isolates
# eigenvalues at both ends and rescales the rest.
EIG_BLOCK_CASES = [(129, 0), (200, 0), (333, 0), (300, 3)]


@pytest.mark.parametrize("n, grade", EIG_BLOCK_CASES)
def test_blocked_eig_on_any_thread_count(native, n, grade):
    rng = np.random.default_rng(n + grade)
    a, plain, d = ends_isolated(rng, n, grade)
    da = crandn(rng, n, n)
    try:
        results = []
        for t in (1, 3, 8):
            native.set_num_threads(t)
            w, v, c = native.eig(a)
            results.append([w, v, *c.pushforward(da)])
    finally:
        native.set_num_threads(None)
    for other in results[1:]:
        for p, q in zip(results[0], other):
            assert np.array_equal(p, q)
    w, v = results[0][:2]
    wref = np.linalg.eigvals(plain)
    scale = np.abs(plain).max()
    assert np.abs(w - wref[match_pairs(w, wref)]).max() <= 1e-12 * n * scale
    # The eigenvectors of the ungraded operator, each of unit norm.
    u = v / d[:, None]
    u /= np.linalg.norm(u, axis=0)
    assert np.abs(plain @ u - u * w).max() <= 1e-13 * n * scale


def test_eigenvectors_of_fast_growth_on_any_thread_count(native):
    # Close eigenvalues under a unit superdiagonal: the back substitution for
    # the later eigenvectors grows beyond 1e150 before its scaling.
    n = 200
    rng = np.random.default_rng(3)
    a = np.diag(2.1e-3 * np.arange(n) * (1 + 0.5j)) + np.diag(np.ones(n - 1), 1)
    a[np.triu_indices(n, 2)] = 0.1 * rng.standard_normal(n * (n - 1) // 2 - (n - 1))
    try:
        results = []
        for t in (1, 3, 8):
            native.set_num_threads(t)
            results.append(native.eig(a)[:2])
    finally:
        native.set_num_threads(None)
    for other in results[1:]:
        for p, q in zip(results[0], other):
            assert np.array_equal(p, q)
    w, v = results[0]
    assert np.array_equal(np.sort_complex(w), np.sort_complex(np.diag(a)))
    assert np.allclose(np.linalg.norm(v, axis=0), 1, rtol=0, atol=1e-14)
    assert np.abs(a @ v - v * w).max() <= 1e-14 * n


# ---- saved states ---------------------------------------------------------------


def contexts(native):
    rng = np.random.default_rng(11)
    a = crandn(rng, 4, 4)
    yield native.SolveContext, native.solve(a, crandn(rng, 4, 2))[1], (4, 2)
    yield native.EigContext, native.eig(a)[2], (4,)
    yield native.EigvalsContext, native.eigvals(a)[1], (4,)
    yield native.SvdvalsContext, native.svdvals(crandn(rng, 5, 3))[1], (5, 3)
    # A scaled factor.
    yield native.SolveContext, native.solve(np.diag([1, 1e-3, 1e4]).astype(complex) + 1e-6, np.ones((3, 1), complex))[1], (3, 1)


def probe_derivatives(cls, ctx, sizes):
    rng = np.random.default_rng(2)
    if cls is native_cls(cls, "SolveContext"):
        n, k = sizes
        return [ctx.pushforward(np.ones((n, n)), np.ones((n, k))), *ctx.pullback(np.ones((n, k)))]
    if cls.__name__ == "SvdvalsContext":
        return [ctx.pushforward(np.ones(sizes)), ctx.pullback(np.arange(min(sizes), 0, -1.0))]
    n = sizes[0]
    t = crandn(rng, n, n)
    if cls.__name__ == "EigContext":
        return [*ctx.pushforward(t), ctx.pullback(np.ones(n), t)]
    return [ctx.pushforward(t), ctx.pullback(np.arange(n))]


def native_cls(cls, name):
    return cls if cls.__name__ == name else None


def test_state_round_trip(native):
    for cls, ctx, sizes in contexts(native):
        state = ctx._state()
        assert state.dtype == np.uint8 and state.ndim == 1 and state.flags.writeable
        assert len(state) == cls._state_spec(*sizes)
        back = cls._from_state(state)
        assert np.array_equal(back._state(), state)
        for p, q in zip(probe_derivatives(cls, ctx, sizes), probe_derivatives(cls, back, sizes)):
            assert np.array_equal(p, q)
        for bad in (state[:-1], np.concatenate([state, [0]]).astype(np.uint8), state[:0]):
            with pytest.raises(ValueError, match=f"^{INVALID}$"):
                cls._from_state(bad)
        with pytest.raises(TypeError, match="not contiguous or is misaligned"):
            cls._from_state(np.repeat(state, 2)[::2])
        for wrong in (state.astype(np.float64), list(state), state.reshape(1, -1)):
            with pytest.raises(TypeError):
                cls._from_state(wrong)
    # Either eigensystem class reads the other's state.
    _, _, c = native.eig(np.diag([1, 2j]))
    r = native.EigvalsContext._from_state(c._state())
    assert np.array_equal(r._state(), c._state())


def patched(state, offset, fmt, value):
    s = bytearray(state.tobytes())
    struct.pack_into("<" + fmt, s, offset, *(value if isinstance(value, tuple) else (value,)))
    return np.frombuffer(bytes(s), dtype=np.uint8)


def test_corrupt_states_are_refused(native):
    rng = np.random.default_rng(13)
    n, k = 3, 2
    _, cx = native.solve(crandn(rng, n, n), crandn(rng, n, k))
    sx = cx._state()
    lu, fwd, rs, cs, sol = 16, 16 + 16 * n * n, 16 + 16 * n * n + 8 * n, 16 + 16 * n * n + 16 * n, 16 + 16 * n * n + 24 * n
    _, _, ce = native.eig(crandn(rng, n, n))
    se = ce._state()
    anchors, scale = 8 + 16 * n + 16 * n * n, 8 + 24 * n + 16 * n * n
    flag = scale + 8
    _, cv = native.svdvals(crandn(rng, 4, 2))
    sv = cv._state()
    values = 16 + 16 * 4 * 2 + 16 * 2 * 2
    cases = [
        (native.SolveContext, sx, lu, "d", np.nan),           # a factor entry
        (native.SolveContext, sx, lu + 8, "d", np.inf),
        (native.SolveContext, sx, lu, "dd", (0.0, -0.0)),     # U(0, 0) = 0 ...
        (native.SolveContext, sx, fwd, "Q", 1),               # ... a repeated index
        (native.SolveContext, sx, fwd, "Q", n),               # an index out of range
        (native.SolveContext, sx, rs, "d", 0.0),              # scales: zero, negative, -0.0, inf
        (native.SolveContext, sx, rs, "d", -1.0),
        (native.SolveContext, sx, cs, "d", -0.0),
        (native.SolveContext, sx, cs, "d", np.inf),
        (native.SolveContext, sx, sol, "d", np.nan),          # the solution
        (native.SolveContext, sx, 8, "Q", k + 1),             # dimensions that disagree with the length
        (native.SolveContext, sx, 0, "Q", 2 ** 31),
        (native.EigContext, se, 8, "d", np.nan),              # an eigenvalue
        (native.EigContext, se, 8 + 16 * n, "d", np.inf),     # an eigenvector entry
        (native.EigContext, se, anchors, "Q", n),             # an anchor
        (native.EigContext, se, scale, "d", 0.0),
        (native.EigContext, se, scale, "d", -2.0),
        (native.EigContext, se, flag, "B", 2),
        (native.EigContext, se, flag + 1, "dd", (0.0, 0.0)),  # the factor's U(0, 0)
        (native.SvdvalsContext, sv, values, "d", -1e-300),
        (native.SvdvalsContext, sv, values, "d", np.nan),
        (native.SvdvalsContext, sv, values + 8, "d", 1e300),  # increasing
        (native.SvdvalsContext, sv, 16, "d", np.nan),         # U
    ]
    for cls, state, offset, fmt, value in cases:
        with pytest.raises(ValueError, match=f"^{INVALID}$"):
            cls._from_state(patched(state, offset, fmt, value))
    # -0.0 is a singular value; scales of exactly 1.0 read as unscaled.
    native.SvdvalsContext._from_state(patched(patched(sv, values + 8, "d", -0.0), values, "d", 0.0))


def test_state_spec(native):
    assert native.SolveContext._state_spec(1, 1) == 72
    assert native.EigContext._state_spec(1) == 97
    assert native.EigvalsContext._state_spec(2) == 32 * 4 + 96 + 17
    assert native.SvdvalsContext._state_spec(3, 2) == 192
    for call in (lambda: native.SolveContext._state_spec(2, 0), lambda: native.SolveContext._state_spec(0, 2),
                 lambda: native.SvdvalsContext._state_spec(0, 5), lambda: native.EigContext._state_spec(0),
                 lambda: native.SolveContext._state_spec(2 ** 31, 2 ** 31),
                 lambda: native.EigContext._state_spec(2 ** 32)):
        with pytest.raises(ValueError, match=f"^{INVALID}$"):
            call()
    with pytest.raises(OverflowError):
        native.EigContext._state_spec(-1)
    with pytest.raises(TypeError):
        native.SvdvalsContext._state_spec("3", 2)


def test_non_finite_derivatives_are_singular(native):
    # A restored factor with a tiny pivot: both derivative solves overflow.
    state = np.frombuffer(struct.pack("<QQddQdddd", 1, 1, 1e-308, 0.0, 0, 1.0, 1.0, 1.0, 0.0), dtype=np.uint8)
    c = native.SolveContext._from_state(state)
    with pytest.raises(ValueError, match="^singular linear system$"):
        c.pullback([[1e10]])
    with pytest.raises(ValueError, match="^singular linear system$"):
        c.pushforward([[0]], [[1e10]])
    assert c.pullback([[1e-10]])[1][0, 0] == pytest.approx(1e298)
