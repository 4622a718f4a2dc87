"""Channels of periodic arrays (spherical_channels, cylindrical_channels):
the radiation coefficients against the field of the lattice of outgoing
waves summed directly over the lattice in an absorbing medium, the expansion
coefficients against the plane wave rebuilt from regular waves, input
errors and the saved state."""
import numpy as np
import pytest

K = 1 + 0.2j  # lossy: the direct lattice sums converge


def upper(z):
    z = np.asarray(z, complex)
    return np.where((z.imag < 0) | ((z.imag == 0) & (z.real < 0)), -z, z)


MODES = [(0, 1, 1, 1), (1, 2, -1, 0), (1, 1, 0, 1), (0, 3, 2, 0)]
POS = [[0.1, -0.05, 0.02], [-0.15, 0.2, -0.1]]


def sphere_field(native, mode, at, kpar, helicity):
    # Field at `at` of the lattice of outgoing waves sited at the mode's
    # position, Bloch phase kpar, unit square cell.
    s, l, m, q = mode
    n = np.arange(-161, 162) * 1.0
    X, Y = np.meshgrid(n, n, indexing="ij")
    R = np.stack([X.ravel(), Y.ravel(), 0 * X.ravel()], -1)
    R = R[np.linalg.norm(R, axis=-1) <= 160]
    d = at - np.asarray(POS[s]) - R
    rr = np.linalg.norm(d, axis=-1)
    th, ph = np.arccos(d[:, 2] / rr), np.arctan2(d[:, 1], d[:, 0])
    v = native.vsw_A(l, m, K * rr, th, ph, q) if helicity else (native.vsw_N if q else native.vsw_M)(l, m, K * rr, th, ph)
    return (np.exp(1j * (R[:, :2] @ kpar))[:, None] * native.vsph2car(v, np.stack([rr, th, ph], -1))).sum(0)


@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_radiation_against_direct_sum(native, helicity):
    kpar = np.array([0.3, 0.1])
    g = 2 * np.pi * np.arange(-12, 13)
    kx, ky = np.meshgrid(kpar[0] + g, kpar[1] + g, indexing="ij")
    q = np.stack([kx.ravel(), ky.ravel()], -1)
    q2 = np.concatenate([q, q])
    pols = [0] * len(q) + [1] * len(q)
    vals, ctx = native.spherical_channels(MODES, POS, [K, K], q2, pols, 1.0, helicity, False)
    assert vals.shape == (2, 2, len(MODES), len(q2))
    kz = upper(np.sqrt(K * K - q2[:, 0] ** 2 - q2[:, 1] ** 2))
    for b, at in ((0, np.array([0.05, 0.1, 0.9])), (1, np.array([0.05, 0.1, -0.85]))):
        sz = kz if b == 0 else -kz
        for i, mode in enumerate(MODES):
            direct = sphere_field(native, mode, at, kpar, helicity)
            total = np.zeros(3, complex)
            for pol in (0, 1):
                sel = np.array(pols) == pol
                args = (q2[sel, 0], q2[sel, 1], sz[sel], *at)
                w = native.vpw_A(*args, pol) if helicity else (native.vpw_N if pol else native.vpw_M)(*args)
                total += (vals[1, b, i, sel][:, None] * w).sum(0)
            np.testing.assert_allclose(total, direct, rtol=0, atol=1e-11 * np.abs(direct).max())


