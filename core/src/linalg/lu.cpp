#include "nuvrel/linalg/lu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "tiles.hpp"

namespace nuvrel::linalg {

namespace {

constexpr double kScaleFloor = 2.2250738585072014e-308;  // 2^-1022
constexpr double kScaleCeiling = 4.49423283715579e+307;  // 2^1022
constexpr std::uint64_t kRecursion = 16;                  // panel columns factored without recursion
constexpr std::uint64_t kBlock = 64;                      // columns per block step
constexpr std::uint64_t kParallelEntries = 16384;         // trailing updates this large use the pool
constexpr std::uint64_t kSolveColumns = 256;              // right-hand sides per triangular-solve call

double size_of(Complex z) { return std::fmax(std::fabs(z.re), std::fabs(z.im)); }
double clamp_scale(double m) { return 1.0 / std::min(std::max(m, kScaleFloor), kScaleCeiling); }

// Scales rows first (rows_first) or columns first; the second pass works on
// the entries the first has scaled.
Result<LuScaling> scale(ComplexMatrix& a, bool rows_first) {
  const std::uint64_t n = a.rows;
  NUVREL_ASSIGN(numerics::Buffer<double> first, numerics::alloc_buffer<double>(n));
  NUVREL_ASSIGN(numerics::Buffer<double> second, numerics::alloc_buffer<double>(n));
  auto at = [&](std::uint64_t line, std::uint64_t k, bool row) -> Complex& { return row ? a(line, k) : a(k, line); };
  for (std::uint64_t i = 0; i < n; ++i) {
    double m = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) m = std::max(m, size_of(at(i, k, rows_first)));
    first[i] = clamp_scale(m);
    for (std::uint64_t k = 0; k < n; ++k) at(i, k, rows_first) *= first[i];
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    double m = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) m = std::max(m, size_of(at(j, k, !rows_first)));
    second[j] = clamp_scale(m);
    for (std::uint64_t k = 0; k < n; ++k) at(j, k, !rows_first) *= second[j];
  }
  if (rows_first) return LuScaling{std::move(first), std::move(second)};
  return LuScaling{std::move(second), std::move(first)};
}

void swap_rows(MutMatrixView a, std::uint64_t r, std::uint64_t p) {
  if (r == p) return;
  for (std::uint64_t j = 0; j < a.cols; ++j) std::swap(a(r, j), a(p, j));
}

// Unblocked LU of a panel, column by column; the pivot is the first entry of
// largest |re| + |im|. Multipliers come from the scaled complex division, so
// a pivot near the largest double does not turn them into zeros.
void factor_unblocked(MutMatrixView p, std::uint64_t* t) {
  for (std::uint64_t c = 0; c < p.cols; ++c) {
    std::uint64_t best = c;
    double bmax = -1.0;
    for (std::uint64_t i = c; i < p.rows; ++i) {
      const Complex z = p(i, c);
      const double s = std::fabs(z.re) + std::fabs(z.im);
      if (s > bmax) {
        bmax = s;
        best = i;
      }
    }
    t[c] = best - c;
    swap_rows(p, c, best);
    const Complex pivot = p(c, c);
    if (pivot.re == 0.0 && pivot.im == 0.0) continue;  // left to the singularity test
    for (std::uint64_t i = c + 1; i < p.rows; ++i) p(i, c) = numerics::complex_div(p(i, c), pivot);
    for (std::uint64_t j = c + 1; j < p.cols; ++j) {
      const Complex u = p(c, j);
      if (u.re == 0.0 && u.im == 0.0) continue;
      for (std::uint64_t i = c + 1; i < p.rows; ++i) p(i, j) -= p(i, c) * u;
    }
  }
}

// LU of an m x w panel (m >= w): halves of its columns down to kRecursion,
// the updates by the product and triangular kernels.
void factor_panel(MutMatrixView p, std::uint64_t* t) {
  const std::uint64_t w = p.cols, m = p.rows;
  if (w <= kRecursion) return factor_unblocked(p, t);
  const std::uint64_t w1 = w / 2, w2 = w - w1;
  factor_panel(p.block(0, 0, m, w1), t);
  MutMatrixView right = p.block(0, w1, m, w2);
  apply_swaps(right, t, w1);
  kernel::trsm(kernel::Triangle::UnitLower, p.block(0, 0, w1, w1), right.block(0, 0, w1, w2));
  MutMatrixView rest = p.block(w1, w1, m - w1, w2);
  kernel::gemm(rest, p.block(w1, 0, m - w1, w1), false, right.block(0, 0, w1, w2), false, true);
  factor_panel(rest, t + w1);
  apply_swaps(p.block(w1, 0, m - w1, w1), t + w1, w2);
}

