"""Reference values and complex derivatives of the recorded special functions (mpmath, 30 digits),
for tests/test_recorded_special.py.

recorded_derivatives.txt, one case per line, the family name first:
  bessel   kind spherical derivative nu  Re z Im z  Re f Im f  Re f' Im f'
           f = d^derivative/dz^derivative of J, Y, H1, H2 (kind 0..3) of order nu, or of the spherical
           j_nu = sqrt(pi/(2z)) J_(nu+1/2) and kin; f' its z-derivative (mpmath.diff)
  angular  function nu mu  Re z Im z  Re f Im f  Re f' Im f'
           function 0: P^mu_nu(z) = (-1)^mu (1 - z^2)^(mu/2) d^mu P_nu/dz^mu (principal root; noninteger nu on
           -1 < x < 1: mpmath.legenp type 2); 1: pi = mu P / sqrt(1 - z^2); 2: tau = -sqrt(1 - z^2) dP/dz
  wigner   l m k  Re phi Im phi  Re theta Im theta  Re psi Im psi  Re D Im D  then dD/dphi, dD/dtheta, dD/dpsi
           d^l_mk by Wigner's sum over cos(theta/2), sin(theta/2); D = exp(-i m phi) d exp(-i k psi)
  incgamma a  Re z Im z  Re G Im G  Re G' Im G'      G = mpmath.gammainc(a, z), G' by mpmath.diff
  kambe    n  Re z Im z  Re eta Im eta  Re I Im I  Re dI/dz Im dI/dz  Re dI/deta Im dI/deta
           I = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt by mpmath.quad on the real ray (eta > 0,
           Re z^2 > 0); dI/dz = -z I_(n+2) by the same quadrature, dI/deta = -(integrand at eta)

Run: python3 make_recorded_derivatives.py  (writes the file beside it, a few seconds).
"""

import mpmath as mp

from tablegen import write_table

mp.mp.dps = 30


def c(v):
    v = mp.mpc(v)
    return [repr(float(v.real)), repr(float(v.imag))]


def bessel_f(kind, spherical, nu, z):
    fs = [mp.besselj, mp.bessely, lambda n, x: mp.hankel1(n, x), lambda n, x: mp.hankel2(n, x)]
    f = fs[kind]
    if spherical:
        return mp.sqrt(mp.pi / (2 * z)) * f(nu + mp.mpf(1) / 2, z)
    return f(nu, z)


def bessel_rows():
    rows = []
    for kind in range(4):
        for spherical in (0, 1):
            for derivative in (0, 1):
                for nu, z in [(0.0, mp.mpc(1.7, 0.4)), (2.5, mp.mpc(3.1, -0.8)), (1.3, mp.mpc(0.6, 1.2)),
                              (-1.7, mp.mpc(4.0, 0.3)), (7.0, mp.mpc(2.2, 0.0))]:
                    g = lambda x: mp.diff(lambda y: bessel_f(kind, spherical, nu, y), x, derivative)
                    rows.append(["bessel", kind, spherical, derivative, repr(nu), *c(z), *c(g(z)),
                                 *c(mp.diff(g, z))])
    return rows


def legendre_p(nu, mu, z):
    if nu != int(nu):
        return mp.legenp(nu, mu, z, type=2)
    m = int(mu)
    if abs(m) > nu:
        return mp.mpc(0)
    if m < 0:
        # P^-m = (-1)^m (l-m)!/(l+m)! P^m
        k = -m
        return (-1) ** k * mp.factorial(nu - k) / mp.factorial(nu + k) * legendre_p(nu, k, z)
    s = mp.sqrt(1 - z * z)
    return (-1) ** m * s ** m * mp.diff(lambda x: mp.legendre(int(nu), x), z, m)


def angular_f(function, nu, mu, z):
    if function == 0:
        return legendre_p(nu, mu, z)
    s = mp.sqrt(1 - z * z)
    if function == 1:
        return mu * legendre_p(nu, mu, z) / s
    return -s * mp.diff(lambda x: legendre_p(nu, mu, x), z)


