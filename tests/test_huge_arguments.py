"""Finite arguments at the ends of the double range (1e308, 1e300, 1e154,
1e-154, 1e-300, subnormals): a call, or a derivative of its context,
returns its finite value or raises ValueError, never NaN or inf as a result.

References: phases of exact products and roots of exact products in mpmath
at 700 digits (enough for any product of two doubles, below 2^2048, mod 2
pi); the closed forms of tau_1^1 and tau_2^1 (Condon-Shortley); the Jacobi
form of the Wigner d function (SciPy); and three identities: a direct
lattice sum is periodic in the Bloch vector over the reciprocal lattice, a
plane wave at r is its value at the origin times exp(i k.r), and a
cylindrical wave moved by z along its axis is its value at z = 0 times
exp(i kz z). Spheres and cylinders whose
e^(Im m x) lies beyond every countable exponent: the Mie coefficients at 40
digits from the logarithmic derivative of the inner function.
"""
import re

import mpmath as mp
import numpy as np
import pytest

from test_rotations import big_d_jacobi, shell

O = [(0.0, 0.0, 0.0)]
DPS = 700


def expi(*factors):
    """exp(i x1 x2 ...) of the exact product of doubles."""
    with mp.workdps(DPS):
        t = mp.mpf(1)
        for x in factors:
            t *= mp.mpf(x)
        return complex(mp.expj(t))


def expi_dot(k, r):
    """exp(i k . r) for real k and r, the sum exact."""
    with mp.workdps(DPS):
        return complex(mp.expj(mp.fsum(mp.mpf(a) * mp.mpf(b) for a, b in zip(k, r))))


def reduced_angle(x):
    """x mod 2 pi, in [0, 2 pi)."""
    with mp.workdps(DPS):
        return float(mp.fmod(mp.mpf(x), 2 * mp.pi))


def reduced_bloch(kpar, a):
    """kpar minus the nearest reciprocal-lattice vector of the rows of a:
    the same Bloch phase at every lattice point."""
    with mp.workdps(DPS):
        A = mp.matrix([[mp.mpf(x) for x in row] for row in np.atleast_2d(a)])
        k = mp.matrix([mp.mpf(x) for x in np.atleast_1d(kpar)])
        c = A * k / (2 * mp.pi)
        c = mp.matrix([x - mp.nint(x) for x in c])
        return [float(x) for x in mp.lu_solve(A, c) * 2 * mp.pi]


def big_d_wrapped(l, mp_, m, phi, theta, psi):
    """D^l with every angle reduced mod 2 pi, theta in (pi, 2 pi) through d(-b) = d(b)^T."""
    phi, theta, psi = (reduced_angle(a) for a in (phi, theta, psi))
    if theta > np.pi:
        return big_d_jacobi(l, m, mp_, 0.0, 2 * np.pi - theta, 0.0) * np.exp(-1j * (mp_ * phi + m * psi))
    return big_d_jacobi(l, mp_, m, phi, theta, psi)


def rotation_ref(lmax, angles):
    """The rotation matrix of shell(lmax): one D^l block per degree."""
    n = sum(2 * l + 1 for l in range(1, lmax + 1))
    out = np.zeros((n, n), complex)
    at = 0
    for l in range(1, lmax + 1):
        m = np.arange(-l, l + 1)
        out[at:at + 2 * l + 1, at:at + 2 * l + 1] = big_d_wrapped(l, m[:, None], m[None, :], *angles)
        at += 2 * l + 1
    return out


def tau21(c):
    """i^(l - m) N tau_2^1 for l = 2, m = 1 at cos theta = c: i sqrt(5 pi / 9) (-3) (2 c^2 - 1)."""
    with mp.workdps(30):
        return complex(1j * mp.sqrt(5 * mp.pi / 9) * (-3) * (2 * mp.mpf(c) ** 2 - 1))


