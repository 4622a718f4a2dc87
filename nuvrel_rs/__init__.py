"""Compiled numerical core of nuvrel."""
import os as _os

import numpy as _numpy  # noqa: F401  (NumPy's own OpenBLAS loads under the caller's settings)

# The module's OpenBLAS runs single-threaded under the module's own pool:
# loaded with one thread, it starts none of its own (they would spin for a
# while after the load).
_previous = _os.environ.get("OPENBLAS_NUM_THREADS")
_os.environ["OPENBLAS_NUM_THREADS"] = "1"
try:
    try:
        from . import _native
    except ImportError as _missing:
        # The module finds that OpenBLAS beside itself in site-packages; where
        # the package scipy-openblas64 lies elsewhere (a virtual environment
        # that sees the system's packages, a user site), it is loaded from
        # there and the module again.
        if "libscipy_openblas64_" not in str(_missing):
            raise
        import ctypes as _ctypes

        try:
            import scipy_openblas64 as _openblas

            _ctypes.CDLL(_os.path.join(_openblas.get_lib_dir(), "libscipy_openblas64_.so"))
        except (ImportError, OSError):
            raise _missing from None
        from . import _native
finally:
    if _previous is None:
        del _os.environ["OPENBLAS_NUM_THREADS"]
    else:
        _os.environ["OPENBLAS_NUM_THREADS"] = _previous

# A forked child must build its own worker pool: the parent's threads do not
# exist there.
if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_native.after_fork)

# Ufuncs listed under another name than their __name__ pickle through there.
from . import _ufunc_names  # noqa: E402, F401
