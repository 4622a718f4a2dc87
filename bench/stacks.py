"""A 20-layer stack at 1000 wavelengths, one oblique channel: layer_stack
against the tmm package (s and p), in one run, as a ratio.
Run: PYTHONPATH=build/release/pkg python3 bench/stacks.py"""
import time

import numpy as np
import tmm

from nuvrel_rs import _native as native

rng = np.random.default_rng(0)
ns = np.concatenate([[1.0], 1.3 + rng.random(20) + 0.01j * rng.random(20), [1.5]]).astype(complex)
ds = 0.05 + 0.2 * rng.random(20)
lams = np.linspace(0.4, 0.9, 1000)
th = 0.4


def ours():
    for lam in lams:
        k0 = 2 * np.pi / lam
        ks = np.stack([k0 * ns, k0 * ns], axis=1)
        native.layer_stack(ks, 1.0 / ns, np.array([[k0 * np.sin(th), 0.0]]), ds, 2, False)


def peer():
    d = [np.inf] + list(ds) + [np.inf]
    for lam in lams:
        tmm.coh_tmm("s", ns, d, th, lam)
        tmm.coh_tmm("p", ns, d, th, lam)


for threads in (1, None):
    native.set_num_threads(threads)
    t0 = time.perf_counter(); ours(); t1 = time.perf_counter(); peer(); t2 = time.perf_counter()
    print(f"threads={threads or 'all'}: layer_stack {t1 - t0:.3f} s, tmm (s+p) {t2 - t1:.3f} s, "
          f"tmm/ours = {(t2 - t1) / (t1 - t0):.2f}")
native.set_num_threads(None)

# One call for 1000 angles at one wavelength (channels in parallel), and the
# pullback of all channels (no peer: tmm has no derivatives).
k0 = 2 * np.pi / 0.6
ths = np.linspace(0.0, 1.2, 1000)
ks = np.stack([k0 * ns, k0 * ns], axis=1)
q = np.stack([k0 * np.sin(ths), 0 * ths], axis=1)
d = [np.inf] + list(ds) + [np.inf]
for threads in (1, None):
    native.set_num_threads(threads)
    t0 = time.perf_counter(); s, ctx = native.layer_stack(ks, 1.0 / ns, q, ds, 2, False)
    t1 = time.perf_counter(); ctx.pullback(np.ones(s.shape, complex)); t2 = time.perf_counter()
    for th in ths:
        tmm.coh_tmm("s", ns, d, th, 0.6)
        tmm.coh_tmm("p", ns, d, th, 0.6)
    t3 = time.perf_counter()
    print(f"threads={threads or 'all'}, 1000 angles in one call: layer_stack {t1 - t0:.3f} s, pullback "
          f"{t2 - t1:.3f} s, tmm (s+p) {t3 - t2:.3f} s, tmm/ours = {(t3 - t2) / (t1 - t0):.2f}")
native.set_num_threads(None)
