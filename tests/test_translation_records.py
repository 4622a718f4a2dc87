"""Recorded spherical translations: spherical_translation_record,
spherical_translation_context and SphericalTranslationContext. References:
the translation ufuncs (values), finite differences and the adjoint identity
(derivatives)."""
import numpy as np
import pytest

import derivcheck

RNG_SEED = 20261219
LENGTHS = "translation arrays must have equal lengths or scalar inputs"


def c128(a):
    return np.ascontiguousarray(np.ravel(a), dtype=complex)


def record(native, modes, args, shape, argument_shapes, helicity=False, singular=False, context=False):
    flat = [c128(a) if np.size(a) == 1 else c128(np.broadcast_to(np.reshape(a, s), shape))
            for a, s in zip(args, argument_shapes)]
    f = native.spherical_translation_context if context else native.spherical_translation_record
    return f(modes, flat, helicity, singular, list(shape), [list(s) for s in argument_shapes])


PAIRS = [((1, 0, 1), (1, 0, 1)), ((3, -2, 0), (2, 1, 1)), ((4, 1, 1), (5, 1, 1)), ((2, 2, 0), (6, -3, 0))]


@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("singular", [False, True])
def test_values_equal_the_ufuncs(native, helicity, singular):
    rng = np.random.default_rng(RNG_SEED)
    n = 4 * 7
    kr, th, ph = rng.uniform(0.05, 6, n), rng.uniform(0, np.pi, n), rng.uniform(-3, 3, n)
    modes = [p for p in PAIRS for _ in range(7)]
    values, _ = record(native, modes, [kr, th, ph], [n], [[n]] * 3, helicity, singular)
    name = "sw_translate_" + ("s" if singular else "r") + ("h" if helicity else "p")
    d, s = np.array([p[0] for p in modes]).T, np.array([p[1] for p in modes]).T
    assert np.array_equal(values, getattr(native, name)(*d, *s, kr, th, ph))


# (modes, output shape, argument shapes, singular, helicity)
DERIVATIVE_CASES = [
    ([((1, 0, 1), (1, 0, 1))], (5,), [[5], [1], [1]], False, False),
    (PAIRS, (4, 3), [[4, 3], [1, 3], [4, 1]], True, False),
    (PAIRS, (4, 3), [[1], [4, 3], [4, 3]], False, True),
    ([((6, -5, 1), (4, 2, 1))], (2, 3), [[2, 3], [3], [1]], True, True),
]


@pytest.mark.parametrize("modes,shape,argument_shapes,singular,helicity", DERIVATIVE_CASES)
def test_derivatives_by_finite_differences_and_adjoint(native, modes, shape, argument_shapes, singular, helicity):
    rng = np.random.default_rng(RNG_SEED)
    n = int(np.prod(shape))
    pairs = modes if len(modes) == 1 else [p for p in modes for _ in range(shape[1])]
    kr = rng.uniform(0.3, 4, argument_shapes[0]) + 0.2j * rng.uniform(-1, 1, argument_shapes[0])
    th = rng.uniform(0.3, 2.8, argument_shapes[1]) + 0.1j * rng.uniform(-1, 1, argument_shapes[1])
    ph = rng.uniform(-3, 3, argument_shapes[2]) + 0.1j * rng.uniform(-1, 1, argument_shapes[2])
    xs = [kr, th, ph]

    def f(inputs):
        return record(native, pairs, inputs, shape, argument_shapes, helicity, singular)[0]

    values, ctx = record(native, pairs, xs, shape, argument_shapes, helicity, singular)
    assert values.shape == shape and n == values.size
    derivcheck.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-10,
                            adjoint_rtol=1e-12)
    rebuilt = record(native, pairs, xs, shape, argument_shapes, helicity, singular, context=True)
    ts = derivcheck.random_tangents(rng, xs)
    assert np.array_equal(rebuilt.pushforward(*ts), ctx.pushforward(*ts))
    # Real tangents of real arguments: central differences of the real record.
    real = [np.real(a) for a in xs]
    _, rctx = record(native, pairs, real, shape, argument_shapes, helicity, singular)
    rts = [np.real(t) for t in ts]
    derivcheck.assert_close(rctx.pushforward(*rts), derivcheck.directional(f, real, rts), rtol=1e-7)


