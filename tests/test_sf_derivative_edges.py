"""Special functions and their derivatives where a factor leaves the double
range that the result does not, or where a neighbouring order lies beyond the
evaluator's reach: j_nu near zero (any real order, |z| down to the smallest
subnormal), the derivatives of y_nu and h_nu where f_(nu+1) passes the largest
double, derivatives at order 1e6 off the real axis, and the angular functions'
derivatives next to z = +-1 and at large |z|. Against the tables made by
core/tests/data/make_sf_derivative_edges.py, the Wronskians and differential
equations, differences of the values and the adjoint identity."""
import numpy as np
import pytest

from derivcheck import assert_adjoint, directional
from reference_tables import table

OVERFLOW = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
ANGULAR_FAILURE = "special-function evaluation failed: angular argument derivative is undefined or non-finite"
SUBNORMAL_ULP = 5e-324
SPHERICAL = {0: "spherical_jn", 1: "spherical_yn", 2: "spherical_hankel1", 3: "spherical_hankel2"}
CYLINDRICAL = {0: "jv", 1: "yv", 2: "hankel1", 3: "hankel2"}
LABEL = {0: "j", 1: "y", 2: "h1", 3: "h2"}


def one(a):
    return np.array([a])


def evaluate(native, kind, spherical, d, nu, z):
    """f^(d)(z): the ufuncs for d < 2, the pushforward of a record of f' for f''."""
    if d < 2:
        name = (SPHERICAL if spherical else CYLINDRICAL)[kind] + ("_d" if d else "")
        return complex(getattr(native, name)(nu, z))
    _, ctx = native.bessel_record(one(float(nu)), one(complex(z)), LABEL[kind], spherical, 1, [1], [1])
    return complex(ctx.pushforward(one(1.0 + 0j))[0])


def test_spherical_functions_near_zero_and_their_derivatives_near_the_top(native):
    # j within 1e-15 of mpmath (7.6e-16 seen), y and h within 1e-14 (4.3e-15 seen: their order nu + 1/2 is
    # rounded, which costs |ln z| ulps of it), one ulp of the subnormal range below; 0 where the value lies
    # below the smallest double, the overflow error only beyond the largest.
    rows = table("spherical_small_table.txt")
    for kind, d, nu, zr, zi, rr, ri in rows:
        kind, d, z, ref = int(kind), int(d), complex(zr, zi), complex(rr, ri)
        if not np.isfinite(rr):
            with pytest.raises(ValueError, match=OVERFLOW):
                evaluate(native, kind, True, d, nu, z)
            continue
        got = evaluate(native, kind, True, d, nu, z)
        assert np.abs(got - ref) <= (1e-15 if kind == 0 else 1e-14) * np.abs(ref) + SUBNORMAL_ULP, \
            (kind, d, nu, z, got, ref)
    # j's records of the same points: f' of the values, f'' of the first derivatives, and the adjoint identity
    # (each point of j has its rows d = 0, 1, 2 in turn; those whose three references are finite)
    j = rows[rows[:, 0] == 0].reshape(-1, 3, rows.shape[1])
    j = j[np.all(np.isfinite(j[:, :, 5]), axis=1)][:, 0]
    nu, z = j[:, 2], j[:, 3] + 1j * j[:, 4]
    rng = np.random.default_rng(6)
    for d in (0, 1):
        values, ctx = native.bessel_record(nu, z, "j", True, d, [len(z)], [len(z)])
        assert np.array_equal(values, native.spherical_jn_d(nu, z) if d else native.spherical_jn(nu, z))
        t = rng.standard_normal(len(z)) + 1j * rng.standard_normal(len(z))
        w = rng.standard_normal(len(z)) + 1j * rng.standard_normal(len(z))
        push = ctx.pushforward(t)
        far = np.abs(push) < 1e100  # the identity's inner products in range
        assert_adjoint(w * far, push * far, [t * far], [ctx.pullback(w * far)])
        # and the ufunc's derivative against the values' differences on a circle of |z|/10 about each point
        # off the cut, where f and f' are normal numbers
        if d == 0:
            df = native.spherical_jn_d(nu, z)
            ok = (np.abs(np.angle(z)) < 2.8) & (np.abs(z) > 1e-300) & (np.abs(values) > 1e-290) & \
                (np.abs(df) > 1e-290) & \
                (np.abs(df) < 1e290) & (nu != np.trunc(nu))
            fd = directional(lambda xs: native.spherical_jn(nu[ok], xs[0]), [z[ok]], [np.abs(z[ok]) / 10],
                             method="holomorphic", h=1.0, points=24)
            assert np.allclose(df[ok] * np.abs(z[ok]) / 10, fd, rtol=1e-11, atol=0), np.max(
                np.abs(df[ok] * np.abs(z[ok]) / 10 / fd - 1))


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
@pytest.mark.parametrize("spherical, orders", [(False, [1e6, 999999.5, 999999.3]), (True, [999999.0, 999999.4])])
def test_derivatives_at_the_top_order_off_the_axis(native, kind, spherical, orders):
    # The order above lies beyond the evaluator's reach off the real axis: f' and f'' from the orders at and
    # below nu. Where the value is returned so are both derivatives; the Wronskians hold to 1e-13 of their
    # terms, f' equals the values' differences on a circle, f'' those of f'.
    rng = np.random.default_rng(kind)
    for nu in orders:
        x = nu + np.concatenate([rng.uniform(-300, 300, 6), rng.choice([-1, 1], 6) * 10 ** rng.uniform(3, 6, 6)])
        z = np.abs(x) + 1j * rng.choice([1, -1], 12) * 10 ** rng.uniform(-1, 2.5, 12)
        vals = {}
        for k in range(4):
            try:
                vals[k] = [np.array([evaluate(native, k, spherical, d, nu, zz) for zz in z]) for d in (0, 1)]
            except ValueError as e:
                assert str(e) == OVERFLOW  # y below the turning point, beyond the largest double
                vals = None
                break
        if vals is None:
            continue
        f, df = vals[kind]
        d2 = np.array([evaluate(native, kind, spherical, 2, nu, zz) for zz in z])
        j, y, h1, h2 = (vals[k] for k in range(4))
        for (a, da), (b, db), w in [(j, y, 1 / z**2 if spherical else 2 / (np.pi * z)),
                                    (h1, h2, -2j / z**2 if spherical else -4j / (np.pi * z))]:
            assert np.all(np.abs(a * db - da * b - w) <= 1e-13 * (np.abs(a * db) + np.abs(da * b)))
        name = (SPHERICAL if spherical else CYLINDRICAL)[kind]
        for g, dg in [(getattr(native, name), df), (getattr(native, name + "_d"), d2)]:
            # (the values themselves differ from their smooth continuation by up to some 5e-12 at
            # |z - nu| ~ 1e5, as they do at the orders below: the differences hold to 1e-10 there)
            fd = directional(lambda xs: g(nu, xs[0]), [z], [np.ones_like(z)], method="holomorphic", h=0.2)
            assert np.all(np.abs(dg - fd) <= 1e-10 * (np.abs(dg) + np.abs(g(nu, z))))
        _, ctx = native.bessel_record(np.full(len(z), nu), z, LABEL[kind], spherical, 0, [len(z)], [len(z)])
        t, w = rng.standard_normal(len(z)) + 0j, rng.standard_normal(len(z)) + 1j * rng.standard_normal(len(z))
        push = ctx.pushforward(t)
        assert np.array_equal(push, df * t)
        assert_adjoint(w, push, [t], [ctx.pullback(w)])


