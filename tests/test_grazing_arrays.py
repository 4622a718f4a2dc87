"""Periodic arrays lit near grazing incidence. The recipes' cylinder grating and sphere array with their zero
order at kx = k0 (1 - c), propagating and lit, and at k0 (1 + c), just evanescent beside the lit order -1, c from
1e-3 to 1e-12: T + R = 1 to the rounding the chain's response carries; the sphere channels there against their
definition at 40 digits (mpmath); the derivatives of the channels and of the lattice expansions along the same
sweep and at and beside the points where the normal wavenumbers change to error-free radicands, against
eight-point differences, with the adjoint identity."""
import mpmath as mp
import numpy as np
import pytest

import derivcheck as dc

K0 = 2 * np.pi
EPS = np.finfo(float).eps
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2)  # helicity <-> parity
# The sweep, and c beside the switches: the channels' (|k^2 - q^2| at 1/16 of k^2 + q^2: c = 0.06067 below the
# light line, 0.06458 above) and the lattice sums' (at 1/16 of k^2: c = 0.03175 below, 0.03078 above).
SWEEP = [10.0 ** -n for n in range(3, 13)]
SWITCHES = {-1: [0.0606, 0.0608, 0.0317, 0.0318], 1: [0.0645, 0.0647, 0.0307, 0.0308]}


