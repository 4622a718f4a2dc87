"""Planar interfaces, layer stacks and port powers with passive media whose
helicity wavenumber has Re k < 0: double-negative media, a medium with
epsilon < 0 and a lossy permeability, and chiral media with kappa > Re n,
with a positive-index magnetic and a chiral control.

The wave of polarization p in such a medium is the curl eigenvector of
eigenvalue (2p - 1) k_p of its signed wavenumber k_p = k0 (n -+ kappa),
n = sqrt(eps) sqrt(mu), not the helicity vector of the principal root of
k_p^2 (which is the other eigenvector there and gives passive media gain).

References, none of which uses the module's modes: textbook Fresnel
coefficients written with kz / mu and kz / eps (achiral), the Airy formula of
a slab, and a 4 x 4 solve of the tangential fields written here from
Maxwell's equations with D = eps E + i kappa H, B = mu H - i kappa E
(exp(-i omega t), H in units of 1/Z0; the convention in which polarization 1
sees n + kappa and curl A_1 = +k A_1). Their vacuum waves are the curl
eigenvectors of unit flux, so the magnitudes of every block between vacuum
waves, and the powers, compare whatever phase each basis vector carries.
Derivatives: central differences and the adjoint identity (derivcheck).
"""
import numpy as np
import pytest
import scipy.linalg

import derivcheck as dc

K0 = 2 * np.pi
THICKNESS = 0.3
MODES = [(0, 0), (0, 1)]
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)  # helicity <-> parity (TE, TM)

# (eps, mu, kappa): passive media with some Re k_p < 0, then two controls.
MEDIA = {
    "double": (-1 + 0.1j, -1 + 0.1j, 0.0),
    "negative eps": (-5 + 0.5j, 2 + 1j, 0.0),
    "double lossy": (-2 + 0.3j, -0.8 + 0.2j, 0.0),
    "chiral double": (-1.5 + 0.1j, -1.2 + 0.1j, 0.1),
    "kappa above n": (2.25 + 0.2j, 1.0, 1.8),
    "magnetic": (2.1 + 0.1j, 1.3 + 0.05j, 0.0),
    "chiral": (2.25 + 0.1j, 1.1 + 0.02j, 0.2),
}
NAMES = list(MEDIA)
QS = [(0.0, 0.0), (0.4, 0.1), (3.0, -1.2)]  # propagating in vacuum (k0 = 2 pi)
VACUUM = (1.0, 1.0, 0.0)


def medium(eps, mu, kappa, k0=K0):
    """(k_0, k_1) = k0 (n - kappa, n + kappa) and Z = sqrt(mu / eps), Re Z >= 0."""
    eps, mu = complex(eps), complex(mu)
    n = np.sqrt(eps) * np.sqrt(mu)
    z = np.sqrt(mu / eps)
    assert z.real >= 0 and np.isclose(n, eps * z, rtol=1e-14) and n.imag >= 0
    return k0 * np.array([n - kappa, n + kappa]), z


def ports(*mats):
    pairs = [medium(*m) for m in mats]
    return np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])


def up_root(k, q):
    """kz of the up-going wave: Im kz >= 0; a real kz of a lossless medium
    takes the side of Re k (the limit of absorbing media)."""
    kz = np.sqrt(k * k - q[0] ** 2 - q[1] ** 2 + 0j)
    if kz.imag < 0 or (kz.imag == 0 and kz.real * k.real < 0):
        kz = -kz
    return kz


def parity(s):
    return np.einsum("ij,...abjk,kl->...abil", U, s, U)


def full(s):
    return np.block([[s[0, 0], s[0, 1]], [s[1, 0], s[1, 1]]])


# ---- the independent reference -----------------------------------------------------

def cross(v):
    return np.array([[0, -v[2], v[1]], [v[2], 0, -v[0]], [-v[1], v[0], 0]], complex)


def flux(x):
    """(E x H*)_z / 2 of a field (Ex, Ey, Ez, Hx, Hy, Hz)."""
    return 0.5 * (x[0] * np.conj(x[4]) - x[1] * np.conj(x[3])).real


