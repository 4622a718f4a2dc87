"""Every entry of the Mie blocks of lossless spheres and cylinders (`mie`,
`mie_cyl`, `sphere`, `cylinder`), from the largest sizes down to where
|T|^2 leaves the normal doubles, and their derivatives.

References: two identities of a lossless reciprocal scatterer for its block
per unit of flux U (sphere: U[i][j] = T[i][j] |k_j| / |k_i|; cylinder:
U[i][j] = sign(k_i) T[i][j] (|k_j| / |k_i|)^1/2, k_h the host's helicity
wavenumbers): U^H U + (U + U^H) / 2 = 0 (I + 2U unitary) and U = U^T
(reciprocity); the field matching at raised precision in mpmath
(core/tests/data/mie_lossless.txt, made by make_mie_lossless.py); four-point
differences and the adjoint identity (derivcheck). The real parts of the
entries are of the size of |T|^2, far below the rounding of the imaginary
ones at small sizes, so every check weighs them on their own scale.
"""
import numpy as np
import pytest

import derivcheck as dc
from reference_tables import mie_blocks
from test_tmatrix import pair_blocks

# name -> relative sizes (outer 1), epsilon, mu, kappa (embedding medium last)
SPHERES = {
    "chiral": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.3, 0.0]),
    "chiral layered": ([0.7, 1.0], [2.25, 1.7, 1.0], [1.0, 1.3, 1.0], [0.2, -0.1, 0.0]),
    "chiral metal": ([1.0], [-3.0, 1.0], [1.0, 1.0], [0.2, 0.0]),
    "magnetic": ([1.0], [2.25, 1.0], [1.7, 1.0], [0.0, 0.0]),
    "chiral host": ([1.0], [2.25, 1.3], [1.0, 1.1], [0.1, 0.3]),
    "host kappa > n": ([1.0], [2.0, 1.0], [1.0, 1.0], [0.0, 1.3]),
    "double-negative chiral host": ([1.0], [2.25, -1.2], [1.0, -1.3], [0.3, 0.2]),
}
CYLINDERS = {
    "plain": ([1.0], [2.25, 1.0], [1.0, 1.0], [0.0, 0.0]),
    "chiral layered": ([0.7, 1.0], [2.25, 1.7, 1.0], [1.0, 1.3, 1.0], [0.2, -0.1, 0.0]),
    "chiral metal": ([1.0], [-4.0, 1.0], [1.0, 1.0], [0.3, 0.0]),
    "chiral host": ([1.0], [2.25, 1.3], [1.0, 1.1], [0.1, 0.3]),
    "host kappa > n": ([1.0], [2.0, 1.0], [1.0, 1.0], [0.0, 1.3]),
    "double-negative host": ([1.0], [2.25, -1.2], [1.0, -1.3], [0.0, 0.0]),
}
SIZES = 10.0 ** np.arange(1.5, -60.0, -0.5)
KZ = (0.0, 0.5, -0.3)  # times the host's smaller helicity wavenumber


def arrays(rel, eps, mu, kappa, size):
    return [np.asarray(rel, float) * size] + [np.asarray(v, complex) for v in (eps, mu, kappa)]


def host_k(native, eps, mu, kappa):
    """The host's helicity wavenumbers over k0, real (the host is lossless)."""
    k = native.refractive_indices(eps[-1], mu[-1], kappa[-1])
    assert not np.any(k.imag), k
    return k.real


def flux_weights(kind, native, eps, mu, kappa):
    """phi with U = phi * T entry by entry."""
    k = host_k(native, eps, mu, kappa)
    if kind == "sphere":
        return np.abs(k)[None, :] / np.abs(k)[:, None]
    return np.sign(k)[:, None] * np.sqrt(np.abs(k)[None, :] / np.abs(k)[:, None])


def check_lossless(u, what):
    """Reciprocity, and the form of the reciprocal part to 1e-14 of |U|^2 (a
    chiral host's weights round U01 and U10 apart by 1e-16 of themselves,
    which is far above |U|^2 at small sizes). False where |U|^2 lies below
    the normal doubles."""
    s = np.max(np.abs(u))
    if s * s < 1e-280:
        return False
    assert abs(u[0, 1] - u[1, 0]) <= 1e-15 * (abs(u[0, 1]) + s * s), what
    u = (u + u.T) / 2
    v = u / s
    form = v.conj().T @ v + (u + u.conj().T) / 2 / s / s  # over |U|^2, the real parts weighed on their own
    assert np.max(np.abs(np.linalg.eigvalsh(form))) <= 1e-14 * np.sum(np.abs(v) ** 2), what
    return True


