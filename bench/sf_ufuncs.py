"""Special-function ufuncs next to scipy.special on 10**6 elements.

Prints, for each function, our time / SciPy's time with one thread and with
all threads (ratios below 1 mean faster than SciPy), and our one-thread /
all-thread speed-up. Timings are the best of a few repeats in one run.
Then the edge regimes on 10**5 elements the same way: large orders (200 to
5000, near and away from the turning point), large |z| (1e4 to 1e6 at orders
20 to 300), the overflow edge (|Im z| near 700), tiny |z| (down to 1e-300)
and integer orders 0 to 50 on the real axis at 1e3 <= |x| <= 1e5.

Then (alone with --speed-up [function ...]) the machine's limit for that
speed-up: as many independent one-thread processes as there are CPUs,
started together, and their summed throughput over one process's; printed
next to our speed-up measured in the same round, in short interleaved
rounds, with the load average at the start of each function and the CPUs
busy with other work in each round (the ratio is what counts on a busy
machine), then the median and the best over the rounds. Float64 z ("real"
rows) reaches its own loop in one call, without NumPy's buffered cast to
complex.
"""
import os
import subprocess
import sys
import time

import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native

N = 10**6


def best(f, repeat=3):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def mean(f, repeat=3):
    """Time per call over `repeat` calls in a row: the throughput over that stretch."""
    t0 = time.perf_counter()
    for _ in range(repeat):
        f()
    return (time.perf_counter() - t0) / repeat


def inputs():
    rng = np.random.default_rng(0)
    order = rng.integers(0, 20, N).astype(float) + 0.5 * (rng.random(N) < 0.5)
    z = rng.uniform(0.1, 50, N) + 1j * rng.uniform(-5, 5, N)
    n = rng.integers(0, 20, N).astype(float)
    m = rng.integers(0, 5, N).astype(float)
    deg = m + rng.integers(0, 20, N)
    x = rng.uniform(-1, 1, N)
    xr = rng.uniform(0.1, 100, N)  # the real axis, mostly beyond the order
    return order, z, n, m, deg, x, xr


def cases():
    order, z, n, m, deg, x, xr = inputs()
    n3 = np.floor(n / 7)  # orders 0, 1 and 2
    return [
        ("jv", lambda: native.jv(order, z), lambda: sc.jv(order, z)),
        ("hankel1", lambda: native.hankel1(order, z), lambda: sc.hankel1(order, z)),
        ("spherical_jn", lambda: native.spherical_jn(n, z), lambda: sc.spherical_jn(n.astype(int), z)),
        ("spherical_hankel1", lambda: native.spherical_hankel1(n, z),
         lambda: sc.spherical_jn(n.astype(int), z) + 1j * sc.spherical_yn(n.astype(int), z)),
        ("jv real", lambda: native.jv(order, xr), lambda: sc.jv(order, xr)),
        ("yv real", lambda: native.yv(n, xr), lambda: sc.yv(n, xr)),
        ("spherical_jn real", lambda: native.spherical_jn(n, xr), lambda: sc.spherical_jn(n.astype(int), xr)),
        ("spherical_yn real", lambda: native.spherical_yn(n, xr), lambda: sc.spherical_yn(n.astype(int), xr)),
        ("spherical_yn real 0-2", lambda: native.spherical_yn(n3, xr), lambda: sc.spherical_yn(n3.astype(int), xr)),
        ("spherical_yn_d real", lambda: native.spherical_yn_d(n, xr),
         lambda: sc.spherical_yn(n.astype(int), xr, derivative=True)),
        ("lpmv", lambda: native.lpmv(m, deg, x), lambda: sc.lpmv(m, deg, x)),
    ]