def test_derivatives_near_zero_and_on_the_axis(native):
    """Regular waves at small kr (the series path of the radial functions);
    at theta = 0 a coefficient with |dm| = 1 vanishes, and its theta
    derivative is the one-sided one (the sine is taken non-negative)."""
    rng = np.random.default_rng(RNG_SEED)
    modes = [((1, 0, 0), (1, 0, 0)), ((2, 1, 1), (3, 0, 1)), ((2, 0, 0), (1, 1, 1))]
    xs = [np.array([1e-3, 0.2, 0.0]), np.array([0.7, 0.5, 1.1]), np.array([0.3, 0.4, -0.2])]

    def f(inputs):
        return record(native, modes, inputs, (3,), [[3]] * 3)[0]

    _, ctx = record(native, modes, xs, (3,), [[3]] * 3)
    derivcheck.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", rtol=1e-8,
                            real=[True] * 3)
    axis = [np.array([1.5]), np.array([0.0]), np.array([0.3])]
    pair = [((2, 1, 1), (3, 0, 1))]
    values, ctx = record(native, pair, axis, (1,), [[1]] * 3)
    assert values[0] == 0
    h = 1e-7
    one_sided = (record(native, pair, [axis[0], np.array([h]), axis[2]], (1,), [[1]] * 3)[0] - values) / h
    derivcheck.assert_close(ctx.pushforward([0.0], [1.0], [0.0]), one_sided, rtol=1e-6)
    assert abs(one_sided[0]) > 1e-3


def test_broadcast_cotangents_sum_over_elements(native):
    values, ctx = record(native, [((1, 0, 1), (1, 0, 1))], [np.linspace(0.5, 2, 5), 0.4, 0.3], (5,),
                         [[5], [1], [1]])
    assert values.shape == (5,)
    w = np.arange(5) + 1j
    g = ctx.pullback(w)
    assert [a.shape for a in g] == [(5,), (1,), (1,)]
    each = [record(native, [((1, 0, 1), (1, 0, 1))], [np.linspace(0.5, 2, 5)[i], 0.4, 0.3], (1,),
                   [[1]] * 3)[1].pullback(w[i:i + 1]) for i in range(5)]
    assert g[1][0] == pytest.approx(sum(e[1][0] for e in each), rel=1e-14)
    assert g[0] == pytest.approx(np.array([e[0][0] for e in each]), rel=1e-14)
    assert np.all(ctx.pullback(np.zeros(5)) [2] == 0)


def test_threads_do_not_change_results(native):
    rng = np.random.default_rng(RNG_SEED)
    n = 3000
    modes = [((int(l), int(m), 1), (2, 1, 1)) for l, m in zip(rng.integers(1, 9, n), rng.integers(-1, 2, n))]
    xs = [rng.uniform(0.2, 5, n) + 0j, rng.uniform(0.1, 3, n) + 0j, rng.uniform(-3, 3, n) + 0j]
    ts = derivcheck.random_tangents(rng, xs)
    w = derivcheck.random_array(rng, (n,))
    results = []
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            values, ctx = native.spherical_translation_record(modes, xs, True, True, [n], [[n]] * 3)
            results.append((values, ctx.pushforward(*ts), ctx.pullback(w)))
        finally:
            native.set_num_threads(None)
    (v1, p1, g1), (v8, p8, g8) = results
    assert np.array_equal(v1, v8) and np.array_equal(p1, p8)
    assert all(np.array_equal(a, b) for a, b in zip(g1, g8))


