"""Cylindrical waves in a lossless host whose wavenumber has Re k < 0 (a
double-negative medium, one helicity of a chiral medium with kappa > n) are
the limit Im k -> +0, as `mie_cyl` and `cylinder` take it: the radial
wavenumber is the root of k^2 - kz^2 on the side of k (k_rho < 0 for a
propagating wave), whatever the sign of the zero imaginary part.

References, none of them the module's own output: the same call with a loss
of 1e-12 in the host; energy conservation (T + R = 1, a unitary S) of a
lossless grating; the regular cylindrical wave of the documented conventions
built from SciPy's Bessel functions, summed from the spherical waves that
`cw_to_sw` gives for it."""

import numpy as np
import pytest

from limit_rows import HERE, HEX, PTS, SPH, THERE, L, M, P, cylindrical_modes, flat
from test_negative_index_waves import cylindrical_wave, plane_field, spherical_wave

K0 = 2.0
# (epsilon, mu, kappa) of the hosts: k = K0 (n -+ kappa) with Re k < 0 in both
# helicities of the first, in helicity 0 of the second (-0.6 and 4.6)
HOSTS = {"double negative": (-1.2, -1.3, 0.0), "kappa above n": (1.0, 1.0, 1.3)}
LOSS = 1e-12
KZ = (0.3, -0.45)  # propagating in every helicity of both hosts
CYL, CYL2 = cylindrical_modes(KZ)
DKS = np.array([0.3 + 0.1j, -0.2 + 0.05j])
DPOS = np.array([[0.1, 0.2, -0.1]]), np.array([[-0.2, 0.1, 0.3]])


class Host:
    """A host with the imaginary part z added to epsilon and mu (z = +-0.0:
    lossless, that zero kept in epsilon, mu and the wavenumbers)."""

    def __init__(self, native, name, z):
        eps, mu, kappa = HOSTS[name]
        self.eps, self.mu, self.kappa = complex(eps, z), complex(mu, z), complex(kappa, 0.0)
        ks = K0 * np.asarray(native.refractive_indices(self.eps, self.mu, self.kappa), complex)
        self.ks = np.array([complex(k.real, z) if z == 0 else k for k in ks])
        self.helicity = kappa != 0

    def cylinders(self, native, kz, mmax=3):
        """Two cylinders' T-matrices in this host (the second one chiral)."""
        return [native.cylinder(np.asarray(kz, float), mmax, K0, np.array([r]), np.array([e, self.eps]),
                                np.array([1.0, self.mu]), np.array([kap, self.kappa]))[0]
                for r, e, kap in [(0.4, 2.25 + 0j, 0j), (0.3, 3.0 + 0j, 0.1 + 0j)]]


def cluster(native, h, derivatives=False):
    rows = [(j, kz, m, p) for j in range(2) for kz in (0.3,) for m in range(-3, 4) for p in (1, 0)]
    t = h.cylinders(native, [0.3])
    x, ctx = native.cylindrical_particle_cluster(t, rows, [(0, 0, 0), (1.1, 0.4, 0.2)], tuple(h.ks), True)
    if not derivatives:
        return x
    return [ctx.pushforward([0.1 * b for b in t], np.array([[0.1, 0.2, 0.0], [-0.2, 0.1, 0.3]]), DKS),
            ctx.pullback(np.conj(x))]


def vcw_args(h):
    """Fixed arguments of the wave ufuncs: x_rho from the limit root."""
    k = h.ks[0].real
    kz = np.array(KZ)[:, None]
    return kz, np.arange(-3, 4), np.sign(k) * np.sqrt(k * k - kz * kz) * 0.7, 0.3, -0.2, h.ks[0]


