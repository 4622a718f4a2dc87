"""Derivatives of lattice sums and lattice expansions where the shift sits on
a symmetry element of the lattice: in the plane of a 2D lattice (z = 0), on
the axis of a chain or across it, at a lattice point, half a lattice vector
away (Bloch vector 0). Sums that vanish there for a parity reason still have
a slope: every case checks the pushforward against finite differences and
the adjoint identity.

At a zero shift the sum leaves out the singular point, so the reference is
the direct sum over the shells 1 .. N in an absorbing medium, which leaves it
out for every shift; there the two Ewald parts are checked as a pair."""
import zlib

import numpy as np
import pytest

import derivcheck as dc

OBL = [[1.1, 0.0], [0.3, 1.2]]
SQ = [[1.0, 0.0], [0.0, 1.0]]
HEX = [[1.0, 0.0], [0.5, np.sqrt(3) / 2]]
CHAIN = [[1.3]]
CELL3 = [[1.0, 0.0, 0.0], [0.2, 1.1, 0.0], [0.0, 0.3, 0.9]]
K = 1.3 + 0.01j  # nearly lossless, as arrays usually are
K_DIRECT = 1.2 + 0.5j  # the direct shells 1 .. 60 converge to 1e-13 (1 .. 24 at 1.5 + 1.2i in 3D)
# Richardson steps of 1e-4: about 1e-11 of these derivatives (1e-3 leaves 1e-6
# where the sums vary on the scale of the shift).
STEP = 1e-4


class Sum:
    """One lattice sum of lattice_sum_record. parts: one part code, or (1, 2)
    for the real-space and reciprocal parts at the split eta together.
    zero: the value vanishes by symmetry (exactly 0); symmetric: by
    inversion about the shift, so that the derivative by k is exactly 0
    too."""

    def __init__(self, spherical, dim, mode, parts, kpar, a, r, k=K, eta=0.9, shell=1, zero=False,
                 symmetric=False, direct_shells=60):
        self.spherical, self.dim, self.mode, self.shell = spherical, dim, mode, shell
        self.direct_shells = direct_shells
        self.parts = parts if isinstance(parts, tuple) else (parts,)
        self.xs = [np.array(k, complex), np.array(kpar, float), np.array(a, float), np.array(r, float),
                   np.array(eta if self.parts[0] in (1, 2) else 0.0, complex)]
        self.zero, self.symmetric = zero, symmetric
        self.direct = not np.any(self.xs[3])

    def record(self, native, part, xs, shells=()):
        k, kpar, a, r, eta = xs
        d, w = self.dim, r.size
        shape = [len(shells)] if shells else []
        return native.lattice_sum_record(self.spherical, d, [self.mode], np.reshape(k, 1).astype(complex),
                                         np.reshape(kpar, (1, d)), np.reshape(a, (1, d, d)), np.reshape(r, (1, w)),
                                         np.reshape(eta, 1).astype(complex), part, list(shells), shape,
                                         [[], [d], [d, d], [w], []])

    def reference(self, native):
        if self.direct:
            return lambda xs: self.record(native, 3, xs, range(1, self.direct_shells + 1))[0].sum()
        shells = [self.shell] if self.parts == (3,) else ()
        return lambda xs: self.record(native, self.parts[0], xs, shells)[0].reshape(())

    def check(self, native, rng):
        shells = [self.shell] if self.parts == (3,) else ()
        records = [self.record(native, p, self.xs, shells) for p in self.parts]
        if self.zero:
            assert all(v.reshape(-1)[0] == 0 for v, _ in records)
        # Real steps of a real split; the whole sum and the shells do not
        # depend on the split (eta = 0 picks it).
        ts = dc.random_tangents(rng, self.xs, real=[False, True, True, True, True])
        if self.parts[0] in (0, 3):
            ts[4] = np.zeros_like(ts[4])
        jt = sum(ctx.pushforward(*ts) for _, ctx in records).reshape(())
        expected = dc.directional(self.reference(native), self.xs, ts, method="richardson", h=STEP)
        assert np.abs(expected) > 1e-3  # a slope to find
        dc.assert_close(jt, expected, rtol=1e-8)
        w = dc.random_array(rng, records[0][0].shape)
        grads = [ctx.pullback(w) for _, ctx in records]
        dc.assert_adjoint(w.reshape(()), jt, ts, [sum(g) for g in zip(*grads)])
        if self.symmetric:
            only_k = [ts[0]] + [np.zeros_like(t) for t in ts[1:]]
            assert all(ctx.pushforward(*only_k) == 0 for _, ctx in records)


