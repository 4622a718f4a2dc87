"""Derivatives and saved states of recorded layer stacks: against the circle
rule (holomorphic inputs) and four-point differences (real inputs), the
adjoint identity, thread-count independence and the state's byte layout."""
import os

import numpy as np
import pytest

import derivcheck as dc

TANGENT = "tangent must be finite with shape"
INVALID = "invalid native derivative state"


def media(eps, kappa, k0, mu=1.0):
    """Wavenumber pairs k0 n (1 -/+ kappa) and impedances sqrt(mu / eps) of
    chiral media with permittivities eps and chiralities kappa."""
    eps, kappa = np.asarray(eps), np.asarray(kappa)
    n = np.sqrt(eps * mu)
    ks = np.stack([k0 * (n - kappa), k0 * (n + kappa)], axis=1)
    return ks.astype(complex), np.sqrt(mu / eps).astype(complex)


EPS = np.array([1.0 + 0.1j, 2.6 + 0.2j, 4.1 + 0.3j, 1.9 + 0.1j, 2.25 + 0.1j])
KAPPA = np.array([0.0, 0.11 + 0.01j, -0.17 + 0.02j, 0.06 + 0.0j, 0.0])
K0 = 1.3
THICK = np.array([0.37, 0.81, 0.22])
Q = np.array([[0.3, 0.2], [0.0, 0.0], [0.5, -0.4]])


def stack(native, eps, kappa, k0, q, thick, axis, fixed):
    ks, zs = media(eps, kappa, k0)
    return native.layer_stack(ks, zs, q, thick, axis, fixed)


@pytest.mark.parametrize("axis, fixed", [(2, False), (0, False), (1, True)])
def test_layer_stack_derivatives(native, axis, fixed):
    rng = np.random.default_rng(axis + 3 * fixed)
    s, ctx = stack(native, EPS, KAPPA, K0, Q, THICK, axis, fixed)
    ks, zs = media(EPS, KAPPA, K0)
    zero_q, zero_d = np.zeros_like(Q), np.zeros_like(THICK)

    # Permittivities, chiralities and k0 through the chain rule of the media
    # map, against the circle rule (exact to ~1e-13 for analytic values).
    def f(xs):
        return stack(native, xs[0], xs[1], xs[2], Q, THICK, axis, fixed)[0]

    def push_media(de, dk, dk0):
        kt, zt = dc.directional(lambda v: media(v[0], v[1], v[2]), [EPS, KAPPA, K0], [de, dk, dk0],
                                method="holomorphic")
        return ctx.pushforward(kt, zt, zero_q, zero_d)

    ts = [dc.random_array(rng, 5), dc.random_array(rng, 5, scale=0.1), np.array(0.3 + 0.2j)]
    jt = dc.directional(f, [EPS, KAPPA, K0], ts, method="holomorphic")
    dc.assert_close(push_media(*ts), jt, rtol=1e-12)

    # The whole pushforward against the pullback, and holomorphy in ks, zs.
    tk, tz = dc.random_array(rng, ks.shape), dc.random_array(rng, zs.shape)
    tq, td = dc.random_array(rng, Q.shape, False), dc.random_array(rng, THICK.shape, False)
    full = ctx.pushforward(tk, tz, tq, td)
    w = dc.random_array(rng, s.shape)
    dc.assert_adjoint(w, full, [tk, tz, tq, td], ctx.pullback(w), rtol=1e-13)
    hol = ctx.pushforward(tk, tz, zero_q, zero_d)
    np.testing.assert_allclose(ctx.pushforward(1j * tk, 1j * tz, zero_q, zero_d), 1j * hol, rtol=0,
                               atol=1e-15 * np.abs(hol).max())

    # Thicknesses (and q unless frozen) against central differences.
    g = lambda xs: native.layer_stack(ks, zs, xs[0], xs[1], axis, fixed)[0]
    # At q = 0 the helicity basis turns with the azimuth of q: no q derivative.
    dq = zero_q if fixed else tq * (np.abs(Q).sum(axis=1) > 0)[:, None]
    # Central differences at h, 2h, 3h extrapolated to O(h^6): 1e-12 holds.
    d1, d2, d3 = (dc.directional(g, [Q, THICK], [dq, td], h=k * 1e-3) for k in (1, 2, 3))
    dc.assert_close(ctx.pushforward(0 * tk, 0 * tz, dq, td), (15 * d1 - 6 * d2 + d3) / 10, rtol=1e-12)
    if fixed:
        assert np.array_equal(ctx.pullback(w)[2], np.zeros_like(Q))
        assert np.array_equal(ctx.pushforward(tk, tz, tq, td), ctx.pushforward(tk, tz, zero_q, td))


