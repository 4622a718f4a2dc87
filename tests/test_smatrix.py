"""S-matrices of interfaces, propagation and layer stacks, and the star
product, against textbook Fresnel coefficients, the Airy formula, a NumPy
transfer-matrix stack, energy conservation and a dense 4n x 4n solve."""
import numpy as np
import pytest
import scipy.linalg

import derivcheck as dc

BLOCKS = "S matrices require four finite, equally sized nonempty square blocks"
LAYERS = ("layers require at least two media, matching impedances, nonempty transverse channels and "
          "nonnegative interior thicknesses")
INTERFACE = ("interface requires finite transverse components, nonzero finite wavenumbers/impedances, "
             "and a Cartesian normal")

# Helicity (pol 0, pol 1) to parity (TE, TM): U S U with U = [[-1, 1], [1, 1]]/sqrt(2).
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)


def parity(s):
    return np.einsum("ij,...abjk,kl->...abil", U, s, U)


def achiral(ns):
    ns = np.asarray(ns, complex)
    return np.stack([ns, ns], axis=-1), 1.0 / ns


def fresnel(n1, n2, th):
    c1 = np.cos(th)
    c2 = np.sqrt(1 - (n1 * np.sin(th) / n2) ** 2 + 0j)
    rs = (n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2)
    ts = 2 * n1 * c1 / (n1 * c1 + n2 * c2)
    rp = (n2 * c1 - n1 * c2) / (n2 * c1 + n1 * c2)
    tp = 2 * n1 * c1 / (n2 * c1 + n1 * c2)
    return rs, ts, rp, tp


def transfer_stack(ns, ds, th, pol):
    """Reflection and transmission from below by 2 x 2 transfer matrices of
    (forward, backward) E amplitudes; pol 's' or 'p' (E-field ratios)."""
    ns = np.asarray(ns, complex)
    kx = ns[0] * np.sin(th)
    cos = np.sqrt(1 - (kx / ns) ** 2)
    cos = np.where(np.imag(ns * cos) < 0, -cos, cos)
    m = np.eye(2, dtype=complex)
    for j in range(len(ns) - 1):
        a, b = ns[j], ns[j + 1]
        ca, cb = cos[j], cos[j + 1]
        if pol == "s":
            r = (a * ca - b * cb) / (a * ca + b * cb)
            t = 2 * a * ca / (a * ca + b * cb)
        else:
            r = (b * ca - a * cb) / (b * ca + a * cb)
            t = 2 * a * ca / (b * ca + a * cb)
        m = m @ (np.array([[1, r], [r, 1]]) / t)
        if j + 1 < len(ns) - 1:
            delta = ns[j + 1] * cb * ds[j]
            m = m @ np.diag([np.exp(-1j * delta), np.exp(1j * delta)])
    return m[1, 0] / m[0, 0], 1 / m[0, 0]


def test_normal_incidence_example(native):
    ks, zs = achiral([1.0, 1.5])
    s, _ = native.interface_coefficients(ks, zs, np.zeros(2), 2, False)
    np.testing.assert_allclose(s[0, 0], 0.8 * np.eye(2), atol=1e-15)
    np.testing.assert_allclose(s[1, 1], 1.2 * np.eye(2), atol=1e-15)
    np.testing.assert_allclose(s[1, 0], [[0, 0.2], [0.2, 0]], atol=1e-15)
    np.testing.assert_allclose(s[0, 1], [[0, -0.2], [-0.2, 0]], atol=1e-15)


@pytest.mark.parametrize("th", [np.pi / 6, 0.6, np.arctan(1.5)])
def test_interface_against_fresnel(native, th):
    ks, zs = achiral([1.0, 1.5])
    s, _ = native.interface_coefficients(ks, zs, np.array([np.sin(th), 0.0]), 2, False)
    p = parity(s)
    rs, ts, rp, tp = fresnel(1.0, 1.5, th)
    np.testing.assert_allclose(p[1, 0], np.diag([rs, rp]), atol=2e-16)
    np.testing.assert_allclose(p[0, 0], np.diag([ts, tp]), atol=5e-16)
    if th == np.arctan(1.5):
        assert abs(p[1, 0, 1, 1]) < 1e-15


