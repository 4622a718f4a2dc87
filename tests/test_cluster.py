"""Clusters: `interaction`, `InteractionContext`, `InteractionFactor` and
`IlluminateContext`.

References: numpy.linalg.solve of I - T C with T from `sphere` (chiral
spheres, so that the two helicities of a mode pair differ) and C from the
translation ufunc `sw_translate_sh` (dest mode about r_i from the outgoing
source mode about r_j, displacement r_i - r_j; the addition theorem fixes
that direction), energy conservation of lossless clusters through the
regular translations (the Gram matrix of the multi-centre outgoing waves),
and derivcheck for every derivative.
"""
import numpy as np
import pytest

import derivcheck as dc


def modes(lmax):
    return np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)])


def spherical(d):
    r = np.linalg.norm(d)
    return r, np.arccos(d[2] / r), np.arctan2(d[1], d[0])


def translations(native, ufunc, k, positions, lmax, diagonal):
    md = modes(lmax)
    e = len(md)
    out = np.zeros((len(positions) * e, len(positions) * e), complex)
    for i, ri in enumerate(positions):
        for j, rj in enumerate(positions):
            if i == j:
                if diagonal:
                    out[i * e:(i + 1) * e, j * e:(j + 1) * e] = np.eye(e)
                continue
            r, th, ph = spherical(np.asarray(ri, float) - np.asarray(rj, float))
            out[i * e:(i + 1) * e, j * e:(j + 1) * e] = ufunc(md[:, 0, None], md[:, 1, None], md[:, 2, None],
                                                              md[None, :, 0], md[None, :, 1], md[None, :, 2],
                                                              k * r, th, ph)
    return out


def cluster(native, lmax, k0, spheres, positions):
    """Block-diagonal T of the spheres (radius, epsilon, kappa) and C."""
    blocks = []
    for radius, eps, kappa in spheres:
        t, _ = native.sphere(lmax, k0, np.array([radius]), np.array([eps, 1.0], complex), np.ones(2, complex),
                             np.array([kappa, 0.0], complex))
        blocks.append(t)
    n = sum(len(b) for b in blocks)
    t = np.zeros((n, n), complex)
    o = 0
    for b in blocks:
        t[o:o + len(b), o:o + len(b)] = b
        o += len(b)
    return blocks, t, translations(native, native.sw_translate_sh, k0, positions, lmax, False)


SPHERES = [(0.4, 2.5, 0.3), (0.5, 3.0 + 0.1j, -0.2), (0.3, 2.0, 0.0)]
POSITIONS = [(0.0, 0.0, 0.0), (1.1, 0.2, -0.3), (-0.4, 0.9, 0.8)]


@pytest.fixture(scope="module")
def three(native):
    return cluster(native, 2, 1.7, SPHERES, POSITIONS)


def test_interaction_against_dense_solve(native, three):
    blocks, t, c = three
    x, ctx = native.interaction(t, c)
    want = np.linalg.solve(np.eye(len(t)) - t @ c, t)
    # A chiral cluster: a helicity swap inside any pair changes X.
    swap = np.arange(len(t)) ^ 1
    assert np.abs(want - want[swap][:, swap]).max() > 1e-3 * np.abs(want).max()
    np.testing.assert_allclose(x, want, rtol=0, atol=1e-13 * np.abs(want).max())
    assert x.flags.c_contiguous and type(ctx).__name__ == "InteractionContext"
    # One sphere (no coupling) gives its own T-matrix exactly.
    x1, _ = native.interaction(blocks[0], np.zeros_like(blocks[0]))
    assert np.array_equal(x1, blocks[0])


def test_far_apart_spheres_decouple(native):
    errors = []
    for d in (20.0, 200.0, 2000.0):
        _, t, c = cluster(native, 2, 1.0, SPHERES[:2], [(0, 0, 0), (0.3 * d, 0.4 * d, 0.866 * d)])
        x, _ = native.interaction(t, c)
        errors.append(np.abs(x - t).max() / np.abs(t).max())
    # The coupling falls off as 1/(k d).
    assert errors[0] < 0.1 and errors[1] < 0.12 * errors[0] and errors[2] < 0.12 * errors[1]


