"""Slabs that complement their surroundings (eps, mu, kappa -> -eps + i delta,
-mu + i delta, -kappa), the perfect lens and its kin, through layer_stack:
against a 60-digit transfer of the tangential fields through every layer's
own plane waves (core/tests/data/perfect_lens.txt, made by
make_perfect_lens.py beside it), reciprocity, the energy of lossless and
passive propagating channels, and the derivatives against high-order
differences and the adjoint identity. A complementary interface makes an
up-going wave of one medium the down-going wave of the other at every
evanescent q, so that the lens's two interfaces are singular there on their
own, though the slab is not (delta = 0: r = 0, t = exp(kappa d))."""
import collections
import importlib.util

import numpy as np
import pytest

import derivcheck as dc
from reference_tables import DATA, named_rows

K0 = 2 * np.pi
SINGULAR = "singular linear system"


def parse(numbers):
    delta, m = numbers[0], int(numbers[1])
    x = np.array(numbers[2:])
    ks = (x[:4 * m:2] + 1j * x[1:4 * m:2]).reshape(m, 2)
    x = x[4 * m:]
    zs = x[:2 * m:2] + 1j * x[1:2 * m:2]
    x = x[2 * m:]
    thick, q, s = x[:m - 2], x[m - 2:m], x[m:]
    return delta, ks, zs, thick, q, (s[0::2] + 1j * s[1::2]).reshape(4, 4)


def groups():
    """kind -> [(delta, ks, zs, thick, q rows, reference S-matrices)], one stack per entry."""
    out = collections.defaultdict(dict)
    for kind, numbers in named_rows("perfect_lens.txt"):
        delta, ks, zs, thick, q, s = parse(numbers)
        key = (delta, ks.tobytes(), thick.tobytes())
        entry = out[kind].setdefault(key, (delta, ks, zs, thick, [], []))
        entry[4].append(q)
        entry[5].append(s)
    return {kind: [(d, k, z, t, np.array(q), np.array(s)) for d, k, z, t, q, s in v.values()]
            for kind, v in out.items()}


GROUPS = groups()
KINDS = sorted(GROUPS)


def full(s):
    """(C, 2, 2, 2, 2) blocks as (C, 4, 4) matrices."""
    return s.transpose(0, 1, 3, 2, 4).reshape(len(s), 4, 4)


# The worst error seen per kind, relative to max(1, max |S|), is about a
# third of these. They follow eps exp(2 kappa d), by which r itself moves
# when the inputs move by eps: 3e-14 for the vacuum lens (kappa d <= 5.3),
# 1.3e-11 for the chiral one (kappa d = 8.9, |t| = 7.6e3).
TOLERANCE = {"vacuum": 1e-13, "split": 1e-13, "embedded": 1.5e-12, "glass": 3e-12, "asymmetric": 6e-12,
             "half-space": 6e-12, "crossed": 2e-12, "negative": 1.5e-11, "magnetic": 2e-11, "chiral": 4e-11}


@pytest.mark.parametrize("kind", KINDS)
def test_against_the_field_transfer(native, kind):
    # Every delta from 0 to 0.05 (past the switch of columns at 1/64), every
    # thickness, q at half, 1.2 and 3 times the host's k; each S-matrix
    # relative to max(1, max |S|), which reaches exp(kappa d) ~ 1e4.
    for delta, ks, zs, thick, q, ref in GROUPS[kind]:
        s, _ = native.layer_stack(ks, zs, q, thick, 2, False)
        err = np.abs(full(s) - ref).max(axis=(1, 2)) / np.maximum(1.0, np.abs(ref).max(axis=(1, 2)))
        assert err.max() <= TOLERANCE[kind], (delta, thick, err)


POLES = {"asymmetric": 1.5, "half-space": 2.0}


def kappa_d(ks, q, thick):
    """The largest |Im kz| d of the interior layers at channel q."""
    kz = np.sqrt(ks[1:-1] ** 2 - q @ q + 0j)
    return float((np.abs(kz.imag) * thick[:, None]).max())


