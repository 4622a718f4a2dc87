"""Shapes of the broadcast family: the shape checks, tangents and cotangents
with their texts, the reduction of gradients against NumPy, the tangent of a
real input, and a broadcast context of the probe module checked by finite
differences and the adjoint identity."""
import numpy as np
import pytest

from derivcheck import assert_adjoint, assert_close, directional, random_array, reduce_to

BIG = 2**40


@pytest.mark.parametrize("output, arguments, text", [
    ((), [()], None),
    ((), [(1,)], "argument shapes must broadcast to output"),
    ((4, 2, 3), [(1, 3), (2, 3), (3,), ()], None),
    ((3, 1), [(3,)], "argument shapes must broadcast to output"),
    ((0,), [(1,)], None),
    ((0,), [(0,)], None),
    ((1,), [(0,)], "argument shapes must broadcast to output"),
    ((2**32, 2**32), [()], "broadcast shape is too large"),
    ((0, BIG, BIG), [()], None),
    ((BIG, BIG, 0), [()], "broadcast shape is too large"),
    # Every count is formed before any test: the overflow of a later shape wins.
    ((3,), [(4,), (BIG, BIG, 0)], "broadcast shape is too large"),
])
def test_check_argument_shapes(probe, output, arguments, text):
    if text is None:
        probe.check_argument_shapes(output, arguments)
    else:
        with pytest.raises(ValueError, match=f"^{text}$"):
            probe.check_argument_shapes(output, arguments)


@pytest.mark.parametrize("output, lengths, ok", [
    ((5,), (5, 1), True), ((1, 5), (5, 1), True), ((0,), (5, 0), True), ((2, 0), (5, 0), True),
    ((5,), (5, 0), False), ((), (1, 1), True), ((4,), (3, 4), True), ((12,), (12, 1), True),
    ((3, 4), (12, 12), True), ((2, 1, 6), (12,), True), ((13,), (12,), False),
])
def test_check_output_shape(probe, output, lengths, ok):
    if ok:
        probe.check_output_shape(output, lengths)
    else:
        with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
            probe.check_output_shape(output, lengths)
    with pytest.raises(ValueError, match="^broadcast shape is too large$"):
        probe.check_output_shape((2**32, 2**32), lengths)


