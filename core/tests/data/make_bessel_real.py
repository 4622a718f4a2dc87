#!/usr/bin/env python3
"""Reference values on the real oscillating axis for core/tests/bessel_test.cpp.

Writes bessel_real_table.txt beside this script: the spherical j_n, y_n, h_n
(value, first and second derivative) at integer 0 <= n <= 128, and the
cylindrical J_v, Y_v (value and first derivative) at integer and
half-integer 0 <= v <= 128, all at real x with order < x < 1e4.  A third of
the points lie within 1e-3 .. 100 of the turning point x = order (offsets
log-uniform), a third at uniform offsets below 100 and a third log-uniform
up to 1e4.  A further set lies just above and below the axis, at x + ih
with 0 < |h| <= min(1/2, x/8) (log-uniform down to 1e-12 of that), values
and first derivatives.  A last set has integer orders 0 .. 50 at
1e3 <= |x| <= 1e5 (log-uniform), J and Y at x > 0 and J alone at x < 0 (its
envelope that of |x|).  The reference comes from mpmath at 30 digits and again at 45; the
two must agree to 1e-28 of the envelope.

Each line: kind sph deriv order x h ref_re ref_im env scipy_err
  kind 0 J, 1 Y, 2 H1; sph 0/1; deriv 0..2;
  env: the envelope of the same derivative, sqrt(|J^(d)|^2 + |Y^(d)|^2) (on the
  axis |h_n^(d)(x)| or |H1_v^(d)(x)|), the measure of absolute accuracy in the
  oscillating region;
  scipy_err: scipy.special's relative error |f - ref|/|ref| on the same point
  (nan where scipy has no such function: second derivatives).

Run: python3 make_bessel_real.py   (about two minutes on 4 cores)
"""

import math
import random

import mpmath as mp
import numpy as np
import scipy.special as sc

from tablegen import pool_map, write_table



def points(rng, count, half):
    out = []
    for i in range(count):
        n = rng.randint(0, 128)
        nu = n + (0.5 if half and rng.random() < 0.5 else 0.0)
        if i % 3 == 0:
            x = nu + 10.0 ** rng.uniform(-3, 2)
        elif i % 3 == 1:
            x = nu + rng.uniform(0, 100)
        else:
            x = math.exp(rng.uniform(math.log(max(nu, 1e-3)), math.log(1e4)))
        if not x > nu:
            x = math.nextafter(nu, math.inf)
        out.append((nu, float(x)))
    return out


def cyl(nu, x, dps):
    """J, Y and first and second derivatives at mpmath precision dps."""
    with mp.workdps(dps):
        v, z = mp.mpf(nu), mp.mpc(x)
        j = [mp.besselj(v, z, derivative=d) for d in range(3)]
        y = [mp.bessely(v, z, derivative=d) for d in range(3)]
    return j, y


def sph(n, x, dps):
    """j_n, y_n and two derivatives: f = w F_(n+1/2), w = sqrt(pi/(2x))."""
    J, Y = cyl(n + 0.5, x, dps)
    with mp.workdps(dps):
        z = mp.mpc(x)
        w = mp.sqrt(mp.pi / (2 * z))
        w1, w2 = -w / (2 * z), 3 * w / (4 * z * z)

        def comb(F):
            return [w * F[0], w1 * F[0] + w * F[1], w2 * F[0] + 2 * w1 * F[1] + w * F[2]]

        return comb(J), comb(Y)


def rel(ours, ref):
    if not np.isfinite(ours):
        return math.inf
    return abs(complex(ours) - ref) / abs(ref) if ref != 0 else abs(complex(ours))


def rows(task):
    spherical, nu, x = task
    f = sph if spherical else cyl
    lo, hi = f(nu, x, 30), f(nu, x, 45)
    near = isinstance(x, complex)
    left = not near and x < 0
    envs = f(nu, -x, 45) if left else hi
    derivs = 2 if near else (3 if spherical else 2)
    out = []
    for d in range(derivs):
        j, y = complex(hi[0][d]), complex(hi[1][d])
        env = math.hypot(abs(complex(envs[0][d])), abs(complex(envs[1][d])))
        for a, b in ((lo[0][d], hi[0][d]), (lo[1][d], hi[1][d])):
            assert abs(a - b) <= 1e-28 * env, (nu, x, d)
        refs = [j, y, j + 1j * y]
        if spherical:
            n = int(nu)
            if d == 2:
                sp = [math.nan] * 3
            else:
                sj = sc.spherical_jn(n, x, derivative=d == 1)
                sy = sc.spherical_yn(n, x, derivative=d == 1)
                sp = [sj, sy, sj + 1j * sy]
        else:
            sj = sc.jv(nu, x) if d == 0 else sc.jvp(nu, x)
            sy = sc.yv(nu, x) if d == 0 else sc.yvp(nu, x)
            sp = [sj, sy, sj + 1j * sy]
        kinds = 1 if left else (2 if near or not spherical else 3)
        xr, xi = (x.real, x.imag) if near else (x, 0.0)
        for k in range(kinds):
            err = rel(sp[k], refs[k]) if not (isinstance(sp[k], float) and math.isnan(sp[k])) else math.nan
            out.append(f"{k} {int(spherical)} {d} {nu!r} {xr!r} {xi!r} {refs[k].real!r} {refs[k].imag!r} {env!r} "
                       f"{err!r}")
    return out


def main():
    rng = random.Random(20261215)
    tasks = [(True, nu, x) for nu, x in points(rng, 2400, False)]
    tasks += [(False, nu, x) for nu, x in points(rng, 2400, True)]
    for spherical, half in ((True, False), (False, True)):
        for nu, x in points(rng, 600, half):
            x = max(x, 0.5)
            h = min(0.5, x / 8) * 10.0 ** rng.uniform(-12, 0) * rng.choice([1, -1])
            tasks.append((spherical, nu, complex(x, h)))
    for i in range(400):
        n = rng.randint(0, 50)
        x = 10.0 ** rng.uniform(3, 5)
        tasks.append((False, float(n), -x if i % 2 else x))
    results = pool_map(rows, tasks, chunksize=20)
    write_table("bessel_real_table.txt",
                "made by make_bessel_real.py: kind sph deriv order x h ref_re ref_im env scipy_err",
                ["\n".join(r) for r in results])


if __name__ == "__main__":
    main()
