"""The call path, one thread, across builds in one run: the S-matrix calls and
the dense T-matrices.

    python3 bench/callpath.py                                  # this tree's build alone
    python3 bench/callpath.py -- build/release/pkg /tmp/other/build/release/pkg

Each round starts one process per build in turn (PYTHONPATH = the build's
package directory, checked to be where the module came from), so that the
builds share the machine's load; ROUNDS (environment, default 3) sets the
rounds. Every process runs on one thread and times each case best of 5 (a
repetition is a loop of calls of about 50 ms, given per call, in wall time
and in the process's CPU time, which a loaded machine disturbs less) with the
arguments as NumPy arrays, as the docs pass them, and times a NumPy baseline
the same way, so that a figure stored from another machine compares by its
ratio to the baseline:

- `layer_stack`, 22 media, one channel (the 20-layer stack of bench/stacks.py);
- `smatrix_tr_value`: the powers of that stack's S-matrix;
- `interface_coefficients`, one channel;
- `layer_stack`, 3 media, 20,000 channels;
- a (10^6, 2) `q`: `layer_stack` given a negative thickness for its one
  layer, refused once `ks`, `zs` and `q` are converted, so that only the
  conversions are timed (a thickness count that does not fit is refused
  before any of them converts);
- `sphere` at lmax 12 and 20 (the sphere of docs/reference/particles.md) and
  `cylinder` at 20 kz (+-0.05 ... +-0.5) and mmax 8 (its chiral cylinder),
  each result dropped before the next call, as a loop over radii drops it;
  the cylinder also on the module's threads, as it runs by default, and
  with its 10 positive kz alone: the same 170 Mie evaluations (the pairs of
  negative kz mirror them) with a quarter of the matrix, which shows what
  the matrix costs;
- the same, each call timed alone right after calls at smaller sizes (lmax
  4 and 8, 8 and 14; 6 and 10 kz), whose freed memory the allocator has just
  handed back: best of 200;
- `cylinder` of an achiral cylinder (radius 1.3, epsilon 2.25 + 0.1i in
  vacuum, k0 1, mmax 8) at 20 distinct kz (0.04 ... 0.8) and at the 20
  mirrored kz above, 340 (kz, m) pairs each, against the coefficients of
  Bohren and Huffman's section 8.4 (a_nI, b_nI, a_nII, b_nII at oblique
  incidence) of the same pairs from SciPy's jv, jvp, hankel1 and h1vp in
  one broadcast call, as a user writes them; the mirrored case also against
  its 170 distinct pairs (kz > 0), which are all that it computes. The child
  first checks that both give the same block (equal singular values);
- `mie_cyl` of one pair of that cylinder (kz 0.3, m 3).

`python3 bench/callpath.py cylinders -- ...` times only the cylinder's
sizes (its chiral cylinder at 6, 20 and 60 kz and mmax 4, 8 and 24, the
achiral one at 20 distinct kz, one `mie_cyl` pair), rounds of one process
per build in turn, and prints each build's best time (wall and process CPU)
as a ratio to the first build's, the case's largest ratio last.

Then `layer_stack` of that 20-layer stack with 1000 channels in one call
against 1000 one-channel calls, 7 of each alternating in a process of their
own per allocator state (the calls made before; each result dropped, or
kept until the next call returns, as `s, ctx = layer_stack(...)` in a loop
keeps it; glibc's mmap threshold fixed at 16 KiB with GLIBC_TUNABLES, as in
a program that sets it), with each call's minor page faults: the one call's
mean time is held to 1.2x that of the 1000 calls in every state.
`python3 bench/callpath.py channels -- ...` runs this part alone.

The small S-matrix calls (and `mie_cyl`) are set against NumPy converting the 22 x 2
wavenumbers from nested lists (`numpy.asarray(..., complex)`), the large ones
against NumPy copying the (10^6, 2) `q`, each T-matrix against NumPy making a
zeroed complex array of its shape and setting its diagonal (`numpy.zeros`,
then `numpy.fill_diagonal`), after the same smaller arrays where the call
comes after smaller ones. Printed: the load (uptime) before and after; per
case and build the best time, its ratio to the baseline and to the first
build's best, and each round's time; last the goals: each S-matrix call of
the first build within 1.10x of its time in each other build, each T-matrix
within 2x of its NumPy baseline, what the cylinder's matrix costs apart
from its Mie evaluations, the achiral cylinder within 0.5x of SciPy's
Bohren-Huffman time of its pairs, and `mie_cyl` at most the time of each
other build.
"""
import json
import os
import subprocess
import sys

