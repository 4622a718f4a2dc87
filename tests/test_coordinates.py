"""Coordinate transforms of points and vector components: the front ends and
the ufuncs behind them, against NumPy's own hypot/arctan2/sin/cos, the
analytic local bases, round trips and the edge points on the axis and at
the origin."""
import collections

import numpy as np
import pytest

PI = np.pi
POINT_KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
DIM = {k: 2 if "pol" in k else 3 for k in POINT_KINDS}


def ref_point(kind, p):
    """The transform as a NumPy expression on the last axis."""
    a, b = p[..., 0], p[..., 1]
    c = p[..., 2] if p.shape[-1] == 3 else None
    if kind == "car2cyl":
        out = [np.hypot(a, b), np.arctan2(b, a), c]
    elif kind == "car2sph":
        rho = np.hypot(a, b)
        out = [np.hypot(rho, c), np.arctan2(rho, c), np.arctan2(b, a)]
    elif kind == "cyl2car":
        out = [a * np.cos(b), a * np.sin(b), c]
    elif kind == "cyl2sph":
        out = [np.hypot(a, c), np.arctan2(a, c), b]
    elif kind == "sph2car":
        out = [a * np.sin(b) * np.cos(c), a * np.sin(b) * np.sin(c), a * np.cos(b)]
    elif kind == "sph2cyl":
        out = [a * np.sin(b), c, a * np.cos(b)]
    elif kind == "car2pol":
        out = [np.hypot(a, b), np.arctan2(b, a)]
    else:
        out = [a * np.cos(b), a * np.sin(b)]
    return np.stack(out, axis=-1)


def unit(*c):
    return np.stack(np.broadcast_arrays(*c), axis=-1)


def local_basis(system, p):
    """Rows e_1, e_2, e_3 of the local basis of a system at Cartesian points p,
    in Cartesian components: shape (..., 3, 3)."""
    x, y, z = p[..., 0], p[..., 1], p[..., 2]
    phi = np.arctan2(y, x)
    cp, sp, zero, one = np.cos(phi), np.sin(phi), np.zeros_like(x), np.ones_like(x)
    if system == "car":
        rows = [unit(one, zero, zero), unit(zero, one, zero), unit(zero, zero, one)]
    elif system == "cyl":
        rows = [unit(cp, sp, zero), unit(-sp, cp, zero), unit(zero, zero, one)]
    else:
        th = np.arctan2(np.hypot(x, y), z)
        ct, st = np.cos(th), np.sin(th)
        rows = [unit(st * cp, st * sp, ct), unit(ct * cp, ct * sp, -st), unit(-sp, cp, zero)]
    return np.stack(rows, axis=-2)


def random_points(system, n, rng):
    if system == "car":
        return rng.normal(size=(n, 3)) * 10.0 ** rng.uniform(-3, 3, size=(n, 1))
    if system == "cyl":
        return np.stack([rng.uniform(1e-3, 10, n), rng.uniform(-PI, PI, n), rng.normal(size=n)], -1)
    if system == "sph":
        return np.stack([rng.uniform(1e-3, 10, n), rng.uniform(0, PI, n), rng.uniform(-PI, PI, n)], -1)
    return np.stack([rng.uniform(1e-3, 10, n), rng.uniform(-PI, PI, n)], -1)  # polar


def source(kind):
    return "pol" if kind == "pol2car" else kind[:3]


def to_cartesian(native, system, p):
    return {"car": lambda q: q, "cyl": native.cyl2car, "sph": native.sph2car}[system](p)


@pytest.mark.parametrize("kind", POINT_KINDS)
def test_points_against_numpy(native, kind):
    rng = np.random.default_rng(1)
    p = random_points(source(kind), 2000, rng)
    if kind == "car2pol":
        p = p[:, :2]
    got = getattr(native, kind)(p)
    assert got.shape == p.shape and got.dtype == np.float64
    # Both sides round each operation: a few units in the last place of the point's size.
    scale = np.linalg.norm(p, axis=-1, keepdims=True)
    assert np.all(np.abs(got - ref_point(kind, p)) <= 4e-16 * np.maximum(scale, PI))


