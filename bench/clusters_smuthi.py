"""The dense sphere cluster of bench/clusters.py (20 spheres at lmax = 6,
N = 1920, plane waves along z; bench/cluster_geometry.py) next to smuthi
2.2 in one run.

smuthi (plane wave in a homogeneous medium, its LU solver; its own
threads set to one: NumPy's OpenBLAS, numba and OpenMP) runs in a child
process: a warm-up run (numba compiles), then the best of three runs of
`Simulation.run` (T-matrices, coupling matrix, LU factorization and solve).
Ours, in this process: `sphere_cluster_factor` plus `InteractionFactor.solve`
of the two helicity columns (the same work), and `sphere_cluster` (the full
interacting T-matrix), best of three, on one thread and on all threads.
Both give the extinction cross section of TE incidence; they must agree.

Run it with the interpreter that has smuthi (see /work/shared/peers.md):

    PYTHONPATH=build/release/pkg /work/peers-venv/bin/python bench/clusters_smuthi.py [--threads 1,8] [--rounds 3]

Rounds alternate smuthi and ours, so that both meet the same load; the
load average is printed with each round.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

import nuvrel_rs._native as native
from cluster_geometry import geometry, plane_waves

LMAX, K0, SPHERES = 6, 1.0, 20

CHILD = r"""
import json, os, sys, time
import numpy as np
if not hasattr(np, "trapz"):  # newer NumPy has no trapz; smuthi still calls it
    np.trapz = np.trapezoid
import smuthi.simulation, smuthi.particles, smuthi.layers, smuthi.initial_field
import smuthi.postprocessing.far_field as ff
lmax, radii, eps, pos = json.loads(sys.argv[1])
parts = [smuthi.particles.Sphere(position=list(p), refractive_index=complex(*e) ** 0.5, radius=r, l_max=lmax,
                                 m_max=lmax) for r, e, p in zip(radii, eps, pos)]
layers = smuthi.layers.LayerSystem(thicknesses=[0, 0], refractive_indices=[1, 1])
wave = smuthi.initial_field.PlaneWave(vacuum_wavelength=2 * np.pi, polar_angle=0, azimuthal_angle=0, polarization=0)
times = []
for r in range(4):
    sim = smuthi.simulation.Simulation(layer_system=layers, particle_list=parts, initial_field=wave, solver_type="LU",
                                       store_coupling_matrix=True, log_to_terminal=False)
    t0 = time.perf_counter()
    sim.run()
    times.append(time.perf_counter() - t0)
print(json.dumps({"time": min(times[1:]), "extinction": ff.extinction_cross_section(simulation=sim)}))
"""


def extinction_te(a, x, k0):
    """-Re(a^H p) / k^2 of smuthi's TE incidence, which for the columns of
    plane_waves is (h1 + h0) / sqrt 2 (the difference is another
    polarization, whose extinction differs by 7 % here)."""
    a_te, p_te = (a[:, 0] + a[:, 1]) / np.sqrt(2), (x[:, 0] + x[:, 1]) / np.sqrt(2)
    return -np.vdot(a_te, p_te).real / k0 ** 2


def best(f, repeat=3):
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        r = f()
        out.append(time.perf_counter() - t0)
    return min(out), r


def main():
    args = sys.argv[1:]
    options = {k: args[i + 1] for i, k in enumerate(args) if k.startswith("--")}
    threads = [int(t) for t in options.get("--threads", f"1,{len(os.sched_getaffinity(0))}").split(",")]
    rounds = int(options.get("--rounds", "3"))
    radii, epsilon, positions = geometry(SPHERES, LMAX, SPHERES)
    a = plane_waves(LMAX, positions, K0)
    arg = json.dumps([LMAX, radii.tolist(), [(e.real, e.imag) for e in epsilon], positions.tolist()])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", NUMBA_NUM_THREADS="1", PYTHONPATH="")
    print(f"{SPHERES} spheres, lmax {LMAX} (N = {SPHERES * 2 * LMAX * (LMAX + 2)}); times in s, best of 3")
    print(f"{'round':>5} {'load':>5} {'smuthi':>7} {'thr':>3} {'factor+solve':>12} {'speed-up':>8} "
          f"{'cluster':>8} {'cluster/factor':>14}")
    results = {}
    for r in range(rounds):
        run = subprocess.run([sys.executable, "-c", CHILD, arg], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("smuthi failed:\n" + run.stderr[-2000:])
        peer = json.loads(run.stdout.strip().splitlines()[-1])
        for th in threads:
            native.set_num_threads(th)
            t_factor, x = best(lambda: native.sphere_cluster_factor(LMAX, K0, radii, epsilon, positions).solve(a))
            t_cluster, _ = best(lambda: native.sphere_cluster(LMAX, K0, radii, epsilon, positions))
            ext = extinction_te(a, x, K0)
            results.setdefault(th, []).append((peer["time"] / t_factor, t_cluster / t_factor))
            print(f"{r:>5} {os.getloadavg()[0]:5.1f} {peer['time']:7.3f} {th:>3} {t_factor:12.3f} "
                  f"{peer['time'] / t_factor:7.2f}x {t_cluster:8.3f} {t_cluster / t_factor:13.2f}x", flush=True)
        native.set_num_threads(None)
    rel = abs(ext - peer["extinction"]) / abs(peer["extinction"])
    print(f"extinction (TE): ours {ext:.12g}, smuthi {peer['extinction']:.12g}, relative difference {rel:.1e}")
    for th, v in results.items():
        print(f"threads {th}: median speed-up over smuthi {np.median([s for s, _ in v]):.2f}x, "
              f"median cluster/factor {np.median([c for _, c in v]):.2f}x")


if __name__ == "__main__":
    main()
