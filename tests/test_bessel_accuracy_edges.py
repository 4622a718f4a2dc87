"""Bessel-family ufuncs where two evaluations meet on the real axis: the
Hankel functions below x = 1/2 (J and Y each from its own form) and
integer orders around Hankel's limit v = sqrt(10 x), and where Hankel's
expansions meet Debye's (v = sqrt(4 x)), against mpmath."""
import functools

import mpmath
import numpy as np
import pytest

CYLINDRICAL = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d"]


@functools.lru_cache(maxsize=None)
def jy(v, x, d):
    """(J_v^(d)(x), Y_v^(d)(x)) at 40 digits, x a double taken exactly."""
    with mpmath.workdps(40):
        return mpmath.besselj(v, x, d), mpmath.bessely(v, x, d)


def parts(name, v, x):
    """The reference real and imaginary parts of the ufunc `name` at real x > 0."""
    j, y = jy(v, x, 1 if name.endswith("_d") else 0)
    base = name.removesuffix("_d")
    return {"jv": (j, 0), "yv": (y, 0), "hankel1": (j, y), "hankel2": (j, -y)}[base]


def test_hankel_functions_below_one_half_are_j_and_y_each_to_its_own_digits(native):
    # Below x = 1/2 and from order 10, |Y| exceeds |J| by up to 1e300: each part of H1 and H2 (and of
    # their derivatives) within 5e-15 of itself, as jv and yv give them.
    orders = np.arange(10.0, 66.0)
    xs = np.geomspace(0.003, 0.4, 12)
    v, x = (a.ravel() for a in np.meshgrid(orders, xs, indexing="ij"))
    for name in ("hankel1", "hankel2", "hankel1_d", "hankel2_d"):
        got = getattr(native, name)(v, x)
        worst = 0.0
        for g, a, b in zip(got, v, x):
            for have, want in zip((g.real, g.imag), parts(name, float(a), float(b))):
                worst = max(worst, float(abs(have - want) / abs(want)))
        assert worst <= 5e-15, (name, worst)


def ulps(native, name, v, x):
    """The error of `name` at order v and real x in units in the last place of the envelope |H1| (|H1'|)."""
    re, im = parts(name, v, x)
    j, y = jy(v, x, 1 if name.endswith("_d") else 0)
    env = np.spacing(float(abs(mpmath.mpc(j, y))))
    got = complex(getattr(native, name)(v, x))
    return float(abs(mpmath.mpc(got) - mpmath.mpc(re, im))) / env, got


# integer orders from the turning-point side into Hankel's range: x = v^2 / (10 r^2)
LIMIT_ORDERS = [100.0, 200.0, 431.0, 1000.0, 3206.0, 5000.0]
LIMIT_RATIOS = [0.6, 0.632, 0.65, 0.9, 0.95, 1.0, 1.05, 1.1]


@pytest.mark.parametrize("v", LIMIT_ORDERS)
def test_integer_orders_around_hankels_limit_within_16_ulps(native, v):
    # At x around v^2/10 (and where Hankel's expansions take over, x = v^2/4), every cylindrical function within
    # 16 ulps of the envelope; hankel1(1000, 100000.48999999999) and jv(3206, 2^20) lost 43 and 46 there.
    xs = [v * v / (10.0 * r * r) for r in LIMIT_RATIOS]
    if v == 1000.0:
        xs.append(100000.48999999999)
    if v == 3206.0:
        xs.append(2.0 ** 20)
    for x in xs:
        for name in CYLINDRICAL:
            err, got = ulps(native, name, v, x)
            assert err <= 16.0, (name, v, x, err, got)
    # the spherical functions of degree v: half-integer orders v + 1/2 of the same limit
    for r in LIMIT_RATIOS:
        x = (v + 0.5) ** 2 / (10.0 * r * r)
        j, y = jy(v + 0.5, x, 0)
        with mpmath.workdps(40):
            w = mpmath.sqrt(mpmath.pi / (2 * mpmath.mpf(x)))
            want = {"spherical_jn": w * j, "spherical_yn": w * y, "spherical_hankel1": w * mpmath.mpc(j, y)}
            env = np.spacing(float(abs(want["spherical_hankel1"])))
            for name, ref in want.items():
                got = complex(getattr(native, name)(v, x))
                assert float(abs(mpmath.mpc(got) - ref)) <= 16.0 * env, (name, v, x, got)


@functools.lru_cache(maxsize=None)
def spherical_parts(name, l, x):
    """The reference real and imaginary parts of the spherical ufunc `name` at real x > 0, and its envelope."""
    with mpmath.workdps(40):
        w = mpmath.sqrt(mpmath.pi / (2 * mpmath.mpf(x)))
        f = [w * mpmath.mpc(*jy(l + 0.5 + k, x, 0)) for k in (0, 1)]
        h = (l / mpmath.mpf(x)) * f[0] - f[1] if name.endswith("_d") else f[0]
    env = np.spacing(float(abs(h)))
    return {"jn": (h.real, 0), "yn": (h.imag, 0), "hankel1": (h.real, h.imag)}[
        name.removeprefix("spherical_").removesuffix("_d")], env


