"""Sizes before contents: an argument whose length is bounded, or fixed by another argument's,
is refused by its length before any item is read, given as a broadcast view of 2^31 rows or as a
sequence object of 10^8 items (peak memory measured in a child process, which also guards
against a hang); an array that a later argument's conversion resizes is refused, never read from
freed memory; a layer stack's thickness whose item changes the list ends in an exception."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from checks import raises_exactly

WIDE, LONG = 2**31, 10**8
LATTICE = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"

# (call, argument, one valid item, small valid arguments) with `X` where the long one goes.
X = object()
KS2 = [1.5 + 0.01j, 1.5 + 0.01j]
HERE, THERE = [(0.0, 0.0, 0.0)], [(0.3, -0.2, 0.4)]
SPH1 = [(0, 1, m, p) for m in (-1, 0, 1) for p in (0, 1)]
CYL1 = [(0, 0.4, m, p) for m in (-1, 0, 1) for p in (0, 1)]
CYL0 = CYL1[2:4]
PTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3]])
Q2 = [[0.2, 0.1], [-0.3, 0.4]]
E2, O2, K2 = np.array([4.0, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)
V1 = np.array([[0.3, 0.4, 1.0 + 0j]])
S4 = np.zeros((2, 2, 2, 2), complex)
CASES = [
    ("lattice_expansion", "kpar", 0.4, lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, X, [[1.1]], 0)),
    ("lattice_expansion", "a", [1.1], lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, [0.4], X, 0)),
    ("lattice_expansion", "a row", 1.1,
     lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, [0.4], [X], 0)),
    ("cylindrical_lattice_expansion", "kpar", 0.4,
     lambda n: (n.cylindrical_lattice_expansion, CYL0, CYL0, HERE, THERE, KS2, X, [[1.1]], 0)),
    ("cylindrical_lattice_expansion", "a", [1.1],
     lambda n: (n.cylindrical_lattice_expansion, CYL0, CYL0, HERE, THERE, KS2, [0.4], X, 0)),
    ("lattice_sum_record", "shape", 1, lambda n: (
        n.lattice_sum_record, True, 2, [(2, 1)], np.array([1.5 + 0j]), np.array([[0.4, 0.1]]),
        np.array([[[1.1, 0.0], [0.55, 0.95]]]), np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [], X,
        [[], [], [], [], []])),
    ("bessel_record", "argument_shape", 1,
     lambda n: (n.bessel_record, np.ones(1), np.ones(1) + 0j, "j", False, 0, [1], X)),
    ("sphere", "radii", 0.5, lambda n: (n.sphere, 1, 1.2, X, E2, O2, K2)),
    ("sphere", "radii (epsilon long)", 1 + 0j, lambda n: (n.sphere, 1, 1.2, np.array([0.5]), X, O2, K2)),
    ("cylinder", "radii", 0.5, lambda n: (n.cylinder, np.array([0.4]), 1, 1.0, X, E2, O2, K2)),
    ("mie", "sizes", 0.5, lambda n: (n.mie, 1, X, E2, O2, K2)),
    ("mie_cyl", "radii", 0.5, lambda n: (n.mie_cyl, 0.4, 1, 1.0, X, E2, O2, K2)),
    ("layer_stack", "zs", 1 + 0j, lambda n: (n.layer_stack, [[1, 1], [1.5, 1.5]], X, [[0.1, 0.2]], [], 2, False)),
    ("layer_stack", "thickness", 0.1,
     lambda n: (n.layer_stack, [[1, 1], [1.5, 1.5], [1, 1]], [1, 1, 1], [[0.1, 0.2]], X, 2, False)),
    ("smatrix_tr", "modes", (0, 0), lambda n: (
        n.smatrix_tr, S4, np.ones((2, 1), complex), [[1, 1], [1.5, 1.5]], [1, 1], [[0.1, 0.2]], X, 2, True, 0,
        False)),
    ("smatrix_tr_value", "modes", (0, 0), lambda n: (
        n.smatrix_tr_value, S4, np.ones((2, 1), complex), [[1, 1], [1.5, 1.5]], [1, 1], [[0.1, 0.2]], X, 2, True,
        0)),
    ("field", "modes", (0, 1, 0, 0), lambda n: (n.field, X, HERE, np.ones(6, complex), PTS, KS2, True, True)),
    ("cylindrical_field", "modes", (0, 0.4, 0, 0),
     lambda n: (n.cylindrical_field, X, HERE, np.ones(6, complex), PTS, KS2, True, True)),
    ("spherical_channels", "polarizations", 0,
     lambda n: (n.spherical_channels, SPH1, THERE, KS2, Q2, X, 1.3, True, False)),
    ("cylindrical_channels", "polarizations", 0,
     lambda n: (n.cylindrical_channels, CYL1, THERE, KS2, Q2, X, 1.3, True, False)),
    ("plane_expansion", "polarizations", 0, lambda n: (n.plane_expansion, SPH1, THERE, V1, X, True, False)),
    ("cylindrical_plane_expansion", "polarizations", 0,
     lambda n: (n.cylindrical_plane_expansion, CYL1, THERE, V1, X, True, False)),
    ("plane_field", "polarizations", 0, lambda n: (n.plane_field, V1, X, PTS, np.array([1.0 + 0j]), True, False)),
    ("tmatrix_metric", "polarizations", 0,
     lambda n: (n.tmatrix_metric, np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), X, (1.3, 0.7), "cd")),
    ("oriented_chirality", "polarizations", 1,
     lambda n: (n.oriented_chirality, np.array([[0.2, 0.1]]), np.array([0.8 + 0j]), X, 2, [0.0, 0.5])),
    ("oriented_chirality", "normal", 0.8 + 0j,
     lambda n: (n.oriented_chirality, np.array([[0.2, 0.1]]), X, [1], 2, [0.0, 0.5])),
    ("plane_permutation", "polarizations", 0.0, lambda n: (n.plane_permutation, V1, X, 1, True)),
]

CHILD = r"""
import json, sys
import numpy as np
import nuvrel_rs._native as native
sys.path.insert(0, {tests!r})
import test_argument_sizes as t


