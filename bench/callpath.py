"""The call path of the S-matrix functions, one thread, across builds in one run.

    python3 bench/callpath.py                                  # this tree's build alone
    python3 bench/callpath.py -- build/release/pkg /tmp/other/build/release/pkg

Each round starts one process per build in turn (PYTHONPATH = the build's
package directory, checked to be where the module came from), so that the
builds share the machine's load; ROUNDS (environment, default 3) sets the
rounds. Every process times each case best of 5 (a repetition is a loop of
calls of about 50 ms, given per call, in wall time and in the process's CPU
time, which a loaded machine disturbs less) with the arguments as NumPy
arrays, as the docs pass them, and times a NumPy baseline the same way, so
that a figure stored from another machine compares by its ratio to the
baseline:

- `layer_stack`, 22 media, one channel (the 20-layer stack of bench/stacks.py);
- `smatrix_tr_value`: the powers of that stack's S-matrix;
- `interface_coefficients`, one channel;
- `layer_stack`, 3 media, 20,000 channels;
- a (10^6, 2) `q`: `layer_stack` given two thicknesses for its one layer,
  refused once `ks`, `zs` and `q` are converted, so that only the
  conversions are timed.

The small calls are set against NumPy converting the 22 x 2 wavenumbers from
nested lists (`numpy.asarray(..., complex)`), the large ones against NumPy
copying the (10^6, 2) `q`. Printed per case and build: the best time, its
ratio to the baseline and to the first build's best, and each round's time.
"""
import json
import os
import subprocess
import sys

CHILD = r'''
import json, os, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
from nuvrel_rs import _native as native
native.set_num_threads(1)

rng = np.random.default_rng(0)
ns = np.concatenate([[1.0], 1.3 + rng.random(20) + 0.01j * rng.random(20), [1.5]]).astype(complex)
ds = 0.05 + 0.2 * rng.random(20)
k0, th = 2 * np.pi / 0.6, 0.4
ks = k0 * np.stack([ns, ns], axis=1)
zs = 1.0 / ns
q = np.array([[k0 * np.sin(th), 0.0]])
s = native.layer_stack(ks, zs, q, ds, 2, False)[0][0]
inc = np.eye(2, dtype=complex)
ports_k, ports_z, modes = ks[[0, -1]], zs[[0, -1]], [(0, 0), (0, 1)]
ks3, zs3 = ks[[0, 5, -1]], zs[[0, 5, -1]]
q20k = np.stack([k0 * np.sin(np.linspace(0.0, 1.2, 20000)), np.zeros(20000)], axis=1)
q1m = np.stack([k0 * np.sin(np.linspace(0.0, 1.2, 10**6)), np.zeros(10**6)], axis=1)
ks_list = ks.tolist()


def refused_at_thickness():
    try:
        native.layer_stack(ks3, zs3, q1m, ds[:2], 2, False)
    except ValueError:
        pass
    else:
        raise AssertionError("thickness was not refused")


cases = {
    "layer_stack, 22 media, one channel": (lambda: native.layer_stack(ks, zs, q, ds, 2, False), "small"),
    "smatrix_tr_value": (lambda: native.smatrix_tr_value(s, inc, ports_k, ports_z, q, modes, 2, True, 0), "small"),
    "interface_coefficients, one channel": (lambda: native.interface_coefficients(ks[:2], zs[:2], q[0], 2, False),
                                            "small"),
    "layer_stack, 3 media, 20,000 channels": (lambda: native.layer_stack(ks3, zs3, q20k, ds[:1], 2, False), "large"),
    "a (10^6, 2) q, converted": (refused_at_thickness, "large"),
}
baselines = {
    "small": lambda: np.asarray(ks_list, complex),
    "large": lambda: q1m.copy(),
}


def best(f, reps=5):
    t0 = time.perf_counter()
    f()
    calls = max(1, int(0.05 / (time.perf_counter() - t0)))  # a repetition of about 50 ms
    wall, cpu = [], []
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(calls):
            f()
        wall.append((time.perf_counter() - t0) / calls)
        cpu.append((time.process_time() - c0) / calls)
    return min(wall), min(cpu)


out = {"module": native.__file__, "cases": {}, "baselines": {}}
for name, f in baselines.items():
    out["baselines"][name] = best(f)
for name, (f, base) in cases.items():
    out["cases"][name] = (best(f), base)
print(json.dumps(out))
'''


def unit(t):
    return f"{t * 1e6:9.1f} us" if t < 1e-2 else f"{t * 1e3:9.1f} ms"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    builds = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [os.path.join(here, "..", "build", "release",
                                                                                        "pkg")]
    rounds = int(os.environ.get("ROUNDS", "3"))
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores; one thread, "
          f"{rounds} rounds of one process per build, best of 5 in each")
    runs = {b: [] for b in builds}
    for _ in range(rounds):
        for build in builds:
            env = dict(os.environ, PYTHONPATH=build)
            r = subprocess.run([sys.executable, "-P", "-c", CHILD], env=env, capture_output=True, text=True, check=True)
            got = json.loads(r.stdout)
            assert got["module"].startswith(os.path.abspath(build)), "the build's module was not the one loaded"
            runs[build].append(got)
    first = builds[0]
    for clock, k in (("wall", 0), ("cpu", 1)):
        print(f"-- {clock} time of the process (best of the rounds)")
        for name in runs[first][0]["cases"]:
            base = runs[first][0]["cases"][name][1]
            print(name)
            for build in builds:
                times = [r["cases"][name][0][k] for r in runs[build]]
                ref = min(r["baselines"][base][k] for r in runs[build])
                t = min(times)
                rel = t / min(r["cases"][name][0][k] for r in runs[first])
                each = " ".join(unit(x).strip() for x in times)
                print(f"  {build:44s} {unit(t)}  {t / ref:7.2f}x numpy ({base})  {rel:5.2f}x first  rounds {each}")
        for base in runs[first][0]["baselines"]:
            print(f"numpy baseline ({base}): " + ", ".join(
                f"{unit(min(r['baselines'][base][k] for r in runs[b])).strip()}" for b in builds))
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} at the end")


if __name__ == "__main__":
    main()
