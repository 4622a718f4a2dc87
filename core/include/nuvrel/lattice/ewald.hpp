// The Ewald form of a lattice sum: a real-space part over lattice points
// (Kambe integrals), a reciprocal-space part over reciprocal lattice vectors
// (incomplete gamma functions) and, at a zero folded shift, the self term.
// One template serves the five number types; derivatives travel through the
// same arithmetic.
//
// Names of other modules used here under their own names:
//   the "reduced incomplete-gamma term" T(n) = Gamma(n/2, z) / (-z)^(n/2) is
//   reduced_term; the "reduced series" S(n) = sum_i (X/2)^i / i! T(n - 2i) is
//   reduced_series; the element function that chooses the split is
//   inputs::split_parameter; the direct shells are direct::direct_shell.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "nuvrel/lattice/sum.hpp"

namespace nuvrel::lattice::ewald {

// Part 0 (whole), 1 (real space), 2 (reciprocal space with the self term) or,
// for duals without seeds, 4 (d/deta of the real-space part). The input is
// the element's, with the split already chosen; retry allows the one
// cross-check at the automatic split.
template <class T>
Result<T> ewald_sum(const LatticeSumMode& mode, const LatticeCell& cell, LatticeSumInput<T> input, Complex eta,
                    std::uint64_t part, bool retry);

// The not-converged error with "; use a larger split (eta = 0 selects one)"
// appended when the split was small; any other error unchanged.
Error hint_larger_split(Error error, Complex eta);

// Re(1/(2 eta^2)) above 16/pi: a split the automatic choice never makes.
bool small_split(Complex eta);

// T(n) = Gamma(n/2, z') / (-z')^(n/2), z' = z with a zero imaginary part
// taken as -0, odd orders negated for Im z' > 0 (the lower sheet).
Complex reduced_term(std::int32_t n, Complex z);

// The two reciprocal shell limits: for the radius
// max(f, t) + g and for f + g.
std::array<std::int32_t, 2> shell_limit_wavenumber(const LatticeCell& cell, Complex k, Complex eta, const Vec3& v);

// g in exponent form with one significant digit: 0.0234 as 2e-2.
std::string exponent_text(double g);

}  // namespace nuvrel::lattice::ewald
