"""Basis expansions: expansion (spherical), cylindrical_expansion, cw_to_sw and
ExpansionContext with its derivatives and saved state. References: the
coefficient ufuncs element by element, central differences and the adjoint
identity (derivcheck), thread-count independence, and state round trips,
rejections and a fuzz loop of byte flips."""
import struct

import numpy as np
import pytest

from derivcheck import assert_adjoint, assert_close, directional, random_array

RNG = np.random.default_rng(2112)


def sph_modes(lmax, npos):
    return [(p, l, m, s) for p in range(npos) for l in range(1, lmax + 1) for m in range(-l, l + 1) for s in (0, 1)]


def cyl_modes(kzs, mmax, npos):
    return [(p, kz, m, s) for p in range(npos) for kz in kzs for m in range(-mmax, mmax + 1) for s in (0, 1)]


POS_D = [(0.1, -0.2, 0.3), (1.2, 0.4, -0.5)]
POS_S = [(-0.7, 0.9, 0.2), (0.1, -0.2, 1.1)]  # the second source shares x and y with the first destination
OFF_AXIS = [(-0.7, 0.9, 0.2), (0.6, -0.2, 1.1)]


def spherical(v):
    r = np.linalg.norm(v)
    return r, np.arccos(v[2] / r), np.arctan2(v[1], v[0])


def polar(v):
    return np.hypot(v[0], v[1]), np.arctan2(v[1], v[0]), v[2]


def families(native):
    """(name, make(pos_d, pos_s, ks) -> (values, context)) of the three families."""
    sd, ss = sph_modes(2, 2), sph_modes(2, 2)
    cd, cs = cyl_modes((0.3, -0.5), 2, 2), cyl_modes((0.3, 0.7), 2, 2)
    return {
        "spherical-helicity": lambda pd, ps, ks: native.expansion(sd, ss, pd, ps, ks, True, False),
        "spherical-singular": lambda pd, ps, ks: native.expansion(sd, ss, pd, ps, [ks[0], ks[0]], False, True),
        "cylindrical-regular": lambda pd, ps, ks: native.cylindrical_expansion(cd, cs, pd, ps, ks, False),
        "cylindrical-singular": lambda pd, ps, ks: native.cylindrical_expansion(cd, cs, pd, ps, ks, True),
        "cw_to_sw-helicity": lambda pd, ps, ks: native.cw_to_sw(sd, cs, pd, ps, ks, True),
        "cw_to_sw-parity": lambda pd, ps, ks: native.cw_to_sw(sd, cs, pd, ps, [ks[0], ks[0]], False),
        "cw_to_sw-on-axis": lambda pd, ps, ks: native.cw_to_sw(sd, cs, pd, ps, ks, True),
        "cylindrical-on-axis": lambda pd, ps, ks: native.cylindrical_expansion(cd, cs, pd, ps, ks, False),
    }


KS = [1.1 + 0.02j, 1.4 + 0.01j]


# ---- the matrices against the coefficient ufuncs --------------------------------------------------------

@pytest.mark.parametrize("helicity,singular", [(True, False), (True, True), (False, False), (False, True)])
def test_spherical_expansion_entries(native, helicity, singular):
    dest, src = sph_modes(2, 2), sph_modes(2, 2)
    ks = KS if helicity else [KS[0], KS[0]]
    vals, ctx = native.expansion(dest, src, POS_D, POS_S, ks, helicity, singular)
    assert vals.shape == (len(dest), len(src)) and vals.flags.f_contiguous
    f = getattr(native, "sw_translate_" + ("s" if singular else "r") + ("h" if helicity else "p"))
    for j, (ps, l, m, q) in enumerate(src):
        for i, (pd, lam, mu, p) in enumerate(dest):
            d = np.subtract(POS_D[pd], POS_S[ps])
            r, th, ph = spherical(d)
            want = f(lam, mu, p, l, m, q, ks[q] * r, th, ph)
            assert abs(vals[i, j] - want) <= 1e-12 * max(1, abs(want)), (i, j)