def test_single_interface_and_zero_thickness(native):
    rng = np.random.default_rng(4)
    ks, zs = media(EPS[:2], KAPPA[:2], K0)
    q = np.array([0.4, -0.1])
    s, ctx = native.layer_stack(ks, zs, q[None], np.zeros(0), 2, False)
    _, ictx = native.interface_coefficients(ks, zs, q, 2, False)
    tk, tz, tq = dc.random_array(rng, (2, 2)), dc.random_array(rng, 2), dc.random_array(rng, (1, 2), False)
    np.testing.assert_array_equal(ctx.pushforward(tk, tz, tq, np.zeros(0))[0], ictx.pushforward(tk, tz, tq[0]))
    w = dc.random_array(rng, s.shape)
    gk, gz, gq, gd = ctx.pullback(w)
    assert gd.shape == (0,)
    for a, b in zip((gk, gz, gq[0]), ictx.pullback(w[0])):
        np.testing.assert_array_equal(a, b)
    # A zero thickness: the thickness tangent enters through kz dd alone.
    ks3, zs3 = media(EPS[:3], KAPPA[:3], K0)
    _, c3 = native.layer_stack(ks3, zs3, q[None], np.array([0.0]), 2, False)
    # Thicknesses cannot go negative: a one-sided five-point stencil, O(h^4).
    h = 1e-3
    vals = [native.layer_stack(ks3, zs3, q[None], np.array([k * h]), 2, False)[0] for k in range(5)]
    fd = (-25 * vals[0] + 48 * vals[1] - 36 * vals[2] + 16 * vals[3] - 3 * vals[4]) / (12 * h)
    dc.assert_close(c3.pushforward(0 * ks3, 0 * zs3, np.zeros((1, 2)), [1.0]), fd, rtol=1e-9)


def test_layer_stack_derivatives_independent_of_thread_count(native):
    rng = np.random.default_rng(9)
    ks, zs = media(EPS, KAPPA, K0)
    for channels in (1, 64, 65, 129):
        q = np.stack([np.linspace(0, 0.9, channels), np.linspace(0.1, -0.3, channels)], axis=1)
        s, ctx = native.layer_stack(ks, zs, q, THICK, 2, False)
        t = (dc.random_array(rng, ks.shape), dc.random_array(rng, 5), dc.random_array(rng, q.shape, False),
             dc.random_array(rng, 3, False))
        w = dc.random_array(rng, s.shape)
        runs = []
        try:
            for threads in (1, 2, 8):
                native.set_num_threads(threads)
                runs.append((ctx.pushforward(*t), *ctx.pullback(w)))
        finally:
            native.set_num_threads(None)
        for run in runs[1:]:
            for a, b in zip(run, runs[0]):
                assert np.array_equal(a, b)
        dc.assert_adjoint(w, runs[0][0], list(t), runs[0][1:], rtol=1e-13)


