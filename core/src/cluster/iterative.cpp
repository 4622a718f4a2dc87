/*
 * Solves (I - T C) p = T a for a cluster of spheres by restarted GMRES, without forming the
 * matrix. T is applied as 2 x 2 Mie blocks, and C by evaluating the translation between each pair
 * of spheres when it is needed. make prepares the Mie tables and the translation plan that the
 * operators, solves and derivatives share. record keeps the incident columns, the solution and the
 * options; the tangent and cotangent functions start from that record and run one more solve, with
 * the operator or its adjoint.
 */
#include "nuvrel/cluster/iterative.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "nuvrel/linalg/gmres.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "degree_index.hpp"

namespace nuvrel::cluster::iterative {

namespace gm = linalg::gmres;
using coeffs::Material;
using coeffs::mie::Block;
using linalg::all_finite;

namespace {

// Columns are solved in groups of this size, so one operator application serves up to eight of
// them: 20 columns make groups of 8, 8 and 4.
constexpr std::uint64_t kBatch = 8;

// B(p, q) = M(1 - p, 1 - q) of a column-major Mie block.
Complex pair_entry(const Block& b, int p, int q) { return b[(1 - q) * 2 + (1 - p)]; }

Error options_error() {
  return Error::invalid("GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit");
}

Error tangents_error() { return Error::invalid("invalid illumination tangents"); }

// The span points into m without copying, so m has to outlive it.
std::span<const Complex> run_of(const ComplexMatrix& m) { return {m.data.data(), static_cast<std::size_t>(m.rows * m.cols)}; }

// v must hold at least rows * cols entries in column-major order; entries beyond that are ignored.
Result<ComplexMatrix> matrix_from(std::span<const Complex> v, std::uint64_t rows, std::uint64_t cols) {
  NUVREL_ASSIGN(ComplexMatrix m, numerics::alloc_complex(rows, cols));
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rows * cols), m.data.data());
  return m;
}

Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Per destination sphere an E x h buffer from body(d, buffer); the buffers
// are then placed into rows d E ... of a new N x h run.
template <class Body>
Result<std::vector<Complex>> per_destination(const IterativeSphereCluster& c, std::uint64_t h, Body&& body) {
  // Tasks write to separate buffers and need no locking; the serial loop at the end places the
  // results. With n = 2, e = 6 and h = 2, rows is 12, and entry 1 of column 1 for sphere 1 moves
  // from buffer position 7 to 12 + 6 + 1 = 19.
  const std::uint64_t n = c.radii.size(), e = c.modes();
  std::vector<std::vector<Complex>> buffers(n);
  NUVREL_TRY(threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b, std::uint64_t end) -> Status {
    for (std::uint64_t d = b; d < end; ++d) {
      // The bodies add one source sphere after another into the buffer, so it has to start at
      // zero.
      buffers[d].assign(e * h, Complex{});
      NUVREL_TRY(body(d, buffers[d]));
    }
    return ok_status();
  }));
  const std::uint64_t rows = n * e;
  std::vector<Complex> out(rows * h);
  for (std::uint64_t d = 0; d < n; ++d)
    for (std::uint64_t j = 0; j < h; ++j)
      for (std::uint64_t r = 0; r < e; ++r) out[j * rows + d * e + r] = buffers[d][j * e + r];
  return out;
}

// Derivative solves drop the absolute tolerance, which was chosen for a right-hand side of another
// scale, and need a positive relative one. Options {0, 1e-6, 30, 500} become {1e-10, 0, 30, 500}.
GmresOptions derived(const GmresOptions& o) { return {o.rtol > 0.0 ? o.rtol : 1e-10, 0.0, o.restart, o.max_iterations}; }

