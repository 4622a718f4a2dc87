"""Fresnel blocks of chiral interfaces against the interface S-matrix, the
transfer matrix of one period against its NumPy block formula and the Rytov
relation, and Bloch bands against numpy.linalg.eig of that matrix."""
import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

import derivcheck as dc

BLOCKS = "S matrices require four finite, equally sized nonempty square blocks"
STATE = "invalid native derivative state"
GRAZING = "Fresnel derivative is undefined for this grazing-channel limit"
PERIOD = "band period must be finite and positive"


def axial(k, q):
    """csqrt(k^2 - |q|^2) on the upper half plane, as the interface takes it."""
    kz = np.sqrt(np.asarray(k, complex) ** 2 - q[0] ** 2 - q[1] ** 2)
    return np.where(kz.imag < 0, -kz, kz)


def random_smatrix(rng, n, scale=0.4):
    s = scale * dc.random_array(rng, (2, 2, n, n))
    s[0, 0] += np.eye(n)
    s[1, 1] += np.eye(n)
    return s


def transfer_reference(s):
    n = s.shape[-1]
    x = np.linalg.solve(s[1, 1], np.hstack([-s[1, 0] @ s[0, 0], np.eye(n) - s[1, 0] @ s[0, 1]]))
    return np.vstack([np.hstack([s[0, 0], s[0, 1]]), x])


# Lossy chiral media (k per helicity differs) and complex impedances.
CHIRAL_KS = np.array([[1.0 + 0.02j, 1.2 + 0.01j], [1.5 + 0.05j, 1.9 + 0.1j]])
CHIRAL_ZS = np.array([1.0 + 0.1j, 0.6 - 0.05j])


# ---- Fresnel blocks ----------------------------------------------------------------

@pytest.mark.parametrize("q", [(0.0, 0.0), (0.3, -0.2), (1.1, 0.4), (2.5, 0.7)])
def test_fresnel_equals_interface_coefficients(native, q):
    # (1.1, 0.4) is evanescent in medium 0, (2.5, 0.7) in both media.
    kzs = axial(CHIRAL_KS, q)
    s, _ = native.fresnel(CHIRAL_KS, kzs, CHIRAL_ZS)
    ref, _ = native.interface_coefficients(CHIRAL_KS, CHIRAL_ZS, np.array(q), 2, False)
    np.testing.assert_allclose(s, ref, rtol=0, atol=2e-14 * np.abs(ref).max())


def test_fresnel_invariances(native):
    ks, zs = CHIRAL_KS, CHIRAL_ZS
    kzs = axial(ks, (0.7, 0.2))
    s, _ = native.fresnel(ks, kzs, zs)
    # One factor on every k and kz, or on both impedances, at magnitudes
    # where |D|^2 would leave double range.
    for fk, fz in [(1e50, 1.0), (1.0, 1e25 * (1 - 1j)), (1e50 * 1j, 1e-25), (1e-60, 1e-30)]:
        t, _ = native.fresnel(fk * ks, fk * kzs, fz * zs)
        np.testing.assert_allclose(t, s, rtol=0, atol=1e-14)
    # Relabelling the helicities turns entry [r][c] into [1 - r][1 - c].
    t, _ = native.fresnel(ks[:, ::-1], kzs[:, ::-1], zs)
    np.testing.assert_allclose(t[:, :, ::-1, ::-1], s, rtol=0, atol=1e-15)
    # Passing ks as tuples or as an array gives the same blocks.
    t, _ = native.fresnel(tuple(map(tuple, ks)), kzs.tolist(), tuple(zs))
    np.testing.assert_array_equal(t, s)