@pytest.mark.parametrize("kind", KINDS)
def test_derivatives(native, kind):
    # At delta 0, 1e-12, 1e-6, 1e-2 and each thickness of the table, channel
    # by channel. Near the lens the S-matrix has poles at a mismatch of the
    # media of about exp(-kappa d) (POLES: a higher power where a lens meets
    # glass, which reflects), and the values carry rounding of eps |t|^2:
    # the wavenumbers and impedances of the media in which the channel is
    # evanescent are checked by the circle rule of 0.03 of that radius
    # (complex tangents) to 2e-9 of the largest entry; those of media in
    # which it propagates (no branch of kz there is smooth into gain), q and
    # the thicknesses by eight-point differences (steps of 0.01) to 1e-8
    # of the largest entry (or 1e-10 of the largest value, the differences'
    # rounding); then all at once by the adjoint identity, and a restored
    # context gives the same bits.
    rng = np.random.default_rng(len(kind))
    for delta, ks, zs, thick, qs, _ in GROUPS[kind]:
        if delta not in (0.0, 1e-12, 1e-6, 1e-2):
            continue
        for q in qs:
            xs = [ks, zs, q[None], thick]
            s, ctx = native.layer_stack(*xs, 2, False)
            f = lambda x: native.layer_stack(*x, 2, False)[0]
            g = lambda x: native.layer_stack(x[0], x[1], q[None], thick, 2, False)[0]
            propagating = (np.abs(ks.real) > np.hypot(*q)).any(axis=1)
            dk = 0.1 * dc.random_array(rng, ks.shape)
            along = [np.where(propagating[:, None], 0, dk), 0.1 * dc.random_array(rng, zs.shape), np.zeros((1, 2)),
                     np.zeros_like(thick)]
            reach = 0.03 * np.exp(-POLES.get(kind, 1.0) * kappa_d(ks, q, thick))
            ref = dc.directional(g, xs[:2], along[:2], method="holomorphic", h=reach)
            dc.assert_close(ctx.pushforward(*along), ref, rtol=2e-9, what=f"media {delta} {thick} {q}")
            along = [np.where(propagating[:, None], dk.real, 0), np.zeros_like(zs), 0.3 * rng.standard_normal((1, 2)),
                     0.01 * rng.standard_normal(thick.shape)]
            ref = dc.directional(f, xs, along, method="eight_point", h=1e-2)
            dc.assert_close(ctx.pushforward(*along), ref, rtol=1e-8,
                            atol=1e-10 * np.abs(s).max(), what=f"geometry {delta} {thick} {q}")
            t = dc.random_tangents(rng, xs)
            jt = ctx.pushforward(*t)
            w = dc.random_array(rng, s.shape)
            dc.assert_adjoint(w, jt, t, ctx.pullback(w))
            assert np.array_equal(type(ctx)._from_state(ctx._state()).pushforward(*t), jt)


def load_cases():
    spec = importlib.util.spec_from_file_location("make_perfect_lens", DATA / "make_perfect_lens.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


LENS = load_cases()
SWEEP = [0.0] + list(np.logspace(-15, -3, 7))


@pytest.mark.parametrize("kind", sorted({c[0] for c in LENS.cases([0.0]) if c[2][0] == c[2][-1] and c[2][0][2] == 0}))
def test_reciprocity_and_energy(native, kind):
    # Deltas between those of the table, q along an oblique direction and
    # its reverse, evanescent (1.2, 2, 3 k) and propagating (0.3, 0.8 k),
    # between ports of one achiral medium (whose two helicities carry equal
    # flux at equal amplitude): S(q) = X S(-q)^T X, X swapping the
    # directions, to twice the table's tolerance of max(1, max |S|); a
    # lossless stack is unitary at propagating q, a lossy one passive.
    for _, delta, media, thick, ref in (c for c in LENS.cases(SWEEP) if c[0] == kind):
        pairs = [LENS.medium(*m) for m in media]
        ks, zs = np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])
        n = abs(np.sqrt(complex(ref[0])) * np.sqrt(complex(ref[1])))
        q = n * K0 * np.array([0.3, 0.8, 1.2, 2.0, 3.0])[:, None] * [np.cos(0.7), np.sin(0.7)]
        s = full(native.layer_stack(ks, zs, np.concatenate([q, -q]), thick, 2, False)[0])
        x = np.kron([[0, 1], [1, 0]], np.eye(2))
        err = np.abs(s[:5] - x @ s[5:].transpose(0, 2, 1) @ x).max(axis=(1, 2))
        assert (err / np.maximum(1.0, np.abs(s[:5]).max(axis=(1, 2)))).max() <= 2 * TOLERANCE[kind], (delta, thick)
        gram = np.conj(s[:2].transpose(0, 2, 1)) @ s[:2]
        if delta == 0.0:
            assert np.abs(gram - np.eye(4)).max() <= 1e-13, thick
        else:
            assert np.linalg.eigvalsh(gram).max() <= 1 + 1e-13, (delta, thick)


@pytest.mark.parametrize("media, thick", [
    ([(1, 1), (-1, -1)], []),                    # the bare interface
    ([(1, 1), (-1, -1), (-1, -1)], [0.2]),       # a lens on its own half-space: the same interface
])
def test_complementary_half_spaces_stay_singular(native, media, thick):
    # Its up-going wave below is the down-going one above at every
    # evanescent q: a surface wave with no source, so there is no S-matrix.
    ks = K0 * np.array(media, complex)
    with pytest.raises(ValueError, match=SINGULAR):
        native.layer_stack(ks, np.ones(len(media), complex), [[2 * K0, 0.0]], thick, 2, False)
    if not thick:
        with pytest.raises(ValueError, match=SINGULAR):
            native.interface_coefficients(ks, np.ones(2, complex), np.array([2 * K0, 0.0]), 2, False)