def envelope(name, v, x):
    """The reference parts of `name` at order (degree) v and real x, and the envelope |H1| (|H1'|, |h1|, |h1'|)."""
    if name.startswith("spherical"):
        return spherical_parts(name, v, x)
    j, y = jy(v, x, 1 if name.endswith("_d") else 0)
    return parts(name, v, x), np.spacing(float(abs(mpmath.mpc(j, y))))


# Where Hankel's expansions of order nu meet Debye's (nu^2 = 4x), the orders nu - v each function takes: the
# derivatives' neighbouring orders, the spherical forms' half-integer orders
SWITCHES = {"jv": (0.0,), "yv": (0.0,), "hankel1": (0.0,), "hankel2": (0.0,), "jv_d": (-1.0, 1.0),
            "yv_d": (-1.0, 1.0), "hankel1_d": (1.0,), "hankel2_d": (1.0,), "spherical_jn": (0.5,),
            "spherical_yn": (0.5,), "spherical_hankel1": (0.5,), "spherical_jn_d": (0.5, 1.5),
            "spherical_yn_d": (0.5, 1.5), "spherical_hankel1_d": (0.5, 1.5)}


def neighbour_steps(native, name, v, x0):
    """The changes of `name` from the double below x0 to x0 and on to the one above, less mpmath's, in ulps of
    the envelope at x0."""
    xs = [np.nextafter(x0, 0.0), x0, np.nextafter(x0, np.inf)]
    want = [envelope(name, v, x)[0] for x in xs]
    got = [complex(getattr(native, name)(v, x)) for x in xs]
    env = envelope(name, v, x0)[1]
    for i in (0, 1):
        for k, part in ((0, lambda g: g.real), (1, lambda g: g.imag)):
            yield float((want[i + 1][k] - want[i][k]) - (part(got[i + 1]) - part(got[i]))) / env


@pytest.mark.parametrize("v", [200.0, 431.37, 1000.0, 3206.0, 5000.0, 1e4, 1e5, 1e6])
def test_no_jump_between_neighbouring_doubles(native, v):
    # The change of a value between neighbouring doubles against mpmath's, in ulps of the envelope, within 4: at
    # x = v^2/10 (a jump of 20 to 40 there before), and where Hankel's expansions of the orders a function takes
    # meet Debye's (up to 8 before, Hankel's sums rounding to 6 ulps there).
    for name in ("jv", "yv", "hankel1", "hankel1_d"):
        for step in neighbour_steps(native, name, v, v * v / 10.0):
            assert abs(step) <= 4.0, (name, v, 10.0, step)
    for name, shifts in SWITCHES.items():
        if name.startswith("spherical") and v != int(v):
            continue
        for d in shifts:
            for step in neighbour_steps(native, name, v, (v + d) ** 2 / 4.0):
                assert abs(step) <= 4.0, (name, v, d, step)


def test_hankels_range_on_the_real_axis_within_one_ulp(native):
    # Orders of full mantissas up to Hankel's limit sqrt(4x) on the real axis: J and Y within 1 ulp of the envelope
    # |H1| (0.53 measured). Where nu/2 + 1/4 passes a power of two (orders just below 2^k, as 63.77) its last bit
    # dropped from the phase, 70 ulps at jv(63.76856430671062, 11555.827096709472), 1.1e-14 off the axis alike.
    rng = np.random.default_rng(7)
    xs = 10.0 ** rng.uniform(np.log10(25.0), 7.0, 120)
    vs = rng.uniform(0.0, 2.0 * np.sqrt(xs))
    vs[:30] = 2.0 * np.sqrt(xs[:30]) * rng.uniform(0.97, 1.0, 30)  # where the terms are largest
    vs[30:40] = [2.0 ** k - rng.uniform(0.0, 0.5) for k in range(3, 13)]
    xs[30:40] = np.maximum(vs[30:40] ** 2 / 4.0, 25.0) * rng.uniform(1.0, 30.0, 10)
    pts = list(zip(vs, xs)) + [(63.76856430671062, 11555.827096709472)]
    for v, x in pts:
        j, y = jy(float(v), float(x), 0)
        env = np.spacing(float(abs(mpmath.mpc(j, y))))
        for name, want in (("jv", j), ("yv", y)):
            err = float(abs(complex(getattr(native, name)(v, x)).real - want)) / env
            assert err <= 1.0, (name, v, x, err)
    z = complex(11555.827096709472, 3.0)
    with mpmath.workdps(40):
        h = mpmath.hankel1(63.76856430671062, z)
    assert float(abs(mpmath.mpc(native.hankel1(63.76856430671062, z)) - h) / abs(h)) <= 1e-15
