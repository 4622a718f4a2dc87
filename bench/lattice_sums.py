"""Ewald lattice sums: time per element of each family, in units of one
`jv` call measured in the same run, at one thread and on all threads.

The elements run through the lattice-sum batch of the build tree's lattice
probe (run with PYTHONPATH=build/release/pkg): a sweep of 256 wavenumbers per
degree, degrees 0 to 6 (orders l and -l alternately; cylindrical orders 0 to 6),
each sum converged to the drivers' shell tolerance (2e-13 per shell) at the
automatic split. Printed: microseconds per element, that as a multiple of
one jv call on 10**6 complex arguments, and the all-thread speed-up.
"""
import os

# Idle BLAS threads would spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _lattice_probe as probe  # noqa: E402
import nuvrel_rs._native as native  # noqa: E402
from sf_ufuncs import best  # noqa: E402


FAMILIES = [
    ("1D spherical", False, [1.0], [0.3], [0.1, 0.2, 0.3]),
    ("2D spherical", False, [1.0, 0.0, 0.3, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]),
    ("3D spherical", False, [1.0, 0, 0, 0, 1.2, 0, 0.1, 0, 0.9], [0.3, 0.1, 0.2], [0.1, 0.2, 0.3]),
    ("1D cylindrical", True, [1.0], [0.3], [0.2, 0.3, 0.0]),
    ("2D cylindrical", True, [1.0, 0.0, 0.3, 1.1], [0.3, 0.1], [0.1, 0.2, 0.0]),
]


def main():
    threads = len(os.sched_getaffinity(0))
    z = np.linspace(0.5, 20.0, 10**6) + 0.1j
    native.set_num_threads(1)
    t_jv = best(lambda: native.jv(3.0, z)) / z.size
    native.set_num_threads(None)
    ks = list(np.linspace(1.0, 5.5, 256) + 0.0j)
    print(f"{threads} CPUs; one jv call: {t_jv * 1e9:.0f} ns")
    print(f"{'family':16s} {'us/element':>11s} {'jv calls':>9s} {'speed-up':>9s}")
    for name, cyl, rows, bloch, shift in FAMILIES:
        def run(n):
            for l in range(7):
                m = l if cyl else (l if l % 2 else -l)
                probe.sum_batch(cyl, l, m, 0, rows, bloch, shift, 0, 0, 0, ks, n)
        t1 = best(lambda: run(1), 2) / (7 * len(ks))
        tn = best(lambda: run(threads), 3) / (7 * len(ks))
        print(f"{name:16s} {t1 * 1e6:11.1f} {t1 / t_jv:9.0f} {t1 / tn:9.1f}")
    # A run of the orders -l..l of one degree shares the geometry, the
    # real-space Kambe integrals and the phases of its points.
    print(f"{'order run':16s} {'plain us':>9s} {'cached us':>10s} {'ratio':>6s}")
    for name, cyl, rows, bloch, shift in FAMILIES:
        if cyl:
            continue
        for l in (2, 6):
            args = (l, 1.3 + 0.0j, rows, bloch, shift, 0.0j)
            assert probe.order_run(*args, True) == probe.order_run(*args, False)
            tp = best(lambda: probe.order_run(*args, False), 5)
            tc = best(lambda: probe.order_run(*args, True), 5)
            print(f"{name + f' l={l}':16s} {tp * 1e6:9.0f} {tc * 1e6:10.0f} {tp / tc:6.2f}")


if __name__ == "__main__":
    main()
