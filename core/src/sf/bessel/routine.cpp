// The evaluator of non-negative order: J, Y, H(1), H(2) of n consecutive
// orders at complex z.
//
// Everything is computed at the first-quadrant point zeta = |Re z| + i|Im z|
// through the modified functions of x = -i zeta (Re x >= 0):
//   J_nu(zeta) = e^(i nu pi/2) I_nu(x),  H1_nu(zeta) = (2/(i pi)) e^(-i nu pi/2) K_nu(x)  (DLMF 10.27.6, 10.27.8)
// K of the order mu = nu - round(nu) in [-1/2, 1/2] comes from Temme's series
// (|x| <= 3) or from Steed's continued fraction with Temme's normalising sum
// (|x| > 3), both scaled by e^x; K is recurred upward in the order (its stable
// direction), I by Miller's backward recurrence normalised by the Wronskian
// I_nu K_(nu+1) + I_(nu+1) K_nu = 1/x (DLMF 10.28.2), or J directly from its
// power series at |z|^2/4 <= nu + 1. Y = i (J - H1) and H2 = 2J - H1 do not
// cancel in the first quadrant, where H1 is the recessive Hankel function. Large |z| of small
// order uses the Hankel expansions instead (DLMF 10.17.5, 10.17.6). The other
// quadrants follow by conjugation and analytic continuation (DLMF 10.11).
// Mantissas carry a binary exponent and the exponential factor is applied
// last, so results beyond the range of doubles become the Overflow error.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/numerics/turns.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "debye.hpp"
#include "large_order.hpp"
#include "real_axis.hpp"

namespace nuvrel::sf::bessel {

namespace {

using numerics::kPi;
using numerics::kEps;
constexpr double kLn2 = 0.6931471805599453;
// Temme's series for K up to this |x| (its terms cancel by at most ~30 there),
// Steed's fraction beyond (slow to converge just above 2)
constexpr double kTemmeRadius = 3.0;
// Hankel's expansions at |z| >= 25 for orders up to sqrt(hankel_reach(|z|, n) |z|):
// their terms a_k(nu)/z^k stay below (nu^2/(2|z|))^k/k!, whose largest is
// about 2 (c = 4) or 26 (c = 10); 25 to 50 terms reach the rounding level.
// The complex sums' rounding grows with those terms, to some 40 ulps at c = 10 (on
// the real axis the leading terms are summed in double-double): n <= 8
// orders beyond c = 4 (from 63) take Debye's expansions, within 3 ulps there;
// longer sequences from |z| = 1000 keep c = 10, where the expansions replace
// hundreds of recurrence steps.
double hankel_reach(double az, std::size_t n) { return az >= 1000.0 && n > 8 ? 10.0 : 4.0; }

// 1/Gamma(1 + t) = sum a_k t^k (Taylor coefficients at 0, DLMF 5.7.1).
constexpr double kRGamma[] = {
    1.0,
    0.577215664901532860607,
    -0.655878071520253881077,
    -0.042002635034095235529,
    0.166538611382291489502,
    -0.0421977345555443367482,
    -0.00962197152787697356211,
    0.0072189432466630995424,
    -0.00116516759185906511211,
    -0.000215241674114950972816,
    0.000128050282388116186153,
    -0.0000201348547807882386557,
    -0.00000125049348214267065735,
    0.00000113302723198169588237,
    -2.05633841697760710345e-7,
    6.11609510448141581786e-9,
    5.00200764446922293006e-9,
    -1.18127457048702014459e-9,
    1.04342671169110051049e-10,
    7.78226343990507125405e-12,
    -3.69680561864220570819e-12,
    5.10037028745447597902e-13,
    -2.05832605356650678322e-14,
    -5.34812253942301798237e-15,
    1.22677862823826079016e-15,
    -1.18125930169745876951e-16,
    1.18669225475160033258e-18,
};
constexpr int kRGammaN = sizeof(kRGamma) / sizeof(kRGamma[0]);

// The gamma-function quantities of Temme's series for |mu| <= 1/2:
// gp = 1/Gamma(1+mu), gm = 1/Gamma(1-mu), g1 = (gm - gp)/(2 mu), g2 = (gm + gp)/2,
// from the even and odd parts of the series above (no cancellation at mu = 0).
struct GammaPieces {
  double gp, gm, g1, g2;
};

GammaPieces gamma_pieces(double mu) {
  const double m2 = mu * mu;
  double even = 0.0, odd = 0.0;
  for (int k = (kRGammaN - 1) & ~1; k >= 0; k -= 2) even = even * m2 + kRGamma[k];
  for (int k = (kRGammaN - 1) | 1; k >= 1; k -= 2) odd = odd * m2 + (k < kRGammaN ? kRGamma[k] : 0.0);
  return {even + mu * odd, even - mu * odd, -odd, even};
}

// n values inline for the few orders of a per-element call, on the heap for
// longer sequences; only the n used are initialised (a per-element call
// should not pay for clearing all the inline slots).
template <class T>
class Slots {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);

