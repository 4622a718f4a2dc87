"""Mie coefficients of layered chiral spheres (`mie`, `MieContext`).

References: miepython (m = n - i kappa, so its index is the conjugate of
ours) and scattnlay (multilayer, Bohren-Huffman convention), the
Bohren-Huffman coefficients at raised precision in mpmath, and identities of
the helicity block (achiral form, parity, unitarity, impedance matching).
In the achiral case a = -(T00 + T01) and b = -(T00 - T01): both come from
one sum and one difference, so their error is measured against
max(|a_l|, |b_l|) of the degree.
"""

import mpmath
import numpy as np
import pytest

import derivcheck as dc
from reference_tables import table

miepython = pytest.importorskip("miepython")
scattnlay = pytest.importorskip("scattnlay")


def call(native, l, sizes, eps, mu=None, kappa=None):
    eps = np.asarray(eps, complex)
    mu = np.ones(len(eps), complex) if mu is None else np.asarray(mu, complex)
    kappa = np.zeros(len(eps), complex) if kappa is None else np.asarray(kappa, complex)
    return native.mie(l, np.asarray(sizes, float), eps, mu, kappa)


def check_every_degree(native, xs, rng, degrees=range(1, 129), real=(True, False, False, False)):
    """mie's block of each degree at xs (sizes, epsilon, mu, kappa) is
    finite, never refused; its pushforward along random tangents and its
    pullback of a random cotangent are adjoint, and where the block is 0
    (below the doubles) both lie below the smallest normal double. Returns
    the blocks."""
    blocks = []
    for l in degrees:
        t, ctx = native.mie(l, *xs)
        assert np.all(np.isfinite(t)), l
        ts = dc.random_tangents(rng, xs, real=list(real))
        w = dc.random_array(rng, (2, 2))
        jt, ct = ctx.pushforward(*ts), ctx.pullback(w)
        if not np.any(t):
            assert all(np.max(np.abs(v)) < np.finfo(float).tiny for v in (jt, *ct)), l
        dc.assert_adjoint(w, jt, ts, ct)
        blocks.append(t)
    return blocks


def achiral_ab(native, l, sizes, m):
    """(a_l, b_l) of a sphere of relative indices m (layers) in vacuum."""
    t, _ = call(native, l, sizes, [z * z for z in m] + [1.0])
    return -(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])


def terms(x):
    return min(128, int(x + 4 * x ** (1 / 3) + 2))


# (size parameter, index, tolerance against the degree's scale). The peers
# agree with each other and with the raised-precision reference to about
# 1e-13 up to x = 10; beyond, their own recurrences lose up to 2e-12 (ours
# stays at 1e-15 against mpmath, see test_against_raised_precision).
HOMOGENEOUS = [
    (x, m, 1e-12 if x <= 10 else 5e-12)
    for x in (0.1, 1.0, 10.0, 50.0, 100.0)
    for m in (1.5, 1.5 + 0.1j, 4.0 + 0.01j, 10.0 + 1.0j)
]


@pytest.mark.parametrize("x, m, rtol", HOMOGENEOUS)
def test_homogeneous_against_peers(native, x, m, rtol):
    L = terms(x)
    a_mp, b_mp = miepython.coefficients(np.conj(m), x)
    _, a_sn, b_sn = scattnlay.scattcoeffs(np.array([x]), np.array([m]), nmax=L)
    for l in range(1, L + 1):
        a, b = achiral_ab(native, l, [x], [m])
        scale = max(abs(a), abs(b))
        for ref_a, ref_b, who in ((a_mp[l - 1], b_mp[l - 1], "miepython"), (a_sn[l - 1], b_sn[l - 1], "scattnlay")):
            err = max(abs(a - ref_a), abs(b - ref_b)) / scale
            assert err <= rtol, f"{who}: l={l} error {err:.2e}"


# Layered spheres against scattnlay: boundary size parameters, layer indices.
LAYERED = [
    ([0.5, 1.0], [1.2 + 0.1j, 2.0]),
    ([1.0, 1.2, 2.0], [4.0 + 1.0j, 1.5, 2.5 + 0.1j]),
    ([3.0, 5.0, 7.0, 9.0, 10.0], [1.5, 2.0 + 0.5j, 1.2, 3.0 + 0.01j, 1.4]),
    ([20.0, 40.0], [1.33 + 0.01j, 1.6]),
]


@pytest.mark.parametrize("sizes, m", LAYERED)
def test_layered_against_scattnlay(native, sizes, m):
    L = terms(sizes[-1])
    _, a_sn, b_sn = scattnlay.scattcoeffs(np.array(sizes), np.array(m, complex), nmax=L)
    for l in range(1, L + 1):
        a, b = achiral_ab(native, l, sizes, m)
        err = max(abs(a - a_sn[l - 1]), abs(b - b_sn[l - 1])) / max(abs(a), abs(b))
        assert err <= 5e-12, f"l={l} error {err:.2e}"


def bh_reference(l, m, x):
    """a_l, b_l from the Riccati-Bessel functions at 40 digits."""
    with mpmath.workdps(40):
        m, x = mpmath.mpc(m), mpmath.mpf(x)
        h = mpmath.mpf(1) / 2

        def psi(n, z):
            return mpmath.sqrt(mpmath.pi * z / 2) * mpmath.besselj(n + h, z)

        def xi(n, z):
            return mpmath.sqrt(mpmath.pi * z / 2) * (mpmath.besselj(n + h, z) + 1j * mpmath.bessely(n + h, z))

        def d(f, n, z):  # f_n' = f_(n-1) - n f_n / z
            return f(n - 1, z) - n * f(n, z) / z

        mx = m * x
        p, dp, q, dq = psi(l, x), d(psi, l, x), xi(l, x), d(xi, l, x)
        pm, dpm = psi(l, mx), d(psi, l, mx)
        a = (m * pm * dp - p * dpm) / (m * pm * dq - q * dpm)
        b = (pm * dp - m * p * dpm) / (pm * dq - m * q * dpm)
        return complex(a), complex(b)


