"""The cost of a rotation matrix on full shells l = 1 ... L, next to the same
entries from the sw_rotate ufunc and from SciPy's Jacobi polynomials
(eval_jacobi with NumPy), in one run.

Prints milliseconds per matrix and the ratio to `rotation` (which also
records the context), for L = 10, 40 and one shell at l = 128. Timings are
the best of a few repeats.
"""
import numpy as np
from scipy.special import eval_jacobi, gammaln

import nuvrel_rs._native as native
from sf_ufuncs import best


def d_jacobi(l, mp, m, beta):
    mu, nu = np.abs(m - mp), np.abs(m + mp)
    s = l - (mu + nu) // 2
    xi = np.where(m >= mp, 1.0, np.where((mp - m) % 2 == 1, -1.0, 1.0))
    lg = 0.5 * (gammaln(s + 1) + gammaln(s + mu + nu + 1) - gammaln(s + mu + 1) - gammaln(s + nu + 1))
    return xi * np.exp(lg + mu * np.log(np.sin(beta / 2)) + nu * np.log(np.cos(beta / 2))) * \
        eval_jacobi(s, mu, nu, np.cos(beta))


def main():
    phi, theta, psi = 0.4, 0.7, -1.1
    o = [(0.0, 0.0, 0.0)]
    print(f"{'shells':>12s} {'rotation ms':>12s} {'sw_rotate':>10s} {'scipy jacobi':>13s}")
    for lmin, lmax in ((1, 10), (1, 40), (128, 128)):
        modes = [(0, l, m, 0) for l in range(lmin, lmax + 1) for m in range(-l, l + 1)]
        l = np.array([x[1] for x in modes])
        m = np.array([x[2] for x in modes])
        same = l[:, None] == l[None, :]
        li, mi, mj = (np.broadcast_to(a, same.shape)[same] for a in (l[:, None], m[:, None], m[None, :]))
        t_rec = best(lambda: native.rotation(modes, modes, o, o, [phi, theta, psi]))
        t_uf = best(lambda: native.sw_rotate(li, mi, 0, li, mj, 0, phi, theta, psi))
        t_sp = best(lambda: np.exp(-1j * mi * phi) * d_jacobi(li, mi, mj, theta) * np.exp(-1j * mj * psi))
        print(f"{lmin:>5d}..{lmax:<5d} {1e3 * t_rec:12.2f} {t_uf / t_rec:10.2f} {t_sp / t_rec:13.2f}")


if __name__ == "__main__":
    main()