 public:
  explicit Slots(std::size_t n) {
    if (n > kInline) {
      heap_.assign(n, T{});
      p_ = heap_.data();
    } else {
      p_ = reinterpret_cast<T*>(inline_);
      for (std::size_t i = 0; i < n; ++i) new (p_ + i) T{};
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  static constexpr std::size_t kInline = 8;
  alignas(T) unsigned char inline_[kInline * sizeof(T)];
  std::vector<T> heap_;
  T* p_;
};

Complex csinh(Complex e) { return {std::sinh(e.re) * std::cos(e.im), std::cosh(e.re) * std::sin(e.im)}; }
Complex ccosh(Complex e) { return {std::cosh(e.re) * std::cos(e.im), std::sinh(e.re) * std::sin(e.im)}; }
double cabs1(Complex a) { return std::fabs(a.re) + std::fabs(a.im); }

// e^(ix) from one sincos call (the bits of cos and sin called apart)
Complex unit(double x) {
  double s, c;
  ::sincos(x, &s, &c);
  return {c, s};
}

// |z| within an ulp, without hypot's cost where the squares stay normal.
double modulus(Complex z) {
  const double m = std::fabs(z.re) > std::fabs(z.im) ? std::fabs(z.re) : std::fabs(z.im);
  if (m > 1e-150 && m < 1e150) return std::sqrt(z.re * z.re + z.im * z.im);
  return std::hypot(z.re, z.im);
}

// 1/w with one division, for |w|^2 far from overflow and underflow.
Complex recip(Complex w) {
  const double r = 1.0 / (w.re * w.re + w.im * w.im);
  return {w.re * r, -w.im * r};
}

// A complex mantissa times 2^e.
struct Scaled {
  Complex m;
  long e = 0;
};

// 2^e for -1022 <= e <= 1023.
double pow2(long e) { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52); }

// The exponent k of a = m 2^k, 1/2 <= m < 1, for finite a > 0: frexp's, read
// from the bits of normal numbers.
int exponent_of(double a) {
  const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52);
  if (biased > 0) return biased - 1022;
  int k;
  std::frexp(a, &k);
  return k;
}

[[gnu::always_inline]] inline void renorm(Scaled& s) {
  const double ar = std::fabs(s.m.re), ai = std::fabs(s.m.im);
  const double a = ar > ai ? ar : ai;
  if (a == 0.0 || !std::isfinite(a)) return;
  const int k = exponent_of(a);
  if (k > -1000 && k < 1000) {
    s.m *= pow2(-k);  // exact
  } else {
    s.m.re = std::ldexp(s.m.re, -k);
    s.m.im = std::ldexp(s.m.im, -k);
  }
  s.e += k;
}

// m 2^e e^L phase; false when the modulus exceeds the largest double.
bool finalize(Scaled s, double L, Complex phase, Complex& out) {
  if (L >= -700.0 && L <= 709.0 && s.e > -900 && s.e < 900) {
    // the common case: mantissa to [1/2, 1), e^L (normal and below the
    // largest double), then one scaling by a power of two (inf beyond the
    // largest double, one rounding below the smallest)
    const Complex v = s.m * phase;
    const double a = cabs1(v);
    if (a == 0.0) {
      out = v;
      return true;
    }
    const int k = std::isfinite(a) ? exponent_of(a) : 1024;
    const long e = k + s.e;
    if (k > -1000 && k < 1000 && e >= -1000 && e <= 1000) {
      out = ((v * pow2(-k)) * std::exp(L)) * pow2(e);
      return isfinite(out);
    }
  }
  renorm(s);
  Complex v = s.m * phase;
  if (v.re == 0.0 && v.im == 0.0) {
    out = v;
    return true;
  }
  // e^L = 2^k e^r with r = L - k ln 2 in double-double: one factor in range
  // for any L (repeated factors of e^(L/2^j) could leave the range midway)
  const double k = std::nearbyint(L / kLn2);
  const numerics::DD p = numerics::two_prod(k, kLn2);
  const double r = ((L - p.hi) - p.lo) - k * 2.3190468138462996e-17;
  if (std::fabs(k) > 1e6) return k < 0 ? (out = Complex(0.0), true) : false;
  Scaled t{v * std::exp(r), s.e + static_cast<long>(k)};
  renorm(t);
  if (t.e > 1024) return false;
  const long e = std::fmax(t.e, -2200);
  out = {std::ldexp(t.m.re, static_cast<int>(e)), std::ldexp(t.m.im, static_cast<int>(e))};
  return std::isfinite(out.re) && std::isfinite(out.im);
}

// e^(i pi u/2) for u >= 0, exact at integer and half-integer u... of u/2.
Complex phase_half_pi(double u, double sign) {
  const SinCos sc = sin_cos_pi(u * 0.5);
  return {sc.c, sign * sc.s};
}

// (z/2)^s for real s at 0 < |z| < 1e-290: |z/2| = r 2^e, and the product s e
// split exactly, so that magnitudes far outside the range of doubles keep
// their digits.
Scaled half_power(Complex z, double s) {
  const Complex w = z * 0x1p600;  // exact
  int k;
  const double r = std::frexp(abs(w), &k);
  const numerics::DD p = numerics::two_prod(s, static_cast<double>(k - 601));
  const double e = std::nearbyint(p.hi);
  const double mag = std::exp(((p.hi - e) + p.lo) * kLn2 + s * std::log(r));
  const double ph = s * arg(z);
  return Scaled{Complex(mag * std::cos(ph), mag * std::sin(ph)), static_cast<long>(e)};
}

Complex unscaled(const Scaled& s) {
  return {std::ldexp(s.m.re, static_cast<int>(s.e)), std::ldexp(s.m.im, static_cast<int>(s.e))};
}

// F_v(z) of the kind at 0 < |z| < 1e-290 from the leading terms (DLMF 10.2.2, 10.8.1):
//   J_v = (z/2)^v / Gamma(v + 1);
//   v >= 1/2: Y_v = -(Gamma(v)/pi) (z/2)^(-v), the other terms smaller by |z|^(2 min(v, 1)) |ln z|;
//   v < 1/2: Y_v = (cos(v pi) J_v - J_(-v))/sin(v pi) in Temme's form, free of cancellation as v -> 0,
//     Y_v = -tan(v pi/2) (z/2)^v g+ + (2v/sin(v pi)) (g2 sinh(vL)/v - g1 cosh(vL)), L = ln(z/2),
//     with g+, g1, g2 of gamma_pieces.
// False when the value exceeds the largest double.
bool tiny_argument(std::uint8_t kind, double v, Complex z, Complex& out) {
  // |v| >= 2^52 (an integer): |z/2|^|v| < 2^(-966 * 2^52), so J underflows
  // and the others overflow (J_-n = (-1)^n J_n, DLMF 10.4.1), before the
  // power's integer part or exponent could leave the integers' range.
  if (std::fabs(v) >= 0x1p52) {
    out = Complex(0.0);
    return kind == kJ;
  }
  const double vi = std::floor(v);
  // the integer part of the power by multiplication keeps J of integer order exact
  const Complex pw = numerics::cpowi(z * 0.5, static_cast<long long>(vi));
  int sign;
  Complex J;
  if (v == vi) {
    J = pw * std::exp(-lgamma_r(v + 1.0, &sign));
  } else {
    const Scaled f = half_power(z, v - vi);
    finalize(Scaled{pw * f.m, f.e}, -lgamma_r(v + 1.0, &sign), Complex(1.0), J);  // |J| <= 1
  }
  if (kind == kJ) {
    out = J;
    return true;
  }
  Complex Y;
  if (v >= 0.5) {
    if (!finalize(half_power(z, -v), lgamma_r(v, &sign) - std::log(kPi), Complex(-1.0), Y)) return false;
  } else {
    const GammaPieces g = gamma_pieces(v);
    int k;
    const double r = std::frexp(abs(z * 0x1p600), &k);
    const Complex L{static_cast<double>(k - 601) * kLn2 + std::log(r), arg(z)};
    const Complex E = v * L;
    Complex sh, ch;  // sinh(vL)/v, cosh(vL)
    if (cabs1(E) < 1.0) {
      sh = cabs1(E) < 1e-10 ? L : L * (csinh(E) / E);
      ch = ccosh(E);
    } else {
      const Complex P = unscaled(half_power(z, v)), Q = unscaled(half_power(z, -v));
      sh = (P - Q) * (0.5 / v);
      ch = (P + Q) * 0.5;
    }
    const double pv = kPi * v;
    const double fact = pv == 0.0 ? 1.0 : pv / std::sin(pv);
    const Complex lead = v == 0.0 ? Complex(0.0) : unscaled(half_power(z, v)) * (g.gp * std::tan(0.5 * pv));
    Y = (2.0 / kPi) * fact * (g.g2 * sh - g.g1 * ch) - lead;
  }
  switch (kind) {
    case kY: out = Y; break;
    case kH1: out = J + mul_i(Y); break;
    default: out = J - mul_i(Y); break;
  }
  return isfinite(out);
}

// J_nu(z) for |z| < kSmallJ from the leading terms of its power series
// (z/2)^nu/Gamma(nu + 1) sum_k (-z^2/4)^k/(k! (nu + 1)_k) (DLMF 10.2.2), in
// double: |z|^2 = m 2^k with m in [1/sqrt 2, sqrt 2) gives
// |z/2|^nu = 2^(nu K) m^(nu/2), K = k/2 - 1, and the product nu K split
// exactly into an integer and a fraction, so that the values keep their
// digits down to the smallest double and underflow shows before any
// transcendental function. Orders below kSmallJOrder; above them only the
// underflow to 0 (false where the value may be representable).
constexpr double kSmallJ = 1.0 / 64.0;

// e^(i nu arg z), z != 0, exact on the axes (arg z = pi on the negative real axis);
// inlined, so that the callers compiled with fused multiply-adds keep them
[[gnu::always_inline]] inline Complex order_phase(double nu, Complex z) {
  if (z.im == 0.0) {
    if (z.re > 0.0) return Complex(1.0, z.im);
    const SinCos sc = sin_cos_pi(nu);
    return Complex(sc.c, sc.s);
  }
  if (z.re == 0.0) return phase_half_pi(nu, z.im > 0.0 ? 1.0 : -1.0);
  const numerics::DD t = numerics::two_prod(nu, std::atan2(z.im, z.re));
  const double s = std::sin(t.hi), c = std::cos(t.hi);
  return Complex(c - t.lo * s, s + t.lo * c);
}
constexpr double kSmallJOrder = 16.0;

NUVREL_FMA_CLONES bool small_j(double nu, Complex z, double az, Complex& out) {
  // below 2^-500 scaled exactly into the range where |z|^2 is normal
  const double shift = az < 0x1p-500 ? 600.0 : 0.0;
  const Complex zs = az < 0x1p-500 ? z * 0x1p600 : z;
  const double a2 = zs.re * zs.re + zs.im * zs.im;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(a2);
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  double k = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
  if (m > 1.4142135623730951) {
    m *= 0.5;
    k += 1.0;
  }
  const numerics::DD p = numerics::two_prod(nu, 0.5 * k - 1.0 - shift);  // exact: K has 12 bits
  const double e = std::nearbyint(p.hi);
  // |J| < 2^(e + 1/2 + nu/4) (1 + 2^-12): m^(nu/2) < 2^(nu/4), 1/Gamma(nu + 1) < 1.13
  if (e + 1.5 + 0.25 * nu < -1075.0) {
    out = Complex(0.0);
    return true;
  }
  if (!(nu < kSmallJOrder)) return false;
  // 1/Gamma(1 + nu) = (1/Gamma(1 + mu))/((mu + 1) ... (mu + n)), nu = n + mu
  // (DLMF 5.5.1), kept for the next call (a broadcast order)
  static thread_local double last_nu = -1.0, last_rg = 0.0;
  if (nu != last_nu) {
    const double n = std::round(nu), mu = nu - n;
    double d = 1.0;
    for (double i = 1.0; i <= n; i += 1.0) d *= mu + i;
    last_rg = gamma_pieces(mu).gp / d;
    last_nu = nu;
  }
  const double mag = std::exp(((p.hi - e) + p.lo) * kLn2 + 0.5 * nu * std::log(m)) * last_rg;
  Complex ph = order_phase(nu, z);
  if (az > 0x1p-27) {
    // the terms of the series that reach the rounding level: at most four
    const Complex h = 0.5 * z;
    const Complex w = -(h * h);
    Complex t = 1.0, sum = 1.0;
    for (double i = 1.0; i < 8.0; i += 1.0) {
      t = (t * w) * (1.0 / (i * (i + nu)));
      sum += t;
      if (cabs1(t) <= 0.5 * kEps * cabs1(sum)) break;
    }
    ph = ph * sum;
  }
  const Complex v = ph * mag;
  // times 2^e, rounded once also into the subnormal range
  out = e >= -1022.0 ? v * pow2(static_cast<long>(e)) : (v * 0x1p-600) * pow2(static_cast<long>(e) + 600);
  return true;
}

// K_mu(x), K_(mu+1)(x) times e^x, |mu| <= 1/2, |x| <= 3: Temme's series
// K_mu = sum c_k f_k, K_(mu+1) = (2/x) sum c_k (p_k - k f_k), c_k = (x^2/4)^k/k!.
bool temme_series(double mu, Complex x, Complex& k0, Scaled& k1) {
  const GammaPieces g = gamma_pieces(mu);
  const Complex x2 = x * 0.5;
  const Complex d = -numerics::clog(x2);
  const Complex e = d * mu;
  const double pimu = kPi * mu;
  const double fact = (std::fabs(pimu) < 1e-15) ? 1.0 : pimu / std::sin(pimu);
  const Complex fact2 = (cabs1(e) < 1e-10) ? Complex(1.0) : csinh(e) / e;
  Complex ff = fact * (g.g1 * ccosh(e) + g.g2 * (fact2 * d));
  const Complex ee = numerics::cexp(e);
  Complex p = ee * (0.5 / g.gp);
  Complex q = (0.5 / g.gm) / ee;
  Complex c = 1.0;
  const Complex dd = x2 * x2;
  Complex sum = ff, sum1 = p;
  int i = 1;
  for (; i < 200; ++i) {
    const double di = i;
    ff = (di * ff + p + q) / (di * di - mu * mu);
    c = c * dd / di;
    p = p / (di - mu);
    q = q / (di + mu);
    const Complex del = c * ff;
    sum += del;
    const Complex del1 = c * p - di * del;
    sum1 += del1;
    if (cabs1(del) < cabs1(sum) * kEps * 0.5 && cabs1(del1) < cabs1(sum1) * kEps * 0.5) break;
  }
  if (i >= 200) return false;
  const Complex ex = numerics::cexp(x);
  k0 = sum * ex;
  // K_(mu+1) ~ |x|^(-1-mu) exceeds doubles for tiny |x|: keep an exponent
  k1 = Scaled{sum1 * ex, 0};
  renorm(k1);
  k1.m = k1.m * (2.0 / x);
  return true;
}

// K_mu(x), K_(mu+1)(x) times e^x, |x| > 2, Re x >= 0: Steed's continued
// fraction for K_(mu+1)/K_mu with Temme's normalising sum (the confluent
// hypergeometric U functions of K, DLMF 10.39.6, 13.3.7).
bool steed_cf2(double mu, Complex x, Complex& k0, Scaled& k1) {
  const double a1 = 0.25 - mu * mu;
  if (a1 == 0.0) {
    // K_(1/2) = K_(-1/2) = sqrt(pi/(2x)) e^(-x) (DLMF 10.39.2): the fraction is 0, the sum 1
    k0 = numerics::csqrt(kPi / (2.0 * x));
    k1 = Scaled{k0, 0};
    renorm(k1);
    return true;
  }
  Complex b = 2.0 * (1.0 + x);
  Complex d = 1.0 / b;
  Complex h = d, delh = d;
  Complex q1 = 0.0, q2 = 1.0;
  Complex q = a1;
  double c = a1;
  double a = -a1;
  Complex s = 1.0 + q * delh;
  int i = 2;
  // |b| >= 2 grows with i and |x| < 1/eps: recip is safe here
  for (; i < 20000; ++i) {
    a -= 2.0 * (i - 1);
    c = -a * c / static_cast<double>(i);
    const Complex qnew = (q1 - b * q2) * (1.0 / a);
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2.0;
    d = recip(b + a * d);
    delh = (b * d - 1.0) * delh;
    h += delh;
    const Complex dels = q * delh;
    s += dels;
    if (cabs1(dels) < cabs1(s) * kEps * 0.5 && cabs1(delh) < cabs1(h) * kEps * 0.5) break;
  }
  if (i >= 20000) return false;
  h = a1 * h;
  k0 = numerics::csqrt(kPi / (2.0 * x)) / s;
  k1 = Scaled{k0 * (mu + x + 0.5 - h) / x, 0};
  return true;
}

// p_j proportional to I_(nu+j)(x), j = 0..max(n-1, 1), with their exponents:
// Miller's backward recurrence I_(k-1) = (2k/x) I_k + I_(k+1) (DLMF 10.29.1,
// stable downward for I) from (0, 1) at an order N. Started at N, the ratio
// p_(m+1)/p_m is the (N - m)-th convergent of the continued fraction
// 1/(2(m+1)/x + 1/(2(m+2)/x + ...)) (DLMF 10.33.1); N is where the forward
// convergents at m settle to the rounding level (successive convergents A/B
// differ by 1/(B_k B_(k-1))). m lies above |x|: below it the fraction runs
// through ~|x| oscillating terms and its forward evaluation loses digits,
// while the backward recurrence does not.
bool miller(double nu, std::size_t n, Complex x, long extra, long max_iter, Slots<Scaled>& p) {
  const Complex inv_x = 1.0 / x;
  const double m = nu + static_cast<double>(n - 1 + static_cast<std::size_t>(extra));
  // a step multiplies by at most bmax: rescale before a product could overflow
  const double bmax = 2.0 * (m + static_cast<double>(max_iter) + 4.0) * cabs1(inv_x);
  const double limit = std::fmin(1e280, 1e300 / std::fmax(bmax, 1.0));
  Complex a0 = 1.0, a1 = 0.0, b0 = 0.0, b1 = 1.0;  // A_(k-1), A_k, B_(k-1), B_k
  long det_e = 0;  // A_k B_(k-1) - A_(k-1) B_k = +-2^det_e
  constexpr double kSettled = 8.0 / kEps;
  long k = 1;
  for (;; ++k) {
    if (k >= max_iter) return false;
    if (cabs1(b1) > limit) {
      int e;
      std::frexp(cabs1(b1), &e);
      a0 = Complex(std::ldexp(a0.re, -e), std::ldexp(a0.im, -e));
      a1 = Complex(std::ldexp(a1.re, -e), std::ldexp(a1.im, -e));
      b0 = Complex(std::ldexp(b0.re, -e), std::ldexp(b0.im, -e));
      b1 = Complex(std::ldexp(b1.re, -e), std::ldexp(b1.im, -e));
      det_e -= 2L * e;
    }
    const Complex bk = (2.0 * (m + static_cast<double>(k))) * inv_x;
    const Complex a2 = bk * a1 + a0, b2 = bk * b1 + b0;
    a0 = a1;
    a1 = a2;
    b0 = b1;
    b1 = b2;
    if (k < 2) continue;
    const double ca = cabs1(a1), cb = cabs1(b0);
    // (the 1-norms exceed the moduli by at most sqrt 2 each)
    if (det_e == 0 ? ca * cb > kSettled : std::ilogb(ca) + std::ilogb(cb) - det_e > 57) break;
  }
  const long start = static_cast<long>(n) - 1 + extra + k + 2;  // N - nu
  const std::size_t keep = std::max<std::size_t>(n, 2);
  Complex hi = 0.0, lo = 1.0;  // orders nu + i + 1, nu + i
  long e = 0;
  // two steps at once above the orders kept, where a pair of steps cannot
  // overflow between the checks: p_(i-1) = b_i p_i + p_(i+1) and
  // p_(i-2) = (b_(i-1) b_i + 1) p_i + b_(i-1) p_(i+1), b_i = 2(nu + i)/x, side by side
  const double limit2 = std::fmin(1e280, 1e300 / std::max(bmax * bmax, 1.0));
  long i = start;
  if (bmax < 1e50) {
    for (; i > static_cast<long>(keep) + 2; i -= 2) {
      if (cabs1(lo) + cabs1(hi) > limit2) {
        int s;
        std::frexp(cabs1(lo) + cabs1(hi), &s);
        lo = Complex(std::ldexp(lo.re, -s), std::ldexp(lo.im, -s));
        hi = Complex(std::ldexp(hi.re, -s), std::ldexp(hi.im, -s));
        e += s;
      }
      const Complex b1 = (2.0 * (nu + static_cast<double>(i))) * inv_x;
      const Complex b0 = (2.0 * (nu + static_cast<double>(i - 1))) * inv_x;
      const Complex p1 = hi + b1 * lo;
      const Complex p0 = (b0 * b1 + 1.0) * lo + b0 * hi;
      hi = p1;
      lo = p0;
    }
  }
  for (; i > 0; --i) {
    if (cabs1(lo) > limit) {
      int s;
      std::frexp(cabs1(lo), &s);
      lo = Complex(std::ldexp(lo.re, -s), std::ldexp(lo.im, -s));
      hi = Complex(std::ldexp(hi.re, -s), std::ldexp(hi.im, -s));
      e += s;
    }
    const Complex next = hi + ((2.0 * (nu + static_cast<double>(i))) * inv_x) * lo;
    hi = lo;
    lo = next;
    if (static_cast<std::size_t>(i - 1) < keep) {
      Scaled& v = p[static_cast<std::size_t>(i - 1)];
      v = Scaled{lo, e};
      renorm(v);
    }
  }
  return true;
}

struct Quadrant {
  explicit Quadrant(std::size_t n, long shift_ = 0) : j(n), h1(n), j_over(n), h1_over(n), shift(shift_) {}
  Slots<Complex> j, h1;  // values
  Slots<char> j_over, h1_over;
  long shift;  // the values are scaled by 2^-shift
};

// Hankel's expansions of H1 and H2 at order nu, first quadrant (DLMF 10.17.5-6);
// false when the terms do not fall below the rounding level.
// Also J = (H1 + H2)/2; the values scaled by 2^-shift. With h2_only
// (Im zeta > kH1Negligible, where |H1| < e^(-2 Im zeta) |H2| is below the
// rounding level of J) H1 is left 0 and J = H2/2.
constexpr double kH1Negligible = 20.0;

NUVREL_FMA_CLONES bool hankel_expansion(double nu, Complex zeta, long shift, bool h2_only, Complex& h1, Complex& h2, Complex& j,
                      bool& h1_over, bool& h2_over, bool& j_over) {
  if (zeta.im == 0.0 && zeta.re < 0x1p1000) {
    // the real axis: J and Y in double-double, each within about half an ulp
    // of the envelope, where the complex sums below round to some ulps
    double jr, yr;
    if (!real_axis::hankel_any(nu, zeta.re, jr, yr)) return false;
    Complex out;
    h1_over = !finalize(Scaled{Complex(jr, yr), -shift}, 0.0, Complex(1.0), out);
    h1 = out;
    h2 = conj(out);
    j = Complex(out.re);
    h2_over = j_over = h1_over;
    return true;
  }
  const double mu4 = 4.0 * nu * nu;
  // 1/zeta and sqrt(2/(pi zeta)) = sqrt(2/pi) conj(sqrt zeta)/|zeta| from
  // |zeta| and sqrt zeta = (s, Im zeta/(2s)), s = sqrt((|zeta| + Re zeta)/2):
  // two divisions (|zeta| >= 25 and Re zeta >= 0: no cancellation, no overflow)
  const bool huge = !(zeta.re < 1e150 && zeta.im < 1e150);  // squares beyond the range
  const double az = huge ? std::hypot(zeta.re, zeta.im) : std::sqrt(zeta.re * zeta.re + zeta.im * zeta.im),
               ia = 1.0 / az;
  const double sr = huge ? std::sqrt(0.5 * az + 0.5 * zeta.re) : std::sqrt(0.5 * (az + zeta.re));
  const double kw = 0.79788456080286535588 * ia;  // sqrt(2/pi)/|zeta|
  // (near the largest double 1/|zeta| is subnormal: quotients by |zeta| there)
  const Complex w = huge ? Complex{0.79788456080286535588 * (sr / az), -0.79788456080286535588 * (zeta.im / az) * (0.5 / sr)}
                         : Complex{kw * sr, -(kw * zeta.im) * (0.5 / sr)};
  const Complex iz = mul_i(Complex(zeta.re * ia, -zeta.im * ia) * ia);
  // t1 = i^k a_k(nu)/zeta^k for H1, (-1)^k t1 for H2
  Complex s1 = 1.0, s2 = 1.0, t1 = 1.0;
  double prev = 1.0;
  bool done = false;
  for (int k = 1; k < 200; ++k) {
    const double odd = 2.0 * k - 1.0;
    t1 = t1 * iz * ((mu4 - odd * odd) / (8.0 * k));
    const Complex t2 = (k & 1) ? -t1 : t1;
    s1 += t1;
    s2 += t2;
    const double a = cabs1(t1), c1 = cabs1(s1), c2 = cabs1(s2);
    if (a < kEps * 0.25 * (h2_only || c2 < c1 ? c2 : c1)) {
      done = true;
      break;
    }
    if (a > prev && k > nu) return false;  // past the smallest term
    prev = a;
  }
  if (!done) return false;
  // sqrt(2/(pi zeta)) e^(+-i(zeta - nu pi/2 - pi/4)); the real part of zeta
  // enters the phase, its imaginary part the modulus e^(-+Im zeta).
  // The phase Re zeta - (nu/2 + 1/4) pi in double-double, one sincos of its
  // leading part and the first-order correction of the rest (the second order
  // too where Re zeta was reduced mod 2 pi).
  const numerics::DD th = real_axis::hankel_chi(nu, zeta.re);
  const Complex e = unit(th.hi);
  Complex osc1;
  if (zeta.re < real_axis::kReduceFrom) {
    osc1 = {e.re - th.lo * e.im, e.im + th.lo * e.re};
  } else {
    const double c = 1.0 - 0.5 * th.lo * th.lo;
    osc1 = {c * e.re - th.lo * e.im, c * e.im + th.lo * e.re};
  }
  Complex out;
  h1 = 0.0;
  h1_over = false;
  if (!h2_only) {
    h1_over = !finalize(Scaled{w * s1, -shift}, -zeta.im, osc1, out);
    h1 = out;
  }
  h2_over = !finalize(Scaled{w * s2, -shift}, zeta.im, conj(osc1), out);
  h2 = out;
  j = h2_only ? 0.5 * h2 : 0.5 * (h1 + h2);
  j_over = h2_over || !isfinite(j);
  return true;
}

// K_(nu+j)(x) e^x for j = 0..n of x with Re x >= 0, or Re x < 0 off the
// negative real axis, ax = |x|: K of order mu = nu - round(nu) and mu + 1, then upward
// (DLMF 10.29.1, K's stable direction), mantissas with a common exponent.
bool k_orders(double nu, std::size_t n, Complex x, double ax, Slots<Scaled>& ks) {
  const double nl_d = std::round(nu);
  const long nl = static_cast<long>(nl_d);
  const double mu = nu - nl_d;
  Complex k0;
  Scaled k1;
  // half-integer orders take steed_cf2's closed form at any |x|
  const bool ok = (ax <= kTemmeRadius && mu != -0.5) ? temme_series(mu, x, k0, k1) : steed_cf2(mu, x, k0, k1);
  if (!ok) return false;
  const Complex inv_x = 1.0 / x;
  const long last = nl + static_cast<long>(n);  // index of order nu + n
  // the recurrence runs on a common exponent, that of K_(mu+1)
  const int shift = static_cast<int>(std::max(-k1.e, -2200L));
  Scaled a{Complex(std::ldexp(k0.re, shift), std::ldexp(k0.im, shift)), k1.e}, b = k1;
  auto keep = [&](long idx, const Scaled& s) {
    if (idx >= nl && idx <= last) {
      Scaled t = s;
      renorm(t);
      ks[static_cast<std::size_t>(idx - nl)] = t;
    }
  };
  keep(0, Scaled{k0, 0});
  keep(1, b);
  // one step multiplies by up to 2(nu + k)/|x|: renormalise before it, at
  // every step when |x| is tiny
  const double limit = cabs1(inv_x) > 1e200 ? 1.0 : 1e20;
  for (long k = 1; k < last; ++k) {
    const double m = cabs1(b.m);
    if (m > limit || (m < 1e-250 && m > 0.0)) {
      int e;
      std::frexp(m, &e);
      b.m = Complex(std::ldexp(b.m.re, -e), std::ldexp(b.m.im, -e));
      a.m = Complex(std::ldexp(a.m.re, -e), std::ldexp(a.m.im, -e));
      b.e += e;
      a.e += e;
    }
    // the factor first: the product's rounding off the chain of dependent steps
    const Complex c = a.m + ((2.0 * (mu + static_cast<double>(k))) * inv_x) * b.m;
    a = Scaled{b.m, b.e};
    b = Scaled{c, b.e};
    keep(k + 1, b);
  }
  return true;
}

// J_(nu+j)(zeta), j = 0..n-1, by the power series
// J_nu = (zeta/2)^nu/Gamma(nu + 1) sum_k (-zeta^2/4)^k/(k! (nu + 1)_k) (DLMF 10.2.2);
// for |zeta|^2/4 <= nu + 1 its terms cancel by at most a factor of about 8.
// False when a leading term leaves the normal range (left to the general path).
bool j_series(double nu, Complex zeta, std::size_t n, Quadrant& q) {
  const Complex h = 0.5 * zeta;
  const double nr = std::round(nu);
  const double mu = nu - nr;
  // (zeta/2)^mu/Gamma(1 + mu), then the factors (zeta/2)/(mu + k) up to order nu (DLMF 5.5.1)
  Complex lead = 1.0;
  if (mu == -0.5) {
    lead = 1.0 / (1.7724538509055160273 * numerics::csqrt(h));  // Gamma(1/2) = sqrt(pi)
  } else if (mu != 0.0) {
    lead = gamma_pieces(mu).gp * numerics::cexp(mu * numerics::clog(h));
  }
  for (double k = 1.0; k <= nr; k += 1.0) lead *= h * (1.0 / (mu + k));
  const Complex w = -(h * h);
  for (std::size_t j = 0; j < n; ++j) {
    const double v = nu + static_cast<double>(j);
    if (j > 0) lead *= h * (1.0 / v);
    const double a = cabs1(lead);
    if (!(a > 1e-290 && a < 1e290)) return false;
    Complex t = 1.0, sum = 1.0;
    for (double k = 1.0; k < 500.0; k += 1.0) {
      t = (t * w) * (1.0 / (k * (k + v)));
      sum += t;
      if (cabs1(t) <= 0.5 * kEps * cabs1(sum)) break;
    }
    q.j[j] = lead * sum;
    q.j_over[j] = 0;
  }
  return true;
}

enum class Need { J, H1, Both };

// J and H1 of order v from Debye's expansions, scaled by 2^-shift; false
// where they do not apply or the wanted value is out of range.
bool debye_value(numerics::DD v, Complex zeta, long shift, bool want_j, Complex& out) {
  debye::Values d;
  if (!debye::applies(v.hi, zeta) || !debye::expand(v.hi, zeta, d, v.lo)) return false;
  Complex h1;
  if (!finalize(Scaled{d.h1.m, -shift}, d.h1.L, d.h1.phase, h1)) {
    if (!want_j || d.j_adds_half_h1) return false;
    h1 = 0.0;
  }
  if (!want_j) {
    out = h1;
  } else {
    if (!finalize(Scaled{d.j.m, -shift}, d.j.L, d.j.phase, out)) return false;
    if (d.j_adds_half_h1) out += 0.5 * h1;
  }
  return isfinite(out) && cabs1(out) > 1e-290;
}

// The recurrence C_(k-1) + C_(k+1) = (2(nu + k)/zeta) C_k (DLMF 10.6.1),
// inv = 1/zeta in double-double: from (a, b) = (C_(k-dir), C_k) at k = first,
// `steps` steps C_(k+dir) = (2(nu + k)/zeta) C_k - C_(k-dir), k += dir; the
// value of index j (order nu + j) goes to out[j] for lo <= j < n. In double
// the roundings of a few hundred steps next to the turning point add up to
// some 1e-14, in the values and more in the differences of neighbouring
// orders that form the derivatives; so each step's rounding error is formed
// exactly (two_prod, two_sum) and carried in a second recurrence of the
// corrections e, the values being v + e.
NUVREL_FMA_CLONES void recur(double nu, numerics::DD ir, numerics::DD ii, long first, long dir, long steps, Complex a,
                             Complex b, Complex* out, long n, long lo = 0) {
  using numerics::two_prod;
  using numerics::two_sum;
  Complex ea = 0.0, eb = 0.0;
  long k = first;
  // the coefficient (cre, cim) = 2(nu + k)/zeta: where every 2(nu + k) is
  // a double (the orders keep nu's fraction: integral nu, or nu + k within
  // nu's binade or below; the largest order decides) afresh from it at each
  // step, else advanced by 2 dir/zeta (the sums of hi exact, the rest
  // gathered in lo unnormalised: it stays within steps ulps of hi, and enters
  // only the corrections)
  const numerics::DD o = two_sum(2.0 * nu, 2.0 * static_cast<double>(k));
  const long top = std::max(first, first + dir * (steps - 1));
  const bool exact = two_sum(2.0 * nu, 2.0 * static_cast<double>(top)).lo == 0.0 && o.lo == 0.0;
  double order = o.hi;  // 2(nu + k) where exact
  numerics::DD cre = ir * o, cim = ii * o;
  const numerics::DD sre = ir * (2.0 * static_cast<double>(dir)), sim = ii * (2.0 * static_cast<double>(dir));
  auto advance = [&](Complex v, Complex e) {
    a = b;
    ea = eb;
    b = v;
    eb = e;
    if (exact) {
      order += 2.0 * static_cast<double>(dir);
      const double hr = order * ir.hi, hi = order * ii.hi;
      cre = {hr, std::fma(order, ir.hi, -hr) + order * ir.lo};
      cim = {hi, std::fma(order, ii.hi, -hi) + order * ii.lo};
    } else {
      const numerics::DD ur = two_sum(cre.hi, sre.hi), ui = two_sum(cim.hi, sim.hi);
      cre = {ur.hi, cre.lo + (ur.lo + sre.lo)};
      cim = {ui.hi, cim.lo + (ui.lo + sim.lo)};
    }
    const long j = k + dir;
    if (j >= lo && j < n) out[j] = v + e;
  };
  // the real and imaginary parts side by side in one register, two_prod and
  // two_sum written out lane by lane (the same operations in the same order)
  using V = Double2;
  const V sign{-1.0, 1.0};
  auto swap = [](V x) { return V{x[1], x[0]}; };
  auto fms = [](V x, double y, V p) { return V{std::fma(x[0], y, -p[0]), std::fma(x[1], y, -p[1])}; };
  if (ii.hi == 0.0 && ii.lo == 0.0) {
    // real zeta: the real and imaginary parts recur apart, with real coefficients
    for (long s = 0; s < steps; ++s, k += dir) {
      const double c = cre.hi, d = cre.lo;
      const V B{b.re, b.im}, A{a.re, a.im}, EB{eb.re, eb.im}, EA{ea.re, ea.im};
      const V p = c * B, pl = fms(B, c, p);
      const V t = p - A, tb = t - p;
      const V tl = (p - (t - tb)) + (-A - tb);
      const V e = (pl + tl) + d * B + c * EB - EA;
      advance({t[0], t[1]}, {e[0], e[1]});
    }
    return;
  }
  for (long s = 0; s < steps; ++s, k += dir) {
    const double cr = cre.hi, ci = cim.hi, dr = cre.lo, di = cim.lo;
    const V B{b.re, b.im}, A{a.re, a.im}, Bs = swap(B);
    // c b - a with its rounding error: (cr b.re - ci b.im, cr b.im + ci b.re)
    const V p = cr * B, q = ci * Bs;
    const V pl = fms(B, cr, p), ql = fms(Bs, ci, q) * sign;
    const V qs = q * sign;
    const V sm = p + qs, sb = sm - p;
    const V sl = (p - (sm - sb)) + (qs - sb);
    const V t = sm - A, tb = t - sm;
    const V tl = (sm - (t - tb)) + (-A - tb);
    const V EB{eb.re, eb.im}, EA{ea.re, ea.im};
    const V e = ((pl + ql) + (sl + tl)) + (dr * B + (di * Bs) * sign) + (cr * EB + (ci * swap(EB)) * sign) - EA;
    advance({t[0], t[1]}, {e[0], e[1]});
  }
}

// H1 of order v from Debye's expansions and, if both, H2 = 2J - H1, scaled
// by 2^-shift; false where a value is out of range.
bool debye_start(double v, Complex zeta, long shift, bool both, Complex& h1, Complex& h2) {
  debye::Values d;
  if (!debye::expand(v, zeta, d) || !finalize(Scaled{d.h1.m, -shift}, d.h1.L, d.h1.phase, h1)) return false;
  h2 = 0.0;
  if (both) {
    Complex j;
    if (!finalize(Scaled{d.j.m, -shift}, d.j.L, d.j.phase, j)) return false;
    // 2J - H1 with J = j + h1/2 beyond the Stokes line
    h2 = d.j_adds_half_h1 ? 2.0 * j : 2.0 * j - h1;
  }
  return isfinite(h1) && isfinite(h2) && cabs1(h1) > 1e-290;
}

// The smallest m >= 1 with reach(m) (false from none to some m, then true),
// up to 4096 (to 64 nu^(1/3) at large orders nu, the turning band's width
// being some 16 nu^(1/3)); 0 if none.
template <class Reach>
long first_reach(Reach reach, double nu) {
  const double limit = nu > large_order::kFrom ? 64.0 * std::cbrt(nu) : 4096.0;
  long hi = 1;
  while (!reach(hi)) {
    if (static_cast<double>(hi) >= limit) return 0;
    hi *= 2;
  }
  long lo = hi / 2;  // reach(lo) is false (or lo = 0)
  while (hi - lo > 1) {
    const long mid = (lo + hi) / 2;
    (reach(mid) ? hi : lo) = mid;
  }
  return hi;
}

// 1/zeta to twice the precision: its rounding would act as a change of
// zeta common to every step of a recurrence, which shifts the phase by up to
// |zeta| |S| ulps over it
struct Inverse {
  numerics::DD re, im;
};
Inverse inverse(Complex zeta) {
  const numerics::DD den = numerics::two_prod(zeta.re, zeta.re) + numerics::two_prod(zeta.im, zeta.im);
  return {numerics::DD(zeta.re) / den, numerics::DD(-zeta.im) / den};
}

// H1 of the indices from .. to (orders nu + i) into q.h1, from Debye's values
// at the indices s and s + 1 (s <= from), recurred upward (DLMF 10.6.1; H1's
// stable direction in the first quadrant). False where a start value fails.
// The orders of the starts exact, also where they leave nu's binade.
bool h1_upward(double nu, Complex zeta, Inverse inv, long s, long from, long to, Quadrant& q) {
  Complex a, b;
  if (!debye_value(numerics::two_sum(nu, static_cast<double>(s)), zeta, q.shift, false, a) ||
      !debye_value(numerics::two_sum(nu, static_cast<double>(s + 1)), zeta, q.shift, false, b))
    return false;
  if (s >= from && s <= to) q.h1[static_cast<std::size_t>(s)] = a;
  if (s + 1 >= from && s + 1 <= to) q.h1[static_cast<std::size_t>(s + 1)] = b;
  recur(nu, inv.re, inv.im, s + 1, 1, to - s - 1, a, b, &q.h1[0], to + 1, from);
  return true;
}

// The power of two that lifts J of order v, scaled by 2^-shift, from below
// the values debye_value keeps (1e-290) to about 2^-900; 0 where J is not
// that small or the expansions do not give it.
long j_lift(numerics::DD v, Complex zeta, long shift) {
  debye::Values d;
  if (!debye::applies(v.hi, zeta) || !debye::expand(v.hi, zeta, d, v.lo) || d.j_adds_half_h1) return 0;
  const double m = cabs1(d.j.m);
  if (!(m > 0.0)) return 0;
  const double e = d.j.L * 1.4426950408889634 + std::log2(m) - static_cast<double>(shift);  // log2 |J|, within 1/2
  return e < -960.0 ? static_cast<long>(-900.0 - e) : 0;
}

// J of the indices from .. to into q.j, from Debye's values at the indices t
// and t - 1 (t >= to), recurred downward (J's stable direction). Above the
// turning point J falls with the order: where the start lies below the
// values kept, the recurrence runs on values lifted by a power of two
// (further starts upward would be smaller still), the lift taken off at the
// end (values below the smallest double become 0).
bool j_downward(double nu, Complex zeta, Inverse inv, long t, long from, long to, Quadrant& q) {
  Complex a, b;
  const numerics::DD top = numerics::two_sum(nu, static_cast<double>(t));
  long lift = 0;
  if (!debye_value(top, zeta, q.shift, true, a)) {
    lift = j_lift(top, zeta, q.shift);
    if (lift == 0 || !debye_value(top, zeta, q.shift - lift, true, a)) return false;
  }
  if (!debye_value(numerics::two_sum(nu, static_cast<double>(t - 1)), zeta, q.shift - lift, true, b)) return false;
  if (t >= from && t <= to) q.j[static_cast<std::size_t>(t)] = a;
  if (t - 1 >= from && t - 1 <= to) q.j[static_cast<std::size_t>(t - 1)] = b;
  recur(nu, inv.re, inv.im, t - 1, -1, t - 1 - from, a, b, &q.j[0], to + 1, from);
  if (lift > 0) {
    // (any finite value times 2^-4000 is 0, as the true one then is)
    const int down = static_cast<int>(std::min(lift, 4000L));
    for (long i = std::max(from, 0L); i <= to; ++i) {
      Complex& v = q.j[static_cast<std::size_t>(i)];
      v = {std::ldexp(v.re, -down), std::ldexp(v.im, -down)};
    }
  }
  return true;
}

// Where the expansions at the orders found do not settle (at the edge of
// their reach): up to two more tries kFurther orders further out, from the
// order where the recurrences of the fallback cost more than the expansions.
constexpr long kFurther = 8;
constexpr double kFurtherOrder = 500.0;

// The index s <= 0 of the lower of two neighbouring orders nu + s, nu + s + 1
// at or below index 0 that the expansions reach (s = 0 only if at_zero), 1
// if none; and the index t >= top of the upper of two (t - 1, t) at or above
// index top (t = top only if at_top), -1 if none.
long lowest_start(double nu, Complex zeta, bool at_zero) {
  if (at_zero && debye::applies(nu, zeta) && debye::applies(nu + 1.0, zeta)) return 0;
  const long m = first_reach([&](long k) {
    return debye::applies(nu - static_cast<double>(k), zeta) && debye::applies(nu - static_cast<double>(k - 1), zeta);
  }, nu);
  return m == 0 ? 1 : -m;
}
long highest_start(double nu, Complex zeta, long top, bool at_top) {
  const double o = nu + static_cast<double>(top);
  if (at_top && debye::applies(o, zeta) && debye::applies(o - 1.0, zeta)) return top;
  const long m = first_reach([&](long k) {
    return debye::applies(o + static_cast<double>(k), zeta) && debye::applies(o + static_cast<double>(k - 1), zeta);
  }, nu);
  return m == 0 ? -1 : top + m;
}

// Orders nu .. nu + n - 1 next to the turning point: H1 (and H2 when both
// are needed) from Debye's expansions at the two nearest orders below it
// that they reach, recurred upward (both are dominant there, DLMF 10.6.1),
// and J alone from the two nearest above, recurred downward (J is minimal);
// a few nu^(1/3) steps each. With both, J = (H1 + H2)/2 is exact to the
// size of the Hankel functions, which is what Y = i(J - H1) and H2 = 2J - H1
// need. False (nothing written) where those orders do not exist or a value
// leaves double range.
bool debye_turning(double nu, Complex zeta, std::size_t n, Need need, Quadrant& q) {
  const long count = static_cast<long>(n);
  const double top = nu + static_cast<double>(count - 1);
  // the two orders below the turning point and the two above
  const long below = need == Need::J ? 1 : first_reach([&](long m) {
    return debye::applies(nu - static_cast<double>(m), zeta) &&
           debye::applies(nu - static_cast<double>(m - 1), zeta);
  }, nu);
  if (below == 0) return false;
  const Inverse inv = inverse(zeta);
  const numerics::DD ir = inv.re, ii = inv.im;
  Complex a, b, a2, b2;
  bool j_down = need != Need::H1;
  if (need != Need::J) {
    // H1 (and H2) of index i (order nu + i), i = -below .. count - 1
    bool both = need == Need::Both;
    if (!debye_start(nu - static_cast<double>(below), zeta, q.shift, both, a, a2) ||
        !debye_start(nu - static_cast<double>(below - 1), zeta, q.shift, both, b, b2))
      return false;
    // H2 grows against H1 downward in the order (in the upper half plane
    // by up to e^(2 Im zeta)): upward only where it starts near H1's size,
    // which bounds the growth of H1's part in its rounding errors
    both = both && cabs1(a2) <= 8.0 * cabs1(a) && cabs1(b2) <= 8.0 * cabs1(b);
    j_down = j_down && !both;
    if (below == 1) q.h1[0] = b;
    recur(nu, ir, ii, 1 - below, 1, count + below - 2, a, b, &q.h1[0], count);
    Slots<Complex> h2(n);
    if (both) {
      if (below == 1) h2[0] = b2;
      recur(nu, ir, ii, 1 - below, 1, count + below - 2, a2, b2, &h2[0], count);
    }
    for (std::size_t j = 0; j < n; ++j) q.j[j] = 0.5 * (q.h1[j] + h2[j]);
  }
  if (j_down) {
    // J of index i, from i = count - 1 + above down
    const long above = first_reach([&](long m) {
      return debye::applies(top + static_cast<double>(m), zeta) &&
             debye::applies(top + static_cast<double>(m - 1), zeta);
    }, nu);
    if (above == 0) return false;
    const long hi = count - 1 + above;
    // the orders exact, also where they leave nu's binade
    if (!debye_value(numerics::two_sum(nu, static_cast<double>(hi)), zeta, q.shift, true, a) ||
        !debye_value(numerics::two_sum(nu, static_cast<double>(hi - 1)), zeta, q.shift, true, b))
      return false;
    if (hi - 1 <= count - 1) q.j[static_cast<std::size_t>(hi - 1)] = b;
    recur(nu, ir, ii, hi - 1, -1, hi - 1, a, b, &q.j[0], count);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if ((need != Need::H1 && !isfinite(q.j[j])) || (need != Need::J && !isfinite(q.h1[j]))) return false;
    q.j_over[j] = q.h1_over[j] = 0;
  }
  return true;
}

// A sequence of more than 8 orders from the expansions: the orders they
// reach below the turning point, those next to it, those above (each part
// possibly empty). H1 from the lowest orders (or below them) upward through
// the first two parts and afresh from the start of the third, J from the
// top (or above) downward through the last two parts and afresh from the
// end of the first: every value an accurate start and short recurrences
// away, none recurred across the turning point into a part the expansions
// reach. False (nothing usable written) as debye_turning.
bool debye_sequence(double nu, Complex zeta, std::size_t n, Need need, Quadrant& q) {
  const long count = static_cast<long>(n);
  // [0, a) reached below the turning point, [b, count) above it; all
  // reached (a = b = count): one part, the stable directions from the ends
  const debye::Rejected r = debye::rejected(nu, zeta, count);
  const long a = r.first, b = r.last;
  const Inverse inv = inverse(zeta);
  if (need != Need::J) {
    // afresh above the turning point, moving up where the sums do not settle at its edge
    long s2 = b;
    for (int tries = 0; s2 < count && !h1_upward(nu, zeta, inv, s2, s2, count - 1, q); ++tries, s2 += kFurther)
      if (tries == 2) s2 = count;
    s2 = std::min(s2, count);
    long s = lowest_start(nu, zeta, true);
    if (s > 0) return false;
    for (int tries = 0; !h1_upward(nu, zeta, inv, s, 0, s2 - 1, q); ++tries, s -= kFurther)
      if (tries == 2) return false;
  }
  if (need != Need::H1) {
    long t2 = a == count ? -1 : a - 1;
    for (int tries = 0; t2 >= 0 && !j_downward(nu, zeta, inv, t2, 0, t2, q); ++tries, t2 -= kFurther)
      if (tries == 2) t2 = -1;
    t2 = std::max(t2, -1L);
    long t = highest_start(nu, zeta, count - 1, true);
    if (t < 0) return false;
    for (int tries = 0; !j_downward(nu, zeta, inv, t, t2 + 1, count - 1, q); ++tries, t += kFurther)
      if (tries == 2) return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if ((need != Need::H1 && !isfinite(q.j[j])) || (need != Need::J && !isfinite(q.h1[j]))) return false;
    q.j_over[j] = q.h1_over[j] = 0;
  }
  return true;
}

// Debye's expansions at every order nu + j, when all of them lie away from
// the turning point; false (nothing written) otherwise.
bool debye_orders(double nu, Complex zeta, std::size_t n, Need need, Quadrant& q) {
  for (std::size_t j = 0; j < n; ++j)
    if (!debye::applies(nu + static_cast<double>(j), zeta)) return false;
  for (std::size_t j = 0; j < n; ++j) {
    debye::Values v;
    if (!debye::expand(nu + static_cast<double>(j), zeta, v)) return false;
    // only the values asked for (and H1 where it enters J)
    Complex h1, jj;
    const bool oh = (need == Need::J && !v.j_adds_half_h1)
                        ? false
                        : !finalize(Scaled{v.h1.m, -q.shift}, v.h1.L, v.h1.phase, h1);
    bool oj = need == Need::H1 ? false : !finalize(Scaled{v.j.m, -q.shift}, v.j.L, v.j.phase, jj);
    if (v.j_adds_half_h1 && need != Need::H1) {
      jj += 0.5 * h1;
      oj = oj || oh || !isfinite(jj);
    }
    q.j[j] = jj;
    q.j_over[j] = oj;
    q.h1[j] = h1;
    q.h1_over[j] = oh;
  }
  return true;
}

// The lowest order from which sequences of more than 8 orders take
// debye_turning: below it the recurrences from order 0 and from beyond
// |zeta| cost less than the two (J, H1) or four (both) expansions near the
// turning point.
double sequence_reach(Need need) { return need == Need::J ? 300.0 : 500.0; }

// az = |zeta|
RoutineError quadrant_general(double nu, Complex zeta, double az, std::size_t n, Need need, Quadrant& q) {
  const double top = nu + static_cast<double>(n - 1);

  // Hankel's expansions for |zeta| large against the order
  if (az >= 25.0 && top * top <= hankel_reach(az, n) * az) {
    const bool h2_only = need == Need::J && zeta.im > kH1Negligible;
    bool all = true;
    for (std::size_t j = 0; j < n && all; ++j) {
      Complex h1, h2, jj;
      bool o1, o2, oj;
      if (!hankel_expansion(nu + static_cast<double>(j), zeta, q.shift, h2_only, h1, h2, jj, o1, o2, oj)) {
        all = false;
        break;
      }
      q.h1[j] = h1;
      q.h1_over[j] = o1;
      // J = (H1 + H2)/2; H2 dominates in the first quadrant
      q.j[j] = jj;
      q.j_over[j] = oj;
    }
    if (all) return RoutineError::Invalid;  // Invalid = no error here
  }
  // large orders: Debye's expansions at each order of a few away from the
  // turning point; else (and for longer sequences) at the two orders just
  // below and just above the sequence, recurred across it in the stable
  // directions, rather than from order 0 and from beyond |zeta|
  if (n <= 8 ? (debye_orders(nu, zeta, n, need, q) || (nu >= 100.0 && debye_turning(nu, zeta, n, need, q)))
             : (nu >= sequence_reach(need) && debye_sequence(nu, zeta, n, need, q)))
    return RoutineError::Invalid;
  // (the paths below run through every order from 0)
  if (top > large_order::kFrom) return RoutineError::NoConvergence;

  // J from its power series where it converges without much cancellation
  // (top bounds the growth of the leading-term products)
  const bool j_done = need != Need::H1 && 0.25 * az * az <= nu + 1.0 && top <= 500.0 && j_series(nu, zeta, n, q);
  if (need == Need::J && j_done) return RoutineError::Invalid;

  const Complex x{zeta.im, -zeta.re};
  Slots<Scaled> ks(n + 1);
  if (!k_orders(nu, n, x, az, ks)) return RoutineError::NoConvergence;
  // H1 at zeta, and the H1 of an order at zeta from the K of x = -i zeta
  const Complex two_over_ipi{0.0, -2.0 / kPi};
  // e^(i Re zeta), once for every order: conj(zeta) has the same real part
  const bool far = az > top + 40.0 && zeta.im <= 2.0;
  const Complex e_re = (need != Need::J || far) ? Complex{std::cos(zeta.re), std::sin(zeta.re)} : Complex{};
  auto hankel1 = [&](const Scaled& k, double order, Complex at, bool& over) {
    // (2/(i pi)) e^(-i order pi/2) K e^(-x), e^(-x) = e^(-Im at) e^(i Re at)
    const Complex ph = two_over_ipi * phase_half_pi(order, -1.0) * e_re;
    Complex out;
    over = !finalize(Scaled{k.m, k.e - q.shift}, -at.im, ph, out);
    return out;
  };
  if (need != Need::J) {
    for (std::size_t j = 0; j < n; ++j) {
      bool over;
      q.h1[j] = hankel1(ks[j], nu + static_cast<double>(j), zeta, over);
      q.h1_over[j] = over;
    }
  }
  if (need == Need::H1 || j_done) return RoutineError::Invalid;

  if (far) {
    // far into the oscillating region near the real axis: J = (H1 + H2)/2
    // with H2(zeta) = conj H1(conj zeta) (DLMF 10.4.4, 10.11.9), both from
    // upward recurrences of K; the ratio recurrence of I loses digits over
    // its |x| - nu oscillating steps there, and K's upward recurrence at
    // Re x < 0 loses them away from the axis
    const Complex zc = conj(zeta);
    Slots<Scaled> kc(n + 1);
    if (!k_orders(nu, n, Complex(zc.im, -zc.re), az, kc)) return RoutineError::NoConvergence;
    for (std::size_t j = 0; j < n; ++j) {
      const double order = nu + static_cast<double>(j);
      bool o1, o2;
      const Complex h1 = need == Need::J ? hankel1(ks[j], order, zeta, o1) : q.h1[j];
      if (need != Need::J) o1 = q.h1_over[j];
      const Complex h2 = conj(hankel1(kc[j], order, zc, o2));
      q.j[j] = 0.5 * (h1 + h2);
      q.j_over[j] = o1 || o2 || !isfinite(q.j[j]);
    }
    return RoutineError::Invalid;
  }

  // I by Miller's recurrence from above max(|x|, top)
  const long max_iter = 20000 + static_cast<long>(std::fmin(4.0 * az, 4e7));
  if (az - top > 4e7) return RoutineError::NoConvergence;
  const long extra = az > top ? static_cast<long>(az - top) + 16 : 0;
  Slots<Scaled> p(std::max<std::size_t>(n, 2));
  if (!miller(nu, n, x, extra, max_iter, p)) return RoutineError::NoConvergence;
  // Wronskian at nu: I_nu K_(nu+1) + I_(nu+1) K_nu = 1/x fixes the factor c of
  // I = c p (the two terms brought to the larger of their exponents)
  Scaled t1{p[0].m * ks[1].m, p[0].e + ks[1].e}, t2{p[1].m * ks[0].m, p[1].e + ks[0].e};
  renorm(t1);
  renorm(t2);
  const long ew = std::max(t1.e, t2.e);
  auto shifted = [ew](const Scaled& v) {
    const int d = static_cast<int>(std::max(v.e - ew, -2200L));
    return Complex(std::ldexp(v.m.re, d), std::ldexp(v.m.im, d));
  };
  const Complex c = 1.0 / (x * (shifted(t1) + shifted(t2)));
  const Complex e_x = conj(unit(zeta.re));
  for (std::size_t j = 0; j < n; ++j) {
    const Scaled iv{c * p[j].m, p[j].e - ew - q.shift};
    const Complex ph = phase_half_pi(nu + static_cast<double>(j), 1.0);
    Complex out;
    q.j_over[j] = !finalize(iv, zeta.im, ph * e_x, out);
    q.j[j] = out;
  }
  return RoutineError::Invalid;
}

// The leading orders nu + j that the real-axis forms give (integer and
// half-integer orders up to a little beyond |x|), then the general evaluation of the rest.
RoutineError quadrant(double nu, Complex zeta, double az, std::size_t n, Need need, Quadrant& q) {
  std::size_t m = 0;
  const double x = zeta.re;
  const bool integral = nu == std::trunc(nu);
  const double first = integral ? nu : nu - 0.5;
  if ((n <= 8 || nu >= sequence_reach(need)) && debye::preferred(nu, x))
    return quadrant_general(nu, zeta, az, n, need, q);
  if (zeta.im == 0.0 && real_axis::spherical_applies(first, x)) {
    // (spherical_top(x) >= x: its cube root only for orders beyond x)
    m = first + static_cast<double>(n - 1) <= x
            ? n
            : std::min<std::size_t>(n, static_cast<std::size_t>(real_axis::spherical_top(x) - first) + 1);
    Slots<double> j(m), y(m);
    const auto lo = static_cast<std::uint32_t>(first);
    if (integral) {
      real_axis::integer(lo, m, x, need != Need::J, &j[0], &y[0]);
    } else {
      real_axis::half_integer(lo, m, x, need != Need::J, &j[0], &y[0]);
    }
    const double f = q.shift == 0 ? 1.0 : std::ldexp(1.0, static_cast<int>(-q.shift));
    for (std::size_t i = 0; i < m; ++i) {
      q.j[i] = f * j[i];
      q.h1[i] = Complex(f * j[i], f * y[i]);
      q.j_over[i] = q.h1_over[i] = 0;
    }
  }
  if (zeta.im > 0.0 && zeta.im <= real_axis::near_limit(x) && real_axis::spherical_applies(first, x)) {
    // just above the axis: the Taylor series about it
    const std::size_t c = std::min<std::size_t>(n, static_cast<std::size_t>(real_axis::spherical_top(x) - first) + 1);
    Slots<Complex> j(c), y(c);
    if (real_axis::near_axis(integral, static_cast<std::uint32_t>(first), c, zeta, need != Need::J, &j[0], &y[0])) {
      m = c;
      const double f = std::ldexp(1.0, static_cast<int>(-q.shift));
      for (std::size_t i = 0; i < m; ++i) {
        q.j[i] = f * j[i];
        q.h1[i] = f * (j[i] + mul_i(y[i]));
        q.j_over[i] = q.h1_over[i] = 0;
      }
    }
  }
  if (m == n) return RoutineError::Invalid;
  if (m == 0) return quadrant_general(nu, zeta, az, n, need, q);
  Quadrant rest(n - m, q.shift);
  const RoutineError err = quadrant_general(nu + static_cast<double>(m), zeta, az, n - m, need, rest);
  for (std::size_t i = m; i < n; ++i) {
    q.j[i] = rest.j[i - m];
    q.h1[i] = rest.h1[i - m];
    q.j_over[i] = rest.j_over[i - m];
    q.h1_over[i] = rest.h1_over[i - m];
  }
  return err;
}

}  // namespace

