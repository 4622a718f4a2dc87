// Debye's expansions for large orders (see debye.hpp).
#include "debye.hpp"

#include <array>
#include <cmath>

#include "large_order.hpp"
#include "nuvrel/numerics/double_double.hpp"
#include "real_axis.hpp"

namespace nuvrel::sf::bessel::debye {

namespace {

using numerics::DD;

// From this order on, and where |nu^2 - zeta^2| >= kappa nu^(4/3)
// (nu^(2/3) |1 - (zeta/nu)^2| >= kappa), the terms u_k(p)/nu^k fall below
// the rounding level within kTerms all around the turning point. kappa is
// 16 on the side of orders above |zeta| (arg(nu^2 - zeta^2) = 0) and at
// orders from 1000; towards the side beyond the turning point
// (|arg(nu^2 - zeta^2)| from 1.5 to pi) it grows to 24 at order 50, where
// the terms decrease more slowly.
constexpr double kMinOrder = 50.0;
constexpr int kTerms = 32;
double kappa(double nu, Complex d, double ad) {
  if (nu >= 1000.0) return 16.0;
  const double top = 8.0 * std::log(1000.0 / nu) * 0.33381800547952195;  // 1/ln 20
  // sin(theta/2)/sin(3/4) (at least theta/1.5 up to theta = 1.5), theta = |arg d|
  const double w = std::sqrt(std::fmax(0.0, 1.0 - d.re / ad) * (1.0 / 0.9292627983322971));
  return 16.0 + top * std::fmin(1.0, w);
}
constexpr int kCoefficients = (kTerms + 1) * (kTerms + 2) / 2;

// u_k(p) = sum_j c_(k,j) p^(k+2j), j = 0..k, from
// u_(k+1) = p^2 (1 - p^2) u_k'/2 + (1/8) int_0^p (1 - 5t^2) u_k dt (DLMF 10.41.10):
// c_(k,j) p^(k+2j) gives c (i/2 + 1/(8(i+1))) to p^(i+1) and -c (i/2 + 5/(8(i+3)))
// to p^(i+3), i = k + 2j; the coefficients alternate in sign, so the two
// contributions to one power add without cancelling.
constexpr std::array<double, kCoefficients> make_coefficients() {
  std::array<double, kCoefficients> c{};
  c[0] = 1.0;
  int at = 0;  // start of u_k
  for (int k = 0; k < kTerms; ++k) {
    const int next = at + k + 1;
    for (int j = 0; j <= k; ++j) {
      const double i = k + 2 * j;
      const double v = c[at + j];
      c[next + j] += v * (0.5 * i + 1.0 / (8.0 * (i + 1.0)));
      c[next + j + 1] -= v * (0.5 * i + 5.0 / (8.0 * (i + 3.0)));
    }
    at = next;
  }
  return c;
}
constexpr std::array<double, kCoefficients> kU = make_coefficients();

struct CDD {
  DD re, im;
};

DD log_of(DD v) { return real_axis::log_dd(v.hi) + DD(v.lo / v.hi); }

// arg(x + iy), |x| + |y| > 0: atan2 in double, then one correction
// tan(t - t0) = (y cos t0 - x sin t0)/(x cos t0 + y sin t0) with sin and cos of t0 to 1e-22.
DD arg_of(DD x, DD y) {
  const double t0 = std::atan2(y.hi, x.hi);
  const real_axis::SinCosDD sc = real_axis::sin_cos(t0);
  const DD num = y * sc.c - x * sc.s, den = x * sc.c + y * sc.s;
  return numerics::two_sum(t0, num.hi / den.hi);
}

// a/b to about 2^-100 relative: one correction of the double quotient
DD quotient(DD a, DD b) {
  const double q = a.hi / b.hi;
  const DD r = a - b * q;
  return numerics::quick_two_sum(q, r.hi / b.hi);
}

// The principal square root of x + iy; on the negative real axis the side of
// the sign of y (-0 below).
CDD sqrt_of(DD x, DD y) {
  if (y.hi == 0.0) {
    // the real axis: one real root
    if (x.hi > 0.0) return {numerics::dd_sqrt(x), y};
    if (x.hi == 0.0) return {DD(0.0), y};
    const DD v = numerics::dd_sqrt(-x);
    return {DD(0.0), std::signbit(y.hi) ? -v : v};
  }
  const DD r = numerics::dd_sqrt(x * x + y * y);
  if (x.hi >= 0.0) {
    const DD u = numerics::dd_sqrt((r + x) * 0.5);
    return {u, quotient(y, u * 2.0)};
  }
  const DD v = numerics::dd_sqrt((r - x) * 0.5);
  const bool below = std::signbit(y.hi);
  const DD re = quotient(below ? -y : y, v * 2.0);
  return {re, below ? -v : v};
}

}  // namespace

bool applies(double nu, Complex zeta) {
  if (!(nu >= kMinOrder)) return false;
  // squares without hypot: this runs a dozen times per value next to the turning point
  const double az2 = zeta.re * zeta.re + zeta.im * zeta.im;
  if (!(az2 > 1e-280 && az2 < 1e280)) return false;  // the squares below stay normal
  const Complex d = Complex(nu * nu) - zeta * zeta;
  const double a2 = d.re * d.re + d.im * d.im;
  if (a2 > 1e300) return true;  // far beyond any kappa^3 nu^4 of orders to 2^52
  // |nu^2 - zeta^2|^3 >= kappa^3 nu^4
  const double a = std::sqrt(a2), k = kappa(nu, d, a);
  return a * a * a >= (k * k * k) * (nu * nu) * (nu * nu);
}

Rejected rejected(double nu, Complex zeta, long n) {
  auto ok = [&](long j) { return applies(nu + static_cast<double>(j), zeta); };
  long a = 0;
  if (nu < 1000.0) {
    // kappa varies with the order: one by one
    while (a < n && ok(a)) ++a;
    long b = n;
    while (b > a && ok(b - 1)) --b;
    return a == n ? Rejected{n, n} : Rejected{a, b};
  }
  // kappa constant: with w = nu^2 and zeta^2 = A + iB, |w - zeta^2|^3/w^2 falls
  // up to the positive root w* of w^2 + A w - 2(A^2 + B^2) and rises beyond
  // it, so the rejected orders form one interval holding the order nearest
  // sqrt(w*) if any; the ends by bisection
  const double A = (zeta.re - zeta.im) * (zeta.re + zeta.im), B = 2.0 * zeta.re * zeta.im;
  const double w = 0.5 * (std::sqrt(9.0 * A * A + 8.0 * B * B) - A);
  const double m = std::floor(std::sqrt(w) - nu);
  long f = -1;  // a rejected index
  for (const double c : {m, m + 1.0}) {
    const long j = static_cast<long>(std::fmin(std::fmax(c, 0.0), static_cast<double>(n - 1)));
    if (f < 0 && !ok(j)) f = j;
  }
  if (f < 0) return {n, n};
  if (ok(0)) {
    long lo = 0, hi = f;  // ok(lo), !ok(hi)
    while (hi - lo > 1) {
      const long mid = lo + (hi - lo) / 2;
      (ok(mid) ? lo : hi) = mid;
    }
    a = hi;
  }
  long b = n;
  if (ok(n - 1)) {
    long lo = f, hi = n - 1;  // !ok(lo), ok(hi)
    while (hi - lo > 1) {
      const long mid = lo + (hi - lo) / 2;
      (ok(mid) ? hi : lo) = mid;
    }
    b = hi;
  }
  return {a, b};
}

bool preferred(double nu, double) { return nu >= 200.0; }

NUVREL_FMA_CLONES bool expand(double nu, Complex zeta, Values& out, double nu_lo) {
  const double a = zeta.re, b = zeta.im;
  const DD order{nu, nu_lo};
  // nu^2 - zeta^2 = nu^2 - a^2 + b^2 - 2iab, the products exact
  const DD dr = (order * order - numerics::two_prod(a, a)) + numerics::two_prod(b, b);
  const DD di = -(numerics::two_prod(a, b) * 2.0);
  const CDD S = sqrt_of(dr, di);
  // ln zeta - ln T, T = nu + S, as ln(zeta conj T) - ln |T|^2: Re S >= 0, so
  // |T| >= nu, and arg zeta - arg T lies in [-pi/2, pi]
  const DD tr = S.re + order;
  const DD t2 = tr * tr + S.im * S.im;
  const DD qr = tr * a + S.im * b, qi = tr * b - S.im * a;
  const DD l_re = log_of(quotient(numerics::two_prod(a, a) + numerics::two_prod(b, b), t2)) * 0.5;
  const DD l_im = arg_of(qr, qi);
  DD x = S.re + l_re * order;  // nu xi
  const DD th = S.im + l_im * order;
  // (on the real axis at large orders and arguments formed apart, large_order.hpp:
  // beyond the turning point |zeta| = |T|, x = 0)
  const bool apart = large_order::takes_phase(nu, zeta);
  if (apart) x = DD(0.0);
  if (large_order::takes_exponent(nu, zeta)) x = large_order::debye_exponent(nu, nu_lo, a);

  // the sums: r_k = u_k(p)/nu^k = (p/nu)^k sum_j c_(k,j) (p^2)^j
  const Complex s{S.re.hi, S.im.hi};
  const Complex p = nu / s;
  const Complex p2 = p * p, step = p * (1.0 / nu);
  Complex pk = 1.0, even = 1.0, odd = 0.0;
  // the powers (p^2)^j once, then each polynomial as independent products
  // (Horner's rule would chain every multiplication of the k^2/2)
  Complex pw[kTerms + 1];
  pw[0] = 1.0;
  int at = 1;
  int small = 0;
  bool settled = false;
  for (int k = 1; k <= kTerms; ++k) {
    pk = pk * step;
    pw[k] = pw[k - 1] * p2;
    Complex poly0 = 0.0, poly1 = 0.0;
    int j = 0;
    for (; j + 1 <= k; j += 2) {
      poly0 += kU[at + j] * pw[j];
      poly1 += kU[at + j + 1] * pw[j + 1];
    }
    if (j == k) poly0 += kU[at + k] * pw[k];
    const Complex poly = poly0 + poly1;
    at += k + 1;
    const Complex r = pk * poly;
    if (k & 1) {
      odd += r;
    } else {
      even += r;
    }
    const double mag = std::fabs(r.re) + std::fabs(r.im);
    small = mag < 0x1p-56 * (std::fabs(even.re) + std::fabs(even.im)) ? small + 1 : 0;
    if (small == 2) {
      settled = true;
      break;
    }
  }
  if (!settled) return false;

  // 1/sqrt(2 pi S); e^(+-nu xi) = e^(+-x.hi) (1 +- x.lo) e^(+-i th.hi) (1 +- i th.lo)
  const Complex pre = 1.0 / numerics::csqrt(6.283185307179586 * s);
  // (th = -psi of large_order.hpp where formed apart; from |th| = 2^26 on
  // the trailing part's rotation in full, its square no longer negligible)
  Complex c = apart ? conj(large_order::debye_phase(nu, nu_lo, a)) : Complex{std::cos(th.hi), std::sin(th.hi)};
  const bool turn = !apart && std::fabs(th.hi) > large_order::kPhaseFrom;
  if (turn) c = c * Complex{std::cos(th.lo), std::sin(th.lo)};
  const double tl = apart || turn ? 0.0 : th.lo;
  out.j = Part{pre * (even + odd) * Complex(1.0 + x.lo, tl), x.hi, c};
  out.h1 = Part{Complex(0.0, -2.0) * pre * (even - odd) * Complex(1.0 - x.lo, -tl), -x.hi, conj(c)};
  out.j_adds_half_h1 = th.hi < 0.0;
  return true;
}

}  // namespace nuvrel::sf::bessel::debye
