"""Sizes before contents: an argument whose length is bounded, or fixed by another argument's,
is refused by its length before any item is read (both lengths of a pair before either converts),
given as a broadcast view of 2^31 rows or as a sequence object of 10^8 items, and read no further
than the length its rule read when its len() grows after the first answer (peak memory measured in
a child process, which also guards against a hang); an array that a later argument's conversion
resizes is refused, never read from freed memory, in every entry call and context method; a layer
stack's thickness whose item changes the list ends in an exception."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from checks import raises_exactly

WIDE, LONG, GROWN = 2**31, 10**8, 10**7
LATTICE = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"
EQUAL = "epsilon, mu and kappa must have equal lengths"
STRICT = ("sphere", "cylinder", "mie", "mie_cyl")  # their counted arguments are strict arrays
# Strict arrays counted against another argument: (call, argument).
STRICT_ARRAYS = {("smatrix_tr", "incident"), ("field", "coefficients"), ("plane_field", "vectors"),
                 ("tmatrix_metric", "operator"), ("oriented_chirality", "normal"), ("oriented_chirality", "transverse"),
                 ("plane_permutation", "polarizations"), ("plane_permutation", "vectors")}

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
# (call, argument, one valid item, small valid arguments, the argument's count in them) with `X`
# where the long one goes; the note of a count refused with the call's own text, {n} the long count.
CASES = [
    ("lattice_expansion", "kpar", 0.4, lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, X, [[1.1]], 0),
     1),
    ("lattice_expansion", "a", [1.1], lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, [0.4], X, 0),
     1),
    ("lattice_expansion", "a row", 1.1,
     lambda n: (n.lattice_expansion, SPH1, SPH1, HERE, HERE, KS2, True, [0.4], [X], 0), 1),
    ("cylindrical_lattice_expansion", "kpar", 0.4,
     lambda n: (n.cylindrical_lattice_expansion, CYL0, CYL0, HERE, THERE, KS2, X, [[1.1]], 0), 1),
    ("cylindrical_lattice_expansion", "a", [1.1],
     lambda n: (n.cylindrical_lattice_expansion, CYL0, CYL0, HERE, THERE, KS2, [0.4], X, 0), 1),
    ("lattice_sum_record", "shape", 1, lambda n: (
        n.lattice_sum_record, True, 2, [(2, 1)], np.array([1.5 + 0j]), np.array([[0.4, 0.1]]),
        np.array([[[1.1, 0.0], [0.55, 0.95]]]), np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [], X,
        [[], [], [], [], []]), 1),
    ("bessel_record", "argument_shape", 1,
     lambda n: (n.bessel_record, np.ones(1), np.ones(1) + 0j, "j", False, 0, [1], X), 1),
    ("sphere", "radii", 0.5, lambda n: (n.sphere, 1, 1.2, X, E2, O2, K2), 1),
    ("sphere", "radii (epsilon long)", 1 + 0j, lambda n: (n.sphere, 1, 1.2, np.array([0.5]), X, O2, K2), 2),
    ("cylinder", "radii", 0.5, lambda n: (n.cylinder, np.array([0.4]), 1, 1.0, X, E2, O2, K2), 1),
    ("cylinder", "epsilon", 1 + 0j, lambda n: (n.cylinder, np.array([0.4]), 1, 1.0, np.array([0.5]), X, O2, K2), 2),
    ("mie", "sizes", 0.5, lambda n: (n.mie, 1, X, E2, O2, K2), 1),
    ("mie", "epsilon", 1 + 0j, lambda n: (n.mie, 1, np.array([0.5]), X, O2, K2), 2),
    ("mie_cyl", "radii", 0.5, lambda n: (n.mie_cyl, 0.4, 1, 1.0, X, E2, O2, K2), 1),
    ("mie_cyl", "epsilon", 1 + 0j, lambda n: (n.mie_cyl, 0.4, 1, 1.0, np.array([0.5]), X, O2, K2), 2),
    ("layer_stack", "zs", 1 + 0j, lambda n: (n.layer_stack, [[1, 1], [1.5, 1.5]], X, [[0.1, 0.2]], [], 2, False), 2),
    ("layer_stack", "thickness", 0.1,
     lambda n: (n.layer_stack, [[1, 1], [1.5, 1.5], [1, 1]], [1, 1, 1], [[0.1, 0.2]], X, 2, False), 1),
    ("layer_stack", "ks", [1, 1], lambda n: (n.layer_stack, X, [1, 1], [[0.1, 0.2]], [], 2, False), 2),
    ("smatrix_tr", "modes", (0, 0), lambda n: (
        n.smatrix_tr, S4, np.ones((2, 1), complex), [[1, 1], [1.5, 1.5]], [1, 1], [[0.1, 0.2]], X, 2, True, 0,
        False), 2),
    ("smatrix_tr", "incident", [1 + 0j], lambda n: (
        n.smatrix_tr, S4, X, [[1, 1], [1.5, 1.5]], [1, 1], [[0.1, 0.2]], [(0, 0), (0, 1)], 2, True, 0, False), 2),
    ("smatrix_tr_value", "modes", (0, 0), lambda n: (
        n.smatrix_tr_value, S4, np.ones((2, 1), complex), [[1, 1], [1.5, 1.5]], [1, 1], [[0.1, 0.2]], X, 2, True,
        0), 2),
    ("field", "modes", (0, 1, 0, 0), lambda n: (n.field, X, HERE, np.ones(6, complex), PTS, KS2, True, True), 6),
    ("field", "coefficients", 1 + 0j, lambda n: (n.field, SPH1, HERE, X, PTS, KS2, True, True), 6),
    ("cylindrical_field", "modes", (0, 0.4, 0, 0),
     lambda n: (n.cylindrical_field, X, HERE, np.ones(6, complex), PTS, KS2, True, True), 6),
    ("spherical_channels", "polarizations", 0,
     lambda n: (n.spherical_channels, SPH1, THERE, KS2, Q2, X, 1.3, True, False), 2),
    ("spherical_channels", "q", [0.2, 0.1],
     lambda n: (n.spherical_channels, SPH1, THERE, KS2, X, [0, 1], 1.3, True, False), 2),
    ("cylindrical_channels", "polarizations", 0,
     lambda n: (n.cylindrical_channels, CYL1, THERE, KS2, Q2, X, 1.3, True, False), 2),
    ("cylindrical_channels", "q", [0.2, 0.1],
     lambda n: (n.cylindrical_channels, CYL1, THERE, KS2, X, [0, 1], 1.3, True, False), 2),
    ("plane_expansion", "polarizations", 0, lambda n: (n.plane_expansion, SPH1, THERE, V1, X, True, False), 1),
    ("plane_expansion", "vectors", V1[0], lambda n: (n.plane_expansion, SPH1, THERE, X, [0], True, False), 1),
    ("cylindrical_plane_expansion", "polarizations", 0,
     lambda n: (n.cylindrical_plane_expansion, CYL1, THERE, V1, X, True, False), 1),
    ("cylindrical_plane_expansion", "vectors", V1[0],
     lambda n: (n.cylindrical_plane_expansion, CYL1, THERE, X, [0], True, False), 1),
    ("plane_field", "polarizations", 0, lambda n: (n.plane_field, V1, X, PTS, np.array([1.0 + 0j]), True, False), 1),
    ("plane_field", "vectors", V1[0], lambda n: (n.plane_field, X, [0], PTS, np.array([1.0 + 0j]), True, False), 1),
    ("tmatrix_metric", "polarizations", 0,
     lambda n: (n.tmatrix_metric, np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), X, (1.3, 0.7), "cd"), 2),
    ("tmatrix_metric", "operator", np.array([0.3, 0.1j]), lambda n: (n.tmatrix_metric, X, [0, 1], (1.3, 0.7), "cd"),
     2),
    ("oriented_chirality", "polarizations", 1,
     lambda n: (n.oriented_chirality, np.array([[0.2, 0.1]]), np.array([0.8 + 0j]), X, 2, [0.0, 0.5]), 1),
    ("oriented_chirality", "normal", 0.8 + 0j,
     lambda n: (n.oriented_chirality, np.array([[0.2, 0.1]]), X, [1], 2, [0.0, 0.5]), 1),
    ("oriented_chirality", "transverse", np.array([0.2, 0.1]),
     lambda n: (n.oriented_chirality, X, np.array([0.8 + 0j]), [1], 2, [0.0, 0.5]), 1),
    ("plane_permutation", "polarizations", 0.0, lambda n: (n.plane_permutation, V1, X, 1, True), 1),
    ("plane_permutation", "vectors", V1[0], lambda n: (n.plane_permutation, X, np.zeros(1), 1, True), 1),
]
BOUND = "'{a}' has {n} items: wanted at most 3"
AS_MANY = "'{p}' has {{n}} items, '{o}' {m}: wanted as many"
NOTES = {
    "kpar": BOUND, "a": BOUND, "a row": "an item of 'a' has {n} items: wanted at most 3",
    ("sphere", "radii"): "'radii' has {n} items, 'epsilon' 2: wanted one fewer",
    # (a long epsilon breaks the materials' equal lengths first)
    ("sphere", "radii (epsilon long)"): (EQUAL, "'mu' has 2 items, 'epsilon' {n}: wanted as many"),
    ("cylinder", "radii"): "'radii' has {n} items, 'epsilon' 2: wanted one fewer",
    ("cylinder", "epsilon"): (EQUAL, "'mu' has 2 items, 'epsilon' {n}: wanted as many"),
    ("mie", "sizes"): "'sizes' has {n} items, 'epsilon' 2: wanted one fewer",
    ("mie", "epsilon"): (EQUAL, "'mu' has 2 items, 'epsilon' {n}: wanted as many"),
    ("mie_cyl", "radii"): "'radii' has {n} items, 'epsilon' 2: wanted one fewer",
    ("mie_cyl", "epsilon"): (EQUAL, "'mu' has 2 items, 'epsilon' {n}: wanted as many"),
    ("layer_stack", "zs"): AS_MANY.format(p="zs", o="ks", m=2),
    ("layer_stack", "thickness"): "'thickness' has {n} items, 'ks' 3: wanted 2 fewer",
    ("layer_stack", "ks"): "'zs' has 2 items, 'ks' {n}: wanted as many",
    ("smatrix_tr", "modes"): AS_MANY.format(p="modes", o="incident", m=2),
    ("smatrix_tr", "incident"): "'modes' has 2 items, 'incident' {n}: wanted as many",
    ("smatrix_tr_value", "modes"): AS_MANY.format(p="modes", o="incident", m=2),
    ("field", "modes"): AS_MANY.format(p="modes", o="coefficients", m=6),
    ("field", "coefficients"): "'modes' has 6 items, 'coefficients' {n}: wanted as many",
    ("cylindrical_field", "modes"): AS_MANY.format(p="modes", o="coefficients", m=6),
    ("spherical_channels", "polarizations"): AS_MANY.format(p="polarizations", o="q", m=2),
    ("spherical_channels", "q"): "'polarizations' has 2 items, 'q' {n}: wanted as many",
    ("plane_expansion", "polarizations"): AS_MANY.format(p="polarizations", o="vectors", m=1),
    ("plane_expansion", "vectors"): "'polarizations' has 1 item, 'vectors' {n}: wanted as many",
    ("tmatrix_metric", "polarizations"): AS_MANY.format(p="polarizations", o="operator", m=2),
    ("tmatrix_metric", "operator"): "'polarizations' has 2 items, 'operator' {n}: wanted as many",
    ("oriented_chirality", "polarizations"): AS_MANY.format(p="polarizations", o="transverse", m=1),
    ("oriented_chirality", "normal"): AS_MANY.format(p="normal", o="transverse", m=1),
    ("oriented_chirality", "transverse"): "'normal' has 1 item, 'transverse' {n}: wanted as many",
}
for kind in ("cylindrical_channels", "cylindrical_plane_expansion", "plane_field", "plane_permutation"):
    twin = "spherical_channels" if kind == "cylindrical_channels" else "plane_expansion"
    NOTES.update({(kind, a): NOTES[twin, a] for a in ("polarizations", "q", "vectors") if (twin, a) in NOTES})

CHILD = r"""
import json, sys, time
import numpy as np
import nuvrel_rs._native as native
sys.path.insert(0, {tests!r})
import test_argument_sizes as t


