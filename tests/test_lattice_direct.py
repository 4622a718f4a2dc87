"""Direct lattice sums shell by shell: absorbing media summed to convergence
against brute-force sums built from scipy.special and against the spectral
closed form of a 1D cylindrical sum; shells at the end of the double range
against mpmath; derivatives against finite differences; shell order,
compensated accumulation, the shell loop and the saved lattice geometry."""
import functools
import itertools
import re
import struct
from fractions import Fraction

import mpmath
import numpy as np
import pytest
import scipy.special as sp


def offsets(cylindrical, rows, bloch, r, points):
    """(-(r + R), |r + R|, kpar . R) of the lattice points R with the integer
    coordinates `points`, the point r + R = 0 left out."""
    d = len(bloch)
    a = np.array(rows, float).reshape(d, d)
    axes = (2, 0, 1) if d == 1 and not cylindrical else (0, 1, 2)
    for n in points:
        lat = np.array(n) @ a
        v = -np.array(r, float)
        for j in range(d):
            v[axes[j]] -= lat[j]
        rho = np.linalg.norm(v)
        if rho != 0:
            yield v, rho, np.dot(bloch, lat)


def brute(cylindrical, l, m, k, rows, bloch, r, n_max):
    """The lattice sum over the cube [-n_max, n_max]^d, point by point."""
    total = 0
    cube = itertools.product(range(-n_max, n_max + 1), repeat=len(bloch))
    for v, rho, kr in offsets(cylindrical, rows, bloch, r, cube):
        phase = np.exp(1j * kr)
        if cylindrical:
            total += sp.hankel1(m, k * rho) * np.exp(1j * m * np.arctan2(v[1], v[0])) * phase
        else:
            # h_l from H_(l + 1/2): j_l + i y_l cancels where Im(k rho) is large.
            h = np.sqrt(np.pi / (2 * k * rho)) * sp.hankel1(l + 0.5, k * rho)
            total += h * sp.sph_harm_y(l, m, np.arccos(v[2] / rho), np.arctan2(v[1], v[0])) * phase
    return total


CASES = [  # cylindrical, l, m, k, rows, bloch, r
    (False, 0, 0, 1 + 0.5j, [1.0], [0.3], [0.1, 0.2, 0.3]),
    (False, 2, 1, 1 + 0.4j, [1.0], [0.3], [0.1, 0.2, 0.3]),
    (False, 3, -2, 2 + 0.6j, [1.0, 0.0, 0.3, 1.2], [0.2, -0.1], [0.1, 0.2, 0.3]),
    (False, 1, 1, 1 + 0.9j, [1, 0, 0, 0, 1, 0, 0, 0.2, 1.1], [0.1, 0.2, 0.3], [0.1, 0.2, 0.3]),
    (False, 4, 0, 1 + 0.9j, [1, 0, 0, 0, 1, 0, 0, 0.2, 1.1], [0.1, 0.2, 0.3], [0.0, 0.0, 0.0]),
    (True, 0, 2, 1 + 0.5j, [1.3], [0.3], [0.1, 0.2, 0.0]),
    (True, 0, -3, 2 + 0.6j, [1.0, 0.0, 0.3, 1.2], [0.2, -0.1], [0.1, 0.2, 0.0]),
]


@pytest.mark.parametrize("case", CASES)
def test_absorbing_shells_converge_to_brute_force(lattice_probe, case):
    cylindrical, l, m, k, rows, bloch, r = case
    d = len(bloch)
    n_max = {1: 60, 2: 24, 3: 9}[d]
    shells = [lattice_probe.sum_part(cylindrical, l, m, k, rows, bloch, r, 0, 3, i) for i in range(n_max + 1)]
    ref = brute(cylindrical, l, m, k, rows, bloch, r, n_max)
    assert abs(sum(shells) - ref) <= 1e-12 * max(abs(ref), 1)
    assert abs(shells[-1]) < 1e-2 * abs(shells[1])  # the absorbing medium damps the far shells


