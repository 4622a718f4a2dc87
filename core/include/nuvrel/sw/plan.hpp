// Translation plans: the translation matrix between two lists of spherical
// modes, cheap to evaluate at many displacements. Every coefficient is a sum
// over degrees p of a coupling weight times one "harmonic"
//   V[n] = z_p(k r) Yn_p^s(u),  n = p (p + 1) + s,  s = m - mu,
// shared by all mode pairs; z = j (regular) or h of the first kind
// (singular), u the unit vector of the displacement and
//   Yn_p^s = sqrt((p - s)!/(p + s)!) P_p^s(cos theta) e^(i s phi)
// the Ferrers function with the Condon-Shortley phase, normalised so that no
// factorial ratio is ever formed (Yn_p^(-s) = (-1)^s conj(Yn_p^s)); the
// weights carry the reciprocal normalisation (see coupling.hpp). A caller
// that puts other harmonic values into a plan (lattice sums, say) uses the
// same normalisation; one that wants weights against the orthonormal
// harmonics sqrt((2p + 1)/(4 pi)) Yn_p^s divides each weight by
// sqrt((2p + 1)/(4 pi)) alone, the factorial ratio being in already. A plan
// is built once, then read by many threads.
//
// Matrices are nd x ns, destination modes as rows, source modes as columns;
// group g = i_s nd + i_d is entry (i_d, i_s), the column-major order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::sw {

using basis::SphericalMode;

// Degrees 1 .. lmax, orders -l .. l, polarization 1 before 0:
// 2 lmax (lmax + 2) modes. "require 1 <= lmax <= 128".
Result<std::vector<SphericalMode>> modes_up_to(std::uint32_t lmax);

namespace plan {

struct PlanEntry {
  Complex weight;           // normalised, as above
  std::uint64_t harmonic;   // n = p (p + 1) + s
};

struct TranslationPlan {
  std::vector<PlanEntry> entries;       // grouped by mode pair, in group order
  std::vector<std::uint64_t> offsets;   // nd ns + 1 values; group g is [offsets[g], offsets[g + 1])
  std::uint64_t destinations = 0;       // nd
  std::uint64_t sources = 0;            // ns
  std::uint32_t degree_limit = 0;       // L = largest destination + largest source degree