// Blocked right-looking LU of the n x n matrix: block columns of kBlock,
// each factored by factor_panel, the trailing matrix updated on the pool.
void factor_in_place(MutMatrixView a, std::uint64_t* t, std::uint64_t parts) {
  const std::uint64_t n = a.rows;
  for (std::uint64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::uint64_t nb = std::min(kBlock, n - j0), rest = n - j0 - nb;
    factor_panel(a.block(j0, j0, n - j0, nb), t + j0);
    apply_swaps(a.block(j0, 0, n - j0, j0), t + j0, nb);
    if (rest == 0) continue;
    MutMatrixView right = a.block(j0, j0 + nb, n - j0, rest);
    apply_swaps(right, t + j0, nb);
    MutMatrixView u12 = right.block(0, 0, nb, rest);
    kernel::trsm(kernel::Triangle::UnitLower, a.block(j0, j0, nb, nb), u12);
    MutMatrixView a22 = a.block(j0 + nb, j0 + nb, rest, rest);
    MatrixView l21 = a.block(j0 + nb, j0, rest, nb);
    const std::uint64_t update_parts = rest * rest >= kParallelEntries ? parts : 1;
    run_tiles(rest, rest, update_parts, [&](Tile tl) {
      kernel::gemm(a22.block(tl.r0, tl.c0, tl.nr, tl.nc), l21.block(tl.r0, 0, tl.nr, nb), false,
                   MatrixView(u12).block(0, tl.c0, nb, tl.nc), false, true);
    });
  }
}

// A pivot this large makes a kernel's reciprocal 1 / (a (1 + r^2)) overflow
// to a zero; such factors are solved by substitution with scaled division.
constexpr double kLargePivot = 4.49423283715579e+307;  // 2^1022

bool has_large_pivot(const ComplexMatrix& lu) {
  for (std::uint64_t k = 0; k < lu.rows; ++k)
    if (size_of(lu(k, k)) >= kLargePivot) return true;
  return false;
}

// U x = b, or U^H x = b with adjoint, column by column.
void upper_substitution(const ComplexMatrix& u, MutMatrixView b, bool adjoint) {
  const std::uint64_t n = u.rows;
  for (std::uint64_t c = 0; c < b.cols; ++c) {
    if (adjoint) {
      for (std::uint64_t i = 0; i < n; ++i) {
        Complex s = b(i, c);
        for (std::uint64_t j = 0; j < i; ++j) s -= conj(u(j, i)) * b(j, c);
        b(i, c) = numerics::complex_div(s, conj(u(i, i)));
      }
    } else {
      for (std::uint64_t i = n; i-- > 0;) {
        Complex s = b(i, c);
        for (std::uint64_t j = i + 1; j < n; ++j) s -= u(i, j) * b(j, c);
        b(i, c) = numerics::complex_div(s, u(i, i));
      }
    }
  }
}

std::uint64_t split_rule(std::uint64_t lead, std::uint64_t n, std::uint64_t threads) {
  if (threads <= 4) return threads;
  const std::uint64_t g = std::min(lead / 16, std::max(n / 2048, std::min<std::uint64_t>(n / 512, 4)));
  return g == 0 ? 1 : std::min(threads, g);
}

}  // namespace

void apply_swaps(MutMatrixView a, const std::uint64_t* t, std::uint64_t count) {
  if (a.cols == 0) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t p = i + t[i];
    if (p == i) continue;
    for (std::uint64_t j = 0; j < a.cols; ++j) std::swap(a(i, j), a(p, j));
  }
}

std::uint64_t lu_factor_parts(std::uint64_t n, std::uint64_t threads) {
  if (n < 64) return 1;
  return split_rule(n, n, threads);
}

std::uint64_t lu_solve_parts(std::uint64_t n, std::uint64_t k, std::uint64_t threads) {
  if (n < 64 && k <= 64) return 1;
  if (k < 32) return 1;
  return split_rule(k, n, threads);
}