def test_errors(native):
    one = [c128([1.0])] * 3
    rec, ctx = native.spherical_translation_record, native.spherical_translation_context
    for mode in [(1, 2, 0), (0, 0, 0), (129, 0, 1), (1, 0, 2)]:
        for f in (rec, ctx):
            with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
                f([(mode, (1, 0, 0))], one, False, False, [1], [[1]] * 3)
    with pytest.raises(OverflowError):
        rec([((1, 0, 256), (1, 0, 0))], one, False, False, [1], [[1]] * 3)
    with pytest.raises(TypeError, match="modes"):
        rec([([1, 0, 1], (1, 0, 0))], one, False, False, [1], [[1]] * 3)
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 3\)"):
        rec([((1, 0, 1), (1, 0, 0), (1, 0, 0))], one, False, False, [1], [[1]] * 3)
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)"):
        rec([((1, 0, 1), (1, 0, 0))], one[:2], False, False, [1], [[1]] * 3)
    with pytest.raises(TypeError, match="arguments"):
        rec([((1, 0, 1), (1, 0, 0))], [np.ones(1)] * 3, False, False, [1], [[1]] * 3)
    # Lengths.
    values, c = rec([], one, False, False, [0], [[1]] * 3)
    assert values.shape == (0,) and [a.shape for a in c.pullback(np.zeros(0))] == [(1,)] * 3
    with pytest.raises(ValueError, match=f"^{LENGTHS}$"):
        rec([], [c128(np.ones(5))] + one[1:], False, False, [5], [[5], [1], [1]])
    with pytest.raises(ValueError, match=f"^{LENGTHS}$"):
        rec([((1, 0, 1), (1, 0, 0))] * 2, [c128(np.ones(3))] * 3, False, False, [3], [[3]] * 3)
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        rec([((1, 2, 0), (1, 0, 0))], [c128([])] + one[1:], False, False, [0], [[0], [1], [1]])
    with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
        ctx([((1, 0, 1), (1, 0, 0))], [c128(np.ones(3))] + one[1:], False, False, [4], [[3], [1], [1]])
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        rec([((1, 0, 1), (1, 0, 0))], [c128(np.ones(12))] + one[1:], False, False, [3, 4], [[2], [1], [1]])
    # Singular at kr = 0: the record refuses, the context only when differentiated.
    zero = [c128([0.0]), c128([0.4]), c128([0.3])]
    with pytest.raises(ValueError, match="(?m)^outgoing spherical waves are singular at zero$"):
        rec([((1, 0, 1), (1, 0, 1))], zero, False, True, [1], [[1]] * 3)
    c = ctx([((1, 0, 1), (1, 0, 1))], zero, False, True, [1], [[1]] * 3)
    with pytest.raises(ValueError, match="(?m)^outgoing spherical waves are singular at zero$"):
        c.pushforward([1.0], [1.0], [1.0])
    with pytest.raises(ValueError, match="(?m)^outgoing spherical waves are singular at zero$"):
        c.pullback(np.zeros(1))
    # Different helicities couple to 0.
    values, c = rec([((1, 0, 1), (1, 0, 0))] * 3, [c128([1.0, 2.0, 3.0])] + one[1:], True, True, [3],
                    [[3], [1], [1]])
    assert np.all(values == 0) and np.all(c.pushforward(np.ones(3), [1], [1]) == 0)
    values, _ = rec([((1, 0, 1), (1, 0, 0))], one, False, True, [1], [[1]] * 3)
    assert values[0] == native.tl_vsw_B(1, 0, 1, 0, 1.0 + 0j, 1.0, 1.0)
    # Tangents and cotangents.
    values, c = rec([((1, 0, 1), (1, 0, 1))], [c128(np.ones(5))] + one[1:], False, False, [5], [[5], [1], [1]])
    with pytest.raises(ValueError, match="^expected 3 argument tangents$"):
        c.pushforward(np.ones(5), 0)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[1\]$"):
        c.pushforward(np.ones(5), np.ones(5), 0)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[5\]$"):
        c.pushforward(np.full(5, np.nan), 0, 0)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(5,\)$"):
        c.pullback(np.ones((5, 1)))
    assert c.pushforward([1.0, 2, 3, 4, 5], [0], [0]).dtype == complex


# ---- one-point jets ---------------------------------------------------------------------------

JET_CASES = [((2, 1, 1), (3, 0, 1), 1.3, (0.3, -0.2, 0.4), False, False),
             ((4, -2, 0), (3, 1, 1), 0.8 + 0.1j, (-0.7, 0.5, 0.2), False, True),
             ((5, 3, 1), (6, 3, 1), 2.1, (0.0, 0.0, 0.9), True, True),  # on the z axis
             ((1, -1, 0), (2, 0, 0), 1.7, (1e-5, 0.0, -2e-5), True, False),
             # m - mu = -90, where unnormalised weights underflow
             ((45, 45, 0), (45, -45, 0), 1.0, (95.533648912560601, 29.552020666133957, 1.0), False, False),
             ((128, -128, 1), (128, 128, 1), 1.0, (-120.0, 90.0, 30.0), True, True)]


