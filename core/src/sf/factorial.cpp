#include "nuvrel/sf/factorial.hpp"

#include <array>
#include <cmath>

namespace nuvrel::sf {

namespace {
// lgamma_r, not lgamma: glibc's lgamma writes the global signgam.
double log_gamma(double x) {
  int sign;
  return ::lgamma_r(x, &sign);
}

struct Table {
  std::array<double, kLnFactorialTableSize> v;
  Table() {
    for (int i = 0; i < kLnFactorialTableSize; ++i) v[i] = log_gamma(static_cast<double>(i + 1));
  }
};

const Table& table() {
  static const Table t;  // one-time initialisation guard
  return t;
}
}  // namespace

const double* ln_factorial_table() { return table().v.data(); }

double ln_factorial(std::int32_t n) {
  const double* t = ln_factorial_table();
  if (static_cast<std::uint32_t>(n) < static_cast<std::uint32_t>(kLnFactorialTableSize)) return t[n];
  return log_gamma(static_cast<double>(n) + 1.0);
}

double factorial_ratio_sqrt(std::int32_t l, std::int32_t m) {
  const double a = ln_factorial(l - m), b = ln_factorial(l + m);
  return std::exp((a - b) * 0.5);
}

namespace {

// n! carried in double-double (hi + lo, hi in [1, 2)) times 2^e while the
// table is filled, then rounded once per entry.
struct ScaledTable {
  std::array<ScaledFactorial, kScaledFactorialMax + 1> v;
  ScaledTable() {
    double hi = 1.0, lo = 0.0;
    int e = 0;
    for (int n = 0; n <= kScaledFactorialMax; ++n) {
      if (n > 1) {
        // (hi + lo) * n with the product of hi split exactly (fma).
        const double p = hi * n;
        const double err = std::fma(hi, static_cast<double>(n), -p);
        const double q = lo * n + err;
        hi = p + q;
        lo = q - (hi - p);
        int k = 0;
        std::frexp(hi, &k);
        hi = std::ldexp(hi, 1 - k);
        lo = std::ldexp(lo, 1 - k);
        e += k - 1;
      }
      int k = 0;
      const double m = std::frexp(hi + lo, &k);
      v[static_cast<std::size_t>(n)] = {m, e + k};
    }
  }
};

const ScaledTable& scaled_table() {
  static const ScaledTable t;  // one-time initialisation guard
  return t;
}

}  // namespace

ScaledFactorial scaled_factorial(int n) { return scaled_table().v[static_cast<std::size_t>(n)]; }

double factorial_quotient_sqrt(std::initializer_list<std::int64_t> numerator,
                               std::initializer_list<std::int64_t> denominator) {
  bool in_table = true;
  for (const auto list : {numerator, denominator})
    for (const std::int64_t n : list) in_table = in_table && n >= 0 && n <= kScaledFactorialMax;
  if (!in_table) {
    double e = 0.0;
    for (const std::int64_t n : numerator) e += ln_factorial(static_cast<std::int32_t>(n));
    for (const std::int64_t n : denominator) e -= ln_factorial(static_cast<std::int32_t>(n));
    return std::exp(0.5 * e);
  }
  const ScaledTable& t = scaled_table();
  // Mantissas alternate between multiplication and division, so the
  // running value stays near 1.
  double m = 1.0;
  long e = 0;
  auto a = numerator.begin(), b = denominator.begin();
  while (a != numerator.end() || b != denominator.end()) {
    if (a != numerator.end()) {
      const ScaledFactorial f = t.v[static_cast<std::size_t>(*a++)];
      m *= f.mantissa;
      e += f.exponent;
    }
    if (b != denominator.end()) {
      const ScaledFactorial f = t.v[static_cast<std::size_t>(*b++)];
      m /= f.mantissa;
      e -= f.exponent;
    }
  }
  if (e & 1) {
    m *= 2.0;
    e -= 1;
  }
  return std::ldexp(std::sqrt(m), static_cast<int>(e / 2));
}

}  // namespace nuvrel::sf