SinCos sin_cos_pi(double u) {
  // u mod 2, exact (fmod's value, without its cost, for u >= 0)
  const double d = u >= 0.0 ? u - 2.0 * std::floor(0.5 * u) : std::fmod(u, 2.0);
  if (d == 0.0) return {0.0, 1.0};
  if (d == 0.5) return {1.0, 0.0};
  if (d == 1.0) return {0.0, -1.0};
  if (d == 1.5) return {-1.0, 0.0};
  // the quarters (half-integer orders halved) at sqrt(1/2), correctly rounded
  constexpr double r = 0.70710678118654752440;
  if (d == 0.25) return {r, r};
  if (d == 0.75) return {r, -r};
  if (d == 1.25) return {-r, -r};
  if (d == 1.75) return {-r, r};
  // the quarter q of [0, 2) by table rather than by branches (orders vary
  // at random from call to call): the argument a = d, 1 - d, d - 1, 2 - d
  // (exact) in [0, 1/2], then the signs of the quarter
  static constexpr double kBase[] = {0.0, 1.0, -1.0, 2.0}, kTurn[] = {1.0, -1.0, 1.0, -1.0};
  static constexpr double kSin[] = {1.0, 1.0, -1.0, -1.0}, kCos[] = {1.0, -1.0, -1.0, 1.0};
  const int q = d < 0.0 ? 0 : static_cast<int>(2.0 * d);
  const Complex e = unit(kPi * (kBase[q] + kTurn[q] * d));
  return {kSin[q] * e.im, kCos[q] * e.re};
}

