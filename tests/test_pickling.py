"""Every ufunc of the module pickles by reference and unpickles to itself,
those whose __name__ differs from their name in the module included (NumPy
pickles a ufunc by its __name__ alone), also into a freshly started process,
as multiprocessing and distributed schedulers send them."""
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
