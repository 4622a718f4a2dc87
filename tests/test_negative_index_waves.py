"""Plane-wave channels, chirality densities and plane waves in passive media
whose helicity wavenumber has Re k < 0 (double-negative media, chiral media
with kappa > Re n), with positive-index controls. The wave of helicity p of
such a medium is the curl eigenvector i k x e = (2p - 1) k e of the signed
k = k0 (n -+ kappa), n = sqrt(eps) sqrt(mu), and its outgoing spherical waves
are h_l(k r) of that k, as for `mie` and `sphere`.

References, none of them the module's own output: the vector spherical and
cylindrical waves of the documented conventions built from SciPy's Bessel
functions and spherical harmonics (spherical Hankel functions in closed form,
so that j and y do not cancel at complex arguments); lattices of outgoing
waves summed directly in absorbing media; the zero-order transmission
1 - 2 pi S(0) / (k^2 A) of a sparse monolayer with S(0) from `mie`'s
coefficients; Gauss-Legendre means of the explicit densities; the limit from
the absorbing side at a lossless medium; central differences and the adjoint
identity (derivcheck)."""
from math import factorial

import numpy as np
import pytest
import scipy.special as sc

import derivcheck as dc
from test_negative_index_stacks import MEDIA  # the passive media with some Re k_p < 0, then controls

# absorbing enough (Im k >= 0.9 at k0 = 3) for direct lattice sums
LOSSY = {"double": (-1 + 0.3j, -1 + 0.3j, 0.0), "kappa above n": (2.25 + 1.5j, 1.0, 1.8)}


def wavenumbers(k0, eps, mu, kappa):
    n = np.sqrt(complex(eps)) * np.sqrt(complex(mu))
    return k0 * np.array([n - kappa, n + kappa])


def helicity_vector(v, k, p):
    """(N + (2p - 1) M) / sqrt 2, N = -theta_hat and M = -i phi_hat of the
    direction v / k of the signed k (the azimuth from the principal
    sqrt(vx^2 + vy^2)); checked to be the curl eigenvector of (2p - 1) k."""
    v = np.asarray(v, complex)
    rho = np.sqrt(v[0] ** 2 + v[1] ** 2)
    c, s = (v[0] / rho, v[1] / rho) if rho != 0 else (1.0, 0.0)
    ct, st = v[2] / k, rho / k
    e = (-np.array([ct * c, ct * s, -st]) + (2 * p - 1) * -1j * np.array([-s, c, 0])) / np.sqrt(2)
    np.testing.assert_allclose(1j * np.cross(v, e), (2 * p - 1) * k * e, rtol=0,
                               atol=1e-13 * np.abs(v).max() * np.abs(e).max())
    return e


def upper(z):
    return -z if z.imag < 0 or (z.imag == 0 and z.real < 0) else z


def hankel1(l, z):
    """h_l^(1)(z) = (-i)^(l+1) e^(iz) / z sum_k i^k (l + k)! / (k! (l - k)! (2z)^k)."""
    s = sum(1j ** k * factorial(l + k) / (factorial(k) * factorial(l - k)) / (2 * z) ** k for k in range(l + 1))
    return (-1j) ** (l + 1) * np.exp(1j * z) / z * s


