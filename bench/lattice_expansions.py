"""The cost of a spherical lattice expansion (one particle, full shells
l = 1 ... L, square lattice) next to the direct sum of the sw_translate_sh
ufunc over the lattice points within 75 periods, which reaches about 1e-9 in
the absorbing medium used (k = 1 + 0.3i); in one run. The Ewald form also
serves lossless media, where the direct sum does not converge.

Prints milliseconds per matrix on all threads, the ratio of the direct sum's
time to it, the speed-up over one thread, and the pullback's cost relative to
the values. Timings are the best of a few repeats.
"""
import numpy as np

import nuvrel_rs._native as native
from sf_ufuncs import best


def direct(modes, k, kpar, rmax):
    n = np.arange(-int(rmax) - 1, int(rmax) + 2)
    X, Y = np.meshgrid(n, n, indexing="ij")
    R = np.stack([X.ravel(), Y.ravel()], -1).astype(float)
    R = R[(np.hypot(R[:, 0], R[:, 1]) <= rmax) & (np.hypot(R[:, 0], R[:, 1]) > 0)]
    d = -R
    r = np.hypot(d[:, 0], d[:, 1])
    phase = np.exp(1j * (R @ kpar))
    lab = np.array(modes)
    c = native.sw_translate_sh(lab[:, None, None, 1], lab[:, None, None, 2], lab[:, None, None, 3],
                               lab[None, :, None, 1], lab[None, :, None, 2], lab[None, :, None, 3],
                               k * r, np.pi / 2, np.arctan2(d[:, 1], d[:, 0]))
    return c @ phase


def main():
    k, kpar, a = 1 + 0.3j, np.array([0.2, 0.1]), [[1.0, 0.0], [0.0, 1.0]]
    o = [(0.0, 0.0, 0.0)]
    print(f"{'lmax':>5s} {'lattice ms':>11s} {'direct sum':>11s} {'1 thread':>9s} {'pullback':>9s}")
    for lmax in (2, 4):
        modes = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
        run = lambda: native.lattice_expansion(modes, modes, o, o, [k, k], True, list(kpar), a, 0)
        v, ctx = run()
        assert np.allclose(v, direct(modes, k, kpar, 75.0), rtol=0, atol=1e-8 * np.abs(v).max())
        t = best(run)
        t_direct = best(lambda: direct(modes, k, kpar, 75.0))
        w = np.ones(v.shape, complex)
        t_pull = best(lambda: ctx.pullback(w))
        try:
            native.set_num_threads(1)
            t_one = best(run)
        finally:
            native.set_num_threads(None)
        print(f"{lmax:>5d} {1e3 * t:11.2f} {t_direct / t:11.1f} {t_one / t:9.1f} {t_pull / t:9.1f}")


if __name__ == "__main__":
    main()