class Long:
    "A sequence of n copies of one item, none made until asked for."
    def __init__(self, n, item):
        self.n, self.item, self.asked = n, item, -1
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        self.asked = max(self.asked, i)
        return self.item


class Growing(Long):
    "A sequence that answers its first len() with `first`, and 10^7 after."
    def __init__(self, first, item):
        super().__init__(t.GROWN, item)
        self.first = first
    def __len__(self):
        first, self.first = self.first, None
        return self.n if first is None else first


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


for index, (name, argument, item, make, fits) in enumerate(t.CASES):
    for form in ("view", "list", "grow"):
        long = (np.broadcast_to(np.asarray(item), (t.WIDE,) + np.shape(item)) if form == "view" else
                Long(t.LONG, item) if form == "list" else Growing(fits, item))
        f, *args = make(native)
        args = [long if a is t.X else [long] if isinstance(a, list) and a and a[0] is t.X else a for a in args]
        reset()
        start, began = peak(), time.perf_counter()
        try:
            f(*args)
            got = "returned"
        except Exception as e:
            got = [type(e).__name__, str(e), getattr(e, "__notes__", None)]
        seconds = time.perf_counter() - began
        print(json.dumps([index, form, got, peak() - start, seconds, getattr(long, "asked", None)]), flush=True)
