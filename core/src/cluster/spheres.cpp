/*
 * Computes the interacting T-matrix of separate homogeneous spheres and its derivatives with
 * respect to wavenumber, radii, permittivities and positions. Inputs are validated and the memory
 * counted before the sphere matrices and the pairwise translation blocks are made; these then go
 * to a solve that uses reciprocity, or to a bare factor. All blocks share one translation plan,
 * which depends on lmax alone. The context of the full solve keeps what the derivatives need: the
 * plan, the sphere contexts, the positions and the wavenumber.
 */
#include "nuvrel/cluster/spheres.hpp"

#include <cmath>
#include <utility>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::cluster {

using coeffs::Material;

Error too_large_error() { return Error::invalid("cluster is too large"); }

// Checks run from cheap to costly: list lengths and wavenumber, then single values, then all
// pairs. Comparisons are negated so that a NaN fails them.
Status validate(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                std::span<const Position> positions) {
  const Error bad = Error::invalid(kSpheresMessage);
  const std::size_t n = radii.size();
  if (n == 0 || epsilon.size() != n || positions.size() != n || !(std::isfinite(k0) && k0 > 0.0)) return bad;
  for (double r : radii)
    if (!(std::isfinite(r) && r > 0.0)) return bad;
  for (Complex e : epsilon)
    if (!isfinite(e)) return bad;
  for (const Position& p : positions)
    if (!finite3(p)) return bad;
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const Position &a = positions[i], &b = positions[j];
      // Nested hypot avoids overflow in the squares, but a difference of two huge coordinates can
      // still become infinite, hence the finiteness test. Touching spheres are refused: radii 1
      // and 2 at distance 3 fail.
      const double d = std::hypot(std::hypot(std::hypot(0.0, a[0] - b[0]), a[1] - b[1]), a[2] - b[2]);
      if (!(std::isfinite(d) && d > radii[i] + radii[j]))
        return Error::invalid(kOverlapMessage);
    }
  return ok_status();
}

namespace {

Position minus(const Position& a, const Position& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The displacement of the coupling block (d, s): outgoing waves about
// centre s as regular waves about centre d.
std::array<double, 3> offset(std::span<const Position> positions, std::uint64_t d, std::uint64_t s) {
  // Swapping d and s negates the result, which both the mirrored blocks and the signs in
  // pullback() depend on.
  return minus(positions[d], positions[s]);
}

// An N x N matrix whose block (d, s), d != s, is block(d, s) (E x E,
// column-major), filled in parallel over the pairs (source-major order, so
// the lowest failing pair is the first in that order).
template <class Block>
Result<ComplexMatrix> coupling_matrix(const ModeCouplings& mc, std::uint64_t n, Block&& block) {
  // Each block has e rows and columns, so block (d, s) starts at row d * e and column s * e of the
  // full matrix.
  const std::uint64_t e = mc.modes, big = n * e;
  NUVREL_ASSIGN(ComplexMatrix c, numerics::alloc_complex(big, big));
  NUVREL_TRY(threads::for_each_chunk(n * n, 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t p = begin; p < end; ++p) {
      // With n = 3, p = 5 is source 1 and destination 2. Each p owns a different block, so threads
      // never write the same entry.
      const std::uint64_t s = p / n, d = p % n;
      // A sphere has no coupling to itself; its diagonal block stays as allocated.
      if (d == s) continue;
      NUVREL_ASSIGN(const numerics::Buffer<Complex> g, block(d, s));
      for (std::uint64_t b = 0; b < e; ++b)
        for (std::uint64_t a = 0; a < e; ++a) c(d * e + a, s * e + b) = g[b * e + a];
    }
    return ok_status();
  }));
  return c;
}

