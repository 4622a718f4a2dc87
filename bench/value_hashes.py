"""Hashes of values, derivatives, saved states and error texts of the EBCM Q
matrix, layer stacks, the powers of their S-matrices, Mie coefficients of spheres and cylinders, wave fields,
the spherical Bessel ufuncs, the channels of periodic arrays and their lattice expansions, for speed work that
must change no bit: run it on two builds and compare the lines.

    PYTHONPATH=build/release/pkg python3 bench/value_hashes.py

One line per group: the group name and the SHA-256 of everything it
produced (array bytes with their shapes and dtypes, error class and text),
on one thread and on all threads (each group's two runs must agree).
"""
import hashlib
import os

import numpy as np

import nuvrel_rs._native as native


class Hash:
    def __init__(self):
        self.h = hashlib.sha256()

    def add(self, *items):
        for x in items:
            if x is None:  # a failed call: its error text is in already
                continue
            if isinstance(x, (tuple, list)):
                self.add(*x)
                continue
            a = np.ascontiguousarray(np.asarray(x))
            self.h.update(f"{a.dtype}{a.shape}".encode())
            self.h.update(a.tobytes())

    errors = 0

    def call(self, f, *args):
        try:
            out = f(*args)
        except Exception as e:  # noqa: BLE001: the error is part of the result
            self.h.update(f"{type(e).__name__}: {e}".encode())
            self.errors += 1
            return None
        return out

    def hexdigest(self):
        return self.h.hexdigest()[:24]


def rng_array(rng, shape, complex_=True):
    a = rng.standard_normal(shape)
    return a + 1j * rng.standard_normal(shape) if complex_ else a


# ---- EBCM ---------------------------------------------------------------------------

def spheroid(a, c, nodes, extra=()):
    x, w = np.polynomial.legendre.leggauss(nodes)
    th = np.concatenate([np.arccos(x), np.asarray(extra, float)])
    w = np.concatenate([w, np.full(len(extra), 0.3)])
    st, ct = np.sin(th), np.cos(th)
    r = 1 / np.sqrt(st ** 2 / a ** 2 + ct ** 2 / c ** 2)
    dr = -r ** 3 * st * ct * (1 / a ** 2 - 1 / c ** 2)
    with np.errstate(divide="ignore"):
        wt = np.where(st > 0, 2 * np.pi * w / np.where(st > 0, st, 1), 0.7)
    return np.stack([th, wt, r, dr], axis=1)


def ebcm_cases():
    rng = np.random.default_rng(45)
    s1 = spheroid(1.0, 1.6, 40)
    s2 = spheroid(2.0, 1.0, 30, extra=(0.0, np.pi, 1e-300, np.pi / 2))
    s3 = spheroid(0.05, 0.08, 12)  # small |k r|: the regular series
    s4 = s2.copy()
    s4[::3, 1] *= -2.0
    s4[1, 1] = 0.0
    full = [(l, m, p) for l in range(1, 7) for m in range(-l, l + 1) for p in (1, 0)]
    sparse = [(l, m, p) for l in (1, 4, 9, 10) for m in (-1, 0, 1, 3) if abs(m) <= l for p in (0, 1)]
    mixed = [(3, 1, 0), (1, 1, 1), (5, -2, 0), (2, 1, 1), (2, -2, 1), (7, 0, 0), (3, 1, 0), (4, 0, 1), (6, 1, 1)]
    achiral = np.array([[1.6 + 0.02j] * 2, [1.0, 1.0]], complex)
    chiral = np.array([[1.7 + 0.1j, 1.3], [1.0, 1.1]], complex)
    cases = []
    for m in range(-8, 9):
        modes = [(l, m, p) for l in range(max(1, abs(m)), 9) for p in (1, 0)]
        cases.append(("per order", s1, modes, modes, achiral, (1.0, 1.6 + 0.02j)))
    cases += [
        ("full", s1, full, full, achiral, (1.0, 1.6)),
        ("full chiral", s2, full, full, chiral, (0.8 + 0.1j, 1.3)),
        ("sparse", s2, sparse, sparse[::-1], chiral, (1.0, 2.0)),
        ("mixed", s4, mixed, mixed[::-1] + [(9, 9, 1)], chiral, (0.5 - 0.2j, 1.1)),
        ("small", s3, full, full, achiral, (1.0, 1.6)),
        ("one helicity", s1, [(l, 1, 1) for l in range(1, 9)], [(l, 1, 0) for l in range(1, 9)],
         np.array([[0, 1.6], [1.0, 0]], complex), (1.0, 1.6)),
        ("large k", s1, full, full, np.array([[30 + 2j] * 2, [25.0] * 2], complex), (1.0, 1.2)),
        # products of parts near the largest double
        ("large fields", spheroid(1.0, 1.0, 2), [(1, 0, 1)], [(1, 0, 1)],
         np.array([[1 + 700j] * 2, [1 + 19.5j] * 2], complex), (1.0, 1.0)),
    ]
    axis = spheroid(1.0, 1.4, 1)
    axis[0, 0], axis[0, 3] = -0.0, 0.25
    for m in (2, -3, 1):
        modes = [(l, m, p) for l in range(max(1, abs(m)), 6) for p in (1, 0)]
        cases.append(("axis", axis, modes, modes, achiral, (1.0, 1.6)))
    return cases, rng