"""


@pytest.fixture(scope="module")
def long_results(native):
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-P", "-c", CHILD.format(tests=here)], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ))
    out = {}
    for line in r.stdout.splitlines():
        index, form, got, grown, seconds, asked = json.loads(line)
        out[index, form] = (got, grown, seconds, asked)
    assert r.returncode == 0, r.stderr[-3000:]
    return out


IDS = [f"{c[0]}-{c[1]}" for c in CASES]


@pytest.mark.parametrize("index", range(len(CASES)), ids=IDS)
@pytest.mark.parametrize("form", ["view", "list"])
def test_long_arguments_are_refused_by_their_length(long_results, index, form):
    name, argument, _, _, _ = CASES[index]
    got, grown, seconds, _ = long_results[index, form]
    n = WIDE if form == "view" else LONG
    assert got != "returned"
    kind, text, notes = got
    if form == "list" and (name in STRICT or (name, argument) in STRICT_ARRAYS):
        # A strict array's argument is refused as a sequence by its conversion, before any count.
        long = "epsilon" if "epsilon" in argument else argument
        assert (kind, text, notes) == ("TypeError", "'Long' object is not an instance of 'ndarray'",
                                       [f"while processing '{long}'"]), got
        return
    assert kind == "ValueError", got
    if argument in ("shape", "argument_shape"):
        # A shape's axes.
        assert (text, notes) == (f"expected a sequence of at most 64 items (got {n})",
                                 [f"while processing '{argument}'"]), got
    else:
        # The call's own refusal, noted with the count wanted and given.
        note = NOTES.get(argument) or NOTES[name, argument]
        own, note = note if isinstance(note, tuple) else (LATTICE if argument in NOTES else OWN[name], note)
        assert (text, notes) == (own, [note.format(a=argument, n=n)]), got
    assert grown < 100 * 2**20 and seconds < 1, (got, grown, seconds)


@pytest.mark.parametrize("index", range(len(CASES)), ids=IDS)
def test_a_length_is_asked_once(long_results, index):
    # A len() that grows after its first answer: read no further than that answer, at once.
    got, grown, seconds, asked = long_results[index, "grow"]
    fits = CASES[index][4]
    assert asked < fits and grown < 100 * 2**20 and seconds < 1, (got, grown, seconds, asked)


def refused(text, note, call, *args):
    with pytest.raises(ValueError) as info:
        call(*args)
    assert (str(info.value), info.value.__notes__) == (text, [note])


def test_a_count_is_refused_before_contents(native):
    # The length's refusal comes before an item that cannot convert, in this argument, a later one
    # or the earlier one of its pair.
    refused(OWN["layer_stack"], "'zs' has 3 items, 'ks' 2: wanted as many", native.layer_stack,
            [[1, 1], [1.5, 1.5]], [1, 1, "x"], [[0.1, 0.2]], [], 2, False)
    refused(OWN["layer_stack"], "'zs' has 2 items, 'ks' 3: wanted as many", native.layer_stack,
            [[1, 1], [1.5, 1.5], ["x", 1]], [1, 1], [[0.1, 0.2]], [], 2, False)
    refused(OWN["spherical_channels"], "'polarizations' has 3 items, 'q' 2: wanted as many",
            native.spherical_channels, SPH1, THERE, KS2, Q2, [0, 1, "x"], "area", True, False)
    refused(LATTICE, "'a' has 4 items: wanted at most 3", native.lattice_expansion, SPH1, SPH1, HERE,
            HERE, KS2, True, [0.4], [[1.1] * 4, ["x"]] * 2, 0)
    refused(LATTICE, "an item of 'a' has 4 items: wanted at most 3", native.lattice_expansion, SPH1, SPH1, HERE,
            HERE, KS2, True, [0.4], [["x"], [1.1] * 4], 0)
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
    raises_exactly(ValueError, "tangent of a real input must be real",
                   ("thickness", "'thickness' item 1 is 0.2j: wanted a real number"), native.layer_stack,
                   ks, [1, 1, 1, 1], [[0.1, 0.2]], [0.1, 0.2j], 2, False)


# ---- texts ---------------------------------------------------------------------------------------------

class BadLength:
    """A sequence whose len() answers something that is not an int."""

    def __init__(self, answer):
        self.answer = answer

    def __len__(self):
        return self.answer

    def __getitem__(self, i):
        return 1.0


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
    # A len() that fails: Python's own text, with or without a count rule on the argument.
    (lambda n: n.layer_stack([[1, 1], [1.5, 1.5]], BadLength("2"), [[0.1, 0.2]], [], 2, False), TypeError,
     "'str' object cannot be interpreted as an integer", "zs"),
    (lambda n: n.interface_coefficients([[1, 1], [1.5, 1.5]], BadLength(2.0), [0.1, 0.2], 2, False), TypeError,
     "'float' object cannot be interpreted as an integer", "zs"),
    (lambda n: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS2, True, BadLength(-1), [[1.1]], 0), ValueError,
     "__len__() should return >= 0", "kpar"),
]


# The count mistakes of the calls with a count rule: the call's text as it stands, and a note
# naming the arguments, what was wanted and what was given.
KS3 = [[1, 1], [1.5, 1.5], [1, 1]]
COUNT_NOTES = [
    (lambda n: n.layer_stack(KS3, [1, 1, 1], [[0.1, 0.2]], [0.1, 0.2], 2, False), "layer_stack",
     "'thickness' has 2 items, 'ks' 3: wanted 2 fewer"),
    (lambda n: n.layer_stack(KS3, [1, 1], [[0.1, 0.2]], [0.1], 2, False), "layer_stack",
     "'zs' has 2 items, 'ks' 3: wanted as many"),
    (lambda n: n.sphere(1, 1.2, np.array([0.5, 1.0]), E2, O2, K2), "sphere",
     "'radii' has 2 items, 'epsilon' 2: wanted one fewer"),
    (lambda n: n.mie(1, np.array([0.5]), np.ones(3, complex), np.ones(3, complex), np.zeros(3, complex)), "mie",
     "'sizes' has 1 item, 'epsilon' 3: wanted one fewer"),
    (lambda n: n.field(SPH1, HERE, np.ones(5, complex), PTS, KS2, True, True), "field",
     "'modes' has 6 items, 'coefficients' 5: wanted as many"),
    (lambda n: n.spherical_channels(SPH1, THERE, KS2, Q2, [0], 1.3, True, False), "spherical_channels",
     "'polarizations' has 1 item, 'q' 2: wanted as many"),
    (lambda n: n.tmatrix_metric(np.eye(2, dtype=complex), [0, 1, 1], (1.3, 0.7), "cd"), "tmatrix_metric",
     "'polarizations' has 3 items, 'operator' 2: wanted as many"),
    (lambda n: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS2, True, [0.4] * 4, [[1.1]], 0), "lattice",
     "'kpar' has 4 items: wanted at most 3"),
]


@pytest.mark.parametrize("call, name, note", COUNT_NOTES)
def test_count_refusals_note_what_was_wanted(native, call, name, note):
    refused(LATTICE if name == "lattice" else OWN[name], note, call, native)


@pytest.mark.parametrize("call, exc, text, note", TEXTS)
def test_conversion_texts_name_what_was_wanted(native, call, exc, text, note):
    raises_exactly(exc, text, note, call, native)


# ---- every context: an array tangent freed by a later tangent's conversion ----------------------------

SWEEP = r"""
import json, sys
import numpy as np
import nuvrel_rs._native as native
sys.path.insert(0, {tests!r})
import contexts
import test_argument_sizes as t

