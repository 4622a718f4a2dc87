// The star product of two S-matrices, its derivatives and the recorded solve
// they share.
#include <cmath>

#include "nuvrel/smatrix/smatrix.hpp"
#include "nuvrel/smatrix/solve.hpp"

namespace nuvrel::smatrix {

namespace la = nuvrel::linalg;
using la::MatrixView;

using compose::add_into;
using compose::copy_of;

namespace {

bool finite_matrix(const ComplexMatrix& m) {
  for (const Complex& z : m.data)
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) return false;
  return true;
}

// Columns [c0, c0 + nc) of m as an owned copy.
ComplexMatrix columns(const ComplexMatrix& m, std::uint64_t c0, std::uint64_t nc) {
  ComplexMatrix out = la::zero_matrix(m.rows, nc);
  for (std::uint64_t j = 0; j < nc; ++j)
    for (std::uint64_t i = 0; i < m.rows; ++i) out(i, j) = m(i, c0 + j);
  return out;
}

// dst(:, c0..) += src
void add_at(ComplexMatrix& dst, std::uint64_t c0, const ComplexMatrix& src) {
  for (std::uint64_t j = 0; j < src.cols; ++j)
    for (std::uint64_t i = 0; i < src.rows; ++i) dst(i, c0 + j) += src(i, j);
}

// [a, b] side by side.
ComplexMatrix side_by_side(const ComplexMatrix& a, const ComplexMatrix& b) {
  ComplexMatrix out = la::zero_matrix(a.rows, a.cols + b.cols);
  add_at(out, 0, a);
  add_at(out, a.cols, b);
  return out;
}

MatrixView adj(const ComplexMatrix& m) { return la::transposed(la::view(m)); }

}  // namespace

Result<std::uint64_t> check_blocks(const SMatrix& m) {
  const std::uint64_t n = m.s[0][0].rows;
  if (n == 0) return Error::invalid(kBlocksMessage);
  for (int k = 0; k < 4; ++k) {
    const ComplexMatrix& b = m.s[k / 2][k % 2];
    if (b.rows != n || b.cols != n) return Error::invalid(kBlocksMessage);
    // Finiteness, not a comparison with the largest double: NaN must fail.
    if (!finite_matrix(b)) return Error::invalid(kBlocksMessage);
  }
  return n;
}

Result<SMatrix> zero_smatrix(std::uint64_t n) {
  SMatrix out;
  for (auto& row : out.s) {
    for (auto& b : row) {
      NUVREL_ASSIGN(b, numerics::alloc_complex(n, n));
    }
  }
  return out;
}

// ---- solves -------------------------------------------------------------------

ComplexMatrix solve::system_matrix(MatrixView a, MatrixView b) {
  ComplexMatrix p = la::matmul(a, b);
  for (Complex& z : p.data) z = -z;
  for (std::uint64_t i = 0; i < p.rows; ++i) p(i, i).re += 1.0;
  return p;
}

Result<SolverState> solve::dense_solve(ComplexMatrix m, ComplexMatrix r) {
  NUVREL_ASSIGN(la::LuFactor f, la::lu_factor(std::move(m)));
  NUVREL_TRY(la::lu_solve_in_place(f, la::view_mut(r), false));
  if (!finite_matrix(r)) return Error::singular();
  SolverState st;
  st.solution = std::move(r);
  st.kind = SolverKind::Factored;
  st.factor = std::move(f);
  return st;
}

Result<ComplexMatrix> solve::recorded_tangent(const SolverState& state, MatrixView a, MatrixView b, ComplexMatrix f,
                                              bool adjoint) {
  return gmres_tangent(state, a, b, std::move(f), adjoint);
}

// ---- star product ---------------------------------------------------------------

void compose::add_into(ComplexMatrix& dst, const ComplexMatrix& src) {
  for (std::size_t i = 0; i < dst.data.size(); ++i) dst.data[i] += src.data[i];
}

ComplexMatrix compose::copy_of(const ComplexMatrix& m) {
  ComplexMatrix out = la::zero_matrix(m.rows, m.cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) out.data[i] = m.data[i];
  return out;
}

void compose::accumulate_product(ComplexMatrix& d, MatrixView a, MatrixView b) {
  add_into(d, la::matmul(a, b));
}

