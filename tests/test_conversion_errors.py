"""The binding's own texts for an argument of the wrong kind: "expected a
bool, got int" and the like, a TypeError noted with the argument's name.
One row per conversion path (flags, the named-function strings of each
family, sequences, tuples, typed arrays), each through a function that
reaches it."""
import numpy as np
import pytest

Z1 = np.ones(1) + 0j
E, O, K = np.array([2.25 + 0j, 1]), np.ones(2, complex), np.zeros(2, complex)
ONE = [Z1] * 3

# (call, message, argument named in the note)
CASES = [
    # flags: Python and NumPy bools only
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, "y", 1, 1), "expected a bool, got int", "spherical"),
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, "y", np.int64(1), 1), "expected a bool, got numpy.int64",
     "spherical"),
    (lambda n: n.spherical_translation_record([((1, 0, 1), (1, 0, 0))], ONE, None, False, [1], [[1]] * 3),
     "expected a bool, got NoneType", "helicity"),
    # the name of a function or transform, one path per family
    (lambda n: n.bessel_record_scalar(2.5, 1.5 + 0.5j, 5, True, 1), "expected a str, got int", "function"),
    (lambda n: n.angular_record_scalar(2, 1, 0.5 + 0j, b"pi"), "expected a str, got bytes", "function"),
    (lambda n: n.coordinates_record(np.zeros((2, 3)), 0), "expected a str, got int", "kind"),
    (lambda n: n.vector_coordinates_record(np.zeros(3, complex), np.zeros(3), 7, [3], [[3], [3]]),
     "expected a str, got int", "kind"),
    (lambda n: n.vector_wave_record(None, [], [], [], []), "expected a str, got NoneType", "function"),
    (lambda n: n.tmatrix_metric(np.ones((2, 2), complex), [0, 1], [1, 1], 1), "expected a str, got int", "kind"),
    # sequences (a str has its own text) and tuples
    (lambda n: n.spherical_translation_record(5, ONE, False, False, [1], [[1]] * 3), "expected a sequence, got int",
     "modes"),
    (lambda n: n.bessel_record(np.ones(1), Z1, "j", False, 0, 5, [[1], [1]]), "expected a sequence, got int",
     "shape"),
    (lambda n: n.particle_cluster(5.0, [], [], [1, 1], True), "expected a sequence, got float", "local"),
    (lambda n: n.spherical_translation_record([([1, 0, 1], (1, 0, 0))], ONE, False, False, [1], [[1]] * 3),
     "expected a tuple, got list", "modes"),
    # typed arrays are never converted
    (lambda n: n.sphere(3, 1.0, [0.5], E, O, K), "expected a float64 array, got list", "radii"),
    (lambda n: n.sphere(3, 1.0, np.array([0.5]), [2.25, 1.0], O, K), "expected a complex128 array, got list",
     "epsilon"),
    (lambda n: n.interaction(5, 5), "expected a complex128 array, got int", "local"),
]


@pytest.mark.parametrize("call, message, argument", CASES)
def test_wrong_kind_of_argument(native, call, message, argument):
    with pytest.raises(TypeError) as info:
        call(native)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]