def test_lossless_cluster_conserves_energy(native):
    spheres = [(0.4, 2.5, 0.3), (0.5, 3.0, -0.2), (0.3, 2.0, 0.0)]
    _, t, c = cluster(native, 3, 1.7, spheres, POSITIONS)
    x, _ = native.interaction(t, c)
    # Extinction equals scattering for every illumination: X + X^H + 2 X^H G X = 0
    # with G the Gram matrix of the outgoing waves about the three centres.
    g = translations(native, native.sw_translate_rh, 1.7, POSITIONS, 3, True)
    np.testing.assert_allclose(g, g.conj().T, atol=1e-14)
    balance = x + x.conj().T + 2 * x.conj().T @ g @ x
    assert np.abs(balance).max() <= 1e-13 * np.abs(x).max()
    # With absorption the balance is negative definite.
    _, tl, _ = cluster(native, 3, 1.7, [(r, e + 0.2j, k) for r, e, k in spheres], POSITIONS)
    xl, _ = native.interaction(tl, c)
    assert np.linalg.eigvalsh(xl + xl.conj().T + 2 * xl.conj().T @ g @ xl).max() < -1e-10


def test_factor_solves(native, three):
    blocks, t, c = three
    n = len(t)
    rng = np.random.default_rng(1)
    a = dc.random_array(rng, (n, 3))
    dense = native.InteractionFactor(t, c)
    split = native.InteractionFactor.from_blocks(blocks, c)
    assert dense.dimension == split.dimension == n
    want = np.linalg.solve(np.eye(n) - t @ c, t @ a)
    for f in (dense, split):
        s = f.solve(a)
        np.testing.assert_allclose(s, want, rtol=0, atol=1e-13 * np.abs(want).max())
        r, ctx = f.record(a)
        assert np.array_equal(r, s) and r.flags.c_contiguous
        g = dc.random_array(rng, (n, 3))
        ref = t.conj().T @ np.linalg.solve((np.eye(n) - t @ c).conj().T, g)
        np.testing.assert_allclose(f.pullback_incident(g), ref, rtol=0, atol=1e-13 * np.abs(ref).max())
    # The scattered fields are T times the exciting fields (X = T E); the
    # context outlives its factor.
    r, ctx = dense.record(a)
    del dense
    e = ctx.pullback(np.zeros((n, 3)))
    assert all(not np.any(v) for v in e)
    one = native.InteractionFactor.from_blocks([blocks[0]], np.zeros_like(blocks[0]))
    np.testing.assert_allclose(one.solve(a[:len(blocks[0])]), blocks[0] @ a[:len(blocks[0])], rtol=1e-15)
    # A dense block among the spheres' sparse ones (each mode coupled to one
    # other): both kinds of block product in one factor, plain and adjoint.
    mixed = [0.05 * dc.random_array(rng, blocks[0].shape)] + list(blocks[1:])
    tm = t.copy()
    tm[:len(mixed[0]), :len(mixed[0])] = mixed[0]
    f = native.InteractionFactor.from_blocks(mixed, c)
    want = np.linalg.solve(np.eye(n) - tm @ c, tm @ a)
    np.testing.assert_allclose(f.solve(a), want, rtol=0, atol=1e-13 * np.abs(want).max())
    ref = tm.conj().T @ np.linalg.solve((np.eye(n) - tm @ c).conj().T, a)
    np.testing.assert_allclose(f.pullback_incident(a), ref, rtol=0, atol=1e-13 * np.abs(ref).max())


OVERFLOWING_IN_A_LATER_PANEL = np.eye(200, dtype=complex) * 1e308
OVERFLOWING_IN_A_LATER_PANEL[150:152, 150:152] = [[1e308, 1e308], [-1e308, 1e308]]

INTERACTION_ERRORS = [
    ((np.zeros((0, 0), complex), np.zeros((0, 0), complex)), "local matrix must be finite, square and nonempty"),
    ((np.zeros((2, 3), complex), np.zeros((2, 2), complex)), "local matrix must be finite, square and nonempty"),
    ((np.eye(3, dtype=complex), np.zeros((2, 2), complex)), "invalid cluster coupling matrix"),
    ((np.full((3, 3), np.nan, complex), np.zeros((2, 2), complex)), "local must be finite"),
    ((np.eye(3, dtype=complex), np.full((3, 3), np.inf, complex)), "coupling must be finite"),
    ((np.eye(3, dtype=complex), np.eye(3, dtype=complex)), "singular linear system"),
    # I - T C is finite but its factor overflows: singular, not a factor that fails every later solve;
    # also where that happens in a later panel of a blocked factorization.
    ((np.array([[1e308, 1e308], [-1e308, 1e308]], complex), -np.eye(2, dtype=complex)), "singular linear system"),
    ((OVERFLOWING_IN_A_LATER_PANEL, -np.eye(200, dtype=complex)), "singular linear system"),
]


@pytest.mark.parametrize("a, text", INTERACTION_ERRORS)
def test_interaction_errors(native, a, text):
    for f in (native.interaction, native.InteractionFactor):
        with pytest.raises(ValueError) as e:
            f(*a)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        native.interaction(np.eye(2), np.zeros((2, 2), complex))


