"""The cost of a recorded Bessel function with its derivatives, next to the
plain ufunc, on the same 10**6 elements.

Prints the time of bessel_record plus one pushforward and one pullback
relative to one jv call (goal: at most 3), with one thread and with all
threads, and SciPy's jv with jvp for scale. Timings are the best of a few
repeats in one run.
"""
import os

import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native
from sf_ufuncs import best

N = 10**6


def main():
    rng = np.random.default_rng(0)
    order = rng.integers(0, 20, N).astype(float) + 0.5 * (rng.random(N) < 0.5)
    z = rng.uniform(0.1, 50, N) + 1j * rng.uniform(-5, 5, N)
    t = rng.standard_normal(N) + 1j * rng.standard_normal(N)
    w = rng.standard_normal(N) + 1j * rng.standard_normal(N)

    def recorded():
        _, ctx = native.bessel_record(order, z, "j", False, 0, [N], [N])
        ctx.pushforward(t)
        ctx.pullback(w)

    threads = len(os.sched_getaffinity(0))
    print(f"{N} elements, {threads} CPUs; ratios are time / one jv call at the same thread count")
    print(f"{'operation':40s} {'1 thread':>10s} {'all threads':>12s}")
    rows = [("bessel_record + pushforward + pullback", recorded),
            ("scipy jv + jvp", lambda: (sc.jv(order, z), sc.jvp(order, z)))]
    base = {}
    results = {}
    for count in (1, threads):
        native.set_num_threads(count)
        base[count] = best(lambda: native.jv(order, z))
        for name, f in rows:
            results[name, count] = best(f)
    native.set_num_threads(None)
    for name, _ in rows:
        print(f"{name:40s} {results[name, 1] / base[1]:10.2f} {results[name, threads] / base[threads]:12.2f}")


if __name__ == "__main__":
    main()
