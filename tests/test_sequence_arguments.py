"""Sequence arguments read by the binding: lists that an item's own conversion changes while they are
read, and sequences too long for the machine.

An item whose __float__, __complex__ or __index__ clears the list being read (a list or a list
subclass), a row of it or its mode list ends the call in the IndexError of the list's own item
access, never a crash; where the list was read to its end first, or the special method is never
called, the call gives what it gives with the plain number in that place. A sequence is measured
before any item is read: 2^31 + 1 items (a broadcast view, whose items take no memory until asked
for) are refused at once with the bytes of their copy, or with the length text where the length is
fixed, as are 10^8 items of a fixed-length argument, and so is a rotation between 30,000 repeated
modes (9e8 coupled pairs). Every call runs in a child process, so that a crash ends the child and
names its case.

The readers are found from the binder itself: each argument of each call below is replaced by an
object whose length and items refuse to be asked for, and the arguments that ask are the readers.
"""
import copy
import inspect
import json
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import test_argument_sizes as sizes

HERE = os.path.dirname(os.path.abspath(__file__))
WIDE, LONG = 2**31 + 1, 10**8

SPH = [(0, 1, m, p) for m in (-1, 0, 1) for p in (0, 1)]
SPH2 = SPH + [(1, 1, 0, 0), (1, 1, 0, 1)]
CYL = [(0, 0.4, m, p) for m in (-1, 0, 1) for p in (0, 1)]
CYL2 = CYL + [(1, 0.4, 0, 0), (1, 0.4, 0, 1)]
SITES, OTHER_SITES = [[0.0, 0.0, 0.0], [0.3, -0.2, 0.4]], [[0.3, -0.2, 0.4], [0.1, 0.2, 0.9]]
KS, Q2 = [1.5 + 0.01j, 1.5 + 0.01j], [[0.2, 0.1], [-0.3, 0.4]]
PTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3]])
LABELS = [(1, -1, 0), (2, 1, 1)]
PAIRS = [((1, 0, 1), (1, 0, 0)), ((2, 1, 0), (1, 1, 0))]
ARGS = [np.array([1.5, 1.7 + 0.1j]), np.array([0.4, 0.5 + 0j]), np.array([0.3, -0.2 + 0j]), np.array([0.1, 0.2 + 0j])]
VECTORS = [[0.3, 0.4, 1.0 + 0j], [0.1, -0.2, 1.2 + 0.01j]]
BLOCKS = [np.eye(6, dtype=complex) * 0.1 + 0.01j, np.eye(6, dtype=complex) * 0.2]
BLOCK_TANGENTS = [(np.eye(6) * 0.5).tolist(), (np.eye(6) * 0.25 + 0j).tolist()]
SITED = [(j, 1, m, p) for j in range(2) for m in (-1, 0, 1) for p in (0, 1)]
NODES, WEIGHTS = np.polynomial.legendre.leggauss(8)
SAMPLES = np.stack([np.arccos(NODES), 2 * np.pi * WEIGHTS / np.sqrt(1 - NODES**2), np.full(8, 0.4), np.zeros(8)], 1)
LATTICE_SUM = (np.array([1.5 + 0j]), np.array([[0.4, 0.1]]), np.array([[[1.1, 0.0], [0.55, 0.95]]]),
               np.array([[0.2, 0.1, 0.0]]), np.array([0j]), 0, [], [2], [[], [2], [2, 2], [3], []])


def smatrix(n):
    rng = np.random.default_rng(1)
    m = 0.2 * (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n)))
    return m + np.eye(2)[:, :, None, None] * np.eye(n)


def call(name, *args):
    return name, lambda n: (getattr(n, name), list(args))


def both(name, *args):
    """The record function and its context twin."""
    return [call(name + "_record", *args), call(name + "_context", *args)]


def method(name, make, *args):
    return name, lambda n: (getattr(make(n), name.split(".")[1]), list(args))


