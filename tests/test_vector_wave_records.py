"""Recorded vector waves: vector_wave_record, vector_wave_context and the
pushforward and pullback of VectorWaveContext, checked by finite differences,
the adjoint identity, the ufuncs and serial against parallel runs."""
import numpy as np
import pytest

import derivcheck

RNG_SEED = 20261216


def c128(a):
    return np.ascontiguousarray(np.ravel(a), dtype=np.complex128)


# name: labels, argument generator (rng, shape) -> list of arrays
def spherical_args(rng, shapes):
    x, th, ph = shapes
    return [rng.uniform(0.6, 4, x) + 0.2j * rng.uniform(size=x), rng.uniform(0.2, 2.9, th) + 0j,
            rng.uniform(-3, 3, ph) + 0j]


def angle_args(rng, shapes):
    return [rng.uniform(0.2, 2.9, shapes[0]) + 0.1j, rng.uniform(-3, 3, shapes[1]) + 0j]


def cylindrical_args(rng, shapes):
    kz, xr, ph, z = shapes[:4]
    out = [rng.uniform(-0.8, 0.8, kz) + 0j, rng.uniform(0.6, 4, xr) + 0.1j, rng.uniform(-3, 3, ph) + 0j,
           rng.uniform(-1, 1, z) + 0j]
    if len(shapes) == 5:
        out.append(1.5 + 0.1j + 0 * rng.uniform(size=shapes[4]))
    return out


def plane_args(rng, shapes):
    k = [rng.uniform(-1, 1, s) + 0.05j for s in shapes[:3]]
    return k + [rng.uniform(-2, 2, s) + 0j for s in shapes[3:]]


CASES = [
    ("vsh_X", [(3, 2, 0)], angle_args, 2),
    ("vsh_Y", [(2, -1, 0), (4, 3, 1)], angle_args, 2),
    ("vsh_Z", [(3, 0, 0)], angle_args, 2),
    ("sph_harm", [(4, -2, 0)], angle_args, 2),
    ("vsw_M", [(2, 1, 0)], spherical_args, 3),
    ("vsw_N", [(1, 0, 0), (3, -2, 0)], spherical_args, 3),
    ("vsw_rN", [(2, 2, 0)], spherical_args, 3),
    ("vsw_A", [(3, 1, 0)], spherical_args, 3),
    ("vsw_rA", [(2, -1, 1)], spherical_args, 3),
    ("vcw_M", [(0, 2, 0)], cylindrical_args, 4),
    ("vcw_rM", [(0, 0, 0)], cylindrical_args, 4),
    ("vcw_N", [(0, -1, 0)], cylindrical_args, 5),
    ("vcw_rA", [(0, 3, 1)], cylindrical_args, 5),
    ("vcw_A", [(0, 1, 0)], cylindrical_args, 5),
    ("vpw_M", [(0, 0, 0)], plane_args, 6),
    ("vpw_N", [(0, 0, 1)], plane_args, 6),
    ("vpw_A", [(0, 0, 1), (0, 0, 0)], plane_args, 6),
]


def shapes_for(k, rng, shape):
    """Argument shapes that broadcast to `shape`: full, a single value, a row."""
    choices = [list(shape), [1], [shape[-1]], [1, shape[-1]]]
    return [choices[(j * 3 + 1) % len(choices)] if j else list(shape) for j in range(k)]


def record(native, name, labels, args, shape, argument_shapes):
    """The caller's side of the convention: an argument of more than one
    element is broadcast to the output shape before it is flattened."""
    flat = [c128(a) if np.size(a) == 1 else c128(np.broadcast_to(np.reshape(a, s), shape))
            for a, s in zip(args, argument_shapes)]
    return native.vector_wave_record(name, labels, flat, list(shape), [list(s) for s in argument_shapes])


