#include <cmath>
#include <utility>

#include "nuvrel/cluster/iterative.hpp"
#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/saved/codec.hpp"
#include "plan_budget.hpp"

namespace nuvrel::cluster::iterative::saved {

namespace codec = nuvrel::saved;

namespace {
constexpr std::uint64_t kMieBytes = 1232;  // one Mie state of one boundary
}

Result<std::uint64_t> state_size(std::uint32_t lmax, std::uint64_t particles, std::uint64_t columns) {
  if (lmax < 1 || lmax > 128 || particles == 0 || columns == 0) return codec::invalid_state();
  const std::uint64_t e = 2 * std::uint64_t{lmax} * (lmax + 2);
  std::uint64_t d;
  if (__builtin_mul_overflow(columns, particles, &d) || __builtin_mul_overflow(d, e, &d) || d >= (1ULL << 59))
    return codec::invalid_state();
  codec::SizeSum s(64);
  s.add_product(particles, kMieBytes * lmax + 32).add_product(d, 32).add_product(columns, 24);
  return s.total();
}

Result<numerics::Buffer<std::uint8_t>> write_state(const IterativeContext& ctx) {
  const IterativeSphereCluster& c = *ctx.cluster;
  const std::uint64_t lmax = c.mie_tables.empty() ? 0 : c.mie_tables[0].size();
  if (lmax > 0xffffffffULL) return codec::invalid_state();
  const std::uint64_t n = c.radii.size(), k = ctx.incident.cols;
  NUVREL_ASSIGN(const std::uint64_t size, state_size(static_cast<std::uint32_t>(lmax), n, k));
  NUVREL_ASSIGN(codec::Writer w, codec::Writer::with_capacity(size));
  w.put_word(lmax);
  w.put_word(n);
  w.put_word(k);
  w.put_f64(c.k0);
  w.put_f64(ctx.options.rtol);
  w.put_f64(ctx.options.atol);
  w.put_word(ctx.options.restart);
  w.put_word(ctx.options.max_iterations);
  for (double r : c.radii) w.put_f64(r);
  for (const Point& p : c.positions) w.put_position(p);
  for (const auto& table : c.mie_tables)
    for (const coeffs::MieContext& m : table) {
      NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> b, coeffs::mie::saved::state(m));
      w.put_bytes({b.data(), b.size()});
    }
  w.put_complex_matrix(ctx.incident);
  w.put_complex_matrix(ctx.solution);
  for (const GmresConvergence& g : ctx.convergence) {
    w.put_word(g.iterations);
    w.put_f64(g.residual_norm);
    w.put_f64(g.rhs_norm);
  }
  return std::move(w).release();
}

Result<IterativeContext> read_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor c(bytes);
  if (bytes.size() < 24) return codec::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t lmax, codec::read_word(c));
  if (lmax > 0xffffffffULL) return codec::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t k, codec::read_word(c));
  NUVREL_TRY(codec::check_length(bytes.size(), state_size(static_cast<std::uint32_t>(lmax), n, k)));
  IterativeSphereCluster cl;
  GmresOptions o;
  NUVREL_ASSIGN(cl.k0, codec::read_f64(c));
  NUVREL_ASSIGN(o.rtol, codec::read_f64(c));
  NUVREL_ASSIGN(o.atol, codec::read_f64(c));
  NUVREL_ASSIGN(o.restart, codec::read_word(c));
  NUVREL_ASSIGN(o.max_iterations, codec::read_word(c));
  NUVREL_TRY(check_options(o));
  cl.radii.resize(n);
  cl.positions.resize(n);
  for (double& r : cl.radii) {
    NUVREL_ASSIGN(r, codec::read_f64(c));
  }
  for (Point& p : cl.positions) {
    NUVREL_ASSIGN(p, codec::read_position_item(c));
  }
  cl.mie_tables.resize(n);
  for (auto& table : cl.mie_tables)
    for (std::uint64_t l = 0; l < lmax; ++l) {
      NUVREL_ASSIGN(const auto b, codec::read_bytes(c, kMieBytes));
      NUVREL_ASSIGN(coeffs::MieContext m, coeffs::mie::saved::from_state(b));
      if (m.sizes.size() != 1) return codec::invalid_state();
      table.push_back(std::move(m));
    }
  // The restored geometry must be one the constructor accepts.
  std::vector<Complex> epsilon;
  for (const auto& table : cl.mie_tables) epsilon.push_back(table[0].materials[0].epsilon);
  NUVREL_TRY(validate(cl.k0, cl.radii, epsilon, cl.positions));
  NUVREL_ASSIGN(const std::vector<sw::SphericalMode> modes, sw::modes_up_to(static_cast<std::uint32_t>(lmax)));
  cl.dimension = modes.size() * n;
  IterativeContext ctx;
  NUVREL_ASSIGN(ctx.incident, codec::read_complex_matrix(c, cl.dimension, k));
  NUVREL_ASSIGN(ctx.solution, codec::read_complex_matrix(c, cl.dimension, k));
  ctx.convergence.resize(k);
  for (GmresConvergence& g : ctx.convergence) {
    NUVREL_ASSIGN(g.iterations, codec::read_word(c));
    NUVREL_ASSIGN(g.residual_norm, codec::read_f64(c));
    NUVREL_ASSIGN(g.rhs_norm, codec::read_f64(c));
  }
  NUVREL_TRY(codec::finish(c));
  cl.degree_index = detail::degree_index(static_cast<std::uint32_t>(lmax));
  NUVREL_TRY(detail::check_plan_fits(static_cast<std::uint32_t>(lmax)));
  NUVREL_ASSIGN(sw::plan::TranslationPlan plan, sw::plan::build(modes, modes, true));
  cl.plan = std::make_shared<const sw::plan::TranslationPlan>(std::move(plan));
  ctx.cluster = std::make_shared<const IterativeSphereCluster>(std::move(cl));
  ctx.options = o;
  return ctx;
}

}  // namespace nuvrel::cluster::iterative::saved
