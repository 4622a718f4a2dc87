"""Arrays whose memory Python code run during the call frees: refused on every route, whether the
array is read through its buffer as a sequence, item by item, as a view or by NumPy's asarray. Where
the owning array is found (its chain of bases stays in NumPy, or passes a memoryview, as_strided's
holder or an __array_interface__ holder) and resize(..., refcheck=False) frees it after the array
was met, the changed-array error names the argument; memory whose owner is not found (a ctypes
buffer that ctypes.resize moves, an __array_interface__ lender pointing into an array held
elsewhere, an owner beyond the search) is read from a copy taken before any Python code runs, and
once some has run it is refused with a text saying the owner could not be found, in every entry call
and context method. Exact ints, floats, complex numbers, NumPy scalars and arrays of numbers convert
without Python code. The same arrays left alone give the values of plain copies. A count rule's
len() that fails once ends the call before anything is read."""
import ctypes
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import contexts
import entries
from checks import raises_exactly
from contexts import HERE, KS, PTS, Q2, SITED, SPH1, THERE
from test_argument_sizes import Freeing
from test_sequence_arguments import at as get, replaced as put

BIG = 400_000  # a freed block this large is unmapped: reading it ends the process outside the sanitizer
CHANGED = "the array changed while the arguments were converted"
UNFOUND = "the owner of the array's memory could not be found; pass a copy that owns its memory (numpy.array(x))"


class Measured:
    """A sequence whose len() first resizes an array to nothing, freeing its memory."""

    def __init__(self, array, items):
        self.array, self.items = array, items

    def __len__(self):
        self.array.resize(0, refcheck=False)
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Holding(list):
    """A list whose item access first resizes an array to nothing."""

    def __init__(self, array, items):
        super().__init__(items)
        self.array = array

    def __getitem__(self, i):
        self.array.resize(0, refcheck=False)
        return list.__getitem__(self, i)


class Interface:
    """An object lending an array's memory through __array_interface__, holding the array (`depth`
    lists deep)."""

    def __init__(self, array, shape, strides, depth=0):
        self.array = array
        for _ in range(depth):
            self.array = [self.array]
        self.__array_interface__ = dict(array.__array_interface__, shape=shape, strides=strides)


# ---- the chains: values -> (an array of them spread over a large block, the array owning the block)

def spread(values, big=BIG):
    values = np.asarray(values)
    base = np.zeros(big, values.dtype)
    step = big // values.size
    base[::step][:values.size] = values.ravel()
    strides = tuple(step * values.itemsize * int(np.prod(values.shape[k + 1:])) for k in range(values.ndim))
    return base, step, strides


def strided(values, big=BIG):
    base, step, _ = spread(values, big)
    return base[::step][:np.size(values)].reshape(np.shape(values)), base


def through_memoryview(values):
    base, step, _ = spread(values)
    return np.asarray(memoryview(base))[::step][:np.size(values)].reshape(np.shape(values)), base


def through_as_strided(values):
    base, _, strides = spread(values)
    return as_strided(base, shape=np.shape(values), strides=strides), base


def through_interface(values, depth=0):
    base, _, strides = spread(values)
    return np.asarray(Interface(base, np.shape(values), strides, depth)), base


# Chains whose owner is found.
FOUND = {"view": strided, "memoryview": through_memoryview, "as_strided": through_as_strided,
         "__array_interface__": through_interface,
         "__array_interface__ 2 lists deep": lambda values: through_interface(values, 2)}
# The holder keeping the owner deeper than the search for it goes: taken as an owner unseen, not as
# memory no array owns.
DEEP = {"__array_interface__ 8 lists deep": lambda values: through_interface(values, 8)}
CHAINS = {**FOUND, **DEEP}


def channels_context(n):
    return n.spherical_channels(SPH1, THERE, KS, Q2, [0, 1], 1.3, True, False)[1]