def test_cylindrical_scalars_against_the_spectral_form(native):
    # sum_n H_0(k |r + n a x|) e^(i q n a) = (2 / a) sum_G e^(-i (q + G) x) e^(i g |y|) / g,
    # g = sqrt(k^2 - (q + G)^2) with Im g >= 0 (Poisson summation).
    k, q, a, x, y = 2.0 + 0.3j, 0.4, 1.5, 0.2, 0.35
    total = sum(native.dsumcw1d_shift_scalar(0, k, q, a, np.array([x, y]), i) for i in range(120))
    beta = q + 2 * np.pi * np.arange(-200, 201) / a
    g = np.sqrt(k * k - beta * beta + 0j)
    g = np.where(g.imag < 0, -g, g)
    spectral = 2 / a * np.sum(np.exp(-1j * beta * x) * np.exp(1j * g * abs(y)) / g)
    assert abs(total - spectral) < 1e-11 * abs(spectral)
    # The three scalar functions against the brute force of the same points.
    assert native.dsumcw1d_scalar(2, k, q, a, 0.3, 3) == pytest.approx(
        brute(True, 0, 2, k, [a], [q], [0.3, 0, 0], 3) - brute(True, 0, 2, k, [a], [q], [0.3, 0, 0], 2), rel=1e-13)
    cell = np.array([[1.0, 0.0], [0.4, 1.1]])
    got = native.dsumcw2d_scalar(-1, k, np.array([0.1, 0.2]), cell, np.array([0.3, -0.2]), 2)
    ref = brute(True, 0, -1, k, cell.ravel(), [0.1, 0.2], [0.3, -0.2, 0], 2) - \
        brute(True, 0, -1, k, cell.ravel(), [0.1, 0.2], [0.3, -0.2, 0], 1)
    assert got == pytest.approx(ref, rel=1e-13)
    strided = np.zeros((2, 4))
    strided[:, ::2] = cell
    assert native.dsumcw2d_scalar(-1, k, np.array([0.1, 9, 0.2])[::2], strided[:, ::2],
                                  np.array([0.3, -0.2]), 2) == got


def test_cylindrical_shells_on_the_negative_axis(native):
    # A lossless k = -x is lossless whatever the sign of its zero: every direct shell at -x - 0j is bit for bit
    # that at -x + 0j (it was the gain side, arg = -pi), and equals SciPy's principal H(1) summed point by point.
    x, q, a, cell = 1.249, 0.4, 1.5, np.array([[1.0, 0.0], [0.4, 1.1]])
    shells, m = np.arange(4), np.arange(-2, 3)[:, None]
    calls = [
        (lambda k: native.dsumcw1d(m, k, q, a, 0.3, shells), [a], [0.3, 0.0]),
        (lambda k: native.dsumcw1d_shift(m, k, q, a, [0.3, 0.2], shells), [a], [0.3, 0.2]),
        (lambda k: native.dsumcw2d(m, k, [0.1, 0.2], cell, [0.3, -0.2], shells), cell.ravel(), [0.3, -0.2]),
        (lambda k: [[native.dsumcw1d_scalar(int(j), k, q, a, 0.3, int(i)) for i in shells] for j in m[:, 0]],
         [a], [0.3, 0.0]),
        (lambda k: [[native.dsumcw1d_shift_scalar(int(j), k, q, a, np.array([0.3, 0.2]), int(i)) for i in shells]
                    for j in m[:, 0]], [a], [0.3, 0.2]),
        (lambda k: [[native.dsumcw2d_scalar(int(j), k, np.array([0.1, 0.2]), cell, np.array([0.3, -0.2]), int(i))
                     for i in shells] for j in m[:, 0]], cell.ravel(), [0.3, -0.2]),
    ]
    for f, rows, r in calls:
        plus, minus = np.array(f(complex(-x, 0.0))), np.array(f(complex(-x, -0.0)))
        assert plus.tobytes() == minus.tobytes()
        bloch = [q] if len(rows) == 1 else [0.1, 0.2]
        for j, row in zip(m[:, 0], plus):
            cube = [brute(True, 0, j, complex(-x, 0.0), rows, bloch, r + [0.0], n) for n in (0, 1, 2, 3)]
            assert np.max(np.abs(row - np.diff(cube, prepend=0))) <= 1e-14 * max(np.max(np.abs(cube)), 1)


