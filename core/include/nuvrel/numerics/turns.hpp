// Phases of exact products of doubles: exp(i (x_1 y_1 + ... + x_n y_n)) where
// the products or their sum leave the double range, so that the angle
// cannot be formed as a double but still has an exact value.
#pragma once

#include <span>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::numerics {

// exp(i sum x_j y_j) of the exact products and their exact sum. Each product
// is reduced modulo 2 pi in integer arithmetic (Payne and Hanek's method with
// 2304 bits of 1/(2 pi)) to a 128-bit fraction of a turn; the fractions add
// modulo one turn, and only the final angle in [-pi, pi) is rounded. Accurate
// to about an ulp of the result. A non-finite factor gives NaN parts.
Complex expi_exact_dot(std::span<const double> x, std::span<const double> y);

}  // namespace nuvrel::numerics
