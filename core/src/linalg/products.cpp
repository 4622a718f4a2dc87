#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "tiles.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::linalg {

void defect(const char* what) { throw std::logic_error(what); }

namespace {
void check_storage(const ComplexMatrix& m) {
  std::uint64_t n;
  if (__builtin_mul_overflow(m.rows, m.cols, &n) || n != m.data.size()) defect("matrix buffer does not match its shape");
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t kProductWork = 65536;
constexpr std::uint64_t kBlockProductColumns = 256;  // columns per kernel call of a block-diagonal product

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

void product(MutMatrixView dst, MatrixView lhs, bool cl, MatrixView rhs, bool cr) {
  if (dst.rows != lhs.rows || dst.cols != rhs.cols || lhs.cols != rhs.rows) defect("product shapes do not conform");
  const std::uint64_t parts = product_parts(dst.rows, dst.cols, lhs.cols);
  run_tiles(dst.rows, dst.cols, parts, [&](Tile t) {
    kernel::gemm(dst.block(t.r0, t.c0, t.nr, t.nc), lhs.block(t.r0, 0, t.nr, lhs.cols), cl,
                 rhs.block(0, t.c0, rhs.rows, t.nc), cr, false);
  });
}
}  // namespace

void block_diagonal_product_into(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool adjoint) {
  struct Task {
    std::uint64_t block, row, c0, nc;
  };
  std::vector<Task> tasks;
  std::uint64_t row = 0, work = 0;
  for (std::uint64_t b = 0; b < blocks.size(); ++b) {
    const std::uint64_t n = blocks[b].rows;
    if (blocks[b].cols != n || row + n > dst.rows) defect("block-diagonal product shapes do not conform");
    for (std::uint64_t c0 = 0; c0 < m.cols; c0 += kBlockProductColumns)
      tasks.push_back({b, row, c0, std::min(kBlockProductColumns, m.cols - c0)});
    work = sat_add(work, sat_mul(sat_mul(n, n), m.cols));
    row += n;
  }
  if (row != dst.rows || m.rows != row || dst.cols != m.cols) defect("block-diagonal product shapes do not conform");
  const std::uint64_t parts = work < kProductWork || m.cols == 1 ? 1 : std::min(work / kProductWork, threads::current_num_threads());
  run_tiles(Tiling(1, tasks.size(), true, 1), parts, [&](Tile t) {
    const Task& k = tasks[t.c0];
    const ComplexMatrix& b = blocks[k.block];
    const MatrixView op = adjoint ? transposed(view(b)) : view(b);
    kernel::gemm(dst.block(k.row, k.c0, b.rows, k.nc), op, adjoint, m.block(k.row, k.c0, b.rows, k.nc), false, false);
  });
}

std::uint64_t product_parts(std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  const std::uint64_t work = sat_mul(sat_mul(m, n), k);
  if (work < kProductWork || m == 1 || n == 1) return 1;
  return std::min(work / kProductWork, threads::current_num_threads());
}

MatrixView view(const ComplexMatrix& m) {
  check_storage(m);
  return {m.data.data(), m.rows, m.cols, 1, static_cast<std::int64_t>(m.rows)};
}

MutMatrixView view_mut(ComplexMatrix& m) {
  check_storage(m);
  return {m.data.data(), m.rows, m.cols, 1, static_cast<std::int64_t>(m.rows)};
}

MatrixView transposed(MatrixView v) { return {v.data, v.cols, v.rows, v.col_stride, v.row_stride}; }

MatrixView view_run(std::span<const Complex> run, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n) || n != run.size()) defect("run length does not match the matrix shape");
  return {run.data(), rows, cols, 1, static_cast<std::int64_t>(rows)};
}

ComplexMatrix zero_matrix(std::uint64_t rows, std::uint64_t cols) {
  auto r = numerics::alloc_complex(rows, cols);
  if (!r.ok()) throw std::bad_alloc();
  return std::move(r).value();
}

void matmul_into(MutMatrixView dst, MatrixView lhs, MatrixView rhs) { product(dst, lhs, false, rhs, false); }
void matmul_into_b(MutMatrixView dst, MatrixView lhs, MatrixView rhs) { product(dst, lhs, true, rhs, false); }
void matmul_into_c(MutMatrixView dst, MatrixView lhs, MatrixView rhs) { product(dst, lhs, false, rhs, true); }

ComplexMatrix matmul(MatrixView lhs, MatrixView rhs) {
  ComplexMatrix d = zero_matrix(lhs.rows, rhs.cols);
  matmul_into(view_mut(d), lhs, rhs);
  return d;
}
ComplexMatrix matmul_b(MatrixView lhs, MatrixView rhs) {
  ComplexMatrix d = zero_matrix(lhs.rows, rhs.cols);
  matmul_into_b(view_mut(d), lhs, rhs);
  return d;
}
ComplexMatrix matmul_c(MatrixView lhs, MatrixView rhs) {
  ComplexMatrix d = zero_matrix(lhs.rows, rhs.cols);
  matmul_into_c(view_mut(d), lhs, rhs);
  return d;
}

ComplexMatrix matmul_adjoint(const ComplexMatrix& a, const ComplexMatrix& b) {
  return matmul_c(view(a), transposed(view(b)));
}

void matmul_adjoint_into(ComplexMatrix& dst, const ComplexMatrix& b, const ComplexMatrix& c) {
  matmul_into_c(view_mut(dst), view(b), transposed(view(c)));
}

Result<std::vector<Complex>> solve_product(const ComplexMatrix& shape, const ComplexMatrix& q, const bool& adjoint,
                                           std::span<const Complex> x) {
  const MatrixView xv = view_run(x, shape.rows, shape.cols);
  ComplexMatrix p = adjoint ? matmul_b(transposed(view(q)), xv) : matmul(view(q), xv);
  return std::vector<Complex>(p.data.begin(), p.data.end());
}

}  // namespace nuvrel::linalg
