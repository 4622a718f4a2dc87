"""incgamma and intkambe against mpmath; their element checks; the scalar
paths equal the ufunc elements."""
import mpmath
import numpy as np
import pytest

mpmath.mp.dps = 30


def test_incgamma_against_mpmath(native):
    cases = [(0.5, 2.0), (-3, -5 + 1j), (7, 3 - 4j), (-12.5, 0.7 + 0.2j), (40, 35.0), (-0.5, -6 + 0j), (-0.5, complex(-6, -0.0)),
             (128, 60 + 1j), (-127.5, 2 - 2j), (0, 1e-3 + 0j)]
    a = np.array([c[0] for c in cases], float)
    z = np.array([c[1] for c in cases], complex)
    ours = native.incgamma(a, z)
    for (l, zz), v in zip(cases, ours):
        ref = complex(mpmath.gammainc(l, mpmath.mpc(zz.real if isinstance(zz, complex) else zz,
                                                     zz.imag if isinstance(zz, complex) else 0)))
        if isinstance(zz, complex) and zz.imag == 0 and np.signbit(zz.imag) and zz.real < 0:
            ref = ref.conjugate()  # the lower side of the cut
        assert abs(v - ref) <= 1e-12 * abs(ref), (l, zz, v, ref)
        assert native.incgamma_scalar(l, zz) == v


def test_incgamma_on_both_sides_of_its_cut(native):
    # Gamma(a, z) keeps its cut on the negative real axis, the side taken from the sign of the zero: +0 the
    # principal value (arg z = pi), -0 the lower side, its conjugate. Degrees integer and half-integer of both
    # signs, through the start values, the recurrences, the power series and the continued fraction.
    a, x = (v.ravel() for v in np.meshgrid([0, 0.5, 1, 2, -1, -1.5, -3, 5.5, 20, -20.5, 60, -60],
                                           [0.05, 0.9, 3.0, 20.0, 150.0], indexing="ij"))
    above, below = native.incgamma(a, -x + 0j), native.incgamma(a, np.negative(x + 0j))
    for l, xx, up, down in zip(a, x, above, below):
        ref = complex(mpmath.gammainc(l, mpmath.mpc(-xx, 0)))
        assert abs(up - ref) <= 1e-13 * abs(ref) and abs(down - ref.conjugate()) <= 1e-13 * abs(ref), (l, xx)
        assert native.incgamma_scalar(l, complex(-xx, -0.0)) == down


def kambe_quad(n, z, eta):
    f = lambda t: t**n * mpmath.exp(-z**2 * t**2 / 2 + 1 / (2 * t**2))
    return complex(mpmath.quad(f, [eta, eta + 1, eta + 4, mpmath.inf]))


@pytest.mark.parametrize("n, z, eta", [(0, 1.0, 0.5), (2, 1.3, 0.8), (-4, 2.0 + 0.3j, 1.0), (3, 0.9, 0.7), (-1, 1.5, 0.6)])
def test_intkambe_against_quadrature(native, n, z, eta):
    ref = kambe_quad(n, z, eta)
    v = native.intkambe(n, z, eta)
    assert abs(v - ref) <= 1e-12 * abs(ref)
    assert native.intkambe_scalar(n, z, eta) == v


