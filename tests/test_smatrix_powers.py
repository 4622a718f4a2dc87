"""Transmitted and reflected powers of S-matrix illuminations (smatrix_tr):
textbook Fresnel coefficients, a characteristic-matrix reference and tmm for
layer stacks, flux conservation, derivatives and saved states."""
import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc

# Parity amplitudes from helicity ones and back (the map is its own inverse):
# parity 0 = (h1 - h0)/sqrt 2 is TE (s), parity 1 = (h1 + h0)/sqrt 2 is TM (p).
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)
TWO_MODES = [(0, 0), (0, 1)]


def to_parity(s):
    """(..., 2, 2, 2, 2) helicity S-matrices of one channel in the parity basis."""
    return np.ascontiguousarray(np.einsum("ij,...abjk,kl->...abil", U, s, U))


def media(ns):
    ns = np.asarray(ns, complex)
    return np.stack([ns, ns], axis=1), 1.0 / ns


def powers(s, ks, zs, q, direction, helicity=False):
    return native.smatrix_tr_value(s, np.eye(2, dtype=complex), ks, zs, [q], TWO_MODES, 2, helicity, direction)


def char_matrix(ns, ds, theta, pol):
    """R and T of a stack from the characteristic matrices of its layers
    (Born and Wolf), k0 = 1, lossless incident medium ns[0]."""
    ns = np.asarray(ns, complex)
    s0 = ns[0] * np.sin(theta)
    cos = np.sqrt(1 - (s0 / ns) ** 2 + 0j)
    cos = np.where(cos.imag < 0, -cos, cos)
    eta = ns * cos if pol == "s" else ns / cos
    m = np.eye(2, dtype=complex)
    for n, c, e, d in zip(ns[1:-1], cos[1:-1], eta[1:-1], ds):
        delta = n * c * d
        m = m @ np.array([[np.cos(delta), -1j * np.sin(delta) / e], [-1j * e * np.sin(delta), np.cos(delta)]])
    b, c = m @ np.array([1.0, eta[-1]])
    r = (eta[0] * b - c) / (eta[0] * b + c)
    t = 2 * eta[0] / (eta[0] * b + c)
    return abs(r) ** 2, (eta[-1].real / eta[0].real) * abs(t) ** 2


def test_interface_against_textbook_fresnel():
    n0, n1, th = 1.0, 1.5, np.pi / 6
    ks, zs = media([n0, n1])
    q = [n0 * np.sin(th), 0.0]
    s, _ = native.interface_coefficients(ks, zs, q, 2, False)
    ci, ct = np.cos(th), np.sqrt(1 - (n0 / n1 * np.sin(th)) ** 2)
    rs = (n0 * ci - n1 * ct) / (n0 * ci + n1 * ct)
    rp = (n1 * ci - n0 * ct) / (n1 * ci + n0 * ct)
    want = np.array([[1 - rs ** 2, 1 - rp ** 2], [rs ** 2, rp ** 2]])
    for d in (0, 1):
        dc.assert_close(powers(to_parity(s), ks, zs, q, d), want, rtol=1e-14, what=f"direction {d}")
    # Helicity incidence on an achiral interface: the mean of s and p.
    mean = np.repeat(want.mean(axis=1, keepdims=True), 2, axis=1)
    dc.assert_close(powers(s, ks, zs, q, 0, helicity=True), mean, rtol=1e-14)
    # Normal incidence: T = 4 n0 n1 / (n0 + n1)^2, T + R = 1.
    s, _ = native.interface_coefficients(ks, zs, [0.0, 0.0], 2, False)
    p = powers(s, ks, zs, [0.0, 0.0], 0, helicity=True)
    dc.assert_close(p[0], np.full(2, 0.96), rtol=1e-15)
    dc.assert_close(p.sum(axis=0), np.ones(2), rtol=1e-15)


