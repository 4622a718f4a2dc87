"""Rotations of spherical and cylindrical bases: the sw_rotate and cw_rotate
ufuncs, rotation and cylindrical_rotation with RotationContext (angle
derivatives and saved state).

Convention, fixed once: active rotations R = Rz(phi) Ry(theta) Rz(psi) (z-y-z
Euler angles, scipy's intrinsic 'ZYZ'), D^l_(m'm) = <l m'| R |l m>; a
destination row is m', a source column m. sympy's Rotation.D uses the same.
"""
import struct

import numpy as np
import pytest
from scipy.spatial.transform import Rotation
from scipy.special import eval_jacobi, gammaln

import derivcheck
from reference_tables import table

INVALID = "invalid native derivative state"
O = [(0.0, 0.0, 0.0)]


def shell(lmax, pol=0, position=0, lmin=1):
    return [(position, l, m, pol) for l in range(lmin, lmax + 1) for m in range(-l, l + 1)]


def d_jacobi(l, mp, m, beta):
    """d^l_(m'm)(beta) from the Jacobi polynomial P_s^(mu, nu)(cos beta),
    element-wise over integer arrays (0 < beta < pi)."""
    l, mp, m = (np.asarray(a, dtype=np.int64) for a in (l, mp, m))
    mu, nu = np.abs(m - mp), np.abs(m + mp)
    s = l - (mu + nu) // 2
    xi = np.where(m >= mp, 1.0, np.where((mp - m) % 2 == 1, -1.0, 1.0))
    lg = 0.5 * (gammaln(s + 1) + gammaln(s + mu + nu + 1) - gammaln(s + mu + 1) - gammaln(s + nu + 1))
    mag = np.exp(lg + mu * np.log(np.sin(beta / 2)) + nu * np.log(np.cos(beta / 2)))
    return xi * mag * eval_jacobi(s, mu, nu, np.cos(beta))


def big_d_jacobi(l, mp, m, phi, theta, psi):
    return np.exp(-1j * np.asarray(mp) * phi) * d_jacobi(l, mp, m, theta) * np.exp(-1j * np.asarray(m) * psi)


# ---- values against independent references --------------------------------------------------------

def test_sw_rotate_against_sympy(native):
    rows = table("rotation_d_values.txt")
    l, mp, m = (rows[:, k].astype(np.int64) for k in range(3))
    got = native.sw_rotate(l, mp, 1, l, m, 1, rows[:, 3], rows[:, 4], rows[:, 5])
    ref = rows[:, 6] + 1j * rows[:, 7]
    assert len(rows) == 2 * sum((2 * k + 1) ** 2 for k in range(1, 11))
    assert np.max(np.abs(got - ref)) < 4e-15
    # The rotation matrix of the same shells (one block per degree).
    for angles in np.unique(rows[:, 3:6], axis=0):
        sel = np.all(rows[:, 3:6] == angles, axis=1)
        modes = shell(10)
        v, _ = native.rotation(modes, modes, O, O, list(angles))
        index = {(mode[1], mode[2]): k for k, mode in enumerate(modes)}
        i = [index[(a, b)] for a, b in zip(l[sel], mp[sel])]
        j = [index[(a, b)] for a, b in zip(l[sel], m[sel])]
        assert np.max(np.abs(v[i, j] - ref[sel])) < 1e-14  # eigenvector blocks: a few ulps more


@pytest.mark.parametrize("theta", [0.7, np.pi / 2, 2.9])
def test_degree_128_against_jacobi(native, theta):
    L = 128
    ms = np.arange(-L, L + 1)
    phi, psi = 0.4, -1.1
    ref = big_d_jacobi(L, ms[:, None], ms[None, :], phi, theta, psi)
    got = native.sw_rotate(L, ms[:, None], 0, L, ms[None, :], 0, phi, theta, psi)
    assert np.max(np.abs(got - ref)) < 2e-13
    modes = shell(L, lmin=L)
    v, _ = native.rotation(modes, modes, O, O, [phi, theta, psi])
    assert np.max(np.abs(v - ref)) < 2e-13
    # Unitary on the full shell, to rounding.
    assert np.max(np.abs(v @ v.conj().T - np.eye(2 * L + 1))) < 1e-14


