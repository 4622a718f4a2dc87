"""Ewald lattice sums: independence of the split, the parts adding up to the
whole, agreement with converged direct sums for absorbing wavenumbers,
polylogarithm closed forms of 1D chains, the shift and Bloch relations,
derivatives against differences and the convergence errors."""
import mpmath
import numpy as np
import pytest

from scipy.special import hankel1

from derivcheck import assert_close, directional
from test_lattice_expansion import lattice_points
from test_lattice_sum_ufuncs import FAR

# (cylindrical, l, m, rows (flat d x d), bloch, shift): every family, in-plane
# and off-plane shifts.
FAMILIES = [
    (False, 0, 0, [1.0], [0.3], [0.0, 0.0, 0.2]),
    (False, 3, 1, [1.0], [0.3], [0.1, 0.2, 0.2]),
    (False, 4, -2, [1.3], [-0.4], [0.3, -0.1, 0.7]),
    (False, 0, 0, [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]),
    (False, 3, -2, [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 0.3]),
    (False, 6, 3, [1.0, 0.0, 0.5, 0.9], [0.2, -0.6], [0.2, 0.1, -0.2]),
    (False, 0, 0, [1.0, 0, 0, 0, 1.2, 0, 0.1, 0, 0.9], [0.3, 0.1, 0.2], [0.1, 0.2, 0.3]),
    (False, 2, -1, [1.0, 0, 0, 0, 1.2, 0, 0.1, 0, 0.9], [0.3, 0.1, 0.2], [0.1, 0.2, 0.3]),
    (True, 0, 0, [1.0], [0.3], [0.2, 0.0, 0.0]),
    (True, 0, -2, [1.0], [0.3], [0.2, 0.3, 0.0]),
    (True, 0, 0, [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]),
    (True, 0, 3, [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]),
    # Far from the plane or the chain: the reduced series as Kambe integrals.
    (False, 2, 1, [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 2.5]),
    (True, 0, 2, [1.0], [0.3], [0.1, 5.0, 0.0]),
    # Far from a chain of spheres: the spectral form over diffraction orders.
    (False, 3, 1, [1.0], [0.3], [3.0, 0.5, 0.1]),
]


def split(k, rows):
    """The automatic split of the element, to scale explicit ones from."""
    d = round(len(rows) ** 0.5)
    L = abs(np.linalg.det(np.reshape(rows, (d, d)))) ** (1.0 / d)
    return np.sqrt(2 * np.pi) / (k * L) * max(1.0, abs(k * L) / 8)


def ewald(probe, case, k, eta=0, part=0, r=None):
    cyl, l, m, rows, bloch, shift = case
    return probe.sum_part(cyl, l, m, k, rows, bloch, shift if r is None else r, eta, part, 0)


@pytest.mark.parametrize("case", FAMILIES)
def test_split_independence_and_parts(lattice_probe, case):
    for k in (5.0, 2.1 + 0.3j):
        eta0 = split(k, case[3])
        whole = ewald(lattice_probe, case, k)
        for f in (0.6, 1.5, 0.8 - 0.4j):
            other = ewald(lattice_probe, case, k, eta0 * f)
            assert abs(other - whole) <= 1e-11 * max(abs(whole), 1)
            parts = ewald(lattice_probe, case, k, eta0 * f, 1) + ewald(lattice_probe, case, k, eta0 * f, 2)
            assert abs(parts - other) <= 1e-14 * max(abs(whole), 1) * 8


@pytest.mark.parametrize("case", FAMILIES)
def test_absorbing_k_equals_direct_sum(lattice_probe, case):
    k = 5.0 + 2.5j
    cyl, l, m, rows, bloch, shift = case
    shells = 40 if len(bloch) < 3 else 14
    direct = sum(lattice_probe.sum_part(cyl, l, m, k, rows, bloch, shift, 0, 3, s) for s in range(shells))
    assert abs(ewald(lattice_probe, case, k) - direct) <= 1e-12 * max(abs(direct), 1)