def test_identical_media_give_identity(native):
    ks, zs = achiral([1.3, 1.3])
    for q in ([0.2, 0.1], [1.3, 0.0]):  # away from and exactly at the threshold
        s, _ = native.interface_coefficients(ks, zs, np.array(q), 2, False)
        assert np.array_equal(s, np.array([[np.eye(2), np.zeros((2, 2))], [np.zeros((2, 2)), np.eye(2)]]))


def test_slab_against_airy(native):
    n, d = 2 + 0.05j, 0.7
    ks, zs = achiral([1.0, n, 1.0])
    s, _ = native.layer_stack(ks, zs, np.zeros((1, 2)), np.array([d]), 2, False)
    p = parity(s[0])
    r01, r12 = (1 - n) / (1 + n), (n - 1) / (n + 1)
    t01, t12 = 2 / (1 + n), 2 * n / (n + 1)
    e = np.exp(1j * n * d)
    den = 1 + r01 * r12 * e * e
    np.testing.assert_allclose(p[1, 0, 0, 0], (r01 + r12 * e * e) / den, rtol=1e-14)
    np.testing.assert_allclose(p[0, 0, 0, 0], t01 * t12 * e / den, rtol=1e-14)


@pytest.mark.parametrize("ns, ds", [
    ([1.0, 1.5 + 0.02j, 2.2, 1.33], [0.31, 0.77]),
    ([1.2, 2.0 + 0.1j, 1.45, 3.1 + 0.2j, 1.0], [0.4, 0.25, 0.9]),
])
def test_stack_against_transfer_matrices(native, ns, ds):
    ths = np.array([0.0, 0.3, 0.9])
    ks, zs = achiral(ns)
    q = np.stack([ns[0].real * np.sin(ths), 0 * ths], axis=1)
    s, _ = native.layer_stack(ks, zs, q, np.array(ds), 2, False)
    for c, th in enumerate(ths):
        p = parity(s[c])
        for pol, i in (("s", 0), ("p", 1)):
            r, t = transfer_stack(ns, ds, th, pol)
            np.testing.assert_allclose(p[1, 0, i, i], r, rtol=1e-13, atol=1e-15)
            np.testing.assert_allclose(p[0, 0, i, i], t, rtol=1e-13)


def test_stack_against_tmm(native):
    tmm = pytest.importorskip("tmm")
    lam = 0.63
    k0 = 2 * np.pi / lam
    for ns, ds in (([1.0, 1.7 + 0.05j, 1.45], [0.5]),
                   ([1.0, 1.5 + 0.02j, 2.2, 1.33], [0.31, 0.77]),
                   ([1.0, 2.0 + 0.1j, 1.45, 3.1 + 0.2j, 1.5], [0.4, 0.25, 0.9])):
        ns = np.array(ns, complex)
        th = 0.5
        ks, zs = achiral(k0 * ns)
        zs = 1.0 / ns
        s, _ = native.layer_stack(ks, zs, np.array([[k0 * np.sin(th), 0.0]]), np.array(ds), 2, False)
        p = parity(s[0])
        for pol, i in (("s", 0), ("p", 1)):
            # tmm: the same amplitude ratios of E for both polarizations.
            out = tmm.coh_tmm(pol, list(ns), [np.inf] + list(ds) + [np.inf], th, lam)
            np.testing.assert_allclose(p[1, 0, i, i], out["r"], rtol=1e-12)
            np.testing.assert_allclose(p[0, 0, i, i], out["t"], rtol=1e-12)


# ---- energy conservation -------------------------------------------------------

def _pol_vectors(k):
    """Helicity polarization vectors of a real wave vector: parity M = -i
    phi_hat, N = -theta_hat, then (N + (2p - 1) M)/sqrt(2)."""
    kn = np.sqrt(k @ k)
    krho = np.hypot(k[0], k[1])
    ct, st = k[2] / kn, krho / kn
    cp, sp = (k[0] / krho, k[1] / krho) if krho > 0 else (1.0, 0.0)
    th = np.array([ct * cp, ct * sp, -st])
    ph = np.array([-sp, cp, 0.0])
    m, n = -1j * ph, -th
    return [(n - m) / np.sqrt(2), (n + m) / np.sqrt(2)]


