"""z-periodic spherical waves in cylindrical waves: sw_periodic_to_cw_h/_p
against the direct sum of spherical waves over the chain (|n| <= 2000,
k = 1 + 0.1i), periodic_to_cw and PeriodicToCwContext (derivatives by
derivcheck, threads, saved states, errors)."""
import numpy as np
import pytest

import derivcheck as dc

K = 1 + 0.1j


@pytest.mark.parametrize("l,mu,q,helicity", [(1, 1, 1, True), (2, -1, 0, True), (1, 0, 1, False), (3, 2, 0, False)])
def test_chain_field(native, l, mu, q, helicity):
    period, kzb, r = 1.2, 0.3, np.array([0.4, -0.3, 0.25])
    z = np.arange(-2000, 2001) * period
    d = r - np.stack([0 * z, 0 * z, z], -1)
    rr = np.linalg.norm(d, axis=-1)
    th, ph = np.arccos(d[:, 2] / rr), np.arctan2(d[:, 1], d[:, 0])
    if helicity:
        v = native.vsw_A(l, mu, K * rr, th, ph, q)
    else:
        v = (native.vsw_N if q == 1 else native.vsw_M)(l, mu, K * rr, th, ph)
    direct = (np.exp(1j * kzb * z)[:, None] * native.vsph2car(v, np.stack([rr, th, ph], -1))).sum(0)
    rho, phi = np.hypot(r[0], r[1]), np.arctan2(r[1], r[0])
    kz = kzb + 2 * np.pi / period * np.arange(-20, 21)
    krho = np.sqrt(K * K - kz * kz)
    krho = np.where(krho.imag < 0, -krho, krho)
    total = np.zeros(3, complex)
    f = native.sw_periodic_to_cw_h if helicity else native.sw_periodic_to_cw_p
    for pol in (0, 1):
        c = f(kz, mu, pol, l, mu, q, K, period)
        if helicity:
            w = native.vcw_A(kz, mu, krho * rho, phi, r[2], K, pol)
        elif pol == 1:
            w = native.vcw_N(kz, mu, krho * rho, phi, r[2], K)
        else:
            w = native.vcw_M(kz, mu, krho * rho, phi, r[2])
        total += (c[:, None] * native.vcyl2car(w, np.broadcast_to([rho, phi, r[2]], w.shape))).sum(0)
    np.testing.assert_allclose(total, direct, rtol=0, atol=1e-12 * np.abs(direct).max())


MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
ARGS = "finite nonzero wavenumber and period required"


