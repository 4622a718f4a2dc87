// The normalised solid harmonic N_lm R_l^m of a point given in any number
// type of the lattice sums: the value at the real parts of the point, the
// partials by the chain rule through the point's partials.
#pragma once

#include <cmath>
#include <cstdint>

#include "nuvrel/lattice/inputs.hpp"
#include "nuvrel/lattice/number.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/harmonics.hpp"

namespace nuvrel::lattice::inputs {

template <class T>
T harmonic(std::uint32_t l, std::int32_t m, const Vec3Of<T>& u) {
  sf::harmonics::SolidHarmonicDerivatives h;
  const sf::harmonics::Point p{num::value(u[0]).re, num::value(u[1]).re, num::value(u[2]).re};
  const auto degree = static_cast<std::int32_t>(l);
  sf::harmonics::cartesian_with_derivatives(h, degree, m, p);
  const double scale =
      sf::factorial_ratio_sqrt(degree, m) * std::sqrt((2.0 * l + 1.0) / (4.0 * 3.141592653589793));
  T out{};
  num::comp(out, 0) = h.value * scale;
  for (int j = 1; j < num::components<T>; ++j) {
    Complex s = h.gradient[0] * num::comp(u[0], j);
    s = s + h.gradient[1] * num::comp(u[1], j);
    s = s + h.gradient[2] * num::comp(u[2], j);
    num::comp(out, j) = s * scale;
  }
  return out;
}

}  // namespace nuvrel::lattice::inputs
