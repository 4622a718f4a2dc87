"""Layered spheres with a shell near its light line (`mie`, `sphere`,
`MieContext`): a helicity index n -+ kappa of the shell near 0 (epsilon or mu
near 0, kappa near n), lossless or lossy, and at index 0 (kappa = n), where
the block is finite.

References: the field matching of every boundary at raised precision
(core/tests/data/mie_light_line.txt, made by make_mie_light_line.py): the
index from 0.07 (just off the light line) and 0.06 down to 1e-70 (epsilon or
mu of 1e-140) and 0, degrees 1 ... 20, 40 and 64, and to 128 at x = 40;
thin and thick shells, lossy ones, the inner and the middle one of three;
eight-point differences and the adjoint identity (derivcheck); the saved
state read back. Shells of every thickness (63.99 to 1e4 times the core, a
chiral one whose other helicity's index times its size passes 4, the
coated design of a 5 nm core in a 400 nm ENZ coat) against the blocks and
tangents of a raised-precision field matching (mie_light_shells.txt, made
by make_mie_light_shells.py).
"""
import numpy as np
import pytest

import derivcheck as dc
from reference_tables import mie_blocks, named_rows
from test_mie import check_every_degree
from test_tmatrix import pair_blocks

REAL = [True, False, False, False]


def stored():
    """case -> [(l, inputs, T)] of the table, in its order."""
    cases = {}
    for kind, (l,), sizes, mats, want in mie_blocks("mie_light_line.txt"):
        xs = [np.asarray(sizes, float)] + [np.array([m[k] for m in mats], complex) for k in range(3)]
        cases.setdefault(kind.split(".")[1], []).append((l, xs, want))
    return cases


CASES = stored()


def values(native, l):
    return lambda v: native.mie(l, np.real(v[0]).astype(float), *v[1:])[0]


@pytest.mark.parametrize("case", CASES)
def test_blocks_against_raised_precision(native, case):
    # Every degree and index of mie, and of sphere's T-matrix to degree 20,
    # within 1e-13 of the block's largest entry (on the line within 7e-15;
    # off it, at 0.07, the ordinary bases of three shells within 6e-14).
    # (Before, values lost digits as 1 / index^2 and from epsilon ~ 1e-35 the
    # degree was refused.)
    indices = {}
    for l, xs, want in CASES[case]:
        t, _ = native.mie(l, *xs)
        assert np.max(np.abs(t - want)) <= 1e-13 * np.max(np.abs(want)), (l, xs[1:])
        indices.setdefault(tuple(np.r_[xs[1], xs[2], xs[3]]), (xs, []))[1].append((l, want))
    for xs, blocks in indices.values():
        lmax = max(l for l, _ in blocks if l <= 20)
        whole = pair_blocks(native.sphere(lmax, 1.0, *xs)[0])
        for l, want in blocks:
            if l <= lmax:
                assert np.max(np.abs(whole[l * l - 1] - want)) <= 1e-13 * np.max(np.abs(want)), (l, xs[1:])


@pytest.mark.parametrize("case", CASES)
def test_derivatives_through_the_light_line(native, case):
    # Along random directions of every input (tangents of order one: the
    # steps cross the light line, and the switch to the ordinary bases at
    # index 1/16), at every stored degree and index: the pushforward equals
    # eight-point differences to 1e-8 of its largest entry, the adjoint
    # identity holds to 1e-11 (on the line to 2e-12; off it the ordinary
    # bases reach 7e-12 at degree 40 of x = 40), and the state read back
    # gives both bit for bit. The block varies as epsilon x^2: steps of 1e-4
    # / x_N. (Before, d/d epsilon of a shell of epsilon 1e-12 was 26 off.)
    rng = np.random.default_rng(len(case))
    for l, xs, _ in CASES[case]:
        _, ctx = native.mie(l, *xs)
        ts = dc.check_record(values(native, l), xs, ctx.pushforward, ctx.pullback, rng, method="eight_point",
                             h=1e-4 / xs[0][-1], rtol=1e-8, adjoint_rtol=1e-11, real=REAL)
        back = native.MieContext._from_state(ctx._state())
        w = dc.random_array(rng, (2, 2))
        assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
        assert all(np.array_equal(a, b) for a, b in zip(back.pullback(w), ctx.pullback(w)))


