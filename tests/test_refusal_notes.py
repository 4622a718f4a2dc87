"""Refusals whose text lists every condition of a call keep that text and carry one note naming
the argument (mode row, position, point, pair of spheres) that broke a condition, what was wanted
and what was given; tangents and cotangents say which argument and what it holds; the binding's own
conversion texts say what was wrong; a chain's real split where no real split converges names the
automatic split alone."""
import numpy as np
import pytest

import contexts
import entries
from test_freed_bases import leaves, names_of
from test_sequence_arguments import at as get, replaced as put

LAYERS = ("layers require at least two media, matching impedances, nonempty transverse channels and "
          "nonnegative interior thicknesses")
INTERFACE = ("interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a "
             "Cartesian normal")
SPHERES = "require positive finite k0 and radii, and matching finite permittivities and positions"
EBCM = "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers"
SOLVE = "require a finite nonempty square operator and matching right-hand sides"
MODE = "invalid spherical mode"
AT_ZERO = "outgoing spherical waves are singular at zero"
WAVES = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
INDEX = "basis position index outside positions"
NONEMPTY = "basis must be nonempty with finite positions"
CYL_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
CHANNELS = ("channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive "
            "unit-cell measure")
SURFACE_TEXT = "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]"
EQUAL = "epsilon, mu and kappa must have equal lengths"
SIZES = "radii and size parameters must be finite, positive and strictly increasing"
MATERIAL = "require finite materials with nonzero epsilon and mu"
LATTICE = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"
ON_AXIS = "outgoing cylindrical wave is singular on the axis"
TOUCHING = "spherical particles must have finite separation and must not touch or overlap"

KS3, Z3, Q = [[1, 1], [1.5, 1.5], [1, 1]], [1, 1, 1], [[0.1, 0.2]]
SPH1 = [(0, 1, m, p) for m in (-1, 0, 1) for p in (0, 1)]
HERE, THERE, KS = [(0.0, 0.0, 0.0)], [(0.3, -0.2, 0.4)], (1.5 + 0.01j, 1.5 + 0.01j)
R2, E2, P2 = np.array([0.3, 0.35]), np.array([2.5, 3.0 + 0.1j]), np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
SAMPLES = np.zeros((10, 4))


def stack(n, ks=KS3, zs=Z3, q=Q, thickness=(0.1,), axis=2):
    return n.layer_stack(ks, zs, q, np.asarray(thickness, float), axis, False)


def channels(n, modes=SPH1, positions=HERE, ks=(1, 1), q=Q, polarizations=(0,), area=1.0, cylindrical=False):
    f = n.cylindrical_channels if cylindrical else n.spherical_channels
    return f(modes, positions, ks, q, polarizations, area, True, False)


SURFACE = [[0.5, 0.3, 1.0, 0.0], [1.5, 0.3, 1.0, 0.0], [2.5, 0.3, 1.0, 0.0]]


def ebcm(n, samples=SURFACE, destination=((1, 0, 0),), source=((1, 0, 0),), ks=np.ones((2, 2), complex)):
    return n.ebcm_qmat(np.array(samples), list(destination), list(source), ks, (1, 2), True, True)


Z2 = np.zeros(2)


def mie_context(n):
    return n.mie(1, np.array([0.5]), np.array([4, 1], complex), np.ones(2, complex), np.zeros(2, complex))[1]


def nan_tangent(n, key, push, name):
    """The context method `push` of CONTEXTS[key] with the tangent `name` NaN at its first number."""
    ctx, forms = contexts.CONTEXTS[key](n)
    pull, cotangent = next((b, w) for f, b, w in forms if f == push)
    ts = contexts.tangents(ctx, push, pull, cotangent)
    i = contexts.parameters(getattr(ctx, push)).index(name)
    t = ts[i]
    if isinstance(t, float):
        ts[i] = np.nan
    else:
        ts[i] = np.array(t, copy=True)
        ts[i].flat[0] = np.nan
    return getattr(ctx, push)(*ts)


def with_value(args, path, flat, v):
    """The arguments with the number at path (item `flat` of the array there, None: the number
    itself) replaced by v; None where that number is an int."""
    x = get(args, path)
    if flat is None:
        if isinstance(x, int):
            return None
        return put(args, path, complex(v) if isinstance(x, complex) else v)
    a = x.copy()
    a.flat[flat] = v
    return put(args, path, a)


def spots(args):
    """The numbers of a call's arguments: each plain number and the first and last number of each
    array of floats or complex numbers."""
    for kind, path in leaves(args):
        if kind == "number":
            yield path, None
            continue
        a = get(args, path)
        if a.dtype.kind in "fc":
            yield from {(path, 0), (path, a.size - 1)}


