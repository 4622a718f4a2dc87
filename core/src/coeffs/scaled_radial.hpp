// Radial functions whose values leave the range of doubles: e^|Im z| at
// large imaginary parts (absorbing media), (2n)!!/z^n at high orders and
// small arguments. Each order comes as a mantissa and a binary exponent, so
// that the Mie sweeps can hold every medium in a basis scaled to its own
// size and carry the scales between boundaries exactly.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::coeffs::scaled {

// Orders 0 ... 129: degrees and orders up to 128 and the one above.
inline constexpr std::uint32_t kOrders = 130;

// f_n = m[n] 2^e[n], the larger part of m[n] in [1/2, 1); where the factor
// e^(+-Im z) leaves the countable exponents (|Im z| beyond 2^62) every e[n]
// of the run sits at that end of the range and the mantissas keep the ratios
// of the orders.
struct Run {
  Complex m[kOrders];
  std::int64_t e[kOrders];
};

// z 2^e, exact unless it leaves the range (then 0 or infinite parts).
inline Complex shifted(Complex z, std::int64_t e) {
  if (e == 0) return z;
  if (e >= -1022 && e <= 1023) {
    // one product by 2^e, rounded as ldexp rounds (only where the result leaves the normal range)
    const double f = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
    return {z.re * f, z.im * f};
  }
  const int k = e > 4096 ? 4096 : (e < -4096 ? -4096 : static_cast<int>(e));
  return {std::ldexp(z.re, k), std::ldexp(z.im, k)};
}

// j_n (regular) and h_n = j_n + i y_n (outgoing) of orders 0 ... count - 1
// (2 <= count <= kOrders). False where z is 0, |z| is beyond 2^(+-400) or
// not finite, or a value cannot be formed.
bool spherical_runs(std::uint32_t count, Complex z, Run& j, Run& h);

// The same for J_n and H(1)_n.
bool cylindrical_runs(std::uint32_t count, Complex z, Run& j, Run& h);

// A radial jet (f, f', f'') = m 2^e.
struct Jet {
  sf::Radial m;
  std::int64_t e = 0;
};

// The jets of J_m and H(1)_m (|m| <= 128) at z, as cylindrical_radial gives
// them but scaled; false where cylindrical_runs fails. With next, also the
// neighbouring orders (in f's sign and scale) that the jets' derivatives
// take: |m| f / z - f' of J (order |m| + 1) and f' + |m| f / z of H(1)
// (order |m| - 1), which the jets give only with a cancellation of z^2 / m^2
// at small z.
bool cylindrical_jets(std::int32_t m, Complex z, Jet& regular, Jet& outgoing, Complex* next = nullptr);

// Exponents that the sweeps may add and subtract across media: a few of
// them sum within the int64 range. The scaled bases of a medium whose
// functions' exponents lie beyond (ends included) cannot be formed; only the
// core's, whose scales are free, are taken as they are.
inline bool countable(std::int64_t e) { return e >= -(std::int64_t{1} << 60) && e <= (std::int64_t{1} << 60); }

// Below this |z| the spherical j_1 comes from its power series
// (sf::bessel::spherical_j_series): (j_0 - cos z) / z cancels to z^2 of its
// terms, and a seed lost to that cancellation would pass for the growing
// solution in the recurrences' choice of direction.
inline constexpr double kSeriesLimit = 0.125;

// Below this |z| of any argument the Mie sweeps take their radial functions
// scaled too: there h_l ~ (2l - 1)!! / z^(l + 1), its derivatives and the
// inverse powers of z that form them leave the range at the lowest degrees.
inline constexpr double kTinyLimit = 0x1p-128;

// Beyond this |Im z| of any argument the Mie sweeps take their radial
// functions scaled: the values pass e^500, the products of a sweep the
// largest double.
inline constexpr double kImagLimit = 500.0;

}  // namespace nuvrel::coeffs::scaled