TR = (smatrix(2), np.linspace(0.2, 1.0, 4).reshape(2, 2) + 0.1j, [[1.0, 1.0], [1.2, 1.2]], [1.0, 0.9],
      [[0.1, 0.2], [0.0, 0.3]], [(0, 0), (0, 1)], 2, True, 0)

# One call of every function and method that reads a sequence, each sequence a list (or a tuple
# where the argument must be one) of at least two items where it may have them.
CALLS = [
    call("layer_stack", [[1, 1], [1.3 + 0.01j, 1.4], [1.1, 1.1]], [1, 0.8, 1], [[0.2, 0.1], [0.0, 0.3]], [0.4], 2,
         False),
    call("interface_coefficients", [[1.0, 1.1], [1.3, 1.4]], [1.0, 0.8], [0.2, 0.1], 2, False),
    call("fresnel", [[1.0, 1.1], [1.3, 1.4]], [[0.9, 1.0], [1.2, 1.3]], [1.0, 0.8]),
    call("propagation_matrix", [[0.2, 0.1, 0.9 + 0.01j], [0.1, 0.3, 1.1]], [0.0, 0.1, 0.5]),
    call("smatrix_tr", *TR, False),
    call("smatrix_tr_value", *TR),
    call("particle_cluster", BLOCKS, SITED, SITES, [1.2, 1.2], True),
    call("cylindrical_particle_cluster", BLOCKS, [(j, 0.4, m, p) for j, _, m, p in SITED], SITES, [1.2, 1.2], True),
    call("field", SPH2, SITES, np.linspace(-1, 1, 8) + 0j, PTS, KS, True, False),
    call("field_operator", SPH2, SITES, PTS, KS, True, False),
    call("cylindrical_field", CYL2, SITES, np.linspace(-1, 1, 8) + 0j, PTS, KS, True, False),
    call("cylindrical_field_operator", CYL2, SITES, PTS, KS, True, False),
    call("expansion", SPH2, SPH2, SITES, OTHER_SITES, KS, True, False),
    call("cylindrical_expansion", CYL2, CYL2, SITES, OTHER_SITES, KS, True),
    call("cw_to_sw", SPH2, CYL2, SITES, OTHER_SITES, KS, True),
    call("periodic_to_cw", CYL2, SPH2, SITES, OTHER_SITES, KS, 2.0, True),
    call("lattice_expansion", SPH, SPH, [[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.4]], KS, True, [0.4], [[1.1]], 0),
    call("cylindrical_lattice_expansion", CYL[2:4], CYL[2:4], [[0.0, 0.0, 0.0]], [[0.3, -0.2, 0.4]], KS, [0.4],
         [[1.1]], 0),
    call("lattice_expansion_from_table", SPH, SPH, [[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]], True,
         np.full((1, 1, 2, 9), 0.1 + 0.05j)),
    call("spherical_channels", SPH2, SITES, KS, Q2, [0, 1], 1.3, True, False),
    call("cylindrical_channels", CYL2, SITES, KS, Q2, [0, 1], 1.3, True, False),
    call("rotation", SPH2, SPH2, SITES, SITES, [0.3, 0.4, -0.5]),
    call("cylindrical_rotation", CYL2, CYL2, SITES, SITES, [0.3, 0.0, -0.5]),
    *both("spherical_translation", PAIRS, ARGS[:3], False, False, [2], [[2]] * 3),
    *both("cylindrical_translation", [0, 1], ARGS, False, [2], [[2]] * 4),
    call("cartesian_translation_jet", (1, 0, 0), (1, 0, 0), 1.0, [0.3, -0.2, 0.4], True, False),
    call("cylindrical_cartesian_translation_jet", (0.4, 0, 0), (0.4, 1, 0), 1.5 + 0j, [0.3, -0.2, 0.4], True),
    call("spherical_wave_jet", (1, 0, 1), 1.0, [0.3, -0.2, 0.4], True, False),
    call("plane_expansion", SPH2, SITES, VECTORS, [0, 1], True, False),
    call("cylindrical_plane_expansion", CYL2, SITES, [[0.3, 0.4, 0.4], [0.1, -0.2, 0.4]], [0, 1], True, False),
    call("plane_field", np.array(VECTORS), [0, 1], PTS, np.array([1.0, 0.5j]), True, False),
    call("plane_polarization", [0.3, 0.4, 1.0], 0, True),
    call("chirality_density", np.array([1.2 + 0j]), np.array([0.8 + 0j]), [0.0, 0.5]),
    call("oriented_chirality", np.array([[0.2, 0.1], [0.1, 0.3]]), np.array([0.8 + 0j, 0.9]), [1, 0], 2, [0.0, 0.5]),
    call("tmatrix_metric", np.array([[0.3, 0.1j], [0.05, 0.2 + 0.1j]]), [0, 1], [1.3, 0.7], "cd"),
    *both("bessel", np.array([1.5]), np.linspace(1, 2, 4) + 0.5j, "j", False, 0, [4], [4]),
    *both("angular", np.array([2.0]), np.array([1.0]), np.linspace(0.1, 0.4, 4) + 0j, "pi", [4], [4]),
    *both("incgamma", np.array([2.0]), np.linspace(1, 2, 4) + 0j, [4], [4]),
    *both("intkambe", np.zeros(3, np.int32), np.full(3, 1.0 + 0j), np.full(3, 0.9 + 0j), [3], [[3], [3]]),
    *both("lattice_sum", True, 2, [(2, 1), (3, 0)], *LATTICE_SUM),
    *both("vector_wave", "vsw_M", LABELS, ARGS[:3], [2], [[2]] * 3),
    *both("wignerd", LABELS, *ARGS[1:], [2], [[2]] * 3),
    call("wignerd_record_scalar", (2, 1, -1), [0.3, 0.4, -0.5]),
    *both("vector_coordinates", np.ravel(PTS + 0.5j), np.ravel(PTS), "car2sph", [2, 3], [[2, 3], [2, 3]]),
    call("ebcm_qmat", SAMPLES, LABELS, LABELS, np.array([[2.0, 2.0], [1.0, 1.0]], complex), [1.0, 2.0], True, True),
    method("InteractionFactor.from_blocks", lambda n: n.InteractionFactor, BLOCKS, np.full((12, 12), 0.01 + 0j)),
    method("IlluminateContext.pushforward_blocks",
           lambda n: n.InteractionFactor.from_blocks(BLOCKS, np.full((12, 12), 0.01 + 0j)).record(
               np.ones((12, 1), complex))[1],
           BLOCK_TANGENTS, np.zeros((12, 12), complex), np.zeros((12, 1), complex)),
    method("ParticleClusterContext.pushforward",
           lambda n: n.particle_cluster(BLOCKS, SITED, SITES, [1.2, 1.2], True)[1],
           BLOCK_TANGENTS, np.zeros((2, 3)), [0.0, 0.0]),
]
NAMES = [name for name, _ in CALLS]
# Calls whose sequence items are arrays that NumPy converts: a row that changes while NumPy reads it
# ends in NumPy's own exception.
NUMPY_ITEMS = {"IlluminateContext.pushforward_blocks", "ParticleClusterContext.pushforward"}

