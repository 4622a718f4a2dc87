// Error-free transformations and a sum accurate in spite of cancellation.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace nuvrel::numerics {

struct TwoTerms {
  double hi, lo;  // the exact value is hi + lo
};

// a + b exactly (Knuth's two-sum; no ordering of a and b needed).
inline TwoTerms two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a * b exactly, unless the product underflows.
inline TwoTerms two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

// The sum of finite terms as if computed in three times the working
// precision, then rounded (Ogita, Rump and Oishi's SumK with K = 3): exact to
// a few ulp unless the terms cancel to below about 1e-45 of their size.
template <std::size_t N>
double accurate_sum(std::array<double, N> p) {
  static_assert(N >= 2);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 1; i < N; ++i) {
      const TwoTerms t = two_sum(p[i], p[i - 1]);
      p[i] = t.hi;
      p[i - 1] = t.lo;
    }
  }
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < N; ++i) s += p[i];
  return s + p[N - 1];
}

}  // namespace nuvrel::numerics