# Both children's start: one thread, the 20-layer stack of bench/stacks.py.
STACK = r'''
import json, os, resource, sys, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
from scipy.special import h1vp, hankel1, jv, jvp
from nuvrel_rs import _native as native
native.set_num_threads(1)

rng = np.random.default_rng(0)
ns = np.concatenate([[1.0], 1.3 + rng.random(20) + 0.01j * rng.random(20), [1.5]]).astype(complex)
ds = 0.05 + 0.2 * rng.random(20)
k0 = 2 * np.pi / 0.6
ks = k0 * np.stack([ns, ns], axis=1)
zs = 1.0 / ns
'''

CHILD = STACK + r'''
th = 0.4
q = np.array([[k0 * np.sin(th), 0.0]])
s = native.layer_stack(ks, zs, q, ds, 2, False)[0][0]
inc = np.eye(2, dtype=complex)
ports_k, ports_z, modes = ks[[0, -1]], zs[[0, -1]], [(0, 0), (0, 1)]
ks3, zs3 = ks[[0, 5, -1]], zs[[0, 5, -1]]
q20k = np.stack([k0 * np.sin(np.linspace(0.0, 1.2, 20000)), np.zeros(20000)], axis=1)
q1m = np.stack([k0 * np.sin(np.linspace(0.0, 1.2, 10**6)), np.zeros(10**6)], axis=1)
ks_list = ks.tolist()

# The sphere and the chiral cylinder of docs/reference/particles.md.
radius = np.array([0.25])
eps, mu, kappa = np.array([(1.6 + 0.02j) ** 2, 1.33 ** 2]), np.ones(2, complex), np.zeros(2, complex)
c_radius, c_eps, c_kappa = np.array([1.3]), np.array([2.25 + 0.1j, 1.0]), np.array([0.1, 0.0], complex)


def refused_at_thickness():
    try:
        native.layer_stack(ks3, zs3, q1m, [-0.1], 2, False)
    except ValueError:
        pass
    else:
        raise AssertionError("thickness was not refused")


def sphere(lmax):
    return lambda: native.sphere(lmax, k0, radius, eps, mu, kappa)


def cylinder(count, threads=1, signs=(-1, 1)):
    # Symmetric about zero, as a scan over both directions is: the pairs of
    # negative kz are the mirrors of computed ones.
    half = 0.05 * np.arange(1, count // 2 + 1)
    kzs = np.concatenate([sign * half[::sign] for sign in signs])

    def call():
        if threads != 1:
            native.set_num_threads(threads)
        try:
            return native.cylinder(kzs, 8, 1.0, c_radius, c_eps, mu, c_kappa)
        finally:
            if threads != 1:
                native.set_num_threads(1)
    return call


# The achiral cylinder of Bohren and Huffman's 8.4 at k0 = 1.
bh_radius, bh_eps, bh_mmax = np.array([1.3]), np.array([2.25 + 0.1j, 1.0]), 8
bh_distinct = 0.04 * np.arange(1, 21)
bh_mirrored = 0.05 * np.concatenate([-np.arange(10, 0, -1), np.arange(1, 11)])
zero_kappa = np.zeros(2, complex)


def achiral(kzs):
    return lambda: native.cylinder(kzs, bh_mmax, 1.0, bh_radius, bh_eps, mu, zero_kappa)


def bohren_huffman(kzs):
    """a_nI, b_nI, a_nII, b_nII of every (kz, n) pair, broadcast (BH 8.4)."""
    n, cos = np.arange(-bh_mmax, bh_mmax + 1)[None, :], kzs[:, None]
    m, x = np.sqrt(bh_eps[0]), bh_radius[0]
    xi, eta = x * np.sqrt(1 - cos * cos), x * np.sqrt(m * m - cos * cos)
    je, dje, jx, djx, hx, dhx = jv(n, eta), jvp(n, eta), jv(n, xi), jvp(n, xi), hankel1(n, xi), h1vp(n, xi)
    f = n * cos * eta * je * (xi * xi / (eta * eta) - 1)
    a = 1j * xi * (xi * dje * jx - eta * je * djx)
    b = xi * (m * m * xi * dje * jx - eta * je * djx)
    c, d = f * jx, f * hx
    v = xi * (m * m * xi * dje * hx - eta * je * dhx)
    w = 1j * xi * (eta * je * dhx - xi * dje * hx)
    den = w * v + 1j * d * d
    return (c * v - b * d) / den, (w * b + 1j * d * c) / den, -(a * v - 1j * c * d) / den, -1j * (c * w + a * d) / den


for kzs in (bh_distinct, bh_mirrored):
    # the same blocks: the parity basis's coefficients have the helicity block's singular values
    t = native.cylinder(kzs, bh_mmax, 1.0, bh_radius, bh_eps, mu, zero_kappa)[0]
    ai, bi, aii, bii = (c.reshape(-1) for c in bohren_huffman(kzs))
    for j in range(len(ai)):
        ours = np.linalg.svd(t[2 * j:2 * j + 2, 2 * j:2 * j + 2], compute_uv=False)
        theirs = np.linalg.svd(np.array([[bi[j], bii[j]], [ai[j], aii[j]]]), compute_uv=False)
        assert np.allclose(ours, theirs, rtol=1e-10, atol=1e-14 * theirs[0]), (j, ours, theirs)


def zeros(n):
    def make():
        a = np.zeros((n, n), complex)
        np.fill_diagonal(a, 1.0)
        return a
    return make


# name: (call, baseline, the calls just before each timed one, or None)
cases = {
    "layer_stack, 22 media, one channel": (lambda: native.layer_stack(ks, zs, q, ds, 2, False), "small", None),
    "smatrix_tr_value": (lambda: native.smatrix_tr_value(s, inc, ports_k, ports_z, q, modes, 2, True, 0), "small",
                         None),
    "interface_coefficients, one channel": (lambda: native.interface_coefficients(ks[:2], zs[:2], q[0], 2, False),
                                            "small", None),
    "layer_stack, 3 media, 20,000 channels": (lambda: native.layer_stack(ks3, zs3, q20k, ds[:1], 2, False), "large",
                                              None),
    "a (10^6, 2) q, converted": (refused_at_thickness, "large", None),
    "sphere, lmax 12": (sphere(12), "336 x 336", None),
    "sphere, lmax 20": (sphere(20), "880 x 880", None),
    "cylinder, 20 kz, mmax 8": (cylinder(20), "680 x 680", None),
    "cylinder, 20 kz, mmax 8, module threads": (cylinder(20, None), "680 x 680", None),
    "cylinder, its 10 kz > 0 alone": (cylinder(20, 1, (1,)), "340 x 340", None),
    "sphere, lmax 12, after lmax 4 and 8": (sphere(12), "336 x 336 after 48, 160", [sphere(4), sphere(8)]),
    "sphere, lmax 20, after lmax 8 and 14": (sphere(20), "880 x 880 after 160, 448", [sphere(8), sphere(14)]),
    "cylinder, 20 kz, after 6 and 10 kz": (cylinder(20), "680 x 680 after 204, 340", [cylinder(6), cylinder(10)]),
    "cylinder, achiral, 20 distinct kz": (achiral(bh_distinct), "BH 8.4, its 340 pairs (distinct kz)", None),
    "cylinder, achiral, 20 mirrored kz": (achiral(bh_mirrored), "BH 8.4, its 340 pairs (mirrored kz)", None),
    "mie_cyl, one pair": (lambda: native.mie_cyl(0.3, 3, 1.0, bh_radius, bh_eps, mu, zero_kappa), "small", None),
}
baselines = {
    "small": (lambda: np.asarray(ks_list, complex), None),
    "large": (lambda: q1m.copy(), None),
    "336 x 336": (zeros(336), None),
    "880 x 880": (zeros(880), None),
    "680 x 680": (zeros(680), None),
    "340 x 340": (zeros(340), None),
    "336 x 336 after 48, 160": (zeros(336), [zeros(48), zeros(160)]),
    "880 x 880 after 160, 448": (zeros(880), [zeros(160), zeros(448)]),
    "680 x 680 after 204, 340": (zeros(680), [zeros(204), zeros(340)]),
    "BH 8.4, its 340 pairs (distinct kz)": (lambda: bohren_huffman(bh_distinct), None),
    "BH 8.4, its 340 pairs (mirrored kz)": (lambda: bohren_huffman(bh_mirrored), None),
    "BH 8.4, the 170 pairs of kz > 0": (lambda: bohren_huffman(bh_mirrored[10:]), None),
}


def best(f, before=None, reps=5):
    if before is not None:
        # Each call alone, right after the smaller ones (their results dropped).
        wall, cpu = [], []
        for _ in range(200):
            for g in before:
                g()
            t0, c0 = time.perf_counter(), time.process_time()
            f()
            wall.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        return min(wall), min(cpu)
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
for name, (f, before) in baselines.items():
    out["baselines"][name] = best(f, before)
for name, (f, base, before) in cases.items():
    out["cases"][name] = (best(f, before), base)
print(json.dumps(out))
'''

