"""One-thread timings of a bench's cases across several builds in one run:
bench/sf_ufuncs.py's (edge regimes included; the default) or, with --bench
mie, bench/mie.py's degree loops.

    python3 bench/compare_builds.py jv hankel1 -- build/release/pkg /tmp/other/build/pkg
    python3 bench/compare_builds.py --bench mie "lossless, x=10" -- build/release/pkg /tmp/other/build/pkg

Each round starts one process per build in turn (PYTHONPATH = the build's
package directory, checked to be where the module came from), so that the builds share the machine's load; every
process times ours and the peer's (SciPy; miepython or scattnlay) on the same inputs, best of 5. Printed per
case and build: the best time and our best over the peer's best, then each
round's ratio. ROUNDS (environment, default 3) sets the rounds.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = r'''
import importlib, json, sys
sys.path.insert(0, %r)
from sf_ufuncs import best
b = importlib.import_module(%r)
b.native.set_num_threads(1)
cases = dict((c[0], c) for c in b.compare_cases())
out = {"module": b.native.__file__}
for name in %r:
    _, ours, ref = cases[name]
    ours(); ref()
    out[name] = (best(ours, 5), best(ref, 5))
print(json.dumps(out))
'''


def main():
    args = sys.argv[1:]
    bench = "sf_ufuncs"
    if args[:1] == ["--bench"]:
        bench, args = args[1], args[2:]
    cut = args.index("--")
    names, builds = args[:cut], args[cut + 1:]
    rounds = int(os.environ.get("ROUNDS", "3"))
    times = {b: {n: [] for n in names} for b in builds}
    for _ in range(rounds):
        for build in builds:
            env = dict(os.environ, PYTHONPATH=build)
            run = subprocess.run([sys.executable, "-P", "-c", CHILD % (HERE, bench, names)], env=env,
                                 capture_output=True, text=True, check=True)
            got = json.loads(run.stdout)
            assert got.pop("module").startswith(os.path.abspath(build)), "the build's module was not the one loaded"
            for name, pair in got.items():
                times[build][name].append(pair)
    print(f"one thread, {rounds} rounds; ratios are our time / the peer's time")
    for name in names:
        print(name)
        for build in builds:
            t = times[build][name]
            ours, ref = min(a for a, _ in t), min(b for _, b in t)
            each = " ".join(f"{a / b:.3f}" for a, b in t)
            print(f"  {build:44s} {ours * 1e3:9.3f} ms  best/best {ours / ref:.3f}  rounds {each}")


if __name__ == "__main__":
    main()