@pytest.mark.parametrize("l, x, m", [(1, 0.1, 1.33 + 1e-8j), (3, 0.1, 1.33 + 1e-8j), (1, 100.0, 1.5),
                                     (60, 100.0, 1.5), (120, 100.0, 1.5), (100, 100.0, 1.33 + 1e-8j),
                                     (5, 3.0, 10.0 + 1.0j), (128, 150.0, 3.0 + 3.0j), (128, 100.0, 2.0 - 1.0j)])
def test_against_raised_precision(native, l, x, m):
    a, b = achiral_ab(native, l, [x], [m])
    ra, rb = bh_reference(l, m, x)
    assert max(abs(a - ra), abs(b - rb)) <= 1e-13 * max(abs(ra), abs(rb))


def test_recorded_samples(native):
    # A lossy sphere, and a two-layer chiral sphere in a chiral embedding.
    t, _ = call(native, 1, [1.3], [2.25 + 0.1j, 1.0])
    t00, t01 = -0.0840700081924 + 0.2121436748277j, -0.0603662681030 + 0.1054905446946j
    np.testing.assert_allclose(t, [[t00, t01], [t01, t00]], rtol=1e-12)
    t, _ = call(native, 2, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2 + 0.05j, 0.9, 1.0],
                [0.15 + 0.01j, -0.2, 0.05])
    np.testing.assert_allclose(t, [[-0.0030691916484 + 0.0329025213282j, -0.0020479987384 + 0.0227552664167j],
                                   [-0.0024786158277 + 0.0275398428942j, -0.0030477064001 + 0.0219740167858j]],
                               rtol=1e-10)


# Chiral layered spheres: (l, sizes, epsilon, mu, kappa), lossless unless noted.
CHIRAL = [
    (1, [1.0], [2.0, 1.0], [1.0, 1.0], [0.3, 0.0]),
    (3, [0.8, 2.5], [2.5, 1.8, 1.0], [1.2, 0.9, 1.0], [0.2, -0.4, 0.0]),
    (7, [4.0, 6.0, 6.5], [3.0, 1.5, 2.0, 1.3], [1.0, 1.4, 1.0, 1.1], [0.5, 0.1, -0.3, 0.05]),
    (20, [15.0], [2.25, 1.0], [1.0, 1.0], [0.1, 0.0]),
]


@pytest.mark.parametrize("l, sizes, eps, mu, kappa", CHIRAL)
def test_chiral_identities(native, l, sizes, eps, mu, kappa):
    t, _ = call(native, l, sizes, eps, mu, kappa)
    # Lossless media: S = I + 2T is unitary, in a chiral embedding after
    # weighting each helicity by its wavenumber.
    n = np.sqrt(eps[-1] * mu[-1])
    k = np.diag([n - kappa[-1], n + kappa[-1]])
    s = np.eye(2) + 2 * np.linalg.inv(k) @ t @ k
    np.testing.assert_allclose(s.conj().T @ s, np.eye(2), atol=1e-13)
    # Parity: reversing every chirality swaps the helicities.
    tm, _ = call(native, l, sizes, eps, mu, -np.asarray(kappa, complex))
    np.testing.assert_allclose(tm, t[::-1, ::-1], rtol=1e-13, atol=1e-15)
    # Absorption makes S contract.
    lossy = np.asarray(eps, complex) + np.r_[0.2j * np.ones(len(eps) - 1), 0]
    tl, _ = call(native, l, sizes, lossy, mu, kappa)
    assert np.linalg.norm(np.eye(2) + 2 * np.linalg.inv(k) @ tl @ k, 2) < 1 - 1e-6


def test_achiral_block_form(native):
    for l, sizes, eps, mu, _ in CHIRAL:
        t, _ = call(native, l, sizes, np.asarray(eps) + 0.05j, mu)
        assert abs(t[0, 0] - t[1, 1]) <= 1e-15 * abs(t[0, 0]) and abs(t[0, 1] - t[1, 0]) <= 1e-15 * abs(t[0, 1])


def test_impedance_matched_layers_do_not_couple_helicities(native):
    # epsilon = mu in every medium: Z = 1 everywhere, chiral or not.
    eps = np.array([2.0 + 0.1j, 3.0, 1.0])
    for kappa in ([0.3, -0.2, 0.0], [0.0, 0.0, 0.0], [0.1, 0.2, 0.05]):
        t, _ = call(native, 2, [0.9, 1.7], eps, eps, kappa)
        assert abs(t[0, 1]) <= 1e-16 * abs(t[0, 0]) and abs(t[1, 0]) <= 1e-16 * abs(t[1, 1])


def test_equal_media_give_zero(native):
    t, _ = call(native, 4, [1.0, 2.0], [2.0 + 0.1j] * 3, [1.5] * 3, [0.2] * 3)
    assert np.max(np.abs(t)) <= 1e-15


# Each thread keeps the radial table of its last sphere, so a loop over the
# degrees tabulates once; a degree must not depend on what came before it.
MEMO_CASES = [
    ([10.0], [2.25 + 0.1j, 1.0], [1.0, 1.0], [0.0, 0.0]),
    ([0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2 + 0.05j, 0.9, 1.0], [0.15 + 0.01j, -0.2, 0.05]),
]


def same_record(a, b, n):
    (t, c), (u, d) = a, b
    assert np.array_equal(t, u) and bytes(c._state()) == bytes(d._state())
    rng = np.random.default_rng(n)
    ts = dc.random_tangents(rng, inputs([1.0] * n, [1] * (n + 1), [1] * (n + 1), [1] * (n + 1)))
    w = dc.random_array(rng, (2, 2))
    assert np.array_equal(c.pushforward(*ts), d.pushforward(*ts))
    assert all(np.array_equal(g, h) for g, h in zip(c.pullback(w), d.pullback(w)))