def test_layer_stack_derivative_errors(native):
    ks, zs = media(EPS[:4], KAPPA[:4], K0)
    s, ctx = native.layer_stack(ks, zs, Q, THICK[:2], 2, False)
    good = (np.zeros((4, 2)), np.zeros(4), np.zeros((3, 2)), np.zeros(2))
    nan_d = np.array([0.0, np.nan])
    for k, bad in ((0, np.zeros((3, 2))), (2, np.zeros((4, 2))), (3, nan_d), (3, np.float64(0.5)),
                   (1, np.full(4, np.inf))):
        args = list(good)
        args[k] = bad
        with pytest.raises(ValueError, match=TANGENT):
            ctx.pushforward(*args)
    for bad in (np.zeros((2, 2, 2, 2, 2)), np.zeros((3, 2, 2, 3, 3)), np.zeros((3, 2, 2, 2))):
        with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(3, 2, 2, 2, 2\)"):
            ctx.pullback(bad)
    inf = np.zeros(s.shape, complex)
    inf[1, 0, 1, 0, 1] = np.inf
    with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(3, 2, 2, 2, 2\)"):
        ctx.pullback(inf)
    # A restored zero kz (the forward pass never records one: an interior
    # medium at its threshold has a singular interface) gives an error, not
    # an infinite derivative.
    state = ctx._state()
    layer0 = 17 + 32 * 4 + 16 * 3 + 16 + 634
    state[layer0:layer0 + 16] = 0
    at = type(ctx)._from_state(state)
    with pytest.raises(ValueError, match="non-finite layer-stack tangent"):
        at.pushforward(np.ones((4, 2)), np.zeros(4), np.zeros((3, 2)), np.zeros(2))
    with pytest.raises(ValueError, match="non-finite layer-stack cotangent"):
        at.pullback(np.ones((3, 2, 2, 2, 2)))


def test_layer_stack_state(native):
    rng = np.random.default_rng(21)
    ks, zs = media(EPS[:4], KAPPA[:4], K0)
    s, ctx = native.layer_stack(ks, zs, Q, THICK[:2], 1, False)
    cls = type(ctx)
    state = ctx._state()
    assert len(state) == cls._state_spec(4, 3) == 17 + 32 * 4 + 16 * 3 + 16 + 3 * (634 + 2 * 1539) + 1
    assert (cls._state_spec(2, 1), cls._state_spec(3, 2)) == (732, 4500)
    back = cls._from_state(state)
    assert np.array_equal(back._state(), state)
    t = (dc.random_array(rng, ks.shape), dc.random_array(rng, 4), dc.random_array(rng, Q.shape, False),
         dc.random_array(rng, 2, False))
    w = dc.random_array(rng, s.shape)
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        assert np.array_equal(a, b)

    def patched(offset, value):
        out = state.copy()
        raw = np.frombuffer(np.asarray(value).tobytes(), np.uint8)
        out[offset:offset + raw.size] = raw
        return out

    thick0 = 17 + 32 * 4 + 16 * 3
    layer0 = thick0 + 16 + 634
    for bad in (state[:-2], state[:15], np.concatenate([state[:-1], [0, 0]]).astype(np.uint8),
                patched(16, np.uint8(2)), patched(17 + 8, np.float64(np.nan)), patched(17 + 32 * 4, np.inf),
                patched(thick0, -1e-300), patched(layer0, np.float64(np.nan)), patched(layer0 + 64 + 24, np.inf),
                patched(8, np.uint64(0)), patched(0, np.uint64(1))):
        with pytest.raises(ValueError, match=INVALID):
            cls._from_state(np.ascontiguousarray(bad))
    assert cls._from_state(patched(thick0, -0.0)).pullback(w)[3].shape == (2,)
    for bad in (np.zeros(0, np.uint8), patched(len(state) - 1, np.uint8(2)), patched(len(state) - 1, np.uint8(1))):
        with pytest.raises(ValueError, match="invalid layer-stack state$"):
            cls._from_state(bad)
    for sizes in ((1, 1), (2, 0), (2**62, 2**62)):
        with pytest.raises(ValueError, match=INVALID):
            cls._state_spec(*sizes)