def plane_waves(eps, mu, kappa, q, k0=K0):
    """(kz, fields) of the two up-going and the two down-going waves of a
    medium: (v x . + i k0 kappa) E = k0 mu H, (v x . + i k0 kappa) H = -k0 eps E
    with v = (q0, q1, kz), as the pencil (A0 + kz A1) (E, H) = 0. Up-going:
    Im kz > 0, or, for a real kz, a flux toward +z."""
    eye, zero = np.eye(3), np.zeros((3, 3))
    t = cross([q[0], q[1], 0.0]) + 1j * k0 * kappa * eye
    a0 = np.block([[t, -k0 * mu * eye], [k0 * eps * eye, t]])
    zx = cross([0.0, 0.0, 1.0])
    w, x = scipy.linalg.eig(a0, -np.block([[zx, zero], [zero, zx]]))
    keep = np.isfinite(w) & (np.abs(w) < 1e8 * k0)
    w, x = w[keep], x[:, keep]
    assert len(w) == 4
    up = np.array([w[j].imag > 0 if abs(w[j].imag) > 1e-9 * abs(w[j]) else flux(x[:, j]) > 0 for j in range(4)])
    assert up.sum() == 2
    return (w[up], x[:, up]), (w[~up], x[:, ~up])


def vacuum_waves(q, k0=K0):
    """Vacuum's waves of each direction as curl eigenvectors, i v x E = -k0 E
    first, then +k0 E (polarization 0, 1), each of unit |flux|."""
    out = []
    for kz, x in plane_waves(*VACUUM, q, k0):
        v = np.array([q[0], q[1], kz[0]])
        lam = np.linalg.lstsq(x[:3], 1j * cross(v) @ x[:3] / k0, rcond=None)[0]
        ev, vec = np.linalg.eig(lam)
        order = np.argsort(ev.real)
        assert np.allclose(ev[order], [-1, 1], atol=1e-9)
        y = x @ vec[:, order]
        out.append((kz, y / np.sqrt(np.abs([flux(y[:, 0]), flux(y[:, 1])]))))
    return out


def tangential(x):
    return x[[0, 1, 3, 4]]


def blocks(s):
    return np.array([[s[:2, :2], s[:2, 2:]], [s[2:, :2], s[2:, 2:]]])


def reference_interface(below, above, q):
    """Continuity of the tangential fields at z = 0; incoming (up below, down
    above), outgoing (up above, down below)."""
    (_, u0), (_, d0) = below
    (_, u1), (_, d1) = above
    a = np.hstack([tangential(u1), -tangential(d0)])
    b = np.hstack([tangential(u0), -tangential(d1)])
    return blocks(np.linalg.solve(a, b))


def reference_slab(mat, d, q):
    """Vacuum | mat (thickness d) | vacuum; the upper amplitudes referred to z = d."""
    (_, u0), (_, d0) = vacuum_waves(q)
    (ku, u), (kd, dn) = plane_waves(*mat, q)
    f = np.hstack([tangential(u), tangential(dn)])
    m = f @ np.diag(np.exp(1j * np.concatenate([ku, kd]) * d)) @ np.linalg.inv(f)
    a = np.hstack([tangential(u0), -m @ tangential(d0)])
    b = np.hstack([m @ tangential(u0), -tangential(d0)])
    return blocks(np.linalg.solve(a, b))


def textbook(mat, q, k0=K0):
    """Vacuum -> mat: r_s, r_p, t_s (E-field ratios) and kz of mat."""
    eps, mu, _ = mat
    kz1 = np.sqrt(k0 ** 2 - q[0] ** 2 - q[1] ** 2)
    kz2 = up_root(k0 * np.sqrt(complex(eps)) * np.sqrt(complex(mu)), q)
    rs = (mu * kz1 - kz2) / (mu * kz1 + kz2)
    rp = (eps * kz1 - kz2) / (eps * kz1 + kz2)
    return rs, rp, 1 + rs, kz2


def powers(native, s, ks, zs, q, direction=0):
    return native.smatrix_tr_value(np.ascontiguousarray(s), np.eye(2, dtype=complex), ks, zs, np.array([q]),
                                   MODES, 2, True, direction)


# ---- values --------------------------------------------------------------------------------