  std::uint64_t harmonic_count() const { return (std::uint64_t{degree_limit} + 1) * (degree_limit + 1); }
  std::uint64_t group_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Plans are shared read-only between their users.
using PlanHandle = std::shared_ptr<const TranslationPlan>;

// The most bytes that build holds at once for these lists, counted from their
// degrees and polarizations before anything is built: the offsets, and the
// larger of two bounds of the terms and of the series they are copied from
// (see plan.cpp). For the modes up to lmax into themselves this is
//   8 (M^2 + 1) + 96 sum_{l, q = 1..lmax} (2l + 1) (2q + 1) (2 min(l, q) + 1),
// M = 2 lmax (lmax + 2), from lmax 2 on (3040 at lmax 1). "invalid spherical mode" as build;
// a count beyond 2^64 is the allocation error.
Result<std::uint64_t> plan_bytes(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                                 bool helicity);

// The plan's bytes and `also` more (what its caller keeps beside it) must fit
// into the machine's memory (numerics::check_physical), else the allocation
// error "cannot allocate N bytes" of their sum N.
Status check_fits(std::span<const SphericalMode> destination, std::span<const SphericalMode> source, bool helicity,
                  std::uint64_t also = 0);

// "invalid spherical mode" for the first bad mode (destination list first).
// The Wigner work is shared by both polarizations and repeated modes and runs
// on the worker pool; the result does not depend on the thread count. The
// plan is counted first (check_fits); an allocation the heap then refuses
// is the allocation error of the whole count.
Result<TranslationPlan> build(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                              bool helicity);
// The same of lists that plan_bytes counted as `bytes`, which the caller
// has checked to fit.
Result<TranslationPlan> build(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                              bool helicity, std::uint64_t bytes);

// The (L + 1)^2 harmonic values at the displacement d (Cartesian). A
// displacement whose largest component is below the smallest normal double
// is zero: singular gives zeros, regular V[0] = 1 and zeros elsewhere.
// "radial function overflow" for a non-finite Hankel value; the errors of the
// radial functions pass unchanged (a non-finite k among them).
Result<numerics::Buffer<Complex>> evaluate(const TranslationPlan& plan, Complex k, const std::array<double, 3>& d,
                                           bool singular);

// z_n(x), z_n'(x), z_n''(x) for n = 0 .. L. "require finite argument and
// 0 <= l <= 256"; singular at x exactly 0 "outgoing spherical waves are
// singular at zero"; "radial function or derivative overflow".
Result<std::vector<sf::Radial>> radial_rows(std::int32_t L, Complex x, bool singular);

// G[g] = sum over the entries e of group g of w_e values[n_e].
void group_sums_into(const TranslationPlan& plan, std::span<const Complex> values, std::span<Complex> out);
Result<numerics::Buffer<Complex>> group_sums(const TranslationPlan& plan, std::span<const Complex> values);

// harmonic_values[n_e] += conj(w_e) group_values[g] for the groups below
// min(group count, group_values.size()): the adjoint of the group sums.
void group_sums_adjoint(const TranslationPlan& plan, std::span<const Complex> group_values,
                        std::span<Complex> harmonic_values);

// The plan as the nd x ns matrix M of the given harmonic values, or as its
// conjugate transpose, without forming it: output += M input (input ns rows,
// output nd rows) or output += M^H input (input nd rows, output ns rows), for
// every column of the input. Any strides; input and output must not overlap.
// Values shorter than the harmonics or blocks of the wrong shape are a
// caller fault (linalg::defect).
void apply(const TranslationPlan& plan, std::span<const Complex> values, linalg::MatrixView input,
           linalg::MutMatrixView output, bool adjoint);

// ---- derivatives -------------------------------------------------------------

// f, df/dx, df/dy, df/dz, df/dk of one harmonic.
using HarmonicJet = std::array<Complex, 5>;

// The (L + 1)^2 harmonic jets; errors of radial_rows unchanged. Zero
// displacement: singular gives zeros, regular the limits at r = 0.
Result<numerics::Buffer<HarmonicJet>> evaluate_gradient(const TranslationPlan& plan, Complex k,
                                                        const std::array<double, 3>& d, bool singular);

// The tangent of every group value along the displacement direction and dk.
Result<numerics::Buffer<Complex>> directional_derivative(const TranslationPlan& plan, Complex k,
                                                         const std::array<double, 3>& d, bool singular,
                                                         const std::array<double, 3>& direction, Complex dk);

// The cotangent (x, y, z, Re k, Im k) of group cotangents (one per group):
// x = Re sum_g conj(Gbar_g) dG_g/dx, k = sum_g Gbar_g conj(dG_g/dk).
Result<std::array<double, 5>> pullback(const TranslationPlan& plan, Complex k, const std::array<double, 3>& d,
                                       bool singular, std::span<const Complex> group_cotangents);

// A normalised solid harmonic R = r^p Yn_p^s(v/r) and its Cartesian gradient
// at a unit vector.
struct SolidHarmonic {
  Complex value;
  std::array<Complex, 3> gradient;
};

// R_p^s for p = |s| .. top at the unit vector u into out[p - |s|]; nothing
// when top < |s|. Every value is of order one at most.
void solid_harmonics(std::int32_t s, std::int32_t top, const std::array<double, 3>& u, SolidHarmonic* out);

}  // namespace plan

namespace coupling {

// Where one term is evaluated: r > 0 with its unit vector, or r = 0.
struct TermGeometry {
  bool positive = false;
  double r = 0.0;
  std::array<double, 3> u{0.0, 0.0, 1.0};
};

// The jet of the harmonic (p, s) from its radial row at k r. At r = 0 only
// degree 0 (value z_0) and degree 1 (gradient k z_1' grad R_1^s) survive.
plan::HarmonicJet term_jet(std::int32_t p, std::int32_t s, Complex k, const TermGeometry& geometry,
                           const sf::Radial& row);

}  // namespace coupling
}  // namespace nuvrel::sw