Result<ComplexMatrix> exciting_field(const IterativeContext& ctx) {
  const ComplexMatrix& p = ctx.solution;
  // y = a + C p is the field that excites each sphere: the incident columns plus what the other
  // spheres scatter towards it.
  NUVREL_ASSIGN(std::vector<Complex> y, apply_coupling(*ctx.cluster, run_of(p), p.cols, false));
  for (std::uint64_t i = 0; i < y.size(); ++i) y[i] += ctx.incident.data[i];
  return matrix_from(y, p.rows, p.cols);
}

}  // namespace

Status check_options(const GmresOptions& o) {
  // The finiteness tests catch NaN and infinity. Either tolerance may be zero but not both, since
  // the target would then be a residual of exactly zero.
  const bool good = std::isfinite(o.rtol) && std::isfinite(o.atol) && o.rtol >= 0.0 && o.atol >= 0.0 &&
                    o.rtol + o.atol != 0.0 && o.restart >= 1 && o.max_iterations >= 1;
  if (!good) return options_error();
  return ok_status();
}

Result<IterativeSphereCluster> IterativeSphereCluster::make(std::uint32_t lmax, double k0,
                                                            std::span<const double> radii,
                                                            std::span<const Complex> epsilon,
                                                            std::span<const Point> positions) {
  NUVREL_TRY(validate(k0, radii, epsilon, positions));
  NUVREL_ASSIGN(const std::vector<sw::SphericalMode> modes, sw::modes_up_to(lmax));
  std::uint64_t dimension;
  // The dimension is spheres times modes; the product is checked here because later code uses it
  // as the row count without testing again.
  if (__builtin_mul_overflow(std::uint64_t{modes.size()}, std::uint64_t{radii.size()}, &dimension))
    return Error::invalid("cluster is too large");
  // This check comes before the Mie tables and the plan are built, so a request it refuses costs
  // none of that work.
  NUVREL_TRY(sw::plan::check_fits(modes, modes, true));
  IterativeSphereCluster c;
  c.mie_tables.reserve(radii.size());
  for (std::size_t s = 0; s < radii.size(); ++s) {
    // The Mie tables depend on the radius through the product k0 * radius; both derivative
    // functions apply the chain rule to this same product.
    const double size = k0 * radii[s];
    // The first material is the sphere and the second the medium around it, which is fixed at 1.
    const Material materials[2] = {{epsilon[s], {1.0, 0.0}, {}}, {{1.0, 0.0}, {1.0, 0.0}, {}}};
    NUVREL_ASSIGN(coeffs::MieSequence table, coeffs::mie_sequence(lmax, {&size, 1}, materials));
    c.mie_tables.push_back(std::move(table));
  }
  c.radii.assign(radii.begin(), radii.end());
  c.positions.assign(positions.begin(), positions.end());
  // For lmax = 2 the list is 0, 0, 0, 1, 1, 1, 1, 1: eight mode pairs that share two Mie blocks,
  // because a block depends on the degree and not on the order.
  c.degree_index = detail::degree_index(lmax);
  NUVREL_ASSIGN(sw::plan::TranslationPlan plan, sw::plan::build(modes, modes, true));
  // The plan is immutable and shared, so copies of the cluster refer to the same one.
  c.plan = std::make_shared<const sw::plan::TranslationPlan>(std::move(plan));
  c.k0 = k0;
  c.dimension = dimension;
  return c;
}

