/*
 * Builds the T-matrix of a layered sphere as a block-diagonal matrix, and carries derivatives
 * through it in both directions. The Mie coefficients of each degree are computed once, at the
 * sizes k0 r_i, and kept in a context together with k0 and the radii. Placement, pushforward and
 * pullback all read that context, so it has to be built first. A degree's block does not depend on
 * the order m, so it is repeated for 2l + 1 orders going forward and its cotangents are summed
 * over them going back.
 */
#include "nuvrel/tmatrix/sphere.hpp"

#include <cmath>

#include "blocks.hpp"
#include "nuvrel/linalg/solve.hpp"

namespace nuvrel::tmatrix {

using coeffs::Material;

// Two modes for each (l, m) pair: the sum of 2(2l + 1) over l = 1..lmax is 2 lmax (lmax + 2), so
// lmax = 1 gives 6 and lmax = 2 gives 16.
Result<std::uint64_t> sphere_modes(std::uint32_t lmax) {
  // For lmax = 0 the unsigned subtraction wraps to the largest value, so one comparison rejects
  // both ends of the range.
  if (lmax - 1u >= 128u) return Error::invalid("require 1 <= lmax <= 128");
  return 2 * std::uint64_t{lmax} * (lmax + 2);
}

namespace {

// Places each degree's block for its 2l + 1 orders, pair j running over
// (l, m) in mode order.
template <class BlockOf>
void place_diagonal(std::uint32_t lmax, const linalg::MutMatrixView& t, BlockOf&& block) {
  // j runs on across degrees: l = 1 takes pairs 0 to 2, l = 2 takes 3 to 7. The pullback must
  // count in the same order.
  std::uint64_t j = 0;
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    const detail::Block& b = block(l);
    for (std::uint32_t m = 0; m < 2 * l + 1; ++m) detail::place(t, j++, b);
  }
}

template <class BlockOf>
Result<numerics::ComplexMatrix> diagonal(std::uint32_t lmax, BlockOf&& block) {
  NUVREL_ASSIGN(const std::uint64_t n, sphere_modes(lmax));
  NUVREL_ASSIGN(numerics::ComplexMatrix t, numerics::alloc_complex(n, n));
  place_diagonal(lmax, linalg::view_mut(t), block);
  return t;
}

}  // namespace

Result<SphereContext> sphere_context(std::uint32_t lmax, double k0, std::span<const double> radii,
                                     std::span<const Material> materials) {
  if (!(std::isfinite(k0) && k0 > 0.0)) return Error::invalid("k0 must be finite and positive");
  NUVREL_ASSIGN(const std::uint64_t n, sphere_modes(lmax));
  std::vector<double> sizes(radii.size());
  for (std::size_t i = 0; i < radii.size(); ++i) sizes[i] = k0 * radii[i];
  SphereContext c;
  // The degree was already checked by sphere_modes above, and the context then holds one entry per
  // degree, degree l at index l - 1.
  NUVREL_ASSIGN(c.mie, coeffs::mie_sequence(lmax, sizes, materials));
  // A matrix beyond the machine is refused before it is made (on huge pages
  // its written diagonal commits all of it), with room for as much again.
  NUVREL_TRY(numerics::check_physical(n * n, 2 * 16));
  c.radii.assign(radii.begin(), radii.end());
  c.k0 = k0;
  return c;
}

Result<SphereTMatrix> sphere_tmatrix(std::uint32_t lmax, double k0, std::span<const double> radii,
                                     std::span<const Material> materials) {
  SphereTMatrix out;
  // Must come before the allocation below, since the memory check is made while the context is
  // built.
  NUVREL_ASSIGN(out.context, sphere_context(lmax, k0, radii, materials));
  NUVREL_ASSIGN(const std::uint64_t n, sphere_modes(lmax));
  NUVREL_ASSIGN(out.tmatrix, numerics::alloc_complex(n, n));
  sphere::place(out.context, linalg::view_mut(out.tmatrix));
  return out;
}

namespace sphere {

void place(const SphereContext& c, const linalg::MutMatrixView& t) {
  place_diagonal(c.lmax(), t, [&](std::uint32_t l) -> const detail::Block& { return c.mie[l - 1].t; });
}

Result<numerics::ComplexMatrix> pushforward(const SphereContext& c, double dk0, std::span<const double> dradii,
                                            std::span<const Material> dmaterials) {
  const std::size_t n = c.radii.size();
  NUVREL_TRY(coeffs::material::check_tangents(n, dradii, dmaterials));
  if (!std::isfinite(dk0)) return Error::invalid("k0 tangent must be finite");
  std::vector<double> dx(n);
  // Product rule on x_i = k0 r_i: with k0 = 2, r = 0.5, dk0 = 0.1 and dr = 0.01, dx = 0.02 + 0.05
  // = 0.07.
  for (std::size_t i = 0; i < n; ++i) dx[i] = dradii[i] * c.k0 + c.radii[i] * dk0;
  std::vector<detail::Block> dt;
  dt.reserve(c.mie.size());
  for (const coeffs::MieContext& m : c.mie) {
    NUVREL_ASSIGN(detail::Block b, coeffs::mie::pushforward(m, dx, dmaterials));
    dt.push_back(b);
  }
  return diagonal(c.lmax(), [&](std::uint32_t l) -> const detail::Block& { return dt[l - 1]; });
}

Result<Cotangents> pullback(const SphereContext& c, const numerics::ComplexMatrix& cotangent) {
  NUVREL_ASSIGN(const std::uint64_t n, sphere_modes(c.lmax()));
  if (cotangent.rows != n || cotangent.cols != n || !linalg::all_finite(cotangent))
    return Error::invalid("invalid spherical T-matrix cotangent");
  const std::size_t b = c.radii.size();
  coeffs::LayerCotangents acc = coeffs::material::cotangents_new(b);
  std::uint64_t j = 0;
  for (std::uint32_t l = 1; l <= c.lmax(); ++l) {
    // One block was copied to 2l + 1 places, so its cotangent is the sum of those gathered there.
    detail::Block bar{};
    for (std::uint32_t m = 0; m < 2 * l + 1; ++m) {
      const detail::Block g = detail::gather(cotangent, j++);
      for (int k = 0; k < 4; ++k) bar[k] += g[k];
    }
    NUVREL_ASSIGN(const coeffs::LayerCotangents g, coeffs::mie::pullback(c.mie[l - 1], bar));
    // Every degree depends on the same sizes and materials, so the contributions add up.
    coeffs::material::accumulate(acc, g);
  }
  // The sizes are k0 r_i.
  Cotangents out;
  for (std::size_t i = 0; i < b; ++i) {
    // Reads the size cotangent before the next line rescales it into the radius cotangent. With a
    // size cotangent of 3, r = 0.5 and k0 = 2, k0 receives 1.5 and the radius 6.
    out.k0 += acc.sizes[i] * c.radii[i];
    acc.sizes[i] *= c.k0;
  }
  if (!std::isfinite(out.k0) || !all_finite_in(acc.sizes, acc.epsilon, acc.mu, acc.kappa)) return coeffs::mie::non_finite_derivative();
  out.layers = std::move(acc);
  return out;
}

}  // namespace sphere

}  // namespace nuvrel::tmatrix
