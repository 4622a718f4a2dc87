"""Special-function ufuncs against scipy.special, mpmath and sympy, and the
behaviour of the loop frame (broadcasting, out=, where=, strides, the serial
and parallel paths and their errors)."""
import functools

import mpmath
import numpy as np
import pytest
import scipy.special as sc

ORDERS = np.array([0.0, 1.0, 2.0, 5.0, 12.0, 40.0, 0.5, 2.5, 0.3, 7.7, -1.0, -3.0, -0.5, -2.5, -0.3, -7.7])
ARGS = np.array([0.5, 1.0, 3.0, 10.0, 37.5, 2 + 1j, 5 - 3j, -4 + 0.5j, -2 - 1j, 0.1j, 20j, -0.7 + 1e-3j, 1e-3 + 2e-3j])


def grid():
    v, z = np.meshgrid(ORDERS, ARGS, indexing="ij")
    return v.ravel(), z.ravel()


def close(ours, ref, scale, rtol):
    """|ours - ref| <= rtol * scale elementwise (scale ~ the function's size nearby)."""
    err = np.abs(ours - ref) / scale
    assert np.all(err <= rtol), f"max scaled error {err.max():.3g} at {np.argmax(err)}"


@pytest.mark.parametrize("name", ["jv", "yv", "hankel1", "hankel2"])
def test_cylindrical_against_scipy(native, name):
    v, z = grid()
    ours = getattr(native, name)(v, z)
    ref = getattr(sc, name)(v, z)
    scale = np.maximum(np.abs(sc.hankel1(v, z)), np.abs(sc.hankel2(v, z)))
    close(ours, ref, scale, 2e-12)


@pytest.mark.parametrize("name, ref", [("jv_d", sc.jvp), ("yv_d", sc.yvp), ("hankel1_d", sc.h1vp), ("hankel2_d", sc.h2vp)])
def test_cylindrical_derivatives_against_scipy(native, name, ref):
    v, z = grid()
    scale = np.maximum(np.abs(sc.h1vp(v, z)), np.abs(sc.h2vp(v, z)))
    close(getattr(native, name)(v, z), ref(v, z), scale, 2e-12)
    z0 = np.array([0.5, 3 + 1j])
    np.testing.assert_allclose(native.jv_d(0.0, z0), -native.jv(1.0, z0), rtol=1e-14)


@pytest.mark.parametrize("derivative", [False, True])
def test_spherical_against_scipy(native, derivative):
    n = np.repeat(np.arange(0, 30, 3), ARGS.size)
    z = np.tile(ARGS, 10)
    jn, yn = sc.spherical_jn(n, z, derivative), sc.spherical_yn(n, z, derivative)
    scale = np.abs(jn) + np.abs(yn)
    sfx = "_d" if derivative else ""
    close(getattr(native, "spherical_jn" + sfx)(n.astype(float), z), jn, scale, 2e-12)
    close(getattr(native, "spherical_yn" + sfx)(n.astype(float), z), yn, scale, 2e-12)
    close(getattr(native, "spherical_hankel1" + sfx)(n.astype(float), z), jn + 1j * yn, scale, 2e-12)
    close(getattr(native, "spherical_hankel2" + sfx)(n.astype(float), z), jn - 1j * yn, scale, 2e-12)


def test_bessel_against_mpmath(native):
    mpmath.mp.dps = 40
    for v, z in [(0.3, -4 + 1e-12j), (-2.5, 3.0), (12.7, 0.02 + 0.5j), (60.0, 55 - 3j), (-7.7, -2 - 1j)]:
        for name, f in [("jv", mpmath.besselj), ("yv", mpmath.bessely)]:
            ref = complex(f(v, mpmath.mpc(z)))
            scale = abs(complex(mpmath.hankel1(v, mpmath.mpc(z))))
            assert abs(getattr(native, name)(v, z) - ref) <= 1e-13 * scale


def test_bessel_errors(native):
    with pytest.raises(ValueError):
        native.jv(np.nan, 1.0)
    with pytest.raises(ValueError):
        native.hankel1(1.0, 0.0)
    with pytest.raises(ValueError):
        native.yv(0.0, np.inf)
    # Real z is cast to complex; an integer order to float64.
    assert native.jv.types == ["dD->D"]
    assert native.jv(np.int64(1), 2.0) == native.jv(1.0, 2 + 0j)