@pytest.mark.parametrize("name", SPHERES)
def test_lossless_spheres_over_their_sizes(native, name):
    rel, eps, mu, kappa = SPHERES[name]
    phi = flux_weights("sphere", native, eps, mu, kappa)
    checked = 0
    for size in SIZES:
        xs = arrays(rel, eps, mu, kappa, size)
        whole = pair_blocks(native.sphere(4, 1.0, *xs)[0]) if size >= 1e-20 else None
        for l in range(1, 5):
            checked += check_lossless(phi * native.mie(l, *xs)[0], (size, l))
            if whole is not None:
                check_lossless(phi * whole[l * l - 1], (size, l, "sphere"))
    assert checked > 150


@pytest.mark.parametrize("name", CYLINDERS)
def test_lossless_cylinders_over_their_sizes(native, name):
    rel, eps, mu, kappa = CYLINDERS[name]
    phi = flux_weights("cylinder", native, eps, mu, kappa)
    k = np.min(np.abs(host_k(native, eps, mu, kappa)))
    checked = 0
    for kz in KZ:
        for size in SIZES:
            xs = arrays(rel, eps, mu, kappa, size)
            whole = pair_blocks(native.cylinder(np.array([kz * k]), 3, 1.0, *xs)[0]) if size >= 1e-20 else None
            for m in (-3, -2, -1, 0, 1, 2, 3, 5):
                checked += check_lossless(phi * native.mie_cyl(kz * k, m, 1.0, *xs)[0], (kz, size, m))
                if whole is not None and abs(m) <= 3:
                    check_lossless(phi * whole[m + 3], (kz, size, m, "cylinder"))
    assert checked > 1000


def stored():
    return [pytest.param(*row, id=f"{row[0]}{row[1]}{row[2]}") for row in mie_blocks("mie_lossless.txt")]


@pytest.mark.parametrize("kind, head, sizes, mats, want", stored())
def test_small_blocks_against_raised_precision(native, kind, head, sizes, mats, want):
    # every entry's imaginary part to 1e-14 of |T| and its real part, which
    # goes as the square of the reactance, to 2e-14 of |T|^2, through the
    # per-block call and the T-matrix
    radii = np.asarray(sizes, float)
    eps, mu, kappa = (np.array([m[i] for m in mats], complex) for i in range(3))
    if kind == "sphere":
        l, = head
        got = native.mie(l, radii, eps, mu, kappa)[0]
        whole = pair_blocks(native.sphere(l, 1.0, radii, eps, mu, kappa)[0])[l * l - 1]
    else:
        kz, m, k0 = head
        got = native.mie_cyl(kz, m, k0, radii, eps, mu, kappa)[0]
        whole = pair_blocks(native.cylinder(np.array([kz]), abs(m), k0, radii, eps, mu, kappa)[0])[m + abs(m)]
    s = np.max(np.abs(want))
    for t in (got, whole):
        assert np.max(np.abs((t - want).real)) <= 2e-14 * s * s
        assert np.max(np.abs((t - want).imag)) <= 1e-14 * s
        assert t[0, 1] == t[1, 0] or kind == "cylinder" or mats[-1][2] != 0


# ---- derivatives -----------------------------------------------------------------------

def check_derivatives(f, xs, ctx, real, scale, rng, what, complex_=True):
    """Along a real direction (real parts of every tangent, which keep the
    scatterer lossless): the real and the imaginary parts of the pushforward
    each against four-point differences (steps of 1e-4) to 1e-8 of their own
    size, and the adjoint identity for a real cotangent, which weighs the
    real parts alone. Along a complex direction (unless complex_ is false),
    both checks on the whole block."""
    ts = [np.real(t) for t in dc.random_tangents(rng, xs)]
    scale(ts)
    jt = ctx.pushforward(*ts)
    fd = dc.directional(f, xs, ts, method="richardson", h=1e-4)
    dc.assert_close(jt.real, fd.real, rtol=1e-8, what=f"Re {what}")
    dc.assert_close(jt.imag, fd.imag, rtol=1e-8, what=f"Im {what}")
    w = rng.standard_normal(jt.shape)
    dc.assert_adjoint(w, jt.real, ts, ctx.pullback(w))
    if complex_:
        dc.check_record(f, xs, ctx.pushforward, ctx.pullback, rng, method="richardson", rtol=1e-8, real=real,
                        h=1e-4, constrain=scale)


