"""Which columns smatrix_tr returns where incident evanescent waves carry
flux with their reflections, and how well: each group's pair flux judged by
the rounding it carries, the returned columns' T and R against the powers of
a 50/70-digit field transfer of the stack (core/tests/data/flux_columns.txt,
made by make_flux_columns.py beside it), energy balance, the refusals and
their notes, and the derivatives of the returned powers.

A returned column holds to 1e-16 gross / net + unresolved / net, at most
2^-27 + 2^-26 (BOUND): an unresolved pair flux, one with fewer than half the
digits of its products, counts with its size. Where the pair that is left
unresolved carries nothing (a lossless stack evanescent in both ports), what
is returned is what the rounding left."""
import collections
import re

import numpy as np
import pytest

import nuvrel_rs._native as native
import derivcheck as dc
from reference_tables import named_rows
from test_evanescent_orders import block_diagonal

K0 = 2 * np.pi
BOUND = 2.0 ** -27 + 2.0 ** -26
FLUX = "transmittance requires positive finite incident power flux"
ALL_EVANESCENT = r"'incident' column 0: all its waves are evanescent, and the flux they carry with their reflections "
EVANESCENT_NOTE = re.compile(ALL_EVANESCENT + r"\(.+\) is within its rounding: below 2\^-26 of the size of the incident "
                             r"fields' own products \(.+\)$")
UNRESOLVED_EVANESCENT_NOTE = re.compile(ALL_EVANESCENT + r"\(.+\) keeps fewer than half the digits of its products$")
UNRESOLVED_NOTE = re.compile(r"'incident' column 0: the flux of the evanescent waves of group (\d+) with their "
                             r"reflections keeps fewer than half the digits of its products, and with any such flux of "
                             r"other groups \((.+)\) more than 2\^-26 of the incident power flux \((.+)\)$")

Row = collections.namedtuple("Row", "direction ks zs thick q a T R P own")


def parse(v):
    d, m = int(v[0]), int(v[1])
    x = np.array(v[2:])
    ks = (x[:4 * m:2] + 1j * x[1:4 * m:2]).reshape(m, 2)
    x = x[4 * m:]
    zs = x[:2 * m:2] + 1j * x[1:2 * m:2]
    x = x[2 * m:]
    thick, x = x[:m - 2], x[m - 2:]
    g, x = int(x[0]), x[1:]
    q, x = x[:2 * g].reshape(g, 2), x[2 * g:]
    a, x = x[:4 * g:2] + 1j * x[1:4 * g:2], x[4 * g:]
    return Row(d, ks, zs, thick, q, a, *x)


ROWS = collections.defaultdict(list)
for _kind, _numbers in named_rows("flux_columns.txt"):
    ROWS[_kind].append(parse(_numbers))


def call(row, a=None):
    """(powers of the column, None) or (None, the refusal's note), by
    smatrix_tr_value; smatrix_tr gives the same bits or the same refusal."""
    a = (row.a if a is None else a)[:, None]
    args = (stack(row)[0], a, row.ks[[0, -1]], row.zs[[0, -1]], row.q, modes(row), 2, True, row.direction)
    try:
        p = native.smatrix_tr_value(*args)
    except ValueError as e:
        assert str(e) == FLUX and len(getattr(e, "__notes__", ())) == 1
        with pytest.raises(ValueError) as again:
            native.smatrix_tr(*args, False)
        assert again.value.__notes__ == e.__notes__
        return None, e.__notes__[0]
    np.testing.assert_array_equal(native.smatrix_tr(*args, False)[0], p)
    return p[:, 0], None


def stack(row):
    """The block-diagonal S-matrix of the row's stack over its groups, and the stack's context."""
    st, ctx = native.layer_stack(row.ks, row.zs, row.q, row.thick, 2, False)
    return block_diagonal(st), ctx


