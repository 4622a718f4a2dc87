"""Chirality densities and oriented helicity forms of plane modes against the
interval mean of their defining field expression (adaptive quadrature of
2 h |a e_up exp(i kz z) + b e_down exp(-i kz z)|^2 with independently built
helicity vectors), the closed-form examples, and each other on the z axis."""
import numpy as np
import pytest
from scipy.integrate import quad

import derivcheck as dc

STATE = "invalid native derivative state"
DENSITY = "chirality requires matching finite wavenumbers, nonzero full k and finite interval"
ORIENTED = "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"


def helicity_vector(k, pol):
    """-(e_theta + i (2 pol - 1) e_phi) / sqrt(2) of a complex wave vector,
    with algebraic norms and the azimuth 0 on the z axis."""
    kx, ky, kz = (complex(c) for c in k)
    if kx == 0 and ky == 0:
        c, s = 1.0, 0.0
        kt = 0.0
    else:
        kt = np.sqrt(kx * kx + ky * ky)
        c, s = kx / kt, ky / kt
    kk = np.sqrt(kx * kx + ky * ky + kz * kz)
    ct, st = kz / kk, kt / kk
    e_theta = np.array([ct * c, ct * s, -st])
    e_phi = np.array([-s, c, 0.0])
    return -(e_theta + 1j * (2 * pol - 1) * e_phi) / np.sqrt(2)


def wave_vector(t, kz, axis):
    k = np.zeros(3, complex)
    k[axis], k[(axis + 1) % 3], k[(axis + 2) % 3] = kz, t[0], t[1]
    return k


def quadrature_mean(t, kz, pol, axis, interval, a, b):
    """The interval mean of the defining expression by adaptive quadrature
    (the value at z0 for an empty interval)."""
    k = wave_vector(t, kz, axis)
    mirror = k.copy()
    mirror[axis] = -kz
    up, down = helicity_vector(k, pol), helicity_vector(mirror, pol)
    h = 2 * pol - 1

    def density(z):
        e = a * up * np.exp(1j * kz * z) + b * down * np.exp(-1j * kz * z)
        return 2 * h * np.sum(np.abs(e) ** 2)

    z0, z1 = interval
    if z0 == z1:
        return density(z0)
    v, _ = quad(density, min(z0, z1), max(z0, z1), epsabs=1e-14, epsrel=1e-13, limit=200)
    return v / abs(z1 - z0)


def check_derivatives(f, xs, ctx, rng):
    """Pushforward against four-point differences (h = 3e-4, relative error
    about 1e-13 here; the forms are not holomorphic, so no contour estimate)
    and the adjoint identity."""
    dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", h=3e-4, rtol=1e-11)


def form_value(c, a, b):
    return (c[0] * abs(a) ** 2 + c[1] * abs(b) ** 2 + (c[2] * np.conj(b) * a).real).real


MODES = [  # transverse, kz, interval
    ((0.6, 0.3), 0.5 + 0.1j, (0.0, 1.0)),
    ((0.2, -0.4), 1.1 + 0.02j, (-0.7, 2.5)),
    ((1.5, 0.0), 1.118033988749895j, (0.3, 0.3)),
    ((0.9, 0.8), 0.3 + 0.4j, (1.0, -0.5)),
    ((0.0, 0.5), 0.7, (0.0, 0.01)),
]


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("pol", [0, 1])
def test_forms_equal_quadrature_of_the_field(native, axis, pol):
    rng = np.random.default_rng(10 * axis + pol)
    for t, kz, interval in MODES:
        c, _ = native.oriented_chirality(np.array([t]), np.array([kz], complex), [pol], axis, interval)
        for a, b in rng.standard_normal((3, 2)) + 1j * rng.standard_normal((3, 2)):
            ref = quadrature_mean(t, kz, pol, axis, interval, a, b)
            assert abs(form_value(c[:, 0], a, b) - ref) <= 1e-10 * max(1.0, abs(ref))


def test_density_equals_quadrature_and_forms_on_z(native):
    rng = np.random.default_rng(7)
    ts = np.array([m[0] for m in MODES])
    kzs = np.array([m[1] for m in MODES], complex)
    ks = np.sqrt(ts[:, 0] ** 2 + ts[:, 1] ** 2 + kzs ** 2)
    for t, kz, k, interval in zip(ts, kzs, ks, [m[2] for m in MODES]):
        d, _ = native.chirality_density(np.array([k]), np.array([kz]), interval)
        o, _ = native.oriented_chirality(np.array([t]), np.array([kz]), [1], 2, interval)
        np.testing.assert_allclose(d, o, rtol=1e-13, atol=1e-14)
        for a, b in rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)):
            ref = quadrature_mean(t, kz, 1, 2, interval, a, b)
            assert abs(form_value(d[:, 0], a, b) - ref) <= 1e-10 * max(1.0, abs(ref))