def test_degree_128_against_mpmath(native):
    # The same Jacobi form at 40 digits: the recurrence of sw_rotate keeps
    # about one unit in the last place of 1, the eigenvector blocks of
    # `rotation` about 1e-14.
    mpmath = pytest.importorskip("mpmath")
    L = 128
    pairs = [(int(a), int(b)) for a, b in np.random.default_rng(1).integers(-L, L + 1, (40, 2))]

    def ref(a, b):
        mu, nu = abs(b - a), abs(b + a)
        s = L - (mu + nu) // 2
        xi = 1 if b >= a else (-1) ** ((a - b) % 2)
        f = mpmath.factorial
        pre = mpmath.sqrt(f(s) * f(s + mu + nu) / (f(s + mu) * f(s + nu)))
        return float(xi * pre * mpmath.sin(beta / 2) ** mu * mpmath.cos(beta / 2) ** nu *
                     mpmath.jacobi(s, mu, nu, mpmath.cos(beta)))

    with mpmath.workdps(40):
        beta = mpmath.mpf(0.7)  # the double the calls get
        expected = np.array([ref(a, b) for a, b in pairs])
    a, b = np.array(pairs).T
    got = native.sw_rotate(L, a, 0, L, b, 0, 0.0, 0.7, 0.0)
    assert np.max(np.abs(got - expected)) < 2e-15
    modes = shell(L, lmin=L)
    v, _ = native.rotation(modes, modes, O, O, [0.0, 0.7, 0.0])
    assert np.max(np.abs(v[a + L, b + L] - expected)) < 3e-14


def test_unitary_and_composition(native):
    modes = shell(12, pol=1) + shell(3, pol=0)
    a, b = np.array([0.4, 0.7, -0.3]), np.array([-2.1, 1.9, 0.8])
    c = (Rotation.from_euler("ZYZ", a) * Rotation.from_euler("ZYZ", b)).as_euler("ZYZ")
    va, _ = native.rotation(modes, modes, O, O, list(a))
    vb, _ = native.rotation(modes, modes, O, O, list(b))
    vc, _ = native.rotation(modes, modes, O, O, list(c))
    n = len(modes)
    assert np.max(np.abs(va @ va.conj().T - np.eye(n))) < 1e-14
    assert np.max(np.abs(va @ vb - vc)) < 1e-13
    # The inverse rotation (-psi, -theta, -phi) is the conjugate transpose.
    vi, _ = native.rotation(modes, modes, O, O, list(-a[::-1]))
    assert np.max(np.abs(vi - va.conj().T)) < 1e-14
    # A rotation about z alone: diagonal phases, the same in cylindrical form.
    vz, _ = native.rotation(modes, modes, O, O, [0.3, -0.0, 0.5])
    orders = np.array([mode[2] for mode in modes])
    assert np.max(np.abs(vz - np.diag(np.exp(-1j * orders * 0.8)))) < 4e-15


def test_pairing_and_blocks(native):
    # Degree 1 at theta = pi/2: the small-d entries of the closed forms.
    d1 = shell(1)
    v, _ = native.rotation(d1, d1, O, O, [0.0, np.pi / 2, 0.0])
    h = 1 / np.sqrt(2)
    expected = np.array([[0.5, h, 0.5], [-h, 0.0, h], [0.5, -h, 0.5]])  # rows m' = -1, 0, 1
    assert np.max(np.abs(v - expected)) < 1e-15
    # Keys: position index, degree and polarization; orders may differ.
    dest = [(0, 1, 0, 0), (1, 1, 0, 0), (0, 2, 1, 0), (0, 1, 1, 1), (0, 1, 0, 0)]
    src = [(0, 1, 1, 0), (1, 1, -1, 0), (0, 1, 0, 1), (0, 3, 0, 0)]
    pos = [(0.0, 0.0, 1.0), (0.0, 0.0, 1.0)]  # equal points, different indices
    v, ctx = native.rotation(dest, src, pos, pos, [0.2, 0.9, -0.4])
    coupled = np.abs(v) > 0
    assert coupled.tolist() == [[True, False, False, False], [False, True, False, False],
                                [False, False, False, False], [False, False, True, False],
                                [True, False, False, False]]
    assert v[0, 0] == v[4, 0]
    # The saved pairs: by source, then by ascending destination.
    state = ctx._state()
    o, R, C, P = offsets(state)
    pairs = struct.unpack_from(f"<{2 * P}Q", state, o["pairs"])
    assert list(zip(pairs[::2], pairs[1::2])) == [(0, 0), (4, 0), (1, 1), (3, 2)]
    # Cylindrical: kz, order and polarization too; -0.0 pairs with +0.0.
    dest = [(0, 0.0, 2, 0), (0, 0.5, 2, 0), (0, 0.0, 1, 0)]
    src = [(0, -0.0, 2, 0), (0, 0.5, 2, 1), (0, 0.0, -1, 0)]
    v, _ = native.cylindrical_rotation(dest, src, O, O, [0.3, -0.0, 0.4])
    assert np.array_equal(v, np.array([[np.exp(-1.4j), 0, 0], [0, 0, 0], [0, 0, 0]]))