std::vector<Complex> apply_t(const IterativeSphereCluster& c, std::span<const Complex> v, bool adjoint) {
  std::vector<Complex> u(v.size());
  const std::uint64_t rows = c.dimension, e = c.modes(), pairs = c.degree_index.size();
  // An empty cluster returns here, before the division by rows.
  if (rows == 0) return u;
  const std::uint64_t cols = v.size() / rows;
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t s = 0; s < c.radii.size(); ++s)
      for (std::uint64_t k = 0; k < pairs; ++k) {
        const Block& b = c.mie_tables[s][c.degree_index[k]].t;
        // r is the first mode of pair k on sphere s in column j. With e = 16 and rows = 32, j = 1,
        // s = 1 and k = 3 give r = 32 + 16 + 6 = 54.
        const std::uint64_t r = j * rows + s * e + 2 * k;
        const Complex x0 = v[r], x1 = v[r + 1];
        if (!adjoint) {
          u[r] += pair_entry(b, 0, 0) * x0 + pair_entry(b, 0, 1) * x1;
          u[r + 1] += pair_entry(b, 1, 0) * x0 + pair_entry(b, 1, 1) * x1;
        } else {
          // The adjoint swaps the off-diagonal entries as well as conjugating, so row 0 uses entry
          // (1, 0) and row 1 uses entry (0, 1).
          u[r] += conj(pair_entry(b, 0, 0)) * x0 + conj(pair_entry(b, 1, 0)) * x1;
          u[r + 1] += conj(pair_entry(b, 0, 1)) * x0 + conj(pair_entry(b, 1, 1)) * x1;
        }
      }
  return u;
}

Result<std::vector<Complex>> apply_coupling(const IterativeSphereCluster& c, std::span<const Complex> v,
                                            std::uint64_t h, bool adjoint) {
  const std::uint64_t rows = c.dimension, e = c.modes(), n = c.radii.size();
  // The operators derive the column count from the length, so a run that is not a whole number of
  // columns is caught here before any view is built on it.
  if (v.size() != rows * h) linalg::defect("coupling applied to a run of the wrong length");
  const Complex k{c.k0, 0.0};
  return per_destination(c, h, [&](std::uint64_t d, std::vector<Complex>& buffer) -> Status {
    const linalg::MutMatrixView out{buffer.data(), e, h, 1, static_cast<std::int64_t>(e)};
    for (std::uint64_t s = 0; s < n; ++s) {
      // C has no block from a sphere to itself; the scattering of a single sphere is in T.
      if (s == d) continue;
      // Block (d, s) of the adjoint is the conjugate transpose of block (s, d) of C, whose
      // displacement runs from d to s. The difference is therefore reversed, and apply does the
      // transposing.
      const Point delta = adjoint ? minus(c.positions[s], c.positions[d]) : minus(c.positions[d], c.positions[s]);
      // The translation is evaluated anew on each application, which trades time for not storing a
      // block for every pair of spheres.
      NUVREL_ASSIGN(const numerics::Buffer<Complex> values, sw::plan::evaluate(*c.plan, k, delta, true));
      // The view picks the rows of sphere s from all h columns, stepping by the full row count
      // from one column to the next.
      const linalg::MatrixView in{v.data() + s * e, e, h, 1, static_cast<std::int64_t>(rows)};
      sw::plan::apply(*c.plan, {values.data(), values.size()}, in, out, adjoint);
    }
    return ok_status();
  });
}

Result<std::vector<Complex>> apply_operator(const IterativeSphereCluster& c, bool adjoint,
                                            std::span<const Complex> v) {
  const std::uint64_t h = c.dimension == 0 ? 0 : v.size() / c.dimension;
  std::vector<Complex> u;
  if (!adjoint) {
    // The forward operator is v - T (C v). Its adjoint is v - C^H (T^H v), so the two factors
    // change order in the other branch.
    NUVREL_ASSIGN(const std::vector<Complex> t, apply_coupling(c, v, h, false));
    u = apply_t(c, t, false);
  } else {
    const std::vector<Complex> t = apply_t(c, v, true);
    NUVREL_ASSIGN(u, apply_coupling(c, t, h, true));
  }
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = v[i] - u[i];
  return u;
}