@pytest.mark.parametrize("k, kz, interval, expected", [
    (1, 0.6, (0, 0), (2, 2, 2.56)),
    (1, 0.3j, (0, 0), (2.18, 2.18, 4)),
    (1 + 0.5j, 0, (0, 3), (1.6, 1.6, 3.2)),
    (1, 0.5 + 0.5j, (2, 2), (0.33834, 18.47264, -1.24844 + 2.72789j)),
])
def test_density_examples(native, k, kz, interval, expected):
    c, _ = native.chirality_density(np.array([k], complex), np.array([kz], complex), interval)
    assert c.shape == (3, 1) and c.flags.f_contiguous
    np.testing.assert_allclose(c[:, 0], expected, rtol=0, atol=6e-6)
    swapped, _ = native.chirality_density(np.array([k], complex), np.array([kz], complex), interval[::-1])
    np.testing.assert_allclose(swapped, c, rtol=1e-15)


@pytest.mark.parametrize("t, kz, pol, axis, interval, expected", [
    ((0.6, 0), 0.8, 1, 2, (0, 0), (2, 2, 1.44)),
    ((0.6, 0), 0.8, 0, 2, (0, 0), (-2, -2, -1.44)),
    ((0, 0), 0.8, 1, 0, (0, 5), (2, 2, 0)),
    ((0, 0), 0.8 + 0.1j, 0, 1, (0, 1), (-1.8127, -2.2140, 0)),
    ((1.5, 0), 1.118033988749895j, 1, 0, (0, 0), (4.5, 4.5, 4)),
    ((1.5, 0), 1.118033988749895j, 1, 1, (0, 0), (4.5, 4.5, -4)),
    ((0, 0.5), 0, 1, 0, (0, 1), (2, 2, 4)),
])
def test_oriented_examples(native, t, kz, pol, axis, interval, expected):
    c, _ = native.oriented_chirality(np.array([t], float), np.array([kz], complex), [pol], axis, interval)
    np.testing.assert_allclose(c[:, 0], expected, rtol=5e-5, atol=1e-15)
    if t == (0, 0):
        assert c[2, 0] == 0


def test_oriented_axis_and_helicity_relations(native):
    t, kz = np.array([[0.6, 0.3]]), np.array([0.5 + 0.1j])
    c1, _ = native.oriented_chirality(t, kz, [1], 2, (0, 1))
    c0, _ = native.oriented_chirality(t, kz, [0], 2, (0, 1))
    np.testing.assert_allclose(c0, -c1, rtol=1e-15)
    a1, _ = native.oriented_chirality(t, kz, [1], 0, (0, 1))
    a0, _ = native.oriented_chirality(t, kz, [0], 0, (0, 1))
    np.testing.assert_allclose([a1[0, 0].real, a0[0, 0].real], [1.70565, -1.96195], rtol=5e-6)


def test_parallel_path_matches_serial_and_reports_lowest_mode(native):
    rng = np.random.default_rng(8)
    n = 1024
    t = rng.uniform(-1, 1, (n, 2))
    kz = rng.uniform(0.1, 1, n) + 1j * rng.uniform(0, 0.2, n)
    pols = rng.integers(0, 2, n).tolist()
    ks = np.sqrt(t[:, 0] ** 2 + t[:, 1] ** 2 + kz ** 2)
    w = dc.random_array(rng, (3, n))
    _, octx = native.oriented_chirality(t, kz, pols, 1, (0.2, 1.4))
    _, dctx = native.chirality_density(ks, kz, (0.2, 1.4))
    try:
        native.set_num_threads(1)
        serial = [octx.pullback(w), dctx.pullback(w)]
        native.set_num_threads(4)
        big, _ = native.oriented_chirality(t, kz, pols, 1, (0.2, 1.4))
        dens, _ = native.chirality_density(ks, kz, (0.2, 1.4))
        # The interval cotangents are summed in mode order on either path.
        for a, b in zip(serial, [octx.pullback(w), dctx.pullback(w)]):
            for x, y in zip(a, b):
                np.testing.assert_array_equal(x, y)
        # Mode 700 has no wave vector, mode 900 overflows: the lower one is reported.
        t2, kz2 = t.copy(), kz.copy()
        t2[700], kz2[700] = 0, 0
        kz2[900] = 0.5 + 400j
        with pytest.raises(ValueError, match="wavevector must be nonzero"):
            native.oriented_chirality(t2, kz2, pols, 1, (0, 1))
        t2[700] = 0.5
        with pytest.raises(ValueError, match="chirality density overflow"):
            native.oriented_chirality(t2, kz2, pols, 1, (0, 1))
    finally:
        native.set_num_threads(None)
    small, _ = native.oriented_chirality(t[:1023], kz[:1023], pols[:1023], 1, (0.2, 1.4))
    np.testing.assert_array_equal(big[:, :1023], small)
    np.testing.assert_array_equal(dens[:, :1023], native.chirality_density(ks[:1023], kz[:1023], (0.2, 1.4))[0])