@pytest.mark.parametrize("sizes, eps, mu, kappa", MEMO_CASES)
def test_degree_loop_equals_fresh_degrees(native, sizes, eps, mu, kappa):
    # Up and down through the degrees the size needs and beyond (where the
    # table runs to 128), each degree against the same degree after another
    # sphere has taken the thread's table.
    top = terms(sizes[-1])
    order = list(range(1, top + 4)) + list(range(top + 3, 0, -1))
    loop = [call(native, l, sizes, eps, mu, kappa) for l in order]
    for l, got in zip(order, loop):
        call(native, 1, [1.0], [2.0, 1.0])
        same_record(got, call(native, l, sizes, eps, mu, kappa), len(sizes))


def test_failing_degrees_leave_the_others(native):
    # At x = 0.1 the outgoing functions overflow from degree 105 on; the
    # degrees below, made with them from one table, stay as they are alone.
    sizes, eps = [0.1], [2.25 + 0.1j, 1.0]
    for first, then in ((110, 50), (50, 110), (128, 4)):
        call(native, 1, [1.0], [2.0, 1.0])  # another sphere takes the table
        outcomes = []
        for l in (first, then):
            try:
                outcomes.append(call(native, l, sizes, eps))
            except ValueError as e:
                outcomes.append(str(e))
        for l, got in zip((first, then), outcomes):
            call(native, 1, [1.0], [2.0, 1.0])
            if isinstance(got, str):
                with pytest.raises(ValueError, match="^special-function evaluation failed"):
                    call(native, l, sizes, eps)
                assert l >= 105
            else:
                same_record(got, call(native, l, sizes, eps), 1)


def test_many_layers_equal_their_sequence(native):
    # Beyond 64 boundaries no table is kept; the degrees still equal those of
    # `sphere` (one table for all degrees) bit for bit, block (l, m = -l) at
    # rows and columns 2 (l^2 - 1) and one more, helicity 1 first.
    sizes = np.linspace(1.0, 2.0, 65)
    eps = np.r_[np.where(np.arange(65) % 2, 2.0 + 0.1j, 1.5), 1.0]
    t, _ = native.sphere(3, 1.0, sizes, eps, np.ones(66, complex), np.zeros(66, complex))
    for l in (1, 2, 3):
        v, _ = call(native, l, sizes, eps)
        j = 2 * (l * l - 1)
        assert np.array_equal(t[j:j + 2, j:j + 2], v[::-1, ::-1])


# Layers whose sweeps take the many-layer scaling at some degrees to the
# size's: metal films part the parities, which are then balanced; strongly
# absorbing shells (their columns beyond 2^64) shift the matrices by powers
# of two, achiral (the parity columns) and chiral (the helicity columns).
SCALED_SWEEPS = [
    ("films", 3.0 + 0.5 * np.arange(8), np.r_[np.tile([1.5, 0.2 + 3j], 4) ** 2, 1.0], np.zeros(9)),
    ("absorbing", [1.0, 1.5, 2.0, 2.5], np.r_[np.tile([1.5, 0.05 + 6j], 2) ** 2, 1.0], np.zeros(5)),
    ("chiral absorbing", [1.0, 1.5, 2.0, 2.5], np.r_[np.tile([1.5, 0.05 + 6j], 2) ** 2, 1.0],
     [0.05, 0.0, 0.02, 0.0, 0.0]),
]


@pytest.mark.parametrize("name, sizes, eps, kappa", SCALED_SWEEPS)
def test_loop_degrees_equal_the_recorded_sweep(native, name, sizes, eps, kappa):
    # A loop's blocks come from a sweep of two degrees side by side (achiral
    # layers) or of the block alone; the context's record, and `sphere`'s
    # blocks (one sweep a degree, with the record), repeat each bit for bit.
    sizes = np.asarray(sizes, float)
    n = len(sizes) + 1
    mu, kappa = np.ones(n, complex), np.asarray(kappa, complex)
    top = terms(sizes[-1])
    whole = native.sphere(top, 1.0, sizes, eps, mu, kappa)[0]
    call(native, 1, [1.0], [2.0, 1.0])  # another sphere takes the table
    for l in range(1, top + 1):
        t, c = native.mie(l, sizes, eps, mu, kappa)
        j = 2 * (l * l - 1)
        assert np.array_equal(np.frombuffer(bytes(c._state())[-64:], complex), t.T.ravel()), (name, l)
        assert np.array_equal(whole[j:j + 2, j:j + 2], t[::-1, ::-1]), (name, l)


class _Sub(np.ndarray):
    pass


def test_call_forms_give_the_same_record(native):
    # The calls of a loop (an int and plain contiguous arrays, by position)
    # take the held degree at once; every other form of the same call (a
    # NumPy integer, strided or subclassed arrays, keywords) takes the
    # declared path: the same record whether the table is held or not.
    sizes, eps = np.array([10.0]), np.array([2.25 + 0.1j, 1.0])
    mu, kappa = np.ones(2, complex), np.zeros(2, complex)
    wide = np.zeros(4, complex)
    wide[::2] = eps
    forms = [lambda l: native.mie(l, sizes, eps, mu, kappa),
             lambda l: native.mie(np.int64(l), sizes, eps, mu, kappa),
             lambda l: native.mie(l, sizes, wide[::2], mu, kappa),
             lambda l: native.mie(l, sizes.view(_Sub), eps, mu, kappa.view(_Sub)),
             lambda l: native.mie(l=l, sizes=sizes, epsilon=eps, mu=mu, kappa=kappa)]
    for l in (1, 7, 40, 128):
        call(native, 1, [1.0], [2.0, 1.0])  # another sphere takes the table
        fresh = forms[0](l)
        for held in (True, False):
            for f in forms:
                if not held:
                    call(native, 1, [1.0], [2.0, 1.0])
                same_record(f(l), fresh, 1)
    # refusals are the declared path's, held table or not
    native.mie(3, sizes, eps, mu, kappa)
    with pytest.raises(TypeError) as err:
        native.mie(3, sizes, eps.astype(">c16"), mu, kappa)
    assert "while processing 'epsilon'" in err.value.__notes__
    with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
        native.mie(3, sizes, eps, np.ones(3, complex), kappa)