@pytest.mark.parametrize("q", QS, ids=["normal", "near", "oblique"])
@pytest.mark.parametrize("name", NAMES)
def test_interface_against_fresnel_and_maxwell(native, name, q):
    mat = MEDIA[name]
    ks, zs = ports(VACUUM, mat)
    s, _ = native.interface_coefficients(ks, zs, np.array(q), 2, False)
    # fresnel with the signed ks and the up-going kzs is the same interface.
    kzs = np.array([[up_root(k, q) for k in pair] for pair in ks])
    f, _ = native.fresnel(ks, kzs, zs)
    np.testing.assert_allclose(f, s, rtol=0, atol=1e-14)
    ref = reference_interface(vacuum_waves(q), plane_waves(*mat, q), q)
    np.testing.assert_allclose(np.abs(s[1, 0]), np.abs(ref[1, 0]), rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.linalg.svd(s[1, 0], compute_uv=False),
                               np.linalg.svd(ref[1, 0], compute_uv=False), rtol=0, atol=1e-14)
    if mat[2] == 0:
        rs, rp, ts, _ = textbook(mat, q)
        p = parity(s)
        np.testing.assert_allclose(p[1, 0], np.diag([rs, rp]), rtol=0, atol=1e-14)
        np.testing.assert_allclose(p[0, 0, 0], [ts, 0], rtol=0, atol=1e-14)
    # Flux is conserved across the plane, into the medium and out of it.
    reflectance = np.sum(np.abs(ref[1, 0]) ** 2, axis=0)
    for direction in (0, 1):
        tr = powers(native, s, ks, zs, q, direction)
        np.testing.assert_allclose(tr.sum(axis=0), 1.0, rtol=0, atol=1e-13)
        assert np.all(tr >= -1e-15)
        if direction == 0:
            np.testing.assert_allclose(tr[1], reflectance, rtol=0, atol=1e-14)


@pytest.mark.parametrize("name, q, figure", [
    ("double", (0.4, 0.1), 2.14e-4), ("double", (0.0, 0.0), 0.0), ("negative eps", (0.4, 0.1), 0.769),
    ("double lossy", (0.4, 0.1), 0.222),
])
def test_nearly_matched_and_issue_figures(native, name, q, figure):
    # The largest reflection singular value: 4665, 1e16, 1.30 and 4.50 with the
    # principal-root modes.
    ks, zs = ports(VACUUM, MEDIA[name])
    s, _ = native.interface_coefficients(ks, zs, np.array(q), 2, False)
    got = np.linalg.norm(s[1, 0], 2)
    assert abs(got - figure) <= 5e-3 * figure + 1e-15


@pytest.mark.parametrize("name", NAMES)
def test_slab_against_closed_form(native, name):
    mat = MEDIA[name]
    ks, zs = ports(VACUUM, mat, VACUUM)
    s, _ = native.layer_stack(ks, zs, np.array(QS), np.array([THICKNESS]), 2, False)
    for c, q in enumerate(QS):
        assert np.linalg.norm(full(s[c]), 2) <= 1 + 1e-12
        ref = reference_slab(mat, THICKNESS, q)
        np.testing.assert_allclose(np.abs(s[c]), np.abs(ref), rtol=0, atol=2e-13)
        if mat[2] == 0:
            # Airy, even in kz of the slab: r (1 - E^2) / (1 - r^2 E^2), (1 - r^2) E / (1 - r^2 E^2).
            rs, rp, _, kz = textbook(mat, q)
            e = np.exp(1j * kz * THICKNESS)
            r = np.array([rs, rp])
            p = parity(s[c])
            den = 1 - r * r * e * e
            np.testing.assert_allclose(np.diag(p[1, 0]), r * (1 - e * e) / den, rtol=0, atol=1e-13)
            np.testing.assert_allclose(np.diag(p[0, 0]), (1 - r * r) * e / den, rtol=0, atol=1e-13)
        tr = powers(native, s[c], ks[[0, 2]], zs[[0, 2]], q)
        np.testing.assert_allclose(tr, [np.sum(np.abs(ref[0, 0]) ** 2, axis=0), np.sum(np.abs(ref[1, 0]) ** 2, axis=0)],
                                   rtol=0, atol=1e-13)
        assert np.all(tr.sum(axis=0) <= 1 + 1e-13)


# ---- lossless ports and continuity ------------------------------------------------------------

LOSSLESS_DOUBLE = (-1.0, -1.0, 0.0)