@pytest.mark.parametrize("case, degrees", [("enz", (1, 2, 20, 64)), ("mnz", (1, 13)), ("chiral", (1, 3, 20)),
                                           ("enz_lossy", (2,)), ("middle_of_three", (1, 8)), ("large", (1, 40, 128))])
def test_every_input_tangent(native, case, degrees):
    # Each input alone (a size, or epsilon, mu, kappa of one layer along
    # 0.8 + 0.6i) against eight-point differences: within 1e-8 of the
    # tangent's largest entry, or of the differences' own rounding, 1e-13
    # x_N |T| / h, where a tangent vanishes (the core's kappa through an
    # achiral shell).
    for l, xs, _ in CASES[case]:
        if l not in degrees:
            continue
        t, ctx = native.mie(l, *xs)
        h = 1e-4 / xs[0][-1]
        for which, x in enumerate(xs):
            for k in range(len(x)):
                u = [np.zeros_like(v) for v in xs]
                u[which][k] = 1.0 if which == 0 else 0.8 + 0.6j
                got = ctx.pushforward(*u)
                want = dc.directional(values(native, l), xs, u, method="eight_point", h=h)
                bound = 1e-8 * np.max(np.abs(want)) + 1e-13 * xs[0][-1] * np.max(np.abs(t)) / h
                assert np.max(np.abs(got - want)) <= bound, (l, xs[1:], which, k)


@pytest.mark.parametrize("sizes, eps, kappa", [([0.6, 1.0], [4, 1e-8, 1], [0, 0, 0]),
                                               ([0.6, 1.0], [4, 2.25, 1], [0, 1.5, 0]),
                                               ([20.0, 40.0], [4, 1e-30, 1], [0, 0, 0]),
                                               ([0.01, 0.02], [4, 1e-8j, 1], [0, 0, 0])])
def test_every_degree_is_finite(native, sizes, eps, kappa):
    # To 128, where the block falls below the doubles: never refused, both
    # derivatives finite and adjoint to each other.
    xs = [np.asarray(sizes, float), np.asarray(eps, complex), np.ones(3, complex), np.asarray(kappa, complex)]
    check_every_degree(native, xs, np.random.default_rng(1), real=REAL)


@pytest.mark.parametrize("eps, kappa", [(1e-8, 0.0), (1e-40, 0.0), (2.25, 1.5)])
def test_sphere_derivatives_on_the_light_line(native, eps, kappa):
    xs = [np.array(1.0), np.array([0.6, 1.0]), np.array([4, eps, 1], complex), np.ones(3, complex),
          np.array([0, kappa, 0], complex)]
    _, ctx = native.sphere(4, *xs)

    def f(v):
        return native.sphere(4, float(np.real(v[0])), np.real(v[1]).astype(float), *v[2:])[0]

    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, np.random.default_rng(2), method="eight_point", h=1e-4,
                    rtol=1e-8, real=[True, True, False, False, False])


def test_state_marks(native):
    # A shell on its light line is marked at both its boundaries (both
    # helicities, in the degree); a state whose marks disagree with its
    # layers or with each other is refused.
    _, ctx = native.mie(3, np.array([0.6, 1.0]), np.array([4, 1e-8, 1], complex), np.ones(3, complex),
                        np.zeros(3, complex))
    s = bytes(ctx._state())
    assert bytes(native.MieContext._from_state(np.frombuffer(s, np.uint8))._state()) == s
    # N, 2 sizes, 3 materials of 48 bytes (epsilon, mu, kappa), then 992-byte
    # boundary records, radial set k (128 bytes, j first) at 96 + 128 k into one
    record = 8 + 16 + 3 * 48

    def radial(b, k):
        return record + 992 * b + 96 + 128 * k

    def put(data, at, value):
        data = bytearray(data)
        data[at:at + 8] = np.float64(value).tobytes()
        return bytes(data)

    assert np.frombuffer(s[radial(0, 2):radial(0, 2) + 8], float)[0] == 3.0
    assert np.frombuffer(s[radial(1, 1):radial(1, 1) + 8], float)[0] == 3.0
    bad = [
        put(s, radial(0, 3), 2.0),                     # one helicity of another degree
        put(put(s, radial(0, 2), 2.0), radial(0, 3), 2.0),  # the two boundaries of other degrees
        put(s, radial(1, 0), 0.5),                     # no degree on one side
        put(s, 24 + 48, 2.0),                          # the shell's epsilon 2: off its light line
        put(s, 16, 5e4),                               # the shell's index times its size past 4: off it
    ]
    for data in bad:
        with pytest.raises(ValueError, match="^invalid Mie derivative state$"):
            native.MieContext._from_state(np.frombuffer(data, np.uint8))


