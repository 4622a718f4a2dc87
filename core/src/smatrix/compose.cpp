// The star product of two S-matrices, its derivatives and the recorded solve
// they share.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "nuvrel/smatrix/planar.hpp"
#include "nuvrel/smatrix/solve.hpp"

namespace nuvrel::smatrix {

namespace la = nuvrel::linalg;
using la::MatrixView;

using compose::add_into;
using compose::copy_of;

namespace {

// An empty matrix counts as finite, so callers that must reject order zero test the size
// themselves, as check_blocks does.
bool finite_matrix(const ComplexMatrix& m) {
  for (const Complex& z : m.data)
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) return false;
  return true;
}

// Columns [c0, c0 + nc) of m as an owned copy.
ComplexMatrix columns(const ComplexMatrix& m, std::uint64_t c0, std::uint64_t nc) {
  // The range is not checked here: c0 + nc must not exceed m.cols. The derivative code uses it to
  // split an n by 2n matrix into its two square halves, with c0 = 0 and c0 = n.
  ComplexMatrix out = la::zero_matrix(m.rows, nc);
  for (std::uint64_t j = 0; j < nc; ++j)
    for (std::uint64_t i = 0; i < m.rows; ++i) out(i, j) = m(i, c0 + j);
  return out;
}

// dst(:, c0..) += src
void add_at(ComplexMatrix& dst, std::uint64_t c0, const ComplexMatrix& src) {
  // The shape of src sets the loop bounds, so dst needs at least src.rows rows and c0 + src.cols
  // columns. Entries of dst outside that window keep their values, which lets a square block be
  // added to one half of a wide matrix.
  for (std::uint64_t j = 0; j < src.cols; ++j)
    for (std::uint64_t i = 0; i < src.rows; ++i) dst(i, c0 + j) += src(i, j);
}

// [a, b] side by side.
ComplexMatrix side_by_side(const ComplexMatrix& a, const ComplexMatrix& b) {
  ComplexMatrix out = la::zero_matrix(a.rows, a.cols + b.cols);
  // Adding into a zero matrix serves as the copy. Both inputs must have the same number of rows,
  // since out takes its row count from a alone.
  add_at(out, 0, a);
  add_at(out, a.cols, b);
  return out;
}

// This only transposes, and the result still refers to the storage of m, so m has to outlive it.
// The pullback passes it as the first operand of matmul_b or the second operand of matmul_c.
MatrixView adj(const ComplexMatrix& m) { return la::transposed(la::view(m)); }

}  // namespace