def entry(n, key, name, flat=0, v=np.nan, path=()):
    """The call of ENTRIES[key] with the number of the argument `name` (its item `flat`, along path
    in it) replaced by v."""
    f, *args = entries.ENTRIES[key](n)
    return f(*with_value(args, (names_of(f).index(name),) + path, flat, v))


TR = "require matching finite square S blocks, illumination columns, port media and valid plane modes"
ILLUMINATE = "require matching finite S matrices and mode-by-illumination inputs"
SUM = "lattice wavenumber must be finite and nonzero; shift and eta must be finite"
CELL = "require finite lattice vectors in dimension 1, 2 or 3"

# (mistake, call, text as it stands, the note)
MISTAKES = [
    ("3 media, 2 thicknesses", lambda n: stack(n, thickness=[0.1, 0.2]), LAYERS,
     "'thickness' has 2 items, 'ks' 3: wanted 2 fewer"),
    ("zs one short", lambda n: stack(n, zs=[1, 1]), LAYERS, "'zs' has 2 items, 'ks' 3: wanted as many"),
    ("one medium", lambda n: stack(n, ks=KS3[:1], zs=[1], thickness=[]), LAYERS, "'ks' has 1 item: wanted at least 2"),
    ("one thickness for 4 media", lambda n: stack(n, ks=KS3 + KS3[:1], zs=[1] * 4, thickness=0.1), LAYERS,
     "'thickness' is one number, 'ks' has 4 items: wanted 2 thicknesses"),
    ("thickness of rank 2", lambda n: stack(n, thickness=[[0.1]]), LAYERS,
     "'thickness' has shape (1, 1): wanted 1 thickness"),
    ("NaN thickness", lambda n: stack(n, thickness=[np.nan]), LAYERS,
     "'thickness' item 0 is nan: wanted a finite number >= 0"),
    ("negative thickness as a number", lambda n: stack(n, thickness=-0.1), LAYERS,
     "'thickness' is -0.1: wanted a finite number >= 0"),
    ("no channel", lambda n: stack(n, q=np.zeros((0, 2))), LAYERS, "'q' has 0 items: wanted at least 1"),
    ("axis 3", lambda n: stack(n, axis=3), INTERFACE, "'axis' is 3: wanted 0, 1 or 2"),
    ("zero impedance", lambda n: stack(n, zs=[1, 0, 1]), INTERFACE,
     "'zs' item 1 is 0j: wanted a finite nonzero impedance"),
    ("infinite wavenumber", lambda n: stack(n, ks=[[1, 1], [1.5, 1.5], [1, np.inf]]), INTERFACE,
     "'ks' item 2 has k_1 = (inf+0j): wanted a finite nonzero wavenumber"),
    ("NaN q", lambda n: stack(n, q=[[0.1, 0.2], [np.nan, 0.2]]), INTERFACE,
     "'q' item 1 is (nan, 0.2): wanted finite components"),
    ("interface axis 5", lambda n: n.interface_coefficients(KS3[:2], [1, 1], [0.1, 0.2], 5, False), INTERFACE,
     "'axis' is 5: wanted 0, 1 or 2"),
    ("3 permittivities for 2 spheres",
     lambda n: n.sphere_cluster(1, 1.2, R2, np.array([2.5, 3.0, 4.0 + 0j]), P2), SPHERES,
     "'epsilon' has 3 items, 'radii' 2: wanted as many"),
    ("one position for 2 spheres", lambda n: n.sphere_cluster_factor(1, 1.2, R2, E2, P2[:1]), SPHERES,
     "'positions' has 1 item, 'radii' 2: wanted as many"),
    ("negative k0", lambda n: n.sphere_cluster(1, -1.0, R2, E2, P2), SPHERES,
     "'k0' is -1.0: wanted a positive finite number"),
    ("zero radius", lambda n: n.sphere_cluster(1, 1.2, np.array([0.3, 0.0]), E2, P2), SPHERES,
     "'radii' item 1 is 0.0: wanted a positive finite number"),
    ("NaN permittivity", lambda n: n.sphere_cluster_factor(1, 1.2, R2, np.array([np.nan, 3.0 + 0j]), P2), SPHERES,
     "'epsilon' item 0 is (nan+0j): wanted a finite number"),
    ("NaN position", lambda n: n.sphere_cluster(1, 1.2, R2, E2, np.array([[0, 0, 0], [0, np.nan, 1.0]])), SPHERES,
     "'positions' row 1 is (0.0, nan, 1.0): wanted finite coordinates"),
    ("samples of shape (10, 3)",
     lambda n: n.ebcm_qmat(np.zeros((10, 3)), [(1, 0, 0)], [(1, 0, 0)], np.ones((2, 2), complex), (1, 2), True,
                           True), EBCM, "'samples' has shape (10, 3): wanted (N, 4)"),
    ("wavenumbers of shape (3, 2)",
     lambda n: n.ebcm_qmat(SAMPLES, [(1, 0, 0)], [(1, 0, 0)], np.ones((3, 2), complex), (1, 2), True, True), EBCM,
     "'ks' has shape (3, 2): wanted (2, 2)"),
    ("a (2, 3) operator", lambda n: n.solve(np.ones((2, 3), complex), np.ones((2, 1), complex)), SOLVE,
     "'operator' has shape (2, 3): wanted a nonempty square matrix"),
    ("right-hand sides of 3 rows", lambda n: n.solve(np.eye(2, dtype=complex), np.ones((3, 1), complex)), SOLVE,
     "'rhs' has 3 rows, 'operator' 2: wanted as many"),
    ("no right-hand side", lambda n: n.solve(np.eye(2, dtype=complex), np.ones((2, 0), complex)), SOLVE,
     "'rhs' has shape (2, 0): wanted at least 1 column"),
    ("the mode (0, 0, 0, 0)", lambda n: n.expansion([(0, 0, 0, 0)], SPH1, HERE, THERE, KS, True, True), MODE,
     "'destination' item 0 is (0, 0, 0, 0): wanted 1 <= l <= 128"),
    ("a negative degree", lambda n: n.expansion(SPH1, [(0, 1, 0, 0), (0, -2, 0, 0)], HERE, THERE, KS, True, True),
     MODE, "'source' item 1 is (0, -2, 0, 0): wanted 1 <= l <= 128"),
    ("|m| > l", lambda n: n.expansion(SPH1, [(0, 1, 0, 0), (0, 1, 2, 0)], HERE, THERE, KS, True, True), MODE,
     "'source' item 1 is (0, 1, 2, 0): wanted |m| <= l"),
    ("polarization 2", lambda n: n.expansion([(0, 2, 1, 2)], SPH1, HERE, THERE, KS, True, True), MODE,
     "'destination' item 0 is (0, 2, 1, 2): wanted polarization 0 or 1"),
    ("kappa = n in the core",
     lambda n: n.mie(1, np.array([0.5]), np.array([4.0, 1.0], complex), np.ones(2, complex),
                     np.array([2.0, 0.0], complex)), AT_ZERO,
     "layer 0 has helicity index n - kappa = 0 ('epsilon' item 0 (4+0j), 'mu' item 0 (1+0j), 'kappa' item 0 "
     "(2+0j)): wanted n - kappa and n + kappa nonzero (0 is taken only in a single shell, not beside another such "
     "shell nor in a chiral shell thicker than the limits page states)"),
    # (one shell at index 0 is taken; two side by side are not)
    ("kappa = -n in two neighbouring shells",
     lambda n: n.mie(1, np.array([0.3, 0.5, 0.7]), np.array([2.0, 9.0, 4.0, 1.0], complex), np.ones(4, complex),
                     np.array([0.1, -3.0, 2.0, 0.0], complex)), AT_ZERO,
     "layer 1 has helicity index n + kappa = 0 ('epsilon' item 1 (9+0j), 'mu' item 1 (1+0j), 'kappa' item 1 "
     "(-3+0j)): wanted n - kappa and n + kappa nonzero (0 is taken only in a single shell, not beside another such "
     "shell nor in a chiral shell thicker than the limits page states)"),
    ("kappa = n in a sphere's host",
     lambda n: n.sphere(1, 1.0, np.array([0.5]), np.array([4.0, 1.0], complex), np.ones(2, complex),
                        np.array([0.0, 1.0], complex)), AT_ZERO,
     "layer 1 has helicity index n - kappa = 0 ('epsilon' item 1 (1+0j), 'mu' item 1 (1+0j), 'kappa' item 1 "
     "(1+0j)): wanted n - kappa and n + kappa nonzero (0 is taken only in a single shell, not beside another such "
     "shell nor in a chiral shell thicker than the limits page states)"),
    ("vsw_A of degree 300", lambda n: n.vsw_A(300, 0, 1.0, 0.3, 0.2, 0), WAVES, "'l' is 300: wanted 0 <= l <= 128"),
    ("vsw_A of a negative degree among good ones", lambda n: n.vsw_A(np.array([1, 2, -1, 400]), 0, 1.0, 0.3, 0.2, 0),
     WAVES, "'l' is -1: wanted 0 <= l <= 128"),
    ("vsw_N of order 200", lambda n: n.vsw_N(1, 200, 1.0, 0.3, 0.2), WAVES, "'m' is 200: wanted |m| <= 128"),
    ("vsw_rA of helicity 2", lambda n: n.vsw_rA(1, 0, 1.0, 0.3, 0.2, 2), WAVES, "'p' is 2: wanted 0 or 1"),
    ("vsw_M at x = nan", lambda n: n.vsw_M(1, 0, np.nan, 0.3, 0.2), WAVES, "'x' is (nan+0j): wanted a finite number"),
    ("vsw_A at a complex theta of inf", lambda n: n.vsw_A(1, 0, 1.0, complex(np.inf, 0), 0.2, 0), WAVES,
     "'theta' is (inf+0j): wanted a finite number"),
    ("vsw_rN at phi = inf", lambda n: n.vsw_rN(1, 0, 1.0, 0.3, np.inf), WAVES, "'phi' is inf: wanted a finite number"),
    # Bases: the mode row or position that breaks the condition the call's text names.
    ("a position index past the positions", lambda n: channels(n, modes=[(0, 1, 0, 0), (1, 1, 0, 1)]), INDEX,
     "'modes' item 1 is (1, 1, 0, 1): wanted a position index below 1 ('positions' has 1 item)"),
    ("no mode", lambda n: channels(n, modes=[]), NONEMPTY, "'modes' has 0 items: wanted at least 1"),
    ("a NaN position", lambda n: channels(n, positions=[[0, 0, 0], [0, np.nan, 0]]), NONEMPTY,
     "'positions' row 1 is (0.0, nan, 0.0): wanted finite coordinates"),
    ("a channel mode of |m| > l", lambda n: channels(n, modes=[(0, 1, 2, 0)]), MODE,
     "'modes' item 0 is (0, 1, 2, 0): wanted |m| <= l"),
    ("a cylindrical mode of order 200", lambda n: channels(n, modes=[(0, 0.1, 200, 0)], cylindrical=True), CYL_MODE,
     "'modes' item 0 is (0, 0.1, 200, 0): wanted |m| <= 128"),
    ("a cylindrical mode of kz = nan",
     lambda n: n.cylindrical_field_operator([(0, np.nan, 0, 0)], HERE, np.ones((1, 3)), [1, 1], True, False),
     CYL_MODE, "'modes' item 0 is (0, nan, 0, 0): wanted a finite kz"),
    ("a rotation's source of degree 0", lambda n: n.rotation(SPH1, [(0, 0, 0, 0)], HERE, HERE, (0.1, 0.2, 0.3)), MODE,
     "'source' item 0 is (0, 0, 0, 0): wanted 1 <= l <= 128"),
    ("an EBCM mode of polarization 2", lambda n: ebcm(n, destination=[(1, 0, 0), (1, 0, 2)]), MODE,
     "'destination' item 1 is (1, 0, 2): wanted polarization 0 or 1"),
    ("a lattice source past its positions",
     lambda n: n.lattice_expansion(SPH1, [(1, 1, 0, 0)], HERE, HERE, KS, True, [0.1], [[1.2]], 0), INDEX,
     "'source' item 0 is (1, 1, 0, 0): wanted a position index below 1 ('source_positions' has 1 item)"),
    ("a field basis of no mode", lambda n: n.field_operator([], HERE, np.ones((1, 3)), [1, 1], True, True), NONEMPTY,
     "'modes' has 0 items: wanted at least 1"),
    # The channels' and the EBCM surface's inputs.
    ("channel polarization 2", lambda n: channels(n, polarizations=[2]), CHANNELS,
     "'polarizations' item 0 is 2: wanted 0 or 1"),
    ("a zero area", lambda n: channels(n, area=0.0), CHANNELS, "'area' is 0.0: wanted a finite number > 0"),
    ("a zero wavenumber", lambda n: channels(n, ks=[1, 0]), CHANNELS,
     "'ks' item 1 is 0j: wanted a finite nonzero wavenumber"),
    ("a NaN channel", lambda n: channels(n, q=[[0.1, np.nan]]), CHANNELS,
     "'q' item 0 is (0.1, nan): wanted finite components"),
    ("a polar angle past pi", lambda n: ebcm(n, samples=SURFACE + [[3.2, 0.1, 1.0, 0.0]]), SURFACE_TEXT,
     "'samples' row 3 has theta = 3.2: wanted 0 <= theta <= pi"),
    ("a radius of zero", lambda n: ebcm(n, samples=SURFACE + [[1.0, 0.1, 0.0, 0.0]]), SURFACE_TEXT,
     "'samples' row 3 has r = 0.0: wanted r > 0, finite"),
    # Layers of Mie blocks and T-matrices: the equal lengths first, then the count, sizes and materials.
    ("unequal materials before a bad degree",
     lambda n: n.mie(0, np.array([0.5]), np.array([4, 1], complex), np.ones(3, complex), np.zeros(2, complex)),
     EQUAL, "'mu' has 3 items, 'epsilon' 2: wanted as many"),
    ("unequal materials before their count",
     lambda n: n.mie(1, np.array([0.5]), np.ones(3, complex), np.ones(3, complex), np.zeros(2, complex)), EQUAL,
     "'kappa' has 2 items, 'epsilon' 3: wanted as many"),
    ("sizes that decrease",
     lambda n: n.mie(1, np.array([0.5, 0.4]), np.array([2, 3, 1], complex), np.ones(3, complex),
                     np.zeros(3, complex)), SIZES,
     "'sizes' items 0 and 1 are 0.5 and 0.4: wanted strictly increasing (innermost first)"),
    ("a negative radius", lambda n: n.sphere(1, 1.0, np.array([-0.5]), E2, np.ones(2, complex), np.zeros(2, complex)),
     SIZES, "'radii' item 0 is -0.5: wanted a finite positive number"),
    ("a zero permittivity",
     lambda n: n.mie(1, np.array([0.5]), np.array([0, 1], complex), np.ones(2, complex), np.zeros(2, complex)),
     MATERIAL, "'epsilon' item 0 is 0j: wanted a finite number with |epsilon|^2 nonzero"),
    ("an infinite chirality",
     lambda n: n.mie_cyl(0.1, 1, 1.0, np.array([0.5]), E2, np.ones(2, complex), np.array([0, np.inf], complex)),
     MATERIAL, "'kappa' item 1 is (inf+0j): wanted a finite number"),
    # Which of the lattice and the Bloch vector breaks the cell's shape.
    ("a 3-component Bloch vector on a 2-D cell",
     lambda n: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS, True, [0.1, 0.2, 0.0], [[1.2, 0.0], [0.3, 1.1]], 0),
     LATTICE, "'kpar' has 3 items, 'a' 2 rows: wanted one component per lattice vector"),
    ("a lattice row of 3 in a 2-D cell",
     lambda n: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS, True, [0.1, 0.2], [[1.2, 0.0], [0.3, 1.1, 0]], 0),
     LATTICE, "'a' row 1 has 3 items, 'a' 2 rows: wanted a square matrix"),
    # Which point, and which pair of spheres.
    ("a field point at an outgoing wave's origin",
     lambda n: n.field(SPH1, [[0, 0, 0], [1, 0, 0]], np.ones(6, complex), np.array([[0.5, 0, 0], [-0.0, 0, 0]]),
                       [1, 1], True, True), AT_ZERO,
     "'points' row 1 is (-0.0, 0.0, 0.0), the origin of 'modes' item 0 ('positions' row 0): wanted points off the "
     "origins of outgoing waves"),
    ("a field point on an outgoing cylinder's axis",
     lambda n: n.cylindrical_field_operator([(0, 0.2, 0, 0), (1, 0.2, 1, 1)], [[0, 0, 0], [1, 2, 0]],
                                            np.array([[0.5, 0, 0], [1, 2, 7.0]]), [1, 1], True, True),
     ON_AXIS, "'points' row 1 is (1.0, 2.0, 7.0), on the axis of 'modes' item 1 ('positions' row 1): wanted points "
              "off the axes of outgoing waves"),
    ("overlapping spheres", lambda n: n.sphere_cluster(1, 1.2, R2, E2, np.array([[0.0, 0, 0], [0, 0, 0.5]])), TOUCHING,
     "spheres 0 and 1 are 0.5 apart ('positions' rows (0.0, 0.0, 0.0) and (0.0, 0.0, 0.5)) and their radii sum to "
     "0.6499999999999999: wanted a finite distance above the sum"),
    ("touching spheres",
     lambda n: n.sphere_cluster(1, 1.2, np.array([0.25, 0.25]), E2, np.array([[0.0, 0, 0], [0, 0, 0.5]])), TOUCHING,
     "spheres 0 and 1 are 0.5 apart ('positions' rows (0.0, 0.0, 0.0) and (0.0, 0.0, 0.5)) and their radii sum to "
     "0.5: wanted a finite distance above the sum"),
    ("overlapping spheres of an iterative cluster",
     lambda n: n.IterativeSphereCluster(1, 1.2, np.array([0.3, 0.3, 0.3]), np.full(3, 2.5 + 0j),
                                        np.array([[0.0, 0, 0], [0, 0, 1.0], [0, 0, 1.5]])), TOUCHING,
     "spheres 1 and 2 are 0.5 apart ('positions' rows (0.0, 0.0, 1.0) and (0.0, 0.0, 1.5)) and their radii sum to "
     "0.6: wanted a finite distance above the sum"),
    ("a NaN field coefficient",
     lambda n: n.field(SPH1, HERE, np.array([1, np.nan, 1, 1, 1, 1], complex), np.ones((1, 3)), [1, 1], True, True),
     "require one finite field coefficient per mode", "'coefficients' item 1 is (nan+0j): wanted finite numbers"),
    # Tangents and cotangents: the argument and what it holds.
    ("a size tangent of 2 for one boundary", lambda n: mie_context(n).pushforward([0.1, 0.2], Z2, Z2, Z2),
     "tangent must be finite with shape [1]", "'sizes' has shape (2,): wanted (1,)"),
    ("a NaN permittivity tangent", lambda n: mie_context(n).pushforward(0.1, [0, np.nan], Z2, Z2),
     "tangent must be finite with shape [2]", "'epsilon' item 1 is (nan+0j): wanted finite numbers"),
    ("a flat Mie cotangent", lambda n: mie_context(n).pullback(np.ones(4)),
     "cotangent must be finite with shape (2, 2)", "'cotangent' has shape (4,): wanted (2, 2)"),
    # Numbers that are not finite, where the text has several candidates or names none.
    ("a NaN illumination", lambda n: entry(n, "smatrix_tr", "incident"), "incident must be finite",
     "'incident' item (0, 0) is (nan+0j): wanted finite numbers"),
    ("an infinite port wavenumber", lambda n: entry(n, "smatrix_tr_value", "ks", 3, np.inf), TR,
     "'ks' item (1, 1) is (inf+0j): wanted finite numbers"),
    ("a NaN S-matrix entry under illumination", lambda n: entry(n, "smatrix_illuminate_value", "upper", 5),
     ILLUMINATE, "'upper' item (0, 1, 0, 1) is (nan+0j): wanted finite numbers"),
    ("a NaN Bloch vector of a lattice sum", lambda n: entry(n, "lattice_sum_record", "kpar"),
     "invalid lattice dimension or Bloch vector", "'kpar' item (0, 0) is nan: wanted finite numbers"),
    ("an infinite lattice vector of a sum", lambda n: entry(n, "dsumcw2d_scalar", "a", 3, np.inf), CELL,
     "'a' item (1, 1) is inf: wanted finite numbers"),
    ("a NaN shift of a chain sum", lambda n: entry(n, "dsumcw1d_shift_scalar", "r", 1), SUM,
     "'r' item 1 is nan: wanted finite numbers"),
    ("a zero wavenumber of a chain sum", lambda n: entry(n, "dsumcw1d_scalar", "k", None, 0.0), SUM,
     "'k' is 0j: wanted a finite nonzero wavenumber"),
    ("a NaN axial wavenumber of a cylinder", lambda n: entry(n, "mie_cyl", "kz", None),
     "require finite kz, positive k0 and |m| <= 128", "'kz' is nan: wanted a finite number"),
    ("an infinite axial wavenumber of cylinders", lambda n: entry(n, "cylinder", "kzs", 0, np.inf),
     "require finite nonempty kzs and mmax <= 128", "'kzs' item 0 is inf: wanted finite numbers"),
    ("a NaN field point", lambda n: entry(n, "field", "points", 4), "field points must be finite",
     "'points' item (1, 1) is nan: wanted finite numbers"),
    ("a zero medium wavenumber", lambda n: entry(n, "field_operator", "ks", None, 0.0, (1,)),
     "medium wavenumbers must be finite and nonzero", "'ks' item 1 is 0j: wanted a finite nonzero wavenumber"),
    ("a NaN wave number of a sphere", lambda n: entry(n, "sphere", "k0", None), "k0 must be finite and positive",
     "'k0' is nan: wanted a finite number"),
    # A transform checks each point before its vector; a plane wave its wave vector before its position.
    ("an infinite vector before an infinite point",
     lambda n: n.vcar2sph(np.array([[np.inf, 0, 0], [0, 0, 1]]), np.array([[1.0, 0, 0], [0, np.nan, 1]])),
     "vector components must be finite", "'vector' item (0, 0) is inf: wanted finite numbers"),
    ("an infinite point before an infinite vector",
     lambda n: n.vcar2sph(np.array([[1.0, 0, 0], [0, np.inf, 1]]), np.array([[np.nan, 0, 0], [0, 0, 1]])),
     "coordinates must be finite", "'points' item (0, 0) is nan: wanted finite numbers"),
    ("an infinite position of a plane wave", lambda n: n.vpw_A(0.0, np.array([1.0, np.nan]), 1.0, 0, 0, np.inf, 1),
     "field position must be finite", "'z' is inf: wanted a finite number"),
    ("a polarization 2 of a permutation",
     lambda n: n.plane_permutation(np.array([[0.3, 0.4, 1.0 + 0j]] * 2), np.array([1.0, 2.0]), 1, True),
     "polarizations must be 0 or 1", "'polarizations' item 1 is 2.0: wanted 0 or 1"),
]

