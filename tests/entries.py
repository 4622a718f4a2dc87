"""One small valid call of every module function that takes arguments, and of every method of
the context and cluster classes that takes arrays or numbers.

ENTRIES maps a name to a maker: maker(native) -> (callable, args), the arguments as the call's
own objects (NumPy arrays where the function takes them, else lists, tuples and numbers), so a
sweep can replace any of them; METHODS does the same for the classes' methods, their contexts
made by contexts.CONTEXTS and the tangents by contexts.tangents.
"""
import numpy as np

import contexts
from contexts import CYL0, CYL1, HERE, KS, PTS, Q2, SITED, SPH1, SPH_LABELS, THERE, TWO_SITES

F3 = np.array([1.0, 2.0, 3.0])
Z3 = np.array([1.0 + 0.5j, 2.0, 0.5 - 1j])
I3 = np.array([0, 1, 2], np.int32)
LMK = [(2, 1, 0), (3, -1, 2), (1, 0, 0)]
V1 = np.array([[0.3, 0.4, 1.0 + 0j]])
E2, O2, K2 = np.array([4.0, 1.0], complex), np.ones(2, complex), np.array([0.1, 0.0], complex)
STACK_KS, STACK_ZS = np.array([[1.0, 1.0], [1.3, 1.4], [1.1, 1.1]], complex), np.array([1.0, 0.8, 1.0], complex)
INC = np.linspace(0.2, 1.0, 4).reshape(2, 2) + 0.1j
KS_PORTS = np.array([[1.0, 1.0], [1.2, 1.2]], complex)
CELL = np.array([[1.1, 0.0], [0.55, 0.95]])


def _s(n=2, seed=1):
    return contexts._smatrix(n, seed)


def _channels(n):
    return n.spherical_channels(SPH1, HERE, KS, Q2, [0, 1], 1.3, True, False)[0]


