#include "nuvrel/sf/legendre.hpp"

#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <algorithm>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/ferrers.hpp"

namespace nuvrel::sf {
namespace legendre {
namespace {

using std::int32_t;
using std::int64_t;

// Componentwise arithmetic by a real number, for plain values and jets alike.
double times(double a, double s) { return a * s; }
double divided(double a, double s) { return a / s; }
Complex times(Complex a, double s) { return a * s; }
Complex divided(Complex a, double s) { return a / s; }
template <int N>
numerics::Jet<N> times(const numerics::Jet<N>& a, double s) {
  numerics::Jet<N> r;
  r.v = a.v * s;
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] * s;
  return r;
}
template <int N>
numerics::Jet<N> divided(const numerics::Jet<N>& a, double s) {
  numerics::Jet<N> r;
  r.v = a.v / s;
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] / s;
  return r;
}
template <class T>
T constant(double c) {
  if constexpr (std::is_same_v<T, double>) {
    return c;
  } else if constexpr (std::is_same_v<T, Complex>) {
    return Complex{c, 0.0};
  } else {
    return T::constant(Complex{c, 0.0});  // zero tangents
  }
}

double magnitude(double a) { return std::fabs(a); }
double magnitude(Complex a) { return std::fmax(std::fabs(a.re), std::fabs(a.im)); }
// A value with its tangent: the larger of the two, so that a rescaled pair
// keeps both in range.
double magnitude(const Tangent1& a) { return std::fmax(magnitude(a.v), magnitude(a.d[0])); }

constexpr double kRescaleHigh = 0x1p600, kRescaleLow = 0x1p-600;

// (n - m + 1) P_{n+1} = (2n + 1) z P_n - (n + m) P_{n-1} (DLMF 14.10.3) on the
// reduced functions, which stay polynomials in z. With `exponent` (values and
// first-order jets) the pair is kept within 2^-600 ... 2^600 and the true pair
// is the result times 2^exponent.
template <class T>
TwoTop<T> top(int32_t n, int32_t m, const T& z, int64_t* exponent = nullptr) {
  const int64_t k = numerics::unsigned_abs(m);
  if (n < k) return {constant<T>(0.0), constant<T>(0.0)};
  // P~^m_m = (-1)^m (2m - 1)!!, P~^{-k}_k = 1 / (2^k k!).
  double start = 1.0;
  if (m > 0) {
    for (int64_t j = 1; j <= m; ++j) start *= -static_cast<double>(2 * j - 1);
  } else if (m < 0) {
    for (int64_t j = 1; j <= k; ++j) start /= static_cast<double>(2 * j);
  }
  T p0 = constant<T>(0.0), p1 = constant<T>(start);
  if (n == k) return {p1, p0};
  p0 = p1;
  p1 = divided(times(z, static_cast<double>(2 * k + 1)) * p0, static_cast<double>(k - m + 1));
  for (int64_t i = k + 2; i <= n; ++i) {
    T p2;
    if constexpr (std::is_same_v<T, double>) {
      // Real arguments: the reciprocal keeps the division off the chain.
      const double inv = 1.0 / static_cast<double>(i - m);
      p2 = (static_cast<double>(2 * i - 1) * z * p1 - static_cast<double>(i - 1 + m) * p0) * inv;
    } else {
      p2 = divided(times(z, static_cast<double>(2 * i - 1)) * p1 - times(p0, static_cast<double>(i - 1 + m)),
                   static_cast<double>(i - m));
    }
    p0 = p1;
    p1 = p2;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Complex> || std::is_same_v<T, Tangent1>) {
      if (exponent) {
        const double a = magnitude(p1);
        if (a > kRescaleHigh) {
          p0 = times(p0, kRescaleLow);
          p1 = times(p1, kRescaleLow);
          *exponent += 600;
        } else if (a < kRescaleLow && magnitude(p0) < kRescaleLow && (a != 0.0 || magnitude(p0) != 0.0)) {
          p0 = times(p0, kRescaleHigh);
          p1 = times(p1, kRescaleHigh);
          *exponent -= 600;
        }
      }
    }
  }
  return {p1, p0};
}