# Functions whose parameters of a reader's name take NumPy arrays or numbers, not sequences.
ARRAYS_ONLY = {"cylinder", "dsumcw1d_scalar", "dsumcw1d_shift_scalar", "dsumcw2d_scalar", "interaction",
               "plane_permutation", "plane_phases", "sphere_cluster", "sphere_cluster_factor", "cw_rotate_scalar",
               "cw_translate_scalar", "pw_permute_xyz_scalar"}


# ---- the readers, from the binder -------------------------------------------------------------------

class Seen(Exception):
    pass


class Probe:
    """A sequence whose length and items refuse to be asked for."""

    def __len__(self):
        raise Seen

    def __getitem__(self, index):
        raise Seen


def readers(f, args):
    """The positions of the arguments that f reads as sequences."""
    out = []
    for k in range(len(args)):
        try:
            f(*args[:k], Probe(), *args[k + 1:])
        except Seen:
            out.append(k)
        except Exception:
            pass
    return out


def parameter_names(f):
    return [p for p in inspect.signature(f).parameters if p != "self"]


# ---- items that change their list ---------------------------------------------------------------------

class Via:
    """A number read through one special method, which first runs `change`."""

    def __init__(self, value, change):
        self.value, self.change, self.called = value, change, False

    def run(self):
        self.called = True
        self.change()


