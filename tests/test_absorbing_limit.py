"""At a real wavenumber k every wave quantity that pairs k with an axial or
in-plane wavenumber beyond it (kz or q with |kz|, |q| > |k|) is the limit from
the absorbing side: its value at k equals its value at k + 1e-300i to 1e-13.
On the cut of a root such as sqrt(k^2 - kz^2) only the sign of a zero
imaginary part tells the two sides apart; each row is a function of k alone.
Rows with k = -1.5 hold the limit Im k -> +0 for a negative real part too
(every Ewald sum refuses Re k < 0, and a plane wave's own k is its principal
norm, so those rows have k = 1.5 only)."""
import numpy as np
import pytest

from limit_rows import HERE, HEX, PTS, SPH, THERE, L, M, P, cylindrical_modes, flat

KZ = (1.8, -2.3)  # axial wavenumbers beyond |k| = 1.5
Q = np.array([[2.0, 0.5], [-0.6, -2.1], [0.3, 2.2]])  # in-plane wavenumbers beyond it
CYL, CYL2 = cylindrical_modes(KZ)
A3 = [[1.1, 0.0, 0.0], [0.3, 1.2, 0.0], [0.0, 0.2, 0.9]]


def axial(k, kz):
    """The principal root of k^2 - kz^2 (+i sqrt(kz^2 - k^2) at a real k > 0)."""
    return np.sqrt(k * k - np.asarray(kz) ** 2)


def upper(z):
    return np.where(z.imag < 0, -z, z)


def media(k):
    """Two chiral media around k."""
    return np.array([[k, k], [1.2 * k, 1.3 * k]]), np.array([1.0, 1 / 1.25], complex)


def wave(k, kx=-0.3, kz=1.8):
    """A plane wave of real k beyond the cutoff in its transverse plane:
    kx^2 + ky^2 = k^2 - kz^2 < 0, ky with a +0 real part at a real k."""
    return kx, -1j * np.sqrt(kx * kx + kz * kz - k * k + 0j), kz


def vcw_args(k):
    kz = np.array([1.8, -1.8, 2.9])[:, None]
    return kz, np.arange(-3, 4), axial(k, kz) * 0.7 + 0.1, 0.3, -0.2, k


def lattice_sum_args(k, kind):
    return {
        "sw1d": (np.arange(6), k, 0.4, 1.1, 0.3, 0.0),
        "sw1d_shift": (L, M, k, 0.4, 1.1, [0.2, 0.1, 0.3], 0.0),
        "sw2d": (L, M, k, [0.4, 0.1], HEX, [0.2, 0.1], 0.0),
        "sw2d_shift": (L, M, k, [0.4, 0.1], HEX, [0.2, 0.1, 0.3], 0.0),
        "sw3d": (L, M, k, [0.4, 0.1, 0.2], A3, [0.2, 0.1, 0.3], 0.0),
        "cw1d": (np.arange(-3, 4), k, 0.4, 1.1, 0.3, 0.0),
        "cw1d_shift": (np.arange(-3, 4), k, 0.4, 1.1, [0.3, 0.2], 0.0),
        "cw2d": (np.arange(-3, 4), k, [0.4, 0.1], HEX, [0.2, 0.1], 0.0),
    }[kind]


def cw_to_sw_pushforward(n, k, helicity):
    _, ctx = n.cw_to_sw(SPH, CYL, HERE, THERE, [k, k], helicity)
    return ctx.pushforward(np.array([[0.1, 0.2, -0.1]]), np.array([[-0.2, 0.1, 0.3]]), np.array([0.3 + 0.1j] * 2))


def periodic_to_cw_pushforward(n, k, helicity):
    _, ctx = n.periodic_to_cw(CYL, SPH, HERE, THERE, [k, k], 2.0, helicity)
    return ctx.pushforward(np.array([[0.1, 0.2, -0.1]]), np.array([[-0.2, 0.1, 0.3]]), np.array([0.3 + 0.1j] * 2),
                           np.linspace(-0.3, 0.3, len(CYL)), 0.1)


def cylinder_blocks(n, k):
    """Cylinder T-matrices in a host of wavenumber k (k0 = 1, epsilon = k^2)."""
    return [n.cylinder(np.array(KZ), 2, 1.0, np.array([r]), np.array([e, k * k]), np.ones(2, complex),
                       np.array([kap, 0.0], complex))[0] for r, e, kap in [(0.4, 4.0, 0.15), (0.5, 3.0, -0.1)]]


def cluster_rows():
    return [(j, kz, m, p) for j in range(2) for kz in KZ for m in range(-2, 3) for p in (1, 0)]