// 1 - z^2 with 1 - x^2 as (1 - x)(1 + x), exact in 1 - x where x is near +-1.
Complex one_minus_z2(Complex z) { return {(1.0 - z.re) * (1.0 + z.re) + z.im * z.im, 0.0 - 2.0 * z.re * z.im}; }

// (1 - z^2)^{e/2} with its own binary exponent; the plain power where
// |1 - z^2| is within 2^-8 ... 2^8, so that e <= 128 cannot leave the range.
numerics::ScaledComplex scaled_sine_power(Complex z, int32_t e) {
  using numerics::ScaledComplex;
  const Complex s = one_minus_z2(z);
  if (e <= 0) return {};
  const double a = magnitude(s);
  if (a >= 0x1p-8 && a <= 0x1p8) return {sine_power(z, e), 0};
  if (e % 2 == 0) return numerics::scaled_powi(s, e / 2);
  ScaledComplex root = numerics::scaled(s);
  if (root.exponent & 1) {
    root.mantissa = root.mantissa * 2.0;
    root.exponent -= 1;
  }
  root = {numerics::csqrt(root.mantissa), root.exponent / 2};
  return e == 1 ? root : root * numerics::scaled_powi(s, (e - 1) / 2);
}

Complex as_complex(double a) { return {a, 0.0}; }
Complex as_complex(Complex a) { return a; }
Complex as_complex(const Tangent1& a) { return a.v; }
double real_part(double a) { return a; }
double real_part(Complex a) { return a.re; }
double real_part(const Tangent1& a) { return a.v.re; }

// The reduced pair within |1 -+ z| < 1/2. P~^m_n is a multiple of the Jacobi
// polynomial P^(k,k)_N, N = n - k (DLMF 14.3.21 with 18.5.7), and
// R_N = P^(k,k)_N / P^(k,k)_N(1) obeys, with u = 1 - z,
//   D_i = ((i - 1) D_(i-1) - (2i + 2k - 1) u R_(i-1)) / (i + 2k), R_i = R_(i-1) + D_i,
// R_0 = 1, D_1 = -u (the degree recurrence DLMF 18.9.2 in differences), which
// keeps the digits that the recurrence in z cancels next to z = 1, where
// its two solutions meet. Towards z = -1 the same in u = 1 + z, since
// P^(k,k)_N(z) = (-1)^N P^(k,k)_N(-z). The pair's common factor
// P~^m_n(1) = (-1)^k (n+k)! / (2^k k! (n-k)!) for m = k >= 0 and 1/(2^k k!)
// for m = -k is returned as a binary exponent and folded into the pair.
template <class T>
TwoTop<T> top_near_end(int32_t n, int32_t m, const T& z, int64_t* exponent) {
  const int32_t k = static_cast<int32_t>(numerics::unsigned_abs(m)), N = n - k;
  if (N < 0) return {constant<T>(0.0), constant<T>(0.0)};
  const bool upper = real_part(z) >= 0.0;
  const T u = upper ? constant<T>(1.0) - z : constant<T>(1.0) + z;
  T r = constant<T>(1.0), below = constant<T>(0.0);
  if (N >= 1) {
    T d = constant<T>(0.0) - u;
    below = r;
    r = r + d;
    for (int32_t i = 2; i <= N; ++i) {
      // The reciprocal keeps the division off the chain from one degree to the next.
      const double inv = 1.0 / (static_cast<double>(i) + 2.0 * k);
      d = times(times(d, i - 1.0) - times(u * r, 2.0 * i + 2.0 * k - 1.0), inv);
      below = r;
      r = r + d;
    }
  }
  // Common factor as mantissa * 2^e.
  double c = 1.0;
  int64_t e = -k;
  if (m > 0) {
    const ScaledFactorial a = scaled_factorial(n + k), b = scaled_factorial(k), f = scaled_factorial(N);
    c = a.mantissa / (b.mantissa * f.mantissa);
    e += int64_t{a.exponent} - b.exponent - f.exponent;
    if (k & 1) c = -c;
  } else if (m < 0) {
    const ScaledFactorial b = scaled_factorial(k);
    c = 1.0 / b.mantissa;
    e -= b.exponent;
  }
  // Folded into the factor where that stays well inside the range.
  if (e > -500 && e < 500) {
    c = std::ldexp(c, static_cast<int>(e));
    e = 0;
  }
  *exponent = e;
  // P~_(n-1) / P~_n at z = 1: (n - k)/(n + k) for m >= 0, 1 for m < 0; and
  // the sign (-1)^N changes by one degree towards z = -1.
  double ratio = m >= 0 ? static_cast<double>(N) / (static_cast<double>(n) + k) : 1.0;
  double sign = 1.0;
  if (!upper) {
    if (N & 1) sign = -1.0;
    ratio = -ratio;
  }
  return {times(r, sign * c), times(below, sign * c * ratio)};
}