def ebcm(h):
    cases, rng = ebcm_cases()
    for name, s, dest, src, ks, zs in cases:
        for singular in (True, False):
            for area in (True, False):
                r = h.call(native.ebcm_qmat, s, dest, src, ks, zs, singular, area)
                if r is None:
                    continue
                q, ctx = r
                h.add(q, np.frombuffer(bytes(ctx._state()), np.uint8))
                if name.startswith("per order") and not (singular and area):
                    continue
                t = [rng.standard_normal(len(s)), rng.standard_normal(len(s)), rng_array(rng, (2, 2)),
                     rng_array(rng, 2)]
                h.add(h.call(ctx.pushforward, *t))
                h.add(h.call(ctx.pullback, rng_array(rng, q.shape)))
    # failures: an outgoing wave of high degree at a tiny radius, bad samples
    tiny = spheroid(1e-30, 1e-30, 6)
    h.call(native.ebcm_qmat, tiny, [(120, 0, 0)], [(120, 0, 0)], np.ones((2, 2), complex), (1, 1), True, True)
    bad = spheroid(1.0, 1.2, 6)
    bad[2, 2] = -1.0
    h.call(native.ebcm_qmat, bad, [(1, 0, 0)], [(1, 0, 0)], np.ones((2, 2), complex), (1, 1), True, True)


# ---- layer stacks -------------------------------------------------------------------

def stacks(h):
    rng = np.random.default_rng(7)
    for layers, chiral in ((0, False), (1, True), (3, True), (20, False), (20, True)):
        eps = 1.0 + 2.0 * rng.random(layers + 2) + 0.2j * rng.random(layers + 2)
        kappa = (0.1 * rng.random(layers + 2) + 0.01j * rng.random(layers + 2)) if chiral else np.zeros(layers + 2)
        n = np.sqrt(eps)
        for k0 in (1.0, 7.5):
            ks = np.stack([k0 * (n - kappa), k0 * (n + kappa)], axis=1).astype(complex)
            zs = (1 / n).astype(complex)
            q = np.concatenate([rng.uniform(-1.5, 1.5, (5, 2)) * k0, [[k0 * 3.0, 0.0]]])
            thick = rng.uniform(0.0, 0.6, layers)
            if layers:
                thick[0] = 0.0
            for axis, fixed in ((2, False), (0, True), (1, False)):
                r = h.call(native.layer_stack, ks, zs, q, thick, axis, fixed)
                if r is None:
                    continue
                s, ctx = r
                h.add(s, np.frombuffer(bytes(ctx._state()), np.uint8))
                t = [rng_array(rng, ks.shape), rng_array(rng, zs.shape), rng.standard_normal(q.shape),
                     rng.standard_normal(thick.shape)]
                h.add(h.call(ctx.pushforward, *t))
                h.add(h.call(ctx.pullback, rng_array(rng, s.shape)))
                r = h.call(native.layer_stack, ks, zs, np.zeros((1, 2)), thick, axis, fixed)
                if r is not None:
                    h.add(r[0], np.frombuffer(bytes(r[1]._state()), np.uint8))
    h.call(native.layer_stack, np.ones((3, 2), complex), np.ones(3, complex), np.zeros((1, 2)), [-1.0], 2, False)


def interfaces(h):
    """Single interfaces and star products (bit for bit: no change of method)."""
    rng = np.random.default_rng(8)
    for chiral in (False, True):
        eps = 1.0 + 2.0 * rng.random(2) + 0.2j * rng.random(2)
        kappa = 0.1 * rng.random(2) + 0.01j * rng.random(2) if chiral else np.zeros(2)
        n = np.sqrt(eps)
        ks = np.stack([n - kappa, n + kappa], axis=1).astype(complex)
        zs = (1 / n).astype(complex)
        for q in ([0.3, -0.2], [0.0, 0.0], [2.5, 0.1], [float(ks[0, 0].real), 0.0]):
            for axis, fixed in ((2, False), (0, True)):
                r = h.call(native.interface_coefficients, ks, zs, np.array(q), axis, fixed)
                if r is None:
                    continue
                s, ctx = r
                h.add(s, np.frombuffer(bytes(ctx._state()), np.uint8))
                h.add(h.call(ctx.pushforward, rng_array(rng, (2, 2)), rng_array(rng, 2), rng.standard_normal(2)))
                h.add(h.call(ctx.pullback, rng_array(rng, s.shape)))
    for n in (1, 2, 3):
        a, b = rng_array(rng, (2, 2, n, n)) * 0.4, rng_array(rng, (2, 2, n, n)) * 0.4
        r = h.call(native.smatrix_add, a, b)
        if r is not None:
            h.add(r[0], np.frombuffer(bytes(r[1]._state()), np.uint8))