def stored_shells():
    """case -> [(l, inputs, tangents, T, dT)] of mie_light_shells.txt."""
    cases = {}
    for kind, v in named_rows("mie_light_shells.txt"):
        l, n = int(v[0]), int(v[1])
        sizes, rest = np.array(v[2:2 + n]), np.array(v[2 + n:])
        z = rest[:6 * (n + 1)]
        mats = (z[0::2] + 1j * z[1::2]).reshape(-1, 3).T
        d = rest[6 * (n + 1):]
        dsizes, dz = d[:n], d[n:]
        w = dz[0::2] + 1j * dz[1::2]
        dmats = w[:3 * (n + 1)].reshape(-1, 3).T
        cases.setdefault(kind.split(".", 1)[1], []).append(
            (l, [sizes, *mats], [dsizes, *dmats], w[3 * (n + 1):3 * (n + 1) + 4].reshape(2, 2),
             w[3 * (n + 1) + 4:].reshape(2, 2)))
    return cases


SHELLS = stored_shells()
UNRESOLVED = r"^Mie derivative not resolved: a shell within 2\^-23 of its light line keeps the ordinary bases"


@pytest.mark.parametrize("case", SHELLS)
def test_shells_of_every_thickness(native, case):
    # Shells near their light line thin and thick (epsilon or mu 1e-6 ...
    # 1e-12 from 63.99 to 1e4 times the core; one of index 1e-3, 100 times
    # its core, just inside and past index times size 1, where a thick
    # shell takes the ordinary bases; the 5 nm core in a 400 nm coat of
    # epsilon 1e-6 + 1e-7i at 1 um; a chiral shell kappa = n - nu, nu 1e-9,
    # 1e-12, 0, whose other helicity's index times its size runs from 3.8
    # to 7.9; degrees 1 ... 40, and 40 ... 128 in scaled bases): the block
    # within 1e-13 of a raised-precision field matching's largest entry (seen:
    # 1.2e-14), the tangent along every input within 1e-8 of its
    # raised-precision differences (seen: 1e-14; 2.5e-12 at x = 200, 2.3e-11
    # at x ~ 1000), the pullback adjoint to 1e-12 (seen: 4e-15), to 3e-11
    # for hosts of x 200 and more (seen 2e-12 at 200, 1.2e-11 at 990; the
    # ordinary bases 9e-12 at 1010). (Before,
    # past 64 times the core the tangents were 1e-5 off and the adjoint 3e-6
    # off; past (n + kappa) x = 4, 1e-16 / nu off, and kappa = n refused.)
    # A chiral shell thicker than its light-line path takes (outer sizes 3.5
    # and 8) keeps the ordinary bases: its tangents, within 1e-8 at nu =
    # 1e-6 (seen 5e-10: about 5e-16 / nu, the pullback's alike, adjoint to
    # 1e-9), are refused below nu = 2^-23.
    rng = np.random.default_rng(len(case))
    for l, xs, ts, want, dwant in SHELLS[case]:
        t, ctx = native.mie(l, *xs)
        assert np.max(np.abs(t - want)) <= 1e-13 * np.max(np.abs(want)), (case, l)
        index = np.min(np.abs(np.sqrt(xs[1][1:-1]) * np.sqrt(xs[2][1:-1]) - xs[3][1:-1]))
        if case.startswith("thick") and index < 2.0 ** -23:
            for derivative in (lambda: ctx.pushforward(*ts), lambda: ctx.pullback(np.ones((2, 2), complex))):
                with pytest.raises(ValueError, match=UNRESOLVED):
                    derivative()
            continue
        jt = ctx.pushforward(*ts)
        dc.assert_close(jt, dwant, rtol=1e-8, what=f"{case}, l = {l}")
        w = dc.random_array(rng, (2, 2))
        rtol = 1e-9 if case.startswith("thick") else 1e-12 if xs[0][-1] < 100 else 3e-11
        dc.assert_adjoint(w, jt, ts, ctx.pullback(w), rtol=rtol)