ROWS = [
    # ufuncs of cylindrical waves
    ("cw_to_sw_h", lambda n, k: n.cw_to_sw_h(L, M, P[:, :, None], np.array(KZ)[:, None, None, None], M,
                                              P[:, None, None], k), (1.5, -1.5)),
    ("cw_to_sw_p", lambda n, k: n.cw_to_sw_p(L, M, P[:, :, None], np.array(KZ)[:, None, None, None], M,
                                              P[:, None, None], k), (1.5, -1.5)),
    ("sw_periodic_to_cw_h", lambda n, k: n.sw_periodic_to_cw_h(np.array(KZ)[:, None, None, None], M,
                                                                P[:, None, None], L, M, P[:, :, None], k, 2.0),
     (1.5, -1.5)),
    ("sw_periodic_to_cw_p", lambda n, k: n.sw_periodic_to_cw_p(np.array(KZ)[:, None, None, None], M,
                                                                P[:, None, None], L, M, P[:, :, None], k, 2.0),
     (1.5, -1.5)),
    ("vcw_N", lambda n, k: n.vcw_N(*vcw_args(k)), (1.5, -1.5)),
    ("vcw_rN", lambda n, k: n.vcw_rN(*vcw_args(k)), (1.5, -1.5)),
    ("vcw_A", lambda n, k: [n.vcw_A(*vcw_args(k), p) for p in (0, 1)], (1.5, -1.5)),
    ("vcw_rA", lambda n, k: [n.vcw_rA(*vcw_args(k), p) for p in (0, 1)], (1.5, -1.5)),
    ("wave_vector_z", lambda n, k: n.wave_vector_z(Q[:, 0], Q[:, 1], k), (1.5, -1.5)),
    # ufuncs of plane waves whose wave vector is built from k
    ("vpw_M vpw_N vpw_A", lambda n, k: [n.vpw_M(*wave(k), *PTS.T), n.vpw_N(*wave(k), *PTS.T)]
     + [n.vpw_A(*wave(k), *PTS.T, p) for p in (0, 1)], (1.5,)),
    ("pw_to_cw", lambda n, k: n.pw_to_cw(1.8, np.arange(-3, 4), P, *wave(k), P), (1.5,)),
    ("cw_periodic_to_pw", lambda n, k: n.cw_periodic_to_pw(*wave(k), P, 1.8, np.arange(-3, 4), P[:, :, None], 1.1),
     (1.5,)),
    ("pw_to_sw_h", lambda n, k: n.pw_to_sw_h(L, M, P[:, :, None], *wave(k), P[:, None, None]), (1.5,)),
    ("pw_to_sw_p", lambda n, k: n.pw_to_sw_p(L, M, P[:, :, None], *wave(k), P[:, None, None]), (1.5,)),
    ("sw_periodic_to_pw_h", lambda n, k: n.sw_periodic_to_pw_h(Q[:, 0], Q[:, 1], upper(axial(k, np.hypot(*Q.T))),
                                                                P[:, None], 2, -1, P[:, :, None], 1.2), (1.5,)),
    ("sw_periodic_to_pw_p", lambda n, k: n.sw_periodic_to_pw_p(Q[:, 0], Q[:, 1], upper(axial(k, np.hypot(*Q.T))),
                                                                P[:, None], 2, 0, P[:, :, None], 1.2), (1.5,)),
    ("pw_permute_xyz", lambda n, k: [f(*wave(k), P, P.T) for f in (n.pw_permute_xyz_h, n.pw_permute_xyz_p,
                                                                    n.pw_permute_xyz_inverse_h,
                                                                    n.pw_permute_xyz_inverse_p)], (1.5,)),
    # lattice sums: their evanescent orders
    *[(f"{part}{kind}", lambda n, k, part=part, kind=kind: getattr(n, part + kind)(*lattice_sum_args(k, kind)),
       (1.5, 4.0)) for part in ("lsum", "recsum") for kind in
      ("sw1d", "sw1d_shift", "sw2d", "sw2d_shift", "sw3d", "cw1d", "cw1d_shift", "cw2d")],
    ("lattice_sum_record", lambda n, k: n.lattice_sum_record(True, 2, [(2, 1), (3, 0)], np.array([k]),
                                                             np.array([[0.4, 0.1]]), np.array([HEX]),
                                                             np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [],
                                                             [2], [[], [2], [2, 2], [3], []])[0], (1.5,)),
    # records of cylindrical waves
    ("cw_to_sw", lambda n, k: [n.cw_to_sw(SPH, CYL, HERE, pos, [k, k], h)[0] for h in (True, False)
                               for pos in (HERE, THERE)], (1.5, -1.5)),
    ("cw_to_sw pushforward", lambda n, k: [cw_to_sw_pushforward(n, k, h) for h in (True, False)], (1.5, -1.5)),
    ("periodic_to_cw", lambda n, k: [n.periodic_to_cw(CYL, SPH, HERE, pos, [k, k], 2.0, h)[0]
                                     for h in (True, False) for pos in (HERE, THERE)], (1.5, -1.5)),
    ("periodic_to_cw pushforward", lambda n, k: [periodic_to_cw_pushforward(n, k, h) for h in (True, False)],
     (1.5, -1.5)),
    ("cylindrical_expansion", lambda n, k: [n.cylindrical_expansion(CYL, CYL2, HERE, HERE + THERE, [k, k], s)[0]
                                            for s in (True, False)], (1.5, -1.5)),
    ("cylindrical_cartesian_translation_jet",
     lambda n, k: [n.cylindrical_cartesian_translation_jet(c[1:], (c[1], c[2] + 1, c[3]), k, (0.3, -0.2, 0.4), s)
                   for c in CYL for s in (True, False)], (1.5, -1.5)),
    ("cylindrical_lattice_expansion", lambda n, k: [n.cylindrical_lattice_expansion(CYL, CYL, HERE, THERE, [k, k],
                                                                                    kp, a, 0)[0]
                                                    for kp, a in (([0.4], [[1.1]]), ([0.4, 0.1], HEX))], (1.5,)),
    ("cylindrical_field_operator", lambda n, k: [n.cylindrical_field_operator(CYL, HERE, PTS, [k, k], h, s)[0]
                                                 for h in (True, False) for s in (True, False)], (1.5, -1.5)),
    ("cylindrical_field", lambda n, k: n.cylindrical_field(CYL, HERE, np.linspace(-1, 1, len(CYL)) + 0j, PTS, [k, k],
                                                           True, False)[0], (1.5, -1.5)),
    ("vector_wave_record", lambda n, k: [n.vector_wave_record(
        name, [(0, m, p) for m in (-2, 0, 1) for p in (0, 1)],
        [np.repeat(KZ, 3) + 0j, axial(k, np.repeat(KZ, 3)) * 0.7 + 0.1, np.array([0.3 + 0j]), np.array([0.2 + 0j]),
         np.array([k])], [6], [[6], [6], [1], [1], [1]])[0] for name in ("vcw_N", "vcw_rA")], (1.5, -1.5)),
    ("cylindrical_channels", lambda n, k: [n.cylindrical_channels(CYL, THERE, [k, k], [[1.8, 0.3], [-2.3, -0.4]],
                                                                  [0, 1], 1.3, h, False)[0] for h in (True, False)],
     (1.5, -1.5)),
    ("mie_cyl", lambda n, k: [n.mie_cyl(kz, m, 1.0, np.array([0.5, 1.0]), np.array([4.0, 2.0, k * k]),
                                        np.ones(3, complex), np.array([0, 0.1, 0], complex))[0]
                              for kz in KZ for m in (0, 1, -2)], (1.5,)),
    ("cylinder", lambda n, k: cylinder_blocks(n, k), (1.5,)),
    ("cylindrical_particle_cluster", lambda n, k: n.cylindrical_particle_cluster(
        cylinder_blocks(n, k), cluster_rows(), [(0.0, 0.0, 0.0), (1.3, 0.4, 0.2)], (k, k), True)[0], (1.5,)),
    # records of spherical waves on lattices and of plane-wave channels
    ("lattice_expansion", lambda n, k: [n.lattice_expansion(SPH, SPH, HERE, THERE, [k, k], h, kp, a, 0)[0]
                                        for h in (True, False)
                                        for kp, a in (([0.4], [[1.1]]), ([0.4, 0.1], HEX), ([0.4, 0.1, 0.2], A3))],
     (1.5,)),
    ("spherical_channels", lambda n, k: [n.spherical_channels(SPH, THERE, [k, k], Q, [0, 1, 0], 1.3, h, False)[0]
                                         for h in (True, False)], (1.5, -1.5)),
    ("interface_coefficients", lambda n, k: [n.interface_coefficients(*media(k), q, axis, False)[0]
                                             for q in Q for axis in (0, 1, 2)], (1.5, -1.5)),
    ("layer_stack", lambda n, k: [n.layer_stack(np.vstack([media(k)[0], [[k, k]]]), np.array([1.0, 0.8, 1.0], complex),
                                                Q, np.array([0.4]), axis, False)[0] for axis in (0, 1, 2)],
     (1.5, -1.5)),
    ("fresnel", lambda n, k: n.fresnel(media(k)[0], upper(axial(media(k)[0], np.hypot(*Q[0]))), media(k)[1])[0],
     (1.5, -1.5)),
    ("plane_expansion", lambda n, k: [n.plane_expansion(SPH, THERE, np.array([wave(k)]), [p], h, False)[0]
                                      for p in (0, 1) for h in (True, False)], (1.5,)),
    ("cylindrical_plane_expansion", lambda n, k: [n.cylindrical_plane_expansion(CYL, THERE, np.array([wave(k)]),
                                                                                [p], h, False)[0]
                                                  for p in (0, 1) for h in (True, False)], (1.5,)),
    ("plane_field", lambda n, k: [n.plane_field(np.array([wave(k)]), [p], PTS, np.array([1.0 + 0j]), h, False)[0]
                                  for p in (0, 1) for h in (True, False)], (1.5,)),
]


@pytest.mark.parametrize("name,f,k", [(name, f, k) for name, f, ks in ROWS for k in ks],
                         ids=[f"{name} k={k}" for name, _, ks in ROWS for k in ks])
def test_real_wavenumber_is_the_absorbing_limit(native, name, f, k):
    at = flat(f(native, complex(k)))
    near = flat(f(native, complex(k, 1e-300)))
    assert at.size and np.all(np.isfinite(at))
    scale = max(1.0, float(np.max(np.abs(near))))
    err = float(np.max(np.abs(at - near)))
    assert err <= 1e-13 * scale, f"{name}: {err:.3e} against {scale:.3e}"