@pytest.mark.parametrize("ks, normal, interval, error, text", [
    (np.zeros(0, complex), np.zeros(0, complex), (0, 1), ValueError, DENSITY),
    (np.ones(3, complex), np.ones(4, complex), (0, 1), ValueError, DENSITY),
    (np.array([1, 0], complex), np.ones(2, complex), (0, 1), ValueError, DENSITY),
    (np.ones(1, complex), np.ones(1, complex), (0, np.inf), ValueError, DENSITY),
    (np.ones(1, complex), np.array([0.5 + 0.5j]), (0, 2000), ValueError, "chirality density overflow"),
    ([1 + 0j], np.ones(1, complex), (0, 1), TypeError, None),
    (np.ones(1), np.ones(1, complex), (0, 1), TypeError, None),
    (np.ones(1, complex), np.ones(1, complex), (0, 1, 2), ValueError, r"expected a sequence of length 2 \(got 3\)"),
])
def test_density_errors(native, ks, normal, interval, error, text):
    with pytest.raises(error, match=text):
        native.chirality_density(ks, normal, interval)


@pytest.mark.parametrize("t, normal, pols, axis, error, text", [
    (np.zeros((0, 2)), np.zeros(0, complex), [], 2, ValueError, ORIENTED),
    (np.ones((2, 2)), np.ones(1, complex), [0, 1], 2, ValueError, ORIENTED),
    (np.ones((2, 2)), np.ones(2, complex), [0, 2], 2, ValueError, ORIENTED),
    (np.ones((2, 2)), np.ones(2, complex), [0, 1], 3, ValueError, ORIENTED),
    (np.array([[1, np.inf]]), np.ones(1, complex), [1], 2, ValueError, ORIENTED),
    (np.zeros((1, 2)), np.zeros(1, complex), [1], 2, ValueError, "wavevector must be nonzero"),
    (np.array([[1.0, 0]]), np.array([1j]), [1], 2, ValueError, "wavevector must have nonzero algebraic norm"),
    (np.ones((1, 3)), np.ones(1, complex), [1], 2, ValueError, r"transverse must have shape \(N, 2\)"),
    ([[1.0, 0.0]], np.ones(1, complex), [1], 2, TypeError, None),
    (np.ones(1), np.ones(1, complex), [1], 2, TypeError, None),
    (np.ones((2, 2)), np.ones(2, complex), [0, 256], 2, OverflowError, "out of range integral type conversion"),
    (np.ones((2, 2)), np.ones(2, complex), "01", 2, TypeError, "Can't extract `str` to `Vec`"),
])
def test_oriented_errors(native, t, normal, pols, axis, error, text):
    with pytest.raises(error, match=text):
        native.oriented_chirality(t, normal, pols, axis, (0, 1))


def test_polarization_lists(native):
    t, kz = np.array([[0.3, 0.1], [0.2, 0.5]]), np.array([0.9, 0.7 + 0.1j])
    ref, _ = native.oriented_chirality(t, kz, [0, 1], 1, (0, 1))
    for pols in (bytes([0, 1]), (0, 1), bytearray([0, 1])):
        np.testing.assert_array_equal(native.oriented_chirality(t, kz, pols, 1, (0, 1))[0], ref)


def test_density_derivatives(native):
    rng = np.random.default_rng(11)
    ks = np.array([1.0, 1.3 + 0.2j, 0.8 - 0.1j])
    normal = np.array([0.6 + 0.05j, 0.9 - 0.3j, 0.0])
    interval = np.array([0.3, 1.1])
    _, ctx = native.chirality_density(ks, normal, interval)

    def f(xs):
        return native.chirality_density(xs[0], xs[1], tuple(xs[2]))[0]

    check_derivatives(f, [ks, normal, interval], ctx, rng)
    # An empty interval keeps its derivatives: point values in z0.
    _, point = native.chirality_density(ks, normal, (0.4, 0.4))
    check_derivatives(f, [ks, normal, np.array([0.4, 0.4])], point, rng)
    one_mode = native.chirality_density(ks[:1], normal[:1], (0, 1))[1]
    assert one_mode.pushforward(1j, 0, [0, 0]).shape == (3, 1)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[3\]"):
        ctx.pushforward(1j, np.zeros(3), [0, 0])
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[2\]"):
        ctx.pushforward(np.zeros(3), np.zeros(3), [0, 0, 0])
    with pytest.raises(ValueError, match="tangent of a real input must be real"):
        ctx.pushforward(np.zeros(3), np.zeros(3), [1j, 0])
    with pytest.raises(ValueError, match=r"cotangent must be finite with shape \(3, 3\)"):
        ctx.pullback(np.ones((3, 4)))
    pulled = ctx.pullback(np.ones((3, 3)))
    assert [(a.shape, a.dtype) for a in pulled] == [((3,), complex), ((3,), complex), ((2,), float)]


