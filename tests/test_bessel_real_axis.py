"""The Bessel-family ufuncs on the real axis, where float64 z (and complex z
with Im z = +0) takes real-argument forms: against the complex evaluator
just off the axis, against mpmath, and the edge cases around those forms."""
import functools

import mpmath
import numpy as np
import pytest

NAMES = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
         "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
         "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]
# J and the regular spherical function within 1e-15, the others within 5e-15 (relative, away from zeros)
REGULAR = {"jv", "jv_d", "spherical_jn", "spherical_jn_d"}


def each(f, v, z):
    """f elementwise, NaN where an element fails."""
    try:
        return f(v, z)
    except ValueError:
        out = np.full(np.broadcast(v, z).shape, np.nan + 0j)
        for i, (a, b) in enumerate(zip(*np.broadcast_arrays(v, z))):
            try:
                out[i] = f(a, b)
            except ValueError:
                pass
        return out


def envelope(native, name, v, x):
    """|H1| of the same family and derivative: the size of every function of the row there."""
    sph = name.startswith("spherical")
    env = ("spherical_hankel1" if sph else "hankel1") + ("_d" if name.endswith("_d") else "")
    return np.abs(each(getattr(native, env), v, x))


@pytest.mark.parametrize("name", NAMES)
def test_real_path_agrees_with_the_complex_path(native, name):
    # x + 1e-30i takes the complex evaluator; its value differs from the axis
    # by about 1e-30 of the function. Orders 0 to 128 over x = 0.01 .. 200: the
    # oscillating region, the turning point and beyond it on both sides.
    orders = np.array([0, 1, 2, 3, 5, 8, 13, 20, 31, 32, 33, 50, 64, 100, 128], float)
    v, x = (a.ravel() for a in np.meshgrid(orders, np.geomspace(0.01, 200, 300), indexing="ij"))
    f = getattr(native, name)
    real, off = each(f, v, x), each(f, v, x + 1e-30j)
    env = envelope(native, name, v, x)
    ok = np.isfinite(real) & np.isfinite(off) & np.isfinite(env)
    assert ok.mean() > 0.95
    err = np.abs(real - off)[ok] / env[ok]
    if name in REGULAR:
        assert err.max() <= 2e-15, (err.max(), v[ok][err.argmax()], x[ok][err.argmax()])
    else:
        # the complex evaluator's own error next to the turning point at orders above 60 reaches 1e-14
        assert np.quantile(err, 0.99) <= 6e-15 and err.max() <= 2.5e-14, (np.quantile(err, 0.99), err.max(), v[ok][err.argmax()])
    # the value on the axis does not depend on the path to it: float64 z and x + 0i are one loop
    assert np.array_equal(real.view(float), each(f, v, x + 0j).view(float), equal_nan=True)


def reference(name, n, x, dps=40):
    """The ufunc `name` at real x (arg x = pi below 0) from mpmath; the
    spherical factor is -i sqrt(pi/(2|x|)) below 0, and f_n' = (n/x) f_n -
    f_(n+1) (DLMF 10.51.2)."""
    with mpmath.workdps(dps):
        sph = name.startswith("spherical")
        kind = {"jv": 0, "jn": 0, "yv": 1, "yn": 1, "hankel1": 2, "hankel2": 3}[
            name.removeprefix("spherical_").removesuffix("_d")]
        z = mpmath.mpf(x) if x > 0 else mpmath.mpc(x, 0)

        def fn(order, d=0):
            if sph:
                w = mpmath.sqrt(mpmath.pi / (2 * abs(z))) * (1 if x > 0 else -1j)
                j, y = w * mpmath.besselj(order + 0.5, z), w * mpmath.bessely(order + 0.5, z)
            else:
                j, y = mpmath.besselj(order, z, d), mpmath.bessely(order, z, d)
            return [j, y, j + 1j * y, j - 1j * y][kind]

        if not name.endswith("_d"):
            return complex(fn(n))
        return complex(n / z * fn(n) - fn(n + 1)) if sph else complex(fn(n, 1))