# ---- powers -------------------------------------------------------------------------

def powers(h):
    """smatrix_tr and smatrix_tr_value of layer stacks, lossy and lossless, chiral and achiral ports, one
    channel and several, propagating and evanescent columns (their pairs), both bases and directions: values,
    derivatives, states and refusals."""
    rng = np.random.default_rng(11)
    k0 = 2 * np.pi
    media = [
        ([1.0, 2.25, 1.7], [0.0, 0.0, 0.0]),                    # lossless achiral ports
        ([1.0 + 0.05j, 2.1 + 0.1j, 2.25], [0.0, 0.0, 0.0]),     # a lossy port
        ([2.25, 1.0, 2.25], [0.3, 0.0, 0.0]),                   # a lossless chiral port
    ]
    for eps, kappa in media:
        n = np.sqrt(np.asarray(eps, complex))
        kappa = np.asarray(kappa, complex)
        ks = np.stack([k0 * (n - kappa), k0 * (n + kappa)], axis=1)
        zs = 1 / n
        q = np.array([[0.3 * k0, 0.1], [1.2 * k0, -0.4], [1.6 * k0, 0.0], [0.0, 0.0]])
        st, _ = native.layer_stack(ks, zs, q, [0.15], 2, False)
        c = len(q)
        s = np.zeros((2, 2, 2 * c, 2 * c), complex)
        for i in range(c):
            s[:, :, 2 * i:2 * i + 2, 2 * i:2 * i + 2] = st[i]
        modes = [(i // 2, i % 2) for i in range(2 * c)]
        ports_k, ports_z = ks[[0, -1]], zs[[0, -1]]
        achiral = not kappa.any()
        for helicity in ((True, False) if achiral else (True,)):
            u = np.kron(np.eye(c), np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0))
            m = s if helicity else np.ascontiguousarray(u @ s @ u)
            for direction in (0, 1):
                for inc in (np.eye(2 * c, 3, dtype=complex), rng_array(rng, (2 * c, 4)),
                            np.eye(2 * c, 1, -4, dtype=complex), np.eye(2, 1, dtype=complex)):
                    n_modes = len(inc)
                    blocks = np.ascontiguousarray(m[:, :, :n_modes, :n_modes])
                    args = (ports_k, ports_z, q[:(n_modes + 1) // 2], modes[:n_modes], 2, helicity, direction)
                    h.add(h.call(native.smatrix_tr_value, blocks, inc, *args))
                    r = h.call(native.smatrix_tr, blocks, inc, *args, False)
                    if r is None:
                        continue
                    v, ctx = r
                    h.add(v, np.frombuffer(bytes(ctx._state()), np.uint8))
                    t = [rng_array(rng, blocks.shape), rng_array(rng, inc.shape), rng_array(rng, (2, 2)).real + 0j,
                         rng_array(rng, 2).real + 0j, rng.standard_normal((len(args[2]), 2))]
                    h.add(h.call(ctx.pushforward, *t))
                    h.add(h.call(ctx.pullback, rng.standard_normal(v.shape)))


# ---- Mie ----------------------------------------------------------------------------

def mie(h):
    rng = np.random.default_rng(3)
    spheres = [([0.1], [2.25 + 0.1j, 1.0], None), ([10.0], [2.25 + 0.03j, 1.0], None),
               ([50.0], [1.5 + 0.01j, 1.0], None), ([200.0], [2.25 + 0.03j, 1.0], None),
               ([3.0, 5.0, 7.0, 9.0, 10.0], [2.25, 4.0 + 1.0j, 1.44, 9.0 + 0.06j, 1.96, 1.0], None),
               ([2.0, 4.0], [2.0 + 0.1j, 3.0, 1.2], ([1.1, 1.0, 1.0], [0.1, -0.05 + 0.01j, 0.0])),
               ([30.0], [100.0 + 60.0j, 1.0], None),
               # lossless: blocks and derivatives in the lossless form
               ([1e-3], [2.25, 1.0], None), ([2.0], [2.25, 1.0], None),
               ([0.5, 1.0], [4.0, 2.25, 1.3], ([1.0, 1.2, 1.0], [0.2, -0.1, 0.3]))]
    for sizes, eps, chiral in spheres:
        x = np.array(sizes, float)
        e = np.array(eps, complex)
        if chiral:
            mu, kap = chiral
        mu = np.array(mu, complex) if chiral else np.ones(len(e), complex)
        kap = np.array(kap, complex) if chiral else np.zeros(len(e), complex)
        top = min(128, int(x[-1] + 4 * x[-1] ** (1 / 3) + 2))
        degrees = list(range(1, top + 1)) + [128, 1, top // 2, 128, top]
        for l in degrees:
            r = h.call(native.mie, l, x, e, mu, kap)
            if r is None:
                continue
            t, ctx = r
            h.add(t)
            if l % 7 == 1 or l == top:
                h.add(np.frombuffer(bytes(ctx._state()), np.uint8))
                ts = [rng.standard_normal(len(x)), rng_array(rng, len(e)), rng_array(rng, len(e)),
                      rng_array(rng, len(e))]
                h.add(h.call(ctx.pushforward, *ts))
                h.add(h.call(ctx.pullback, rng_array(rng, (2, 2))))
    # interleaved spheres, and a sphere one ulp apart
    a, b = np.array([10.0]), np.array([np.nextafter(10.0, 11.0)])
    e, one, zero = np.array([2.25, 1.0], complex), np.ones(2, complex), np.zeros(2, complex)
    for l in range(1, 40):
        h.add(native.mie(l, a, e, one, zero)[0], native.mie(l, b, e, one, zero)[0])
    for args in ((0, a, e, one, zero), (129, a, e, one, zero), (3, np.array([-1.0]), e, one, zero),
                 (3, a, np.array([2.25, np.nan]), one, zero), (3, np.array([2.0, 1.0]), np.ones(3), one, zero)):
        h.call(native.mie, *args)


def sphere_cases():
    """(name, sizes, epsilon, mu, kappa, degrees) of layered spheres: the regimes of the degree loops (one degree
    past the size's, a fixed lmax, 128), many layers (graded, alternating metal films, a lossless lens), shells on
    their light line, chiral and lossless layers, strongly absorbing and tiny ones."""
    def plain(sizes, m):
        eps = np.r_[np.asarray(m, complex) ** 2, 1.0]
        return [np.asarray(sizes, float), eps, np.ones(len(eps), complex), np.zeros(len(eps), complex)]

    def graded(n, x, loss=0.0):
        s = x * np.arange(1, n + 1) / n
        return plain(s, np.sqrt(2 - (s / x) ** 2) + 1j * loss)

    films = plain(np.linspace(2.0, 4.0, 8), [1.5 if k % 2 else 0.3 + 4j for k in range(8)])
    cases = [
        ("coated", plain([8.0, 10.0], [1.5 + 0.01j, 2.0 + 0.1j]), list(range(1, 23)) + [40, 128, 21, 1]),
        ("three", plain([6.0, 8.0, 10.0], [1.5, 1.8, 1.5]), list(range(1, 41))),
        ("five", plain(np.linspace(5, 10, 5), [1.5 + 0.01j, 2 + 0.1j, 1.3, 1.8 + 0.02j, 1.6]),
         list(range(1, 22)) + list(range(128, 20, -9))),
        ("small three", plain([0.6, 0.8, 1.0], [1.5, 1.8, 1.5]), list(range(1, 129))),
        ("ten", plain(np.linspace(1, 10, 10), [1.5 + 0.01j, 1.8, 1.3 + 0.1j, 2.0, 1.4, 1.7 + 0.01j, 1.2, 1.9, 1.5,
                                                 1.6]), list(range(1, 129))),
        ("five x50", plain(np.linspace(25, 50, 5), [1.5 + 0.01j, 2 + 0.1j, 1.3, 1.8 + 0.02j, 1.6]),
         list(range(1, 68))),
        ("nanoshell", plain([0.5, 0.75], [np.sqrt(1 - 81 / (2.5 * (2.5 + 0.07j))), 1.45]), list(range(1, 9))),
        ("films", films, list(range(1, 25)) + [60, 128]),
        ("graded 64", graded(64, 20.0), list(range(1, 32)) + [128]),
        ("graded 65", graded(65, 20.0, 0.01), list(range(1, 32)) + [100]),
        ("graded 130", graded(130, 10.0), [1, 5, 17, 18, 40, 128]),
        ("graded 1000", graded(1000, 20.0), [1, 30, 31, 70]),
        ("enz shell", [np.array([0.6, 1.0]), np.array([4, 1e-8, 1], complex), np.ones(3, complex),
                       np.zeros(3, complex)], list(range(1, 12)) + [40, 128]),
        ("mnz shell", [np.array([0.6, 1.0]), np.array([4, 2.25, 1], complex), np.array([1, 1e-9, 1], complex),
                       np.zeros(3, complex)], [1, 2, 3, 8, 13]),
        ("chiral line", [np.array([0.6, 1.0]), np.array([4, 2.25, 1], complex), np.ones(3, complex),
                         np.array([0, 1.5, 0], complex)], [1, 2, 3, 7, 20]),
        ("middle line", [np.array([0.5, 0.8, 1.2]), np.array([2.25, 1e-10, 2.25 + 0.1j, 1], complex),
                         np.ones(4, complex), np.zeros(4, complex)], [1, 2, 5, 8]),
        ("lossy line", [np.array([20.0, 40.0]), np.array([4, 1e-30 + 1e-3j, 1], complex), np.ones(3, complex),
                        np.zeros(3, complex)], [1, 2, 40, 60]),
        ("chiral layers", [np.array([0.7, 1.3, 2.0]), np.array([2.1 + 0.3j, 3.0 + 0.1j, 1.8, 1.1], complex),
                           np.array([1.2 + 0.05j, 0.9, 1.0, 1.0], complex),
                           np.array([0.15 + 0.01j, -0.2, 0.1, 0.05], complex)], list(range(1, 14)) + [128]),
        ("lossless chiral", [np.array([0.5, 1.0]), np.array([4.0, 2.25, 1.3], complex),
                             np.array([1.0, 1.2, 1.0], complex), np.array([0.2, -0.1, 0.3], complex)],
         list(range(1, 10)) + [30]),
        ("lossless three", plain([6.0, 8.0, 10.0], [1.5, 2.0, 1.3]), list(range(1, 24))),
        ("lossless x50", plain([50.0], [1.5]), [1, 30, 66, 67, 90]),
        ("absorbing shell", plain([50.0, 60.0], [1.5, 0.2 + 8.0j]), [1, 20, 77, 78, 128]),
        ("tiny coated", plain([1e-3, 2e-3], [2.0 + 0.1j, 1.5]), [1, 2, 3, 10, 128]),
    ]
    return cases


def spheres(h):
    """mie and sphere over the layered spheres of sphere_cases: every listed degree's block, in the listed order
    (a loop with a degree past the size's, down again, a fixed lmax), with its state, both derivatives (real and
    complex material tangents) and the state read back; then sphere's T-matrix, state and derivatives."""
    rng = np.random.default_rng(29)
    for name, xs, degrees in sphere_cases():
        n = len(xs[0])
        for l in degrees:
            r = h.call(native.mie, l, *xs)
            if r is None:
                continue
            t, ctx = r
            h.add(t)
            if n > 200 and l != degrees[0]:
                continue
            state = np.frombuffer(bytes(ctx._state()), np.uint8)
            h.add(state)
            real = [rng.standard_normal(n) * xs[0]] + [rng.standard_normal(n + 1) + 0j for _ in range(3)]
            full = [rng.standard_normal(n) * xs[0]] + [rng_array(rng, n + 1) for _ in range(3)]
            h.add(h.call(ctx.pushforward, *real), h.call(ctx.pushforward, *full))
            h.add(h.call(ctx.pullback, rng_array(rng, (2, 2))))
            back = native.MieContext._from_state(state)
            h.add(h.call(back.pushforward, *full), h.call(back.pullback, rng_array(rng, (2, 2))))
        if n > 200:
            continue
        for lmax in sorted({min(degrees[-1], 12), 4}):
            r = h.call(native.sphere, lmax, 1.0, *xs)
            if r is None:
                continue
            t, ctx = r
            h.add(t, np.frombuffer(bytes(ctx._state()), np.uint8))
            ts = [np.array(rng.standard_normal()), rng.standard_normal(n) * xs[0]] + [rng_array(rng, n + 1)
                                                                                     for _ in range(3)]
            h.add(h.call(ctx.pushforward, *ts), h.call(ctx.pullback, rng_array(rng, t.shape)))


# ---- cylinders ----------------------------------------------------------------------

def cylinders(h):
    """mie_cyl and cylinder: blocks, states and both derivatives over sizes, orders and kz, with shells and
    the host near their light lines and the scaled bases of small radii at high orders."""
    rng = np.random.default_rng(17)
    # relative radii, epsilon, kappa (host last)
    cases = [([1.0], [2.25 + 0.1j, 1.0], [0, 0]), ([1.0], [-2 + 0.5j, 1.0], [0, 0]),
             ([0.5, 1.0], [-2 + 0.5j, 2.25, 1.0], [0, 0, 0]), ([0.5, 1.0], [9.0, 2.25, 1.0], [0, 0, 0]),
             ([0.5, 1.0], [4.0, 2.25, 1.0], [0, 0.3, 0]), ([0.01, 1.0], [-2 + 0.5j, 2.25, 1.0], [0, 0, 0]),
             ([0.1, 0.4, 1.0], [16.0, 1.1, 16.0, 1.0], [0, 0, 0, 0]),
             ([0.1, 0.4, 1.0], [9.0, 1.1, 16.0, 1.0], [0, 0, 0.2, 0]),
             ([0.3, 0.6, 1.0], [-10 + 1j, 2.25, -3 + 0.2j, 1.44], [0, 0, 0, 0])]
    for rel, eps, kappa in cases:
        eps, kappa = np.array(eps, complex), np.array(kappa, complex)
        n = np.sqrt(eps)
        mu = np.ones(len(eps), complex)
        lines = [n[-1].real * (1 - 1e-6)] + [k * (1 - d) for i in range(1, len(eps) - 1) if eps[i].imag == 0
                                             for k in {n[i].real - kappa[i].real, n[i].real + kappa[i].real}
                                             for d in (1e-6, 1e-10)]
        for x in (1e-3, 1e-2, 0.1, 1.0, 10.0):
            radii = np.array(rel) * x
            for kz in [0.0, 0.3 * n[-1].real, 0.9 * n[-1].real, 0.99 * n[-1].real] + lines:
                for m in (0, 1, -3, 8, 20, 33, 36, 45, 56, 60):
                    r = h.call(native.mie_cyl, kz, m, 1.0, radii, eps, mu, kappa)
                    if r is None:
                        continue
                    t, ctx = r
                    h.add(t, np.frombuffer(bytes(ctx._state()), np.uint8))
                    ts = [rng.standard_normal(), rng.standard_normal(), rng.standard_normal(len(radii)) * radii,
                          rng_array(rng, len(eps)), rng_array(rng, len(eps)), rng_array(rng, len(eps))]
                    h.add(h.call(ctx.pushforward, *ts))
                    h.add(h.call(ctx.pullback, rng_array(rng, (2, 2))))
            kzs = np.array([0.0, 0.3 * n[-1].real, -lines[-1]])
            r = h.call(native.cylinder, kzs, 40, 1.0, radii, eps, mu, kappa)
            if r is not None:
                t, ctx = r
                h.add(t)
                ts = [rng.standard_normal(3), rng.standard_normal(), rng.standard_normal(len(radii)) * radii,
                      rng_array(rng, len(eps)), rng_array(rng, len(eps)), rng_array(rng, len(eps))]
                h.add(h.call(ctx.pushforward, *ts))
                h.add(h.call(ctx.pullback, rng_array(rng, t.shape)))


# ---- periodic arrays ----------------------------------------------------------------

def away_from_thresholds(q, ks, band=1 / 14):
    """The transverse vectors (rows of q) whose k^2 - |q|^2 keeps more than band of the size of its terms,
    |Re k^2| + |q|^2, in every medium of ks: where the channels and the lattice sums form their normal
    wavenumbers as the rounded squares give them."""
    q = np.asarray(q)
    q2 = np.sum(q ** 2, axis=-1)
    ok = np.ones(len(q2), bool)
    for k in ks:
        ok &= np.abs((k * k).real - q2) > band * (abs(k) ** 2 + q2)
    return q[ok]


def recorded(h, rng, r, tangents):
    """A recorded call's value and state, its pushforward along tangents() and its pullback of a random
    cotangent (nothing for a refused call)."""
    if r is None:
        return
    v, ctx = r
    h.add(v, np.frombuffer(bytes(ctx._state()), np.uint8))
    h.add(h.call(ctx.pushforward, *tangents()))
    h.add(h.call(ctx.pullback, rng_array(rng, v.shape)))


def channels(h):
    """spherical_channels and cylindrical_channels: values, states and both derivatives, lossy and lossless,
    chiral and achiral media, both bases, propagating and evanescent channels (none near a diffraction threshold:
    away_from_thresholds) and cylinder channels next to their axial cutoff."""
    rng = np.random.default_rng(23)
    smodes = [(s, l, m, p) for s in (0, 1) for l in range(1, 5) for m in range(-l, l + 1) for p in (1, 0)]
    spos = [[0.1, -0.05, 0.02], [-0.15, 0.2, -0.1]]
    cpos = [[0.05, -0.1, 0.2], [-0.2, 0.15, -0.3]]
    for ks in ((1.3, 1.3), (1.3 + 0.2j, 1.3 + 0.2j), (1.1 + 0.01j, 1.6 + 0.02j), (-1.4, -1.4)):
        ks = np.array(ks, complex)
        for helicity in ((True, False) if ks[0] == ks[1] else (True,)):
            q = away_from_thresholds(rng.uniform(-2.5, 2.5, (40, 2)), ks)
            pols = rng.integers(0, 2, len(q)).tolist()
            for fixed in (False, True):
                r = h.call(native.spherical_channels, smodes, spos, ks, q, pols, 1.7, helicity, fixed)
                recorded(h, rng, r, lambda: (rng.standard_normal((2, 3)), rng_array(rng, 2),
                                             rng.standard_normal(q.shape), float(rng.standard_normal())))
            kz = [0.0, 0.4, 0.97 * abs(ks[0].real)]
            cmodes = [(s, z, m, p) for s in (0, 1) for z in kz for m in range(-6, 7) for p in (0, 1)]
            x = rng.uniform(-3.0, 3.0, 30)
            for z in kz:
                both = np.stack([np.full(len(x), z), x], axis=1)
                kept = away_from_thresholds(x[:, None], np.sqrt(ks * ks - z * z))
                cq = both[np.isin(x, kept[:, 0])]
                pols = rng.integers(0, 2, len(cq)).tolist()
                r = h.call(native.cylindrical_channels, cmodes, cpos, ks, cq, pols, 1.1, helicity, False)
                recorded(h, rng, r, lambda: (rng.standard_normal((2, 3)), rng_array(rng, 2),
                                             rng.standard_normal(cq.shape), float(rng.standard_normal())))
    h.call(native.spherical_channels, smodes[:2], spos, [1.0, 1.0], [[1.0, 0.0]], [0], 1.0, True, False)


def lattices(h):
    """lattice_expansion and cylindrical_lattice_expansion of chains, square, hexagonal and 3D lattices: lossy
    and lossless media, Bloch vectors inside and outside the first zone, none of whose orders lies near the light
    line (away_from_thresholds); values, states and both derivatives."""
    rng = np.random.default_rng(29)
    hexagonal = [[1.0, 0.0], [0.5, np.sqrt(3) / 2]]
    smodes = [(0, l, m, p) for l in range(1, 3) for m in range(-l, l + 1) for p in (1, 0)] + [(1, 3, 1, 0)]
    spos, dpos = [[0.0, 0.0, 0.0], [0.1, -0.2, 0.05]], [[0.0, 0.0, 0.0], [0.1, -0.2, 0.05]]
    cmodes = [(i, z, m, p) for i in (0, 1) for z in (0.0, 0.3) for m in range(-3, 4) for p in (0, 1)]
    cells = [([[0.9]], 1), ([[0.8, 0.0], [0.0, 0.8]], 2), (hexagonal, 2),
             ([[1.0, 0.1, 0], [0, 1.1, 0], [0, 0, 0.9]], 3)]
    for ks in ((2.0 + 0.3j, 2.0 + 0.3j), (1.7 + 0.05j, 2.2 + 0.05j), (5.0, 5.0)):
        ks = np.array(ks, complex)
        for a, dim in cells:
            b = native.cell_reciprocal(np.array(a, float)) if dim > 1 else np.array([[2 * np.pi / a[0][0]]])
            for _ in range(3):
                kpar = rng.uniform(-1.0, 1.0, dim) @ b * 0.9
                orders = np.array(np.meshgrid(*[np.arange(-6, 7)] * dim, indexing="ij")).reshape(dim, -1).T
                g = kpar + orders @ b
                if len(away_from_thresholds(g, np.concatenate([ks, np.sqrt(ks * ks - 0.09)]))) < len(g):
                    continue
                tangents = lambda: (rng.standard_normal((2, 3)), rng.standard_normal((2, 3)), rng_array(rng, 2),
                                    rng.standard_normal(dim), rng.standard_normal((dim, dim)))
                r = h.call(native.lattice_expansion, smodes, smodes, dpos, spos, list(ks), True, list(kpar), a, 0)
                recorded(h, rng, r, tangents)
                if dim < 3:
                    r = h.call(native.cylindrical_lattice_expansion, cmodes, cmodes, dpos, spos, list(ks),
                               list(kpar), a, 0)
                    recorded(h, rng, r, tangents)


# ---- fields -------------------------------------------------------------------------

def fields(h):
    rng = np.random.default_rng(11)
    modes = [(0, l, m, p) for l in range(1, 9) for m in range(-l, l + 1) for p in (0, 1)]
    few = [(0, 3, 1, 0), (1, 2, -2, 1), (0, 7, 0, 1), (1, 1, 1, 0)]
    pts = rng.standard_normal((60, 3)) * 2.0
    pts[0] = 0.0
    pos = [(0.0, 0.0, 0.0), (0.3, -0.2, 0.5)]
    for basis in (modes, few):
        for ks in ((1.3, 1.3), (1.3 + 0.1j, 0.9)):
            for helicity in ((True, False) if ks[0] == ks[1] else (True,)):
                for singular in (False, True):
                    p = pts[1:] if singular else pts
                    a = rng_array(rng, len(basis))
                    r = h.call(native.field, basis, pos, a, p, ks, helicity, singular)
                    if r is not None:
                        h.add(r[0], np.frombuffer(bytes(r[1]._state()), np.uint8))
                    r = h.call(native.field_operator, basis, pos, p, ks, helicity, singular)
                    if r is not None:
                        h.add(r[0])


# ---- spherical Bessel ufuncs --------------------------------------------------------

def bessel(h):
    rng = np.random.default_rng(5)
    n = np.concatenate([np.arange(0, 12), rng.integers(0, 8, 4000), rng.integers(0, 60, 2000), [100, 300, 1000]])
    n = n.astype(float)
    reals = [rng.uniform(0, 1, n.size), rng.uniform(0.1, 30, n.size), rng.uniform(-40, 40, n.size),
             10 ** rng.uniform(-2, 6, n.size), 10 ** rng.uniform(6, 17, n.size) * rng.choice([-1, 1], n.size),
             10 ** rng.uniform(-300, -2, n.size)]
    special = np.array([0.0, -0.0, 1e-310, 5e-324, np.inf, -np.inf, np.nan, 1e300, 0.5, 2.5, 1e-8])
    for x in reals:
        for f in (native.spherical_yn, native.spherical_jn, native.spherical_yn_d, native.spherical_jn_d):
            h.add(h.call(f, n, x))
    nn, xx = np.meshgrid(np.arange(0, 20.0), special)
    for f in (native.spherical_yn, native.spherical_jn, native.spherical_yn_d, native.spherical_jn_d):
        h.add(h.call(f, nn, xx))
        h.add(h.call(f, n[:50], reals[1][:50] + 0.5j))
        for x in (0.7, 3.0, 40.0):  # one order at a time: no overflow in the row
            for order in range(0, 30):
                h.add(h.call(f, float(order), np.linspace(-x, x, 100)))
        for v in special:  # one element a call: a failing element fails its call
            for order in (0.0, 1.0, 2.0, 5.0):
                h.add(h.call(f, order, v))
    h.add(h.call(native.spherical_yn, np.array([-1.0, 0.5, np.nan]), 1.0))


BESSEL16 = ("jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d", "spherical_jn",
            "spherical_yn", "spherical_hankel1", "spherical_hankel2", "spherical_jn_d", "spherical_yn_d",
            "spherical_hankel1_d", "spherical_hankel2_d")


def bessel_orders(rng, m):
    return np.concatenate([rng.integers(0, 21, m).astype(float), rng.integers(0, 40, m // 4) + 0.5,
                           rng.uniform(-25, 25, m // 4), rng.integers(-20, 0, m // 8).astype(float),
                           [100.0, 199.0, 200.0, 300.0, 1000.0]])


def bessel_complex(h):
    """The sixteen Bessel-family ufuncs off the real axis (Im z != 0), every regime."""
    rng = np.random.default_rng(11)
    v = bessel_orders(rng, 4000)
    m = v.size
    zs = [rng.uniform(0.1, 50, m) + 1j * rng.uniform(-5, 5, m),
          rng.uniform(-50, 50, m) + 1j * 10 ** rng.uniform(-14, 0, m) * rng.choice([-1, 1], m),
          rng.uniform(0.5, 40, m) + 1j * rng.uniform(1e-6, 0.5, m),  # just above the axis
          10 ** rng.uniform(-300, 3, m) * np.exp(1j * rng.uniform(-3.1, 3.1, m)),
          rng.uniform(-50, 50, m) + 1j * rng.uniform(690, 705, m) * rng.choice([-1, 1], m)]
    for name in BESSEL16:
        f = getattr(native, name)
        for z in zs:
            h.add(h.call(f, v, z))


def bessel_real(h):
    """The sixteen Bessel-family ufuncs on the real axis, float64 z and complex z with Im z = +-0."""
    rng = np.random.default_rng(12)
    v = bessel_orders(rng, 3000)
    m = v.size
    xs = [rng.uniform(0.1, 50, m), rng.uniform(0.01, 5, m), rng.uniform(-50, 50, m), 10 ** rng.uniform(-300, 6, m),
          10 ** rng.uniform(6, 17, m) * rng.choice([-1, 1], m)]
    special = np.array([0.0, -0.0, 1e-310, 5e-324, np.inf, -np.inf, np.nan, 1e300, 0.5, 2.5, 25.0, 1e-8, -3.0])
    for name in BESSEL16:
        f = getattr(native, name)
        for x in xs:
            below = x.astype(complex)
            below.imag = -0.0
            h.add(h.call(f, v, x))
            h.add(h.call(f, v, below))
        for x in special:  # one element a call: a failing element fails its call
            for order in (0.0, 1.0, 2.5, 5.0, -1.0, -0.5, 0.3):
                h.add(h.call(f, order, x), h.call(f, order, complex(x, -0.0)))


GROUPS = [("ebcm", ebcm), ("stacks", stacks), ("smatrix", interfaces), ("powers", powers), ("mie", mie), ("spheres", spheres), ("cylinders", cylinders), ("fields", fields), ("bessel", bessel),
          ("channels", channels), ("lattices", lattices),
          ("bessel16c", bessel_complex), ("bessel16r", bessel_real)]

if __name__ == "__main__":
    import sys
    names = sys.argv[1:] or [g for g, _ in GROUPS]
    for name, f in GROUPS:
        if name not in names:
            continue
        digests = []
        for threads in (1, None):
            native.set_num_threads(threads)
            h = Hash()
            f(h)
            digests.append(h.hexdigest())
        native.set_num_threads(None)
        same = "" if digests[0] == digests[1] else f"  THREAD COUNTS DIFFER: {digests[1]}"
        print(f"{name:8s} {digests[0]}  ({h.errors} errors){same}", flush=True)
    print(f"({os.cpu_count()} CPUs)")