def modes(row):
    return [(i // 2, i % 2) for i in range(2 * len(row.q))]


def amplitude(row):
    """The size of the evanescent order's amplitudes (the second group's)."""
    return float(np.abs(row.a[2:4]).max())


def reproducer(i, row):
    """Whether row i of the glass slab is the column (1, 0, A, A / 2), lit from below."""
    return row.direction == 0 and i % 2 == 0


def check_returned(row, p, tol, lossless):
    assert abs(p[0] - row.T) <= tol and abs(p[1] - row.R) <= tol, (p, row.T, row.R)
    if lossless:
        assert abs(p.sum() - 1.0) <= tol


@pytest.mark.parametrize("kind", ["glass", "lossy"])
def test_evanescent_order_beside_a_propagating_one(kind):
    # Unit propagating order (0.3 k0), evanescent order (1.3 k0) of
    # amplitude A from 1 to 1e8, through glass 0.4 thick in vacuum, both
    # directions, axis-aligned real and oblique complex amplitudes. In the
    # lossless slab the evanescent pair carries nothing: what T holds beside
    # the order alone is its rounding, 1e-16 A^2, kept where it is at most
    # 2^-26 of the flux; with eps 2.25 + 1e-10i it carries its absorption,
    # 1e-10 of its products (unresolved), as large as 1.2e-8 of the flux.
    refused = 0
    for i, row in enumerate(ROWS[kind]):
        p, note = call(row)
        if p is None:
            group, unresolved, net = UNRESOLVED_NOTE.match(note).groups()
            assert group == "1" and float(unresolved) > 2.0 ** -26 * abs(float(net)) > 0.0
            refused += 1
            continue
        check_returned(row, p, BOUND, lossless=kind == "glass")
    assert refused >= len(ROWS[kind]) // 2
    if kind == "glass":
        # The column (1, 0, A, A / 2) from below: returned to A = 1e4
        # (the old rule refused it from 1e4), refused where the pair's
        # rounding is 1e-4 of the flux.
        for i, row in enumerate(ROWS[kind]):
            if reproducer(i, row):
                returned = call(row)[0] is not None
                assert returned if amplitude(row) <= 1e4 else (not returned or amplitude(row) < 1e6), amplitude(row)


@pytest.mark.parametrize("kind", ["lightline", "tunnel"])
def test_evanescent_order_near_the_light_line(kind):
    # The evanescent order at k0 (1 + delta), delta 1e-2 .. 1e-12 (and one
    # just below the line, -1e-8), amplitude 1 and 1e3: evanescent in both
    # vacuum ports (its pair carries nothing) or tunnelling into a glass port
    # (a resolved pair, of order sqrt(delta) of its products). Every column
    # is returned, to the rounding of the evanescent order's products.
    for row in ROWS[kind]:
        p, note = call(row)
        assert note is None
        check_returned(row, p, 1e-13 + 3e-17 * amplitude(row) ** 2, lossless=True)


def test_perfect_lens_lit_by_one_evanescent_order():
    # eps = mu = -1, 0.3 thick in vacuum, one order at 2.5 k0, 200
    # azimuths, random helicity pairs: the exact flux is 0 (the reference's
    # 1e-40 of its incident fields' size) and the lens's r = 0 is formed as
    # 1e-16 exp(2 kappa d): every column is refused, none zeroed. With a
    # loss of 1e-3 every column is returned, T = R = 0 (all its flux is
    # absorbed).
    for row in ROWS["lens"]:
        assert abs(row.P) <= 1e-40 * row.own and np.isnan(row.T)
        p, note = call(row)
        assert p is None and EVANESCENT_NOTE.match(note), note
    for row in ROWS["lossylens"]:
        assert row.P > 1e-3 * row.own and abs(row.T) < 1e-60 and abs(row.R) < 1e-60
        p, note = call(row)
        assert note is None
        np.testing.assert_array_equal(p, [0.0, 0.0])


def test_chiral_port_under_a_perfect_lens():
    # A chiral port (eps 2.25, kappa 1.8) under the lens, lit from the
    # vacuum above by orders at 0.31, 1.22 and 3.5 k0 together (random
    # azimuths and amplitudes): the last one's reflection carries 1e-10 of
    # itself (5e5), so its pair flux is unresolved and mostly larger than
    # 2^-26 of the column's flux (T + R - 1 reached 2.6e-4 where it rode
    # along). Returned columns keep T + R = 1 and the reference's T and R
    # within the bound; the refused name that order.
    refused = 0
    for row in ROWS["chirallens"]:
        p, note = call(row)
        if p is None:
            assert UNRESOLVED_NOTE.match(note).group(1) == "2", note
            refused += 1
        else:
            check_returned(row, p, BOUND, lossless=True)
    assert refused >= 30
    # Each order alone: the propagating one balances, the evanescent ones
    # from above alone tunnel into the chiral port (1.22 k0: T = 1) or carry
    # nothing within their rounding (3.5 k0: refused).
    row = ROWS["chirallens"][0]
    for g, expect in ((0, None), (1, 1.0), (2, "refused")):
        a = np.zeros(6, complex)
        a[2 * g:2 * g + 2] = row.a[2 * g:2 * g + 2]
        p, note = call(row, a)
        if expect == "refused":
            assert p is None and UNRESOLVED_EVANESCENT_NOTE.match(note), note
        else:
            assert note is None and abs(p.sum() - 1) <= 1e-14
            assert expect is None or abs(p[0] - expect) <= 1e-14


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("direction", [0, 1])
def test_reflector_with_a_real_evanescent_reflection(helicity, direction):
    # A lossless reflector (t 0.6, r 0.8 for the propagating order) whose
    # evanescent order reflects into itself with a real r: the pair carries
    # nothing, T = |t|^2 = 0.36. With real amplitudes its flux is formed
    # exactly zero and the column is returned at any A (the old rule refused
    # from 1e4); with complex ones the rounding of its products, 1e-16 A^2,
    # is what T holds, returned while at most 2^-26 of the flux.
    k = K0
    d = direction
    for ratio in (1.06, 2.0, 10.0):
        s = np.zeros((2, 2, 4, 4), complex)
        s[d, d][:2, :2] = 0.6 * np.eye(2)
        s[1 - d, d][:2, :2] = 0.8 * np.eye(2)
        s[1 - d, d][2:, 2:] = np.diag([0.7, -0.4])
        q = [[1.0, 0.5], [ratio * k * np.cos(0.7), ratio * k * np.sin(0.7)]]
        args = ([[k, k], [k, k]], [1.0, 1.0], q, [(0, 0), (0, 1), (1, 0), (1, 1)], 2, helicity, d)
        amps = (1.0, 3e3, 1e4, 1e8, 1e12, 1e150)
        real = np.array([[1, 0, a, a / 2] for a in amps], complex).T
        dc.assert_close(native.smatrix_tr_value(s, real, *args), np.array([[0.36] * 6, [0.64] * 6]), rtol=3e-16)
        for a in amps:
            inc = np.array([[1, 0, a * (0.6 + 0.8j), 0.3j * a]]).T
            try:
                p = native.smatrix_tr_value(s, inc, *args)[:, 0]
            except ValueError as e:
                assert a >= 1e3 and str(e) == FLUX, a
                continue
            assert np.abs(p - [0.36, 0.64]).max() <= BOUND


def test_evanescent_columns_alone_name_the_column():
    # A lossless slab at q = 3 k0: every wave is evanescent in both ports,
    # the pairs carry nothing; with a propagating column before it, the
    # refusal names the evanescent one.
    ks = np.array([[K0, K0], [1.5 * K0, 1.5 * K0], [K0, K0]], complex)
    zs = np.array([1.0, 1 / 1.5, 1.0], complex)
    q = np.array([[0.3 * K0, 0.0], [3 * K0, 0.0]])
    st, _ = native.layer_stack(ks, zs, q, [0.4], 2, False)
    s = block_diagonal(st)
    inc = np.eye(4, dtype=complex)
    args = (ks[[0, 2]], zs[[0, 2]], q, [(0, 0), (0, 1), (1, 0), (1, 1)], 2, True, 0)
    for f in (native.smatrix_tr_value, lambda *a: native.smatrix_tr(*a, False)):
        with pytest.raises(ValueError) as e:
            f(s, inc, *args)
        assert str(e.value) == FLUX
        assert EVANESCENT_NOTE.match(e.value.__notes__[0].replace("column 2", "column 0"))
        assert e.value.__notes__[0].startswith("'incident' column 2: all its waves are evanescent")
        with pytest.raises(ValueError) as e:
            f(s, np.zeros((4, 1), complex), *args)
        assert e.value.__notes__ == ["'incident' column 0 is zero: it lights no wave"]


# ---- derivatives -------------------------------------------------------------------

def chained(row, inner):
    """f, push, pull of the powers of the row's column through its stack, in
    the real tangents of the `inner` media's k (both polarizations alike)
    and impedance and of the thickness, and the column's amplitudes."""
    m = len(row.ks)
    cols = len(row.q)

    def f(x):
        ks, zs = row.ks.copy(), row.zs.copy()
        ks[inner] = x[0][:, None]
        zs[inner] = x[1]
        st, _ = native.layer_stack(ks, zs, row.q, x[2], 2, False)
        return native.smatrix_tr_value(block_diagonal(st), x[3][:, None], ks[[0, -1]], zs[[0, -1]], row.q,
                                       modes(row), 2, True, row.direction)

    s, lctx = stack(row)
    _, tctx = native.smatrix_tr(s, row.a[:, None], row.ks[[0, -1]], row.zs[[0, -1]], row.q, modes(row), 2, True,
                                row.direction, False)

    def full(dk, dz):
        dks, dzs = np.zeros((m, 2), complex), np.zeros(m, complex)
        dks[inner] = dk[:, None]
        dzs[inner] = dz
        return dks, dzs

    def push(dk, dz, dt, da):
        dks, dzs = full(dk, dz)
        ds = block_diagonal(lctx.pushforward(dks, dzs, np.zeros((cols, 2)), dt))
        return tctx.pushforward(ds, da[:, None], dks[[0, -1]], dzs[[0, -1]], np.zeros((cols, 2)))

    def pull(w):
        gs, ga, gks, gzs, _ = tctx.pullback(w)
        blocks = np.array([gs[:, :, 2 * c:2 * c + 2, 2 * c:2 * c + 2] for c in range(cols)])
        lks, lzs, _, lt = lctx.pullback(blocks)
        lks[[0, -1]] += gks
        lzs[[0, -1]] += gzs
        return lks[inner].sum(axis=1).real, lzs[inner].real, np.atleast_1d(lt), ga[:, 0]

    xs = [row.ks[inner, 0].real, row.zs[inner].real, row.thick, row.a]
    return f, push, pull, xs


# Columns always returned: the glass slab's to A = 1e3 and the column (1, 0, A, A / 2) to 1e4
# (one returned beyond, beside the switch, may have its neighbours refused),
# and those near the light line.
DERIVATIVE_ROWS = [("glass", i) for i, row in enumerate(ROWS["glass"])
                   if amplitude(row) <= 1e3 or (reproducer(i, row) and amplitude(row) <= 1e4)]
DERIVATIVE_ROWS += [(kind, i) for kind in ("lightline", "tunnel") for i in range(len(ROWS[kind]))]


@pytest.mark.parametrize("kind, i", DERIVATIVE_ROWS)
def test_returned_powers_derivatives(kind, i):
    # The returned columns of the sweeps above: along the amplitudes alone
    # (the blocks fixed, so the powers are smooth in them, an unresolved
    # pair's rounding included), then through the stack along the real
    # tangents of the glass and its thickness (and of all three media, away
    # from the light line) where the pair's rounding, 1e-16 A^2, moves
    # little over the steps: four-point differences, and the adjoint
    # identity.
    row = ROWS[kind][i]
    rng = np.random.default_rng(i)
    f, push, pull, xs = chained(row, [1])
    zero = [np.zeros_like(x) for x in xs[:3]]
    ta = dc.random_array(rng, row.a.shape) * np.maximum(np.abs(row.a), 1.0)   # each amplitude moved in proportion
    jt = push(*zero, ta)
    noise = 1e-15 * max(1.0, amplitude(row)) ** 2  # the rounding an unresolved pair leaves in T
    h = 1e-3
    ref = dc.directional(lambda x: f(xs[:3] + x), [row.a], [ta], method="richardson", h=h)
    dc.assert_close(jt, ref, rtol=1e-8, atol=noise * 1.5 / h, what="amplitudes")
    if amplitude(row) > 1e3:
        return
    inner = [0, 1, 2] if kind == "glass" else [1]
    f, push, pull, xs = chained(row, inner)
    h = 1e-3
    ts = dc.random_tangents(rng, xs)
    jt = push(*ts)
    dc.assert_close(jt, dc.directional(f, xs, ts, method="eight_point", h=h), rtol=1e-6, atol=noise * 2.1 / h)
    # The cotangents of the evanescent order's blocks are A^2 times those of
    # the powers, and the stack's pullback takes them on: the identity holds
    # to their rounding, 1e-14 A^2.
    w = dc.random_array(rng, jt.shape, complex_=False)
    dc.assert_adjoint(w, jt, ts, pull(w), rtol=max(1e-12, 1e-14 * amplitude(row) ** 2))