STACKS = [
    ([1.0, 2.1, 1.5], [0.7], np.pi / 5),
    ([1.0, 1.38, 2.3 + 0.2j, 1.52], [0.9, 0.35], 0.4),
    ([1.33, 2.0, 1.45, 1.0], [1.3, 0.6], 0.3),
]


@pytest.mark.parametrize("ns, ds, theta", STACKS)
def test_layer_stack_against_characteristic_matrices_and_tmm(ns, ds, theta):
    tmm = pytest.importorskip("tmm")
    ks, zs = media(ns)
    q = [np.real(ns[0]) * np.sin(theta), 0.0]
    s, _ = native.layer_stack(ks, zs, [q], np.asarray(ds), 2, False)
    ports = ks[[0, -1]], zs[[0, -1]]
    p = powers(to_parity(s[0]), *ports, q, 0)
    for col, pol in enumerate("sp"):
        r, t = char_matrix(ns, ds, theta, pol)
        ref = tmm.coh_tmm(pol, list(ns), [np.inf, *ds, np.inf], theta, 2 * np.pi)
        dc.assert_close(p[:, col], np.array([t, r]), rtol=1e-13, what=f"{pol} characteristic matrix")
        dc.assert_close(p[:, col], np.array([ref["T"], ref["R"]]), rtol=1e-12, what=f"{pol} tmm")
    if all(np.imag(ns) == 0):
        dc.assert_close(p.sum(axis=0), np.ones(2), rtol=1e-14)
        hel = powers(s[0], *ports, q, 0, helicity=True)
        dc.assert_close(hel, np.repeat(p.mean(axis=1, keepdims=True), 2, axis=1), rtol=1e-13)


@pytest.mark.parametrize("ns", [[1.5 + 0.1j, 1.2], [1.5 + 0.1j, 2.0, 1.2]])
def test_absorbing_incident_medium_conserves_flux(ns):
    """The incident power includes the incident-reflected interference."""
    ks, zs = media(ns)
    q = [0.6, 0.2]
    s, _ = native.layer_stack(ks, zs, [q], np.full(len(ns) - 2, 0.8), 2, False)
    inc = np.array([[1.0, 0.3 - 0.2j], [0.5j, 1.0]])
    for d in (0, 1):
        p = native.smatrix_tr_value(s[0], inc, ks[[0, -1]], zs[[0, -1]], [q], TWO_MODES, 2, True, d)
        dc.assert_close(p.sum(axis=0), np.ones(2), rtol=1e-14, what=f"direction {d}")


def test_groups_interfere_only_within_themselves():
    ks, zs = media([1.0, 1.5])
    qs = [[0.3, 0.0], [0.0, 0.4]]
    s = [native.interface_coefficients(ks, zs, q, 2, False)[0] for q in qs]
    big = np.zeros((2, 2, 4, 4), complex)
    big[:, :, :2, :2], big[:, :, 2:, 2:] = s[0], s[1]
    inc = np.array([[1.0], [0.0], [0.0], [1.0]], complex)
    modes = [(0, 0), (0, 1), (1, 0), (1, 1)]
    p = native.smatrix_tr_value(big, inc, ks, zs, qs, modes, 2, True, 0)
    alone = [native.smatrix_tr(si, inc[2 * g:2 * g + 2], ks, zs, [qs[g]], TWO_MODES, 2, True, 0, False)
             for g, si in enumerate(s)]
    # Incoherent groups: powers weighted by their incident fluxes (read from
    # the saved states).
    vals = [v for v, _ in alone]
    w = np.array([incident_power(c._state(), 2, 1, 1)[0] for _, c in alone])
    dc.assert_close(p[:, 0], (vals[0][:, 0] * w[0] + vals[1][:, 0] * w[1]) / w.sum(), rtol=1e-14)
    # An unused group adds nothing.
    p3 = native.smatrix_tr_value(big, inc, ks, zs, qs + [[0.9, 0.9]], modes, 2, True, 0)
    np.testing.assert_array_equal(p3, p)