def test_factor_errors(native):
    c5 = np.zeros((5, 5), complex)
    b2, b3 = np.eye(2, dtype=complex), np.eye(3, dtype=complex)
    for a, text in ((([], c5), "local blocks must be finite nonempty square matrices"),
                    (([b2, np.zeros((3, 2), complex)], c5), "local blocks must be finite nonempty square matrices"),
                    (([b2, b3], np.zeros((4, 4), complex)), "invalid cluster coupling matrix"),
                    (([b2, b3 * np.nan, b2], c5[:4, :4]), "local must be finite")):
        with pytest.raises(ValueError) as e:
            native.InteractionFactor.from_blocks(*a)
        assert str(e.value) == text
    for bad in ("ab", [b2.real]):
        with pytest.raises(TypeError):
            native.InteractionFactor.from_blocks(bad, c5)
    f = native.InteractionFactor.from_blocks([b2, b3], c5)
    cols = "require finite channel-by-illumination columns matching the factorization"
    for bad, text in ((np.zeros((5, 0), complex), cols), (np.zeros((6, 1), complex), cols),
                      (np.full((5, 1), np.inf, complex), "incident must be finite")):
        for m in (f.solve, f.record):
            with pytest.raises(ValueError) as e:
                m(bad)
            assert str(e.value) == text
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(5, 0\)"):
        f.pullback_incident(np.zeros(5))
    with pytest.raises(ValueError, match=f"^{cols}$"):
        f.pullback_incident(np.zeros((5, 0)))
    assert np.array_equal(f.pullback_incident([[1], [2], [3], [4], [5]]), np.array([[1], [2], [3], [4], [5]], complex))


# ---- derivatives -----------------------------------------------------------------

def test_interaction_derivatives(native, three):
    _, t, c = three
    x, ctx = native.interaction(t, c)
    rng = np.random.default_rng(2)

    def f(v):
        return native.interaction(np.asarray(v[0], complex), np.asarray(v[1], complex))[0]

    dc.check_record(f, [t, c], ctx.pushforward, ctx.pullback, rng)
    # Coupling zero: dX = dT + T dC T, Tbar = G, Cbar = T^H G T^H.
    n = len(t)
    _, c0 = native.interaction(t, np.zeros((n, n), complex))
    dt, dcp, g = (dc.random_array(rng, (n, n)) for _ in range(3))
    np.testing.assert_allclose(c0.pushforward(dt, dcp), dt + t @ dcp @ t, rtol=0, atol=1e-14 * np.abs(dt).max())
    tb, cb = c0.pullback(g)
    np.testing.assert_allclose(tb, g, rtol=1e-14)
    np.testing.assert_allclose(cb, t.conj().T @ g @ t.conj().T, rtol=0, atol=1e-14 * np.abs(cb).max())
    with pytest.raises(ValueError, match=rf"(?m)^tangent must be finite with shape \[{n}, {n}\]$"):
        ctx.pushforward(np.zeros((n, 2)), c)
    with pytest.raises(ValueError, match=rf"(?m)^cotangent must be finite with shape \({n}, {n}\)$"):
        ctx.pullback(np.full((n, n), np.nan))
    assert ctx.pullback(np.zeros((n, n)).tolist())[0].flags.f_contiguous


def test_illumination_derivatives(native, three):
    blocks, t, c = three
    n = len(t)
    rng = np.random.default_rng(3)
    a = dc.random_array(rng, (n, 2))
    for f, dense in ((native.InteractionFactor(t, c), True), (native.InteractionFactor.from_blocks(blocks, c), False)):
        _, ctx = f.record(a)
        if dense:
            def value(v):
                return native.InteractionFactor(np.asarray(v[0], complex), np.asarray(v[1], complex)).solve(
                    np.asarray(v[2], complex))
            dc.check_record(value, [t, c, a], ctx.pushforward, ctx.pullback, rng)
            with pytest.raises(ValueError, match="^use pushforward for dense-local factors$"):
                ctx.pushforward_blocks([], c, a)
            with pytest.raises(ValueError, match="^use pullback for dense-local factors$"):
                ctx.pullback_blocks(a)
        else:
            def value(v):
                return native.InteractionFactor.from_blocks([np.asarray(b, complex) for b in v[:3]],
                                                            np.asarray(v[3], complex)).solve(np.asarray(v[4], complex))

            def push(*ts):
                return ctx.pushforward_blocks(list(ts[:3]), ts[3], ts[4])

            def pull(w):
                bs, cb, ab = ctx.pullback_blocks(w)
                return (*bs, cb, ab)

            dc.check_record(value, [*blocks, c, a], push, pull, rng)
            with pytest.raises(ValueError, match="^use pushforward_blocks for block-local factors$"):
                ctx.pushforward(t, c, a)
            with pytest.raises(ValueError, match="^use pullback_blocks for block-local factors$"):
                ctx.pullback(a)
            with pytest.raises(ValueError, match="^require one tangent per recorded local block$"):
                ctx.pushforward_blocks(blocks[:2], c, a)
            e = len(blocks[0])
            with pytest.raises(ValueError, match=rf"(?m)^tangent must be finite with shape \[{n}, 2\]$"):
                ctx.pushforward_blocks(blocks, c, a[:, :1])
            with pytest.raises(ValueError, match=rf"(?m)^tangent must be finite with shape \[{e}, {e}\]$"):
                ctx.pushforward_blocks([blocks[0][:2, :2]] + blocks[1:], c, a)
        # The incident direction alone is the solve itself.
        z = np.zeros((n, n), complex)
        da = dc.random_array(rng, (n, 2))
        dx = (ctx.pushforward(z, z, da) if dense else ctx.pushforward_blocks([np.zeros_like(b) for b in blocks], z, da))
        np.testing.assert_allclose(dx, f.solve(da), rtol=0, atol=1e-14 * np.abs(dx).max())
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape"):
            (ctx.pullback if dense else ctx.pullback_blocks)(np.zeros((n, 3)))


