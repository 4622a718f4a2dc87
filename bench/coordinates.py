"""Coordinate front ends next to the equivalent NumPy expressions.

For each transform: one point given as a tuple (the native path) and 10**6
points as a (10**6, 3) array (the ufunc path), as ratios our time / NumPy's
time (below 1 means faster than NumPy). Timings are the best of a few
repeats in one run, so a shared machine affects both sides alike.
"""
import timeit

import numpy as np

import nuvrel_rs._native as native

N = 10**6


def car2cyl(p):
    x, y, z = p[..., 0], p[..., 1], p[..., 2]
    return np.stack([np.hypot(x, y), np.arctan2(y, x), z], axis=-1)


def car2sph(p):
    x, y, z = p[..., 0], p[..., 1], p[..., 2]
    rho = np.hypot(x, y)
    return np.stack([np.hypot(rho, z), np.arctan2(rho, z), np.arctan2(y, x)], axis=-1)


def sph2car(p):
    r, t, f = p[..., 0], p[..., 1], p[..., 2]
    s = r * np.sin(t)
    return np.stack([s * np.cos(f), s * np.sin(f), r * np.cos(t)], axis=-1)


def cyl2car(p):
    r, f, z = p[..., 0], p[..., 1], p[..., 2]
    return np.stack([r * np.cos(f), r * np.sin(f), z], axis=-1)


def vcar2sph(v, p):
    x, y, z = p[..., 0], p[..., 1], p[..., 2]
    t, f = np.arctan2(np.hypot(x, y), z), np.arctan2(y, x)
    ct, st, cf, sf = np.cos(t), np.sin(t), np.cos(f), np.sin(f)
    vx, vy, vz = v[..., 0], v[..., 1], v[..., 2]
    return np.stack([st * cf * vx + st * sf * vy + ct * vz, ct * cf * vx + ct * sf * vy - st * vz,
                     cf * vy - sf * vx], axis=-1)


def vsph2car(v, p):
    t, f = p[..., 1], p[..., 2]
    ct, st, cf, sf = np.cos(t), np.sin(t), np.cos(f), np.sin(f)
    vr, vt, vf = v[..., 0], v[..., 1], v[..., 2]
    return np.stack([st * cf * vr + ct * cf * vt - sf * vf, st * sf * vr + ct * sf * vt + cf * vf,
                     ct * vr - st * vt], axis=-1)


def best_pair(f, g, number, repeat=7):
    """Best times of f and g, measured alternately so that load on a shared
    machine falls on both."""
    tf = tg = float("inf")
    for _ in range(repeat):
        tf = min(tf, timeit.timeit(f, number=number) / number)
        tg = min(tg, timeit.timeit(g, number=number) / number)
    return tf, tg


def main():
    rng = np.random.default_rng(0)
    pts = rng.normal(size=(N, 3))
    sph = native.car2sph(pts)
    vec = rng.normal(size=(N, 3))
    cvec = vec + 1j * rng.normal(size=(N, 3))
    cases = [
        ("car2cyl", native.car2cyl, car2cyl, (pts,)),
        ("car2sph", native.car2sph, car2sph, (pts,)),
        ("cyl2car", native.cyl2car, cyl2car, (native.car2cyl(pts),)),
        ("sph2car", native.sph2car, sph2car, (sph,)),
        ("vcar2sph", native.vcar2sph, vcar2sph, (vec, pts)),
        ("vcar2sph complex", native.vcar2sph, vcar2sph, (cvec, pts)),
        ("vsph2car", native.vsph2car, vsph2car, (vec, sph)),
    ]
    print("ratios are our time / NumPy's time; one point as a tuple, then 10**6 points")
    print(f"{'function':18s} {'1 point':>9s} {'10**6 points':>13s} {'1 point (us)':>13s} {'10**6 (ms)':>11s}")
    for name, ours, ref, args in cases:
        one = tuple(tuple(a[7].tolist()) for a in args)
        one_np = tuple(np.array(a) for a in one)
        assert np.allclose(ours(*one), ref(*one_np), rtol=1e-12, atol=1e-12)
        assert np.allclose(ours(*args), ref(*args), rtol=1e-12, atol=1e-12)
        t1, t1_ref = best_pair(lambda: ours(*one), lambda: ref(*one_np), 20000)
        tn, tn_ref = best_pair(lambda: ours(*args), lambda: ref(*args), 3)
        print(f"{name:18s} {t1 / t1_ref:9.3f} {tn / tn_ref:13.2f} {t1 * 1e6:13.2f} {tn * 1e3:11.1f}")


if __name__ == "__main__":
    main()
