"""Helicity metrics of a T-matrix (`tmatrix_metric`, `TMatrixMetricContext`).

References: the defining sums written out in NumPy below (cd, db) and
numpy.linalg.svd of the four helicity blocks (chi); the sphere T-matrix
`sphere` for physical cases (an achiral sphere has cd = chi = 0, a sphere
with epsilon = mu keeps helicity, db = 0); derivcheck (four-point
differences and the adjoint identity) for the derivatives.
"""
import numpy as np
import pytest

import derivcheck as dc

BAD = "require a finite square helicity matrix, matching polarizations and positive real wavenumbers"
STATE = "invalid native derivative state"


def random_t(rng, n, scale=1.0):
    return scale * (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))


def cd_reference(t, pol, ks):
    w = 1.0 / np.asarray(ks, float)[pol] ** 2
    a = -(w * np.real(np.diag(t)) + (np.abs(t) ** 2 * w[:, None]).sum(axis=0))
    a0, a1 = a[pol == 0].sum(), a[pol == 1].sum()
    return (a1 - a0) / (a1 + a0)


def db_reference(t, pol):
    x = np.abs(t) ** 2
    return x[pol[:, None] != pol[None, :]].sum() / x.sum()


def chi_reference(t, pol):
    h0, h1 = np.flatnonzero(pol == 0), np.flatnonzero(pol == 1)
    sv = [np.linalg.svd(t[np.ix_(a, b)], compute_uv=False) for a, b in ((h0, h0), (h0, h1), (h1, h0), (h1, h1))]
    return np.sqrt(np.sum((sv[3] - sv[0]) ** 2) + np.sum((sv[2] - sv[1]) ** 2)) / np.linalg.norm(t)


def sphere_t(native, eps, mu=1.0, kappa=0.0, lmax=3):
    e, m, k = np.array([eps, 1.0], complex), np.array([mu, 1.0], complex), np.array([kappa, 0.0], complex)
    t, _ = native.sphere(lmax, 1.0, np.array([1.0]), e, m, k)
    return t, np.array([1 - i % 2 for i in range(t.shape[0])], np.uint8)


POL4 = np.array([0, 1, 1, 0], np.uint8)


def test_values_against_references(native):
    rng = np.random.default_rng(7)
    t = random_t(rng, 4)
    ks = (1.3, 0.7)
    cd, _ = native.tmatrix_metric(t, POL4, ks, "cd")
    db, _ = native.tmatrix_metric(t, bytes(POL4), ks, "db")
    chi, _ = native.tmatrix_metric(t, list(POL4), ks, "chi")
    assert cd == pytest.approx(cd_reference(t, POL4, ks), rel=1e-13)
    assert db == pytest.approx(db_reference(t, POL4), rel=1e-13)
    assert chi == pytest.approx(chi_reference(t, POL4), rel=1e-12)
    # T = -I/2 with equal wavenumbers: A_0 = A_1 = 1/4
    assert native.tmatrix_metric(-0.5 * np.eye(2, dtype=complex), [0, 1], [1, 1], "cd")[0] == 0.0
    assert native.tmatrix_metric(t, [1, 1, 1, 1], ks, "db")[0] == 0.0


def test_sphere_symmetries(native):
    # achiral lossy sphere: no circular dichroism, no chirality
    t, pol = sphere_t(native, 2.5 + 0.1j)
    assert abs(native.tmatrix_metric(t, pol, [1, 1], "cd")[0]) <= 1e-15
    chi, ctx = native.tmatrix_metric(t, pol, [1, 1], "chi")
    assert chi <= 1e-15
    # a chiral sphere has both
    t, pol = sphere_t(native, 2.5 + 0.1j, kappa=0.1)
    ks = (1.0, 1.0)
    cd = native.tmatrix_metric(t, pol, ks, "cd")[0]
    assert abs(cd) > 1e-3 and cd == pytest.approx(cd_reference(t, pol, ks), rel=1e-12)
    assert native.tmatrix_metric(t, pol, ks, "chi")[0] == pytest.approx(chi_reference(t, pol), rel=1e-10)
    # epsilon = mu: helicity is preserved
    t, pol = sphere_t(native, 3.0 + 0.2j, mu=3.0 + 0.2j)
    assert native.tmatrix_metric(t, pol, ks, "db")[0] <= 1e-28
    t, pol = sphere_t(native, 3.0 + 0.2j)
    assert native.tmatrix_metric(t, pol, ks, "db")[0] == pytest.approx(db_reference(t, pol), rel=1e-13)