@pytest.mark.parametrize("name,labels,make,k", CASES, ids=[c[0] for c in CASES])
def test_derivatives_by_finite_differences_and_adjoint(native, name, labels, make, k):
    rng = np.random.default_rng(RNG_SEED)
    shape = (len(labels), 3) if len(labels) > 1 else (2, 3)
    argument_shapes = shapes_for(k, rng, shape)
    if name in ("vpw_M", "vpw_A"):  # one shared wave vector: the plane-wave shortcut
        argument_shapes = [[1], [1], [1], list(shape), [1], list(shape)]
    lab = labels if len(labels) == 1 else [t for t in labels for _ in range(shape[1])]
    xs = [np.reshape(a, s) for a, s in zip(make(rng, argument_shapes), argument_shapes)]

    def f(inputs):
        return record(native, name, lab, inputs, shape, argument_shapes)[0]

    values, ctx = record(native, name, lab, xs, shape, argument_shapes)
    assert values.shape == (shape if name == "sph_harm" else shape + (3,))
    derivcheck.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-10,
                            adjoint_rtol=1e-12)
    flat = [c128(a) if np.size(a) == 1 else c128(np.broadcast_to(a, shape)) for a in xs]
    rebuilt = native.vector_wave_context(name, lab, flat, list(shape), argument_shapes)
    ts = derivcheck.random_tangents(rng, xs)
    assert np.array_equal(rebuilt.pushforward(*ts), ctx.pushforward(*ts))


def test_values_equal_the_ufuncs(native):
    rng = np.random.default_rng(RNG_SEED)
    x = rng.uniform(0.1, 5, 7) + 0j
    th, ph = rng.uniform(0, 3, 7), rng.uniform(-3, 3, 7)
    for name in ("vsw_M", "vsw_N", "vsw_rM", "vsw_rN"):
        v, _ = record(native, name, [(3, -2, 0)], [x, th, ph], [7], [[7], [7], [7]])
        assert np.array_equal(v, getattr(native, name)(3, -2, x, th, ph))
    v, _ = record(native, "vsw_A", [(3, -2, 0)], [x, th, ph], [7], [[7], [7], [7]])
    assert np.array_equal(v, native.vsw_A(3, -2, x, th, ph, 0))
    v, _ = record(native, "sph_harm", [(4, 1, 1)], [th, ph], [7], [[7], [7]])
    assert np.array_equal(v, native.sph_harm(1, 4, ph, th))
    v, _ = record(native, "vcw_rN", [(5, 2, 0)], [[0.3], x, ph, th, [1.2]], [7], [[1], [7], [7], [7], [1]])
    assert np.array_equal(v, native.vcw_rN(0.3, 2, x, ph, th, 1.2))


def test_plane_waves_are_transverse_with_the_documented_basis(native):
    rng = np.random.default_rng(RNG_SEED)
    k = rng.normal(size=(20, 3)) + 0.3j * rng.normal(size=(20, 3))
    zero = np.zeros(20)
    for name, pol in (("vpw_M", 0), ("vpw_N", 0), ("vpw_A", 0), ("vpw_A", 1)):
        v, _ = record(native, name, [(0, 0, pol)], [k[:, 0], k[:, 1], k[:, 2], zero, zero, zero], [20],
                      [[20]] * 6)
        assert np.max(np.abs(np.sum(k * v, axis=-1))) < 1e-14
    # Real wave vectors: M = -i phi_hat, N = -theta_hat.
    kr = rng.normal(size=(20, 3))
    theta, phi = np.arccos(kr[:, 2] / np.linalg.norm(kr, axis=-1)), np.arctan2(kr[:, 1], kr[:, 0])
    t_hat = np.stack([np.cos(theta) * np.cos(phi), np.cos(theta) * np.sin(phi), -np.sin(theta)], -1)
    p_hat = np.stack([-np.sin(phi), np.cos(phi), 0 * phi], -1)
    args = [kr[:, 0], kr[:, 1], kr[:, 2], zero, zero, zero]
    m = record(native, "vpw_M", [(0, 0, 0)], args, [20], [[20]] * 6)[0]
    n = record(native, "vpw_N", [(0, 0, 0)], args, [20], [[20]] * 6)[0]
    assert np.max(np.abs(m + 1j * p_hat)) < 4e-15 and np.max(np.abs(n + t_hat)) < 4e-15
    a = record(native, "vpw_A", [(0, 0, 1)], args, [20], [[20]] * 6)[0]
    assert np.max(np.abs(a - (n + m) / np.sqrt(2))) < 1e-15
    # On the axis the azimuth is 0.
    on_axis = [[0j], [0j], [1 + 0j], [0j], [0j], [0j]]
    for name, pol, expected in [("vpw_M", 0, [0, -1j, 0]), ("vpw_N", 0, [-1, 0, 0]),
                                ("vpw_A", 1, [-0.7071067811865476, -0.7071067811865476j, 0]),
                                ("vpw_A", 0, [-0.7071067811865476, 0.7071067811865476j, 0])]:
        v = record(native, name, [(0, 0, pol)], on_axis, [1], [[1]] * 6)[0]
        assert np.array_equal(v[0], np.array(expected, complex))
    # The phase: exp(i k.r).
    v = record(native, "vpw_N", [(0, 0, 0)], [[1.0], [0j], [0j], [np.pi / 2], [0j], [0j]], [1], [[1]] * 6)[0]
    assert v[0] == pytest.approx([0, 0, 1j])