def spherical_wave(l, m, k, pts, p, singular):
    """A_lm(pol p) of wavenumber k at the points (n, 3), Cartesian components
    (n, 3): M = z_l(kr) X_lm, N = curl M / k, conventions.md."""
    x, y, z = np.asarray(pts, float).T
    r = np.sqrt(x * x + y * y + z * z)
    th, ph = np.arccos(z / r), np.arctan2(y, x)
    kr = k * r
    if singular:
        f = hankel1(l, kr)
        df = hankel1(l - 1, kr) - (l + 1) / kr * f
    else:
        f, df = sc.spherical_jn(l, kr), sc.spherical_jn(l, kr, True)
    w = np.sqrt(l * (l + 1))
    Y = sc.sph_harm_y(l, m, th, ph)
    Y1 = sc.sph_harm_y(l, m + 1, th, ph) if m < l else 0
    dY = m / np.tan(th) * Y + np.sqrt((l - m) * (l + m + 1)) * np.exp(-1j * ph) * Y1
    pi_, tau = m * Y / np.sin(th) / w, dY / w
    zero = 0 * Y
    M = f * np.array([zero, -pi_, -1j * tau])
    N = np.array([1j * w * f / kr * Y, zero, zero]) + (f + kr * df) / kr * np.array([zero, 1j * tau, -pi_])
    A = (N + (2 * p - 1) * M) / np.sqrt(2)
    st, ct, sp, cp = np.sin(th), np.cos(th), np.sin(ph), np.cos(ph)
    return np.stack([st * cp * A[0] + ct * cp * A[1] - sp * A[2], st * sp * A[0] + ct * sp * A[1] + cp * A[2],
                     ct * A[0] - st * A[1]], -1)


def cylindrical_wave(kz, m, k, krho, pts, p, singular):
    """A_m(kz, pol p) at the points: M = curl(z Z_m E) / k_rho, N = curl M / k."""
    x, y, z = np.asarray(pts, float).T
    rho, phi = np.hypot(x, y), np.arctan2(y, x)
    xr = krho * rho
    Z, dZ = (sc.hankel1(m, xr), sc.h1vp(m, xr)) if singular else (sc.jv(m, xr), sc.jvp(m, xr))
    E = np.exp(1j * (kz * z + m * phi))
    M = np.array([1j * m * Z / xr, -dZ, 0 * Z]) * E
    N = np.array([1j * kz * dZ, -kz * m * Z / xr, krho * Z]) / k * E
    A = (N + (2 * p - 1) * M) / np.sqrt(2)
    c, s = np.cos(phi), np.sin(phi)
    return np.stack([c * A[0] - s * A[1], s * A[0] + c * A[1], A[2]], -1)


def plane_field(coefficients, vectors, k, p, pts):
    """sum_c a_c e_p(v_c) exp(i v_c . r) at the points."""
    out = np.zeros((len(pts), 3), complex)
    for a, v in zip(coefficients, vectors):
        out += a * helicity_vector(v, k, p)[None, :] * np.exp(1j * pts @ v)[:, None]
    return out


def sphere_normal(k, q):
    # the decaying root; the Re k < 0 rows here all absorb
    return upper(np.sqrt(k * k - q @ q))


SPH_MODES = [(0, l, m, p) for l in range(1, 15) for m in range(-l, l + 1) for p in (1, 0)]
SPH_PTS = np.array([[0.2, -0.12, 0.15], [-0.08, 0.2, -0.17]])
Q = np.array([[0.4, -0.3], [2.5, 1.0]])  # propagating, evanescent


@pytest.mark.parametrize("name", MEDIA)
def test_sphere_expansion_rebuilds_the_medium_wave(native, name):
    """c0: the regular spherical waves of the signed k with the expansion
    coefficients give the medium's helicity wave e exp(i v.r), up and down."""
    ks = wavenumbers(1.0, *MEDIA[name])
    q = np.concatenate([Q, Q])
    pols = [0, 0, 1, 1]
    vals, _ = native.spherical_channels(SPH_MODES, [[0, 0, 0]], ks, q, pols, 1.7, True, False)
    for c, p in enumerate(pols):
        k = ks[p]
        kz = sphere_normal(k, q[c])
        for b, sign in ((0, 1), (1, -1)):
            v = np.array([*q[c], sign * kz])
            got = sum(vals[0, b, i, c] * spherical_wave(l, m, k, SPH_PTS, p, False)
                      for i, (_, l, m, pm) in enumerate(SPH_MODES) if pm == p)
            want = plane_field([1.0], [v], k, p, SPH_PTS)
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


CYL_PTS = np.array([[0.2, 0.25, 0.3], [-0.3, -0.15, -0.2]])


