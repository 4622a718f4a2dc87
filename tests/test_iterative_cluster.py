"""`IterativeSphereCluster` and `IterativeContext`: the matrix-free cluster
solved with GMRES.

References: numpy.linalg.solve of (I - T C) x = T a with T from `sphere` and
C from the translation ufunc `sw_translate_sh` (as test_cluster
builds them), the residual bound of GMRES against those dense matrices,
Richardson differences of that dense solve for the pushforward, and the
adjoint identity (derivcheck) for the pullback.
"""
import numpy as np
import pytest

import derivcheck as dc
from test_cluster import modes

OPTIONS_TEXT = ("^GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration "
                "limit$")
INCIDENT_TEXT = "^incident coefficients must be finite, with one row per local multipole and at least one column$"
STATE_TEXT = "^invalid native derivative state$"


def geometry(n, seed=0, spacing=1.25):
    """n spheres on a jittered cubic grid, radii 0.3 .. 0.45."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.array([(i, j, k) for i in range(side) for j in range(side) for k in range(side)][:n], float)
    positions = spacing * grid + 0.05 * rng.standard_normal((n, 3))
    radii = 0.3 + 0.15 * rng.random(n)
    eps = 2.0 + 1.5 * rng.random(n) + 0.1j * rng.random(n)
    return radii, eps, positions


def dense(native, lmax, k0, radii, eps, positions):
    """T from `sphere` and C from one broadcast
    call of `sw_translate_sh` over all pairs (dest about r_i from source
    about r_j: displacement r_i - r_j)."""
    md = modes(lmax)
    n, e = len(radii), len(md)
    t = np.zeros((n * e, n * e), complex)
    for s, (radius, epsilon) in enumerate(zip(radii, eps)):
        t[s * e:(s + 1) * e, s * e:(s + 1) * e] = native.sphere(lmax, k0, np.array([radius]),
                                                                np.array([epsilon, 1.0], complex), np.ones(2, complex),
                                                                np.zeros(2, complex))[0]
    d = positions[:, None, :] - positions[None, :, :]
    r = np.linalg.norm(d, axis=-1)
    np.fill_diagonal(r, 1.0)
    theta, phi = np.arccos(d[..., 2] / r), np.arctan2(d[..., 1], d[..., 0])
    blocks = native.sw_translate_sh(md[:, 0, None], md[:, 1, None], md[:, 2, None], md[None, :, 0], md[None, :, 1],
                                    md[None, :, 2], (k0 * r)[:, :, None, None], theta[:, :, None, None],
                                    phi[:, :, None, None])
    blocks[np.arange(n), np.arange(n)] = 0
    return t, blocks.transpose(0, 2, 1, 3).reshape(n * e, n * e)


@pytest.mark.parametrize("n, lmax, k0", [(2, 2, 1.7), (3, 3, 2.1), (12, 2, 1.3), (50, 1, 1.9)])
def test_solution_against_dense_solve(native, n, lmax, k0):
    radii, eps, positions = geometry(n, seed=n)
    cl = native.IterativeSphereCluster(lmax, k0, radii, eps, positions)
    t, c = dense(native, lmax, k0, radii, eps, positions)
    assert cl.dimension == len(t) == n * 2 * lmax * (lmax + 2)
    a = dc.random_array(np.random.default_rng(1), (cl.dimension, 3))
    rtol = 1e-11
    x, conv = cl.solve(a, rtol=rtol)
    assert x.flags.f_contiguous and len(conv) == 3
    m = np.eye(len(t)) - t @ c
    b = t @ a
    for j, (iters, res, rhs) in enumerate(conv):
        assert isinstance(iters, int) and 1 <= iters <= 300
        assert rhs == pytest.approx(np.linalg.norm(b[:, j]), rel=1e-13)
        assert res <= rtol * rhs
        # The true residual against the dense matrices meets the tolerance
        # up to the rounding of forming them.
        assert np.linalg.norm(m @ x[:, j] - b[:, j]) <= 1.01 * rtol * rhs + 1e-14 * np.abs(b[:, j]).sum()
    # These clusters are well conditioned: the solution is within 1e-9 of
    # the dense one.
    ref = np.linalg.solve(m, b)
    assert np.abs(x - ref).max() <= 1e-9 * np.abs(ref).max()
    xr, ctx, convr = cl.record(a, rtol=rtol)
    assert xr.flags.c_contiguous and np.array_equal(xr, x) and convr == conv


def test_convergence_records(native):
    radii, eps, positions = geometry(4, seed=3, spacing=1.05)
    cl = native.IterativeSphereCluster(2, 2.0, radii, eps, positions)
    n = cl.dimension
    rng = np.random.default_rng(4)
    # Twenty columns run as groups of 8, 8 and 4; each equals its own solve.
    a = dc.random_array(rng, (n, 20))
    a[:, 5] = 0
    x, conv = cl.solve(a)
    assert conv[5] == (0, 0.0, 0.0) and not x[:, 5].any()
    for j in (0, 7, 8, 19):
        xj, cj = cl.solve(np.asfortranarray(a[:, j:j + 1]))
        np.testing.assert_allclose(xj[:, 0], x[:, j], rtol=0, atol=1e-12 * np.abs(x[:, j]).max())
        assert cj[0][0] == conv[j][0]
    # One sphere: C = 0, one Arnoldi step gives x = T a.
    one = native.IterativeSphereCluster(2, 2.0, radii[:1], eps[:1], positions[:1])
    t, _ = dense(native, 2, 2.0, radii[:1], eps[:1], positions[:1])
    a1 = dc.random_array(rng, (one.dimension, 2))
    x1, c1 = one.solve(a1)
    assert [c[0] for c in c1] == [1, 1]
    np.testing.assert_allclose(x1, t @ a1, rtol=0, atol=1e-15 * np.abs(t @ a1).max())
    # A system that needs more steps than allowed reports its count; an
    # absurd restart is capped at the system size, not allocated.
    with pytest.raises(ValueError, match=r"^GMRES did not converge after 1 iterations: residual \S+, tolerance \S+$"):
        cl.solve(a, max_iterations=1)
    with pytest.raises(ValueError, match=r"^GMRES did not converge after 3 iterations"):
        cl.solve(a, restart=1, max_iterations=3)
    xh, ch = cl.solve(a[:, :2], restart=2 ** 62, max_iterations=2 ** 62)
    assert all(c[1] <= 1e-10 * c[2] for c in ch)
    # A restart of N = 38400 would zero-fill 189 GB of Hessenberg matrices
    # for 8 columns: refused before the first operator application.
    big = native.IterativeSphereCluster(4, 1.0, *geometry(800, seed=2))
    with pytest.raises(MemoryError, match="^cannot allocate"):
        big.solve(np.ones((big.dimension, 8), complex), restart=2 ** 62, max_iterations=2 ** 62)
    # An absolute tolerance alone: the residual is below it.
    _, ca = cl.solve(a[:, :1], rtol=0.0, atol=1e-6)
    assert ca[0][1] <= 1e-6


@pytest.mark.parametrize("kwargs, note", [(dict(restart=0), None), (dict(max_iterations=0), None),
                                          (dict(rtol=0.0, atol=0.0), None), (dict(rtol=-1e-3), None),
                                          (dict(atol=np.nan), "'atol' is nan: wanted a finite number"),
                                          (dict(rtol=np.inf), "'rtol' is inf: wanted a finite number")])
def test_option_errors(native, kwargs, note):
    cl = native.IterativeSphereCluster(1, 1.0, np.array([0.5]), np.array([2.0 + 0j]), np.zeros((1, 3)))
    with pytest.raises(ValueError, match=OPTIONS_TEXT[:-1]) as info:
        cl.solve(np.ones((6, 1), complex), **kwargs)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_argument_errors(native):
    r, e = np.array([0.5, 0.5]), np.array([2.0, 3.0], complex)
    p = np.array([[0, 0, 0], [1.2, 0, 0]], float)
    geom = "(?m)^require positive finite k0 and radii, and matching finite permittivities and positions$"
    touch = "(?m)^spherical particles must have finite separation and must not touch or overlap$"
    for args, text in [((1, 1.0, r, e, np.array([[0, 0, 0], [1.0, 0, 0]], float)), touch),
                       ((1, 1.0, r, e, np.array([[0, 0, 0], [np.nan, 0, 0]], float)), geom),
                       ((1, 0.0, r, e, p), geom), ((1, 1.0, r, e[:1], p), geom),
                       ((1, 1.0, np.array([0.5, -0.1]), e, p), geom), ((0, 1.0, r, e, p), r"^require 1 <= lmax <= 128$"),
                       ((129, 1.0, r, e, p), r"^require 1 <= lmax <= 128$"),
                       ((1, 1.0, r, e, p[:, :2]), r"^positions must have shape \(N, 3\)$")]:
        with pytest.raises(ValueError, match=text):
            native.IterativeSphereCluster(*args)
    with pytest.raises(OverflowError):
        native.IterativeSphereCluster(-1, 1.0, r, e, p)
    # The plan of lmax = 128 (about 10^10 entries) is counted and refused
    # before it is built.
    with pytest.raises(MemoryError, match="^cannot allocate"):
        native.IterativeSphereCluster(128, 1.0, r[:1], e[:1], p[:1])
    with pytest.raises(TypeError):
        native.IterativeSphereCluster(1, 1.0, r, r, p)
    # A single sphere needs no separation test.
    one = native.IterativeSphereCluster(1, 1.0, r[:1], e[:1], p[:1])
    assert one.dimension == 6
    cl = native.IterativeSphereCluster(1, 1.0, r, e, p)
    assert cl.dimension == 12
    for bad in (np.ones((13, 1), complex), np.ones((12, 0), complex)):
        with pytest.raises(ValueError, match=INCIDENT_TEXT):
            cl.solve(bad)
    nan = np.ones((12, 1), complex)
    nan[3] = np.nan
    with pytest.raises(ValueError) as info:
        cl.record(nan)
    assert (str(info.value), info.value.__notes__) == ("incident must be finite",
                                                       ["'incident' item (3, 0) is (nan+0j): wanted finite numbers"])
    with pytest.raises(TypeError):
        cl.solve(np.ones((12, 1)))
    # -0.0 counts as zero and is accepted beside a positive atol.
    assert len(cl.solve(np.ones((12, 1), complex), rtol=-0.0, atol=1e-8)[1]) == 1


# ---- derivatives -------------------------------------------------------------------

def inputs(n, seed):
    radii, eps, positions = geometry(n, seed=seed, spacing=1.2)
    return 1.6, radii, eps, positions


def test_derivatives(native):
    lmax = 2
    k0, radii, eps, positions = inputs(3, 5)
    cl = native.IterativeSphereCluster(lmax, k0, radii, eps, positions)
    rng = np.random.default_rng(6)
    a = dc.random_array(rng, (cl.dimension, 2))
    p, ctx, _ = cl.record(a, rtol=1e-13)
    xs = [np.float64(k0), radii, eps, positions, a]

    def dense_solve(v):
        t, c = dense(native, lmax, float(v[0].real), v[1].real, v[2], v[3].real)
        return np.linalg.solve(np.eye(len(t)) - t @ c, t @ v[4])

    def push(*ts):
        return ctx.pushforward(float(ts[0]), *ts[1:])[0]

    def pull(w):
        return ctx.pullback(w)[:5]

    # dX a + X da of the dense solve, by Richardson differences (O(h^4)).
    dc.check_record(dense_solve, xs, push, pull, rng, method="richardson", rtol=1e-8, adjoint_rtol=1e-10)
    # The incident direction alone is the solve of T da.
    da = dc.random_array(rng, a.shape)
    z = np.zeros(3)
    dp, conv = ctx.pushforward(0.0, z, z.astype(complex), np.zeros((3, 3)), da)
    np.testing.assert_allclose(dp, cl.solve(da, rtol=1e-13)[0], rtol=0, atol=1e-11 * np.abs(dp).max())
    assert dp.flags.f_contiguous and len(conv) == 2 and all(c[1] <= 1e-13 * c[2] for c in conv)
    # Zero tangents and a zero cotangent give zeros without iterating.
    dp0, conv0 = ctx.pushforward(0.0, z, z.astype(complex), np.zeros((3, 3)), np.zeros_like(a))
    assert not dp0.any() and conv0 == [(0, 0.0, 0.0)] * 2
    out = ctx.pullback(np.zeros_like(a))
    assert len(out) == 6 and isinstance(out[0], float) and out[0] == 0.0
    assert out[5] == [(0, 0.0, 0.0)] * 2 and not any(np.any(v) for v in out[1:5])
    # Rigid translation with fixed k0 changes nothing through C; the
    # position cotangents sum to zero.
    shift = np.tile([0.3, -0.2, 0.5], (3, 1))
    dps, _ = ctx.pushforward(0.0, z, z.astype(complex), shift, np.zeros_like(a))
    assert np.abs(dps).max() <= 1e-10 * np.abs(p).max()
    pb = ctx.pullback(dc.random_array(rng, a.shape))
    assert pb[3].shape == (3, 3) and pb[3].flags.c_contiguous
    assert np.abs(pb[3].sum(axis=0)).max() <= 1e-12 * np.abs(pb[3]).max()


def test_derivative_options_and_errors(native):
    k0, radii, eps, positions = inputs(2, 8)
    cl = native.IterativeSphereCluster(2, k0, radii, eps, positions)
    n = cl.dimension
    a = dc.random_array(np.random.default_rng(9), (n, 1))
    # Recorded with an absolute tolerance only: derivative solves are
    # relative (1e-10), not bound by the loose atol.
    _, ctx, _ = cl.record(a, rtol=0.0, atol=1e-3)
    z2, zc = np.zeros(2), np.zeros(2, complex)
    _, conv = ctx.pushforward(0.0, z2, zc, np.zeros((2, 3)), a)
    assert conv[0][1] <= 1e-10 * conv[0][2]
    assert conv[0][0] > cl.solve(a, rtol=0.0, atol=1e-3)[1][0][0]
    # A derivative solve that needs more steps than the recorded limit fails.
    _, few, _ = cl.record(a, rtol=0.0, atol=0.5 * np.linalg.norm(a), max_iterations=3)
    with pytest.raises(ValueError, match=r"^GMRES did not converge after 3 iterations"):
        few.pullback(a)
    with pytest.raises(ValueError, match="(?m)^k0 tangent must be finite$"):
        ctx.pushforward(np.nan, np.zeros(5), zc, np.zeros((2, 3)), a)
    for args, shape in [((0.0, np.zeros(3), zc, np.zeros((2, 3)), a), r"\[2\]"),
                        ((0.0, 0.0, zc, np.zeros((2, 3)), a), r"\[2\]"),
                        ((0.0, z2, zc, np.zeros((2, 2)), a), r"\[2, 3\]"),
                        ((0.0, z2, zc, np.zeros((2, 3)), np.zeros((n, 2))), rf"\[{n}, 1\]"),
                        ((0.0, z2, np.array([np.nan, 0]), np.zeros((2, 3)), a), r"\[2\]")]:
        with pytest.raises(ValueError, match=rf"(?m)^tangent must be finite with shape {shape}$"):
            ctx.pushforward(*args)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(0.0, z2 + 1j, zc, np.zeros((2, 3)), a)
    ctx.pushforward(0.0, z2 + 0j, zc, np.zeros((2, 3)), a)
    with pytest.raises(ValueError, match=rf"(?m)^cotangent must be finite with shape \({n}, 1\)$"):
        ctx.pullback(np.zeros((n, 2)))
    # One sphere: scalar tangents, no pair terms.
    one = native.IterativeSphereCluster(2, k0, radii[:1], eps[:1], positions[:1])
    _, c1, _ = one.record(a[:one.dimension])
    c1.pushforward(0.1, 0.2, 0.3 + 0j, np.zeros((1, 3)), np.zeros((one.dimension, 1)))
    assert not c1.pullback(a[:one.dimension])[3].any()


def test_threads(native):
    # 65 spheres: 33 chunks of pair cotangents, combined in order.
    radii, eps, positions = geometry(65, seed=11, spacing=1.0)
    radii = 0.3 * np.ones(65)
    cl = native.IterativeSphereCluster(1, 1.1, radii, eps, positions)
    rng = np.random.default_rng(12)
    a = dc.random_array(rng, (cl.dimension, 2))
    w = dc.random_array(rng, a.shape)
    results = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            x, ctx, _ = cl.record(a)
            results.append((x, ctx.pushforward(0.1, radii, eps, positions, a)[0], *ctx.pullback(w)[:5]))
    finally:
        native.set_num_threads(None)
    assert all(np.array_equal(p, q) for p, q in zip(*results))


# ---- saved states ------------------------------------------------------------------

def test_state(native):
    k0, radii, eps, positions = inputs(3, 13)
    cl = native.IterativeSphereCluster(1, k0, radii, eps, positions)
    rng = np.random.default_rng(14)
    a = dc.random_array(rng, (cl.dimension, 2))
    _, ctx, conv = cl.record(a, rtol=1e-12, restart=7)
    s = ctx._state()
    assert s.dtype == np.uint8 and len(s) == native.IterativeContext._state_spec(1, 3, 2)
    back = native.IterativeContext._from_state(s)
    assert np.array_equal(back._state(), s)
    ts = (0.2, dc.random_array(rng, 3, False), dc.random_array(rng, 3), dc.random_array(rng, (3, 3), False),
          dc.random_array(rng, a.shape))
    w = dc.random_array(rng, a.shape)
    p0, p1 = ctx.pushforward(*ts), back.pushforward(*ts)
    assert np.array_equal(p0[0], p1[0]) and p0[1] == p1[1]
    q0, q1 = ctx.pullback(w), back.pullback(w)
    assert all(np.array_equal(u, v) for u, v in zip(q0[:5], q1[:5])) and q0[5] == q1[5]
    assert native.IterativeContext._state_spec(1, 1, 1) == 1544
    assert native.IterativeContext._state_spec(2, 1, 3) == 4168
    for bad in ((1, 0, 1), (1, 1, 0), (0, 1, 1), (129, 1, 1), (128, 2 ** 40, 2 ** 20)):
        with pytest.raises(ValueError, match=STATE_TEXT):
            native.IterativeContext._state_spec(*bad)
    one = native.IterativeSphereCluster(1, 1.0, radii[:1], eps[:1], positions[:1])
    assert len(one.record(np.ones((6, 1), complex))[1]._state()) == 1544

    def patched(offset, value, dtype="<f8"):
        b = s.copy()
        raw = np.frombuffer(np.asarray(value, dtype).ravel().tobytes(), np.uint8)
        b[offset:offset + len(raw)] = raw
        return b

    n = 3
    pos = 64 + 8 * n  # positions start
    for b, text in [(s[:23], STATE_TEXT), (s[:-1], STATE_TEXT), (np.append(s, 0).astype(np.uint8), STATE_TEXT),
                    (patched(0, 2 ** 32, "<u8"), STATE_TEXT), (patched(0, 2, "<u8"), STATE_TEXT),
                    (patched(32, 0.0), OPTIONS_TEXT),
                    (patched(48, 0, "<u8"), OPTIONS_TEXT),
                    # Overlapping, non-finite or negative geometry does not restore.
                    (patched(pos + 24, positions[0]), "^spherical particles must have finite separation"),
                    (patched(pos, np.nan), "^require positive finite k0 and radii"),
                    (patched(64, -0.4), "^require positive finite k0 and radii"),
                    (patched(24, np.inf), "^require positive finite k0 and radii")]:
        with pytest.raises(ValueError, match=text):
            native.IterativeContext._from_state(b)