BESSEL_NAMES = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
                "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
                "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]


def elementwise(f, v, z):
    """f at each (v, z): the value, or the text of its ValueError."""
    out = []
    for a, b in zip(v, z):
        try:
            out.append(complex(f(a, b)))
        except ValueError as e:
            out.append(str(e))
    return out


def scipy_reference(name, v, z):
    """SciPy's value of the ufunc `name` (NaN where SciPy has no such function)."""
    sph = name.startswith("spherical")
    d = name.endswith("_d")
    kind = name.removeprefix("spherical_").removesuffix("_d")
    if sph:
        if v != int(v) or v < 0:
            return complex(np.nan)
        j, y = sc.spherical_jn(int(v), z, d), sc.spherical_yn(int(v), z, d)
        return complex({"jn": j, "yn": y, "hankel1": j + 1j * y, "hankel2": j - 1j * y}[kind])
    f = {"jv": (sc.jv, sc.jvp), "yv": (sc.yv, sc.yvp), "hankel1": (sc.hankel1, sc.h1vp),
         "hankel2": (sc.hankel2, sc.h2vp)}[kind][d]
    return complex(f(v, z))


@functools.lru_cache(maxsize=None)
def mpmath_negative_axis(name, v, x):
    """The ufunc `name` at -x on the principal branch (arg z = pi), mpmath at 40 digits; the spherical factor
    sqrt(pi/(2z)) is -i sqrt(pi/(2x)) there, and f_n' = (n/z) f_n - f_(n+1) (DLMF 10.51.2)."""
    mpmath.mp.dps = 40
    z = mpmath.mpc(-x, 0)
    kind = name.removeprefix("spherical_").removesuffix("_d")
    sph = name.startswith("spherical")

    def fn(order, d=0):
        if sph:
            w = -1j * mpmath.sqrt(mpmath.pi / (2 * x))
            j, y = w * mpmath.besselj(order + 0.5, z), w * mpmath.bessely(order + 0.5, z)
        else:
            j, y = mpmath.besselj(order, z, d), mpmath.bessely(order, z, d)
        return {"jv": j, "jn": j, "yv": y, "yn": y, "hankel1": j + 1j * y, "hankel2": j - 1j * y}[kind]

    if not name.endswith("_d"):
        return complex(fn(v))
    return complex(v / z * fn(v) - fn(v + 1)) if sph else complex(fn(v, 1))


@pytest.mark.parametrize("name", BESSEL_NAMES)
def test_negative_real_axis_is_the_principal_branch_for_either_zero(native, name):
    # -x - 0j (NumPy's negation of x + 0j) lies on the cut as -x + 0j does: both take arg z = pi, bit for bit
    # (values, signed zeros and errors), and that is mpmath's principal value and SciPy's. The rows reach the
    # power series, the real-axis forms, the reflections of negative and non-integer orders, Debye's and
    # Hankel's expansions and the overflow beyond the range.
    orders = [0.0, 1.0, 2.0, 3.0, 12.0, 40.0, 128.0, 250.0, 0.5, 2.5, 7.5, 0.3, 7.7, -1.0, -3.0, -0.5, -2.5, -7.7]
    xs = [1e-300, 1e-5, 0.01, 0.3, 0.7, 2.5, 10.0, 37.5, 180.0, 1e4, 1e6]
    v, x = (a.ravel() for a in np.meshgrid(orders, xs, indexing="ij"))
    f = getattr(native, name)
    above = elementwise(f, v, -x + 0j)
    below = elementwise(f, v, np.negative(x + 0j))
    assert np.all(np.signbit(np.negative(x + 0j).imag))
    for a, b, o, xx in zip(above, below, v, x):
        if isinstance(a, str):
            assert a == b, (o, xx)
        else:
            assert isinstance(b, complex) and np.array([a]).view(np.uint64).tolist() == np.array([b]).view(
                np.uint64).tolist(), (o, xx, a, b)
    ok = [isinstance(a, complex) for a in above]
    assert np.array_equal(np.asarray(f(v[ok], np.negative(x[ok] + 0j))).view(np.uint64),
                          np.array([a for a in above if isinstance(a, complex)]).view(np.uint64))
    if name in ("hankel1", "hankel2"):
        for o, xx in [(1.0, 2.5), (2.5, 2.5), (-1.7, 0.3)]:
            assert native.hankel_scalar(o, complex(-xx, -0.0), name == "hankel1") == f(o, -xx + 0j)
    # mpmath within 1e-14 of the envelope (|H1| of the family there), SciPy within that plus its own error
    env_name = ("spherical_hankel1" if name.startswith("spherical") else "hankel1") + ("_d" if name.endswith("_d") else "")
    checked = 0
    for a, o, xx in zip(above, v, x):
        if isinstance(a, str) or not 0.01 <= xx <= 180.0:
            continue
        ref = mpmath_negative_axis(name, float(o), float(xx))
        env = max(abs(mpmath_negative_axis(env_name, float(o), float(xx))), abs(ref))
        if not 1e-300 < env < 1e300:
            continue
        assert abs(a - ref) <= 1e-14 * env, (o, xx, a, ref)
        theirs = scipy_reference(name, o, complex(-xx, 0.0))
        if np.isfinite(theirs):
            assert abs(a - theirs) <= 1e-14 * env + abs(theirs - ref), (o, xx, a, theirs)
            checked += 1
    assert checked >= 40


