"""Evanescent orders of lossless outer media in smatrix_tr. Outgoing ones
carry no flux: not even the rounding of their amplitudes, which grow as
exp(|kz| h) when the amplitudes are referred to a plane at a height h from
the scatterers. The references are sums over the propagating orders written
here: in a lossless medium of relative impedance 1/n a unit plane wave
(helicity or parity) carries the flux kz / (2 k0), and distinct waves carry
no cross flux. An incident evanescent wave carries flux together with the
reflected one of its order and polarization; there the references are energy
conservation (T + R = 1 for lossless structures) and the powers' independence
of the plane the amplitudes are referred to."""
import functools
import itertools

import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc
from test_negative_index_stacks import VACUUM, ports

U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)  # helicity <-> parity, its own inverse


def two_group_case(ratio, amp, direction, seed=1):
    """One propagating group (transmission 0.6, reflection 0.8 per mode) and
    one evanescent group at |q| = ratio k fed with amplitudes of size amp."""
    rng = np.random.default_rng(seed)
    k = 2 * np.pi
    s = np.zeros((2, 2, 4, 4), complex)
    d = direction
    s[d, d][:2, :2] = 0.6 * np.eye(2)
    s[1 - d, d][:2, :2] = 0.8 * np.eye(2)
    for blk in (s[d, d], s[1 - d, d]):
        blk[2:, :2] = amp * (rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)))
    phi = 0.7
    q = [[1.0, 0.5], [ratio * k * np.cos(phi), ratio * k * np.sin(phi)]]
    return s, k, q


CASES = list(itertools.product((1.06, 2.0, 10.0, 50.0), (1.0, 1e4, 1e8), (True, False), (0, 2), (0, 1)))


@pytest.mark.parametrize("ratio, amp, helicity, axis, direction", CASES)
def test_evanescent_amplitudes_add_no_power(ratio, amp, helicity, axis, direction):
    s, k, q = two_group_case(ratio, amp, direction)
    modes = [(0, 0), (0, 1), (1, 0), (1, 1)]
    inc = np.eye(4, 2, dtype=complex)
    args = ([[k, k], [k, k]], [1.0, 1.0], q, modes, axis, helicity, direction)
    p = native.smatrix_tr_value(s, inc, *args)
    # The propagating part: same medium on both sides, so |t|^2 and |r|^2.
    dc.assert_close(p, np.array([[0.36, 0.36], [0.64, 0.64]]), rtol=1e-12, what="powers")
    v, ctx = native.smatrix_tr(s, inc, *args, False)
    np.testing.assert_array_equal(v, p)
    # The evanescent outgoing amplitudes have zero cotangents; an incident
    # evanescent wave would carry flux with the reflected ones, so its
    # amplitude's cotangent is that of their interference (against
    # differences along those rows of incident). The derivatives match
    # differences in every input (none of them moves the evanescent group
    # across its threshold).
    w = np.array([[1.0, -0.5], [0.3, 2.0]])
    gm, ginc, gks, gzs, gq = ctx.pullback(w)
    assert not np.any(gm[:, :, 2:, :])
    t = np.zeros_like(inc)
    t[2:] = dc.random_array(np.random.default_rng(3), (2, 2))
    jt = dc.directional(lambda x: native.smatrix_tr_value(s, x[0], *args), [inc], [t], h=1e-6 / amp)
    lhs, rhs = dc.inner(ginc, t), dc.inner(w, jt)
    assert abs(lhs - rhs) <= 1e-7 * abs(rhs) and abs(rhs) > 0.1 * amp
    if amp == 1.0:
        # Lossless media stay lossless (real tangents), achiral ones achiral.
        def f(x):
            return native.smatrix_tr_value(x[0], x[1], np.repeat(x[2][:, None], 2, axis=1), x[3], x[4], modes,
                                           axis, helicity, direction)

        def push(dm, dinc, dk, dz, dq):
            return ctx.pushforward(dm, dinc, np.repeat(dk[:, None], 2, axis=1).astype(complex), dz.astype(complex), dq)

        def pull(w):
            gm, ginc, gks, gzs, gq = ctx.pullback(w)
            return gm, ginc, gks.sum(axis=1).real, gzs.real, gq

        xs = [s, inc, np.array([k, k]), np.array([1.0, 1.0]), np.array(q)]
        dc.check_record(f, xs, push, pull, np.random.default_rng(5))


