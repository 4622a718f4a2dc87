"""The lattice-cell front ends under their own __module__ and __name__.

`cell_volume` and `cell_reciprocal` name this module and `volume` and
`reciprocal` as theirs: they pickle (and reach other processes) through here.
"""
from ._native import cell_reciprocal as reciprocal  # noqa: F401
from ._native import cell_volume as volume  # noqa: F401
