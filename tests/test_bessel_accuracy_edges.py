"""Bessel-family ufuncs where two evaluations meet on the real axis: the
Hankel functions below x = 1/2 (J and Y each from its own form) and
integer orders around Hankel's limit v = sqrt(10 x), against mpmath."""
import functools

import mpmath
import numpy as np
import pytest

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
