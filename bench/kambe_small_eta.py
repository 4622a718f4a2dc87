"""intkambe at small complex eta, one thread, in ns per value (SciPy has no
Kambe integral to compare with).

Rows: the lower end carries the value (quadrature along the path of steepest
descent from eta); the same orders and z at real eta of the same size (closed
forms, recurrences and series); and moderate eta off the axis (|eta| ~ 0.5).
"""

import numpy as np

import nuvrel_rs._native as native
from sf_ufuncs import best

N = 2000


def main():
    rng = np.random.default_rng(1)
    n = rng.integers(-60, 61, N).astype(float)
    z = rng.uniform(0.3, 5, N) * np.exp(1j * rng.uniform(-0.5, 0.5, N))
    r = rng.uniform(0.03, 0.045, N)
    rows = [
        ("small eta, phase 0.1 to 0.6", r * np.exp(1j * rng.uniform(0.1, 0.6, N))),
        ("small eta, real", r + 0j),
        ("eta ~ 0.5, phase 0.1 to 0.6", 0.5 * np.exp(1j * rng.uniform(0.1, 0.6, N))),
    ]
    native.set_num_threads(1)
    print(f"{'regime':32s} {'ns/value':>10s} {'failed':>7s}")
    for label, eta in rows:
        ok = np.ones(N, bool)
        for i in range(N):  # leave out the points that fail (overflow, precision)
            try:
                native.intkambe(n[i], z[i], eta[i])
            except ValueError:
                ok[i] = False
        a, b, c = n[ok], z[ok], eta[ok]
        t = best(lambda: native.intkambe(a, b, c))
        print(f"{label:32s} {1e9 * t / max(ok.sum(), 1):10.0f} {int((~ok).sum()):7d}")


if __name__ == "__main__":
    main()