# The cylinder's sizes alone (kz count, mmax), each timed as CHILD times its cases.
CYLINDERS = STACK + r'''
c_radius, c_eps, c_kappa = np.array([1.3]), np.array([2.25 + 0.1j, 1.0]), np.array([0.1, 0.0], complex)
mu = np.ones(2, complex)
bh_eps, zero_kappa = np.array([2.25 + 0.1j, 1.0]), np.zeros(2, complex)


def chiral(count, mmax):
    half = 0.05 * np.arange(1, count // 2 + 1) * (20 / count)
    kzs = np.concatenate([-half[::-1], half])
    return lambda: native.cylinder(kzs, mmax, 1.0, c_radius, c_eps, mu, c_kappa)


def best(f, reps=7):
    t0 = time.perf_counter()
    f()
    calls = max(1, int(0.05 / (time.perf_counter() - t0)))
    wall, cpu = [], []
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(calls):
            f()
        wall.append((time.perf_counter() - t0) / calls)
        cpu.append((time.process_time() - c0) / calls)
    return min(wall), min(cpu)


cases = {f"cylinder, {n} kz, mmax {mmax}": chiral(n, mmax) for n in (6, 20, 60) for mmax in (4, 8, 24)}
cases["cylinder, achiral, 20 distinct kz, mmax 8"] = lambda: native.cylinder(
    0.04 * np.arange(1, 21), 8, 1.0, c_radius, bh_eps, mu, zero_kappa)
cases["mie_cyl, one pair"] = lambda: native.mie_cyl(0.3, 3, 1.0, c_radius, bh_eps, mu, zero_kappa)
print(json.dumps({"module": native.__file__, "cases": {k: best(f) for k, f in cases.items()}}))
'''


