"""Lossless media whose zero imaginary parts carry a minus sign. -(1 + 0j),
np.conj(-1 + 0j) and -np.ones(n, complex) are all -1 - 0j, and a lossless
medium is lossless whatever the sign of its zero: every path that takes a
medium's root (the refractive indices, spheres, cylinders, stacks, channels,
the cylindrical-to-spherical conversions) gives the answer of +0j, bit for bit,
in its values, pushforwards and pullbacks. A gain of -1e-300 may keep the other
branch.

References for the +0j answer: closed forms of the indices, Bohren and
Huffman's coefficients of a magnetic sphere from SciPy's Bessel functions,
textbook Fresnel coefficients and flux balance for the interfaces, and
everywhere the limit of the medium with a loss of 1e-10 i in epsilon and mu
(the absorbing side).
"""
import itertools

import numpy as np
import pytest
from scipy.special import spherical_jn, spherical_yn

from test_negative_index_stacks import parity, up_root

# (epsilon, mu, kappa) real parts, and the parts whose zero imaginary part takes both signs.
MEDIA = {
    "eps": ((-1.0, -1.0, 0.0), "e"),
    "mu": ((-1.0, -1.0, 0.0), "m"),
    "both": ((-1.0, -1.0, 0.0), "em"),
    "plasma": ((-2.0, 1.0, 0.0), "em"),  # n = i sqrt 2, Z = -i / sqrt 2
    "chiral": ((-1.5, -1.2, 0.3), "emk"),
    "positive": ((2.25, 1.0, 0.0), "em"),  # control
}
HOSTS = [name for name in MEDIA if name != "plasma"]  # a medium that carries waves
LOSS = 1e-10


def signed(name):
    """The medium with every sign pattern of its marked zeros, all +0 first: a list of (eps, mu, kappa)."""
    re, marked = MEDIA[name]
    out = []
    for signs in itertools.product((0.0, -0.0), repeat=len(marked)):
        im = dict(zip(marked, signs))
        out.append(tuple(complex(r, im.get(part, 0.0)) for r, part in zip(re, "emk")))
    return out


def absorbing(name, loss=LOSS):
    (eps, mu, kappa), _ = MEDIA[name]
    return complex(eps, loss), complex(mu, loss), complex(kappa)


def closed_index(name):
    """n = sqrt(eps) sqrt(mu) of the lossless medium: -sqrt(eps mu) for two negative factors, i sqrt|eps mu| for
    factors of opposite sign."""
    (eps, mu, _), _ = MEDIA[name]
    r = np.sqrt(abs(eps * mu))
    return complex(-r if eps < 0 and mu < 0 else r) if eps * mu > 0 else complex(0.0, r)


def as_bytes(x):
    if isinstance(x, (tuple, list)):
        return b"|".join(as_bytes(y) for y in x)
    a = np.asarray(x)
    return f"{a.dtype}{a.shape}".encode() + np.ascontiguousarray(a).tobytes()


def one_answer(f, variants):
    """f of every variant, bit-equal to f of the first; returns that first answer."""
    first = f(*variants[0])
    want = as_bytes(first)
    for v in variants[1:]:
        assert as_bytes(f(*v)) == want, v
    return first


def close(got, want, rtol):
    got, want = np.asarray(got), np.asarray(want)
    assert np.abs(got - want).max() <= rtol * np.abs(want).max(), np.abs(got - want).max()


# ---- refractive indices ---------------------------------------------------------------

@pytest.mark.parametrize("name", MEDIA)
@pytest.mark.parametrize("scale", [1.0, 2.0 ** 600], ids=["unit", "scaled"])
def test_refractive_indices(native, name, scale):
    # 2^600: eps mu overflows and the factors are scaled first.
    variants = [(e * scale, m * scale, k * scale) for e, m, k in signed(name)]
    got = one_answer(lambda *v: native.refractive_indices(*v), variants)
    arrays = native.refractive_indices(*(np.array(c) for c in zip(*variants)))
    assert all(as_bytes(row) == as_bytes(got) for row in arrays)
    kappa = MEDIA[name][0][2]
    n = closed_index(name)
    close(got, scale * np.array([n - kappa, n + kappa]), 1e-15)