@pytest.mark.parametrize("fwd,inv", [("car2cyl", "cyl2car"), ("car2sph", "sph2car"), ("cyl2sph", "sph2cyl"),
                                     ("car2pol", "pol2car")])
def test_round_trips(native, fwd, inv):
    rng = np.random.default_rng(2)
    for f, g in [(fwd, inv), (inv, fwd)]:
        p = random_points(source(f), 20000, rng)
        if f == "car2pol":
            p = p[:, :2]
        back = getattr(native, g)(getattr(native, f)(p))
        err = np.abs(back - p).max(axis=-1) / np.linalg.norm(p, axis=-1)
        assert err.max() <= 1e-15, (f, err.max())


def test_composite_kinds_agree_with_their_steps(native):
    p = random_points("car", 1000, np.random.default_rng(3))
    np.testing.assert_allclose(native.cyl2sph(native.car2cyl(p)), native.car2sph(p), rtol=0, atol=1e-14)
    s = native.car2sph(p)
    np.testing.assert_allclose(native.cyl2car(native.sph2cyl(s)), native.sph2car(s), rtol=0, atol=1e-13)


VECTOR_KINDS = ["v" + k for k in POINT_KINDS]


@pytest.mark.parametrize("kind", VECTOR_KINDS)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_vectors_match_the_local_bases(native, kind, dtype):
    """w = B_target(x) B_source(x)^T v with the bases built from the Cartesian
    point x; the norm is kept."""
    rng = np.random.default_rng(4)
    src, dst = kind[1:4], kind[5:8]
    d = DIM[kind[1:]]
    p = random_points(src, 500, rng)[:, :d]
    v = rng.normal(size=p.shape).astype(dtype)
    if dtype == np.complex128:
        v = v + 1j * rng.normal(size=p.shape)
    got = getattr(native, kind)(v, p)
    assert got.dtype == dtype and got.shape == p.shape
    if d == 2:
        cart = native.pol2car(p) if src == "pol" else p
        cart3, v3 = np.pad(cart, ((0, 0), (0, 1))), np.pad(v, ((0, 0), (0, 1)))
        bs = local_basis("car" if src == "car" else "cyl", cart3)
        bt = local_basis("car" if dst == "car" else "cyl", cart3)
        ref = np.einsum("nij,nkj,nk->ni", bt, bs, v3)[:, :2]
    else:
        cart = to_cartesian(native, src, p)
        bs, bt = local_basis(src, cart), local_basis(dst, cart)
        ref = np.einsum("nij,nkj,nk->ni", bt, bs, v)
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-15 * np.abs(v).max())
    np.testing.assert_allclose(np.linalg.norm(got, axis=-1), np.linalg.norm(v, axis=-1), rtol=1e-15)


@pytest.mark.parametrize("kind", POINT_KINDS)
def test_front_end_equals_ufunc(native, kind):
    """A single point (and vector) on the native path gives the ufunc's bits."""
    rng = np.random.default_rng(5)
    d = DIM[kind]
    pts = random_points(source(kind), 20, rng)[:, :d]
    vecs = rng.normal(size=(20, d)) + 1j * rng.normal(size=(20, d))
    point_fe, vector_fe = getattr(native, kind), getattr(native, "v" + kind)
    batch_p, batch_rv, batch_cv = point_fe(pts), vector_fe(vecs.real, pts), vector_fe(vecs, pts)
    for i in range(20):
        for form in (tuple, list, np.array):
            p = form(pts[i].tolist())
            np.testing.assert_array_equal(point_fe(p), batch_p[i], strict=True)
            np.testing.assert_array_equal(vector_fe(form(vecs[i].real.tolist()), p), batch_rv[i], strict=True)
            np.testing.assert_array_equal(vector_fe(form(vecs[i].tolist()), p), batch_cv[i], strict=True)