def test_records_stay_a_contexts_own(native):
    """The records of a context are kept in memory that dropped contexts hand
    on: one kept while others of every size (made, restored) are made and
    dropped keeps its state and tangents, and a stack made again in another's
    leftover memory has the same bits."""
    rng = np.random.default_rng(8)
    q = rng.uniform(-1.0, 1.0, (40, 2))
    s, ctx = stack(native, EPS, KAPPA, K0, q, THICK, 2, False)
    state = bytes(ctx._state())
    t = (dc.random_array(rng, (5, 2)), dc.random_array(rng, 5), dc.random_array(rng, q.shape, False),
         dc.random_array(rng, 3, False))
    tangent = ctx.pushforward(*t)
    for n, layers in ((40, 3), (3, 1), (400, 3), (40, 0), (1, 2)):
        other = stack(native, EPS[:layers + 2] * 1.3, KAPPA[:layers + 2], K0, q[:n] * 0.7, THICK[:layers], 2, False)
        type(ctx)._from_state(other[1]._state())
        del other
        again = stack(native, EPS, KAPPA, K0, q, THICK, 2, False)
        assert np.array_equal(again[0], s) and bytes(again[1]._state()) == state
    assert bytes(ctx._state()) == state
    assert np.array_equal(ctx.pushforward(*t), tangent)


def test_records_beyond_memory_are_refused(native):
    # 500 layers keep about 800 kB a channel: twice the machine's memory is
    # refused before any channel is computed.
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    channels = 2 * physical // 800_000 + 1
    if channels > 4_000_000:
        pytest.skip("the channels' own array would be too large")
    ks, zs = media(np.full(502, 2.0), np.zeros(502), K0)
    q = np.zeros((channels, 2))
    with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes$"):
        native.layer_stack(ks, zs, q, np.full(500, 0.1), 2, False)


def test_scalar_thickness_travels_with_the_state(native):
    rng = np.random.default_rng(5)
    ks, zs = media(EPS[:3], KAPPA[:3], K0)
    for thick, shape, flag in ((0.5, (), 1), ([0.5], (1,), 0)):
        s, ctx = native.layer_stack(ks, zs, Q[:1], thick, 2, False)
        state = ctx._state()
        assert state[-1] == flag
        w = dc.random_array(rng, s.shape)
        assert ctx.pullback(w)[3].shape == shape
        assert type(ctx)._from_state(state).pullback(w)[3].shape == shape
        np.testing.assert_array_equal(ctx.pushforward(0 * ks, 0 * zs, 0 * Q[:1], 1.0),
                                      ctx.pushforward(0 * ks, 0 * zs, 0 * Q[:1], [1.0]))
    ks4, zs4 = media(EPS[:4], KAPPA[:4], K0)
    with pytest.raises(ValueError, match="^layers require at least two media"):
        native.layer_stack(ks4, zs4, Q[:1], 0.5, 2, False)


def test_mutated_states_fail_cleanly(native):
    # Random byte flips anywhere in a state: rejected with the state error, or
    # read into a context whose derivatives succeed or fail with ValueError.
    rng = np.random.default_rng(33)
    ks, zs = media(EPS[:3], KAPPA[:3], K0)
    s, ctx = native.layer_stack(ks, zs, Q[:2], THICK[:1], 2, False)
    state = ctx._state()
    w = dc.random_array(rng, s.shape)
    t = (np.ones((3, 2)), np.ones(3), np.ones((2, 2)), np.ones(1))
    for _ in range(300):
        bad = state.copy()
        at = rng.integers(0, len(bad), size=rng.integers(1, 4))
        bad[at] = rng.integers(0, 256, size=at.size)
        try:
            back = type(ctx)._from_state(bad)
        except ValueError as e:
            assert str(e) in (INVALID, "invalid layer-stack state")
            continue
        for call in (lambda: back.pullback(w), lambda: back.pushforward(*t)):
            try:
                out = call()
            except ValueError:
                continue
            assert all(np.isfinite(a).all() for a in (out if isinstance(out, tuple) else (out,)))


def abeles(ns, ds, q, pol):
    """r (from below) and t of an achiral stack, k0 = 1, from the layers'
    characteristic matrices written in cos(kz d), kz sin(kz d) and
    sin(kz d) / kz, so that a layer at kz = 0 is no special case."""
    ns = np.asarray(ns, complex)
    kz = np.sqrt(ns ** 2 - q ** 2)
    kz = np.where(kz.imag < 0, -kz, kz)
    w = np.ones(len(ns)) if pol == "s" else ns ** -2     # admittance Y = w kz
    m = np.eye(2, dtype=complex)
    for n, k, wi, d in zip(ns[1:-1], kz[1:-1], w[1:-1], ds):
        sinc = d * np.sinc(k * d / np.pi)                  # sin(kz d) / kz
        m = m @ np.array([[np.cos(k * d), -1j * sinc / wi], [-1j * wi * k * k * sinc, np.cos(k * d)]])
    y0, yn = w[0] * kz[0], w[-1] * kz[-1]
    den = y0 * m[0, 0] + y0 * yn * m[0, 1] + m[1, 0] + yn * m[1, 1]
    return (y0 * m[0, 0] + y0 * yn * m[0, 1] - m[1, 0] - yn * m[1, 1]) / den, 2 * y0 / den