class ViaFloat(Via):
    def __float__(self):
        self.run()
        return float(self.value)


class ViaComplex(Via):
    def __complex__(self):
        self.run()
        return complex(self.value)


class ViaIndex(Via):
    def __index__(self):
        self.run()
        return int(self.value)


def vias(leaf):
    """(name, class, the plain number it gives) for the special methods that can give the leaf."""
    out = [("__complex__", ViaComplex, complex)]
    if not isinstance(leaf, complex):
        out.append(("__float__", ViaFloat, float))
    if isinstance(leaf, int):
        out.append(("__index__", ViaIndex, int))
    return out


def first_number(value):
    """The index path to the first number nested in lists and tuples, or None."""
    path = []
    while isinstance(value, (list, tuple)) and value:
        path.append(0)
        value = value[0]
    number = isinstance(value, (int, float, complex)) and not isinstance(value, bool)
    return path if path and number else None


def at(value, path):
    for i in path:
        value = value[i]
    return value


def replaced(value, path, leaf):
    """The nested lists and tuples of value, new along path, with leaf at its end."""
    if not path:
        return leaf
    items = list(value)
    items[path[0]] = replaced(value[path[0]], path[1:], leaf)
    return tuple(items) if isinstance(value, tuple) else items


def summary(x):
    """What a result holds, comparable: arrays by their bytes, contexts by their saved state."""
    if isinstance(x, np.ndarray):
        return ["array", x.dtype.str, list(x.shape), x.tobytes().hex()]
    if isinstance(x, (tuple, list)):
        return [summary(v) for v in x]
    if hasattr(x, "_state"):
        return ["state", x._state().tobytes().hex()]
    if isinstance(x, (int, float, complex, str, type(None))):
        return repr(x)
    return type(x).__name__


def outcome(f, args):
    try:
        return ["value", summary(f(*args))]
    except Exception as e:
        return [type(e).__name__, None]


class Sublist(list):
    """A list read as any sequence but a list or a tuple is: by its length and item access."""


def mutation_cases(native):
    """(call name, argument name, container depth, special method, argument type) of every mutation:
    each list on the path to a reader's first number cleared by that number's conversion, the
    argument a list and, for the whole argument, a list subclass."""
    cases = []
    for name, make in CALLS:
        f, args = make(native)
        names = parameter_names(f)
        for k in readers(f, args):
            path = first_number(args[k])
            if path is None:
                continue
            for depth in range(len(path)):
                if isinstance(at(args[k], path[:depth]), list):
                    kinds = ("list", "Sublist") if depth == 0 else ("list",)
                    cases += [(name, names[k], depth, via, t) for via, _, _ in vias(at(args[k], path)) for t in kinds]
    return cases


def run_mutation(native, case):
    name, argument, depth, via, container = case
    f, args = dict(CALLS)[name](native)
    k = parameter_names(f).index(argument)
    path = first_number(args[k])
    leaf = at(args[k], path)
    _, kind, plain = dict((v[0], v) for v in vias(leaf))[via]
    changed = copy.copy(args)
    holder = {}
    item = kind(leaf, lambda: at(holder["value"], path[:depth]).clear())
    changed[k] = holder["value"] = replaced(args[k], path, item)
    if container == "Sublist":
        changed[k] = holder["value"] = Sublist(changed[k])
    got = outcome(f, changed)
    expected = copy.copy(args)
    expected[k] = replaced(args[k], path, plain(leaf))
    return {"called": item.called, "got": got[0], "same": got == outcome(f, expected)}


