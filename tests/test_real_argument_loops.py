"""The real-argument loops of the Bessel-family ufuncs: float64 z reaches the
loop without NumPy's buffered cast to complex, and everything observable is
what the complex loop gives on complex(x, +0.0), NumPy's cast of x."""
import numpy as np
import pytest

BESSEL = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
          "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
          "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]

ORDERS = [0.0, 1.0, 2.0, 3.5, 0.3, -0.5, -1.0, -2.5, -7.7, 40.0, 250.0, 3000.0, np.nan, np.inf]
XS = [0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e-3, 0.7, -0.7, 2.0, -3.0, 10.0, -37.5, 100.0, 2500.0,
      -1e5, 1e6, 1e300, np.nan, np.inf, -np.inf]


def bits(a):
    return np.ascontiguousarray(a).view(np.float64)


def outcome(f, v, z):
    """The value's bits, or the error's type and text."""
    try:
        return ("value", bits(f(v, z)).tobytes())
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("error", type(e), str(e))


@pytest.mark.parametrize("name", BESSEL)
def test_real_loop_is_dispatched_and_types_stay(native, name):
    f = getattr(native, name)
    assert f.types == ["dD->D"] and f.ntypes == 1
    f8, c16 = np.dtype(np.float64), np.dtype(np.complex128)
    assert f.resolve_dtypes((f8, f8, None)) == (f8, f8, c16)  # no cast of z
    assert f.resolve_dtypes((float, f8, None)) == (f8, f8, c16)  # nor with a Python order
    assert f.resolve_dtypes((int, f8, None)) == (f8, f8, c16)
    assert f.resolve_dtypes((f8, c16, None)) == (f8, c16, c16)
    assert f.resolve_dtypes((f8, np.dtype(np.float32), None)) == (f8, c16, c16)


