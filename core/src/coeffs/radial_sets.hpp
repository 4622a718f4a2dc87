// The radial sets of every degree of a Mie sequence at one argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nuvrel/coeffs/mie.hpp"

namespace nuvrel::coeffs::mie {

// Largest degree the sequences serve (the Mie degrees).
inline constexpr std::uint32_t kTop = 128;

// The radial sets of degrees 1 ... top (top <= kTop) at z into out[0 ... top
// - 1]: j from ratios j_l / j_(l-1) recurred downwards and anchored at the
// larger of j_0 and j_1, h recurred upwards from h_0 and h_1 (the dominant
// direction of both). False, with out undefined, where z is zero or not
// finite or a value is not finite: the caller then takes the special
// functions' own sequence, which reports each degree's failure.
bool radial_sets(std::uint32_t top, Complex z, RadialSet* out);

// The same for several arguments, out[c] and ok[c] for zs[c], each set as
// the single call makes it: kBatch at a time side by side (their
// recurrences overlap).
inline constexpr std::size_t kBatch = 4;
void radial_sets(std::uint32_t top, std::span<const Complex> zs, RadialSet* const* out, bool* ok);

// J_n and H(1)_n (cylindrical) of orders 0 ... top + 1 (top <= kTop) at
// each argument zs[c] into j[c] and h[c], from the evaluator's values at
// orders 0 and 1 and the recurrences of radial_sets (cylindrical orders);
// ok[c] false where zs[c] is zero or not finite or those values cannot be
// formed. Values beyond the range of doubles (H at high orders and small
// arguments) come out as they fall, not finite or subnormal: the caller
// checks those it takes.
void cylindrical_sequences(std::uint32_t top, std::span<const Complex> zs, Complex* const* j, Complex* const* h,
                           bool* ok);

// A radial set as mantissas: its regular entries (j, J and their
// derivatives) are m's times 2^j, its outgoing ones m's times 2^h.
struct ScaledSet {
  RadialSet m;
  std::int64_t j = 0, h = 0;
};

// The scaled sets of degrees 1 ... top at z into out[0 ... top - 1], for
// arguments whose values leave the range of doubles; false where z is 0 or
// beyond 2^(+-400) in modulus, or a value cannot be formed.
bool scaled_radial_sets(std::uint32_t top, Complex z, ScaledSet* out);

// The radial sets of one degree of a sweep over n boundaries in scaled
// bases, from the scaled sets of its arguments (sets[4 i + k] for argument k
// of boundary i; out likewise) and the larger |z| of the outer medium at
// each boundary (outer[i]); false where a medium other than the core has
// exponents beyond the countable ones.
bool scaled_bases(std::size_t n, const ScaledSet* const* sets, const double* outer, RadialSet* out);

}  // namespace nuvrel::coeffs::mie
