"""Recorded coordinate transforms: values equal to the front ends', the
pushforward against finite differences and the pullback by the adjoint
identity, the undefined derivatives on the axis and at the origin, derivatives
at the end of the double range, the input checks and the refusal of outputs
that cannot be allocated."""
import re

import numpy as np
import pytest

from derivcheck import assert_adjoint, assert_close, check_record, directional, random_array

KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
DIM = {k: 2 if "pol" in k else 3 for k in KINDS}
UNDEFINED = "^coordinate derivative is undefined at this axis or origin$"


def points_for(kind, shape, rng):
    """Points of the kind's source system, off the axes and the origin."""
    n = int(np.prod(shape[:-1]))
    d = shape[-1]
    src = kind[:3]
    if src == "car":
        p = rng.normal(size=(n, d)) + 0.5
    elif src == "sph":
        p = np.stack([rng.uniform(0.5, 2, n), rng.uniform(0.3, 2.8, n), rng.uniform(-3, 3, n)], -1)
    else:  # cyl, pol
        p = np.stack([rng.uniform(0.5, 2, n), rng.uniform(-3, 3, n), rng.normal(size=n)], -1)[:, :d]
    return p.reshape(shape)


@pytest.mark.parametrize("kind", KINDS)
def test_point_record(native, kind):
    rng = np.random.default_rng(10)
    d = DIM[kind]
    p = points_for(kind, (2, 5, d), rng)
    values, ctx = native.coordinates_record(p, kind)
    assert type(ctx).__name__ == "CoordinatesContext"
    np.testing.assert_array_equal(values, getattr(native, kind)(p))
    f = lambda xs: native.coordinates_record(xs[0], kind)[0]  # noqa: E731
    check_record(f, [p], ctx.pushforward, ctx.pullback, rng, method="richardson", rtol=1e-9)
    rebuilt = native.coordinates_context(p, kind)
    t = rng.normal(size=p.shape)
    np.testing.assert_array_equal(rebuilt.pushforward(t), ctx.pushforward(t))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("layout", ["full", "one vector", "one point"])
def test_vector_record(native, kind, layout):
    rng = np.random.default_rng(11)
    d = DIM[kind]
    shape = [4, 3, d]
    vshape = [d] if layout == "one vector" else shape
    pshape = [1, 1, d] if layout == "one point" else shape
    v = random_array(rng, vshape)
    p = points_for(kind, tuple(pshape), rng)

    def f(xs):
        return native.vector_coordinates_record(xs[0].astype(complex).ravel(), xs[1].ravel(), kind, shape,
                                                [vshape, pshape])[0]

    values, ctx = f([v, p]), native.vector_coordinates_record(v.ravel(), p.ravel(), kind, shape, [vshape, pshape])[1]
    assert type(ctx).__name__ == "VectorCoordinatesContext" and values.shape == tuple(shape)
    np.testing.assert_array_equal(values, getattr(native, "v" + kind)(v, p))
    ts = check_record(f, [v, p], ctx.pushforward, ctx.pullback, rng, method="richardson", rtol=1e-9)
    gv, gp = ctx.pullback(np.ones(shape, complex))
    assert gv.shape == tuple(vshape) and gv.dtype == np.complex128
    assert gp.shape == tuple(pshape) and gp.dtype == np.float64
    rebuilt = native.vector_coordinates_context(v.ravel(), p.ravel(), kind, shape, [vshape, pshape])
    np.testing.assert_array_equal(rebuilt.pushforward(*ts), ctx.pushforward(*ts))


def test_single_vector_cotangent_is_the_sum_over_outputs(native):
    rng = np.random.default_rng(12)
    v = np.array([1.0, 2.0, 3.0j])
    p = points_for("car2cyl", (10, 3), rng)
    values, ctx = native.vector_coordinates_record(v, p.ravel(), "car2cyl", [10, 3], [[3], [10, 3]])
    assert values.shape == (10, 3)
    w = random_array(rng, (10, 3))
    full = native.vector_coordinates_context(np.tile(v, 10), p.ravel(), "car2cyl", [10, 3], [[10, 3], [10, 3]])
    np.testing.assert_allclose(ctx.pullback(w)[0], full.pullback(w)[0].sum(axis=0), rtol=1e-14)