def _flux(kpair, z, q, axis, direction):
    """The Hermitian 2 x 2 flux form along +axis of the two modes of one
    travel direction."""
    t1, t2 = (axis + 1) % 3, (axis + 2) % 3
    fields = []
    for p in range(2):
        kz = np.sqrt(kpair[p] ** 2 - q[0] ** 2 - q[1] ** 2)
        v = np.zeros(3)
        v[t1], v[t2], v[axis] = q[0], q[1], kz if direction == 0 else -kz
        e = _pol_vectors(v)[p]
        h = (1j if p == 0 else -1j) / z * e
        fields.append((e[[t1, t2]], h[[t1, t2]]))
    c = np.array([[0.5 * (fields[n][0][0] * np.conj(fields[m][1][1]) - fields[n][0][1] * np.conj(fields[m][1][0]))
                   for n in range(2)] for m in range(2)])
    return (c + c.conj().T) / 2


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_lossless_chiral_stack_conserves_flux(native, axis):
    n = np.array([1.0, 1.6, 2.1, 1.3])
    kappa = np.array([0.0, 0.12, -0.2, 0.05])
    ks = np.stack([n - kappa, n + kappa], axis=1).astype(complex)
    zs = (1.0 / n).astype(complex)
    q = np.array([[0.3, 0.2], [0.0, 0.0], [0.5, -0.4]])
    s, _ = native.layer_stack(ks, zs, q, np.array([0.37, 0.81]), axis, False)
    for c in range(len(q)):
        bottom, top = (ks[0].real, zs[0].real), (ks[-1].real, zs[-1].real)
        f_in = scipy.linalg.block_diag(_flux(*bottom, q[c], axis, 0), -_flux(*top, q[c], axis, 1))
        f_out = scipy.linalg.block_diag(_flux(*top, q[c], axis, 0), -_flux(*bottom, q[c], axis, 1))
        full = np.block([[s[c, 0, 0], s[c, 0, 1]], [s[c, 1, 0], s[c, 1, 1]]])
        np.testing.assert_allclose(full.conj().T @ f_out @ full, f_in, atol=1e-14)


# ---- star product -------------------------------------------------------------

def random_smatrix(rng, n, scale=0.4):
    return scale * (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n)))


def dense_star(l, u):
    """The composite from one 4n x 4n solve of (u, w, out_up, out_down)."""
    n = l.shape[-1]
    i, z = np.eye(n), np.zeros((n, n))
    m = np.block([[i, -l[0, 1], z, z], [-u[1, 0], i, z, z], [-u[0, 0], z, i, z], [z, -l[1, 1], z, i]])
    rhs = np.block([[l[0, 0], z], [z, u[1, 1]], [z, u[0, 1]], [l[1, 0], z]])
    x = scipy.linalg.solve(m, rhs)
    up, down = x[2 * n:3 * n], x[3 * n:]
    return np.array([[up[:, :n], up[:, n:]], [down[:, :n], down[:, n:]]])


@pytest.mark.parametrize("n", [1, 2, 5])
def test_star_product_against_dense_solve_and_associative(native, n):
    rng = np.random.default_rng(n)
    a, b, c = (random_smatrix(rng, n) for _ in range(3))
    ab, _ = native.smatrix_add(a, b)
    np.testing.assert_allclose(ab, dense_star(a, b), rtol=1e-13, atol=1e-14)
    left, _ = native.smatrix_add(ab, c)
    right, _ = native.smatrix_add(a, native.smatrix_add(b, c)[0])
    np.testing.assert_allclose(left, right, rtol=1e-13, atol=1e-14)


def test_star_product_of_interfaces_is_the_stack(native):
    ks, zs = achiral([1.0, 1.7, 1.2])
    q = np.array([0.4, 0.1])
    lower, _ = native.interface_coefficients(ks[:2], zs[:2], q, 2, False)
    upper, _ = native.interface_coefficients(ks[1:], zs[1:], q, 2, False)
    stack, _ = native.layer_stack(ks, zs, q[None], np.array([0.0]), 2, False)
    np.testing.assert_allclose(native.smatrix_add(lower, upper)[0], stack[0], rtol=1e-14, atol=1e-15)


