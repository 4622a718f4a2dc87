"""The binding layer's own texts for an argument it cannot convert: the
exception type, the text and the note "while processing '{name}'", by kind
of argument (strict array, sequence, tuple, flag, one-byte integer, unsigned
64-bit integer, saved state), each through functions that reach it. A
failure inside an inner sequence names the outer argument; an array of
another dtype, rank or byte order has a second note naming both. An argument
too large for the copy the call makes of it is a MemoryError with the bytes
asked for, through every function that can be given one, and a sequence of
fixed length is refused by its length before any item is read."""
import numpy as np
import pytest

from checks import raises_exactly

NOT = "'{}' object is not an instance of '{}'".format
SEQ = "expected a sequence of length {} (got {})".format
TUP = "expected tuple of length {}, but got tuple of length {}".format
STR = "Can't extract `str` to `Vec`"
BYTE = "out of range integral type conversion attempted"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
ZERO_D = "expected a sequence, got a 0-d array"

Z1 = np.ones(1) + 0j
E, O, K = np.array([2.25 + 0j, 1]), np.ones(2, complex), np.zeros(2, complex)
ONE = [Z1] * 3
C2 = np.eye(2, dtype=complex)
S = np.zeros((2, 2, 2, 2), complex)          # converts; its values are never read here
INC = np.ones((2, 1), complex)
KS, ZS, Q, MODES = [[1, 1], [1.5, 1.5]], [1, 1 / 1.5], [[0.1, 0.2]], [(0, 0), (0, 1)]
SMODES, POS = [(0, 1, 0, 0), (0, 1, 0, 1)], [[0.0, 0.0, 0.0]]
R1, K3, A2, R2 = np.ones((1, 1)), np.ones(1, complex), np.eye(1)[None], np.zeros((1, 3))


def tr(n, *changed, value=False, **named):
    """smatrix_tr (or smatrix_tr_value) with the arguments changed by position or name."""
    args = dict(matrices=S, incident=INC, ks=KS, zs=ZS, q=Q, modes=MODES, axis=2, helicity=True, direction=0,
                fixed_q=False)
    args.update(zip(list(args), changed), **named)
    if value:
        del args["fixed_q"]
        return n.smatrix_tr_value(**args)
    return n.smatrix_tr(**args)


def stack(n, ks=KS, zs=ZS, q=Q, thickness=(), axis=2, fixed_q=False):
    return n.layer_stack(ks, zs, q, list(thickness), axis, fixed_q)


def channels(n, modes=SMODES, positions=POS, ks=(1, 1), q=Q, polarizations=(0, 1)):
    return n.spherical_channels(modes, positions, list(ks), q, polarizations, 1.0, True, False)


def lattice_sum(n, modes=((1, 0),), part=0):
    return n.lattice_sum_record(True, 1, list(modes), K3, R1, A2, R2, K3, part, [], [1], [[1]] * 5)


ARRAY = "expected a {} array of rank {}, got {} of rank {}".format


# (call, exception, text, argument named in the note)
STRICT_ARRAYS = [
    # NumPy arrays of exactly the dtype and rank, never converted: anything else shows its
    # type's name, an array of another dtype, rank or byte order the dtype and rank expected
    # and given.
    (lambda n: n.sphere(3, 1.0, [0.5], E, O, K), TypeError, NOT("list", "ndarray"), "radii"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5], np.float32), E, O, K), TypeError, ARRAY("float64", 1, "float32", 1),
     "radii"),
    (lambda n: n.sphere(3, 1.0, np.array([[0.5]]), E, O, K), TypeError, ARRAY("float64", 1, "float64", 2),
     "radii"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5], ">f8"), E, O, K), TypeError, ARRAY("float64", 1, ">f8", 1),
     "radii"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5]), [2.25, 1.0], O, K), TypeError, NOT("list", "ndarray"), "epsilon"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5]), E.real, O, K), TypeError, ARRAY("complex128", 1, "float64", 1),
     "epsilon"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5]), np.array([2, 1]), O, K), TypeError, ARRAY("complex128", 1, "int64", 1),
     "epsilon"),
    (lambda n: n.sphere_cluster(1, 1.0, F1, Z1, PTS[0]), TypeError, ARRAY("float64", 2, "float64", 1),
     "positions"),
    (lambda n: n.field(SMODES, POS, O, PTS.astype(np.int64), [1, 1], True, False), TypeError,
     ARRAY("float64", 2, "int64", 2), "points"),
    (lambda n: n.mie(1, [1.0], E, O, K), TypeError, NOT("list", "ndarray"), "sizes"),
    (lambda n: n.eig([[1, 0], [0, 1]]), TypeError, NOT("list", "ndarray"), "operator"),
    (lambda n: n.eig(np.eye(2)), TypeError, ARRAY("complex128", 2, "float64", 2),
     "operator"),
    (lambda n: n.eig(np.ones(2, complex)), TypeError, ARRAY("complex128", 2, "complex128", 1),
     "operator"),
    (lambda n: n.interaction(5, 5), TypeError, NOT("int", "ndarray"), "local"),
    (lambda n: n.smatrix_add(S.tolist(), S), TypeError, NOT("list", "ndarray"), "lower"),
    (lambda n: n.smatrix_add(S, S.real), TypeError, ARRAY("complex128", 4, "float64", 4),
     "upper"),
    (lambda n: n.smatrix_add(S, S[0]), TypeError, ARRAY("complex128", 4, "complex128", 3),
     "upper"),
    (lambda n: n.smatrix_illuminate(S, S, [[1], [1]], INC), TypeError, NOT("list", "ndarray"), "up"),
    (lambda n: n.smatrix_tr(S.tolist(), INC, KS, ZS, Q, MODES, 2, True, 0, False), TypeError,
     NOT("list", "ndarray"), "matrices"),
    (lambda n: n.chirality_density([1 + 0j], Z1, [0, 1]), TypeError, NOT("list", "ndarray"), "ks"),
    (lambda n: n.chirality_density(np.ones(1), Z1, [0, 1]), TypeError, ARRAY("complex128", 1, "float64", 1),
     "ks"),
    (lambda n: n.oriented_chirality(np.zeros(1), Z1, [0], 2, [0, 1]), TypeError, ARRAY("float64", 2, "float64", 1),
     "transverse"),
    (lambda n: n.bessel_record([1.0], Z1, "j", False, 0, [1], [1]), TypeError, NOT("list", "ndarray"), "orders"),
    (lambda n: n.spherical_translation_record([((1, 0, 1), (1, 0, 0))], [Z1, Z1, np.ones(1)], False, False, [1],
                                              [[1]] * 3), TypeError, ARRAY("complex128", 1, "float64", 1),
     "arguments"),
    (lambda n: n.lattice_sum_record(True, 1, [(1, 0)], K3, R1, A2, R2.tolist(), K3, 0, [], [1], [[1]] * 5),
     TypeError, NOT("list", "ndarray"), "r"),
]

