// The Ewald form of a lattice sum: a real-space part over lattice points
// (Kambe integrals), a reciprocal-space part over reciprocal lattice vectors
// (incomplete gamma functions) and, at a zero folded shift, the self term.
// One template serves the five number types; derivatives travel through the
// same arithmetic.
//
// One name per concept where neighbouring modules name things apart:
//   the series state of the real-space Kambe integrals (KambeState,
//   real_space_*) is the Kambe module's KambeCoefficients / pair_value; the
//   sums here call sf::intkambe and value_with_error directly;
//   combining the parts with the Bloch phase (combine_parts_*) and assembling
//   the finished sum (assemble_sum_*) are one step, `assemble` in ewald_sum;
//   the bounds of a product (jet*_product_bounds, jet*_product_bound) are
//   shells::product_bound;
//   the per-point terms (the plain walks' inline terms, *_part_value) are
//   real_term and reciprocal_kernel, one template for every number type;
//   T(n) = Gamma(n/2, z) / (-z)^(n/2) is reduced_term, and
//   S(n) = sum_i (X/2)^i / i! T(n - 2i) the reduced series.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "nuvrel/lattice/sum.hpp"

namespace nuvrel::lattice::ewald {

// The part code: 0 (whole), 1 (real space), 2 (reciprocal space with the self term) or,
// for duals without seeds, 4 (d/deta of the real-space part). The input is
// the element's, with the split already chosen; retry allows the one
// cross-check at the automatic split. A plain sum may share an order run's
// cache: its real-space points when the split is not small, its reciprocal
// geometry also when the lattice is 2D and the folded shift lies in it.
template <class T>
Result<T> ewald_sum(const LatticeSumMode& mode, const LatticeCell& cell, LatticeSumInput<T> input, Complex eta,
                    std::uint64_t part, bool retry, OrderRunCache* cache = nullptr);

// The not-converged error with "; use a larger split (eta = 0 selects one)"
// appended when the split was small; any other error unchanged.
Error hint_larger_split(Error error, Complex eta);

// The failed sum's text with what the split can do about it: a non-finite
// summand or an unconverged sum at a split eta other than the automatic one
// says which way to change it where the automatic split serves (`serves`
// sums there, only then), and that no split helps where it fails too; at the
// automatic split itself a non-finite summand names the order instead; where
// no real split converges (no_real_split) it names the automatic one alone.
// Any other error comes back unchanged.
Error advise_split(Error error, Complex eta, Complex automatic, const std::function<bool()>& serves,
                   bool real_fails = false);

// A real split eta at a k with |Re k| < Im k, in a sum other than a plane
// of spherical waves: such sums overflow or reach the shell limit at every
// real split tried (0.02 to 50, cells near unit size), while a plane
// of spherical waves sums there at most of them.
bool no_real_split(const LatticeSumMode& mode, std::uint64_t dim, Complex k, Complex eta);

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