def angular_rows():
    rows = []
    for function in range(3):
        for nu, mu in [(3, 0), (3, 1), (4, -2), (5, 3), (6, 6), (2, -1)]:
            for z in [mp.mpc(0.3, 0.4), mp.mpc(-0.7, 0.1), mp.mpc(1.6, -0.5)]:
                f = lambda x: angular_f(function, nu, mu, x)
                rows.append(["angular", function, repr(float(nu)), repr(float(mu)), *c(z), *c(f(z)),
                             *c(mp.diff(f, z))])
    for nu, mu in [(2.5, 0), (2.5, 1), (3.7, -2), (1.2, 1)]:
        for x in [mp.mpf("0.35"), mp.mpf("-0.6")]:
            f = lambda y: legendre_p(nu, mu, y)
            rows.append(["angular", 0, repr(float(nu)), repr(float(mu)), *c(x), *c(f(x)), *c(mp.diff(f, x))])
    return rows


def small_d(l, m, k, theta):
    total = mp.mpc(0)
    ch, sh = mp.cos(theta / 2), mp.sin(theta / 2)
    f = mp.factorial
    for s in range(0, 2 * l + 1):
        if l + k - s < 0 or m - k + s < 0 or l - m - s < 0:
            continue
        total += ((-1) ** (m - k + s) * ch ** (2 * l + k - m - 2 * s) * sh ** (m - k + 2 * s)
                  / (f(l + k - s) * f(s) * f(m - k + s) * f(l - m - s)))
    return mp.sqrt(f(l + m) * f(l - m) * f(l + k) * f(l - k)) * total


def wigner_rows():
    rows = []
    for l, m, k in [(1, 1, 0), (3, 1, -2), (5, 5, 0), (4, -3, -4), (6, -2, 3), (10, 7, -4)]:
        for phi, theta, psi in [(mp.mpc(0.3, 0.1), mp.mpc(1.1, -0.2), mp.mpc(-0.7, 0.05)),
                                (mp.mpc(2.0, 0), mp.mpc(0.4, 0), mp.mpc(1.0, 0))]:
            D = lambda a, b, g: mp.exp(-1j * m * a) * small_d(l, m, k, b) * mp.exp(-1j * k * g)
            dphi = mp.diff(lambda x: D(x, theta, psi), phi)
            dtheta = mp.diff(lambda x: D(phi, x, psi), theta)
            dpsi = mp.diff(lambda x: D(phi, theta, x), psi)
            rows.append(["wigner", l, m, k, *c(phi), *c(theta), *c(psi), *c(D(phi, theta, psi)), *c(dphi),
                         *c(dtheta), *c(dpsi)])
    return rows


def incgamma_rows():
    rows = []
    for a in [-3, -0.5, 0, 0.5, 1, 2.5, 7]:
        for z in [mp.mpc(1.2, 0.9), mp.mpc(-2.5, 0.7), mp.mpc(6.0, -3.0)]:
            rows.append(["incgamma", repr(float(a)), *c(z), *c(mp.gammainc(a, z)),
                         *c(mp.diff(lambda x: mp.gammainc(a, x), z))])
    return rows


def kambe_quad(n, z, eta):
    return mp.quad(lambda t: t ** n * mp.exp(-z * z * t * t / 2 + 1 / (2 * t * t)), [eta, 2 * eta, mp.inf])


def kambe_rows():
    rows = []
    for n in [-5, -2, -1, 0, 1, 2, 4]:
        for z, eta in [(mp.mpc(1.3, 0.2), mp.mpf("0.9")), (mp.mpc(0.8, -0.3), mp.mpf("0.6"))]:
            value = kambe_quad(n, z, eta)
            dz = -z * kambe_quad(n + 2, z, eta)
            deta = -(eta ** n * mp.exp(-z * z * eta * eta / 2 + 1 / (2 * eta * eta)))
            rows.append(["kambe", n, *c(z), *c(eta), *c(value), *c(dz), *c(deta)])
    return rows


def main():
    rows = bessel_rows() + angular_rows() + wigner_rows() + incgamma_rows() + kambe_rows()
    write_table("recorded_derivatives.txt", None, [" ".join(str(x) for x in r) for r in rows])


if __name__ == "__main__":
    main()