@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_expansion_rebuilds_plane_wave(native, helicity):
    # A plane wave about each position: sum over l <= 14 of c0 times the
    # regular waves, at a point 0.3 from the position (|k r| small).
    lmax = 14
    modes = [(s, l, m, p) for s in (0, 1) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)]
    q = [[0.3, 0.1], [0.7, -0.4]]
    vals, _ = native.spherical_channels(modes, POS, [K, K], q * 2, [0, 0, 1, 1], 1.0, helicity, False)
    kz = upper(np.sqrt(K * K - 0.3**2 - 0.1**2)), upper(np.sqrt(K * K - 0.7**2 - 0.4**2))
    d = np.array([0.2, -0.1, 0.2])
    rr = np.linalg.norm(d)
    th, ph = np.arccos(d[2] / rr), np.arctan2(d[1], d[0])
    for j in range(4):
        pol, (kx, ky), kzj = j // 2, q[j % 2], kz[j % 2]
        for b in (0, 1):
            sz = kzj if b == 0 else -kzj
            for s in (0, 1):
                at = np.asarray(POS[s]) + d
                args = (kx, ky, sz, *at)
                want = native.vpw_A(*args, pol) if helicity else (native.vpw_N if pol else native.vpw_M)(*args)
                got = np.zeros(3, complex)
                for i, (si, l, m, p) in enumerate(modes):
                    if si != s:
                        continue
                    v = native.vsw_rA(l, m, K * rr, th, ph, p) if helicity else (
                        native.vsw_rN if p else native.vsw_rM)(l, m, K * rr, th, ph)
                    got += vals[0, b, i, j] * native.vsph2car(v, np.array([rr, th, ph]))
                np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_cylinder_radiation_against_direct_sum(native):
    period, kpx, qz = 1.1, 0.3, 0.4
    modes = [(0, qz, 0, 1), (1, qz, 1, 0), (0, qz, -2, 1), (1, 0.7, 1, 1)]
    pos = [[0.05, -0.1, 0.2], [-0.2, 0.15, -0.3]]
    kx = kpx + 2 * np.pi / period * np.arange(-30, 31)
    q = np.concatenate([np.stack([qz + 0 * kx, kx], -1)] * 2)
    pols = [0] * len(kx) + [1] * len(kx)
    vals, _ = native.cylindrical_channels(modes, pos, [K, K], q, pols, period, True, False)
    ky = upper(np.sqrt(K * K - q[:, 1] ** 2 - qz * qz))
    X = np.arange(-900, 901) * period
    for b, at in ((0, np.array([0.2, 0.9, 0.3])), (1, np.array([0.2, -0.8, 0.3]))):
        sy = ky if b == 0 else -ky
        for i, (s, kzm, m, p) in enumerate(modes):
            d = at - np.asarray(pos[s]) - np.stack([X, 0 * X, 0 * X], -1)
            rho, ph = np.hypot(d[:, 0], d[:, 1]), np.arctan2(d[:, 1], d[:, 0])
            v = native.vcw_A(kzm, m, np.sqrt(K * K - kzm * kzm) * rho, ph, d[:, 2], K, p)
            direct = (np.exp(1j * kpx * X)[:, None] * native.vcyl2car(v, np.stack([rho, ph, d[:, 2]], -1))).sum(0)
            total = np.zeros(3, complex)
            for pol in (0, 1):
                sel = np.array(pols) == pol
                total += (vals[1, b, i, sel][:, None] * native.vpw_A(q[sel, 1], sy[sel], qz, *at, pol)).sum(0)
            if kzm != qz:
                assert np.all(vals[:, :, i] == 0)
                continue
            np.testing.assert_allclose(total, direct, rtol=0, atol=1e-11 * np.abs(direct).max())


INPUTS = "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell measure"


@pytest.mark.parametrize("kw,text", [
    (dict(q=[]), INPUTS), (dict(polarizations=[0, 1]), INPUTS), (dict(polarizations=[2]), INPUTS),
    (dict(area=0.0), INPUTS), (dict(area=-1.0), INPUTS), (dict(area=np.nan), INPUTS), (dict(ks=[0, 0]), INPUTS),
    (dict(ks=[1, 2]), "parity channels require an achiral medium"),
    (dict(q=[[1.0, 0.0]]), "plane-wave channel is at a diffraction threshold"),
    (dict(modes=[(0, 0, 0, 1)]), "invalid spherical mode"),
    (dict(modes=[(1, 1, 0, 1)]), "basis position index outside positions"),
])
def test_sphere_errors(native, kw, text):
    args = dict(modes=[(0, 1, 0, 1)], positions=[[0, 0, 0]], ks=[1, 1], q=[[0.1, 0.2]], polarizations=[0],
                area=1.0, helicity=False, fixed_q=False)
    args.update(kw)
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        native.spherical_channels(**args)