SEQUENCES = [
    # A str has its own text; another object without the sequence protocol shows "Sequence".
    (lambda n: tr(n, ks=5), TypeError, NOT("int", "Sequence"), "ks"),
    (lambda n: tr(n, ks="ab"), TypeError, STR, "ks"),
    (lambda n: tr(n, ks=[[1, 1], [1, 1], [1, 1]]), ValueError, SEQ(2, 3), "ks"),
    (lambda n: tr(n, ks=[[1, 1, 1], [1, 1]]), ValueError, SEQ(2, 3), "ks"),
    (lambda n: tr(n, ks=[1, 1]), TypeError, NOT("int", "Sequence"), "ks"),
    (lambda n: tr(n, zs=[1, 1, 1]), ValueError, SEQ(2, 3), "zs"),
    (lambda n: tr(n, zs=[1, "x"]), TypeError, "must be real number, not str", "zs"),
    (lambda n: tr(n, q=[[0.1, 0.2, 0.3]]), ValueError, SEQ(2, 3), "q"),
    (lambda n: tr(n, q=0.5), TypeError, NOT("float", "Sequence"), "q"),
    (lambda n: tr(n, q="ab"), TypeError, STR, "q"),
    (lambda n: tr(n, modes="ab"), TypeError, STR, "modes"),
    (lambda n: tr(n, modes=7), TypeError, NOT("int", "Sequence"), "modes"),
    (lambda n: tr(n, ks=5, value=True), TypeError, NOT("int", "Sequence"), "ks"),
    (lambda n: tr(n, q=[[0.1, 0.2, 0.3]], value=True), ValueError, SEQ(2, 3), "q"),
    (lambda n: tr(n, modes="ab", value=True), TypeError, STR, "modes"),
    (lambda n: stack(n, ks="ab"), TypeError, STR, "ks"),
    (lambda n: stack(n, ks=[[1, 1], [1, 1, 1]]), ValueError, SEQ(2, 3), "ks"),
    (lambda n: stack(n, zs=5), TypeError, NOT("int", "Sequence"), "zs"),
    (lambda n: stack(n, q=[[1, 2, 3]]), ValueError, SEQ(2, 3), "q"),
    (lambda n: stack(n, q=[0.1, 0.2]), TypeError, NOT("float", "Sequence"),
     ("q", "an item of 'q' is 0.1, not a row: wanted shape (M, 2)")),
    (lambda n: n.interface_coefficients(KS, ZS, [0.1, 0.2, 0.3], 2, False), ValueError, SEQ(2, 3), "q"),
    (lambda n: n.interface_coefficients(np.float64(1), ZS, [0, 0], 2, False), TypeError,
     NOT("float64", "Sequence"), "ks"),
    (lambda n: n.interface_coefficients(KS, [1], [0, 0], 2, False), ValueError, SEQ(2, 1), "zs"),
    (lambda n: n.fresnel(KS, [[1, 1], [1, 1, 1]], ZS), ValueError, SEQ(2, 3), "kzs"),
    (lambda n: n.fresnel(KS, KS, 5), TypeError, NOT("int", "Sequence"), "zs"),
    (lambda n: n.propagation_matrix("ab", [0, 0, 1]), TypeError, STR, "vectors"),
    (lambda n: n.propagation_matrix([[1, 0]], [0, 0, 1]), ValueError, SEQ(3, 2), "vectors"),
    (lambda n: n.propagation_matrix([[1, 0, 1]], [0, 1]), ValueError, SEQ(3, 2), "distance"),
    (lambda n: n.propagation_matrix(5, [0, 0, 1]), TypeError, NOT("int", "Sequence"), "vectors"),
    (lambda n: n.chirality_density(Z1, Z1, [0, 1, 2]), ValueError, SEQ(2, 3), "interval"),
    (lambda n: n.oriented_chirality(np.zeros((1, 2)), Z1, [0], 2, 5), TypeError, NOT("int", "Sequence"),
     "interval"),
    (lambda n: n.oriented_chirality(np.zeros((1, 2)), Z1, "01", 2, [0, 1]), TypeError, STR, "polarizations"),
    (lambda n: n.oriented_chirality(np.zeros((1, 2)), Z1, 5, 2, [0, 1]), TypeError, NOT("int", "Sequence"),
     "polarizations"),
    (lambda n: channels(n, ks=(1, 1, 1)), ValueError, SEQ(2, 3), "ks"),
    (lambda n: channels(n, positions="ab"), TypeError, STR, "positions"),
    (lambda n: channels(n, positions=[[0, 0]]), ValueError, SEQ(3, 2), "positions"),
    (lambda n: channels(n, q=[[0.1, 0.2, 0.3]], polarizations=(0,)), ValueError, SEQ(2, 3), "q"),
    (lambda n: channels(n, polarizations="01"), TypeError, STR, "polarizations"),
    (lambda n: n.spherical_translation_record(5, ONE, False, False, [1], [[1]] * 3), TypeError,
     NOT("int", "Sequence"), "modes"),
    (lambda n: n.spherical_translation_record([((1, 0, 1), (1, 0, 0))], ONE[:2], False, False, [1], [[1]] * 3),
     ValueError, SEQ(3, 2), "arguments"),
    (lambda n: n.bessel_record(np.ones(1), Z1, "j", False, 0, 5, [[1], [1]]), TypeError, NOT("int", "Sequence"),
     "shape"),
    (lambda n: n.bessel_record(np.ones(1), Z1, "j", False, 0, "1", [1]), TypeError, STR, "shape"),
    (lambda n: n.intkambe_record(np.zeros(1, np.int32), Z1, Z1, [1], [[1]] * 3), ValueError, SEQ(2, 3),
     "argument_shapes"),
    (lambda n: n.particle_cluster(5.0, [], [], [1, 1], True), TypeError, NOT("float", "Sequence"), "local"),
    (lambda n: n.cartesian_translation_jet((1, 0, 0), (1, 0, 0), 1.0, [1, 2], True, False), ValueError, SEQ(3, 2),
     "position"),
    (lambda n: n.expansion(SMODES, SMODES, POS, POS, [1, 1, 1], True, False), ValueError, SEQ(2, 3), "ks"),
    (lambda n: n.expansion(SMODES, SMODES, [[0, 0]], POS, [1, 1], True, False), ValueError, SEQ(3, 2),
     "destination_positions"),
    (lambda n: n.wignerd_record_scalar((1, 0, 0), [0, 0]), ValueError, SEQ(3, 2), "angles"),
    (lambda n: n.plane_polarization([0, 1], 0, True), ValueError, SEQ(3, 2), "vector"),
    (lambda n: n.tmatrix_metric(C2, [0, 1], [1, 1, 1], "scattering"), ValueError, SEQ(2, 3), "ks"),
]


class NoItems(np.ndarray):
    """An array subclass with item access of its own, which refuses every item."""

    def __getitem__(self, index):
        raise LookupError("no items")


