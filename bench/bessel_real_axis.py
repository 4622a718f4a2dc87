"""The sixteen Bessel-family ufuncs on float64 arguments next to SciPy's real loops.

    PYTHONPATH=build/release/pkg python3 bench/bessel_real_axis.py
    python3 bench/bessel_real_axis.py --builds build/release/pkg /tmp/base/pkg

One thread (set_num_threads(1)), 200,000 points uniform in x = 0.1..50 and
x = 0.01..5 at orders 0, 1, 3, 10 and 20; each cell is our best time over
SciPy's best, the two timed alternately in one process, best of 5. The
references are SciPy's real loops: jv, yv, jvp, yvp of float x; hankel1,
hankel2, h1vp, h2vp of the same float x; spherical_jn, spherical_yn (with
derivative=True for the _d ufuncs) and, for the spherical Hankel functions,
spherical_jn + 1j spherical_yn (minus for the second kind).

With --builds, each build's package directory gets its own process, the
builds taking turns (ROUNDS rounds, default 1, environment), and the table
has one column pair per build; the load average is printed at the start and
before each round.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

N = 200_000
ORDERS = (0, 1, 3, 10, 20)
RANGES = ((0.1, 50.0), (0.01, 5.0))
NAMES = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
         "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
         "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]


def reference(name):
    import scipy.special as sc
    cyl = {"jv": sc.jv, "yv": sc.yv, "hankel1": sc.hankel1, "hankel2": sc.hankel2,
           "jv_d": sc.jvp, "yv_d": sc.yvp, "hankel1_d": sc.h1vp, "hankel2_d": sc.h2vp}
    if name in cyl:
        return cyl[name]
    d = name.endswith("_d")
    base = name[:-2] if d else name
    if base == "spherical_jn":
        return lambda n, x: sc.spherical_jn(n, x, d)
    if base == "spherical_yn":
        return lambda n, x: sc.spherical_yn(n, x, d)
    sign = 1j if base == "spherical_hankel1" else -1j
    return lambda n, x: sc.spherical_jn(n, x, d) + sign * sc.spherical_yn(n, x, d)


def timings(names, repeat=5):
    """{name: {"order lo hi": (ours, scipy)}}, one thread, alternating, best of `repeat`."""
    import nuvrel_rs._native as native
    native.set_num_threads(1)
    rng = np.random.default_rng(0)
    xs = {r: rng.uniform(r[0], r[1], N) for r in RANGES}
    out = {"module": native.__file__}
    for name in names:
        ours_f, ref_f = getattr(native, name), reference(name)
        cells = {}
        for n in ORDERS:
            for r, x in xs.items():
                ours = lambda: ours_f(float(n), x)
                ref = lambda: ref_f(n, x)
                ours(), ref()
                t_ours = t_ref = float("inf")
                for _ in range(repeat):
                    t0 = time.perf_counter()
                    ours()
                    t1 = time.perf_counter()
                    ref()
                    t2 = time.perf_counter()
                    t_ours, t_ref = min(t_ours, t1 - t0), min(t_ref, t2 - t1)
                cells[f"{n} {r[0]} {r[1]}"] = (t_ours, t_ref)
        out[name] = cells
    return out


def table(results, labels):
    """Rows per ufunc and order; per build the two ranges' ratios."""
    head = "".join(f" | {lab} 0.1..50 | {lab} 0.01..5" for lab in labels)
    print(f"| ufunc | order{head} |")
    print("|---|---" + "|---" * (2 * len(labels)) + "|")
    worst = {lab: 0.0 for lab in labels}
    for name in NAMES:
        if name not in results[0]:
            continue
        for n in ORDERS:
            cells = []
            for lab, res in zip(labels, results):
                for r in RANGES:
                    a, b = res[name][f"{n} {r[0]} {r[1]}"]
                    cells.append(f"{a / b:.2f}")
                    worst[lab] = max(worst[lab], a / b)
            print(f"| `{name}` | {n} | " + " | ".join(cells) + " |")
    for lab in labels:
        print(f"{lab}: largest ratio {worst[lab]:.2f}")


def per_element(res):
    """Our and SciPy's nanoseconds per element at the cell of SciPy's fastest time, per ufunc."""
    for name in NAMES:
        if name in res:
            key = min(res[name], key=lambda k: res[name][k][1])
            a, b = res[name][key]
            print(f"  {name:20s} at order/range {key:14s}: ours {a / N * 1e9:6.1f} ns, SciPy {b / N * 1e9:6.1f} ns")


CHILD = r'''
import json, sys
sys.path.insert(0, %r)
import bessel_real_axis as b
print(json.dumps(b.timings(%r)))
'''


def main():
    args = sys.argv[1:]
    names = [a for a in args if a in NAMES] or NAMES
    print(f"{N} points, one thread, best of 5 alternating; ratios are our time / SciPy's; "
          f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}", flush=True)
    if "--builds" not in args:
        res = timings(names)
        res.pop("module")
        table([res], ["ours"])
        per_element(res)
        return
    builds = [a for a in args[args.index("--builds") + 1:] if a not in NAMES]
    rounds = int(os.environ.get("ROUNDS", "1"))
    merged = [dict() for _ in builds]
    here = os.path.dirname(os.path.abspath(__file__))
    for k in range(rounds):
        for i, build in enumerate(builds):
            print(f"round {k + 1}, {build}: load average {os.getloadavg()[0]:.2f}", flush=True)
            run = subprocess.run([sys.executable, "-P", "-c", CHILD % (here, names)],
                                 env=dict(os.environ, PYTHONPATH=build), capture_output=True, text=True, check=True)
            got = json.loads(run.stdout)
            assert got.pop("module").startswith(os.path.abspath(build)), "the build's module was not the one loaded"
            for name, cells in got.items():
                m = merged[i].setdefault(name, {})
                for key, (a, b) in cells.items():
                    old = m.get(key, (float("inf"), float("inf")))
                    m[key] = (min(old[0], a), min(old[1], b))
    labels = [os.path.basename(os.path.dirname(os.path.abspath(b))) or b for b in builds]
    if len(set(labels)) < len(labels):
        labels = [f"build {i + 1}" for i in range(len(builds))]
    for lab, b in zip(labels, builds):
        print(f"{lab}: {b}")
    table(merged, labels)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