ENTRIES = {
    "eig": lambda n: (n.eig, np.array([[2.0, 0.3], [0.1j, -1.0]])),
    "eigvals": lambda n: (n.eigvals, np.array([[2.0, 0.3], [0.1j, -1.0]])),
    "solve": lambda n: (n.solve, np.array([[2.0, 0.3], [0.1j, -1.0]]), np.array([[1.0], [0.5j]])),
    "svdvals": lambda n: (n.svdvals, np.array([[2.0, 0.3], [0.1j, -1.0]])),
    "coordinates_context": lambda n: (n.coordinates_context, PTS, "car2sph"),
    "coordinates_record": lambda n: (n.coordinates_record, PTS, "car2sph"),
    "vector_coordinates_context": lambda n: (n.vector_coordinates_context, np.ravel(PTS + 0.5j), np.ravel(PTS),
                                             "car2sph", [2, 3], [[2, 3], [2, 3]]),
    "vector_coordinates_record": lambda n: (n.vector_coordinates_record, np.ravel(PTS + 0.5j), np.ravel(PTS),
                                            "car2sph", [2, 3], [[2, 3], [2, 3]]),
    "incgamma_context": lambda n: (n.incgamma_context, F3, Z3, [3], [3]),
    "incgamma_record": lambda n: (n.incgamma_record, F3, Z3, [3], [3]),
    "incgamma_record_scalar": lambda n: (n.incgamma_record_scalar, 2, 1.0),
    "intkambe_context": lambda n: (n.intkambe_context, I3, Z3, Z3, [3], [[3], [3]]),
    "intkambe_record": lambda n: (n.intkambe_record, I3, Z3, Z3, [3], [[3], [3]]),
    "intkambe_record_scalar": lambda n: (n.intkambe_record_scalar, 3, 1.2 + 0.1j, 0.7),
    "angular_context": lambda n: (n.angular_context, F3, F3 - 1, Z3 * 0.3, "pi", [3], [3]),
    "angular_record": lambda n: (n.angular_record, F3, F3 - 1, Z3 * 0.3, "pi", [3], [3]),
    "angular_record_scalar": lambda n: (n.angular_record_scalar, 4.0, -2.0, 0.3 + 0.1j, "pi"),
    "bessel_context": lambda n: (n.bessel_context, F3, Z3, "j", False, 0, [3], [3]),
    "bessel_record": lambda n: (n.bessel_record, F3, Z3, "j", False, 0, [3], [3]),
    "bessel_record_scalar": lambda n: (n.bessel_record_scalar, 1.5, 0.5 + 0.1j, "h1", True, 1),
    "wignerd_context": lambda n: (n.wignerd_context, LMK, Z3, Z3, Z3, [3], [[3], [3], [3]]),
    "wignerd_record": lambda n: (n.wignerd_record, LMK, Z3, Z3, Z3, [3], [[3], [3], [3]]),
    "wignerd_record_scalar": lambda n: (n.wignerd_record_scalar, (5, 2, -3), (0.3, 1.2 - 0.1j, -0.4)),
    "cylindrical_lattice_expansion": lambda n: (n.cylindrical_lattice_expansion, CYL0, CYL0, HERE, THERE, KS,
                                                [0.4], [[1.1]], 0),
    "diffraction_orders": lambda n: (n.diffraction_orders, np.eye(2), 7.0),
    "first_brillouin": lambda n: (n.first_brillouin, np.array([0.75, 0.25]), np.eye(2), 2, 10),
    "lattice_cube": lambda n: (n.lattice_cube, 2, 2, True),
    "lattice_expansion": lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, [(0.0, 0.0, 0.4)], KS, True, [0.4],
                                    [[1.1]], 0),
    "lattice_expansion_from_table": lambda n: (n.lattice_expansion_from_table, SITED, SITED, HERE, HERE, True,
                                               np.full((1, 1, 2, 9), 0.1 + 0.05j)),
    "lattice_sum_context": lambda n: (n.lattice_sum_context, True, 2, [(2, 1), (3, 0)], np.array([1.5 + 0j]),
                                      np.array([[0.4, 0.1]]), CELL[None], np.array([[0.2, 0.1, 0.0]]),
                                      np.array([0j]), 0, [], [2], [[], [2], [2, 2], [3], []]),
    "lattice_sum_record": lambda n: (n.lattice_sum_record, True, 2, [(2, 1), (3, 0)], np.array([1.5 + 0j]),
                                     np.array([[0.4, 0.1]]), CELL[None], np.array([[0.2, 0.1, 0.0]]),
                                     np.array([0j]), 0, [], [2], [[], [2], [2, 2], [3], []]),
    "cylindrical_channels": lambda n: (n.cylindrical_channels, CYL1, THERE, KS, Q2, [0, 1], 1.3, True, False),
    "spherical_channels": lambda n: (n.spherical_channels, SPH1, THERE, KS, Q2, [0, 1], 1.3, True, False),
    "cw_to_sw": lambda n: (n.cw_to_sw, SPH1, CYL1, HERE, THERE, KS, True),
    "cylindrical_expansion": lambda n: (n.cylindrical_expansion, CYL1, CYL1, HERE, THERE, KS, True),
    "expansion": lambda n: (n.expansion, SPH1, SPH1, HERE, THERE, KS, True, True),
    "periodic_to_cw": lambda n: (n.periodic_to_cw, CYL1, SPH1, HERE, THERE, KS, 2.0, True),
    "cylindrical_field": lambda n: (n.cylindrical_field, CYL1, HERE, np.linspace(-1, 1, 6) + 0j, PTS, KS, True, True),
    "cylindrical_field_operator": lambda n: (n.cylindrical_field_operator, CYL1, HERE, PTS, KS, True, True),
    "field": lambda n: (n.field, SPH1, HERE, np.linspace(-1, 1, 6) + 0j, PTS, KS, True, True),
    "field_operator": lambda n: (n.field_operator, SPH1, HERE, PTS, KS, True, True),
    "cylindrical_plane_expansion": lambda n: (n.cylindrical_plane_expansion, CYL1, THERE, V1, [0], True, False),
    "plane_expansion": lambda n: (n.plane_expansion, SPH1, THERE, V1, [0], True, False),
    "plane_field": lambda n: (n.plane_field, V1, [0], PTS, np.array([1.0 + 0j]), True, False),
    "plane_permutation": lambda n: (n.plane_permutation, V1, np.array([0.0]), 1, True),
    "plane_phases": lambda n: (n.plane_phases, PTS, V1),
    "plane_polarization": lambda n: (n.plane_polarization, [0.3, 0.4, 1.0 + 0j], 0, True),
    "cylindrical_rotation": lambda n: (n.cylindrical_rotation, CYL1, CYL1, HERE, HERE, [0.3, 0.0, -0.5]),
    "rotation": lambda n: (n.rotation, SITED, SITED, HERE, HERE, [0.3, 0.4, -0.5]),
    "cylindrical_translation_context": lambda n: (n.cylindrical_translation_context, [0, 1], [Z3[:2]] * 4, False,
                                                  [2], [[2]] * 4),
    "cylindrical_translation_record": lambda n: (n.cylindrical_translation_record, [0, 1], [Z3[:2]] * 4, False,
                                                 [2], [[2]] * 4),
    "spherical_translation_context": lambda n: (n.spherical_translation_context, [((1, 0, 1), (1, 0, 0))],
                                                [Z3[:1], Z3[:1], Z3[1:2]], False, False, [1], [[1]] * 3),
    "spherical_translation_record": lambda n: (n.spherical_translation_record, [((1, 0, 1), (1, 0, 0))],
                                               [Z3[:1], Z3[:1], Z3[1:2]], False, False, [1], [[1]] * 3),
    "vector_wave_context": lambda n: (n.vector_wave_context, "vsw_M", [(1, 0, 0)], [Z3[:1]] * 3, [1], [[1]] * 3),
    "vector_wave_record": lambda n: (n.vector_wave_record, "vsw_M", [(1, 0, 0)], [Z3[:1]] * 3, [1], [[1]] * 3),
    "cylindrical_particle_cluster": lambda n: (n.cylindrical_particle_cluster, *_cylinder_cluster(n)),
    "interaction": lambda n: (n.interaction, *contexts._cluster(n)[1:]),
    "particle_cluster": lambda n: (n.particle_cluster, contexts._cluster(n)[0],
                                   [(j, l, m, p) for j in range(2) for l, m, p in SPH_LABELS], TWO_SITES,
                                   (1.2, 1.2), True),
    "sphere_cluster": lambda n: (n.sphere_cluster, 1, 1.2, np.array([0.3, 0.35]), np.array([2.5, 3.0 + 0.1j]),
                                 np.array(TWO_SITES)),
    "sphere_cluster_factor": lambda n: (n.sphere_cluster_factor, 1, 1.2, np.array([0.3, 0.35]),
                                        np.array([2.5, 3.0 + 0.1j]), np.array(TWO_SITES)),
    "mie": lambda n: (n.mie, 1, np.array([0.5, 1.0]), np.array([4.0, 2.0, 1.0], complex), np.ones(3, complex),
                      np.array([0.0, 0.1, 0.0], complex)),
    "mie_cyl": lambda n: (n.mie_cyl, 0.4, 1, 1.0, np.array([0.5, 1.0]), np.array([4.0, 2.0, 1.0], complex),
                          np.ones(3, complex), np.array([0.0, 0.1, 0.0], complex)),
    "ebcm_qmat": lambda n: (n.ebcm_qmat, *_ebcm_arguments()),
    "cylinder": lambda n: (n.cylinder, np.array([0.4]), 1, 1.0, np.array([0.5]), E2, O2, K2),
    "sphere": lambda n: (n.sphere, 1, 1.2, np.array([0.5]), E2, O2, K2),
    "tmatrix_metric": lambda n: (n.tmatrix_metric, np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), [0, 1], (1.3, 0.7),
                                 "cd"),
    "bands": lambda n: (n.bands, _s(), 1.0),
    "chirality_density": lambda n: (n.chirality_density, np.array([1.2 + 0j]), np.array([0.8 + 0j]), [0.0, 0.5]),
    "fresnel": lambda n: (n.fresnel, np.array([[1.0, 1.1], [1.3, 1.4]], complex),
                          np.array([[0.9, 1.0], [1.2, 1.3]], complex), np.array([1.0, 0.8], complex)),
    "interface_coefficients": lambda n: (n.interface_coefficients, np.array([[1.0, 1.1], [1.3, 1.4]], complex),
                                         np.array([1.0, 0.8], complex), [0.2, 0.1], 2, False),
    "layer_stack": lambda n: (n.layer_stack, STACK_KS, STACK_ZS, [[0.2, 0.1]], np.array([0.4]), 2, False),
    "oriented_chirality": lambda n: (n.oriented_chirality, np.array([[0.2, 0.1]]), np.array([0.8 + 0j]), [1], 2,
                                     [0.0, 0.5]),
    "propagation_matrix": lambda n: (n.propagation_matrix, np.array([[0.2, 0.1, 0.9 + 0.01j]]),
                                     np.array([0.0, 0.1, 0.5])),
    "smatrix_add": lambda n: (n.smatrix_add, _s(2, 1), _s(2, 2)),
    "smatrix_from_array": lambda n: (n.smatrix_from_array, np.full((6, 6), 0.05 + 0.02j), _channels(n)),
    "smatrix_illuminate": lambda n: (n.smatrix_illuminate, _s(2, 1), _s(2, 2), np.ones((2, 1), complex),
                                     np.full((2, 1), 0.5j)),
    "smatrix_illuminate_value": lambda n: (n.smatrix_illuminate_value, _s(2, 1), _s(2, 2), np.ones((2, 1), complex),
                                           np.full((2, 1), 0.5j)),
    "smatrix_periodic": lambda n: (n.smatrix_periodic, _s()),
    "smatrix_tr": lambda n: (n.smatrix_tr, _s(), INC, KS_PORTS, np.array([1.0, 0.9], complex), [[0.1, 0.2]],
                             [(0, 0), (0, 1)], 2, True, 0, False),
    "smatrix_tr_value": lambda n: (n.smatrix_tr_value, _s(), INC, KS_PORTS, np.array([1.0, 0.9], complex),
                                   [[0.1, 0.2]], [(0, 0), (0, 1)], 2, True, 0),
    "cartesian_translation_jet": lambda n: (n.cartesian_translation_jet, (1, 0, 0), (2, 1, 1), 1.0 + 0.1j,
                                            [0.3, -0.2, 0.4], True, False),
    "cylindrical_cartesian_translation_jet": lambda n: (n.cylindrical_cartesian_translation_jet, (0.4, 0, 0),
                                                        (0.4, 1, 1), 1.5 + 0j, (0.3, -0.2, 0.4), True),
    "cylindrical_radial_jet": lambda n: (n.cylindrical_radial_jet, 1, 0.5 + 0.1j, True),
    "spherical_wave_jet": lambda n: (n.spherical_wave_jet, (1, 0, 0), 1.0 + 0.1j, (0.3, 0.2, 1.0), True, False),
    "angular_scalar": lambda n: (n.angular_scalar, 3.0, 1.0, 0.3 + 0.1j, "tau"),
    "cw_rotate_scalar": lambda n: (n.cw_rotate_scalar, 0.4, 1, 0, 0.4, 1, 0, 0.3),
    "cw_translate_scalar": lambda n: (n.cw_translate_scalar, 0.4, 1, 0, 0.4, 0, 0, 1.2 + 0j, 0.3, 0.2, True),
    "dsumcw1d_scalar": lambda n: (n.dsumcw1d_scalar, 1, 1.5 + 0.01j, 0.2, 1.1, 0.3, 2),
    "dsumcw1d_shift_scalar": lambda n: (n.dsumcw1d_shift_scalar, 1, 1.5 + 0.01j, 0.2, 1.1, np.array([0.3, 0.1]), 2),
    "dsumcw2d_scalar": lambda n: (n.dsumcw2d_scalar, 1, 1.5 + 0.01j, np.array([0.2, 0.1]), CELL, np.array([0.3, 0.1]), 2),
    "hankel_scalar": lambda n: (n.hankel_scalar, 1.5, 0.5 + 0.1j, True),
    "incgamma_scalar": lambda n: (n.incgamma_scalar, 2.0, 1.0 + 0j),
    "intkambe_scalar": lambda n: (n.intkambe_scalar, 3, 1.2 + 0.1j, 0.7 + 0j),
    "lpmv_real_scalar": lambda n: (n.lpmv_real_scalar, 3.0, 1.0, 0.3),
    "pw_permute_xyz_scalar": lambda n: (n.pw_permute_xyz_scalar, 0.3, 0.4, 1.0 + 0j, 0, 1, True, False),
    "tl_vcw_scalar": lambda n: (n.tl_vcw_scalar, 0.4, 1, 0.4, 0, 1.2 + 0j, 0.3, 0.2, True),
    "wigner3j_scalar": lambda n: (n.wigner3j_scalar, 1, 1, 2, 0, 1, -1),
    **{f: lambda n, f=f: (getattr(n, f), PTS) for f in ("car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car",
                                                         "sph2cyl")},
    **{f: lambda n, f=f: (getattr(n, f), PTS[:, :2]) for f in ("car2pol", "pol2car")},
    **{f: lambda n, f=f: (getattr(n, f), PTS + 0.5j, PTS) for f in ("vcar2cyl", "vcar2sph", "vcyl2car", "vcyl2sph",
                                                                    "vsph2car", "vsph2cyl")},
    **{f: lambda n, f=f: (getattr(n, f), PTS[:, :2] + 0.5j, PTS[:, :2]) for f in ("vcar2pol", "vpol2car")},
    **{f"{f}, one point": lambda n, f=f: (getattr(n, f), np.array([0.3, 0.4, 1.0 + 0.5j]), [0.5, 1.25, 0.75])
       for f in ("vcar2cyl", "vcar2sph", "vcyl2car", "vcyl2sph", "vsph2car", "vsph2cyl")},
    **{f"{f}, one point": lambda n, f=f: (getattr(n, f), np.array([0.3, 1.0 + 0.5j]), [0.5, 1.25])
       for f in ("vcar2pol", "vpol2car")},
    "vpw_A": lambda n: (n.vpw_A, 0.3, 0.4, F3 + 0j, 0.1, F3, 0.2, 1),
    "vpw_M": lambda n: (n.vpw_M, 0.3, 0.4, F3 + 0j, 0.1, F3, 0.2),
    "vpw_N": lambda n: (n.vpw_N, 0.3, 0.4, F3 + 0j, 0.1, F3, 0.2),
    "pw_translate": lambda n: (n.pw_translate, 0.3, 0.4, F3 + 0j, 0.1, F3, 0.2),
    "cell_volume": lambda n: (n.cell_volume, CELL),
    "cell_reciprocal": lambda n: (n.cell_reciprocal, CELL),
}


