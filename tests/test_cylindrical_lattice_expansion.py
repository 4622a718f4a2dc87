"""Cylindrical lattice expansions: against direct sums of cw_translate_s over
the lattice (1D along x, 2D in the xy plane) in an absorbing medium,
derivatives (derivcheck, with the axial variant), threads and saved states."""
import numpy as np
import pytest
from scipy.special import hankel1

import derivcheck as dc
from test_lattice_expansion import lattice_points

HEX = [[1.0, 0.0], [0.5, np.sqrt(3) / 2]]


def direct(native, dest, src, dpos, spos, ks, kpar, a, rmax):
    R = lattice_points(a, rmax, chain_axis=0)  # a cylinder chain lies on the x axis
    kp = np.zeros(3)
    kp[:len(kpar)] = kpar
    phase = np.exp(1j * (R @ kp))
    out = np.zeros((len(dest), len(src)), complex)
    for j, (pj, qz, m, q) in enumerate(src):
        k = ks[q]
        krho = np.sqrt(k * k - qz * qz)
        krho = -krho if krho.imag < 0 else krho
        for i, (pi, kz, mu, p) in enumerate(dest):
            d = np.asarray(dpos[pi]) - np.asarray(spos[pj]) - R
            rho = np.hypot(d[:, 0], d[:, 1])
            keep = rho > 0
            c = native.cw_translate_s(kz, mu, p, qz, m, q, krho * rho[keep], np.arctan2(d[keep, 1], d[keep, 0]),
                                      d[keep, 2])
            out[i, j] = c @ phase[keep]
    return out


DEST = [(0, 0.3, 1, 1), (0, 0.3, -1, 0), (1, -0.2, 2, 1), (1, 0.3, 0, 1)]
SRC = [(0, 0.3, 0, 1), (0, 0.3, 2, 0), (1, -0.2, 1, 1), (0, 0.3, -1, 0)]
DPOS = np.array([[0.1, 0.2, 0.3], [-0.3, 0.1, -0.2]])
SPOS = np.array([[-0.2, 0.05, 0.1], [-0.3, 0.1, 0.4]])  # source 1 on the axis of destination 1
MOVED = np.array([[-0.2, 0.05, 0.1], [0.25, -0.35, 0.4]])  # no axes shared: smooth in the positions


@pytest.mark.parametrize("a,kpar,ks,rmax", [
    ([[1.3]], [0.2], (1 + 0.3j, 1.1 + 0.25j), 400.0),
    (HEX, [0.3, -0.1], (1.5 + 0.6j, 1.5 + 0.6j), 60.0),
], ids=["chain", "hexagonal"])
def test_equals_direct_sum(native, a, kpar, ks, rmax):
    v, ctx = native.cylindrical_lattice_expansion(DEST, SRC, DPOS, SPOS, list(ks), kpar, a, 0)
    ref = direct(native, DEST, SRC, DPOS, SPOS, ks, kpar, a, rmax)
    dc.assert_close(v, ref, rtol=1e-9)
    assert v[0, 1] == 0 and v[2, 0] == 0  # different pol or kz


def with_axial(native, dest, src):
    """The expansion at eta = 0 as a function of (positions, positions, ks, kpar, lattice, the distinct
    axial wavenumbers), and those wavenumbers."""
    axial = np.array(sorted({m[1] for m in dest + src}))

    def f(xs):
        dp, sp, k, q, av, z = xs
        table = dict(zip(axial, z))
        d = [(i, table[kz], m, p) for i, kz, m, p in dest]
        s = [(i, table[kz], m, p) for i, kz, m, p in src]
        return native.cylindrical_lattice_expansion(d, s, dp, sp, list(k), list(q), av.tolist(), 0)[0]

    return f, axial