@pytest.mark.parametrize("name", BESSEL)
def test_real_loop_bits_and_errors_equal_the_complex_loop(native, name):
    f = getattr(native, name)
    for v in ORDERS:
        for x in XS:
            va, xa = np.array([v]), np.array([x])
            assert outcome(f, va, xa) == outcome(f, va, xa.astype(np.complex128)), (v, x)
    # Whole arrays, and one failing element among many, on every thread count.
    v, x = np.meshgrid(ORDERS[:-2], XS[:-3], indexing="ij")
    v, x = v.ravel(), x.ravel()
    keep = np.array([outcome(f, np.array([a]), np.array([b]))[0] == "value" for a, b in zip(v, x)])
    v, x = np.tile(v[keep], 40), np.tile(x[keep], 40)
    ref = f(v, x.astype(np.complex128))
    bad = x.copy()
    bad[[len(x) // 2, len(x) - 3]] = np.nan
    try:
        for threads in (1, 2, 3, 8):
            native.set_num_threads(threads)
            assert np.array_equal(bits(f(v, x)), bits(ref))
            assert outcome(f, v, bad) == outcome(f, v, bad.astype(np.complex128))
    finally:
        native.set_num_threads(None)


def call_cases(native):
    rng = np.random.default_rng(3)
    v = rng.integers(0, 30, 20000) + 0.5 * (rng.random(20000) < 0.5)
    x = rng.uniform(-60, 60, 20000)
    grid = rng.uniform(0.1, 40, (300, 70))
    f = native.spherical_yn_d
    mask = rng.random(20000) < 0.7

    def where(zz):
        out = np.full(20000, 5 - 5j)
        return f(v, zz, out=out, where=mask)

    def into_complex64(zz):
        out = np.zeros(20000, np.complex64)
        with np.errstate(over="ignore"):  # NumPy's cast of the values beyond complex64
            f(v, zz, out=out)
        return out.astype(np.complex128)

    def into_strided(zz):
        out = np.zeros((20000, 3), np.complex128)
        r = f(v, zz, out=out[:, 1])
        assert r.base is out
        return out

    return [
        ("strided and reversed", lambda zz: f(v[::-3], zz[::-3]), x),
        ("non-contiguous 2-d", lambda zz: f(np.float64(2.5), zz.T), grid),
        ("broadcast orders", lambda zz: f(np.arange(4.0)[:, None], zz[None, :]), x),
        ("0-d", lambda zz: f(np.float64(3.0), zz[7]), x),
        ("float64 scalar z", lambda zz: f(v, zz[7]), x),
        ("Python float order", lambda zz: f(2.5, zz), x),
        ("Python int order", lambda zz: f(3, zz), x),
        ("where and out", where, x),
        ("complex64 out", into_complex64, x),
        ("strided out", into_strided, x),
        ("dtype complex128", lambda zz: f(v, zz, dtype=np.complex128), x),
        ("unaligned", lambda zz: f(v, np.frombuffer(b"\0" + zz.tobytes(), zz.dtype, len(zz), 1)), x),
        ("big-endian", lambda zz: f(v, zz.astype(zz.dtype.newbyteorder(">"))), x),
    ]


@pytest.mark.parametrize("case", range(13))
def test_call_forms_equal_the_complex_loop(native, case):
    label, call, x = call_cases(native)[case]
    real, cplx = call(x), call(x.astype(np.complex128))
    assert real.dtype == cplx.dtype and real.shape == cplx.shape, label
    assert np.array_equal(bits(real), bits(cplx)), label


def test_other_input_types_and_keywords_unchanged(native):
    v, x = np.array([0.0, 1.0, 2.5]), np.array([1.0, 2.0, 3.0])
    ref = native.jv(v, x.astype(np.complex128))
    for z in (x.astype(np.float32), x.astype(np.int64), x.astype(np.int32)):
        assert np.array_equal(bits(native.jv(v, z)), bits(ref))
    for casting in ("safe", "same_kind", "unsafe"):
        assert np.array_equal(bits(native.jv(v, x, casting=casting)), bits(ref))
    for sig in ("dD->D", (None, None, "D")):
        assert np.array_equal(bits(native.jv(v, x, signature=sig)), bits(ref))
    # The real input is still a cast for the casting rules.
    for casting in ("no", "equiv"):
        with pytest.raises(TypeError, match="casting rule 'no'|casting rule 'equiv'"):
            native.jv(v, x, casting=casting)
    with pytest.raises(TypeError, match="Cannot cast ufunc 'jv' output from dtype\\('complex128'\\) to "
                                        "dtype\\('float64'\\) with casting rule 'same_kind'"):
        native.jv(v, x, out=np.empty(3))
    with pytest.raises(TypeError, match="ufunc 'jv' not supported for the input types"):
        native.jv(v, x.astype(object))
    # Python orders as the complex path takes them, whatever their size and
    # the output type asked for.
    for order in (2**70, -(2**63), 10**400, 1e308, True):
        for kw in ({}, {"dtype": np.complex64}, {"dtype": np.complex128}):
            f = lambda o, z: native.jv(o, z, **kw)
            assert outcome(f, order, x) == outcome(f, order, x.astype(np.complex128)), (order, kw)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_lowest_failure_reported_and_out_untouched(native, threads):
    z = np.linspace(1, 50, 40000)
    z[[30000, 9000, 20000]] = [np.inf, 0.0, np.nan]
    v = np.full(z.shape, 2.0)
    with pytest.raises(ValueError) as single:
        native.yv(2.0, 0.0 + 0j)
    out = np.full(z.shape, 7 + 7j)
    try:
        native.set_num_threads(threads)
        with pytest.raises(ValueError) as info:
            native.yv(v, z, out=out)
    finally:
        native.set_num_threads(None)
    assert str(info.value) == str(single.value)  # element 9000's error
    if threads == 1:
        assert np.all(out[9000:] == 7 + 7j)  # the serial path stops at the failure
    else:
        assert np.all(out == 7 + 7j)  # a failing parallel call writes nothing


def test_concurrent_parallel_calls_put_back_their_own_outputs(native):
    # Python threads share the block that parallel calls keep overwritten
    # values in: each failing call must put back its own output, each
    # succeeding one give the one-thread values, whatever the sizes.
    from concurrent.futures import ThreadPoolExecutor
    sizes = [5000 + 3001 * t for t in range(6)]
    zs = [np.linspace(1, 50, n) for n in sizes]
    native.set_num_threads(1)
    try:
        want = [native.yv(2.0, z) for z in zs]
        native.set_num_threads(4)

        def calls(t):
            z = zs[t]
            bad = z.copy()
            bad[len(z) // 3] = 0.0
            for r in range(12):
                out = np.full(z.shape, complex(t, r))
                if r % 2:
                    try:
                        native.yv(2.0, bad, out=out)
                        return "no error"
                    except ValueError:
                        pass
                    if not np.all(out == complex(t, r)):
                        return "output changed"
                else:
                    native.yv(2.0, z, out=out)
                    if bits(out).tobytes() != bits(want[t]).tobytes():
                        return "wrong values"
            return "ok"

        with ThreadPoolExecutor(len(sizes)) as ex:
            assert list(ex.map(calls, range(len(sizes)))) == ["ok"] * len(sizes)
    finally:
        native.set_num_threads(None)


def test_spherical_yn_blocks_are_the_elements(native):
    # y_n at small orders on the real axis runs several elements a SIMD lane;
    # every array call (contiguous, strided, complex, on any thread count)
    # has the bits of one-element calls, and a failing element among lane
    # elements fails the call as before: the serial path writes up to it.
    rng = np.random.default_rng(45)
    n = np.floor(rng.uniform(0, 40, 6000)) + 0.5 * (rng.random(6000) < 0.05)
    x = np.concatenate([rng.uniform(0.3, 40, 4000), rng.uniform(-3, 3, 1000), 10 ** rng.uniform(-3, 7, 1000)])
    rng.shuffle(x)
    single = np.array([native.spherical_yn(np.array([a]), np.array([b]))[0] for a, b in zip(n, x)])
    wide = np.zeros(2 * x.size)
    wide[::2] = x
    try:
        for threads in (1, 3):
            native.set_num_threads(threads)
            for got in (native.spherical_yn(n, x), native.spherical_yn(n, wide[::2]),
                        native.spherical_yn(n, x.astype(np.complex128))):
                assert bits(got).tobytes() == bits(single).tobytes()
        native.set_num_threads(1)
        bad = np.full(64, 5.0)
        bad[21] = 0.0
        with pytest.raises(ValueError) as one:
            native.spherical_yn(np.array([1.0]), np.array([0.0]))
        out = np.full(64, 7 + 7j)
        with pytest.raises(ValueError) as info:
            native.spherical_yn(np.full(64, 1.0), bad, out=out)
        assert str(info.value) == str(one.value)
        assert np.all(out[:21] == native.spherical_yn(1.0, 5.0)) and np.all(out[21:] == 7 + 7j)
    finally:
        native.set_num_threads(None)
