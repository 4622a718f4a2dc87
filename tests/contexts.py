"""One small context of every class whose pushforward takes named
tangents, with a cotangent for each of its derivative forms.

CONTEXTS maps a class name (with "-variant" where a class has two kinds of
record) to a maker: maker(native) -> (context, forms), each form a tuple
(pushforward name, pullback name, cotangent). The tangents of a form are
what its pullback returns for that cotangent, one per forward argument of
its shape and kind (float64, a Python float or a list of floats for a real
input), so no tangent shape is written twice.
"""
import numpy as np

from test_cluster import cluster

SPH1 = [(0, 1, m, p) for m in (-1, 0, 1) for p in (0, 1)]
CYL1 = [(0, 0.4, m, p) for m in (-1, 0, 1) for p in (0, 1)]
CYL0 = CYL1[2:4]
HERE, THERE = [(0.0, 0.0, 0.0)], [(0.3, -0.2, 0.4)]
ALONG_Z = [(0.0, 0.0, 0.4)]  # the lattice sums of a chain along z are quick there
PTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3]])
KS = [1.5 + 0.01j, 1.5 + 0.01j]
Q2 = [[0.2, 0.1], [-0.3, 0.4]]
SPH_LABELS = [(1, m, p) for m in (-1, 0, 1) for p in (1, 0)]
SITED = [(0, l, m, p) for l, m, p in SPH_LABELS]
TWO_SITES = [(0.0, 0.0, 0.0), (0.9, 0.1, 0.2)]


def _cotangent(values):
    """A constant cotangent of the values' shape and kind (each part of a tuple)."""
    if isinstance(values, tuple):
        return tuple(_cotangent(v) for v in values)
    v = np.asarray(values)
    return np.full(v.shape, 0.5 - 0.25j) if np.iscomplexobj(v) else np.full(v.shape, 0.5)


def _record(call, values=1, axial=False):
    """A maker from an entry call that returns its values (the first
    `values` items) and the context last; `axial` adds the axial forms."""
    def make(native):
        out = call(native)
        w = _cotangent(out[0] if values == 1 else tuple(out[:values]))
        forms = [("pushforward", "pullback", w)] + ([("pushforward_axial", "pullback_axial", w)] if axial else [])
        return out[-1], forms
    return make


def _cluster(native):
    """Two spheres of degree 1: their T-matrix blocks, T and the coupling C."""
    return cluster(native, 1, 1.2, [(0.3, 2.5, 0.0), (0.35, 3.0 + 0.1j, 0.0)], TWO_SITES)


def _smatrix(n, seed=1, scale=0.2):
    rng = np.random.default_rng(seed)
    m = scale * (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n)))
    for a in range(2):
        m[a, a] += np.eye(n)
    return m


def _illuminate(blocks_form):
    def make(native):
        blocks, t, c = _cluster(native)
        factor = native.InteractionFactor.from_blocks(blocks, c) if blocks_form else native.InteractionFactor(t, c)
        n = len(t)
        ctx = factor.record(np.linspace(0.2, 1.0, 2 * n).reshape(n, 2) + 0.1j)[1]
        suffix = "_blocks" if blocks_form else ""
        return ctx, [("pushforward" + suffix, "pullback" + suffix, np.full((n, 2), 0.5 - 0.25j))]
    return make


def _lattice_table(native):
    table = np.full((1, 1, 2, 9), 0.1 + 0.05j)  # two channels, degrees up to 2
    return native.lattice_expansion_from_table(SITED, SITED, HERE, HERE, True, table)


def _ebcm(native):
    x, w = np.polynomial.legendre.leggauss(8)
    th = np.arccos(x)
    samples = np.stack([th, 2 * np.pi * w / np.sin(th), np.full(8, 0.4), np.zeros(8)], axis=1)
    ks = np.array([[2.0, 2.0], [1.0, 1.0]], complex)
    return native.ebcm_qmat(samples, SPH_LABELS, SPH_LABELS, ks, (1.0, 2.0), True, True)


def _iterative(native):
    cl = native.IterativeSphereCluster(1, 1.2, np.array([0.3, 0.35]), np.array([2.5, 3.0 + 0.1j]),
                                       np.array(TWO_SITES))
    return cl.record(np.ones((cl.dimension, 1), complex))[:2]


def _tr(native):
    n = 2
    inc = np.linspace(0.2, 1.0, 2 * n).reshape(n, 2) + 0.1j
    ks = np.array([[1.0, 1.0], [1.2, 1.2]], complex)
    return native.smatrix_tr(_smatrix(n), inc, ks, np.array([1.0, 0.9], complex), [[0.1, 0.2]],
                             [(0, 0), (0, 1)], 2, True, 0, False)