# ---- sequences too long for the machine ------------------------------------------------------------

def broadcast(first, n):
    """n copies of `first` as a broadcast view."""
    a = np.asarray(first)
    return np.broadcast_to(a, (n,) + a.shape)


# The copy's bytes, or the length (block tangents: one per recorded block; a shape's axes and a
# lattice's rows are bounded).
REFUSALS = (r"MemoryError: cannot allocate \d+ bytes", r"ValueError: expected a sequence of length \d+ \(got {}\)",
            r"ValueError: require one tangent per recorded local block",
            r"ValueError: expected a sequence of at most 64 items \(got {}\)",
            r"ValueError: lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector",
            # a count fixed by another argument: the call's own refusal of the mismatch
            *sorted("ValueError: " + re.escape(text) for text in set(sizes.OWN.values())))


def wide_cases(native):
    """(call name, argument name, where, count): each reader whole, and its first row where that is a
    list of numbers, as a broadcast view of 2^31 + 1 items; then 30,000 repeated rotation modes."""
    cases = []
    for name, make in CALLS:
        f, args = make(native)
        names = parameter_names(f)
        for k in readers(f, args):
            value = args[k]
            cases.append((name, names[k], "whole", WIDE))
            row = value[0] if isinstance(value, list) and value else None
            if isinstance(row, list) and row and first_number(row) == [0]:
                cases.append((name, names[k], "row", WIDE))
    return cases + [("rotation", "destination", "repeated", 30000),
                    ("cylindrical_rotation", "destination", "repeated", 30000)]


def widened(args, k, where, n):
    value, changed = args[k], copy.copy(args)
    if where == "whole":
        changed[k] = broadcast(value[0] if len(value) else 0, n)
    elif where == "row":
        changed[k] = [broadcast(value[0][0], n)] + list(value[1:])
    else:
        changed[k] = changed[k + 1] = value[:1] * n
    return changed


def timed(f, args):
    start = time.perf_counter()
    try:
        f(*args)
        got = "returned"
    except Exception as e:
        got = f"{type(e).__name__}: {e}"
    return {"got": got, "seconds": time.perf_counter() - start}


def run_wide(native, case):
    """The case timed, and where its length is fixed, the same with 10^8 items."""
    name, argument, where, n = case
    f, args = dict(CALLS)[name](native)
    k = parameter_names(f).index(argument)
    out = timed(f, widened(args, k, where, n))
    if out["got"].startswith("ValueError: expected a sequence of length"):
        out["fixed"] = timed(f, widened(args, k, where, LONG))
    return out


# ---- the child processes ----------------------------------------------------------------------------

# Bytes of address space for the wide cases: a child imports NumPy and the module in about 0.45 GB.
ADDRESS_SPACE = 2 << 30
TASKS = {"mutations": (mutation_cases, run_mutation), "wide": (wide_cases, run_wide)}
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def child(task, start):
    """Runs the cases of task from index start, one JSON line each, written as it ends."""
    import nuvrel_rs._native as native
    if task == "wide":
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    cases, run = TASKS[task]
    for case in cases(native)[start:]:
        print(json.dumps(run(native, case)), flush=True)