def cylinder_table(builds, rounds):
    runs = {b: [] for b in builds}
    for _ in range(rounds):
        for build in builds:
            runs[build].append(run_child(CYLINDERS, build)["cases"])
    first = builds[0]
    worst = {b: [0.0, 0.0] for b in builds[1:]}
    for clock, k in (("wall", 0), ("cpu", 1)):
        print(f"-- {clock} time, best of the rounds, as a ratio to {first}")
        for name in runs[first][0]:
            ref = min(r[name][k] for r in runs[first])
            line = [f"{name:44s} {unit(ref)}"]
            for build in builds[1:]:
                ratio = min(r[name][k] for r in runs[build]) / ref
                worst[build][k] = max(worst[build][k], ratio)
                line.append(f"{ratio:5.2f}x")
            print("  ".join(line))
    for build in builds[1:]:
        print(f"  largest ratio of {build}: {worst[build][0]:.2f}x wall, {worst[build][1]:.2f}x cpu")


# 1000 channels in one call against 1000 one-channel calls: per allocator
# state 7 of each, alternating; the best and the mean time (what a loop of
# such calls costs: a state may fault in every other call) and the mean minor
# page faults of a call.
CHANNELS = STACK + r'''

def channels(n):
    th = np.linspace(0.0, 1.2, n)
    return np.stack([k0 * np.sin(th), np.zeros(n)], axis=1)


q = channels(1000)
rows = [q[i:i + 1] for i in range(1000)]
held = [None]


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def one(keep):
    if keep:
        held[0] = native.layer_stack(ks, zs, q, ds, 2, False)
    else:
        native.layer_stack(ks, zs, q, ds, 2, False)


def many(keep):
    if keep:
        for row in rows:
            held[0] = native.layer_stack(ks, zs, row, ds, 2, False)
    else:
        for row in rows:
            native.layer_stack(ks, zs, row, ds, 2, False)


# The calls before (their sizes: argv[1]), then the timed ones, each result
# dropped or kept until the next call returns (argv[2]).
keep = sys.argv[2] == "kept"
for n in json.loads(sys.argv[1]):
    native.layer_stack(ks, zs, channels(n), ds, 2, False)
times = {"one": [], "many": []}
counts = {"one": [], "many": []}
for _ in range(7):
    for name, f in (("one", one), ("many", many)):
        f0, t0 = faults(), time.perf_counter()
        f(keep)
        times[name].append(time.perf_counter() - t0)
        counts[name].append(faults() - f0)
out = {"module": native.__file__, "calls": {k: (min(times[k]), sum(times[k]) / 7, sum(counts[k]) / 7) for k in times}}
print(json.dumps(out))
'''
# The allocator states: the calls before, whether results are kept, the
# environment's malloc settings.
SESSION, SMALL = [5000, 3, 70, 400, 2500], [20, 2000, 300]
FIXED_THRESHOLD = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=16384"}
CHANNEL_STATES = [
    ("after 5000, 3, 70, 400 and 2500 channels, results dropped", SESSION, "dropped", None),
    ("after 5000, 3, 70, 400 and 2500 channels, results kept", SESSION, "kept", None),
    ("after 20, 2000 and 300 channels, results kept", SMALL, "kept", None),
    ("after 20, 2000 and 300 channels, results kept, mmap threshold fixed at 16 KiB", SMALL, "kept", FIXED_THRESHOLD),
]
CHANNEL_GOAL = 1.2


