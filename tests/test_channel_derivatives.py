"""Derivatives of the channels of periodic arrays (SphericalChannelsContext,
CylindricalChannelsContext): pushforward against differences of the values,
the adjoint identity, the rules for held transverse vectors and for normal
incidence, the lowest failing channel, thread-count independence and the
saved state of a differentiated context."""
import numpy as np
import pytest

import derivcheck as dc

K = 1 + 0.2j
SMODES = [(0, 1, 1, 1), (1, 2, -1, 0), (1, 1, 0, 1), (0, 3, 2, 0), (1, 4, -3, 1), (0, 2, 0, 0)]
SPOS = np.array([[0.1, -0.05, 0.02], [-0.15, 0.2, -0.1]])
# Propagating and evanescent channels, both polarizations.
SQ = np.array([[0.3, 0.1], [0.7, -0.4], [1.2, 0.3], [-0.2, 0.5]])
SPOLS = [0, 1, 1, 0]
QZ = 0.4
CMODES = [(0, QZ, 0, 1), (1, QZ, 1, 0), (0, QZ, -2, 1), (1, 0.7, 1, 1), (1, QZ, 3, 1), (0, QZ, 2, 0)]
CPOS = np.array([[0.05, -0.1, 0.2], [-0.2, 0.15, -0.3]])
CQ = np.array([[QZ, 0.3], [QZ, -0.5], [QZ, 1.4], [0.7, 0.2], [QZ, -0.1]])
CPOLS = [0, 1, 1, 1, 0]


def record(native, sphere, ks, q, pols, measure, helicity, fixed_q, positions=None):
    if sphere:
        pos = SPOS if positions is None else positions
        return native.spherical_channels(SMODES, pos, ks, q, pols, measure, helicity, fixed_q)
    pos = CPOS if positions is None else positions
    return native.cylindrical_channels(CMODES, pos, ks, q, pols, measure, helicity, fixed_q)


CASES = [(s, h, f) for s in (True, False) for h in (True, False) for f in (False, True)]


@pytest.mark.parametrize("sphere,helicity,fixed_q", CASES)
def test_pushforward_and_adjoint(native, sphere, helicity, fixed_q):
    """Central differences of the values in positions, ks (real and imaginary
    parts), the differentiated numbers of q and the measure; the adjoint
    identity; held q: its tangent does not enter and its cotangent is 0. In
    the parity basis both wavenumbers are one."""
    rng = np.random.default_rng(11 + 2 * sphere + 4 * helicity + 8 * fixed_q)
    q, pols = (SQ, SPOLS) if sphere else (CQ, CPOLS)
    measure = 1.3 if sphere else 1.1
    ks = np.array([K, 1.1 * K]) if helicity else np.array([K, K])
    _, ctx = record(native, sphere, ks, q, pols, measure, helicity, fixed_q)
    pos = SPOS if sphere else CPOS
    dq_free = np.ones_like(q)
    if not sphere:
        dq_free[:, 0] = 0  # the axial kz is a constant
    nk = 2 if helicity else 1

    def unpack(x):
        k = x[1] if helicity else np.repeat(x[1], 2)
        qq = q if fixed_q else q + (np.real(x[2]) - q) * dq_free
        return np.real(x[0]), k, qq, float(np.real(x[-1]))

    def f(x):
        p, k, qq, a = unpack(x)
        return record(native, sphere, k, qq, pols, a, helicity, fixed_q, positions=p)[0]

    dq_random = rng.standard_normal(q.shape)

    def push(*t):
        dk = t[1] if helicity else np.repeat(t[1], 2)
        dq = dq_random if fixed_q else t[2]
        return ctx.pushforward(t[0], dk, dq, float(t[-1]))

    def pull(w):
        g = ctx.pullback(w)
        assert g[0].shape == pos.shape and g[1].shape == (2,) and g[2].shape == q.shape
        assert isinstance(g[3], float)
        if not sphere or fixed_q:
            assert not np.any(g[2][:, 0])
        if fixed_q:
            assert not np.any(g[2])
        gk = g[1] if helicity else g[1].sum(keepdims=True)
        return (g[0], gk) + (() if fixed_q else (g[2],)) + (np.array(g[3]),)

    xs = [pos, ks[:nk]] + ([] if fixed_q else [q]) + [np.array(measure)]
    ts = dc.check_record(f, xs, push, pull, rng, rtol=1e-8, adjoint_rtol=1e-13)
    if not sphere and not fixed_q:
        # The kz tangent changes nothing.
        kz_only = np.zeros_like(q)
        kz_only[:, 0] = 1.0
        np.testing.assert_array_equal(push(ts[0], ts[1], ts[2] + kz_only, ts[-1]), push(*ts))
    # ks alone, on a circle in the complex plane: the values are analytic in k.
    rest = [np.zeros_like(pos), None] + ([] if fixed_q else [np.zeros_like(q)]) + [np.zeros(())]
    for dk in (np.ones(nk), 1j * np.ones(nk)):
        t = list(rest)
        t[1] = dk
        ref = dc.directional(lambda x: f([pos, x[0]] + xs[2:]), [ks[:nk]], [dk], method="holomorphic")
        dc.assert_close(push(*t), ref, rtol=1e-11, what="ks tangent")


