"""Cylinder-array channels near the axial cutoff (kz -> k, so krho -> 0 while
the diffraction orders keep kx^2 >> krho^2) and near a diffraction threshold
(kx -> +-krho, so ky -> 0): the channel values and their derivatives against
mpmath at 50 digits, evaluated from the same double inputs, and the adjoint
identity of the context there."""
import mpmath as mp
import numpy as np
import pytest

import derivcheck as dc

PERIOD = 1.9
KX = [0.1 - 2 * np.pi / PERIOD, 0.1 + 2 * np.pi / PERIOD]  # orders -1 and +1 of kpar 0.1
KX5 = [0.1 - 10 * np.pi / PERIOD, 0.1 + 10 * np.pi / PERIOD]  # orders -5 and +5
ORDERS = [-35, -3, -2, -1, 0, 1, 2, 3, 35]
DORDERS = [-3, -2, -1, 0, 1, 2, 3]
POS = [0.07, -0.11, 0.05]
# (k, kz): kz = k (1 - 10^-n), lossless and lossy, and one ulp of k from the cutoff.
CUTOFF = [(k, k.real * (1 - 10.0**-n)) for k in (0.9, 0.9 + 1e-10j) for n in range(4, 16)] + [
    (0.9000000000000001, 0.9)]


def upper(z):
    return -z if z.imag < 0 or (z.imag == 0 and z.real < 0) else z


def entries(k, kz, kx, period, r, orders):
    """c0 up, c0 down, c1 up, c1 down of each order at r (shape (4, orders)),
    in the working precision, from the definitions: krho = sqrt(k^2 - kz^2)
    (Im >= 0), ky' the upper root of k^2 - kz^2 - kx^2, A = (ky + i kx) /
    krho, B = (ky - i kx) / krho, c0 = A^m E, c1 = 2 B^m / (period ky' E)."""
    u = mp.sqrt(mp.mpc(k * k - kz * kz))
    krho = -u if u.imag < 0 else u
    kyp = upper(mp.sqrt(mp.mpc(k * k - kz * kz - kx * kx)))
    rows = [[], [], [], []]
    for b, ky in enumerate((kyp, -kyp)):
        e = mp.exp(1j * (kx * r[0] + ky * r[1] + kz * r[2]))
        a, bb = (ky + 1j * kx) / krho, (ky - 1j * kx) / krho
        for m in orders:
            rows[b].append(a**m * e)
            rows[2 + b].append(2 * bb**m / (period * kyp * e))
    return rows


def reference(k, kz, kx, period=PERIOD, r=POS, orders=ORDERS):
    with mp.workdps(50):
        args = [mp.mpmathify(complex(k)), mp.mpf(kz), mp.mpf(kx), mp.mpf(period), [mp.mpf(x) for x in r]]
        return np.array([[complex(z) for z in row] for row in entries(*args, orders)])


def channels(native, k, kz, kx, period=PERIOD, r=POS, orders=ORDERS, fixed_q=False):
    modes = [(0, kz, m, 0) for m in orders]
    v, ctx = native.cylindrical_channels(modes, [r], [k, k], [[kz, kx]], [0], period, True, fixed_q)
    return v[:, :, :, 0].reshape(4, len(orders)), ctx


def propagating(k, kz):
    return 0.5 * abs(np.sqrt(complex(k * k - kz * kz)))


@pytest.mark.parametrize("k,kz", CUTOFF)
def test_values_against_mpmath(native, k, kz):
    """Every entry to 1e-12 of itself, in evanescent orders of both signs
    of kx and in a propagating one; so the ratio of orders 1 and 0,
    i krho / (kx + i ky), too."""
    for kx, orders in [(x, ORDERS) for x in KX + [propagating(k, kz)]] + [(x, DORDERS) for x in KX5]:
        got, _ = channels(native, k, kz, kx, orders=orders)
        want = reference(k, kz, kx, orders=orders)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
        one, zero = orders.index(1), orders.index(0)
        np.testing.assert_allclose(got[:2, one] / got[:2, zero], want[:2, one] / want[:2, zero], rtol=1e-12, atol=0)


def test_refused_only_beyond_the_double_range(native):
    """One ulp of k from the cutoff, |A| ~ 4.5e8: order 35 (A^35 ~ 1e303) is
    returned, order 40 has a value beyond the double range and is refused."""
    k, kz, kx = 0.9000000000000001, 0.9, KX[0]
    got, _ = channels(native, k, kz, kx, orders=[-1, 35])
    np.testing.assert_allclose(got, reference(k, kz, kx, orders=[-1, 35]), rtol=1e-12, atol=0)
    assert 1e302 < np.abs(got).max() < 1e304
    for m in (40, -40):
        with pytest.raises(ValueError, match="non-finite cylindrical plane-wave channel"):
            channels(native, k, kz, kx, orders=[m])