# ---- spheres ----------------------------------------------------------------------------

def bohren_huffman(l, x, n, mu):
    """a_l, b_l of a sphere of index n and permeability mu in vacuum at size parameter x."""
    def psi(z):
        return z * spherical_jn(l, z), spherical_jn(l, z) + z * spherical_jn(l, z, derivative=True)

    p, dp = psi(x)
    h, dh = spherical_jn(l, x) + 1j * spherical_yn(l, x), (spherical_jn(l, x, derivative=True)
                                                          + 1j * spherical_yn(l, x, derivative=True))
    q, dq = x * h, h + x * dh
    pm, dpm = psi(complex(n * x))
    a = (n * pm * dp - mu * p * dpm) / (n * pm * dq - mu * q * dpm)
    b = (mu * pm * dp - n * p * dpm) / (mu * pm * dq - n * q * dpm)
    return a, b


def sphere_layers(medium, host):
    """(eps, mu, kappa) columns of a sphere of the medium in vacuum, or of a dielectric sphere in the medium."""
    mats = [(4.0, 1.0, 0.0), medium] if host else [medium, (1.0, 1.0, 0.0)]
    return [np.array([m[i] for m in mats], complex) for i in range(3)]


SPHERE_ROWS = [(name, False) for name in MEDIA] + [(name, True) for name in HOSTS]


@pytest.mark.parametrize("name, host", SPHERE_ROWS)
def test_spheres(native, name, host):
    rng = np.random.default_rng(3)
    tangents = [rng.standard_normal(2) + 1j * rng.standard_normal(2) for _ in range(3)]
    x, l = 0.9, 2

    def mie(*medium):
        t, ctx = native.mie(l, np.array([x]), *sphere_layers(medium, host))
        return t, ctx.pushforward(np.array([0.3]), *tangents), ctx.pullback(np.array([[1, 0.5j], [0.2, 1 - 1j]]))

    def sphere(*medium):
        t, ctx = native.sphere(3, 1.0, np.array([x]), *sphere_layers(medium, host))
        return t, ctx.pushforward(0.1, np.array([0.3]), *tangents), ctx.pullback(np.ones(t.shape, complex))

    variants = signed(name)
    t = one_answer(mie, variants)[0]
    whole = one_answer(sphere, variants)[0]
    close(t, mie(*absorbing(name))[0], 1e-8)
    close(whole, sphere(*absorbing(name))[0], 1e-8)
    (eps, mu, kappa), _ = MEDIA[name]
    if not host and kappa == 0:
        a, b = bohren_huffman(l, x, closed_index(name), mu)
        close([-(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])], [a, b], 1e-13)
    if name == "plasma":
        # A cluster of such spheres (mu = 1) takes the same root.
        pos = np.array([[0.0, 0.0, 0.0], [0.0, 0.4, 1.1]])
        cluster = lambda e, *_: native.sphere_cluster(2, 1.0, np.array([0.3, 0.4]), np.array([e, 2.25]), pos)[0]
        close(one_answer(cluster, variants), cluster(absorbing(name)[0]), 1e-8)


# ---- cylinders --------------------------------------------------------------------------

CYLINDER_ROWS = [(name, False, kz) for name in MEDIA for kz in (0.3, 1.6)] + \
                [(name, True, kz) for name in HOSTS for kz in (0.3, 1.6)]


@pytest.mark.parametrize("name, host, kz", CYLINDER_ROWS)
def test_cylinders(native, name, host, kz):
    # kz 1.6: beyond the wavenumber of the medium, k_rho imaginary there.
    rng = np.random.default_rng(4)
    tangents = [rng.standard_normal(2) + 1j * rng.standard_normal(2) for _ in range(3)]
    radii = np.array([0.8])

    def mie_cyl(*medium):
        t, ctx = native.mie_cyl(kz, 1, 1.0, radii, *sphere_layers(medium, host))
        return (t, ctx.pushforward(np.float64(0.2), np.float64(0.1), np.array([0.3]), *tangents),
                ctx.pullback(np.array([[1, 0.5j], [0.2, 1 - 1j]])))

    def cylinder(*medium):
        t, ctx = native.cylinder(np.array([kz, -0.5 * kz]), 2, 1.0, radii, *sphere_layers(medium, host))
        return (t, ctx.pushforward(np.array([0.2, -0.1]), 0.1, np.array([0.3]), *tangents),
                ctx.pullback(np.ones(t.shape, complex)))

    variants = signed(name)
    close(one_answer(mie_cyl, variants)[0], mie_cyl(*absorbing(name))[0], 1e-8)
    close(one_answer(cylinder, variants)[0], cylinder(*absorbing(name))[0], 1e-8)


