"""intkambe at small complex eta, one thread, in ns per value (SciPy has no
Kambe integral to compare with).

Rows: the lower end carries the value (quadrature along the path of steepest
descent from eta); the same orders and z at real eta of the same size (closed
forms, recurrences and series); moderate eta off the axis (|eta| ~ 0.5); the
rows of the test table whose value a saddle of the integrand carries (paths
over the saddles as well); and merged saddles, z = (n + 1)/2 (the paths out of
the pair).
"""

import os

import numpy as np

import nuvrel_rs._native as native
from sf_ufuncs import best

N = 2000
TABLE = os.path.join(os.path.dirname(__file__), "..", "core", "tests", "data", "kambe_small_eta.txt")


def main():
    rng = np.random.default_rng(1)
    n = rng.integers(-60, 61, N).astype(float)
    z = rng.uniform(0.3, 5, N) * np.exp(1j * rng.uniform(-0.5, 0.5, N))
    r = rng.uniform(0.03, 0.045, N)
    t = np.loadtxt(TABLE, ndmin=2)
    saddle = (t[:, 1] == 0) & np.isfinite(t[:, 6]) & np.isfinite(t[:, 7])
    pick = rng.choice(np.flatnonzero(saddle), N)
    m = rng.integers(-60, 61, N)
    m[m == -1] = 9
    rows = [
        ("small eta, phase 0.1 to 0.6", n, z, r * np.exp(1j * rng.uniform(0.1, 0.6, N))),
        ("small eta, real", n, z, r + 0j),
        ("eta ~ 0.5, phase 0.1 to 0.6", n, z, 0.5 * np.exp(1j * rng.uniform(0.1, 0.6, N))),
        ("saddle-carried table rows", t[pick, 0], t[pick, 2] + 1j * t[pick, 3], t[pick, 4] + 1j * t[pick, 5]),
        ("merged saddles, z = (n + 1)/2", m.astype(float), (m + 1) / 2 + 0j,
         rng.uniform(0.03, 0.1, N) * np.exp(1j * rng.uniform(0.3, 1.2, N))),
    ]
    native.set_num_threads(1)
    print(f"load {os.getloadavg()[0]:.1f}")
    print(f"{'regime':32s} {'ns/value':>10s} {'failed':>7s}")
    for label, a, b, c in rows:
        ok = np.ones(N, bool)
        for i in range(N):  # leave out the points that fail (overflow, precision)
            try:
                native.intkambe(a[i], b[i], c[i])
            except ValueError:
                ok[i] = False
        a, b, c = a[ok], b[ok], c[ok]
        t = best(lambda: native.intkambe(a, b, c))
        print(f"{label:32s} {1e9 * t / max(ok.sum(), 1):10.0f} {int((~ok).sum()):7d}")


if __name__ == "__main__":
    main()
