"""Random audit of intkambe at small and moderate complex eta against the
series summed in mpmath (make_kambe_small_eta.reference: two precisions
raised by the series' cancellation, agreeing to 1e-30; points where they do
not are left out).

Seeded samples per kind:
  near    - the two saddles of the integrand merged or nearly so: z = +-(n + 1)/2 (1 + d),
            d = 0 (15 %), real or complex with |d| from 1e-14 to 1e-1; |eta| from 0.018 to 0.4;
  band    - the same with |d| from 5e-3 to 0.3 (where the pair stops being crossed as one);
  generic - |z| from 0.01 to 30 (a third on the axes), |eta| from 0.018 to 40 (70 % below 0.3);
  origin  - z = 0, orders over [-260, -2], |eta| from 10^-2.5 to 10 off the real axis (reference
            eta^(n+1) 1F1(s; s+1; 1/(2 eta^2)) / (2s), s = -(n+1)/2: make_kambe_origin.closed at 40 and 70
            digits, agreeing to 1e-30).
Orders over [-260, 260], eta of every phase (a tenth on the axes), |1/(2 eta^2)| - Re 1/(2 eta^2) at
most 700 (the references' precision grows with it). Odd orders where z^2 eta^2 lies on the negative
real axis are left out: there the sign of a zero part decides the side of the cut.

A value passes within 1e-15 (100 + kappa) of itself, kappa = |eta dI/deta / I| + |z dI/dz / I| (the
arguments' own rounding moves it by kappa ulp), or with the overflow error where it leaves the double
range; an error on a finite value or a value outside that bound is a failure. References are cached
(JSON lines, --cache, by default under build/), so a second run only calls the module. Run:
  PYTHONPATH=build/release/pkg python3 bench/kambe_audit.py [--n 600] [--kinds near,band,generic]
mpmath runs at up to a few hundred digits here: --procs (default 3) processes.
"""
import argparse
import json
import math
import multiprocessing as mproc
import os
import random
import sys

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core", "tests", "data"))
from make_kambe_origin import closed  # noqa: E402
from make_kambe_small_eta import reference  # noqa: E402

BIG = 1.7976931348623157e308


def point(rng, kind):
    if kind == "origin":
        eta = complex(10 ** rng.uniform(-2.5, 1) * mp.expj(rng.uniform(-math.pi, math.pi)))
        return rng.randint(-260, -2), 0j, eta
    while True:
        n = rng.randint(-260, 260)
        if kind in ("near", "band"):
            if n == -1:
                continue
            if kind == "band":
                d = 10 ** rng.uniform(-2.3, -0.5)
            else:
                d = 0.0 if rng.random() < 0.15 else 10 ** rng.uniform(-14, -1)
            d = d * complex(mp.expj(rng.uniform(-math.pi, math.pi))) if rng.random() < 0.5 else d * rng.choice((1, -1))
            z = complex((n + 1) / 2 * (1 + d) * rng.choice((1, -1)))
            r = 10 ** rng.uniform(math.log10(0.018), math.log10(0.4 if kind == "near" else 0.15))
        else:
            z = complex(10 ** rng.uniform(-2, math.log10(30)) * mp.expj(rng.uniform(-math.pi, math.pi)))
            if rng.random() < 0.3:
                z = complex(abs(z) * rng.choice((1, -1, 1j, -1j)))
            lo, hi = (0.018, 0.3) if rng.random() < 0.7 else (0.3, 40)
            r = 10 ** rng.uniform(math.log10(lo), math.log10(hi))
        eta = complex(r * mp.expj(rng.uniform(-math.pi, math.pi)))
        if rng.random() < 0.1:
            eta = complex(r * rng.choice((1, -1, 1j, -1j)))
        x = 1 / (2 * eta**2)
        w = z * z * eta * eta
        if abs(x) - x.real > 700 or (n % 2 and w.imag == 0 and w.real < 0):
            continue
        return n, z, eta


