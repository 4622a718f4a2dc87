"""The plane-wave front end under its own __module__ and __name__.

A built-in function pickles as module and name, so `pw_translate`, whose
__module__ is this module and whose __name__ is `translate`, is found here
when it is unpickled, in this process or in another.
"""
from ._native import pw_translate as translate  # noqa: F401