@pytest.mark.parametrize("name", NAMES)
def test_both_paths_against_mpmath(native, name):
    # Relative to the value where it is at least a tenth of the envelope,
    # else to a tenth of the envelope (near zeros the error is absolute).
    f = getattr(native, name)
    tol = 1e-15 if name in REGULAR else 5e-15
    worst = {"real": 0.0, "complex": 0.0}
    for n in (0, 1, 3, 10, 20, 45, 128):
        for x in (0.013, 0.37, 1.7, 4.4, 9.1, 23.0, 47.5, 151.0):
            ref = reference(name, n, x)
            if not np.isfinite(ref):
                continue
            scale = max(abs(ref), 0.1 * abs(reference(name.replace("jv", "hankel1").replace("yv", "hankel1")
                                                      .replace("jn", "hankel1").replace("yn", "hankel1"), n, x)))
            for path, z in (("real", x), ("complex", x + 1e-30j)):
                try:
                    got = complex(f(float(n), z))
                except ValueError:
                    assert abs(ref) > 1e300, (n, x)
                    continue
                worst[path] = max(worst[path], abs(got - ref) / scale)
    assert worst["real"] <= tol, worst
    # (the complex evaluator next to the turning point at order 128: 1e-14)
    assert worst["complex"] <= (2e-15 if name in REGULAR else 1.5e-14), worst


# (ufunc, order, x, imaginary part's sign bit or the error text): the answers
# around the real-argument forms, signed zeros included.
EDGES = [
    ("jv", 3.0, 2.0, False), ("jv_d", 0.0, 2.0, True), ("jv_d", 0.0, 0.3, True), ("yv_d", 0.0, 2.0, True),
    ("hankel1_d", 0.0, 2.0, False), ("hankel2_d", 0.0, 2.0, True), ("jv", 12.0, 3.0, False),
    ("jv", 2.0, 1e-3, False), ("jv_d", 15.0, 2.0, False), ("yv", 30.0, 2.0, False), ("jv", 2.5, 7.0, False),
    ("jv", 7.7, 9.0, False), ("spherical_jn", 0.0, 0.2, False), ("spherical_jn_d", 3.0, 0.2, False),
    ("spherical_jn", 20.0, 2.0, False), ("spherical_yn", 2.0, 3.0, False), ("spherical_yn", 2.0, -3.0, False),
    ("jv", 3.0, -2.0, False), ("spherical_jn", 3.0, -2.0, False), ("jv", 0.0, 0.0, False),
    ("spherical_jn", 0.0, 0.0, False), ("jv", 1.0, -0.0, False), ("jv", 1e19, 3.0, False),
    ("hankel1", 1.0, 0.0, "special-function evaluation failed: invalid input: check z and nu constraints"),
    ("spherical_yn_d", 2.0, 0.0, "special-function evaluation failed: invalid input: check z and nu constraints"),
    ("jv", 3.0, 1e300, False),
    ("yv", 1e6, 3.0, "special-function evaluation failed: overflow: result magnitude exceeds representable range"),
    ("spherical_yn", 250.0, 2.0,
     "special-function evaluation failed: overflow: result magnitude exceeds representable range"),
    ("spherical_hankel1", 3.0, np.inf, "finite order/argument and derivative 0, 1 or 2 required"),
    ("jv", np.nan, 2.0, "finite order/argument and derivative 0, 1 or 2 required"),
]


@pytest.mark.parametrize("name, v, x, want", EDGES)
def test_edges_around_the_real_forms(native, name, v, x, want):
    f = getattr(native, name)
    if isinstance(want, str):
        for z in (np.array([x]), np.array([complex(x, 0.0)])):
            with pytest.raises(ValueError) as info:
                f(v, z)
            assert str(info.value) == want
        return
    got = f(v, np.array([x]))[0]
    assert np.signbit(got.imag) == want
    # x - 0i: the same function (for x < 0 the principal branch too)
    other = f(v, np.array([complex(x, -0.0)]))[0]
    scale = max(abs(got), 1e-300)
    assert abs(other.real - got.real) <= 5e-15 * scale


