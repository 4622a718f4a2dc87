"""Expansions of plane waves in spherical and cylindrical bases:
plane_expansion, cylindrical_plane_expansion and PlaneExpansionContext.
References: the single-wave amplitudes pw_to_sw_h / pw_to_sw_p (checked
against SciPy in test_fields.py) times exp(i k.r), i^m e^(-i m phi) written out
in NumPy, central differences and the adjoint identity."""
import numpy as np
import pytest

import derivcheck as dc

STATE = "invalid native derivative state"
WAVES = "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"

SPHERICAL = [(0, l, m, p) for l in range(1, 4) for m in range(-l, l + 1) for p in (0, 1)] + [(1, 2, -1, 1)]
POSITIONS = [(0.1, -0.2, 0.3), (-0.4, 0.5, 0.2)]
VECTORS = np.array([[0.3, -0.4, 0.8 + 0.05j], [1.1, 0.2, 0.3j], [-0.2, 0.6, -0.5]])
CYLINDRICAL = [(0, 0.8, m, p) for m in range(-2, 3) for p in (0, 1)] + [(1, -0.5, 1, 0), (1, 0.3, 0, 1)]
CVECTORS = np.array([[0.3, -0.4, 0.8], [1.1 + 0.1j, 0.2, -0.5], [-0.2, 0.6j, 0.3]])


def sph_reference(native, modes, positions, vectors, pols, helicity):
    f = native.pw_to_sw_h if helicity else native.pw_to_sw_p
    a = np.array(modes)
    out = np.zeros((len(modes), len(vectors)), complex)
    for j, (k, p) in enumerate(zip(vectors, pols)):
        ph = np.exp(1j * (np.array(positions)[a[:, 0]] @ k))
        out[:, j] = ph * f(a[:, 1], a[:, 2], a[:, 3], *k, p)
    return out


def cyl_reference(modes, positions, vectors, pols):
    out = np.zeros((len(modes), len(vectors)), complex)
    for j, (k, p) in enumerate(zip(vectors, pols)):
        krho = np.sqrt(k[0] ** 2 + k[1] ** 2)
        c, s = k[0] / krho, k[1] / krho
        for i, (q, kz, m, pol) in enumerate(modes):
            if pol == p and abs(kz - k[2].real) <= 1e-14:
                out[i, j] = np.exp(1j * (np.array(positions[q]) @ k)) * (1j * c + s) ** m
    return out


@pytest.fixture
def rng():
    return np.random.default_rng(22)


@pytest.mark.parametrize("helicity", [True, False])
def test_values(native, helicity):
    pols = [0, 1, 1]
    v, ctx = native.plane_expansion(SPHERICAL, POSITIONS, VECTORS.tolist(), bytes(pols), helicity, False)
    assert v.shape == (len(SPHERICAL), 3) and v.flags.f_contiguous and type(ctx).__name__ == "PlaneExpansionContext"
    dc.assert_close(v, sph_reference(native, SPHERICAL, POSITIONS, VECTORS, pols, helicity), rtol=1e-14)
    cv, _ = native.cylindrical_plane_expansion(CYLINDRICAL, POSITIONS, CVECTORS.tolist(), pols, helicity, False)
    dc.assert_close(cv, cyl_reference(CYLINDRICAL, POSITIONS, CVECTORS, pols), rtol=1e-14)
    assert np.count_nonzero(cv[:, 2]) == 1 and cv[-1, 2] != 0  # kz = 0.3, pol 1: the last mode alone
    # a relative kz mismatch of 1e-15 still matches, 1e-12 does not
    near = [(0, 0.8 * (1 + 1e-15), 1, 0), (0, 0.8 * (1 + 1e-12), 1, 0)]
    cv, _ = native.cylindrical_plane_expansion(near, [(0, 0, 0)], [[0.3, 0.1, 0.8]], [0], False, False)
    assert cv[0, 0] != 0 and cv[1, 0] == 0