Result<std::optional<LuScaling>> equilibrate(ComplexMatrix& a) {
  const std::uint64_t n = a.rows;
  if (n == 0 || a.cols != n) return Error::invalid(kRequireSquareOperator);
  double amax = 0.0, smin = std::numeric_limits<double>::infinity();
  for (const Complex& z : a.data) {
    if (!isfinite(z)) return Error::invalid(kRequireSquareOperator);
    const double s = size_of(z);
    amax = std::max(amax, s);
    if (s > 0.0) smin = std::min(smin, s);
  }
  if (amax > 0.0 && smin / amax >= 0.1) return std::optional<LuScaling>();
  if (amax > 0.0) {
    bool diagonal = true;
    for (std::uint64_t k = 0; k < n && diagonal; ++k) diagonal = size_of(a(k, k)) / amax >= 0.1;
    if (diagonal) return std::optional<LuScaling>();
  }
  double rmin = std::numeric_limits<double>::infinity(), cmin = rmin;
  for (std::uint64_t i = 0; i < n; ++i) {
    double r = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) r = std::max(r, size_of(a(i, j)));
    rmin = std::min(rmin, r);
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    double c = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) c = std::max(c, size_of(a(i, j)));
    cmin = std::min(cmin, c);
  }
  if (rmin == 0.0 || cmin == 0.0) return Error::singular();
  if (cmin / amax >= 0.1 && rmin / amax >= 0.1) return std::optional<LuScaling>();
  // With cmin < rmin the transpose is scaled rows first: here columns first.
  NUVREL_ASSIGN(LuScaling s, scale(a, !(cmin < rmin)));
  return std::optional<LuScaling>(std::move(s));
}

Result<LuFactor> lu_factor(ComplexMatrix matrix) {
  NUVREL_ASSIGN(std::optional<LuScaling> scaling, equilibrate(matrix));
  const std::uint64_t n = matrix.rows;
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> forward, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> inverse, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> offsets, numerics::alloc_buffer<std::uint64_t>(n));
  const std::uint64_t parts = lu_factor_parts(n, threads::current_num_threads());
  factor_in_place(view_mut(matrix), offsets.data(), parts);
  for (std::uint64_t i = 0; i < n; ++i) forward[i] = i;
  for (std::uint64_t i = 0; i < n; ++i) std::swap(forward[i], forward[i + offsets[i]]);
  for (std::uint64_t i = 0; i < n; ++i) inverse[forward[i]] = i;
  for (std::uint64_t k = 0; k < n; ++k) {
    const Complex d = matrix(k, k);
    if (d.re == 0.0 && d.im == 0.0) return Error::singular();
  }
  // A factor that overflowed is of no use to any solve: singular too.
  for (const Complex& z : matrix.data)
    if (!isfinite(z)) return Error::singular();
  return LuFactor{std::move(matrix), std::move(scaling), std::move(forward), std::move(inverse)};
}

Status lu_solve_in_place(const LuFactor& factor, MutMatrixView b, bool adjoint) {
  const std::uint64_t n = factor.order(), k = b.cols;
  if (b.rows != n || factor.forward.size() != n || factor.inverse.size() != n) defect("solve shapes do not match the factor");
  if (k == 0) return ok_status();
  if (factor.scaling) {
    const numerics::Buffer<double>& pre = adjoint ? factor.scaling->col_scale : factor.scaling->row_scale;
    for (std::uint64_t j = 0; j < k; ++j)
      for (std::uint64_t i = 0; i < n; ++i) b(i, j) *= pre[i];
  }
  const std::uint64_t parts = lu_solve_parts(n, k, threads::current_num_threads());
  NUVREL_ASSIGN(ComplexMatrix work, numerics::alloc_complex(n, k));
  for (std::uint64_t j = 0; j < k; ++j)
    for (std::uint64_t i = 0; i < n; ++i) work(i, j) = adjoint ? b(i, j) : b(factor.forward[i], j);
  const MatrixView lu = view(factor.lu);
  MutMatrixView w = view_mut(work);
  const bool careful = has_large_pivot(factor.lu);
  run_tiles(Tiling(n, k, true, kSolveColumns), parts, [&](Tile t) {
    MutMatrixView cols = w.block(0, t.c0, n, t.nc);
    if (adjoint) {
      if (careful) upper_substitution(factor.lu, cols, true);
      else kernel::trsm(kernel::Triangle::UpperAdjoint, lu, cols);
      kernel::trsm(kernel::Triangle::UnitLowerAdjoint, lu, cols);
    } else {
      kernel::trsm(kernel::Triangle::UnitLower, lu, cols);
      if (careful) upper_substitution(factor.lu, cols, false);
      else kernel::trsm(kernel::Triangle::Upper, lu, cols);
    }
  });
  for (std::uint64_t j = 0; j < k; ++j)
    for (std::uint64_t i = 0; i < n; ++i) b(i, j) = adjoint ? work(factor.inverse[i], j) : work(i, j);
  if (factor.scaling) {
    const numerics::Buffer<double>& post = adjoint ? factor.scaling->row_scale : factor.scaling->col_scale;
    for (std::uint64_t j = 0; j < k; ++j)
      for (std::uint64_t i = 0; i < n; ++i) b(i, j) *= post[i];
  }
  return ok_status();
}

}  // namespace nuvrel::linalg
