// Regular solid harmonics R_l^m(x, y, z) = r^l P_l^m(cos theta) e^(i m phi),
// unnormalised, Condon-Shortley phase, as polynomials in x, y, z: one
// recurrence carries the value with its Cartesian gradient and Hessian, so no
// angle is ever formed. Callers normalise (normalization below).
//
// Names used elsewhere: sf::harmonics::table_index is factorial_ratio_table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::sf::harmonics {

// N_lm = sqrt((2l+1)/(4 pi)) sqrt((l-m)!/(l+m)!), m with its sign.
double normalization(std::int32_t l, std::int32_t m);

// R, then dR/dx, dR/dy, dR/dz, then the Hessian row by row (xx xy xz yx yy yz
// zx zy zz): 13 complex numbers in this order.
struct SolidHarmonicDerivatives {
  Complex value;
  std::array<Complex, 3> gradient;
  std::array<std::array<Complex, 3>, 3> hessian;
};
static_assert(sizeof(SolidHarmonicDerivatives) == 13 * sizeof(Complex), "13 complex numbers, no padding");

using Point = std::array<double, 3>;

// R_l^m and its gradient; the Hessian entries are set to 0. |m| > l gives all 0.
void cartesian_with_derivatives(SolidHarmonicDerivatives& out, std::int32_t l, std::int32_t m, const Point& p);

// R_l^m, its gradient and its Hessian.
void cartesian_second_derivatives(SolidHarmonicDerivatives& out, std::int32_t l, std::int32_t m, const Point& p);

// Every (l, m) with 0 <= l <= top at index l^2 + l + m ((top + 1)^2
// entries), the same values as the functions above; Hessians only with second.
void cartesian_table(std::span<SolidHarmonicDerivatives> out, std::int32_t top, const Point& p, bool second);

// (-1)^m (l-|m|)!/(l+|m|)! for l = 0..lmax, m = -l..l, at index l^2 + l + m;
// (lmax + 1)^2 entries, none when lmax < 0.
struct FactorialRatioTable {
  std::vector<double> values;
  std::int32_t lmax = -1;
};
FactorialRatioTable factorial_ratio_table(std::int32_t lmax);

}  // namespace nuvrel::sf::harmonics