@pytest.mark.parametrize("case", CASES)
def test_jets_against_finite_differences(lattice_probe, case):
    cylindrical, l, m, k, rows, bloch, r = case
    d, shell, h = len(bloch), 2, 1e-6

    def value(k=k, r=r, bloch=bloch, rows=rows):
        return lattice_probe.sum_part(cylindrical, l, m, k, rows, bloch, r, 0, 3, shell)

    def fd(f, x):
        return (f(x + h) - f(x - h)) / (2 * h)

    def moved(v, i, t):
        return [t if j == i else v[j] for j in range(len(v))]

    jet = lattice_probe.sum_jet(cylindrical, l, m, k, rows, bloch, r, 0, 3, shell)
    expected = [value(), fd(lambda t: value(k=t), k), 0]
    expected += [fd(lambda t: value(r=moved(r, c, t)), r[c]) if not (cylindrical and c == 2) else jet[5] for c in range(3)]
    expected += [fd(lambda t: value(bloch=moved(bloch, c, t)), bloch[c]) for c in range(d)] + [0] * (3 - d)
    for i in range(3):
        for c in range(3):
            expected.append(fd(lambda t: value(rows=moved(rows, i * d + c, t)), rows[i * d + c]) if i < d and c < d else 0)
    scale = max(abs(v) for v in expected)
    np.testing.assert_allclose(jet, expected, rtol=0, atol=1e-8 * scale)
    assert jet[0] == value()  # the jet's value is the plain value
    dual = lattice_probe.sum_dual(cylindrical, l, m, k, rows, bloch, r, 0, 3, shell)
    assert abs(dual[0] - jet[0]) <= 1e-15 * abs(jet[0]) and abs(dual[1] - jet[1]) <= 1e-13 * abs(jet[1])


def test_half_cell_shift_pairs_the_points(native, lattice_probe):
    k, q = 1.0 + 0.2j, 0.3
    for r, pairs in [(0.5, [(0, -1), (1, -2), (2, -3)]), (-0.5, [(0, 1), (-1, 2), (-2, 3)])]:
        for i, pair in enumerate(pairs):
            ref = sum(sp.hankel1(1, k * abs(r + n)) * np.exp(1j * np.angle(complex(-(r + n), -0.0))) *
                      np.exp(1j * q * n) for n in pair)
            assert native.dsumcw1d_scalar(1, k, q, 1.0, r, i) == pytest.approx(ref, rel=1e-13)
    # Off the exact half, or off the axis, the ordinary shells {0}, {-1, 1}, ...
    assert native.dsumcw1d_scalar(0, k, q, 1.0, 0.4999999, 0) == pytest.approx(sp.hankel1(0, k * 0.4999999), rel=1e-13)
    assert native.dsumcw1d_shift_scalar(0, k, q, 1.0, np.array([0.5, 1e-300]), 0) == pytest.approx(
        sp.hankel1(0, k * 0.5), rel=1e-13)
    for probe_call in (lattice_probe.sum_jet, lattice_probe.sum_dual):
        with pytest.raises(ValueError, match="^direct half-cell shell grouping changes discontinuously; "
                                             "use the Ewald sum for adjoints$"):
            probe_call(False, 1, 0, k, [2.0], [0.0], [0, 0, 1.0], 0, 3, 1)


@pytest.mark.parametrize("args, text", [
    ((False, 129, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0), "invalid lattice wave degree or dimension"),
    ((False, 2, 3, 1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0), "invalid lattice wave degree or dimension"),
    ((True, 0, -129, 1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0), "invalid lattice wave degree or dimension"),
    ((True, 0, 1, 1, [1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 0, 0], [0.1, 0, 0], 0, 3, 0),
     "invalid lattice wave degree or dimension"),
    # Part codes beyond those the element serves are refused, not guessed at.
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 5, 0), "lattice sum part must be 0, 1, 2 or 3"),
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 4, 0), "lattice sum part must be 0, 1, 2 or 3"),
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 2**31), "direct shell index must be in [0, i32::MAX]"),
    # A shell of hours of work is refused up front.
    ((False, 1, 0, 1, [1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 0, 0], [0.1, 0, 0], 0, 3, 2**31 - 1),
     "direct shell 2147483647 holds 110680464339178094618 points, more than the limit of 16777216; use the Ewald sum"),
    ((False, 1, 0, 1, [1, 0, 0, 1], [0, 0], [0.1, 0, 0], 0, 3, 2**21 + 1),
     "direct shell 2097153 holds 16777224 points, more than the limit of 16777216; use the Ewald sum"),
    ((False, 1, 0, 0, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0),
     "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, np.nan, 0], 0, 3, 0),
     "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], complex(np.inf, 0), 3, 0),
     "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    ((True, 0, 0, 1, [1.0], [0.0], [0.1, 0, 1e-300], 0, 3, 0), "scalar cylindrical lattice shifts lie in the xy plane"),
    ((False, 1, 0, 1 - 0.1j, [1.0], [0.0], [0.1, 0, 0], 0, 0, 0), "Ewald sums require Im(k) >= 0; gain media are unsupported"),
    ((False, 1, 0, -1, [1.0], [0.0], [0.1, 0, 0], 0, 1, 0), "spherical Ewald sums require Re(k) >= 0"),
    ((False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], 1e200, 2, 0), "Ewald split squared must be finite; reduce the split parameter"),
    # The zero order on the light line.
    ((False, 1, 0, 1, [1.0], [1.0], [0.1, 0, 0], 0, 0, 0),
     "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber"),
])
def test_element_errors(lattice_probe, args, text):
    with pytest.raises(ValueError) as info:
        lattice_probe.sum_part(*args)
    assert str(info.value) == text