@pytest.mark.parametrize("singular", [False, True])
def test_cylindrical_expansion_entries(native, singular):
    dest, src = cyl_modes((0.3, -0.5, -0.0), 2, 2), cyl_modes((0.3, 0.7, 0.0), 2, 2)
    pos_s = [POS_S[0], (1.7, 0.4, 0.9) if singular else (1.2, 0.4, 0.9)]  # regular: on a shared axis
    vals, ctx = native.cylindrical_expansion(dest, src, POS_D, pos_s, KS, singular)
    f = native.cw_translate_s if singular else native.cw_translate_r
    for j, (ps, qz, m, q) in enumerate(src):
        for i, (pd, kz, mu, p) in enumerate(dest):
            d = np.subtract(POS_D[pd], pos_s[ps])
            rho, phi, z = polar(d)
            krho = np.sqrt(KS[q] ** 2 - qz ** 2)
            want = f(kz, mu, p, qz, m, q, krho * rho, phi, z)
            assert abs(vals[i, j] - want) <= 1e-12 * max(1, abs(want)), (i, j)
    # -0.0 and 0.0 couple.
    assert np.any(vals[[i for i, d in enumerate(dest) if d[1] == 0], :] != 0)


@pytest.mark.parametrize("helicity", [True, False])
def test_cw_to_sw_entries(native, helicity):
    dest, src = sph_modes(3, 2), cyl_modes((0.3, -0.6), 3, 2)
    ks = KS if helicity else [KS[0], KS[0]]
    vals, ctx = native.cw_to_sw(dest, src, POS_D, POS_S, ks, helicity)
    amp = native.cw_to_sw_h if helicity else native.cw_to_sw_p
    for j, (ps, kz, mu, q) in enumerate(src):
        k = ks[q]
        krho = np.sqrt(k * k - kz * kz)
        for i, (pd, l, m, p) in enumerate(dest):
            rho, phi, z = polar(np.subtract(POS_D[pd], POS_S[ps]))
            want = native.tl_vcw_r(kz, m, kz, mu, krho * rho, phi, z) * amp(l, m, p, kz, m, q, k)
            assert abs(vals[i, j] - want) <= 1e-12 * max(1, abs(want)), (i, j)
    # On the axis through a cylindrical position only m == mu survives, as the amplitude times exp(i kz dz).
    on = [i for i, d in enumerate(dest) if d[0] == 0]
    for j, (ps, kz, mu, q) in enumerate(src):
        if ps != 1:
            continue
        for i in on:
            _, l, m, p = dest[i]
            want = amp(l, m, p, kz, m, q, ks[q]) * np.exp(1j * kz * (POS_D[0][2] - POS_S[1][2])) if m == mu else 0
            assert abs(vals[i, j] - want) <= 1e-13 * max(1, abs(want))


# ---- derivatives ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", [
    "spherical-helicity", "spherical-singular", "cylindrical-regular", "cylindrical-singular",
    "cw_to_sw-helicity", "cw_to_sw-parity", "cw_to_sw-on-axis", "cylindrical-on-axis"])
def test_derivatives(native, name):
    make = families(native)[name]
    # On the axis of a cylindrical position the entries with |m - mu| = 1 have
    # nonzero x and y partials (the series form), those with |m - mu| > 1 none.
    pd, ps = np.array(POS_D, float), np.array(POS_S if name.endswith("on-axis") else OFF_AXIS, float)
    ks = np.array(KS)
    parity = name.endswith("parity") or name == "spherical-singular"
    vals, ctx = make(pd, ps, ks)

    def f(xs):
        k = xs[2]
        return make(xs[0], xs[1], [k[0], k[0]] if parity else k)[0]

    td, ts = random_array(RNG, pd.shape, False), random_array(RNG, ps.shape, False)
    tk = random_array(RNG, (2,))
    if parity:
        tk[1] = tk[0]
    jt = ctx.pushforward(td, ts, tk)
    assert jt.flags.f_contiguous
    assert_close(jt, directional(f, [pd, ps, ks], [td, ts, tk], method="richardson", h=1e-4), rtol=1e-11)
    w = random_array(RNG, vals.shape)
    gd, gs, gk = ctx.pullback(w)
    assert_adjoint(w, jt, [td, ts, tk], [gd, gs, gk], rtol=1e-12)
    # Moving everything together changes nothing: the position gradients cancel.
    np.testing.assert_allclose(gd.sum(0) + gs.sum(0), 0, atol=1e-12 * np.abs(gd).sum())
    same = np.ones((2, 3))
    assert np.max(np.abs(ctx.pushforward(same, same, [0, 0]))) <= 1e-12 * np.max(np.abs(jt))


