// Complex numbers carried with a separate binary exponent, for products of
// powers whose factors leave the double range while the product does not.
// The value is mantissa * 2^exponent; the mantissa's larger part lies in
// [0.5, 1) after normalisation (zero and non-finite mantissas keep exponent 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::numerics {

struct ScaledComplex {
  Complex mantissa{1.0, 0.0};
  std::int64_t exponent = 0;
};

inline ScaledComplex scaled(Complex z, std::int64_t exponent = 0) {
  const double m = std::fmax(std::fabs(z.re), std::fabs(z.im));
  if (m == 0.0 || !std::isfinite(m)) return {z, 0};
  const int e = std::ilogb(m) + 1;
  return {Complex{std::ldexp(z.re, -e), std::ldexp(z.im, -e)}, exponent + e};
}

inline ScaledComplex operator*(ScaledComplex a, ScaledComplex b) {
  return scaled(a.mantissa * b.mantissa, a.exponent + b.exponent);
}

// Sums and quotients of scaled numbers; a zero operand takes the other's exponent.
inline ScaledComplex operator+(ScaledComplex a, ScaledComplex b) {
  const bool za = a.mantissa.re == 0.0 && a.mantissa.im == 0.0, zb = b.mantissa.re == 0.0 && b.mantissa.im == 0.0;
  if (za) return b;
  if (zb) return a;
  if (a.exponent < b.exponent) std::swap(a, b);
  const std::int64_t d = b.exponent - a.exponent;
  const int k = d < -4096 ? -4096 : static_cast<int>(d);
  const Complex m{a.mantissa.re + std::ldexp(b.mantissa.re, k), a.mantissa.im + std::ldexp(b.mantissa.im, k)};
  return scaled(m, a.exponent);
}

inline ScaledComplex operator-(ScaledComplex a) { return {Complex{-a.mantissa.re, -a.mantissa.im}, a.exponent}; }

inline ScaledComplex operator/(ScaledComplex a, ScaledComplex b) {
  return scaled(complex_div(a.mantissa, b.mantissa), a.exponent - b.exponent);
}

inline ScaledComplex operator-(ScaledComplex a, ScaledComplex b) { return a + -b; }
// Mixed with plain numbers, which carry no exponent of their own.
inline ScaledComplex operator*(Complex a, ScaledComplex b) { return scaled(a * b.mantissa, b.exponent); }
inline ScaledComplex operator*(double a, ScaledComplex b) { return scaled(a * b.mantissa, b.exponent); }
inline ScaledComplex operator/(ScaledComplex a, double b) { return scaled(a.mantissa / b, a.exponent); }
inline ScaledComplex operator/(ScaledComplex a, Complex b) { return a / scaled(b); }

// |a| <= f |b| across exponents.
inline bool at_most(ScaledComplex a, double f, ScaledComplex b) {
  const double ma = std::hypot(a.mantissa.re, a.mantissa.im), mb = f * std::hypot(b.mantissa.re, b.mantissa.im);
  if (ma == 0.0) return true;
  if (mb == 0.0) return false;
  const std::int64_t d = a.exponent - b.exponent;
  const int k = d > 4096 ? 4096 : (d < -4096 ? -4096 : static_cast<int>(d));
  return std::ldexp(ma, k) <= mb;
}

// z^k by repeated squaring of the normalised mantissa (of its reciprocal for k < 0).
inline ScaledComplex scaled_powi(Complex z, long long k) {
  ScaledComplex s = scaled(z);
  if (k == 0) return {};
  if (k < 0) {
    s = scaled(complex_div(Complex{1.0, 0.0}, s.mantissa), -s.exponent);
    k = -k;
  }
  // |mantissa| is in [0.5, sqrt 2): k up to 1000 stays in range.
  if (k <= 1000) return scaled(cpowi(s.mantissa, k), s.exponent * k);
  ScaledComplex half = scaled_powi(z, k / 2);
  half = half * half;
  return k & 1 ? half * s : half;
}

// e^w = 2^k e^(w - k ln 2) with k the integer nearest Re w / ln 2 (0 well
// inside the range); ln 2 in two parts makes k ln 2 exact to the last bit.
inline ScaledComplex scaled_exp(Complex w) {
  if (!(std::fabs(w.re) > 700.0) || !std::isfinite(w.re)) return {cexp(w), 0};
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  const double k = std::nearbyint(w.re / 0.6931471805599453);
  const double r = (w.re - k * kLn2Hi) - k * kLn2Lo;
  const double m = std::exp(r);
  return {Complex{m * std::cos(w.im), m * std::sin(w.im)}, static_cast<std::int64_t>(k)};
}

// mantissa * 2^exponent rounded once (each part by ldexp): infinite where the
// value overflows, subnormal or zero where it underflows.
inline Complex to_complex(ScaledComplex a) {
  const std::int64_t e = a.exponent > 4096 ? 4096 : (a.exponent < -4096 ? -4096 : a.exponent);
  const int k = static_cast<int>(e);
  return {std::ldexp(a.mantissa.re, k), std::ldexp(a.mantissa.im, k)};
}

}  // namespace nuvrel::numerics