def sw_modes(lmax, pos=0):
    return [(pos, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


CW_DEST = [(0, 0.3, 1, 1), (0, 0.3, -1, 0), (1, -0.2, 2, 1), (1, 0.3, 0, 1)]
CW_SRC = [(0, 0.3, 0, 1), (0, 0.3, 2, 0), (1, -0.2, 1, 1), (0, 0.3, -1, 0)]


class Expansion:
    """A lattice expansion between two bases (spherical: helicity or parity;
    cylindrical) at positions whose differences lie on a symmetry element."""

    def __init__(self, cylindrical, dpos, spos, ks, kpar, a, helicity=True):
        self.cylindrical, self.helicity = cylindrical, helicity
        if cylindrical:
            self.dest, self.src = CW_DEST, CW_SRC
        else:
            self.dest, self.src = sw_modes(2) + sw_modes(1, pos=1), sw_modes(2)
        self.xs = [np.array(dpos, float), np.array(spos, float), np.array(ks, complex), np.array(kpar, float),
                   np.array(a, float)]

    def expansion(self, native, xs):
        dp, sp, k, q, av = xs
        if self.cylindrical:
            return native.cylindrical_lattice_expansion(self.dest, self.src, dp, sp, list(k), list(q), av.tolist(), 0)
        return native.lattice_expansion(self.dest, self.src, dp, sp, list(k), self.helicity, list(q), av.tolist(), 0)

    def check(self, native, rng):
        v, ctx = self.expansion(native, self.xs)
        ts = dc.random_tangents(rng, self.xs)
        if not self.helicity:
            ts[2][1] = ts[2][0]  # parity bases need one medium
        jt = ctx.pushforward(*ts)
        expected = dc.directional(lambda xs: self.expansion(native, xs)[0], self.xs, ts, method="richardson", h=STEP)
        dc.assert_close(jt, expected, rtol=1e-8)
        w = dc.random_array(rng, v.shape)
        dc.assert_adjoint(w, jt, ts, ctx.pullback(w))


CASES = {
    # 2D lattices, the shift in their plane; odd l + m vanish there
    "sw2d oblique (1, 0) sum": Sum(True, 2, (1, 0), 0, [0.3, 0.2], OBL, [0.1, -0.2, 0.0], zero=True),
    "sw2d oblique (1, 0) reciprocal": Sum(True, 2, (1, 0), 2, [0.3, 0.2], OBL, [0.1, -0.2, 0.0], eta=1.0, zero=True),
    "sw2d oblique (1, 0) real": Sum(True, 2, (1, 0), 1, [0.3, 0.2], OBL, [0.1, -0.2, 0.0], zero=True),
    "sw2d oblique (1, 0) shell": Sum(True, 2, (1, 0), 3, [0.3, 0.2], OBL, [0.1, -0.2, 0.0], zero=True),
    "sw2d oblique (3, -2) reciprocal": Sum(True, 2, (3, -2), 2, [0.3, 0.2], OBL, [0.1, -0.2, 0.0], zero=True),
    "sw2d oblique (4, 1) sum": Sum(True, 2, (4, 1), 0, [0.3, 0.2], OBL, [0.4, 0.3, 0.0], zero=True),
    "sw2d oblique (2, 2) sum": Sum(True, 2, (2, 2), 0, [0.3, 0.2], OBL, [0.1, -0.2, 0.0]),
    "sw2d square kpar 0 (2, 1) sum": Sum(True, 2, (2, 1), 0, [0.0, 0.0], SQ, [0.2, 0.35, 0.0], zero=True),
    "sw2d hexagonal kpar 0 (3, 0) reciprocal": Sum(True, 2, (3, 0), 2, [0.0, 0.0], HEX, [0.2, 0.1, 0.0], zero=True),
    "sw2d hexagonal (2, -1) sum": Sum(True, 2, (2, -1), 0, [0.3, -0.1], HEX, [-0.3, 0.2, 0.0], zero=True),
    # half a lattice vector, Bloch vector 0: odd l vanish by inversion
    "sw2d half cell (1, 0) sum": Sum(True, 2, (1, 0), 0, [0.0, 0.0], OBL, [0.55, 0.0, 0.0], symmetric=True, zero=True),
    "sw2d half cell (3, 1) real": Sum(True, 2, (3, 1), 1, [0.0, 0.0], OBL, [0.55, 0.0, 0.0], symmetric=True,
                                      zero=True),
    "sw2d half cell (1, 1) reciprocal": Sum(True, 2, (1, 1), 2, [0.0, 0.0], HEX, [0.75, np.sqrt(3) / 4, 0.0],
                                            symmetric=True, zero=True),
    # the shift at a lattice point
    "sw2d at a point (1, 0) sum": Sum(True, 2, (1, 0), 0, [0.3, 0.2], HEX, [0.0, 0.0, 0.0], k=K_DIRECT, zero=True),
    "sw2d at a point (2, 1) parts": Sum(True, 2, (2, 1), (1, 2), [0.3, 0.2], HEX, [0.0, 0.0, 0.0], k=K_DIRECT,
                                        zero=True),
    "sw2d at a point (0, 0) sum": Sum(True, 2, (0, 0), 0, [0.0, 0.0], SQ, [0.0, 0.0, 0.0], k=K_DIRECT),
    "sw2d at a point (1, 1) parts": Sum(True, 2, (1, 1), (1, 2), [0.3, 0.2], OBL, [0.0, 0.0, 0.0], k=K_DIRECT),
    # chains along z: the shift on the axis, or with no axial component
    "sw1d on the axis (1, 1) sum": Sum(True, 1, (1, 1), 0, [0.3], CHAIN, [0.0, 0.0, 0.2]),
    "sw1d on the axis (2, -1) reciprocal": Sum(True, 1, (2, -1), 2, [0.3], CHAIN, [0.0, 0.0, 0.2]),
    "sw1d on the axis (1, -1) real": Sum(True, 1, (1, -1), 1, [0.3], CHAIN, [0.0, 0.0, 0.2]),
    "sw1d on the axis (2, 1) shell": Sum(True, 1, (2, 1), 3, [0.3], CHAIN, [0.0, 0.0, 0.2]),
    "sw1d across the axis (1, 0) sum": Sum(True, 1, (1, 0), 0, [0.3], CHAIN, [0.1, -0.2, 0.0]),
    "sw1d across the axis (2, 1) reciprocal": Sum(True, 1, (2, 1), 2, [0.3], CHAIN, [0.1, -0.2, 0.0]),
    "sw1d half cell (1, 0) sum": Sum(True, 1, (1, 0), 0, [0.0], CHAIN, [0.0, 0.0, 0.65], symmetric=True, zero=True),
    "sw1d half cell (3, 1) real": Sum(True, 1, (3, 1), 1, [0.0], CHAIN, [0.0, 0.0, 0.65], symmetric=True, zero=True),
    "sw1d half cell (1, 1) reciprocal": Sum(True, 1, (1, 1), 2, [0.0], CHAIN, [0.0, 0.0, -0.65], symmetric=True,
                                            zero=True),
    "sw1d at a point (1, 0) sum": Sum(True, 1, (1, 0), 0, [0.3], CHAIN, [0.0, 0.0, 0.0], k=K_DIRECT),
    "sw1d at a point (1, 1) parts": Sum(True, 1, (1, 1), (1, 2), [0.3], CHAIN, [0.0, 0.0, 0.0], k=K_DIRECT),
    "sw1d at a point (2, 0) sum": Sum(True, 1, (2, 0), 0, [0.0], CHAIN, [0.0, 0.0, 0.0], k=K_DIRECT),
    # 3D lattices: a shift in a coordinate plane, half a lattice vector, a lattice point
    "sw3d z = 0 (2, 1) sum": Sum(True, 3, (2, 1), 0, [0.3, 0.2, 0.1], CELL3, [0.1, -0.2, 0.0]),
    "sw3d z = 0 (3, -2) reciprocal": Sum(True, 3, (3, -2), 2, [0.3, 0.2, 0.1], CELL3, [0.1, -0.2, 0.0]),
    "sw3d half cell (1, 0) sum": Sum(True, 3, (1, 0), 0, [0.0, 0.0, 0.0], CELL3, [0.5, 0.0, 0.0], symmetric=True,
                                     zero=True),
    "sw3d at a point (1, 1) parts": Sum(True, 3, (1, 1), (1, 2), [0.3, 0.2, 0.1], CELL3, [0.0, 0.0, 0.0],
                                        k=1.5 + 1.2j, direct_shells=24),
    # cylindrical chains along x: the shift on the axis, or across it
    "cw1d on the axis m = 1 sum": Sum(False, 1, (0, 1), 0, [0.3], CHAIN, [0.2, 0.0]),
    "cw1d on the axis m = 2 reciprocal": Sum(False, 1, (0, 2), 2, [0.3], CHAIN, [0.2, 0.0]),
    "cw1d on the axis m = -1 real": Sum(False, 1, (0, -1), 1, [0.3], CHAIN, [0.2, 0.0]),
    "cw1d on the axis m = 1 shell": Sum(False, 1, (0, 1), 3, [0.3], CHAIN, [0.2, 0.0]),
    "cw1d across the axis m = 1 sum": Sum(False, 1, (0, 1), 0, [0.3], CHAIN, [0.0, 0.3]),
    "cw1d across the axis m = -2 reciprocal": Sum(False, 1, (0, -2), 2, [0.3], CHAIN, [0.0, 0.3]),
    "cw1d half cell m = 1 sum": Sum(False, 1, (0, 1), 0, [0.0], CHAIN, [0.65, 0.0], symmetric=True, zero=True),
    "cw1d half cell m = 3 real": Sum(False, 1, (0, 3), 1, [0.0], CHAIN, [-0.65, 0.0], symmetric=True, zero=True),
    "cw1d at a point m = 1 sum": Sum(False, 1, (0, 1), 0, [0.3], CHAIN, [0.0, 0.0], k=K_DIRECT),
    "cw1d at a point m = 2 parts": Sum(False, 1, (0, 2), (1, 2), [0.3], CHAIN, [0.0, 0.0], k=K_DIRECT),
    # cylindrical 2D lattices
    "cw2d half cell m = 1 sum": Sum(False, 2, (0, 1), 0, [0.0, 0.0], OBL, [0.55, 0.0], symmetric=True, zero=True),
    "cw2d half cell m = -1 reciprocal": Sum(False, 2, (0, -1), 2, [0.0, 0.0], HEX, [0.75, np.sqrt(3) / 4],
                                            symmetric=True, zero=True),
    "cw2d at a point m = 1 sum": Sum(False, 2, (0, 1), 0, [0.3, 0.2], HEX, [0.0, 0.0], k=K_DIRECT),
    "cw2d at a point m = 2 parts": Sum(False, 2, (0, 2), (1, 2), [0.3, 0.2], OBL, [0.0, 0.0], k=K_DIRECT),
    # lattice expansions: particles at a common z, on a common axis, half a cell apart
    "sw expansion hexagonal z = 0.2 helicity": Expansion(False, [[0.1, 0.2, 0.2], [-0.3, 0.1, 0.2]],
                                                         [[-0.2, 0.05, 0.2]], (1.1 + 0.3j, 0.9 + 0.2j),
                                                         [0.2, -0.1], HEX),
    "sw expansion square z = 0 parity": Expansion(False, [[0.1, 0.2, 0.0], [-0.3, 0.1, 0.0]], [[-0.2, 0.05, 0.0]],
                                                  (1.1 + 0.3j, 1.1 + 0.3j), [0.0, 0.0], SQ, helicity=False),
    "sw expansion half cell": Expansion(False, [[0.55, 0.0, 0.1], [0.25, 0.3, 0.1]], [[0.0, 0.0, 0.1]],
                                        (1.1 + 0.3j, 0.9 + 0.2j), [0.0, 0.0], OBL),
    "sw expansion chain on the axis": Expansion(False, [[0.0, 0.0, 0.3], [0.0, 0.0, -0.2]], [[0.0, 0.0, 0.1]],
                                                (1.1 + 0.3j, 0.9 + 0.2j), [0.3], CHAIN),
    "sw expansion chain z = 0 parity": Expansion(False, [[0.1, 0.2, 0.0], [-0.3, 0.1, 0.0]], [[-0.2, 0.05, 0.0]],
                                                 (1.1 + 0.3j, 1.1 + 0.3j), [0.3], CHAIN, helicity=False),
    "sw expansion 3d z = 0": Expansion(False, [[0.1, 0.2, 0.0], [-0.3, 0.1, 0.0]], [[-0.2, 0.05, 0.0]],
                                       (1.5 + 0.5j, 1.5 + 0.5j), [0.1, 0.0, 0.2], CELL3),
    "cw expansion chain y = 0": Expansion(True, [[0.1, 0.0, 0.3], [-0.3, 0.0, -0.2]], [[-0.2, 0.0, 0.1],
                                                                                      [0.25, 0.0, 0.4]],
                                          (1.1 + 0.3j, 0.9 + 0.2j), [0.2], CHAIN),
    "cw expansion chain x = 0": Expansion(True, [[0.0, 0.2, 0.3], [0.0, -0.1, -0.2]], [[0.0, 0.05, 0.1],
                                                                                      [0.0, 0.35, 0.4]],
                                          (1.1 + 0.3j, 0.9 + 0.2j), [0.2], CHAIN),
    "cw expansion hexagonal half cell": Expansion(True, [[0.5, 0.0, 0.3], [0.25, np.sqrt(3) / 4, -0.2]],
                                                  [[0.0, 0.0, 0.1], [0.75, np.sqrt(3) / 4, 0.4]],
                                                  (1.5 + 0.6j, 1.5 + 0.6j), [0.0, 0.0], HEX),
}


@pytest.mark.parametrize("name", list(CASES))
def test_derivatives_on_symmetry_elements(native, name):
    CASES[name].check(native, np.random.default_rng(zlib.crc32(name.encode())))