POINT_DERIVATIVES = [
    # kind, point, direction ("push" or "pull"), argument, expected (None: undefined)
    ("car2cyl", (0.0, 0.0, 5.0), "push", (0.0, 0.0, 1.0), (0.0, 0.0, 1.0)),
    ("car2cyl", (0.0, 0.0, 5.0), "push", (1.0, 0.0, 0.0), None),
    ("car2cyl", (0.0, 0.0, 5.0), "pull", (0.0, 0.0, 2.0), (0.0, 0.0, 2.0)),
    ("car2cyl", (0.0, 0.0, 5.0), "pull", (0.0, 1.0, 0.0), None),
    ("car2sph", (0.0, 0.0, 2.0), "pull", (1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    ("car2sph", (0.0, 0.0, -2.0), "pull", (1.0, 0.0, 0.0), (0.0, 0.0, -1.0)),
    ("car2sph", (0.0, 0.0, 2.0), "pull", (0.0, 1.0, 0.0), None),
    ("car2sph", (0.0, 0.0, 2.0), "pull", (0.0, 0.0, 1.0), None),
    ("car2sph", (0.0, 0.0, 0.0), "pull", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ("car2sph", (0.0, 0.0, 0.0), "pull", (1.0, 0.0, 0.0), None),
    ("car2sph", (0.0, 0.0, 2.0), "push", (0.0, 0.0, 1.0), (1.0, 0.0, 0.0)),
    ("car2sph", (0.0, 0.0, 2.0), "push", (1.0, 0.0, 0.0), None),
    ("cyl2sph", (0.0, 1.0, 0.0), "push", (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
    ("cyl2sph", (0.0, 1.0, 0.0), "push", (0.0, 0.0, 1.0), None),
    ("cyl2sph", (0.0, 1.0, 0.0), "pull", (0.0, 0.0, 3.0), (0.0, 3.0, 0.0)),
    ("cyl2sph", (0.0, 1.0, 0.0), "pull", (1.0, 0.0, 0.0), None),
    ("car2pol", (0.0, 0.0), "push", (0.0, 1.0), None),
    ("car2pol", (0.0, 0.0), "pull", (0.0, 0.0), (0.0, 0.0)),
    # Away from the axis the polar angle's derivative is the usual one.
    ("car2pol", (0.0, 2.0), "push", (1.0, 0.0), (0.0, -0.5)),
    ("sph2car", (0.0, 0.3, 0.2), "pull", (1.0, 0.0, 0.0), (np.sin(0.3) * np.cos(0.2), 0.0, 0.0)),
    # So near the axis that an angle's derivative (a quotient by rho or r)
    # leaves the double range: undefined there too; where it stays in range
    # (1e-10 / 1e-300), or only the radial part is asked for, the usual one.
    ("car2cyl", (5e-324, 0.0, 0.5), "pull", (0.5, 0.5, 0.5), None),
    ("car2cyl", (5e-324, 0.0, 0.5), "push", (0.5, 0.5, 0.5), None),
    ("car2cyl", (1e-300, 0.0, 0.5), "pull", (0.5, 1e-10, 0.5), (0.5, 1e290, 0.5)),
    ("car2pol", (0.0, 5e-324), "push", (0.5, 0.5), None),
    ("car2pol", (0.0, 5e-324), "pull", (0.5, 0.5), None),
    ("car2sph", (1e-310, 0.0, 0.0), "push", (0.5, 0.5, 0.5), None),
    ("car2sph", (1e-310, 0.0, 0.0), "pull", (0.5, 0.5, 0.5), None),
    ("car2sph", (1e-310, 0.0, 0.0), "pull", (0.5, 0.0, 0.0), (0.5, 0.0, 0.0)),
    ("cyl2sph", (5e-324, 1.0, 0.0), "push", (0.0, 0.0, 1.0), None),
    ("cyl2sph", (5e-324, 1.0, 0.0), "pull", (0.0, 1.0, 0.0), None),
]


@pytest.mark.parametrize("kind,p,direction,arg,expected", POINT_DERIVATIVES)
def test_point_derivatives_on_the_axis_and_at_the_origin(native, kind, p, direction, arg, expected):
    values, ctx = native.coordinates_record(np.array(p), kind)
    method = ctx.pushforward if direction == "push" else ctx.pullback
    if expected is None:
        with pytest.raises(ValueError, match=UNDEFINED):
            method(np.array(arg))
    else:
        np.testing.assert_allclose(method(np.array(arg)), expected, rtol=1e-15, atol=1e-300)


def test_vector_derivatives_at_special_points(native):
    # d/dphi of the cylindrical basis at phi = 0 turns e_phi into -e_x.
    _, ctx = native.vector_coordinates_record(np.array([0, 1, 0j]), np.array([1.0, 0, 0]), "cyl2car", [3], [[3], [3]])
    np.testing.assert_allclose(ctx.pushforward(np.zeros(3, complex), np.array([0, 1.0, 0])), [-1, 0, 0], atol=1e-16)
    # The pairing conjugates the cotangent.
    _, ctx = native.vector_coordinates_record(np.array([0, 1j, 0]), np.array([1.0, 0, 0]), "cyl2car", [3], [[3], [3]])
    gv, gp = ctx.pullback(np.array([1j, 0, 0]))
    np.testing.assert_allclose(gv, [1j, 0, 0], atol=1e-16)
    np.testing.assert_allclose(gp, [0, -1, 0], atol=1e-16)
    # On the z axis the azimuth of car2cyl has no derivative in x or y.
    _, ctx = native.vector_coordinates_record(np.array([1, 0, 0j]), np.array([0.0, 0, 1]), "car2cyl", [3], [[3], [3]])
    np.testing.assert_allclose(ctx.pushforward(np.ones(3, complex), np.array([0, 0, 1.0])), [1, 1, 1], atol=1e-16)
    with pytest.raises(ValueError, match=UNDEFINED):
        ctx.pushforward(np.zeros(3, complex), np.array([1.0, 0, 0]))
    with pytest.raises(ValueError, match=UNDEFINED):
        ctx.pullback(np.array([0, 1.0 + 0j, 0]))
    # A subnormal distance from the axis: the azimuth's derivative overflows.
    _, ctx = native.vector_coordinates_record(np.array([1, 0, 0j]), np.array([5e-324, 0, 0.5]), "car2cyl", [3],
                                              [[3], [3]])
    with pytest.raises(ValueError, match=UNDEFINED):
        ctx.pushforward(np.zeros(3, complex), np.array([0, 1.0, 0]))
    with pytest.raises(ValueError, match=UNDEFINED):
        ctx.pullback(np.ones(3, complex))


# Points off every axis, and the texts of a derivative that leaves the double
# range: a point's tangent or cotangent, or a vector's with it.
HUGE_POINTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3]])
POINT_TEXT = "coordinates must be finite"
HUGE_METHODS = {  # method: (call of the two contexts at the points' shape and tangent scale s, texts)
    "vector pushforward": (lambda v, p, sh, s: v.pushforward(np.full(sh, s + 0j), np.zeros(sh)),
                           ("vector and tangent must be finite",)),
    "vector pushforward of the point": (lambda v, p, sh, s: v.pushforward(np.zeros(sh, complex), np.full(sh, s)),
                                        ("vector and tangent must be finite", POINT_TEXT)),
    "vector pullback": (lambda v, p, sh, s: np.concatenate(v.pullback(np.full(sh, s + 0j)), axis=None),
                        ("vector and cotangent must be finite", POINT_TEXT)),
    "point pushforward": (lambda v, p, sh, s: p.pushforward(np.full(sh, s)), (POINT_TEXT,)),
    "point pullback": (lambda v, p, sh, s: p.pullback(np.full(sh, s)), (POINT_TEXT,)),
}


@pytest.mark.parametrize("method", HUGE_METHODS)
@pytest.mark.parametrize("kind", KINDS)
def test_derivatives_at_the_end_of_the_range(native, kind, method):
    """Tangents and cotangents of 1.5e308 at points off the axes: the linear
    derivative, s times its value at 1, where that lies within the range (and
    always at 1e300), else a refusal with the family's text; never inf."""
    d = DIM[kind]
    pts = HUGE_POINTS[:, :d]
    vectors = native.vector_coordinates_record(np.ravel(pts + 0.5j), np.ravel(pts), kind, [2, d], [[2, d], [2, d]])[1]
    points = native.coordinates_record(pts, kind)[1]
    call, texts = HUGE_METHODS[method]
    unit = call(vectors, points, pts.shape, 1.0)
    for s in (1e300, 1.5e308):
        with np.errstate(over="ignore"):
            ref = s * unit
        try:
            got = call(vectors, points, pts.shape, s)
        except ValueError as e:
            assert s > 1e300 and str(e) in texts
            continue
        assert np.all(np.isfinite(ref)), "a derivative beyond the range returned as success"
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-15 * np.max(np.abs(ref)))


@pytest.mark.parametrize("call,error,message", [
    (lambda n: n.coordinates_record(np.zeros((5, 3)), "car2pol"), ValueError, "last axis must match coordinate dimension"),
    (lambda n: n.coordinates_record(np.array(1.0), "car2cyl"), ValueError, "last axis must match coordinate dimension"),
    (lambda n: n.coordinates_record(np.zeros((2, 3)), "vcar2cyl"), ValueError, "unknown coordinate transform"),
    (lambda n: n.coordinates_record(np.zeros((2, 3)), "CAR2CYL"), ValueError, "unknown coordinate transform"),
    (lambda n: n.coordinates_context(np.zeros((2, 3)), "car2cyl "), ValueError, "unknown coordinate transform"),
    (lambda n: n.coordinates_record([[0.0, 0, 0]], "car2cyl"), TypeError, None),
    (lambda n: n.coordinates_record(np.zeros((2, 3), complex), "car2cyl"), TypeError, None),
    (lambda n: n.coordinates_record(np.zeros((2, 3)), 7), TypeError, None),
    (lambda n: n.coordinates_record(np.array([[0.0, np.nan, 0]]), "car2cyl"), ValueError,
     ("coordinates must be finite", "'points' item (0, 1) is nan: wanted finite numbers")),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), "car2cyl", [3], [[3], [3], [3]]),
     ValueError, r"expected a sequence of length 2 \(got 3\)"),
    (lambda n: n.vector_coordinates_record(np.zeros(6, complex), np.zeros(9), "car2cyl", [3, 3], [[3, 3], [3, 3]]),
     ValueError, "coordinate inputs must be one vector or the broadcast output size"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), "car2cyl", [4, 2], [[3], [3]]),
     ValueError, "last axis must match coordinate dimension"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), "car2cyl", [2, 3], [[3, 3], [3]]),
     ValueError, "argument shapes must broadcast to output"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), "car2cyl", [2**40, 2**40, 3], [[3], [3]]),
     ValueError, "broadcast shape is too large"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), "car2cyl", "33", [[3], [3]]),
     TypeError, "Can't extract `str` to `Vec`"),
    (lambda n: n.vector_coordinates_record(np.zeros(3), np.zeros(3), "car2cyl", [3], [[3], [3]]), TypeError, None),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.array([0.0, np.inf, 0]), "car2cyl", [3],
                                           [[3], [3]]), ValueError,
     ("coordinates must be finite", "'points' item 1 is inf: wanted finite numbers")),
    (lambda n: n.vector_coordinates_record(np.array([np.nan, 0, 0j]), np.zeros(3), "car2cyl", [3], [[3], [3]]),
     ValueError, ("vector components must be finite", "'vectors' item 0 is (nan+0j): wanted finite numbers")),
    # Finite inputs whose transform leaves the double range.
    (lambda n: n.coordinates_record(np.array([[1.7e308, -1.7e308, 0.5]]), "car2cyl"), ValueError,
     "coordinates must be finite"),
    (lambda n: n.coordinates_record(np.array([[1.7e308, 0.5, -1.7e308]]), "cyl2sph"), ValueError,
     "coordinates must be finite"),
    (lambda n: n.vector_coordinates_record(np.array([1.7e308, 1.7e308, 0j]), np.array([1.0, 1.0, 0]), "car2cyl", [3],
                                           [[3], [3]]), ValueError, "vector components must be finite"),
])
def test_input_checks(native, call, error, message):
    # Conversion failures carry a note naming the argument, refusals of a number that is not finite
    # one naming the number (a message with its note); later checks none.
    message, note = message if isinstance(message, tuple) else (message, None)
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message) if note else message}") as info:
        call(native)
    converting = error is TypeError or "sequence of length" in (message or "")
    if note:
        assert info.value.__notes__ == [note]
    else:
        assert bool(getattr(info.value, "__notes__", None)) == converting