def propagating_powers(s, inc, kz_in, kz_out, direction):
    """T and R of each column from the propagating waves alone: amplitudes
    times kz (zero weight where kz is not real and positive)."""
    w_in = np.where(kz_in.real > 0, kz_in.real, 0.0)
    w_out = np.where(kz_out.real > 0, kz_out.real, 0.0)
    d = direction
    t, r = s[d, d] @ inc, s[1 - d, d] @ inc
    p = np.sum(w_in[:, None] * np.abs(inc) ** 2, axis=0)
    return np.array([np.sum(w_out[:, None] * np.abs(t) ** 2, axis=0),
                     np.sum(w_in[:, None] * np.abs(r) ** 2, axis=0)]) / p


def kz(k, q):
    z = np.sqrt(k * k - np.sum(np.asarray(q) ** 2, axis=1) + 0j)
    return np.where(z.imag < 0, -z, z)


def block_diagonal(channel_s):
    """(C, 2, 2, 2, 2) per-channel S-matrices as one (2, 2, 2C, 2C)."""
    c = len(channel_s)
    out = np.zeros((2, 2, 2 * c, 2 * c), complex)
    for i in range(c):
        out[:, :, 2 * i:2 * i + 2, 2 * i:2 * i + 2] = channel_s[i]
    return out


def sphere_array_on_glass(k0, span, cutoff, n_glass=1.5):
    """A square array (period 1.2) of lossless spheres (radius 0.25, eps
    2.5) 0.4 above glass, at oblique incidence: the S-matrix of the glass
    interface joined by the array's, over the orders |g| < cutoff (each
    order's helicities side by side), the orders and their g. The array's
    channels sit at the sphere, so the amplitudes refer to the glass plane
    z = 0. The orders are those of |n1|, |n2| <= span."""
    a, lmax = 1.2, 6
    t, _ = native.sphere(lmax, k0, np.array([0.25]), np.array([2.5, 1.0], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    cell = np.array([[a, 0.0], [0.0, a]])
    kpar = np.array([0.4, 0.0])
    L, _ = native.lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k0, k0], True, kpar, cell, 0)
    response = np.linalg.solve(np.eye(len(modes)) - t @ L, t)
    n = np.arange(-span, span + 1)
    orders = np.stack(np.meshgrid(n, n), axis=-1).reshape(-1, 2)
    g = kpar + orders @ native.cell_reciprocal(cell)
    keep = np.linalg.norm(g, axis=1) < cutoff
    orders, g = orders[keep], g[keep]
    q = np.repeat(g, 2, axis=0)                      # each order's helicities 0 and 1 side by side
    ch, _ = native.spherical_channels(modes, [[0, 0, 0.4]], [k0, k0], q, [0, 1] * len(g), a * a, True, False)
    array, _ = native.smatrix_from_array(response, ch)
    ks = np.array([[n_glass * k0] * 2, [k0, k0]], complex)
    zs = np.array([1 / n_glass, 1.0], complex)
    glass, _ = native.layer_stack(ks, zs, g, [], 2, False)
    return native.smatrix_add(block_diagonal(glass), array)[0], orders, g