// The order matters: the sphere's own material comes first, then its surroundings with
// permittivity 1.
std::vector<Material> sphere_materials(Complex epsilon) {
  return {Material{epsilon, {1.0, 0.0}, {0.0, 0.0}}, Material{{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
}

// Spheres and their coupling are reciprocal: J takes mode (l, m, h) to
// (l, -m, h) with the sign (-1)^m.
interaction::Reciprocity reciprocity(std::span<const basis::SphericalMode> modes) {
  // Orders step by two modes: the partner is 4m modes before.
  interaction::Reciprocity j;
  for (std::uint64_t i = 0; i < modes.size(); ++i) {
    const basis::SphericalMode& md = modes[i];
    // For lmax = 1 the orders -1, 0, 1 take modes 0-1, 2-3, 4-5, so mode 4 (m = 1) pairs with 0,
    // and mode 0 (m = -1) with 4. A step below zero wraps to a huge unsigned value, which the
    // range test catches.
    const std::uint64_t partner = i - 4 * static_cast<std::int64_t>(md.m);
    if (partner >= modes.size() || modes[partner].l != md.l || modes[partner].m != -md.m || modes[partner].pol != md.pol)
      linalg::defect("mode list is not in degree, order, polarization order");
    j.partner.push_back(partner);
    // The lowest bit also gives the parity of a negative m in two's complement: -1 & 1 is 1.
    j.sign.push_back((md.m & 1) != 0 ? -1.0 : 1.0);
  }
  return j;
}

// Carries the pieces common to both constructors until each takes what it needs. Entry i of local
// and of spheres belongs to sphere i.
struct Assembly {
  std::shared_ptr<const ModeCouplings> couplings;
  std::vector<ComplexMatrix> local;
  std::vector<tmatrix::SphereContext> spheres;
  ComplexMatrix coupling;
};

Result<Assembly> assemble(std::uint32_t lmax, double k0, std::span<const double> radii,
                          std::span<const Complex> epsilon, std::span<const Position> positions) {
  NUVREL_TRY(validate(k0, radii, epsilon, positions));
  NUVREL_ASSIGN(const std::uint64_t e, tmatrix::sphere_modes(lmax));
  std::uint64_t big;
  // The product of spheres and modes may wrap, and a wrapped value would pass the memory checks as
  // a small cluster.
  if (__builtin_mul_overflow(std::uint64_t{radii.size()}, e, &big)) return too_large_error();
  // The translation plan and the dense matrices, before either is made.
  NUVREL_ASSIGN(const std::uint64_t dense, interaction::dense_bytes(big));
  NUVREL_ASSIGN(const std::vector<basis::SphericalMode> modes, sw::modes_up_to(lmax));
  // The dense matrices' bytes are passed along, so that the plan is judged together with them and
  // not alone.
  NUVREL_TRY(sw::plan::check_fits(modes, modes, true, dense));
  Assembly out;
  // The spheres are independent of each other and are computed in parallel, with results returned
  // in index order.
  NUVREL_ASSIGN(std::vector<tmatrix::SphereTMatrix> ts,
                threads::collect<tmatrix::SphereTMatrix>(radii.size(), [&](std::uint64_t i) {
                  return tmatrix::sphere_tmatrix(lmax, k0, radii.subspan(i, 1), sphere_materials(epsilon[i]));
                }));
  for (tmatrix::SphereTMatrix& t : ts) {
    out.local.push_back(std::move(t.tmatrix));
    out.spheres.push_back(std::move(t.context));
  }
  NUVREL_ASSIGN(out.couplings, mode_couplings(lmax));
  NUVREL_ASSIGN(out.coupling, sphere_cluster_coupling(*out.couplings, k0, radii, epsilon, positions));
  return out;
}

}  // namespace

// Builds the part of the coupling that is independent of geometry. The result is shared and const,
// so that contexts can hold on to it without copying the plan.
Result<std::shared_ptr<const ModeCouplings>> mode_couplings(std::uint32_t lmax) {
  NUVREL_ASSIGN(const std::vector<basis::SphericalMode> modes, sw::modes_up_to(lmax));
  auto mc = std::make_shared<ModeCouplings>();
  mc->lmax = lmax;
  mc->modes = modes.size();
  NUVREL_ASSIGN(mc->plan, sw::plan::build(modes, modes, true));
  return std::shared_ptr<const ModeCouplings>(std::move(mc));
}

// The translation of the opposite displacement is the same matrix with both
// helicities flipped and the sign (-1)^(l + l') of the two degrees: the
// plan's harmonics change by (-1)^p, exactly (negated coordinates), and the
// terms of each group by the one sign, the second series' weights (the
// helicity factor) with it. So block (s, d) is block (d, s) mirrored, bit
// for bit; a zero stays +0, as a sum of the plan would give it.
Result<ComplexMatrix> sphere_cluster_coupling(const ModeCouplings& mc, double k0, std::span<const double> radii,
                                              std::span<const Complex> epsilon, std::span<const Position> positions) {
  NUVREL_TRY(validate(k0, radii, epsilon, positions));
  NUVREL_ASSIGN(const std::vector<basis::SphericalMode> modes, sw::modes_up_to(mc.lmax));
  const std::uint64_t n = positions.size(), e = mc.modes, big = n * e;
  // e sets the block size while modes supplies the degrees for the signs, so a mismatch would
  // index past the list.
  if (modes.size() != e) linalg::defect("mode couplings do not match their degree");
  // Pairs s < d in source-major order: the first failing pair is the first
  // failing block in that order (its mirror follows it), as filled one by one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // For three spheres the pairs are (1, 0), (2, 0), (2, 1) as (d, s). One evaluation fills two
  // blocks, halving the work.
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint64_t d = s + 1; d < n; ++d) pairs.emplace_back(d, s);
  NUVREL_ASSIGN(ComplexMatrix c, numerics::alloc_complex(big, big));
  NUVREL_TRY(threads::for_each_chunk(pairs.size(), 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t p = begin; p < end; ++p) {
      const auto [d, s] = pairs[p];
      // The plan is first evaluated at this displacement, term by term; group_sums() then adds the
      // terms into one column-major E x E block.
      NUVREL_ASSIGN(const numerics::Buffer<Complex> values,
                    sw::plan::evaluate(mc.plan, Complex{k0, 0.0}, offset(positions, d, s), true));
      NUVREL_ASSIGN(const numerics::Buffer<Complex> g, sw::plan::group_sums(mc.plan, {values.data(), values.size()}));
      for (std::uint64_t b = 0; b < e; ++b)
        for (std::uint64_t a = 0; a < e; ++a) {
          const Complex z = g[b * e + a];
          c(d * e + a, s * e + b) = z;
          // The two polarizations of a mode are neighbours, so ^ 1 swaps them: entry (4, 1) of the
          // mirror comes from entry (5, 0).
          const Complex m = g[(b ^ 1) * e + (a ^ 1)];
          // Degrees 1 and 2 add to 3, so the sign flips; 1 and 3 keep it. Subtracting from 0.0
          // turns +0 into +0, where a unary minus would give -0.
          c(s * e + a, d * e + b) = ((modes[a].l + modes[b].l) & 1) == 0 ? m : Complex{0.0 - m.re, 0.0 - m.im};
        }
    }
    return ok_status();
  }));
  return c;
}