Result<Solution> gmres_solve(const IterativeSphereCluster& c, const ComplexMatrix& b, const GmresOptions& o,
                             bool adjoint) {
  const std::uint64_t rows = b.rows, cols = b.cols;
  Solution out;
  NUVREL_ASSIGN(out.x, numerics::alloc_complex(rows, cols));
  out.convergence.reserve(cols);
  // m is capped by N and the iteration limit before anything is allocated,
  // so a huge restart asks for nothing; the (m + 1) x m Hessenberg matrices
  // of a batch, zero-filled when a cycle begins, must fit the machine (the
  // basis vectors grow one per step).
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min({o.restart, rows, o.max_iterations}));
  {
    std::uint64_t entries;
    // For m = 30 and eight columns this counts 31 * 30 * 8 = 7440 entries. The column factor is
    // capped at kBatch because a batch's states are dropped before the next batch starts.
    if (__builtin_mul_overflow(m + 1, m, &entries) ||
        __builtin_mul_overflow(entries, std::min<std::uint64_t>(cols, kBatch), &entries))
      return numerics::alloc_size_error(UINT64_MAX, sizeof(Complex));
    NUVREL_TRY(numerics::check_physical(entries, sizeof(Complex)));
  }
  for (std::uint64_t first = 0; first < cols; first += kBatch) {
    const std::uint64_t h = std::min(kBatch, cols - first);
    std::vector<gm::GmresState> states;
    states.reserve(h);
    for (std::uint64_t j = 0; j < h; ++j)
      states.push_back(gm::init({b.data.data() + (first + j) * rows, static_cast<std::size_t>(rows)}, o.rtol, o.atol));
    // Each pass is one restart cycle. Columns that have converged stay out of it, and the batch
    // ends when no column needs another cycle.
    for (;;) {
      std::vector<std::size_t> cycle;
      for (std::size_t j = 0; j < h; ++j) {
        NUVREL_ASSIGN(const bool done, gm::check_convergence(states[j], o.max_iterations));
        if (done) continue;
        NUVREL_TRY(gm::begin_cycle(states[j], m));
        cycle.push_back(j);
      }
      if (cycle.empty()) break;
      std::vector<std::size_t> active = cycle;
      std::vector<Complex> block;
      for (std::uint64_t i = 0; i < m && !active.empty(); ++i) {
        // The block is packed: a is a position in the block, while active[a] is the column's
        // number in the batch. With active columns 0, 2 and 5, column 2 occupies the second run of
        // rows entries.
        block.resize(active.size() * rows);
        for (std::size_t a = 0; a < active.size(); ++a)
          std::copy(states[active[a]].basis[i].begin(), states[active[a]].basis[i].end(),
                    block.begin() + static_cast<std::ptrdiff_t>(a * rows));
        // One application covers all active columns, and w keeps their packed order.
        NUVREL_ASSIGN(const std::vector<Complex> w, apply_operator(c, adjoint, block));
        std::vector<std::size_t> next;
        for (std::size_t a = 0; a < active.size(); ++a) {
          std::vector<Complex> wa(w.begin() + static_cast<std::ptrdiff_t>(a * rows),
                                  w.begin() + static_cast<std::ptrdiff_t>((a + 1) * rows));
          NUVREL_ASSIGN(const bool more, gm::arnoldi_step(states[active[a]], std::move(wa), i, o.max_iterations));
          // A column that needs no further step leaves the active list but stays in cycle, so its
          // solution is still updated below.
          if (more) next.push_back(active[a]);
        }
        active = std::move(next);
      }
      // The block is resized for all columns of the cycle, including those that stopped early.
      block.resize(cycle.size() * rows);
      for (std::size_t a = 0; a < cycle.size(); ++a) {
        gm::update_solution(states[cycle[a]]);
        std::copy(states[cycle[a]].x.begin(), states[cycle[a]].x.end(),
                  block.begin() + static_cast<std::ptrdiff_t>(a * rows));
      }
      // The residual is computed afresh as b - A x and not taken from the Arnoldi recurrence, so
      // rounding errors from the cycle do not carry over to the convergence check that opens the
      // next pass.
      NUVREL_ASSIGN(const std::vector<Complex> y, apply_operator(c, adjoint, block));
      for (std::size_t a = 0; a < cycle.size(); ++a) {
        gm::GmresState& st = states[cycle[a]];
        const Complex* bj = b.data.data() + (first + cycle[a]) * rows;
        for (std::uint64_t r = 0; r < rows; ++r) st.residual[r] = bj[r] - y[a * rows + r];
      }
    }
    for (std::uint64_t j = 0; j < h; ++j) {
      // Results are stored at first + j, so the solution columns and convergence entries keep the
      // order of the columns of b.
      std::copy(states[j].x.begin(), states[j].x.end(), out.x.data.data() + (first + j) * rows);
      out.convergence.push_back({states[j].iterations, states[j].residual_norm, states[j].rhs_norm});
    }
  }
  return out;
}