V = np.array([[0.3, 0.4, 1.0 + 0j]])
C6 = np.linspace(-1, 1, 6) + 0j
# (route, argument, its values, call(native, array, owner)), the route saying what frees the owner and
# how the array is read.
ROUTES = [
    ("buffer, after an earlier argument", "vectors", V,
     lambda n, a, f: n.plane_expansion([(Freeing(f, 0), 1, -1, 0)] + SPH1[1:], THERE, a, [0], True, False)),
    ("buffer, after a count rule's len()", "vectors", V,
     lambda n, a, f: n.plane_expansion(SPH1, THERE, a, Measured(f, [0]), True, False)),
    ("buffer, a row after the list's first row", "vectors", V,
     lambda n, a, f: n.plane_expansion(SPH1, THERE, [[Freeing(f, 0.3), 0.4, 1.0], a[0]], [0, 1], True, False)),
    ("buffer, a row of a list whose item access frees", "vectors", V,
     lambda n, a, f: n.plane_expansion(SPH1, THERE, Holding(f, [a[0]]), [0], True, False)),
    ("buffer, after an earlier argument", "ks", np.array([1.5 + 0.01j, 1.5 + 0.01j]),
     lambda n, a, f: n.expansion(SPH1, SPH1, HERE, [(Freeing(f, 0.3), -0.2, 0.4)], a, True, True)),
    ("buffer, after an earlier argument", "angles", np.array([0.3, 0.4, -0.5]),
     lambda n, a, f: n.rotation(SITED, [(Freeing(f, 0),) + SITED[0][1:]] + SITED[1:], HERE, HERE, a)),
    ("buffer, after an earlier argument", "q", np.array(Q2),
     lambda n, a, f: n.spherical_channels(SPH1, THERE, [Freeing(f, KS[0]), KS[1]], a, [0, 1], 1.3, True, False)),
    ("buffer, after a count rule's len()", "q", np.array(Q2),
     lambda n, a, f: n.spherical_channels(SPH1, THERE, KS, a, Measured(f, [0, 1]), 1.3, True, False)),
    ("item by item, after an earlier argument", "polarizations", np.array([0, 1]),
     lambda n, a, f: n.spherical_channels(SPH1, THERE, KS, [[Freeing(f, 0.2), 0.1], Q2[1]], a, 1.3, True, False)),
    ("view, after an earlier argument", "coefficients", C6,
     lambda n, a, f: n.field([(Freeing(f, 0), 1, -1, 0)] + SPH1[1:], HERE, a, PTS, KS, True, True)),
    ("view, before a later argument", "coefficients", C6,
     lambda n, a, f: n.field(SPH1, HERE, a, PTS, [Freeing(f, KS[0]), KS[1]], True, True)),
    ("asarray, after an earlier tangent", "ks", np.array([0.1, 0.2]),
     lambda n, a, f: channels_context(n).pushforward([[Freeing(f, 0.0), 0.0, 0.0]], a, np.zeros((2, 2)), 0.0)),
]
# (an array whose owner lies unseen, taken before any Python code ran, is read from a copy:
# test_memory_of_no_found_owner_is_read_from_a_copy)
CASES = [(chain, *route) for chain in CHAINS for route in ROUTES if chain in FOUND or "before" not in route[0]]
IDS = [f"{chain}-{route}-{name}" for chain, route, name, _, _ in CASES]


@pytest.mark.parametrize("chain, route, name, values, call", CASES, ids=IDS)
def test_an_array_freed_during_the_call_is_refused(native, chain, route, name, values, call):
    # Met before the freeing, or a plain view of the array it frees: the array changed. Met after,
    # through a holder: its owner is no longer found.
    a, owner = CHAINS[chain](values)
    text = CHANGED if chain == "view" or "before" in route else UNFOUND
    raises_exactly(ValueError, text, name, call, native, a, owner)


def first(result):
    return result[0] if isinstance(result, tuple) else result