// Returns the common order n, so callers validate and learn the size in one step. The first block
// sets n and the other blocks must match it as n by n. The star product also runs this on its own
// results, where a failure means the arithmetic left the finite range.
Result<std::uint64_t> check_blocks(const SMatrix& m) {
  const std::uint64_t n = m.s[0][0].rows;
  if (n == 0) return Error::invalid(kBlocksMessage);
  for (int k = 0; k < 4; ++k) {
    // k counts the blocks row by row: k = 2 gives s[1][0] and k = 3 gives s[1][1].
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

// Both arguments are consumed: m goes into the factorization and r is overwritten by the solution.
// The factor stays in the returned state beside the solution, so the derivative solves can reuse
// it.
Result<SolverState> solve::dense_solve(ComplexMatrix m, ComplexMatrix r) {
  NUVREL_ASSIGN(la::LuFactor f, la::lu_factor(std::move(m)));
  NUVREL_TRY(la::lu_solve_in_place(f, la::view_mut(r), false));
  // A nearly singular matrix can pass the factorization and still overflow in the substitution, so
  // the solution is tested too and reported as the same singular error.
  if (!finite_matrix(r)) return Error::singular();
  SolverState st;
  st.solution = std::move(r);
  st.kind = SolverKind::Factored;
  st.factor = std::move(f);
  return st;
}

// The right-hand side f is consumed. The star product passes the same a = L01 and b = U10 that
// built the system matrix; the pushforward solves with adjoint false and the pullback with adjoint
// true.
Result<ComplexMatrix> solve::recorded_tangent(const SolverState& state, MatrixView a, MatrixView b, ComplexMatrix f,
                                              bool adjoint) {
  return gmres_tangent(state, a, b, std::move(f), adjoint);
}

// ---- star product ---------------------------------------------------------------

void compose::add_into(ComplexMatrix& dst, const ComplexMatrix& src) {
  // The bound comes from dst and the storage is walked flat, so src must have the same shape. A
  // source with equal size but other dimensions would be added to the wrong entries.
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

// With L lower and U upper, solves (I - L01 U10) X = [L00, L01 U11] and sets T = [U10 X1, U10 X2 +
// U11]. The result blocks are U00 X1, U01 + U00 X2, L10 + L11 T1 and L11 T2. The arguments are
// taken by value because their blocks are moved into the result or the context.
Result<std::pair<SMatrix, SMatrixAddContext>> add(SMatrix lower, SMatrix upper) {
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(lower));
  NUVREL_ASSIGN(const std::uint64_t n2, check_blocks(upper));
  if (n2 != n) return Error::invalid("S matrix dimensions must match");
  auto& L = lower.s;
  auto& U = upper.s;
  // The two right-hand sides share one n by 2n matrix, so a single factorization and one solve
  // serve both. In X and T the first n columns belong to the first block column of the result and
  // the last n to the second.
  ComplexMatrix r = side_by_side(L[0][0], la::matmul(la::view(L[0][1]), la::view(U[1][1])));
  if (!finite_matrix(r)) return Error::singular();
  ComplexMatrix m = solve::system_matrix(la::view(L[0][1]), la::view(U[1][0]));
  NUVREL_ASSIGN(SolverState st, solve::dense_solve(std::move(m), std::move(r)));
  const ComplexMatrix& x = st.solution;
  // x, x1 and x2 refer to storage owned by st, as t1 and t2 do to t. They may be used only until
  // st and t are moved into the context below.
  const MatrixView x1 = la::view(x).block(0, 0, n, n), x2 = la::view(x).block(0, n, n, n);
  ComplexMatrix t = la::matmul(la::view(U[1][0]), la::view(x));
  add_at(t, n, U[1][1]);
  const MatrixView t1 = la::view(t).block(0, 0, n, n), t2 = la::view(t).block(0, n, n, n);
  SMatrix out;
  out.s[0][0] = la::matmul(la::view(U[0][0]), x1);
  // U01 and L10 enter the result only as added terms and no derivative needs them, so their
  // storage becomes the result block and the product is added in place.
  out.s[0][1] = std::move(U[0][1]);
  compose::accumulate_product(out.s[0][1], la::view(U[0][0]), x2);
  out.s[1][0] = std::move(L[1][0]);
  compose::accumulate_product(out.s[1][0], la::view(L[1][1]), t1);
  out.s[1][1] = la::matmul(la::view(L[1][1]), t2);
  if (!check_blocks(out).ok()) return Error::singular();
  // The moves come after the last use of these blocks. The context keeps what the derivatives
  // read: L01, L11, U00, U10, the solve with X, and T.
  SMatrixAddContext c{std::move(L[0][1]), std::move(L[1][1]), std::move(U[0][0]), std::move(U[1][0]), std::move(st),
                      std::move(t)};
  return std::pair<SMatrix, SMatrixAddContext>(std::move(out), std::move(c));
}

// Differentiates X = [L00, 0] + L01 T and T = U10 X + [0, U11]. Substituting dT into dX gives (I -
// L01 U10) dX = [dL00, 0] + dL01 T + L01 P with P = dU10 X + [0, dU11], which is the system of the
// primal solve with another right-hand side.
Result<SMatrix> compose::add_pushforward(const SMatrixAddContext& c, const SMatrix& dl, const SMatrix& du) {
  const std::uint64_t n = c.order();
  NUVREL_ASSIGN(const std::uint64_t nl, check_blocks(dl));
  if (nl != n) return Error::invalid("invalid lower S matrix tangent");
  NUVREL_ASSIGN(const std::uint64_t nu, check_blocks(du));
  if (nu != n) return Error::invalid("invalid upper S matrix tangent");
  const ComplexMatrix& x = c.solve.solution;
  const ComplexMatrix& t = c.internal_down;
  // p is the part of dT that does not depend on dX. It is needed for the right-hand side first and
  // is then completed to dT by adding U10 dX after the solve.
  ComplexMatrix p = la::matmul(la::view(du.s[1][0]), la::view(x));
  add_at(p, n, du.s[1][1]);
  ComplexMatrix r = la::matmul(la::view(dl.s[0][1]), la::view(t));
  add_into(r, la::matmul(la::view(c.lower01), la::view(p)));
  add_at(r, 0, dl.s[0][0]);
  NUVREL_ASSIGN(ComplexMatrix dx,
                solve::recorded_tangent(c.solve, la::view(c.lower01), la::view(c.upper10), std::move(r), false));
  ComplexMatrix dt = std::move(p);
  add_into(dt, la::matmul(la::view(c.upper10), la::view(dx)));
  // q is the upper block row of the tangent, dU00 X + U00 dX + [0, dU01], and w below is the lower
  // one, dL11 T + L11 dT + [dL10, 0]. The offsets n and 0 put each added block in the half where
  // its own block enters the result.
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
  // A tangent that overflowed is a failure, not a result.
  if (!check_blocks(out).ok()) return Error::non_finite("non-finite S matrix tangent");
  return out;
}

// Runs the pushforward backwards: the output cotangents go to T and X, then through the adjoint
// solve, and last to the input blocks. The pair returned is lower first, then upper, the order of
// add's arguments.
Result<std::pair<SMatrix, SMatrix>> compose::add_pullback(const SMatrixAddContext& c, const SMatrix& g) {
  const std::uint64_t n = c.order();
  NUVREL_ASSIGN(const std::uint64_t ng, check_blocks(g));
  if (ng != n) return Error::invalid("invalid S matrix cotangent shape");
  const ComplexMatrix& x = c.solve.solution;
  const ComplexMatrix& t = c.internal_down;
  const ComplexMatrix gu = side_by_side(g.s[0][0], g.s[0][1]);
  const ComplexMatrix gl = side_by_side(g.s[1][0], g.s[1][1]);
  // At this point gt holds only what reaches T through L11. It must be passed on to gx in this
  // state; the L01 y term is added after the solve, because the solve already accounts for the
  // loop between X and T.
  ComplexMatrix gt = la::matmul_b(adj(c.lower11), la::view(gl));
  ComplexMatrix gx = la::matmul_b(adj(c.upper00), la::view(gu));
  add_into(gx, la::matmul_b(adj(c.upper10), la::view(gt)));
  NUVREL_ASSIGN(ComplexMatrix y,
                solve::recorded_tangent(c.solve, la::view(c.lower01), la::view(c.upper10), std::move(gx), true));
  add_into(gt, la::matmul_b(adj(c.lower01), la::view(y)));
  SMatrix lbar, ubar;
  // Each input's cotangent pairs the cotangent of the equation it stands in with the factor it
  // multiplies: y with T for L01, gt with X for U10. L00 and U11 fill only one half of their
  // equations, so they take the first n columns of y and the last n of gt.
  lbar.s[0][0] = columns(y, 0, n);
  lbar.s[0][1] = la::matmul_c(la::view(y), adj(t));
  // L10 is a plain added term of the result, so its cotangent is that of the output block itself;
  // U01 below is the same.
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

// ---- order 2 -------------------------------------------------------------------
//
// The star product of a layer stack's channel: add's steps on blocks held by
// value. Each 2 x 2 product sums over the inner index in order; the factor is
// linalg::lu_factor's for order 2 (its equilibration rule, its pivot rule,
// its checks) and the solve its substitution, with the complex division of
// its careful path throughout.

namespace nuvrel::smatrix::compose {

namespace {

// Blocks are stored column by column: (1, 0) is element 1 and (0, 1) is element 2. Code that walks
// b[i] directly relies on this order.
Complex& at2(Block2& b, int r, int c) { return b[static_cast<std::size_t>(c * 2 + r)]; }
Complex at2(const Block2& b, int r, int c) { return b[static_cast<std::size_t>(c * 2 + r)]; }

Block2 mul2(const Block2& a, const Block2& b) {
  Block2 c;
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 2; ++i) at2(c, i, k) = at2(a, i, 0) * at2(b, 0, k) + at2(a, i, 1) * at2(b, 1, k);
  return c;
}

// d + a b.
Block2 mul_add2(const Block2& d, const Block2& a, const Block2& b) {
  const Block2 p = mul2(a, b);
  Block2 out;
  for (int i = 0; i < 4; ++i) out[i] = d[i] + p[i];
  return out;
}

// Columns are contiguous, so half 0 is elements 0 to 3 and half 1 is elements 4 to 7, the last two
// columns.
Block2 half(const Pair2x4& x, int h) {
  Block2 b;
  for (int i = 0; i < 4; ++i) b[i] = x[4 * h + i];
  return b;
}

// The bounds are nearly reciprocal, 1 / 4.49e307 being about 2.2e-308, so the scale stays finite
// and nonzero even for a line whose largest part is tiny or huge.
double clamp_scale(double m) {
  constexpr double kScaleFloor = 2.2250738585072014e-308, kScaleCeiling = 4.49423283715579e+307;
  return 1.0 / std::min(std::max(m, kScaleFloor), kScaleCeiling);
}

// linalg::equilibrate and its scaling for order 2.
Status equilibrate2(Block2& a, StackCompose& rec) {
  // smin covers nonzero entries only, so a structural zero does not force scaling. If the entries
  // are all zero it stays infinite, and the amax > 0 tests keep it out of the quotient.
  double amax = 0.0, smin = std::numeric_limits<double>::infinity();
  for (const Complex& z : a) {
    if (!isfinite(z)) return Error::invalid(la::kRequireSquareOperator);
    const double s = largest_part(z);
    amax = std::max(amax, s);
    if (s > 0.0) smin = std::min(smin, s);
  }
  // Reset before the early returns, so a rec used for an earlier product does not keep its old
  // scales when this matrix needs none.
  rec.scaled = false;
  rec.row_scale = rec.col_scale = {1.0, 1.0};
  if (amax > 0.0 && smin / amax >= 0.1) return ok_status();
  if (amax > 0.0 && largest_part(at2(a, 0, 0)) / amax >= 0.1 && largest_part(at2(a, 1, 1)) / amax >= 0.1) return ok_status();
  double rmin = std::numeric_limits<double>::infinity(), cmin = rmin;
  for (int i = 0; i < 2; ++i) rmin = std::min(rmin, std::max(std::max(0.0, largest_part(at2(a, i, 0))), largest_part(at2(a, i, 1))));
  for (int j = 0; j < 2; ++j) cmin = std::min(cmin, std::max(std::max(0.0, largest_part(at2(a, 0, j))), largest_part(at2(a, 1, j))));
  // A zero matrix also leaves here, which is why the divisions by amax below need no test of their
  // own.
  if (rmin == 0.0 || cmin == 0.0) return Error::singular();
  if (cmin / amax >= 0.1 && rmin / amax >= 0.1) return ok_status();
  // rows first, or (cmin < rmin) columns first; the second pass sees the first's entries
  const bool rows_first = !(cmin < rmin);
  auto entry = [&](int line, int k, bool row) -> Complex& { return row ? at2(a, line, k) : at2(a, k, line); };
  std::array<double, 2> first, second;
  for (int i = 0; i < 2; ++i) {
    const double m = std::max(std::max(0.0, largest_part(entry(i, 0, rows_first))), largest_part(entry(i, 1, rows_first)));
    first[i] = clamp_scale(m);
    for (int k = 0; k < 2; ++k) entry(i, k, rows_first) *= first[i];
  }
  for (int j = 0; j < 2; ++j) {
    const double m = std::max(std::max(0.0, largest_part(entry(j, 0, !rows_first))), largest_part(entry(j, 1, !rows_first)));
    second[j] = clamp_scale(m);
    for (int k = 0; k < 2; ++k) entry(j, k, !rows_first) *= second[j];
  }
  rec.scaled = true;
  rec.row_scale = rows_first ? first : second;
  rec.col_scale = rows_first ? second : first;
  return ok_status();
}

// linalg::lu_factor for order 2, into rec.
Status factor2(Block2 a, StackCompose& rec) {
  NUVREL_TRY(equilibrate2(a, rec));
  // column 0: the first row of largest |re| + |im| pivots
  const double w0 = std::fabs(at2(a, 0, 0).re) + std::fabs(at2(a, 0, 0).im);
  const double w1 = std::fabs(at2(a, 1, 0).re) + std::fabs(at2(a, 1, 0).im);
  const bool swap = w1 > w0;
  if (swap) {
    std::swap(at2(a, 0, 0), at2(a, 1, 0));
    std::swap(at2(a, 0, 1), at2(a, 1, 1));
  }
  const Complex pivot = at2(a, 0, 0);
  // A zero pivot skips the elimination rather than dividing by it; the diagonal test below then
  // reports the matrix as singular.
  if (!(pivot.re == 0.0 && pivot.im == 0.0)) {
    at2(a, 1, 0) = numerics::complex_div(at2(a, 1, 0), pivot);
    const Complex u = at2(a, 0, 1);
    if (!(u.re == 0.0 && u.im == 0.0)) at2(a, 1, 1) -= at2(a, 1, 0) * u;
  }
  rec.forward = swap ? std::array<std::uint64_t, 2>{1, 0} : std::array<std::uint64_t, 2>{0, 1};
  for (int k = 0; k < 2; ++k)
    if (at2(a, k, k).re == 0.0 && at2(a, k, k).im == 0.0) return Error::singular();
  if (!all_finite(a)) return Error::singular();
  rec.lu = a;
  rec.kind = SolverKind::Factored;
  return ok_status();
}

// rec's factor applied to the 2 x 4 right-hand side, in place.
void solve2(const StackCompose& rec, Pair2x4& b) {
  const Block2& lu = rec.lu;
  for (int j = 0; j < 4; ++j) {
    Complex w[2];
    for (int i = 0; i < 2; ++i) {
      // Both values are read into w before b is written, since a swap would otherwise read an
      // overwritten entry. Scaling came before pivoting, so the row scale is indexed by the
      // original row, forward[i].
      Complex v = b[2 * j + rec.forward[i]];
      if (rec.scaled) v *= rec.row_scale[rec.forward[i]];
      w[i] = v;
    }
    w[1] -= at2(lu, 1, 0) * w[0];
    w[1] = numerics::complex_div(w[1], at2(lu, 1, 1));
    Complex s = w[0];
    s -= at2(lu, 0, 1) * w[1];
    w[0] = numerics::complex_div(s, at2(lu, 0, 0));
    for (int i = 0; i < 2; ++i) b[2 * j + i] = rec.scaled ? w[i] * rec.col_scale[i] : w[i];
  }
}

// Copies flat, which is right because the small arrays and ComplexMatrix both store columns one
// after another. v may not hold more than rows * cols values.
ComplexMatrix matrix_of(std::span<const Complex> v, std::uint64_t rows, std::uint64_t cols) {
  ComplexMatrix m = la::zero_matrix(rows, cols);
  for (std::size_t i = 0; i < v.size(); ++i) m.data[i] = v[i];
  return m;
}

// Checks the shape before copying, so out is untouched when false is returned.
template <std::size_t N>
bool take(const ComplexMatrix& m, std::uint64_t rows, std::uint64_t cols, std::array<Complex, N>& out) {
  if (m.rows != rows || m.cols != cols || m.data.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) out[i] = m.data[i];
  return true;
}

}  // namespace

// Widens the compact record to the general context, so the derivative functions above can run on
// it. stack_compose goes the other way.
SMatrixAddContext add_context(const StackCompose& c) {
  SMatrixAddContext out{matrix_of(c.lower01, 2, 2), matrix_of(c.lower11, 2, 2), matrix_of(c.upper00, 2, 2),
                        matrix_of(c.upper10, 2, 2), SolverState{}, matrix_of(c.internal_down, 2, 4)};
  out.solve.solution = matrix_of(c.solution, 2, 4);
  out.solve.kind = c.kind;
  if (c.kind == SolverKind::Assembled) out.solve.assembled = matrix_of(c.assembled, 2, 2);
  if (c.kind == SolverKind::Factored) {
    la::LuFactor& f = out.solve.factor;
    f.lu = matrix_of(c.lu, 2, 2);
    f.forward = numerics::alloc_buffer<std::uint64_t>(2).value();
    f.inverse = numerics::alloc_buffer<std::uint64_t>(2).value();
    for (std::uint64_t i = 0; i < 2; ++i) {
      f.forward[i] = c.forward[i];
      // The inverse permutation is rebuilt rather than recorded, as forward determines it.
      f.inverse[c.forward[i]] = i;
    }
    if (c.scaled) {
      la::LuScaling s{numerics::alloc_buffer<double>(2).value(), numerics::alloc_buffer<double>(2).value()};
      for (int i = 0; i < 2; ++i) {
        s.row_scale[i] = c.row_scale[i];
        s.col_scale[i] = c.col_scale[i];
      }
      f.scaling = std::move(s);
    }
  }
  return out;
}

// Accepts only order 2 contexts. The checks are chained through ok, so the first mismatch stops
// further copying, and a partly filled record is dropped for an error.
Result<StackCompose> stack_compose(const SMatrixAddContext& c) {
  StackCompose out;
  bool ok = take(c.lower01, 2, 2, out.lower01) && take(c.lower11, 2, 2, out.lower11) &&
            take(c.upper00, 2, 2, out.upper00) && take(c.upper10, 2, 2, out.upper10) &&
            take(c.internal_down, 2, 4, out.internal_down) && take(c.solve.solution, 2, 4, out.solution);
  out.kind = c.solve.kind;
  if (ok && out.kind == SolverKind::Assembled) ok = take(c.solve.assembled, 2, 2, out.assembled);
  if (ok && out.kind == SolverKind::Factored) {
    const la::LuFactor& f = c.solve.factor;
    ok = take(f.lu, 2, 2, out.lu) && f.forward.size() == 2;
    if (ok) out.forward = {f.forward[0], f.forward[1]};
    if (ok && f.scaling) {
      ok = f.scaling->row_scale.size() == 2 && f.scaling->col_scale.size() == 2;
      if (ok) {
        out.scaled = true;
        out.row_scale = {f.scaling->row_scale[0], f.scaling->row_scale[1]};
        out.col_scale = {f.scaling->col_scale[0], f.scaling->col_scale[1]};
      }
    }
  }
  if (!ok) return Error::invalid(kBlocksMessage);
  return out;
}

// Follows the same steps and the same error cases as add, with blocks indexed 00, 01, 10, 11. rec
// is complete only on success: the factorization writes to it early, while the blocks, X and T are
// stored after the result has been found finite.
Result<Blocks2> add2(const Blocks2& lower, const Blocks2& upper, StackCompose& rec) {
  for (const Blocks2* m : {&lower, &upper})
    for (const Block2& b : m->s)
      if (!all_finite(b)) return Error::invalid(kBlocksMessage);
  const Block2 &L00 = lower.s[0], &L01 = lower.s[1], &L10 = lower.s[2], &L11 = lower.s[3];
  const Block2 &U00 = upper.s[0], &U01 = upper.s[1], &U10 = upper.s[2], &U11 = upper.s[3];
  // X = (I - L01 U10)^-1 [L00, L01 U11]
  Pair2x4 x;
  const Block2 r2 = mul2(L01, U11);
  for (int i = 0; i < 4; ++i) {
    x[i] = L00[i];
    x[4 + i] = r2[i];
  }
  if (!all_finite(x)) return Error::singular();
  Block2 m = mul2(L01, U10);
  for (Complex& z : m) z = -z;
  at2(m, 0, 0).re += 1.0;
  at2(m, 1, 1).re += 1.0;
  NUVREL_TRY(factor2(m, rec));
  solve2(rec, x);
  if (!all_finite(x)) return Error::singular();
  // T = [U10 X1, U10 X2 + U11]
  const Block2 x1 = half(x, 0), x2 = half(x, 1);
  const Block2 t1 = mul2(U10, x1), t2p = mul2(U10, x2);
  Block2 t2;
  for (int i = 0; i < 4; ++i) t2[i] = t2p[i] + U11[i];
  Blocks2 out{{mul2(U00, x1), mul_add2(U01, U00, x2), mul_add2(L10, L11, t1), mul2(L11, t2)}};
  for (const Block2& b : out.s)
    if (!all_finite(b)) return Error::singular();
  rec.lower01 = L01;
  rec.lower11 = L11;
  rec.upper00 = U00;
  rec.upper10 = U10;
  rec.solution = x;
  for (int i = 0; i < 4; ++i) {
    rec.internal_down[i] = t1[i];
    rec.internal_down[4 + i] = t2[i];
  }
  return out;
}

}  // namespace nuvrel::smatrix::compose