Result<Solution> solve(const IterativeSphereCluster& c, const ComplexMatrix& incident, const GmresOptions& o) {
  NUVREL_TRY(check_options(o));
  if (incident.cols == 0 || incident.rows != c.dimension || !all_finite(incident))
    return Error::invalid("incident coefficients must be finite, with one row per local multipole and at least one column");
  // The unknown is the scattered field, so the incident columns go through T before the solve.
  NUVREL_ASSIGN(const ComplexMatrix b, matrix_from(apply_t(c, run_of(incident), false), incident.rows, incident.cols));
  return gmres_solve(c, b, o, false);
}

Result<IterativeContext> record(const SharedCluster& c, ComplexMatrix incident, const GmresOptions& o) {
  // The solve reads incident before it is moved into the context. The options are kept because the
  // derivative solves take their restart, limit and relative tolerance from them.
  NUVREL_ASSIGN(Solution s, solve(*c, incident, o));
  return IterativeContext{std::move(incident), std::move(s.x), std::move(s.convergence), c, o};
}

// ---- derivatives -------------------------------------------------------------

Result<Solution> pushforward(const IterativeContext& ctx, double dk0, std::span<const double> dradii,
                             std::span<const Complex> depsilon, std::span<const Point> dpositions,
                             const ComplexMatrix& dincident) {
  const IterativeSphereCluster& c = *ctx.cluster;
  const std::uint64_t n = c.radii.size(), e = c.modes(), rows = c.dimension, cols = ctx.solution.cols;
  // The span lengths are tested first, and the loop below runs only while good holds, so it does
  // not index a short span.
  bool good = std::isfinite(dk0) && dradii.size() == n && depsilon.size() == n && dpositions.size() == n &&
              dincident.rows == rows && dincident.cols == cols && all_finite(dincident);
  for (std::uint64_t s = 0; good && s < n; ++s)
    good = std::isfinite(dradii[s]) && isfinite(depsilon[s]) && std::isfinite(dpositions[s][0]) &&
           std::isfinite(dpositions[s][1]) && std::isfinite(dpositions[s][2]);
  if (!good) return tangents_error();
  // The solve below finds dp from (I - T C) dp = dT y + T (dC p + da), with y = a + C p. The
  // right-hand side is built from these terms in that order.
  NUVREL_ASSIGN(const ComplexMatrix y, exciting_field(ctx));
  // dT y from the Mie tangents of every sphere and degree.
  std::vector<Complex> rhs(rows * cols);
  for (std::uint64_t s = 0; s < n; ++s) {
    // Product rule for k0 * radius: with k0 = 2, radius 0.5, dk0 = 0.1 and dradius = 0.01, ds is
    // 0.05 + 0.02 = 0.07.
    const double ds = dk0 * c.radii[s] + c.k0 * dradii[s];
    // The epsilon of the sphere is the one material value that varies; the medium around it keeps
    // a zero tangent.
    const Material dm[2] = {{depsilon[s], {}, {}}, {}};
    std::vector<Block> dt;
    for (const coeffs::MieContext& mc : c.mie_tables[s]) {
      NUVREL_ASSIGN(const Block b, coeffs::mie::pushforward(mc, {&ds, 1}, dm));
      dt.push_back(b);
    }
    for (std::uint64_t j = 0; j < cols; ++j)
      for (std::uint64_t k = 0; k < c.degree_index.size(); ++k) {
        // dt has one block per degree, in table order, so degree_index picks the same degree here
        // as it does in apply_t.
        const Block& b = dt[c.degree_index[k]];
        const std::uint64_t r = j * rows + s * e + 2 * k;
        const Complex y0 = y.data[r], y1 = y.data[r + 1];
        rhs[r] += pair_entry(b, 0, 0) * y0 + pair_entry(b, 0, 1) * y1;
        rhs[r + 1] += pair_entry(b, 1, 0) * y0 + pair_entry(b, 1, 1) * y1;
      }
  }
  // dC p, one destination sphere per task.
  const ComplexMatrix& p = ctx.solution;
  const Complex k{c.k0, 0.0};
  NUVREL_ASSIGN(std::vector<Complex> g,
                per_destination(c, cols, [&](std::uint64_t d, std::vector<Complex>& buffer) -> Status {
                  for (std::uint64_t i = 0; i < n; ++i) {
                    if (i == d) continue;
                    const Point delta = minus(c.positions[d], c.positions[i]);
                    // The translation depends on the difference of two positions, so moving both
                    // spheres by the same amount gives a zero direction.
                    const Point dir = minus(dpositions[d], dpositions[i]);
                    // One directional derivative covers the change of position and of k0 together.
                    NUVREL_ASSIGN(const numerics::Buffer<Complex> da,
                                  sw::plan::directional_derivative(*c.plan, k, delta, true, dir, Complex{dk0, 0.0}));
                    for (std::uint64_t j = 0; j < cols; ++j)
                      for (std::uint64_t q = 0; q < e; ++q) {
                        const Complex pq = p.data[j * rows + i * e + q];
                        // A zero coefficient adds nothing, so its whole column of da is skipped.
                        if (pq.re == 0.0 && pq.im == 0.0) continue;
                        for (std::uint64_t r = 0; r < e; ++r) buffer[j * e + r] += da[q * e + r] * pq;
                      }
                  }
                  return ok_status();
                }));
  // da joins dC p before T is applied, because both reach the spheres as incoming field.
  for (std::uint64_t i = 0; i < g.size(); ++i) g[i] += dincident.data[i];
  const std::vector<Complex> tg = apply_t(c, g, false);
  for (std::uint64_t i = 0; i < rhs.size(); ++i) rhs[i] += tg[i];
  NUVREL_ASSIGN(const ComplexMatrix b, matrix_from(rhs, rows, cols));
  return gmres_solve(c, b, derived(ctx.options), false);
}

