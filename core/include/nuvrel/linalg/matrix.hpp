// Dense complex matrices: borrowed strided views and the products on them.
//
// ComplexMatrix (numerics/alloc.hpp) is the owned, column-major matrix every
// module exchanges. A view borrows entries with arbitrary strides; transposes
// and adjoints are views (plus a conjugation flag of the product), never
// copies.
//
// Products overwrite their destination. They run on the calling thread when
// m n k < 65536 or the result is a single row or column; otherwise on at
// most min(m n k / 65536, threads) threads of the module pool. The result is
// the same for every thread count: the destination is cut into tiles that
// depend on the shapes alone, and each tile is one kernel call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::linalg {

using numerics::ComplexMatrix;

template <class T>
struct BasicView {
  T* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::int64_t row_stride = 1;  // elements between (i, j) and (i + 1, j)
  std::int64_t col_stride = 0;  // elements between (i, j) and (i, j + 1)

  T& operator()(std::uint64_t i, std::uint64_t j) const {
    return data[static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride];
  }
  // Rows [r0, r0 + nr) and columns [c0, c0 + nc).
  BasicView block(std::uint64_t r0, std::uint64_t c0, std::uint64_t nr, std::uint64_t nc) const {
    return {nr == 0 || nc == 0 ? data : &(*this)(r0, c0), nr, nc, row_stride, col_stride};
  }
  operator BasicView<const T>() const { return {data, rows, cols, row_stride, col_stride}; }  // NOLINT
};

using MatrixView = BasicView<const Complex>;
using MutMatrixView = BasicView<Complex>;

// A stop for programming errors (shapes a caller guarantees): the barrier
// turns it into the panic exception.
[[noreturn]] void defect(const char* what);

MatrixView view(const ComplexMatrix& m);
MutMatrixView view_mut(ComplexMatrix& m);
// The n x m transpose of an m x n view; no entries move.
MatrixView transposed(MatrixView v);
// A run of exactly rows x cols values as a column-major matrix.
MatrixView view_run(std::span<const Complex> run, std::uint64_t rows, std::uint64_t cols);

// A zero-filled rows x cols matrix; the products have no error result, so a
// refused allocation throws numerics::AllocationFailure.
ComplexMatrix zero_matrix(std::uint64_t rows, std::uint64_t cols);

ComplexMatrix matmul(MatrixView lhs, MatrixView rhs);    // lhs rhs
ComplexMatrix matmul_b(MatrixView lhs, MatrixView rhs);  // conj(lhs) rhs
ComplexMatrix matmul_c(MatrixView lhs, MatrixView rhs);  // lhs conj(rhs)
void matmul_into(MutMatrixView dst, MatrixView lhs, MatrixView rhs);
void matmul_into_b(MutMatrixView dst, MatrixView lhs, MatrixView rhs);
void matmul_into_c(MutMatrixView dst, MatrixView lhs, MatrixView rhs);
// a b^H
ComplexMatrix matmul_adjoint(const ComplexMatrix& a, const ComplexMatrix& b);
// dst := b c^H in dst's own buffer.
void matmul_adjoint_into(ComplexMatrix& dst, const ComplexMatrix& b, const ComplexMatrix& c);
// q X or q^H X for X = x viewed as rows(shape) x cols(shape), flattened.
Result<std::vector<Complex>> solve_product(const ComplexMatrix& shape, const ComplexMatrix& q, const bool& adjoint,
                                           std::span<const Complex> x);

// dst := diag(T_0, T_1, ...) m, or diag(T_0^H, T_1^H, ...) m with adjoint,
// for square blocks T_b down the diagonal: all blocks' products in one
// region on the pool, each block cut into tiles of columns fixed by the
// shapes. A block with at most one nonzero entry in 16 is applied by its
// nonzero entries alone (each sum in ascending order), any other by the
// dense kernel. With negate, dst := -(that product), each entry negated as
// it is made. Blocks, dst and m must conform (a programming error
// otherwise).
void block_diagonal_product_into(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool adjoint,
                                 bool negate = false);
// Whether block_diagonal_product_into takes the square block b by its
// nonzero entries alone.
bool is_sparse_block(const ComplexMatrix& b);
// The same product of blocks that are all sparse (is_sparse_block), not
// the adjoint, calling column_done(j) as soon as column j of dst is made.
// The columns are made in runs of kSparseProductRun (j / kSparseProductRun
// names the run), each on one thread in ascending order; runs may run on
// the pool side by side.
inline constexpr std::uint64_t kSparseProductRun = 64;
void block_diagonal_product_into(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool negate,
                                 threads::FunctionRef<void(std::uint64_t)> column_done);

// The entries of m row by row (row-major), in tiles that move a cache line
// at a time on both sides; bands of rows on the pool for a large m.
Result<numerics::Buffer<Complex>> row_major(const ComplexMatrix& m);

// The threads a product of this shape may use (1: the calling thread).
std::uint64_t product_parts(std::uint64_t m, std::uint64_t n, std::uint64_t k);

}  // namespace nuvrel::linalg