def test_axial_derivatives(native):
    dest, src = cyl_modes((0.3, -0.5), 2, 2), cyl_modes((0.3, 0.7), 2, 2)
    pd, ps = np.array(POS_D), np.array(OFF_AXIS)
    vals, ctx = native.cylindrical_expansion(dest, src, pd, ps, KS, False)
    axial = np.array([-0.5, 0.3, 0.7])

    def f(xs):
        kz = dict(zip(axial, xs[0]))
        d = [(p, kz[k], m, s) for p, k, m, s in dest]
        s_ = [(p, kz[k], m, s) for p, k, m, s in src]
        return native.cylindrical_expansion(d, s_, pd, ps, KS, False)[0]

    tz = random_array(RNG, (3,), False)
    zero = np.zeros_like(pd)
    jt = ctx.pushforward_axial(zero, zero, [0, 0], tz)
    assert_close(jt, directional(f, [axial], [tz], method="richardson", h=1e-4), rtol=1e-11)
    w = random_array(RNG, vals.shape)
    gd, gs, gk, gz = ctx.pullback_axial(w)
    assert gz.shape == (3,)
    td, ts, tk = random_array(RNG, pd.shape, False), random_array(RNG, ps.shape, False), random_array(RNG, (2,))
    jt = ctx.pushforward_axial(td, ts, tk, tz)
    assert_adjoint(w, jt, [td, ts, tk, tz], [gd, gs, gk, gz], rtol=1e-12)
    assert np.array_equal(ctx.pushforward_axial(td, ts, tk, np.zeros(3)), ctx.pushforward(td, ts, tk))
    with pytest.raises(ValueError, match="^axial tangents must be finite and match shared labels$"):
        ctx.pushforward_axial(td, ts, tk, np.zeros(2))
    _, sctx = native.expansion(sph_modes(1, 1), sph_modes(1, 1), [(0, 0, 0)], [(1, 0, 0)], KS, True, False)
    with pytest.raises(ValueError, match="^axial expansion derivatives require two cylindrical bases$"):
        sctx.pushforward_axial(np.zeros((1, 3)), np.zeros((1, 3)), [0, 0], [0.0])
    with pytest.raises(ValueError, match="^axial expansion derivatives require two cylindrical bases$"):
        sctx.pullback_axial(np.zeros((6, 6)))


def test_one_and_eight_threads_agree(native):
    # Enough columns and couplings for the parallel paths (more than 64 columns).
    sd, ss = sph_modes(3, 2), sph_modes(3, 2)
    cd, cs = cyl_modes((0.3, 0.7), 4, 3), cyl_modes((0.3, 0.7), 4, 3)
    pd, ps = np.array(POS_D), np.array(OFF_AXIS)
    p3 = np.array(OFF_AXIS + [(2.0, -1.0, 0.5)])
    d3 = np.array(POS_D + [(0.4, 0.4, -0.4)])
    makers = [
        lambda: native.expansion(sd, ss, pd, ps, KS, True, True),
        lambda: native.cylindrical_expansion(cd, cs, d3, p3, KS, True),
        lambda: native.cw_to_sw(sd, cs, pd, p3, KS, True),
    ]
    results = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            out = []
            for make in makers:
                vals, ctx = make()
                rng = np.random.default_rng(5)
                npd, nps = (3 if make is makers[1] else 2), (3 if make is not makers[0] else 2)
                td, ts, tk = rng.standard_normal((npd, 3)), rng.standard_normal((nps, 3)), np.array([0.3 + 0.1j, -0.2j])
                w = rng.standard_normal(vals.shape) + 1j * rng.standard_normal(vals.shape)
                out.append((vals, ctx.pushforward(td, ts, tk), *ctx.pullback(w)))
            results.append(out)
    finally:
        native.set_num_threads(None)
    for a, b in zip(*results):
        for x, y in zip(a, b):
            assert np.array_equal(x, y)