def test_fresnel_grazing_channels(native):
    ks, zs = CHIRAL_KS, CHIRAL_ZS
    kzs = axial(ks, (0.7, 0.2))
    for p in (0, 1):
        # A grazing wave in medium 0: column p of s00 vanishes, s10[p][p] = -1.
        g = kzs.copy()
        g[0, p] = 0
        s, _ = native.fresnel(ks, g, zs)
        np.testing.assert_allclose(s[0, 0][:, p], 0, atol=1e-15)
        np.testing.assert_allclose(s[1, 0][:, p], -np.eye(2)[p], atol=1e-15)
        g = kzs.copy()
        g[1, p] = 0
        s, _ = native.fresnel(ks, g, zs)
        np.testing.assert_allclose(s[1, 1][:, p], 0, atol=1e-15)
        np.testing.assert_allclose(s[0, 1][:, p], -np.eye(2)[p], atol=1e-15)
    # Identical media at grazing: exact identity, whose derivatives are undefined.
    k = np.array([[1.2, 1.3], [1.2, 1.3]], complex)
    kz = np.array([[0, 0.4], [0, 0.4]], complex)
    s, ctx = native.fresnel(k, kz, [0.8, 0.8])
    np.testing.assert_array_equal(s[0, 0], np.eye(2))
    np.testing.assert_array_equal(s[1, 1], np.eye(2))
    np.testing.assert_array_equal(s[0, 1], 0)
    np.testing.assert_array_equal(s[1, 0], 0)
    with pytest.raises(ValueError, match=GRAZING):
        ctx.pushforward(np.ones((2, 2)), np.ones((2, 2)), np.ones(2))
    with pytest.raises(ValueError, match=GRAZING):
        ctx.pullback(np.ones((2, 2, 2, 2)))
    # Identical media with nonzero kz: identity up to rounding.
    s, _ = native.fresnel(k, [[0.5, 0.4], [0.5, 0.4]], [0.8, 0.8])
    np.testing.assert_allclose(s[0, 0], np.eye(2), atol=1e-15)
    np.testing.assert_allclose(s[1, 0], 0, atol=1e-15)


@pytest.mark.parametrize("ks, kzs, zs, error, text", [
    ([[1, np.nan], [1, 1]], [[1, 1], [1, 1]], [1, 1], ValueError, "Fresnel inputs must be finite"),
    ([[1, 1], [1, 1]], [[1, 1], [1, 1]], [1, np.inf], ValueError, "Fresnel inputs must be finite"),
    ([[1, 1], [1, 1]], [[0, 1], [0, 1]], [0, 0], ValueError, "singular linear system"),
    ([[0, 1], [0, 1]], [[0, 1], [0, 1]], [1, 1], ValueError, "singular linear system"),
    ([[1, 1], [1, 1]], [[1, 1], [1, 1, 1]], [1, 1], ValueError, r"expected a sequence of length 2 \(got 3\)"),
    ([[1, 1], [1, 1]], [[1, 1], [1, 1]], 5, TypeError, ""),
])
def test_fresnel_errors(native, ks, kzs, zs, error, text):
    with pytest.raises(error, match=text or None) as info:
        native.fresnel(ks, kzs, zs)
    if "sequence" in text:
        assert "while processing 'kzs'" in info.value.__notes__


