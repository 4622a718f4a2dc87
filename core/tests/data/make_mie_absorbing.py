#!/usr/bin/env python3
"""Mie coefficients of strongly absorbing and large spheres from scattnlay,
for tests/test_mie.py and core/tests/mie_sequence_test.cpp.

Writes mie_absorbing.txt beside this script: homogeneous spheres of indices
10+10i, 1.5+5i, 0.2+8i and 50+50i at size parameters 70, 100, 150 and 200
(Im(m x) from 350 to 10000), and three spheres with thick metal shells,
every degree 1 ... 128, in vacuum. scattnlay takes m = n + i k relative to
the host (its a_l, b_l are Bohren and Huffman's).

Degrees 1, 40, 96 and 128 of every case are checked against the
field matching at every boundary, with mpmath's Riccati-Bessel functions
psi = x j_l and xi = x h_l of each medium (equal tangential fields; for one
boundary the Bohren-Huffman formulas), solved at 300 and at 400 digits,
which must agree to 1e-20; scattnlay must agree with them to 1e-10 of the
case's largest |a_l|, |b_l|, or the script stops.

Each line: x1 x2 x3 m1re m1im m2re m2im m3re m3im l a_re a_im b_re b_im
(layers innermost first; the unused ones have x = 0 and m = 0).

Run: python3 make_mie_absorbing.py   (a few seconds; needs scattnlay, mpmath)
"""

import os

import mpmath
import numpy as np
import scattnlay

HERE = os.path.dirname(os.path.abspath(__file__))
LMAX = 128

CASES = [([x], [m]) for m in (10 + 10j, 1.5 + 5j, 0.2 + 8j, 50 + 50j) for x in (70.0, 100.0, 150.0, 200.0)]
CASES += [
    ([50.0, 60.0], [1.5, 0.2 + 8j]),                     # dielectric core, metal shell 80 e-folds thick
    ([30.0, 80.0, 100.0], [1.4 + 0.01j, 10 + 10j, 1.33]),  # metal shell inside a dielectric one
    ([40.0, 100.0, 120.0], [2.0, 0.5 + 6j, 1.6]),
]


def xi_of(n, z):
    """z h_n(z), h of the first kind, from its finite sum (DLMF 10.49.6):
    h_n = (-i)^(n+1) e^(iz)/z sum_k i^k (n+k)!/(k! (n-k)! (2z)^k), free of
    the cancellation of j + i y where h is recessive (Im z large)."""
    i = (mpmath.mpc(1), mpmath.mpc(0, 1), mpmath.mpc(-1), mpmath.mpc(0, -1))  # i^k, exactly
    s = mpmath.mpc(0)
    for k in range(n + 1):
        s += i[k % 4] * mpmath.factorial(n + k) / (mpmath.factorial(k) * mpmath.factorial(n - k) * (2 * z) ** k)
    return i[(3 * (n + 1)) % 4] * mpmath.exp(i[1] * z) * s


def riccati(l, z):
    """psi_l, psi_l', xi_l, xi_l' at z (psi = z j_l, xi = z h_l)."""
    h = mpmath.mpf(1) / 2
    f = mpmath.sqrt(mpmath.pi * z / 2)
    j = [f * mpmath.besselj(n + h, z) for n in (l - 1, l)]
    x = [xi_of(n, z) for n in (l - 1, l)]
    return j[1], j[0] - l * j[1] / z, x[1], x[0] - l * x[1] / z