def test_sphere_array_over_glass_conserves_flux_at_many_orders():
    # 299 orders: the farthest evanescent amplitudes at the glass plane are
    # about exp(|kz| 0.4) ~ 1e9 times their size at the sphere.
    k0, n_glass = 2 * np.pi, 1.5
    s, orders, g = sphere_array_on_glass(k0, 10, 51.6)
    assert len(g) == 299
    ks = np.array([[n_glass * k0] * 2, [k0, k0]], complex)
    zs = np.array([1 / n_glass, 1.0], complex)
    zero = int(np.flatnonzero(np.all(orders == 0, axis=1))[0])
    inc = np.zeros((2 * len(g), 2), complex)
    inc[2 * zero, 0] = inc[2 * zero + 1, 1] = 1.0
    plane_modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    kz_glass, kz_air = np.repeat(kz(n_glass * k0, g), 2), np.repeat(kz(k0, g), 2)
    for direction, kz_in, kz_out in ((1, kz_air, kz_glass), (0, kz_glass, kz_air)):
        p = native.smatrix_tr_value(s, inc, ks, zs, g, plane_modes, 2, True, direction)
        dc.assert_close(p, propagating_powers(s, inc, kz_in, kz_out, direction), rtol=1e-12, what="reference")
        dc.assert_close(p.sum(axis=0), np.ones(2), rtol=1e-10, what="T + R")
        assert p[1].min() > 0.02  # the array reflects


def grating_parts(k0, period, kpar, mmax, height, orders, kz=0.0):
    """(T, L, channels over `orders`, their q) of a lossless cylinder grating
    (cylinders along z, lattice along x, normal y) lit at kz, whose
    cylinders lie at y = height, amplitudes referred to y = 0; each order's
    polarizations side by side."""
    t, _ = native.cylinder(np.array([kz]), mmax, k0, np.array([0.15]), np.array([4.0, 1.0], complex),
                           np.ones(2, complex), np.zeros(2, complex))
    modes = [(0, kz, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    L, _ = native.cylindrical_lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k0, k0], [kpar],
                                                [[period]], 0)
    q = np.array([[kz, kpar + 2 * np.pi * n / period] for n in orders for _ in (0, 1)])
    ch, _ = native.cylindrical_channels(modes, [[0, height, 0]], [k0, k0], q, [0, 1] * len(orders), period,
                                        True, False)
    return t, L, ch, q[::2]


def grating(k0, period, kpar, mmax, height, orders):
    """The S-matrix of `grating_parts` at kz = 0 and its q."""
    t, L, ch, g = grating_parts(k0, period, kpar, mmax, height, orders)
    response = np.linalg.solve(np.eye(len(t)) - t @ L, t)
    return native.smatrix_from_array(response, ch)[0], g


@pytest.mark.parametrize("helicity", [True, False])
def test_stacked_cylinder_gratings_conserve_flux(helicity):
    # Two gratings 0.6 apart joined by the star product over orders -16..16:
    # the upper one's evanescent amplitudes, referred to the lower one's
    # plane, reach about exp(|ky| 0.6) ~ 1e34.
    k0, period, kpar, mmax = 2 * np.pi, 0.8, 0.9, 6
    orders = range(-16, 17)
    lower, g = grating(k0, period, kpar, mmax, 0.0, orders)
    upper, _ = grating(k0, period, kpar, mmax, 0.6, orders)
    s, _ = native.smatrix_add(lower, upper)
    if not helicity:
        big = np.kron(np.eye(len(g)), U)
        s = np.ascontiguousarray(np.einsum("ij,abjk,kl->abil", big, s, big))
    zero = 16
    inc = np.zeros((2 * len(g), 2), complex)
    inc[2 * zero, 0] = inc[2 * zero + 1, 1] = 1.0
    plane_modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    w = np.repeat(kz(k0, g), 2)
    for direction in (0, 1):
        p = native.smatrix_tr_value(s, inc, [[k0, k0], [k0, k0]], [1.0, 1.0], g, plane_modes, 1, helicity,
                                    direction)
        dc.assert_close(p, propagating_powers(s, inc, w, w, direction), rtol=1e-12, what="reference")
        dc.assert_close(p.sum(axis=0), np.ones(2), rtol=1e-10, what="T + R")
        assert p[1].min() > 0.005


# ---- incident evanescent waves ----------------------------------------------------
#
# An incident evanescent wave and the reflected one of its order and
# polarization carry flux together (frustrated total reflection),
# S_z ~ kappa Im(r conj(a)): a
# lossless structure lit by a propagating order plus an evanescent one keeps
# T + R = 1 only if the incident flux holds that cross term.