@pytest.mark.parametrize("q", [(0.0, 0.0), (0.4, 0.1), (3.0, -1.2)])
def test_lossless_matched_double_negative(native, q):
    ks, zs = ports(VACUUM, LOSSLESS_DOUBLE)
    assert ks[1, 0] == -K0 and zs[1] == 1
    # A matched n = -1 half-space reflects nothing and keeps the helicity index.
    s, _ = native.interface_coefficients(ks, zs, np.array(q), 2, False)
    np.testing.assert_allclose(full(s), np.eye(4), rtol=0, atol=1e-14)
    for direction in (0, 1):
        np.testing.assert_allclose(powers(native, s, ks, zs, q, direction), [[1, 1], [0, 0]], rtol=0, atol=1e-14)
        # A matched slab given as its S-matrix, through the recorded powers.
        tr, _ = native.smatrix_tr(np.ascontiguousarray(s), np.eye(2, dtype=complex), ks, zs, np.array([q]), MODES,
                                  2, True, direction, False)
        np.testing.assert_allclose(tr, [[1, 1], [0, 0]], rtol=0, atol=1e-14)
    # The slab's phase runs backward, exp(-i kz0 d): the limit of absorbing slabs.
    kz0 = np.sqrt(K0 ** 2 - q[0] ** 2 - q[1] ** 2)
    slab = []
    for loss in (0.0, 1e-9):
        mat = (-1 + 1j * loss, -1 + 1j * loss, 0.0)
        ks3, zs3 = ports(VACUUM, mat, VACUUM)
        slab.append(native.layer_stack(ks3, zs3, np.array([q]), np.array([THICKNESS]), 2, False)[0][0])
    want = np.exp(-1j * kz0 * THICKNESS) * np.eye(2)
    np.testing.assert_allclose(slab[0][0, 0], want, rtol=0, atol=1e-14)
    np.testing.assert_allclose(slab[0][1, 0], 0, rtol=0, atol=1e-14)
    np.testing.assert_allclose(slab[1], slab[0], rtol=0, atol=1e-8)
    # A vacuum gap between two n = -1 ports.
    ks3, zs3 = ports(LOSSLESS_DOUBLE, VACUUM, LOSSLESS_DOUBLE)
    gap, _ = native.layer_stack(ks3, zs3, np.array([q]), np.array([THICKNESS]), 2, False)
    np.testing.assert_allclose(powers(native, gap[0], ks3[[0, 2]], zs3[[0, 2]], q), [[1, 1], [0, 0]], rtol=0,
                               atol=1e-14)


@pytest.mark.parametrize("q", [(0.4, 0.1), (1.5, 0.0), (3.0, -1.2)], ids=["near", "steep", "one evanescent"])
def test_lossless_chiral_kappa_above_n(native, q):
    # n = 1.5, kappa = 1.8: k_0 = -0.3 k0 propagates below |q| = 0.3 k0 with kz < 0.
    mat = (2.25, 1.0, 1.8)
    ks, zs = ports(VACUUM, mat)
    s, _ = native.interface_coefficients(ks, zs, np.array(q), 2, False)
    kzs = np.array([[up_root(k, q) for k in pair] for pair in ks])
    np.testing.assert_allclose(native.fresnel(ks, kzs, zs)[0], s, rtol=0, atol=1e-14)
    ref = reference_interface(vacuum_waves(q), plane_waves(*mat, q), q)
    np.testing.assert_allclose(np.abs(s[1, 0]), np.abs(ref[1, 0]), rtol=0, atol=1e-14)
    for direction in (0, 1):
        if direction == 1 and np.hypot(*q) > 0.3 * K0:
            continue  # helicity 0 is evanescent in the medium: it brings no flux
        tr = powers(native, s, ks, zs, q, direction)
        np.testing.assert_allclose(tr.sum(axis=0), 1.0, rtol=0, atol=1e-13)
        assert np.all(tr >= -1e-14)
    ks3, zs3 = ports(VACUUM, mat, VACUUM)
    slab, _ = native.layer_stack(ks3, zs3, np.array([q]), np.array([THICKNESS]), 2, False)
    np.testing.assert_allclose(np.abs(slab[0]), np.abs(reference_slab(mat, THICKNESS, q)), rtol=0, atol=2e-13)
    assert np.linalg.norm(full(slab[0]), 2) <= 1 + 1e-12
    if np.hypot(*q) < 0.3 * K0:
        # Lossless: the slab's S-matrix between vacuum waves is unitary.
        np.testing.assert_allclose(full(slab[0]).conj().T @ full(slab[0]), np.eye(4), rtol=0, atol=1e-13)