def tau10(kz, k):
    """i^(l - m) N tau_1^0 for l = 1, m = 0: -i sqrt(6 pi) sin theta, sin theta = sqrt(1 - (kz / k)^2)
    (principal; at a real k the +i root, the limit from the absorbing side)."""
    with mp.workdps(30):
        c = mp.mpf(kz) / mp.mpc(k)
        return complex(-1j * mp.sqrt(6 * mp.pi) * mp.sqrt(1 - c**2))


def plane_translated(call, at_origin, phases):
    """A plane-wave quantity at a far point against its value at the origin times exp(i k.r)."""
    return lambda n: call(n, at_origin) * phases


# Lattice vectors and a Bloch component (3 2^1022) whose products are exact
# where they stay in range, so that the phase is that of the exact lattice
# point on both sides of the overflow.
A2 = [[1.0, 0.0], [0.5, 0.75]]
A3 = [[1.0, 0.0, 0.0], [0.25, 1.25, 0.0], [0.0, 0.5, 0.75]]
KBIG = 3 * 2.0**1022
FAR = [(1e308, 1e308, 0.0)]
K34 = [[3.0, 4.0, 0.0j]]
CMODES = [(0, 0.5, m, 0) for m in range(-2, 3)]
SBIG = np.full((2, 2, 1, 1), 0.2 + 0j)
SBIG[0, 0, 0, 0] = 1e308
CMODES18 = [(0, 1.8, m, p) for m in range(-2, 3) for p in (0, 1)]
# A wave vector and a point whose k.r (about -5e599) lies far beyond the range.
KFAR, RFAR = (1e300, 2e299, 0.5), (1e300, -3e300, 7.0)
AXIS = "coordinate derivative is undefined at this axis or origin"

NEAR = [(0.3, -0.2, 0.4)]
PTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3]])


def huge_pullback(record):
    """The pullback of a record's context for a cotangent of the largest finite entries."""
    values, context = record[0], record[-1]
    return context.pullback(np.full(np.shape(values), 1.7e308 + 0j))


