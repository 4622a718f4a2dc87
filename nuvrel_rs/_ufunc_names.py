"""Ufuncs whose __name__ is not their name in _native, under that __name__.

NumPy pickles a ufunc as a global found by its __name__ alone; a ufunc
listed in _native under another name resolves here instead, so it pickles
(and reaches other processes) as itself. _native's namespace stays as it is.
"""
import numpy as _numpy

from . import _native


def _renamed():
    for attribute in _native.__all__:
        ufunc = getattr(_native, attribute)
        if isinstance(ufunc, _numpy.ufunc) and getattr(_native, ufunc.__name__, None) is not ufunc:
            yield ufunc.__name__, ufunc


globals().update(_renamed())