@pytest.mark.parametrize("output, argument", [
    ((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 3), (2, 1)), ((2, 3), ()), ((2, 3), (1, 1)), ((3, 1), (3,)),
    ((0, 3), (1, 3)), ((0, 3), (0, 3)), ((4,), (1,)), ((2, 3, 4), (3, 1)), ((2, 1, 4), (1, 1, 4)),
])
@pytest.mark.parametrize("dtype", [complex, float])
def test_reduction_against_numpy(probe, output, argument, dtype):
    rng = np.random.default_rng(7)
    g = random_array(rng, output, complex_=dtype is complex).astype(dtype)
    got = probe.reduce_gradient(g.ravel(), output, argument)
    assert got.shape == argument and got.dtype == np.dtype(dtype)
    want = g.reshape(argument) if g.size == np.prod(argument) else reduce_to(g, argument)
    assert_close(got, want, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("length, output, argument, text", [
    (7, (2, 3), (3,), "ShapeError/IncompatibleShape: incompatible shapes"),
    (5, (2, 3), (3,), "ShapeError/OutOfBounds: out of bounds indexing"),
    (4, (4,), (2, 1, 1), "ShapeError/IncompatibleShape: incompatible shapes"),  # argument of higher rank
])
def test_reduction_of_a_gradient_that_does_not_fit(probe, length, output, argument, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        probe.reduce_gradient(np.ones(length, complex), output, argument)


def test_split_tangents(probe):
    t3 = np.array([1.0, 2.0, 3.0])
    # An argument of shape (3,) under output (4, 3): its values repeated in each row.
    (a,) = probe.split_tangents(t3, arguments=[(3,)], output=(4, 3))
    assert np.array_equal(a, np.tile(t3, 4).astype(complex))
    (b,) = probe.split_tangents(np.arange(4.0).reshape(4, 1), arguments=[(4, 1)], output=(4, 3))
    assert np.array_equal(b, np.repeat(np.arange(4.0), 3))
    # One-element arguments keep one value; every tangent comes back complex.
    got = probe.split_tangents(2.0, [5j], np.ones((1, 1)), arguments=[(), (1,), (1, 1)], output=(4, 3))
    assert [g.tolist() for g in got] == [[2 + 0j], [5j], [1 + 0j]]
    # Non-contiguous and negatively strided tangents give the logical values.
    m = np.arange(12.0).reshape(3, 4)
    (c,) = probe.split_tangents(m.T[::-1], arguments=[(4, 3)], output=(4, 3))
    assert np.array_equal(c, m.T[::-1].ravel())


@pytest.mark.parametrize("tangents, arguments, output, exc, text, note", [
    ((1.0,), [(), ()], (), ValueError, "expected 2 argument tangents", None),
    ((np.ones((4, 3)),), [(3,)], (4, 3), ValueError, "tangent must be finite with shape [3]",
     "'tangents' has shape (4, 3): wanted (3,)"),
    ((np.ones(3), np.array([np.nan])), [(3,), (1,)], (3,), ValueError, "tangent must be finite with shape [1]",
     "'tangents' item 0 is (nan+0j): wanted finite numbers"),
    ((np.array(1j * np.inf),), [()], (), ValueError, "tangent must be finite with shape []",
     "'tangents' is (nan+infj): wanted a finite number"),
    ((np.ones(2),), [(2,)], (3,), ValueError, "tangent shape must broadcast to output", None),
    ((np.ones((2, 3)), np.ones(4)), [(2, 3), (5,)], (2, 3), ValueError, "tangent must be finite with shape [5]",
     "'tangents' has shape (4,): wanted (5,)"),
    ((None,), [()], (), ValueError, "tangent must be finite with shape []",  # NumPy reads None as NaN
     "'tangents' is (nan+nanj): wanted a finite number"),
    ((object(),), [()], (), TypeError, None, None),
])
def test_split_tangent_errors(probe, tangents, arguments, output, exc, text, note):
    with pytest.raises(exc) as info:
        probe.split_tangents(*tangents, arguments=arguments, output=output)
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == (note and [note])


@pytest.mark.parametrize("cotangent, output, ok", [
    (np.ones((3, 4)), (3, 4), True), (np.ones((4, 3)), (3, 4), False), (np.ones((3, 4, 1)), (3, 4), False),
    (np.array([1, np.nan]), (2,), False), (np.array([complex(0, np.inf)]), (1,), False), (1.0, (), True),
    (np.ones(5), (5,), True), (np.ones((0, 4)), (0, 4), True), (np.ones(2), (), False),
])
def test_output_cotangent(probe, cotangent, output, ok):
    if ok:
        got = probe.output_cotangent(cotangent, output)
        assert np.array_equal(got, np.asarray(cotangent, complex).ravel())
    else:
        text = "cotangent must be finite with shape " + str(tuple(output))
        with pytest.raises(ValueError) as info:
            probe.output_cotangent(cotangent, output)
        assert str(info.value) == text


def test_output_cotangent_layouts(probe):
    a = np.arange(12.0).reshape(3, 4) + 1j
    for view in (np.asfortranarray(a), a[::-1], a[:, ::-1], np.repeat(a[:1], 3, axis=0)):
        assert np.array_equal(probe.output_cotangent(view, (3, 4)), np.ascontiguousarray(view).ravel())
    assert np.array_equal(probe.output_cotangent(np.broadcast_to(a[0], (3, 4)), (3, 4)), np.tile(a[0], 3))
    with pytest.raises(TypeError) as info:
        probe.output_cotangent(object(), (1,))
    assert info.value.__notes__ == ["while processing 'cotangent'"]


def test_tangent_of_a_real_input(probe):
    t = np.arange(6.0).reshape(2, 3)[:, ::2]
    assert probe.real_tangent(t) is t  # float64: used as it is, any strides
    nan = np.array([np.nan, np.inf])
    assert probe.real_tangent(nan) is nan  # real parts are not checked here
    for obj, want in [(np.float32(1.5), 1.5), (3, 3.0), (2 + 0j, 2.0), ([[1, 2]], [[1.0, 2.0]]),
                      (np.array([1 - 0j, complex(2, -0.0)]), [1.0, 2.0]), (np.zeros(0, complex), np.zeros(0)),
                      (np.arange(3, dtype=np.int32), [0.0, 1.0, 2.0])]:
        got = probe.real_tangent(obj)
        assert got.dtype == np.float64 and np.array_equal(got, want)
    assert probe.real_tangent(1.0).shape == ()
    for bad, place in [(np.array([1 + 1e-300j]), " item 0"), (np.array([complex(1, np.nan)]), " item 0"), (1j, "")]:
        with pytest.raises(ValueError) as info:
            probe.real_tangent(bad)
        assert str(info.value) == "tangent of a real input must be real"
        first = complex(np.ravel(bad)[0])
        assert info.value.__notes__ == ["while processing 'tangent'",
                                        f"'tangent'{place} is {first!r}: wanted a real number"]
    with pytest.raises(ValueError) as info:  # NumPy's own failure, unchanged
        probe.real_tangent("abc")
    assert info.value.__notes__ == ["while processing 'tangent'"]


CASES = [((3, 4), (3, 1), (4,)), ((2, 3), (), (2, 3)), ((5,), (5,), (1,)), ((2, 1, 3), (1, 1, 3), (2, 1, 1))]


@pytest.mark.parametrize("output, xshape, zshape", CASES)
def test_broadcast_context_derivatives(probe, output, xshape, zshape):
    rng = np.random.default_rng(11)
    x = rng.standard_normal(xshape)
    z = random_array(rng, zshape)
    xb, zb = (np.broadcast_to(a, output).ravel() if a.size > 1 else a.ravel() for a in (x, z))
    values, ctx = probe.square_record(xb, zb, output, [xshape, zshape])
    assert_close(values, np.broadcast_to(x * z**2, output), rtol=1e-15)
    f = lambda xs: np.broadcast_to(xs[0] * xs[1] ** 2, output)
    tx, tz = rng.standard_normal(xshape), random_array(rng, zshape)
    jt = ctx.pushforward(tx, tz)
    assert_close(jt, directional(f, [x, z], [tx, tz], method="richardson"), rtol=1e-9)
    assert_close(jt, directional(f, [x, z], [tx, tz], method="holomorphic"), rtol=1e-12)
    w = random_array(rng, output)
    gx, gz = ctx.pullback(w)
    assert gx.shape == xshape and gx.dtype == np.float64 and gz.shape == zshape
    assert_adjoint(w, jt, [tx, tz], (gx, gz), rtol=1e-13)
    assert_close(gz, reduce_to(w * np.conj(2 * x * z), zshape), rtol=1e-14)
    with pytest.raises(ValueError, match=r"(?m)^tangent of a real input must be real$"):
        ctx.pushforward(tx + 1j, tz)
