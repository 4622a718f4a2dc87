// A sum accurate in spite of cancellation, from the error-free two_sum of
// the double-double arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "nuvrel/numerics/double_double.hpp"

namespace nuvrel::numerics {

// The sum of finite terms as if computed in three times the working
// precision, then rounded (Ogita, Rump and Oishi's SumK with K = 3): exact to
// a few ulp unless the terms cancel to below about 1e-45 of their size.
template <std::size_t N>
double accurate_sum(std::array<double, N> p) {
  static_assert(N >= 2);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 1; i < N; ++i) {
      const DD t = two_sum(p[i], p[i - 1]);
      p[i] = t.hi;
      p[i - 1] = t.lo;
    }
  }
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < N; ++i) s += p[i];
  return s + p[N - 1];
}

}  // namespace nuvrel::numerics