@pytest.mark.parametrize("call, text", [
    (lambda n: n.rotation([], [(0, 1, 0, 0)], O, O, [0, 0, 0]), "basis must be nonempty with finite positions"),
    (lambda n: n.rotation([(0, 1, 0, 0)], [(0, 1, 0, 0)], O, [(0, np.nan, 0)], [0, 0, 0]),
     "basis must be nonempty with finite positions"),
    (lambda n: n.rotation([(0, 1, 2, 0)], [(0, 1, 0, 0)], O, O, [0, 0, 0]), "invalid spherical mode"),
    (lambda n: n.rotation([(0, -1, 0, 0)], [(0, 1, 0, 0)], O, O, [0, 0, 0]), "invalid spherical mode"),
    (lambda n: n.rotation([(0, 1, 0, 0)], [(1, 1, 0, 0)], O, O, [0, 0, 0]), "basis position index outside positions"),
    (lambda n: n.rotation([(0, 1, 0, 0)], [(0, 1, 0, 0)], O, O, [0, np.inf, 0]), "rotation angles must be finite"),
    (lambda n: n.cylindrical_rotation([(0, 0.0, 129, 0)], [(0, 0.0, 0, 0)], O, O, [0, 0, 0]),
     "require finite kz, |m| <= 128 and polarization 0 or 1"),
    (lambda n: n.cylindrical_rotation([(0, 0.0, 1, 0)], [(0, np.nan, 0, 0)], O, O, [0, 0, 0]),
     "require finite kz, |m| <= 128 and polarization 0 or 1"),
    (lambda n: n.cylindrical_rotation([(0, 0.0, 1, 0)], [(0, 0.0, 1, 0)], O, O, [0, 1e-300, 0]),
     "cylindrical rotation requires finite angles and theta=0"),
    (lambda n: n.cylindrical_rotation([(0, 0.0, 1, 0)], [(0, 0.0, 1, 0)], O, O, [np.nan, 0, 0]),
     "cylindrical rotation requires finite angles and theta=0"),
])
def test_record_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


@pytest.mark.parametrize("args, exc, text, note", [
    (("abc", [], O, O, [0, 0, 0]), TypeError, "Can't extract `str` to `Vec`", "destination"),
    (([[0, 1, 0, 0]], [], O, O, [0, 0, 0]), TypeError, "'list' object is not an instance of 'tuple'", "destination"),
    (([(0, 1, 0)], [], O, O, [0, 0, 0]), ValueError, "expected tuple of length 4, but got tuple of length 3",
     "destination"),
    (([(0, 1, 0, 256)], [], O, O, [0, 0, 0]), OverflowError, "out of range integral type conversion attempted",
     "destination"),
    (([(0, 1, 0, 0)], [(-1, 1, 0, 0)], O, O, [0, 0, 0]), OverflowError, None, "source"),
    (([(0, 1, 0, 0)], [(0, 1, 0, 0)], [(0, 0)], O, [0, 0, 0]), ValueError, "expected a sequence of length 3 (got 2)",
     "destination_positions"),
    (([(0, 1, 0, 0)], [(0, 1, 0, 0)], O, O, [0, 0]), ValueError, "expected a sequence of length 3 (got 2)", "angles"),
])
def test_argument_conversion(native, args, exc, text, note):
    with pytest.raises(exc) as info:
        native.rotation(*args)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]


# ---- the ufuncs -------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((1, 0, 0, 1, 0, 0, 0.0, 0.0, 0.0), 1.0),
    ((2, 0, 0, 1, 0, 0, np.nan, np.nan, np.nan), 0.0),  # other degree: angles not examined
    ((1, 0, 1, 1, 0, 0, np.nan, 0.0, 0.0), 0.0),        # other polarization
    ((1, 1, 0, 1, 0, 0, 0.3, 0.5, 0.2), -0.3238638937097535 + 0.10018284226414478j),
])
def test_sw_rotate_values(native, args, expected):
    assert abs(native.sw_rotate(*args) - expected) < 1e-16