def test_scaled_sums(native):
    rng = np.random.default_rng(3)
    t = random_t(rng, 4)
    ks = np.array([1.3, 0.7])
    # db and chi are scale free and their gradients scale inversely
    for kind in ("db", "chi"):
        v, c = native.tmatrix_metric(t, POL4, ks, kind)
        g = c.pullback(1.0)[0]
        for f in (1e-160, 3.0, 1e160):
            vf, cf = native.tmatrix_metric(f * t, POL4, ks, kind)
            assert vf == pytest.approx(v, rel=1e-13)
            dc.assert_close(cf.pullback(1.0)[0] * f, g, rtol=1e-13)
    # cd is invariant under a common scale of the wavenumbers, here far out
    # of the range of 1 / k^2
    cd = native.tmatrix_metric(t, POL4, ks, "cd")[0]
    for f in (1e-160, 1e160):
        assert native.tmatrix_metric(t, POL4, f * ks, "cd")[0] == pytest.approx(cd, rel=1e-13)
    # with a purely imaginary T only |T|^2 enters: scale free, even where
    # |T|^2 underflows
    ti = 1j * rng.standard_normal((4, 4))
    cd = native.tmatrix_metric(ti, POL4, ks, "cd")[0]
    assert cd == pytest.approx(cd_reference(ti, POL4, ks), rel=1e-13)
    assert native.tmatrix_metric(1e-170 * ti, POL4, ks, "cd")[0] == pytest.approx(cd, rel=1e-13)
    # lossless: the absorption is rounding noise, refused instead of a ratio
    t, pol = sphere_t(native, 2.5, kappa=0.1)
    with pytest.raises(ValueError, match="^circular dichroism requires nonzero total absorption$"):
        native.tmatrix_metric(t, pol, [1, 1], "cd")


@pytest.mark.parametrize("args, exc, text", [
    ((np.zeros((0, 0), complex), [], [1, 1], "db"), ValueError, BAD),
    ((np.ones((2, 3), complex), [0, 1], [1, 1], "db"), ValueError, BAD),
    ((np.ones((3, 3), complex), [0, 1], [1, 1], "db"), ValueError, BAD),
    ((np.ones((2, 2), complex), [0, 2], [1, 1], "db"), ValueError, BAD),
    ((np.ones((2, 2), complex), [0, 1], [1, 0], "db"), ValueError, BAD),
    ((np.ones((2, 2), complex), [0, 1], [1, -0.0], "cd"), ValueError, BAD),
    ((np.ones((2, 2), complex), [0, 1], [np.inf, 1], "chi"), ValueError, BAD),
    ((np.array([[np.nan, 0], [0, 1]], complex), [0, 1], [1, 1], "db"), ValueError, "operator must be finite"),
    ((np.ones((2, 2), complex), [0, 1], [1, 1], "CD"), ValueError, "T-matrix metric must be cd, db or chi"),
    ((np.ones((2, 2), complex), [0, 1], [1, 1, 1], "cd"), ValueError, r"expected a sequence of length 2 \(got 3\)"),
    ((np.ones((2, 2), complex), "ab", [1, 1], "cd"), TypeError, None),
    ((np.ones((2, 2), complex), [0, 1], [1, 1], 0), TypeError, None),
    ((np.ones((2, 2)), [0, 1], [1, 1], "cd"), TypeError, None),
    ((np.zeros((2, 2), complex), [0, 1], [1, 1], "cd"), ValueError, "circular dichroism requires nonzero total absorption"),
    ((np.zeros((2, 2), complex), [0, 1], [1, 1], "db"), ValueError, "normalized metric requires nonzero scattering"),
    ((np.zeros((2, 2), complex), [0, 1], [1, 1], "chi"), ValueError, "normalized metric requires nonzero scattering"),
    ((np.ones((3, 3), complex), [0, 0, 1], [1, 1], "chi"), ValueError, "chirality requires equally sized nonempty helicity groups"),
    ((np.ones((2, 2), complex), [1, 1], [1, 1], "chi"), ValueError, "chirality requires equally sized nonempty helicity groups"),
])
def test_recording_errors(native, args, exc, text):
    with pytest.raises(exc, match=None if text is None else f"^{text}(\n|$)"):
        native.tmatrix_metric(*args)


