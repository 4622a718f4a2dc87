"""Spherical translation coefficients as ufuncs: sw_translate_{sh,rh,sp,rp} and
tl_vsw_{A,B,rA,rB}. References: the addition theorem with vector waves built
from SciPy, the coupling series from sympy's Wigner 3j symbols, mpmath at high
orders, and compositions of regular translations."""
import numpy as np
import pytest
import scipy.special as sp
from scipy.spatial.transform import Rotation

from test_vector_waves import ref_vsw

SH_TEXT = "outgoing spherical waves are singular at zero"


def spherical(v):
    r = np.linalg.norm(v)
    return r, np.arccos(v[2] / r), np.arctan2(v[1], v[0])


def to_cartesian(vec, theta, phi):
    st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    er = np.array([st * cf, st * sf, ct])
    et = np.array([ct * cf, ct * sf, -st])
    ep = np.array([-sf, cf, 0.0])
    return vec[0] * er + vec[1] * et + vec[2] * ep


def wave(l, m, pol, kv, singular, helicity):
    """The Cartesian field of the wave (l, m, pol) at the point k * v, from SciPy."""
    r, theta, phi = spherical(kv)
    M, N = ref_vsw(l, m, r, theta, phi, singular)
    M, N = to_cartesian(M, theta, phi), to_cartesian(N, theta, phi)
    if helicity:
        return (N + (2 * pol - 1) * M) / np.sqrt(2.0)
    return N if pol == 1 else M