def foreign(values):
    # memory no array owns: bytes, which nothing here can free
    values = np.asarray(values)
    return np.frombuffer(values.tobytes(), values.dtype).reshape(values.shape), None


@pytest.mark.parametrize("chain, route, name, values, call",
                         [(c, *r) for c in [*FOUND, "bytes"] for r in ROUTES],
                         ids=[f"{c}-{r[0]}-{r[1]}" for c in [*FOUND, "bytes"] for r in ROUTES])
def test_the_same_arrays_left_alone_give_their_values(native, chain, route, name, values, call):
    # The conversions run Python code that frees another array: the values of a plain copy.
    a, _ = (FOUND.get(chain) or foreign)(values)
    got = first(call(native, a, np.ones(BIG)))
    assert np.array_equal(got, first(call(native, np.array(values), np.ones(BIG))))


class Lent:
    """Memory no array owns (a ctypes buffer) lent through __array_interface__ by an object that also
    holds an unrelated array: the array the memory might belong to cannot be told."""

    def __init__(self, values):
        values = np.ascontiguousarray(values)
        self.buffer = ctypes.create_string_buffer(values.tobytes(), values.nbytes)
        self.other = np.zeros(3)
        self.__array_interface__ = dict(data=(ctypes.addressof(self.buffer), True), shape=values.shape,
                                        typestr=values.dtype.str, version=3)


def in_ctypes(values, big=BIG):
    # A strided view of a ctypes buffer, as np.frombuffer(c, complex)[::N // 6][:6] makes it, and its
    # freeing: ctypes.resize moves the buffer, whatever arrays view it.
    values = np.asarray(values)
    buffer = ctypes.create_string_buffer(big * values.itemsize)
    a = np.frombuffer(buffer, values.dtype)[::big // values.size][:values.size].reshape(values.shape)
    a[...] = values
    return a, lambda: ctypes.resize(buffer, 4 * big * values.itemsize)


class Lender:
    """An __array_interface__ lender pointing into an array it does not hold."""

    def __init__(self, base, shape, strides):
        self.__array_interface__ = dict(base.__array_interface__, shape=shape, strides=strides)


HELD = []  # the arrays lenders point into, held here


def lent_by_interface(values, big=BIG):
    base, _, strides = spread(values, big)
    HELD.append(base)
    return np.asarray(Lender(base, np.shape(values), strides)), lambda: base.resize(0, refcheck=False)


def nested_as_strided(values, big=BIG, depth=5):
    # as_strided of as_strided ...: the owner lies beyond the search.
    base, _, strides = spread(values, big)
    a = base
    for _ in range(depth - 1):
        a = as_strided(a, shape=a.shape, strides=a.strides)
    return as_strided(a, shape=np.shape(values), strides=strides), lambda: base.resize(0, refcheck=False)


# Memory whose owner is not found: values -> (an array holding them, the freeing of its memory)
UNSEEN = {"ctypes": in_ctypes, "ctypes lent": lambda values: (np.asarray(Lent(values)), lambda: None),
          "__array_interface__ into an array held elsewhere": lent_by_interface,
          "__array_interface__ 8 lists deep": lambda values: (DEEP["__array_interface__ 8 lists deep"](values)[0],
                                                              lambda: None),
          "5 nested as_strided": nested_as_strided}


class Running(Freeing):
    """A number whose conversion runs `code` first (once)."""

    def __init__(self, value, code):
        super().__init__(None, value)
        self.code = code

    def free(self):
        code, self.code = self.code, None
        if code is not None:
            code()


@pytest.mark.parametrize("lend", UNSEEN)
def test_memory_of_no_found_owner_is_read_from_a_copy(native, lend):
    # Read from a copy while no Python code has run in the call (a later conversion that frees it
    # changes nothing); refused once some has run, since what it may have freed cannot be told.
    want = native.field(SPH1, HERE, C6, PTS, KS, True, True)[0]
    lent, free = UNSEEN[lend](C6)
    assert np.array_equal(native.field(SPH1, HERE, lent, PTS, [Running(KS[0], free), KS[1]], True, True)[0], want)
    lent, free = UNSEEN[lend](C6)
    raises_exactly(ValueError, UNFOUND, "coefficients", native.field,
                   [(Running(0, free), 1, -1, 0)] + SPH1[1:], HERE, lent, PTS, KS, True, True)


class Flaky:
    """A long sequence whose first len() fails and which answers after; the items asked are counted."""

    def __init__(self, n, item):
        self.n, self.item, self.asked, self.measured = n, item, 0, False

    def __len__(self):
        if not self.measured:
            self.measured = True
            raise RuntimeError("not yet")
        return self.n

    def __getitem__(self, i):
        self.asked += 1
        return self.item


def pushed(native, key, name, tangent):
    """The first pushforward of CONTEXTS[key] with its tangent `name` replaced."""
    ctx, forms = contexts.CONTEXTS[key](native)
    push, pull, cotangent = forms[0]
    ts = contexts.tangents(ctx, push, pull, cotangent)
    ts[contexts.parameters(getattr(ctx, push)).index(name)] = tangent
    return getattr(ctx, push)(*ts)


FLAKY = [
    (lambda n, s: n.spherical_channels(SPH1, THERE, KS, Q2, s, 1.3, True, False), "polarizations", 0),
    (lambda n, s: n.spherical_channels(SPH1, THERE, KS, s, [0, 1], 1.3, True, False), "q", [0.2, 0.1]),
    (lambda n, s: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS, True, s, [[1.1]], 0), "kpar", 0.4),
    (lambda n, s: n.layer_stack([[1, 1], [1.5, 1.5]], s, [[0.1, 0.2]], [], 2, False), "zs", 1 + 0j),
]
# Tangents NumPy converts: their len() is asked before NumPy's, which takes a failing one for a number.
TANGENT_LISTS = [
    (lambda n, s: pushed(n, "RotationContext", "angles", s), "angles", 0.1),
    (lambda n, s: pushed(n, "ParticleClusterContext", "ks", s), "ks", 0.1),
    (lambda n, s: pushed(n, "SMatrixTrContext", "q", s), "q", [0.1, 0.0]),
]