@pytest.mark.parametrize("k,expected", [
    ((1e200, 0, 0), [0, 0, 1]),                        # no overflow in the norms
    ((1e-200, 0, 1e-200), [-0.5 ** 0.5, 0, 0.5 ** 0.5]),  # nor underflow
    ((0, 0, -1), [1, 0, 0]),                           # along -z: cos theta = -1
    ((0, 1, 0), [0, 0, 1]),
])
def test_plane_wave_directions_at_extreme_scales(native, k, expected):
    args = [[complex(c)] for c in k] + [[0j]] * 3
    v = record(native, "vpw_N", [(0, 0, 0)], args, [1], [[1]] * 6)[0]
    assert v[0] == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("k,text", [
    ((1, 1j, 0), "undefined polarization for a null transverse vector"),
    ((1, 0, 1j), "wavevector must have nonzero algebraic norm"),
    ((0, 0, 0), "wavevector must have nonzero algebraic norm"),
    ((np.inf, 0, 1), "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"),
])
def test_plane_wave_direction_errors(native, k, text):
    args = [[complex(c)] for c in k] + [[0j]] * 3
    with pytest.raises(ValueError) as e:
        record(native, "vpw_M", [(0, 0, 0)], args, [1], [[1]] * 6)
    assert str(e.value) == text


def plane_inputs(rng, n):
    k = [np.array([0.3 + 0.02j]), np.array([-0.5]), np.array([0.7 + 0.01j])]
    r = [rng.uniform(-2, 2, n) + 0j for _ in range(3)]
    return k, r


def test_plane_wave_shortcut_agrees_with_the_general_path(native):
    rng = np.random.default_rng(RNG_SEED)
    n = 6
    k, r = plane_inputs(rng, n)
    shared = record(native, "vpw_A", [(0, 0, 1)], k + r, [n], [[1]] * 3 + [[n]] * 3)
    repeated = record(native, "vpw_A", [(0, 0, 1)] * n, [np.repeat(c, n) for c in k] + r, [n], [[n]] * 6)
    assert np.allclose(shared[0], repeated[0], rtol=0, atol=1e-15)
    ts = [rng.normal(size=1) + 0j for _ in range(3)] + [rng.normal(size=n) + 0j for _ in range(3)]
    ts_rep = [np.repeat(t, n) for t in ts[:3]] + ts[3:]
    assert np.allclose(shared[1].pushforward(*ts), repeated[1].pushforward(*ts_rep), rtol=0, atol=1e-14)
    w = rng.normal(size=(n, 3)) + 1j * rng.normal(size=(n, 3))
    g_shared, g_rep = shared[1].pullback(w), repeated[1].pullback(w)
    for j in range(3):
        assert g_shared[j] == pytest.approx(np.sum(g_rep[j]), abs=1e-13)
        assert np.allclose(g_shared[3 + j], g_rep[3 + j], rtol=0, atol=1e-14)
    # Position tangents alone need no Jacobian, so the wave may run along z.
    on_axis = [np.array([0j]), np.array([0j]), np.array([1 + 0j])]
    _, ctx = record(native, "vpw_N", [(0, 0, 0)], on_axis + r, [n], [[1]] * 3 + [[n]] * 3)
    zeros = [np.zeros(1, complex)] * 3
    assert np.all(np.isfinite(ctx.pushforward(*zeros, *ts[3:])))
    with pytest.raises(ValueError, match="plane-wave direction derivative is undefined on the polarization axis"):
        ctx.pushforward(*ts)
    # Elements after the first are checked by the field alone.
    bad = [c.copy() for c in r]
    bad[1][4] = np.inf
    with pytest.raises(ValueError, match="(?m)^field position must be finite$"):  # (the number is named)
        record(native, "vpw_M", [(0, 0, 0)], k + bad, [n], [[1]] * 3 + [[n]] * 3)
    bad[1][4], bad[1][0] = 0.0, np.inf
    with pytest.raises(ValueError, match="^require finite wave arguments"):
        record(native, "vpw_M", [(0, 0, 0)], k + bad, [n], [[1]] * 3 + [[n]] * 3)