@pytest.mark.parametrize("args,text", [
    ((0.1, 2**31, 0, 1, 0, 0, K, 1.0), "invalid order"),
    ((0.1, 1, 7, 0, 0, 0, K, 1.0), "polarization must be 0 or 1"),
    ((0.1, 1, 0, 2**31, 0, 0, K, 1.0), "invalid integer wave labels"),
    ((0.1, 129, 0, 0, 0, 0, K, 1.0), MODE),
    ((np.inf, 1, 0, 1, 1, 0, K, 1.0), MODE),
    ((0.1, 1, 0, 0, 0, 0, K, 1.0), "invalid spherical mode"),
    ((0.1, 1, 0, 1, 1, 0, 0j, 1.0), ARGS),
    ((0.1, 1, 0, 1, 1, 0, complex(np.nan, 1), 1.0), ARGS),
    ((0.1, 1, 0, 1, 1, 0, K, 0.0), ARGS),
    ((0.1, 1, 0, 1, 1, 0, K, 5e-324), "non-finite periodic conversion coefficient"),
])
def test_ufunc_errors(native, args, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        native.sw_periodic_to_cw_h(*args)


def test_ufunc_zero_rules(native):
    h, p = native.sw_periodic_to_cw_h, native.sw_periodic_to_cw_p
    assert h(0.3, 1, 0, 2, 0, 0, K, 1.0) == 0  # m != mu
    assert h(0.3, 1, 0, 2, 1, 1, K, 1.0) == 0  # pol != qol
    assert p(0.3, 1, 0, 2, 1, 1, K, 1.0) != 0 and p(0.3, 0, 0, 2, 0, 1, K, 1.0) == 0
    assert h(0.3, 1, 1, 2, 1, 1, K, -1.5) == h(0.3, 1, 1, 2, 1, 1, K, 1.5)
    assert h(0.3, 1, 1, 2, 1, 1, K, 3.0) == pytest.approx(h(0.3, 1, 1, 2, 1, 1, K, 1.5) / 2, rel=1e-15)


def bases():
    dest = [(0, 0.3, 1, 1), (0, 0.3, 0, 0), (1, -0.2, 2, 1), (1, 0.5, -1, 0)]
    src = [(0, 1, 1, 1), (0, 2, 0, 0), (1, 2, -1, 1), (0, 1, 0, 0)]
    return dest, src, np.array([[0.3, -0.2, 0.1], [0.5, 0.4, -0.3]]), np.array([[0.0, 0.0, 0.0], [-0.1, 0.2, 0.4]])


def test_matrix_against_ufunc_and_translation(native):
    dest, src, _, _ = bases()
    pos = [[0.0, 0.0, 0.0]]
    d1 = [(0, kz, m, p) for _, kz, m, p in dest]
    s1 = [(0, l, m, p) for _, l, m, p in src]
    for helicity in (True, False):
        ks = [K, K] if not helicity else [K, 1.1 + 0.2j]
        v, _ = native.periodic_to_cw(d1, s1, pos, pos, ks, 1.3, helicity)
        f = native.sw_periodic_to_cw_h if helicity else native.sw_periodic_to_cw_p
        ref = np.array([[f(kz, m, p, l, mu, q, ks[q], 1.3) for (_, l, mu, q) in s1] for (_, kz, m, p) in d1])
        assert np.array_equal(v, ref) and v.flags.f_contiguous
    # A destination axis through the source with an axial offset: the common-axis value times exp(i kz dz).
    v0, _ = native.periodic_to_cw(d1, s1, pos, pos, [K, K], 1.3, True)
    v1, _ = native.periodic_to_cw(d1, s1, [[0, 0, 0.7]], pos, [K, K], 1.3, True)
    kz = np.array([x[1] for x in d1])
    np.testing.assert_allclose(v1, v0 * np.exp(1j * kz * 0.7)[:, None], rtol=1e-14, atol=1e-15)


def test_derivatives_threads_states(native):
    rng = np.random.default_rng(5)
    dest, src, dpos, spos = bases()
    ks, period = np.array([K, 1.2 + 0.15j]), 1.3

    def f(xs):
        dp, sp, k, kz, per = xs
        d = [(i, z, m, p) for (i, _, m, p), z in zip(dest, kz)]
        return native.periodic_to_cw(d, src, dp, sp, list(k), float(per), True)[0]

    kz = np.array([x[1] for x in dest])
    v, ctx = native.periodic_to_cw(dest, src, dpos, spos, list(ks), period, True)
    dc.check_record(f, [dpos, spos, ks, kz, np.array(period)],
                    lambda a, b, c, d, e: ctx.pushforward(a, b, c, d, float(e)), ctx.pullback, rng,
                    rtol=1e-7, adjoint_rtol=1e-12)
    g = ctx.pullback(v)
    assert [np.shape(x) for x in g] == [(2, 3), (2, 3), (2,), (4,), ()]
    assert np.allclose(g[0].sum(0) + g[1].sum(0), 0, atol=1e-12 * np.abs(g[0]).max())
    assert g[4] == pytest.approx(-np.sum(np.abs(v) ** 2) / period, rel=1e-12)
    only_period = ctx.pushforward(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros(2, complex), np.zeros(4), 0.1)
    np.testing.assert_allclose(only_period, -0.1 / period * v, rtol=1e-14, atol=1e-16)
    with pytest.raises(ValueError, match="^axial and period tangents must be finite and match inputs\n'period' is inf"):
        ctx.pushforward(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros(2, complex), np.zeros(4), np.inf)
    with pytest.raises(ValueError, match="^expansion tangents must be finite and match inputs$"):
        ctx.pushforward(np.zeros((3, 3)), np.zeros((2, 3)), np.zeros(2, complex), np.zeros(4), 0.0)
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(4, 4\)$"):
        ctx.pullback(np.zeros((4, 3), complex))
    w = dc.random_array(rng, v.shape)
    runs = []
    try:
        for n in (1, 8):
            native.set_num_threads(n)
            vv, cc = native.periodic_to_cw(dest, src, dpos, spos, list(ks), period, True)
            runs.append((vv, cc.pullback(w)))
    finally:
        native.set_num_threads(None)
    assert np.array_equal(runs[0][0], runs[1][0])
    assert all(np.array_equal(a, b) for a, b in zip(runs[0][1], runs[1][1]))
    s = ctx._state()
    assert len(s) == native.PeriodicToCwContext._state_spec(4, 2, 4, 2) == 73 + 21 * 4 + 48 + 17 * 4 + 48
    back = native.PeriodicToCwContext._from_state(s)
    assert np.array_equal(back._state(), s)
    assert all(np.array_equal(a, b) for a, b in zip(back.pullback(w), runs[1][1]))
    bad_h, zero_p = s.copy(), s.copy()
    bad_h[-1] = 2
    zero_p[-9:-1] = 0
    for bad in (s[:-1], np.concatenate([s, np.zeros(1, np.uint8)]), bad_h, zero_p):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.PeriodicToCwContext._from_state(bad)


@pytest.mark.parametrize("kw,text", [
    (dict(period=0.0), "period must be positive and finite"),
    (dict(period=-1.0), "period must be positive and finite"),
    (dict(period=5e-324), "non-finite periodic conversion coefficient"),
    (dict(ks=[0, 0]), "medium wavenumbers must be finite and nonzero"),
    (dict(ks=[1, 2], helicity=False), "parity polarization requires equal wavenumbers \\(an achiral medium\\)"),
    (dict(destination=[(0, 1.0, 0, 0)], ks=[1.0, 1.0], destination_positions=[[0.5, 0, 0]]),
     "cylindrical cutoff requires a limiting formulation"),
])
def test_matrix_errors(native, kw, text):
    base = dict(destination=[(0, 0.2, 0, 0)], source=[(0, 1, 0, 0)], destination_positions=[[0.0, 0, 0]],
                source_positions=[[0.0, 0, 0]], ks=[K, K], period=1.0, helicity=True)
    with pytest.raises(ValueError, match=f"(?m)^{text}$"):  # (a zero wavenumber is named)
        native.periodic_to_cw(**{**base, **kw})