# ---- saved states ----------------------------------------------------------------

def rejected(cls, data, text):
    with pytest.raises(ValueError) as e:
        cls._from_state(np.frombuffer(bytes(data), np.uint8))
    assert str(e.value) == text


def test_interaction_state(native, three):
    _, t, c = three
    n = len(t)
    _, ctx = native.interaction(t, c)
    s = ctx._state()
    assert len(s) == native.InteractionContext._state_spec(n) == 16 + 64 * n * n + 24 * n
    back = native.InteractionContext._from_state(s)
    assert bytes(back._state()) == bytes(s)
    rng = np.random.default_rng(4)
    dt, dcp, g = (dc.random_array(rng, (n, n)) for _ in range(3))
    assert np.array_equal(back.pushforward(dt, dcp), ctx.pushforward(dt, dcp))
    assert all(np.array_equal(p, q) for p, q in zip(back.pullback(g), ctx.pullback(g)))
    assert native.InteractionContext._state_spec(1) == 104
    with pytest.raises(ValueError, match="^invalid cluster derivative state$"):
        native.InteractionContext._state_spec(0)
    s = bytes(s)
    native_text, cluster_text = "invalid native derivative state", "invalid cluster derivative state"
    rejected(native.InteractionContext, s + b"\0", native_text)
    rejected(native.InteractionContext, s[:-1], cluster_text)
    rejected(native.InteractionContext, bytes(8) + s[8:], cluster_text)
    rejected(native.InteractionContext, s[:7], native_text)
    t_at, c_at = 16, 16 + 16 * n * n
    for at, text in ((t_at + 16 * 7, cluster_text), (c_at + 16 * 5, cluster_text)):
        b = bytearray(s)
        b[at:at + 8] = np.float64(0.25).tobytes()  # T or C no longer the one the LU block factors
        rejected(native.InteractionContext, b, text)
    b = bytearray(s)
    b[len(s) - 8:] = np.float64(np.nan).tobytes()  # X
    rejected(native.InteractionContext, b, native_text)


def test_illuminate_state(native, three):
    blocks, t, c = three
    n = len(t)
    a = dc.random_array(np.random.default_rng(5), (n, 2))
    sizes = [len(b) for b in blocks]
    for f, kind, local_sizes in ((native.InteractionFactor(t, c), 0, [n]),
                                 (native.InteractionFactor.from_blocks(blocks, c), 1, sizes)):
        _, ctx = f.record(a)
        s = bytes(ctx._state())
        assert s[-1] == kind and len(s) == native.IlluminateContext._state_spec(local_sizes, 2)
        back = native.IlluminateContext._from_state(np.frombuffer(s, np.uint8))
        assert bytes(back._state()) == s
        w = dc.random_array(np.random.default_rng(6), (n, 2))
        pull = "pullback" if kind == 0 else "pullback_blocks"
        for p, q in zip(getattr(back, pull)(w), getattr(ctx, pull)(w)):
            assert all(np.array_equal(u, v) for u, v in zip(p, q)) if isinstance(p, list) else np.array_equal(p, q)
        cluster_text = "invalid cluster derivative state"
        rejected(native.IlluminateContext, b"", "empty cluster derivative state")
        rejected(native.IlluminateContext, s[:-1] + b"\2", cluster_text)
        rejected(native.IlluminateContext, s[:-2] + s[-1:], cluster_text)
        rejected(native.IlluminateContext, bytes(8) + s[8:], cluster_text)
    rejected(native.IlluminateContext, s[:-1] + b"\0", "dense factor requires one local matrix")
    assert native.IlluminateContext._state_spec([1], 1) == 129
    # Blocks of sizes 2 and 3: a factor of 1152 bytes.
    assert native.IlluminateContext._state_spec([2, 3], 1) == 8 + 1152 + 32 * 5 + 1
    for bad in (([], 1), ([0], 1), ([1], 0), ([2 ** 40], 2 ** 30)):
        with pytest.raises(ValueError, match=f"^{cluster_text}$"):
            native.IlluminateContext._state_spec(*bad)


