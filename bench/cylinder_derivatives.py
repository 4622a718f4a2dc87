"""Derivatives of cylinders' Mie blocks: `mie_cyl`'s pushforward and
pullback over the orders 0..40 of small coated cylinders (normal, oblique and
near-grazing incidence: at kz 0.99 k, k_rho < k / 4, the host's column
tangents take g from the neighbouring orders) and `cylinder`'s pullback, each
beside the values alone.

    PYTHONPATH=build/release/pkg python3 bench/cylinder_derivatives.py
    python3 bench/compare_builds.py --bench cylinder_derivatives "pullback, kz 0.9 k, x 0.01" -- \
        build/release/pkg /tmp/other/build/release/pkg

compare_cases() gives (name, derivatives, values) for compare_builds.py,
whose ratio is then the derivatives' time over the values' time.
"""
import numpy as np

import nuvrel_rs._native as native
from sf_ufuncs import best

# a metal core in a glass shell in vacuum, relative radii
EPS, MU, KAPPA = np.array([-2 + 0.5j, 2.25, 1.0]), np.ones(3, complex), np.zeros(3, complex)


def orders(kz, x, what):
    radii = np.array([0.5, 1.0]) * x
    ctx = [native.mie_cyl(kz, m, 1.0, radii, EPS, MU, KAPPA)[1] for m in range(41)]
    w = np.array([[1.0, 0.5j], [0.5j, -1.0]])
    ts = (0.3, 0.2, 0.1 * radii, np.ones(3, complex), np.zeros(3, complex), np.zeros(3, complex))
    if what == "values":
        return lambda: [native.mie_cyl(kz, m, 1.0, radii, EPS, MU, KAPPA) for m in range(41)]
    if what == "pushforward":
        return lambda: [c.pushforward(*ts) for c in ctx]
    return lambda: [c.pullback(w) for c in ctx]


def matrix(kzs, x, what):
    radii = np.array([0.5, 1.0]) * x
    t, ctx = native.cylinder(kzs, 20, 1.0, radii, EPS, MU, KAPPA)
    w = np.ones(t.shape, complex)
    if what == "values":
        return lambda: native.cylinder(kzs, 20, 1.0, radii, EPS, MU, KAPPA)
    return lambda: ctx.pullback(w)


def compare_cases():
    out = []
    for label, kz in (("kz 0", 0.0), ("kz 0.3 k", 0.3), ("kz 0.9 k", 0.9), ("kz 0.99 k", 0.99),
                      ("kz (1 - 1e-6) k", 1 - 1e-6)):
        for x in (0.01, 1.0):
            for what in ("pushforward", "pullback"):
                out.append((f"{what}, {label}, x {x:g}", orders(kz, x, what), orders(kz, x, "values")))
    kzs = np.array([0.3, 0.9, -0.9])
    out.append(("cylinder pullback, 3 kz, mmax 20, x 1", matrix(kzs, 1.0, "pullback"), matrix(kzs, 1.0, "values")))
    return out


def main():
    native.set_num_threads(1)
    print(f"{'case':44s} {'ms':>9s} {'values ms':>10s} {'ratio':>7s}")
    for name, ours, values in compare_cases():
        ours(), values()
        a, b = best(ours), best(values)
        print(f"{name:44s} {1e3 * a:9.3f} {1e3 * b:10.3f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