DERIVATIVE_SIZES = 10.0 ** np.arange(0.5, -40.0, -3.5)
# Where a lossless medium's root lies on a branch that any loss or gain
# moves to one side or the other (a metal's n = i sqrt(-epsilon mu), a
# negative host's n, a cylinder's host k_rho where Re k < 0), differences
# in complex directions straddle it: the real directions only.
ON_BRANCH = {"sphere": {"chiral metal", "double-negative chiral host"},
             "cylinder": {"chiral metal", "host kappa > n", "double-negative host"}}


@pytest.mark.parametrize("name", SPHERES)
def test_derivatives_of_lossless_spheres(native, name):
    rel, eps, mu, kappa = SPHERES[name]
    rng = np.random.default_rng(len(name))
    for size in DERIVATIVE_SIZES:
        xs = arrays(rel, eps, mu, kappa, size)
        for l in (1, 2, 3):
            t, ctx = native.mie(l, *xs)
            if np.max(np.abs(t)) ** 2 < 1e-280:
                continue

            def f(v, l=l):
                return native.mie(l, np.real(v[0]).astype(float), *[np.asarray(a, complex) for a in v[1:]])[0]

            def scale(ts, x=xs[0]):
                ts[0] *= x  # steps of the sizes relative to themselves

            check_derivatives(f, xs, ctx, [True, False, False, False], scale, rng, (size, l),
                              name not in ON_BRANCH["sphere"])


@pytest.mark.parametrize("name", CYLINDERS)
def test_derivatives_of_lossless_cylinders(native, name):
    rel, eps, mu, kappa = CYLINDERS[name]
    k = np.min(np.abs(host_k(native, eps, mu, kappa)))
    rng = np.random.default_rng(len(name))
    for kz in KZ[:2]:
        for size in DERIVATIVE_SIZES:
            xs = [np.array(kz * k), np.array(1.0)] + arrays(rel, eps, mu, kappa, size)
            for m in (0, 1, -2, 3):
                t, ctx = native.mie_cyl(kz * k, m, 1.0, *xs[2:])
                if np.max(np.abs(t)) ** 2 < 1e-280:
                    continue

                def f(v, m=m):
                    return native.mie_cyl(float(np.real(v[0])), m, float(np.real(v[1])),
                                          np.real(v[2]).astype(float), *[np.asarray(a, complex) for a in v[3:]])[0]

                def scale(ts, x=xs[2]):
                    ts[2] *= x

                check_derivatives(f, xs, ctx, [True, True, True, False, False, False], scale, rng, (kz, size, m),
                                  name not in ON_BRANCH["cylinder"])


@pytest.mark.parametrize("kind, name, size", [("sphere", "chiral layered", 1e-4), ("sphere", "chiral host", 1e-9),
                                              ("cylinder", "chiral layered", 1e-5), ("cylinder", "chiral host", 1e-8)])
def test_tmatrix_derivatives_of_small_lossless_particles(native, kind, name, size):
    rel, eps, mu, kappa = (SPHERES if kind == "sphere" else CYLINDERS)[name]
    xs = [np.array(1.0)] + arrays(rel, eps, mu, kappa, size)
    if kind == "sphere":
        _, ctx = native.sphere(2, *xs)

        def f(v):
            return native.sphere(2, float(np.real(v[0])), np.real(v[1]).astype(float),
                                 *[np.asarray(a, complex) for a in v[2:]])[0]
        real = [True, True, False, False, False]
        sizes = 1
    else:
        kz = np.array([0.0, 0.5 * np.min(np.abs(host_k(native, eps, mu, kappa)))])
        xs = [kz] + xs
        _, ctx = native.cylinder(kz, 2, *xs[1:])

        def f(v):
            return native.cylinder(np.real(v[0]).astype(float), 2, float(np.real(v[1])), np.real(v[2]).astype(float),
                                   *[np.asarray(a, complex) for a in v[3:]])[0]
        real = [True, True, True, False, False, False]
        sizes = 2

    def scale(ts):
        ts[sizes] *= xs[sizes]

    check_derivatives(f, xs, ctx, real, scale, np.random.default_rng(3), kind, complex_=False)