@pytest.mark.parametrize("name", MEDIA)
def test_cylinder_expansion_rebuilds_the_medium_wave(native, name):
    """c0 of a cylinder array (normal y): the regular cylindrical waves of the
    signed k and k_rho with Im >= 0 rebuild the medium's helicity wave."""
    ks = wavenumbers(1.0, *MEDIA[name])
    kz = 0.45
    q = np.array([[kz, 0.35], [kz, -2.4], [kz, 0.35], [kz, -2.4]])
    pols = [0, 0, 1, 1]
    for p in (0, 1):
        k = ks[p]
        krho = np.sqrt(k * k - kz * kz)
        krho = -krho if krho.imag < 0 else krho
        modes = [(0, kz, m, p) for m in range(-16, 17)]
        vals, _ = native.cylindrical_channels(modes, [[0, 0, 0]], ks, q, pols, 1.1, True, False)
        for c in np.nonzero(np.array(pols) == p)[0]:
            ky = upper(np.sqrt(k * k - kz * kz - q[c, 1] ** 2))
            for b, sign in ((0, 1), (1, -1)):
                v = np.array([q[c, 1], sign * ky, kz])
                got = sum(vals[0, b, i, c] * cylindrical_wave(kz, m, k, krho, CYL_PTS, p, False)
                          for i, (_, _, m, _) in enumerate(modes))
                want = plane_field([1.0], [v], k, p, CYL_PTS)
                np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


def lattice_orders(kpar, b, n):
    g = np.arange(-n, n + 1)
    return kpar + np.stack(np.meshgrid(g, g, indexing="ij"), -1).reshape(-1, 2) * b


@pytest.mark.parametrize("name,p", [(name, p) for name in LOSSY for p in (0, 1)])
def test_sphere_radiation_against_direct_lattice_sum(native, name, p):
    """c1: the field of a square lattice of outgoing waves h_l(k r) with the
    Bloch phase, summed over the sites out to |R| = 40 (e^(-36)), equals the
    plane waves of the channels above and below the lattice."""
    k0, a, kpar = 3.0, 1.2, np.array([0.4, -0.25])
    ks = wavenumbers(k0, *LOSSY[name])
    k = ks[p]
    q = lattice_orders(kpar, 2 * np.pi / a, 9)
    modes = [(0, l, m, pm) for l in (1, 2) for m in range(-l, l + 1) for pm in (1, 0)]
    vals, _ = native.spherical_channels(modes, [[0, 0, 0]], ks, q, [p] * len(q), a * a, True, False)
    n = np.arange(-34, 35)
    sites = a * np.stack(np.meshgrid(n, n, [0], indexing="ij"), -1).reshape(-1, 3)
    sites = sites[np.linalg.norm(sites, axis=1) <= 40]
    bloch = np.exp(1j * sites[:, :2] @ kpar)
    kz = np.array([sphere_normal(k, g) for g in q])
    for at, b, sign in ((np.array([0.2, 0.3, 0.8]), 0, 1), (np.array([-0.3, 0.1, -0.9]), 1, -1)):
        vectors = np.column_stack([q, sign * kz])
        for i, (_, l, m, pm) in enumerate(modes):
            if pm != p:
                assert not np.any(vals[:, :, i])
                continue
            direct = (bloch[:, None] * spherical_wave(l, m, k, at - sites, p, True)).sum(0)
            got = plane_field(vals[1, b, i], vectors, k, p, at[None, :])[0]
            np.testing.assert_allclose(got, direct, rtol=0, atol=1e-13 * np.abs(direct).max())