@pytest.mark.parametrize("call, name, item", FLAKY + TANGENT_LISTS, ids=[r[1] for r in FLAKY + TANGENT_LISTS])
def test_a_count_rules_failing_len_ends_the_call(native, call, name, item):
    # Its exception, before any item is read: a second len() would answer a length no rule checked.
    s = Flaky(10**6, item)
    raises_exactly(RuntimeError, "not yet", name, call, native, s)
    assert s.asked == 0


@pytest.mark.parametrize("call, name, item", TANGENT_LISTS, ids=[r[1] for r in TANGENT_LISTS])
def test_a_tangent_too_long_to_hold_is_refused_by_its_length(native, call, name, item):
    s = Flaky(2**62, item)
    s.measured = True
    raises_exactly(MemoryError, "cannot allocate more than 18446744073709551615 bytes", name, call, native, s)
    assert s.asked == 0


# The coordinate front ends' single vector, read from the array's memory after the points' items
# converted: (function, points with the item that frees last).
VECTOR_FRONT_ENDS = [(name, 3) for name in ("vcar2sph", "vcar2cyl", "vcyl2car", "vcyl2sph", "vsph2car", "vsph2cyl")]
VECTOR_FRONT_ENDS += [("vcar2pol", 2), ("vpol2car", 2)]
CONTIGUOUS = {
    "view": lambda base, d: base[10:10 + d],
    "memoryview": lambda base, d: np.asarray(memoryview(base))[10:10 + d],
    "as_strided": lambda base, d: as_strided(base, shape=(d,), strides=(base.itemsize,)),
    "__array_interface__": lambda base, d: np.asarray(Interface(base, (d,), None)),
}