def test_angular_derivatives_near_the_ends_and_far_out(native):
    # Within 2e-14 of the derivative's scale (|dF/dz| or (n + 1)^2 |F| / |1 - z^2|^(1/2), where it passes a
    # zero); the record refuses where the value leaves the double range, the pushforward where the derivative does.
    rows = table("angular_derivatives_table.txt")
    names = ["legendre", "pi", "tau"]
    finite = []
    for fn, n, m, zr, zi, vr, vi, dr, di in rows:
        z, v, d = complex(zr, zi), complex(vr, vi), complex(dr, di)
        args = (one(float(n)), one(float(m)), one(z), names[int(fn)], [1], [1])
        if not np.isfinite(vr):
            with pytest.raises(ValueError):
                native.angular_record(*args)
            continue
        values, ctx = native.angular_record(*args)
        assert abs(values[0] - v) <= 2e-14 * abs(v) + SUBNORMAL_ULP, (fn, n, m, z, values[0], v)
        if not np.isfinite(dr):
            with pytest.raises(ValueError, match=ANGULAR_FAILURE):
                ctx.pushforward(one(1.0 + 0j))
            continue
        got = complex(ctx.pushforward(one(1.0 + 0j))[0])
        scale = max(abs(d), abs(v) * (n + 1) ** 2 / max(abs(1 - z * z) ** 0.5, 1e-300))
        assert abs(got - d) <= 2e-14 * scale + SUBNORMAL_ULP, (fn, n, m, z, got, d)
        if abs(d) < 1e100:
            finite.append((fn, n, m, z))
    # the adjoint identity over each function's rows whose derivatives stay far from the largest double
    rng = np.random.default_rng(128)
    for k, name in enumerate(names):
        sel = [r for r in finite if r[0] == k]
        n, m, z = (np.array([r[i] for r in sel]) for i in (1, 2, 3))
        _, ctx = native.angular_record(n, m, z.astype(complex), name, [len(z)], [len(z)])
        t = rng.standard_normal(len(z)) + 1j * rng.standard_normal(len(z))
        w = rng.standard_normal(len(z)) + 1j * rng.standard_normal(len(z))
        assert_adjoint(w, ctx.pushforward(t), [t], [ctx.pullback(w)])