def test_cylinder_errors_and_evanescent(native):
    base = dict(modes=[(0, 0.2, 0, 0)], positions=[[0, 0, 0]], ks=[1, 1], polarizations=[0], period=1.0,
                helicity=True, fixed_q=False)
    for q in ([[1.0, 0.0]], [[0.0, 1.0]]):
        with pytest.raises(ValueError, match="cylindrical plane channel is at a cutoff or diffraction threshold"):
            native.cylindrical_channels(q=q, **base)
    # Beyond the threshold: c1 = 2 / (period ky') with ky' = i sqrt(kx^2 + kz^2 - k^2).
    v, _ = native.cylindrical_channels(q=[[0.2, 1.5]], **base)
    kyp = 1j * np.sqrt(1.5**2 + 0.2**2 - 1)
    np.testing.assert_allclose(v[1, :, 0, 0], 2 / kyp, rtol=1e-15)
    np.testing.assert_allclose(v[0, :, 0, 0], 1, rtol=1e-15)


def test_state_round_trip_and_rejects(native):
    vals, ctx = native.spherical_channels(MODES, POS, [K, 1.1 * K], [[0.3, 0.1], [0.2, 0.5]], b"\x00\x01", 1.3,
                                          True, True)
    st = ctx._state()
    assert len(st) == type(ctx)._state_spec(len(MODES), len(POS), 2) == 65 + 17 * 4 + 24 * 2 + 17 * 2
    assert type(ctx)._state_spec(1, 1, 1) == 123
    back = type(ctx)._from_state(st)
    np.testing.assert_array_equal(back._state(), st)
    for bad in (st[:-1], np.concatenate([st, [0]]).astype(np.uint8)):
        with pytest.raises(ValueError, match="invalid native derivative state"):
            type(ctx)._from_state(bad)
    flag = st.copy()
    flag[-1] = 4
    with pytest.raises(ValueError, match="invalid native derivative state"):
        type(ctx)._from_state(flag)
    # A crafted channel count that would wrap 17 m.
    n_off = 16 + 17 * len(MODES) + 24 * len(POS) + 32
    huge = st.copy()
    huge[n_off:n_off + 8] = np.frombuffer(np.uint64(0xF0F0F0F0F0F0F0F1).tobytes(), np.uint8)
    with pytest.raises(ValueError, match="invalid native derivative state"):
        type(ctx)._from_state(huge)
    parity = st.copy()
    parity[-1] = 0
    with pytest.raises(ValueError, match="parity channels require an achiral medium"):
        type(ctx)._from_state(parity)
    cv, cctx = native.cylindrical_channels([(0, 0.2, 1, 0)], [[0, 0, 0]], [1, 2], [[0.2, 0.3]], [0], 1.0, True, True)
    cst = cctx._state()
    assert len(cst) == type(cctx)._state_spec(1, 1, 1) == 127
    np.testing.assert_array_equal(type(cctx)._from_state(cst)._state(), cst)
    cst[-1] = 2
    with pytest.raises(ValueError, match="invalid native derivative state"):
        type(cctx)._from_state(cst)
    with pytest.raises(ValueError, match="invalid native derivative state"):
        type(ctx)._state_spec(2**64 - 1, 0, 0)


