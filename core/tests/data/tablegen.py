"""What the make_*.py scripts beside this module share: where a table goes and
how its lines are written, rows made on a pool of processes, and mpmath
values raised in precision until two levels agree."""
import multiprocessing
import os

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = 1.7976931348623157e308  # the largest double


def write_table(name, header, rows, mode="w"):
    """The table `name` beside the scripts: a '# header' line (none for None),
    then a line a row; mode "a" adds rows to the end."""
    with open(os.path.join(HERE, name), mode) as fh:
        if header is not None:
            fh.write(f"# {header}\n")
        fh.write("\n".join(rows) + "\n")


def pool_map(f, jobs, processes=4, chunksize=None):
    """[f(j) for j in jobs] on a pool of processes, in the order of jobs."""
    with multiprocessing.Pool(processes) as pool:
        return pool.map(f, jobs, chunksize=chunksize)


def settled(value, dps, extra, limit=None, what=None):
    """value(dps + extra) once value(dps) agrees with it to 1e-20 relative,
    dps doubling from the start given (below `limit`, when given)."""
    while True:
        a, b = value(dps), value(dps + extra)
        if abs(a - b) <= 1e-20 * abs(b):
            return b
        dps *= 2
        if limit is not None:
            assert dps < limit, what


def parts(v):
    """Re v and Im v as Python writes the doubles; "inf inf" where either
    leaves the double range."""
    if abs(mp.re(v)) > BIG or abs(mp.im(v)) > BIG:
        return "inf", "inf"
    return repr(float(mp.re(v))), repr(float(mp.im(v)))