def offsets(n, c, g):
    """Byte offsets of fields of a saved power state."""
    blocks = 42 + 2 * (1 + 16 * n * n)
    modes = blocks + 16 * n * c + 96 + 16 * g
    powers_ = modes + 9 * n
    return {"flag": 42, "modes": modes, "incident_power": powers_ + 16 * c}


def incident_power(state, n, c, g):
    at = offsets(n, c, g)["incident_power"]
    return np.frombuffer(bytes(state[at:at + 8 * c]), "<f8")


def case(direction=0, helicity=True, n_groups=2, fixed_q=False, seed=3):
    """A random-looking lossy S-matrix on two groups of two modes."""
    rng = np.random.default_rng(seed)
    # Lossy media keep every kz off its branch cut under the differences.
    ks = np.array([[1.2 + 0.05j, 1.25 + 0.04j], [1.6 + 0.03j] * 2]) if helicity else \
        np.array([[1.2 + 0.05j] * 2, [1.6 + 0.03j] * 2])
    zs = np.array([0.8 + 0.02j, 0.62 - 0.01j])
    q = np.array([[0.3, -0.1], [0.1, 0.45]])[:n_groups]
    n = 2 * n_groups
    m = 0.15 * (rng.normal(size=(2, 2, n, n)) + 1j * rng.normal(size=(2, 2, n, n)))
    for a in range(2):
        m[a, a] += np.eye(n)
    inc = rng.normal(size=(n, 3)) + 1j * rng.normal(size=(n, 3))
    modes = [(g, p) for g in range(n_groups) for p in (0, 1)]
    return m, inc, ks, zs, q, modes, direction, helicity, fixed_q


@pytest.mark.parametrize("direction, helicity", [(0, True), (1, True), (0, False), (1, False)])
def test_derivatives_against_differences_and_adjoint(direction, helicity):
    m, inc, ks, zs, q, modes, d, hel, _ = case(direction, helicity)
    v, ctx = native.smatrix_tr(m, inc, ks, zs, q, modes, 2, hel, d, False)

    def f(x):
        kx = x[2] if hel else np.stack([x[2][:, 0]] * 2, axis=1)
        return native.smatrix_tr_value(np.asarray(x[0], complex), np.asarray(x[1], complex), kx, x[3], x[4],
                                       modes, 2, hel, d)

    rng = np.random.default_rng(7)
    ts = dc.random_tangents(rng, [m, inc, ks, zs, q])
    if not hel:
        ts[2] = np.stack([ts[2][:, 0]] * 2, axis=1)
    jt = ctx.pushforward(*ts)
    dc.assert_close(jt, dc.directional(f, [m, inc, ks, zs, q], ts), rtol=1e-7, what="pushforward")
    w = rng.normal(size=v.shape)
    cts = ctx.pullback(w + 0.5j)  # only the real part enters
    dc.assert_adjoint(w, jt, ts, cts, rtol=1e-12)
    # The blocks that do not enter the powers have zero cotangents.
    assert not np.any(cts[0][1 - d, 1 - d]) and not np.any(cts[0][d, 1 - d])


def test_fixed_q_and_zero_tangents():
    m, inc, ks, zs, q, modes, d, hel, _ = case()
    _, ctx = native.smatrix_tr(m, inc, ks, zs, q, modes, 2, hel, d, True)
    z = [np.zeros_like(m), np.zeros_like(inc), np.zeros_like(ks), np.zeros_like(zs)]
    np.testing.assert_array_equal(ctx.pushforward(*z, np.ones_like(q)), np.zeros((2, 3)))
    assert not np.any(ctx.pullback(np.ones((2, 3)))[4])
    # At an exact diffraction threshold the values exist, the derivatives do not.
    ks1, zs1 = media([1.0, 1.5])
    s, _ = native.interface_coefficients(ks1, zs1, [0.5, 0.0], 2, False)
    _, c2 = native.smatrix_tr(s, np.eye(2, dtype=complex), ks1, zs1, [[1.0, 0.0]], TWO_MODES, 2, True, 1, False)
    zero = [np.zeros((2, 2, 2, 2), complex), np.zeros((2, 2), complex), np.zeros((2, 2)), np.zeros(2)]
    np.testing.assert_array_equal(c2.pushforward(*zero, np.zeros((1, 2))), np.zeros((2, 2)))
    with pytest.raises(ValueError, match="exact diffraction threshold"):
        c2.pushforward(*zero, np.ones((1, 2)))