@pytest.mark.parametrize("v", [4.5e15, 2.0**52, 1e19, -1e19, 1e300])
def test_huge_orders_at_tiny_arguments(native, v):
    # |z/2|^|v| < 1e-290^|v|: J underflows to 0 and Y, H overflow (J_-n = (-1)^n J_n), also where |v| exceeds
    # every integer type.
    overflow = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
    for z in (1e-300, 1e-300 + 1e-300j):
        assert native.jv(v, z) == 0
        for name in ("yv", "hankel1", "hankel2"):
            with pytest.raises(ValueError) as info:
                getattr(native, name)(v, z)
            assert str(info.value) == overflow


def test_frame_broadcasting_out_where_strides(native):
    v = np.array([0.0, 1.0, 2.5])[:, None]
    z = np.linspace(0.5, 9, 7)[None, :]
    full = native.jv(v, z)
    assert full.shape == (3, 7) and full.dtype == np.complex128
    ref = sc.jv(np.broadcast_to(v, (3, 7)), z.astype(complex))
    np.testing.assert_allclose(full, ref, rtol=1e-12, atol=1e-15)
    out = np.full((3, 7), 99 + 0j)
    r = native.jv(v, z, out=out)
    assert r is out and np.array_equal(out, full)
    mask = np.arange(7) % 2 == 0
    out2 = np.full((3, 7), 99 + 0j)
    native.jv(v, z, out=out2, where=mask)
    assert np.array_equal(out2[:, mask], full[:, mask]) and np.all(out2[:, ~mask] == 99)
    zz = np.linspace(0.5, 9, 14)
    np.testing.assert_array_equal(native.jv(1.0, zz[::-2]), native.jv(1.0, zz)[::-2])
    one = native.jv(np.broadcast_to(2.0, (50,)), np.broadcast_to(3.0 + 0j, (50,)))
    assert np.all(one == native.jv(2.0, 3.0))


def test_serial_and_parallel_identical(native):
    rng = np.random.default_rng(5)
    v = rng.uniform(-20, 20, 20000)
    z = rng.uniform(-30, 30, 20000) + 1j * rng.uniform(-5, 5, 20000)
    try:
        native.set_num_threads(1)
        serial = native.hankel1(v, z)
        native.set_num_threads(4)
        parallel = native.hankel1(v, z)
    finally:
        native.set_num_threads(None)
    assert np.array_equal(serial.view(np.float64), parallel.view(np.float64))