Result<SphereClusterContext> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                            std::span<const Complex> epsilon, std::span<const Position> positions) {
  NUVREL_ASSIGN(Assembly a, assemble(lmax, k0, radii, epsilon, positions));
  SphereClusterContext c;
  // The caller's positions are only a view, so the context takes its own copy for later
  // derivatives.
  c.positions.assign(positions.begin(), positions.end());
  NUVREL_ASSIGN(const std::vector<basis::SphericalMode> modes, sw::modes_up_to(lmax));
  // The partners and signs describe one sphere's modes; the solver applies them to the blocks.
  // Local blocks and coupling are given up here.
  NUVREL_ASSIGN(c.interaction, interaction::reciprocal_interacting_tmatrix(std::move(a.local), std::move(a.coupling),
                                                                           reciprocity(modes)));
  c.couplings = std::move(a.couplings);
  c.spheres = std::move(a.spheres);
  c.k0 = k0;
  return c;
}

// Follows the same assembly but stops at the factor: no interacting matrix is formed, and the
// sphere contexts needed for derivatives are dropped.
Result<InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                std::span<const Complex> epsilon,
                                                std::span<const Position> positions) {
  NUVREL_ASSIGN(Assembly a, assemble(lmax, k0, radii, epsilon, positions));
  return InteractionFactor::from_blocks(std::move(a.local), std::move(a.coupling));
}

