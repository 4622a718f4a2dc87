"""Plane waves at points: plane_field, plane_phases and their contexts,
against plane waves written out in NumPy."""
import numpy as np
import pytest

import derivcheck as dc

FIELD_INPUT = "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"
PHASE_INPUT = "require finite displacements and nonempty finite wavevectors"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"
STATE = "invalid native derivative state"


def polarization(k, pol, helicity):
    """M = -i phi_hat(k), N = -theta_hat(k) with algebraic norms; helicity
    (N + (2 pol - 1) M) / sqrt(2)."""
    kx, ky, kz = (complex(c) for c in k)
    kn = np.sqrt(kx * kx + ky * ky + kz * kz)
    krho = np.sqrt(kx * kx + ky * ky + 0j)  # +i sqrt(-x) on the cut, whatever signs of zero kx and ky carry
    ct = kz / kn
    if krho == 0:
        m = np.array([0, -1j, 0])
        n = np.array([-ct, 0, 0])
    else:
        c, s = kx / krho, ky / krho
        m = np.array([1j * s, -1j * c, 0])
        n = np.array([-ct * c, -ct * s, krho / kn])
    if not helicity:
        return m if pol == 0 else n
    return (n + (2 * pol - 1) * m) / np.sqrt(2)


def numpy_operator(k, pols, r, helicity):
    """(P, 3, M): e_j exp(i k_j . r_p)."""
    e = np.array([polarization(kj, p, helicity) for kj, p in zip(k, pols)])  # (M, 3)
    ph = np.exp(1j * (r @ k.T))  # (P, M)
    return ph[:, None, :] * e.T[None, :, :]


@pytest.fixture
def waves():
    rng = np.random.default_rng(7)
    k = rng.standard_normal((4, 3)) + 0.2j * rng.standard_normal((4, 3))
    k[3] = [0.0, 0.0, 1.3 + 0.1j]  # on the z axis
    r = rng.standard_normal((5, 3)) * 2
    a = rng.standard_normal(4) + 1j * rng.standard_normal(4)
    return k, [0, 1, 1, 0], r, a


def check(f, xs, push, pull, rng, real):
    """Richardson differences with a step small for |k r| of a few, and the
    adjoint identity."""
    dc.check_record(f, xs, push, pull, rng, method="richardson", h=1e-4, rtol=1e-9, real=real)


@pytest.fixture
def restore_threads(native):
    yield
    native.set_num_threads(None)


@pytest.mark.parametrize("helicity", [False, True])
def test_values_against_numpy(native, waves, helicity):
    k, pols, r, a = waves
    ref = numpy_operator(k, pols, r, helicity)
    op, ctx = native.plane_field(k, pols, r, None, helicity, False)
    assert op.shape == (5, 3, 4) and type(ctx).__name__ == "PlaneFieldContext"
    dc.assert_close(op, ref, rtol=1e-14)
    # Each wave's block of 3P values stays contiguous.
    assert op.strides[2] == 5 * 3 * 16
    field, _ = native.plane_field(k, bytes(pols), r, a, helicity, True)
    assert field.shape == (5, 3)
    dc.assert_close(field, ref @ a, rtol=1e-14)


def test_known_field_and_phases(native):
    k = np.array([[0, 0, 1]], complex)
    r = np.array([[0, 0, np.pi / 2]])
    field, _ = native.plane_field(k, [1], r, np.array([2 + 0j]), False, False)
    np.testing.assert_allclose(field, [[-2j, 0, 0]], atol=1e-15)
    op, _ = native.plane_field(k, [1], r, None, False, False)
    np.testing.assert_allclose(op[:, :, 0], field / 2, atol=1e-15)
    rng = np.random.default_rng(3)
    r = rng.standard_normal((6, 3))
    k = rng.standard_normal((3, 3)) + 0.3j * rng.standard_normal((3, 3))
    ph, ctx = native.plane_phases(r, k)
    assert ph.shape == (6, 3) and ph.flags.f_contiguous
    dc.assert_close(ph, np.exp(1j * (r @ k.T)), rtol=1e-14)


def test_phase_overflow(native):
    k = np.array([[0, 0, 1e300j]])
    r = np.array([[0, 0, -1e300]])
    with pytest.raises(ValueError, match="^plane translation phase overflow$"):
        native.plane_phases(r, k)
    with pytest.raises(ValueError, match="^non-finite plane-wave field$"):
        native.plane_field(k, [0], r, None, False, False)