@pytest.fixture
def restore_threads(native):
    yield
    native.set_num_threads(None)


def test_serial_and_parallel_results_are_identical(native, restore_threads):
    rng = np.random.default_rng(RNG_SEED)
    n = 2000
    labels = [(int(l), int(m), 0) for l, m in zip(rng.integers(1, 6, n), rng.integers(-1, 2, n))]
    args = [rng.uniform(0.1, 4, n) + 0j, rng.uniform(0.2, 3, n) + 0j, np.array([0.4 + 0j])]
    ts = [rng.normal(size=n) + 0j, rng.normal(size=n) + 0j, np.array([1.0 + 0j])]
    w = rng.normal(size=(n, 3)) + 1j * rng.normal(size=(n, 3))

    def run():
        v, ctx = record(native, "vsw_rN", labels, args, [n], [[n], [n], [1]])
        return v.tobytes(), ctx.pushforward(*ts).tobytes(), [g.tobytes() for g in ctx.pullback(w)]

    native.set_num_threads(1)
    serial = run()
    native.set_num_threads(4)
    assert run() == serial
    # The lowest failing element's error on either path.
    bad = [a.copy() for a in args]
    bad[0][1500], bad[0][100] = 0.0, np.nan
    for threads in (1, 4):
        native.set_num_threads(threads)
        with pytest.raises(ValueError, match="^require finite wave arguments"):
            record(native, "vsw_N", labels, bad, [n], [[n], [n], [1]])


def test_special_cases_of_the_derivatives(native):
    # Regular N waves at x = 0 and around |x| = 0.5 have finite, continuous derivatives.
    x = np.array([0.0, np.nextafter(0.5, 0), 0.5], complex)
    _, ctx = record(native, "vsw_rN", [(2, 1, 0)], [x, [0.7 + 0j], [0.3 + 0j]], [3], [[3], [1], [1]])
    d = ctx.pushforward(np.ones(3, complex), np.zeros(1, complex), np.zeros(1, complex))
    assert np.all(np.isfinite(d)) and np.max(np.abs(d[1] - d[2])) < 1e-14
    # Zero tangents still validate the element; the M value kernel reports a different error.
    _, ctx = record(native, "vsw_M", [(1, 0, 0)], [[1.0 + 0j], [0.7 + 0j], [0.3 + 0j]], [1], [[1]] * 3)
    ctx0 = native.vector_wave_context("vsw_M", [(1, 0, 0)], [c128([0.0]), c128([0.7]), c128([0.3])], [1], [[1]] * 3)
    one, zero = np.ones(1, complex), np.zeros(1, complex)
    with pytest.raises(ValueError, match="^special-function evaluation failed: invalid input"):
        ctx0.pushforward(zero, zero, zero)
    with pytest.raises(ValueError, match="(?m)^outgoing spherical waves are singular at zero$"):
        ctx0.pushforward(one, zero, zero)
    # k_rho = 0: undefined derivative under any non-zero tangent.
    ctx = native.vector_wave_context("vcw_N", [(0, 1, 0)], [c128([0.5]), c128([1.0]), c128([0.2]), c128([0.1]),
                                                             c128([0.5])], [1], [[1]] * 5)
    assert np.all(ctx.pushforward(zero, zero, zero, zero, zero) == 0)
    with pytest.raises(ValueError, match="^non-finite vector wave or undefined derivative$"):
        ctx.pushforward(zero, zero, one, zero, zero)
    with pytest.raises(ValueError, match="^non-finite vector wave or undefined derivative$"):
        ctx.pullback(np.ones((1, 3), complex))
    # Harmonics at the poles have finite derivatives for every order.
    theta = c128([0.0, np.pi])
    for l, m in [(2, 0), (2, 1), (2, -1), (3, 2), (3, -3)]:
        _, ctx = record(native, "vsh_X", [(l, m, 0)], [theta, [0.4 + 0j]], [2], [[2], [1]])
        for g in ctx.pullback(np.ones((2, 3), complex)) + (ctx.pushforward(np.ones(2, complex), one),):
            assert np.all(np.isfinite(g)), (l, m)
    # An M wave does not depend on k.
    ctx = native.vector_wave_context("vcw_M", [(0, 1, 0)], [c128([0.5]), c128([1.0]), c128([0.2]), c128([0.1])],
                                     [1], [[1]] * 4)
    assert len(ctx.pullback(np.ones((1, 3), complex))) == 4


