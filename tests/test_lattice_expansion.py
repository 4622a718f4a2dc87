"""Spherical lattice expansions: against direct sums of sw_translate_sh over
the lattice in absorbing media, the tabulated form against lattice sums from
the lsum gufuncs, derivatives (derivcheck), thread independence and saved
states."""
import numpy as np
import pytest

import derivcheck as dc

HEX = [[1.0, 0.0], [0.5, np.sqrt(3) / 2]]


def modes(lmax, pos=0, lmin=1):
    return [(pos, l, m, p) for l in range(lmin, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def lattice_points(a, rmax, chain_axis=2):
    """The lattice points within rmax as 3-vectors; a chain lies on chain_axis."""
    a = np.asarray(a, float)
    dim = a.shape[0]
    span = int(np.ceil(rmax / np.min(np.linalg.svd(a, compute_uv=False)))) + 1
    grids = np.meshgrid(*[np.arange(-span, span + 1)] * dim, indexing="ij")
    pts = np.stack([g.ravel() for g in grids], -1) @ a
    pts = pts[np.linalg.norm(pts, axis=-1) <= rmax]
    out = np.zeros((len(pts), 3))
    if dim == 1:
        out[:, chain_axis] = pts[:, 0]
    else:
        out[:, :dim] = pts
    return out


def bloch3(kpar):
    kpar = list(kpar)
    return np.array([0, 0, kpar[0]]) if len(kpar) == 1 else np.array(kpar + [0] * (3 - len(kpar)))


def direct(native, dest, src, dpos, spos, ks, helicity, kpar, a, rmax):
    """sum_R exp(i kpar.R) C(d - R) with the translation ufunc, the term at
    d - R = 0 left out."""
    R = lattice_points(a, rmax)
    phase = np.exp(1j * (R @ bloch3(kpar)))
    f = native.sw_translate_sh if helicity else native.sw_translate_sp
    out = np.zeros((len(dest), len(src)), complex)
    lab_d = np.array(dest)
    for j, (pj, l, m, q) in enumerate(src):
        for pi in {e[0] for e in dest}:
            rows = np.nonzero(lab_d[:, 0] == pi)[0]
            d = np.asarray(dpos[pi]) - np.asarray(spos[pj]) - R
            r = np.linalg.norm(d, axis=-1)
            keep = r > 0
            d, r, ph_ = d[keep], r[keep], phase[keep]
            theta, phi = np.arccos(d[:, 2] / r), np.arctan2(d[:, 1], d[:, 0])
            lab = lab_d[rows]
            c = f(lab[:, 1, None], lab[:, 2, None], lab[:, 3, None], l, m, q,
                  ks[q] * r[None], theta[None], phi[None])
            out[rows, j] = c @ ph_
    return out


# dim, lattice, Bloch vector, wavenumbers, helicity, cut-off radius of the direct sum
CASES = [
    ("chain", [[1.3]], [0.2], (1 + 0.3j, 1 + 0.3j), True, 160.0),
    ("square", [[1.0, 0.0], [0.0, 1.0]], [0.2, 0.1], (1 + 0.4j, 1.2 + 0.5j), True, 75.0),
    ("hexagonal", HEX, [0.3, -0.1], (1.5 + 0.6j, 1.5 + 0.6j), False, 55.0),
    ("cubic", [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]], [0.1, 0.2, 0.3], (2 + 1j, 2 + 1j), True, 30.0),
]


@pytest.mark.parametrize("name,a,kpar,ks,helicity,rmax", CASES, ids=[c[0] for c in CASES])
def test_equals_direct_sum(native, name, a, kpar, ks, helicity, rmax):
    three = name == "cubic"
    dest = modes(1 if three else 2) + modes(1, pos=1)
    src = modes(1) + modes(1, pos=1)
    dpos = [[0.1, 0.2, 0.3], [-0.3, 0.1, 0.0]]
    spos = [[-0.2, 0.05, -0.1], [0.1, 0.2, 0.3]]  # source 1 sits on destination 0
    v, ctx = native.lattice_expansion(dest, src, dpos, spos, list(ks), helicity, kpar, a, 0)
    ref = direct(native, dest, src, dpos, spos, ks, helicity, kpar, a, rmax)
    assert v.shape == (len(dest), len(src)) and v.flags.c_contiguous
    dc.assert_close(v, ref, rtol=1e-9, what=name)
    # A fixed split gives the same sums.
    v2, _ = native.lattice_expansion(dest, src, dpos, spos, list(ks), helicity, kpar, a, 0.9 if three else 1.3)
    dc.assert_close(v2, v, rtol=1e-11)


def table_from_sums(native, dpos, spos, ks, kpar, a, L, channels):
    """table[p, q, j, h] = lattice sum of h_p Y_ps at the shift s = source - destination."""
    H = (L + 1) ** 2
    ls = np.array([l for l in range(L + 1) for m in range(-l, l + 1)])
    ms = np.array([m for l in range(L + 1) for m in range(-l, l + 1)])
    t = np.zeros((len(dpos), len(spos), channels, H), complex)
    for p, x in enumerate(dpos):
        for q, y in enumerate(spos):
            s = np.asarray(y) - np.asarray(x)
            for j in range(channels):
                t[p, q, j] = native.lsumsw2d_shift(ls, ms, ks[j], kpar, a, s, 0)
    return t


def test_table_equals_direct_and_is_linear(native):
    rng = np.random.default_rng(3)
    dest = modes(2) + modes(1, pos=1)
    src = modes(2)
    dpos = [[0.1, 0.2, 0.3], [-0.3, 0.1, 0.0]]
    spos = [[-0.2, 0.05, -0.1]]
    ks, kpar, a = (1 + 0.2j, 1.3 + 0.1j), [0.2, 0.1], HEX
    ref, _ = native.lattice_expansion(dest, src, dpos, spos, list(ks), True, kpar, a, 0)
    table = table_from_sums(native, dpos, spos, ks, kpar, a, 4, 2)
    v, ctx = native.lattice_expansion_from_table(dest, src, dpos, spos, True, table)
    dc.assert_close(v, ref, rtol=1e-13)
    assert v.flags.f_contiguous
    # A strided copy of the table reads the same.
    wide = np.zeros(table.shape[:3] + (2 * table.shape[3],), complex)
    wide[..., ::2] = table
    v2, _ = native.lattice_expansion_from_table(dest, src, dpos, spos, True, wide[..., ::2])
    assert np.array_equal(v2, v)
    # Linear in the table: pushforward of the table is the value; the adjoint identity.
    assert np.array_equal(ctx.pushforward(table), v)
    t = dc.random_array(rng, table.shape)
    w = dc.random_array(rng, v.shape)
    dc.assert_adjoint(w, ctx.pushforward(t), [t], [ctx.pullback(w)])
    # Channel 1 feeds only the columns of polarization-1 sources; one channel feeds all.
    changed = table.copy()
    changed[:, :, 1] *= 2
    v3, _ = native.lattice_expansion_from_table(dest, src, dpos, spos, True, changed)
    pol1 = np.array([m[3] == 1 for m in src])
    assert np.array_equal(v3[:, ~pol1], v[:, ~pol1]) and np.allclose(v3[:, pol1], 2 * v[:, pol1], rtol=1e-14)
    one, _ = native.lattice_expansion_from_table(dest, src, dpos, spos, True, table[:, :, :1])
    dc.assert_close(one, native.lattice_expansion(dest, src, dpos, spos, [ks[0]] * 2, True, kpar, a, 0)[0],
                    rtol=1e-13)


def test_table_errors_and_states(native):
    dest, src = modes(2), modes(3)
    pos = [[0, 0, 0]]
    good = np.ones((1, 1, 1, 36), complex)
    cases = [
        (dict(helicity=False, table=np.ones((1, 1, 2, 36), complex)), "lattice table needs one or two channels; parity needs one"),
        (dict(helicity=True, table=np.ones((1, 1, 3, 36), complex)), "lattice table needs one or two channels; parity needs one"),
        (dict(helicity=True, table=np.ones((1, 1, 1, 35), complex)), "lattice table requires matching finite harmonic values"),
        (dict(helicity=True, table=np.where(np.arange(36) == 35, np.nan, 1.0).astype(complex).reshape(1, 1, 1, 36)),
         "lattice table requires matching finite harmonic values"),
        (dict(helicity=True, table=np.ones((2, 1, 1, 36), complex)), "table position axes do not match the bases"),
        (dict(helicity=True, table=np.full((1, 1, 1, 36), 1e308, complex)), "lattice table sum overflows"),
    ]
    for kw, text in cases:
        with pytest.raises(ValueError, match=f"(?m)^{text}$"):  # (a number that is not finite is named)
            native.lattice_expansion_from_table(dest, src, pos, pos, **kw)
    v, ctx = native.lattice_expansion_from_table(dest, src, pos, pos, True, good)
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[1, 1, 1, 36\]$"):
        ctx.pushforward(np.ones((1, 1, 1, 35)))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(16, 30\)$"):
        ctx.pullback(np.ones((30, 16), complex))
    s = ctx._state()
    assert len(s) == native.LatticeExpansionFromTableContext._state_spec(16, 30, 1, 1) == 65 + 17 * 46 + 48
    back = native.LatticeExpansionFromTableContext._from_state(s)
    assert np.array_equal(back._state(), s)
    w = np.arange(16 * 30).reshape(16, 30) * (1 + 1j)
    assert np.array_equal(back.pullback(w), ctx.pullback(w))
    q = 16 + 17 * 16 + 24 + 16 + 17 * 30 + 24  # offset of the helicity byte
    bad_h = s.copy()
    bad_h[q + 25] = 35  # H word
    parity_two = s.copy()
    parity_two[q] = 0  # helicity 0 ...
    parity_two[q + 17] = 2  # ... with two channels
    for bad in (s[:-1], np.concatenate([s, np.zeros(1, np.uint8)]), bad_h, parity_two):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.LatticeExpansionFromTableContext._from_state(bad)


def values_of(native, dest, src, helicity):
    """The lattice expansion as a function of (positions, positions, ks, kpar, a)."""
    def f(xs):
        dp, sp, k, q, av = xs
        return native.lattice_expansion(dest, src, dp, sp, list(k), helicity, list(q), av.tolist(), 0)[0]
    return f


@pytest.mark.parametrize("a,kpar,ks", [
    ([[1.2]], [0.3], (1 + 0.2j, 1 + 0.2j)),
    (HEX, [0.2, -0.1], (1.1 + 0.3j, 0.9 + 0.2j)),
    ([[1.0, 0.1, 0], [0, 1.1, 0], [0, 0, 0.9]], [0.1, 0.0, 0.2], (1.5 + 0.5j, 1.5 + 0.5j)),
], ids=["chain", "hexagonal", "3d"])
def test_derivatives(native, a, kpar, ks):
    rng = np.random.default_rng(7)
    dest = modes(2) + modes(1, pos=1)
    src = modes(1)
    dpos = np.array([[0.1, 0.2, 0.3], [-0.3, 0.1, 0.2]])
    spos = np.array([[-0.2, 0.05, -0.1]])
    xs = [dpos, spos, np.array(ks), np.array(kpar), np.array(a)]
    v, ctx = native.lattice_expansion(dest, src, dpos, spos, list(ks), True, kpar, a, 0)
    f = values_of(native, dest, src, True)
    # Central differences of h = 1e-6 hold to about 1e-8 of these values.
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, rtol=2e-7, adjoint_rtol=1e-12)
    g = ctx.pullback(dc.random_array(rng, v.shape))
    assert [x.shape for x in g] == [(2, 3), (1, 3), (2,), (len(kpar),), (len(kpar), len(kpar))]
    # Position gradients add up to zero (only differences enter).
    assert np.allclose(g[0].sum(0) + g[1].sum(0), 0, atol=1e-12 * np.abs(g[0]).max())
    # A zero cotangent gives zero gradients.
    assert all(not np.any(x) for x in ctx.pullback(np.zeros(v.shape, complex)))