def test_oriented_derivatives(native):
    rng = np.random.default_rng(12)
    t = np.array([[0.6, 0.3], [0.2, -0.4], [0.9, 0.8], [0.0, 0.0]])
    normal = np.array([0.5 + 0.1j, 1.1 + 0.02j, 0.3 + 0.4j, 0.8 + 0.1j])
    pols = [1, 0, 1, 0]
    for axis in (0, 1, 2):
        _, ctx = native.oriented_chirality(t, normal, pols, axis, (0.2, 1.3))

        def f(xs):
            return native.oriented_chirality(xs[0], xs[1], pols, axis, tuple(xs[2]))[0]

        check_derivatives(f, [t, normal, np.array([0.2, 1.3])], ctx, rng)
        # Normal incidence: the transverse gradient vanishes.
        gt, _, _ = ctx.pullback(dc.random_array(rng, (3, 4)))
        np.testing.assert_array_equal(gt[3], 0)
        assert gt.shape == (4, 2) and gt.dtype == float and gt.flags.c_contiguous
    # On the laboratory z axis outside normal incidence the direction derivative is undefined.
    _, ctx = native.oriented_chirality(np.array([[0.0, 0.5]]), np.zeros(1, complex), [1], 0, (0, 1))
    with pytest.raises(ValueError, match=AXIS):
        ctx.pullback(np.ones((3, 1)))
    for dt, dkz in [([[0.1, 0.0]], 0), ([[0, 0]], 0.1)]:
        with pytest.raises(ValueError, match=AXIS):
            ctx.pushforward(dt, dkz, [0, 0])
    np.testing.assert_array_equal(ctx.pushforward([[0, 0.2]], 0, [0, 0]), 0)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[1, 2\]"):
        ctx.pushforward([0.1, 0.2], 0, [0, 0])


def test_density_state(native):
    _, ctx = native.chirality_density(np.array([1.0, 1.2 + 0.1j]), np.array([0.5, 0.3j]), (0, 1))
    spec = native.ChiralityDensityContext._state_spec
    assert (spec(1), spec(5), spec(2 ** 59 - 1)) == (56, 184, 2 ** 64 - 8)
    for bad in (0, 2 ** 59):
        with pytest.raises(ValueError, match=STATE):
            spec(bad)
    state = ctx._state()
    assert state.size == spec(2)
    again = native.ChiralityDensityContext._from_state(state)
    np.testing.assert_array_equal(again._state(), state)
    w = np.arange(6).reshape(3, 2) + 1j
    for a, b in zip(again.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    nan = state.copy()
    nan[8:16] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    zero_count = state.copy()
    zero_count[:8] = 0
    for bad in (state[:-1], np.append(state, np.uint8(0)), nan, zero_count, state[:7]):
        with pytest.raises(ValueError, match=STATE):
            native.ChiralityDensityContext._from_state(bad)
    # A stored zero wavenumber is accepted; its derivatives then overflow.
    zero_k = state.copy()
    zero_k[8:24] = 0
    restored = native.ChiralityDensityContext._from_state(zero_k)
    with pytest.raises(ValueError, match="chirality density overflow"):
        restored.pushforward(np.ones(2), np.ones(2), [0, 0])
    with pytest.raises(ValueError, match="chirality derivative overflow"):
        restored.pullback(np.ones((3, 2)))


def test_oriented_state(native):
    _, ctx = native.oriented_chirality(np.array([[0.6, 0.3], [0.0, 0.0], [0.1, 0.2], [1, 1]]),
                                       np.array([0.5 + 0.1j, 0.8, 0.4, 0.2j]), [1, 0, 0, 1], 1, (0.5, -0.2))
    spec = native.OrientedChiralityContext._state_spec
    assert (spec(1), spec(4)) == (65, 164)
    with pytest.raises(ValueError, match=STATE):
        spec(0)
    state = ctx._state()
    assert state.size == spec(4)
    again = native.OrientedChiralityContext._from_state(state)
    np.testing.assert_array_equal(again._state(), state)
    w = np.arange(12).reshape(3, 4) - 2j
    for a, b in zip(again.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    axis3 = state.copy()
    axis3[8] = 3
    pol2 = state.copy()
    pol2[16 + 64 + 64] = 2
    inf = state.copy()
    inf[16:24] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    for bad in (state[:-1], np.append(state, np.uint8(0)), axis3, pol2, inf, state[:15]):
        with pytest.raises(ValueError, match=STATE):
            native.OrientedChiralityContext._from_state(bad)