def test_degree_loops_in_threads(native):
    # Threads alternate between two spheres; every result equals the serial one.
    import concurrent.futures as cf
    jobs = [(case, l) for l in range(1, 12) for case in MEMO_CASES] * 3
    serial = [call(native, l, *case) for case, l in jobs]
    with cf.ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda job: call(native, job[1], *job[0]), jobs))
    for (case, _), a, b in zip(jobs, serial, threaded):
        same_record(a, b, len(case[0]))


def test_held_contexts_keep_their_sphere(native):
    # Contexts of a loop make their records when first asked: asked only
    # after the thread has gone on to other spheres (and their whole loops),
    # they still give the records of their own sphere.
    sizes, eps, mu, kappa = MEMO_CASES[1]
    call(native, 1, [1.0], [2.0, 1.0])
    held = [call(native, l, sizes, eps, mu, kappa) for l in range(1, 8)]
    for other in ([3.0], [0.5, 2.5]):
        materials = [2.0 + 0.1j] * len(other) + [1.0]
        for l in range(1, terms(other[-1]) + 1):
            call(native, l, other, materials)
    states = [bytes(c._state()) for _, c in held]
    for l, (t, _), state in zip(range(1, 8), held, states):
        assert np.array_equal(np.frombuffer(state[-64:], complex), t.T.ravel())
        call(native, 1, [1.0], [2.0, 1.0])
        assert state == bytes(call(native, l, sizes, eps, mu, kappa)[1]._state())


@pytest.mark.parametrize("freed", ["first", "even", "all but last", "all"])
def test_contexts_freed_on_other_threads_keep_the_rest(native, freed):
    # The contexts of one loop hold their sphere's table together, however
    # many of them are freed and on whichever thread: those still held give
    # their own sphere's records after the thread has gone on to others.
    import threading
    sizes, eps, mu, kappa = MEMO_CASES[1]
    call(native, 1, [1.0], [2.0, 1.0])
    held = [call(native, l, sizes, eps, mu, kappa) for l in range(1, 9)]
    pick = {"first": lambda l: l == 1, "even": lambda l: l % 2 == 0,
            "all but last": lambda l: l < 8, "all": lambda l: True}[freed]
    gone = [held[l - 1] for l in range(1, 9) if pick(l)]
    kept = [(l, held[l - 1]) for l in range(1, 9) if not pick(l)]
    del held
    worker = threading.Thread(target=gone.clear)
    worker.start()
    worker.join()
    for other in ([3.0], [0.5, 2.5]):
        materials = [2.0 + 0.1j] * len(other) + [1.0]
        for l in range(1, terms(other[-1]) + 1):
            call(native, l, other, materials)
    states = [(l, t.copy(), bytes(c._state())) for l, (t, c) in kept]
    for l, t, state in states:
        call(native, 1, [1.0], [2.0, 1.0])
        u, d = call(native, l, sizes, eps, mu, kappa)
        assert np.array_equal(t, u) and state == bytes(d._state())
    # a loop on a table no one holds any more gives what a new one does
    del kept
    again = [call(native, l, sizes, eps, mu, kappa) for l in range(1, 9)]
    for l, (t, c) in enumerate(again, 1):
        call(native, 1, [1.0], [2.0, 1.0])
        u, d = call(native, l, sizes, eps, mu, kappa)
        assert np.array_equal(t, u) and bytes(c._state()) == bytes(d._state())


def test_one_context_asked_by_threads_at_once(native):
    # A context of a loop makes its record when first asked; threads asking
    # one context at the same moment all get the record of a later call.
    import concurrent.futures as cf
    import threading
    sizes, eps = [10.0], [2.25 + 0.1j, 1.0]
    call(native, 1, [1.0], [2.0, 1.0])  # another sphere takes the table
    held = [call(native, l, sizes, eps)[1] for l in range(1, 9)]
    barrier = threading.Barrier(4)

    def ask(c):
        barrier.wait()
        return bytes(c._state())

    with cf.ThreadPoolExecutor(4) as pool:
        for l, c in enumerate(held, 1):
            states = list(pool.map(ask, [c] * 4))
            call(native, 1, [1.0], [2.0, 1.0])
            assert states == [bytes(call(native, l, sizes, eps)[1]._state())] * 4


def test_values_are_the_callers_own(native):
    # Calls of one held degree share its context's record but not their
    # values: writing to one array changes no other array nor the record (T
    # closes the state, column by column), and an array outlives its pair.
    import gc
    sizes, eps = [10.0], [2.25 + 0.1j, 1.0]
    for l in (1, 7, 30):
        call(native, 1, [1.0], [2.0, 1.0])
        t, c = call(native, l, sizes, eps)
        u, d = call(native, l, sizes, eps)
        want = t.copy()
        assert np.array_equal(u, want) and not np.shares_memory(t, u)
        t[...] = np.nan
        assert np.array_equal(np.frombuffer(bytes(c._state())[-64:], complex), want.T.ravel())
        assert np.array_equal(u, want) and np.array_equal(call(native, l, sizes, eps)[0], want)
        v = call(native, l, sizes, eps)[0]
        del c, d
        call(native, 1, [1.0], [2.0, 1.0])
        gc.collect()
        assert np.array_equal(u, want) and np.array_equal(v, want)