# (name, call, reference: a function of the module, or the text of the ValueError), rtol
CASES = [
    # Phases exp(-i m phi) where m phi overflows.
    ("cw_rotate", lambda n: n.cw_rotate(1.0, 2, 0, 1.0, 2, 0, 1e308), lambda n: expi(-2, 1e308), 1e-15),
    ("cw_rotate-neg", lambda n: n.cw_rotate(0.5, -3, 1, 0.5, -3, 1, -1e308), lambda n: expi(3, -1e308), 1e-15),
    ("cw_rotate-128", lambda n: n.cw_rotate(0.0, 128, 0, 0.0, 128, 0, 1.7e308), lambda n: expi(-128, 1.7e308), 1e-14),
    ("cw_rotate_scalar", lambda n: n.cw_rotate_scalar(1.0, 2, 0, 1.0, 2, 0, 1e308), lambda n: expi(-2, 1e308), 1e-15),
    ("cylindrical_rotation", lambda n: n.cylindrical_rotation(CMODES, CMODES, O, O, [1e308, 0.0, 1e308])[0],
     lambda n: np.diag([expi(-m, 2.0, 1e308) for m in range(-2, 3)]), 1e-15),
    ("rotation-theta", lambda n: n.rotation(shell(3), shell(3), O, O, [0.4, 1e308, -1.1])[0],
     lambda n: rotation_ref(3, (0.4, 1e308, -1.1)), 1e-13),
    ("rotation-phi-psi", lambda n: n.rotation(shell(3), shell(3), O, O, [1e308, 0.7, -1.7e308])[0],
     lambda n: rotation_ref(3, (1e308, 0.7, -1.7e308)), 1e-13),
    # Bloch phases of direct lattice sums where kpar . R overflows.
    ("dsumcw1d", lambda n: n.dsumcw1d(1, -3.1, 1e308, 1.0, 0.2, 2047),
     lambda n: n.dsumcw1d(1, -3.1, reduced_bloch(1e308, [[1.0]])[0], 1.0, 0.2, 2047), 1e-11),
    ("dsumcw1d_scalar", lambda n: n.dsumcw1d_scalar(2, 2 + 0.3j, -1e308, 1.5, 0.3, 3),
     lambda n: n.dsumcw1d_scalar(2, 2 + 0.3j, reduced_bloch(-1e308, [[1.5]])[0], 1.5, 0.3, 3), 1e-13),
    ("dsumsw2d", lambda n: n.dsumsw2d(3, 1, 3.1, [KBIG, 0.0], A2, [0.1, 0.2], 2),
     lambda n: n.dsumsw2d(3, 1, 3.1, reduced_bloch([KBIG, 0.0], A2), A2, [0.1, 0.2], 2), 1e-14),
    ("dsumsw3d", lambda n: n.dsumsw3d(2, 1, 2.5, [0.0, 0.0, -KBIG], A3, [0.1, 0.2, 0.3], 3),
     lambda n: n.dsumsw3d(2, 1, 2.5, reduced_bloch([0.0, 0.0, -KBIG], A3), A3, [0.1, 0.2, 0.3], 3), 1e-14),
    # sqrt(epsilon mu) where the product leaves the double range.
    ("refractive_indices", lambda n: n.refractive_indices(-4 + 0j, 1e308, 0.0), lambda n: [2e154j, 2e154j], 1e-15),
    ("refractive_indices-kappa", lambda n: n.refractive_indices(4 + 0j, -1e308 + 0j, 3j),
     lambda n: [2e154j - 3j, 2e154j + 3j], 1e-15),
    ("refractive_indices-tiny", lambda n: n.refractive_indices(1e-160 + 1e-170j, 1e-160 + 0j, 0j),
     lambda n: [complex(mp.sqrt(mp.mpc(1e-160, 1e-170) * mp.mpf(1e-160)))] * 2, 1e-15),
    ("refractive_indices-real", lambda n: n.refractive_indices(1.7e308, 1.7e308, 1e308), "refractive index overflow",
     0),
    ("refractive_indices-complex", lambda n: n.refractive_indices(1.7e308 + 1.7e308j, 1.7e308 + 0j, 0j),
     "refractive index overflow", 0),
    # Amplitudes of cylindrical in spherical waves: cos theta = kz / k far above 1.
    ("cw_to_sw_p-l1", lambda n: n.cw_to_sw_p(1, 1, 0, 1e300, 1, 0, 1.3),
     lambda n: -np.sqrt(3 * np.pi) * (1e300 / 1.3), 1e-15),
    ("cw_to_sw_p-l2", lambda n: n.cw_to_sw_p(2, 1, 0, 1e150, 1, 0, 1.3), lambda n: tau21(1e150 / 1.3), 1e-14),
    ("cw_to_sw_p-l1m0", lambda n: n.cw_to_sw_p(1, 0, 0, 1e300, 0, 0, 1.3), lambda n: tau10(1e300, 1.3), 1e-15),
    ("cw_to_sw_p-l1m0-lossy", lambda n: n.cw_to_sw_p(1, 0, 0, -1e300, 0, 0, 1.3 + 0.1j),
     lambda n: tau10(-1e300, 1.3 + 0.1j), 1e-15),
    ("cw_to_sw_p-kz", lambda n: n.cw_to_sw_p(5, 1, 0, 1e308, 1, 0, 1.3), "cylindrical-to-spherical amplitude overflow",
     0),
    ("cw_to_sw_p-k", lambda n: n.cw_to_sw_p(14, 1, 0, 0.5, 1, 0, 1.3e-300),
     "cylindrical-to-spherical amplitude overflow", 0),
    ("cw_to_sw_h-subnormal", lambda n: n.cw_to_sw_h(1, 1, 0, 0.5, 1, 0, 5e-324),
     "cylindrical-to-spherical amplitude overflow", 0),
    ("cw_to_sw", lambda n: n.cw_to_sw([(0, 3, 1, 0)], [(0, 0.3, 1, 0)], O, O, [1e-154 + 0j, 1e-154 + 0j], True),
     "cylindrical-to-spherical amplitude overflow", 0),
    # Cylindrical waves translated far along the axis: exp(i kz z) reduced.
    ("tl_vcw", lambda n: n.tl_vcw(1.8, 1, 1.8, 2, 0.5 + 0j, 0.3, 1e308),
     lambda n: n.tl_vcw(1.8, 1, 1.8, 2, 0.5 + 0j, 0.3, 0.0) * expi(1.8, 1e308), 1e-15),
    ("cw_translate_r", lambda n: n.cw_translate_r(1.8, 1, 0, 1.8, 2, 0, 0.5, 0.3, -1e308),
     lambda n: n.cw_translate_r(1.8, 1, 0, 1.8, 2, 0, 0.5, 0.3, 0.0) * expi(1.8, -1e308), 1e-15),
    ("cw_translate_r-1e600", lambda n: n.cw_translate_r(1e300, 1, 0, 1e300, 2, 0, 0.5, 0.3, 1e300),
     lambda n: n.cw_translate_r(1e300, 1, 0, 1e300, 2, 0, 0.5, 0.3, 0.0) * expi(1e300, 1e300), 1e-15),
    ("cylindrical_cartesian_translation_jet",
     lambda n: n.cylindrical_cartesian_translation_jet((1.8, -3, 0), (1.8, -2, 0), 1.5 + 0j, (0.3, -0.2, 1e308),
                                                       False)[0],
     lambda n: n.cylindrical_cartesian_translation_jet((1.8, -3, 0), (1.8, -2, 0), 1.5 + 0j, (0.3, -0.2, 0.0),
                                                       False)[0] * expi(1.8, 1e308), 1e-15),
    ("cylindrical_lattice_expansion",
     lambda n: n.cylindrical_lattice_expansion(CMODES18, CMODES18, [(0, 0, 1e308)], [(0.3, -0.2, 0)], [1.5, 1.5],
                                               [0.4], [[1.1]], 0)[0],
     lambda n: n.cylindrical_lattice_expansion(CMODES18, CMODES18, O, [(0.3, -0.2, 0)], [1.5, 1.5], [0.4], [[1.1]],
                                               0)[0] * expi(1.8, 1e308), 1e-14),
    # Plane waves at far points: the phase of k . r beyond the range, or a
    # wave that has decayed (0) or grown (an error) past it.
    ("plane_field", lambda n: n.plane_field(np.array(K34), [0], np.array(FAR), None, False, False)[0],
     plane_translated(lambda n, r: n.plane_field(np.array(K34), [0], np.array(r), None, False, False)[0], O,
                      expi_dot([3, 4, 0], FAR[0])), 1e-15),
    ("pw_translate", lambda n: n.pw_translate(3.0, 4.0, 0.0, 1e308, 1e308, 0.0),
     lambda n: expi_dot([3, 4, 0], FAR[0]), 1e-15),
    ("vpw_A", lambda n: n.vpw_A(3.0, 4.0, 0.0, 1e308, 1e308, 0.0, 1),
     lambda n: n.vpw_A(3.0, 4.0, 0.0, 0.0, 0.0, 0.0, 1) * expi_dot([3, 4, 0], FAR[0]), 1e-15),
    ("plane_field-decayed", lambda n: n.plane_field(np.array([[3e300, 0, 1e300j]]), [1], np.array([[1e300, 0, 1e300]]),
                                                   np.array([1 + 0j]), True, False)[0],
     lambda n: 0.0, 0),
    ("plane_expansion", lambda n: n.plane_expansion(shell(2), FAR, K34, [0], True, False)[0],
     plane_translated(lambda n, r: n.plane_expansion(shell(2), r, K34, [0], True, False)[0], O,
                      expi_dot([3, 4, 0], FAR[0])), 1e-15),
    ("plane_expansion-grown", lambda n: n.plane_expansion(shell(2), [(0, 0, -1e308)], [[0.3, 0.4, 0.8 + 0.05j]], [0],
                                                         True, False),
     "plane translation phase overflow", 0),
    ("cylindrical_plane_expansion", lambda n: n.cylindrical_plane_expansion(CMODES, [(1e308, -1e308, 1e308)],
                                                                           [[3, 4, 0.5]], [0], False, False)[0],
     plane_translated(lambda n, r: n.cylindrical_plane_expansion(CMODES, r, [[3, 4, 0.5]], [0], False, False)[0], O,
                      expi_dot([3, 4, 0.5], [1e308, -1e308, 1e308])), 1e-15),
    ("pw_translate-1e600", lambda n: n.pw_translate(1e300, 0.0, 0.0, 1e300, 0.0, 0.0), lambda n: expi(1e300, 1e300),
     1e-15),
    ("vpw_M-far", lambda n: n.vpw_M(*KFAR, *RFAR), plane_translated(lambda n, r: n.vpw_M(*KFAR, *r[0]), O,
                                                                    expi_dot(KFAR, RFAR)), 1e-15),
    ("vpw_N-ufunc-far", lambda n: n.vpw_N(np.full(2, KFAR[0]), *KFAR[1:], np.full(2, RFAR[0]), *RFAR[1:]),
     plane_translated(lambda n, r: n.vpw_N(np.full(2, KFAR[0]), *KFAR[1:], *r[0]), O, expi_dot(KFAR, RFAR)), 1e-15),
    ("plane_phases-far", lambda n: n.plane_phases(np.array([RFAR]), np.array([KFAR], complex))[0],
     lambda n: expi_dot(KFAR, RFAR), 1e-15),
    ("plane_expansion-far", lambda n: n.plane_expansion(shell(2), [RFAR], [KFAR], [1], False, False)[0],
     plane_translated(lambda n, r: n.plane_expansion(shell(2), r, [KFAR], [1], False, False)[0], O,
                      expi_dot(KFAR, RFAR)), 1e-15),
    # Derivatives of the plane-wave contexts: the reduced phase carried into
    # them, or an error where the derivative itself leaves the range.
    ("plane_phases-pushforward", lambda n: n.plane_phases(np.array(FAR), np.array(K34))[1].pushforward(
        np.array([[1.0, 0.0, 0.0]]), np.zeros((1, 3), complex)), lambda n: 3j * expi_dot([3, 4, 0], FAR[0]), 1e-15),
    ("plane_field-pushforward", lambda n: n.plane_field(np.array(K34), [0], np.zeros((1, 3)), np.array([1e308 + 0j]),
                                                       False, False)[1].pushforward(
        np.zeros(1, complex), np.array([[1e10, 0.0, 0.0]]), np.zeros((1, 3), complex)),
     "non-finite plane-field derivative", 0),
    ("plane_expansion-pullback", lambda n: (lambda v, c: c.pullback(np.ones_like(v)))(
        *n.plane_expansion(shell(2), FAR, K34, [0], True, False)), "non-finite plane-expansion derivative", 0),
    ("vector_wave_record-pushforward-far", lambda n: n.vector_wave_record(
        "vpw_A", [(0, 0, 1)], [np.array([x + 0j]) for x in KFAR + RFAR], [1], [[1]] * 6)[1].pushforward(
        *[np.array([t + 0j]) for t in (0, 0, 0, 1e-300, 0, 0)]),
     lambda n: [n.vpw_A(*KFAR, 0.0, 0.0, 0.0, 1) * expi_dot(KFAR, RFAR) * (1j * KFAR[0] * 1e-300)], 1e-15),
    ("vector_wave_record-shared-pullback-far", lambda n: n.vector_wave_record(
        "vpw_A", [(0, 0, 1)], [np.array([x + 0j]) for x in KFAR] + [np.full(2, x + 0j) for x in RFAR], [2],
        [[1]] * 3 + [[2]] * 3)[1].pullback(np.full((2, 3), 1e-300 + 0j))[3],
     lambda n: np.conj(1j * KFAR[0] * n.vpw_A(*KFAR, 0.0, 0.0, 0.0, 1) * expi_dot(KFAR, RFAR)).sum()
     * 1e-300 * np.ones(2), 1e-15),
    # Coordinate derivatives so near an axis that 1/rho or 1/r overflows.
    ("coordinates_record-car2cyl-pullback", lambda n: (lambda v, c: c.pullback(np.full(v.shape, 0.5)))(
        *n.coordinates_record(np.array([[5e-324, 0.0, 0.5]]), "car2cyl")), AXIS, 0),
    ("vector_coordinates_record-car2sph-pushforward", lambda n: n.vector_coordinates_record(
        np.array([1, 0, 0j]), np.array([1e-310, 0.0, 0.0]), "car2sph", [3], [[3], [3]])[1].pushforward(
        np.zeros(3, complex), np.array([0.0, 1.0, 0.0])), AXIS, 0),
    ("plane_permutation-pushforward", lambda n: n.plane_permutation(np.full((1, 3), 5e-324 + 0j), np.array([0.0]), 1,
                                                                   False)[1].pushforward(np.ones((1, 3), complex)),
     "non-finite plane-permutation derivative", 0),
    ("periodic_to_cw-pushforward", lambda n: n.periodic_to_cw(CMODES18, shell(1), O, [(0.3, -0.2, 0.4)], [1.5, 1.5],
                                                             1.3e-300, False)[1].pushforward(
        np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), np.zeros(len(CMODES18)), 1.0),
     "non-finite periodic conversion coefficient", 0),
    ("spherical_channels-pushforward", lambda n: n.spherical_channels(
        [(0, 1, 1, 1), (0, 2, 0, 0)], np.array([[1e308, -0.05, 0.02]]), np.array([1 + 0.2j, 1.1 + 0.22j]),
        np.array([[0.3, 0.1]]), [0], 1.3, True, False)[1].pushforward(np.zeros((1, 3)), np.zeros(2, complex),
                                                                       np.ones((1, 2)), 0.0),
     "non-finite channel derivative", 0),
    ("solve-pullback", lambda n: n.solve(np.array([[1e-300 + 0j]]), np.array([[1 + 0j, 2]]))[1].pullback(
        np.ones((1, 2), complex)), "non-finite linear-solve cotangent", 0),
    ("smatrix_add-pushforward", lambda n: n.smatrix_add(np.full((2, 2, 1, 1), 0.3 + 0j), SBIG)[1].pushforward(
        np.full((2, 2, 1, 1), 10 + 0j), np.ones((2, 2, 1, 1), complex)), "non-finite S matrix tangent", 0),
    ("interaction-pullback", lambda n: n.interaction(np.diag([1e200 + 0j, 2e200]), np.array([[0, 3e-201], [3e-201, 0j]]))[1]
     .pullback(np.ones((2, 2), complex)), "non-finite interacting-matrix cotangent", 0),
    # Derivatives of finite records and finite tangents or cotangents that leave the double range: a
    # position near 1e308 times an axial tangent, an order times a huge angle tangent, a huge cotangent
    # times a gradient of order one.
    ("cylindrical_expansion-pullback_axial", lambda n: (lambda v, c: c.pullback_axial(np.full(v.shape, 4 - 2j)))(
        *n.cylindrical_expansion([(0, 0.3, 0, 0)], [(0, 0.3, 0, 0)], [(0, 0, 1e308)], [(1, 0, 0)], [1.1 + 0.02j, 1.4 + 0.01j],
                                 False)), "non-finite cylindrical translation or derivative", 0),
    ("expansion-pullback", lambda n: huge_pullback(n.expansion(shell(1), shell(1), O, NEAR, [1.5, 1.5], True, True)),
     "non-finite translation or derivative", 0),
    ("cw_to_sw-pullback", lambda n: huge_pullback(n.cw_to_sw(shell(1), CMODES, O, NEAR, [1.5, 1.5], True)),
     "cylindrical-to-spherical amplitude overflow", 0),
    ("cylindrical_lattice_expansion-pushforward_axial", lambda n: n.cylindrical_lattice_expansion(
        CMODES[2:4], CMODES[2:4], [(0.0, 0.0, 1e308)], NEAR, [1.5 + 0.01j] * 2, [0.4], [[1.1]], 0)[1].pushforward_axial(
        np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), [0.0], [[0.0]], [8.0]),
     "non-finite periodic expansion derivative", 0),
    ("lattice_expansion-pullback", lambda n: huge_pullback(n.lattice_expansion(
        shell(1), shell(1), O, [(0.0, 0.0, 0.4)], [1.5 + 0.01j] * 2, True, [0.4], [[1.1]], 0)),
     "non-finite periodic expansion derivative", 0),
    ("lattice_expansion_from_table-pullback", lambda n: huge_pullback(n.lattice_expansion_from_table(
        shell(1), shell(1), O, O, False, np.full((1, 1, 1, 9), 0.1 + 0.05j))), "lattice table sum overflows", 0),
    ("lattice_sum_record-pullback", lambda n: huge_pullback(n.lattice_sum_record(
        True, 1, [(2, 1)], np.array([1.5 + 0j]), np.array([[0.4]]), np.array([[[1.1]]]), np.array([[0.0, 0.0, 0.2]]),
        np.array([0j]), 0, [], [1], [[], [1], [1], [1], []])), "non-finite lattice sum derivative", 0),
    ("vector_coordinates_record-pushforward", lambda n: n.vector_coordinates_record(
        np.ravel(PTS + 0.5j), np.ravel(PTS), "car2sph", [2, 3], [[2, 3], [2, 3]])[1].pushforward(
        np.full((2, 3), 1.5e308 + 0j), np.zeros((2, 3))), "vector and tangent must be finite", 0),
    ("rotation-pushforward", lambda n: n.rotation(shell(2), shell(2), O, O, [0.3, 0.4, -0.5])[1].pushforward(
        [1.7e308, 0.0, 0.0]), "non-finite rotation derivative", 0),
    ("rotation-pullback", lambda n: huge_pullback(n.rotation(shell(2), shell(2), O, O, [0.3, 0.4, -0.5])),
     "non-finite rotation derivative", 0),
    ("tmatrix_metric-pushforward", lambda n: n.tmatrix_metric(np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), [0, 1],
                                                              (1.3, 0.7), "cd")[1].pushforward(
        np.full((2, 2), 1e308 + 0j), (0.0, 0.0)), "T-matrix metric derivative overflows", 0),
    ("tmatrix_metric-pullback", lambda n: n.tmatrix_metric(np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), [0, 1],
                                                           (1.3, 0.7), "cd")[1].pullback(1.7e308),
     "T-matrix metric derivative overflows", 0),
    ("fresnel-pullback", lambda n: huge_pullback(n.fresnel(np.array([[1.0, 1.1], [1.3, 1.4]], complex),
                                                           np.array([[0.9, 1.0], [1.2, 1.3]], complex),
                                                           np.array([1.0, 0.8], complex))),
     "Fresnel derivative is undefined for this grazing-channel limit", 0),
    # A wavevector beyond the reach of the zone reduction.
    ("first_brillouin", lambda n: n.first_brillouin(np.array([1e308, 1e308]), np.array([[2.0, 0.1], [0.3, 2.2]]), 2, 10),
     "wavevector reduction overflow", 0),
]