def edge_cases():
    rng = np.random.default_rng(1)
    m = 10**5
    big = rng.integers(200, 5001, m).astype(float)
    zbig = big * rng.uniform(0.9, 1.5, m) + 1j * rng.uniform(-30, 30, m)
    xbig = big * rng.uniform(0.2, 1.5, m)
    nbig = rng.integers(200, 5001, m).astype(float)
    mid = rng.integers(20, 301, m).astype(float)
    zfar = 10 ** rng.uniform(4, 6, m) + 1j * rng.uniform(-5, 5, m)
    xfar = 10 ** rng.uniform(4, 6, m) * rng.choice([-1, 1], m)
    gen = mid + 0.37
    edge = rng.uniform(0, 40, m)
    zedge = rng.uniform(-50, 50, m) + 1j * rng.uniform(690, 705, m) * rng.choice([-1, 1], m)
    small = rng.uniform(0, 3, m)
    ztiny = 10 ** rng.uniform(-300, -3, m) * np.exp(1j * rng.uniform(-3, 3, m))
    ytiny = rng.uniform(0, 1, m)
    nint = rng.integers(0, 51, m).astype(float)
    xint = 10 ** rng.uniform(3, 5, m) * rng.choice([-1, 1], m)
    return [
        ("jv large order", lambda: native.jv(big, zbig), lambda: sc.jv(big, zbig)),
        ("hankel1 large order", lambda: native.hankel1(big, zbig), lambda: sc.hankel1(big, zbig)),
        ("jv large order real", lambda: native.jv(big, xbig), lambda: sc.jv(big, xbig)),
        ("sph_jn large order", lambda: native.spherical_jn(nbig, xbig),
         lambda: sc.spherical_jn(nbig.astype(int), xbig)),
        ("jv large |z|", lambda: native.jv(mid, zfar), lambda: sc.jv(mid, zfar)),
        ("hankel1 large |z|", lambda: native.hankel1(mid, zfar), lambda: sc.hankel1(mid, zfar)),
        ("yv large |z| real", lambda: native.yv(gen, xfar), lambda: sc.yv(gen, xfar)),
        ("jv overflow edge", lambda: native.jv(edge, zedge), lambda: sc.jv(edge, zedge)),
        ("hankel1 overflow edge", lambda: native.hankel1(edge, zedge), lambda: sc.hankel1(edge, zedge)),
        ("jv tiny |z|", lambda: native.jv(small, ztiny), lambda: sc.jv(small, ztiny)),
        ("yv tiny |z|", lambda: native.yv(ytiny, ztiny), lambda: sc.yv(ytiny, ztiny)),
        ("jv integer large x", lambda: native.jv(nint, xint), lambda: sc.jv(nint, xint)),
    ]


def compare_cases():
    """(name, ours, SciPy's) of every case, for bench/compare_builds.py."""
    return cases() + edge_cases()


def ratios(all_cases, threads):
    print(f"{'function':22s} {'1 thread':>10s} {'all threads':>12s} {'speed-up':>9s}")
    for name, ours, ref in all_cases:
        t_ref = best(ref)
        native.set_num_threads(1)
        t1 = best(ours)
        native.set_num_threads(threads)
        tn = best(ours)
        native.set_num_threads(None)
        print(f"{name:22s} {t1 / t_ref:10.2f} {tn / t_ref:12.2f} {t1 / tn:9.1f}", flush=True)


def one_thread_process(name):
    """Run as a child: one thread; at each "go" line, time a few calls and report the mean."""
    native.set_num_threads(1)
    ours = dict((c[0], c[1]) for c in cases())[name]
    ours()
    print("ready", flush=True)
    while sys.stdin.readline().strip() == "go":
        print(mean(ours), flush=True)


class Processes:
    """`count` one-thread children kept for every round of one function."""

    def __init__(self, name, count):
        self.procs = [subprocess.Popen([sys.executable, __file__, "--one-thread", name], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True) for _ in range(count)]
        for p in self.procs:
            assert p.stdout.readline().strip() == "ready"

    def times(self):
        """Their times per call, all started together."""
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        return [float(p.stdout.readline()) for p in self.procs]

    def close(self):
        for p in self.procs:
            p.stdin.close()
            p.wait()