@pytest.mark.parametrize("call, text", [
    (lambda m: m.incgamma(0.25, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma(128.5, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma(np.nan, 1.0), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.incgamma_scalar(0.5, complex("inf")), "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda m: m.intkambe(261, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(2.5, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(np.nan, 1.0, 1.0), "special-function labels must be integers in [-260, 260]"),
    (lambda m: m.intkambe(2, 1.0, np.inf), "Kambe order must be in [-260, 260] and arguments finite"),
    (lambda m: m.intkambe_scalar(261, 1j, 1j), "Kambe order must be in [-260, 260] and arguments finite"),
])
def test_integral_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


def test_accepted_limits(native):
    for l in (128, -127.5, 0):
        assert np.isfinite(native.incgamma(l, 2.0))
    for n in (260, -260):
        native.intkambe(n, 1.0, 1.0)
    with pytest.raises(OverflowError):
        native.intkambe_scalar(2**31, 1j, 1j)


def test_intkambe_parallel_matches_serial(native):
    z = np.linspace(0.5, 3, 64) + 0.1j
    try:
        native.set_num_threads(1)
        serial = native.intkambe(3, z, 0.7)
        native.set_num_threads(4)
        parallel = native.intkambe(3, z, 0.7)
    finally:
        native.set_num_threads(None)
    assert np.array_equal(serial, parallel)


# Arguments where e^(-z), or the Kambe integrand's exponent, lies far beyond the double range (its binary
# exponent near or past 2^63). Each value must be 0 where it underflows, the overflow error where it
# overflows, and itself in between; mpmath says which (an expectation it contradicts fails the test).
OVERFLOW = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
ZERO, VALUE = 0.0, "value"
SMALLEST = mpmath.mpf(2) ** -1075  # below half the smallest subnormal a value rounds to 0
LARGEST = mpmath.mpf(np.finfo(float).max)


def kambe_bounds(n, z, eta):
    """L <= I_n(z, eta) <= U for real z and eta > 0 from int_a^b t^n e^(-c t^2) dt =
    c^(-s) (Gamma(s, c a^2) - Gamma(s, c b^2)) / 2, s = (n + 1) / 2, c = z^2 / 2: e^(1/(2 t^2)) lies between 1
    and e^(1/(2 eta^2)), and above e^(1/(2 b^2)) on [eta, b]."""
    z, eta = mpmath.mpf(z), mpmath.mpf(eta)
    s, c = mpmath.mpf(n + 1) / 2, z**2 / 2
    part = lambda b: c**-s * (mpmath.gammainc(s, c * eta**2) - mpmath.gammainc(s, c * b**2)) / 2
    whole = part(mpmath.inf)
    b = eta * (1 + mpmath.mpf(10) ** -3)
    return max(whole, mpmath.exp(1 / (2 * b**2)) * part(b)), mpmath.exp(1 / (2 * eta**2)) * whole


def kambe_even(n, z, eta):
    """I_n(z, eta) for even n, real z > 0 and eta > 0: I_0 and I_-2 through erfc,
    I_0 = sqrt(pi/8) (e^(-iz) erfc(u-/sqrt 2) + e^(iz) erfc(u+/sqrt 2)) / z and
    I_-2 = i sqrt(pi/8) (e^(iz) erfc(u+/sqrt 2) - e^(-iz) erfc(u-/sqrt 2)), u-+ = z eta -+ i/eta, then
    z^2 I_(q+2) = (q+1) I_q - I_(q-2) + eta^(q+1) e^(1/(2 eta^2) - z^2 eta^2/2) up or down (at 60 digits the
    recurrence's cancellation costs nothing)."""
    with mpmath.workdps(60):
        z, eta = mpmath.mpf(z), mpmath.mpf(eta)
        e = mpmath.exp(1 / (2 * eta**2) - z**2 * eta**2 / 2)
        em = mpmath.exp(-1j * z) * mpmath.erfc((z * eta - 1j / eta) / mpmath.sqrt(2))
        ep = mpmath.exp(1j * z) * mpmath.erfc((z * eta + 1j / eta) / mpmath.sqrt(2))
        table = {-2: 1j * mpmath.sqrt(mpmath.pi / 8) * (ep - em), 0: mpmath.sqrt(mpmath.pi / 8) * (em + ep) / z}
        for q in range(0, n + 1, 2):
            table[q + 2] = ((q + 1) * table[q] - table[q - 2] + eta ** (q + 1) * e) / z**2
        for q in range(-2, n - 1, -2):
            table[q - 2] = (q + 1) * table[q] - z**2 * table[q + 2] + eta ** (q + 1) * e
        # The inputs' own rounding moves the value by about kappa ulp.
        kappa = (abs(eta ** (n + 1) * e) + abs(z**2 * table[n + 2])) / abs(table[n])
        return table[n], float(kappa)


EXTREME_CALLS = [
    # incgamma(l, z): e^(-z) beyond the range on either side.
    ("incgamma", (2, -1e19), OVERFLOW), ("incgamma", (2, -1e17), OVERFLOW), ("incgamma", (2, -9.2e18), OVERFLOW),
    ("incgamma", (2, -1e300), OVERFLOW), ("incgamma", (2, complex(-1e19, 1)), OVERFLOW),
    ("incgamma", (-0.5, -1e19), OVERFLOW), ("incgamma", (0, -1e19), OVERFLOW), ("incgamma", (128, -5e18), OVERFLOW),
    ("incgamma", (0.5, 5e18), ZERO), ("incgamma", (0.5, 1e18), ZERO), ("incgamma", (0.5, 1e19), ZERO),
    ("incgamma", (2, 1e19), ZERO), ("incgamma", (-3, 1e19), ZERO), ("incgamma", (0, 1e19), ZERO),
    ("incgamma", (2, 1e300), ZERO), ("incgamma", (2, complex(1e17, 1e17)), ZERO), ("incgamma", (128, 5e18), ZERO),
    ("incgamma", (-127.5, 4.6e18), ZERO), ("incgamma", (-128, 1e300), ZERO),
    ("incgamma", (2, 1e19j), VALUE), ("incgamma", (2, -700), VALUE), ("incgamma", (2, 700), VALUE),
    ("incgamma", (0.5, 740), VALUE),
    # intkambe(n, z, eta): the exponent -z^2 eta^2/2 + 1/(2 eta^2) at the lower end.
    ("intkambe", (2, 1e17, 0.5), ZERO), ("intkambe", (2, 1e16, 0.5), ZERO), ("intkambe", (2, 1e19, 0.5), ZERO),
    ("intkambe", (-3, 1e17, 0.5), ZERO), ("intkambe", (0, 1e150, 0.5), ZERO), ("intkambe", (3, 1e17, 1e-3), ZERO),
    ("intkambe", (260, 1e17, 0.5), ZERO), ("intkambe", (-260, 1e17, 0.5), ZERO),
    ("intkambe", (2, 1e9, 1e-9), OVERFLOW), ("intkambe", (-3, 1e5, 3e-3), OVERFLOW),
    ("intkambe", (0, 1e3, 1e-2), OVERFLOW),
    # z^2 eta^2 beyond the range, the split below and above 1.
    ("intkambe", (-3, 1e250, 1e-100), ZERO), ("intkambe", (8, 1e300, 1e-100), ZERO),
    ("intkambe", (-7, 1e154, 2.0), ZERO), ("intkambe", (3, 1.7e308, 1e5), ZERO),
    ("intkambe", (2, 1e155, 1e-78), OVERFLOW), ("intkambe", (2, 1e155, 1e-77), ZERO),
    # Both halves of the exponent near 5e7 and cancelling: a value in range.
    ("intkambe", (-4, 1e8, 1e-4), VALUE), ("intkambe", (0, 1e8, 1e-4), VALUE), ("intkambe", (2, 1e8, 1e-4), VALUE),
    ("intkambe", (-2, 1e4, 0.01), VALUE), ("intkambe", (2, 75.0, 0.5), VALUE),
]


@pytest.mark.parametrize("name, args, expected", EXTREME_CALLS, ids=[f"{n}{a}" for n, a, _ in EXTREME_CALLS])
def test_extreme_arguments(native, name, args, expected):
    kappa = 0.0
    if name == "incgamma":
        l, z = args
        ref = mpmath.gammainc(l, mpmath.mpc(z))
        low = high = abs(ref)
    elif expected == VALUE:
        ref, kappa = kambe_even(*args)
        low = high = abs(ref)
    else:
        low, high = kambe_bounds(*args)
    # What mpmath says the call must give.
    assert expected == (OVERFLOW if low > LARGEST else ZERO if high < SMALLEST else VALUE), (low, high)
    f, scalar = getattr(native, name), getattr(native, name + "_scalar")
    if expected == OVERFLOW:
        for call in (f, scalar):
            with pytest.raises(ValueError) as info:
                call(*args)
            assert str(info.value) == OVERFLOW
        return
    v = f(*args)
    assert scalar(*args) == v
    if expected == ZERO:
        assert v == 0
    else:
        # Subnormal references carry fewer digits: two of their units beside the relative error.
        assert abs(v - complex(ref)) <= 1e-13 * (1 + kappa / 400) * abs(ref) + 1e-323, (v, complex(ref), kappa)


def kambe_peak_quad(n, z, eta):
    """I_n(z, eta) for real z > 0 and eta > 0 by quadrature at 40 digits, the breakpoints crowding
    towards the lower end, where the integrand of the crossing z ~ 1/eta^2 is concentrated."""
    with mpmath.workdps(40):
        z, eta = mpmath.mpf(z), mpmath.mpf(eta)
        f = lambda t: t**n * mpmath.exp((1 / t**2 - z**2 * t**2) / 2)
        points = [eta * (1 + mpmath.mpf(10) ** -j) for j in range(8, 0, -1)]
        return mpmath.quad(f, [eta] + points + [2 * eta, 4 * eta, mpmath.inf])


def kambe_odd(n, z, eta):
    """I_n by quadrature with the condition number of kambe_even."""
    with mpmath.workdps(40):
        v = kambe_peak_quad(n, z, eta)
        e = mpmath.mpf(eta) ** (n + 1) * mpmath.exp((1 / mpmath.mpf(eta) ** 2 - mpmath.mpf(z) ** 2 * eta**2) / 2)
        return v, float((abs(e) + z**2 * abs(kambe_peak_quad(n + 2, z, eta))) / abs(v))


KAMBE_ORDERS = [-260, -7, -4, -3, -2, -1, 0, 1, 2, 3, 8, 260]
# Through 1.34e154 = 2^512, where z^2 leaves the range, and the z where w = z^2 eta^2 / 2 does; with
# eta = 1e-3, z = 1e6 is the crossing of both halves of the exponent, where the values are in range.
KAMBE_ROW_Z = sorted({*np.logspace(3, 300, 28), 1e6, 1.3e154, 1.35e154, 2.0**512, 1e155, 1.7e308})


@pytest.mark.parametrize("eta", [0.5, 2.0, 1e-3])
def test_intkambe_along_z(native, eta):
    # 0 wherever mpmath says the value underflows, the overflow error only where it overflows, and the
    # value in between; the scalar and recorded paths alike, and the derivatives of an underflowed value
    # finite. (Beyond z = 2^512 the orders other than 0 and -2 raised the overflow error.)
    seen = set()
    for z in KAMBE_ROW_Z:
        for n in KAMBE_ORDERS:
            low, high = kambe_bounds(n, z, eta)
            kappa, ref = 0.0, None
            if high >= SMALLEST and low <= LARGEST:
                ref, kappa = kambe_even(n, z, eta) if n % 2 == 0 else kambe_odd(n, z, eta)
                low = high = abs(ref)
            expected = OVERFLOW if low > LARGEST else ZERO if high < SMALLEST else VALUE
            seen.add(expected)
            if expected == OVERFLOW:
                for call in (native.intkambe, native.intkambe_scalar, native.intkambe_record_scalar):
                    with pytest.raises(ValueError) as info:
                        call(n, z, eta)
                    assert str(info.value) == OVERFLOW, (n, z)
                continue
            v = native.intkambe(n, z, eta)
            got, ctx = native.intkambe_record_scalar(n, z, eta)
            assert native.intkambe_scalar(n, z, eta) == v == got, (n, z)
            if expected == ZERO:
                assert v == 0, (n, z, v)
                assert np.isfinite(ctx.pushforward(1.0, 1.0)) and np.all(np.isfinite(ctx.pullback(1.0))), (n, z)
            else:
                assert abs(v - complex(ref)) <= 1e-13 * (1 + kappa / 400) * abs(ref) + 1e-323, (n, z, v, ref)
    assert seen == ({ZERO, OVERFLOW, VALUE} if eta == 1e-3 else {ZERO})


@pytest.mark.parametrize("phase", [0.0, 1.0, 1.5])
def test_incgamma_along_z(native, phase):
    # Gamma(a, z) ~ z^(a-1) e^(-z): 0 wherever mpmath says it underflows, never the overflow error there.
    orders = [-128, -127.5, -20, -3, -0.5, 0, 0.5, 2, 20, 127.5, 128]
    for z in np.logspace(3, 300, 40) * np.exp(1j * phase):
        for a in orders:
            ref = mpmath.gammainc(a, mpmath.mpc(z.real, z.imag))
            if abs(ref) > LARGEST:
                with pytest.raises(ValueError) as info:
                    native.incgamma(a, z)
                assert str(info.value) == OVERFLOW
                continue
            v = native.incgamma(a, z)
            assert native.incgamma_scalar(a, z) == v
            if abs(ref) < SMALLEST:
                assert v == 0, (a, z, v)
            else:
                assert abs(v - complex(ref)) <= 1e-12 * abs(ref) + 1e-323, (a, z, v, complex(ref))