def test_derivatives_threads_states(native):
    rng = np.random.default_rng(11)
    ks, kpar, a = np.array([1.1 + 0.3j, 0.9 + 0.2j]), np.array([0.2, -0.1]), np.array(HEX)
    f, axial = with_axial(native, DEST, SRC)
    v, ctx = native.cylindrical_lattice_expansion(DEST, SRC, DPOS, MOVED, list(ks), list(kpar), a.tolist(), 0)
    dc.check_record(f, [DPOS, MOVED, ks, kpar, a, axial], ctx.pushforward_axial, ctx.pullback_axial, rng,
                    rtol=2e-7, adjoint_rtol=1e-12)
    dc.check_record(lambda xs: f(list(xs) + [axial]), [DPOS, MOVED, ks, kpar, a], ctx.pushforward, ctx.pullback,
                    rng, rtol=2e-7, adjoint_rtol=1e-12)
    g = ctx.pullback_axial(v)
    assert [x.shape for x in g] == [(2, 3), (2, 3), (2,), (2,), (2, 2), (2,)]
    w = dc.random_array(rng, v.shape)
    runs = []
    try:
        for n in (1, 8):
            native.set_num_threads(n)
            vv, cc = native.cylindrical_lattice_expansion(DEST, SRC, DPOS, MOVED, list(ks), list(kpar), a.tolist(), 0)
            runs.append((vv, cc.pullback(w)))
    finally:
        native.set_num_threads(None)
    assert np.array_equal(runs[0][0], runs[1][0])
    assert all(np.array_equal(x, y) for x, y in zip(runs[0][1], runs[1][1]))
    s = ctx._state()
    assert s[0] == 1 and len(s) == native.LatticeExpansionContext._state_spec(4, 4, 2, 2, True)
    assert len(s) == 1 + (16 + 21 * 4 + 48) * 2 + 522
    back = native.LatticeExpansionContext._from_state(s)
    assert np.array_equal(back._state(), s)
    assert all(np.array_equal(x, y) for x, y in zip(back.pullback(w), runs[1][1]))
    nan_eta = s.copy()
    nan_eta[-474 - 16:-474 - 8] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    three = s.copy()
    three[-474:-466] = np.frombuffer(np.uint64(3).tobytes(), np.uint8)  # the geometry's dimension word
    # Orders -128 and 128 on a coupled pair (destination 0, source 0): an order difference the lattice sums
    # refuse, so no recording holds it.
    apart = s.copy()
    apart[1 + 8 + 16:1 + 8 + 20] = np.frombuffer(np.int32(-128).tobytes(), np.uint8)
    source_at = 1 + 16 + 21 * 4 + 48 + 8
    apart[source_at + 16:source_at + 20] = np.frombuffer(np.int32(128).tobytes(), np.uint8)
    d, sr = [(0, 0.3, -128, 1)] + DEST[1:], [(0, 0.3, 128, 1)] + SRC[1:]
    with pytest.raises(ValueError, match="^invalid lattice wave degree or dimension$"):
        native.cylindrical_lattice_expansion(d, sr, DPOS, MOVED, list(ks), list(kpar), a.tolist(), 0)
    for bad in (s[:-1], np.concatenate([s, np.zeros(1, np.uint8)]), nan_eta, apart):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.LatticeExpansionContext._from_state(bad)
    with pytest.raises(ValueError):
        native.LatticeExpansionContext._from_state(three)
    # What a state cannot hold is refused when recording: a 3D cell (even without any coupling) and a
    # non-finite eta.
    cube = np.eye(3).tolist()
    with pytest.raises(ValueError, match="^invalid lattice wave degree or dimension$"):
        native.cylindrical_lattice_expansion([(0, 0.1, 0, 0)], [(0, 0.2, 0, 0)], [[0, 0, 0]], [[0, 0, 0]],
                                             [1 + 0.1j] * 2, [0, 0, 0], cube, 0)
    with pytest.raises(ValueError) as info:
        native.cylindrical_lattice_expansion([(0, 0.1, 0, 0)], [(0, 0.2, 0, 0)], [[0, 0, 0]], [[0, 0, 0]],
                                             [1 + 0.1j] * 2, [0.1], [[1.0]], complex(np.nan, 0))
    assert (str(info.value), info.value.__notes__) == (
        "lattice wavenumber must be finite and nonzero; shift and eta must be finite",
        ["'eta' is (nan+0j): wanted a finite number"])


def test_errors(native):
    base = dict(destination=[(0, 0.1, 0, 0)], source=[(0, 0.1, 1, 0)], destination_positions=[[0, 0, 0]],
                source_positions=[[0.1, 0, 0]], ks=[1 + 0.1j] * 2, kpar=[0.1], a=[[1.0]], eta=0)
    for kw, text in [
        (dict(ks=[0, 1]), "medium wavenumbers must be finite and nonzero"),
        (dict(destination=[(0, 0.1, 128, 0)], source=[(0, 0.1, -128, 0)]), "invalid lattice wave degree or dimension"),
        (dict(destination=[(0, 1.0, 0, 0)], source=[(0, 1.0, 1, 0)], ks=[1.0, 1.0]),
         "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
        (dict(destination=[(0, 0.1, 129, 0)]), "require finite kz, \\|m\\| <= 128 and polarization 0 or 1"),
    ]:
        with pytest.raises(ValueError, match=f"(?m)^{text}$"):
            native.cylindrical_lattice_expansion(**{**base, **kw})
    # No coupled pair: zeros and no lattice sum.
    v, ctx = native.cylindrical_lattice_expansion(**{**base, "source": [(0, 0.2, 1, 0)]})
    assert not np.any(v)
    with pytest.raises(ValueError, match="(?m)^axial tangent must be finite and match the shared wavenumbers$"):
        ctx.pushforward_axial(np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), np.zeros(1), np.zeros((1, 1)),
                              np.zeros(1))