NORMAL = "normal-incidence azimuth is undefined; hold the transverse wavevector fixed \\(fixed_q\\) to differentiate"
THRESHOLD = "plane-wave channel is at a diffraction threshold"


@pytest.mark.parametrize("helicity", [True, False])
def test_normal_incidence_rule(native, helicity):
    """A sphere channel at kx = ky = 0: its q tangent must be zero or q held;
    the pullback needs q held even for a zero cotangent."""
    q = np.array([[0.3, 0.1], [0.0, 0.0], [0.5, -0.2]])
    pols = [0, 1, 0]
    rng = np.random.default_rng(4)
    dx, dq = rng.standard_normal(SPOS.shape), rng.standard_normal(q.shape)
    dk = rng.standard_normal(2) + 1j * rng.standard_normal(2)
    ks = np.array([K, 1.1 * K])
    if not helicity:
        ks, dk = np.full(2, K), np.full(2, dk[0])
    v, free = native.spherical_channels(SMODES, SPOS, ks, q, pols, 1.2, helicity, False)
    _, held = native.spherical_channels(SMODES, SPOS, ks, q, pols, 1.2, helicity, True)
    with pytest.raises(ValueError, match=NORMAL):
        free.pushforward(dx, dk, dq, 0.3)
    with pytest.raises(ValueError, match=NORMAL):
        free.pullback(np.zeros(v.shape))
    dq[1] = 0.0
    f = lambda x: native.spherical_channels(SMODES, x[0], x[1], x[2], pols, float(x[3]), helicity, False)[0]
    ref = dc.directional(f, [SPOS, ks, q, np.array(1.2)], [dx, dk, dq, np.array(0.3)])
    dc.assert_close(free.pushforward(dx, dk, dq, 0.3), ref, rtol=1e-8)
    dq[1] = [0.4, -0.7]
    np.testing.assert_array_equal(held.pushforward(dx, dk, dq, 0.3), free.pushforward(dx, dk, 0 * dq, 0.3))
    g = held.pullback(dc.random_array(rng, v.shape))
    assert not np.any(g[2])


def test_lowest_failing_channel_and_threads(native):
    """Channel derivatives on 1 and 8 threads agree bit for bit (the pullback
    sums fixed chunks in order); a restored state with two failing channels
    reports the lower one whatever the thread count."""
    rng = np.random.default_rng(7)
    m = 150
    q = rng.uniform(-0.6, 0.6, (m, 2))
    pols = list(rng.integers(0, 2, m))
    vals, ctx = native.spherical_channels(SMODES, SPOS, [K, 1.1 * K], q, pols, 1.4, True, False)
    ts = (rng.standard_normal(SPOS.shape), np.array([0.3 - 0.2j, 1.1j]), rng.standard_normal(q.shape), 0.7)
    w = dc.random_array(rng, vals.shape)
    cv, cctx = native.cylindrical_channels(CMODES, CPOS, [K, K], np.column_stack([np.full(m, QZ), q[:, 1]]), pols,
                                           1.1, False, False)
    cw = dc.random_array(rng, cv.shape)
    runs = []
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            runs.append((ctx.pushforward(*ts), ctx.pullback(w), cctx.pushforward(*ts), cctx.pullback(cw)))
        finally:
            native.set_num_threads(None)
    for a, b in zip(*runs):
        for x, y in zip(dc._as_tuple(a), dc._as_tuple(b)):
            np.testing.assert_array_equal(x, y)
    # A real medium (k = 1) has real thresholds; a state is read back without
    # threshold checks. Channel j's q sits at a fixed offset in the state.
    _, real = native.spherical_channels(SMODES, SPOS, [1.0, 1.0], q, pols, 1.4, True, False)
    st = real._state()
    body = 16 + 17 * len(SMODES) + 24 * len(SPOS) + 40

    def with_q(state, *changes):
        s = state.copy()
        for j, kx, ky in changes:
            s[body + 17 * j:body + 17 * j + 16] = np.frombuffer(np.array([kx, ky]).tobytes(), np.uint8)
        return s

    cases = [(with_q(st, (90, 0.0, 0.0), (120, 1.0, 0.0)), NORMAL),
             (with_q(st, (60, 0.0, 1.0), (90, 0.0, 0.0)), THRESHOLD)]
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            for state, text in cases:
                c = type(real)._from_state(state)
                with pytest.raises(ValueError, match=text):
                    c.pushforward(*ts)
                with pytest.raises(ValueError, match=text):
                    c.pullback(np.zeros(vals.shape))
        finally:
            native.set_num_threads(None)