def test_threads_and_states(native):
    dest, src = modes(2) + modes(2, pos=1), modes(2)
    pos2 = [[0.1, 0.2, 0.3], [0.4, -0.1, 0.0]]
    args = (dest, src, pos2, [[0, 0, 0]], [1 + 0.2j, 1.1 + 0.3j], True, [0.2, 0.1], HEX, 0)
    rng = np.random.default_rng(1)
    w = dc.random_array(rng, (len(dest), len(src)))
    ts = [rng.standard_normal((2, 3)), rng.standard_normal((1, 3)), np.array([0.3 + 0.1j, -0.2j]),
          rng.standard_normal(2), rng.standard_normal((2, 2))]
    runs = []
    try:
        for n in (1, 8):
            native.set_num_threads(n)
            v, ctx = native.lattice_expansion(*args)
            runs.append((v, ctx.pushforward(*ts), ctx.pullback(w)))
    finally:
        native.set_num_threads(None)
    (v1, p1, g1), (v8, p8, g8) = runs
    assert np.array_equal(v1, v8) and np.array_equal(p1, p8)
    assert all(np.array_equal(x, y) for x, y in zip(g1, g8))
    s = ctx._state()
    assert s[0] == 0 and len(s) == native.LatticeExpansionContext._state_spec(len(dest), len(src), 2, 1, False)
    assert len(s) == 1 + (16 + 17 * len(dest) + 48) + (16 + 17 * len(src) + 24) + 523
    back = native.LatticeExpansionContext._from_state(s)
    assert np.array_equal(back._state(), s)
    assert np.array_equal(back.pushforward(*ts), p8)
    assert native.LatticeExpansionContext._state_spec(0, 0, 0, 0, False) == 556
    assert native.LatticeExpansionContext._state_spec(0, 0, 0, 0, True) == 555
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        native.LatticeExpansionContext._state_spec(2**64 - 1, 0, 0, 0, False)
    # A payload of 2^64 - 1 bytes leaves no room for the family byte.
    d = (2**64 - 760) // 24
    assert 16 + 17 * 12 + 16 + 24 * d + 523 == 2**64 - 1
    with pytest.raises(ValueError, match="^invalid saved lattice context$"):
        native.LatticeExpansionContext._state_spec(12, 0, 0, d, False)
    helicity_at = 1 + (16 + 17 * len(dest) + 48) + (16 + 17 * len(src) + 24) + 48
    bad_h = s.copy()
    bad_h[helicity_at] = 2
    nan_eta = s.copy()
    nan_eta[helicity_at - 16:helicity_at - 8] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    # A first destination degree of 127 beside source degrees up to 2: a group of degree limit 129, which a
    # recording refuses before any sum (and a restored context would sum every harmonic up to before failing).
    deep = s.copy()
    deep[17:21] = np.frombuffer(np.uint32(127).tobytes(), np.uint8)
    with pytest.raises(ValueError, match="^invalid lattice wave degree or dimension$"):
        native.lattice_expansion([(0, 127, 0, 1)] + dest[1:], *args[1:])
    for bad, text in [(s[:-1], "invalid native derivative state"), (np.concatenate([s, np.zeros(1, np.uint8)]), "invalid native derivative state"),
                      (bad_h, "invalid native derivative state"), (nan_eta, "invalid native derivative state"),
                      (deep, "invalid native derivative state"),
                      (s[:0], "invalid saved lattice context"), (np.append([2], s[1:]).astype(np.uint8),
                                                                 "invalid saved lattice context")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            native.LatticeExpansionContext._from_state(bad)
    for k in (1, 100, len(s) - 474):  # every truncation point is refused
        with pytest.raises(ValueError):
            native.LatticeExpansionContext._from_state(s[:k])
    with pytest.raises(TypeError, match="not contiguous"):
        native.LatticeExpansionContext._from_state(np.repeat(s, 2)[::2])


def test_errors(native):
    m1, pos = modes(1), [[0, 0, 0]]
    base = dict(destination=m1, source=m1, destination_positions=pos, source_positions=[[0.1, 0, 0]],
                ks=[1 + 0.1j, 1 + 0.1j], helicity=True, kpar=[0.1, 0.2], a=HEX, eta=0)
    cases = [
        (dict(ks=[1, 2], helicity=False), ValueError, "parity polarization requires equal wavenumbers \\(an achiral medium\\)"),
        (dict(ks=[0, 0]), ValueError, "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
        (dict(eta=complex(np.nan, 0)), ValueError, "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
        (dict(destination=[(0, 65, 0, 0)], source=[(0, 65, 0, 0)]), ValueError, "invalid lattice wave degree or dimension"),
        (dict(a=[[1, 0, 0], [0, 1, 0]]), ValueError, "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"),
        (dict(destination=[]), ValueError, "basis must be nonempty with finite positions"),
        (dict(destination=[(0, 1, 0, 2)]), ValueError, "invalid spherical mode"),
        (dict(destination=[[0, 1, 0, 0]]), TypeError, None),
        (dict(ks=[1]), ValueError, "expected a sequence of length 2 \\(got 1\\)\nwhile processing 'ks'"),
        (dict(helicity=1), TypeError, None),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc, match=None if text is None else f"(?m)^{text}$"):
            native.lattice_expansion(**{**base, **kw})
    v, ctx = native.lattice_expansion(**base)
    ts = [np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), np.zeros(2), np.zeros((2, 2))]
    bad = [
        ((np.zeros((1, 2)),) + tuple(ts[1:]), "destination tangent must have shape \\(N, 3\\)"),
        ((np.zeros((2, 3)),) + tuple(ts[1:]), "expansion tangents must be finite and match inputs"),
        (tuple(ts[:3]) + (np.zeros(3), ts[4]), "lattice tangent must be finite and match the lattice dimension"),
        (tuple(ts[:4]) + (np.full((2, 2), np.nan),), "lattice tangent must be finite and match the lattice dimension"),
        (tuple(ts[:2]) + (np.zeros(3, complex),) + tuple(ts[3:]), "tangent must be finite with shape \\[2\\]"),
        ((1j * np.ones((1, 3)),) + tuple(ts[1:]), "tangent of a real input must be real\nwhile processing 'destination'"),
    ]
    for t, text in bad:
        with pytest.raises(ValueError, match=f"(?m)^{text}$"):
            ctx.pushforward(*t)
    with pytest.raises(ValueError, match="^invalid periodic expansion cotangent$"):
        ctx.pullback(np.full(v.shape, np.nan, complex))
    with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(6, 6\)$"):
        ctx.pullback(np.zeros((6, 5), complex))
    with pytest.raises(ValueError, match="^axial periodic derivatives require two cylindrical bases$"):
        ctx.pullback_axial(np.zeros(v.shape, complex))
    with pytest.raises(ValueError, match="^axial periodic derivatives require two cylindrical bases$"):
        ctx.pushforward_axial(*ts, np.zeros(1))


def basis_bytes(n):
    """A saved spherical basis of n positions with one mode (l = 1) at each."""
    modes = np.zeros(n, dtype=np.dtype([("i", "<u8"), ("l", "<u4"), ("m", "<i4"), ("p", "u1")]))
    modes["i"] = np.arange(n)
    modes["l"] = 1
    positions = np.zeros((n, 3))
    positions[:, 0] = np.arange(n)
    count = np.array([n], "<u8").view(np.uint8)
    return np.concatenate([count, modes.view(np.uint8), count, positions.view(np.uint8).ravel()])


def test_quadratic_sizes_are_refused_before_allocating(native):
    # Small inputs whose coupling plan or groups would need hundreds of gigabytes.
    many = [(0, 1, 0, 0)] * 200_000
    with pytest.raises(MemoryError, match="^cannot allocate"):
        native.lattice_expansion(many, many, [[0, 0, 0]], [[0, 0, 0.5]], [1 + 0.1j] * 2, True, [0.1], [[1.0]], 0)
    with pytest.raises(MemoryError, match="^cannot allocate"):
        native.lattice_expansion_from_table(many, many, [[0, 0, 0]], [[0, 0, 0.5]], True,
                                            np.zeros((1, 1, 1, 9), complex))
    # States of 200,000 positions per basis (a few megabytes) mean 4e10 groups.
    b = basis_bytes(200_000)
    table_state = np.concatenate([b, b, [1], np.array([200_000, 200_000, 1, 9], "<u8").view(np.uint8)]).astype(np.uint8)
    with pytest.raises(MemoryError, match="^cannot allocate"):
        native.LatticeExpansionFromTableContext._from_state(table_state)
    _, ctx = native.lattice_expansion(modes(1), modes(1), [[0, 0, 0]], [[0.1, 0, 0]], [1 + 0.1j] * 2, True,
                                      [0.1], [[1.0]], 0)
    tail = ctx._state()[-(48 + 1 + 474):]
    lattice_state = np.concatenate([[0], b, b, tail]).astype(np.uint8)
    with pytest.raises(MemoryError, match="^cannot allocate"):
        native.LatticeExpansionContext._from_state(lattice_state)