// Whether |z -+ 1| < 1/2, where the reduced pair is formed by top_near_end.
bool near_end(Complex z) {
  const double a = 1.0 - std::fabs(z.re);
  return a * a + z.im * z.im < 0.25;
}

// The reduced pair for P^m_n, pi_nm or tau_nm (of order 1 for tau_n0 =
// dP_n(cos t)/dt = P^1_n), the true pair being it times 2^exponent
// (exponent zero on entry).
template <class T>
TwoTop<T> reduced_pair(int32_t n, int32_t m, const T& z, AngularFunction function, int64_t& exponent) {
  const int32_t mm = function == AngularFunction::Tau && m == 0 ? 1 : m;
  return near_end(as_complex(z)) ? top_near_end(n, mm, z, &exponent) : top(n, mm, z, &exponent);
}

// The combination c of the reduced pair (of order 1 for tau_n0) and the
// exponent e of F = (1 - z^2)^{e/2} c for P^m_n, pi_nm or tau_nm.
template <class T>
std::pair<T, int32_t> combination(int32_t n, int32_t m, int32_t k, const T& z, AngularFunction function,
                                  const TwoTop<T>& t) {
  if (function == AngularFunction::Pi) return {times(t.top, static_cast<double>(m)), k - 1};
  if (function == AngularFunction::Tau && m != 0)
    return {times(z * t.top, static_cast<double>(n)) - times(t.below, static_cast<double>(int64_t{n} + m)), k - 1};
  return {t.top, function == AngularFunction::Tau ? 1 : k};
}

// P^m_n, pi_nm or tau_nm of an integer degree n >= |m| = k: a power of
// 1 - z^2 times a combination of the reduced pair, each with its own binary
// exponent, rounded once at the end (the factors leave the double range near
// z = +-1 at large orders, and for large |z|, where the value need not).
// A real argument runs the recurrence in real arithmetic.
template <class T>
Result<Complex> integer_degree(int32_t n, int32_t m, int32_t k, T z, AngularFunction function) {
  if (function == AngularFunction::Pi && m == 0) return Complex{0.0, 0.0};
  int64_t exponent = 0;
  const TwoTop<T> t = reduced_pair(n, m, z, function, exponent);
  const auto [core, e] = combination(n, m, k, z, function, t);
  if constexpr (std::is_same_v<T, double>) {
    // On the cut the power is real: (1 - x^2)^{e/2} in real arithmetic.
    const double w = (1.0 - z) * (1.0 + z);
    if (exponent == 0 && w >= 0x1p-8 && w <= 1.0) {
      double pw = 1.0, b = w;
      for (int32_t h = e / 2; h > 0; h >>= 1, b *= b)
        if (h & 1) pw *= b;
      if (e & 1) pw *= std::sqrt(w);
      const double r = pw * core;
      if (!std::isfinite(r)) return Error::special_function("non-finite angular result");
      return Complex{r, 0.0};
    }
  }
  const numerics::ScaledComplex power = scaled_sine_power(as_complex(z), e);
  Complex r;
  if (exponent == 0 && power.exponent == 0) {
    r = power.mantissa * as_complex(core);
  } else {
    r = numerics::to_complex(power * numerics::scaled(as_complex(core), exponent));
  }
  if (!isfinite(r)) return Error::special_function("non-finite angular result");
  return r;
}

}  // namespace