def mp_derivatives(k, kz, kx, period, r, orders=DORDERS):
    """d/dk, d/dkx, d/dperiod and d/dx, d/dy, d/dz of the entries: central
    differences of step 1e-30 at 60 digits (truncation (1e-30 / krho^2)^2)."""
    with mp.workdps(60):
        x0 = [mp.mpmathify(complex(k)), mp.mpf(kx), mp.mpf(period)] + [mp.mpf(v) for v in r]
        h = mp.mpf("1e-30")
        out = []
        for i in range(6):
            def at(s):
                x = list(x0)
                x[i] += s
                return entries(x[0], mp.mpf(kz), x[1], x[2], x[3:], orders)
            hi, lo = at(h), at(-h)
            out.append(np.array([[complex((a - b) / (2 * h)) for a, b in zip(p, q)] for p, q in zip(hi, lo)]))
        return out


@pytest.mark.parametrize("k,kz", [CUTOFF[i] for i in (0, 4, 8, 11, 12, 16, 20, 23, 24)])
def test_derivatives_near_the_cutoff(native, k, kz):
    """The pushforward in each input against mpmath (1e-10 of each entry),
    central differences in the directions that stay well conditioned next
    to the cutoff (positions, kx, period: the k derivative grows as
    1 / krho^2), and the adjoint identity with every input."""
    rng = np.random.default_rng(5)
    for kx in KX + [propagating(k, kz)]:
        _, ctx = channels(native, k, kz, kx, orders=DORDERS)
        want = mp_derivatives(k, kz, kx, PERIOD, POS)
        zero_pos, zero_q = np.zeros((1, 3)), np.zeros((1, 2))
        units = [(zero_pos, [1, 0], zero_q, 0.0), (zero_pos, [0, 0], np.array([[0.0, 1.0]]), 0.0),
                 (zero_pos, [0, 0], zero_q, 1.0)] + [(np.eye(3)[None, i], [0, 0], zero_q, 0.0) for i in range(3)]
        for (dx, dk, dq, dp), ref in zip(units, want):
            got = ctx.pushforward(dx, np.array(dk, complex), dq, dp)[:, :, :, 0].reshape(4, len(DORDERS))
            np.testing.assert_allclose(got, ref, rtol=1e-10, atol=0)
        ts = [rng.standard_normal((1, 3)), rng.standard_normal(2) + 1j * rng.standard_normal(2),
              rng.standard_normal((1, 2)) * [0, 1], float(rng.standard_normal())]
        jt = ctx.pushforward(*ts)
        w = dc.random_array(rng, jt.shape)
        g = ctx.pullback(w)
        dc.assert_adjoint(w, jt, ts[:3] + [np.array(ts[3])], g[:3] + (np.array(g[3]),), rtol=1e-12)
        if abs(kx) < 1:
            continue  # the propagating order is within 1e-6 of its threshold: no differences in kx

        def f(x):
            return channels(native, k, kz, float(x[1][0, 1]), PERIOD, x[0][0], DORDERS)[0]

        def push(dx, dq):
            return ctx.pushforward(dx, np.zeros(2, complex), dq * [0, 1], 0.0)[:, :, :, 0].reshape(4, -1)

        def pull(w):
            g = ctx.pullback(w.reshape(2, 2, len(DORDERS), 1))
            return g[0], g[2] * [0, 1]

        dc.check_record(f, [np.array([POS]), np.array([[kz, kx]])], push, pull, rng, rtol=1e-7, adjoint_rtol=1e-12)


# (k, kz, kx): kx = +-krho (1 -+ 10^-n) in a lossless and a lossy host, at normal (kz = 0) and conical
# incidence, on both sides of the threshold.
THRESHOLD = [(k, kz, float(sign * abs(np.sqrt(complex(k * k - kz * kz))) * (1 + side * 10.0**-n)))
             for k in (2 * np.pi, 2 * np.pi + 1e-9j) for kz in (0.0, 0.6 * 2 * np.pi) for n in (2, 5, 8, 11, 14)
             for side in (-1, 1) for sign in (1, -1) if (n + (side > 0) + (sign > 0)) % 2 == 0]