def _channels(native, cylindrical):
    if cylindrical:
        return native.cylindrical_channels(CYL1, THERE, KS, Q2, [0, 1], 1.3, True, False)
    return native.spherical_channels(SPH1, THERE, KS, Q2, [0, 1], 1.3, True, False)


def _from_array(native):
    channels = native.spherical_channels(SPH1, HERE, KS, Q2, [0, 1], 1.3, True, False)[0]
    return native.smatrix_from_array(np.full((len(SPH1), len(SPH1)), 0.05 + 0.02j), channels)


def _layer_stack(native):
    ks = np.array([[1.0, 1.0], [1.3, 1.4], [1.1, 1.1]], complex)
    return native.layer_stack(ks, np.array([1.0, 0.8, 1.0], complex), [[0.2, 0.1]], np.array([0.4]), 2, False)


CONTEXTS = {
    "EigContext": _record(lambda n: n.eig(np.array([[2.0, 0.3], [0.1j, -1.0]])), values=2),
    "EigvalsContext": _record(lambda n: n.eigvals(np.array([[2.0, 0.3], [0.1j, -1.0]]))),
    "SolveContext": _record(lambda n: n.solve(np.array([[2.0, 0.3], [0.1j, -1.0]]), np.array([[1.0], [0.5j]]))),
    "SvdvalsContext": _record(lambda n: n.svdvals(np.array([[2.0, 0.3], [0.1j, -1.0]]))),
    "SvdvalsContext-1x1": _record(lambda n: n.svdvals(np.array([[3.0 + 4.0j]]))),
    "CoordinatesContext": _record(lambda n: n.coordinates_record(PTS, "car2sph")),
    "VectorCoordinatesContext": _record(
        lambda n: n.vector_coordinates_record(np.ravel(PTS + 0.5j), np.ravel(PTS), "car2sph", [2, 3],
                                              [[2, 3], [2, 3]])),
    "LatticeExpansionContext": _record(
        lambda n: n.cylindrical_lattice_expansion(CYL0, CYL0, HERE, THERE, KS, [0.4], [[1.1]], 0), axial=True),
    "LatticeExpansionContext-spherical": _record(
        lambda n: n.lattice_expansion(SPH1, SPH1, HERE, ALONG_Z, KS, True, [0.4], [[1.1]], 0)),
    "LatticeExpansionFromTableContext": _record(_lattice_table),
    "LatticeSumContext": _record(lambda n: n.lattice_sum_record(
        True, 2, [(2, 1), (3, 0)], np.array([1.5 + 0j]), np.array([[0.4, 0.1]]), np.array([[[1.1, 0.0], [0.55, 0.95]]]),
        np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [], [2], [[], [2], [2, 2], [3], []])),
    "SphericalChannelsContext": _record(lambda n: _channels(n, False)),
    "CylindricalChannelsContext": _record(lambda n: _channels(n, True)),
    "ExpansionContext": _record(lambda n: n.cylindrical_expansion(CYL1, CYL1, HERE, THERE, KS, True), axial=True),
    "ExpansionContext-spherical": _record(lambda n: n.expansion(SPH1, SPH1, HERE, THERE, KS, True, True)),
    "PeriodicToCwContext": _record(lambda n: n.periodic_to_cw(CYL1, SPH1, HERE, THERE, KS, 2.0, True)),
    "FieldContext": _record(lambda n: n.cylindrical_field(CYL1, HERE, np.linspace(-1, 1, len(CYL1)) + 0j, PTS, KS,
                                                          True, True), axial=True),
    "FieldOperatorContext": _record(lambda n: n.cylindrical_field_operator(CYL1, HERE, PTS, KS, True, True),
                                    axial=True),
    "PlaneExpansionContext": _record(lambda n: n.plane_expansion(SPH1, THERE, np.array([[0.3, 0.4, 1.0 + 0j]]), [0],
                                                                 True, False)),
    "PlaneFieldContext": _record(lambda n: n.plane_field(np.array([[0.3, 0.4, 1.0 + 0j]]), [0], PTS,
                                                         np.array([1.0 + 0j]), True, False)),
    "PlanePermutationContext": _record(lambda n: n.plane_permutation(np.array([[0.3, 0.4, 1.0 + 0j]]),
                                                                     np.array([0.0]), 1, True)),
    "PlanePhasesContext": _record(lambda n: n.plane_phases(PTS, np.array([[0.3, 0.4, 1.0 + 0j]]))),
    "RotationContext": _record(lambda n: n.rotation(SITED, SITED, HERE, HERE, [0.3, 0.4, -0.5])),
    "IlluminateContext": _illuminate(False),
    "IlluminateContext-blocks": _illuminate(True),
    "InteractionContext": _record(lambda n: n.interaction(*_cluster(n)[1:])),
    "ParticleClusterContext": _record(lambda n: n.particle_cluster(
        _cluster(n)[0], [(j, l, m, p) for j in range(2) for l, m, p in SPH_LABELS], TWO_SITES, (1.2, 1.2), True)),
    "SphereClusterContext": _record(lambda n: n.sphere_cluster(1, 1.2, np.array([0.3, 0.35]),
                                                               np.array([2.5, 3.0 + 0.1j]), np.array(TWO_SITES))),
    "MieContext": _record(lambda n: n.mie(1, np.array([0.5, 1.0]), np.array([4.0, 2.0, 1.0], complex),
                                          np.ones(3, complex), np.array([0.0, 0.1, 0.0], complex))),
    "MieCylContext": _record(lambda n: n.mie_cyl(0.4, 1, 1.0, np.array([0.5, 1.0]), np.array([4.0, 2.0, 1.0], complex),
                                                 np.ones(3, complex), np.array([0.0, 0.1, 0.0], complex))),
    "EbcmQmatContext": _record(_ebcm),
    "IterativeContext": _record(_iterative),
    "CylinderContext": _record(lambda n: n.cylinder(np.array([0.4]), 1, 1.0, np.array([0.5]),
                                                    np.array([4.0, 1.0], complex), np.ones(2, complex),
                                                    np.array([0.1, 0.0], complex))),
    "SphereContext": _record(lambda n: n.sphere(1, 1.2, np.array([0.5]), np.array([4.0, 1.0], complex),
                                                np.ones(2, complex), np.array([0.1, 0.0], complex))),
    "TMatrixMetricContext": _record(lambda n: n.tmatrix_metric(np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]),
                                                               [0, 1], (1.3, 0.7), "cd")),
    "BandsContext": _record(lambda n: n.bands(_smatrix(2), 1.0), values=2),
    "ChiralityDensityContext": _record(lambda n: n.chirality_density(np.array([1.2 + 0j]), np.array([0.8 + 0j]),
                                                                     [0.0, 0.5])),
    "FresnelContext": _record(lambda n: n.fresnel(np.array([[1.0, 1.1], [1.3, 1.4]], complex),
                                                  np.array([[0.9, 1.0], [1.2, 1.3]], complex),
                                                  np.array([1.0, 0.8], complex))),
    "InterfaceCoefficientsContext": _record(lambda n: n.interface_coefficients(
        np.array([[1.0, 1.1], [1.3, 1.4]], complex), np.array([1.0, 0.8], complex), [0.2, 0.1], 2, False)),
    "LayerStackContext": _record(_layer_stack),
    "OrientedChiralityContext": _record(lambda n: n.oriented_chirality(np.array([[0.2, 0.1]]), np.array([0.8 + 0j]),
                                                                       [1], 2, [0.0, 0.5])),
    "PropagationMatrixContext": _record(lambda n: n.propagation_matrix(np.array([[0.2, 0.1, 0.9 + 0.01j]]),
                                                                       np.array([0.0, 0.1, 0.5]))),
    "SMatrixAddContext": _record(lambda n: n.smatrix_add(_smatrix(2, 1), _smatrix(2, 2))),
    "SMatrixFromArrayContext": _record(_from_array),
    "SMatrixIlluminateContext": _record(lambda n: n.smatrix_illuminate(
        _smatrix(2, 1), _smatrix(2, 2), np.ones((2, 1), complex), np.full((2, 1), 0.5j))),
    "SMatrixPeriodicContext": _record(lambda n: n.smatrix_periodic(_smatrix(2))),
    "SMatrixTrContext": _record(_tr),
}


def class_name(key):
    return key.split("-")[0]


def parameters(method):
    """The parameter names of a bound method, from its signature line."""
    text = method.__text_signature__
    return [p.strip() for p in text[text.index("(") + 1:text.rindex(")")].split(",")[1:]]


def tangents(ctx, push, pull, cotangent):
    """The tangents of `push`: the pullback's cotangents of the forward
    arguments (a certificate list after them is dropped)."""
    g = getattr(ctx, pull)(*cotangent) if isinstance(cotangent, tuple) else getattr(ctx, pull)(cotangent)
    g = g if isinstance(g, (tuple, list)) and len(parameters(getattr(ctx, push))) > 1 else [g]
    return list(g[:len(parameters(getattr(ctx, push)))])


def is_real(t):
    """A cotangent of a real input: a Python float, a float64 array or a
    list of floats (the three angles of a rotation)."""
    if isinstance(t, list):
        return bool(t) and all(type(x) is float for x in t)
    return type(t) is float or (isinstance(t, np.ndarray) and t.dtype == np.float64)