@pytest.mark.parametrize("name,p", [(name, p) for name in LOSSY for p in (0, 1)])
def test_cylinder_radiation_against_direct_lattice_sum(native, name, p):
    """c1 of a cylinder array: the lattice along x of outgoing waves
    H_m(k_rho rho), Im k_rho >= 0, summed directly, against the channels."""
    k0, d, kx, kz = 3.0, 1.1, 0.35, 0.6
    ks = wavenumbers(k0, *LOSSY[name])
    k = ks[p]
    krho = np.sqrt(k * k - kz * kz)
    krho = -krho if krho.imag < 0 else krho
    q = np.column_stack([np.full(29, kz), kx + 2 * np.pi / d * np.arange(-14, 15)])
    modes = [(0, kz, m, p) for m in range(-2, 3)]
    vals, _ = native.cylindrical_channels(modes, [[0, 0, 0]], ks, q, [p] * len(q), d, True, False)
    xs = d * np.arange(-int(40 / krho.imag / d) - 1, int(40 / krho.imag / d) + 2)
    sites = np.column_stack([xs, 0 * xs, 0 * xs])
    ky = np.array([upper(np.sqrt(k * k - kz * kz - g * g)) for g in q[:, 1]])
    for at, b, sign in ((np.array([0.2, 0.55, 0.3]), 0, 1), (np.array([-0.3, -0.6, -0.2]), 1, -1)):
        vectors = np.column_stack([q[:, 1], sign * ky, q[:, 0]])
        for i, (_, _, m, _) in enumerate(modes):
            direct = (np.exp(1j * kx * xs)[:, None] * cylindrical_wave(kz, m, k, krho, at - sites, p, True)).sum(0)
            got = plane_field(vals[1, b, i], vectors, k, p, at[None, :])[0]
            np.testing.assert_allclose(got, direct, rtol=0, atol=1e-12 * np.abs(direct).max())


@pytest.mark.parametrize("name", ["double", "negative eps", "double lossy", "magnetic"])
def test_sparse_array_transmits_the_forward_amplitude_of_one_sphere(native, name):
    """A sphere per square cell with the single-sphere response in a host of
    Re k < 0: the zero-order transmission at normal incidence is
    1 - 2 pi S(0) / (k^2 A), S(0) = sum (2l + 1)(a_l + b_l) / 2 from `mie` in
    that host, for both helicities and both directions (a passive host)."""
    eps_h, mu_h, _ = MEDIA[name]
    k0, radius, lmax, a = 2.0, 0.4, 8, 3.0
    k = wavenumbers(k0, eps_h, mu_h, 0.0)[0]
    eps, mu, kappa = np.array([4 + 0.3j, eps_h]), np.array([1.0, mu_h], complex), np.zeros(2, complex)
    s0 = 0
    for l in range(1, lmax + 1):
        b, _ = native.mie(l, np.array([k0 * radius]), eps, mu, kappa)
        s0 += (2 * l + 1) / 2 * (-2 * b[0, 0])
    t, _ = native.sphere(lmax, k0, np.array([radius]), eps, mu, kappa)
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    ch, _ = native.spherical_channels(modes, [[0, 0, 0]], [k, k], [[0.0, 0.0]] * 2, [0, 1], a * a, True, False)
    s, _ = native.smatrix_from_array(t, ch)
    want = -2 * np.pi * s0 / (k * k * a * a)
    for block in (s[0, 0], s[1, 1]):
        np.testing.assert_allclose(block - np.eye(2), want * np.eye(2), rtol=0, atol=1e-13 * abs(want))


LOSSLESS = {"double": (-1.0 + 0j, -1.0 + 0j, 0.0), "kappa above n": (2.25 + 0j, 1.0, 1.8)}