def points_freeing(array, d):
    return [0.5, 1.25, Freeing(array, 0.75)][-d:]


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("chain", CONTIGUOUS)
@pytest.mark.parametrize("function, d", VECTOR_FRONT_ENDS, ids=[r[0] for r in VECTOR_FRONT_ENDS])
def test_a_coordinate_vector_freed_by_the_points_is_refused(native, function, d, chain, dtype):
    f = getattr(native, function)
    base = np.arange(1.0, BIG + 1.0).astype(dtype)
    v = CONTIGUOUS[chain](base, d)
    want = f(v.copy(), [0.5, 1.25, 0.75][-d:])
    # Left alone (another array freed), the values of a copy; freed, refused.
    np.testing.assert_array_equal(f(v, points_freeing(np.ones(BIG), d)), want)
    raises_exactly(ValueError, CHANGED if chain == "view" else UNFOUND, "vector", f, v, points_freeing(base, d))


# ---- every entry call and context method ------------------------------------------------------------

def leaves(o, path=()):
    """The paths to the arrays (kind "array") and numbers ("number") in a call's arguments."""
    if isinstance(o, np.ndarray):
        if o.size and o.dtype.kind in "biufc":
            yield "array", path
    elif isinstance(o, (list, tuple)):
        for i, x in enumerate(o):
            yield from leaves(x, path + (i,))
    elif isinstance(o, (int, float, complex)) and not isinstance(o, bool):
        yield "number", path


def same(a, b):
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if not isinstance(a, (np.ndarray, np.generic, int, float, complex)):
        return type(a) is type(b)  # a context, a factor
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def outcome(f, args, want):
    try:
        got = f(*args)
    except Exception as e:  # noqa: BLE001 - reported to the parent
        return [type(e).__name__, str(e), getattr(e, "__notes__", None)]
    return "same" if same(got, want) else "changed"


def as_written(o, form):
    """The arguments with their numbers in another form that converts without Python code: exact ints
    for integral floats, NumPy scalars, int64 arrays for lists of ints."""
    if isinstance(o, np.ndarray) or isinstance(o, bool):
        return o
    if isinstance(o, (list, tuple)):
        items = [as_written(x, form) for x in o]
        if form == "int64 arrays" and isinstance(o, list) and items and all(type(x) is int for x in items):
            return np.array(items)
        return tuple(items) if isinstance(o, tuple) else items
    if form == "ints" and isinstance(o, float) and o.is_integer():
        return int(o)
    if form == "NumPy scalars":
        return {int: np.int64, float: np.float64, complex: np.complex128}.get(type(o), lambda x: x)(o)
    return o


def in_a_view(values, big=BIG):
    a, base = strided(values, big)
    return a, lambda: base.resize(0, refcheck=False)


SMALL = 1 << 15  # the sweep's blocks: reused once freed, and filled with REFILL's numbers then
REFILL = []