def test_shapes_are_checked_by_count_only(native):
    # A (9,) vectors array with shape [3, 3] is read row-major as three vectors.
    v = np.arange(9.0) + 1j
    p = np.ones(9)
    values, _ = native.vector_coordinates_record(v, p, "car2cyl", [3, 3], [[3, 3], [3, 3]])
    np.testing.assert_array_equal(values, native.vcar2cyl(v.reshape(3, 3), p.reshape(3, 3)))
    empty, ctx = native.coordinates_record(np.zeros((0, 3)), "car2sph")
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    assert ctx.pullback(np.zeros((0, 3))).shape == (0, 3)


def test_context_of_non_finite_points_fails_in_its_methods(native):
    ctx = native.coordinates_context(np.array([[np.inf, 0.0, 0.0]]), "car2cyl")
    with pytest.raises(ValueError, match="^coordinates must be finite$"):
        ctx.pushforward(np.zeros((1, 3)))


def test_tangent_and_cotangent_arguments(native):
    p = points_for("car2sph", (4, 3), np.random.default_rng(13))
    _, ctx = native.coordinates_record(p, "car2sph")
    t = np.random.default_rng(14).normal(size=(4, 3))
    np.testing.assert_array_equal(ctx.pushforward(t + 0j), ctx.pushforward(t))
    np.testing.assert_array_equal(ctx.pushforward(t.tolist()), ctx.pushforward(t))
    np.testing.assert_array_equal(ctx.pullback(t + 5j), ctx.pullback(t))  # the real part only
    np.testing.assert_array_equal(ctx.pullback(t.tolist()), ctx.pullback(t))
    with pytest.raises(ValueError, match="^tangent of a real input must be real") as info:
        ctx.pushforward(t + 1j)
    assert info.value.__notes__ == ["while processing 'points_tangent'",
                                    f"'points_tangent' item (0, 0) is {complex(t[0, 0], 1)!r}: wanted a real number"]
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[4, 3\]$"):
        ctx.pushforward(t[:3])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[4, 3\]$"):
        ctx.pushforward(np.full((4, 3), np.nan))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 3\)$"):
        ctx.pullback(t.T)
    _, vctx = native.vector_coordinates_record(np.ones(3, complex), p.ravel(), "car2sph", [4, 3], [[3], [4, 3]])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3\]$"):
        vctx.pushforward(np.ones((4, 3)), t)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 3\)$"):
        vctx.pullback(np.ones(3))
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        vctx.pushforward(np.ones(3), t * 1j)