# Tangents the core checks itself, its text kept: (context, method, the tangent made NaN, text, note).
CHANNEL = "channel tangents must be finite and match the input shapes"
CHECKED_TANGENTS = [
    ("LatticeExpansionContext", "pushforward", "kpar", "lattice tangent must be finite and match the lattice "
     "dimension", "'kpar' item 0 is nan: wanted finite numbers"),
    ("LatticeExpansionContext", "pushforward_axial", "axial", "axial tangent must be finite and match the shared "
     "wavenumbers", "'axial' item 0 is nan: wanted finite numbers"),
    ("LatticeExpansionContext-spherical", "pushforward", "source", "expansion tangents must be finite and match "
     "inputs", "'source' item (0, 0) is nan: wanted finite numbers"),
    ("SphericalChannelsContext", "pushforward", "measure", CHANNEL, "'measure' is nan: wanted a finite number"),
    ("CylindricalChannelsContext", "pushforward", "q", CHANNEL, "'q' item (0, 0) is nan: wanted finite numbers"),
    ("PlaneExpansionContext", "pushforward", "positions", "invalid plane-expansion tangents",
     "'positions' item (0, 0) is nan: wanted finite numbers"),
    ("PlaneFieldContext", "pushforward", "vectors", "invalid plane-field tangents",
     "'vectors' item (0, 0) is (nan+0j): wanted finite numbers"),
    ("PlanePermutationContext", "pushforward", "vectors", "invalid plane-permutation tangent",
     "'vectors' item (0, 0) is (nan+0j): wanted finite numbers"),
    ("PlanePhasesContext", "pushforward", "points", "invalid plane-phase tangents",
     "'points' item (0, 0) is nan: wanted finite numbers"),
    ("PeriodicToCwContext", "pushforward", "period", "axial and period tangents must be finite and match inputs",
     "'period' is nan: wanted a finite number"),
]
MISTAKES += [(f"a NaN {name} tangent of {key}", lambda n, c=key, m=push, t=name: nan_tangent(n, c, m, t), text, note)
             for key, push, name, text, note in CHECKED_TANGENTS]