@pytest.mark.parametrize("args, text", [
    ((1, 0, 0, 1, 0, 0, np.nan, 0.0, 0.0), "Wigner angles must be finite"),
    ((0, 0, 0, 1, 0, 0, 0.0, 0.0, 0.0), "invalid spherical mode"),
    ((1, 0, 0, 129, 0, 0, 0.0, 0.0, 0.0), "invalid spherical mode"),
    ((1, 2, 0, 1, 0, 0, 0.0, 0.0, 0.0), "invalid spherical mode"),
    ((1, 0, 2, 1, 0, 0, 0.0, 0.0, 0.0), "invalid spherical mode"),
    ((1, 0, 0, -1, 0, 0, 0.0, 0.0, 0.0), "invalid spherical mode"),
    ((0, 0, 256, 1, 0, 0, 0.0, 0.0, 0.0), "invalid integer wave labels"),  # widths before modes
    ((0, 0, 0, 1, 0, -1, 0.0, 0.0, 0.0), "invalid integer wave labels"),
    ((0, 0, 0, 2**31, 0, 0, 0.0, 0.0, 0.0), "invalid integer wave labels"),
])
def test_sw_rotate_errors(native, args, text):
    with pytest.raises(ValueError) as info:
        native.sw_rotate(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("args, expected", [
    ((1.0, 2, 0, 1.0, 2, 0, 0.5), np.cos(1) - 1j * np.sin(1)),
    ((1.0, 2, 0, 1.0, 3, 0, 0.5), 0.0),
    ((1.0, 2, 0, 1.0, 2, 1, 0.5), 0.0),
    ((1.0, 2, 0, 1.5, 2, 0, 0.5), 0.0),
    ((0.0, -3, 1, -0.0, -3, 1, 0.25), np.exp(0.75j)),
])
def test_cw_rotate_values(native, args, expected):
    assert native.cw_rotate(*args) == native.cw_rotate_scalar(*args)
    assert abs(native.cw_rotate(*args) - expected) < 1e-16


@pytest.mark.parametrize("args, text", [
    ((np.inf, 0, 2, 1.0, 0, 0, 0.0), "polarization must be 0 or 1"),
    ((1.0, 0, 0, 1.0, 0, -1, np.nan), "polarization must be 0 or 1"),
    ((1.0, 129, 0, 1.0, 129, 0, 0.0), "finite axial/angle arguments and |orders| <= 128 required"),
    ((1.0, 0, 0, 2.0, 1, 1, np.nan), "finite axial/angle arguments and |orders| <= 128 required"),
])
def test_cw_rotate_errors(native, args, text):
    for f in (native.cw_rotate, native.cw_rotate_scalar):
        with pytest.raises(ValueError) as info:
            f(*args)
        assert str(info.value) == text


def test_ufuncs_serial_and_parallel(native):
    rng = np.random.default_rng(7)
    n = 3000
    l = rng.integers(1, 6, n)
    m, mp = (np.minimum(rng.integers(-5, 6, n), l) for _ in range(2))
    m, mp = np.maximum(m, -l), np.maximum(mp, -l)
    ang = rng.uniform(-3, 3, (3, n))
    ang[1] = rng.uniform(0.05, 3.1, n)
    try:
        native.set_num_threads(1)
        serial = native.sw_rotate(l, mp, 0, l, m, 0, *ang)
        cserial = native.cw_rotate(0.5, m, 0, 0.5, mp, 0, ang[0])
        native.set_num_threads(4)
        parallel = native.sw_rotate(l, mp, 0, l, m, 0, *ang)
        cparallel = native.cw_rotate(0.5, m, 0, 0.5, mp, 0, ang[0])
        bad = l.copy()
        bad[[1500, 2000]] = 0
        out = np.full(n, 7 + 7j)
        with pytest.raises(ValueError, match="invalid spherical mode"):
            native.sw_rotate(bad, mp, 0, l, m, 0, *ang, out=out)
        assert np.all(out == 7 + 7j)
    finally:
        native.set_num_threads(None)
    assert np.array_equal(serial, parallel) and np.array_equal(cserial, cparallel)
    assert np.max(np.abs(serial - big_d_jacobi(l, mp, m, *ang))) < 1e-14


# ---- derivatives ------------------------------------------------------------------------------------

SPHERICAL = ([(0, 2, 1, 0), (0, 1, -1, 1), (1, 2, -2, 0), (0, 3, 0, 0)],
             [(0, 2, 0, 0), (0, 2, -2, 0), (0, 1, 1, 1), (1, 2, 2, 0), (0, 4, 0, 0)])
CYLINDRICAL = ([(0, 0.5, 2, 0), (0, -1.0, -1, 1), (1, 0.5, 2, 0)],
               [(0, 0.5, 2, 0), (1, 0.5, 2, 0), (0, -1.0, -1, 1), (0, 0.5, 3, 0)])


@pytest.mark.parametrize("kind", ["spherical", "cylindrical"])
@pytest.mark.parametrize("angles", [[0.4, 0.7, -0.3], [2.5, 0.0, 1.0], [-1.0, np.pi, 0.2]])
def test_angle_derivatives(native, kind, angles):
    rng = np.random.default_rng(11)
    if kind == "cylindrical":
        angles = [angles[0], 0.0, angles[2]]
        fn, (dest, src) = native.cylindrical_rotation, CYLINDRICAL
    else:
        fn, (dest, src) = native.rotation, SPHERICAL
    pos = [(0.0, 0.0, 0.0), (1.0, 2.0, 3.0)]
    values, ctx = fn(dest, src, pos, pos, angles)

    def f(xs):
        x = np.asarray(xs[0], dtype=float)
        if kind == "cylindrical":  # theta must stay 0: the value does not depend on it
            x = np.array([x[0], 0.0, x[2]])
        return fn(dest, src, pos, pos, list(x))[0]

    def pull(w):
        return np.asarray(ctx.pullback(w))

    ts = derivcheck.check_record(f, [np.array(angles)], ctx.pushforward, pull, rng, rtol=1e-8, real=[True])
    # Each direction alone: -i m' R for phi, -i m R for psi.
    rows = np.array([mode[2] for mode in dest])[:, None]
    cols = np.array([mode[2] for mode in src])[None, :]
    assert np.array_equal(ctx.pushforward([1.0, 0.0, 0.0]), -1j * rows * values)
    assert np.array_equal(ctx.pushforward(np.array([0.0, 0.0, 1.0 + 0j])), -1j * cols * values)
    t = ctx.pushforward([0.0, 1.0, 0.0])
    assert ctx.pullback(t)[1] == pytest.approx(np.sum(np.abs(t) ** 2), rel=1e-14)
    if kind == "cylindrical":
        assert not t.any() and ctx.pullback(rng.standard_normal(values.shape))[1] == 0.0
    assert ts


def test_theta_derivative_at_zero(native):
    d = shell(2)
    values, ctx = native.rotation(d, d, O, O, [0.3, 0.0, -0.2])
    t = ctx.pushforward([0.0, 1.0, 0.0])
    orders = np.array([mode[2] for mode in d])
    degrees = np.array([mode[1] for mode in d])
    off = (np.abs(orders[:, None] - orders[None, :]) == 1) & (degrees[:, None] == degrees[None, :])
    assert np.all(t[~off] == 0) and np.all(t[off] != 0)
    # l = 1, m' = 0, m = 1: sqrt(2)/2 d^1_11(0) a b.
    i, j = d.index((0, 1, 0, 0)), d.index((0, 1, 1, 0))
    assert abs(t[i, j] - np.exp(0.2j) / np.sqrt(2)) < 4e-16


@pytest.mark.parametrize("method, arg, exc, text", [
    ("pushforward", [1.0, 2.0], ValueError, "tangent must be finite with shape [3]"),
    ("pushforward", [1.0, np.nan, 0.0], ValueError, "tangent must be finite with shape [3]"),
    ("pushforward", [1.0, 1j, 0.0], ValueError, "tangent of a real input must be real"),
    ("pullback", np.zeros((2, 3)), ValueError, "cotangent must be finite with shape (3, 2)"),
    ("pullback", np.array([[0, 0], [0, 0], [np.nan, 0]]), ValueError, "cotangent must be finite with shape (3, 2)"),
    ("pullback", "x", ValueError, None),
])
def test_derivative_argument_errors(native, method, arg, exc, text):
    _, ctx = native.rotation([(0, 1, 0, 0), (0, 1, 1, 0), (0, 2, 0, 0)], [(0, 1, 0, 0), (0, 2, 2, 0)], O, O,
                             [0.1, 0.2, 0.3])
    with pytest.raises(exc) as info:
        getattr(ctx, method)(arg)
    if text is not None:
        assert str(info.value) == text


def test_no_pairs(native):
    v, ctx = native.rotation([(0, 1, 0, 0)], [(0, 2, 0, 0)], O, O, [0.1, 0.2, 0.3])
    assert not v.any() and not ctx.pushforward([1.0, 1.0, 1.0]).any()
    assert ctx.pullback(np.ones((1, 1))) == [0.0, 0.0, 0.0]


# ---- saved state ------------------------------------------------------------------------------------

def spherical_context(native):
    return native.rotation(SPHERICAL[0], SPHERICAL[1], [(0, 0, 0), (1, 1, 1)], [(0, 0, 0), (2, 2, 2)],
                           [0.4, 0.7, -0.3])[1]


def test_state_round_trip_and_sizes(native):
    cls = native.RotationContext
    for ctx, spec in [(spherical_context(native), cls._state_spec(SPHERICAL[0], SPHERICAL[1])),
                      (native.cylindrical_rotation(CYLINDRICAL[0], CYLINDRICAL[1], O + O, O + O, [0.1, 0, 0.2])[1],
                       cls._state_spec(CYLINDRICAL[0], CYLINDRICAL[1], True))]:
        s = ctx._state()
        assert s.dtype == np.uint8 and s.ndim == 1 and len(s) == spec
        back = cls._from_state(s)
        assert np.array_equal(back._state(), s)
        w = np.random.default_rng(3).standard_normal(back.pushforward([1, 2, 3]).shape) + 0j
        assert np.array_equal(back.pushforward([0.3, -0.2, 0.5]), ctx.pushforward([0.3, -0.2, 0.5]))
        assert back.pullback(w) == ctx.pullback(w)
    # The fixed sizes: one paired mode of degree 1 on each side, and no modes.
    _, one = native.rotation([(0, 1, 0, 0)], [(0, 1, 1, 0)], O, O, [0.0, 0.5, 0.0])
    _, cyl = native.cylindrical_rotation([(0, 1.0, 1, 0)], [(0, 1.0, 1, 0)], O, O, [0.0, 0.0, 0.5])
    assert len(one._state()) == cls._state_spec([(0, 1, 0, 0)], [(0, 1, 1, 0)]) == 185
    assert len(cyl._state()) == cls._state_spec([(0, 1.0, 1, 0)], [(0, 1.0, 1, 0)], cylindrical=True) == 65
    assert cls._state_spec([], []) == 33 and cls._state_spec([], [], True) == 25
    # Position indices are not checked, labels are.
    assert cls._state_spec([(99, 1, 0, 0)], []) == 33 + 4 + 4 + 16 + 4 + 72
    for args, text in [(([(0, 1, 2, 0)], []), "invalid spherical mode"),
                       (([], [(0, 1, 0, 2)]), "invalid spherical mode"),
                       (([(0, np.inf, 0, 0)], [], True), "require finite kz, |m| <= 128 and polarization 0 or 1")]:
        with pytest.raises(ValueError, match=None) as info:
            cls._state_spec(*args)
        assert str(info.value) == text
    with pytest.raises(TypeError) as info:
        cls._state_spec("ab", [])
    assert not getattr(info.value, "__notes__", None)


def offsets(s):
    """Where the fields of a saved state start."""
    R, C, P = struct.unpack_from("<3Q", s, 1)
    o = {"R": 1, "C": 9, "P": 17, "dorders": 25, "sorders": 25 + 4 * R}
    o["pairs"] = o["sorders"] + 4 * C
    o["values"] = o["pairs"] + 16 * P
    o["degrees"] = o["values"] + 16 * R * C
    o["dphases"] = o["degrees"] + 4 * R
    o["sphases"] = o["dphases"] + 16 * R
    o["B"] = o["sphases"] + 16 * C
    o["block"] = o["B"] + 8
    return o, R, C, P


def patched(s, at, fmt, *values):
    b = bytearray(s.tobytes())
    struct.pack_into(fmt, b, at, *values)
    return np.frombuffer(bytes(b), dtype=np.uint8)


def test_state_rejections(native):
    cls = native.RotationContext
    _, one = native.rotation([(0, 1, 0, 0)], [(0, 1, 1, 0)], O, O, [0.0, 0.5, 0.0])
    s = one._state()
    o, R, C, P = offsets(s)
    raw = s.tobytes()
    cases = [s[:n] for n in range(len(s))]  # every truncation
    cases += [np.frombuffer(raw + b"\0", np.uint8), patched(s, 0, "<B", 2)]
    cases += [
        patched(s, o["pairs"], "<Q", R),             # pair row equal to R
        patched(s, o["pairs"] + 8, "<Q", C),         # pair column equal to C
        patched(s, o["dorders"], "<i", 129),         # order beyond 128
        patched(s, o["dorders"], "<i", 2),           # order beyond its degree
        patched(s, o["sorders"], "<i", -2),          # source order beyond the paired degree
        patched(s, o["degrees"], "<I", 2),           # a degree without block
        patched(s, o["block"], "<I", 0),             # block degrees 0 and 129
        patched(s, o["block"], "<I", 129),
        patched(s, o["B"], "<Q", 2),                 # one block more than present
        # Non-finite values, phases and block entries are refused, not used.
        patched(s, o["values"], "<d", np.nan),
        patched(s, o["values"] + 8, "<d", np.inf),
        patched(s, o["dphases"], "<d", np.nan),
        patched(s, o["sphases"] + 8, "<d", -np.inf),
        patched(s, o["block"] + 4 + 8 * 4, "<d", np.nan),
        # Counts whose products overflow or exceed the bytes: no allocation.
        patched(s, o["R"], "<QQ", 2**32, 2**32),
        patched(s, o["R"], "<QQ", 2**62, 4),
        patched(s, o["R"], "<Q", 2**61),
        patched(s, o["P"], "<Q", 2**60 + 1),
        patched(s, o["B"], "<Q", 2**63),
    ]
    for k, bad in enumerate(cases):
        with pytest.raises(ValueError) as info:
            cls._from_state(bad)
        assert str(info.value) == INVALID, k
    # Two blocks of one degree: a state of two modes with degrees 1 and 2,
    # its second block relabelled.
    _, two = native.rotation([(0, 1, 0, 0), (0, 2, 0, 0)], [(0, 1, 0, 0)], O, O, [0.0, 0.5, 0.0])
    t = two._state()
    o2 = offsets(t)[0]
    with pytest.raises(ValueError, match=INVALID):
        cls._from_state(patched(t, o2["block"] + 4 + 72, "<I", 1))
    # Values no recording makes, though finite: a pair's value other than its
    # phases times its block entry, a nonzero value off the pairs (entry (1, 0)
    # of two modes of degrees 1 and 2 against one of degree 1), and a
    # cylindrical pair of two orders.
    _, cyl = native.cylindrical_rotation([(0, 1.0, 1, 0)], [(0, 1.0, 1, 0)], O, O, [0.0, 0.0, 0.5])
    c = cyl._state()
    oc = offsets(c)[0]
    for bad in (patched(s, o["values"], "<d", 1e308), patched(s, o["values"] + 8, "<d", 0.25),
                patched(t, o2["values"] + 16, "<d", 0.5), patched(c, oc["sorders"], "<i", 2)):
        with pytest.raises(ValueError, match=INVALID):
            cls._from_state(bad)
    # Blocks stored out of order are read; they are written back in order.
    assert np.array_equal(cls._from_state(t)._state(), t)
    with pytest.raises(TypeError):
        cls._from_state(np.zeros((2, 2), np.uint8))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        cls._from_state(np.zeros(50, np.uint8)[::2])
    with pytest.raises(ValueError, match=INVALID):
        cls._from_state(np.zeros(0, np.uint8))


def test_state_mutations_never_succeed_with_nan(native):
    # Random byte flips either fail with the state error or give a context
    # whose derivatives are finite.
    cls = native.RotationContext
    s = spherical_context(native)._state()
    rng = np.random.default_rng(5)
    for _ in range(300):
        b = s.copy()
        b[rng.integers(0, len(b), 3)] = rng.integers(0, 256, 3)
        try:
            ctx = cls._from_state(b)
        except ValueError as e:
            assert str(e) == INVALID
            continue
        shape = ctx.pushforward([1, 1, 1]).shape
        assert np.all(np.isfinite(ctx.pushforward([1.0, -1.0, 0.5])))
        assert np.all(np.isfinite(ctx.pullback(np.ones(shape))))