def absorbing_block(kind, order, x, eps):
    """The helicity block of a homogeneous sphere (Riccati-Bessel) or a
    cylinder at normal incidence (Bessel) in vacuum at 40 digits, from the
    logarithmic derivative D = f'/f of the inner function at m x (no e^(Im m x)
    in the quotients): a = (m f'(x) - f(x) D) / (m g'(x) - g(x) D),
    b = (f'(x) - m f(x) D) / (g'(x) - m g(x) D), f regular, g outgoing,
    m = sqrt(eps); a = -(T00 + T01), b = -(T00 - T01) for a sphere, T00 =
    -(a + b) / 2, T01 = (a - b) / 2 for a cylinder."""
    with mp.workdps(40):
        m, x, h = mp.sqrt(mp.mpc(eps)), mp.mpf(x), mp.mpf(1) / 2
        if kind == "sphere":
            def f(v, z):
                return mp.sqrt(mp.pi * z / 2) * mp.besselj(v + h, z)

            def g(v, z):
                return mp.sqrt(mp.pi * z / 2) * mp.hankel1(v + h, z)

            def d(w, z):
                return w(order - 1, z) - order * w(order, z) / z
        else:
            f, g = mp.besselj, mp.hankel1

            def d(w, z):
                return (w(order - 1, z) - w(order + 1, z)) / 2
        D = d(f, m * x) / f(order, m * x)
        a = (m * d(f, x) - f(order, x) * D) / (m * d(g, x) - g(order, x) * D)
        b = (d(f, x) - m * f(order, x) * D) / (d(g, x) - m * g(order, x) * D)
        a, b = complex(a), complex(b)
    odd = -(a - b) / 2 if kind == "sphere" else (a - b) / 2
    return np.array([[-(a + b) / 2, odd], [odd, -(a + b) / 2]])