def test_threads(native):
    spheres = [(0.4, 2.5 + 0.1j, 0.3)] * 4
    positions = [(0, 0, 0), (1.2, 0, 0), (0, 1.3, 0.1), (0.5, 0.6, 1.2)]
    _, t, c = cluster(native, 3, 1.5, spheres, positions)
    w = dc.random_array(np.random.default_rng(7), t.shape)
    results = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            x, ctx = native.interaction(t, c)
            xs, cs = native.sphere_cluster(3, 1.5, *geometry(spheres, positions))
            results.append((x, ctx.pushforward(w, w), *ctx.pullback(w), xs, *cs.pullback(w),
                            cs.pushforward(0.1, np.ones(4), np.ones(4, complex), np.ones((4, 3)))))
    finally:
        native.set_num_threads(None)
    assert all(np.array_equal(p, q) for p, q in zip(*results))


# ---- sphere clusters -------------------------------------------------------------

def geometry(spheres, positions):
    return (np.array([r for r, _, _ in spheres]), np.array([e for _, e, _ in spheres], complex),
            np.array(positions, float))


ACHIRAL = [(0.4, 2.5, 0.0), (0.5, 3.0 + 0.1j, 0.0), (0.3, 2.0 + 0.05j, 0.0)]


def test_sphere_cluster_against_interaction(native):
    lmax, k0 = 2, 1.7
    blocks, t, c = cluster(native, lmax, k0, ACHIRAL, POSITIONS)
    x, ctx = native.sphere_cluster(lmax, k0, *geometry(ACHIRAL, POSITIONS))
    want, _ = native.interaction(t, c)
    np.testing.assert_allclose(x, want, rtol=0, atol=1e-13 * np.abs(want).max())
    assert type(ctx).__name__ == "SphereClusterContext"
    f = native.sphere_cluster_factor(lmax, k0, *geometry(ACHIRAL, POSITIONS))
    a = dc.random_array(np.random.default_rng(8), (len(t), 2))
    np.testing.assert_allclose(f.solve(a), x @ a, rtol=0, atol=1e-13 * np.abs(x @ a).max())
    with pytest.raises(ValueError, match="^use pushforward_blocks for block-local factors$"):
        f.record(a)[1].pushforward(t, c, a)
    # One sphere: its own T-matrix.
    x1, c1 = native.sphere_cluster(lmax, k0, *geometry(ACHIRAL[:1], POSITIONS[:1]))
    assert np.array_equal(x1, blocks[0])
    assert not np.any(c1.pullback(np.ones_like(x1))[3])


def test_sphere_cluster_energy(native):
    lossless = [(0.4, 2.5, 0.0), (0.5, 3.0, 0.0), (0.3, 2.0, 0.0)]
    x, _ = native.sphere_cluster(3, 1.7, *geometry(lossless, POSITIONS))
    g = translations(native, native.sw_translate_rh, 1.7, POSITIONS, 3, True)
    assert np.abs(x + x.conj().T + 2 * x.conj().T @ g @ x).max() <= 1e-13 * np.abs(x).max()
    # The optical theorem for a plane wave along z of helicity 1: the
    # extinction -Re(a^H X a) equals the scattered power (X a)^H G (X a).
    lossy = [(0.4, 2.5 + 0.3j, 0.0), (0.5, 3.0, 0.0), (0.3, 2.0 + 0.1j, 0.0)]
    x, _ = native.sphere_cluster(3, 1.7, *geometry(lossy, POSITIONS))
    md = modes(3)
    a = np.concatenate([np.where((md[:, 1] == 1) & (md[:, 2] == 1),
                                 np.sqrt(4 * np.pi * (2 * md[:, 0] + 1)) * 1j ** md[:, 0], 0)
                        * np.exp(1j * 1.7 * p[2]) for p in POSITIONS])
    s = x @ a
    extinction, scattering = -np.real(np.vdot(a, s)), np.real(np.vdot(s, g @ s))
    assert extinction > scattering * (1 + 1e-3) and scattering > 0