def test_fresnel_derivatives_and_state(native):
    rng = np.random.default_rng(5)
    ks, zs = CHIRAL_KS, CHIRAL_ZS
    kzs = axial(ks, (1.1, 0.4))
    s, ctx = native.fresnel(ks, kzs, zs)

    def f(xs):
        return native.fresnel(*xs)[0]

    # The entries are rational in all ten inputs: the contour estimate is exact to rounding.
    dc.check_record(f, [ks, kzs, zs], ctx.pushforward, ctx.pullback, rng, method="holomorphic", rtol=1e-12)
    np.testing.assert_array_equal(ctx.pushforward(np.zeros((2, 2)), np.zeros((2, 2)), np.zeros(2)), 0)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[2, 2\]"):
        ctx.pushforward(np.ones((2, 2)), np.ones(4), np.ones(2))
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[2\]"):
        ctx.pushforward(np.ones((2, 2)), np.ones((2, 2)), [1, np.nan])
    with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(2, 2, 2, 2\)"):
        ctx.pullback(np.ones((2, 2, 3, 3)))
    pulled = ctx.pullback(np.ones((2, 2, 2, 2)))
    assert [a.shape for a in pulled] == [(2, 2), (2, 2), (2,)]
    assert native.FresnelContext._state_spec() == 160
    state = ctx._state()
    again = native.FresnelContext._from_state(state)
    np.testing.assert_array_equal(again._state(), state)
    w = dc.random_array(rng, (2, 2, 2, 2))
    for a, b in zip(again.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    bad = state.copy()
    bad[8:16] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    for b in (state[:-1], np.append(state, np.uint8(0)), bad):
        with pytest.raises(ValueError, match=STATE):
            native.FresnelContext._from_state(b)


# ---- transfer matrix -----------------------------------------------------------------

def test_transfer_matrix_values(native):
    rng = np.random.default_rng(1)
    for n in (1, 3):
        s = random_smatrix(rng, n)
        t, _ = native.smatrix_periodic(s)
        assert t.shape == (2 * n, 2 * n) and t.flags.f_contiguous
        np.testing.assert_allclose(t, transfer_reference(s), rtol=0, atol=1e-14 * np.abs(t).max())
    eye = np.zeros((2, 2, 2, 2), complex)
    eye[0, 0] = eye[1, 1] = np.eye(2)
    np.testing.assert_array_equal(native.smatrix_periodic(eye)[0], np.eye(4))
    # Free propagation of one channel: T = diag(f, 1/g).
    p, _ = native.propagation_matrix(np.array([[0.3, 0.1, 1.2 + 0.05j]]), np.array([0.2, -0.1, 0.7]))
    t, _ = native.smatrix_periodic(p)
    np.testing.assert_allclose(t, np.diag([p[0, 0, 0, 0], 1 / p[1, 1, 0, 0]]), rtol=1e-15, atol=1e-16)


def rytov_period(native, n1, n2, d1, d2):
    """[n2 | n1, d1 | n2] followed by propagation over d2 in n2, at normal incidence."""
    ns = np.array([n2, n1, n2], complex)
    stack, _ = native.layer_stack(np.stack([ns, ns], -1), 1 / ns, np.zeros((1, 2)), np.array([d1]), 2, False)
    prop, _ = native.propagation_matrix(np.array([[0, 0, n2], [0, 0, n2]], complex), np.array([0, 0, d2]))
    s, _ = native.smatrix_add(np.ascontiguousarray(stack[0]), prop)
    return s


@pytest.mark.parametrize("n1, n2, d1, d2", [(1.5, 1.0, 0.3, 0.7), (2.3, 1.4, 0.11, 0.2), (1.2, 3.5, 1.7, 0.4)])
def test_two_layer_period_obeys_rytov(native, n1, n2, d1, d2):
    s = rytov_period(native, n1, n2, d1, d2)
    t, _ = native.smatrix_periodic(s)
    rhs = np.cos(n1 * d1) * np.cos(n2 * d2) - 0.5 * (n1 / n2 + n2 / n1) * np.sin(n1 * d1) * np.sin(n2 * d2)
    # Two polarizations, each with multipliers lambda and 1/lambda.
    assert abs(np.trace(t) - 4 * rhs) < 1e-13
    q, _, _ = native.bands(s, d1 + d2)
    np.testing.assert_allclose(np.cos(q * (d1 + d2)), rhs, rtol=0, atol=1e-12)


@pytest.mark.parametrize("smats, error, text", [
    ([[[[1]]]], TypeError, "smats"),
    (np.ones((2, 2, 1, 1), np.complex64), TypeError, "smats"),
    (np.ones((2, 2, 2, 3), complex), ValueError, r"smats must have shape \(2, 2, n, n\) with n > 0"),
    (np.ones((2, 2, 0, 0), complex), ValueError, r"smats must have shape \(2, 2, n, n\) with n > 0"),
    (np.full((2, 2, 1, 1), np.nan, complex), ValueError, BLOCKS),
    (np.array([1, 1, 1, 0], complex).reshape(2, 2, 1, 1), ValueError, "singular linear system"),
])
def test_transfer_matrix_errors(native, smats, error, text):
    with pytest.raises(error) as info:
        native.smatrix_periodic(smats)
    if error is TypeError:
        assert "while processing 'smats'" in info.value.__notes__
    else:
        assert str(info.value) == text.replace("\\", "")


def test_transfer_matrix_derivatives_and_state(native):
    rng = np.random.default_rng(2)
    n = 3
    s = random_smatrix(rng, n)
    t, ctx = native.smatrix_periodic(s)
    dc.check_record(lambda xs: native.smatrix_periodic(xs[0])[0], [s], ctx.pushforward, ctx.pullback, rng,
                    method="holomorphic", rtol=1e-12)
    assert ctx.pushforward(np.zeros((2, 2, n, n)).tolist()).shape == (2 * n, 2 * n)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[2, 2, 3, 3\]"):
        ctx.pushforward(np.ones((2, 2, 3, 4)))
    for w in (np.ones((6, 7)), np.where(np.eye(6) > 0, np.inf, 1)):
        with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(6, 6\)"):
            ctx.pullback(w)
    spec = native.SMatrixPeriodicContext._state_spec
    assert (spec(1), spec(2), spec(3)) == (144, 456, 96 * 9 + 24 * 3 + 24)
    with pytest.raises(ValueError, match=STATE):
        spec(0)
    with pytest.raises(OverflowError):
        spec(-1)
    state = ctx._state()
    assert state.size == spec(n)
    again = native.SMatrixPeriodicContext._from_state(state)
    np.testing.assert_array_equal(again._state(), state)
    w = dc.random_array(rng, (6, 6))
    np.testing.assert_array_equal(again.pullback(w), ctx.pullback(w))
    nan_r = state.copy()
    nan_r[8:16] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    nan_s10 = state.copy()
    nan_s10[8 + 16 * 18:8 + 16 * 18 + 8] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    for bad in (state[:-1], np.append(state, np.uint8(0)), nan_r, nan_s10, state[:7]):
        with pytest.raises(ValueError, match=STATE):
            native.SMatrixPeriodicContext._from_state(bad)
    with pytest.raises(TypeError):
        native.SMatrixPeriodicContext._from_state(state.astype(np.float64))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        native.SMatrixPeriodicContext._from_state(np.repeat(state, 2)[::2])


# ---- Bloch bands ------------------------------------------------------------------

def chiral_period(native):
    """A lossy chiral bilayer at oblique incidence: four distinct multipliers."""
    ks = np.array([[1.0, 1.1], [1.6 + 0.01j, 1.9 + 0.02j], [1.0, 1.1]])
    zs = np.array([1.0, 0.7 + 0.01j, 1.0])
    stack, _ = native.layer_stack(ks, zs, np.array([[0.3, 0.2]]), np.array([0.45]), 2, False)
    kz = axial(ks[0], (0.3, 0.2))
    vectors = np.array([[0.3, 0.2, kz[0]], [0.3, 0.2, kz[1]]])
    prop, _ = native.propagation_matrix(vectors, np.array([0.0, 0.0, 0.55]))
    s, _ = native.smatrix_add(np.ascontiguousarray(stack[0]), prop)
    return s


def pairing(a, b):
    """Indices j with b[j[i]] nearest a[i], matched one to one."""
    rows, cols = linear_sum_assignment(np.abs(a[:, None] - b[None, :]))
    return cols[np.argsort(rows)]


@pytest.mark.parametrize("which", ["random", "chiral"])
def test_bands_against_numpy_eig(native, which):
    rng = np.random.default_rng(3)
    s = random_smatrix(rng, 3) if which == "random" else chiral_period(native)
    period = 1.0
    t, _ = native.smatrix_periodic(s)
    q, v, ctx = native.bands(s, period)
    n2 = t.shape[0]
    assert q.shape == (n2,) and v.shape == (n2, n2) and v.flags.c_contiguous
    lam, vec = np.linalg.eig(t)
    j = pairing(np.exp(1j * q * period), lam)
    np.testing.assert_allclose(np.exp(1j * q * period), lam[j], rtol=1e-13)
    assert np.all(np.abs(q.real * period) <= np.pi)
    # Same eigenvectors up to a phase; ours have unit norm and a real positive anchor.
    overlap = np.abs(np.sum(np.conj(v) * vec[:, j], axis=0))
    np.testing.assert_allclose(overlap, 1, atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(v, axis=0), 1, atol=1e-14)
    anchors = v[np.argmax(np.abs(v), axis=0), np.arange(n2)]
    np.testing.assert_allclose(anchors.imag, 0, atol=1e-15)
    assert np.all(anchors.real > 0)


def test_bands_special_periods(native):
    eye = np.zeros((2, 2, 1, 1), complex)
    eye[0, 0] = eye[1, 1] = 1
    q, v, _ = native.bands(eye, 2)
    np.testing.assert_array_equal(q, 0)
    # Propagation along the axis: wavenumbers k and -k.
    k, p = 1.3, 0.9
    prop, _ = native.propagation_matrix(np.array([[0, 0, k]], complex), np.array([0, 0, p]))
    q, _, _ = native.bands(prop, p)
    np.testing.assert_allclose(np.sort(q.real), [-k, k], rtol=1e-15)
    np.testing.assert_allclose(q.imag, 0, atol=1e-15)
    # A multiplier on the negative real axis: Re q = +-pi/p by the sign of its zero part.
    neg = np.zeros((2, 2, 1, 1), complex)
    neg[0, 0] = -1
    neg[1, 1] = 1
    q, _, _ = native.bands(neg, 2.0)
    assert np.pi / 2 in np.abs(q.real)
    # s00 = 0 makes a multiplier zero.
    zero = np.array([0, 0.5, 0.5, 1], complex).reshape(2, 2, 1, 1)
    with pytest.raises(ValueError, match="zero or non-finite Bloch multiplier"):
        native.bands(zero, 1.0)
    for p in (0.0, -0.0, -1.0, np.inf, np.nan):
        with pytest.raises(ValueError, match=PERIOD):
            native.bands(eye, p)
    native.bands(eye, 5e-324)
    with pytest.raises(TypeError) as info:
        native.bands(eye, "1")
    assert "while processing 'period'" in info.value.__notes__
    with pytest.raises(TypeError):
        native.bands(eye.tolist(), 1.0)


def test_bands_derivatives(native):
    rng = np.random.default_rng(4)
    s = chiral_period(native)
    period = 1.0
    q0, v0, ctx = native.bands(s, period)
    lam0 = np.exp(1j * q0 * period)

    def f(xs, part):
        q, v, _ = native.bands(xs[0], period)
        j = pairing(lam0, np.exp(1j * q * period))
        return q[j] if part == "q" else v[:, j]

    ds = dc.random_array(rng, s.shape)
    dq, dv = ctx.pushforward(ds, 0.0)
    # The wavenumbers are holomorphic in S; the normalised eigenvectors are not.
    dc.assert_close(dq, dc.directional(lambda xs: f(xs, "q"), [s], [ds], method="holomorphic", h=1e-3), rtol=1e-12)
    dc.assert_close(dv, dc.directional(lambda xs: f(xs, "v"), [s], [ds], method="richardson", h=3e-5), rtol=1e-11)
    # Along the period only the wavenumbers move: dq = -q dp / p.
    dq, dv = ctx.pushforward(np.zeros(s.shape), 0.3)
    np.testing.assert_allclose(dq, -q0 * 0.3 / period, rtol=1e-15)
    np.testing.assert_array_equal(dv, 0)
    # Adjoint identity with the real period.
    dp = 0.7
    jt = ctx.pushforward(ds, dp)
    w = (dc.random_array(rng, q0.shape), dc.random_array(rng, v0.shape))
    sbar, pbar = ctx.pullback(*w)
    assert isinstance(pbar, float)
    dc.assert_adjoint(w, jt, [ds, np.array(dp)], (sbar, np.array(pbar)))
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[\]"):
        ctx.pushforward(ds, [1.0])
    with pytest.raises(ValueError, match="tangent of a real input must be real"):
        ctx.pushforward(ds, 1 + 1j)
    with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(4,\)"):
        ctx.pullback(np.ones(5), np.ones((4, 4)))
    with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(4, 4\)"):
        ctx.pullback(np.ones(4), np.ones((4, 3)))


def test_bands_subnormal_period_derivative_is_refused(native):
    # The forward call holds (|theta| / p stays finite) but dq/dlambda = -i/(p lambda) overflows.
    s = np.zeros((2, 2, 1, 1), complex)
    s[0, 0] = s[1, 1] = np.exp(0.01j)
    q, _, ctx = native.bands(s, 1e-310)
    assert np.all(np.isfinite(q))
    with pytest.raises(ValueError, match="non-finite Bloch wavenumber derivative"):
        ctx.pushforward(np.ones((2, 2, 1, 1)), 0.0)
    with pytest.raises(ValueError, match="non-finite Bloch wavenumber derivative"):
        ctx.pullback(np.ones(2), np.zeros((2, 2)))


def test_bands_state(native):
    rng = np.random.default_rng(6)
    s = chiral_period(native)
    _, _, ctx = native.bands(s, 1.25)
    spec = native.BandsContext._state_spec
    assert (spec(1), spec(2)) == (433, 1257)
    with pytest.raises(ValueError, match=STATE):
        spec(0)
    state = ctx._state()
    assert state.size == spec(2)
    again = native.BandsContext._from_state(state)
    np.testing.assert_array_equal(again._state(), state)
    ds = dc.random_array(rng, s.shape)
    for a, b in zip(again.pushforward(ds, 0.1), ctx.pushforward(ds, 0.1)):
        np.testing.assert_array_equal(a, b)

    def with_double(offset, value):
        b = state.copy()
        b[offset:offset + 8] = np.frombuffer(np.float64(value).tobytes(), np.uint8)
        return b

    for bad in (state[:-1], np.append(state, np.uint8(0)), with_double(8, 0.0), with_double(8, -1.0),
                with_double(8, np.inf), with_double(16, np.nan), state[:5]):
        with pytest.raises(ValueError, match=STATE):
            native.BandsContext._from_state(bad)


def test_mutated_states_fail_cleanly(native):
    """Every byte of a small state of each context set to 0xff or flipped in
    its low bit: the reader refuses it, or the restored context answers its
    derivatives with a value or a ValueError, never a crash."""
    s = random_smatrix(np.random.default_rng(9), 1)
    contexts = [
        (native.fresnel(CHIRAL_KS, axial(CHIRAL_KS, (0.3, 0.2)), CHIRAL_ZS)[1],
         lambda c: c.pullback(np.ones((2, 2, 2, 2)))),
        (native.smatrix_periodic(s)[1], lambda c: c.pullback(np.ones((2, 2)))),
        (native.bands(s, 1.0)[2], lambda c: c.pullback(np.ones(2), np.ones((2, 2)))),
        (native.chirality_density(np.array([1.2 + 0.1j]), np.array([0.5 + 0.1j]), (0, 1))[1],
         lambda c: c.pullback(np.ones((3, 1)))),
        (native.oriented_chirality(np.array([[0.3, 0.2]]), np.array([0.5 + 0.1j]), [1], 1, (0, 1))[1],
         lambda c: c.pullback(np.ones((3, 1)))),
    ]
    for ctx, pull in contexts:
        cls = type(ctx)
        state = ctx._state()
        for i in range(state.size):
            for value in (0xFF, state[i] ^ 1):
                bad = state.copy()
                bad[i] = value
                try:
                    restored = cls._from_state(bad)
                except ValueError as e:
                    assert str(e) == STATE
                    continue
                try:
                    pull(restored)
                except ValueError:
                    pass
