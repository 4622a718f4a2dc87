"""Saved states of every context class with a double overwritten: NaN, 1e308
or -1e308 written at every byte offset (the packed layouts put doubles at
odd offsets too). Each mutated state is refused by _from_state, or the
restored context's pushforward and pullback raise ValueError, or they
return finite derivatives: never inf or NaN as a result.

The tangents and cotangents are taken at several sizes (of a unit, a few
units and a thousand), so that a stored 1e308 used linearly, or through a
product with the tangent, leaves the double range somewhere. Every size
meets every value at the offsets of whole doubles (multiples of 8); at the
others each value meets one size, a different one at the next offset, so
that each offset still sees every size once and the scan stays affordable."""
import numpy as np
import pytest

from contexts import CONTEXTS, class_name, tangents

VALUES = [np.frombuffer(np.float64(v).tobytes(), np.uint8) for v in (np.nan, 1e308, -1e308)]
SCALES = (1.0, 8.0, 1000.0)
STATEFUL = [key for key in CONTEXTS
            if class_name(key) not in ("CoordinatesContext", "VectorCoordinatesContext", "LatticeSumContext")]


def finite(v):
    if isinstance(v, (tuple, list)):
        return all(finite(x) for x in v)
    return bool(np.all(np.isfinite(v)))


def scaled(v, s):
    if isinstance(v, tuple):
        return tuple(scaled(x, s) for x in v)
    if isinstance(v, list):
        return [scaled(x, s) for x in v]
    return v * s


def test_the_classes_with_states_are_all_here(native):
    stateful = {n for n in native.__all__ if isinstance(getattr(native, n), type) and hasattr(getattr(native, n),
                                                                                              "_from_state")}
    assert {class_name(key) for key in STATEFUL} == stateful
    assert len(stateful) == 40


def scale_indices(at, value_index):
    """The sizes a value meets at a byte offset."""
    return range(len(SCALES)) if at % 8 == 0 else [(at + value_index) % len(SCALES)]


@pytest.mark.parametrize("key", STATEFUL)
def test_mutated_states_never_give_non_finite_derivatives(native, key):
    ctx, forms = CONTEXTS[key](native)
    cls = type(ctx)
    calls = [[] for _ in SCALES]
    for push, pull, w in forms:
        ts = tangents(ctx, push, pull, w)
        for i, s in enumerate(SCALES):
            calls[i].append((getattr(cls, push), scaled(ts, s)))
            calls[i].append((getattr(cls, pull), scaled(list(w) if isinstance(w, tuple) else [w], s)))
    state = ctx._state()
    for at in range(len(state) - 7):
        for v, value in enumerate(VALUES):
            b = state.copy()
            b[at:at + 8] = value
            try:
                restored = cls._from_state(b)
            except ValueError:
                continue
            for i in scale_indices(at, v):
                for method, args in calls[i]:
                    try:
                        out = method(restored, *args)
                    except ValueError:
                        continue
                    assert finite(out), f"{method.__name__} at byte {at} = {value.view(np.float64)[0]}, size {SCALES[i]}"
