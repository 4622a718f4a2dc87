"""Evanescent orders of lossless outer media carry no flux in smatrix_tr: not
even the rounding of their amplitudes, which grow as exp(|kz| h) when the
amplitudes are referred to a plane at a height h from the scatterers. The
references are sums over the propagating orders written here: in a lossless
medium of relative impedance 1/n a unit plane wave (helicity or parity)
carries the flux kz / (2 k0), and distinct waves carry no cross flux."""
import itertools

import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc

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


def test_sphere_array_over_glass_conserves_flux_at_many_orders():
    # A square array of lossless spheres 0.4 above glass; its channels sit at
    # the sphere, so the amplitudes refer to the glass plane z = 0, where the
    # substrate's interface joins it. 299 orders at oblique incidence: the
    # farthest evanescent amplitudes there are about exp(|kz| 0.4) ~ 1e9
    # times their size at the sphere.
    k0, a, lmax, n_glass = 2 * np.pi, 1.2, 6, 1.5
    t, _ = native.sphere(lmax, k0, np.array([0.25]), np.array([2.5, 1.0], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    cell = np.array([[a, 0.0], [0.0, a]])
    kpar = np.array([0.4, 0.0])
    L, _ = native.lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k0, k0], True, kpar, cell, 0)
    response = np.linalg.solve(np.eye(len(modes)) - t @ L, t)
    n = np.arange(-10, 11)
    orders = np.stack(np.meshgrid(n, n), axis=-1).reshape(-1, 2)
    g = kpar + orders @ native.cell_reciprocal(cell)
    keep = np.linalg.norm(g, axis=1) < 51.6
    orders, g = orders[keep], g[keep]
    assert len(g) == 299
    q = np.repeat(g, 2, axis=0)                      # each order's helicities 0 and 1 side by side
    ch, _ = native.spherical_channels(modes, [[0, 0, 0.4]], [k0, k0], q, [0, 1] * len(g), a * a, True, False)
    array, _ = native.smatrix_from_array(response, ch)
    ks = np.array([[n_glass * k0] * 2, [k0, k0]], complex)
    zs = np.array([1 / n_glass, 1.0], complex)
    glass, _ = native.layer_stack(ks, zs, g, [], 2, False)
    s, _ = native.smatrix_add(block_diagonal(glass), array)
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


def grating(k0, period, kpar, mmax, height, orders):
    """S-matrix of a lossless cylinder grating (cylinders along z, lattice
    along x, normal y) whose cylinders lie at y = height, amplitudes referred
    to y = 0; each order's polarizations side by side."""
    t, _ = native.cylinder(np.array([0.0]), mmax, k0, np.array([0.15]), np.array([4.0, 1.0], complex),
                           np.ones(2, complex), np.zeros(2, complex))
    modes = [(0, 0.0, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    L, _ = native.cylindrical_lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k0, k0], [kpar],
                                                [[period]], 0)
    response = np.linalg.solve(np.eye(len(modes)) - t @ L, t)
    q = np.array([[0.0, kpar + 2 * np.pi * n / period] for n in orders for _ in (0, 1)])
    ch, _ = native.cylindrical_channels(modes, [[0, height, 0]], [k0, k0], q, [0, 1] * len(orders), period,
                                        True, False)
    return native.smatrix_from_array(response, ch)[0], q[::2]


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