@pytest.fixture(scope="module")
def results(native):
    """The results of each task's cases by case, a child restarted past any case that ends it
    (that case then reads {"crashed": exit status})."""
    # Few threads and malloc arenas, so that the address space left does not depend on the machine.
    env = dict(os.environ, MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1", NUVREL_RS_NUM_THREADS="2")
    out = {}
    for task, (cases, _) in TASKS.items():
        if task == "wide" and SANITIZED:
            continue
        todo, got = cases(native), []
        while len(got) < len(todo):
            code = f"import sys; sys.path.insert(0, {HERE!r}); import test_sequence_arguments as t; " \
                   f"t.child({task!r}, {len(got)})"
            r = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                               timeout=600)
            got += [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
            if r.returncode != 0 and len(got) < len(todo):
                got.append({"crashed": r.returncode, "stderr": r.stderr[-2000:]})
        out[task] = dict(zip(todo, got))
    return out


# ---- the tests ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_lists_changed_while_read_end_in_an_exception(results, name):
    mine = {case: r for case, r in results["mutations"].items() if case[0] == name}
    for (_, argument, depth, via, container), r in mine.items():
        assert "crashed" not in r, (argument, depth, via, container, r)
        # A list emptied before all its items were read; NumPy reads the rows of an array item itself.
        shortened = r["called"] and (r["got"] == "IndexError" or (name in NUMPY_ITEMS and depth > 0))
        assert r["same"] or (shortened and r["got"] != "value"), (argument, depth, via, container, r)
    # Each reader with a number in it was changed by a conversion at least once.
    assert {case[1] for case, r in mine.items() if r["called"]} == {case[1] for case in mine}


def test_mutations_reach_every_special_method(results):
    called = {case[3] for case, r in results["mutations"].items() if r["called"]}
    assert called == {"__float__", "__complex__", "__index__"}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator ends the process on a refused request")
@pytest.mark.parametrize("name", NAMES)
def test_wide_sequences_are_refused_at_once(results, name):
    mine = {case: r for case, r in results["wide"].items() if case[0] == name}
    assert mine
    for case, r in mine.items():
        assert "crashed" not in r, (case, r)
        for got, n in [(r, case[3])] + ([(r["fixed"], LONG)] if "fixed" in r else []):
            assert any(re.fullmatch(p.format(n), got["got"]) for p in REFUSALS), (case, got)
            # A safety bound, not a benchmark: each is refused before anything is read.
            assert got["seconds"] < 5, (case, got)
    # 30,000 repeated modes couple 9e8 pairs: refused by their bytes, before the pairs are built.
    assert all(r["got"].startswith("MemoryError") for case, r in mine.items() if case[2] == "repeated")


def test_every_reader_is_in_the_tables(native):
    import test_conversion_errors as conversions

    class Called(Exception):
        pass

    class Recorder:
        def __init__(self, path=()):
            self.path = path

        def __getattr__(self, name):
            return Recorder(self.path + (name,))

        def __call__(self, *args, **kwargs):
            raise Called(".".join(self.path), args, kwargs)

    found = {}
    for name, make in CALLS:
        f, args = make(native)
        found[name] = {parameter_names(f)[k] for k in readers(f, args)}
        # Every reader is given as a list or a tuple, so that it is changed and widened above.
        assert all(isinstance(args[parameter_names(f).index(a)], (list, tuple)) for a in found[name]), name
    # The sequence arguments of the conversion table; a mode row given alone is a tuple argument.
    for row in conversions.SEQUENCES + conversions.TUPLES + conversions.ARRAYS + conversions.HUGE:
        try:
            row[0](Recorder())
        except Called as called:
            name, args, kwargs = called.args
            argument = row[3][0] if isinstance(row[3], tuple) else row[3]  # (the argument, further notes)
            given = inspect.signature(getattr(native, name)).bind(*args, **kwargs).arguments.get(argument)
            alone = row in conversions.TUPLES and all(isinstance(v, int) for v in given)
            if argument is not None and not alone:
                assert argument in found.get(name, ()), (name, argument)
    # A module function with a parameter of a reader's name is here, unless it takes arrays there.
    reader_names = set().union(*found.values())
    for name in dir(native):
        f = getattr(native, name)
        if name.startswith("_") or isinstance(f, type) or not getattr(f, "__text_signature__", None):
            continue
        params = set(parameter_names(f))
        if "args" in params or not params & reader_names:
            continue
        assert name in found or name in ARRAYS_ONLY, name