def test_axis_and_errors(native):
    v, _ = native.plane_expansion([(0, 1, m, 1) for m in (-1, 0, 1)] + [(0, 2, 2, 1)], [(0, 0, 0)],
                                  [[0, 0, 1.0]], [1], True, False)
    assert v[0, 0] == 0 and v[1, 0] == 0 and v[3, 0] == 0 and v[2, 0] != 0
    cases = [
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 1j, 1]], [0], True, False),
         "undefined polarization for a null transverse vector"),
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 0, 1j]], [0], True, False),
         "wavevector must have nonzero algebraic norm"),
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 0, np.nan]], [0], True, False),
         "wavevector must be finite"),
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 0, 1]] * 3, [0, 1], True, False), WAVES),
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 0, 1]], [2], True, False), WAVES),
        (lambda n: n.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [], [], True, False), WAVES),
        (lambda n: n.cylindrical_plane_expansion([(0, 1.0, 0, 0)], [(0, 0, 0)], [[1, 0, 1 + 0.5j]], [0], True,
                                                 False), WAVES),
        (lambda n: n.plane_expansion([(0, 1, 2, 0)], [(0, 0, 0)], [[1, 0, 1]], [2], True, False),
         "invalid spherical mode"),
        (lambda n: n.plane_expansion([(3, 1, 0, 0)], [(0, 0, 0)], [[1, 0, 1]], [0], True, False),
         "basis position index outside positions"),
        (lambda n: n.cylindrical_plane_expansion([(0, np.inf, 0, 0)], [(0, 0, 0)], [[1, 0, 1]], [0], True, False),
         r"require finite kz, \|m\| <= 128 and polarization 0 or 1"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match=text):
            call(native)
    with pytest.raises(TypeError):
        native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [[1, 0, 1]], "0", True, False)


def cases(native):
    for cyl in (False, True):
        for helicity, fixed in [(True, False), (False, False), (True, True)]:
            modes, vectors = (CYLINDRICAL, CVECTORS) if cyl else (SPHERICAL, VECTORS)
            yield cyl, modes, vectors, helicity, fixed


def test_derivatives(native, rng):
    pols = [1, 0, 1]
    for cyl, modes, vectors, helicity, fixed in cases(native):
        record = native.cylindrical_plane_expansion if cyl else native.plane_expansion
        _, ctx = record(modes, POSITIONS, vectors.tolist(), pols, helicity, fixed)

        def f(xs):
            k = xs[1] if not fixed else vectors
            return record(modes, xs[0].tolist(), k.tolist(), pols, helicity, fixed)[0]

        xs = [np.array(POSITIONS), vectors.astype(complex)]
        ts = dc.random_tangents(rng, xs)
        if cyl:
            ts[1][:, 2] = 0  # kz selects the modes: held constant
        jt = ctx.pushforward(*ts)
        dc.assert_close(jt, dc.directional(f, xs, ts, method="richardson", h=1e-4), rtol=1e-9)
        w = dc.random_array(rng, jt.shape)
        rbar, kbar = ctx.pullback(w)
        dc.assert_adjoint(w, jt, ts, (rbar, kbar))
        if fixed:
            assert not np.any(kbar)
        if cyl:
            assert not np.any(kbar[:, 2])
            ts[1][:, 2] = 1.0  # a kz tangent changes nothing
            assert np.array_equal(ctx.pushforward(*ts), jt)


def test_derivative_errors(native, rng):
    _, ctx = native.plane_expansion(SPHERICAL, POSITIONS, VECTORS.tolist(), [0, 1, 1], True, False)
    m = len(SPHERICAL)
    for dr, dk in [(np.zeros((1, 3)), np.zeros((3, 3))), (np.zeros((2, 3)), np.full((3, 3), np.nan))]:
        with pytest.raises(ValueError, match="invalid plane-expansion tangents"):
            ctx.pushforward(dr, dk)
    with pytest.raises(ValueError, match="tangent of a real input must be real"):
        ctx.pushforward(np.zeros((2, 3)) + 1j, np.zeros((3, 3)))
    for bad in [np.zeros((m + 1, 3)), np.full((m, 3), np.inf)]:
        with pytest.raises(ValueError, match=rf"cotangent must be finite with shape \({m}, 3\)"):
            ctx.pullback(bad)
    # a wave along z: no derivative in its wave vector unless the vectors are fixed
    axis = [[0.0, 0.0, 1.0], [0.3, 0.2, 0.5]]
    _, ctx = native.plane_expansion(SPHERICAL, POSITIONS, axis, [0, 1], True, False)
    assert not np.any(ctx.pushforward(np.zeros((2, 3)), np.zeros((2, 3))))
    with pytest.raises(ValueError, match=AXIS):
        ctx.pushforward(np.zeros((2, 3)), np.array([[1.0, 0, 0], [0, 0, 0]]))
    # a tangent along kz keeps the wave on the axis, where the amplitudes are
    # constant: the derivative is the phase's alone
    dk = np.array([[0, 0, 0.7 - 0.2j], [0.1, 0, 0.3]])
    f = lambda xs: native.plane_expansion(SPHERICAL, POSITIONS, xs[0].tolist(), [0, 1], True, False)[0]
    dc.assert_close(ctx.pushforward(np.zeros((2, 3)), dk),
                    dc.directional(f, [np.array(axis, complex)], [dk], method="richardson", h=1e-4), rtol=1e-9)
    with pytest.raises(ValueError, match=AXIS):
        ctx.pullback(np.zeros((m, 2)))
    _, fixed = native.plane_expansion(SPHERICAL, POSITIONS, axis, [0, 1], True, True)
    dr = rng.standard_normal((2, 3))
    v = native.plane_expansion(SPHERICAL, POSITIONS, axis, [0, 1], True, True)[0]
    a = np.array(SPHERICAL)[:, 0]
    dc.assert_close(fixed.pushforward(dr, np.ones((2, 3))), 1j * (dr[a] @ np.array(axis).T) * v, rtol=1e-14)
    assert fixed.pullback(np.ones((m, 2)))[0].shape == (2, 3)