@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_derivatives(native, kind):
    rng = np.random.default_rng({"cd": 1, "db": 2, "chi": 3}[kind])
    t = random_t(rng, 6, 0.4) - 0.3 * np.eye(6)
    pol = np.array([0, 1, 0, 1, 1, 0], np.uint8)
    ks = np.array([1.2, 0.8])
    _, ctx = native.tmatrix_metric(t, pol, ks, kind)

    def f(xs):
        return np.asarray(native.tmatrix_metric(xs[0], pol, xs[1], kind)[0])

    # four-point differences at h = 2e-4 are good to about 1e-11 here
    ts = dc.random_tangents(rng, [t, ks])
    jt = np.asarray(ctx.pushforward(*ts))
    dc.assert_close(jt, dc.directional(f, [t, ks], ts, method="richardson", h=2e-4), rtol=1e-10)
    w = float(rng.standard_normal())
    dc.assert_adjoint(w, jt, ts, ctx.pullback(w), rtol=1e-12)
    g, gk = ctx.pullback(2.0)
    g1, gk1 = ctx.pullback(1.0)
    assert g.flags.f_contiguous and g.dtype == np.complex128 and gk.dtype == np.float64 and gk.shape == (2,)
    np.testing.assert_array_equal(g, 2 * g1)
    np.testing.assert_array_equal(gk, 2 * gk1)
    assert ctx.pushforward(np.zeros((6, 6)), [0.0, 1.0]) == gk1[1]
    if kind != "cd":
        assert gk1.tolist() == [0.0, 0.0]


def test_derivative_errors(native):
    _, ctx = native.tmatrix_metric(np.diag([-0.5 + 0.1j, -0.2]), [0, 1], [1, 1], "cd")
    for args in [(np.zeros((3, 3)), [0, 0]), (np.array([[np.nan, 0], [0, 0]]), [0, 0])]:
        with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2, 2\]$"):
            ctx.pushforward(*args)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        ctx.pushforward(np.zeros((2, 2)), [0, np.inf])
    with pytest.raises(ValueError, match=r"^tangent of a real input must be real\n"):
        ctx.pushforward(np.zeros((2, 2)), [0, 1j])
    for w in (np.nan, [1.0]):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(\)$"):
            ctx.pullback(w)
    assert ctx.pullback(1 + 5j)[1].tolist() == ctx.pullback(1.0)[1].tolist()


ZERO_CONTRAST = "chirality is not differentiable at zero contrast"


@pytest.mark.parametrize("blocks, status, text", [
    # equal singular values on the diagonal and off it: no contrast
    ((np.diag([2.0, 1.0]), np.eye(2), np.eye(2) * 1j, np.diag([1.0, 2.0])), 1, ZERO_CONTRAST),
    # a weight on a vanishing singular value
    ((np.diag([1.0, 0.0]), np.eye(2), np.eye(2), np.diag([2.0, 1.0])), 3,
     "nonzero singular-value weight at zero is not differentiable"),
    # a repeated singular value with unequal weights
    ((np.eye(2), np.eye(2), np.eye(2), np.diag([3.0, 2.0])), 4,
     "repeated singular values require equal cotangent weights"),
])
def test_deferred_derivatives(native, blocks, status, text):
    b00, b01, b10, b11 = (np.asarray(b, complex) for b in blocks)
    t = np.block([[b00, b01], [b10, b11]])
    pol = [0, 0, 1, 1]
    value, ctx = native.tmatrix_metric(t, pol, [1, 1], "chi")
    assert value == pytest.approx(chi_reference(t, np.array(pol)), abs=1e-15)
    state = ctx._state()
    assert state[8] == status and not state[25:].any()
    for c in (ctx, native.TMatrixMetricContext._from_state(state)):
        assert c.pushforward(np.zeros((4, 4)), [0, 0]) == 0.0
        g, gk = c.pullback(0.0)
        assert not g.any() and not gk.any() and g.shape == (4, 4)
        with pytest.raises(ValueError, match=f"^{text}$"):
            c.pushforward(np.eye(4), [0, 0])
        with pytest.raises(ValueError, match=f"^{text}$"):
            c.pullback(1.0)


def test_saved_status_of_a_refused_cotangent(native):
    # Status 2 (the decomposition refused the cotangent) is no outcome of a record, but a state holding it
    # restores the deferred text.
    state = native.tmatrix_metric(np.array([[1, 0.5], [0.2j, 1]]), [0, 1], [1, 1], "db")[1]._state().copy()
    state[8] = 2
    state[25:] = 0
    c = native.TMatrixMetricContext._from_state(state)
    assert c.pullback(0.0)[1].tolist() == [0.0, 0.0]
    for call in (lambda: c.pullback(1.0), lambda: c.pushforward(np.eye(2), [0, 0])):
        with pytest.raises(ValueError, match="^invalid singular-value cotangent$"):
            call()


