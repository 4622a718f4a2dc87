"""Arrays whose memory Python code run during the call frees (resize(..., refcheck=False) of the array
owning it): refused with the changed-array error naming the argument on every route, whether the
array is read through its buffer as a sequence, item by item, as a view or by NumPy's asarray, and
whether its chain of bases stays in NumPy or passes a memoryview, as_strided's holder or an
__array_interface__ holder; the same arrays left alone give the values of plain copies. A count
rule's len() that fails once ends the call before anything is read."""
import ctypes

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from checks import raises_exactly
from contexts import HERE, KS, PTS, Q2, SITED, SPH1, THERE
from test_argument_sizes import Freeing

BIG = 400_000  # a freed block this large is unmapped: reading it ends the process outside the sanitizer
CHANGED = "the array changed while the arguments were converted"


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

def spread(values):
    values = np.asarray(values)
    base = np.zeros(BIG, values.dtype)
    step = BIG // values.size
    base[::step][:values.size] = values.ravel()
    strides = tuple(step * values.itemsize * int(np.prod(values.shape[k + 1:])) for k in range(values.ndim))
    return base, step, strides


def strided(values):
    base, step, _ = spread(values)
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
    a, owner = CHAINS[chain](values)
    raises_exactly(ValueError, CHANGED, name, call, native, a, owner)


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


@pytest.mark.parametrize("lend", [lambda: np.asarray(Lent(C6)), lambda: DEEP["__array_interface__ 8 lists deep"](C6)[0]],
                         ids=["ctypes", "__array_interface__ 8 lists deep"])
def test_memory_of_no_found_owner_is_read_from_a_copy(native, lend):
    # Read from a copy while no Python code has run in the call (a later conversion cannot free what
    # is read); refused once some has run, since what it may have freed cannot be told.
    lent = lend()
    want = native.field(SPH1, HERE, C6, PTS, KS, True, True)[0]
    assert np.array_equal(native.field(SPH1, HERE, lent, PTS, [Freeing(np.ones(4), KS[0]), KS[1]], True, True)[0],
                          want)
    raises_exactly(ValueError, CHANGED, "coefficients", native.field,
                   [(Freeing(np.ones(4), 0), 1, -1, 0)] + SPH1[1:], HERE, lent, PTS, KS, True, True)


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


FLAKY = [
    (lambda n, s: n.spherical_channels(SPH1, THERE, KS, Q2, s, 1.3, True, False), "polarizations", 0),
    (lambda n, s: n.spherical_channels(SPH1, THERE, KS, s, [0, 1], 1.3, True, False), "q", [0.2, 0.1]),
    (lambda n, s: n.lattice_expansion(SPH1, SPH1, HERE, HERE, KS, True, s, [[1.1]], 0), "kpar", 0.4),
    (lambda n, s: n.layer_stack([[1, 1], [1.5, 1.5]], s, [[0.1, 0.2]], [], 2, False), "zs", 1 + 0j),
]


@pytest.mark.parametrize("call, name, item", FLAKY, ids=[r[1] for r in FLAKY])
def test_a_count_rules_failing_len_ends_the_call(native, call, name, item):
    # Its exception, before any item is read: a second len() would answer a length no rule checked.
    s = Flaky(10**6, item)
    raises_exactly(RuntimeError, "not yet", name, call, native, s)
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
    raises_exactly(ValueError, CHANGED, "vector", f, v, points_freeing(base, d))