def test_stack_is_its_star_products(native):
    """A layer stack is the star products of its interfaces and propagations
    (built here from the general functions), also for a chiral stack with
    evanescent layers whose internal solve is equilibrated; its context
    survives a saved state, with its derivatives."""
    rng = np.random.default_rng(6)
    n = np.array([2.7377153833040735, 2.848673931823662, 2.948290909047132, 1.3720433120607383, 1.1205137287771976])
    kap = np.array([0.07701833640133994, 0.26044890468156034, 0.02092956588182145, 0.16537690204742558,
                    0.16298618314213625])
    cases = [(np.stack([n - kap, n + kap], 1).astype(complex), (1 / n).astype(complex),
              np.array([2.649865234298322, -0.23112084402870714]), np.array([2.3974111920287196, 1.4593328036572377,
                                                                             2.50758545354159])),
             (*achiral([1.0, 1.5 + 0.02j, 2.2, 1.3 + 0.1j]), np.array([0.3, 0.4]), np.array([0.4, 0.0]))]
    for ks, zs, q, thick in cases:
        s, ctx = native.layer_stack(ks, zs, q[None], thick, 2, False)
        ref, _ = native.interface_coefficients(ks[:2], zs[:2], q, 2, False)
        for j, d in enumerate(thick, start=1):
            kz = np.sqrt(ks[j] ** 2 - q @ q + 0j)
            kz = np.where(kz.imag < 0, -kz, kz)
            vectors = np.array([[q[0], q[1], kz[0]], [q[0], q[1], kz[1]]], complex)
            prop, _ = native.propagation_matrix(vectors, np.array([0.0, 0.0, d]))
            ref, _ = native.smatrix_add(ref, prop)
            top, _ = native.interface_coefficients(ks[j:j + 2], zs[j:j + 2], q, 2, False)
            ref, _ = native.smatrix_add(ref, top)
        dc.assert_close(s[0], ref, rtol=1e-13)
        back = type(ctx)._from_state(ctx._state())
        assert bytes(back._state()) == bytes(ctx._state())
        t = [dc.random_array(rng, ks.shape), dc.random_array(rng, zs.shape), dc.random_array(rng, (1, 2), False),
             dc.random_array(rng, thick.shape, False)]
        w = dc.random_array(rng, s.shape)
        np.testing.assert_array_equal(back.pushforward(*t), ctx.pushforward(*t))
        dc.assert_adjoint(w, ctx.pushforward(*t), t, ctx.pullback(w), rtol=1e-12)


def test_column_major_operand_and_transparent_upper(native):
    rng = np.random.default_rng(3)
    a = random_smatrix(rng, 3)
    eye = np.array([[np.eye(3), np.zeros((3, 3))], [np.zeros((3, 3)), np.eye(3)]], complex)
    np.testing.assert_allclose(native.smatrix_add(np.asfortranarray(a), eye)[0], a, rtol=1e-15, atol=1e-16)


@pytest.mark.parametrize("lower, upper, text", [
    (np.zeros((2, 2, 2, 2), complex), np.zeros((2, 2, 3, 3), complex), "S matrix dimensions must match"),
    (np.full((2, 2, 2, 2), np.nan, complex), np.zeros((2, 2, 2, 2), complex), BLOCKS),
    (np.zeros((2, 2, 2, 2), complex), np.full((2, 2, 3, 3), np.nan, complex), BLOCKS),
    (np.zeros((2, 2, 2, 3), complex), np.zeros((2, 2, 2, 2), complex), "lower must have shape (2, 2, n, n) with n > 0"),
])
def test_star_product_errors(native, lower, upper, text):
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        native.smatrix_add(lower, upper)


def test_star_product_singular_system(native):
    lower = np.zeros((2, 2, 2, 2), complex)
    upper = np.zeros((2, 2, 2, 2), complex)
    lower[0, 1] = np.diag([1.0, 0.0])
    upper[1, 0] = np.eye(2)
    with pytest.raises(ValueError, match="singular linear system"):
        native.smatrix_add(lower, upper)