@pytest.mark.parametrize("k,kz,kx", THRESHOLD)
def test_diffraction_threshold_against_mpmath(native, k, kz, kx):
    """Every entry to 1e-13 of itself (k^2 - kz^2 - kx^2 formed as a difference of rounded squares left 1e-16
    k^2 / ky^2 of ky), the pushforward in k, kx, the period and the position to 1e-10 of each entry, and the
    adjoint identity."""
    got, ctx = channels(native, k, kz, kx, orders=DORDERS)
    np.testing.assert_allclose(got, reference(k, kz, kx, orders=DORDERS), rtol=1e-13, atol=0)
    want = mp_derivatives(k, kz, kx, PERIOD, POS)
    zero_pos, zero_q = np.zeros((1, 3)), np.zeros((1, 2))
    units = [(zero_pos, [1, 0], zero_q, 0.0), (zero_pos, [0, 0], np.array([[0.0, 1.0]]), 0.0),
             (zero_pos, [0, 0], zero_q, 1.0)] + [(np.eye(3)[None, i], [0, 0], zero_q, 0.0) for i in range(3)]
    for (dx, dk, dq, dp), ref in zip(units, want):
        d = ctx.pushforward(dx, np.array(dk, complex), dq, dp)[:, :, :, 0].reshape(4, len(DORDERS))
        np.testing.assert_allclose(d, ref, rtol=1e-10, atol=0)
    rng = np.random.default_rng(9)
    ts = [rng.standard_normal((1, 3)), rng.standard_normal(2) + 1j * rng.standard_normal(2),
          rng.standard_normal((1, 2)) * [0, 1], float(rng.standard_normal())]
    jt = ctx.pushforward(*ts)
    w = dc.random_array(rng, jt.shape)
    g = ctx.pullback(w)
    dc.assert_adjoint(w, jt, ts[:3] + [np.array(ts[3])], g[:3] + (np.array(g[3]),), rtol=1e-12)


@pytest.mark.parametrize("n", range(4, 16))
def test_periodic_to_pw_against_mpmath(native, n):
    """The ufunc's c1 of a wave (kx, ky, kz) with ky = i |kx| (1 - 10^-n)
    (lossless) or that plus 1e-9 (lossy), krho^2 = kx^2 + ky^2 of those
    doubles ~ 2 kx^2 10^-n: 2 ((ky - i kx) / krho)^m / (period ky'), to 1e-12."""
    kz = 0.9 * (1 - 10.0**-n)
    kx = np.array(KX + KX5)
    orders = np.array(DORDERS)[:, None]
    for ky in (1j * np.abs(kx) * (1 - 10.0**-n), 1e-9 + 1j * np.abs(kx) * (1 - 10.0**-n)):
        got = native.cw_periodic_to_pw(kx, ky, kz, 1, kz, orders, 1, PERIOD)
        with mp.workdps(50):
            want = []
            for m in DORDERS:
                row = []
                for x, y in zip(kx, ky):
                    x, y = mp.mpf(x), mp.mpc(y)
                    krho = mp.sqrt(x * x + y * y)
                    krho = -krho if krho.imag < 0 else krho
                    row.append(complex(2 * ((y - 1j * x) / krho) ** m / (PERIOD * upper(y))))
                want.append(row)
        np.testing.assert_allclose(got, np.array(want), rtol=1e-12, atol=0)


@pytest.mark.parametrize("kz", [2.3, -2.3, 1.2, -1.2])
def test_lossless_negative_host_derivatives_follow_the_values(native, kz):
    """A lossless host of Re k < 0 with the axial kz of either sign, beyond
    and within the cutoff: the k derivative against central differences
    along real k (the host stays lossless), and the adjoint identity."""
    k, kx = -1.5, [-0.4, 0.3]
    modes = [(0, kz, m, p) for m in range(-3, 4) for p in (0, 1)]

    def f(x):
        kk = complex(x[0][0])
        return native.cylindrical_channels(modes, [POS], [kk, kk], [[kz, kx[0]], [kz, kx[1]]], [0, 1], 1.3, True,
                                           True)[0]

    _, ctx = native.cylindrical_channels(modes, [POS], [k, k], [[kz, kx[0]], [kz, kx[1]]], [0, 1], 1.3, True, True)
    push = ctx.pushforward(np.zeros((1, 3)), np.ones(2, complex), np.zeros((2, 2)), 0.0)
    dc.assert_close(push, dc.directional(f, [np.array([k])], [np.array([1.0])]), rtol=1e-8, what="k tangent")
    rng = np.random.default_rng(3)
    ts = [rng.standard_normal((1, 3)), rng.standard_normal(2) + 1j * rng.standard_normal(2), np.zeros((2, 2)),
          float(rng.standard_normal())]
    jt = ctx.pushforward(*ts)
    w = dc.random_array(rng, jt.shape)
    g = ctx.pullback(w)
    dc.assert_adjoint(w, jt, ts[:2] + [np.array(ts[3])], [g[0], g[1], np.array(g[3])], rtol=1e-12)