def test_element_checks_that_pass(lattice_probe):
    # Gain media and negative k are fine for the direct shell; so are shells
    # near the limit in 2D, l = 128 with m = -128, and a cylindrical m = 128.
    for args in [(False, 1, 0, 1 - 0.1j, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0),
                 (True, 0, 1, -1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0),
                 (True, 0, 128, 1000, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0),
                 (False, 128, -128, 1000, [1.0], [0.0], [0.1, 0, 0], 0, 3, 0),
                 (False, 0, 0, 1, [1, 0, 0, 1], [0, 0], [0.1, 0, 0], 0, 3, 1000),
                 (False, 0, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 3, 2**31 - 1)]:
        assert np.isfinite(lattice_probe.sum_part(*args))
    with pytest.raises(ValueError, match="^component adjoints require an explicit nonzero Ewald split$"):
        lattice_probe.sum_jet(False, 1, 0, 1, [1.0], [0.0], [0.1, 0, 0], 0, 1, 0)
    # The origin is left out: shell 0 at r = 0 is zero.
    assert lattice_probe.sum_part(False, 0, 0, 1, [1, 0, 0, 1], [0, 0], [0, 0, 0], 0, 3, 0) == 0


@pytest.mark.parametrize("call, error, text", [
    (lambda n: n.dsumcw2d_scalar(0, 1, [0.1, 0.2], np.eye(2), np.zeros(2), 0), TypeError, "q"),
    (lambda n: n.dsumcw2d_scalar(0, 1, np.zeros(3), np.eye(2), np.zeros(2), 0), ValueError,
     "require two-component vectors and a 2x2 cell"),
    (lambda n: n.dsumcw2d_scalar(0, 1, np.zeros(2), np.zeros((2, 3)), np.zeros(2), 0), ValueError,
     "require two-component vectors and a 2x2 cell"),
    (lambda n: n.dsumcw2d_scalar(0, 1, np.zeros(2), np.eye(2), np.zeros(1), 0), ValueError,
     "require two-component vectors and a 2x2 cell"),
    (lambda n: n.dsumcw1d_shift_scalar(0, 1, 0.1, 1.0, np.zeros(3), 0), ValueError, "shift must have two components"),
    (lambda n: n.dsumcw1d_scalar(0, 1, 0.1, 1.0, 0.2, -1), ValueError, "direct shell index must be in [0, i32::MAX]"),
    (lambda n: n.dsumcw1d_scalar(0, 1, 0.1, 1.0, 0.2, 2**31), ValueError, "direct shell index must be in [0, i32::MAX]"),
    (lambda n: n.dsumcw1d_scalar(129, 1, 0.1, 1.0, 0.2, 0), ValueError, "invalid lattice wave degree or dimension"),
    (lambda n: n.dsumcw1d_scalar(0, 0, 0.1, 1.0, 0.2, 0), ValueError,
     "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    (lambda n: n.dsumcw1d_scalar(0, 1, np.nan, 1.0, 0.2, 0), ValueError, "invalid lattice dimension or Bloch vector"),
    (lambda n: n.dsumcw1d_scalar(0, 1, 0.1, 0.0, 0.2, 0), ValueError, "lattice vectors must be independent"),
    (lambda n: n.dsumcw1d_scalar(2**31, 1, 0.1, 1.0, 0.2, 0), OverflowError, "m"),
    (lambda n: n.dsumcw1d_scalar(0, 1, 0.1, 1.0, 0.2, 1.0), TypeError, "shell"),
])
def test_scalar_errors(native, call, error, text):
    with pytest.raises(error) as info:
        call(native)
    if error is ValueError:
        assert str(info.value) == text
    else:
        assert info.value.__notes__ == [f"while processing '{text}'"]


# -- shells at the end of the double range --------------------------------------

DMAX = np.finfo(float).max
RADIAL_OVERFLOW = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
SUM_OVERFLOW = "non-finite direct lattice term"

# One shell in a medium of k = 1 - i t, for t just below the sum's overflow
# ("near"), where only the sum of finite terms overflows ("sum": the outer
# points lie at one distance from -r, with one phase), and where one radial
# factor does ("radial"); "far" well below. The shift `r` is the ufunc's
# argument: a scalar lies on the lattice axis (x for cw, z for sw).
# kind: cylindrical, l, m, rows, shift, shell, t of far, near, sum, radial
OVERFLOW_KINDS = {
    "cw1d": (True, 0, 0, [1.0], 0.0, 100, (7.0, 7.125, 7.13, 7.14)),
    "cw1d_shift": (True, 0, 0, [1.0], [0.0, 0.5], 100, (7.0, 7.125, 7.131, 7.14)),
    "cw2d": (True, 0, 4, [1.0, 0.0, 0.0, 1.0], [0.0, 0.0], 10, (50.0, 50.3, 50.39, 50.45)),
    "sw1d": (False, 4, 0, [1.0], 0.0, 100, (7.0, 7.16, 7.1635, 7.17)),
    "sw1d_shift": (False, 2, 0, [1.0], [0.3, 0.4, 0.0], 100, (7.0, 7.163, 7.165, 7.17)),
    "sw2d": (False, 2, 0, [1.0, 0.0, 0.0, 1.0], [0.0, 0.0], 10, (50.0, 50.63, 50.646, 50.66)),
    "sw2d_shift": (False, 0, 0, [1.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.5], 10, (50.0, 50.61, 50.618, 50.63)),
    "sw3d": (False, 0, 0, [1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0], [0.0, 0.0, 0.0], 3, (137.0, 137.7, 137.8, 138.0)),
}
OUTCOMES = ("far", "near", "sum", "radial")


def shift3(cylindrical, r):
    if np.ndim(r) == 0:
        return [r, 0.0, 0.0] if cylindrical else [0.0, 0.0, r]
    return list(r) + [0.0] * (3 - len(r))


@functools.lru_cache(maxsize=None)
def shell_reference(kind, t):
    """The outcome of one shell in mpmath at 30 digits over the points of the
    shell (geometry in doubles, as the sum takes it): "radial" if a radial
    factor lies beyond the double range, "sum" if every term lies within and
    their sum beyond, else the sum."""
    cylindrical, l, m, rows, r, shell, _ = OVERFLOW_KINDS[kind]
    d = int(round(np.sqrt(len(rows))))
    points = (n for n in itertools.product(range(-shell, shell + 1), repeat=d) if max(map(abs, n)) == shell)
    beyond = lambda z: max(abs(mpmath.re(z)), abs(mpmath.im(z))) > DMAX  # noqa: E731
    with mpmath.workdps(30):
        k, terms = mpmath.mpc(1, -t), []
        for v, rho, kr in offsets(cylindrical, rows, [0.0] * d, shift3(cylindrical, r), points):
            z = k * rho
            if cylindrical:
                f, angular = mpmath.hankel1(m, z), mpmath.mpc(v[0], v[1]) ** m / mpmath.mpf(rho) ** m
            else:
                f = mpmath.sqrt(mpmath.pi / (2 * z)) * mpmath.hankel1(l + mpmath.mpf(1) / 2, z)
                angular = mpmath.spherharm(l, m, mpmath.acos(v[2] / rho), mpmath.atan2(v[1], v[0]))
            if beyond(f):
                return "radial"
            terms.append(f * angular * mpmath.expj(kr))
        assert not any(beyond(x) for x in terms)
        total = mpmath.fsum(terms)
        return "sum" if beyond(total) else complex(total)


def overflow_shell(native, form, kind, k):
    cylindrical, l, m, rows, r, shell, _ = OVERFLOW_KINDS[kind]
    d = int(round(np.sqrt(len(rows))))
    pitch = rows[0] if d == 1 else np.reshape(rows, (d, d))
    kpar = 0.0 if d == 1 else np.zeros(d)
    if form == "scalar":
        return getattr(native, f"dsum{kind}_scalar")(m, k, kpar, pitch, np.asarray(r) if np.ndim(r) else r, shell)
    if form == "ufunc":
        labels = (m,) if cylindrical else (l,) if kind == "sw1d" else (l, m)
        return complex(getattr(native, f"dsum{kind}")(*labels, k, kpar, pitch, np.asarray(r), shell))
    s = shift3(cylindrical, r)[:2 if cylindrical else 3]
    values, context = native.lattice_sum_record(
        not cylindrical, d, [(l, m)], np.array([k]), np.zeros((1, d)), np.reshape(rows, (1, d, d)), np.array([s]),
        np.array([0j]), 3, [shell], [1], [[], [1, d], [1, d, d], [1, len(s)], []])
    # Its derivatives sum through the same shell: a finite tangent or a refusal.
    for call in (lambda: context.pushforward(1 + 0j, np.zeros((1, d)), np.zeros((1, d, d)), np.ones((1, len(s))), 0j),
                 lambda: context.pullback(np.ones(1, complex))):
        try:
            out = call()
        except ValueError as e:
            assert str(e) in (SUM_OVERFLOW, RADIAL_OVERFLOW)
            continue
        assert all(np.all(np.isfinite(x)) for x in (out if isinstance(out, tuple) else (out,)))
    return complex(values[0])


@pytest.mark.parametrize("form, kind, outcome", [
    (form, kind, outcome) for kind, spec in OVERFLOW_KINDS.items()
    for form in (("scalar", "ufunc", "record") if spec[0] else ("ufunc", "record")) for outcome in OUTCOMES])
def test_shells_at_the_overflow(native, form, kind, outcome):
    t = OVERFLOW_KINDS[kind][-1][OUTCOMES.index(outcome)]
    ref = shell_reference(kind, t)
    size = 0 if isinstance(ref, str) else max(abs(ref.real), abs(ref.imag))
    assert (ref if isinstance(ref, str) else "near" if size > 0.1 * DMAX else "far") == outcome
    if isinstance(ref, str):
        with pytest.raises(ValueError, match="^" + re.escape(SUM_OVERFLOW if ref == "sum" else RADIAL_OVERFLOW) + "$"):
            overflow_shell(native, form, kind, 1 - 1j * t)
        return
    got = overflow_shell(native, form, kind, 1 - 1j * t)
    # The rounding of k rho (|Im k rho| about 710, times 2^-53) bounds the agreement.
    assert max(abs(got.real - ref.real), abs(got.imag - ref.imag)) <= 2e-13 * max(abs(ref.real), abs(ref.imag))


# -- shells and their sums ------------------------------------------------------

@pytest.mark.parametrize("dim, n", [(1, 0), (1, 3), (2, 1), (2, 3), (3, 1), (3, 2)])
def test_shell_order_and_counts(lattice_probe, dim, n):
    expected = [p + (0,) * (3 - dim) for p in itertools.product(range(-n, n + 1), repeat=dim)
                if max(map(abs, p)) == n]
    got = lattice_probe.shell_points(dim, n)
    assert got == expected
    assert len(got) == (1 if n == 0 else (2 * n + 1) ** dim - (2 * n - 1) ** dim)


def exact(z):
    return Fraction(z.real), Fraction(z.imag)


@pytest.mark.parametrize("seed", range(4))
def test_compensated_sums_are_exact(lattice_probe, seed):
    # Huge terms that cancel, with small integers riding on them: every
    # rounding error lands in the compensation, so sum + compensation is the
    # exact sum, which the plain sum misses by far.
    rng = np.random.default_rng(seed)
    terms = []
    for _ in range(200):
        big = float(rng.integers(1, 2**12)) * 2.0**int(rng.integers(40, 62))
        small = complex(int(rng.integers(-1000, 1000)), int(rng.integers(-1000, 1000)))
        terms += [complex(big, -big), small, complex(-big, big)]
    rng.shuffle(terms)
    s, c, magnitude, folded, rest = lattice_probe.accumulate(terms)
    want = (sum(Fraction(t.real) for t in terms), sum(Fraction(t.imag) for t in terms))
    assert (exact(s)[0] + exact(c)[0], exact(s)[1] + exact(c)[1]) == want
    assert (exact(folded)[0] + exact(rest)[0], exact(folded)[1] + exact(rest)[1]) == want
    assert magnitude == 8 * sum(abs(t.real) + abs(t.imag) for t in terms)
    plain = sum(terms, 0j)
    assert exact(plain) != want
    assert lattice_probe.accumulate([1e16, 1.0])[:2] == (1e16, 1.0)


@pytest.mark.parametrize("dim", [1, 2, 3])
def test_shell_loop_on_a_gaussian_lattice(lattice_probe, dim):
    alpha = 0.7
    value, shells, converged = lattice_probe.gaussian_shells(dim, alpha, 100, 0, True)
    theta = mpmath.jtheta(3, 0, mpmath.exp(-alpha)) ** dim
    assert converged and abs(value - complex(theta)) <= 2e-15 * float(theta)
    # Two negligible shells in a row end the loop: exp(-0.7 n^2) < 2e-13 from n = 7.
    assert shells == 9
    assert lattice_probe.gaussian_shells(dim, 800.0, 100, 0, False)[1:] == (3, True)
    assert lattice_probe.gaussian_shells(dim, 800.0, 100, 5, False)[1:] == (5, True)
    assert lattice_probe.gaussian_shells(dim, alpha, 4, 0, True)[1:] == (4, False)
    assert lattice_probe.gaussian_shells(dim, alpha, 0, 0, True) == (0j, 0, False)
    with pytest.raises(ValueError, match="^cube requires dimension 1, 2 or 3 and nonnegative size$"):
        lattice_probe.gaussian_shells(4, alpha, 10, 0, True)


# -- saved lattice geometry ------------------------------------------------------

GEOMETRIES = [([2.0], [0.1]), ([1.0, 0.0, 5.0, 1.0], [0.2, 0.3]),
              ([1.0, 0.2, 0.1, 3.0, 1.1, 0.4, 0.2, 0.3, 0.9], [0.1, -0.2, 0.3])]


@pytest.mark.parametrize("rows, bloch", GEOMETRIES)
def test_saved_geometry_round_trip(lattice_probe, rows, bloch):
    state = lattice_probe.geometry_state(rows, bloch)
    assert len(state) == 474
    assert lattice_probe.geometry_roundtrip(state) == state  # bit for bit
    d = len(bloch)
    fields = struct.unpack("<Q9d9d3dd", state[:184])
    assert fields[0] == d and fields[1:10][:d] == tuple(rows[:d])
    np.testing.assert_allclose(np.reshape(fields[10:19], (3, 3))[:d, :d],
                               2 * np.pi * np.linalg.inv(np.reshape(rows, (d, d))).T, rtol=1e-14)
    assert fields[22] == pytest.approx(abs(np.linalg.det(np.reshape(rows, (d, d)))), rel=1e-14)
    # Every truncation is refused, and so is a byte too many.
    for cut in range(len(state)):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            lattice_probe.geometry_roundtrip(state[:cut])
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        lattice_probe.geometry_roundtrip(state + b"\0")


def test_saved_geometry_rejects_bad_fields(lattice_probe):
    state = bytearray(lattice_probe.geometry_state(*GEOMETRIES[1]))
    assert state[184] == 1  # (1, 0), (5, 1) is reduced
    nan = struct.pack("<d", np.nan)

    def with_bytes(offset, data):
        s = bytearray(state)
        s[offset:offset + len(data)] = data
        return bytes(s)

    bad = {
        "invalid saved lattice geometry": [with_bytes(0, struct.pack("<Q", 0)), with_bytes(0, struct.pack("<Q", 4)),
                                           with_bytes(176, struct.pack("<d", 0.0)),
                                           with_bytes(176, struct.pack("<d", -1.0)), with_bytes(184, b"\x02"),
                                           with_bytes(329, b"\x02")],
        "invalid native derivative state": [with_bytes(8, nan), with_bytes(152, nan), with_bytes(176, nan),
                                            with_bytes(185, struct.pack("<d", np.inf)), with_bytes(466, nan)],
    }
    for text, states in bad.items():
        for s in states:
            with pytest.raises(ValueError) as info:
                lattice_probe.geometry_roundtrip(s)
            assert str(info.value) == text
    # An absent reduction's doubles are read and checked, then dropped.
    assert state[329] == 1 and any(state[330:])
    assert lattice_probe.geometry_roundtrip(with_bytes(329, b"\x00")) == with_bytes(329, bytes(145))
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        lattice_probe.geometry_roundtrip(with_bytes(330, nan))