def refilled(lend):
    """lend's array in a block of SMALL items, whose freeing hands that much memory out again, filled
    with 7.0: a read of the freed block reads numbers the array never held."""
    def make(values):
        a, free = lend(values, SMALL)

        def free_and_refill():
            free()
            REFILL.append(np.full(SMALL * a.itemsize // 8, 7.0))
        return a, free_and_refill
    return make


# What frees the memory, and the text once it is freed before the array is met.
SWEPT = {"view": (refilled(in_a_view), CHANGED), "ctypes": (refilled(in_ctypes), UNFOUND),
         "__array_interface__ into an array held elsewhere": (refilled(lent_by_interface), UNFOUND)}
FORMS = ("ints", "NumPy scalars", "int64 arrays")


def group(paths):
    """The paths by the argument they lie in."""
    by = {}
    for p in paths:
        by.setdefault(p[0], []).append(p)
    return by.values()


def names_of(f):
    text = f.__text_signature__
    return [p.strip() for p in text[text.index("(") + 1:text.rindex(")")].split(",") if p.strip() != "$self"]


def sweep(native):
    """Every entry call and context method, each array in its arguments (and each number as a 0-d
    array) replaced by one of SWEPT's and each number by a Running that frees that memory: a line per
    call with what it gave; then every such array lent from ctypes memory, with the other numbers in
    each of FORMS, and what that gave."""
    for key, make in {**entries.ENTRIES, **entries.METHODS}.items():
        f, *args = make(native)
        want = f(*args)
        names = names_of(f)
        slots = list(leaves(args))
        arrays = [p for k, p in slots if k == "array"]
        # (the numbers the call takes as a Running, the first and last of each argument)
        numbers = [p for k, p in slots if k == "number" and outcome(f, put(args, p, Running(get(args, p), None)),
                                                                      want) == "same"]
        numbers = sorted({ps[0] for ps in group(numbers)} | {ps[-1] for ps in group(numbers)})
        pairs = [(a, n) for a in arrays for n in numbers]
        pairs += [(a, n) for a in numbers for n in {numbers[0], numbers[-1]} - {a}]
        print(json.dumps(["swept", key]), flush=True)
        for chain, (lend, _) in SWEPT.items():
            for pa, pn in pairs:
                HELD.clear()
                REFILL.clear()
                a, free = lend(get(args, pa))
                number = Running(get(args, pn), free)
                print(json.dumps(["call", key, chain, pa, pn]), flush=True)
                got = outcome(f, put(put(args, pa, a), pn, number), want)
                name = names[pa[0]] if pa[0] < len(names) and not names[pa[0]].startswith("*") else None
                print(json.dumps(["done", key, chain, pa, pn, name, number.code is None, got]), flush=True)
        for form in FORMS:
            written = as_written(args, form)
            for pa in arrays:
                for lend in (in_ctypes, nested_as_strided):
                    a, _ = lend(get(written, pa), SMALL)
                    print(json.dumps(["form", key, form, pa, outcome(f, put(written, pa, a), want)]), flush=True)


@pytest.fixture(scope="module")
def swept(native):
    # In a child: a read of freed memory ends that process, not this one.
    here = os.path.dirname(os.path.abspath(__file__))
    child = f"import sys; sys.path.insert(0, {here!r}); import nuvrel_rs._native as n, test_freed_bases as t; t.sweep(n)"
    r = subprocess.run([sys.executable, "-P", "-c", child], capture_output=True, text=True, timeout=600,
                       env=dict(os.environ))
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert r.returncode == 0, (lines[-1:], r.stderr[-3000:])
    return lines


def test_every_call_reads_lent_memory_or_refuses_it(swept):
    # The values as given (the array read, or copied, before the freeing) or the refusal naming the
    # array's argument, never a crash or a value read from freed memory.
    assert {line[1] for line in swept if line[0] == "swept"} == {*entries.ENTRIES, *entries.METHODS}
    refused = set()
    for _, key, chain, pa, pn, name, ran, got in (line for line in swept if line[0] == "done"):
        if got == "same":
            continue
        assert got[:2] == ["ValueError", SWEPT[chain][1]] and ran, (key, chain, pa, pn, got)
        assert got[2] == [f"while processing '{name}'"] if name else len(got[2]) == 1, (key, chain, pa, pn, got)
        refused.add(key)
    assert len(refused) > 90, sorted(refused)


def test_numbers_in_any_plain_form_run_no_python_code(swept):
    # An array lent from ctypes memory, or five as_strided views deep, is read from a copy whatever
    # form the other numbers take: none of them counts as Python code that could have freed it.
    bad = [line[1:] for line in swept if line[0] == "form" and line[-1] != "same"]
    assert not bad, bad[:10]
    assert len({line[1] for line in swept if line[0] == "form"}) > 100