def test_empty_points(native):
    k = np.array([[1, 2, 3]], complex)
    r = np.zeros((0, 3))
    op, ctx = native.plane_field(k, [0], r, None, False, False)
    assert op.shape == (0, 3, 1)
    assert ctx.pushforward(np.zeros(0, complex), r, np.ones((1, 3))).shape == (0, 3, 1)
    abar, rbar, kbar = ctx.pullback(np.zeros((0, 3, 1), complex))
    assert abar.shape == (0,) and rbar.shape == (0, 3) and np.all(kbar == 0)
    assert len(ctx._state()) == 19 + 49
    field, ctx = native.plane_field(k, [0], r, np.ones(1, complex), False, False)
    assert field.shape == (0, 3) and np.all(ctx.pullback(np.zeros((0, 3), complex))[0] == 0)
    ph, pctx = native.plane_phases(r, k)
    assert ph.shape == (0, 1)
    rbar, kbar = pctx.pullback(np.zeros((0, 1), complex))
    assert rbar.shape == (0, 3) and np.all(kbar == 0)
    assert len(pctx._state()) == 64


def test_input_errors(native):
    k = np.ones((2, 3), complex)
    r = np.zeros((1, 3))
    bad_r = r.copy()
    bad_r[0, 1] = np.nan
    cases = [
        ((np.zeros((0, 3), complex), [], r, None), ValueError, FIELD_INPUT),
        ((k, [0], r, None), ValueError, FIELD_INPUT),
        ((k, [0, 1], r, np.ones(3, complex)), ValueError, FIELD_INPUT),
        ((k, [0, 1], r, np.array([1, np.nan], complex)), ValueError, FIELD_INPUT),
        ((k, [0, 2], bad_r, None), ValueError, FIELD_INPUT),  # before any polarization
        ((k, [0, 2], r, None), ValueError, "polarization must be 0 or 1"),
        ((k * np.nan, [0, 1], r, None), ValueError, "wavevector must be finite"),
        ((k, [0, 256], r, None), OverflowError, "out of range integral type conversion attempted"),
        ((k, [-1, 0], r, None), OverflowError, "out of range integral type conversion attempted"),
        ((k, "ab", r, None), TypeError, None),
        ((np.ones((2, 2), complex), [0, 1], r, None), ValueError, "vectors"),
        ((np.ones((2, 3)), [0, 1], r, None), TypeError, None),
    ]
    for (vectors, pols, points, coefficients), exc, text in cases:
        with pytest.raises(exc) as info:
            native.plane_field(vectors, pols, points, coefficients, False, False)
        if text is not None:
            assert text in str(info.value)
    for vectors, points in [(np.zeros((0, 3), complex), r), (k * np.nan, r), (k, bad_r)]:
        with pytest.raises(ValueError, match=f"(?m)^{PHASE_INPUT}$"):  # (a number that is not finite is named)
            native.plane_phases(points, vectors)


# ---- derivatives ---------------------------------------------------------------------------


@pytest.mark.parametrize("helicity", [False, True])
def test_field_derivatives(native, waves, helicity):
    k, pols, r, a = waves
    k = k[:3]  # off the axis: every wave-vector derivative exists
    pols, a = pols[:3], a[:3]
    rng = np.random.default_rng(11)

    def weighted(xs):
        return native.plane_field(xs[2], pols, xs[1], xs[0], helicity, False)[0]

    _, ctx = native.plane_field(k, pols, r, a, helicity, False)
    check(weighted, [a, r, k], ctx.pushforward, ctx.pullback, rng, [False, True, False])

    def operator(xs):
        return native.plane_field(xs[1], pols, xs[0], None, helicity, False)[0]

    _, ctx = native.plane_field(k, pols, r, None, helicity, False)
    empty = np.zeros(0, complex)
    check(operator, [r, k], lambda dr, dk: ctx.pushforward(empty, dr, dk), lambda w: ctx.pullback(w)[1:], rng,
          [True, False])
    assert ctx.pullback(np.ones((5, 3, 3), complex))[0].shape == (0,)