@pytest.mark.parametrize("call,exc,text", [
    (lambda n: n.vector_wave_record("vsw_Q", [(1, 0, 0)], [c128([1])] * 3, [1], [[1]] * 3), ValueError,
     "unknown vector-wave function"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 0)], [c128([1])] * 2, [1], [[1]] * 2), ValueError,
     "wave arguments must match the function"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 0)], [c128([1, 2]), c128([1, 2, 3]), c128([1])], [3],
                                    [[3]] * 3), ValueError, "wave arrays must have equal lengths or scalar inputs"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 0)], [c128([1])] * 3, [2], [[1]] * 3), ValueError,
     "output shape must match broadcast inputs"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 0)], [c128([1])] * 3, [1], [[2]] * 3), ValueError,
     "argument shapes must broadcast to output"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0)], [c128([1])] * 3, [1], [[1]] * 3), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 256)], [c128([1])] * 3, [1], [[1]] * 3), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 0)], [np.ones(1)] * 3, [1], [[1]] * 3), TypeError, None),
    (lambda n: n.vector_wave_record("vsw_A", [(1, 0, 2)], [c128([1])] * 3, [1], [[1]] * 3), ValueError,
     "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"),
])
def test_argument_errors(native, call, exc, text):
    with pytest.raises(exc) as e:
        call(native)
    if text is not None:
        assert str(e.value) == text


def test_derivative_argument_errors(native):
    _, ctx = record(native, "vsw_N", [(1, 0, 0)], [[1.0 + 0j], [0.7 + 0j], [0.3 + 0j, 0.4]], [2],
                    [[1], [1], [2]])
    with pytest.raises(ValueError, match="^expected 3 argument tangents$"):
        ctx.pushforward(np.zeros(1), np.zeros(1))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        ctx.pushforward(np.zeros(1), np.zeros(1), np.array([0, np.inf]))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2, 3\)$"):
        ctx.pullback(np.zeros((2, 2)))
    g = ctx.pullback(np.ones((2, 3)))
    assert [a.shape for a in g] == [(1,), (1,), (2,)]
    # Labels do not overwrite the helicity of an A name; the others take 0 or 1.
    a = record(native, "vsw_A", [(2, 1, 1)], [[1.0 + 0j], [0.7 + 0j], [0.3 + 0j]], [1], [[1]] * 3)[0]
    nn = record(native, "vsw_N", [(2, 1, 0)], [[1.0 + 0j], [0.7 + 0j], [0.3 + 0j]], [1], [[1]] * 3)[0]
    assert np.array_equal(a[0], native.vsw_A(2, 1, 1.0, 0.7, 0.3, 1))
    assert np.array_equal(nn[0], native.vsw_N(2, 1, 1.0, 0.7, 0.3))
    empty = native.vector_wave_record("vsh_X", [], [c128([]), c128([0.1])], [0], [[0], [1]])
    assert empty[0].shape == (0, 3)
    assert [g.shape for g in empty[1].pullback(np.zeros((0, 3)))] == [(0,), (1,)]
