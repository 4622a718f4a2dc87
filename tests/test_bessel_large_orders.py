"""The Bessel-family ufuncs at orders from 1e6 on along the real axis, from
the turning point x = v outward to the largest double: against the Airy,
Debye and Hankel expansions summed in mpmath (core/tests/data, made by
make_bessel_orders.py beside it, where mpmath's own functions do not
converge), and the Wronskians over the whole domain up to order 2^52."""
import mpmath
import numpy as np
import pytest

from reference_tables import table

KINDS = ["jv", "yv", "hankel1", "hankel2"]
SPHERICAL = ["spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2"]
# Of the envelope |H1| (|H1'| for the derivatives): beyond the turning band Debye's and Hankel's expansions
# directly; within it (x - v < 60 v^(1/3)) short recurrences from Debye's expansions a few v^(1/3) orders
# away, which carry a start's rounding over by about v^(1/3)/4 (the Wronskian 2/(pi x) against |H|^2 ~
# 2/(pi w) there), and the derivatives' difference of neighbouring orders by as much again.
FAR, TURNING, TURNING_DERIVATIVE = 2e-15, 1e-13, 3e-13


def name_of(kind, sph, deriv):
    return (SPHERICAL if sph else KINDS)[kind] + ("_d" if deriv else "")


def test_orders_1e6_to_1e9_against_the_expansions_in_mpmath(native):
    # Orders 1e6 to 1e9 (integers, half-integers and others) from x = v through the turning band, Debye's
    # and Hankel's ranges to 1e300, every kind, spherical forms and first derivatives.
    worst = {}
    for kind, sph, deriv, v, x, re, im, env in table("bessel_orders_table.txt"):
        name = name_of(int(kind), int(sph), int(deriv))
        got = complex(getattr(native, name)(v, x))
        err = abs(got - complex(re, im)) / env
        tol = FAR if x >= v + 60 * v ** (1 / 3) else (TURNING_DERIVATIVE if deriv else TURNING)
        assert err <= tol, (name, v, x, got, complex(re, im), err)
        worst[name] = max(worst.get(name, 0.0), err)
    assert len(worst) == 16, sorted(worst)


@pytest.mark.parametrize("name, v, x, ref", [
    ("jv", 1000001.0, 1e12, -6.457572606939188e-07),
    ("hankel1", 1.5e6, 1e300, -7.860673062724093e-151 - 1.3681360450342481e-151j),
    ("spherical_yn", 1.5e6, 1e12, None),
])
def test_the_refused_examples(native, name, v, x, ref):
    # Once "convergence failure"; the last one from the table (its derivative was right before)
    if ref is None:
        rows = [r for r in table("bessel_orders_table.txt") if tuple(r[:5]) == (1, 1, 0, v, x)]
        ref = rows[0][5]
    env = abs(complex(getattr(native, name.replace("jv", "hankel1").replace("yn", "hankel1"))(v, x)))
    assert abs(complex(getattr(native, name)(v, x)) - ref) <= FAR * env


ORDERS = [1e6, 1e6 + 0.5, 1000001.0, 3.3e6 + 0.25, 1e7, 1e8 + 0.5, 1e9, 2.0**40 + 0.5, 2.0**46, 2.0**52 - 2]


def sweep(v):
    c = v ** (1 / 3)
    xs = [v + k * c for k in (0, 0.5, 2, 5, 10, 20, 50, 200)]
    xs += [v * r for r in (1.01, 1.5, 3, 10, 1e3)] + [v * v * r for r in (0.05, 0.1, 0.2, 1, 10)]
    return [x for x in xs + [1e20, 1e100, 1e200, 1.7e308] if x >= v]


@pytest.mark.parametrize("v", ORDERS)
def test_wronskians_from_the_turning_point_to_the_largest_double(native, v):
    # No refusal anywhere, and the Wronskians of J and Y of neighbouring orders, of J, Y and their
    # derivatives, and of the spherical pair (DLMF 10.5.2, 10.5.4, 10.50.1), each value scaled by sqrt(x)
    # (x j_n, x y_n) so that the products stay normal: relative to the products of the envelopes, within
    # 8e-15 for the values (the most at Hankel's reach, x = v^2/10, where its terms grow to 26 before they
    # fall) and 8 ulps of v^(1/3) where the derivatives take the difference of neighbouring orders (the
    # cancellation next to the turning point).
    f = {n: getattr(native, n) for n in ("jv", "yv", "jv_d", "yv_d", "spherical_jn", "spherical_yn",
                                         "spherical_jn_d", "spherical_yn_d")}
    dtol = max(8 * np.finfo(float).eps * v ** (1 / 3), 1e-14)
    for x in sweep(v):
        s = np.sqrt(x)
        j0, j1, y0, y1 = (s * f[n](o, x).real for n in ("jv", "yv") for o in (v, v + 1))
        jd, yd = s * f["jv_d"](v, x).real, s * f["yv_d"](v, x).real
        sj, sy, sjd, syd = (x * f[n](v, x).real for n in ("spherical_jn", "spherical_yn",
                                                           "spherical_jn_d", "spherical_yn_d"))
        w = np.pi / 2
        assert abs(w * (j1 * y0 - j0 * y1) - 1) <= 8e-15 * w * np.hypot(j0, y0) * np.hypot(j1, y1), (v, x)
        assert abs(w * (j0 * yd - jd * y0) - 1) <= dtol * w * np.hypot(j0, y0) * np.hypot(jd, yd), (v, x)
        assert abs(sj * syd - sjd * sy - 1) <= dtol * np.hypot(sj, sy) * np.hypot(sjd, syd), (v, x)
        for n in ("hankel1", "hankel2", "hankel1_d", "hankel2_d", "spherical_hankel1", "spherical_hankel2",
                  "spherical_hankel1_d", "spherical_hankel2_d"):
            assert np.isfinite(complex(getattr(native, n)(v, x))), (n, v, x)


def test_orders_above_1e6_off_the_axis_are_refused(native):
    # limits.md: the complex phase is not formed to these orders
    for z in (2e6 + 1j, 1e12 - 3j, -2e6 + 0.5j):
        with pytest.raises(ValueError, match="convergence failure"):
            native.hankel1(2e6, z)


@pytest.mark.parametrize("v, z", [(3e4, 7e7 + 0.5j), (1e5, 8e8 - 2j), (5e5, 2e10 + 0.5j), (9e5, 8e10 + 1j),
                                  (7e5, 4e10 + 3j), (2e5, 3.5e9 - 0.25j)])
def test_debye_off_the_axis_far_beyond_the_turning_point(native, v, z):
    # Debye's phase past 2^26 off the axis (orders up to 1e6): its trailing part turned in full, where the
    # first-order correction lost up to 2e-11; against mpmath (which converges at these |z| just inside
    # Debye's range, v^2 a little above 10 |z|), of max(|H1|, |H2|)
    with mpmath.workdps(40):
        j, y = mpmath.besselj(v, z), mpmath.bessely(v, z)
        refs = {"jv": complex(j), "yv": complex(y), "hankel1": complex(j + 1j * y), "hankel2": complex(j - 1j * y)}
    env = max(abs(refs["hankel1"]), abs(refs["hankel2"]))
    for name, ref in refs.items():
        assert abs(complex(getattr(native, name)(v, z)) - ref) <= FAR * env, name
