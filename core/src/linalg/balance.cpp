/*
 * Scales a square matrix in place by powers of two so that the row and column sums of an index
 * come closer, and returns the exponents. Scaling one index alters the sums of others, hence the
 * repeated sweeps.
 */
#include "balance.hpp"

#include <algorithm>
#include <cmath>

namespace nuvrel::linalg {

std::vector<int> balance(ComplexMatrix& a) {
  const std::uint64_t n = a.rows;
  std::vector<int> e(n, 0);
  for (int sweep = 0; sweep < kBalanceSweeps; ++sweep) {
    bool changed = false;
    for (std::uint64_t i = 0; i < n; ++i) {
      double c = 0.0, r = 0.0;
      for (std::uint64_t k = 0; k < n; ++k) {
        c += norm1(a(k, i));
        r += norm1(a(i, k));
      }
      if (!(c > 0.0 && r > 0.0 && std::isfinite(c + r))) continue;
      const double s = c + r;
      int k = 0;
      // With c = 1 and r = 16, two steps give c = r = 4 and k = 2; the new sum 8 is below 0.95 *
      // 17, so the step is taken.
      while (c < 0.5 * r && e[i] + k < kBalanceReach) {
        c *= 2.0;
        r *= 0.5;
        ++k;
      }
      while (c >= 2.0 * r && e[i] + k > -kBalanceReach) {
        c *= 0.5;
        r *= 2.0;
        --k;
      }
      if (k == 0 || c + r >= 0.95 * s) continue;
      const double up = std::ldexp(1.0, k), down = std::ldexp(1.0, -k);
      for (std::uint64_t m = 0; m < n; ++m)
        if (m != i) {
          a(m, i) *= up;
          a(i, m) *= down;
        }
      e[i] += k;
      changed = true;
    }
    if (!changed) break;
  }
  const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
  // A shift common to all exponents cancels in D^-1 a D, so the matrix needs no update.
  const int centre = (*lo + *hi) / 2;
  for (int& x : e) x -= centre;
  return e;
}

}  // namespace nuvrel::linalg