@pytest.mark.parametrize("kpar", [[0.0, 0.0], [0.3, 0.2]])
def test_lossless_array_conserves_energy(native, kpar):
    # Below the first diffraction order only the zero order propagates: the
    # S-matrix over its two polarizations and two directions is unitary.
    lmax, k0, a = 4, 2.0, 2.5
    t, _ = native.sphere(lmax, k0, np.array([0.5]), np.array([4.0, 1.0], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    lat = [[a, 0], [0, a]]
    L, _ = native.lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k0, k0], True, kpar, lat, 0)
    R = np.linalg.solve(np.eye(len(modes)) - t @ L, t)
    vals, _ = native.spherical_channels(modes, [[0, 0, 0]], [k0, k0], [kpar, kpar], [0, 1], a * a, True, False)
    S, _ = native.smatrix_from_array(R, vals)
    M = S.transpose(0, 2, 1, 3).reshape(4, 4)
    assert np.abs(M - np.eye(4)).max() > 0.1  # the array scatters
    np.testing.assert_allclose(M.conj().T @ M, np.eye(4), rtol=0, atol=1e-13)


def bohren_huffman_forward(m, x, nmax):
    """S(0) = sum (2n + 1) (a_n + b_n) / 2 from the Mie coefficients of a
    sphere of relative index m and size x (Bohren and Huffman 4.53, 4.56)."""
    from scipy.special import spherical_jn, spherical_yn
    n = np.arange(1, nmax + 1)
    j, dj = spherical_jn(n, x), spherical_jn(n, x, True)
    h, dh = j + 1j * spherical_yn(n, x), dj + 1j * spherical_yn(n, x, True)
    jm, djm = spherical_jn(n, m * x), spherical_jn(n, m * x, True)
    psi, dpsi, xi, dxi = x * j, j + x * dj, x * h, h + x * dh
    psim, dpsim = m * x * jm, jm + m * x * djm
    a = (m * psim * dpsi - psi * dpsim) / (m * psim * dxi - xi * dpsim)
    b = (psim * dpsi - m * psi * dpsim) / (psim * dxi - m * xi * dpsim)
    return 0.5 * np.sum((2 * n + 1) * (a + b))


@pytest.mark.parametrize("host,periods,bound", [(1.0, [24.3], 1e-2), ((1 + 0.03j) ** 2, [3.3, 6.3, 12.3, 24.3], 1e-4)])
def test_sparse_array_forward_amplitude(native, host, periods, bound):
    """Zero-order transmission of a square array of spheres at normal
    incidence against 1 - 2 pi S(0) / (k^2 A) of one sphere: exact without
    coupling (the response is the T-matrix), approached as the array thins
    out with coupling (monotonically in an absorbing host), helicity kept."""
    lmax, k0, radius = 4, 2 * np.pi, 0.2
    k = k0 * np.sqrt(host)
    s0 = bohren_huffman_forward(np.sqrt(2.25 / host), k * radius, lmax)
    t, _ = native.sphere(lmax, k0, np.array([radius]), np.array([2.25, host], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    errors = []
    for a in periods:
        vals, _ = native.spherical_channels(modes, [[0, 0, 0]], [k, k], [[0, 0], [0, 0]], [0, 1], a * a, True, False)
        scattered = -2 * np.pi * s0 / (k * k * a * a)
        alone, _ = native.smatrix_from_array(t, vals)
        np.testing.assert_allclose(alone[0, 0], np.eye(2) * (1 + scattered), rtol=0, atol=1e-14 * abs(scattered))
        lat, _ = native.lattice_expansion(modes, modes, [[0, 0, 0]], [[0, 0, 0]], [k, k], True, [0.0, 0.0],
                                          [[a, 0], [0, a]], 0)
        coupled, _ = native.smatrix_from_array(np.linalg.solve(np.eye(len(modes)) - t @ lat, t), vals)
        assert np.abs(coupled[0, 0, 0, 1]) < 1e-14 * abs(scattered)
        errors.append(abs(coupled[0, 0, 0, 0] - 1 - scattered) / abs(scattered))
    assert errors[-1] < bound and errors == sorted(errors, reverse=True)