ARRAYS = [
    # A NumPy array is read through its buffer only where its items would give exactly those numbers;
    # any other array goes item by item, with the texts of its rows and items: 0-d, another shape
    # (strided, non-contiguous and float64 for complex ones too), another dtype, object arrays, and
    # subclasses with their own item access.
    (lambda n: stack(n, ks=np.array(1.0 + 0j)), TypeError, ZERO_D, "ks"),
    (lambda n: stack(n, zs=np.array(1.0)), TypeError, ZERO_D, "zs"),
    (lambda n: n.propagation_matrix([[1, 0, 1]], np.array(1.0)), TypeError, ZERO_D, "distance"),
    (lambda n: channels(n, positions=np.array(0.0)), TypeError, ZERO_D, "positions"),
    (lambda n: stack(n, q=np.zeros((1, 3))), ValueError, SEQ(2, 3), "q"),
    (lambda n: stack(n, q=np.zeros(2)), TypeError, "expected an array of shape (M, 2), got an array of shape (2,)",
     "q"),
    (lambda n: tr(n, q=np.zeros((1, 4))[:, ::2][:, :1]), ValueError, SEQ(2, 1), "q"),
    (lambda n: n.interface_coefficients(np.ones((3, 2), complex), ZS, [0, 0], 2, False), ValueError, SEQ(2, 3),
     "ks"),
    (lambda n: n.interface_coefficients(np.ones((2, 2, 1), complex), ZS, [0, 0], 2, False), TypeError, None, "ks"),
    (lambda n: n.interface_coefficients(np.ones((2, 6), complex)[:, ::2], ZS, [0, 0], 2, False), ValueError,
     SEQ(2, 3), "ks"),
    (lambda n: n.interface_coefficients(np.ones((2, 3), complex).T, ZS, [0, 0], 2, False), ValueError, SEQ(2, 3),
     "ks"),
    (lambda n: n.fresnel(KS, np.ones((2, 3)), ZS), ValueError, SEQ(2, 3), "kzs"),
    (lambda n: n.fresnel(KS, KS, np.ones(6)[::2]), ValueError, SEQ(2, 3), "zs"),
    (lambda n: n.propagation_matrix(np.ones((4, 1)).T[:, ::2], [0, 0, 1]), ValueError, SEQ(3, 2), "vectors"),
    (lambda n: n.propagation_matrix([[1, 0, 1]], np.ones(4)[::-2]), ValueError, SEQ(3, 2), "distance"),
    (lambda n: channels(n, positions=np.zeros((2, 1)).T), ValueError, SEQ(3, 2), "positions"),
    (lambda n: channels(n, ks=np.ones(3)), ValueError, SEQ(2, 3), "ks"),
    (lambda n: n.interface_coefficients(np.array([["a", "b"], ["c", "d"]]), ZS, [0, 0], 2, False), TypeError,
     "must be real number, not numpy.str_", "ks"),
    (lambda n: stack(n, ks=np.array([["a", 1], [1, 1]], object)), TypeError, "must be real number, not str", "ks"),
    (lambda n: stack(n, q=np.array([[None, 0.1]], object)), TypeError, "must be real number, not NoneType", "q"),
    (lambda n: n.wignerd_record_scalar((1, 0, 0), np.zeros(4)[::2]), ValueError, SEQ(3, 2), "angles"),
    (lambda n: n.tmatrix_metric(C2, [0, 1], np.ones(6)[::-2], "cd"), ValueError, SEQ(2, 3), "ks"),
    (lambda n: n.fresnel(np.asfortranarray(np.ones((2, 3), complex)), KS, ZS), ValueError, SEQ(2, 3), "ks"),
    (lambda n: n.propagation_matrix(np.ones((1, 2)), [0, 0, 1]), ValueError, SEQ(3, 2), "vectors"),
    (lambda n: stack(n, ks=np.ones((3, 6))[:, ::2], zs=[1, 1, 1], thickness=[0.1]), ValueError, SEQ(2, 3), "ks"),
    (lambda n: channels(n, positions=np.zeros((6, 1)).T[:, ::3]), ValueError, SEQ(3, 2), "positions"),
    (lambda n: n.interface_coefficients(np.array(KS, complex).view(NoItems), ZS, [0, 0], 2, False), LookupError,
     "no items", "ks"),
    (lambda n: n.interface_coefficients(KS, np.array(ZS).view(NoItems), [0, 0], 2, False), LookupError, "no items",
     "zs"),
]

TUPLES = [
    # Mode rows are tuples (a subclass counts): a list or a NumPy row is refused.
    (lambda n: tr(n, modes=[[0, 0], [0, 1]]), TypeError, NOT("list", "tuple"), "modes"),
    (lambda n: tr(n, modes=np.array([[0, 0], [0, 1]])), TypeError, NOT("ndarray", "tuple"), "modes"),
    (lambda n: tr(n, modes=[(0, 0, 0), (0, 1)]), ValueError, TUP(2, 3), "modes"),
    (lambda n: tr(n, modes=[(0, 0), (0,)], value=True), ValueError, TUP(2, 1), "modes"),
    (lambda n: channels(n, modes=[[0, 1, 0, 0]]), TypeError, NOT("list", "tuple"), "modes"),
    (lambda n: channels(n, modes=np.array([[0, 1, 0, 0]])), TypeError, NOT("ndarray", "tuple"), "modes"),
    (lambda n: channels(n, modes=[(0, 1, 0)]), ValueError, TUP(4, 3), "modes"),
    (lambda n: n.spherical_translation_record([([1, 0, 1], (1, 0, 0))], ONE, False, False, [1], [[1]] * 3),
     TypeError, NOT("list", "tuple"), "modes"),
    (lambda n: n.cartesian_translation_jet([1, 0, 0], (1, 0, 0), 1.0, [0, 0, 1], True, False), TypeError,
     NOT("list", "tuple"), "destination"),
    (lambda n: n.cartesian_translation_jet((1, 0), (1, 0, 0), 1.0, [0, 0, 1], True, False), ValueError, TUP(3, 2),
     "destination"),
    (lambda n: n.spherical_wave_jet([1, 0, 0], 1.0, (0, 0, 1), True, False), TypeError, NOT("list", "tuple"),
     "mode"),
    (lambda n: n.spherical_wave_jet((1, 0, 0, 0), 1.0, (0, 0, 1), True, False), ValueError, TUP(3, 4), "mode"),
    (lambda n: lattice_sum(n, modes=[[1, 0]]), TypeError, NOT("list", "tuple"), "modes"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0)], [], [1], [[1]]), ValueError, TUP(3, 2), "labels"),
    (lambda n: n.ebcm_qmat(np.ones((1, 4)), [[1, 0, 0]], [(1, 0, 0)], np.ones((2, 2), complex), [1, 1], True,
                           True), TypeError, NOT("list", "tuple"), "destination"),
    (lambda n: n.expansion([(0, 1, 0)], SMODES, POS, POS, [1, 1], True, False), ValueError, TUP(4, 3),
     "destination"),
]