SPHERE_CLUSTER_ERRORS = [
    ((2, 0.0, [0.4], [2.0], [(0, 0, 0)]), "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((2, 1.0, [0.4, 0.4], [2.0], [(0, 0, 0), (1, 0, 0)]), "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((2, 1.0, [], [], np.zeros((0, 3))), "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((2, 1.0, [0.4, 0.4], [2.0, 2.0], [(0, 0, 0), (np.nan, 0, 0)]), "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((2, 1.0, [0.5, 0.5], [2.0, 2.0], [(0, 0, 0), (1.0, 0, 0)]), "spherical particles must have finite separation and must not touch or overlap"),
    ((0, 1.0, [0.5, 0.5], [2.0, 2.0], [(0, 0, 0), (1.1, 0, 0)]), "require 1 <= lmax <= 128"),
]


@pytest.mark.parametrize("a, text", SPHERE_CLUSTER_ERRORS)
def test_sphere_cluster_errors(native, a, text):
    lmax, k0, r, e, p = a
    for f in (native.sphere_cluster, native.sphere_cluster_factor):
        with pytest.raises(ValueError) as err:
            f(lmax, k0, np.array(r, float), np.array(e, complex), np.array(p, float).reshape(-1, 3))
        assert str(err.value) == text
    with pytest.raises(ValueError, match=r"^positions must have shape \(N, 3\)$"):
        native.sphere_cluster(1, 1.0, np.ones(1), np.ones(1, complex), np.zeros((1, 2)))


def test_sphere_cluster_derivatives(native):
    spheres = [(0.4, 2.5 + 0.1j, 0.0), (0.5, 3.0, 0.0), (0.3, 2.0 + 0.05j, 0.0)]
    r, e, p = geometry(spheres, POSITIONS)
    xs = [np.array(1.7), r, e, p]
    _, ctx = native.sphere_cluster(2, 1.7, r, e, p)

    def f(v):
        return native.sphere_cluster(2, float(np.real(v[0])), np.real(v[1]).astype(float),
                                     np.asarray(v[2], complex), np.real(v[3]).astype(float))[0]

    rng = np.random.default_rng(9)
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, real=[True, True, False, True])
    # The coupling depends on differences of positions only: the position
    # cotangents sum to zero and a common shift changes nothing.
    g = ctx.pullback(dc.random_array(rng, (48, 48)))
    assert np.abs(g[3].sum(axis=0)).max() <= 1e-13 * np.abs(g[3]).max()
    z = [np.zeros(3), np.zeros(3, complex)]
    shift = np.tile([0.3, -0.2, 0.5], (3, 1))
    assert np.abs(ctx.pushforward(0.0, *z, shift)).max() <= 1e-14
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(0.0, *z, np.zeros((2, 3)))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(48, 48\)$"):
        ctx.pullback(np.zeros((48, 47)))


def test_sphere_cluster_state(native):
    spheres = [(0.4, 2.5 + 0.1j, 0.0), (0.5, 3.0, 0.0)]
    _, ctx = native.sphere_cluster(1, 1.7, *geometry(spheres, POSITIONS[:2]))
    s = bytes(ctx._state())
    assert len(s) == native.SphereClusterContext._state_spec(1, 2)
    assert native.SphereClusterContext._state_spec(1, 1) == 3776
    back = native.SphereClusterContext._from_state(np.frombuffer(s, np.uint8))
    assert bytes(back._state()) == s
    rng = np.random.default_rng(10)
    w = dc.random_array(rng, (12, 12))
    assert all(np.array_equal(a, b) for a, b in zip(back.pullback(w), ctx.pullback(w)))
    for bad, text in (((0, 3), "invalid native derivative state"), ((129, 1), "invalid native derivative state"),
                      ((2, 0), "invalid native sphere-cluster state")):
        with pytest.raises(ValueError) as e:
            native.SphereClusterContext._state_spec(*bad)
        assert str(e.value) == text
    state_text = "invalid native sphere-cluster state"

    def f64(at, value):
        return s[:at] + np.float64(value).tobytes() + s[at + 8:]

    cls = native.SphereClusterContext
    rejected(cls, s[:-1], state_text)
    rejected(cls, s + b"\0", state_text)
    rejected(cls, s[:15], "invalid native derivative state")
    rejected(cls, f64(16, 0.0), state_text)           # k0
    rejected(cls, f64(24, np.inf), state_text)        # a centre
    rejected(cls, f64(24 + 24 + 8, 0.9), state_text)  # spheres moved into each other
    rejected(cls, f64(24 + 8, 0.05), state_text)      # a centre the coupling was not made for



# ---- particle clusters -----------------------------------------------------------

def particle_modes(lmax, count):
    return [(j, int(l), int(m), int(p)) for j in range(count) for l, m, p in modes(lmax)]


def test_particle_cluster_of_spheres(native, three):
    blocks, t, c = three
    k0 = 1.7
    x, ctx = native.particle_cluster(blocks, particle_modes(2, 3), POSITIONS, (k0, k0), True)
    want = np.linalg.solve(np.eye(len(t)) - t @ c, t)  # chiral: a helicity swap shows
    np.testing.assert_allclose(x, want, rtol=0, atol=1e-13 * np.abs(want).max())
    assert type(ctx).__name__ == "ParticleClusterContext"
    # The same blocks as a sphere cluster.
    achiral = [native.sphere(2, k0, np.array([r]), np.array([e, 1.0], complex), np.ones(2, complex), np.zeros(2, complex))[0]
               for r, e, _ in ACHIRAL]
    xs, _ = native.sphere_cluster(2, k0, *geometry(ACHIRAL, POSITIONS))
    xp, _ = native.particle_cluster(achiral, particle_modes(2, 3), POSITIONS, (k0, k0), True)
    np.testing.assert_allclose(xp, xs, rtol=0, atol=1e-13 * np.abs(xs).max())
    # One particle: its own T-matrix, also at k = 0.
    x1, _ = native.particle_cluster(blocks[:1], particle_modes(2, 1), POSITIONS[:1], (k0, k0), True)
    assert np.array_equal(x1, blocks[0])
    assert np.array_equal(native.particle_cluster(blocks[:1], particle_modes(2, 1), POSITIONS[:1], (0, 0), True)[0],
                          blocks[0])


def cylinder_cluster(native, kz, mmax, k0, cylinders, positions):
    md = [(kz, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    blocks = [native.cylinder(np.array([kz]), mmax, k0, np.array([r]), np.array([e, 1.0], complex), np.ones(2, complex),
                              np.array([kap, 0.0], complex))[0] for r, e, kap in cylinders]
    e = len(md)
    krho = np.sqrt(k0 ** 2 - kz ** 2)
    c = np.zeros((len(blocks) * e, len(blocks) * e), complex)
    z = np.array([q[0] for q in md])
    m, p = np.array([q[1] for q in md]), np.array([q[2] for q in md])
    for i, pi in enumerate(positions):
        for j, pj in enumerate(positions):
            if i != j:
                d = np.subtract(pi, pj)
                c[i * e:(i + 1) * e, j * e:(j + 1) * e] = native.cw_translate_s(
                    z[:, None], m[:, None], p[:, None], z[None, :], m[None, :], p[None, :],
                    krho * np.hypot(d[0], d[1]), np.arctan2(d[1], d[0]), d[2])
    rows = [(j, kz, m, p) for j in range(len(blocks)) for kz_, m, p in md]
    return blocks, rows, c


CYLINDERS = [(0.4, 2.5, 0.2), (0.5, 3.0 + 0.1j, -0.1)]
CYL_POSITIONS = [(0.0, 0.0, 0.0), (1.3, 0.4, 0.2)]


def test_cylindrical_particle_cluster(native):
    blocks, rows, c = cylinder_cluster(native, 0.3, 2, 1.2, CYLINDERS, CYL_POSITIONS)
    n = sum(len(b) for b in blocks)
    t = np.zeros((n, n), complex)
    t[:len(blocks[0]), :len(blocks[0])] = blocks[0]
    t[len(blocks[0]):, len(blocks[0]):] = blocks[1]
    x, _ = native.cylindrical_particle_cluster(blocks, rows, CYL_POSITIONS, (1.2, 1.2), True)
    want = np.linalg.solve(np.eye(n) - t @ c, t)
    np.testing.assert_allclose(x, want, rtol=0, atol=1e-13 * np.abs(want).max())


def test_particle_cluster_errors(native, three):
    blocks = three[0]
    md = particle_modes(2, 2)
    cases = [
        ((blocks[:2], md, POSITIONS, (1.7, 1.7), True), "one local matrix and mode block required per position"),
        ((blocks[:2], md[:-1], POSITIONS[:2], (1.7, 1.7), True), "one local matrix and mode block required per position"),
        ((blocks[:2], md[16:] + md[:16], POSITIONS[:2], (1.7, 1.7), True), "particle modes must be grouped at distinct positions"),
        ((blocks[:2], md, [POSITIONS[0]] * 2, (1.7, 1.7), True), "particle modes must be grouped at distinct positions"),
        ((blocks[:2], md, POSITIONS[:2], (0.0, 0.0), True), "medium wavenumbers must be finite and nonzero"),
        ((blocks[:2], md, POSITIONS[:2], (1.7, 1.8), False), "parity polarization requires equal wavenumbers (an achiral medium)"),
        (([blocks[0], blocks[1][:, :15]], md[:31], POSITIONS[:2], (1.7, 1.7), True), "one local matrix and mode block required per position"),
    ]
    for a, text in cases:
        with pytest.raises(ValueError) as e:
            native.particle_cluster(*a)
        assert str(e.value) == text
    cb, rows, _ = cylinder_cluster(native, 0.3, 1, 1.2, CYLINDERS, CYL_POSITIONS)
    for a, text in (((cb, rows, [(0, 0, 0), (0, 0, 1.0)], (1.2, 1.2), True), "cylinders require distinct transverse positions"),
                    ((cb, rows, CYL_POSITIONS, (0.0, 0.0), True), "medium wavenumbers must be finite and nonzero")):
        with pytest.raises(ValueError) as e:
            native.cylindrical_particle_cluster(*a)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        native.particle_cluster(blocks[:2], md, POSITIONS[:2], (1.7, 1.7), 1)


@pytest.mark.parametrize("cylindrical", [False, True])
def test_particle_cluster_derivatives_and_state(native, three, cylindrical):
    if cylindrical:
        blocks, rows, _ = cylinder_cluster(native, 0.3, 1, 1.2, CYLINDERS, CYL_POSITIONS)
        # A lossy medium: on the real axis the radial wavenumber's branch
        # (Im k_rho >= 0) jumps for a tangent with a negative imaginary part.
        make, positions, ks = native.cylindrical_particle_cluster, np.array(CYL_POSITIONS), np.array([1.2 + 0.05j, 1.25 + 0.06j])
    else:
        blocks, rows = three[0][:2], particle_modes(2, 2)
        make, positions, ks = native.particle_cluster, np.array(POSITIONS[:2]), np.array([1.7, 1.8 + 0.02j])
    _, ctx = make(blocks, rows, positions, tuple(ks), True)

    def f(v):
        return make([np.asarray(b, complex) for b in v[:2]], rows, np.real(v[2]).tolist(), tuple(v[3]), True)[0]

    def push(*ts):
        return ctx.pushforward(list(ts[:2]), ts[2], ts[3])

    def pull(w):
        bs, p, k = ctx.pullback(w)
        return (*bs, p, k)

    rng = np.random.default_rng(11)
    dc.check_record(f, [*blocks, positions, ks], push, pull, rng, real=[False, False, True, False])
    n = sum(len(b) for b in blocks)
    g = ctx.pullback(dc.random_array(rng, (n, n)))
    assert np.abs(g[1].sum(axis=0)).max() <= 1e-12 * np.abs(g[1]).max()
    with pytest.raises(ValueError, match="^require one tangent per recorded local block$"):
        ctx.pushforward(blocks[:1], positions, ks)
    # Saved state.
    s = bytes(ctx._state())
    assert len(s) == native.ParticleClusterContext._state_spec([len(b) for b in blocks], cylindrical)
    back = native.ParticleClusterContext._from_state(np.frombuffer(s, np.uint8))
    assert bytes(back._state()) == s
    w = dc.random_array(rng, (n, n))
    for p, q in zip(back.pullback(w), ctx.pullback(w)):
        assert all(np.array_equal(u, v) for u, v in zip(p, q)) if isinstance(p, list) else np.array_equal(p, q)
    cls, text = native.ParticleClusterContext, "invalid native particle-cluster state"
    rejected(cls, b"\2" + s[1:], text)
    rejected(cls, s[:16], "invalid native derivative state")
    rejected(cls, s + b"\0", text)
    d = int.from_bytes(s[1:9], "little")
    b = bytearray(s)
    b[17 + d + 16 + 16 * 3:17 + d + 16 + 16 * 3 + 8] = np.float64(0.123).tobytes()  # T_1 no longer the factored one
    rejected(cls, b, "invalid cluster derivative state")


def test_particle_state_spec(native):
    assert native.ParticleClusterContext._state_spec([2], False) == 519
    assert native.ParticleClusterContext._state_spec([2], True) == 534
    with pytest.raises(ValueError, match="^invalid cluster derivative state$"):
        native.ParticleClusterContext._state_spec([], False)


def test_cluster_beyond_memory_is_refused(native):
    # 216 spheres at lmax 40: N = 725760, five matrices of 16 N^2 bytes (42 TB).
    grid = np.array([(i, j, k) for i in range(6) for j in range(6) for k in range(6)], float) * 3.0
    n = len(grid)
    for f in (native.sphere_cluster, native.sphere_cluster_factor):
        with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes$"):
            f(40, 1.0, np.ones(n), np.full(n, 2.0 + 0j), grid)