def test_tiny_incident_power_keeps_finite_derivatives():
    """A subnormal incident power: the pullback scales its fields instead of
    overflowing, and matches the unscaled one."""
    m, inc, ks, zs, q, modes, d, hel, _ = case()
    v1, c1 = native.smatrix_tr(m, inc, ks, zs, q, modes, 2, hel, d, False)
    v2, c2 = native.smatrix_tr(m, inc * 1e-155, ks, zs, q, modes, 2, hel, d, False)
    dc.assert_close(v2, v1, rtol=1e-11)
    w = np.array([[1.0, -0.5, 0.25], [0.3, 2.0, -1.0]])
    g1, g2 = c1.pullback(w), c2.pullback(w)
    assert all(np.all(np.isfinite(g)) for g in g2)
    dc.assert_close(g2[1] * 1e-155, g1[1], rtol=1e-12, what="incident")
    for k in (2, 3, 4):
        dc.assert_close(g2[k], g1[k], rtol=1e-10, what=f"argument {k}")


def test_state_round_trip_and_rejections():
    m, inc, ks, zs, q, modes, d, hel, _ = case()
    n, c, g = 4, 3, 2
    assert native.SMatrixTrContext._state_spec(1, 1, 1) == 781
    v, ctx = native.smatrix_tr(m, inc, ks, zs, q, modes, 2, hel, d, False)
    st = ctx._state()
    assert len(st) == native.SMatrixTrContext._state_spec(n, c, g) == 140 + 32 * n * n + 48 * n * c + 528 * g + 9 * n + 24 * c
    assert st[42] == 1  # a C-ordered block is kept row by row
    back = native.SMatrixTrContext._from_state(st)
    np.testing.assert_array_equal(back._state(), st)
    rng = np.random.default_rng(1)
    ts = dc.random_tangents(rng, [m, inc, ks, zs, q])
    np.testing.assert_array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
    w = rng.normal(size=(2, c))
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    # Fortran-ordered blocks are kept column by column.
    _, cf = native.smatrix_tr(np.asfortranarray(m), inc, ks, zs, q, modes, 2, hel, d, False)
    assert cf._state()[42] == 0
    off = offsets(n, c, g)
    dup = st.copy()
    dup[off["modes"] + 9:off["modes"] + 18] = dup[off["modes"]:off["modes"] + 9]
    bad = {
        "short": st[:-1], "long": np.append(st, np.uint8(0)), "empty": st[:0],
        "axis 3": patch(st, 24, 3), "direction 2": patch(st, 32, 2),
        "helicity 2": patch(st, 40, 2, 1), "fixed_q 2": patch(st, 41, 2, 1), "flag 2": patch(st, 42, 2, 1),
        "zero power": patch_f64(st, off["incident_power"], 0.0),
        "negative power": patch_f64(st, off["incident_power"], -1.0),
        "NaN power": patch_f64(st, off["incident_power"], np.nan),
    }
    for what, s in bad.items():
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixTrContext._from_state(s)
    with pytest.raises(ValueError, match="^plane modes must be distinct$"):
        native.SMatrixTrContext._from_state(dup)
    for args in [(0, 1, 1), (1, 0, 1), (1, 1, 0), (2 ** 62, 2 ** 62, 1)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixTrContext._state_spec(*args)
    with pytest.raises(TypeError, match="not contiguous"):
        native.SMatrixTrContext._from_state(st[::2])


def patch(st, at, value, width=8):
    s = st.copy()
    s[at:at + width] = np.frombuffer(int(value).to_bytes(width, "little"), np.uint8)
    return s


def patch_f64(st, at, value):
    s = st.copy()
    s[at:at + 8] = np.frombuffer(np.float64(value).tobytes(), np.uint8)
    return s


E1 = "^require matching finite square S blocks, illumination columns, port media and valid plane modes$"


def test_input_errors():
    m, inc, ks, zs, q, modes, d, hel, _ = case()

    def run(**kw):
        a = dict(matrices=m, incident=inc, ks=ks, zs=zs, q=q, modes=modes, axis=2, helicity=hel, direction=d)
        a.update(kw)
        return native.smatrix_tr_value(**a)

    nan_block = m.copy()
    nan_block[0, 0, 1, 2] = np.nan
    nan_unused = m.copy()
    nan_unused[1, 1, 0, 0] = np.nan
    blocks = "^require square \\(2,2,n,n\\) scattering blocks and direction 0/1$"
    cases = [
        (dict(direction=2), ValueError, blocks),
        (dict(matrices=m[:, :, :3, :]), ValueError, blocks),
        (dict(matrices=np.zeros((2, 2, 0, 0), complex), incident=np.zeros((0, 1), complex), modes=[]), ValueError, E1),
        (dict(incident=inc[:3]), ValueError, E1[:-1] + "\n'modes' has 4 items, 'incident' 3: wanted as many$"),
        (dict(incident=inc[:, :0]), ValueError, E1),
        (dict(incident=np.where(np.eye(4, 3) > 0, np.nan, inc)), ValueError, "^incident must be finite$"),
        (dict(matrices=nan_block), ValueError, E1),
        (dict(axis=3), ValueError, E1),
        (dict(modes=[(0, 0), (0, 1), (1, 0), (2, 1)]), ValueError, E1),
        (dict(modes=[(0, 0), (0, 1), (1, 0), (1, 2)]), ValueError, E1),
        (dict(ks=np.where(ks == ks[0, 0], np.inf, ks)), ValueError, E1),
        (dict(q=np.array([[np.nan, 0.0], [0.1, 0.45]])), ValueError, E1),
        (dict(helicity=False), ValueError, "^parity power requires achiral port media$"),
        (dict(q=np.array([[0.3, -0.1], [0.3, -0.1]])), ValueError, "^transverse groups must be distinct"),
        (dict(modes=[(0, 0), (0, 1), (1, 0), (0, 1)]), ValueError, "^plane modes must be distinct$"),
        (dict(incident=np.zeros((4, 3), complex)), ValueError,
         "^transmittance requires positive finite incident power flux\n'incident' column 0 is zero: it lights no wave$"),
        (dict(matrices=m.real.copy()), TypeError, None),
        (dict(helicity=1), TypeError, None),
        (dict(direction=-1), OverflowError, None),
        (dict(modes=[(0, 0), (0, 1), (1, 0), (1, 256)]), OverflowError, None),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc, match=text and "(?m)" + text):  # (a number that is not finite is named)
            run(**kw)
    # Direction 0 reads s[0][0] and s[1][0] only.
    np.testing.assert_array_equal(run(matrices=nan_unused), run())
    v, ctx = native.smatrix_tr(m, inc, ks, zs, q, modes, 2, hel, d, True)
    np.testing.assert_array_equal(v, run())
    assert v.flags.f_contiguous and v.shape == (2, 3)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2, 3\)$"):
        ctx.pullback(np.ones((3, 2)))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[4, 3\]$"):
        ctx.pushforward(np.zeros_like(m), np.zeros((4, 2)), np.zeros_like(ks), np.zeros_like(zs), np.zeros_like(q))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2, 2\]$"):
        ctx.pushforward(np.zeros_like(m), np.zeros_like(inc), np.zeros(2), np.zeros_like(zs), np.zeros_like(q))