# ---- stacks -------------------------------------------------------------------------------

K0 = 2 * np.pi
# Below the interface a dielectric of index 2: q = 1.6 k0 propagates there and is evanescent in the media
# (but for helicity 0 of the chiral one, |n - kappa| = 1.64).
BELOW = (4.0, 1.0, 0.0)
QS = [(0.0, 0.0), (0.4 * K0, 0.1 * K0), (1.6 * K0, 0.0)]
MODES = [(0, 0), (0, 1)]


def wavenumbers(eps, mu, kappa):
    """(k_0, k_1) and Z of a medium at +0 (loss gives the absorbing side)."""
    eps, mu = complex(eps), complex(mu)
    n = np.sqrt(eps) * np.sqrt(mu)
    return K0 * np.array([n - kappa, n + kappa]), np.sqrt(mu / eps)


def signed_ports(name):
    """Ports (BELOW, medium) with every sign pattern of the zero imaginary parts of the medium's ks and Z."""
    (eps, mu, kappa), _ = MEDIA[name]
    k, z = wavenumbers(complex(eps), complex(mu), kappa)
    k = np.array([complex(v.real, 0.0) if v.imag == 0 else v for v in k])
    z = complex(z.real, 0.0) if z.imag == 0 else z
    kb, zb = wavenumbers(*BELOW)
    parts = [k[0], k[1], z]
    zeros = [i for i, v in enumerate(parts) if v.imag == 0]
    out = []
    for signs in itertools.product((0.0, -0.0), repeat=len(zeros)):
        p = list(parts)
        for i, s in zip(zeros, signs):
            p[i] = complex(p[i].real, s)
        out.append((np.array([kb, p[:2]]), np.array([zb, p[2]])))
    return out


def fresnel_rs_rp(name, q):
    """Textbook r_s, r_p from BELOW into the (achiral) medium."""
    (eps, mu, _), _ = MEDIA[name]
    (e1, m1, _), (kb, _) = BELOW, wavenumbers(*BELOW)
    kz1 = up_root(kb[0], q)
    kz2 = up_root(K0 * closed_index(name), q)
    return (mu * kz1 - m1 * kz2) / (mu * kz1 + m1 * kz2), (eps * kz1 - e1 * kz2) / (eps * kz1 + e1 * kz2)