Tangent1 integer_degree_jet(int32_t n, int32_t m, Complex z, AngularFunction function) {
  Tangent1 r;
  if (numerics::unsigned_abs(m) > static_cast<std::uint32_t>(n) || (function == AngularFunction::Pi && m == 0)) return r;
  const int32_t k = static_cast<int32_t>(numerics::unsigned_abs(m));
  const Tangent1 zj = Tangent1::variable(z, 0);
  const Complex s = one_minus_z2(z);
  if (!near_end(z) && magnitude(s) >= 0x1p-8 && magnitude(s) <= 0x1p8) {
    // the jet through the recurrence in z and the power's product rule
    switch (function) {
      case AngularFunction::Legendre: r = lpmv_with_power_derivative(n, m, zj, k); break;
      case AngularFunction::Pi: r = static_cast<double>(m) * lpmv_with_power_derivative(n, m, zj, k - 1); break;
      case AngularFunction::Tau:
        r = m == 0 ? lpmv_with_power_derivative(n, 1, zj, 1)
                   : tau_numerator_derivative(n, m, lpmv_top_with_derivative(n, m, zj), zj) *
                         sine_power_derivative(zj, k - 1);
        break;
    }
    if (numerics::jet::is_finite(r)) return r;
  }
  // next to z = +-1 the recurrence in z cancels and the power leaves the
  // range of doubles at high orders (far from them the reduced pair may):
  // the value's forms
  int64_t exponent = 0;
  const TwoTop<Tangent1> t = reduced_pair(n, m, zj, function, exponent);
  // F = (1 - z^2)^(e/2) c(z) as in integer_degree
  const auto [c, e] = combination(n, m, k, zj, function, t);
  if (s.re == 0.0 && s.im == 0.0) {
    // at z = +-1 the power's own tangent (finite for e = 0 and e >= 2)
    const Tangent1 f = sine_power_derivative(zj, e) * c;
    const int shift = numerics::clamped_exponent(exponent);
    r.v = Complex{std::ldexp(f.v.re, shift), std::ldexp(f.v.im, shift)};
    r.d[0] = Complex{std::ldexp(f.d[0].re, shift), std::ldexp(f.d[0].im, shift)};
    return r;
  }
  // F' = (1 - z^2)^(e/2) (c' - e z c / (1 - z^2)), every factor with its own exponent
  using numerics::scaled;
  const numerics::ScaledComplex power = scaled_sine_power(z, e), cs = scaled(c.v, exponent);
  const numerics::ScaledComplex dc = scaled(c.d[0], exponent) - (static_cast<double>(e) * z) * cs / s;
  r.v = numerics::to_complex(power * cs);
  r.d[0] = numerics::to_complex(power * dc);
  return r;
}

TwoTop<Complex> lpmv_top(int32_t n, int32_t m, Complex z) { return top(n, m, z); }
TwoTop<Tangent1> lpmv_top_with_derivative(int32_t n, int32_t m, const Tangent1& z) { return top(n, m, z); }
TwoTop<Tangent2> lpmv_top_jet2(int32_t n, int32_t m, const Tangent2& z) { return top(n, m, z); }
TwoTop<Tangent3> lpmv_top_jet3(int32_t n, int32_t m, const Tangent3& z) { return top(n, m, z); }
TwoTop<Tangent7> lpmv_top_jet7(int32_t n, int32_t m, const Tangent7& z) { return top(n, m, z); }