def test_star_product_derivatives(native):
    rng = np.random.default_rng(7)
    lower, upper = random_smatrix(rng, 3), random_smatrix(rng, 3)
    _, ctx = native.smatrix_add(lower, upper)
    f = lambda xs: native.smatrix_add(xs[0], xs[1])[0]
    ts = dc.check_record(f, [lower, upper], ctx.pushforward, ctx.pullback, rng, method="holomorphic",
                         rtol=1e-12, adjoint_rtol=1e-13)
    np.testing.assert_allclose(ctx.pushforward(1j * ts[0], 1j * ts[1]), 1j * ctx.pushforward(*ts), rtol=0, atol=2e-15)
    jt = dc.directional(f, [lower, upper], ts)
    dc.assert_close(ctx.pushforward(*ts), jt, rtol=1e-8)


def test_star_product_state(native):
    rng = np.random.default_rng(8)
    _, ctx = native.smatrix_add(random_smatrix(rng, 2), random_smatrix(rng, 2))
    state = ctx._state()
    assert len(state) == type(ctx)._state_spec(2) == 649
    assert type(ctx)._state_spec(1) == 193
    back = type(ctx)._from_state(state)
    t = (random_smatrix(rng, 2), random_smatrix(rng, 2))
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    w = random_smatrix(rng, 2)
    for x, y in zip(back.pullback(w), ctx.pullback(w)):
        assert np.array_equal(x, y)
    nan = state.copy()
    nan[8 + 4 * 64 + 8:8 + 4 * 64 + 16] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    for bad in (state[:-1], np.concatenate([state, [0]]).astype(np.uint8), nan, np.zeros(0, np.uint8)):
        with pytest.raises(ValueError, match="invalid native derivative state"):
            type(ctx)._from_state(np.ascontiguousarray(bad))
    with pytest.raises(ValueError, match="invalid native derivative state"):
        type(ctx)._state_spec(0)


# ---- propagation -----------------------------------------------------------------

def test_propagation_values_and_derivatives(native):
    rng = np.random.default_rng(11)
    k = rng.standard_normal((3, 3)) + 0.1j * np.abs(rng.standard_normal((3, 3)))
    d = np.array([0.3, -0.2, 0.7])
    s, ctx = native.propagation_matrix(k, d)
    np.testing.assert_allclose(np.diag(s[0, 0]), np.exp(1j * k @ d), rtol=1e-15)
    back = k * np.array([1, 1, -1])
    np.testing.assert_allclose(np.diag(s[1, 1]), np.exp(-1j * back @ d), rtol=1e-15)
    assert not s[0, 1].any() and not s[1, 0].any()
    f = lambda xs: native.propagation_matrix(xs[0], xs[1])[0]
    dc.check_record(f, [k, d], ctx.pushforward, ctx.pullback, rng, rtol=1e-8, adjoint_rtol=1e-13)
    state = ctx._state()
    assert len(state) == type(ctx)._state_spec(3) == 32 + 80 * 3
    t = (rng.standard_normal((3, 3)) + 0j, rng.standard_normal(3))
    assert np.array_equal(type(ctx)._from_state(state).pushforward(*t), ctx.pushforward(*t))
    for bad in (state[:-1], np.concatenate([state, [0]]).astype(np.uint8)):
        with pytest.raises(ValueError, match="invalid native derivative state"):
            type(ctx)._from_state(np.ascontiguousarray(bad))


@pytest.mark.parametrize("k, d, text", [
    (np.zeros((0, 3), complex), [0, 0, 0], "propagation requires finite nonempty wavevectors and displacement"),
    (np.array([[0, 0, np.nan]], complex), [0, 0, 1], "propagation requires finite nonempty wavevectors"),
    (np.array([[0, 0, 1]], complex), [0, 0, np.inf], "propagation requires finite nonempty wavevectors"),
    (np.array([[0, 0, -800j]], complex), [0, 0, 1], "non-finite propagation phase"),
])
def test_propagation_errors(native, k, d, text):
    with pytest.raises(ValueError, match=text):
        native.propagation_matrix(k, np.array(d, float))