def _cylinder_cluster(n):
    cyl = [(0, 0.4, m, p) for m in (-1, 0, 1) for p in (0, 1)]
    blocks = [n.cylinder(np.array([0.4]), 1, 1.2, np.array([r]), np.array([e, 1.0], complex), O2,
                         np.zeros(2, complex))[0]
              for r, e in ((0.3, 2.5), (0.35, 3.0 + 0.1j))]
    rows = [(j, kz, m, p) for j in range(2) for _, kz, m, p in cyl]
    return blocks, rows, [(0.0, 0.0, 0.0), (1.3, 0.4, 0.2)], (1.2, 1.2), True


def _ebcm_arguments():
    x, w = np.polynomial.legendre.leggauss(8)
    th = np.arccos(x)
    samples = np.stack([th, 2 * np.pi * w / np.sin(th), np.full(8, 0.4), np.zeros(8)], axis=1)
    return samples, SPH_LABELS, SPH_LABELS, np.array([[2.0, 2.0], [1.0, 1.0]], complex), (1.0, 2.0), True, True


def _forms_of(record):
    """The derivative forms of an entry call that returns (values..., context): the pushforward's
    tangents are the pullback's cotangents of a constant cotangent of the values."""
    def make(native):
        f, *args = ENTRIES[record](native)
        out = f(*args)
        values = out[0] if len(out) == 2 else tuple(out[:-1])
        return out[-1], [("pushforward", "pullback", contexts._cotangent(values))]
    return make