@pytest.mark.parametrize("name", LOSSLESS)
def test_lossless_sphere_channels_are_the_absorbing_limit(native, name):
    """At a lossless medium of Re k < 0 the up-going wave of a propagating
    channel carries its energy up with its phase down (kz < 0): the channel
    matrix and its derivatives are those of k + 1e-300 i."""
    ks = wavenumbers(1.3, *LOSSLESS[name])
    modes = SPH_MODES[:30]
    q = np.array([[0.2, -0.1], [0.3, 0.1], [1.5, 2.0], [0.2, -0.1], [3.0, 0.5]])
    pols = [0, 0, 0, 1, 1]
    args = ([[0.1, -0.2, 0.3]], q, pols, 2.0, True, False)
    at, ctx = native.spherical_channels(modes, args[0], ks, *args[1:])
    near, nctx = native.spherical_channels(modes, args[0], ks + 1e-300j, *args[1:])
    np.testing.assert_allclose(at, near, rtol=0, atol=1e-13 * np.abs(at).max())
    w = np.ones(at.shape, complex)
    for g, h in zip(ctx.pullback(w), nctx.pullback(w)):
        np.testing.assert_allclose(g, h, rtol=0, atol=1e-13 * np.abs(h).max())


def test_channels_are_continuous_where_the_principal_index_jumps(native):
    """Across arg eps + arg mu = pi the principal root of eps mu jumps from one
    side of the cut to the other; the signed n = sqrt(eps) sqrt(mu) and the
    channels built from it do not."""
    eps, r = -1.5 + 0.1j, 1.2
    alpha = np.pi - np.angle(eps)
    out = []
    for d in (-1e-9, 1e-9):
        mu = r * np.exp(1j * (alpha + d))
        ks = wavenumbers(1.1, eps, mu, 0.0)
        out.append(native.spherical_channels(SPH_MODES[:16], [[0, 0, 0]], ks, Q, [0, 1], 1.5, True, False)[0])
    assert np.abs(out[0] - out[1]).max() < 1e-7 * np.abs(out[0]).max()


def gauss_mean(f, z0, z1, n=60):
    x, w = np.polynomial.legendre.leggauss(n)
    z = 0.5 * (z1 - z0) * x + 0.5 * (z1 + z0)
    return 0.5 * np.sum(w * f(z))


@pytest.mark.parametrize("name", MEDIA)
def test_chirality_density_of_the_medium_wave(native, name):
    """chirality_density's closed form is the interval mean of 2|a e_up
    exp(i kz z) + b e_down exp(-i kz z)|^2 for the positive-helicity wave of
    the signed k, e_up and e_down built explicitly (|e|^2 and the overlap do
    not change with the sign of k)."""
    z0, z1 = 0.2, 1.1
    for k in wavenumbers(1.3, *MEDIA[name]):
        for qx in (0.4, 1.7):
            kz = upper(np.sqrt(k * k - qx * qx))
            vals, _ = native.chirality_density(np.array([k]), np.array([kz]), [z0, z1])
            eu, ed = helicity_vector([qx, 0, kz], k, 1), helicity_vector([qx, 0, -kz], k, 1)
            want = [2 * np.vdot(eu, eu).real * gauss_mean(lambda z: np.abs(np.exp(1j * kz * z)) ** 2, z0, z1),
                    2 * np.vdot(ed, ed).real * gauss_mean(lambda z: np.abs(np.exp(-1j * kz * z)) ** 2, z0, z1),
                    4 * np.vdot(ed, eu) * gauss_mean(lambda z: np.exp(2j * kz.real * z), z0, z1)]
            np.testing.assert_allclose(vals[:, 0], want, rtol=1e-12)


