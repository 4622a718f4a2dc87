"""Compiled numerical core of nuvrel."""
import os as _os

from . import _native

# A forked child must build its own worker pool: the parent's threads do not
# exist there.
if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_native.after_fork)