# Context classes of the entry calls beyond contexts.CONTEXTS: the recorded special functions,
# translations and vector waves, whose pushforward takes *tangents.
_TANGENTS = {"IncgammaContext": "incgamma_record", "IntkambeContext": "intkambe_record",
             "AngularContext": "angular_record", "BesselContext": "bessel_record",
             "WignerdContext": "wignerd_record", "CylindricalTranslationContext": "cylindrical_translation_record",
             "SphericalTranslationContext": "spherical_translation_record",
             "VectorWaveContext": "vector_wave_record"}
FORMS = {**contexts.CONTEXTS, **{k: _forms_of(r) for k, r in _TANGENTS.items()}}


def _method(key, form, pushing):
    def make(native):
        ctx, forms = FORMS[key](native)
        push, pull, w = forms[form]
        if pushing and "*tangents" in getattr(ctx, push).__text_signature__:
            g = getattr(ctx, pull)(w)
            return (getattr(ctx, push), *(g if isinstance(g, (tuple, list)) else [g]))
        if pushing:
            return (getattr(ctx, push), *contexts.tangents(ctx, push, pull, w))
        return (getattr(ctx, pull), *(w if isinstance(w, tuple) else (w,)))
    return make


def _form_names(key):
    # (the forms' method names, without building the context: the axial forms where CONTEXTS has them)
    if key in contexts.CONTEXTS and key in _AXIAL:
        return [("pushforward", "pullback"), ("pushforward_axial", "pullback_axial")]
    return [("pushforward", "pullback")]