Result<Cotangents> pullback(const IterativeContext& ctx, const ComplexMatrix& w) {
  const IterativeSphereCluster& c = *ctx.cluster;
  const std::uint64_t n = c.radii.size(), e = c.modes(), rows = c.dimension, cols = ctx.solution.cols;
  if (w.rows != rows || w.cols != cols || !all_finite(w)) return Error::invalid("invalid illumination cotangent");
  // lambda solves (I - T C)^H lambda = w, and the cotangents below are all built from it, so one
  // adjoint solve serves all the inputs.
  NUVREL_ASSIGN(Solution lambda, gmres_solve(c, w, derived(ctx.options), true));
  NUVREL_ASSIGN(const ComplexMatrix y, exciting_field(ctx));
  Cotangents out;
  NUVREL_ASSIGN(out.incident, matrix_from(apply_t(c, run_of(lambda.x), true), rows, cols));
  out.convergence = std::move(lambda.convergence);
  // Pair cotangents through C, in at most 64 chunks combined in chunk order.
  const ComplexMatrix& p = ctx.solution;
  const ComplexMatrix& abar = out.incident;
  // The chunk size depends on n alone: 100 spheres give chunks of 2 and 50 partial sums, 64 give
  // chunks of 1. Combining them in a fixed order keeps the rounding independent of which thread
  // finishes first.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, (n + 63) / 64), chunks = (n + chunk - 1) / chunk;
  struct Partial {
    std::vector<Point> positions;
    double k0 = 0.0;
  };
  std::vector<Partial> partial(chunks);
  const Complex k{c.k0, 0.0};
  NUVREL_TRY(threads::for_each_chunk(n, chunk, chunk + 1, [&](std::uint64_t b, std::uint64_t end) -> Status {
    // b is the first sphere of a chunk, so b / chunk is its number and each task has a partial sum
    // of its own.
    Partial& acc = partial[b / chunk];
    acc.positions.assign(n, Point{});
    std::vector<Complex> sbar(e * e);
    for (std::uint64_t d = b; d < end; ++d)
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i == d) continue;
        std::fill(sbar.begin(), sbar.end(), Complex{});
        for (std::uint64_t q = 0; q < e; ++q)
          for (std::uint64_t r = 0; r < e; ++r) {
            // The cotangent of the block from sphere i to sphere d is the incident cotangent at d
            // times the conjugate transpose of p at i, summed over the columns and stored
            // column-major.
            Complex sum{};
            for (std::uint64_t j = 0; j < cols; ++j)
              sum += abar.data[j * rows + d * e + r] * conj(p.data[j * rows + i * e + q]);
            sbar[q * e + r] = sum;
          }
        NUVREL_ASSIGN(const auto g,
                      sw::plan::pullback(*c.plan, k, minus(c.positions[d], c.positions[i]), true, sbar));
        // The displacement is position d minus position i, so the same gradient enters with a plus
        // sign for d and a minus sign for i. The fourth entry belongs to k0.
        for (int a = 0; a < 3; ++a) {
          acc.positions[d][a] += g[a];
          acc.positions[i][a] -= g[a];
        }
        acc.k0 += g[3];
      }
    return ok_status();
  }));
  out.positions.assign(n, Point{});
  for (const Partial& part : partial) {
    for (std::uint64_t s = 0; s < n; ++s)
      for (int a = 0; a < 3; ++a) out.positions[s][a] += part.positions[s][a];
    out.k0 += part.k0;
  }
  // Mie cotangents, spheres and degrees in order.
  out.radii.assign(n, 0.0);
  out.epsilon.assign(n, Complex{});
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint32_t l = 1; l <= c.lmax(); ++l) {
      // All 2 l + 1 pairs of one degree use the same Mie block, so the cotangent of that block is
      // the sum over these pairs and over the columns.
      Complex gbar[2][2] = {};
      for (std::uint64_t kk = 0; kk < c.degree_index.size(); ++kk) {
        if (c.degree_index[kk] != l - 1) continue;
        for (int pp = 0; pp < 2; ++pp)
          for (int qq = 0; qq < 2; ++qq)
            for (std::uint64_t j = 0; j < cols; ++j)
              gbar[pp][qq] += lambda.x.data[j * rows + s * e + 2 * kk + pp] * conj(y.data[j * rows + s * e + 2 * kk + qq]);
      }
      // M(1 - p, 1 - q) = Gbar(p, q), column-major.
      const Block bar{gbar[1][1], gbar[0][1], gbar[1][0], gbar[0][0]};
      // bar is in the index order of the Mie tables, the reverse of pair_entry: entry (0, 0) of
      // the table receives gbar[1][1].
      NUVREL_ASSIGN(const coeffs::LayerCotangents lc, coeffs::mie::pullback(c.mie_tables[s][l - 1], bar));
      // The Mie size is k0 * radius, so its cotangent goes to the radius with factor k0 and to k0
      // with factor radius. The k0 part adds to what the pair translations already gave.
      out.radii[s] += c.k0 * lc.sizes[0];
      out.k0 += c.radii[s] * lc.sizes[0];
      out.epsilon[s] += lc.epsilon[0];
    }
  bool finite = std::isfinite(out.k0);
  for (std::uint64_t s = 0; s < n; ++s) finite = finite && std::isfinite(out.radii[s]) && isfinite(out.epsilon[s]);
  if (!finite) return coeffs::mie::non_finite_derivative();
  return out;
}

}  // namespace nuvrel::cluster::iterative