def modes(lmax):
    return np.array([(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]).T


def matrix(ufunc, dest, src, kd):
    """Translation matrix (rows: destination modes, columns: source modes) across k * d."""
    r, theta, phi = spherical(kd)
    return ufunc(dest[0][:, None], dest[1][:, None], dest[2][:, None], src[0], src[1], src[2], r, theta, phi)


# ---- the addition theorem ---------------------------------------------------------------------

# (ufunc name, singular, helicity, k, O_d - O_s, x - O_s)
ADDITION = [
    ("sw_translate_rp", False, False, 1.0, (0.3, -0.2, 0.4), (0.5, 0.1, 0.35)),
    ("sw_translate_rh", False, True, 1.0, (0.3, -0.2, 0.4), (0.5, 0.1, 0.35)),
    ("sw_translate_rp", False, False, 2.3, (-0.7, 0.5, -0.9), (0.2, -0.4, 0.1)),
    ("sw_translate_sp", True, False, 1.0, (1.0, -0.8, 0.9), (1.2, -0.7, 0.75)),
    ("sw_translate_sh", True, True, 1.0, (1.0, -0.8, 0.9), (1.2, -0.7, 0.75)),
    ("sw_translate_sh", True, True, 1.7, (-0.4, 1.1, -0.3), (-0.5, 1.0, -0.1)),
]


@pytest.mark.parametrize("name,singular,helicity,k,d,x", ADDITION)
def test_addition_theorem_against_scipy_waves(native, name, singular, helicity, k, d, x):
    """Psi_lmq(k(x - O_s)) = sum over degrees <= 30 of C(k(O_d - O_s)) Psi^reg(k(x - O_d))."""
    d, x = np.array(d), np.array(x)
    assert not singular or np.linalg.norm(x - d) < np.linalg.norm(d)
    dest = modes(30)
    regular = np.array([wave(l, m, p, k * (x - d), False, helicity) for l, m, p in dest.T])
    for l, m, q in [(1, 0, 0), (2, 1, 1), (1, -1, 1), (3, -2, 0), (5, 4, 1)]:
        coeff = matrix(getattr(native, name), dest, np.array([[l], [m], [q]]), k * d)[:, 0]
        lhs = wave(l, m, q, k * x, singular, helicity)
        rhs = coeff @ regular
        assert np.max(np.abs(lhs - rhs)) <= 1e-10 * max(1.0, np.max(np.abs(lhs))), (l, m, q)


@pytest.mark.parametrize("name", ["sw_translate_rp", "sw_translate_rh"])
def test_regular_translations_compose(native, name):
    """C(a + b) = C(b) C(a) through degrees up to lmax + 15, C(a) C(-a) = I, C(0) = I."""
    f = getattr(native, name)
    small, big = modes(4), modes(19)
    a, b = np.array([0.3, -0.5, 0.2]), np.array([-0.4, 0.1, 0.6])
    ab = matrix(f, small, small, a + b)
    composed = matrix(f, small, big, b) @ matrix(f, big, small, a)
    assert np.max(np.abs(composed - ab)) < 1e-12
    inverse = matrix(f, small, big, -a) @ matrix(f, big, small, a)
    assert np.max(np.abs(inverse - np.eye(small.shape[1]))) < 1e-12
    r = f(small[0][:, None], small[1][:, None], small[2][:, None], small[0], small[1], small[2], 0.0, 0.4, 0.2)
    assert np.max(np.abs(r - np.eye(small.shape[1]))) < 1e-14


# ---- rotated translations ---------------------------------------------------------------------

def rotation_matrix(native, dest, src, angles):
    """D of the z-y-z angles from sw_rotate: rows dest, columns src (zero across degrees and polarizations)."""
    return native.sw_rotate(dest[0][:, None], dest[1][:, None], dest[2][:, None], src[0], src[1], src[2], *angles)


def worst_per_block(got, ref, degrees):
    """max |got - ref| over each (destination degree, source degree) block, relative to the block's largest |ref|:
    a rotation mixes only the orders within a block, whose sizes span many decades for the singular kinds."""
    worst = 0.0
    for lam in np.unique(degrees):
        for l in np.unique(degrees):
            i, j = np.ix_(degrees == lam, degrees == l)
            worst = max(worst, np.max(np.abs(got[i, j] - ref[i, j])) / max(np.max(np.abs(ref[i, j])), 1e-300))
    return worst


# (lmax, kd, seed of the random rotations): a low and a higher degree; the singular kinds also far
# from the origin, where their blocks span fewer decades
ROTATED = [(3, (0.3, -0.5, 0.8), 1), (12, (-1.4, 0.9, 2.2), 2), (8, (4.0, -3.1, -5.2), 3)]


@pytest.mark.parametrize("lmax,d,seed", ROTATED)
def test_rotated_translation_is_the_rotated_matrix(native, lmax, d, seed):
    """C(R d) = D C(d) D^H for random rotations R (active, z-y-z as scipy's 'ZYZ'), every kind of coefficient:
    sw_translate_* in the parity and helicity bases with D over (l, m, pol), the scalar tl_vsw_* with D over
    (l, m); to 1e-13 of each degree block."""
    d = np.array(d)
    rotations = Rotation.random(2, random_state=seed)
    vector = modes(lmax)
    scalar = (*vector[:2, vector[2] == 0], np.zeros(np.sum(vector[2] == 0), dtype=vector.dtype))

    def tl(f, v):
        r, theta, phi = spherical(v)
        return f(scalar[0][:, None], scalar[1][:, None], scalar[0], scalar[1], r, theta, phi)

    cases = [(vector, lambda v, f=getattr(native, name): matrix(f, vector, vector, v))
             for name in ["sw_translate_rp", "sw_translate_sp", "sw_translate_rh", "sw_translate_sh"]]
    cases += [(scalar, lambda v, f=getattr(native, name): tl(f, v))
              for name in ["tl_vsw_A", "tl_vsw_B", "tl_vsw_rA", "tl_vsw_rB"]]
    for labels, coefficients in cases:
        c = coefficients(d)
        for rot in rotations:
            D = rotation_matrix(native, labels, labels, rot.as_euler("ZYZ"))
            assert worst_per_block(coefficients(rot.apply(d)), D @ c @ D.conj().T, labels[0]) < 1e-13


# ---- the coupling series ----------------------------------------------------------------------

def ferrers(p, dm, theta):
    """P_p^dm(cos theta) with the Condon-Shortley phase; SciPy for real, mpmath for complex angles."""
    if np.isreal(theta):
        return sp.lpmv(dm, p, np.cos(np.real(theta)))
    mpmath = pytest.importorskip("mpmath")
    return complex(mpmath.legenp(p, dm, mpmath.cos(mpmath.mpc(theta)), type=2))


def series_reference(lam, mu, l, m, kind, kr, theta, phi, singular):
    """sum_p w_p z_p(kr) P_p^(m-mu)(cos theta) e^(i(m-mu)phi) with the weights from sympy's 3j symbols."""
    from sympy.physics.wigner import wigner_3j
    from math import factorial
    dm = m - mu
    pref = (-0.5 if m % 2 else 0.5) * np.sqrt((2 * lam + 1) * (2 * l + 1) / (l * (l + 1) * lam * (lam + 1)))
    total = 0j
    for p in range(l + lam - kind, max(abs(lam - l) + kind, abs(dm)) - 1, -2):
        if kind == 0:
            e = l * (l + 1) + lam * (lam + 1) - p * (p + 1)
        else:
            e = np.sqrt((p + l - lam) * (p - l + lam) * (l + lam + 1 - p) * (l + lam + 1 + p))
        w = float(wigner_3j(l, lam, p, m, -mu, mu - m)) * float(wigner_3j(l, lam, p - kind, 0, 0, 0))
        w *= e * pref * 1j ** (p + lam - l) * (2 * p + 1) * np.sqrt(factorial(p - dm) / factorial(p + dm))
        z = sp.spherical_jn(p, kr)
        if singular:
            z = z + 1j * sp.spherical_yn(p, kr)
        total += w * z * ferrers(p, dm, theta) * np.exp(1j * dm * phi)
    return total


# (lambda_, mu, l, m) and the displacement (kr, theta, phi)
PAIRS = [(1, 0, 1, 0), (1, 1, 1, 1), (1, 0, 2, 1), (1, 0, 2, -1), (3, -2, 2, 1), (4, 3, 5, -2), (6, 0, 6, 0),
         (2, -2, 5, 5)]


@pytest.mark.parametrize("lam,mu,l,m", PAIRS)
def test_coefficients_match_the_sympy_coupling_series(native, lam, mu, l, m):
    for kr, theta, phi in [(1.3, 0.7, -0.4), (4.2, 2.6, 1.9)]:
        for kind, singular, f in [(0, True, native.tl_vsw_A), (1, True, native.tl_vsw_B),
                                  (0, False, native.tl_vsw_rA), (1, False, native.tl_vsw_rB)]:
            ref = series_reference(lam, mu, l, m, kind, kr, theta, phi, singular)
            got = f(lam, mu, l, m, kr, theta, phi)
            assert abs(got - ref) <= 1e-13 * max(1.0, abs(ref)), (kind, singular, kr)
            # The same coefficient through the six-label form, polarizations 0 and 1 alike.
            g = native.sw_translate_sp if singular else native.sw_translate_rp
            assert g(lam, mu, 1, l, m, 1 - kind, kr, theta, phi) == pytest.approx(got, rel=1e-14, abs=1e-300)


def test_helicity_is_parity_a_plus_signed_b(native):
    lam, mu, l, m, arg = 3, 1, 2, -1, (2.1, 0.9, 0.6)
    a, b = native.tl_vsw_A(lam, mu, l, m, *arg), native.tl_vsw_B(lam, mu, l, m, *arg)
    assert native.sw_translate_sh(lam, mu, 1, l, m, 1, *arg) == pytest.approx(a + b, rel=1e-14)
    assert native.sw_translate_sh(lam, mu, 0, l, m, 0, *arg) == pytest.approx(a - b, rel=1e-14)
    assert native.sw_translate_sh(lam, mu, 0, l, m, 1, *arg) == 0
    assert native.sw_translate_rh(lam, mu, 1, l, m, 0, 0.0, 0.0, 0.0) == 0


def high_order_reference(lam, mu, l, m, kr, theta, phi):
    """The regular A coefficient at 40 digits (mpmath), weights from sympy's exact 3j symbols."""
    mpmath = pytest.importorskip("mpmath")
    from sympy.physics.wigner import wigner_3j
    with mpmath.workdps(40):
        dm = m - mu
        pref = (-1 if m % 2 else 1) * mpmath.mpf(1) / 2 * mpmath.sqrt(
            mpmath.mpf((2 * lam + 1) * (2 * l + 1)) / (l * (l + 1) * lam * (lam + 1)))
        x = mpmath.cos(mpmath.mpf(theta))
        total = mpmath.mpc(0)
        for p in range(l + lam, max(abs(lam - l), abs(dm)) - 1, -2):
            e = l * (l + 1) + lam * (lam + 1) - p * (p + 1)
            w3 = mpmath.mpf(wigner_3j(l, lam, p, m, -mu, mu - m).evalf(50))
            z3 = mpmath.mpf(wigner_3j(l, lam, p, 0, 0, 0).evalf(50))
            w = e * pref * mpmath.mpc(0, 1) ** (p + lam - l) * (2 * p + 1) * w3 * z3
            w *= mpmath.sqrt(mpmath.factorial(p - dm) / mpmath.factorial(p + dm))
            jp = mpmath.sqrt(mpmath.pi / (2 * kr)) * mpmath.besselj(p + mpmath.mpf(1) / 2, kr)
            total += w * jp * mpmath.legenp(p, dm, x) * mpmath.expj(dm * mpmath.mpf(phi))
        return complex(total)


# Orders differences of 90 (where an unnormalised plan underflows) up to 256
# (where the unnormalised start of the Legendre recurrence overflows).
HIGH = [(45, 45, 45, -45, 100.0, np.pi / 2, 0.3), (128, 128, 128, -128, 180.0, 1.2, 0.4),
        (90, 80, 100, -90, 150.0, 1.9, -0.7), (95, -95, 60, 60, 160.0, 0.8, 2.2)]


@pytest.mark.parametrize("lam,mu,l,m,kr,theta,phi", HIGH)
def test_high_orders_are_exact(native, lam, mu, l, m, kr, theta, phi):
    ref = high_order_reference(lam, mu, l, m, kr, theta, phi)
    got = native.sw_translate_rp(lam, mu, 0, l, m, 0, kr, theta, phi)
    assert abs(got - ref) <= 1e-12 * abs(ref), (got, ref)


def test_regression_point(native):
    got = native.sw_translate_rp(45, 45, 0, 45, -45, 0, 100.0, np.pi / 2, 0.3)
    assert got == pytest.approx(-0.0127859 - 0.0418573j, abs=1e-7)


# ---- angles, zero distance, loops -------------------------------------------------------------

def test_angle_rules(native):
    f = native.sw_translate_rp
    for theta in (0.0, np.pi, 2 * np.pi):
        assert f(2, 0, 0, 3, 2, 0, 1.5, theta, 0.3) == 0  # the sine is exactly 0
    assert f(3, 1, 1, 2, -1, 0, 1.5, 0.8, 0.3) == f(3, 1, 1, 2, -1, 0, 1.5, -0.8, 0.3)
    # dm = 0: the phase is 1 whatever phi, also with a complex theta.
    assert native.tl_vsw_rA(2, 1, 3, 1, 1.5, 0.8 + 0.2j, 0.3) == native.tl_vsw_rA(2, 1, 3, 1, 1.5, 0.8 + 0.2j, 1.9)
    # Real kr (first loop) and the same kr as complex (second loop).
    assert f(3, 1, 1, 2, -1, 0, 1.5, 0.8, 0.3) == f(3, 1, 1, 2, -1, 0, 1.5 + 0j, 0.8, 0.3)


def test_complex_angles_and_wavenumbers_match_the_series(native):
    for lam, mu, l, m in [(2, 0, 1, 1), (3, -2, 2, 1)]:
        for kr, theta, phi in [(1.4 - 0.3j, 0.6 + 0.4j, 0.5), (2.2 + 0.5j, 2.1 - 0.3j, -1.1)]:
            for kind, singular, f in [(0, False, native.tl_vsw_rA), (1, True, native.tl_vsw_B)]:
                ref = series_reference(lam, mu, l, m, kind, kr, theta, phi, singular)
                got = f(lam, mu, l, m, kr, theta, phi)
                assert abs(got - ref) <= 1e-13 * abs(ref), (lam, mu, l, m, kr, theta)


def test_zero_distance(native):
    f_sh, f_sp = native.sw_translate_sh, native.sw_translate_sp
    assert f_sh(1, 0, 0, 1, 0, 0, 0.0, 0.0, 0.0) == 0
    assert f_sp(2, 1, 1, 3, -1, 0, 1e-17, np.nan, np.inf) == 0
    assert f_sp(2, 1, 1, 3, -1, 0, 1e-16, 0.4, 0.2) != 0  # exactly 1e-16 is evaluated
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        f_sh(1, 0, 2, 1, 0, 0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        f_sh(np.full(3, 1), 0, 2, 1, 0, 0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=f"^{SH_TEXT}$"):
        native.tl_vsw_A(1, 0, 1, 0, 0j, 0.5, 0.0)
    with pytest.raises(ValueError, match=f"^{SH_TEXT}$"):
        native.tl_vsw_B(1, 1, 1, 1, np.zeros(3, complex), 0.5, 0.0)
    # Exactly zero is the singular point; a tiny nonzero x is evaluated (and overflows).
    with pytest.raises(ValueError) as e:
        native.tl_vsw_A(1, 0, 1, 0, 1e-200j, 0.5, 0.0)
    assert str(e.value) != SH_TEXT
    assert native.tl_vsw_B(1, 0, 1, 0, 0j, 0.5, 0.0) == 0  # no coupling terms
    # Regular: only degree 0 survives, the identity for equal modes.
    assert native.tl_vsw_rA(3, 2, 3, 2, 0j, 0.5, 0.0) == pytest.approx(1.0, abs=1e-15)
    assert native.tl_vsw_rA(3, 2, 2, 2, 0j, 0.5, 0.0) == 0


ERRORS = [
    ((2**31, 0, 0, 1, 0, 0), "invalid integer wave labels"),
    ((1, 0, 256, 1, 0, 0), "invalid integer wave labels"),
    ((1, 0, 0, 1, 0, -1), "invalid integer wave labels"),
    ((1, 0, 0, 1, 2**31, 0), "invalid integer wave labels"),
    ((129, 0, 0, 1, 0, 0), "invalid spherical mode"),
    ((1, 0, 0, 0, 0, 0), "invalid spherical mode"),
    ((1, 2, 0, 1, 0, 0), "invalid spherical mode"),
    ((1, 0, 0, -1, 0, 0), "invalid spherical mode"),
    ((1, 0, 0, 1, 0, 2), "invalid spherical mode"),
]


@pytest.mark.parametrize("labels,text", ERRORS)
def test_label_errors(native, labels, text):
    for f in (native.sw_translate_sh, native.sw_translate_rp):
        with pytest.raises(ValueError, match=f"^{text}$"):
            f(*labels, 1.0, 0.2, 0.3)
    if labels[2] == 0 and labels[5] == 0 and labels[0] != 129:
        with pytest.raises(ValueError, match=f"^{text}$"):
            native.tl_vsw_rA(labels[0], labels[1], labels[3], labels[4], 1.0 + 0j, 0.2, 0.3)


def test_non_finite_arguments(native):
    text = "^translation arguments must be finite$"
    for arg in [(np.inf, 0.2, 0.3), (1.0, np.nan, 0.3), (1.0, 0.2, -np.inf), (complex(1, np.nan), 0.2, 0.3)]:
        with pytest.raises(ValueError, match=text):
            native.sw_translate_rp(2, 1, 0, 1, 0, 1, *arg)
    # First check: also for pairs without coupling terms.
    with pytest.raises(ValueError, match=text):
        native.sw_translate_rh(2, 1, 0, 1, 0, 1, 1.0, np.nan, 0.3)
    # A radial function that overflows.
    with pytest.raises(ValueError):
        native.sw_translate_sp(128, 0, 0, 128, 0, 0, 1e-3, 0.2, 0.3)


def test_constant_invalid_labels_fail_before_any_element(native):
    out = np.full(1000, 7 + 7j)
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        native.tl_vsw_rA(1, 0, 129, 0, np.full(1000, np.nan + 0j), 0.1, 0.2, out=out)
    assert np.all(out == 7 + 7j)


def test_serial_parallel_and_thread_counts_agree(native):
    rng = np.random.default_rng(5)
    for n in (63, 64, 2000):
        lam, l = rng.integers(1, 12, n), rng.integers(1, 12, n)
        mu, m = rng.integers(-lam, lam + 1), rng.integers(-l, l + 1)
        pol, qol = rng.integers(0, 2, n), rng.integers(0, 2, n)
        arg = rng.uniform(0.1, 6, n), rng.uniform(0, np.pi, n), rng.uniform(-3, 3, n)
        results = []
        for threads in (1, 8):
            native.set_num_threads(threads)
            try:
                results.append([f(lam, mu, pol, l, m, qol, *arg) for f in
                                (native.sw_translate_sh, native.sw_translate_rh, native.sw_translate_sp)])
                # Constant labels: one shared pair over every element.
                results.append(native.tl_vsw_B(5, -2, 4, 3, arg[0] + 0j, arg[1], arg[2]))
            finally:
                native.set_num_threads(None)
        assert all(np.array_equal(a, b) for a, b in zip(results[0], results[2]))
        assert np.array_equal(results[1], results[3])
        each = [native.tl_vsw_B(5, -2, 4, 3, arg[0][i] + 0j, arg[1][i], arg[2][i]) for i in range(5)]
        assert np.array_equal(results[1][:5], each)
    # The error of an element in a parallel call.
    lam = np.ones(500, np.int64)
    lam[300] = 129
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        native.sw_translate_rp(lam, 0, 0, 1, 0, 0, 1.0, 0.2, 0.3)