@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_gradient_beyond_the_range(native, kind):
    # The ratios are scale free, so their slopes grow as 1/|T|: at entries near
    # the smallest doubles the value is exact and the gradient leaves the range.
    t = random_t(np.random.default_rng(5), 4) * 1e-320
    up = np.ldexp(t.real, 1060) + 1j * np.ldexp(t.imag, 1060)  # exact: the same digits at a normal scale
    # cd: |T|^2 is 1e-320 of the linear term there, which is scale free
    a = -np.real(np.diag(up)) / np.array([1.3, 0.7])[POL4] ** 2
    ref = {"cd": lambda: (a[POL4 == 1].sum() - a[POL4 == 0].sum()) / a.sum(), "db": lambda: db_reference(up, POL4),
           "chi": lambda: chi_reference(up, POL4)}[kind]()
    v, ctx = native.tmatrix_metric(t, POL4, [1.3, 0.7], kind)
    assert v == pytest.approx(ref, rel=1e-13)
    text = "^T-matrix metric derivative overflows$"
    with pytest.raises(ValueError, match=text):
        ctx.pushforward(np.eye(4), [0, 0])
    with pytest.raises(ValueError, match=text):
        ctx.pullback(1.0)
    assert ctx.pushforward(np.zeros((4, 4)), [0, 0]) == 0.0
    with pytest.raises(ValueError, match=f"^{STATE}$"):
        ctx._state()


def test_states(native):
    cls = native.TMatrixMetricContext
    assert [cls._state_spec(1), cls._state_spec(3), cls._state_spec(2 ** 30 - 1)] == [41, 169, 25 + 16 * (2 ** 30 - 1) ** 2]
    for n in (0, 2 ** 30, 2 ** 32):
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            cls._state_spec(n)
    with pytest.raises(OverflowError):
        cls._state_spec(-1)
    rng = np.random.default_rng(5)
    t = random_t(rng, 4)
    for kind in ("cd", "db", "chi"):
        _, ctx = native.tmatrix_metric(t, POL4, [1.1, 0.9], kind)
        s = ctx._state()
        assert s.dtype == np.uint8 and s.shape == (cls._state_spec(4),) and s[8] == 0
        back = cls._from_state(s)
        np.testing.assert_array_equal(back._state(), s)
        tt = random_t(rng, 4)
        assert back.pushforward(tt, [0.3, -0.2]) == ctx.pushforward(tt, [0.3, -0.2])
    good = native.tmatrix_metric(np.array([[1, 0.5], [0.2j, 1]]), [0, 1], [1, 1], "db")[1]._state()
    assert len(good) == 89 and good[25:].any()
    deferred = good.copy()
    deferred[8] = 1
    deferred[25:] = 0
    assert cls._from_state(deferred).pullback(0.0)[1].tolist() == [0.0, 0.0]
    header = np.frombuffer(np.uint64(2 ** 31).tobytes(), np.uint8)
    bad = {
        "status 5": np.concatenate([good[:8], [5], good[9:]]).astype(np.uint8),
        "status 1 with a gradient": np.concatenate([good[:8], [1], good[9:]]).astype(np.uint8),
        "status 2 with a NaN": np.concatenate([deferred[:25], np.frombuffer(np.float64(np.nan).tobytes(), np.uint8),
                                               deferred[33:]]).astype(np.uint8),
        "one byte more": np.concatenate([good, [0]]).astype(np.uint8),
        "one byte less": good[:-1].copy(),
        "dimension 0": np.concatenate([np.zeros(8, np.uint8), good[8:25]]).astype(np.uint8),
        "huge dimension": np.concatenate([header, good[8:]]).astype(np.uint8),
        "empty": np.zeros(0, np.uint8),
    }
    bad["status 2 with a NaN"][8] = 2
    # Non-finite stored derivatives: g_0, g_1 and the first and last entry of G.
    cd = native.tmatrix_metric(np.array([[-0.5, 0.1], [0.2j, -0.4]]), [0, 1], [1, 1.2], "cd")[1]._state()
    assert np.isfinite(cls._from_state(cd).pushforward(np.ones((2, 2)), [1, 1]))
    for base, offsets in ((cd, (9, 17, 25, 81)), (deferred, (9, 17))):
        for offset in offsets:
            for value in (np.nan, np.inf, -np.inf):
                state = base.copy()
                state[offset:offset + 8] = np.frombuffer(np.float64(value).tobytes(), np.uint8)
                bad[f"status {base[8]}, {value} at byte {offset}"] = state
    for name, state in bad.items():
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            cls._from_state(state)
    with pytest.raises(TypeError):
        cls._from_state(good.astype(np.int8))


def test_signatures(native):
    assert native.tmatrix_metric.__text_signature__ == "(operator, polarizations, ks, kind)"
    assert native.tmatrix_metric.__doc__.splitlines()[0] == \
        "Record the helicity metric cd, db or chi of a T-matrix: `tmatrix::metric`."
    c = native.TMatrixMetricContext
    assert c.pushforward.__text_signature__ == "($self, operator, ks)"
    assert c.pullback.__text_signature__ == "($self, cotangent)"
    assert c._state_spec.__text_signature__ == "(dimension)"
    with pytest.raises(TypeError):
        c()