def test_plane_waves_of_the_wave_vector_alone(native):
    """Functions given only a wave vector take its principal norm: in a medium
    of Re k < 0 the medium's plane wave of helicity p is minus the one they
    give for 1 - p, its regular spherical waves of degree l have (-1)^l times
    their coefficients for 1 - p, and its oriented chirality forms are the
    negatives of theirs for 1 - p."""
    k = -2.0 + 0.2j
    t = np.array([0.7, -0.4])
    kz = sphere_normal(k, t)
    v = np.array([*t, kz])
    r = SPH_PTS[0]
    for p in (0, 1):
        want = plane_field([1.0], [v], k, p, r[None, :])[0]
        np.testing.assert_allclose(-np.asarray(native.vpw_A(*v, *r, 1 - p)), want, rtol=0, atol=1e-15)
        got = sum((-1) ** l * native.pw_to_sw_h(l, m, 1 - p, *v, 1 - p) * spherical_wave(l, m, k, r[None, :], p,
                                                                                      False)[0]
                  for (_, l, m, pm) in SPH_MODES if pm == p)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)
        # normal x: the wave vector (kz, t0, t1) and its mirror (-kz, t0, t1)
        forms, _ = native.oriented_chirality(np.array([t]), np.array([kz]), [1 - p], 0, [0.1, 0.7])
        eu, ed = helicity_vector([kz, *t], k, p), helicity_vector([-kz, *t], k, p)
        h = 2 * p - 1
        want = [2 * h * np.vdot(eu, eu).real * gauss_mean(lambda z: np.exp(-2 * kz.imag * z), 0.1, 0.7),
                2 * h * np.vdot(ed, ed).real * gauss_mean(lambda z: np.exp(2 * kz.imag * z), 0.1, 0.7),
                4 * h * np.vdot(ed, eu) * gauss_mean(lambda z: np.exp(2j * kz.real * z), 0.1, 0.7)]
        np.testing.assert_allclose(-forms[:, 0], want, rtol=1e-13)


DERIVATIVE_MEDIA = ["double", "negative eps", "chiral double", "kappa above n"]


@pytest.mark.parametrize("sphere", [True, False])
@pytest.mark.parametrize("name", DERIVATIVE_MEDIA)
def test_channel_derivatives(native, name, sphere):
    """Pushforward against central differences in positions, ks, q and the
    measure; the adjoint identity; the ks tangent against the holomorphic
    derivative (the channels are analytic in k on each side of Re k = 0)."""
    rng = np.random.default_rng(7 + sphere)
    ks = wavenumbers(1.2, *MEDIA[name])
    if sphere:
        modes = [(0, 1, 1, 1), (1, 2, -1, 0), (1, 1, 0, 1), (0, 3, 2, 0), (1, 2, 2, 1)]
        pos = np.array([[0.1, -0.05, 0.02], [-0.15, 0.2, -0.1]])
        q, measure = np.array([[0.3, 0.1], [0.7, -0.4], [2.2, 0.3], [-0.2, 0.5]]), 1.3
        record = native.spherical_channels
    else:
        modes = [(0, 0.4, 0, 1), (1, 0.4, 1, 0), (0, 0.4, -2, 1), (1, 0.4, 3, 0)]
        pos = np.array([[0.05, -0.1, 0.2], [-0.2, 0.15, -0.3]])
        q, measure = np.array([[0.4, 0.3], [0.4, -0.5], [0.4, 2.4], [0.4, -0.1]]), 1.1
        record = native.cylindrical_channels
    pols = [0, 1, 1, 0]
    free = np.ones_like(q)
    if not sphere:
        free[:, 0] = 0  # the axial kz is not differentiated
    _, ctx = record(modes, pos, ks, q, pols, measure, True, False)

    def f(x):
        qq = q * (1 - free) + np.real(x[2]) * free
        return record(modes, np.real(x[0]), x[1], qq, pols, float(np.real(x[3])), True, False)[0]

    def pull(w):
        g = ctx.pullback(w)
        return g[0], g[1], g[2] * free, np.array(g[3])

    def push(*t):
        return ctx.pushforward(t[0], t[1], np.real(t[2]) * free, float(t[3]))

    xs = [pos, ks, q, np.array(measure)]
    dc.check_record(f, xs, push, pull, rng, rtol=1e-7, adjoint_rtol=1e-13, real=[True, False, True, True])
    for dk in (np.array([1.0, 0.3]), np.array([0.5j, -1.0])):
        ref = dc.directional(lambda x: record(modes, pos, x[0], q, pols, measure, True, False)[0], [ks], [dk],
                             method="holomorphic")
        t = [np.zeros_like(pos), dk, np.zeros_like(q), 0.0]
        dc.assert_close(push(*t), ref, rtol=1e-11, what="ks tangent")