Complex sine_power(Complex z, int32_t e) {
  const Complex s = one_minus_z2(z);
  if (e <= 0) return Complex{1.0, 0.0};
  if (e % 2 == 0) return numerics::cpowi(s, e / 2);
  if (e == 1) return numerics::csqrt(s);
  if (s.re == 0.0 && s.im == 0.0) return Complex{0.0, 0.0};
  return numerics::csqrt(s) * numerics::cpowi(s, (e - 1) / 2);
}

Tangent1 sine_power_derivative(const Tangent1& z, int32_t e) {
  const Complex s = one_minus_z2(z.v);
  const Complex ds = -2.0 * z.v * z.d[0];  // d(1 - z^2)
  Tangent1 r;
  if (e <= 0) {
    r.v = Complex{1.0, 0.0};
    return r;
  }
  if (e % 2 == 0) {
    const int32_t h = e / 2;
    r.v = numerics::cpowi(s, h);
    r.d[0] = static_cast<double>(h) * numerics::cpowi(s, h - 1) * ds;
    return r;
  }
  const Complex root = numerics::csqrt(s);
  const Complex droot = ds / (2.0 * root);
  if (e == 1) {
    r.v = root;
    r.d[0] = droot;
    return r;
  }
  if (s.re == 0.0 && s.im == 0.0) return r;
  const int32_t h = (e - 1) / 2;
  const Complex pw = numerics::cpowi(s, h);
  r.v = root * pw;
  r.d[0] = root * (static_cast<double>(h) * numerics::cpowi(s, h - 1) * ds) + pw * droot;
  return r;
}

Complex lpmv_with_power(int32_t n, int32_t m, Complex z, int32_t e) {
  if (n < int64_t{numerics::unsigned_abs(m)}) return Complex{0.0, 0.0};
  return sine_power(z, e) * lpmv_top(n, m, z).top;
}

Tangent1 lpmv_with_power_derivative(int32_t n, int32_t m, const Tangent1& z, int32_t e) {
  if (n < int64_t{numerics::unsigned_abs(m)}) return Tangent1{};
  return sine_power_derivative(z, e) * lpmv_top_with_derivative(n, m, z).top;
}

Complex tau_numerator(int32_t n, int32_t m, const TwoTop<Complex>& p, Complex z) {
  return static_cast<double>(n) * z * p.top - static_cast<double>(int64_t{n} + m) * p.below;
}

Tangent1 tau_numerator_derivative(int32_t n, int32_t m, const TwoTop<Tangent1>& p, const Tangent1& z) {
  return times(z * p.top, static_cast<double>(n)) - times(p.below, static_cast<double>(int64_t{n} + m));
}

Complex pi_tau(int32_t n, int32_t m, Complex z, Complex w, std::uint8_t p, std::uint8_t q, bool helicity) {
  Complex pi{0.0, 0.0}, tau;
  if (m != 0) {
    const TwoTop<Complex> t = lpmv_top(n, m, z);
    const int64_t k = int64_t{numerics::unsigned_abs(m)};
    const Complex W = k == 1 ? Complex{1.0, 0.0} : numerics::cpowi(w, k - 1);
    pi = static_cast<double>(m) * W * t.top;
    tau = W * tau_numerator(n, m, t, z);
  } else {
    tau = w * lpmv_top(n, 1, z).top;
  }
  if (helicity) return tau + (2.0 * q - 1.0) * pi;
  return p == q ? tau : pi;
}