# ---- errors ----------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call,text",
    [
        (lambda n: n.expansion([], [(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], KS, True, False),
         "basis must be nonempty with finite positions"),
        (lambda n: n.expansion([(1, 1, 0, 0)], [(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], KS, True, False),
         "basis position index outside positions"),
        (lambda n: n.expansion([(0, 0, 0, 0)], [(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], KS, True, False),
         "invalid spherical mode"),
        (lambda n: n.expansion([(0, 1, 0, 0)], [(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], [1, 2], False, False),
         "parity polarization requires equal wavenumbers (an achiral medium)"),
        (lambda n: n.cylindrical_expansion([(0, 0.1, 0, 0)], [(0, 0.1, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], [0, 1], False),
         "medium wavenumbers must be finite and nonzero"),
        (lambda n: n.cylindrical_expansion([(0, 0.1, 0, 0)], [(0, 0.1, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], [1e-170, 1], False),
         "medium wavenumber squared underflows to zero"),
        (lambda n: n.cylindrical_expansion([(0, 1.0, 0, 0)], [(0, 1.0, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], [1, 1], False),
         "cylindrical cutoff requires a limiting formulation"),
        (lambda n: n.cylindrical_expansion([(0, 0.1, 0, 0)], [(0, 0.1, 1, 0)], [(0, 0, 0)], [(0, 0, 1)], [1, 1], True),
         "outgoing cylindrical waves are singular at zero"),
        (lambda n: n.cylindrical_expansion([(0, 0.1, 129, 0)], [(0, 0.1, 1, 0)], [(0, 0, 0)], [(0, 0, 1)], [1, 1], True),
         "require finite kz, |m| <= 128 and polarization 0 or 1"),
        (lambda n: n.cw_to_sw([(0, 1, 0, 0)], [(0, 0.1, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], [0, 0], True),
         "medium wavenumbers must be finite and nonzero"),
        (lambda n: n.cw_to_sw([(0, 1, 0, 0)], [(0, 1.0, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], [1, 1], True),
         "cylindrical cutoff requires a limiting formulation"),
    ],
)
def test_record_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


def test_derivative_errors_and_shapes(native):
    _, ctx = native.cw_to_sw(sph_modes(1, 1), cyl_modes((0.3,), 1, 1), [(0, 0, 0)], [(1, 0, 0)], KS, True)
    z = np.zeros((1, 3))
    with pytest.raises(ValueError, match="^expansion tangents must be finite and match inputs$"):
        ctx.pushforward(np.zeros((2, 3)), z, [0, 0])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[1, 3\]$"):
        ctx.pushforward(z + np.nan, z, [0, 0])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        ctx.pushforward(z, z, [np.nan, 0])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        ctx.pushforward(z, z, [0, 0, 0])
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(z + 1j, z, [0, 0])
    assert np.array_equal(ctx.pushforward(z + 0j, z, [0.1, 0.2]), ctx.pushforward(z, z, np.array([0.1, 0.2])))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(6, 6\)$"):
        ctx.pullback(np.zeros((6, 5)))
    # A zero cotangent touches nothing, even where the derivative would fail
    # (grazing kz = k: a state reads back without evaluating anything).
    _, g = native.cw_to_sw(sph_modes(1, 1), cyl_modes((0.3,), 1, 1), [(0, 0, 0)], [(1, 0, 0)], [1.1, 1.1], True)
    s = g._state()
    at = 1 + 8 + 6 * 17 + 8 + 24 + 8  # the first source entry
    for e in range(6):
        s = patched(s, at + 21 * e + 8, "<d", 1.1)
    g = type(g)._from_state(s)
    gd, gs, gk = g.pullback(np.zeros((6, 6)))
    assert not gd.any() and not gs.any() and not gk.any()
    with pytest.raises(ValueError, match="^cylindrical conversion cutoff requires a limiting formulation$"):
        g.pullback(np.ones((6, 6)))
    with pytest.raises(ValueError, match="^cylindrical conversion cutoff requires a limiting formulation$"):
        g.pushforward(z, z, [0, 0])


# ---- saved states -----------------------------------------------------------------------------------

def contexts(native):
    yield 0, native.expansion(sph_modes(1, 1), sph_modes(2, 2), [(0, 0, 0)], POS_S, KS, True, True)[1], (6, 1, 32, 2)
    yield 1, native.cylindrical_expansion(cyl_modes((0.3,), 1, 2), cyl_modes((0.3, 0.5), 1, 1), POS_D, [(0, 0, 2)], KS,
                                          False)[1], (12, 2, 12, 1)
    yield 2, native.cw_to_sw(sph_modes(1, 2), cyl_modes((0.3,), 1, 1), POS_D, [(0, 1, 2)], KS, True)[1], (12, 2, 6, 1)


def test_state_round_trip_and_sizes(native):
    cls = type(next(contexts(native))[1])
    assert cls.__name__ == "ExpansionContext"
    for family, ctx, counts in contexts(native):
        s = ctx._state()
        assert s.dtype == np.uint8 and s.ndim == 1 and s[0] == family
        assert cls._state_spec(*counts, family) == s.size
        back = cls._from_state(s)
        assert np.array_equal(back._state(), s)
        nd, npd, ns, nps = counts
        w = random_array(RNG, (nd, ns))
        td, ts, tk = random_array(RNG, (npd, 3), False), random_array(RNG, (nps, 3), False), random_array(RNG, (2,))
        assert np.array_equal(back.pushforward(td, ts, tk), ctx.pushforward(td, ts, tk))
        for a, b in zip(back.pullback(w), ctx.pullback(w)):
            assert np.array_equal(a, b)
    assert cls._state_spec(1, 1, 1, 1, 0) == 149
    assert cls._state_spec(1, 1, 1, 1, 1) == 156
    assert cls._state_spec(1, 1, 1, 1, 2) == 152
    with pytest.raises(ValueError, match="^invalid expansion family$"):
        cls._state_spec(1, 1, 1, 1, 255)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        cls._state_spec(1, 1, 1, 1, 256)
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        cls._state_spec(2**63, 1, 1, 1, 0)


def patched(state, offset, fmt, value):
    s = state.copy()
    s[offset:offset + struct.calcsize(fmt)] = np.frombuffer(struct.pack(fmt, value), np.uint8)
    return s


def test_state_rejections(native):
    (_, sph, _), (_, cyl, _), (_, c2s, _) = contexts(native)
    cls = type(sph)
    for ctx in (sph, cyl, c2s):
        s = ctx._state()
        for bad in (s[:-1], np.append(s, np.uint8(0)), s[:1], s[:20]):
            with pytest.raises(ValueError, match="^invalid native derivative state$"):
                cls._from_state(bad)
    s = sph._state()
    with pytest.raises(ValueError, match="^invalid expansion family$"):
        cls._from_state(patched(s, 0, "<B", 3))
    with pytest.raises(ValueError, match="^empty expansion state$"):
        cls._from_state(np.zeros(0, np.uint8))
    for family in (0, 1, 2):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._from_state(np.array([family], np.uint8))
    for tail in (1, 2):  # helicity, then singular
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._from_state(patched(s, s.size - tail, "<B", 2))
    # Spherical destination entry 0 at offset 1 + 8: position index, l, m, pol.
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        cls._from_state(patched(s, 1 + 8 + 8, "<I", 0))
    with pytest.raises(ValueError, match="(?m)^basis position index outside positions$"):
        cls._from_state(patched(s, 1 + 8, "<Q", 1))
    with pytest.raises(ValueError, match="^medium wavenumbers must be finite$"):
        cls._from_state(patched(s, s.size - 2 - 32, "<d", np.nan))
    zero = patched(patched(patched(patched(s, s.size - 34, "<d", 0.0), s.size - 26, "<d", 0.0), s.size - 18, "<d", 0.0),
                   s.size - 10, "<d", 0.0)
    cls._from_state(zero)  # zero wavenumbers are allowed for spherical waves
    c = cyl._state()
    with pytest.raises(ValueError, match=r"^require finite kz, \|m\| <= 128 and polarization 0 or 1$"):
        cls._from_state(patched(c, 1 + 8 + 8, "<d", np.inf))
    with pytest.raises(ValueError, match="^medium wavenumbers must be finite and nonzero$"):
        cls._from_state(patched(patched(c, c.size - 33, "<d", 0.0), c.size - 25, "<d", 0.0))
    t = c2s._state()
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        cls._from_state(patched(t, t.size - 1, "<B", 2))
    with pytest.raises(ValueError, match=r"^parity polarization requires equal wavenumbers \(an achiral medium\)$"):
        cls._from_state(patched(t, t.size - 1, "<B", 0))
    with pytest.raises(ValueError, match="^medium wavenumbers must be finite and nonzero$"):
        cls._from_state(patched(patched(t, t.size - 33, "<d", 0.0), t.size - 25, "<d", 0.0))
    with pytest.raises(ValueError, match="(?m)^basis position index outside positions$"):
        cls._from_state(patched(t, 1 + 8, "<Q", 7))
    # A count that claims more entries than bytes exist is refused before anything is allocated.
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        cls._from_state(patched(t, 1, "<Q", 2**62))
    with pytest.raises(TypeError):
        cls._from_state(np.zeros((2, 2), np.uint8))
    with pytest.raises(TypeError):
        cls._from_state(np.tile(t, 2)[::2])


def test_state_fuzz_raises_only_value_errors(native):
    cls = None
    rng = np.random.default_rng(99)
    for _, ctx, _ in contexts(native):
        cls = type(ctx)
        s = ctx._state()
        for _ in range(300):
            bad = s.copy()
            for at in rng.integers(0, s.size, rng.integers(1, 4)):
                bad[at] ^= np.uint8(1 << rng.integers(0, 8))
            try:
                back = cls._from_state(bad)
            except ValueError:
                continue
            # A state that decodes is a usable context.
            assert back._state().size == bad.size


def test_state_pairing_too_many_modes_is_refused(native):
    # 16.8 MB of state pair 400000 x 400000 coupled modes: the coupling table
    # (640 GB) is counted and refused before anything is built.
    n = 400_000
    entry = np.dtype([("p", "<u8"), ("kz", "<f8"), ("m", "<i4"), ("pol", "u1")])
    modes = np.zeros(n, entry)
    modes["kz"] = 0.3

    def block():
        return (np.array([n], "<u8").tobytes() + modes.tobytes() + np.array([1], "<u8").tobytes()
                + np.zeros(3, "<f8").tobytes())

    state = b"\x01" + block() + block() + np.array([1.0, 0.0, 1.0, 0.0], "<f8").tobytes() + b"\x00"
    cls = type(native.cylindrical_expansion([(0, 0.3, 0, 0)], [(0, 0.3, 0, 0)], [(0, 0, 0)], [(1, 0, 0)], KS,
                                            False)[1])
    with pytest.raises(MemoryError, match="^cannot allocate 640000000000 bytes$"):
        cls._from_state(np.frombuffer(state, np.uint8).copy())


def test_coincident_positions(native):
    # Singular waves at their own origin: that block is zero, the others are
    # evaluated; regular ones give the identity on equal modes.
    m = sph_modes(2, 2)
    pos = [(0.0, 0.0, 0.0), (0.4, -0.3, 0.8)]
    vals, ctx = native.expansion(m, m, pos, [(0.4, -0.3, 0.8), (0.0, 0.0, 0.0)], KS, True, True)
    half = len(m) // 2
    assert not vals[:half, half:].any() and not vals[half:, :half].any()
    assert np.abs(vals[:half, :half]).max() > 0
    regular, _ = native.expansion(m, m, pos, pos, KS, True, False)
    np.testing.assert_allclose(regular[:half, :half], np.eye(half), atol=1e-15)
    gd, gs, gk = ctx.pullback(np.ones(vals.shape))
    assert np.all(np.isfinite(gd)) and np.all(np.isfinite(gs))
    c = [(p, 0.3, o, s) for p in range(2) for o in (-1, 0, 1) for s in (0, 1)]
    cv, _ = native.cylindrical_expansion(c, c, pos, [(0.4, -0.3, 0.8), (0.0, 0.0, 0.0)], KS, True)
    assert not cv[:6, 6:].any() and not cv[6:, :6].any()