# Conversions whose text is the binding's own: the argument note, then what was wrong.
CONVERSIONS = [
    ("a 0-d array for a sequence", lambda n: n.expansion(SPH1, SPH1, HERE, THERE, np.array(1.5), True, True),
     TypeError, "expected a sequence, got a 0-d array", ["while processing 'ks'"]),
    ("one channel's q flat", lambda n: channels(n, q=[0.1, 0.0]), TypeError,
     "'float' object is not an instance of 'Sequence'",
     ["while processing 'q'", "an item of 'q' is 0.1, not a row: wanted shape (M, 2)"]),
    ("a complex thickness", lambda n: n.layer_stack(KS3, Z3, Q, [0.1 + 0.1j], 2, False), ValueError,
     "tangent of a real input must be real",
     ["while processing 'thickness'", "'thickness' item 0 is (0.1+0.1j): wanted a real number"]),
    ("a complex radius tangent", lambda n: mie_context(n).pushforward(0.1j, Z2, Z2, Z2), ValueError,
     "tangent of a real input must be real", ["while processing 'sizes'", "'sizes' is 0.1j: wanted a real number"]),
    ("real EBCM wavenumbers of a lossless particle", lambda n: ebcm(n, ks=np.ones((2, 2))), TypeError,
     "expected a complex128 array of rank 2, got float64 of rank 2", ["while processing 'ks'"]),
    ("EBCM wavenumbers as a list", lambda n: ebcm(n, ks=[[1, 1], [1, 1]]), TypeError,
     "'list' object is not an instance of 'ndarray'", ["while processing 'ks'"]),
    # A strict array of another rank is refused as such before any count is compared.
    ("a flat transverse row",
     lambda n: n.oriented_chirality(np.array([0.1, 0.2]), np.array([1 + 0j]), [0], 2, (0.0, 1.0)), TypeError,
     "expected a float64 array of rank 2, got float64 of rank 1", ["while processing 'transverse'"]),
    ("normal components of another dtype and count",
     lambda n: n.oriented_chirality(np.array([[0.1, 0.2]]), np.array([1.0, 2.0]), [0], 2, (0.0, 1.0)), TypeError,
     "expected a complex128 array of rank 1, got float64 of rank 1", ["while processing 'normal'"]),
]