@pytest.mark.parametrize("k, kpar", [(2.0, 0.7), (4.3, -1.1), (1.5 + 0.2j, 0.3)])
def test_chain_at_origin_in_polylogarithms(lattice_probe, k, kpar):
    # sum over n != 0 of h_l(k |n|) Y_l0(-n z) exp(i kpar n), pitch 1.
    mpmath.mp.dps = 30
    zp, zm = mpmath.exp(1j * (k + kpar)), mpmath.exp(1j * (k - kpar))
    li = lambda s, z: complex(mpmath.polylog(s, z))
    s0 = -1j / (k * np.sqrt(4 * np.pi)) * (li(1, zp) + li(1, zm))
    s1 = np.sqrt(3 / (4 * np.pi)) * ((li(1, zp) - li(1, zm)) / k + 1j * (li(2, zp) - li(2, zm)) / k**2)
    for l, want in ((0, s0), (1, s1)):
        got = lattice_probe.sum_part(False, l, 0, k, [1.0], [kpar], [0, 0, 0], 0, 0, 0)
        assert abs(got - want) <= 1e-12 * max(abs(want), 1)


@pytest.mark.parametrize("case", [FAMILIES[1], FAMILIES[4], FAMILIES[7], FAMILIES[9], FAMILIES[11]])
def test_shift_and_bloch_relations(lattice_probe, case):
    cyl, l, m, rows, bloch, shift = case
    d = len(bloch)
    a = np.reshape(rows, (d, d))
    b = 2 * np.pi * np.linalg.inv(a).T
    k = 3.3 + 0.1j
    base = ewald(lattice_probe, case, k)
    axes = [2] if (d == 1 and not cyl) else list(range(d))
    n = np.array([2, -1, 1][:d])
    R = n @ a
    moved = np.array(shift, float)
    moved[axes] += R
    # S(r + R) = exp(-i kpar . R) S(r)
    want = np.exp(-1j * np.dot(bloch, R)) * base
    assert abs(ewald(lattice_probe, case, k, r=list(moved)) - want) <= 1e-11 * max(abs(base), 1)
    shifted = list(np.array(bloch) + n @ b)
    got = lattice_probe.sum_part(cyl, l, m, k, rows, shifted, shift, 0, 0, 0)
    assert abs(got - base) <= 1e-11 * max(abs(base), 1)