def run_child(script, build, args=(), extra=None):
    env = dict(os.environ, PYTHONPATH=build, **(extra or {}))
    r = subprocess.run([sys.executable, "-P", "-c", script, *args], env=env, capture_output=True, text=True,
                       check=True)
    got = json.loads(r.stdout)
    assert got["module"].startswith(os.path.abspath(build)), "the build's module was not the one loaded"
    return got


def channel_table(builds, rounds):
    runs = {b: [] for b in builds}
    for _ in range(rounds):
        for build in builds:
            runs[build].append({name: run_child(CHANNELS, build, (json.dumps(before), keep), env)["calls"]
                                for name, before, keep, env in CHANNEL_STATES})
    print("-- layer_stack, 22 media: 1000 channels in one call against 1000 one-channel calls, 7 of each "
          "alternating in each round: best and mean time, mean minor page faults of a call (best of the rounds)")
    goals = []
    for state, *_ in CHANNEL_STATES:
        print(state)
        for build in builds:
            best, mean = ({k: min(r[state][k][i] for r in runs[build]) for k in ("one", "many")} for i in (0, 1))
            faults = {k: min(r[state][k][2] for r in runs[build]) for k in ("one", "many")}
            each = " ".join(f"{r[state]['one'][1] / r[state]['many'][1]:.2f}" for r in runs[build])
            print(f"  {build:44s} one call {unit(best['one'])} best, {unit(mean['one'])} mean ({faults['one']:5.0f} "
                  f"faults); 1000 calls {unit(best['many'])}, {unit(mean['many'])} ({faults['many']:3.0f} faults): "
                  f"{best['one'] / best['many']:5.2f}x best, {mean['one'] / mean['many']:5.2f}x mean, rounds {each}")
            if build == builds[0]:
                goals.append((state, mean["one"] / mean["many"]))
    return goals


# The S-matrix calls, each held to 1.10x of its time in the other builds.
TABLE = 5
CYLINDER, ALONE = "cylinder, 20 kz, mmax 8", "cylinder, its 10 kz > 0 alone"
# Held to 0.5x of SciPy's Bohren-Huffman time of their pairs, and mie_cyl to
# the time of the other builds.
ACHIRAL, SINGLE = ("cylinder, achiral, 20 distinct kz", "cylinder, achiral, 20 mirrored kz"), "mie_cyl, one pair"


def unit(t):
    return f"{t * 1e6:9.1f} us" if t < 1e-2 else f"{t * 1e3:9.1f} ms"