def busy_cpus():
    """A reader of the CPUs kept busy since its last call, all processes together (from /proc/stat)."""
    def sample():
        with open("/proc/stat") as f:
            ticks = [int(v) for v in f.readline().split()[1:]]
        return time.perf_counter(), sum(ticks) - ticks[3] - ticks[4]  # all but idle and iowait
    hz = os.sysconf("SC_CLK_TCK")
    last = [sample()]

    def read():
        now = sample()
        (t0, b0), (t1, b1) = last[0], now
        last[0] = now
        return (b1 - b0) / hz / max(t1 - t0, 1e-9)
    return read


def speed_up(all_cases, threads, rounds=7):
    """Our all-thread speed-up next to that of `threads` independent one-thread processes.

    Each round times ours with one thread, then with all threads, then the
    processes, all started together on the same work: each the mean time of
    a few calls in a row, so a call slowed by other work counts for ours and
    for a process alike. The processes' limit is their summed throughput
    over our one-thread throughput of the same round (ours/processes is our
    all-thread throughput over theirs, whatever the one-thread time). The
    processes live for all the rounds of one function, so rounds are short
    and interleaved. "other" is the CPUs busy with other work while we timed
    one thread. The
    median row takes the median over the rounds of each column (of the
    per-round ratio in the last), the best row the least one-thread and
    all-thread times and the round whose processes went fastest.
    """
    print(f"\nall-thread speed-up against {threads} independent one-thread processes, {rounds} rounds each")
    print(f"{'function':26s} {'ours':>6s} {'processes':>10s} {'ours/processes':>15s} {'other':>6s}")
    busy = busy_cpus()
    for name, ours, _ in all_cases:
        print(f"{name}: load average {os.getloadavg()[0]:.1f} at start", flush=True)
        procs = Processes(name, threads)
        t1s, tns, times, ups, limits, others = [], [], [], [], [], []
        try:
            for _ in range(rounds):
                native.set_num_threads(1)
                busy()
                t1 = mean(ours)
                other = max(busy() - 1, 0.0)
                native.set_num_threads(threads)
                tn = mean(ours)
                native.set_num_threads(None)
                ts = procs.times()
                limit = sum(t1 / t for t in ts)
                t1s.append(t1), tns.append(tn), times.append(ts), ups.append(t1 / tn), limits.append(limit)
                others.append(other)
                print(f"{name:26s} {t1 / tn:6.2f} {limit:10.2f} {t1 / tn / limit:15.2f} {other:6.1f}", flush=True)
        finally:
            procs.close()
        ratio = float(np.median([u / lim for u, lim in zip(ups, limits)]))
        print(f"{name + ' (median)':26s} {np.median(ups):6.2f} {np.median(limits):10.2f} {ratio:15.2f} "
              f"{np.median(others):6.1f}")
        t1 = min(t1s)
        up, limit = t1 / min(tns), max(sum(t1 / t for t in ts) for ts in times)
        print(f"{name + ' (best)':26s} {up:6.2f} {limit:10.2f} {up / limit:15.2f}", flush=True)


def main(speed_up_only=False, names=()):
    all_cases = [c for c in cases() if not names or c[0] in names]
    threads = len(os.sched_getaffinity(0))
    print(f"{N} elements, {threads} CPUs, load average {os.getloadavg()[0]:.1f}; ratios are our time / SciPy's time")
    if not speed_up_only:
        ratios(all_cases, threads)
        print("\nedge regimes, 10**5 elements")
        ratios(edge_cases(), threads)
    speed_up(all_cases, threads)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one-thread"]:
        one_thread_process(sys.argv[2])
    else:
        main(speed_up_only=sys.argv[1:2] == ["--speed-up"], names=sys.argv[2:])
