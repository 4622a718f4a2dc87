// Complex numbers carried with a separate binary exponent, for products of
// powers whose factors leave the double range while the product does not.
// The value is mantissa * 2^exponent; the mantissa's larger part lies in
// [0.5, 1) after normalisation (zero and non-finite mantissas keep exponent 0).
//
// Exponents too large to count sit at the ends of the int64 range and stand
// for every exponent beyond them: sums with an end stay at it, sums that
// leave the range saturate to it, and the two ends together (an overflowed
// factor times an underflowed one) make no number at all.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::numerics {

struct ScaledComplex {
  Complex mantissa{1.0, 0.0};
  std::int64_t exponent = 0;
};

inline constexpr std::int64_t kExponentAbove = INT64_MAX, kExponentBelow = INT64_MIN;

constexpr bool is_exponent_end(std::int64_t e) { return e == kExponentAbove || e == kExponentBelow; }

// a + b on the saturating exponent scale; empty where the two ends meet.
constexpr std::optional<std::int64_t> add_exponents(std::int64_t a, std::int64_t b) {
  if (is_exponent_end(a) || is_exponent_end(b)) {
    if (is_exponent_end(a) && is_exponent_end(b) && a != b) return std::nullopt;
    return is_exponent_end(a) ? a : b;
  }
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? kExponentAbove : kExponentBelow;
  return r;
}

// -e, the ends trading places.
constexpr std::int64_t negate_exponent(std::int64_t e) {
  if (e == kExponentAbove) return kExponentBelow;
  if (e == kExponentBelow) return kExponentAbove;
  return -e;
}

constexpr std::optional<std::int64_t> subtract_exponents(std::int64_t a, std::int64_t b) {
  return add_exponents(a, negate_exponent(b));
}

// An exponent as an ldexp argument: beyond +-4096 every double mantissa
// overflows or underflows alike.
constexpr int clamped_exponent(std::int64_t e) { return e > 4096 ? 4096 : (e < -4096 ? -4096 : static_cast<int>(e)); }

// a - b clamped to +-4096 (an undefined difference gives 0, where the
// mantissas decide); for comparing and aligning mantissas across exponents.
constexpr int exponent_gap(std::int64_t a, std::int64_t b) {
  return clamped_exponent(subtract_exponents(a, b).value_or(0));
}

inline ScaledComplex scaled(Complex z, std::int64_t exponent = 0) {
  const double m = std::fmax(std::fabs(z.re), std::fabs(z.im));
  if (m == 0.0 || !std::isfinite(m)) return {z, 0};
  const int e = std::ilogb(m) + 1;
  return {Complex{std::ldexp(z.re, -e), std::ldexp(z.im, -e)}, *add_exponents(exponent, e)};
}

// The product of mantissas at the exponent sum; NaN where the sum is undefined.
inline ScaledComplex scaled_product(Complex m, std::optional<std::int64_t> exponent) {
  if (!exponent) return {Complex{NAN, NAN}, 0};
  return scaled(m, *exponent);
}

// a 2^e.
inline ScaledComplex times_power_of_two(ScaledComplex a, std::int64_t e) {
  return scaled_product(a.mantissa, add_exponents(a.exponent, e));
}

inline ScaledComplex operator*(ScaledComplex a, ScaledComplex b) {
  return scaled_product(a.mantissa * b.mantissa, add_exponents(a.exponent, b.exponent));
}

// Sums and quotients of scaled numbers; a zero operand takes the other's exponent.
inline ScaledComplex operator+(ScaledComplex a, ScaledComplex b) {
  const bool za = a.mantissa.re == 0.0 && a.mantissa.im == 0.0, zb = b.mantissa.re == 0.0 && b.mantissa.im == 0.0;
  if (za) return b;
  if (zb) return a;
  if (a.exponent < b.exponent) std::swap(a, b);
  const int k = exponent_gap(b.exponent, a.exponent);
  const Complex m{a.mantissa.re + std::ldexp(b.mantissa.re, k), a.mantissa.im + std::ldexp(b.mantissa.im, k)};
  return scaled(m, a.exponent);
}

inline ScaledComplex operator-(ScaledComplex a) { return {Complex{-a.mantissa.re, -a.mantissa.im}, a.exponent}; }