BIG = 400_000  # so that a read of the freed memory lands in memory handed out again, or unmapped
refill = []


class Refilling(t.Freeing):
    "A Freeing whose freed memory is handed out again, filled with 7 + 7j."

    def free(self):
        n = self.array.size
        super().free()
        self.freed = True
        refill.append(np.full(n, 7 + 7j))


def strided(value):
    # value as a strided view of a large array, and that array
    a = np.asarray(value)
    base = np.zeros(BIG, complex if np.iscomplexobj(a) else float)
    v = base[::BIG // max(a.size, 1)][:a.size]
    v[...] = a.ravel()
    return v.reshape(a.shape), base


def freeing(value, base):
    # value as a number, or a list of numbers whose first one frees base when converted
    if np.ndim(value) == 0:
        f = Refilling(base, np.asarray(value)[()])
        return f, f
    items = np.asarray(value).tolist()
    row = items
    while isinstance(row[0], list):
        row = row[0]
    row[0] = f = Refilling(base, row[0])
    return items, f


def outcome(call, *args):
    try:
        call(*args)
        return "returned"
    except Exception as e:
        return [type(e).__name__, str(e), getattr(e, "__notes__", None)]


def same(a, b):
    a, b = (a if isinstance(a, tuple) else (a,)), (b if isinstance(b, tuple) else (b,))
    return all(np.array_equal(x, y) for x, y in zip(a, b))


for key, make in contexts.CONTEXTS.items():
    ctx, forms = make(native)
    for push, pull, w in forms:
        tangents = contexts.tangents(ctx, push, pull, w)
        names = contexts.parameters(getattr(ctx, push))
        want = getattr(ctx, push)(*tangents)
        for i in range(len(tangents)):
            for j in range(i + 1, len(tangents)):
                if np.size(tangents[i]) == 0 or np.size(tangents[j]) == 0:
                    continue
                refill.clear()
                args = list(tangents)
                args[i], base = strided(tangents[i])
                args[j], f = freeing(tangents[j], base)
                print(json.dumps(["call", key, push, names[i], names[j]]), flush=True)
                try:
                    got = "same" if same(getattr(ctx, push)(*args), want) else "changed"
                except Exception as e:
                    got = [type(e).__name__, str(e), getattr(e, "__notes__", None)]
                print(json.dumps(["done", key, push, names[i], names[j], getattr(f, "freed", False), got]), flush=True)

# Sequences of blocks whose item access frees the coupling's base or an earlier block's.
blocks, t_matrix, coupling = contexts._cluster(native)


class Local:
    def __init__(self, items, base):
        self.items, self.base = list(items), base

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == len(self.items) - 1:
            Refilling(self.base, 0).free()
        return self.items[i]


labels = [(j, l, m, p) for j in range(2) for l, m, p in contexts.SPH_LABELS]
for via in ("coupling", "local"):
    for name, call in [("from_blocks", lambda local, c: native.InteractionFactor.from_blocks(local, c)),
                       ("particle_cluster", lambda local, c: native.particle_cluster(
                           local, labels, contexts.TWO_SITES, (1.2, 1.2), True))]:
        if via == "coupling" and name == "particle_cluster":
            continue
        refill.clear()
        c, base = strided(coupling)
        first, first_base = strided(blocks[0])
        local = Local([first, blocks[1]], base if via == "coupling" else first_base)
        print(json.dumps(["done", name, via, via, "local", True, outcome(call, local, c)]), flush=True)
"""


@pytest.fixture(scope="module")
def freed_results(native):
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-P", "-c", SWEEP.format(tests=here)], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ))
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert r.returncode == 0, (lines[-1:], r.stderr[-3000:])
    return [line[1:] for line in lines if line[0] == "done"]


def test_every_context_refuses_an_array_freed_by_a_later_tangent(freed_results):
    # Each array tangent a strided view of a large array, each later tangent a number (or numbers)
    # whose conversion frees that array: the values as given (read before the freeing), or a
    # ValueError naming the array, never a crash or a value read from freed memory.
    changed = "the array changed while the arguments were converted"
    refused = set()
    for key, method, array, later, freed, got in freed_results:
        if got == "same" or not freed:
            continue
        assert got == ["ValueError", changed, [f"while processing '{array}'"]], (key, method, array, later, got)
        refused.add(key)
    # The families whose arrays a later tangent can free, and the block sequences.
    assert len(refused) >= 30 and {"from_blocks", "particle_cluster"} <= refused, sorted(refused)
