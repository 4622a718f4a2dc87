"""Every public name of the module (functions, front ends, classes and
ufuncs) pickles by reference and unpickles to itself, those whose __name__ or
__module__ differs from their place in the module included (NumPy pickles a
ufunc by its __name__ alone, a built-in function by __module__ and
__name__), also into a freshly started process, as multiprocessing and
distributed schedulers send them."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest


def ufuncs(native):
    return [(name, getattr(native, name)) for name in native.__all__ if isinstance(getattr(native, name), np.ufunc)]


# A ufunc has no __module__, so pickle looks its name up in every loaded
# module, SciPy's deprecated namespaces among them, which warn when asked.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_every_ufunc_unpickles_to_itself(native):
    found = ufuncs(native)
    renamed = {name for name, u in found if u.__name__ != name}
    # The names the module lists them under stay what they are.
    assert {"cw_periodic_to_pw", "first_brillouin_1d", "pw_to_cw"} <= renamed
    assert not any(hasattr(native, native.__dict__[name].__name__) for name in renamed)
    for name, u in found:
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            assert pickle.loads(pickle.dumps(u, protocol)) is u, name


def test_renamed_ufuncs_in_a_fresh_process(native):
    # Spawned: the child imports the module anew and finds the ufuncs by name.
    cases = [(native.cw_periodic_to_pw, (0.1, 0.2, 0.3, 0, 0.3, np.arange(-2, 3), 1, 1.0)),
             (native.first_brillouin_1d, (np.array([-3.7, 0.2, 5.1]), 2.0)),
             (native.pw_to_cw, (0.3, 1, 0, 0.5, 0.2, 0.3, 0))]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        for u, args in cases:
            assert pool.apply(copy.copy, (u,)) is u
            np.testing.assert_array_equal(pool.apply(u, args), u(*args))


def _round_trips(names):
    """In the child: the names of _native whose pickle does not load back to the object itself."""
    import nuvrel_rs._native as native
    failed = []
    for name in names:
        obj = getattr(native, name)
        try:
            if pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)) is not obj:
                failed.append(name)
        except Exception as error:  # noqa: BLE001 - reported with its name
            failed.append(f"{name}: {error}")
    return failed


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_every_public_name_pickles_to_itself_here_and_in_a_fresh_process(native):
    names = list(native.__all__)
    # The front ends live under other names than their attributes.
    assert (native.pw_translate.__module__, native.pw_translate.__name__) == ("nuvrel_rs.pw", "translate")
    assert (native.cell_volume.__module__, native.cell_volume.__name__) == ("nuvrel_rs.lattice", "volume")
    assert (native.cell_reciprocal.__module__, native.cell_reciprocal.__name__) == ("nuvrel_rs.lattice", "reciprocal")
    assert _round_trips(names) == []
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        # Pickled here, unpickled there: each arrives as the child's own object.
        assert pool.apply(_round_trips, (names,)) == []
        for front_end in (native.pw_translate, native.cell_volume, native.cell_reciprocal):
            assert pool.apply(copy.copy, (front_end,)) is front_end
        cell = np.array([[0.5, 1.0], [2.0, 0.25]])
        assert pool.apply(native.cell_volume, (cell,)) == native.cell_volume(cell)