def grating(native, kx0, mmax=10, kz=0.0):
    """The grating recipe's chain (eps 4, radius 0.15, period 0.8): T-matrix, lattice expansion, channels of
    orders -1 and 0 (both helicities), their q, the transverse axis and the basis."""
    period, origin = 0.8, np.zeros((1, 3))
    t, _ = native.cylinder(np.array([kz]), mmax, K0, np.array([0.15]), np.array([4.0, 1.0], complex),
                           np.ones(2, complex), np.zeros(2, complex))
    modes = [(0, kz, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    lat = native.cylindrical_lattice_expansion(modes, modes, origin, origin, [K0, K0], [kx0], [[period]], 0)
    q = np.array([[kz, kx0 - 2 * np.pi / period], [kz, kx0]])
    ch = native.cylindrical_channels(modes, origin, [K0, K0], np.repeat(q, 2, axis=0), [0, 1] * 2, period, True,
                                     False)
    return t, lat, ch, q, 1, modes


def sphere_array(native, kx0, lmax=4):
    """The sphere array recipe's chain (eps 4, radius 0.2, square pitch 0.7), Bloch vector along x: orders
    (-1, 0) and (0, 0)."""
    pitch = 0.7
    t, _ = native.sphere(lmax, K0, np.array([0.2]), np.array([4.0, 1.0], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    cell = [[pitch, 0.0], [0.0, pitch]]
    lat = native.lattice_expansion(modes, modes, np.zeros((1, 3)), np.zeros((1, 3)), [K0, K0], True, [kx0, 0.0],
                                   cell, 0)
    q = np.array([[kx0 - 2 * np.pi / pitch, 0.0], [kx0, 0.0]])
    ch = native.spherical_channels(modes, np.zeros((1, 3)), [K0, K0], np.repeat(q, 2, axis=0), [0, 1] * 2,
                                   pitch ** 2, True, False)
    return t, lat, ch, q, 2, modes


ARRAYS = {"grating": grating, "spheres": sphere_array}


@pytest.mark.parametrize("array", ARRAYS)
@pytest.mark.parametrize("side", [-1, 1], ids=["propagating", "evanescent"])
@pytest.mark.parametrize("c", SWEEP + [0.0318, 0.0308])
def test_energy_balance_near_grazing(native, array, side, c):
    """T + R = 1 for both polarizations (parity columns) lit from below and from above, to 2 eps k0 / kz0 with
    kz0 the normal wavenumber of the zero order: the response's own rounding near grazing (a 40-digit solve
    rounded to doubles still leaves 2.5e-12 at c = 1e-12), where normal wavenumbers formed as sqrt(k^2 - q^2)
    left 1e-16 (k0 / kz0)^2 (5.3e-6 at c = 1e-12)."""
    kx0 = K0 * (1 + side * c)
    t, (lat, _), (ch, _), q, axis, _ = ARRAYS[array](native, kx0)
    response, _ = native.solve(np.eye(len(t)) - t @ lat, t)
    s, _ = native.smatrix_from_array(response, ch)
    lit = 1 if side < 0 else 0  # the zero order below the light line, else order -1
    incident = np.zeros((4, 2), complex)
    incident[2 * lit:2 * lit + 2] = U.T
    kz0 = K0 * np.sqrt(abs(1 - (1 + side * c) ** 2))
    for direction in (0, 1):
        powers = native.smatrix_tr_value(s, incident, np.full((2, 2), K0, complex), np.ones(2, complex), q,
                                         [(0, 0), (0, 1), (1, 0), (1, 1)], axis, True, direction)
        assert np.abs(1 - powers.sum(axis=0)).max() <= 2 * EPS * K0 / kz0, (direction, powers)


def upper(z):
    return -z if z.imag < 0 or (z.imag == 0 and z.real < 0) else z


def ferrers(l, m, z, w):
    """P_l^m(z) of m >= 0 with w = sqrt(1 - z^2) given: P_m^m = (-1)^m (2m - 1)!! w^m, then the three-term
    recurrence in the degree (DLMF 14.10.3); zero below the order."""
    if l < m:
        return mp.mpf(0)
    p0, p1 = (-1) ** m * mp.fac2(2 * m - 1) * w ** m, None
    for n in range(m + 1, l + 1):
        p0, p1 = (z * (2 * n - 1) * p0 - (n + m - 1) * (p1 if n > m + 1 else 0)) / (n - m), p0
    return p0


def sphere_entries(k, kx, ky, area, r, modes, pol, helicity):
    """c0 up, c0 down, c1 up, c1 down of each mode (l, m, q) at r from the definitions: kz' the upper root of
    k^2 - kx^2 - ky^2, cos t = +-kz' / k, sin t = |q| / k, e^(i phi) = (kx + i ky) / |q|; with the Ferrers
    functions P_l^m, pi = m P_l^m / sin t and tau = dP_l^m / dt = (l cos t P_l^m - (l + m) P_(l-1)^m) / sin t
    (DLMF 14.10.5; both times (-1)^m (l - m)! / (l + m)! for the order -m, pi negated); F = tau + (2q - 1) pi in
    the helicity basis (0 for another helicity), tau (pol = q) or pi (pol != q) in the parity basis;
    n = sqrt((2l + 1) pi / (l (l + 1)) (l - m)! / (l + m)!), E = exp(i k.r);
    c0 = 2 n i^l e^(-i m phi) F E, c1 = n (-i)^l e^(i m phi) F / (k area kz' E)."""
    k, kx, ky, area = mp.mpmathify(k), mp.mpf(kx), mp.mpf(ky), mp.mpf(area)
    r = [mp.mpf(x) for x in r]
    kzu = upper(mp.sqrt(k * k - kx * kx - ky * ky))
    kpar = mp.sqrt(kx * kx + ky * ky)
    phase, w = (kx + 1j * ky) / kpar, kpar / k
    rows = [[], [], [], []]
    for b, kz in enumerate((kzu, -kzu)):
        z = kz / k
        e = mp.exp(1j * (kx * r[0] + ky * r[1] + kz * r[2]))
        for l, m, q in modes:
            a = abs(m)
            p = ferrers(l, a, z, w)
            pi, tau = a * p / w, (l * z * p - (l + a) * ferrers(l - 1, a, z, w)) / w
            if m < 0:
                s = (-1) ** a * mp.factorial(l - a) / mp.factorial(l + a)
                pi, tau = -s * pi, s * tau
            if helicity:
                f = tau + (2 * q - 1) * pi if pol == q else 0
            else:
                f = tau if pol == q else pi
            n = mp.sqrt((2 * l + 1) * mp.pi / (l * (l + 1)) * mp.factorial(l - m) / mp.factorial(l + m))
            rows[b].append(2 * n * 1j ** l * phase ** -m * f * e)
            rows[2 + b].append(n * (-1j) ** l * phase ** m * f / (k * area * kzu * e))
    return rows


SMODES = [(1, 1, 1), (1, 0, 0), (2, -1, 1), (3, 2, 0), (4, -3, 1), (2, 0, 1), (4, 4, 0)]
SPOS = [0.07, -0.11, 0.05]


@pytest.mark.parametrize("k", [K0, 1.3 + 1e-9j], ids=["lossless", "lossy"])
@pytest.mark.parametrize("side", [-1, 1], ids=["propagating", "evanescent"])
@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_channels_against_mpmath(native, k, side, helicity):
    """Every entry to 1e-14 of itself at |q| = |k| (1 +- 10^-n), n = 2 ... 15, and beside the switch (where the
    rounded squares gave 1e-2 of itself at n = 15)."""
    for c in [10.0 ** -n for n in (2, 4, 6, 8, 10, 12, 14, 15)] + SWITCHES[side][:2]:
        for phi, pol in ((0.3, 1), (-2.0, 0)):
            qn = abs(k) * (1 + side * c)
            kx, ky = qn * np.cos(phi), qn * np.sin(phi)
            modes = [(0, l, m, q) for l, m, q in SMODES]
            v, _ = native.spherical_channels(modes, [SPOS], [k, k], [[kx, ky]], [pol], 1.7, helicity, False)
            with mp.workdps(40):
                want = np.array([[complex(x) for x in row]
                                 for row in sphere_entries(k, kx, ky, 1.7, SPOS, SMODES, pol, helicity)])
            got = v[:, :, :, 0].reshape(4, len(SMODES))
            np.testing.assert_allclose(got, want, rtol=1e-14, atol=0, err_msg=f"c {c}, phi {phi}")


def chain_parts(native, array, c, side):
    """The lattice expansion and the channels of a small version of the array (few multipoles), the transverse
    vectors, the basis and the differences' steps: powers of two, so that every point of a stencil is an exact
    double (the rounding of an input near the threshold moves the values by 1e-16 / c of themselves), near
    1/256 of the distance to the threshold along the zero order (k, kx), 1/64 of the distance sqrt(2 c) k0
    across it (ky, whose square moves the threshold), 1e-3 in the other directions."""
    kx0 = K0 * (1 + side * c)
    small = dict(mmax=3) if array == "grating" else dict(lmax=2)
    _, lat, ch, q, _, modes = ARRAYS[array](native, kx0, **small)
    step = lambda d: 2.0 ** np.floor(np.log2(min(1e-3, d)))
    return lat, ch, q, modes, {"along": step(c * K0 / 256), "across": step(np.sqrt(2 * c) * K0 / 64), "other": 1e-3}


def unit(xs, i, index, value=1.0):
    """Tangents of the shapes of xs: zero but for entry `index` of input i."""
    ts = [np.zeros(np.shape(x)) for x in xs]
    ts[i][index] = value
    return ts


def check_derivatives(f, xs, directions, push, pull, rng, what):
    """The pushforward along each unit direction against eight-point differences of its step (1e-8 of the
    largest entry), and the adjoint identity along random real tangents (1e-12)."""
    for ts, h in directions:
        jt = dc.directional(f, xs, ts, method="eight_point", h=h)
        dc.assert_close(push(*ts), jt, rtol=1e-8, what=what)
    ts = dc.random_tangents(rng, xs, real=[True] * len(xs))
    jt = push(*ts)
    w = dc.random_array(rng, jt.shape)
    dc.assert_adjoint(w, jt, ts, pull(w), rtol=1e-12)


@pytest.mark.parametrize("array", ARRAYS)
@pytest.mark.parametrize("side", [-1, 1], ids=["propagating", "evanescent"])
def test_derivatives_along_the_sweep(native, array, side):
    """The channel and lattice-expansion contexts of both arrays along the sweep and beside each switch: the
    pushforward in every input (positions, the medium's k, each channel's transverse numbers or the Bloch
    vector, the measure or the lattice vectors) against eight-point differences, and the adjoint identity. The
    wavenumber stays real: a lossless medium's propagating waves take their roots as the limit from the
    absorbing side, not smooth across Im k = 0, and the lattice sums take no gain medium."""
    rng = np.random.default_rng(31 + (array == "grating") + 2 * (side > 0))
    sphere = array == "spheres"
    free = [0, 1] if sphere else [1]  # a cylinder channel's axial kz is held
    for c in [1e-3, 1e-6, 1e-9, 1e-12] + SWITCHES[side]:
        (_, lctx), (_, cctx), q, modes, h = chain_parts(native, array, c, side)
        origin = np.zeros((1, 3))
        qs = np.repeat(q, 2, axis=0)
        measure = 0.49 if sphere else 0.8

        def channels(x):
            pos, k, dq, a = x
            f = native.spherical_channels if sphere else native.cylindrical_channels
            return f(modes, pos, [k[0] + 0j] * 2, qs + dq, [0, 1] * 2, float(a), True, False)[0]

        xs = [origin, np.array([K0]), np.zeros_like(qs), np.array(measure)]
        axis = 0 if sphere else 1  # kx in q
        directions = ([(unit(xs, 0, (0, i)), h["other"]) for i in range(3)] + [(unit(xs, 1, 0), h["along"])] +
                      [(unit(xs, 3, ()), h["other"])] +
                      [(unit(xs, 2, (slice(2 * g, 2 * g + 2), j)),
                        h["other"] if g == 0 else h["along"] if j == axis else h["across"]) for g in (0, 1)
                       for j in free])

        def push_channels(dpos, dk, dq, da):
            return cctx.pushforward(dpos, np.repeat(dk, 2) + 0j, dq, float(da))

        def pull_channels(w):
            g = cctx.pullback(w)
            held = np.zeros(2) if sphere else np.array([1.0, 0.0])
            return g[0], g[1].real.sum(keepdims=True), g[2] * (1 - held), np.array(g[3])

        check_derivatives(channels, xs, directions, push_channels, pull_channels, rng, f"channels at c {c}")

        def lattice(x):
            dpos, spos, k, kpar, a = x
            f = native.lattice_expansion if sphere else native.cylindrical_lattice_expansion
            head = (modes, modes, dpos, spos, [k[0] + 0j] * 2) + ((True,) if sphere else ())
            return f(*head, list(kpar), a.tolist(), 0)[0]

        kpar = np.array([q[1, 0], 0.0]) if sphere else np.array([q[1, 1]])
        a = np.eye(2) * 0.7 if sphere else np.array([[0.8]])
        xs = [origin, origin, np.array([K0]), kpar, a]
        d = len(kpar)
        # Both positions move together: the array's own site, whose term the lattice sums leave out. The
        # lattice vectors one by one along the diagonal, and all at once (a shear alone moves the values by
        # 1e-5 of themselves per unit: below the differences' rounding).
        both, mixed = unit(xs, 0, (0, 0)), unit(xs, 4, ())
        mixed[4] = rng.standard_normal((d, d))
        directions = ([([both[0], both[0]] + both[2:], h["other"]), (unit(xs, 2, 0), h["along"]), (mixed, 1e-3)] +
                      [(unit(xs, 3, i), h["along"] if i == 0 else h["across"]) for i in range(d)] +
                      [(unit(xs, 4, (i, i)), h["other"]) for i in range(d)])

        def push_lattice(dpos, spos, dk, dkpar, da):
            return lctx.pushforward(dpos, dpos, np.repeat(dk, 2) + 0j, dkpar, da)

        def pull_lattice(w):
            g = lctx.pullback(w)
            return g[0] + g[1], np.zeros((1, 3)), g[2].real.sum(keepdims=True), g[3], g[4]

        check_derivatives(lattice, xs, directions, push_lattice, pull_lattice, rng, f"lattice expansion at c {c}")