@pytest.mark.parametrize("call, text, note", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_refusals_note_the_broken_condition(native, call, text, note):
    with pytest.raises(ValueError) as info:
        call(native)
    assert (type(info.value), str(info.value), getattr(info.value, "__notes__", None)) == (ValueError, text, [note])


@pytest.mark.parametrize("call, exc, text, notes", [m[1:] for m in CONVERSIONS], ids=[m[0] for m in CONVERSIONS])
def test_conversion_refusals_say_what_was_wrong(native, call, exc, text, notes):
    with pytest.raises(exc) as info:
        call(native)
    assert (type(info.value), str(info.value), getattr(info.value, "__notes__", None)) == (exc, text, notes)


def test_sound_calls_and_other_refusals_carry_no_such_note(native):
    # The same calls with every condition met give values; a refusal with another text keeps its own notes.
    stack(native)
    native.sphere_cluster(1, 1.2, R2, E2, P2)
    native.solve(np.eye(2, dtype=complex), np.ones((2, 1), complex))
    native.expansion(SPH1, SPH1, HERE, THERE, KS, True, True)
    with pytest.raises(ValueError) as info:
        native.sphere_cluster(0, 1.2, R2, E2, P2)
    assert str(info.value) == "require 1 <= lmax <= 128"
    assert getattr(info.value, "__notes__", None) is None


def test_every_refused_number_that_is_not_finite_is_named(native):
    # Each number of each entry's sound call made NaN and inf in turn: a refusal names its argument.
    unnamed = []
    for key, make in entries.ENTRIES.items():
        f, *args = make(native)
        names = names_of(f)
        for path, flat in spots(args):
            for v in (np.nan, np.inf):
                changed = with_value(args, path, flat, v)
                if changed is None:
                    continue
                try:
                    f(*changed)
                except ValueError as e:
                    if not any(f"'{names[path[0]]}'" in note for note in getattr(e, "__notes__", [])):
                        unnamed.append((key, path, flat, v, str(e)))
    assert unnamed == []


# Where |Re k| < Im k no real split sums a chain, a lattice of cylinders or a 3D lattice (a plane of spherical
# waves sums there at most real splits): every real split is refused with the one text that names the
# automatic split, and the automatic split sums.
HEX, A3 = [[1.2, 0.0], [0.3, 1.1]], [[1.2, 0, 0], [0.3, 1.1, 0], [0, 0.2, 0.9]]
SUMS = {
    "chain of cylindrical waves": lambda n, k, eta: n.lsumcw1d(1, k, 0.2, 1.1, 0.3, eta),
    "chain at a lattice point": lambda n, k, eta: n.lsumcw1d(0, k, 0.2, 1.1, 0.0, eta),
    "chain of spherical waves": lambda n, k, eta: n.lsumsw1d(1, k, 0.2, 1.1, 0.3, eta),
    "plane lattice of cylindrical waves": lambda n, k, eta: n.lsumcw2d(1, k, [0.2, 0.1], HEX, [0.3, 0.1], eta),
    "3D lattice": lambda n, k, eta: n.lsumsw3d(2, 1, k, [0.2, 0.1, 0.1], A3, [0.3, 0.1, 0.2], eta),
}
NO_REAL_SPLIT = "; no real split converges where |Re k| < Im k (eta = 0 selects one)"
HEADS = ("non-finite Ewald summand", "Ewald sum did not converge within the shell limit")
K_LOSSY = [complex(re, f * abs(re)) for re in (-1.5, -0.5, 0.2, 2.0) for f in (1.3, 3.0)]


@pytest.mark.parametrize("name", SUMS)
def test_where_no_real_split_sums_the_text_names_the_automatic_one(native, name):
    call = SUMS[name]
    for k in K_LOSSY:
        if k.real < 0 and "spherical" in name or k.real < 0 and name == "3D lattice":
            continue  # spherical sums refuse Re k < 0
        assert np.isfinite(call(native, k, 0.0))
        for eta in (0.03, 0.3, 1.0, 3.0, 10.0, 40.0):
            with pytest.raises(ValueError) as info:
                call(native, k, eta)
            assert str(info.value) in [h + NO_REAL_SPLIT for h in HEADS], (k, eta)


def test_a_plane_of_spherical_waves_keeps_its_advice(native):
    # It sums at most real splits where |Re k| < Im k; at one far from them the advice says which way.
    k = 0.5 + 0.8j
    assert np.isfinite(native.lsumsw2d(2, 1, k, [0.2, 0.1], HEX, [0.3, 0.1], 1.0))
    with pytest.raises(ValueError) as info:
        native.lsumsw2d(2, 1, k, [0.2, 0.1], HEX, [0.3, 0.1], 0.02)
    assert str(info.value) == "non-finite Ewald summand; increase the split parameter (eta = 0 selects one)"


@pytest.mark.parametrize("dtype", [np.int64, np.int32])  # int32 goes through NumPy's buffered chunks
def test_a_wave_refusal_in_a_long_array_has_one_note(native, dtype):
    l = (np.arange(20000) % 7 + 1).astype(dtype)
    l[15000] = 300
    with pytest.raises(ValueError) as info:
        native.vsw_A(l, 0, 1.0 + 0.1j, 0.3, 0.2, 0)
    assert (str(info.value), info.value.__notes__) == (WAVES, ["'l' is 300: wanted 0 <= l <= 128"])
    with pytest.raises(ValueError) as info:
        native.vsw_A(1, 0, 0.0, 0.3, 0.2, 0)  # another refusal of the waves: no such note
    assert getattr(info.value, "__notes__", None) is None
