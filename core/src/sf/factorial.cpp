#include "nuvrel/sf/factorial.hpp"

#include <array>
#include <cmath>

namespace nuvrel::special {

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

}  // namespace nuvrel::special
