"""A 20-layer stack at 1000 wavelengths, one oblique channel: layer_stack
(one call per wavelength, its arrays made for all wavelengths at once
beforehand, as NumPy code does) against the tmm package (s and p, one call
each per wavelength), in one run, as a ratio, also with T and R of s and p
(smatrix_tr_value), which tmm's figure includes; then 1000 angles at one
wavelength in one call (channels in parallel), against tmm per angle.
Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/release/pkg python3 bench/stacks.py"""
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS workers spin on a shared machine
import numpy as np  # noqa: E402
import tmm  # noqa: E402

from nuvrel_rs import _native as native

rng = np.random.default_rng(0)
ns = np.concatenate([[1.0], 1.3 + rng.random(20) + 0.01j * rng.random(20), [1.5]]).astype(complex)
ds = 0.05 + 0.2 * rng.random(20)
lams = np.linspace(0.4, 0.9, 1000)
th = 0.4


# s and p as the two incident columns over the helicity modes (0, 0) and (0, 1).
SP = np.array([[1, 1], [1, -1]], complex) / np.sqrt(2)


def ours(tr=False):
    """layer_stack per wavelength; with tr, T and R of s and p too, as tmm gives them."""
    k0 = 2 * np.pi / lams
    ks = k0[:, None, None] * np.stack([ns, ns], axis=1)[None]
    zs = 1.0 / ns
    q = np.stack([k0 * np.sin(th), 0 * k0], axis=1)[:, None, :]
    for i in range(len(lams)):
        s = native.layer_stack(ks[i], zs, q[i], ds, 2, False)[0][0]
        if tr:
            native.smatrix_tr_value(s, SP, ks[i][[0, -1]], zs[[0, -1]], q[i], [(0, 0), (0, 1)], 2, False, 0)


def peer():
    d = [np.inf] + list(ds) + [np.inf]
    for lam in lams:
        tmm.coh_tmm("s", ns, d, th, lam)
        tmm.coh_tmm("p", ns, d, th, lam)


def best(f, rounds=3):
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        out.append(time.perf_counter() - t0)
    return min(out)


print(f"load average {os.getloadavg()[0]:.1f}; best of 3 rounds each, ours and tmm's interleaved")
for threads in (1, None):
    native.set_num_threads(threads)
    t_ours, t_tr, t_peer = [], [], []
    for _ in range(3):
        t_ours.append(best(ours, 1))
        t_tr.append(best(lambda: ours(True), 1))
        t_peer.append(best(peer, 1))
    a, c, b = min(t_ours), min(t_tr), min(t_peer)
    print(f"threads={threads or 'all'}: layer_stack {a:.4f} s, tmm (s+p) {b:.3f} s, tmm/ours = {b / a:.2f}")
    print(f"threads={threads or 'all'}: layer_stack with T and R of s and p {c:.4f} s, tmm/ours = {b / c:.2f}")
native.set_num_threads(None)

# One call for 1000 angles at one wavelength (channels in parallel), and the
# pullback of all channels (no peer: tmm has no derivatives).
k0 = 2 * np.pi / 0.6
ths = np.linspace(0.0, 1.2, 1000)
ks = np.stack([k0 * ns, k0 * ns], axis=1)
q = np.stack([k0 * np.sin(ths), 0 * ths], axis=1)
d = [np.inf] + list(ds) + [np.inf]


def angles_peer():
    for th in ths:
        tmm.coh_tmm("s", ns, d, th, 0.6)
        tmm.coh_tmm("p", ns, d, th, 0.6)


t_peer = best(angles_peer)
for threads in (1, None):
    native.set_num_threads(threads)
    calls, pulls = [], []
    for _ in range(3):
        t0 = time.perf_counter()
        s, ctx = native.layer_stack(ks, 1.0 / ns, q, ds, 2, False)
        t1 = time.perf_counter()
        ctx.pullback(np.ones(s.shape, complex))
        t2 = time.perf_counter()
        del s, ctx
        calls.append(t1 - t0)
        pulls.append(t2 - t1)
    print(f"threads={threads or 'all'}, 1000 angles in one call: layer_stack {min(calls):.4f} s, pullback "
          f"{min(pulls):.3f} s, tmm (s+p) {t_peer:.3f} s, tmm/ours = {t_peer / min(calls):.2f}")
native.set_num_threads(None)
print(f"load average {os.getloadavg()[0]:.1f} at the end")