TANGENTS = "channel tangents must be finite and match the input shapes"


@pytest.mark.parametrize("sphere", [True, False])
def test_tangent_and_cotangent_errors(native, sphere):
    q, pols = (SQ, SPOLS) if sphere else (CQ, CPOLS)
    vals, ctx = record(native, sphere, [K, K], q, pols, 1.2, False, False)
    npos, m, n = 2, len(q), len(SMODES if sphere else CMODES)
    good = dict(positions=np.zeros((npos, 3)), ks=np.zeros(2), q=np.zeros((m, 2)), measure=0.0)
    nan_pos = np.zeros((npos, 3))
    nan_pos[1, 2] = np.nan
    for kw, err, text in [
        (dict(positions=np.zeros((npos + 1, 3))), ValueError, TANGENTS),
        (dict(positions=nan_pos), ValueError, TANGENTS),
        (dict(q=np.zeros((m - 1, 2))), ValueError, TANGENTS),
        (dict(measure=np.inf), ValueError, TANGENTS),
        (dict(positions=np.zeros(npos)), ValueError, "IncompatibleShape"),
        (dict(positions=np.zeros((npos, 2))), ValueError, r"position tangent must have shape \(N, 3\)"),
        (dict(q=np.zeros((m, 3))), ValueError, r"wavevector tangent must have shape \(N, 2\)"),
        (dict(q=np.zeros((m, 2)) + 1j), ValueError, "tangent of a real input must be real"),
        (dict(ks=np.zeros(3)), ValueError, r"tangent must be finite with shape \[2\]"),
        (dict(ks=[0, np.nan]), ValueError, r"tangent must be finite with shape \[2\]"),
        (dict(measure="x"), TypeError, None),
    ]:
        with pytest.raises(err, match=text):
            ctx.pushforward(**{**good, **kw})
    zero = ctx.pushforward(**good)
    np.testing.assert_array_equal(zero, np.zeros(vals.shape))
    # Values and tangents view the core's column-major matrix without a copy.
    assert vals.strides == zero.strides == (32 * n, 16 * n, 16, 64 * n)
    with pytest.raises(ValueError, match=rf"cotangent must be finite with shape \(2, 2, {n}, {m}\)"):
        ctx.pullback(np.zeros((2, 2, n, m + 1)))
    bad = np.zeros(vals.shape, complex)
    bad[1, 0, 2, 1] = np.nan
    with pytest.raises(ValueError, match="invalid channel cotangent" if sphere else
                       "invalid cylindrical channel cotangent"):
        ctx.pullback(bad)
    g = ctx.pullback(np.zeros(vals.shape))
    assert not any(np.any(x) for x in g)


def test_restored_contexts_differentiate_alike(native):
    """_from_state(ctx._state()) gives the same derivatives bit for bit, the
    held q included."""
    rng = np.random.default_rng(9)
    for sphere in (True, False):
        q, pols = (SQ, SPOLS) if sphere else (CQ, CPOLS)
        for fixed_q in (False, True):
            vals, ctx = record(native, sphere, [K, 1.1 * K], q, pols, 1.2, True, fixed_q)
            back = type(ctx)._from_state(ctx._state())
            t = (rng.standard_normal((2, 3)), rng.standard_normal(2) + 1j, rng.standard_normal(q.shape), 0.4)
            w = dc.random_array(rng, vals.shape)
            np.testing.assert_array_equal(back.pushforward(*t), ctx.pushforward(*t))
            for a, b in zip(back.pullback(w), ctx.pullback(w)):
                np.testing.assert_array_equal(a, b)


def test_chained_through_smatrix_from_array(native):
    """The S-matrix of a fixed response with channels of a sphere array: the
    channel pushforward fed to the S-matrix pushforward against differences
    of the whole chain in the area and the wavenumbers."""
    rng = np.random.default_rng(12)
    n = len(SMODES)
    r = 0.1 * (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
    ks = np.array([K, 1.1 * K])
    chain = lambda x: native.smatrix_from_array(r, native.spherical_channels(
        SMODES, SPOS, x[0], SQ, SPOLS, float(np.real(x[1])), True, False)[0])[0]
    c, cctx = native.spherical_channels(SMODES, SPOS, ks, SQ, SPOLS, 1.3, True, False)
    _, sctx = native.smatrix_from_array(r, c)
    dk, da = np.array([0.2 - 0.1j, 0.4j]), 0.3
    dc_ = cctx.pushforward(np.zeros(SPOS.shape), dk, np.zeros(SQ.shape), da)
    got = sctx.pushforward(np.zeros((n, n)), dc_)
    dc.assert_close(got, dc.directional(chain, [ks, np.array(1.3)], [dk, np.array(da)]), rtol=1e-8)