@pytest.mark.parametrize("case", [FAMILIES[i] for i in (1, 4, 6, 9, 11, 12, 13, 14)])
def test_jets_against_central_differences(lattice_probe, case):
    cyl, l, m, rows, bloch, shift = case
    d = len(bloch)
    k = 3.3 + 0.4j
    jet = np.array(lattice_probe.sum_jet(cyl, l, m, k, rows, bloch, shift, 0, 0, 0))
    assert abs(jet[0] - ewald(lattice_probe, case, k)) <= 1e-14 * max(abs(jet[0]), 1)
    f = lambda xs: np.array(lattice_probe.sum_part(cyl, l, m, complex(xs[0]), list(xs[3]), list(xs[2]),
                                                   list(xs[1]), 0, 0, 0))
    xs = [np.array(k), np.array(shift, float), np.array(bloch, float), np.array(rows, float)]
    zero = [np.zeros(()), np.zeros(3), np.zeros(d), np.zeros(d * d)]
    scale = max(abs(jet[0]), 1)
    checks = [(0, 0)] + [(1, c) for c in range(3) if not (cyl and c == 2)] + [(2, i) for i in range(d)] + \
             [(3, i) for i in range(d * d)]
    for arg, i in checks:
        ts = [z.copy() for z in zero]
        ts[arg].flat[i] = 1.0
        fd = directional(f, xs, ts)
        slot = {0: 1, 1: 3 + i, 2: 6 + i, 3: 9 + 3 * (i // d) + i % d}[arg]
        assert_close(jet[slot], fd, rtol=0, atol=2e-7 * scale, what=f"slot {slot}")
    # The whole sum does not depend on the split; the dual copy carries d/dk.
    assert abs(jet[2]) <= 1e-10 * scale
    dual = lattice_probe.sum_dual(cyl, l, m, k, rows, bloch, shift, 0, 0, 0)
    assert abs(dual[0] - jet[0]) <= 1e-14 * scale and abs(dual[1] - jet[1]) <= 1e-12 * scale


def test_self_term_only_where_it_can_be_nonzero(lattice_probe):
    # Degrees and orders that vanish at the origin stay finite and zero-free
    # of NaN, also where the incomplete gamma factor overflows.
    for cyl, l, m in ((False, 40, 3), (False, 128, 0), (True, 0, 100)):
        rows, bloch = ([1.0, 0.0, 0.0, 1.0], [0.2, 0.1])
        v = lattice_probe.sum_part(cyl, l, m, 2.0, rows, bloch, [0, 0, 0], 0, 2, 0)
        assert np.isfinite(v)


def test_convergence_errors(lattice_probe):
    rows, bloch, shift = [1.0, 0.2, 0.1, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]
    with pytest.raises(ValueError) as info:
        lattice_probe.sum_part(False, 0, 0, 5.0, rows, bloch, shift, 60.0, 0, 0)
    assert str(info.value) == "Ewald sum did not converge within the shell limit"
    with pytest.raises(ValueError) as info:
        lattice_probe.sum_part(False, 0, 0, 5.0, rows, bloch, shift, 0.1, 0, 0)
    assert str(info.value).startswith("Ewald split too small: its cancelling parts lose about ")
    assert str(info.value).endswith(" of max(|S|, 1); use a larger split (eta = 0 selects one)")
    # Far from a chain the reduced series cancels beyond repair, and with
    # Re k = 0 there is no spectral form: an error, not a poorer value.
    with pytest.raises(ValueError) as info:
        lattice_probe.sum_part(False, 0, 0, 5j, [1.0], [0.3], [3.0, 0.0, 0.1], 0, 0, 0)
    assert str(info.value) == "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter"
    # A split whose square leaves the lower half plane would need another
    # sheet of the incomplete gamma function.
    with pytest.raises(ValueError) as info:
        lattice_probe.sum_part(False, 0, 0, 5.0, rows, bloch, shift, 0.5 + 0.1j, 0, 0)
    assert str(info.value) == "Ewald splits with Im(eta^2) > 0 are unsupported; use a real split or eta = 0"


@pytest.mark.parametrize("case", FAMILIES)
def test_cells_too_large_to_sum_raise(lattice_probe, case):
    # A period of 1e13 ... 1e18 wavelengths has that many propagating orders, each about 1/volume: below the
    # shells' tolerance one by one, yet together of the sum's size. An error, never the sum without them.
    # (The Bloch vector then lies 1e12 and more reciprocal cells from the origin.)
    cyl, l, m, rows, bloch, shift = case
    for scale in (1e13, 1e15, 1e18):
        with pytest.raises(ValueError) as info:
            lattice_probe.sum_part(cyl, l, m, 1.0, list(np.multiply(rows, scale)), bloch, shift, 0, 0, 0)
        assert str(info.value) in ("Ewald sum did not converge within the shell limit",
                                   "non-finite Ewald summand; change the split parameter or reduce the order",
                                   FAR)


def test_same_values_on_one_and_eight_threads(lattice_probe):
    ks = list(np.linspace(2.0, 9.0, 24) + 0.05j)
    for case in (FAMILIES[4], FAMILIES[6], FAMILIES[9]):
        cyl, l, m, rows, bloch, shift = case
        one = lattice_probe.sum_batch(cyl, l, m, 0, rows, bloch, shift, 0, 0, 0, ks, 1)
        eight = lattice_probe.sum_batch(cyl, l, m, 0, rows, bloch, shift, 0, 0, 0, ks, 8)
        assert one == eight
        assert one[5] == ewald(lattice_probe, case, ks[5])


@pytest.mark.parametrize("case", [FAMILIES[1], FAMILIES[4], FAMILIES[7], FAMILIES[9]])
def test_split_derivative_of_the_parts(lattice_probe, case):
    cyl, l, m, rows, bloch, shift = case
    k = 3.3 + 0.4j
    eta = split(k, rows) * 0.9
    for part in (1, 2):
        jet = lattice_probe.sum_jet(cyl, l, m, k, rows, bloch, shift, eta, part, 0)
        f = lambda xs: np.array(lattice_probe.sum_part(cyl, l, m, k, rows, bloch, shift, complex(xs[0]), part, 0))
        fd = directional(f, [np.array(eta)], [np.array(1.0)])
        assert_close(jet[2], fd, rtol=0, atol=2e-7 * max(abs(jet[0]), 1), what=f"part {part}")


# Re k < 0 < Im k (double-negative hosts; spherical sums refuse Re k < 0). The automatic split c/k keeps
# k eta real there as it does for Re k > 0; no real split converges once Im k >= |Re k|.
@pytest.mark.parametrize("k", [-1.2 + 0.05j, -0.3 + 1j, -1 + 1j, -0.001 + 0.05j])
@pytest.mark.parametrize("case", [FAMILIES[i] for i in (8, 9, 10, 11, 13)])
def test_cylindrical_sums_where_re_k_is_negative(lattice_probe, case, k):
    cyl, l, m, rows, bloch, shift = case
    eta0 = split(k, rows)
    whole = ewald(lattice_probe, case, k)
    scale = max(abs(whole), 1)
    turn = 0.8 - 0.4j if np.angle(eta0 ** 2) > np.pi / 2 else 0.8 + 0.4j  # eta^2 stays in the upper half plane
    for f in (0.6, 1.5, turn):
        other = ewald(lattice_probe, case, k, eta0 * f)
        assert abs(other - whole) <= 1e-13 * scale
        parts = ewald(lattice_probe, case, k, eta0 * f, 1) + ewald(lattice_probe, case, k, eta0 * f, 2)
        assert abs(parts - other) <= 1e-14 * scale * 8
    jet = lattice_probe.sum_jet(cyl, l, m, k, rows, bloch, shift, eta0 * 0.9, 1, 0)
    fd = directional(lambda xs: np.array(lattice_probe.sum_part(cyl, l, m, k, rows, bloch, shift, complex(xs[0]), 1,
                                                                0)), [np.array(eta0 * 0.9)], [np.array(1.0)])
    assert_close(jet[2], fd, rtol=0, atol=2e-7 * max(abs(jet[0]), 1), what="split derivative")
    # Absorption makes the direct sum converge: shells beyond 45 / Im k weigh below exp(-45).
    d = len(bloch)
    shells = int(np.ceil(45 / (k.imag * np.linalg.svd(np.reshape(rows, (d, d)), compute_uv=False)[-1]))) + 1
    if d == 1 or shells <= 60:
        direct = sum(lattice_probe.sum_part(cyl, l, m, k, rows, bloch, shift, 0, 3, s) for s in range(shells))
        assert abs(whole - direct) <= 1e-13 * max(abs(direct), 1)


def test_splits_of_the_other_half_plane_where_re_k_is_negative(lattice_probe):
    # On a chain where Re k < 0 < Im k the principal sheets continue c/k only while Im(eta^2) >= 0; below,
    # the propagating orders cross the cut (0.5 - 0.1j gave -4.40 for -7.79).
    case = FAMILIES[9]
    with pytest.raises(ValueError) as info:
        ewald(lattice_probe, case, -1.2 + 0.05j, 0.5 - 0.1j)
    assert str(info.value) == ("Ewald splits with Im(eta^2) < 0 are unsupported where Re(k) < 0 < Im(k); use a real "
                               "split or eta = 0")
    real = ewald(lattice_probe, case, -1.2 + 0.05j, 0.5)
    assert abs(ewald(lattice_probe, case, -1.2 + 0.05j, 0.5 + 0.1j) - real) <= 1e-13 * max(abs(real), 1)
    # The reciprocal terms of a plane of cylindrical waves are single-valued: every split serves.
    plane = FAMILIES[11]
    whole = ewald(lattice_probe, plane, -1.2 + 0.05j)
    assert abs(ewald(lattice_probe, plane, -1.2 + 0.05j, 1.2 - 0.2j) - whole) <= 1e-13 * max(abs(whole), 1)
    # A lossless k of Re k < 0 is the limit Im k -> +0, whatever the sign of its zero: the upper half plane
    # serves it as it serves -1.2 + 1e-12i, the lower one is refused.
    near = ewald(lattice_probe, case, -1.2 + 1e-12j, 0.5 + 0.1j)
    for k in (complex(-1.2, 0.0), complex(-1.2, -0.0)):
        assert abs(ewald(lattice_probe, case, k, 0.5 + 0.1j) - near) <= 1e-10 * max(abs(near), 1)
        with pytest.raises(ValueError) as info:
            ewald(lattice_probe, case, k, 0.5 - 0.1j)
        assert str(info.value).startswith("Ewald splits with Im(eta^2) < 0 are unsupported where Re(k) < 0")


@pytest.mark.parametrize("k, a, kpar, r", [
    (-1.2 + 0.05j, [[1.3]], [0.25], [0.3, 0.0]),
    (-0.001 + 0.05j, [[5.0]], [0.25], [0.3, 0.0]),
    (-0.3 + 1j, [[1.3]], [0.25], [0.3, 0.0]),
    (-0.3 + 1j, [[1.0, 0.2], [0.1, 1.1]], [0.3, 0.1], [0.3, -0.2]),
])
def test_cylindrical_ufuncs_where_re_k_is_negative(native, k, a, kpar, r):
    # The ufuncs at eta = 0 against SciPy's H(1) summed over the lattice points within 45 / Im k, to 1e-13.
    R = lattice_points(a, 45 / k.imag, chain_axis=0)[:, :2]
    d = -np.asarray(r) - R
    rho = np.hypot(d[:, 0], d[:, 1])
    for m in (0, 1, -3):
        want = np.sum(hankel1(m, k * rho) * np.exp(1j * m * np.arctan2(d[:, 1], d[:, 0]))
                      * np.exp(1j * (R[:, :len(kpar)] @ kpar)))
        got = native.lsumcw1d(m, k, kpar[0], a[0][0], r[0], 0) if len(a) == 1 else \
            native.lsumcw2d(m, k, np.array(kpar), np.array(a), np.array(r), 0)
        assert abs(got - want) <= 1e-13 * max(abs(want), 1), m


def test_sums_zero_by_symmetry(lattice_probe):
    # Odd labels, kpar = 0 and 2r a lattice point: exactly 0; off the axis
    # or with a Bloch phase the sum is not zero.
    rows2 = [1.0, 0.25, 0.125, 1.5]
    half = [0.5625, 0.875, 0.0]
    assert lattice_probe.sum_part(False, 3, 0, 4.0, [1.0], [0.0], [0, 0, 0.5], 0, 0, 0) == 0
    assert lattice_probe.sum_part(True, 0, 1, 4.0, rows2, [0.0, 0.0], half, 0, 0, 0) == 0
    assert lattice_probe.sum_part(False, 3, 0, 4.0, [1.0], [0.0], [0.1, 0, 0.5], 0, 0, 0) != 0
    assert lattice_probe.sum_part(False, 3, 0, 4.0, [1.0], [0.2], [0, 0, 0.5], 0, 0, 0) != 0
    # The jet keeps its partials, the dual (seeded by k only) is zero.
    jet = lattice_probe.sum_jet(True, 0, 1, 4.0, rows2, [0.0, 0.0], half, 0, 0, 0)
    assert jet[0] == 0 and any(abs(v) > 1e-3 for v in jet[3:])
    assert lattice_probe.sum_dual(True, 0, 1, 4.0, rows2, [0.0, 0.0], half, 0, 0, 0) == [0, 0]


@pytest.mark.parametrize("case", [FAMILIES[i] for i in (3, 4, 9)])
def test_small_split_agrees(lattice_probe, case):
    # Re(1/(2 eta^2)) = 12.5: compensated sums resumed to the whole sum's
    # scale; the bounds of the reduced series scale with their weights.
    whole = ewald(lattice_probe, case, 5.0)
    assert abs(ewald(lattice_probe, case, 5.0, 0.2) - whole) <= 1e-11 * max(abs(whole), 1)


@pytest.mark.parametrize("cyl, l, m, rows, other, bloch, shift", [
    (False, 3, -2, [1.0, 0.0, 0.1, 1.05], [1.0, 0.0, 3.1, 1.05], [0.3, 1.7], [0.4, 0.9, 0.2]),
    (True, 0, 3, [1.0, 0.0, 0.1, 1.05], [1.0, 0.0, 3.1, 1.05], [0.3, 1.7], [0.4, 0.9, 0.0]),
    (False, 1, 0, [1, 0, 0, 0, 1.1, 0, 0, 0, 0.9], [1, 0, 0, 2, 1.1, 0, -1, 0, 0.9], [0.3, 0.1, 0.2], [0.2, 0.1, 0.3]),
])
def test_the_lattice_not_its_basis(lattice_probe, cyl, l, m, rows, other, bloch, shift):
    # A skewed basis of the same lattice is reduced first; the sum is the same.
    a = lattice_probe.sum_part(cyl, l, m, 4.2 + 0.1j, rows, bloch, shift, 0, 0, 0)
    b = lattice_probe.sum_part(cyl, l, m, 4.2 + 0.1j, other, bloch, shift, 0, 0, 0)
    assert abs(a) > 1e-3 and abs(a - b) <= 1e-13 * max(abs(a), 1)


@pytest.mark.parametrize("kpar", [0.0, 2 * np.pi, 0.25])
def test_chain_orders_decay_where_re_k_is_negative(native, kpar):
    # Re k < 0 < Im k: every diffraction order takes Im gamma >= 0, the zeroth included, so that a real split
    # gives the direct sum (3,000 shells: the last weigh exp(-300)) also where kpar folds to 0, where the
    # zeroth order's growing root put the sum 4 / (a k) off. Values, and the record's pushforward against that
    # of the direct shells.
    k, a, shells, etas = -1.3 + 0.1j, 1.0, np.arange(3000), np.array([0.3, 0.6, 1.0], complex)
    tangents = (np.array(0.3 + 0.1j), np.array([0.7]), np.array([[-0.4]]), np.array([0.2, -0.5]), np.array(0j))
    for m in range(3):
        for r, lsum, dsum in ((0.3, native.lsumcw1d, native.dsumcw1d),
                              ([0.3, 0.2], native.lsumcw1d_shift, native.dsumcw1d_shift)):
            want = dsum(m, k, kpar, a, r, shells).sum()
            assert np.max(np.abs(lsum(m, k, kpar, a, r, etas) - want)) <= 1e-10 * max(abs(want), 1), (m, r)
        shapes = [[], [1], [1, 1], [2], []]
        args = (False, 1, [(0, m)], np.array([k]), np.array([[kpar]]), np.array([[[a]]]), np.array([[0.3, 0.2]]))
        direct, dctx = native.lattice_sum_record(*args, np.array([0j]), 3, list(shells), [shells.size], shapes)
        want, dwant = direct.sum(), dctx.pushforward(*tangents).sum()
        for eta in etas:
            got, ctx = native.lattice_sum_record(*args, np.array([eta]), 0, [], [1], shapes)
            assert abs(got[0] - want) <= 1e-10 * max(abs(want), 1), (m, eta)
            assert abs(ctx.pushforward(*tangents)[0] - dwant) <= 1e-9 * max(abs(dwant), 1), (m, eta)


def negative_axis_sums(native, k):
    """The cylindrical Ewald sums and their parts at k, over orders, shifts and splits (automatic, real, and one
    with Im(eta^2) > 0 that serves a chain where Re k < 0), and a record's values with its pushforward."""
    m = np.arange(-3, 4)[:, None]
    etas = np.array([0, 0.6, 0.6 + 0.1j])
    hexagonal, bloch2 = np.array([[1.1, 0.0], [0.55, 0.95]]), np.array([0.4, 0.1])
    out = []
    for part in ("lsum", "realsum", "recsum"):
        f = lambda kind: getattr(native, part + kind)  # noqa: E731
        ok = etas if part == "lsum" else etas[1:]
        out += [f("cw1d")(m, k, 0.4, 1.1, np.array([0.3, 0.0])[:, None, None], ok),
                f("cw1d")(m, k, 0.0, 1.1, 0.3, ok),
                f("cw1d_shift")(m, k, 0.4, 1.1, [0.3, 0.2], ok),
                f("cw2d")(m, k, bloch2, hexagonal, np.array([[0.2, 0.1], [0.0, 0.0]])[:, None, None], ok),
                f("cw2d")(m, k, bloch2, hexagonal, [0.2, 0.1], 0.6 - 0.1j)]
    for dim, kpar, a in ((1, [[0.4]], [[[1.1]]]), (2, [bloch2], [hexagonal])):
        values, ctx = native.lattice_sum_record(False, dim, [(0, 0), (0, 1), (0, -2)], np.array([k]), np.array(kpar),
                                                np.array(a), np.array([[0.3, 0.2]]), np.array([0.6 + 0j]), 0, [],
                                                [3], [[], [dim], [dim, dim], [2], []])
        out += [values, ctx.pushforward(np.array(0.3 + 0.1j), 0.1 * np.ones(dim), 0.2 * np.ones((dim, dim)),
                                        np.array([0.2, -0.5]), np.array(0j))]
    return np.concatenate([np.ravel(v) for v in out])


@pytest.mark.parametrize("a", [1.249, 2.6])
def test_lossless_negative_k_is_the_absorbing_limit(native, a):
    # A lossless k = -a takes the limit Im k -> +0 whatever the sign of its zero: at -a + 0j and -a - 0j every
    # sum, part and derivative equals its value at -a + 1e-12i to 1e-7 of the largest (1e-12 moves them about
    # 1e-11); lsumcw1d at -a + 0j was (-1)^m times the sum at +a.
    near = negative_axis_sums(native, complex(-a, 1e-12))
    for k in (complex(-a, 0.0), complex(-a, -0.0)):
        at = negative_axis_sums(native, k)
        assert np.all(np.isfinite(at))
        assert np.max(np.abs(at - near)) <= 1e-7 * np.max(np.abs(near))
    # H_m(-x + i0) = -(-1)^m conj(H_m(x)): the sum at -a + 0j is -conj of the sum of order -m at +a and -kpar.
    for m in range(-2, 3):
        for r in (0.3, 0.0):
            plus = native.lsumcw1d(-m, a, -0.4, 1.1, r, 0)
            assert abs(native.lsumcw1d(m, complex(-a, 0.0), 0.4, 1.1, r, 0) + np.conj(plus)) <= 1e-12 * abs(plus)