def test_fixed_vectors(native, waves):
    k, pols, r, a = waves  # the last wave runs along z
    rng = np.random.default_rng(5)
    _, fixed = native.plane_field(k, pols, r, a, False, True)
    dk = rng.standard_normal((4, 3)) + 0j
    dr = rng.standard_normal((5, 3))
    da = np.zeros(4, complex)
    da[1] = 1.5 - 0.5j
    # Only a coefficient tangent: p_ij e_i da_i.
    only_a = fixed.pushforward(da, np.zeros((5, 3)), dk)
    dc.assert_close(only_a, numpy_operator(k, pols, r, False)[:, :, 1] * da[1], rtol=1e-14)
    w = rng.standard_normal((5, 3)) + 1j * rng.standard_normal((5, 3))
    abar, rbar, kbar = fixed.pullback(w)
    assert np.all(kbar == 0)
    dc.assert_adjoint(w, fixed.pushforward(da, dr, np.zeros((4, 3))), [da, dr], [abar, rbar])
    # Free wave vectors: the axis wave has no derivative in k ...
    _, free = native.plane_field(k, pols, r, a, False, False)
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        free.pullback(w)
    dk[3] = 0
    free.pushforward(da, dr, dk)  # ... unless its tangent is zero
    dk[3, 0] = 1
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        free.pushforward(da, dr, dk)


def test_phase_derivatives(native):
    rng = np.random.default_rng(2)
    r = rng.standard_normal((7, 3))
    k = rng.standard_normal((3, 3)) + 0.2j * rng.standard_normal((3, 3))
    _, ctx = native.plane_phases(r, k)
    check(lambda xs: native.plane_phases(*xs)[0], [r, k], ctx.pushforward, ctx.pullback, rng, [True, False])
    # The closed form: i (dk . r + k . dr) exp(i k . r).
    dr, dk = rng.standard_normal((7, 3)), rng.standard_normal((3, 3)) + 0j
    dc.assert_close(ctx.pushforward(dr, dk), 1j * (r @ dk.T + dr @ k.T) * np.exp(1j * r @ k.T), rtol=1e-13)


def test_tangent_and_cotangent_errors(native, waves):
    k, pols, r, a = waves
    _, ctx = native.plane_field(k[:3], pols[:3], r, None, False, False)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[0\]$"):
        ctx.pushforward(np.ones(3, complex), r, k[:3])
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(np.zeros(0, complex), r + 1j, k[:3])
    with pytest.raises(ValueError, match="^invalid plane-field tangents\n'points' has shape \\(2, 3\\): wanted \\(5, 3\\)$"):
        ctx.pushforward(np.zeros(0, complex), r[:2], k[:3])
    with pytest.raises(ValueError, match="wavevector tangent"):
        ctx.pushforward(np.zeros(0, complex), r, k[:3, :2])
    for w in (np.ones((5, 3)), np.full((5, 3, 3), np.nan)):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(5, 3, 3\)$"):
            ctx.pullback(w)
    _, pctx = native.plane_phases(np.zeros((4, 3)), k[:2])
    for w in (np.ones((2, 4)), np.full((4, 2), np.nan)):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 2\)$"):
            pctx.pullback(w)
    assert pctx.pullback([[1, 2]] * 4)[0].shape == (4, 3)  # a list converts
    with pytest.raises(ValueError, match="^invalid plane-phase tangents\n'points' has shape \\(3, 3\\): wanted \\(4, 3\\)$"):
        pctx.pushforward(np.zeros((3, 3)), np.zeros((2, 3)))


def test_thread_count_does_not_change_results(native, restore_threads):
    rng = np.random.default_rng(9)

    def field_run(p, m, weighted):
        k = rng.standard_normal((m, 3)) + 0.1j * rng.standard_normal((m, 3))
        r = rng.standard_normal((p, 3))
        pols = rng.integers(0, 2, m).tolist()
        a = rng.standard_normal(m) + 0j if weighted else None
        shape = (p, 3) if weighted else (p, 3, m)
        w = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
        dk = rng.standard_normal((m, 3)) + 0j
        dr = rng.standard_normal((p, 3))
        da = np.ones(m if weighted else 0, complex)

        def run():
            v, ctx = native.plane_field(k, pols, r, a, True, False)
            return [v.tobytes(), ctx.pushforward(da, dr, dk).tobytes()] + [g.tobytes() for g in ctx.pullback(w)]
        return run

    def phase_run(p, m):
        k = rng.standard_normal((m, 3)) + 0.1j * rng.standard_normal((m, 3))
        r = rng.standard_normal((p, 3))
        w = rng.standard_normal((p, m)) + 1j * rng.standard_normal((p, m))

        def run():
            v, ctx = native.plane_phases(r, k)
            return [v.tobytes()] + [g.tobytes() for g in ctx.pullback(w)]
        return run

    runs = [field_run(2000, 3, True), field_run(3, 5000, False), field_run(2000, 3, False),
            phase_run(100, 50), phase_run(3, 10000)]
    for run in runs:
        native.set_num_threads(1)
        serial = run()
        for t in (2, 4):
            native.set_num_threads(t)
            assert run() == serial


