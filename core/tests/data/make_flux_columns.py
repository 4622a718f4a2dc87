"""Transmitted and reflected powers of illumination columns of layer stacks,
for tests/test_flux_resolution.py: each transverse group's S-matrix by the
field transfer of make_perfect_lens.py (its helicity modes, at raised
precision from the doubles the module is given, taken as exact), and each
group's powers from the Poynting flux of its tangential fields, the waves of
a group added before the flux is taken, groups added after:

    P = s (flux(A + C, A + C) - flux(C, C)),  Tf = s flux(B, B),  Rf = -s flux(C, C)

with A, B, C the incident, transmitted and reflected fields and s = +1 lit
from below, -1 from above; T = sum Tf / sum P, R = sum Rf / sum P. No wave is
treated apart: an evanescent wave's own flux and its cross fluxes vanish
here because the arithmetic is exact enough, not by rule. Each value at 50
and 70 digits, which agree to 1e-25 (T, R) and 1e-25 of the incident
fields' own size (P).

The columns: a propagating order (0.3 k0) beside an evanescent one (1.3 k0)
of amplitude A through glass (eps 2.25, 0.4) in vacuum, lossless and with
eps 2.25 + 1e-10i; the evanescent order near the light line (k0 (1 + delta))
in vacuum or into a glass port; a perfect lens (eps = mu = -1, 0.3) in
vacuum lit by one order at 2.5 k0 and 200 azimuths, lossless (P = 0) and
with eps = mu = -1 + 1e-3i; a chiral port (eps 2.25, kappa 1.8) under the
same lens, lit from the vacuum above by orders at 0.31, 1.22 and 3.5 k0.

Each row: kind, direction, M, per medium Re/Im of k_0, k_1, per medium Re/Im
of Z, the M - 2 thicknesses, G, the G transverse wavevectors (q0, q1; axis
2), the 2 G incident amplitudes (helicities 0, 1 of each group) as Re/Im
pairs, then T, R, P and the incident fields' own size
sum (|A_x| |A_y'| + |A_y| |A_x'|) / 2 over the waves (A' the magnetic part)
that P of a lossless lens is judged against (T, R nan where P is 0).
Run: python3 core/tests/data/make_flux_columns.py"""
import mpmath as mp
import numpy as np

from make_perfect_lens import K0, medium, modes, smatrix
from tablegen import pool_map, write_table

VACUUM, GLASS = (1.0, 1.0, 0.0), (2.25, 1.0, 0.0)
LENS, LOSSY_LENS = (-1.0, -1.0, 0.0), (-1.0 + 1e-3j, -1.0 + 1e-3j, 0.0)
CHIRAL = (2.25, 1.0, 1.8)


def flux(x, y):
    return (x[0] * mp.conj(y[3]) - x[1] * mp.conj(y[2])).real / 2


def own_size(x):
    return (abs(x[0]) * abs(x[3]) + abs(x[1]) * abs(x[2])) / 2


def powers(ks, zs, thick, qs, amps, direction):
    """(T, R, P, own) of one column: qs the groups' q, amps their 2 G amplitudes."""
    s = -1 if direction else 1
    tf = rf = p = own = mp.mpf(0)
    for g, q in enumerate(qs):
        rows = smatrix(ks, zs, q, thick)
        blocks = [[mp.matrix([[rows[2 * a + i][2 * b + j] for j in range(2)] for i in range(2)]) for b in range(2)]
                  for a in range(2)]
        a = mp.matrix([mp.mpc(complex(amps[2 * g])), mp.mpc(complex(amps[2 * g + 1]))])
        d = direction
        t, r = blocks[d][d] * a, blocks[1 - d][d] * a
        lit, out = (0, len(ks) - 1) if d == 0 else (len(ks) - 1, 0)
        m_in = modes([mp.mpc(k) for k in ks[lit]], mp.mpc(zs[lit]), mp.mpf(q[0]), mp.mpf(q[1]))
        m_out = modes([mp.mpc(k) for k in ks[out]], mp.mpc(zs[out]), mp.mpf(q[0]), mp.mpf(q[1]))
        up, down = (0, 1), (2, 3)
        inc, refl, tran = (up, down, up) if d == 0 else (down, up, down)
        fa = [sum(m_in[row, inc[p_]] * a[p_] for p_ in range(2)) for row in range(4)]
        fc = [sum(m_in[row, refl[p_]] * r[p_] for p_ in range(2)) for row in range(4)]
        fb = [sum(m_out[row, tran[p_]] * t[p_] for p_ in range(2)) for row in range(4)]
        fac = [u + v for u, v in zip(fa, fc)]
        p += s * (flux(fac, fac) - flux(fc, fc))
        tf += s * flux(fb, fb)
        rf += -s * flux(fc, fc)
        own += own_size(fa)
    return tf, rf, p, own