def reference(l, sizes, indices, dps):
    """a_l, b_l at dps digits: in medium k the field of each kind is
    A_k psi(m_k r) + B_k xi(m_k r), B_0 = 0 in the core and A = 1, B = -a
    (or -b) outside; at every boundary the tangential fields match: f and
    f'/m continuous for a, f/m and f' for b (Bohren and Huffman 4.5 and 8.1,
    where a common factor per boundary leaves a and b alone)."""
    with mpmath.workdps(dps):
        ms = [mpmath.mpc(m) for m in indices] + [mpmath.mpc(1)]
        out = []
        for electric in (True, False):
            n = len(sizes)
            unknowns = 2 * n  # A_0, (A_k, B_k) for k = 1 ... n - 1, B_out
            M = mpmath.matrix(2 * n, unknowns)
            rhs = mpmath.matrix(2 * n, 1)

            def col(k, which):  # column of A_k (which 0) or B_k (which 1); A_out = 1 is known
                if k == 0:
                    return 0
                if k == n:
                    return unknowns - 1
                return 2 * k - 1 + which

            for i, x in enumerate(sizes):
                x = mpmath.mpf(x)
                for side, k in ((0, i), (1, i + 1)):
                    m = ms[k]
                    psi, dpsi, xi, dxi = riccati(l, m * x)
                    sign = 1 if side == 0 else -1
                    # value row f (electric) or f/m (magnetic); derivative row f'/m or f'
                    v_psi, v_xi = (psi, xi) if electric else (psi / m, xi / m)
                    d_psi, d_xi = (dpsi / m, dxi / m) if electric else (dpsi, dxi)
                    for row, (fp, fx) in ((2 * i, (v_psi, v_xi)), (2 * i + 1, (d_psi, d_xi))):
                        if k == n:
                            rhs[row] += fp  # A_out = 1 on the outer side, moved to the right
                            M[row, col(k, 1)] += sign * fx
                        else:
                            M[row, col(k, 0)] += sign * fp
                            if k > 0:
                                M[row, col(k, 1)] += sign * fx
            # columns scaled to a largest entry of 1 (psi of an absorbing
            # medium is e^(Im m x) times xi's size)
            d = [max(abs(M[r, c]) for r in range(2 * n)) for c in range(unknowns)]
            for c in range(unknowns):
                for r in range(2 * n):
                    M[r, c] /= d[c]
            sol = mpmath.lu_solve(M, rhs)
            out.append(complex(-sol[unknowns - 1] / d[unknowns - 1]))
        return out[0], out[1]


def main():
    rows = []
    worst = 0.0
    for sizes, indices in CASES:
        _, a, b = scattnlay.scattcoeffs(np.array(sizes), np.array(indices, complex), nmax=LMAX)
        a, b = a[:LMAX], b[:LMAX]
        scale = max(np.max(np.abs(a)), np.max(np.abs(b)))
        for l in (1, 40, 96, LMAX):
            # at two precisions that must agree: the solve loses about what
            # the attenuation across a thick shell sets against the rest
            ra, rb = reference(l, sizes, indices, 300)
            sa, sb = reference(l, sizes, indices, 400)
            assert max(abs(ra - sa), abs(rb - sb)) <= 1e-20 * scale, (sizes, indices, l)
            err = max(abs(a[l - 1] - ra), abs(b[l - 1] - rb)) / scale
            assert err <= 1e-10, (sizes, indices, l, err)
            worst = max(worst, err)
        pad = [0.0] * (3 - len(sizes))
        for l in range(1, LMAX + 1):
            ms = []
            for m in list(indices) + [0j] * (3 - len(indices)):
                ms += [m.real if isinstance(m, complex) else float(m), m.imag if isinstance(m, complex) else 0.0]
            rows.append(list(sizes) + pad + ms + [l, a[l - 1].real, a[l - 1].imag, b[l - 1].real, b[l - 1].imag])
    print(f"scattnlay against the field matching: within {worst:.1e} of each case's largest coefficient")
    with open(os.path.join(HERE, "mie_absorbing.txt"), "w") as f:
        f.write("# made by make_mie_absorbing.py: x1 x2 x3 m1re m1im m2re m2im m3re m3im l a_re a_im b_re b_im\n")
        for r in rows:
            f.write(" ".join(repr(float(v)) if i != 9 else str(int(v)) for i, v in enumerate(r)) + "\n")


if __name__ == "__main__":
    main()