# Spheres and cylinders of Im epsilon 1e60 to 1e120: e^(Im m x) beyond every
# countable exponent (|Im m x| past 2^62), their radial functions' scales at
# the ends of the exponent range. The core's scales are free, so the
# coefficients are those of a nearly perfect conductor; below x = 1 the
# sweep's rounding grows as 1/x (as for every strongly absorbing small
# sphere). A shell of that kind has no countable attenuation across it and
# is refused.
ONE, NONE = np.ones(2, complex), np.zeros(2, complex)
for _x in (1e-8, 1e-3, 1.0, 1e2):
    for _im in (1e60, 1e100, 1e120):
        _e, _rtol = np.array([2 + _im * 1j, 1]), max(1e-13, 5e-16 / _x)
        CASES += [
            (f"mie-x{_x:g}-eps{_im:g}", lambda n, x=_x, e=_e: n.mie(1, np.array([x]), e, ONE, NONE)[0],
             lambda n, x=_x, e=_e: absorbing_block("sphere", 1, x, e[0]), _rtol),
            (f"mie_cyl-x{_x:g}-eps{_im:g}", lambda n, x=_x, e=_e: n.mie_cyl(0.0, -2, 1.0, np.array([x]), e, ONE, NONE)[0],
             lambda n, x=_x, e=_e: absorbing_block("cylinder", -2, x, e[0]), _rtol),
        ]