EDGE_CASES = [
    # kind, input, expected (exact)
    ("car2sph", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ("car2sph", (0.0, 0.0, -1.0), (1.0, PI, 0.0)),
    ("car2pol", (-1.0, -0.0), (1.0, -PI)),
    ("car2cyl", (0.0, 0.0, 7.0), (0.0, 0.0, 7.0)),
    ("car2pol", (0.0, -0.0), (0.0, -0.0)),
    ("car2pol", (-0.0, 0.0), (0.0, PI)),
    ("car2pol", (-0.0, -0.0), (0.0, -PI)),
    ("car2pol", (-2.0, 0.0), (2.0, PI)),
    # Finite input, result beyond the double range: no error.
    ("car2sph", (1.5e308, 1.5e308, 1.0), (np.inf, PI / 2, PI / 4)),
    ("car2cyl", (3e200, 4e200, 0.0), (np.hypot(3e200, 4e200), np.arctan2(4.0, 3.0), 0.0)),
    ("car2cyl", (3e-200, 4e-200, 0.0), (np.hypot(3e-200, 4e-200), np.arctan2(4.0, 3.0), 0.0)),
    ("car2cyl", (1e-200, 1e-200, 0.0), (1.414213562373095e-200, PI / 4, 0.0)),
    ("car2cyl", (1e200, 1e200, 0.0), (1.4142135623730951e200, PI / 4, 0.0)),
    ("car2cyl", (1.0, 0.0, -0.0), (1.0, 0.0, -0.0)),
    ("cyl2sph", (0.0, 1.0, -2.0), (2.0, PI, 1.0)),
    ("sph2cyl", (-2.0, PI / 2, 1.0), (-2.0, 1.0, -2.0 * np.cos(PI / 2))),
    ("sph2car", (1.0, PI / 2, PI / 2), (6.123233995736766e-17, 1.0, 6.123233995736766e-17)),
]


@pytest.mark.parametrize("kind,p,expected", EDGE_CASES)
def test_edge_points(native, kind, p, expected):
    with np.errstate(over="ignore"):  # the ufunc leaves the overflow flag of an infinite radius set
        results = (getattr(native, kind)(p), getattr(native, kind)(np.array([p]))[0])
    for got in results:
        assert got.dtype == np.float64
        np.testing.assert_allclose(got, expected, rtol=2.3e-16, atol=0)  # one unit in the last place
        assert np.array_equal(np.signbit(got), np.signbit(expected))


def test_angles_against_mpmath(native):
    """The azimuth atan2(y, x) within 1.5 units in the last place of the exact
    value, over all octants, the breakpoints of the reduction (ratios 7/16,
    1/2, 11/16, 1) and extreme magnitudes."""
    mpmath = pytest.importorskip("mpmath")
    rng = np.random.default_rng(7)
    n = 600
    y = rng.normal(size=n) * 10.0 ** rng.uniform(-30, 30, n)
    x = rng.normal(size=n) * 10.0 ** rng.uniform(-30, 30, n)
    for j, ratio in enumerate([7 / 16, 0.5, 11 / 16, 1.0]):
        sl = slice(100 * j, 100 * (j + 1))
        x[sl] = y[sl] / ratio * (1 + 1e-6 * rng.normal(size=100)) * rng.choice([-1, 1], 100)
        if j % 2:
            x[sl], y[sl] = y[sl].copy(), x[sl].copy()
    x[400:450], y[400:450] = rng.normal(size=(2, 50)) * 1e306
    x[450:500], y[450:500] = rng.normal(size=(2, 50)) * 1e-310
    got = native.car2pol(np.stack([x, y], -1))[:, 1]
    with mpmath.workprec(120):
        for xi, yi, g in zip(x, y, got):
            exact = mpmath.atan2(mpmath.mpf(yi), mpmath.mpf(xi))
            assert abs(mpmath.mpf(g) - exact) <= 1.5 * np.spacing(float(abs(exact))), (xi, yi)


def test_sines_and_cosines_against_mpmath(native):
    """pol2car of (1, phi) is (cos phi, sin phi): within one unit in the last
    place, also next to multiples of pi/2 and at large angles."""
    mpmath = pytest.importorskip("mpmath")
    rng = np.random.default_rng(8)
    phi = np.concatenate([rng.uniform(-4, 4, 200), rng.normal(size=100) * 10.0 ** rng.uniform(-300, 6, 100),
                          np.round(rng.uniform(-1e6, 1e6, 100)) * (PI / 2), rng.uniform(-3e6, 3e6, 50),
                          [PI / 2, PI, -PI, 5e-324, 1e300]])
    got = native.pol2car(np.stack([np.ones_like(phi), phi], -1))
    with mpmath.workprec(200):
        for f, (c, s) in zip(phi, got):
            for value, exact in ((c, mpmath.cos(mpmath.mpf(f))), (s, mpmath.sin(mpmath.mpf(f)))):
                assert abs(mpmath.mpf(value) - exact) <= np.spacing(float(abs(exact))), f
    assert np.signbit(native.pol2car((1.0, -0.0))[1])


def test_vector_edge_points(native):
    # At the origin phi = atan2(0, 0) = 0: the cylindrical basis is the Cartesian one.
    np.testing.assert_array_equal(native.vcar2cyl((1.0, 2.0, 3.0), (0.0, 0.0, 0.0)), [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(native.vsph2car((1.0, 0.0, 0.0), (1.0, PI / 2, 0.0)),
                                  [1.0, 0.0, 6.123233995736766e-17])
    np.testing.assert_allclose(native.vcar2cyl((1.0, 0.0, 0.0), (0.0, 1.0, 0.0)), [0, -1, 0], atol=1e-16)
    np.testing.assert_allclose(native.vcar2cyl((1j, 0, 0), (0.0, 1.0, 0.0)), [0, -1j, 0], atol=1e-16)
    # A component that passes through keeps its bits, real and complex.
    for v in ((1.0, 2.0, -0.0), (1.0, 2.0, complex(-0.0, -0.0))):
        got = native.vsph2cyl(v, (1.0, 0.3, 0.2))
        assert np.signbit(got[1].real) and (not np.iscomplexobj(got) or np.signbit(got[1].imag))


def test_complex_item_in_a_sequence_is_not_read_as_real(native):
    for z in (np.complex128(1j), np.complex64(1j), np.array(1j)):
        got = native.vcar2cyl((z, 0, 0), (0.0, 1.0, 0.0))
        assert got.dtype == np.complex128
        np.testing.assert_allclose(got, [0, -1j, 0], atol=1e-16)
    with pytest.raises(TypeError):  # points are never complex: the ufunc has no such loop
        native.car2cyl((np.complex128(1), 0, 0))


POINTS, VECTOR = "coordinates must be finite", "vector components must be finite"


# The refusal names the number: each point is checked before its vector.
@pytest.mark.parametrize("call,message,note", [
    (lambda n: n.car2cyl((np.nan, 0.0, 0.0)), POINTS, "'points' item 0 is nan: wanted finite numbers"),
    (lambda n: n.car2cyl(np.array([[0.0, 0.0, np.inf]])), POINTS, "'points' item (0, 2) is inf: wanted finite numbers"),
    (lambda n: n.car2pol(np.array([[1.0, np.nan]])), POINTS, "'points' item (0, 1) is nan: wanted finite numbers"),
    (lambda n: n.vcar2cyl((np.inf, 0, 0), (np.nan, 0, 0)), POINTS, "'points' item 0 is nan: wanted finite numbers"),
    (lambda n: n.vcar2cyl((np.inf, 0, 0), (1.0, 0, 0)), VECTOR, "'vector' item 0 is inf: wanted finite numbers"),
    (lambda n: n.vcar2cyl((complex(1, np.nan), 0, 0), (1.0, 0, 0)), VECTOR,
     "'vector' item 0 is (1+nanj): wanted finite numbers"),
    (lambda n: n.vcar2cyl(np.array([[complex(1, np.nan), 0, 0]]), np.ones(3)), VECTOR,
     "'vector' item (0, 0) is (1+nanj): wanted finite numbers"),
    # rho does not enter the result but is checked.
    (lambda n: n.vcyl2car(np.ones((1, 3)), np.array([[np.inf, 0.0, 0.0]])), POINTS,
     "'points' item (0, 0) is inf: wanted finite numbers"),
])
def test_non_finite_input(native, call, message, note):
    with pytest.raises(ValueError) as info:
        call(native)
    assert (str(info.value), info.value.__notes__) == (message, [note])


def test_serial_loop_stops_at_the_first_bad_element(native):
    p = np.ones((10, 3))
    p[5, 0] = np.nan
    out = np.full((10, 3), -7.0)
    with pytest.raises(ValueError, match="coordinates must be finite"):
        native.car2cyl(p, out=out)
    np.testing.assert_array_equal(out[:5], native.car2cyl(np.ones((5, 3))))
    assert np.all(out[5:] == -7.0)


def test_strides_in_place_and_empty(native):
    rng = np.random.default_rng(6)
    big = rng.normal(size=(40, 7))
    p = big[::2, 1:7:2]  # neither core nor outer stride contiguous
    np.testing.assert_array_equal(native.car2sph(p), native.car2sph(np.ascontiguousarray(p)))
    v = rng.normal(size=(20, 3)) + 1j * rng.normal(size=(20, 3))
    want = native.vcar2sph(v, p)
    np.testing.assert_array_equal(native.vcar2sph(v.T.copy().T, p), want)  # Fortran-ordered vectors
    np.testing.assert_array_equal(native.vcar2sph(v[0], p), native.vcar2sph(np.tile(v[0], (20, 1)), p))
    q = np.ascontiguousarray(p)
    expected = native.car2sph(q)
    assert native.car2sph(q, out=q) is q
    np.testing.assert_array_equal(q, expected)
    w = v.copy()
    native.vcar2sph(w, p, out=w)
    np.testing.assert_array_equal(w, want)
    out = np.full((0, 3), 1.0)
    assert native.car2cyl(np.zeros((0, 3)), out=out).shape == (0, 3)


def test_inputs_that_take_the_ufunc_path(native):
    p = [3.0, 4.0, 5.0]
    want = native.car2cyl(tuple(p))
    Point = collections.namedtuple("Point", "x y z")

    class Sub(np.ndarray):
        pass

    arr = np.array([[0.0] * 3, p])
    for obj in (np.array(p, np.float32), np.array([3, 4, 5]), arr[1], np.array([3.0, 0, 4, 0, 5, 0])[::2],
                np.array(p).view(Sub), Point(*p), [3, 4, 5], np.array(p, ">f8")):
        got = native.car2cyl(obj)
        np.testing.assert_allclose(got, want, rtol=1e-7)
    assert native.car2cyl(np.array([p])).shape == (1, 3)
    assert native.car2cyl(points=tuple(p)).tolist() == want.tolist()
    assert native.car2cyl(tuple(p), **{}).tolist() == want.tolist()
    out = np.empty(3)
    assert native.car2cyl(tuple(p), out=out) is out
    np.testing.assert_array_equal(out, want)
    with pytest.raises(ValueError, match="core dimension"):
        native.car2pol((3.0, 4.0, 0.0))  # wrong length: the ufunc's error
    with pytest.raises(TypeError):
        native.vcar2cyl("abc", (1.0, 0.0, 0.0))


def test_binding_errors(native):
    with pytest.raises(TypeError, match=r"car2cyl\(\) missing 1 required positional argument: 'points'"):
        native.car2cyl()
    with pytest.raises(TypeError, match=r"vcar2cyl\(\) missing 2 required positional arguments: 'vector' and 'points'"):
        native.vcar2cyl()
    with pytest.raises(TypeError, match="got multiple values for argument 'points'"):
        native.car2cyl((1.0, 0.0, 0.0), points=(1.0, 0.0, 0.0))
    np.testing.assert_array_equal(native.vcar2cyl(points=(0.0, 1.0, 0.0), vector=(1.0, 0.0, 0.0)),
                                  native.vcar2cyl((1.0, 0.0, 0.0), (0.0, 1.0, 0.0)))


def test_ufunc_and_front_end_metadata(native):
    u = native.vcar2cyl((1.0, 0, 0), np.ones((2, 3)), out=np.empty((2, 3)))
    assert u.shape == (2, 3)
    doc = native.vpol2car.__doc__
    assert doc.startswith("Transform vector components from the polar to the Cartesian basis.\n\n"
                          "Positions are given in the input coordinate system; the last axis\n")
    assert native.cyl2sph.__doc__.startswith("Transform cylindrical points to spherical coordinates.")
    assert native.vsph2cyl.__text_signature__ == "(vector, points, *args, **kwargs)"
    for name in VECTOR_KINDS + POINT_KINDS:
        assert name in native.__all__ and f"Mirrors ``nuvrel.special.{name}``." in getattr(native, name).__doc__


def test_registry_of_the_front_end_ufuncs(probe):
    """The probe's own copy of the registration: unset, the native path still
    works and the ufunc path raises; then the sixteen coordinate slots."""
    import types

    if probe.front_end_ufuncs() is None:
        np.testing.assert_array_equal(probe.car2cyl((1.0, 0.0, 0.0)), [1.0, 0.0, 0.0])
        for call in (lambda: probe.car2cyl(np.zeros((2, 3))), lambda: probe.volume([[1.0]]),
                     lambda: probe.reciprocal(np.eye(2)[None])):
            with pytest.raises(RuntimeError, match="^native ufuncs are not registered$"):
                call()
        probe.register_ufuncs(types.ModuleType("m"))
    slots = probe.front_end_ufuncs()
    assert len(slots) == 22
    volume, reciprocal = slots[4], slots[5]
    assert (volume.__name__, volume.signature, volume.types) == ("volume", "(i,i)->()", ["q->q", "d->d"])
    assert (reciprocal.__name__, reciprocal.signature, reciprocal.types) == ("reciprocal", "(i,i)->(i,i)", ["d->d"])
    assert probe.volume([[2.0]]) == 2.0
    np.testing.assert_array_equal(probe.reciprocal(np.eye(2)[None]), [2 * np.pi * np.eye(2)])
    order = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
    for i, name in enumerate(order):
        point, vector = slots[6 + 2 * i], slots[7 + 2 * i]
        d = DIM[name]
        assert (point.__name__, point.nin, point.nout, point.identity) == (name, 1, 1, None)
        assert point.signature == f"({d})->({d})" and point.types == ["d->d"]
        assert vector.__name__ == "v" + name and vector.signature == f"({d}),({d})->({d})"
        assert vector.types == ["dd->d", "Dd->D"]
        assert point.__doc__.split("\n\n")[1:] == [
            f"{name}(r, /, out=None)", point.__doc__.split("\n\n")[2],
            f"Mirrors ``nuvrel.special.{name}``.", "Differences from nuvrel: ``ValueError`` for non-finite input."]
    assert slots[20].__doc__.split("\n\n")[2] == \
        "Polar points ``r`` in Cartesian coordinates; the last axis holds the components."
    assert slots[21].__doc__.split("\n\n")[1:3] == [
        "vpol2car(v, r, /, out=None)",
        "Polar vector components ``v`` at the polar points ``r`` in the Cartesian basis; the last axis holds the components."]
    np.testing.assert_array_equal(probe.car2cyl(np.zeros((2, 3))), np.zeros((2, 3)))