def reference(job):
    kind, direction, media, thick, qs, amps = job
    pairs = [medium(*m) for m in media]
    ks, zs = [p[0] for p in pairs], [p[1] for p in pairs]
    out = []
    for dps in (50, 70):
        with mp.workdps(dps):
            tf, rf, p, own = powers(ks, zs, thick, qs, amps, direction)
            unlit = abs(p) <= mp.mpf(10) ** -40 * own
            out.append((mp.nan if unlit else tf / p, mp.nan if unlit else rf / p, p, own))
    (t, r, p, own), (t2, r2, p2, own2) = out
    assert abs(p - p2) <= 1e-25 * own2, kind
    if not mp.isnan(t2):
        assert abs(t - t2) <= 1e-25 and abs(r - r2) <= 1e-25, kind
    nums = [direction, len(media)] + [x for pair in ks for k in pair for x in (k.real, k.imag)]
    nums += [x for z in zs for x in (complex(z).real, complex(z).imag)] + list(thick) + [len(qs)]
    nums += [x for q in qs for x in q] + [x for a in amps for x in (a.real, a.imag)]
    nums += [float(t2), float(r2), float(p2), float(own2)]
    return kind + " " + " ".join(str(x) if isinstance(x, int) else repr(float(x)) for x in nums)


def polar(ratio, phi):
    return [ratio * K0 * np.cos(phi), ratio * K0 * np.sin(phi)]


def jobs():
    rng = np.random.default_rng(17)
    gauss = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)
    out = []
    slab = lambda eps: [VACUUM, (eps, 1.0, 0.0), VACUUM]
    for kind, eps, amplitudes in (("glass", 2.25, (1.0, 1e3, 3e3, 1e4, 2e4, 3e4, 1e5, 1e6, 1e8)),
                                  ("lossy", 2.25 + 1e-10j, (1.0, 3.0, 10.0, 30.0, 100.0, 1e3))):
        for direction in (0, 1):
            for amp in amplitudes:
                out.append((kind, direction, slab(eps), [0.4], [[0.3 * K0, 0.0], [1.3 * K0, 0.0]],
                            [1.0, 0.0, amp, amp / 2]))
                # oblique groups, complex amplitudes
                a = gauss(4)
                a[2:] *= amp / np.abs(a[2:]).max()
                out.append((kind, direction, slab(eps), [0.4], [polar(0.3, 0.4), polar(1.3, 1.1)], list(a)))
    for kind, media in (("lightline", slab(2.25)), ("tunnel", [VACUUM, GLASS, GLASS])):
        for delta in (1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, -1e-8):
            for amp in (1.0, 1e3):
                out.append((kind, 0, media, [0.4], [[0.3 * K0, 0.0], [K0 * (1 + delta), 0.0]],
                            [1.0, 0.5j, amp * (0.6 + 0.8j), amp * 0.3]))
    for kind, lens in (("lens", LENS), ("lossylens", LOSSY_LENS)):
        for j in range(200):
            out.append((kind, 0, [VACUUM, lens, VACUUM], [0.3], [polar(2.5, 2 * np.pi * j / 200)], list(gauss(2))))
    for _ in range(40):
        qs = [polar(r, rng.uniform(0, 2 * np.pi)) for r in (0.31, 1.22, 3.5)]
        out.append(("chirallens", 1, [CHIRAL, LENS, VACUUM], [0.3], qs, list(gauss(6))))
    return out


def main():
    rows = pool_map(reference, jobs())
    write_table("flux_columns.txt", "kind direction M ks(Re, Im) zs(Re, Im) thicknesses G q(G x 2) "
                "amplitudes(2 G, Re, Im) T R P own", rows)


if __name__ == "__main__":
    main()