def graf(dest, src, dpos, spos, ks, kpar, a, rmax):
    """Graf's addition theorem summed over the lattice copies, with SciPy's H(1):
    sum_R exp(i kpar.R) H_n(krho |d|) exp(i n phi_d) exp(i kz d_z), d = x_dest - x_src - R,
    n = m_src - m_dest, krho the root of k^2 - kz^2 with Im >= 0."""
    R = lattice_points(a, rmax, chain_axis=0)
    kp = np.zeros(3)
    kp[:len(kpar)] = kpar
    out = np.zeros((len(dest), len(src)), complex)
    for j, (pj, qz, m, q) in enumerate(src):
        krho = np.sqrt(ks[q] ** 2 - qz ** 2)
        krho = -krho if krho.imag < 0 else krho
        for i, (pi, kz, mu, p) in enumerate(dest):
            if (kz, p) != (qz, q):
                continue
            d = np.asarray(dpos[pi], float) - np.asarray(spos[pj], float) - R
            rho = np.hypot(d[:, 0], d[:, 1])
            keep = rho > 0
            n = m - mu
            t = hankel1(n, krho * rho[keep]) * np.exp(1j * n * np.arctan2(d[keep, 1], d[keep, 0]))
            out[i, j] = np.sum(t * np.exp(1j * (R[keep] @ kp))) * np.exp(1j * kz * (d[0, 2]))
    return out


# Hosts of Re k < 0 < Im k (double-negative media, and a chiral one with one such helicity): a pair of
# modes at kz = 0 first, then both polarizations, an axial wavenumber and a second pair of positions.
NEG_DEST = [(0, 0.0, 0, 0), (0, 0.0, 2, 1), (1, 0.02, -1, 1), (1, 0.0, 1, 0)]
NEG_SRC = [(0, 0.0, 1, 0), (1, 0.0, -1, 1), (0, 0.02, 1, 1), (1, 0.0, 0, 0)]
NEG_DPOS = [[0.1, 0.2, 0.0], [-0.3, 0.1, -0.2]]
NEG_SPOS = [[0.4, -0.3, 0.0], [0.25, -0.35, 0.4]]
NEGATIVE = [(ks, a) for ks in [(-1.2 + 0.05j,) * 2, (-0.3 + 1j,) * 2, (-0.001 + 0.05j,) * 2, (1.1 + 0.2j, -0.3 + 1j)]
            for a in ([[1.3]], [[5.0]])] + [((-0.3 + 1j,) * 2, HEX)]


@pytest.mark.parametrize("ks,a", NEGATIVE, ids=[f"{ks[0]}-{ks[1]}-{'hex' if len(a) == 2 else a[0][0]}"
                                                  for ks, a in NEGATIVE])
def test_hosts_of_negative_real_part_at_the_automatic_split(native, ks, a):
    """eta = 0 gives a split that converges there: equal to Graf's sum over the lattice (absorption makes it
    converge: terms beyond 45 / Im k weigh below exp(-45)) to 2e-14 of the largest entry, and to explicit
    splits. Real splits converge only where |Re k| > Im k; c/k of any modulus, the automatic split's
    direction, converges for every passive k."""
    kpar = [0.25] if len(a) == 1 else [0.3, -0.1]
    v, _ = native.cylindrical_lattice_expansion(NEG_DEST, NEG_SRC, NEG_DPOS, NEG_SPOS, ks, kpar, a, 0)
    ref = graf(NEG_DEST, NEG_SRC, NEG_DPOS, NEG_SPOS, ks, kpar, a, 45 / min(k.imag for k in ks))
    scale = np.max(np.abs(ref))
    assert np.max(np.abs(v - ref)) <= 2e-14 * scale
    assert v[0, 0] != 0 and v[1, 1] != 0
    if ks[0] != ks[1]:
        return  # one explicit split serves both helicities only where they share a sheet
    k, length = ks[0], abs(np.linalg.det(a)) ** (1 / len(a))
    splits = [f * np.sqrt(2 * np.pi) / (k * length) for f in (0.6, 1.7)]
    if abs(k.real) > k.imag:
        splits += [0.5, 1.0, 3.0]
    for eta in splits:
        w, _ = native.cylindrical_lattice_expansion(NEG_DEST, NEG_SRC, NEG_DPOS, NEG_SPOS, ks, kpar, a, eta)
        assert np.max(np.abs(w - v)) <= 2e-14 * scale, eta


def test_derivatives_in_a_host_of_negative_real_part(native):
    rng = np.random.default_rng(5)
    ks, kpar, a = np.array([-0.3 + 1j, -1.2 + 0.05j]), np.array([0.25]), np.array([[1.3]])
    f, axial = with_axial(native, NEG_DEST, NEG_SRC)
    dpos, spos = np.array(NEG_DPOS), np.array(NEG_SPOS)
    _, ctx = native.cylindrical_lattice_expansion(NEG_DEST, NEG_SRC, dpos, spos, list(ks), list(kpar), a.tolist(), 0)
    dc.check_record(f, [dpos, spos, ks, kpar, a, axial], ctx.pushforward_axial, ctx.pullback_axial, rng,
                    rtol=2e-7, adjoint_rtol=1e-12)