def test_large_pullback_matches_numpy(native):
    # Both chunk directions against the closed forms of the adjoint.
    rng = np.random.default_rng(4)
    for p, m in [(100, 3), (3, 10000)]:
        r = rng.standard_normal((p, 3))
        k = rng.standard_normal((m, 3)) + 0.1j * rng.standard_normal((m, 3))
        w = rng.standard_normal((p, m)) + 1j * rng.standard_normal((p, m))
        _, ctx = native.plane_phases(r, k)
        rbar, kbar = ctx.pullback(w)
        ww = 1j * np.conj(w) * np.exp(1j * r @ k.T)  # (P, M)
        dc.assert_close(rbar, np.real(ww @ k), rtol=1e-11)
        dc.assert_close(kbar, np.conj(ww).T @ r, rtol=1e-11)


# ---- saved states ---------------------------------------------------------------------------


def test_state_round_trip(native, waves):
    k, pols, r, a = waves
    rng = np.random.default_rng(8)
    for coefficients, fixed in [(a, True), (None, False)]:
        _, ctx = native.plane_field(k[:3], pols[:3], r, None if coefficients is None else coefficients[:3], True, fixed)
        s = ctx._state()
        assert s.dtype == np.uint8 and len(s) == type(ctx)._state_spec(5, 3, coefficients is not None)
        back = type(ctx)._from_state(s)
        assert np.array_equal(back._state(), s)
        w = rng.standard_normal((5, 3) if coefficients is not None else (5, 3, 3)) + 0j
        assert all(np.array_equal(x, y) for x, y in zip(back.pullback(w), ctx.pullback(w)))
    _, pctx = native.plane_phases(r, k)
    s = pctx._state()
    assert len(s) == type(pctx)._state_spec(5, 4) == 16 + 24 * 5 + 48 * 4
    back = type(pctx)._from_state(s)
    w = rng.standard_normal((5, 4)) + 0j
    assert all(np.array_equal(x, y) for x, y in zip(back.pullback(w), pctx.pullback(w)))


def test_state_spec(native):
    F, P = native.PlaneFieldContext, native.PlanePhasesContext
    assert F._state_spec(1, 1, True) == 108 and F._state_spec(1, 1, False) == 92
    assert P._state_spec(2, 1) == 112
    for cls, args in [(F, (0, False)), (P, (0,))]:
        cls._state_spec(768614336404564649, *args)
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            cls._state_spec(768614336404564650, *args)
    with pytest.raises(ValueError, match=f"^{STATE}$"):
        F._state_spec(2**64 // 24, 0, False)
    with pytest.raises(OverflowError):
        P._state_spec(-1, 1)


def field_state(p, m, weighted=True, flags=(0, 0)):
    head = np.array([p, m], "<u8").tobytes() + bytes([int(weighted), *flags])
    body = np.zeros(3 * p).tobytes() + np.ones(6 * m).tobytes() + bytes(m)
    return head + body + (np.ones(2 * m).tobytes() if weighted else b"")


def test_state_rejections(native):
    F, P = native.PlaneFieldContext, native.PlanePhasesContext
    good = field_state(2, 1)
    F._from_state(np.frombuffer(good, np.uint8))
    F._from_state(np.frombuffer(field_state(0, 1), np.uint8))  # no points
    nan_point = bytearray(good)
    nan_point[19:27] = np.array([np.nan]).tobytes()
    pol_two = bytearray(good)
    pol_two[19 + 48 + 48] = 2
    bad = [field_state(2, 0), field_state(2, 1, flags=(2, 0)), field_state(2, 1, flags=(0, 2)),
           good[:-16], good + b"\0", good[:-1], bytes(nan_point), bytes(pol_two), good[:10]]
    for b in bad:
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            F._from_state(np.frombuffer(b, np.uint8))
    with pytest.raises(TypeError, match="not contiguous"):
        F._from_state(np.frombuffer(good + good, np.uint8)[::2])
    phases = np.array([0, 1], "<u8").tobytes() + np.ones(6).tobytes()
    P._from_state(np.frombuffer(phases, np.uint8))
    inf_k = bytearray(phases)
    inf_k[16:24] = np.array([np.inf]).tobytes()
    for b in [np.array([0, 0], "<u8").tobytes(), phases + b"\0", bytes(inf_k)]:
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            P._from_state(np.frombuffer(b, np.uint8))