LAYER = "radii and size parameters must be finite, positive and strictly increasing"
MATERIAL = "require finite materials with nonzero epsilon and mu"
ERRORS = [
    (0, [1.0], [2.0, 1.0], {}, "require 1 <= l <= 128"),
    (129, [1.0], [2.0, 1.0], {}, "require 1 <= l <= 128"),
    (0, [], [1.0], {}, "require 1 <= l <= 128"),
    (1, [], [1.0], {}, "require one more material than radii"),
    (1, [1.0, 2.0], [2.0, 1.0], {}, "require one more material than radii"),
    (1, [1.0], [2.0, 1.5, 1.0], {}, "require one more material than radii"),
    (1, [0.0], [2.0, 1.0], {}, LAYER),
    (1, [-0.0], [2.0, 1.0], {}, LAYER),
    (1, [np.nan], [2.0, 1.0], {}, LAYER),
    (1, [np.inf], [2.0, 1.0], {}, LAYER),
    (1, [1.0, 1.0], [2.0, 1.5, 1.0], {}, LAYER),
    (1, [2.0, 1.0], [2.0, 1.5, 1.0], {}, LAYER),
    (1, [-1.0], [0.0, 1.0], {}, LAYER),
    (1, [1.0], [0.0, 1.0], {}, MATERIAL),
    (1, [1.0], [1e-200, 1.0], {}, MATERIAL),
    (1, [1.0], [2.0, 1.0], {"mu": [0.0, 1.0]}, MATERIAL),
    (1, [1.0], [np.nan, 1.0], {}, MATERIAL),
    (1, [1.0], [2.0, 1.0], {"kappa": [np.inf, 0.0]}, MATERIAL),
    (1, [1.0], [1.0, 1.0], {"kappa": [1.0, 0.0]}, "outgoing spherical waves are singular at zero"),
]


@pytest.mark.parametrize("l, sizes, eps, kw, text", ERRORS)
def test_errors(native, l, sizes, eps, kw, text):
    with pytest.raises(ValueError) as e:
        call(native, l, sizes, eps, **kw)
    assert str(e.value) == text


def test_accepted_edges(native):
    call(native, 128, [1.0], [2.0, 1.0])
    # |epsilon|^2 = 1e-300 and the smallest subnormal size pass the checks;
    # the computation then fails on its own (a vanishing argument).
    for sizes, eps in (([1.0], [1e-150, 1.0]), ([5e-324], [2.0, 1.0])):
        with pytest.raises(ValueError) as e:
            call(native, 1, sizes, eps)
        assert str(e.value) not in (LAYER, MATERIAL)


def test_argument_types(native):
    s, e, o = np.array([1.0]), np.array([2.0, 1.0], complex), np.ones(2, complex)
    z = np.zeros(2, complex)
    # Unequal lengths are found before the degree is looked at.
    with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
        native.mie(0, s, np.ones(2, complex), np.ones(3, complex), z)
    with pytest.raises(OverflowError) as err:
        native.mie(-1, s, e, o, z)
    assert "while processing 'l'" in err.value.__notes__
    cases = [((1, [1.0], e, o, z), "sizes"), ((1, s, e.real, o, z), "epsilon"), ((1, s, e, o.reshape(1, 2), z), "mu"),
             ((1, s, e, o, [0j, 0j]), "kappa"), ((1.0, s, e, o, z), "l"), ((1, s.astype(np.float32), e, o, z), "sizes")]
    for a, name in cases:
        with pytest.raises(TypeError) as err:
            native.mie(*a)
        assert f"while processing '{name}'" in err.value.__notes__
    t, c = native.mie(l=1, sizes=s, epsilon=e[::-1][::-1], mu=o, kappa=z)
    assert t.dtype == np.complex128 and t.shape == (2, 2) and t.flags.c_contiguous
    assert type(c).__name__ == "MieContext" and type(c).__module__ == "nuvrel_rs._native"


# ---- derivatives ------------------------------------------------------------------

DERIV = [
    (1, [1.3], [2.25 + 0.1j, 1.0], [1.0, 1.0], [0.0, 0.0]),
    (2, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2 + 0.05j, 0.9, 1.0], [0.15 + 0.01j, -0.2, 0.05]),
    (5, [2.0, 3.0, 4.5], [4.0 + 0.5j, 1.5, 2.2 + 0.01j, 1.0], [1.0, 1.3 + 0.1j, 1.0, 1.0], [0.3, 0.0, -0.1, 0.0]),
]


def inputs(sizes, eps, mu, kappa):
    return [np.asarray(sizes, float)] + [np.asarray(v, complex) for v in (eps, mu, kappa)]


def values(native, l):
    """T of degree l as a function of the list of inputs."""
    return lambda v: native.mie(l, np.real(v[0]).astype(float), *[np.asarray(a, complex) for a in v[1:]])[0]


@pytest.mark.parametrize("l, sizes, eps, mu, kappa", DERIV)
def test_derivatives(native, l, sizes, eps, mu, kappa):
    xs = inputs(sizes, eps, mu, kappa)
    _, ctx = native.mie(l, *xs)
    f = values(native, l)
    rng = np.random.default_rng(l)
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, real=[True, False, False, False])
    # Each input alone, and the real and imaginary direction of each complex one.
    for k, x in enumerate(xs):
        for i in range(len(x)):
            for unit in ((1.0,) if k == 0 else (1.0, 1j)):
                ts = [np.zeros_like(a) for a in xs]
                ts[k][i] = unit
                dc.assert_close(ctx.pushforward(*ts), dc.directional(f, xs, ts), rtol=2e-7, atol=1e-12,
                                what=f"input {k}[{i}] {unit}")
    # Zero in, zero out.
    assert not np.any(ctx.pushforward(*[np.zeros_like(a) for a in xs]))
    assert not any(np.any(g) for g in ctx.pullback(np.zeros((2, 2))))