def load():
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    builds = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [os.path.join(here, "..", "build", "release",
                                                                                        "pkg")]
    rounds = int(os.environ.get("ROUNDS", "3"))
    print(f"{load()}; {os.cpu_count()} cores; one thread, {rounds} rounds of one process per build, best of 5 in each")
    if sys.argv[1:2] == ["cylinders"]:
        print("builds: " + ", ".join(builds))
        cylinder_table(builds, rounds)
        print(f"{load()} at the end")
        return
    if sys.argv[1:2] == ["channels"]:
        for state, ratio in channel_table(builds, rounds):
            print(f"  goal, {state}: {ratio:.2f}x ({'met' if ratio <= CHANNEL_GOAL else 'missed'}: "
                  f"{CHANNEL_GOAL}x)")
        print(f"{load()} at the end")
        return
    runs = {b: [] for b in builds}
    for _ in range(rounds):
        for build in builds:
            runs[build].append(run_child(CHILD, build))
    channel_goals = channel_table(builds, rounds)
    first = builds[0]
    names = list(runs[first][0]["cases"])

    def best_of(build, name, k):
        return min(r["cases"][name][0][k] for r in runs[build])

    def baseline_of(build, base, k):
        return min(r["baselines"][base][k] for r in runs[build])

    for clock, k in (("wall", 0), ("cpu", 1)):
        print(f"-- {clock} time of the process (best of the rounds)")
        for name in names:
            base = runs[first][0]["cases"][name][1]
            print(name)
            for build in builds:
                t, ref = best_of(build, name, k), baseline_of(build, base, k)
                each = " ".join(unit(r["cases"][name][0][k]).strip() for r in runs[build])
                print(f"  {build:44s} {unit(t)}  {t / ref:7.2f}x numpy ({base})  {t / best_of(first, name, k):5.2f}x "
                      f"first  rounds {each}")
        for base in runs[first][0]["baselines"]:
            print(f"numpy baseline ({base}): " +
                  ", ".join(unit(baseline_of(b, base, k)).strip() for b in builds))
    print("-- goals (wall time)")
    for name in names[:TABLE]:
        for build in builds[1:]:
            ratio = best_of(first, name, 0) / best_of(build, name, 0)
            print(f"  {name}: {ratio:.2f}x the time of {build} ({'met' if ratio <= 1.10 else 'missed'}: 1.10x)")
    for name in names[TABLE:]:
        if name == ALONE or name in ACHIRAL or name == SINGLE:
            continue
        base = runs[first][0]["cases"][name][1]
        ratio = best_of(first, name, 0) / baseline_of(first, base, 0)
        print(f"  {name}: {ratio:.2f}x numpy ({'met' if ratio <= 2.0 else 'missed'}: 2x)")
    # The cylinder less its Mie evaluations: the call less the one with the
    # same evaluations and a quarter of the matrix, plus that quarter's baseline.
    matrix = best_of(first, CYLINDER, 0) - best_of(first, ALONE, 0) + baseline_of(first, "340 x 340", 0)
    print(f"  {CYLINDER}, its matrix: {unit(matrix).strip()}, {matrix / baseline_of(first, '680 x 680', 0):.2f}x "
          f"numpy; its 170 Mie evaluations: {unit(best_of(first, CYLINDER, 0) - matrix).strip()}")
    for state, ratio in channel_goals:
        print(f"  1000 channels in one call, {state}: {ratio:.2f}x the 1000 one-channel calls (mean) "
              f"({'met' if ratio <= CHANNEL_GOAL else 'missed'}: {CHANNEL_GOAL}x)")
    for name in ACHIRAL:
        base = runs[first][0]["cases"][name][1]
        ratio = best_of(first, name, 0) / baseline_of(first, base, 0)
        print(f"  {name}: {ratio:.2f}x SciPy ({base}; {'met' if ratio <= 0.5 else 'missed'}: 0.5x)")
    ratio = best_of(first, ACHIRAL[1], 0) / baseline_of(first, "BH 8.4, the 170 pairs of kz > 0", 0)
    print(f"  {ACHIRAL[1]}: {ratio:.2f}x SciPy's time of the 170 pairs it computes")
    for build in builds[1:]:
        ratio = best_of(first, SINGLE, 0) / best_of(build, SINGLE, 0)
        print(f"  {SINGLE}: {ratio:.2f}x the time of {build} ({'met' if ratio <= 1.0 else 'missed'}: 1.0x)")
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