LIGHT_LINE = [1.5, 1.2, 2.0 + 0.01j, 1.5]   # the layer of index 1.2 (lossless) meets its light line at |q| = 1.2


@pytest.mark.parametrize("delta", [1e-5, 1e-8, 1e-10, 1e-12, 0.0])
@pytest.mark.parametrize("chiral", [False, True])
def test_inner_layer_at_its_light_line(native, delta, chiral):
    # S is analytic in the inner layer's kz^2 there, so the values match the
    # characteristic matrices and the derivatives match four-point
    # differences at every distance from the light line, also on it; the
    # second channel's |q| comes to it from an oblique direction.
    ns = np.array(LIGHT_LINE, complex)
    ks = np.stack([ns, ns], axis=1)
    if chiral:
        ks[1, 1] = 1.3                           # helicity 1 stays propagating
    zs = 1.0 / ns
    thick = np.array([0.7, 0.4])
    r = 1.2 * (1 - delta)
    q = np.array([[r, 0.0], [0.6 * r, 0.8 * r]])
    s, ctx = native.layer_stack(ks, zs, q, thick, 2, False)
    if not chiral:
        U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)
        par = np.einsum("ij,cabjk,kl->cabil", U, s, U)
        for i, pol in enumerate("sp"):
            rr, tt = abeles(ns, thick, r, pol)
            dc.assert_close(par[0, 1, 0, i, i], rr, rtol=1e-14, what=f"r {pol}")
            dc.assert_close(par[0, 0, 0, i, i], tt, rtol=1e-14, what=f"t {pol}")

    def f(x):
        return native.layer_stack(x[0], x[1], x[2], x[3], 2, False)[0]

    xs = [ks, zs, q, thick]
    rng = np.random.default_rng(int(delta * 1e12) + 7 * chiral)
    ts = dc.random_tangents(rng, xs)
    ts[0][[0, -1]] = ts[0][[0, -1]].real     # the outer lossless media stay on their side of Im k = 0
    # All inputs at once, along q alone (where kz moves fastest) and along
    # the inner layer's ks alone.
    along_q = [np.zeros_like(x) for x in xs]
    along_q[2] = np.array([[1.0, 0.0], [0.6, 0.8]])
    along_k = [np.zeros_like(x) for x in xs]
    along_k[0][1] = [1.0 + 0.5j, 1.0 - 0.5j]
    for what, t in (("all", ts), ("q", along_q), ("ks", along_k)):
        jt = ctx.pushforward(*t)
        dc.assert_close(jt, dc.directional(f, xs, t, method="richardson"), rtol=1e-7, what=what)
        w = dc.random_array(rng, jt.shape)
        dc.assert_adjoint(w, jt, t, ctx.pullback(w))
    back = type(ctx)._from_state(ctx._state())
    np.testing.assert_array_equal(back.pushforward(*ts), ctx.pushforward(*ts))


def test_outer_threshold_is_still_refused(native):
    ns = np.array(LIGHT_LINE, complex)
    s, ctx = native.layer_stack(np.stack([ns, ns], axis=1), 1.0 / ns, [[1.5, 0.0]], [0.7, 0.4], 2, False)
    text = "interface derivative is undefined at an exact diffraction threshold"
    with pytest.raises(ValueError, match=text):
        ctx.pushforward(np.ones((4, 2)), np.zeros(4), np.zeros((1, 2)), np.zeros(2))
    with pytest.raises(ValueError, match=text):
        ctx.pullback(np.ones((1, 2, 2, 2, 2)))
