// A sum accurate in spite of cancellation, from the error-free two_sum of
// the double-double arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "nuvrel/numerics/complex.hpp"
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

// q . q - k^2 of a real q with error-free products and sums: its real part
// exact to a few ulp of itself however nearly q lies on the light line, where
// the rounded squares leave 1e-16 k^2 of error in a difference of 2 (|q| - k) k.
inline Complex gap_squared(const std::array<double, 3>& q, Complex k) {
  const DD t[5] = {two_prod(q[0], q[0]), two_prod(q[1], q[1]), two_prod(q[2], q[2]), two_prod(-k.re, k.re),
                   two_prod(k.im, k.im)};
  double hi = 0.0, lo = 0.0;
  for (const auto& x : t) {
    const DD s = two_sum(hi, x.hi);
    hi = s.hi;
    lo += s.lo + x.lo;
  }
  const DD p = two_prod(k.re, k.im);
  return {hi + lo, -2.0 * (p.hi + p.lo)};
}

// w = k^2 - a^2 - b^2 as a caller formed it from terms of total size
// `terms`, the radicand of a normal wavenumber: where its real part falls
// below 1/16 of them they have cancelled (next to a diffraction threshold
// they leave 1e-16 k^2 of error in 2 (k - |q|) k) and it is taken from
// gap_squared; elsewhere w comes back bit for bit.
inline Complex normal_radicand(Complex w, double terms, Complex k, double a, double b) {
  if (std::fabs(w.re) < 0.0625 * terms) w.re = -gap_squared({a, b, 0.0}, k).re;
  return w;
}

}  // namespace nuvrel::numerics