@pytest.mark.parametrize("case", ["complex", "real z", "strided output", "lpmv"])
def test_every_thread_count_gives_the_same_bits(native, case):
    rng = np.random.default_rng(9)
    n = 30011
    v = rng.integers(0, 30, n) + 0.5 * (rng.random(n) < 0.5)
    z = rng.uniform(0.1, 60, n) + 1j * rng.uniform(-8, 8, n)
    if case == "lpmv":
        m = rng.integers(0, 6, n).astype(float)
        deg, x = m + rng.integers(0, 40, n), rng.uniform(-1, 1, n)
        call = lambda: native.lpmv(m, deg, x)
    elif case == "strided output":
        def call():
            out = np.zeros((n, 2), complex)
            native.spherical_hankel1(v, z, out=out[:, 1])
            return out
    else:
        x = z.real if case.startswith("real") else z
        call = lambda: native.jv(v, x)
    results = []
    try:
        for threads in (1, 2, 3, 8):
            native.set_num_threads(threads)
            results.append(call())
    finally:
        native.set_num_threads(None)
    for r in results[1:]:
        assert np.array_equal(r.view(np.float64), results[0].view(np.float64))


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_lowest_failure_across_numpy_buffers(native, threads):
    # Float32 z is cast in NumPy's buffers of 8192 elements, so the loop sees
    # several calls; the error is that of the lowest failing element overall.
    z = np.linspace(1, 50, 40000).astype(np.float32)
    z[[30000, 9000, 20000]] = [np.inf, 0.0, np.nan]
    with pytest.raises(ValueError) as serial:
        native.set_num_threads(1)
        native.yv(2.0, z)
    try:
        native.set_num_threads(threads)
        with pytest.raises(ValueError) as parallel:
            native.yv(2.0, z)
    finally:
        native.set_num_threads(None)
    assert str(parallel.value) == str(serial.value)
    with pytest.raises(ValueError) as single:
        native.yv(2.0, 0.0)
    assert str(single.value) == str(serial.value)


def test_lowest_failing_element_from_both_paths(native):
    z = np.linspace(1, 50, 5000) + 0j
    z[[3000, 700, 4000]] = [np.nan, 0.0, np.inf]  # 700 fails first: H1 at z = 0
    messages = {}
    for threads in (1, 4):
        native.set_num_threads(threads)
        out = np.full(z.shape, 7 + 7j)
        try:
            with pytest.raises(ValueError) as info:
                native.hankel1(1.0, z, out=out)
        finally:
            native.set_num_threads(None)
        messages[threads] = str(info.value)
        if threads == 1:
            assert np.all(out[700:] == 7 + 7j) and not np.any(out[:700] == 7 + 7j)
        else:
            assert np.all(out == 7 + 7j)  # a failing parallel call writes nothing
    assert messages[1] == messages[4]
    with pytest.raises(ValueError) as info:
        native.hankel1(1.0, 0.0)
    assert messages[1] == str(info.value)  # element 700's error, not that of 3000 or 4000


def test_error_raised_once_across_buffer_chunks(native):
    # NumPy buffers a casting call in chunks and calls the loop per chunk: the
    # first error must be the one raised.
    z = np.linspace(1, 50, 30000).astype(np.float32)  # cast in buffered chunks
    z[100] = 0.0
    z[20000] = np.nan
    with pytest.raises(ValueError) as first:
        native.hankel1(1.0, z)
    with pytest.raises(ValueError) as ref:
        native.hankel1(1.0, 0.0)
    assert str(first.value) == str(ref.value)


@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("case", ["strided scalar out", "vector out", "vector out, strided"])
def test_failed_parallel_call_leaves_every_output_form_untouched(native, case, threads):
    # The parallel path writes values in place and puts back what they
    # overwrote when an element fails.
    n = 30000
    x = np.linspace(1, 20, n) + 0j
    x[[25000, 21000]] = [np.nan, 0.0]
    if case == "strided scalar out":
        base = np.full((n, 2), 7 + 7j)
        out, call = base[:, 1], lambda o: native.spherical_hankel1(3.0, x, out=o)
        single = lambda: native.spherical_hankel1(3.0, 0j)
    else:
        base = np.full((n, 3, 2) if case.endswith("strided") else (n, 3), 7 + 7j)
        out = base[..., 0] if case.endswith("strided") else base
        call = lambda o: native.vsw_M(3, 1, x, 0.3, 0.2, out=o)
        single = lambda: native.vsw_M(3, 1, 0j, 0.3, 0.2)
    with pytest.raises(ValueError) as ref:
        single()
    try:
        native.set_num_threads(threads)
        with pytest.raises(ValueError) as info:
            call(out)
        assert np.all(base == 7 + 7j) and str(info.value) == str(ref.value)
        x[[25000, 21000]] = 1.5
        native.set_num_threads(1)
        serial = call(np.empty_like(out))
        native.set_num_threads(threads)
        assert np.array_equal(call(out), serial)
    finally:
        native.set_num_threads(None)
