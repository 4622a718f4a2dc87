"""A 20-layer stack at 1000 wavelengths, one oblique channel: layer_stack
(one call per wavelength, its arrays made for all wavelengths at once
beforehand, as NumPy code does) against the tmm package (s and p, one call
each per wavelength), in one run, as a ratio, also with T and R of s and p
(smatrix_tr_value), which tmm's figure includes; then 1000 angles at one
wavelength in one call (channels in parallel), against tmm per angle.
Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/release/pkg python3 bench/stacks.py

    python3 bench/stacks.py builds -- build/release/pkg /other/build/release/pkg ...

compares builds instead, in one process: each build's module is loaded
beside the others, and on one thread every case is timed in rounds that call
the builds in turn (the order rotating from round to round), so that they
share the machine's load. Cases: stacks of 0, 1, 5, 20 and 80 interior
layers of the 20-layer stack's kind (lossy layers of n 1.3 to 2.3, thickness
0.05 to 0.25 at k0 2 pi / 0.6, a lossless host and substrate), each with 1,
20, 200 and 2000 channels from normal incidence to 1.2 rad; then the
pushforward and the pullback of stacks of 1 and 20 layers with 20 and 200
channels. A repetition is
a loop of calls of about 20 ms, timed in wall time and in the calling
thread's CPU time (the calls run on it), which a loaded machine disturbs
less; per case and build, against the first build: the ratio of the best
repetitions of ROUNDS (environment, default 9) rounds and the median of the
per-round ratios (the builds' calls of a round made within a few tens of ms
of each other). Each case also checks that every build gives the first
one's values bit for bit. The goal: the first build within 1.04x of each
other build at every size, by the median ratio of CPU times. Then
smatrix_tr_value of the 20-layer stack's S-matrix at 1 and 20 channels
(both helicities lit), the same way: the goal, within 1.05x.
"""
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS workers spin on a shared machine
import numpy as np  # noqa: E402

BUILDS = sys.argv[1:2] == ["builds"]
if not BUILDS:
    import tmm  # noqa: E402

    from nuvrel_rs import _native as native



def load_builds(dirs):
    """Each build's module, loaded from its package directory beside the others."""
    import importlib.util
    mods = []
    for d in dirs:
        folder = os.path.join(os.path.abspath(d), "nuvrel_rs")
        so = [f for f in os.listdir(folder) if f.startswith("_native.") and f.endswith(".so")]
        assert len(so) == 1, f"no single module in {folder}"
        spec = importlib.util.spec_from_file_location("nuvrel_rs._native", os.path.join(folder, so[0]))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        mod.set_num_threads(1)
        mods.append(mod)
    return mods


def stack_case(layers, channels):
    """ks, zs, q, thickness of a stack of `layers` interior layers and `channels` channels."""
    g = np.random.default_rng(layers)
    n = np.concatenate([[1.0], 1.3 + g.random(layers) + 0.01j * g.random(layers), [1.5]]).astype(complex)
    k0 = 2 * np.pi / 0.6
    th = np.linspace(0.0, 1.2, channels)
    return (k0 * np.stack([n, n], axis=1), 1.0 / n, np.stack([k0 * np.sin(th), 0 * th], axis=1),
            0.05 + 0.2 * g.random(layers))