def crossing(side, delta=1e-9):
    """Media on either side of a line where Re k_p changes sign (Im k_p > 0)."""
    a, b, t = 1.2, 0.9, 0.3
    if side == "arg":
        return [(a * np.exp(1j * (np.pi / 2 + t)), b * np.exp(1j * (np.pi / 2 - t + s * delta)), 0.0) for s in (-1, 1)]
    if side == "arg chiral":
        return [(a * np.exp(1j * (np.pi / 2 + t)), b * np.exp(1j * (np.pi / 2 - t + s * delta)), 0.15) for s in (-1, 1)]
    n = np.sqrt(2.25 + 0.2j)
    return [(2.25 + 0.2j, 1.0, n.real + s * delta) for s in (-1, 1)]


@pytest.mark.parametrize("side", ["arg", "arg chiral", "kappa"])
def test_continuous_where_re_k_changes_sign(native, side):
    below, above = crossing(side)
    k_below, k_above = medium(*below)[0], medium(*above)[0]
    # The line arg eps + arg mu = pi: Re n changes sign there; kappa = Re n: Re k_0 does.
    flips = {"arg": [0, 1], "arg chiral": [], "kappa": [0]}[side]
    assert [p for p in (0, 1) if k_below[p].real * k_above[p].real < 0] == flips
    q = np.array(QS[1:])
    for mats in ([VACUUM], [VACUUM, VACUUM]):
        got = []
        for mat in (below, above):
            ks, zs = ports(mats[0], mat, *mats[1:])
            got.append(native.layer_stack(ks, zs, q, np.full(len(ks) - 2, THICKNESS), 2, False)[0])
        dc.assert_close(got[0], got[1], rtol=1e-7)


# ---- derivatives ----------------------------------------------------------------------------
# An absorbing host: a real k has its kz on the branch cut of the up-going
# root, which a complex step of k would cross.
HOST = (1.44 + 0.1j, 1.0, 0.0)

@pytest.mark.parametrize("name", NAMES)
def test_interface_and_stack_derivatives(native, name):
    rng = np.random.default_rng(NAMES.index(name))
    q = np.array([0.4, 0.1])
    ks, zs = ports(HOST, MEDIA[name])
    _, ctx = native.interface_coefficients(ks, zs, q, 2, False)
    f = lambda xs: native.interface_coefficients(xs[0], xs[1], xs[2], 2, False)[0]
    dc.check_record(f, [ks, zs, q], ctx.pushforward, ctx.pullback, rng, rtol=1e-7, adjoint_rtol=1e-12)
    ks3, zs3 = ports(HOST, MEDIA[name], HOST)
    q3, th = np.array(QS[1:]), np.array([THICKNESS])
    _, ctx = native.layer_stack(ks3, zs3, q3, th, 2, False)
    g = lambda xs: native.layer_stack(xs[0], xs[1], xs[2], xs[3], 2, False)[0]
    dc.check_record(g, [ks3, zs3, q3, th], ctx.pushforward, ctx.pullback, rng, rtol=1e-7, adjoint_rtol=1e-12)


@pytest.mark.parametrize("name", NAMES)
def test_power_derivatives_with_such_a_port(native, name):
    rng = np.random.default_rng(100 + NAMES.index(name))
    q = np.array([[0.4, 0.1]])
    ks, zs = ports(HOST, MEDIA[name])
    s = np.ascontiguousarray(native.interface_coefficients(ks, zs, q[0], 2, False)[0])
    inc = np.array([[1.0, 0.3 - 0.2j], [0.5j, 1.0]])
    for direction in (0, 1):
        _, ctx = native.smatrix_tr(s, inc, ks, zs, q, MODES, 2, True, direction, False)
        f = lambda xs: native.smatrix_tr_value(np.ascontiguousarray(xs[0]), xs[1], xs[2], xs[3], xs[4], MODES, 2,
                                               True, direction)
        dc.check_record(f, [s, inc, ks, zs, q], ctx.pushforward, ctx.pullback, rng, rtol=1e-7, adjoint_rtol=1e-12)