Result<std::pair<SMatrix, SMatrixAddContext>> add(SMatrix lower, SMatrix upper) {
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(lower));
  NUVREL_ASSIGN(const std::uint64_t n2, check_blocks(upper));
  if (n2 != n) return Error::invalid("S matrix dimensions must match");
  auto& L = lower.s;
  auto& U = upper.s;
  ComplexMatrix r = side_by_side(L[0][0], la::matmul(la::view(L[0][1]), la::view(U[1][1])));
  if (!finite_matrix(r)) return Error::singular();
  ComplexMatrix m = solve::system_matrix(la::view(L[0][1]), la::view(U[1][0]));
  NUVREL_ASSIGN(SolverState st, solve::dense_solve(std::move(m), std::move(r)));
  const ComplexMatrix& x = st.solution;
  const MatrixView x1 = la::view(x).block(0, 0, n, n), x2 = la::view(x).block(0, n, n, n);
  ComplexMatrix t = la::matmul(la::view(U[1][0]), la::view(x));
  add_at(t, n, U[1][1]);
  const MatrixView t1 = la::view(t).block(0, 0, n, n), t2 = la::view(t).block(0, n, n, n);
  SMatrix out;
  out.s[0][0] = la::matmul(la::view(U[0][0]), x1);
  out.s[0][1] = std::move(U[0][1]);
  compose::accumulate_product(out.s[0][1], la::view(U[0][0]), x2);
  out.s[1][0] = std::move(L[1][0]);
  compose::accumulate_product(out.s[1][0], la::view(L[1][1]), t1);
  out.s[1][1] = la::matmul(la::view(L[1][1]), t2);
  if (!check_blocks(out).ok()) return Error::singular();
  SMatrixAddContext c{std::move(L[0][1]), std::move(L[1][1]), std::move(U[0][0]), std::move(U[1][0]), std::move(st),
                      std::move(t)};
  return std::pair<SMatrix, SMatrixAddContext>(std::move(out), std::move(c));
}

Result<SMatrix> compose::add_pushforward(const SMatrixAddContext& c, const SMatrix& dl, const SMatrix& du) {
  const std::uint64_t n = c.order();
  NUVREL_ASSIGN(const std::uint64_t nl, check_blocks(dl));
  if (nl != n) return Error::invalid("invalid lower S matrix tangent");
  NUVREL_ASSIGN(const std::uint64_t nu, check_blocks(du));
  if (nu != n) return Error::invalid("invalid upper S matrix tangent");
  const ComplexMatrix& x = c.solve.solution;
  const ComplexMatrix& t = c.internal_down;
  ComplexMatrix p = la::matmul(la::view(du.s[1][0]), la::view(x));
  add_at(p, n, du.s[1][1]);
  ComplexMatrix r = la::matmul(la::view(dl.s[0][1]), la::view(t));
  add_into(r, la::matmul(la::view(c.lower01), la::view(p)));
  add_at(r, 0, dl.s[0][0]);
  NUVREL_ASSIGN(ComplexMatrix dx,
                solve::recorded_tangent(c.solve, la::view(c.lower01), la::view(c.upper10), std::move(r), false));
  ComplexMatrix dt = std::move(p);
  add_into(dt, la::matmul(la::view(c.upper10), la::view(dx)));
  ComplexMatrix q = la::matmul(la::view(du.s[0][0]), la::view(x));
  add_into(q, la::matmul(la::view(c.upper00), la::view(dx)));
  add_at(q, n, du.s[0][1]);
  ComplexMatrix w = la::matmul(la::view(dl.s[1][1]), la::view(t));
  add_into(w, la::matmul(la::view(c.lower11), la::view(dt)));
  add_at(w, 0, dl.s[1][0]);
  SMatrix out;
  out.s[0][0] = columns(q, 0, n);
  out.s[0][1] = columns(q, n, n);
  out.s[1][0] = columns(w, 0, n);
  out.s[1][1] = columns(w, n, n);
  return out;
}

Result<std::pair<SMatrix, SMatrix>> compose::add_pullback(const SMatrixAddContext& c, const SMatrix& g) {
  const std::uint64_t n = c.order();
  NUVREL_ASSIGN(const std::uint64_t ng, check_blocks(g));
  if (ng != n) return Error::invalid("invalid S matrix cotangent shape");
  const ComplexMatrix& x = c.solve.solution;
  const ComplexMatrix& t = c.internal_down;
  const ComplexMatrix gu = side_by_side(g.s[0][0], g.s[0][1]);
  const ComplexMatrix gl = side_by_side(g.s[1][0], g.s[1][1]);
  ComplexMatrix gt = la::matmul_b(adj(c.lower11), la::view(gl));
  ComplexMatrix gx = la::matmul_b(adj(c.upper00), la::view(gu));
  add_into(gx, la::matmul_b(adj(c.upper10), la::view(gt)));
  NUVREL_ASSIGN(ComplexMatrix y,
                solve::recorded_tangent(c.solve, la::view(c.lower01), la::view(c.upper10), std::move(gx), true));
  add_into(gt, la::matmul_b(adj(c.lower01), la::view(y)));
  SMatrix lbar, ubar;
  lbar.s[0][0] = columns(y, 0, n);
  lbar.s[0][1] = la::matmul_c(la::view(y), adj(t));
  lbar.s[1][0] = copy_of(g.s[1][0]);
  lbar.s[1][1] = la::matmul_c(la::view(gl), adj(t));
  ubar.s[0][0] = la::matmul_c(la::view(gu), adj(x));
  ubar.s[0][1] = copy_of(g.s[0][1]);
  ubar.s[1][0] = la::matmul_c(la::view(gt), adj(x));
  ubar.s[1][1] = columns(gt, n, n);
  // A cotangent that overflowed is a failure, not a result.
  if (!check_blocks(lbar).ok() || !check_blocks(ubar).ok()) return Error::non_finite("non-finite S matrix cotangent");
  return std::pair<SMatrix, SMatrix>(std::move(lbar), std::move(ubar));
}

}  // namespace nuvrel::smatrix