inline ScaledComplex operator/(ScaledComplex a, ScaledComplex b) {
  return scaled_product(complex_div(a.mantissa, b.mantissa), subtract_exponents(a.exponent, b.exponent));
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
  return std::ldexp(ma, exponent_gap(a.exponent, b.exponent)) <= mb;
}

namespace detail {
// s^n by repeated squaring of a normalised mantissa: |mantissa| is in
// [0.5, sqrt 2), so n up to 1000 stays in range.
inline ScaledComplex scaled_powu(ScaledComplex s, std::uint64_t n) {
  if (n <= 1000) return scaled(cpowi(s.mantissa, static_cast<long long>(n)), s.exponent * static_cast<std::int64_t>(n));
  ScaledComplex half = scaled_powu(s, n / 2);
  half = half * half;
  return n & 1 ? half * s : half;
}
}  // namespace detail

// z^k (of the reciprocal for k < 0).
inline ScaledComplex scaled_powi(Complex z, long long k) {
  if (k == 0) return {};
  ScaledComplex s = scaled(z);
  if (k < 0) s = scaled(complex_div(Complex{1.0, 0.0}, s.mantissa), negate_exponent(s.exponent));
  return detail::scaled_powu(s, unsigned_abs(static_cast<std::int64_t>(k)));
}

// e^w = 2^k e^(w - k ln 2) with k the integer nearest Re w / ln 2 (0 well
// inside the range). The reduction runs in 128-bit fixed point (60 fraction
// bits, ln 2 to 124), exact to 2^-59 for every |k| < 2^63, so that the
// mantissa keeps its digits however large k is; beyond |Re w| = 2^62 the
// exponent sits at an end.
inline ScaledComplex scaled_exp(Complex w) {
  if (!(std::fabs(w.re) > 700.0) || !std::isfinite(w.re)) return {cexp(w), 0};
  const Complex phase{std::cos(w.im), std::sin(w.im)};
  const bool negative = w.re < 0.0;
  const double x = std::fabs(w.re);
  if (x >= 0x1p62) return {phase, negative ? kExponentBelow : kExponentAbove};
  using U128 = unsigned __int128;
  // ln 2 = (kLn2High 2^64 + kLn2Low) 2^-124, truncated.
  constexpr std::uint64_t kLn2High = 0x0b17217f7d1cf79aULL, kLn2Low = 0xbc9e3b39803f2f6aULL;
  int e = 0;
  const double f = std::frexp(x, &e);  // x = f 2^e, 10 <= e <= 62
  const U128 fixed = static_cast<U128>(static_cast<std::uint64_t>(std::ldexp(f, 53))) << (e + 7);
  auto times_ln2 = [&](std::uint64_t k) {  // k ln 2 in the same fixed point
    return static_cast<U128>(k) * kLn2High + ((static_cast<U128>(k) * kLn2Low) >> 64);
  };
  auto remainder = [&](std::uint64_t k) {
    const U128 p = times_ln2(k);
    const double d = static_cast<double>(fixed >= p ? fixed - p : p - fixed);
    return std::ldexp(fixed >= p ? d : -d, -60);
  };
  // k from the quotient is off by up to 2^10 near the top; one correction.
  std::uint64_t k = static_cast<std::uint64_t>(std::nearbyint(x / 0.6931471805599453));
  double r = remainder(k);
  const double c = std::nearbyint(r / 0.6931471805599453);
  if (c != 0.0) {
    k = c > 0.0 ? k + static_cast<std::uint64_t>(c) : k - static_cast<std::uint64_t>(-c);
    r = remainder(k);
  }
  const double m = std::exp(negative ? -r : r);
  const std::int64_t kk = static_cast<std::int64_t>(k);
  return {Complex{m * phase.re, m * phase.im}, negative ? -kk : kk};
}

// mantissa * 2^exponent rounded once (each part by ldexp): infinite where the
// value overflows, subnormal or zero where it underflows.
inline Complex to_complex(ScaledComplex a) {
  const int k = clamped_exponent(a.exponent);
  return {std::ldexp(a.mantissa.re, k), std::ldexp(a.mantissa.im, k)};
}

}  // namespace nuvrel::numerics
