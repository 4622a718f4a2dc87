"""S-matrices of slabs that complement their surroundings (eps, mu, kappa ->
-eps + i delta, -mu + i delta, -kappa), for tests/test_perfect_lens.py, by a
60-digit mpmath transfer of the tangential fields through every layer's own
plane waves: the stack's modes are the helicity vectors of
docs/conventions.md (pol 0 = (N - M) / sqrt 2, pol 1 = (N + M) / sqrt 2,
M = -i phi_hat, N = -theta_hat of the signed wavenumber k_p, H = -(2p - 1)
(i / Z) E), the up-going root kz with Im kz >= 0 (a real one on the side of
Re k). The double inputs the module is given are taken as exact.

Each row: kind, delta, M, then per medium Re/Im of k_0, k_1, then per medium
Re/Im of Z, the M - 2 thicknesses, q0, q1 (axis 2), then the 4 x 4 S-matrix
[[s00, s01], [s10, s11]] row by row as Re/Im pairs.
Run: python3 core/tests/data/make_perfect_lens.py > core/tests/data/perfect_lens.txt"""
import mpmath as mp
import numpy as np

K0 = 2 * np.pi


def medium(eps, mu, kappa):
    """(k_0, k_1) = k0 (n -/+ kappa), n = sqrt(eps) sqrt(mu), and Z = sqrt(mu / eps), in doubles."""
    eps, mu = complex(eps), complex(mu)
    n = np.sqrt(eps) * np.sqrt(mu)
    return [K0 * (n - kappa), K0 * (n + kappa)], np.sqrt(mu / eps)


def complement(eps, mu, kappa, delta):
    return complex(-eps.real, delta), complex(-mu.real, delta), -kappa


def up_root(k, q0, q1):
    kz = mp.sqrt(k * k - q0 * q0 - q1 * q1)
    if kz.imag < 0 or (kz.imag == 0 and kz.real * k.real < 0):
        kz = -kz
    return kz


def modes(ks, z, q0, q1):
    """Columns up 0, up 1, down 0, down 1; rows E_x, E_y, H_x, H_y."""
    krho = mp.sqrt(q0 * q0 + q1 * q1)
    cphi, sphi = q0 / krho, q1 / krho
    m = mp.matrix(4, 4)
    for p in (0, 1):
        k = ks[p]
        kz = up_root(k, q0, q1)
        f = (1j if p == 0 else -1j) / z
        for d, s in ((0, 1), (1, -1)):
            ct = s * kz / k
            mt = (1j * sphi, -1j * cphi)
            nt = (-ct * cphi, -ct * sphi)
            e = [(nt[i] + (2 * p - 1) * mt[i]) / mp.sqrt(2) for i in range(2)]
            col = 2 * d + p
            m[0, col], m[1, col] = e
            m[2, col], m[3, col] = f * e[0], f * e[1]
    return m


def smatrix(ks, zs, q, thick):
    ks = [[mp.mpc(k) for k in pair] for pair in ks]
    zs = [mp.mpc(z) for z in zs]
    q0, q1 = mp.mpf(q[0]), mp.mpf(q[1])
    f = mp.eye(4)
    for j in range(1, len(ks) - 1):
        mj = modes(ks[j], zs[j], q0, q1)
        d = mp.mpf(thick[j - 1])
        e = mp.matrix(4, 4)
        for p in (0, 1):
            kz = up_root(ks[j][p], q0, q1)
            e[p, p], e[p + 2, p + 2] = mp.exp(1j * kz * d), mp.exp(-1j * kz * d)
        f = mj * e * mp.inverse(mj) * f
    t = mp.inverse(modes(ks[-1], zs[-1], q0, q1)) * f * modes(ks[0], zs[0], q0, q1)
    tuu, tud, tdu, tdd = (t[2 * a:2 * a + 2, 2 * b:2 * b + 2] for a, b in ((0, 0), (0, 1), (1, 0), (1, 1)))
    idd = mp.inverse(tdd)
    blocks = [[tuu - tud * idd * tdu, tud * idd], [-idd * tdu, idd]]
    return [[blocks[a][b][i, j] for b in range(2) for j in range(2)] for a in range(2) for i in range(2)]


VACUUM, GLASS = (1.0, 1.0, 0.0), (2.25, 1.0, 0.0)
HOSTS = {"vacuum": VACUUM, "glass": GLASS, "magnetic": (1.5, 2.0, 0.0), "chiral": (2.25, 1.2, 0.3),
         "negative": (-2.0, -1.5, 0.0)}


DELTAS = (0.0, 1e-16, 1e-12, 1e-8, 1e-6, 1e-2, 0.05)


def cases(deltas=DELTAS):
    """(kind, delta, media as (eps, mu, kappa), thicknesses, the medium whose k scales q)."""
    for delta in deltas:
        for kind, host in HOSTS.items():
            lens = complement(complex(host[0]), complex(host[1]), host[2], delta)
            for d in (0.1, 0.3):
                yield kind, delta, [host, lens, host], [d], host
        lens = complement(1.0 + 0j, 1.0 + 0j, 0.0, delta)
        yield "asymmetric", delta, [VACUUM, lens, GLASS], [0.3], VACUUM
        yield "split", delta, [VACUUM, lens, lens, VACUUM], [0.1, 0.2], VACUUM
        yield "embedded", delta, [GLASS, VACUUM, lens, VACUUM, lens, VACUUM], [0.2, 0.3, 0.15, 0.1], VACUUM
        yield "half-space", delta, [GLASS, VACUUM, lens], [0.2], VACUUM
        # a layer at its light line at q = 1.2 k0 above the lens, which an interface crosses
        yield "crossed", delta, [VACUUM, lens, ((1.2 * 1.0001) ** 2, 1.0, 0.0), VACUUM], [0.3, 0.05], VACUUM


def main():
    mp.mp.dps = 60
    print("# kind delta M ks(Re, Im) zs(Re, Im) thicknesses q0 q1 S(4 x 4, Re, Im)")
    for kind, delta, media, thick, ref in cases():
        pairs = [medium(*m) for m in media]
        ks, zs = [p[0] for p in pairs], [p[1] for p in pairs]
        n = abs(np.sqrt(complex(ref[0])) * np.sqrt(complex(ref[1])))
        # evanescent at 1.2 and 3 times the reference medium's k (one oblique), propagating at half of it
        for scale, angle in ((0.5, 0.0), (1.2, 0.3), (3.0, 0.0)):
            q = [scale * n * K0 * np.cos(angle), scale * n * K0 * np.sin(angle)]
            s = smatrix(ks, zs, q, thick)
            nums = [delta, len(media)] + [x for pair in ks for k in pair for x in (k.real, k.imag)]
            nums += [x for z in zs for x in (z.real, z.imag)] + list(thick) + q
            nums += [float(x) for row in s for v in row for x in (v.real, v.imag)]
            print(kind, " ".join(repr(float(x)) if not isinstance(x, int) else str(x) for x in nums))


if __name__ == "__main__":
    main()