class Long:
    "A sequence of n copies of one item, none made until asked for."
    def __init__(self, n, item):
        self.n, self.item = n, item
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return self.item


def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))


def reset():
    # The peak from here on (Linux: 5 resets it to the present size).
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


for index, (name, argument, item, make) in enumerate(t.CASES):
    for form in ("view", "list"):
        long = np.broadcast_to(np.asarray(item), (t.WIDE,) + np.shape(item)) if form == "view" else Long(t.LONG, item)
        f, *args = make(native)
        args = [long if a is t.X else [long] if isinstance(a, list) and a and a[0] is t.X else a for a in args]
        reset()
        start = peak()
        try:
            f(*args)
            got = "returned"
        except Exception as e:
            got = [type(e).__name__, str(e), getattr(e, "__notes__", None)]
        print(json.dumps([index, form, got, peak() - start]), flush=True)
"""


@pytest.fixture(scope="module")
def long_results(native):
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-P", "-c", CHILD.format(tests=here)], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ))
    out = {}
    for line in r.stdout.splitlines():
        index, form, got, grown = json.loads(line)
        out[index, form] = (got, grown)
    assert r.returncode == 0, r.stderr[-3000:]
    return out


@pytest.mark.parametrize("index", range(len(CASES)), ids=[f"{c[0]}-{c[1]}" for c in CASES])
@pytest.mark.parametrize("form", ["view", "list"])
def test_long_arguments_are_refused_by_their_length(long_results, index, form):
    name, argument, _, _ = CASES[index]
    got, grown = long_results[index, form]
    n = WIDE if form == "view" else LONG
    assert got != "returned"
    kind, text, notes = got
    assert kind == "ValueError", got
    if argument in ("kpar", "a", "a row", "shape", "argument_shape"):
        # A bound: the lattice's own text, or a shape's axes.
        assert (text, notes) in ((LATTICE, None), (f"expected a sequence of at most 64 items (got {n})",
                                                   [f"while processing '{argument}'"])), got
    else:
        # A count fixed by another argument: the call's own refusal of the mismatch.
        assert (text, notes) == (OWN[name], None), got
    assert grown < 100 * 2**20, (got, grown)


def test_a_count_is_refused_before_contents(native):
    # The length's refusal comes before an item that cannot convert, in this argument or a later one.
    raises_exactly(ValueError, OWN["layer_stack"], None, native.layer_stack,
                   [[1, 1], [1.5, 1.5]], [1, 1, "x"], [[0.1, 0.2]], [], 2, False)
    raises_exactly(ValueError, OWN["spherical_channels"], None, native.spherical_channels,
                   SPH1, THERE, KS2, Q2, [0, 1, "x"], "area", True, False)
    raises_exactly(ValueError, LATTICE, None, native.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True,
                   [0.4], [[1.1] * 4, ["x"]] * 2, 0)
    # A count that fits goes on to the contents.
    raises_exactly(TypeError, "must be real number, not str", "zs", native.layer_stack,
                   [[1, 1], [1.5, 1.5]], [1, "x"], [[0.1, 0.2]], [], 2, False)


MATERIALS = "require one more material than radii"
OWN = {
    "sphere": MATERIALS, "cylinder": MATERIALS, "mie": MATERIALS, "mie_cyl": MATERIALS,
    "layer_stack": "layers require at least two media, matching impedances, nonempty transverse channels and "
                   "nonnegative interior thicknesses",
    "smatrix_tr": "require matching finite square S blocks, illumination columns, port media and valid plane modes",
    "field": "require one finite field coefficient per mode",
    "spherical_channels": "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and "
                          "positive unit-cell measure",
    "plane_expansion": "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels "
                       "must be real",
    "plane_field": "require nonempty plane modes, finite points, matching finite amplitudes and polarizations",
    "tmatrix_metric": "require a finite square helicity matrix, matching polarizations and positive real wavenumbers",
    "oriented_chirality": "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2",
    "plane_permutation": "require matching nonempty vectors and polarizations",
}
OWN.update(smatrix_tr_value=OWN["smatrix_tr"], cylindrical_field=OWN["field"],
           cylindrical_channels=OWN["spherical_channels"], cylindrical_plane_expansion=OWN["plane_expansion"])


# ---- arrays resized by a later argument's conversion ------------------------------------------------

class Freeing:
    """A number whose conversion resizes an array to nothing, freeing its memory."""

    def __init__(self, array, value):
        self.array, self.value = array, value

    def free(self):
        self.array.resize(0, refcheck=False)

    def __float__(self):
        self.free()
        return float(self.value)

    def __complex__(self):
        self.free()
        return complex(self.value)

    def __index__(self):
        self.free()
        return int(self.value)


def field_call(n, c, cylindrical=False):
    modes, f = (CYL1, n.cylindrical_field) if cylindrical else (SPH1, n.field)
    return f(modes, HERE, c, PTS, [Freeing(c, 1.5), 1.5], True, True)


# (call given the array the conversion frees, the argument named, a fresh copy of that array)
FREED = [
    (field_call, "coefficients", lambda: np.linspace(-1, 1, 6) + 0j),
    (lambda n, c: field_call(n, c, True), "coefficients", lambda: np.linspace(-1, 1, 6) + 0j),
    (lambda n, c: n.smatrix_tr(c, np.ones((2, 1), complex), [[1, 1], [1.5, Freeing(c, 1.5)]], [1, 1], [[0.1, 0.2]],
                               [(0, 0), (0, 1)], 2, True, 0, False), "matrices",
     lambda: np.zeros((2, 2, 2, 2), complex)),
    (lambda n, c: n.plane_field(c, [Freeing(c, 0)], PTS, np.array([1.0 + 0j]), True, False), "vectors",
     lambda: V1.copy()),
    (lambda n, c: n.tmatrix_metric(c, [0, Freeing(c, 1)], (1.3, 0.7), "cd"), "operator",
     lambda: np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]])),
    (lambda n, c: n.tmatrix_metric(c, [0, 1], (1.3, Freeing(c, 0.7)), "cd"), "operator",
     lambda: np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]])),
    (lambda n, c: n.chirality_density(c, np.array([0.8 + 0j]), [0.0, Freeing(c, 0.5)]), "ks",
     lambda: np.array([1.2 + 0j])),
    (lambda n, c: n.oriented_chirality(c, np.array([0.8 + 0j]), [Freeing(c, 1)], 2, [0.0, 0.5]), "transverse",
     lambda: np.array([[0.2, 0.1]])),
    (lambda n, c: n.bessel_record(np.ones(3), c, "j", False, 0, [3], [Freeing(c, 3)]), "arguments",
     lambda: np.array([0.5, 1.0, 2.0]) + 0j),
    (lambda n, c: n.lattice_sum_record(
        True, 2, [(2, 1)], c, np.array([[0.4, 0.1]]), np.array([[[1.1, 0.0], [0.55, 0.95]]]),
        np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [], [Freeing(c, 1)], [[], [], [], [], []]), "k",
     lambda: np.array([1.5 + 0j])),
    (lambda n, c: n.ebcm_qmat(c, [(1, 0, 0)], [(1, 0, 0)], np.ones((2, 2), complex), [Freeing(c, 1), 2], True, True),
     "samples", lambda: np.ones((1, 4))),
]


@pytest.mark.parametrize("call, name, fresh", FREED, ids=[f"{i}-{c[1]}" for i, c in enumerate(FREED)])
def test_an_array_freed_by_a_later_conversion_is_refused(native, call, name, fresh):
    raises_exactly(ValueError, "the array changed while the arguments were converted", name, call, native, fresh())


def test_an_array_left_alone_gives_its_values(native):
    # The same calls where the conversion frees another array: the values as passed.
    spare = np.ones(4)
    c = np.linspace(-1, 1, 6) + 0j
    got = native.field(SPH1, HERE, c, PTS, [Freeing(spare, 1.5), 1.5], True, True)[0]
    assert np.array_equal(got, native.field(SPH1, HERE, c, PTS, [1.5, 1.5], True, True)[0])
    # A view whose base is resized is refused too: the view's own pointer has not moved.
    base = np.linspace(-1, 1, 12) + 0j
    raises_exactly(ValueError, "the array changed while the arguments were converted", "coefficients",
                   native.field, SPH1, HERE, base[::2], PTS, [Freeing(base, 1.5), 1.5], True, True)


# ---- a thickness list changed by its item ------------------------------------------------------------

class Shortening:
    """A number whose conversion empties the list it is in."""

    def __init__(self, items, value):
        self.items, self.value = items, value

    def __float__(self):
        del self.items[:]
        return float(self.value)

    __complex__ = lambda self: complex(self.__float__())  # noqa: E731


def test_a_thickness_list_emptied_by_its_item_raises(native):
    thickness = [0.1, 0.2]
    thickness[0] = Shortening(thickness, 0.1)
    ks = [[1, 1], [1.5, 1.5], [1.2, 1.2], [1, 1]]
    raises_exactly(IndexError, "list index out of range", "thickness", native.layer_stack,
                   ks, [1, 1, 1, 1], [[0.1, 0.2]], thickness, 2, False)
    # A plain list and its array give the same stack.
    a = native.layer_stack(ks, [1, 1, 1, 1], [[0.1, 0.2]], [0.1, 0.2], 2, False)[0]
    b = native.layer_stack(ks, [1, 1, 1, 1], [[0.1, 0.2]], np.array([0.1, 0.2]), 2, False)[0]
    assert np.array_equal(a, b)
    raises_exactly(ValueError, "tangent of a real input must be real", "thickness", native.layer_stack,
                   ks, [1, 1, 1, 1], [[0.1, 0.2]], [0.1, 0.2j], 2, False)


# ---- texts ---------------------------------------------------------------------------------------------

TEXTS = [
    (lambda n: n.sphere(1, 1.2, np.array([0.5], np.float32), E2, O2, K2), TypeError,
     "expected a float64 array of rank 1, got float32 of rank 1", "radii"),
    (lambda n: n.sphere(1, 1.2, np.array([[0.5]]), E2, O2, K2), TypeError,
     "expected a float64 array of rank 1, got float64 of rank 2", "radii"),
    (lambda n: n.layer_stack(np.array([1, 1.5]) + 0j, [1, 1], [[0.1, 0.2]], [], 2, False), TypeError,
     "expected an array of shape (M, 2), got an array of shape (2,)", "ks"),
    (lambda n: n.layer_stack([[1, 1], [1.5, 1.5]], [1, 1], np.array([0.1, 0.2]), [], 2, False), TypeError,
     "expected an array of shape (M, 2), got an array of shape (2,)", "q"),
    (lambda n: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS2, True, [0.4], np.array([1.1]), 0), TypeError,
     "expected an array of shape (M, N), got an array of shape (1,)", "a"),
    (lambda n: n.interface_coefficients([[1, 1], [1.5, 1.5]], b"ab", [0.1, 0.2], 2, False), TypeError,
     "Can't extract `bytes` to `Vec`", "zs"),
    (lambda n: n.interface_coefficients([[1, 1], [1.5, 1.5]], bytearray(b"ab"), [0.1, 0.2], 2, False), TypeError,
     "Can't extract `bytearray` to `Vec`", "zs"),
    (lambda n: n.bessel_record(np.ones(1), np.ones(1) + 0j, "j", False, 0, [1], [1] * 65), ValueError,
     "expected a sequence of at most 64 items (got 65)", "argument_shape"),
]


@pytest.mark.parametrize("call, exc, text, note", TEXTS)
def test_conversion_texts_name_what_was_wanted(native, call, exc, text, note):
    raises_exactly(exc, text, note, call, native)