# ---- layer-stack inputs -----------------------------------------------------------

@pytest.mark.parametrize("ns, zs_cut, q, th, axis, text", [
    ([1.0], 0, [[0, 0]], [], 2, LAYERS),
    ([1.0, 1.5, 1.2], 1, [[0, 0]], [0.1], 2, LAYERS),
    ([1.0, 1.5], 0, np.zeros((0, 2)), [], 2, LAYERS),
    ([1.0, 1.5, 1.2], 0, [[0, 0]], [-1e-300], 2, LAYERS),
    ([1.0, 1.5, 1.2], 0, [[0, 0]], [np.inf], 2, "layers require at least two media"),
    ([1.0, 1.5], 0, [[0, 0]], [], 3, INTERFACE),
    ([1.0, 0.0], 0, [[0, 0]], [], 2, INTERFACE),
])
def test_layer_stack_errors(native, ns, zs_cut, q, th, axis, text):
    ks = np.stack([np.array(ns, complex)] * 2, axis=1)
    zs = np.ones(len(ns) - zs_cut, complex)
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        native.layer_stack(ks, zs, np.array(q, float), np.array(th, float), axis, False)


def test_layer_stack_channels_in_order_and_zero_thickness(native):
    ks, zs = achiral([1.0, 1.4 + 0.01j, 2.0])
    q = np.stack([np.linspace(0, 0.9, 40), np.linspace(0.1, -0.2, 40)], axis=1)
    s, _ = native.layer_stack(ks, zs, q, np.array([-0.0]), 1, False)
    assert s.shape == (40, 2, 2, 2, 2)
    for c in (0, 17, 39):
        one, _ = native.layer_stack(ks, zs, q[c:c + 1], np.array([0.0]), 1, False)
        assert np.array_equal(one[0], s[c])


# ---- interface derivatives and state ----------------------------------------------

CHIRAL_KS = np.array([[1.0 + 0.3j, 1.3 + 0.25j], [1.6 + 0.4j, 2.1 + 0.35j]])
CHIRAL_ZS = np.array([1.0 + 0.1j, 0.6 - 0.05j])


@pytest.mark.parametrize("axis, q, fixed", [
    (2, [0.3, -0.2], False), (0, [0.4, 0.1], False), (1, [0.0, 0.0], False), (2, [0.3, -0.2], True),
])
def test_interface_derivatives(native, axis, q, fixed):
    rng = np.random.default_rng(axis + 10 * fixed)
    q = np.array(q)
    _, ctx = native.interface_coefficients(CHIRAL_KS, CHIRAL_ZS, q, axis, fixed)
    # ks and zs: holomorphic, against the circle rule to 1e-12.
    f = lambda xs: native.interface_coefficients(xs[0], xs[1], q, axis, fixed)[0]
    push = lambda dk, dz: ctx.pushforward(dk, dz, np.zeros(2))
    pull = lambda w: ctx.pullback(w)[:2]
    ts = dc.check_record(f, [CHIRAL_KS, CHIRAL_ZS], push, pull, rng, method="holomorphic", rtol=1e-12,
                         adjoint_rtol=1e-13)
    np.testing.assert_allclose(push(1j * ts[0], 1j * ts[1]), 1j * push(*ts), rtol=0, atol=1e-15)
    if fixed:
        assert np.array_equal(ctx.pullback(dc.random_array(rng, (2, 2, 2, 2)))[2], [0.0, 0.0])
        assert np.array_equal(ctx.pushforward(*ts, [1.0, -2.0]), push(*ts))
    else:
        g = lambda xs: native.interface_coefficients(xs[0], xs[1], xs[2], axis, False)[0]
        dc.check_record(g, [CHIRAL_KS, CHIRAL_ZS, q], ctx.pushforward, ctx.pullback, rng, method="richardson",
                        rtol=1e-9, adjoint_rtol=1e-13)