def test_size_cotangent_of_a_boundary_between_equal_media(native):
    _, ctx = call(native, 3, [0.8, 1.5], [2.0 + 0.1j, 2.0 + 0.1j, 1.0], [1.2, 1.2, 1.0], [0.1, 0.1, 0.0])
    g = ctx.pullback(np.array([[1.0, 2j], [0.5, -1.0]]))
    assert abs(g[0][0]) <= 1e-14 * abs(g[0][1])


def test_non_finite_derivatives_fail(native):
    # Two layers at a high degree: the block underflows to 0, and so do both
    # derivatives (the plain functions' matrices, which overflow there, are
    # not used past the core). A context whose stored matrix was made
    # infinite reports it instead of returning NaN.
    t, ctx = call(native, 128, [0.8, 1.0], [2.0, 1.5, 1.0])
    assert not np.any(t)
    assert not any(np.any(g) for g in ctx.pullback(np.eye(2)))
    assert not np.any(ctx.pushforward(np.ones(2), np.ones(3), np.zeros(3), np.zeros(3)))
    _, ctx = call(native, 3, [0.8, 1.0], [2.0, 1.5, 1.0])
    state = np.array(ctx._state())
    # entry (0, 0) of the outer boundary's matrix: 56 + 56 N, one 992-byte record in, 608 into it
    state[56 + 56 * 2 + 992 + 608:][:8] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    ctx = native.MieContext._from_state(state)
    with pytest.raises(ValueError, match="^non-finite Mie derivative$"):
        ctx.pullback(np.eye(2))
    with pytest.raises(ValueError, match="^non-finite Mie derivative$"):
        ctx.pushforward(np.ones(2), np.ones(3), np.zeros(3), np.zeros(3))


def test_derivative_arguments(native):
    _, c1 = call(native, 1, [1.0], [2.0, 1.0])
    _, c2 = call(native, 1, [1.0, 2.0], [2.0, 1.5, 1.0])
    z2, z3 = np.zeros(2, complex), np.zeros(3, complex)
    assert c1.pushforward(0.5, z2, z2, z2).shape == (2, 2)
    assert np.all(c1.pushforward(np.array([0.5 + 0j]), z2, z2, z2) == c1.pushforward([0.5], z2, z2, z2))
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        c2.pushforward(0.5, z3, z3, z3)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        c1.pushforward([0.5 + 1j], z2, z2, z2)
    for bad, shape in (((np.zeros(1), z3, z2, z2), "[2]"), ((np.zeros(1), z2, z2, [np.nan, 0]), "[2]"),
                       ((np.zeros(2), z2, z2, z2), "[1]"), ((np.array(np.inf), z2, z2, z2), "[]")):
        with pytest.raises(ValueError) as e:
            c1.pushforward(*bad)
        assert str(e.value) == f"tangent must be finite with shape {shape}"
    for bad in (np.zeros(2), np.zeros(4), np.zeros((2, 3)), [[np.inf, 0], [0, 0]]):
        with pytest.raises(ValueError, match=r"(?m)^cotangent must be finite with shape \(2, 2\)$"):
            c1.pullback(bad)
    g = c1.pullback([[1, 0], [0, 1]])
    assert [a.dtype for a in g] == [np.float64] + [np.complex128] * 3 and [a.shape for a in g] == [(1,)] + [(2,)] * 3
    # Element [0, 1] is m01 in values, tangents and cotangents alike.
    _, c = call(native, 2, [1.0], [2.0, 1.0], kappa=[0.2, 0.1])
    w = np.array([[0, 1], [0, 0]], complex)
    t = [np.ones(1), np.array([0.3j, 0]), np.zeros(2, complex), np.zeros(2, complex)]
    assert np.isclose(c.pushforward(*t)[0, 1], dc.inner(w, c.pushforward(*t)) + 1j * dc.inner(1j * w, c.pushforward(*t)))
    dc.assert_adjoint(w, c.pushforward(*t), t, c.pullback(w))


# ---- saved state ------------------------------------------------------------------

def test_state_round_trip(native):
    t, ctx = call(native, 2, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2, 0.9, 1.0], [0.15, -0.2, 0.05])
    s = ctx._state()
    assert s.dtype == np.uint8 and s.ndim == 1 and s.flags.writeable
    assert len(s) == native.MieContext._state_spec(2) == 2280
    assert bytes(s[:8]) == (2).to_bytes(8, "little")
    back = native.MieContext._from_state(s)
    assert bytes(back._state()) == bytes(s)
    rng = np.random.default_rng(3)
    ts = dc.random_tangents(rng, inputs([0.7, 1.3], [1] * 3, [1] * 3, [1] * 3))
    w = dc.random_array(rng, (2, 2))
    assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        assert np.array_equal(a, b)
    _, one = call(native, 1, [1.0], [2.0, 1.0])
    assert len(one._state()) == native.MieContext._state_spec(1) == 1232
    # A high degree at a small size: boundary entries overflow, T is 0.
    t, high = call(native, 128, [1.0], [2.0, 1.0])
    assert not np.any(t)
    assert bytes(native.MieContext._from_state(high._state())._state()) == bytes(high._state())