ROWS = [
    ("cylindrical_expansion", lambda n, h: [n.cylindrical_expansion(CYL, CYL2, HERE, HERE + THERE, h.ks, s)[0]
                                            for s in (True, False)]),
    ("cylindrical_expansion pushforward", lambda n, h: [
        n.cylindrical_expansion(CYL, CYL2, HERE, HERE + THERE, h.ks, s)[1].pushforward(
            DPOS[0], np.vstack([DPOS[1], DPOS[1]]), DKS) for s in (True, False)]),
    ("cylindrical_expansion pullback_axial", lambda n, h: [
        (lambda v, c: c.pullback_axial(np.conj(v)))(*n.cylindrical_expansion(CYL, CYL2, HERE, HERE + THERE, h.ks, s))
        for s in (True, False)]),
    ("cylindrical_cartesian_translation_jet", lambda n, h: [
        n.cylindrical_cartesian_translation_jet(c[1:], (c[1], c[2] + 1, c[3]), h.ks[c[3]], (0.3, -0.2, 0.4), s)
        for c in CYL for s in (True, False)]),
    ("cylindrical_field", lambda n, h: [n.cylindrical_field(CYL, HERE, np.linspace(-1, 1, len(CYL)) + 0.5j, PTS,
                                                            h.ks, hel, s)[0]
                                        for hel in (True, False)[:2 - h.helicity] for s in (True, False)]),
    ("cylindrical_field pushforward", lambda n, h: [
        n.cylindrical_field(CYL, HERE, np.linspace(-1, 1, len(CYL)) + 0.5j, PTS, h.ks, True, s)[1].pushforward(
            np.linspace(0.2, 0.5, len(CYL)) + 0j, 0.1 * PTS[::-1], DPOS[0], DKS) for s in (True, False)]),
    ("cylindrical_field pullback_axial", lambda n, h: [
        (lambda v, c: c.pullback_axial(np.conj(v)))(*n.cylindrical_field(
            CYL, HERE, np.linspace(-1, 1, len(CYL)) + 0.5j, PTS, h.ks, True, s)) for s in (True, False)]),
    ("cylindrical_field_operator", lambda n, h: [n.cylindrical_field_operator(CYL, HERE, PTS, h.ks, True, s)[0]
                                                 for s in (True, False)]),
    ("cw_to_sw", lambda n, h: [n.cw_to_sw(SPH, CYL, HERE, pos, h.ks, hel)[0]
                               for hel in (True, False)[:2 - h.helicity] for pos in (HERE, THERE)]),
    ("cw_to_sw pushforward", lambda n, h: n.cw_to_sw(SPH, CYL, HERE, THERE, h.ks, True)[1].pushforward(*DPOS, DKS)),
    ("periodic_to_cw", lambda n, h: [n.periodic_to_cw(CYL, SPH, HERE, pos, h.ks, 2.0, hel)[0]
                                     for hel in (True, False)[:2 - h.helicity] for pos in (HERE, THERE)]),
    ("periodic_to_cw pushforward", lambda n, h: n.periodic_to_cw(CYL, SPH, HERE, THERE, h.ks, 2.0, True)[1]
     .pushforward(*DPOS, DKS, np.linspace(-0.3, 0.3, len(CYL)), 0.1)),
    ("cylindrical_channels", lambda n, h: [n.cylindrical_channels(CYL, THERE, h.ks, [[0.3, 0.1], [-0.45, -0.2]],
                                                                  [0, 1], 1.3, hel, False)[0]
                                           for hel in (True, False)[:2 - h.helicity]]),
    ("cylindrical_channels pushforward pullback", lambda n, h: (lambda v, c: [
        c.pushforward(DPOS[1], DKS, np.zeros((2, 2)), 0.1), c.pullback(np.conj(v))])(*n.cylindrical_channels(
            CYL, THERE, h.ks, [[0.3, 0.1], [-0.45, -0.2]], [0, 1], 1.3, True, True))),
    ("cylindrical_lattice_expansion", lambda n, h: [n.cylindrical_lattice_expansion(CYL, CYL, HERE, THERE, h.ks,
                                                                                    kp, a, 0)[0]
                                                    for kp, a in (([0.4], [[1.1]]), ([0.4, 0.1], HEX))]),
    ("cylindrical_lattice_expansion pullback_axial", lambda n, h: (lambda v, c: c.pullback_axial(np.conj(v)))(
        *n.cylindrical_lattice_expansion(CYL, CYL, HERE, THERE, h.ks, [0.4], [[1.1]], 0))),
    ("cw_to_sw pullback", lambda n, h: (lambda v, c: c.pullback(np.conj(v)))(
        *n.cw_to_sw(SPH, CYL, HERE, THERE, h.ks, True))),
    ("mie_cyl", lambda n, h: [n.mie_cyl(kz, m, K0, np.array([0.5, 1.0]), np.array([4.0, 2.0, h.eps]),
                                        np.array([1.0, 1.0, h.mu]), np.array([0, 0.1, h.kappa]))[0]
                              for kz in KZ for m in (0, 1, -2)]),
    ("cylinder", lambda n, h: h.cylinders(n, KZ)),
    ("cylindrical_particle_cluster", cluster),
    ("cylindrical_particle_cluster pushforward pullback", lambda n, h: cluster(n, h, True)),
    ("vcw_N vcw_A", lambda n, h: [n.vcw_N(*vcw_args(h)), n.vcw_rN(*vcw_args(h))]
     + [f(*vcw_args(h), p) for f in (n.vcw_A, n.vcw_rA) for p in (0, 1)]),
    ("cw_to_sw_h cw_to_sw_p", lambda n, h: [f(L, M, P[:, :, None], np.array(KZ)[:, None, None, None], M,
                                              P[:, None, None], h.ks[0]) for f in (n.cw_to_sw_h, n.cw_to_sw_p)]),
    ("sw_periodic_to_cw_h sw_periodic_to_cw_p", lambda n, h: [
        f(np.array(KZ)[:, None, None, None], M, P[:, None, None], L, M, P[:, :, None], h.ks[0], 2.0)
        for f in (n.sw_periodic_to_cw_h, n.sw_periodic_to_cw_p)]),
]


@pytest.mark.parametrize("host", list(HOSTS))
@pytest.mark.parametrize("name,f", ROWS, ids=[r[0] for r in ROWS])
def test_lossless_host_is_the_absorbing_limit(native, name, f, host):
    near = flat(f(native, Host(native, host, LOSS)))
    scale = float(np.max(np.abs(near)))
    assert scale > 0 and np.all(np.isfinite(near))
    for z in (0.0, -0.0):
        at = flat(f(native, Host(native, host, z)))
        err = float(np.max(np.abs(at - near)))
        assert err <= 1e-7 * scale, f"{name} at Im {z}: {err:.3e} against {scale:.3e}"