def test_non_integer_orders_keep_the_general_evaluator(native):
    # Orders that are neither integers nor half-integers take no real-axis form:
    # the float64 loop equals the complex evaluator's value at x + 0i bit for bit
    # and its neighbour just off the axis within 2e-15.
    v = np.array([0.3, 2.7, 7.7, 19.25, -3.3])
    x = np.array([0.05, 1.3, 8.0, 30.0, 3.0])
    for name in ("jv", "yv", "hankel1", "jv_d", "hankel2_d"):
        f = getattr(native, name)
        got = f(v, x)
        assert np.array_equal(got.view(float), f(v, x + 0j).view(float))
        env = envelope(native, name, v, x)
        assert np.all(np.abs(got - f(v, x + 1e-30j)) <= 2e-15 * env)


@functools.lru_cache(maxsize=None)
def large_reference(name, v, x):
    """reference() at 50 digits, for x of any size."""
    return reference(name, v, x, 50)


@pytest.mark.parametrize("name", NAMES)
def test_large_real_arguments_to_the_largest_double(native, name):
    # Every double from 2^52 on is an integer: its phase is reduced modulo 2 pi exactly, so there is no
    # refusal below the overflow of the value. Integer and half-integer orders (of the cylindrical function)
    # within 16 ulps of the envelope |H1| of the family, other orders within 1e-12 of it.
    xs = [1e9, 1e11, 1e13, 2.0**52, 1e16, 1e20, 1e100, 1e200, 1.7e308, -1e13, -3e200]
    orders = [0.0, 1.0, 5.0, 128.0, 199.0, 200.0, 300.0, 500.0, 3.7, -2.3]
    sph = name.startswith("spherical")
    env_name = ("spherical_hankel1" if sph else "hankel1") + ("_d" if name.endswith("_d") else "")
    f = getattr(native, name)
    worst = {True: 0.0, False: 0.0}
    for v in orders:
        for x in xs:
            got = complex(f(v, x))
            assert got == complex(f(v, complex(x, -0.0 if x < 0 else 0.0)))
            ref = large_reference(name, v, x)
            env = abs(large_reference(env_name, v, x))
            exact = (v + (0.5 if sph else 0.0)) * 2 == np.trunc((v + (0.5 if sph else 0.0)) * 2)
            err = abs(got - ref) / (np.spacing(env) if exact else env)
            assert err <= (16.0 if exact else 1e-12), (v, x, got, ref)
            worst[exact] = max(worst[exact], err)
    assert worst[True] > 0.0 and worst[False] > 0.0, worst


def test_below_the_turning_point_and_at_the_first_zeros_of_the_derivative(native):
    # Orders 29 to 128 at x/v from 0.3 to 0.92, where H = J + iY is Y's size and J decays: every ufunc within
    # the bounds of the real axis (1e-15 for J and J', 5e-15 for the others) of mpmath, relative; and the
    # derivatives next to the first zero of J_v' past the turning point (x ~ v + 0.81 v^(1/3)), where the
    # difference of the neighbouring orders cancels, relative to the larger of the value and a tenth of the
    # envelope.
    rows = [(109.0, 59.692), (104.0, 108.16)]
    rows += [(float(v), v * r) for v in (29, 40, 57, 64, 90, 111, 128) for r in (0.3, 0.55, 0.8, 0.92)]
    rows += [(float(v), v + 0.8086 * v ** (1 / 3) + d) for v in (30, 64, 104, 128) for d in (-0.3, 0.0, 0.35)]
    for name in ("jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d"):
        f = getattr(native, name)
        tol = 1e-15 if name in REGULAR else 5e-15
        env_name = "hankel1_d" if name.endswith("_d") else "hankel1"
        for v, x in rows:
            ref = reference(name, v, x)
            scale = max(abs(ref), 0.1 * abs(reference(env_name, v, x)))
            assert abs(complex(f(v, x)) - ref) <= tol * scale, (name, v, x)
