"""The sphere clusters of the cluster benchmarks: the geometry and the
plane-wave columns, shared by bench/clusters.py and bench/clusters_smuthi.py."""
import numpy as np


def geometry(n, lmax, seed):
    """n spheres of radius 0.4-0.6 on a jittered cubic grid of spacing 1.6."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.array([(i, j, k) for i in range(side) for j in range(side) for k in range(side)][:n], float)
    positions = 1.6 * grid + rng.uniform(-0.15, 0.15, (n, 3))
    radii = rng.uniform(0.4, 0.6, n)
    epsilon = rng.uniform(2.0, 4.0, n) + 0.05j
    return radii, epsilon.astype(complex), positions


def plane_waves(lmax, positions, k0):
    l, m, p = np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]).T
    cols = []
    for hel in (1, 0):
        w = np.where((m == (1 if hel else -1)) & (p == hel), np.sqrt(4 * np.pi * (2 * l + 1)) * 1j ** l, 0)
        cols.append(np.concatenate([w * np.exp(1j * k0 * z) for z in positions[:, 2]]))
    return np.stack(cols, 1)
