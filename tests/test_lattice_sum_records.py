"""Recorded lattice sums: values equal to the gufuncs', the pushforward in k,
kpar, a, r and eta against finite differences, the adjoint identity, the
cotangents of broadcast arguments summed back, and the input checks."""
import zlib

import numpy as np
import pytest

from derivcheck import assert_adjoint, assert_close, directional, random_tangents, reduce_to

A2 = np.array([[1.0, 0.0], [0.5, 0.8]])
A3 = np.array([[1.0, 0.0, 0.0], [0.2, 1.1, 0.0], [0.0, 0.3, 0.9]])


def flat(x, full_shape, core_ndim):
    """The batch form of an input: one entry when it holds a single core
    value, else its broadcast to every element of the output."""
    x = np.asarray(x)
    core = tuple(full_shape[len(full_shape) - core_ndim:])
    if x.size == int(np.prod(core)):
        return x.reshape((1,) + core)
    return np.broadcast_to(x, full_shape).reshape((-1,) + core)


class Case:
    def __init__(self, spherical, dim, modes, part, shells, shape, k, kpar, a, r, eta):
        self.spherical, self.dim, self.modes, self.part, self.shells = spherical, dim, modes, part, shells
        self.shape = tuple(shape)
        self.xs = [np.asarray(v) for v in (k, kpar, a, r, eta)]
        self.w = 3 if spherical else 2

    def args(self, xs, shapes=None):
        shapes = [x.shape for x in xs] if shapes is None else shapes
        s, d, w = self.shape, self.dim, self.w
        full = [s, s + (d,), s + (d, d), s + (w,), s]
        cores = [0, 1, 2, 1, 0]
        k, kpar, a, r, eta = (flat(x, f, c) for x, f, c in zip(xs, full, cores))
        return (self.spherical, d, self.modes, k.astype(complex), kpar.astype(float), a.astype(float),
                r.astype(float), eta.astype(complex), self.part, self.shells, list(s), [list(sh) for sh in shapes])

    def record(self, native, xs=None, shapes=None):
        return native.lattice_sum_record(*self.args(self.xs if xs is None else xs, shapes))