def bilayer_period(native, m1, m2, d1, d2, kx, k0=1.0):
    """The S-matrix of one period: medium m1 over d1, then m2 over d2 (axis 2,
    q = (kx, 0)), built as m1 | m2 (d2) | m1 and the propagation over d1."""
    ks = np.array([wavenumbers(k0, *m) for m in (m1, m2, m1)])
    zs = np.array([np.sqrt(complex(m[1]) / complex(m[0])) for m in (m1, m2, m1)])
    stack = native.layer_stack(ks, zs, [[kx, 0.0]], [d2], 2, False)[0][0]
    kz1 = [upper(np.sqrt(k * k - kx * kx)) for k in ks[0]]
    prop = native.propagation_matrix([[kx, 0, kz1[0]], [kx, 0, kz1[1]]], [0, 0, d1])[0]
    return native.smatrix_add(prop, np.ascontiguousarray(stack))[0]


@pytest.mark.parametrize("name", ["double", "negative eps", "double lossy", "magnetic"])
def test_bands_of_a_bilayer_with_a_negative_index_layer(native, name):
    """Bloch bands of (dielectric d1, medium d2) at oblique incidence against
    Yeh's cos(K L) = cos(kz1 d1) cos(kz2 d2) - (r + 1/r)/2 sin(kz1 d1) sin(kz2 d2),
    r = (kz2 / mu2) / (kz1 / mu1) for s and (kz2 / eps2) / (kz1 / eps1) for p,
    which does not depend on the sign of kz2."""
    m1, m2 = (2.25 + 0j, 1.0, 0.0), MEDIA[name]
    d1, d2, kx = 0.7, 0.4, 0.3
    k, vecs, _ = native.bands(bilayer_period(native, m1, m2, d1, d2, kx), d1 + d2)
    kz1 = np.sqrt(m1[0] * m1[1] - kx * kx)
    kz2 = np.sqrt(wavenumbers(1.0, *m2)[0] ** 2 - kx * kx)
    want = []
    for r in ((kz2 / m2[1]) / (kz1 / m1[1]), (kz2 / m2[0]) / (kz1 / m1[0])):
        want.append(np.cos(kz1 * d1) * np.cos(kz2 * d2) - 0.5 * (r + 1 / r) * np.sin(kz1 * d1) * np.sin(kz2 * d2))
    got = np.cos(k * (d1 + d2))
    key = lambda z: (round(z.real, 8), round(z.imag, 8))
    np.testing.assert_allclose(sorted(got, key=key), sorted(want * 2, key=key), rtol=0, atol=1e-12)


@pytest.mark.parametrize("eps", [1.5 + 0j, 1.5 + 0.1j])
def test_bands_of_an_impedance_matched_chiral_layer(native, eps):
    """Vacuum (d1) and a chiral layer with eps = mu (Z = 1) and kappa > Re n (d2)
    at normal incidence: no reflection, each helicity keeps its wavenumber, so
    exp(i K L) = exp(+-i (k0 d1 + k_p d2)) with the signed k_p = k0 (n -+ kappa)."""
    d1, d2 = 0.6, 0.5
    chiral = (eps, eps, 2.0)
    period = bilayer_period(native, (1.0 + 0j, 1.0, 0.0), chiral, d1, d2, 0.0)
    np.testing.assert_allclose(period[1, 0], 0, atol=1e-15)
    k, _, _ = native.bands(period, d1 + d2)
    phases = np.array([d1 + kp * d2 for kp in wavenumbers(1.0, *chiral)])
    want = np.concatenate([np.exp(1j * phases), np.exp(-1j * phases)])
    got = np.exp(1j * k * (d1 + d2))
    key = lambda z: (round(z.real, 8), round(z.imag, 8))
    np.testing.assert_allclose(sorted(got, key=key), sorted(want, key=key), rtol=0, atol=1e-13)