def compare_builds(dirs):
    mods = load_builds(dirs)
    rounds = int(os.environ.get("ROUNDS", "9"))
    print(f"load average {os.getloadavg()[0]:.1f}; {os.cpu_count()} cores; one thread, one process, "
          f"{rounds} rounds calling the builds in turn")
    for i, (d, m) in enumerate(zip(dirs, mods)):
        print(f"  build {i}: {d} ({m.__file__})")
    goal = 1.04
    worst = {i: 0.0 for i in range(1, len(mods))}
    print(f"{'':>11} {'layers':>6} {'channels':>8} {'build 0 cpu':>12}  ratios of build 0 to each: wall best/best,"
          f" wall median of rounds, cpu best/best, cpu median of rounds; bits")
    def case(name, layers, channels, calls, worst=worst):
        first = calls[0]()
        first = first if isinstance(first, tuple) else (first,)
        same = []
        for c in calls[1:]:
            got = c()
            got = got if isinstance(got, tuple) else (got,)
            bits = [np.ascontiguousarray(a).view(np.uint8) for a in got + first]
            same.append(all(np.array_equal(a, b) for a, b in zip(bits[:len(got)], bits[len(got):])))
        t0 = time.perf_counter()
        calls[0]()
        reps = max(1, int(0.02 / (time.perf_counter() - t0)))
        wall, cpu = [[] for _ in mods], [[] for _ in mods]
        for r in range(rounds):
            for b in [(r + i) % len(mods) for i in range(len(mods))]:
                f = calls[b]
                t0, c0 = time.perf_counter(), time.thread_time()
                for _ in range(reps):
                    f()
                cpu[b].append((time.thread_time() - c0) / reps)
                wall[b].append((time.perf_counter() - t0) / reps)
        cols = []
        for b in range(1, len(mods)):
            ratios = []
            for t in (wall, cpu):
                ratios += [min(t[0]) / min(t[b]), float(np.median([x / y for x, y in zip(t[0], t[b])]))]
            worst[b] = max(worst[b], ratios[3])
            cols.append(f"vs {b}: " + " ".join(f"{x:.3f}" for x in ratios) + (" same" if same[b - 1] else " DIFFER"))
        base = min(cpu[0])
        unit = f"{base * 1e6:9.1f} us" if base < 1e-2 else f"{base * 1e3:9.2f} ms"
        print(f"{name:>11} {layers:6d} {channels:8d} {unit:>12}  " + "; ".join(cols))

    for layers in (0, 1, 5, 20, 80):
        for channels in (1, 20, 200, 2000):
            ks, zs, q, ds = stack_case(layers, channels)
            case("layer_stack", layers, channels, [lambda m=m: m.layer_stack(ks, zs, q, ds, 2, False)[0] for m in mods])
    # The derivatives of recorded stacks, along one tangent and one cotangent.
    g = np.random.default_rng(0)
    for layers in (1, 20):
        for channels in (20, 200):
            ks, zs, q, ds = stack_case(layers, channels)
            ctxs = [m.layer_stack(ks, zs, q, ds, 2, False)[1] for m in mods]
            t = (g.standard_normal(ks.shape) + 0j, g.standard_normal(zs.shape) + 0j, g.standard_normal(q.shape),
                 g.standard_normal(ds.shape))
            w = g.standard_normal((channels, 2, 2, 2, 2)) + 1j * g.standard_normal((channels, 2, 2, 2, 2))
            case("pushforward", layers, channels, [lambda c=c: c.pushforward(*t) for c in ctxs])
            case("pullback", layers, channels, [lambda c=c: c.pullback(w) for c in ctxs])
    for b, w in worst.items():
        print(f"goal: build 0 within {goal}x of build {b} at every size: worst cpu median {w:.3f} "
              f"({'met' if w <= goal else 'missed'})")
    # The powers of the 20-layer stack's S-matrix (T and R of both helicities) for 1 and 20 channels (the
    # channels' S-matrices side by side, one group each), as smatrix_tr_value takes them from NumPy arrays.
    tr_goal, tr_worst = 1.05, {i: 0.0 for i in range(1, len(mods))}
    for channels in (1, 20):
        ks, zs, q, ds = stack_case(20, channels)
        st = mods[0].layer_stack(ks, zs, q, ds, 2, False)[0]
        s = st[0] if channels == 1 else np.zeros((2, 2, 2 * channels, 2 * channels), complex)
        for c in range(channels if channels > 1 else 0):
            s[:, :, 2 * c:2 * c + 2, 2 * c:2 * c + 2] = st[c]
        inc = np.eye(2 * channels, dtype=complex)
        modes = [(c, p) for c in range(channels) for p in (0, 1)]
        calls = [lambda m=m: m.smatrix_tr_value(s, inc, ks[[0, -1]], zs[[0, -1]], q, modes, 2, True, 0) for m in mods]
        case("smatrix_tr", 20, channels, calls, tr_worst)
    for b, w in tr_worst.items():
        print(f"goal: smatrix_tr_value of build 0 within {tr_goal}x of build {b}: worst cpu median {w:.3f} "
              f"({'met' if w <= tr_goal else 'missed'})")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


def main():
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


if __name__ == "__main__":
    if BUILDS:
        compare_builds(sys.argv[sys.argv.index("--") + 1:])
    else:
        main()