@pytest.mark.parametrize("q", QS, ids=["normal", "oblique", "evanescent"])
@pytest.mark.parametrize("name", HOSTS)
def test_stacks(native, name, q):
    rng = np.random.default_rng(5)
    q = np.array(q)
    t_ks, t_zs = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)), np.array([0.3 + 0.1j, -0.2j])
    inc = np.array([[1.0, 0.3 - 0.2j], [0.5j, 1.0]])

    def interface(ks, zs):
        s, ctx = native.interface_coefficients(ks, zs, q, 2, True)
        return s, ctx.pushforward(t_ks, t_zs, 0.1 * q), ctx.pullback(np.ones(s.shape, complex))

    def slab(ks, zs):
        ks3, zs3 = np.array([ks[0], ks[1], ks[0]]), np.array([zs[0], zs[1], zs[0]])
        s, ctx = native.layer_stack(ks3, zs3, q[None], np.array([0.3]), 2, True)
        return s, ctx.pushforward(np.vstack([t_ks, t_ks[:1]]), np.r_[t_zs, 0.1], 0.1 * q[None], np.array([0.2])), \
            ctx.pullback(np.ones(s.shape, complex))

    def powers(ks, zs):
        s = np.ascontiguousarray(native.interface_coefficients(ks, zs, q, 2, False)[0])
        out = []
        for direction in (0, 1):
            if direction == 1 and q[0] > K0:
                continue  # too little propagates in the medium to illuminate from
            tr, ctx = native.smatrix_tr(s, inc, ks, zs, q[None], MODES, 2, True, direction, True)
            out += [tr, ctx.pushforward(np.zeros_like(s), inc, t_ks, t_zs, q[None]), ctx.pullback(np.ones(tr.shape))]
            out.append(native.smatrix_tr_value(s, inc, ks, zs, q[None], MODES, 2, True, direction))
        return out

    variants = signed_ports(name)
    s = one_answer(interface, variants)[0]
    one_answer(slab, variants)
    tr = one_answer(powers, variants)
    # The lossless medium conserves the flux the dielectric sends in.
    np.testing.assert_allclose(tr[0].sum(axis=0), 1.0, rtol=0, atol=1e-13)
    lossy = wavenumbers(*absorbing(name))
    close(s, native.interface_coefficients(np.array([variants[0][0][0], lossy[0]]),
                                           np.array([variants[0][1][0], lossy[1]]), q, 2, True)[0], 1e-8)
    if MEDIA[name][0][2] == 0:
        np.testing.assert_allclose(np.diag(parity(s)[1, 0]), fresnel_rs_rp(name, q), rtol=0, atol=1e-14)


# ---- channels and cylindrical conversions --------------------------------------------------

SPH_MODES = [(0, l, m, p) for l in (1, 2) for m in range(-l, l + 1) for p in (0, 1)]
CYL_MODES = lambda kz: [(0, kz, m, p) for m in range(-2, 3) for p in (0, 1)]


def signed_ks(name):
    """The medium's pair of wavenumbers (k0 = 1) with every sign pattern of their zero imaginary parts."""
    k, _ = wavenumbers(*MEDIA[name][0])
    k = k / K0
    return [(np.array([complex(k[0].real, a), complex(k[1].real, b)]),) for a, b in
            itertools.product((0.0, -0.0), repeat=2)]


@pytest.mark.parametrize("name", HOSTS)
def test_channels_and_conversions(native, name):
    # Transverse and axial wavenumbers within every medium's |k| and beyond it (1.7).
    pos = np.array([[0.1, -0.2, 0.3]])
    q = np.array([[0.2, -0.1], [1.7, 0.2]])

    def spherical(ks):
        v, ctx = native.spherical_channels(SPH_MODES, pos, ks, q, [0, 1], 2.0, True, True)
        return v, ctx.pushforward(0.1 * pos, 0.3 * ks, 0.1 * q, 0.2), ctx.pullback(np.ones(v.shape, complex))

    def cylindrical(ks):
        out = []
        for kz in (0.3, 1.7):
            cq = np.array([[kz, 0.2], [kz, -0.4]])
            v, ctx = native.cylindrical_channels(CYL_MODES(kz), pos, ks, cq, [0, 1], 1.5, True, True)
            out += [v, ctx.pushforward(0.1 * pos, 0.3 * ks, 0.1 * cq, 0.2), ctx.pullback(np.ones(v.shape, complex))]
        return out

    def conversions(ks):
        kz = 1.7  # the axial angle's sine is imaginary: its root takes the medium's side
        return (native.cw_to_sw(SPH_MODES, CYL_MODES(kz), pos, [(0.3, 0.2, 0.1)], ks, True)[0],
                native.periodic_to_cw(CYL_MODES(kz), SPH_MODES, pos, [(0.3, 0.2, 0.1)], ks, 1.3, True)[0])

    variants = signed_ks(name)
    lossy = signed_ks(name)[0][0] + 1e-300j  # Im k of the absorbing side, too small to change a value
    close(one_answer(spherical, variants)[0], spherical(lossy)[0], 1e-13)
    beyond = one_answer(cylindrical, variants)[3]  # kz = 1.7
    close(beyond, cylindrical(lossy)[3], 1e-13)
    for got, want in zip(one_answer(conversions, variants), conversions(lossy)):
        close(got, want, 1e-13)