@pytest.mark.parametrize("dest,src,k,pos,helicity,singular", JET_CASES)
def test_cartesian_jet_against_the_ufunc_and_differences(native, dest, src, k, pos, helicity, singular):
    value, grad, dk = native.cartesian_translation_jet(dest, src, k, pos, helicity, singular)
    d = np.array(pos)
    r = np.linalg.norm(d)
    name = "sw_translate_" + ("s" if singular else "r") + ("h" if helicity else "p")
    ref = getattr(native, name)(*dest, *src, k * r, np.arccos(d[2] / r), np.arctan2(d[1], d[0]))
    assert value == pytest.approx(ref, rel=1e-13, abs=1e-15)

    def f(xs):
        return np.array([native.cartesian_translation_jet(dest, src, complex(xs[3]), tuple(np.real(xs[:3])), helicity,
                                                          singular)[0]])

    h = 1e-6 * max(r, 1e-3) if r > 1e-3 else 1e-7
    x0 = np.array([*pos, complex(k)], dtype=complex)
    for j, got in enumerate([*grad, dk]):
        e = np.zeros(4)
        e[j] = h if j < 3 else h / max(r, 1.0) ** 2  # the k step moves kr by r times as much
        fd = (f(x0 + e) - f(x0 - e))[0] / (2 * e[j])
        assert got == pytest.approx(fd, rel=1e-6, abs=1e-9 * max(1.0, abs(value))), j


def test_cartesian_jet_edges(native):
    jet = native.cartesian_translation_jet
    assert jet((1, 0, 0), (1, 0, 0), 1.0, (0.0, 0.0, 0.0), False, True) == (0, [0, 0, 0], 0)
    assert jet((2, 1, 1), (2, 1, 1), 1.0, (1e-310, 0.0, 0.0), False, True) == (0, [0, 0, 0], 0)
    value, grad, dk = jet((2, 1, 1), (2, 1, 1), 1.4, (0.0, 0.0, 0.0), False, False)
    assert value == pytest.approx(1.0, abs=1e-15) and dk == 0
    # The gradient at the origin is the limit from nearby points.
    _, near, _ = jet((2, 1, 1), (1, 0, 1), 1.4, (1e-9, 2e-9, -1e-9), False, False)
    _, origin, _ = jet((2, 1, 1), (1, 0, 1), 1.4, (0.0, 0.0, 0.0), False, False)
    assert np.allclose(origin, near, rtol=1e-7, atol=1e-12) and np.any(np.abs(origin) > 0.1)
    assert jet((1, 0, 1), (1, 0, 0), 1.0, (0.3, 0.1, 0.2), True, True) == (0, [0, 0, 0], 0)
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        jet((1, 2, 0), (1, 0, 0), complex(np.inf), (0.3, 0.1, 0.2), False, False)
    with pytest.raises(ValueError, match="^wavenumber and displacement must be finite\n'position' item 1 is nan: wanted finite numbers$"):
        jet((1, 0, 1), (1, 0, 0), 1.0, (0.3, np.nan, 0.2), True, True)
    with pytest.raises(ValueError, match="(?m)^outgoing spherical waves are singular at zero$"):
        jet((1, 0, 0), (1, 0, 0), 0.0, (0.3, 0.1, 0.2), False, True)
    with pytest.raises(TypeError, match="destination"):
        jet([1, 0, 1], (1, 0, 0), 1.0, (0.3, 0.1, 0.2), False, False)
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)"):
        jet((1, 0, 1), (1, 0, 0), 1.0, (0.3, 0.1), False, False)
    assert jet((1, 0, 1), (1, 0, 1), 1.0, (1, 2, 3), False, False)[0] != 0


def test_cylindrical_radial_jet(native):
    jet = native.cylindrical_radial_jet
    assert jet(0, 0, False) == (1, 0, -0.5)
    assert jet(1, 0, False) == (0, 0.5, 0)
    f, df, d2f = jet(2, 1.5, False)
    z = 1.5
    assert abs(z * z * d2f + z * df + (z * z - 4) * f) < 1e-15
    import scipy.special as sp
    f, df, _ = jet(-3, 2.0 + 0.5j, True)
    assert f == pytest.approx(sp.hankel1(-3, 2.0 + 0.5j), rel=1e-14)
    assert df == pytest.approx(sp.h1vp(-3, 2.0 + 0.5j), rel=1e-14)
    with pytest.raises(ValueError, match="(?m)^outgoing cylindrical waves are singular at zero$"):
        jet(0, 0, True)
    with pytest.raises(ValueError, match=r"^require finite argument and \|m\| <= 256$"):
        jet(257, 1.0, False)
    with pytest.raises(OverflowError):
        jet(2**31, 1.0, False)
