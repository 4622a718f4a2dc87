"""Mie coefficients of a homogeneous sphere for every degree its size
parameter needs (x + 4 x^(1/3) + 2, capped at our largest degree, 128), of
a 5-layer sphere and of two strongly absorbing ones, against miepython and
scattnlay in one run, on one thread; best of 200 rounds, in microseconds (on
a loaded machine a few dozen rounds of a few microseconds can all fall into
one busy spell).

What each column times:
- "py loop": `[mie(l, ...) for l in 1 ... L]` from Python, the way the
  one-degree interface is used. Each thread keeps the radial table of its
  last sphere (and, up to 8 boundaries, the coefficients of all its degrees,
  made with the table; a context makes its record from the table when first
  asked), so the loop tabulates once; the rounds alternate between two outer
  sizes one ulp apart, so every round pays for its table.
- "core seq": the core's whole-sequence path `coeffs::mie_sequence` (what
  `sphere` and the clusters use), every degree's full context (the records
  the derivatives and the saved state need), no Python; timed by
  bench/mie_bench.cpp, which this script builds against the static core
  library of the build tree (skipped without g++ or the build tree).
- "miepython": `miepython.coefficients(m, x, n_pole=L)`, one call.
- "scattnlay": `scattnlay.scattcoeffs(x, m, nmax=L)`, one call.
The ratios are peer time / ours: above 1 we are faster.

Below the table: the bare cost of a call of a trivial binding
(`set_num_threads(1)`), of a scattnlay call for one degree of a tiny sphere
(its fixed cost) and of one `mie` call whose table is already there (the
interface's own cost per degree: argument checks, copies, the released
interpreter lock, the 2 x 2 array and the context object).
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS workers spin on a shared machine
import numpy as np  # noqa: E402

import nuvrel_rs._native as native  # noqa: E402

try:
    import miepython
    import scattnlay
except ImportError as e:
    sys.exit(f"bench/mie.py needs the peers: {e}")

native.set_num_threads(1)
ROOT = Path(__file__).resolve().parents[1]


def best(f, reps=200):
    t = []
    for r in range(reps):
        t0 = time.perf_counter()
        f(r)
        t.append(time.perf_counter() - t0)
    return min(t)


def terms(x):
    return min(128, int(x + 4 * x ** (1 / 3) + 2))


def py_loop(sizes, m, L):
    eps = np.array([z * z for z in m] + [1.0], complex)
    mu, kappa = np.ones(len(eps), complex), np.zeros(len(eps), complex)
    x = np.array(sizes, float)
    y = x.copy()
    y[-1] = np.nextafter(y[-1], np.inf)
    return lambda r: [native.mie(l, y if r % 2 else x, eps, mu, kappa) for l in range(1, L + 1)]


def core_sequence():
    """Case name -> core sequence time (us), from bench/mie_bench.cpp."""
    lib = Path(native.__file__).resolve().parents[2] / "core" / "libnuvrel_core.a"
    if not lib.exists():
        return {}
    with tempfile.TemporaryDirectory() as d:
        exe = os.path.join(d, "mie_bench")
        cmd = ["g++", "-std=c++20", "-O2", "-ffp-contract=off", f"-I{ROOT / 'core' / 'include'}",
               str(ROOT / "bench" / "mie_bench.cpp"), str(lib), "-lpthread", "-o", exe]
        try:
            subprocess.run(cmd, check=True, capture_output=True)
            out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return {}
    rows = [line.split("\t") for line in out.splitlines()[1:]]
    return {r[0]: float(r[3]) for r in rows}


CASES = [("x=10", [10.0], [1.5 + 0.01j]), ("x=50", [50.0], [1.5 + 0.01j]), ("x=200", [200.0], [1.5 + 0.01j]),
         ("5 layers, x=10", [3.0, 5.0, 7.0, 9.0, 10.0], [1.5, 2.0 + 0.5j, 1.2, 3.0 + 0.01j, 1.4]),
         # strongly absorbing (Im(m x) = 1000, a shell 80 e-folds thick): scaled radial functions
         ("metal, x=100", [100.0], [10.0 + 10.0j]), ("metal shell, x=60", [50.0, 60.0], [1.5, 0.2 + 8.0j]),
         # lossless: their blocks take the lossless form
         ("lossless, x=10", [10.0], [1.5 + 0j]), ("lossless, x=50", [50.0], [1.5 + 0j]),
         ("lossless 3 layers, x=10", [6.0, 8.0, 10.0], [1.5 + 0j, 2.0 + 0j, 1.3 + 0j])]


def compare_cases():
    """(name, ours, peer's) for bench/compare_builds.py: 100 rounds of the
    Python degree loop (the rounds alternate between the two outer sizes, so
    every round pays for its table) against as many peer calls (miepython,
    scattnlay for layers)."""
    out = []
    for name, sizes, m in CASES:
        L = terms(sizes[-1])
        loop = py_loop(sizes, m, L)
        if len(sizes) == 1:
            def peer(r, m=m, x=sizes[0], L=L):
                return miepython.coefficients(np.conj(m[0]), x, n_pole=L)
        else:
            def peer(r, m=m, sizes=sizes, L=L):
                return scattnlay.scattcoeffs(np.array(sizes), np.array(m, complex), nmax=L)
        out.append((name, lambda loop=loop: [loop(r) for r in range(100)],
                    lambda peer=peer: [peer(r) for r in range(100)]))
    return out


def main():
    core = core_sequence()
    miepython.coefficients(np.conj(1.5 + 0.01j), 10.0)  # compile once

    head = f"{'case':40} {'py loop':>8} {'core seq':>9} {'miepython':>10} {'scattnlay':>10}"
    print(head + f" {'mp/loop':>8} {'snl/loop':>8} {'mp/core':>8} {'snl/core':>8}")
    for name, sizes, m in CASES:
        L = terms(sizes[-1])
        t_loop = best(py_loop(sizes, m, L))
        t_core = core.get(name, float("nan")) * 1e-6
        t_snl = best(lambda r: scattnlay.scattcoeffs(np.array(sizes), np.array(m, complex), nmax=L))
        if len(sizes) == 1:
            t_mp = best(lambda r: miepython.coefficients(np.conj(m[0]), sizes[0], n_pole=L))
        else:
            t_mp = float("nan")  # miepython has no layers

        def us(t):
            return f"{t * 1e6:.1f}" if t == t else "-"

        def ratio(a, b):
            return f"{a / b:.2f}" if a == a and b == b else "-"

        print(f"{f'{name}, degrees 1..{L}':40} {us(t_loop):>8} {us(t_core):>9} {us(t_mp):>10} {us(t_snl):>10}"
              f" {ratio(t_mp, t_loop):>8} {ratio(t_snl, t_loop):>8} {ratio(t_mp, t_core):>8} {ratio(t_snl, t_core):>8}")
    if not core:
        print("core seq: skipped (needs g++ and the build tree's core/libnuvrel_core.a)")

    x, eps, one, zero = np.array([10.0]), np.array([2.25, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)
    native.mie(5, x, eps, one, zero)
    n = 2000
    t_trivial = best(lambda r: [native.set_num_threads(1) for _ in range(n)]) / n
    t_snl0 = best(lambda r: scattnlay.scattcoeffs(np.array([0.1]), np.array([1.5 + 0j]), nmax=1))
    t_hit = best(lambda r: [native.mie(5, x, eps, one, zero) for _ in range(n)]) / n
    print(f"trivial binding call {t_trivial * 1e6:.3f} us; scattnlay fixed cost {t_snl0 * 1e6:.1f} us; "
          f"one mie call with its table at hand {t_hit * 1e6:.3f} us")


if __name__ == "__main__":
    main()