Error package_error(RoutineError e) {
  switch (e) {
    case RoutineError::Invalid: return Error::special_function("invalid input: check z and nu constraints");
    case RoutineError::Overflow: return Error::special_function(kOverflowText);
    case RoutineError::TotalLoss: return Error::special_function("total precision loss: no significant digits remain");
    case RoutineError::NoConvergence: break;
  }
  return Error::special_function(kNoConvergenceText);
}

RoutineStatus routine(std::uint8_t kind, double nu, Complex z, std::size_t n, Complex* out) {
  return routine_scaled(kind, nu, z, n, 0, out);
}

RoutineStatus routine_scaled(std::uint8_t kind, double nu, Complex z, std::size_t n, long scale, Complex* out) {
  if (scale != 0) {
    // the paths ahead of the quadrant's (z = 0, tiny |z|, orders far above
    // |z|) give values that a factor below 1 does not bring back: unscaled
    const double az = modulus(z);
    if (!(scale > 0 && scale < 1000) || !(az >= 1.0) || nu + static_cast<double>(n) > 1e6) {
      const RoutineStatus st = routine_scaled(kind, nu, z, n, 0, out);
      if (!st.ok) return st;
      const int e = static_cast<int>(-std::clamp(scale, -2000L, 2000L));
      for (std::size_t j = 0; j < n; ++j) out[j] = {std::ldexp(out[j].re, e), std::ldexp(out[j].im, e)};
      return st;
    }
  }
  auto fail = [](RoutineError e) { return RoutineStatus{false, false, e}; };
  z = principal_side(z);
  if (kind > 3 || n == 0 || !std::isfinite(nu) || !(nu >= 0.0) || !isfinite(z)) return fail(RoutineError::Invalid);
  const double top = nu + static_cast<double>(n - 1);
  const double az = modulus(z);
  if (az == 0.0) {
    // J_nu(0) = 1 at nu = 0, else 0 (DLMF 10.2.2); the others are singular
    if (kind != kJ) return fail(RoutineError::Invalid);
    for (std::size_t j = 0; j < n; ++j) out[j] = (nu + static_cast<double>(j) == 0.0) ? Complex(1.0) : Complex(0.0);
    return {};
  }
  if (kind == kJ && az < kSmallJ) {
    bool done = true;
    for (std::size_t j = 0; j < n && done; ++j) done = small_j(nu + static_cast<double>(j), z, az, out[j]);
    if (done) return {};
  }
  if (az < 1e-290) {
    // the leading terms of the power series are exact to double precision here
    for (std::size_t j = 0; j < n; ++j) {
      const double v = nu + static_cast<double>(j);
      if (!tiny_argument(kind, v, z, out[j])) return fail(RoutineError::Overflow);
    }
    return {};
  }
  // orders far above |z|: J underflows and the others overflow (DLMF 10.19.1),
  // however few digits the order keeps
  const double lj = top > 1e6 ? nu * std::log(std::fmax(az, 1e-300) * 2.718281828459045 / (2.0 * nu)) : 0.0;
  if (lj < -800.0) {
    if (kind != kJ) return fail(RoutineError::Overflow);
    for (std::size_t j = 0; j < n; ++j) out[j] = Complex(0.0);
    return {};
  }
  // an order beyond any significant digit (an argument of any size keeps its
  // phase: Hankel's expansions reduce it exactly)
  if (top > 1.0 / kEps) return fail(RoutineError::TotalLoss);
  RoutineStatus st;
  st.reduced = az > 6.7e7 || top > 6.7e7;
  // in between, the upward recurrence would be too long; on the real axis
  // the expansions and their short recurrences reach every order
  if (top > 1e6 && z.im != 0.0) return fail(RoutineError::NoConvergence);

  const bool low = z.im < 0.0 || (z.im == 0.0 && std::signbit(z.im));
  const bool left = z.re < 0.0;
  const Complex zeta{std::fabs(z.re), std::fabs(z.im)};
  // the kind at the upper-half-plane point: F(z) = conj F(conj z), H1 <-> H2
  const int k = (low && kind >= 2) ? 5 - kind : kind;
  // at zeta J needs only I, H1 only K (also for the continued H1 of Re z < 0)
  const Need need = k == kJ ? Need::J : (k == kH1 ? Need::H1 : Need::Both);
  auto attempt = [&](long shift) {
    Quadrant q(n, shift + scale);
    const RoutineError err = quadrant(nu, zeta, az, n, need, q);
    if (err != RoutineError::Invalid) return err;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = nu + static_cast<double>(j);
      Complex J = q.j[j], H1 = q.h1[j];
      const bool jo = q.j_over[j], ho = q.h1_over[j];
      // the four functions at zeta (first quadrant)
      Complex Y = mul_i(J - H1);
      Complex H2 = 2.0 * J - H1;
      if (zeta.im == 0.0 && need != Need::H1) {
        // J and Y are real on the positive real axis (DLMF 10.2.2, 10.8.1)
        J.im = 0.0;
        Y.im = 0.0;
        if (need == Need::Both) {
          H1 = {J.re, Y.re};
          H2 = {J.re, -Y.re};
        }
      }
      const bool yo = jo || ho;
      Complex w;      // value at the upper-half-plane point (Re z sign kept)
      bool over = false;
      if (!left) {
        switch (k) {
          case kJ: w = J; over = jo; break;
          case kY: w = Y; over = yo; break;
          case kH1: w = H1; over = ho; break;
          default: w = H2; over = yo; break;
        }
      } else {
        // w = -conj(zeta) e^(i pi): DLMF 10.11.1, 10.11.2, 10.11.5, 10.11.6 with m = 1
        const SinCos sc = sin_cos_pi(v);
        const Complex e_p{sc.c, sc.s}, e_m{sc.c, -sc.s};
        switch (k) {
          case kJ: w = e_p * conj(J); over = jo; break;
          case kY: w = e_m * conj(Y) + mul_i(2.0 * sc.c * conj(J)); over = yo; break;
          case kH1: w = -(e_m * conj(H1)); over = ho; break;
          default: w = 2.0 * sc.c * conj(H1) + e_p * conj(H2); over = yo; break;
        }
      }
      if (shift > 0) w *= std::ldexp(1.0, static_cast<int>(shift));
      if (over || !isfinite(w)) return RoutineError::Overflow;
      out[j] = low ? conj(w) : w;
    }
    return RoutineError::Invalid;
  };
  // values beyond the largest double in the first quadrant may come back in
  // range through the continuation: then once more at a quarter of the scale
  for (long shift = 0;; shift += 2) {
    const RoutineError err = attempt(shift);
    if (err == RoutineError::Invalid) return st;
    if (err != RoutineError::Overflow || shift > 0) return fail(err);
  }
}

}  // namespace nuvrel::sf::bessel