FLAGS = [
    # Only a Python or a NumPy bool.
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, "y", 1, 1), TypeError, NOT("int", "bool"), "spherical"),
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, "y", np.int64(1), 1), TypeError, NOT("int64", "bool"),
     "spherical"),
    (lambda n: n.spherical_translation_record([((1, 0, 1), (1, 0, 0))], ONE, None, False, [1], [[1]] * 3),
     TypeError, NOT("NoneType", "bool"), "helicity"),
    (lambda n: tr(n, helicity=1), TypeError, NOT("int", "bool"), "helicity"),
    (lambda n: tr(n, fixed_q=0), TypeError, NOT("int", "bool"), "fixed_q"),
    (lambda n: stack(n, fixed_q=1), TypeError, NOT("int", "bool"), "fixed_q"),
    (lambda n: n.interface_coefficients(KS, ZS, [0, 0], 2, "yes"), TypeError, NOT("str", "bool"), "fixed_q"),
    (lambda n: n.spherical_channels(SMODES, POS, [1, 1], Q, [0], 1.0, 1.0, False), TypeError,
     NOT("float", "bool"), "helicity"),
    (lambda n: n.plane_polarization([0, 0, 1], 0, np.float64(1)), TypeError, NOT("float64", "bool"), "helicity"),
]

BYTES = [
    # A one-byte field, alone or inside a sequence: any integer outside 0 to 255.
    (lambda n: n.plane_polarization([0, 0, 1], 256, True), OverflowError, BYTE, "pol"),
    (lambda n: n.plane_polarization([0, 0, 1], -1, True), OverflowError, BYTE, "pol"),
    (lambda n: n.plane_polarization([0, 0, 1], 2**70, True), OverflowError, BYTE, "pol"),
    (lambda n: n.bessel_record_scalar(2.5, 1.5, "j", True, 256), OverflowError, BYTE, "derivative"),
    (lambda n: n.bessel_record_scalar(2.5, 1.5, "j", True, -1), OverflowError, BYTE, "derivative"),
    (lambda n: lattice_sum(n, part=256), OverflowError, BYTE, "part"),
    (lambda n: lattice_sum(n, part=-1), OverflowError, BYTE, "part"),
    (lambda n: n.ExpansionContext._state_spec(1, 1, 1, 1, 256), OverflowError, BYTE, "family"),
    (lambda n: n.ExpansionContext._state_spec(1, 1, 1, 1, -1), OverflowError, BYTE, "family"),
    (lambda n: tr(n, modes=[(0, 0), (0, 256)]), OverflowError, BYTE, "modes"),
    (lambda n: tr(n, modes=[(0, 0), (0, -1)]), OverflowError, BYTE, "modes"),
    (lambda n: n.oriented_chirality(np.zeros((1, 2)), Z1, [256], 2, [0, 1]), OverflowError, BYTE, "polarizations"),
    (lambda n: channels(n, q=Q * 2, polarizations=[0, -1]), OverflowError, BYTE, "polarizations"),
    (lambda n: channels(n, modes=[(0, 1, 0, 256)]), OverflowError, BYTE, "modes"),
    (lambda n: n.spherical_wave_jet((1, 0, 256), 1.0, (0, 0, 1), True, False), OverflowError, BYTE, "mode"),
    (lambda n: n.cartesian_translation_jet((1, 0, 0), (1, 0, 2**64), 1.0, [0, 0, 1], True, False), OverflowError,
     BYTE, "source"),
    (lambda n: n.vector_wave_record("vsw_M", [(1, 0, 300)], [], [1], [[1]]), OverflowError, BYTE, "labels"),
]

STRINGS = [
    # The name of a function or transform, one path per family (a plain text of our own).
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, 5, True, 1), TypeError, "expected a str, got int", "function"),
    (lambda n: n.angular_record_scalar(2, 1, 0.5 + 0j, b"pi"), TypeError, "expected a str, got bytes", "function"),
    (lambda n: n.coordinates_record(np.zeros((2, 3)), 0), TypeError, "expected a str, got int", "kind"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), 7, [3], [[3], [3]]), TypeError,
     "expected a str, got int", "kind"),
    (lambda n: n.vector_wave_record(None, [], [], [], []), TypeError, "expected a str, got NoneType", "function"),
    (lambda n: n.tmatrix_metric(np.ones((2, 2), complex), [0, 1], [1, 1], 1), TypeError, "expected a str, got int",
     "kind"),
]

# Unsigned 64-bit fields: a negative or too large value is an OverflowError (CPython's text).
UNSIGNED = [
    (lambda n: tr(n, axis=-1), OverflowError, None, "axis"),
    (lambda n: tr(n, direction=-1), OverflowError, None, "direction"),
    (lambda n: tr(n, direction=2**64), OverflowError, None, "direction"),
    (lambda n: tr(n, modes=[(0, 0), (-1, 1)]), OverflowError, None, "modes"),
    (lambda n: stack(n, axis=-1), OverflowError, None, "axis"),
    (lambda n: n.interface_coefficients(KS, ZS, [0, 0], 2**64, False), OverflowError, None, "axis"),
    (lambda n: n.oriented_chirality(np.zeros((1, 2)), Z1, [0], -1, [0, 1]), OverflowError, None, "axis"),
    (lambda n: n.SMatrixTrContext._state_spec(1, -1, 1), OverflowError, None, "columns"),
    (lambda n: channels(n, modes=[(-1, 1, 0, 0)]), OverflowError, None, "modes"),
    (lambda n: stack(n, axis=1.0), TypeError, None, "axis"),
]


# A real input read as the tangent of a real input is: complex only with every imaginary part exactly zero.
REAL = "tangent of a real input must be real"
KS3, ZS3 = [[1, 1], [1.5, 1.5], [1, 1]], [1, 1 / 1.5, 1]
REAL_INPUTS = [
    (lambda n: n.layer_stack(KS3, ZS3, Q, [0.7 + 0.1j], 2, False), ValueError, REAL,
     ("thickness", "'thickness' item 0 is (0.7+0.1j): wanted a real number")),
    (lambda n: n.layer_stack(KS3, ZS3, Q, np.array([complex(0.7, np.nan)]), 2, False), ValueError, REAL,
     ("thickness", "'thickness' item 0 is (0.7+nanj): wanted a real number")),
    # Converted before axis: the first failure is thickness's.
    (lambda n: n.layer_stack(KS3, ZS3, Q, [0.7j], -1, False), ValueError, REAL,
     ("thickness", "'thickness' item 0 is 0.7j: wanted a real number")),
    (lambda n: n.layer_stack(KS3, ZS3, Q, "ab", 2, False), ValueError, None, "thickness"),
]


# Broadcast views beyond any address space, their elements one shared item: the copy or buffer a
# call makes of one is refused before anything is touched, with the bytes it asked for, and a
# sequence of fixed length by its length before any item is read.
N, M = 2**54, 2**27   # items along a huge axis; the order of a huge square matrix (M * M = N)