CASES += [
    ("sphere-eps1e100", lambda n: n.sphere(3, 2.0, np.array([0.5]), np.array([1e100j, 1]), ONE, NONE)[0][16:18, 16:18],
     lambda n: absorbing_block("sphere", 3, 1.0, 1e100j)[::-1, ::-1], 1e-13),
    ("cylinder-eps1e100", lambda n: n.cylinder(np.array([0.0]), 2, 2.0, np.array([0.5]), np.array([1e100j, 1]), ONE,
                                               NONE)[0][2:4, 2:4], lambda n: absorbing_block("cylinder", -1, 1.0, 1e100j),
     1e-13),
    # a shell's radial functions of |Im x| ~ 7e49 leave the double range (no scaled form for a shell)
    ("mie-shell-eps1e100", lambda n: n.mie(2, np.array([0.5, 1.0]), np.array([2.25, 1e100j, 1]), np.ones(3, complex),
                                           np.zeros(3, complex)),
     "special-function evaluation failed: overflow: result magnitude exceeds representable range", 0),
]


@pytest.mark.parametrize("call, reference, rtol", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_finite_value_or_error(native, call, reference, rtol):
    if isinstance(reference, str):
        with pytest.raises(ValueError, match="^" + re.escape(reference) + "$"):
            call(native)
        return
    got = np.asarray(call(native))
    assert np.all(np.isfinite(got))
    ref = np.asarray(reference(native))
    assert got.shape == ref.shape or ref.ndim == 0
    assert rtol == 0 or np.max(np.abs(ref)) > 0
    assert np.max(np.abs(got - ref)) <= rtol * np.max(np.abs(ref))