def task(args):
    kind, n, z, eta = args
    if kind == "origin":
        v, v70 = closed(n, eta, 40), closed(n, eta, 70)
        if abs(v - v70) > 1e-30 * abs(v70):
            return None
        with mp.workdps(40):
            me = mp.mpc(eta)
            kappa = float(abs(me ** (n + 1) * mp.exp(1 / (2 * me**2)) / v70))
        return [kind, n, 0.0, 0.0, eta.real, eta.imag, mp.nstr(mp.re(v70), 20), mp.nstr(mp.im(v70), 20), kappa]
    try:
        v, v2 = reference(n, z, eta), reference(n + 2, z, eta)
    except AssertionError:
        return None
    with mp.workdps(40):
        me, mz = mp.mpc(eta), mp.mpc(z)
        de = -me**n * mp.exp(1 / (2 * me**2) - mz**2 * me**2 / 2)
        kappa = float(abs(me * de / v) + abs(mz * mz * v2 / v)) if v != 0 else math.inf
    return [kind, n, z.real, z.imag, eta.real, eta.imag, mp.nstr(mp.re(v), 20), mp.nstr(mp.im(v), 20), kappa]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=600, help="points per kind")
    ap.add_argument("--kinds", default="near,band,generic,origin")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--cache", default=os.path.join(HERE, "..", "build", "kambe_audit.jsonl"))
    a = ap.parse_args()
    cached = {}
    if os.path.exists(a.cache):
        for line in open(a.cache):
            row = json.loads(line)
            cached[tuple(row[:6])] = row
    todo, keys = [], []
    for kind in a.kinds.split(","):
        rng = random.Random(f"{a.seed}-{kind}")
        for _ in range(a.n):
            n, z, eta = point(rng, kind)
            key = (kind, n, z.real, z.imag, eta.real, eta.imag)
            keys.append(key)
            if key not in cached:
                todo.append((kind, n, z, eta))
    if todo:
        os.makedirs(os.path.dirname(os.path.abspath(a.cache)), exist_ok=True)
        with mproc.Pool(a.procs) as pool, open(a.cache, "a") as fh:
            for row in pool.imap_unordered(task, todo):
                if row is not None:
                    fh.write(json.dumps(row) + "\n")
                    fh.flush()
                    cached[tuple(row[:6])] = row
    import nuvrel_rs._native as native

    stats = {}
    for key in keys:
        if key not in cached:
            continue
        kind, n, zr, zi, er, ei, vr, vi, kappa = cached[key]
        s = stats.setdefault(kind, {"points": 0, "ok": 0, "overflow": 0, "failed": 0, "worst": (0.0, None)})
        s["points"] += 1
        ref = complex(float(vr), float(vi))
        big = max(abs(float(vr)), abs(float(vi))) > BIG
        try:
            got, err = native.intkambe(n, complex(zr, zi), complex(er, ei)), None
        except ValueError as e:
            got, err = None, str(e)
        if big:
            ok = err is not None and "overflow" in err.lower()
            s["overflow" if ok else "failed"] += 1
            continue
        if abs(ref) < 1e-290:
            s["points"] -= 1
            continue
        ratio = math.inf if err is not None else abs(got - ref) / abs(ref) / (1e-15 * (100 + kappa))
        s["ok" if ratio <= 1 else "failed"] += 1
        if ratio > s["worst"][0]:
            s["worst"] = (ratio, (n, complex(zr, zi), complex(er, ei), err or float(abs(got - ref) / abs(ref))))
    for kind, s in stats.items():
        print(f"{kind:8s} points {s['points']:5d}  within the bound {s['ok']:5d}  overflow error {s['overflow']:4d}  "
              f"failed {s['failed']:3d}  worst error / bound {s['worst'][0]:.3g} at {s['worst'][1]}")


if __name__ == "__main__":
    main()