_AXIAL = {"LatticeExpansionContext", "ExpansionContext", "FieldContext", "FieldOperatorContext"}
METHODS = {f"{key}.{name}": _method(key, i, pushing)
           for key in FORMS for i, names in enumerate(_form_names(key)) for pushing, name in zip((True, False), names)}


def _factor(native):
    blocks, t, c = contexts._cluster(native)
    return native.InteractionFactor(t, c), len(t)


METHODS.update({
    "InteractionFactor.from_blocks": lambda n: (n.InteractionFactor.from_blocks, *contexts._cluster(n)[::2]),
    "InteractionFactor.solve": lambda n: (_factor(n)[0].solve, np.linspace(0.2, 1.0, 24).reshape(12, 2) + 0.1j),
    "InteractionFactor.record": lambda n: (_factor(n)[0].record, np.linspace(0.2, 1.0, 24).reshape(12, 2) + 0.1j),
    "InteractionFactor.pullback_incident": lambda n: (_factor(n)[0].pullback_incident,
                                                      np.full((12, 2), 0.5 - 0.25j)),
    "IterativeSphereCluster.solve": lambda n: (_iterative_cluster(n).solve, np.ones((12, 1), complex)),
    "IterativeSphereCluster.record": lambda n: (_iterative_cluster(n).record, np.ones((12, 1), complex)),
})


def _iterative_cluster(native):
    return native.IterativeSphereCluster(1, 1.2, np.array([0.3, 0.35]), np.array([2.5, 3.0 + 0.1j]),
                                         np.array(TWO_SITES))