namespace spheres {

Result<ComplexMatrix> pushforward(const SphereClusterContext& c, double dk0, std::span<const double> dradii,
                                  std::span<const Complex> depsilon, std::span<const Position> dpositions) {
  const std::size_t n = c.spheres.size();
  bool ok = std::isfinite(dk0) && dradii.size() == n && depsilon.size() == n && dpositions.size() == n;
  // Lengths are tested before this loop, and ok stops it at the first bad value, so no short span
  // is indexed.
  for (std::size_t i = 0; ok && i < n; ++i)
    ok = std::isfinite(dradii[i]) && isfinite(depsilon[i]) && std::isfinite(dpositions[i][0]) &&
         std::isfinite(dpositions[i][1]) && std::isfinite(dpositions[i][2]);
  if (!ok) return Error::invalid("sphere tangents must be finite and match the recorded cluster");
  NUVREL_ASSIGN(std::vector<ComplexMatrix> dt, threads::collect<ComplexMatrix>(n, [&](std::uint64_t i) {
                  // Only the sphere's permittivity gets a tangent; its other constants and the
                  // surroundings stay fixed.
                  const Material dm[] = {{depsilon[i], {}, {}}, {}};
                  return tmatrix::sphere::pushforward(c.spheres[i], dk0, dradii.subspan(i, 1), dm);
                }));
  // A block changes through the difference of two position tangents and through dk0. Moving all
  // spheres by the same vector gives a zero difference, so the coupling then changes through dk0
  // alone.
  NUVREL_ASSIGN(const ComplexMatrix dc,
                coupling_matrix(*c.couplings, n, [&](std::uint64_t d, std::uint64_t s) {
                  return sw::plan::directional_derivative(c.couplings->plan, Complex{c.k0, 0.0},
                                                          offset(c.positions, d, s), true,
                                                          minus(dpositions[d], dpositions[s]), Complex{dk0, 0.0});
                }));
  return interaction::pushforward(c.interaction, dt, dc);
}

Result<Cotangents> pullback(const SphereClusterContext& c, const ComplexMatrix& cotangent) {
  // Splits the cotangent into one part for each local matrix and one for the whole coupling; both
  // are then carried back to the spheres' parameters.
  NUVREL_ASSIGN(const interaction::Cotangents g, interaction::pullback(c.interaction, cotangent, true));
  const std::uint64_t n = c.spheres.size(), e = c.couplings->modes;
  struct Sphere {
    tmatrix::sphere::Cotangents own;
    std::vector<std::array<double, 4>> pairs;  // (x, y, z, k) per j != i, ascending
  };
  // Each task returns its own record and touches no shared sum. The totals are added up serially
  // afterwards, in a fixed order that does not depend on thread timing.
  NUVREL_ASSIGN(const std::vector<Sphere> per, threads::collect<Sphere>(n, [&](std::uint64_t i) -> Result<Sphere> {
                  Sphere out;
                  NUVREL_ASSIGN(out.own, tmatrix::sphere::pullback(c.spheres[i], g.local[i]));
                  // One buffer is enough per sphere, as it is overwritten in full for each j.
                  NUVREL_ASSIGN(numerics::Buffer<Complex> block, numerics::alloc_buffer<Complex>(e * e));
                  for (std::uint64_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    // Gathers the block with destination i and source j into the contiguous
                    // column-major layout that the plan works with.
                    for (std::uint64_t b = 0; b < e; ++b)
                      for (std::uint64_t a = 0; a < e; ++a) block[b * e + a] = g.coupling(i * e + a, j * e + b);
                    NUVREL_ASSIGN(const auto grad, sw::plan::pullback(c.couplings->plan, Complex{c.k0, 0.0},
                                                                      offset(c.positions, i, j), true,
                                                                      {block.data(), block.size()}));
                    out.pairs.push_back({grad[0], grad[1], grad[2], grad[3]});
                  }
                  return out;
                }));
  Cotangents out;
  out.positions.assign(n, Position{});
  for (std::uint64_t i = 0; i < n; ++i) {
    const Sphere& s = per[i];
    out.k0 += s.own.k0;
    // Index 0 is the only radius and the sphere's own material, matching the order used at
    // construction.
    out.radii.push_back(s.own.layers.sizes[0]);
    out.epsilon.push_back(s.own.layers.epsilon[0]);
    std::size_t k = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // The list has no slot for j = i, so k advances separately: for n = 3 and i = 1, j = 0 reads
      // slot 0 and j = 2 reads slot 1.
      const auto& p = s.pairs[k++];
      for (int a = 0; a < 3; ++a) {
        // The displacement is position i minus position j, so its gradient enters i with plus and
        // j with minus.
        out.positions[i][a] += p[a];
        out.positions[j][a] -= p[a];
      }
      // The wavenumber enters through every coupling block as well as through each sphere, and all
      // these shares add up.
      out.k0 += p[3];
    }
  }
  return out;
}

// Returns the interacting matrix by rows although it is stored by columns. Reciprocity makes a row
// of an off-diagonal block equal to a column of the mirrored block up to signs, so most reads
// follow contiguous memory instead of striding across columns.
Result<numerics::Buffer<Complex>> row_major_interacting(const SphereClusterContext& c) {
  const ComplexMatrix& x = c.interaction.interacting;
  const std::uint64_t n = x.rows, e = c.couplings->modes, p = n / e;
  NUVREL_ASSIGN(const std::vector<basis::SphericalMode> modes, sw::modes_up_to(c.couplings->lmax));
  const interaction::Reciprocity j = reciprocity(modes);
  // The buffer starts uninitialized; the loops write all p * e = n entries of each of the n rows.
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_buffer_uninit<Complex>(n * n));
  threads::for_each_range(n, e, 2, [&](std::uint64_t a0, std::uint64_t a1) {
    for (std::uint64_t a = a0; a < a1; ++a) {
      const std::uint64_t r = a / e, i = a % e;
      // Points at the top of the column for sphere r and the partner of mode i; with e = 6, row 10
      // has r = 1 and i = 4, hence column 6 + 0.
      const Complex* mirror = &x(0, r * e + j.partner[i]);
      Complex* row = &out[a * n];
      // The diagonal block is read directly. Elsewhere both indices go to their partners and the
      // two signs multiply, so orders 1 and 2 give -1.
      for (std::uint64_t s = 0; s < p; ++s)
        for (std::uint64_t k = 0; k < e; ++k)
          row[s * e + k] = s == r ? x(a, s * e + k) : (j.sign[i] * j.sign[k]) * mirror[s * e + j.partner[k]];
    }
  });
  return out;
}

}  // namespace spheres

}  // namespace nuvrel::cluster
