"""The reference tables of core/tests/data, each made by the make_*.py script
beside it."""
import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data"


def table(name):
    """The rows of a numeric table, two-dimensional also when it has one row."""
    return np.loadtxt(DATA / name, ndmin=2)


def named_rows(name):
    """(name, numbers) of each line of a table whose rows open with a word
    naming their kind."""
    rows = []
    with open(DATA / name) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            kind, *rest = line.split()
            rows.append((kind, [float(x) for x in rest]))
    return rows