def in_basis(s, helicity):
    """s (helicity basis, each order's helicities side by side) in the basis asked for."""
    if helicity:
        return s
    big = np.kron(np.eye(s.shape[-1] // 2), U)
    return np.ascontiguousarray(big @ s @ big)


@functools.lru_cache(maxsize=None)
def lit_structure(name):
    """(s, ks, zs, g, axis, propagating order, evanescent order): the grating
    of the reproducer (orders -3..3, order +1 at |q| / k = 1.39) or a sphere
    array between glass and a cover (n 1.3, 0.4 above the spheres; 417
    orders, order (2, 0) at |q| / k = 1.73, evanescent in both ports)."""
    k0 = 2 * np.pi
    if name == "grating":
        s, g = grating(k0, 0.8, 0.9, 6, 0.0, range(-3, 4))
        return s, np.full((2, 2), k0, complex), np.ones(2, complex), g, 1, 3, 4
    n_glass, n_cover = 1.5, 1.3
    s, orders, g = sphere_array_on_glass(k0, 12, 60.0, n_glass)
    assert len(g) == 417
    ks = np.array([[k0] * 2, [k0] * 2, [n_cover * k0] * 2], complex)
    cover, _ = native.layer_stack(ks, np.array([1.0, 1.0, 1 / n_cover], complex), g, [0.8], 2, False)
    s, _ = native.smatrix_add(s, block_diagonal(cover))
    find = lambda o: int(np.flatnonzero(np.all(orders == o, axis=1))[0])
    ks = np.array([[n_glass * k0] * 2, [n_cover * k0] * 2], complex)
    return s, ks, np.array([1 / n_glass, 1 / n_cover], complex), g, 2, find([0, 0]), find([2, 0])


@pytest.mark.parametrize("name", ["grating", "spheres"])
@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("direction", [0, 1])
def test_incident_evanescent_order_conserves_flux(name, helicity, direction):
    s, ks, zs, g, axis, prop, ev = lit_structure(name)
    s = in_basis(s, helicity)
    modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    # Columns: the propagating order alone, then with the evanescent one at
    # 0.3 and 1 (polarization 0), then random amplitudes on both
    # polarizations of both orders.
    inc = np.zeros((2 * len(g), 4), complex)
    inc[2 * prop] = 1.0
    inc[2 * ev, 1:3] = 0.3, 1.0
    rng = np.random.default_rng(7)
    inc[[2 * prop, 2 * prop + 1, 2 * ev, 2 * ev + 1], 3] = dc.random_array(rng, 4)
    p = native.smatrix_tr_value(s, inc, ks, zs, g, modes, axis, helicity, direction)
    dc.assert_close(p.sum(axis=0), np.ones(4), rtol=1e-12, what="T + R")
    # The evanescent order does move the powers.
    assert np.min(np.abs(p[0, 1:3] - p[0, 0])) > 2e-4


def test_incident_evanescent_orders_sweep():
    # Every evanescent order of the grating (|q| / k from 1.39 to 4.0) with
    # random amplitudes beside the propagating ones, many columns, both
    # directions and bases, also with the amplitudes referred far from the
    # cylinders: referring them to a plane h away multiplies each by
    # exp(-+ i kz h) and leaves the powers as they were, while the largest
    # evanescent amplitudes there reach exp(|kz| h) ~ 1e51 (h = 5).
    k0, period, kpar, mmax = 2 * np.pi, 0.8, 0.9, 6
    orders = range(-3, 4)
    s0, g = grating(k0, period, kpar, mmax, 0.0, orders)
    modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    w = np.repeat(kz(k0, g), 2)
    rng = np.random.default_rng(11)
    inc = dc.random_array(rng, (2 * len(g), 12)) * rng.choice([0.01, 0.3, 1.0, 3.0], (2 * len(g), 12))
    args = ([[k0, k0], [k0, k0]], [1.0, 1.0], g, modes, 1)
    ref = {}
    for h in (0.0, 1.5, 5.0):
        sh = grating(k0, period, kpar, mmax, h, orders)[0] if h else s0
        for helicity, direction in itertools.product((True, False), (0, 1)):
            shift = np.exp((-1j if direction == 0 else 1j) * w * h)[:, None]
            x = inc if helicity else np.kron(np.eye(len(g)), U) @ inc   # the same waves in either basis
            p = native.smatrix_tr_value(in_basis(sh, helicity), x * shift, *args, helicity, direction)
            dc.assert_close(p.sum(axis=0), np.ones(12), rtol=1e-12, what="T + R")
            dc.assert_close(p, ref.setdefault(direction, p), rtol=1e-12, what=f"referred {h} away")


@pytest.mark.parametrize("helicity, axis, direction", list(itertools.product((True, False), (0, 2), (0, 1))))
def test_evanescent_reflection_into_the_other_polarization_carries_nothing(helicity, axis, direction):
    # The tangential E of one polarization and H of the other are parallel
    # (TE and TM, and in helicities the flux of a pair is the same for both):
    # the incident flux is the propagating group's alone, so T = |t|^2. With
    # the reflection into its own polarization the evanescent wave adds flux.
    for ratio in (1.06, 2.0, 10.0):
        for a, b in ((0, 1), (1, 0), (0, 0), (1, 1)):
            s, k, q = two_group_case(ratio, 0.0, direction)
            s[1 - direction, direction][2 + b, 2 + a] = 0.7 - 0.4j
            inc = np.zeros((4, 1), complex)
            inc[0], inc[2 + a] = 1.0, (0.03 + 0.09j) / ratio
            p = native.smatrix_tr_value(s, inc, [[k, k], [k, k]], [1.0, 1.0], q, [(0, 0), (0, 1), (1, 0), (1, 1)],
                                        axis, helicity, direction)
            if a != b:
                dc.assert_close(p[:, 0], np.array([0.36, 0.64]), rtol=1e-14, what="cross polarizations")
            else:
                assert abs(p[0, 0] - 0.36) > 1e-4


def chiral_stack(direction):
    """A glass layer (0.3) between a lossless chiral medium (k 0.8 and 1.2
    k0 for helicities 0 and 1) and a denser glass (n 2), the chiral medium on
    the lit side, at |q| / k0 = 0.5 (both helicities propagate there), 1.0
    (helicity 0 evanescent) and 1.3 (both evanescent, with different kz).
    Returns (s, ks, zs, q) of the two ports."""
    k0 = 2 * np.pi
    ks = np.array([[0.8, 1.2], [1.5, 1.5], [2.0, 2.0]], complex) * k0
    zs = np.array([1.0, 1 / 1.5, 0.5], complex)
    if direction == 1:
        ks, zs = ks[::-1].copy(), zs[::-1].copy()
    q = np.array([[0.5 * k0, 0.0], [1.0 * k0, 0.2], [1.3 * k0, -0.4]])
    st, _ = native.layer_stack(ks, zs, q, [0.3], 2, False)
    return block_diagonal(st), ks[[0, -1]], zs[[0, -1]], q


@pytest.mark.parametrize("direction", [0, 1])
def test_incident_evanescent_helicity_of_a_chiral_port(direction):
    # Only waves of the same kz carry flux together: the evanescent helicity
    # with its own reflection, not with the other helicity's. Where both are
    # evanescent all of the incident flux tunnels into the glass: T = 1.
    s, ks, zs, q = chiral_stack(direction)
    modes = [(i // 2, i % 2) for i in range(6)]
    inc = np.zeros((6, 4), complex)
    inc[:, 0] = dc.random_array(np.random.default_rng(2), 6)
    inc[2:4, 1] = 1.0, 0.5j          # |q| = k0: helicity 0 evanescent, 1 propagating
    inc[4:6, 2] = 1.0, 0.5j          # |q| = 1.3 k0: both evanescent
    inc[[0, 2], 3] = 1.0, 0.7        # two groups, evanescent helicity 0 in the second
    p = native.smatrix_tr_value(s, inc, ks, zs, q, modes, 2, True, direction)
    dc.assert_close(p.sum(axis=0), np.ones(4), rtol=1e-13, what="T + R")
    assert p[1, 2] == 0.0


DERIVATIVE_CASES = [("grating", True, 0), ("grating", True, 1), ("grating", False, 0), ("grating", False, 1),
                    ("chiral", True, 0), ("chiral", True, 1)]


@pytest.mark.parametrize("name, helicity, direction", DERIVATIVE_CASES)
def test_incident_evanescent_derivatives(name, helicity, direction):
    # Lossless ports stay lossless (real ks and zs tangents), achiral ones
    # achiral; no group crosses its threshold.
    rng = np.random.default_rng(9)
    if name == "grating":
        s, ks, zs, q, axis, prop, ev = lit_structure("grating")
        s = in_basis(s, helicity)
        inc = np.zeros((len(s[0, 0]), 2), complex)
        inc[2 * prop, 0], inc[2 * ev, 0] = 1.0, 0.3 + 0.2j
        inc[[2 * prop, 2 * prop + 1, 2 * ev, 2 * ev + 1], 1] = dc.random_array(rng, 4)
    else:
        s, ks, zs, q = chiral_stack(direction)
        axis = 2
        inc = np.zeros((6, 2), complex)
        inc[2:4, 0] = 1.0, 0.5j
        inc[:, 1] = dc.random_array(rng, 6)
    modes = [(i // 2, i % 2) for i in range(len(inc))]
    full_k = name == "chiral"            # a tangent for each helicity's k, else one per medium
    shape_k = (lambda k: k) if full_k else (lambda k: np.repeat(k[:, None], 2, axis=1))
    v, ctx = native.smatrix_tr(s, inc, ks, zs, q, modes, axis, helicity, direction, False)

    def f(x):
        return native.smatrix_tr_value(x[0], x[1], shape_k(x[2]), x[3], x[4], modes, axis, helicity, direction)

    def push(dm, dinc, dk, dz, dq):
        return ctx.pushforward(dm, dinc, shape_k(dk).astype(complex), dz.astype(complex), dq)

    def pull(w):
        gm, ginc, gks, gzs, gq = ctx.pullback(w)
        return gm, ginc, (gks if full_k else gks.sum(axis=1)).real, gzs.real, gq

    xs = [s, inc, ks.real if full_k else ks[:, 0].real, zs.real, np.asarray(q)]
    dc.check_record(f, xs, push, pull, rng)
    # A context read back from its state gives the same derivatives.
    back = type(ctx)._from_state(ctx._state())
    w = dc.random_array(rng, v.shape, complex_=False)
    for a, b in zip(ctx.pullback(w), back.pullback(w)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("direction", [0, 1])
def test_tiny_loss_port_at_the_scatterers(direction):
    # A port with a loss of 1e-30 counts every evanescent wave with its own
    # fields; with the amplitudes referred to the cylinders that gives the
    # powers of the lossless port.
    s, ks, zs, g, axis, prop, ev = lit_structure("grating")
    modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    inc = np.zeros((2 * len(g), 2), complex)
    inc[2 * prop] = 1.0
    inc[2 * ev, 1] = 0.3
    n = 1 + 1e-30j
    lossless = native.smatrix_tr_value(s, inc, ks, zs, g, modes, axis, True, direction)
    lossy = native.smatrix_tr_value(s, inc, ks * n, zs / n, g, modes, axis, True, direction)
    dc.assert_close(lossy, lossless, rtol=1e-13, what="tiny loss")


# ---- incident flux that is only rounding ----------------------------------------------
#
# A column of evanescent waves alone has an incident flux only through its
# pairs (what tunnels through and what is absorbed): through a vacuum gap d
# thick that is exp(-2 |kz| d) of the size of their products, and once that
# is below their rounding its sign and size are the rounding's. Such a column
# is refused; every column returned keeps T + R = 1 (lossless) or <= 1
# (passive).

K0 = 2 * np.pi
FLUX_REFUSAL = "transmittance requires positive finite incident power flux"


# (stack, thicknesses, |q| / k0 of the channels): lossless, evanescent in both
# vacuum and glass, and a double-negative port lit near its surface wave,
# through 1.7 of vacuum to a chiral port (helicity 0 evanescent there too).
GLASS, DNG, CHIRAL = (2.25, 1.0, 0.0), (-2.0, -1.5, 0.0), (2.25, 1.0, 1.8)
UNRESOLVED = {
    "lossless glass": (ports(VACUUM, GLASS, DNG, GLASS), [1.7, 1.7], np.linspace(1.7, 1.8, 5)),
    "passive, chiral port": (ports(DNG, VACUUM, (2.1 + 0.1j, 1.3 + 0.05j, 0.0), CHIRAL), [1.7, 1e-7],
                             np.linspace(1.74, 1.82, 9)),
}


def channel_columns(ks, zs, d, ratios, rng, columns):
    """Each channel's S-matrix, q and `columns` random columns."""
    q = np.stack([ratios * K0, np.zeros_like(ratios)], axis=1)
    s, _ = native.layer_stack(ks, zs, q, d, 2, False)
    return [(np.ascontiguousarray(s[c]), q[c:c + 1], dc.random_array(rng, (2, columns))) for c in range(len(q))]


def column_powers(s, inc, ks, zs, q, direction=0):
    """T and R of each column called alone, None where refused (the text checked)."""
    out = []
    for j in range(inc.shape[1]):
        try:
            p = native.smatrix_tr_value(s, inc[:, j:j + 1], ks[[0, -1]], zs[[0, -1]], q, [(0, 0), (0, 1)], 2, True,
                                        direction)
        except ValueError as e:
            assert str(e) == FLUX_REFUSAL
            out.append(None)
        else:
            out.append(p[:, 0])
    return out


@pytest.mark.parametrize("name", list(UNRESOLVED))
def test_incident_flux_of_rounding_is_refused(name):
    (ks, zs), d, ratios = UNRESOLVED[name]
    rng = np.random.default_rng(4)
    for s, q, inc in channel_columns(ks, zs, d, ratios, rng, 40):
        assert column_powers(s, inc, ks, zs, q) == [None] * 40


@pytest.mark.parametrize("lossy", [False, True])
def test_tunnelling_columns_never_gain(lossy):
    # The passive stack above with the vacuum gap from 0.05 to 1: its
    # flux falls as exp(-2 |kz| d) against the products it is formed from
    # (1e-14 at d = 1.7). Thin gaps are all returned, thick ones all refused,
    # and a returned column never gains energy: T + R = 1 to 1e-8 with a
    # lossless magnetic layer, below 1 with a lossy one.
    layer = (2.1 + 0.1j, 1.3 + 0.05j, 0.0) if lossy else (2.1, 1.3, 0.0)
    ks, zs = ports(DNG, VACUUM, layer, CHIRAL)
    rng = np.random.default_rng(6)
    returned = {}
    for gap in np.linspace(0.05, 1.0, 39):
        got = [p for s, q, inc in channel_columns(ks, zs, [gap, 0.05], np.linspace(1.74, 1.82, 5), rng, 6)
               for p in column_powers(s, inc, ks, zs, q)]
        kept = [p for p in got if p is not None]
        returned[gap] = len(kept) / len(got)
        for p in kept:
            assert p[1] == 0.0 and p[0] > 0.0      # the reflection is evanescent
            if lossy:
                assert p[0] < 0.93
            else:
                assert abs(p[0] - 1) <= 1e-8
    fractions = list(returned.values())
    assert fractions[:20] == [1.0] * 20 and fractions[-3:] == [0.0] * 3


def test_tunnelling_derivatives():
    # A resolved column of evanescent waves alone (gap 0.3): its powers'
    # derivatives along real (lossless) port tangents against differences,
    # and the adjoint identity. T moves by hundreds per unit of a block
    # tangent: four-point differences.
    ks, zs = ports(DNG, VACUUM, (2.1, 1.3, 0.0), CHIRAL)
    rng = np.random.default_rng(8)
    (s, q, inc), = channel_columns(ks, zs, [0.3, 0.05], np.array([1.78]), rng, 2)
    ports_k, ports_z = ks[[0, -1]], zs[[0, -1]]
    modes = [(0, 0), (0, 1)]
    v, ctx = native.smatrix_tr(s, inc, ports_k, ports_z, q, modes, 2, True, 0, False)
    assert np.all(v[0] > 0.99)

    def f(x):
        return native.smatrix_tr_value(x[0], x[1], x[2], x[3], x[4], modes, 2, True, 0)

    def push(dm, dinc, dk, dz, dq):
        return ctx.pushforward(dm, dinc, dk.astype(complex), dz.astype(complex), dq)

    def pull(w):
        gm, ginc, gks, gzs, gq = ctx.pullback(w)
        return gm, ginc, gks.real, gzs.real, gq

    dc.check_record(f, [s, inc, ports_k.real, ports_z.real, q], push, pull, rng, method="richardson", h=1e-5)


@functools.lru_cache(maxsize=None)
def oblique_grating():
    """(k0, I - T L, T, channels over orders -7..7, their q) of the grating
    of `grating_parts` (cylindrical orders to 14) lit at kz = 0.95 k0, where
    only order 0 propagates: T falls off steeply with |m| and the lattice
    sums grow with |m - m'|, so the entries of I - T L span 1e-45 to 1e10,
    those of its response (I - T L)^-1 T 1e-64 to 1."""
    k0 = 2 * np.pi
    t, L, ch, g = grating_parts(k0, 0.8, 0.9, 14, 0.0, range(-7, 8), kz=0.95 * k0)
    return k0, np.eye(len(t)) - t @ L, t, ch, g


@pytest.mark.parametrize("helicity, direction", list(itertools.product((True, False), (0, 1))))
def test_oblique_grating_columns_with_an_evanescent_order(helicity, direction):
    # The response solved by `solve` (which balances the graded system):
    # order 0 with each evanescent order n = -7..7 beside it, random
    # amplitudes on both polarizations of both, T + R = 1.
    k0, a, t, ch, g = oblique_grating()
    s = in_basis(native.smatrix_from_array(native.solve(a, t)[0], ch)[0], helicity)
    modes = [(i // 2, i % 2) for i in range(2 * len(g))]
    rng = np.random.default_rng(3)
    for n in range(-7, 8):
        if n == 0:
            continue
        inc = np.zeros((2 * len(g), 4), complex)
        for o in (7, 7 + n):
            inc[2 * o:2 * o + 2] = dc.random_array(rng, (2, 4))
        p = native.smatrix_tr_value(s, inc, [[k0, k0], [k0, k0]], [1.0, 1.0], g, modes, 1, helicity, direction)
        dc.assert_close(p.sum(axis=0), np.ones(4), rtol=1e-9, what=f"T + R with order {n}")


def test_graded_response_and_its_derivatives():
    # The response of the oblique grating entry by entry (sizes 1e-64 to 1)
    # against a 30-digit solve, and its derivatives along relative tangents
    # (each entry of I - T L and T moved in proportion to its size), entry by
    # entry, against four-point differences; the adjoint identity.
    mp = pytest.importorskip("mpmath")
    _, a, t, _, _ = oblique_grating()
    x, ctx = native.solve(a, t)
    with mp.workdps(30):
        m = mp.matrix([[mp.mpc(complex(z)) for z in row] for row in a])
        for j in (0, 28, 42):                   # m = -14, 0 and 7, polarization 1
            ref = np.array([complex(v) for v in mp.lu_solve(m, mp.matrix([mp.mpc(complex(z)) for z in t[:, j]]))])
            assert np.all(np.abs(x[:, j] - ref) <= 1e-13 * np.abs(ref)), j
    rng = np.random.default_rng(4)
    da, dt = a * dc.random_array(rng, a.shape), t * dc.random_array(rng, t.shape)
    dx = ctx.pushforward(da, dt)
    fd = dc.directional(lambda xs: native.solve(*xs)[0], [a, t], [da, dt], method="richardson", h=1e-4)
    assert np.all(np.abs(dx - fd) <= 1e-8 * np.abs(fd))
    w = dc.random_array(rng, x.shape)
    dc.assert_adjoint(w, dx, [da, dt], ctx.pullback(w))