def test_pullback_thread_independence(native, rng):
    k = rng.standard_normal((65, 3)) + 0.1j * rng.standard_normal((65, 3))
    pols = rng.integers(0, 2, 65).tolist()
    _, ctx = native.plane_expansion(SPHERICAL, POSITIONS, k.tolist(), pols, True, False)
    w = dc.random_array(rng, (len(SPHERICAL), 65))
    results = []
    for threads in (1, 2, 4):
        native.set_num_threads(threads)
        try:
            results.append(ctx.pullback(w))
        finally:
            native.set_num_threads(None)
    for r in results[1:]:
        assert all(np.array_equal(x, y) for x, y in zip(r, results[0]))


def test_states(native, rng):
    m, c = len(SPHERICAL), len(CYLINDRICAL)
    assert native.PlaneExpansionContext._state_spec(m, 2, 3) == 27 + 17 * m + 48 + 147
    assert native.PlaneExpansionContext._state_spec(c, 2, 3, True) == 27 + 21 * c + 48 + 147
    with pytest.raises(ValueError, match=STATE):
        native.PlaneExpansionContext._state_spec(2**62, 1, 1)
    made = [native.plane_expansion(SPHERICAL, POSITIONS, VECTORS.tolist(), [0, 1, 1], True, False)[1],
            native.cylindrical_plane_expansion(CYLINDRICAL, POSITIONS, CVECTORS.tolist(), [0, 1, 1], False, True)[1]]
    for ctx, cyl, n_modes in zip(made, (False, True), (m, c)):
        s = ctx._state()
        assert s.dtype == np.uint8 and len(s) == native.PlaneExpansionContext._state_spec(n_modes, 2, 3, cyl)
        back = native.PlaneExpansionContext._from_state(s)
        ts = [rng.standard_normal((2, 3)), dc.random_array(rng, (3, 3))]
        assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
        for bad in [s[:-1], np.append(s, np.uint8(0)), np.zeros(0, np.uint8)]:
            with pytest.raises(ValueError, match=STATE):
                native.PlaneExpansionContext._from_state(bad)
        with pytest.raises(TypeError, match="not contiguous or is misaligned"):
            native.PlaneExpansionContext._from_state(np.repeat(s, 2)[::2])
    s = made[0]._state()
    vec = len(s) - 3 - 3 * 48  # the first wave vector
    for offset, byte, text in [(8, 2, STATE), (9, 3, STATE), (10, 2, STATE), (len(s) - 1, 2, STATE),
                               (10 + 1 + 8 + 8 + 4, 9, "invalid spherical mode"),  # m = 9 at l = 1
                               (10 + 1 + 8, 5, "basis position index outside positions")]:
        b = s.copy()
        b[offset] = byte
        with pytest.raises(ValueError, match=text):
            native.PlaneExpansionContext._from_state(b)
    b = s.copy()
    b[vec:vec + 8] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    with pytest.raises(ValueError, match=STATE):
        native.PlaneExpansionContext._from_state(b)
    s = made[1]._state()
    b = s.copy()
    kz_im = len(s) - 3 - 3 * 48 + 40  # Im kz of the first vector
    b[kz_im:kz_im + 8] = np.frombuffer(np.float64(0.5).tobytes(), np.uint8)
    with pytest.raises(ValueError, match=STATE):
        native.PlaneExpansionContext._from_state(b)
