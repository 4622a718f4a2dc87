// The matrix-free sphere cluster: per-sphere Mie blocks and one translation
// plan, with (I - T C) x = T a solved by restarted GMRES for batches of up to
// 8 columns, C never formed. Derivatives are further GMRES solves of the
// same operator. A cluster is immutable and shared by reference count with
// every context recorded from it.
//
// Layout: E = 2 lmax (lmax + 2) modes per sphere in the order of
// sw::modes_up_to(lmax), spheres one after the other, N = n E rows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/coeffs/mie.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::cluster::iterative {

using numerics::ComplexMatrix;
using Point = std::array<double, 3>;

struct GmresOptions {
  double rtol = 1e-10;
  double atol = 0.0;
  std::uint64_t restart = 30;
  std::uint64_t max_iterations = 300;
};

struct GmresConvergence {
  std::uint64_t iterations = 0;
  double residual_norm = 0.0;
  double rhs_norm = 0.0;
};

struct IterativeSphereCluster {
  std::vector<double> radii;
  std::vector<Point> positions;
  std::vector<coeffs::MieSequence> mie_tables;  // [sphere][l - 1]
  std::vector<std::uint64_t> degree_index;                  // l - 1 of each (l, m) pair
  sw::plan::PlanHandle plan;
  double k0 = 0.0;
  std::uint64_t dimension = 0;

  std::uint32_t lmax() const { return static_cast<std::uint32_t>(mie_tables.empty() ? 0 : mie_tables[0].size()); }
  std::uint64_t modes() const { return 2 * degree_index.size(); }

  static Result<IterativeSphereCluster> make(std::uint32_t lmax, double k0, std::span<const double> radii,
                                             std::span<const Complex> epsilon, std::span<const Point> positions);
};

using SharedCluster = std::shared_ptr<const IterativeSphereCluster>;

struct IterativeContext {
  ComplexMatrix incident;
  ComplexMatrix solution;
  std::vector<GmresConvergence> convergence;
  SharedCluster cluster;
  GmresOptions options;
};

struct Solution {
  ComplexMatrix x;
  std::vector<GmresConvergence> convergence;
};

// The options error unless the options are usable.
Status check_options(const GmresOptions& o);

// T v or T^H v for whole columns of N (a trailing partial column stays zero).
std::vector<Complex> apply_t(const IterativeSphereCluster& c, std::span<const Complex> v, bool adjoint);
// C v or C^H v for h columns; one pool task per destination sphere.
Result<std::vector<Complex>> apply_coupling(const IterativeSphereCluster& c, std::span<const Complex> v,
                                            std::uint64_t h, bool adjoint);
// v - T C v, or v - C^H T^H v.
Result<std::vector<Complex>> apply_operator(const IterativeSphereCluster& c, bool adjoint,
                                            std::span<const Complex> v);

Result<Solution> gmres_solve(const IterativeSphereCluster& c, const ComplexMatrix& b, const GmresOptions& o,
                             bool adjoint);
Result<Solution> solve(const IterativeSphereCluster& c, const ComplexMatrix& incident, const GmresOptions& o);
Result<IterativeContext> record(const SharedCluster& c, ComplexMatrix incident, const GmresOptions& o);

// ---- derivatives -----------------------------------------------------------

Result<Solution> pushforward(const IterativeContext& ctx, double dk0, std::span<const double> dradii,
                             std::span<const Complex> depsilon, std::span<const Point> dpositions,
                             const ComplexMatrix& dincident);

struct Cotangents {
  double k0 = 0.0;
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Point> positions;
  ComplexMatrix incident;
  std::vector<GmresConvergence> convergence;
};
Result<Cotangents> pullback(const IterativeContext& ctx, const ComplexMatrix& cotangent);

// One sphere's Mie record of one degree in a saved state: one boundary,
// 1232 bytes, read back with the record's own checks.
struct SavedMie {
  coeffs::MieContext m;
};

// The saved context: lmax, n, k, k0, the options, n radii, n centres, the
// n lmax Mie records (sphere-major), the incident and solved N x k
// matrices, k convergence records. The options are checked where they are
// read, the geometry after the Mie records.
template <class L>
struct IterativeRecord {
  std::uint64_t lmax = 0;
  double k0 = 0.0;
  GmresOptions options;
  typename L::template List<double> radii;
  typename L::template List<Point> positions;
  typename L::template List<SavedMie> mie;
  typename L::Matrix incident, solution;
  typename L::template List<GmresConvergence> convergence;

  template <class V, class S>
  static void fields(V& v, S& s) {
    using nuvrel::saved::Count;
    v.value(s.lmax);
    v.count(s.radii);
    v.count(s.convergence);
    v.value(s.k0);
    v.value(s.options.rtol);
    v.value(s.options.atol);
    v.value(s.options.restart);
    v.value(s.options.max_iterations);
    v.verify([](const auto& r) { return check_options(r.options); }, s);
    const Count n = nuvrel::saved::length(s.radii);
    v.items(s.radii);
    v.items(s.positions, n);
    v.items(s.mie, n * s.lmax);
    v.verify([](const auto& r) { return r.check_geometry(); }, s);
    const Count rows = Count(2) * s.lmax * (Count(s.lmax) + 2) * n;
    const Count k = nuvrel::saved::length(s.convergence);
    v.matrix(s.incident, rows, k);
    v.matrix(s.solution, rows, k);
    v.items(s.convergence);
  }
  Status check_geometry() const;
};

}  // namespace nuvrel::cluster::iterative

namespace nuvrel::saved {

template <>
struct Item<cluster::iterative::SavedMie> {
  static constexpr std::uint64_t bytes = 1232;
  static void put(Writer& w, const cluster::iterative::SavedMie& x) {
    detail::WriteVisitor v(w);
    coeffs::MieContext::fields(v, x.m);
  }
  static Result<cluster::iterative::SavedMie> get(SavedCursor& c);
};

template <>
struct Item<cluster::iterative::GmresConvergence> {
  static constexpr std::uint64_t bytes = 24;
  static void put(Writer& w, const cluster::iterative::GmresConvergence& g) {
    w.put_word(g.iterations);
    w.put_f64(g.residual_norm);
    w.put_f64(g.rhs_norm);
  }
  static Result<cluster::iterative::GmresConvergence> get(SavedCursor& c) {
    if (!c.has(bytes)) return invalid_state();
    cluster::iterative::GmresConvergence g;
    g.iterations = read_word(c).value();
    g.residual_norm = read_f64(c).value();
    g.rhs_norm = read_f64(c).value();
    return g;
  }
};

// 64 + n (1232 lmax + 32) + 32 N k + 24 k bytes, N = 2 lmax (lmax + 2) n.
template <>
struct Codec<cluster::iterative::IterativeContext> {
  static Result<std::uint64_t> size(std::uint32_t lmax, std::uint64_t particles, std::uint64_t columns);
  static Result<numerics::Buffer<std::uint8_t>> save(const cluster::iterative::IterativeContext& ctx);
  static Result<cluster::iterative::IterativeContext> restore(std::span<const std::uint8_t> bytes);
};

}  // namespace nuvrel::saved