template <int N>
numerics::Jet<N> pi_tau_jet(int32_t n, int32_t m, const numerics::Jet<N>& z, const numerics::Jet<N>& w,
                            std::uint8_t p, std::uint8_t q, bool helicity) {
  using J = numerics::Jet<N>;
  J pi = J::constant(Complex{}), tau;
  if (m != 0) {
    const TwoTop<J> t = top(n, m, z);
    const J W = numerics::jet::powi(w, static_cast<int32_t>(numerics::unsigned_abs(m)) - 1);
    pi = times(W * t.top, static_cast<double>(m));
    tau = W * (times(z * t.top, static_cast<double>(n)) - times(t.below, static_cast<double>(int64_t{n} + m)));
  } else {
    tau = w * top(n, 1, z).top;
  }
  if (helicity) return tau + times(pi, 2.0 * q - 1.0);
  return p == q ? tau : pi;
}

template numerics::Jet<3> pi_tau_jet<3>(int32_t, int32_t, const numerics::Jet<3>&, const numerics::Jet<3>&,
                                        std::uint8_t, std::uint8_t, bool);
template numerics::Jet<7> pi_tau_jet<7>(int32_t, int32_t, const numerics::Jet<7>&, const numerics::Jet<7>&,
                                        std::uint8_t, std::uint8_t, bool);

AngleTerms complex_angle_terms(const AngleTermsInput& in) {
  const double a = in.theta.re, b = in.theta.im;
  AngleTerms out;
  out.cos = Complex{std::cos(a) * std::cosh(b), -std::sin(a) * std::sinh(b)};
  const Complex sine{std::sin(a) * std::cosh(b), std::cos(a) * std::sinh(b)};
  // The sign that gives the principal branch of sqrt(1 - cos^2).
  const double sigma = sine.re < 0.0 ? -1.0 : 1.0;
  out.sin = sigma * sine;
  if (b == 0.0 && std::fmod(a, numerics::kPi) == 0.0) out.sin = Complex{0.0, 0.0};
  for (int i = 0; i < 3; ++i) {
    out.dcos[i] = -sine * in.dtheta[i];
    out.dsin[i] = sigma * out.cos * in.dtheta[i];
  }
  return out;
}

}  // namespace legendre

Result<Complex> angular_value(double degree, double order, double x, double y, AngularFunction function) {
  if (!std::isfinite(degree) || !std::isfinite(order) || !std::isfinite(x) || !std::isfinite(y) ||
      order != std::trunc(order) || degree < 0.0 || degree > 128.0)
    return Error::invalid("angular functions require 0 <= degree <= 128, integer order and finite argument");
  const std::int32_t m = numerics::saturate_i32(order);
  // |order| <= 128 wherever k is used.
  const std::int32_t k = static_cast<std::int32_t>(std::min(numerics::unsigned_abs(m), 1u << 30));
  if (degree == std::trunc(degree)) {
    if (std::fabs(order) > degree) return Complex{0.0, 0.0};
    const std::int32_t n = static_cast<std::int32_t>(degree);
    if (y == 0.0) return legendre::integer_degree(n, m, k, x, function);
    return legendre::integer_degree(n, m, k, Complex{x, y}, function);
  }
  if (function != AngularFunction::Legendre || y != 0.0)
    return Error::invalid("noninteger degrees require real Legendre arguments");
  if (std::fabs(order) > degree) return Complex{0.0, 0.0};
  if (!(degree > 0.0 && degree < 128.0 && k <= 130 && x > -1.0 && x <= 1.0))
    return Error::invalid("noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required");
  // P^m_v(1) = delta_m0.
  if (x == 1.0) return Complex{m == 0 ? 1.0 : 0.0, 0.0};
  NUVREL_ASSIGN(const double v, ferrers::value(degree, m, x));
  return Complex{v, 0.0};
}

Result<double> lpmv_real(double degree, double order, double x) {
  NUVREL_ASSIGN(Complex v, angular_value(degree, order, x, 0.0, AngularFunction::Legendre));
  if (v.im != 0.0)
    return Error::invalid(
        "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation");
  return v.re;
}

}  // namespace nuvrel::sf