def limit_root(k, q):
    """The root of k^2 - q^2 with Im >= 0 and, where it is real, the sign of Re k."""
    r = np.sqrt(complex(k * k - q * q))
    return -r if (r.imag < 0 or (r.imag == 0 and r.real * k.real < 0)) else r


CYL_PTS = np.array([[0.2, 0.25, 0.3], [-0.3, -0.15, -0.2]])


@pytest.mark.parametrize("host", list(HOSTS))
def test_cw_to_sw_rebuilds_the_cylindrical_wave_off_the_axis(native, host):
    """The regular spherical waves (degrees to 14) about (0.3, -0.2, 0.5) with
    the coefficients of `cw_to_sw` sum to the regular cylindrical wave of the
    limit root about the origin."""
    h = Host(native, host, 0.0)
    origin = np.array([0.3, -0.2, 0.5])
    pts = origin + np.array([[0.2, -0.12, 0.15], [-0.08, 0.2, -0.17]])
    sph = [(0, l, m, p) for l in range(1, 15) for m in range(-l, l + 1) for p in (1, 0)]
    kz = 0.3
    cyl = [(0, kz, m, p) for m in (0, 1, 2) for p in (0, 1)]
    vals, _ = native.cw_to_sw(sph, cyl, [tuple(origin)], HERE, h.ks, True)
    for j, (_, _, m, p) in enumerate(cyl):
        k = h.ks[p]
        want = cylindrical_wave(kz, m, k, limit_root(k, kz), pts, p, False)
        got = sum(vals[i, j] * spherical_wave(l, mm, k, pts - origin, pp, False)
                  for i, (_, l, mm, pp) in enumerate(sph) if pp == p)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(want).max())


@pytest.mark.parametrize("host", list(HOSTS))
def test_channels_rebuild_the_medium_wave(native, host):
    """c0 of a lossless cylinder array (normal y): the regular cylindrical
    waves of the limit k_rho rebuild the medium's helicity wave of normal
    component +-ky', ky' < 0 where it is real (energy up, phase down)."""
    h = Host(native, host, 0.0)
    kz = 0.25
    q = np.array([[kz, 0.15], [kz, -2.7], [kz, 0.15], [kz, -2.7]])  # propagating, evanescent
    pols = [0, 0, 1, 1]
    for p in (0, 1):
        k = h.ks[p]
        modes = [(0, kz, m, p) for m in range(-16, 17)]
        vals, _ = native.cylindrical_channels(modes, [[0, 0, 0]], h.ks, q, pols, 1.1, True, False)
        for c in np.nonzero(np.array(pols) == p)[0]:
            ky = limit_root(k, np.hypot(kz, q[c, 1]))
            for b, sign in ((0, 1), (1, -1)):
                v = np.array([q[c, 1], sign * ky, kz])
                got = sum(vals[0, b, i, c] * cylindrical_wave(kz, m, k, limit_root(k, kz), CYL_PTS, p, False)
                          for i, (_, _, m, _) in enumerate(modes))
                want = plane_field([1.0], [v], k, p, CYL_PTS)
                np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("kz", [0.0, 0.3])
def test_lossless_grating_conserves_energy(native, kz):
    """Glass cylinders (radius 0.35, period 1.3, mmax 8) in a lossless eps =
    mu = -1.2 host, one propagating order: T + R = 1 and S unitary."""
    k0, period, kpar, mmax = 3.0, 1.3, 0.4, 8
    eps = -1.2 + 0j
    k = k0 * native.refractive_indices(eps, eps, 0j)[0]
    t, _ = native.cylinder(np.array([kz]), mmax, k0, np.array([0.35]), np.array([2.25, eps]),
                           np.array([1.0, eps]), np.zeros(2, complex))
    modes = [(0, kz, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    lat, _ = native.cylindrical_lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k, k], [kpar],
                                                  [[period]], 0)
    response = np.linalg.solve(np.eye(len(modes)) - t @ lat, t)
    q = np.array([[kz, kpar], [kz, kpar]])
    ch, _ = native.cylindrical_channels(modes, [[0, 0, 0]], [k, k], q, [0, 1], period, True, False)
    s, _ = native.smatrix_from_array(response, ch)
    ks = np.array([[k, k], [k, k]])
    for direction in (0, 1):
        p = native.smatrix_tr_value(s, np.eye(2, dtype=complex), ks, [1.0, 1.0], q[:1], [(0, 0), (0, 1)], 1, True,
                                    direction)
        np.testing.assert_allclose(p.sum(axis=0), 1.0, rtol=0, atol=1e-9)
        assert p[1].min() > 1e-3  # the grating reflects
    sv = np.linalg.svd(s.transpose(0, 2, 1, 3).reshape(4, 4), compute_uv=False)
    assert sv.max() <= 1 + 1e-9