CASES = {
    # whole sum on a 2D lattice; k broadcast over the last axis, one Bloch
    # vector, a stack of three cells, a shift per element, the automatic split
    "sw2d sum": Case(True, 2, [(2, 1)], 0, [], (2, 3), [[3.1 + 0.02j], [2.9 + 0.02j]], [0.2, 0.1],
                     A2 + 0.05 * np.arange(3)[:, None, None], 0.1 + 0.05 * np.arange(18).reshape(2, 3, 3) % 0.3,
                     0.0),
    # real-space part of a cylindrical chain with a split per element
    "cw1d real": Case(False, 1, [(0, 2), (9, -1), (0, 0), (0, 1)], 1, [], (4,), 4.4 + 0.02j, [[0.3]], [[[1.0]]],
                      [[0.1, 0.2]], [0.8, 0.9, 1.0, 1.1]),
    # reciprocal-space part on a 3D lattice, three modes
    "sw3d reciprocal": Case(True, 3, [(1, 0), (2, -1), (3, 2)], 2, [], (3,), 2.5 + 0.05j, [0.3, 0.2, 0.1], A3,
                            [0.1, 0.2, 0.3], 1.2),
    # direct shells of a spherical chain in an absorbing medium
    "sw1d shells": Case(True, 1, [(2, 1)], 3, [0, 1, 2], (3,), 4 + 1j, [0.3], [[1.0]], [0.1, 0.2, 0.3], 0.0),
    # cylindrical 2D whole sum
    "cw2d sum": Case(False, 2, [(0, 1)], 0, [], (2,), [3.1 + 0.02j, 3.3 + 0.02j], [0.2, 0.1], A2, [0.1, 0.2], 0.0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_pushforward_and_adjoint(native, name):
    c = CASES[name]
    # str hashes change with every interpreter (PYTHONHASHSEED): a fixed seed per case.
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    values, ctx = c.record(native)
    assert values.shape == c.shape and type(ctx).__name__ == "LatticeSumContext"
    f = lambda xs: c.record(native, xs, [x.shape for x in c.xs])[0]  # noqa: E731
    # Small steps keep Im(k) >= 0; real steps of a real split keep it real,
    # and a split the sum does not depend on (eta = 0: the automatic one) is
    # not stepped.
    ts = [0.3 * t for t in random_tangents(rng, c.xs, real=[False, True, True, True, True])]
    if c.part in (0, 3):
        ts[4] = np.zeros_like(ts[4])
    jt = ctx.pushforward(*ts)
    # Richardson steps of 1e-3 against values exact to about 1e-13.
    assert_close(jt, directional(f, c.xs, ts, method="richardson"), rtol=1e-8, what=name)
    w = rng.standard_normal(c.shape) + 1j * rng.standard_normal(c.shape)
    grads = ctx.pullback(w)
    assert [g.shape for g in grads] == [x.shape for x in c.xs]
    assert [g.dtype for g in grads] == [np.complex128, np.float64, np.float64, np.float64, np.complex128]
    assert_adjoint(w, jt, ts, grads, rtol=1e-12)
    # Each input separately, so no input's derivative hides behind another's.
    for i in range(5):
        only = [t if j == i else np.zeros_like(t) for j, t in enumerate(ts)]
        assert_close(ctx.pushforward(*only), directional(f, c.xs, only, method="richardson"), rtol=1e-8,
                     atol=1e-9 * max(1, np.abs(jt).max()), what=f"{name} input {i}")
    # Only the real-space and reciprocal-space parts depend on the split.
    if c.part in (0, 3):
        assert not grads[4].any()


def test_broadcast_cotangents_are_sums(native):
    c = CASES["sw2d sum"]
    shapes = [x.shape for x in c.xs]
    s = c.shape
    full = [s, s + (2,), s + (2, 2), s + (3,), s]
    wide = [np.broadcast_to(x, f).copy() for x, f in zip(c.xs, full)]
    values, ctx = c.record(native)
    values_full, ctx_full = c.record(native, wide)
    assert np.array_equal(values, values_full)
    w = np.array([[1 + 2j, -0.5j, 0.3], [2.0, 0.0, -1 + 1j]])
    for g, g_full, shape in zip(ctx.pullback(w), ctx_full.pullback(w), shapes):
        assert_close(g, reduce_to(g_full, shape), rtol=1e-14)
    # A tangent of a broadcast input equals the same tangent broadcast.
    ts = random_tangents(np.random.default_rng(2), c.xs, real=[False, True, True, True, False])
    ts_full = [np.broadcast_to(t, f).copy() for t, f in zip(ts, full)]
    assert_close(ctx.pushforward(*ts), ctx_full.pushforward(*ts_full), rtol=1e-14)


def test_values_equal_the_gufuncs(native):
    c = CASES["sw2d sum"]
    values, _ = c.record(native)
    k, kpar, a, r, eta = c.xs
    assert np.array_equal(values, native.lsumsw2d_shift(2, 1, k, kpar, a, r, eta))
    c = CASES["sw1d shells"]
    values, _ = c.record(native)
    assert np.array_equal(values, native.dsumsw1d_shift(2, 1, 4 + 1j, 0.3, 1.0, [0.1, 0.2, 0.3], [0, 1, 2]))
    c = CASES["cw1d real"]
    values, _ = c.record(native)
    assert np.array_equal(values, native.realsumcw1d_shift([2, -1, 0, 1], c.xs[0], 0.3, 1.0, [0.1, 0.2], c.xs[4]))


def test_context_rebuilds_and_defers_element_errors(native):
    c = CASES["sw3d reciprocal"]
    _, ctx = c.record(native)
    again = native.lattice_sum_context(*c.args(c.xs))
    ts = random_tangents(np.random.default_rng(4), c.xs, real=[False, True, True, True, False])
    assert np.array_equal(again.pushforward(*ts), ctx.pushforward(*ts))
    args = list(c.args(c.xs))
    args[2] = [(200, 0)] * 3
    with pytest.raises(ValueError, match="^invalid lattice wave degree or dimension$"):
        native.lattice_sum_record(*args)
    bad = native.lattice_sum_context(*args)
    zero = [g for g in bad.pullback(np.zeros(3))]  # nothing evaluated
    assert all(not g.any() for g in zero)
    with pytest.raises(ValueError, match="^invalid lattice wave degree or dimension$"):
        bad.pushforward(*ts)


def base_args():
    return dict(spherical=True, dim=2, modes=[(1, 0)], k=np.array([3.1 + 0j]), kpar=np.array([[0.2, 0.1]]),
                a=A2[None].copy(), r=np.array([[0.1, 0.2, 0.0]]), eta=np.array([0j]), part=0, shells=[],
                shape=[], argument_shapes=[[], [2], [2, 2], [3], []])


@pytest.mark.parametrize("change, exc, message", [
    (dict(dim=3, spherical=False, r=np.zeros((1, 2))), ValueError, "invalid lattice dimensions or sum component"),
    (dict(spherical=False), ValueError, "invalid lattice dimensions or sum component"),  # r has 3 columns
    (dict(dim=0), ValueError, "invalid lattice dimensions or sum component"),
    (dict(part=4), ValueError, "invalid lattice dimensions or sum component"),
    (dict(part=256), OverflowError, "out of range integral type conversion attempted"),
    (dict(argument_shapes=[[3], [2], [2, 2], [3], []]), ValueError, "argument shapes must broadcast to output"),
    (dict(argument_shapes=[[], [2, 1], [2, 2], [3], []]), ValueError, "argument shapes must broadcast to output"),
    (dict(argument_shapes=[[2**40, 2**40, 0], [2], [2, 2], [3], []]), ValueError, "broadcast shape is too large"),
    (dict(kpar=np.zeros((2, 2)), a=np.stack([A2] * 4)), ValueError, "geometry batch lengths must agree"),
    (dict(a=np.array([[[1.0, 0.0], [2.0, 0.0]]]), modes=[(1, 5)]), ValueError,
     "lattice vectors must be independent"),
    (dict(k=np.array([3.1, 3.2, 3.3 + 0j]), shape=[2]), ValueError, "output shape must match broadcast inputs"),
    (dict(k=np.array([3.1, 3.2, 3.3 + 0j]), eta=np.array([1, 2 + 0j]), shape=[3]), ValueError,
     "arrays must have equal lengths or scalar inputs"),
    (dict(part=1, eta=np.array([-0.0 + 0j])), ValueError, "component adjoints require an explicit nonzero Ewald split"),
    (dict(part=3, shape=[]), ValueError, "output shape must match broadcast inputs"),  # no shells
    (dict(k=[3.1 + 0j]), TypeError, None),
    (dict(k=np.array([3.1])), TypeError, None),
    (dict(modes=[[1, 0]]), TypeError, None),
    (dict(modes=[(1, 0, 0)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (dict(modes="ab"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(argument_shapes=[[]] * 4), ValueError, "expected a sequence of length 5 (got 4)"),
])
def test_record_input_errors(native, change, exc, message):
    args = base_args()
    args.update(change)
    for f in (native.lattice_sum_record, native.lattice_sum_context):
        with pytest.raises(exc) as info:
            f(**args)
        if message is not None:
            assert info.value.args == (message,)


def test_record_shapes_and_cylindrical_pairs(native):
    args = base_args()
    v, ctx = native.lattice_sum_record(**args)
    assert v.shape == () and v.dtype == np.complex128
    assert v == native.lsumsw2d_shift(1, 0, 3.1, [0.2, 0.1], A2, [0.1, 0.2, 0.0], 0)
    # Shells [0, 1, 2]: three values; none with an empty shape.
    args.update(part=3, shells=[0, 1, 2], shape=[3])
    v, ctx = native.lattice_sum_record(**args)
    assert v.shape == (3,)
    args.update(shells=[], shape=[0])
    v, ctx = native.lattice_sum_record(**args)
    assert v.shape == (0,) and ctx.pushforward(0j, np.zeros(2), np.zeros((2, 2)), np.zeros(3), 0j).shape == (0,)
    g = ctx.pullback(np.zeros(0))
    assert [x.shape for x in g] == [(), (2,), (2, 2), (3,), ()] and not any(x.any() for x in g)
    # Only the order of a cylindrical pair counts.
    cyl = dict(base_args(), spherical=False, r=np.array([[0.1, 0.2]]), argument_shapes=[[], [2], [2, 2], [2], []])
    a = native.lattice_sum_record(**dict(cyl, modes=[(5, 2)]))[0]
    assert a == native.lattice_sum_record(**dict(cyl, modes=[(0, 2)]))[0]


def test_derivative_argument_errors(native):
    args = base_args()
    args.update(k=np.array([3.1, 3.2, 3.3 + 0j]), shape=[3], argument_shapes=[[3], [2], [2, 2], [3], []])
    _, ctx = native.lattice_sum_record(**args)
    ok = dict(k=np.zeros(3), kpar=np.zeros(2), a=np.zeros((2, 2)), r=np.zeros(3), eta=0j)
    assert ctx.pushforward(**dict(ok, kpar=np.array([1.0, 2.0 + 0j]))).shape == (3,)
    for change, message in [
        (dict(k=1.0), "tangent must be finite with shape [3]"),
        (dict(a=np.zeros((2, 2, 1))), "tangent must be finite with shape [2, 2]"),
        (dict(r=np.array([0.0, np.nan, 0.0])), "tangent must be finite with shape [3]"),
        (dict(eta=np.nan), "tangent must be finite with shape []"),
        (dict(kpar=np.array([1.0, 1j])), "tangent of a real input must be real"),
    ]:
        with pytest.raises(ValueError) as info:
            ctx.pushforward(**dict(ok, **change))
        assert info.value.args == (message,)
    for w, message in [(np.zeros(2), "cotangent must be finite with shape (3,)"),
                       (np.array([0, np.inf, 0]), "cotangent must be finite with shape (3,)")]:
        with pytest.raises(ValueError) as info:
            ctx.pullback(w)
        assert info.value.args == (message,)
    _, scalar = native.lattice_sum_record(**base_args())
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(\)$"):
        scalar.pullback(np.zeros(1))
    assert not hasattr(scalar, "_state") and type(scalar).__doc__ is None
    assert type(scalar).pushforward.__doc__ == "pushforward($self, k, kpar, a, r, eta)\n--\n\n" or \
        type(scalar).pushforward.__text_signature__ == "($self, k, kpar, a, r, eta)"