def test_state_spec(native):
    assert native.MieContext._state_spec(boundaries=3) == 3328
    for n in (0, 2 ** 64 // 1048 + 1):
        with pytest.raises(ValueError, match="^invalid Mie derivative state$"):
            native.MieContext._state_spec(n)
    with pytest.raises(OverflowError):
        native.MieContext._state_spec(-1)


def test_state_rejections(native):
    _, ctx = call(native, 2, [0.7, 1.3], [2.1 + 0.3j, 3.0 + 0.1j, 1.1], [1.2, 0.9, 1.0], [0.15, -0.2, 0.05])
    s = bytes(ctx._state())
    N = len(s)

    def f64(at, value):
        b = bytearray(s)
        b[at:at + 8] = np.float64(value).tobytes()
        return bytes(b)

    native_text, mie_text = "invalid native derivative state", "invalid Mie derivative state"
    cases = [
        (b"", native_text), (s[:7], native_text), (s + b"\0", native_text),
        (bytes(8), mie_text), (s[:-1], mie_text), ((2 ** 64 - 1).to_bytes(8, "little") + s[8:], mie_text),
        ((1).to_bytes(8, "little") + s[8:], native_text),  # a shorter block with bytes left over
        (f64(8, np.nan), mie_text),           # a size
        (f64(16, 0.5), mie_text),             # sizes no longer increasing
        (f64(24 + 16, np.inf), mie_text),     # a material
        (s[:24 + 48] + bytes(16) + s[24 + 64:], mie_text),  # epsilon = 0 (both parts)
        (f64(24 + 144 + 400, np.nan), mie_text),  # inside a boundary record
        (f64(N - 8, np.nan), mie_text),       # T
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as e:
            native.MieContext._from_state(np.frombuffer(data, np.uint8))
        assert str(e.value) == text, (len(data), text)
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        native.MieContext._from_state(np.frombuffer(s + s, np.uint8)[::2])
    with pytest.raises(TypeError) as e:
        native.MieContext._from_state(np.frombuffer(s, np.uint8).astype(np.int8))
    assert "while processing 'state'" in e.value.__notes__


# ---- strongly absorbing and large spheres -----------------------------------------

# scattnlay's coefficients of every degree to 128 (core/tests/data, made by
# make_mie_absorbing.py; they lie within 7e-13 of a 300-digit field matching
# there, ours within 1e-14): homogeneous spheres with Im(m x) from 350 to
# 10000 and three with thick metal shells. Row: x1 x2 x3, the layers'
# indices (re im), l, a (re im), b (re im); unused layers are zeros.


def absorbing_cases():
    rows = table("mie_absorbing.txt")
    cases = {}
    for r in rows:
        cases.setdefault(tuple(r[:9]), []).append(r[9:])
    out = []
    for key, rs in cases.items():
        n = sum(1 for x in key[:3] if x > 0)
        m = [complex(key[3 + 2 * k], key[4 + 2 * k]) for k in range(n)]
        sizes = [float(x) for x in key[:n]]
        out.append(pytest.param(sizes, m, np.array(rs), id=f"x={sizes}, m={m}"))
    return out


@pytest.mark.parametrize("sizes, m, rows", absorbing_cases())
def test_strongly_absorbing_against_scattnlay(native, sizes, m, rows):
    ref_a, ref_b = rows[:, 1] + 1j * rows[:, 2], rows[:, 3] + 1j * rows[:, 4]
    got = np.array([achiral_ab(native, int(l), sizes, m) for l in rows[:, 0]])
    scale = max(np.max(np.abs(ref_a)), np.max(np.abs(ref_b)))
    err = max(np.max(np.abs(got[:, 0] - ref_a)), np.max(np.abs(got[:, 1] - ref_b))) / scale
    assert err <= 3e-12
    # The T-matrix takes the same coefficients from its own sequence.
    t, _ = native.sphere(4, 1.0, np.asarray(sizes), np.array([z * z for z in m] + [1.0], complex),
                         np.ones(len(m) + 1, complex), np.zeros(len(m) + 1, complex))
    for l in range(1, 5):
        j = 2 * (l * l - 1)
        a, b = -(t[j, j] + t[j, j + 1]), -(t[j, j] - t[j, j + 1])
        assert max(abs(a - got[l - 1, 0]), abs(b - got[l - 1, 1])) <= 1e-14 * scale


def test_underflowing_coefficients_are_zero(native):
    # Small spheres at high degrees: a_l ~ x^(2l+1) / ((2l+1)!!)^2 is far
    # below the smallest double; T and its derivatives are 0.
    for sizes, eps in (([0.1], [2.25, 1.0]), ([0.3], [(1.5 + 0.1j) ** 2, 1.0]), ([0.2, 0.4], [2.0, 1.5 + 0.1j, 1.0])):
        t, ctx = call(native, 128, sizes, eps)
        assert not np.any(t)
        n = len(sizes)
        assert not np.any(ctx.pushforward(np.ones(n), np.ones(n + 1), np.ones(n + 1), np.ones(n + 1)))
        assert not any(np.any(g) for g in ctx.pullback(np.ones((2, 2))))


def test_chiral_absorbing_sphere_tends_to_its_achiral_limit(native):
    # m = 1.5 + 5i, x = 150 (Im(m x) = 750): T(kappa) - T(0) - kappa dT/dkappa
    # falls as kappa^2, dT/dkappa from the achiral sphere's context.
    eps, z = [(1.5 + 5j) ** 2, 1.0], np.zeros(2, complex)
    for l in (1, 30, 90):
        t0, c0 = call(native, l, [150.0], eps)
        dt = c0.pushforward(np.zeros(1), z, z, np.array([1.0, 0.0], complex))
        rest = []
        for kappa in (1e-2, 1e-3):
            t, _ = call(native, l, [150.0], eps, kappa=[kappa, 0.0])
            tm, _ = call(native, l, [150.0], eps, kappa=[-kappa, 0.0])
            np.testing.assert_array_equal(tm, t[::-1, ::-1])
            rest.append(np.max(np.abs(t - t0 - kappa * dt)))
        assert 80 < rest[0] / rest[1] < 120 and rest[1] <= 1e-9 * np.max(np.abs(t0)), (l, rest)


@pytest.mark.parametrize("l, sizes, m, kappa", [
    (60, [30.3, 38.5, 79.4], [2.83 ** 0.5, 3.6 ** 0.5, 1.334 ** 0.5], [-0.1446, 0.0, 0.2287]),
    (80, [30.3, 38.5, 79.4], [2.83 ** 0.5, 3.6 ** 0.5, 1.334 ** 0.5], [-0.1446, 0.0, 0.2287]),
    (40, [50.0, 60.0], [1.5, 0.2 + 8j], [0.0, 0.3 + 2j]),
])
def test_chiral_layers_keep_both_helicities(native, l, sizes, m, kappa):
    # Where one helicity's path through the layers outgrows the other's (past
    # its turning point, or attenuated less), both must keep their digits:
    # lossless layers keep S unitary, and the shell that absorbs one
    # helicity more agrees with a 40-digit sweep.
    eps = [z * z for z in m] + [1.0]
    t, _ = call(native, l, sizes, eps, kappa=list(kappa) + [0.0])
    if all(np.isreal(m)) and all(np.isreal(kappa)):
        s = np.eye(2) + 2 * t
        np.testing.assert_allclose(s.conj().T @ s, np.eye(2), atol=1e-13)
    else:
        ref = mp_sweep(l, sizes, eps, [1.0] * len(eps), list(kappa) + [0.0])
        assert np.max(np.abs(t - ref)) <= 1e-13 * np.max(np.abs(ref))


def mp_sweep(l, sizes, eps, mu, kappa, dps=40):
    """The helicity block of a layered chiral sphere from the field matching
    at every boundary with mpmath's spherical Bessel functions (h from its
    finite sum, which does not cancel where h is recessive)."""
    with mpmath.workdps(dps):
        i = (mpmath.mpc(1), mpmath.mpc(0, 1), mpmath.mpc(-1), mpmath.mpc(0, -1))

        def h(n, z):  # DLMF 10.49.6
            s = sum(i[k % 4] * mpmath.factorial(n + k) / (mpmath.factorial(k) * mpmath.factorial(n - k) * (2 * z) ** k)
                    for k in range(n + 1))
            return i[(3 * (n + 1)) % 4] * mpmath.exp(i[1] * z) * s / z

        def sets(z):  # f and (z f)'/z of j and h
            j = [mpmath.sqrt(mpmath.pi / (2 * z)) * mpmath.besselj(n + mpmath.mpf(1) / 2, z) for n in (l - 1, l)]
            hs = [h(n, z) for n in (l - 1, l)]
            return {"j": j[1], "J": j[0] - l * j[1] / z, "h": hs[1], "H": hs[0] - l * hs[1] / z}

        mats = [(mpmath.mpc(e), mpmath.mpc(u), mpmath.mpc(k)) for e, u, k in zip(eps, mu, kappa)]
        A = mpmath.matrix([[1, 0], [0, 1], [0, 0], [0, 0]])
        for b, x in enumerate(sizes):
            x = mpmath.mpf(x)
            (ei, ui, ki), (eo, uo, ko) = mats[b], mats[b + 1]
            ni, no = mpmath.sqrt(ei * ui), mpmath.sqrt(eo * uo)
            zin, zout = [(ni - ki) * x, (ni + ki) * x], [(no - ko) * x, (no + ko) * x]
            rin, rout = [sets(z) for z in zin], [sets(z) for z in zout]
            rho = mpmath.sqrt(uo / eo) / mpmath.sqrt(ui / ei)
            M = mpmath.matrix(4, 4)
            for a in range(2):
                for o in range(2):
                    p = 1 if a == o else -1
                    c = (rho + p) * zout[o] ** 2 / 2
                    I, O = rin[a], rout[o]
                    M[o, a] = -1j * c * (I["j"] * O["H"] - p * I["J"] * O["h"])
                    M[2 + o, a] = 1j * c * (I["j"] * O["J"] - p * I["J"] * O["j"])
                    M[o, 2 + a] = -1j * c * (I["h"] * O["H"] - p * I["H"] * O["h"])
                    M[2 + o, 2 + a] = 1j * c * (I["h"] * O["J"] - p * I["H"] * O["j"])
            A = M * A
        T = A[2:4, 0:2] * A[0:2, 0:2] ** -1
        return np.array([[complex(T[0, 0]), complex(T[0, 1])], [complex(T[1, 0]), complex(T[1, 1])]])


# Two strongly absorbing spheres: Im(m x) = 1000, and a chiral metal shell 80
# e-folds thick (scaled bases throughout). Central differences of T, whose
# rounding (1e-15 of |T|) sets their floor, against the pushforward.
ABSORBING_DERIV = [
    (40, [100.0], [(10 + 10j) ** 2, 1.0], [1.0, 1.0], [0.0, 0.0]),
    (30, [50.0, 60.0], [2.25, (0.2 + 8j) ** 2, 1.0], [1.0, 1.2, 1.0], [0.1, 0.05, 0.0]),
]


@pytest.mark.parametrize("l, sizes, eps, mu, kappa", ABSORBING_DERIV)
def test_derivatives_of_strongly_absorbing_spheres(native, l, sizes, eps, mu, kappa):
    xs = inputs(sizes, eps, mu, kappa)
    ctx = native.mie(l, *xs)[1]
    dc.check_record(values(native, l), xs, ctx.pushforward, ctx.pullback, np.random.default_rng(l), rtol=1e-7,
                    real=[True, False, False, False])


def test_state_of_scaled_bases(native):
    # The saved state carries the scaled bases as they are: the derivatives
    # of a strongly absorbing sphere come back bit for bit.
    l, sizes, eps, mu, kappa = ABSORBING_DERIV[-1]
    _, ctx = native.mie(l, *inputs(sizes, eps, mu, kappa))
    back = native.MieContext._from_state(ctx._state())
    assert bytes(back._state()) == bytes(ctx._state())
    rng = np.random.default_rng(7)
    ts = dc.random_tangents(rng, inputs(sizes, [1] * 3, [1] * 3, [1] * 3))
    w = dc.random_array(rng, (2, 2))
    assert np.array_equal(back.pushforward(*ts), ctx.pushforward(*ts))
    assert all(np.array_equal(g, h) for g, h in zip(back.pullback(w), ctx.pullback(w)))