def test_interface_derivative_at_normal_incidence_holds_q(native):
    rng = np.random.default_rng(5)
    _, ctx = native.interface_coefficients(CHIRAL_KS, CHIRAL_ZS, np.zeros(2), 2, False)
    dk, dz = dc.random_array(rng, (2, 2)), dc.random_array(rng, 2)
    assert np.array_equal(ctx.pushforward(dk, dz, [1.0, 2.0]), ctx.pushforward(dk, dz, [0.0, 0.0]))
    f = lambda xs: native.interface_coefficients(xs[0], xs[1], np.zeros(2), 2, False)[0]
    jt = dc.directional(f, [CHIRAL_KS, CHIRAL_ZS], [dk, dz], method="holomorphic")
    dc.assert_close(ctx.pushforward(dk, dz, [0.0, 0.0]), jt, rtol=1e-12)


def test_interface_threshold_and_tangent_errors(native):
    ks, zs = achiral([1.3, 1.3])
    _, at_threshold = native.interface_coefficients(ks, zs, np.array([1.3, 0.0]), 2, False)
    _, edge = native.interface_coefficients(*achiral([1.0, 1.5]), np.array([1.0, 0.0]), 2, False)
    for ctx in (at_threshold, edge):
        with pytest.raises(ValueError, match="interface derivative is undefined at an exact diffraction threshold"):
            ctx.pushforward(np.zeros((2, 2)), np.zeros(2), np.zeros(2))
        with pytest.raises(ValueError, match="interface derivative is undefined at an exact diffraction threshold"):
            ctx.pullback(np.ones((2, 2, 2, 2)))
    _, ctx = native.interface_coefficients(CHIRAL_KS, CHIRAL_ZS, np.array([0.1, 0.2]), 2, False)
    with pytest.raises(ValueError, match="tangent must be finite"):
        ctx.pushforward(np.zeros((2, 2)), np.zeros(2), [np.nan, 0.0])
    with pytest.raises(ValueError, match="cotangent must be finite"):
        ctx.pullback(np.ones((2, 2, 3, 3)))


def test_interface_state(native):
    rng = np.random.default_rng(12)
    _, ctx = native.interface_coefficients(CHIRAL_KS, CHIRAL_ZS, np.array([0.2, 0.1]), 1, False)
    cls = type(ctx)
    state = ctx._state()
    assert len(state) == cls._state_spec() == 634
    back = cls._from_state(state)
    assert np.array_equal(back._state(), state)
    w = dc.random_array(rng, (2, 2, 2, 2))
    for x, y in zip(back.pullback(w), ctx.pullback(w)):
        assert np.array_equal(x, y)
    nan_inverse = state.copy()
    nan_inverse[122 + 40:122 + 48] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    axis3 = state.copy()
    axis3[112] = 3
    flag2 = state.copy()
    flag2[120] = 2
    for bad in (state[:-1], np.concatenate([state, [0]]).astype(np.uint8), nan_inverse, axis3, flag2):
        with pytest.raises(ValueError, match="invalid native derivative state"):
            cls._from_state(np.ascontiguousarray(bad))
    # A stored zero impedance is read, but gives no cotangent.
    zero_z = state.copy()
    zero_z[64:80] = 0
    with pytest.raises(ValueError, match="non-finite interface cotangent"):
        cls._from_state(zero_z).pullback(w)


def test_layer_stack_independent_of_thread_count(native):
    ks, zs = achiral([1.0, 1.4 + 0.01j, 2.0, 1.1])
    q = np.stack([np.linspace(0, 0.9, 65), np.linspace(0.1, -0.2, 65)], axis=1)
    results = []
    try:
        for t in (1, 2, 8):
            native.set_num_threads(t)
            results.append(native.layer_stack(ks, zs, q, np.array([0.3, 0.6]), 2, False)[0])
            # the lowest failing channel's error, whatever the thread count
            bad = q.copy()
            bad[[40, 7], 0] = np.nan
            with pytest.raises(ValueError, match="interface requires"):
                native.layer_stack(ks, zs, bad, np.array([0.3, 0.6]), 2, False)
    finally:
        native.set_num_threads(None)
    assert all(np.array_equal(r, results[0]) for r in results)
