"""EBCM T-matrices of spheroids against pytmatrix, in one run.

    PYTHONPATH=build/release/pkg /work/peers-venv/bin/python bench/ebcm.py

Cases: equal-volume size parameters 5 and 10, axis ratios (horizontal over
vertical semi-axis, pytmatrix's) 0.5 and 2, index 1.5 + 0.01i, in vacuum.

- pytmatrix: `Scatterer(..., ddelt=1e-7, ndgs=2)._init_tmatrix()`, its
  T-matrix with its own convergence search in the degree and the quadrature;
  its converged degree is the lmax we use.
- ours: the samples of the generating curve at 4 lmax + 40 Gauss-Legendre
  nodes in cos(theta), then per order m one `ebcm_qmat` pair (outgoing and
  regular source waves) and T_m = -Q^-1 RgQ (numpy.linalg.solve). "m >= 0":
  orders 0 ... lmax, the order -m block taken from the order m block with
  the two helicities exchanged (the mirror symmetry of a body of revolution,
  as pytmatrix uses it); "all m": orders -lmax ... lmax, each computed.
  Every round takes samples of its own (radii a few ulps apart), so
  nothing a thread keeps from earlier calls (geometry, radial runs,
  destination tables) is reused across rounds, as for a user's first
  T-matrix of a shape.
- "N = 2 lmax": the same with pytmatrix's own count of quadrature nodes
  (ndgs = 2), one thread, m >= 0, and its extinction against pytmatrix's.
- the extinction cross section of a plane wave along +x (perpendicular to
  the axis), from our T-matrix (helicity incidence: -Re a^H T a, k = 1) and
  from pytmatrix (the mean of its h and v polarizations, equal to the
  helicity value by the mirror symmetries), and their relative difference.

Best of a few rounds; ratios are pytmatrix's time over ours (above 1 we are
faster), with one thread and with all threads; the load average is printed.
numpy's BLAS runs on one thread (OPENBLAS_NUM_THREADS=1).
"""
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import nuvrel_rs._native as native  # noqa: E402

try:
    from pytmatrix import scatter
    from pytmatrix.tmatrix import Scatterer
except ImportError as e:
    raise SystemExit(f"bench/ebcm.py needs pytmatrix (see /work/shared/peers.md): {e}")

INDEX = 1.5 + 0.01j
ROUNDS = 9


def samples(a, c, n, nudge=0):
    x, w = np.polynomial.legendre.leggauss(n)
    th = np.arccos(x)
    st, ct = np.sin(th), np.cos(th)
    r = 1 / np.sqrt(st ** 2 / a ** 2 + ct ** 2 / c ** 2)
    for _ in range(nudge):
        r = np.nextafter(r, np.inf)
    dr = -r ** 3 * st * ct * (1 / a ** 2 - 1 / c ** 2)
    return np.stack([th, 2 * np.pi * w / st, r, dr], axis=1)


def order_modes(m, lmax):
    return [(l, m, p) for l in range(max(1, abs(m)), lmax + 1) for p in (1, 0)]


def tmatrix(s, lmax, mirror):
    kin = INDEX
    ks = np.array([[kin, kin], [1.0, 1.0]], complex)
    zs = (1.0, kin)
    blocks = {}
    for m in (range(0, lmax + 1) if mirror else range(-lmax, lmax + 1)):
        modes = order_modes(m, lmax)
        q, _ = native.ebcm_qmat(s, modes, modes, ks, zs, True, True)
        rg, _ = native.ebcm_qmat(s, modes, modes, ks, zs, False, True)
        blocks[m] = -np.linalg.solve(q, rg)
    if mirror:
        for m in range(1, lmax + 1):
            # modes alternate helicity 1, 0 per degree: exchange each pair
            swap = np.arange(len(blocks[m])) ^ 1
            blocks[-m] = blocks[m][np.ix_(swap, swap)]
    return blocks


def extinction(blocks, lmax):
    total = 0.0
    for m, t in blocks.items():
        a = np.array([native.pw_to_sw_h(l, mm, p, 1.0, 0.0, 0.0, 1) for (l, mm, p) in order_modes(m, lmax)])
        total += -np.vdot(a, t @ a).real
    return total


def best(f, rounds=ROUNDS):
    out = []
    for r in range(rounds):
        t0 = time.perf_counter()
        f(r)
        out.append(time.perf_counter() - t0)
    return min(out)


def main():
    threads = len(os.sched_getaffinity(0))
    print(f"{threads} CPUs, load average {os.getloadavg()[0]:.1f} at start; best of {ROUNDS}; "
          "ratios: pytmatrix time / ours")
    print(f"{'x_ev':>4} {'ratio':>5} {'lmax':>4} {'N':>4} {'pytmatrix':>10} {'m>=0 1 thr':>11} {'ratio':>6} "
          f"{'m>=0 all':>9} {'ratio':>6} {'all m 1 thr':>11} {'ratio':>6} {'C_ext':>12} {'rel. diff':>9} "
          f"{'N=2lmax':>8} {'ratio':>6} {'rel. diff':>9}")
    for x in (5.0, 10.0):
        for ar in (0.5, 2.0):
            holder = {}

            def peer(r):
                sc = Scatterer(radius=x, wavelength=2 * np.pi, m=INDEX, axis_ratio=ar, ddelt=1e-7, ndgs=2)
                sc._init_tmatrix()
                holder["s"] = sc

            t_peer = best(peer)
            sc = holder["s"]
            lmax = sc.nmax
            sc.get_SZ()
            c_peer = 0.5 * (scatter.ext_xsect(sc, True) + scatter.ext_xsect(sc, False))
            a, c = x * ar ** (1 / 3), x / ar ** (2 / 3)
            # sets 1 ... 3 ROUNDS for the three timings, set 0 for the extinction
            sets = [samples(a, c, 4 * lmax + 40, k) for k in range(3 * ROUNDS + 1)]
            native.set_num_threads(1)
            t_one = best(lambda r: tmatrix(sets[1 + r], lmax, True))
            t_all = best(lambda r: tmatrix(sets[1 + ROUNDS + r], lmax, False))
            native.set_num_threads(None)
            t_par = best(lambda r: tmatrix(sets[1 + 2 * ROUNDS + r], lmax, True))
            c_ours = extinction(tmatrix(sets[0], lmax, True), lmax)
            few = [samples(a, c, 2 * lmax, k) for k in range(ROUNDS + 1)]
            native.set_num_threads(1)
            t_few = best(lambda r: tmatrix(few[1 + r], lmax, True))
            native.set_num_threads(None)
            c_few = extinction(tmatrix(few[0], lmax, True), lmax)
            print(f"{x:4.0f} {ar:5.1f} {lmax:4d} {4 * lmax + 40:4d} {t_peer * 1e3:8.1f}ms {t_one * 1e3:9.1f}ms "
                  f"{t_peer / t_one:6.2f} {t_par * 1e3:7.1f}ms {t_peer / t_par:6.2f} {t_all * 1e3:9.1f}ms "
                  f"{t_peer / t_all:6.2f} {c_ours:12.6f} {c_ours / c_peer - 1:9.1e} {t_few * 1e3:6.1f}ms "
                  f"{t_peer / t_few:6.2f} {c_few / c_peer - 1:9.1e}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