@pytest.mark.parametrize("rows,message", [
    (2**61, "cannot allocate more than 18446744073709551615 bytes"),  # 3 * 2**61 * 16 bytes wraps 64 bits
    (2**58, "cannot allocate 13835058055282163712 bytes"),
])
def test_outputs_sized_from_shape_are_checked(native, rows, message):
    """One vector and one point: the output is sized from `shape` alone; a
    size that cannot be allocated is refused, by the record and by the
    broadcast tangents of its context's pushforward."""
    args = (np.ones(3, complex), np.ones(3), "car2cyl", [rows, 3], [[3], [3]])
    with pytest.raises(MemoryError, match=f"^{message}$"):
        native.vector_coordinates_record(*args)
    ctx = native.vector_coordinates_context(*args)
    with pytest.raises(MemoryError, match=f"^{message}$"):
        ctx.pushforward(np.ones(3), np.ones(3))


def test_context_classes(native):
    for cls in (native.CoordinatesContext, native.VectorCoordinatesContext):
        assert [n for n in vars(cls) if not n.startswith("__")] == ["pushforward", "pullback"]
        assert cls.pullback.__doc__ is None
    assert native.VectorCoordinatesContext.pushforward.__text_signature__ == "($self, vectors_tangent, points_tangent)"
    assert native.coordinates_record.__doc__.endswith(
        "Record points in another coordinate system: `special::coordinates::point`.")
    assert native.__all__.index("CoordinatesContext") == native.__all__.index("thread_info") + 1