def huge(a, n=N):
    """The first row of a, repeated n times."""
    a = np.asarray(a)
    return np.broadcast_to(a[:1], (n,) + a.shape[1:])


def square(lead=()):
    """An M x M complex matrix (behind `lead` axes) of ones."""
    return np.broadcast_to(1 + 0j, lead + (M, M))


def alloc(count, size):
    return f"cannot allocate {count * size} bytes"


CMODES = [(0, 1.8, 0, 0), (0, 1.8, 0, 1)]
CKS = [1.5 + 0j, 1.5 + 0j]
PTS = np.array([[0.3, 0.1, 0.2]])
F1 = np.ones(1)
# The copies of sequences: rows of three reals, of three complex numbers, pairs of wavenumbers, mode
# rows (an index and a label), labels and 32-bit orders.
ROWS3, VECTORS, PAIRS, MODE_ROWS, LABELS, ORDERS = (alloc(N, b) for b in (24, 48, 32, 24, 12, 4))

HUGE = [
    # linear algebra and clusters: the owned copy of a matrix
    (lambda n: n.solve(square(), huge(INC, M)), MemoryError, alloc(N, 16), None),
    (lambda n: n.eig(square()), MemoryError, alloc(N, 16), None),
    (lambda n: n.eigvals(square()), MemoryError, alloc(N, 16), None),
    (lambda n: n.svdvals(square()), MemoryError, alloc(N, 16), None),
    (lambda n: n.interaction(square(), square()), MemoryError, alloc(N, 16), None),
    (lambda n: n.sphere_cluster(1, 1.0, huge(F1), huge(Z1), huge(PTS)), MemoryError, alloc(N, 8), None),
    (lambda n: n.sphere_cluster_factor(1, 1.0, huge(F1), huge(Z1), huge(PTS)), MemoryError, alloc(N, 8), None),
    (lambda n: n.particle_cluster([C2], huge(np.array(SMODES)), POS, [1, 1], True), MemoryError, MODE_ROWS,
     "modes"),
    (lambda n: n.cylindrical_particle_cluster([C2], CMODES, huge(PTS), CKS, True), MemoryError, ROWS3,
     "positions"),
    # particles: the copies of radii, sizes and materials, and the surface samples
    (lambda n: n.cylinder(huge(np.zeros(1)), 1, 1.0, F1, E, O, K), MemoryError, alloc(N, 8), None),
    (lambda n: n.ebcm_qmat(huge(np.ones((1, 4))), [(1, 0, 0)], [(1, 0, 0)], np.ones((2, 2), complex), [1, 1], True,
                           True), MemoryError, alloc(N, 8), None),
    # fields
    (lambda n: n.field(SMODES, POS, O, huge(PTS), [1, 1], True, False), MemoryError, alloc(N, 24), None),
    (lambda n: n.field_operator(SMODES, POS, huge(PTS), [1, 1], True, False), MemoryError, alloc(N, 24), None),
    (lambda n: n.cylindrical_field(CMODES, POS, O, huge(PTS), CKS, True, False), MemoryError, alloc(N, 24), None),
    (lambda n: n.cylindrical_field_operator(CMODES, POS, huge(PTS), CKS, True, False), MemoryError, alloc(N, 24),
     None),
    (lambda n: n.spherical_wave_jet((1, 0, 1), 1.0, huge([0.0, 0.0, 0.0]), True, False), ValueError, SEQ(3, N),
     "position"),
    # plane waves
    (lambda n: n.plane_phases(huge(PTS), np.array([[0, 0, 1 + 0j]])), MemoryError, alloc(N, 24), None),
    (lambda n: n.plane_expansion(SMODES, POS, huge(np.array([[0, 0, 1 + 0j]])), huge([0]), True, False),
     MemoryError, VECTORS, "vectors"),
    (lambda n: n.cylindrical_plane_expansion(CMODES, POS, huge(np.array([[0, 0, 1 + 0j]])), huge([0]), True,
                                             False), MemoryError, VECTORS, "vectors"),
    (lambda n: n.plane_polarization(huge([0.0, 0.0, 1.0]), 0, True), ValueError, SEQ(3, N), "vector"),
    # S-matrices: the blocks copied, and the port data
    (lambda n: n.smatrix_add(square(lead=(2, 2)), square(lead=(2, 2))), MemoryError, alloc(N, 16), None),
    (lambda n: n.smatrix_periodic(square(lead=(2, 2))), MemoryError, alloc(N, 16), None),
    (lambda n: n.bands(square(lead=(2, 2)), 1.0), MemoryError, alloc(N, 16), None),
    (lambda n: n.smatrix_tr(square(lead=(2, 2)), INC, KS, ZS, Q, MODES, 2, True, 0, False), MemoryError,
     alloc(N, 16), None),
    (lambda n: n.smatrix_tr_value(square(lead=(2, 2)), INC, KS, ZS, Q, MODES, 2, True, 0), MemoryError,
     alloc(N, 16), None),
    (lambda n: n.smatrix_illuminate(S, S, huge(INC), INC), MemoryError, alloc(N, 16), None),
    (lambda n: n.smatrix_illuminate_value(S, S, huge(INC), INC), MemoryError, alloc(N, 16), None),
    (lambda n: n.smatrix_from_array(huge(np.ones((1, 2), complex)), S), MemoryError, alloc(N * 2, 16), None),
    (lambda n: n.interface_coefficients(huge(np.array(KS)), ZS, [0.1, 0.2], 2, False), ValueError, SEQ(2, N),
     "ks"),
    (lambda n: n.layer_stack(huge(np.array(KS)), huge(ZS), Q, huge([0.1], N - 2), 2, False), MemoryError, PAIRS,
     "ks"),
    (lambda n: n.fresnel(KS, huge(np.array(KS)), ZS), ValueError, SEQ(2, N), "kzs"),
    (lambda n: n.propagation_matrix(huge(np.array([[0.1, 0.2, 1.0]])), [0, 0, 1]), MemoryError, VECTORS,
     "vectors"),
    (lambda n: n.chirality_density(huge(Z1), Z1, [0, 1]), MemoryError, alloc(N, 16), None),
    # channels, expansions, rotations and translations: the lists of modes and positions
    (lambda n: n.spherical_channels(SMODES, huge(POS), [1, 1], Q, [0, 1], 1.0, True, False), MemoryError, ROWS3,
     "positions"),
    (lambda n: n.cylindrical_channels(CMODES, huge(POS), CKS, Q, [0, 1], 1.0, True, False), MemoryError, ROWS3,
     "positions"),
    (lambda n: n.expansion(huge(np.array(SMODES)), SMODES, POS, POS, [1, 1], True, False), MemoryError, MODE_ROWS,
     "destination"),
    (lambda n: n.cylindrical_expansion(CMODES, CMODES, huge(POS), POS, CKS, False), MemoryError, ROWS3,
     "destination_positions"),
    (lambda n: n.cw_to_sw(SMODES, CMODES, POS, huge(POS), CKS, True), MemoryError, ROWS3, "source_positions"),
    (lambda n: n.periodic_to_cw(CMODES, SMODES, huge(POS), POS, CKS, 2.0, True), MemoryError, ROWS3,
     "destination_positions"),
    (lambda n: n.lattice_expansion(SMODES, SMODES, huge(POS), POS, [1.5, 1.5], True, [0.4], [[1.1]], 0),
     MemoryError, ROWS3, "destination_positions"),
    (lambda n: n.cylindrical_lattice_expansion(CMODES, CMODES, huge(POS), POS, CKS, [0.4], [[1.1]], 0),
     MemoryError, ROWS3, "destination_positions"),
    (lambda n: n.lattice_expansion_from_table(SMODES, SMODES, huge(POS), POS, True, np.zeros((2, 1, 1, 1), complex)),
     MemoryError, ROWS3, "destination_positions"),
    (lambda n: n.rotation(SMODES, SMODES, huge(POS), POS, [0.1, 0.2, 0.3]), MemoryError, ROWS3,
     "destination_positions"),
    (lambda n: n.cylindrical_rotation(CMODES, CMODES, POS, huge(POS), [0.1, 0.2, 0.3]), MemoryError, ROWS3,
     "source_positions"),
    (lambda n: n.cartesian_translation_jet((1, 0, 0), (1, 0, 0), 1.0, huge([0.0, 0.0, 1.0]), True, False),
     ValueError, SEQ(3, N), "position"),
    (lambda n: n.cylindrical_cartesian_translation_jet((1.8, 0, 0), (1.8, 0, 0), 1.5 + 0j, huge([0.3, 0.0, 0.0]),
                                                       True), ValueError, SEQ(3, N), "position"),
    # records: the copies of their flat arguments, and their lists of labels
    (lambda n: n.bessel_record(huge(F1), huge(Z1), "j", False, 0, [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.bessel_context(huge(F1), huge(Z1), "j", False, 0, [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.angular_record(huge(F1), huge(F1), huge(Z1), "pi", [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.angular_context(huge(F1), huge(F1), huge(Z1), "pi", [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.incgamma_record(huge(F1), huge(Z1), [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.incgamma_context(huge(F1), huge(Z1), [N], [N]), MemoryError, alloc(N, 8), None),
    (lambda n: n.intkambe_record(huge(np.zeros(1, np.int32)), huge(Z1), huge(Z1), [N], [[N], [N]]), MemoryError,
     alloc(N, 4), None),
    (lambda n: n.intkambe_context(huge(np.zeros(1, np.int32)), huge(Z1), huge(Z1), [N], [[N], [N]]), MemoryError,
     alloc(N, 4), None),
    (lambda n: n.wignerd_record(huge(np.array([(1, 0, 0)])), Z1.real, Z1.real, Z1.real, [1], [[1]] * 3),
     MemoryError, LABELS, "labels"),
    (lambda n: n.wignerd_context(huge(np.array([(1, 0, 0)])), Z1.real, Z1.real, Z1.real, [1], [[1]] * 3),
     MemoryError, LABELS, "labels"),
    (lambda n: n.wignerd_record_scalar((1, 0, 0), huge([0.0, 0.0, 0.0])), ValueError, SEQ(3, N), "angles"),
    (lambda n: n.vector_wave_record("vsw_M", huge(np.array([(1, 0, 0)])), [Z1] * 4, [1], [[1]] * 4), MemoryError,
     LABELS, "labels"),
    (lambda n: n.vector_wave_context("vsw_M", huge(np.array([(1, 0, 0)])), [Z1] * 4, [1], [[1]] * 4), MemoryError,
     LABELS, "labels"),
    (lambda n: n.spherical_translation_record([((1, 0, 1), (1, 0, 0))], [huge(Z1)] * 3, False, False, [N], [[N]] * 3),
     MemoryError, alloc(N, 16), None),
    (lambda n: n.spherical_translation_context([((1, 0, 1), (1, 0, 0))], [huge(Z1)] * 3, False, False, [N],
                                               [[N]] * 3), MemoryError, alloc(N, 16), None),
    (lambda n: n.cylindrical_translation_record(huge(np.zeros(1, int)), [Z1] * 3, False, [1], [[1]] * 4),
     MemoryError, ORDERS, "orders"),
    (lambda n: n.cylindrical_translation_context(huge(np.zeros(1, int)), [Z1] * 3, False, [1], [[1]] * 4),
     MemoryError, ORDERS, "orders"),
    (lambda n: n.lattice_sum_record(True, 1, [(1, 0)], K3, R1, A2, huge(R2), K3, 0, [], [N], [[1]] * 5),
     MemoryError, alloc(N, 24), None),
    (lambda n: n.lattice_sum_context(True, 1, [(1, 0)], K3, R1, A2, huge(R2), K3, 0, [], [N], [[1]] * 5),
     MemoryError, alloc(N, 24), None),
    (lambda n: n.coordinates_record(huge(PTS), "car2cyl"), MemoryError, alloc(N, 24), None),
    (lambda n: n.coordinates_context(huge(PTS), "car2cyl"), MemoryError, alloc(N, 24), None),
    (lambda n: n.vector_coordinates_record(huge(np.ones(3, complex)), huge(np.ones(3)), "car2cyl", [N, 3],
                                           [[N, 3], [N, 3]]), MemoryError, alloc(N, 16), None),
    (lambda n: n.vector_coordinates_context(huge(np.ones(3, complex)), huge(np.ones(3)), "car2cyl", [N, 3],
                                            [[N, 3], [N, 3]]), MemoryError, alloc(N, 16), None),
]


# Arrays whose length does not fit another argument's: the call's own refusal, by their lengths
# before their copies are made.
MATERIALS = "require one more material than radii"
METRIC = "require a finite square helicity matrix, matching polarizations and positive real wavenumbers"
PLANE_FIELD = "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"
PERMUTATION = "require matching nonempty vectors and polarizations"
ORIENTED = "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2"
PLANE_EXPANSION = "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real"
LAYERS = "layers require at least two media, matching impedances, nonempty transverse channels and " \
         "nonnegative interior thicknesses"
MATCH, FEWER = "'{}' has {} items, '{}' {}: wanted as many".format, "'{}' has {} item{}, '{}' {}: wanted one fewer".format
COUNTS = [
    (lambda n: n.tmatrix_metric(square(), [0, 1], [1, 1], "cd"), ValueError, METRIC,
     (None, MATCH("polarizations", 2, "operator", M))),
    (lambda n: n.mie(1, huge(F1), E, O, K), ValueError, MATERIALS, (None, FEWER("sizes", N, "s", "epsilon", 2))),
    (lambda n: n.mie(1, F1, huge(E), huge(O), huge(K)), ValueError, MATERIALS,
     (None, FEWER("sizes", 1, "", "epsilon", N))),
    (lambda n: n.sphere(1, 1.0, huge(F1), E, O, K), ValueError, MATERIALS, (None, FEWER("radii", N, "s", "epsilon", 2))),
    (lambda n: n.mie_cyl(0.0, 1, 1.0, huge(F1), E, O, K), ValueError, MATERIALS,
     (None, FEWER("radii", N, "s", "epsilon", 2))),
    (lambda n: n.plane_field(huge(np.array([[0, 0, 1 + 0j]])), [0], PTS, None, True, False), ValueError,
     PLANE_FIELD, (None, "'polarizations' has 1 item, 'vectors' %d: wanted as many" % N)),
    (lambda n: n.plane_permutation(huge(np.array([[0, 0, 1 + 0j]])), np.zeros(1), 1, True), ValueError,
     PERMUTATION, (None, "'polarizations' has 1 item, 'vectors' %d: wanted as many" % N)),
    (lambda n: n.oriented_chirality(huge(np.zeros((1, 2))), Z1, [0], 2, [0, 1]), ValueError, ORIENTED,
     (None, "'normal' has 1 item, 'transverse' %d: wanted as many" % N)),
    # The reference of a pair long: refused by both lengths before either converts.
    (lambda n: n.plane_expansion(SMODES, POS, huge(np.array([[0, 0, 1 + 0j]])), [0], True, False), ValueError,
     PLANE_EXPANSION, (None, "'polarizations' has 1 item, 'vectors' %d: wanted as many" % N)),
    (lambda n: n.layer_stack(huge(np.array(KS)), ZS, Q, [], 2, False), ValueError, LAYERS,
     (None, "'zs' has 2 items, 'ks' %d: wanted as many" % N)),
]

ALL = STRICT_ARRAYS + SEQUENCES + ARRAYS + TUPLES + FLAGS + BYTES + STRINGS + UNSIGNED + REAL_INPUTS + HUGE + COUNTS


@pytest.mark.parametrize("call, exc, text, note", ALL)
def test_conversion_texts(native, call, exc, text, note):
    raises_exactly(exc, text, note, call, native)


def state_classes():
    import nuvrel_rs._native as n
    return sorted(k for k in dir(n) if isinstance(getattr(n, k), type) and hasattr(getattr(n, k), "_from_state"))


@pytest.mark.parametrize("name", state_classes())
def test_state_is_a_strict_array(native, name):
    # A one-dimensional uint8 array, nothing converted; a non-empty one contiguous.
    C = getattr(native, name)
    for state, kind in [([0, 1], "list"), (b"\x00\x01", "bytes")]:
        raises_exactly(TypeError, NOT(kind, "ndarray"), "state", C._from_state, state)
    for state, dtype in [(np.zeros(4), "float64"), (np.zeros((2, 2), np.uint8), "uint8"),
                         (np.zeros(4, np.int8), "int8")]:
        raises_exactly(TypeError, ARRAY("uint8", 1, dtype, state.ndim), "state", C._from_state, state)
    raises_exactly(TypeError, NOT_CONTIGUOUS, None, C._from_state, np.zeros(8, np.uint8)[::2])


def test_flags_take_numpy_bools(native):
    a = tr(native, helicity=True, fixed_q=False)[0]
    b = tr(native, helicity=np.True_, fixed_q=np.False_)[0]
    assert np.array_equal(a, b)


def test_unsigned_fields_reach_the_core(native):
    # `axis` and `direction` are unsigned 64-bit: 3 or 256 pass the conversion, the core refuses them.
    interface = "interface requires finite transverse components, nonzero finite wavenumbers/impedances, " \
                "and a Cartesian normal"
    for axis in (3, 256):
        note = ("", f"'axis' is {axis}: wanted 0, 1 or 2")
        raises_exactly(ValueError, interface, note, stack, native, KS, ZS, Q, (), axis)
        raises_exactly(ValueError, interface, note, native.interface_coefficients, KS, ZS, [0, 0], axis, False)
    raises_exactly(ValueError, "require square (2,2,n,n) scattering blocks and direction 0/1", None,
                   lambda: tr(native, direction=256))


def test_arrays_serve_as_sequences(native):
    # A NumPy array is a sequence row by row: the same values as the nested lists.
    s = native.interface_coefficients(KS, ZS, [0.1, 0.2], 2, False)[0]
    inc = np.array([[1], [0.5j]])
    lists = tr(native, s, inc, KS, ZS, Q, MODES)[0]
    arrays = tr(native, s, inc, np.array(KS, complex), np.array(ZS), np.array(Q), MODES)[0]
    assert np.array_equal(lists, arrays)
    assert np.array_equal(tr(native, s, inc, value=True), lists)
    ks3 = [[1, 1], [1.3 + 0.01j, 1.3], [1.5, 1.5]]
    zs3, q2 = [1, 0.8, 1 / 1.5], [[0.1, 0.2], [0.0, 0.3]]
    assert np.array_equal(native.layer_stack(ks3, zs3, q2, [0.7], 2, False)[0],
                          native.layer_stack(np.array(ks3), np.array(zs3), np.array(q2), np.array([0.7]), 2, False)[0])
    # Complex thicknesses with zero imaginary parts (either sign) are the real ones.
    for thickness in ([0.7 + 0j], np.array([complex(0.7, -0.0)]), np.array(0.7 + 0j)):
        assert np.array_equal(native.layer_stack(ks3, zs3, q2, thickness, 2, False)[0],
                              native.layer_stack(ks3, zs3, q2, [0.7], 2, False)[0])
    assert np.array_equal(native.fresnel(KS, KS, ZS)[0], native.fresnel(np.array(KS), tuple(map(tuple, KS)), ZS)[0])
    v = [[0.1, 0.2, 1.0 + 0.1j]]
    assert np.array_equal(native.propagation_matrix(v, [0, 0, 1])[0],
                          native.propagation_matrix(np.array(v), np.array([0, 0, 1.0]))[0])
    pos, q = [[0.0, 0.0, 0.0], [0.1, 0.2, 0.3]], [[0.1, 0.2], [0.1, 0.2]]
    modes, k = [(0, 1, 0, 0), (1, 1, 0, 1)], 1 + 0.2j
    assert np.array_equal(native.spherical_channels(modes, pos, [k, k], q, [0, 1], 1.0, True, False)[0],
                          native.spherical_channels(modes, np.array(pos), np.array([k, k]), np.array(q), b"\x00\x01",
                                                    1.0, True, False)[0])


def reversed_view(a):
    """The same values as a view with negative strides."""
    return np.ascontiguousarray(a[::-1])[::-1]


def test_strided_arrays_serve_as_sequences(native):
    # Strided, reversed, non-contiguous and float64-for-complex arrays give the values and saved
    # states of the nested lists, signed zeros included.
    ks3, zs3 = [[1, 1], [1.3 + 0.01j, 1.3], [1.5, -1.5]], [1, 0.8, 1 / 1.5]
    q2 = [[0.1, -0.0], [0.0, 0.3]]
    big = np.zeros((6, 4), complex)
    big[::2, ::2] = ks3
    reference = native.layer_stack(ks3, zs3, q2, [0.7], 2, False)
    for ks, zs, q in [(big[::2, ::2], reversed_view(np.array(zs3)), np.asfortranarray(q2)),
                      (np.asfortranarray(ks3), np.array(zs3), reversed_view(np.array(q2)))]:
        values, ctx = native.layer_stack(ks, zs, q, [0.7], 2, False)
        assert np.array_equal(values, reference[0]) and np.array_equal(ctx._state(), reference[1]._state())
    real = [[1.0, 1.0], [1.3, 1.3], [1.5, 1.5]]
    values, ctx = native.layer_stack(reversed_view(np.array(real)), np.array(zs3), q2, [0.7], 2, False)
    expected = native.layer_stack(real, zs3, q2, [0.7], 2, False)
    assert np.array_equal(values, expected[0]) and np.array_equal(ctx._state(), expected[1]._state())
    v, d = [[0.1, -0.0, 1.0]], [0.0, -0.0, 1.0]
    ref = native.propagation_matrix(v, d)
    got = native.propagation_matrix(np.asfortranarray(v), reversed_view(np.array(d)))
    assert np.array_equal(got[0], ref[0]) and np.array_equal(got[1]._state(), ref[1]._state())
    assert np.array_equal(native.fresnel(KS, KS, ZS)[0],
                          native.fresnel(np.asfortranarray(np.array(KS, float)), reversed_view(np.array(KS, complex)),
                                         reversed_view(np.array(ZS)))[0])
    pos = [[0.0, -0.0, 0.0], [0.1, 0.2, 0.3]]
    modes, q = [(0, 1, 0, 0), (1, 1, 0, 1)], [[0.1, 0.2], [0.1, 0.2]]
    assert np.array_equal(native.spherical_channels(modes, pos, [1, 1], q, [0, 1], 1.0, True, False)[0],
                          native.spherical_channels(modes, np.asfortranarray(pos), np.ones(4)[::2], q, [0, 1], 1.0,
                                                    True, False)[0])


class ItemByItem(np.ndarray):
    """The same items through an item access of its own, so always read item by item."""

    def __getitem__(self, index):
        return super().__getitem__(index)


class Plain(np.ndarray):
    """A subclass that keeps ndarray's item access."""


# Signed zeros, subnormals, the extremes, infinities and NaNs with payloads (quiet and signalling, both signs).
SPECIAL = np.concatenate([[0.0, -0.0, 5e-324, -5e-324, 1.7976931348623157e308, -np.inf, np.inf, 1.5, -2.25],
                          np.array([0x7ff8000000000001, 0xfff8dead00000000, 0x7ff0000000000001, 0xfff4000000000abc,
                                    0x7ffc000000000000], np.uint64).view(float)])  # 14 values


def complex_of(re):
    return np.stack([re, SPECIAL[::-1][:re.size].reshape(re.shape)], axis=-1).view(complex)[..., 0]


def layouts(a):
    """(name, the array in another layout, whether it is read through its buffer): the same items but
    for the broadcast first row."""
    yield "contiguous", a, True
    yield "plain subclass", a.view(Plain), True
    spread = np.zeros((2 * a.shape[0],) + a.shape[1:], a.dtype)
    spread[::2] = a
    yield "strided", spread[::2], True
    if a.ndim > 1:
        inner = np.zeros(a.shape[:-1] + (3 * a.shape[-1],), a.dtype)
        inner[..., ::3] = a
        yield "inner strided", inner[..., ::3], True
        yield "column-major", np.asfortranarray(a), True
    yield "reversed", reversed_view(a), True
    raw = np.zeros(a.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, a.dtype, a.size, offset=1).reshape(a.shape)
    raw[1:] = np.frombuffer(a.tobytes(), np.uint8)
    yield "unaligned", unaligned, True
    yield "broadcast", np.broadcast_to(a[:1], a.shape), True
    yield "byte-swapped", a.astype(a.dtype.newbyteorder()), False
    yield "item by item", a.view(ItemByItem), False


ARRAY_KINDS = [
    # (probe function, value arrays read through the buffer, arrays of other dtypes read item by item)
    ("reals", [SPECIAL], [np.array([1.5, -0.0], np.float32), np.arange(3), SPECIAL.astype(object)]),
    ("complexes", [complex_of(SPECIAL), SPECIAL], [np.array([1.5, -0.0j], np.complex64), np.arange(3)]),
    ("real_triple", [SPECIAL[:3], SPECIAL[-3:]], [np.arange(3)]),
    ("real_pairs", [SPECIAL[:14].reshape(7, 2), np.zeros((0, 2))], [np.arange(4).reshape(2, 2)]),
    ("complex_pairs", [complex_of(SPECIAL[:14]).reshape(7, 2), SPECIAL[:14].reshape(7, 2)],
     [np.ones((2, 2), bool)]),
    ("complex_2x2", [complex_of(SPECIAL[:4]).reshape(2, 2), SPECIAL[10:].reshape(2, 2)], [np.eye(2, dtype=int)]),
    ("real_rows", [SPECIAL[:12].reshape(3, 4), np.zeros((2, 0))], []),
    ("complex_blocks", [complex_of(SPECIAL[:12]).reshape(3, 2, 2), SPECIAL[:12].reshape(3, 2, 2)], []),
]


@pytest.mark.parametrize("kind, buffered, others", ARRAY_KINDS, ids=[k[0] for k in ARRAY_KINDS])
def test_arrays_read_as_their_items(probe, kind, buffered, others):
    # An array read through its buffer gives the numbers that reading it item by item gives, bit for
    # bit (NaN payloads, signed zeros, and a zero imaginary part for real items of complex fields).
    convert = getattr(probe, kind)
    for a in buffered:
        for name, b, fast in layouts(a):
            taken, got = convert(b)
            assert taken == fast, name
            assert got == convert(b.view(ItemByItem))[1] == convert(b.tolist())[1], name
    for a in others:
        taken, got = convert(a)
        assert not taken and got == convert(a.tolist())[1]


def test_buffer_reads_need_apart_or_few_elements(probe):
    # Elements that share memory are read through the buffer only when few: a copy no larger than
    # what the caller holds, or small.
    few = np.broadcast_to(np.array([[1.0, -0.0]]), (2048, 2))
    many = np.broadcast_to(np.array([[1.0, -0.0]]), (2049, 2))
    assert probe.real_pairs(few) == (True, probe.real_pairs(few.view(ItemByItem))[1])
    assert probe.real_pairs(many) == (False, probe.real_pairs(many.view(ItemByItem))[1])
    overlapping = np.lib.stride_tricks.as_strided(np.arange(5000.0), (4999, 2), (8, 8))
    assert probe.real_pairs(overlapping) == (False, probe.real_pairs(overlapping.view(ItemByItem))[1])
    assert probe.real_pairs(overlapping[::2])[0]