namespace nuvrel::sf::bessel {

bool spherical_j_small(double nu, Complex z, std::uint8_t derivative, Complex& out) {
  // |u|^2 ((u = z/2) and below 2^-500 times 2^600, exactly) as (m_hi + m_lo) 2^k
  // in double-double, m in [1/sqrt 2, sqrt 2): the power |u|^nu = 2^(nu k/2) m^(nu/2)
  // keeps its digits however far it lies outside the range of doubles
  const double az = modulus(z);
  const double pre = az < 0x1p-500 ? 600.0 : 0.0;
  const Complex u = az < 0x1p-500 ? z * 0x1p599 : 0.5 * z;
  const numerics::DD a2 = numerics::two_prod(u.re, u.re) + numerics::two_prod(u.im, u.im);
  int k = exponent_of(a2.hi);
  double m = std::ldexp(a2.hi, -k), ml = std::ldexp(a2.lo, -k);
  if (m < 0.7071067811865476) {
    m *= 2.0;
    ml *= 2.0;
    --k;
  }
  const numerics::DD p = numerics::two_prod(nu, 0.5 * static_cast<double>(k) - pre);
  long e = static_cast<long>(std::nearbyint(p.hi));
  // from order 300 on |j^(d)| < 2^-1100 (|u| < 1, Gamma(nu + 3/2) > 2^2000 nu^2)
  if (!(nu < 300.0)) {
    out = Complex(0.0);
    return true;
  }
  const numerics::DD lm = real_axis::log_dd(m) + numerics::DD(ml / m);
  const numerics::DD r = numerics::two_prod(0.5 * nu, lm.hi) +
                         numerics::DD(0.5 * nu * lm.lo + ((p.hi - static_cast<double>(e)) + p.lo) * kLn2);
  double mag = std::exp(r.hi) * (1.0 + r.lo);
  // Gamma(nu + 3/2) = Gamma(1 + mu) (mu + 1) ... (mu + n + 1), mu = frac(nu) - 1/2 (DLMF 5.5.1)
  const double n = std::floor(nu), mu = (nu - n) - 0.5;
  double g = 1.0;
  for (double i = 1.0; i <= n + 1.0; i += 1.0) {
    g *= mu + i;
    if (g > 0x1p500) {
      g *= 0x1p-500;
      e -= 500;
    }
  }
  mag *= gamma_pieces(mu).gp / g;
  // sum_k c_d(k) t_k, t_k = (-u^2)^k / (k! (nu + 3/2)_k), c_0 = 1, c_1 = nu + 2k,
  // c_2 = (nu + 2k)(nu + 2k - 1): u^nu times it is j, 2 u j' and 4 u^2 j''
  const Complex h = 0.5 * z, w = -(h * h);
  auto c = [&](double i) {
    const double a = nu + 2.0 * i;
    return derivative == 0 ? 1.0 : (derivative == 1 ? a : a * (a - 1.0));
  };
  Complex t = 1.0, sum = c(0.0);
  for (double i = 1.0; i < 40.0; i += 1.0) {
    t = (t * w) * (1.0 / (i * (nu + (i + 0.5))));
    const Complex term = c(i) * t;
    sum += term;
    if (cabs1(term) <= 0.5 * kEps * cabs1(sum)) break;
  }
  Complex v = (order_phase(nu, z) * sum) * (0.88622692545275801365 * mag);  // sqrt(pi)/2
  if (derivative > 0) {
    // divided by (2u)^d = z^d, z = s 2^kz with |s| in [1/2, 1)
    const int kz = exponent_of(std::fmax(std::fabs(z.re), std::fabs(z.im)));
    const Complex s{std::ldexp(z.re, -kz), std::ldexp(z.im, -kz)};
    for (int i = 0; i < derivative; ++i) v = numerics::complex_div(v, s);
    e -= static_cast<long>(derivative) * kz;
  }
  const double a = cabs1(v);
  if (a == 0.0) {
    out = v;
    return true;
  }
  // one rounding, also into the subnormal range
  const long total = e + exponent_of(a);
  if (total > 1025) return false;
  const int scale = static_cast<int>(std::max(e, -2300L));
  out = {std::ldexp(v.re, scale), std::ldexp(v.im, scale)};
  return isfinite(out);
}

}  // namespace nuvrel::sf::bessel
