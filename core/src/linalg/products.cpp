/*
 * Forms complex matrix products, dense or with a block-diagonal left factor, over strided views
 * that borrow their storage. A dense product goes from the matmul functions to product, which cuts
 * dst into tiles and gives each tile one kernel call. A block-diagonal product first classifies
 * its blocks by their share of nonzero entries, then puts dense tiles and sparse column runs into
 * one task list. Tiles and tasks write separate parts of dst, so they need no lock. Shape mistakes
 * throw through defect; a failed allocation throws in zero_matrix but comes back as a Result from
 * row_major.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "tiles.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::linalg {

void defect(const char* what) { throw std::logic_error(what); }

namespace {
// The overflow test matters because a wrapped product could match by chance: 2^32 x 2^32 wraps to
// 0, the size of an empty buffer.
void check_storage(const ComplexMatrix& m) {
  std::uint64_t n;
  if (__builtin_mul_overflow(m.rows, m.cols, &n) || n != m.data.size()) defect("matrix buffer does not match its shape");
}

// Work estimates stick at UINT64_MAX instead of wrapping, since a wrapped value would make a huge
// product look small and keep it in one part.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Work, counted in scalar products, that justifies one part: anything below it runs as a single
// part.
constexpr std::uint64_t kProductWork = 65536;
constexpr std::uint64_t kBlockProductColumns = 256;  // columns per kernel call of a block-diagonal product

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The flags cl and cr conjugate an operand without transposing it; callers wanting an adjoint pass
// a transposed view as well.
void product(MutMatrixView dst, MatrixView lhs, bool cl, MatrixView rhs, bool cr) {
  if (dst.rows != lhs.rows || dst.cols != rhs.cols || lhs.cols != rhs.rows) defect("product shapes do not conform");
  const std::uint64_t parts = product_parts(dst.rows, dst.cols, lhs.cols);
  run_tiles(dst.rows, dst.cols, parts, [&](Tile t) {
    // A tile needs its own rows of lhs and its own columns of rhs, but the whole inner dimension
    // of both, so no partial sums are shared between tiles.
    kernel::gemm(dst.block(t.r0, t.c0, t.nr, t.nc), lhs.block(t.r0, 0, t.nr, lhs.cols), cl,
                 rhs.block(0, t.c0, rhs.rows, t.nc), cr, false);
  });
}

// The nonzero entries of a square block (of its adjoint with the flag), row
// by row, when at most one in kSparseShare entries is nonzero: sphere
// T-matrices couple each mode with one other, and a product by their few
// entries takes a fraction of the dense kernel's time.
struct SparseRows {
  // Row r owns the entries from start[r] up to, not including, start[r + 1].
  std::vector<std::uint32_t> start;  // rows + 1 offsets into col and value
  std::vector<std::uint32_t> col;
  std::vector<Complex> value;
};

constexpr std::uint64_t kSparseShare = 16;

// A NaN compares unequal to zero and is kept, while -0.0 counts as zero and is dropped.
bool nonzero(Complex z) { return z.re != 0.0 || z.im != 0.0; }

std::uint64_t nonzeros(const ComplexMatrix& b) {
  std::uint64_t count = 0;
  for (const Complex& z : b.data) count += nonzero(z) ? 1 : 0;
  return count;
}

// Testing n first keeps n * n within 64 bits and lets column numbers fit 32 bits. A block of full
// 2 x 2 pairs holds 2n entries, so it qualifies from n = 32 on: 64 * 16 = 1024 = 32 * 32.
bool sparse_share(std::uint64_t n, std::uint64_t count) { return n <= UINT32_MAX && count * kSparseShare <= n * n; }

// Needs a square block, as b.rows alone serves as the order; block_product checks that before
// calling. An empty result sends the block to the dense kernel.
std::optional<SparseRows> sparse_rows(const ComplexMatrix& b, bool adjoint) {
  const std::uint64_t n = b.rows, count = nonzeros(b);
  if (!sparse_share(n, count)) return std::nullopt;
  SparseRows s;
  s.start.reserve(n + 1);
  s.col.reserve(count);
  s.value.reserve(count);
  s.start.push_back(0);
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t k = 0; k < n; ++k) {
      // Row r of the adjoint is column r of b, conjugated. Settling the flag here leaves the
      // multiplication loops with nothing to conjugate.
      const Complex z = adjoint ? conj(b(k, r)) : b(r, k);
      if (!nonzero(z)) continue;
      s.col.push_back(static_cast<std::uint32_t>(k));
      s.value.push_back(z);
    }
    // A row without entries gets two equal offsets and later sums to zero.
    s.start.push_back(static_cast<std::uint32_t>(s.col.size()));
  }
  return s;
}

// The sparse blocks' rows of dst := S m over columns [c0, c0 + nc), a column
// at a time down all those blocks: each column of m and of dst is read and
// written in storage order.
struct SparseBlock {
  // First row of the block, in dst and in m alike, since the blocks lie on the diagonal.
  std::uint64_t row;
  SparseRows rows;
  bool pairs = false;  // rows 2q, 2q + 1 both hold exactly columns 2q, 2q + 1 (sphere T-matrices)
};

// The test must be exact because pair_rows never looks at the column numbers. A pair containing a
// zero entry lost it in sparse_rows, so its block fails here and takes the general loop.
bool in_pairs(const SparseRows& s) {
  const std::uint64_t n = s.start.size() - 1;
  if (n % 2 != 0 || s.col.size() != 2 * n) return false;
  // Row 5, for example, must start at offset 10 and hold columns 4 and 5.
  for (std::uint64_t r = 0; r < n; ++r)
    if (s.start[r] != 2 * r || s.col[2 * r] != (r & ~std::uint64_t{1}) || s.col[2 * r + 1] != (r | 1)) return false;
  return true;
}

using Quad = double __attribute__((vector_size(32)));

// v x for two pairs of parts in one vector each, as Complex's product
// forms each: the real part a.re b.re - a.im b.im, the imaginary part
// a.re b.im + a.im b.re, each operation rounded once. (A macro: functions
// taking vectors change the calling convention between the builds.)
#define NUVREL_PAIR_PRODUCT(a, b)                                                              \
  (__builtin_shufflevector((a), (a), 0, 0, 2, 2) * (b) +                                       \
   (__builtin_shufflevector((a), (a), 1, 1, 3, 3) * __builtin_shufflevector((b), (b), 1, 0, 3, 2)) * \
       Quad{-1.0, 1.0, -1.0, 1.0})

// The rows of a block of 2 x 2 pairs, two at a time: per row the general
// loop's sum, started at zero and taken in ascending columns.
__attribute__((target_clones("avx2", "default"))) void pair_rows(Complex* y, const Complex* x, const Complex* v,
                                                                 std::uint64_t rows, bool negate) {
  for (std::uint64_t r = 0; r < rows; r += 2) {
    Quad xs, va, vb;
    // Copying through memcpy avoids asking for the 32-byte alignment that a direct Quad access
    // would assume of Complex arrays.
    std::memcpy(&xs, x + r, sizeof xs);         // x_r, x_r+1
    std::memcpy(&va, v + 2 * r, sizeof va);     // row r: columns r, r + 1
    std::memcpy(&vb, v + 2 * r + 2, sizeof vb);  // row r + 1
    // x0 holds x_r twice and x1 holds x_r+1 twice; v0 and v1 gather columns r and r + 1 of both
    // rows. The low half of each product thus belongs to row r and the high half to row r + 1.
    const Quad x0 = __builtin_shufflevector(xs, xs, 0, 1, 0, 1), x1 = __builtin_shufflevector(xs, xs, 2, 3, 2, 3);
    const Quad v0 = __builtin_shufflevector(va, vb, 0, 1, 4, 5), v1 = __builtin_shufflevector(va, vb, 2, 3, 6, 7);
    const Quad first = NUVREL_PAIR_PRODUCT(v0, x0), second = NUVREL_PAIR_PRODUCT(v1, x1);
    // Adding to zero first turns a -0.0 product into +0.0, just as the general loop's zero start
    // does, so both paths agree on signed zeros.
    Quad sum = (Quad{} + first) + second;
    if (negate) sum = -sum;
    std::memcpy(static_cast<void*>(y + r), &sum, sizeof sum);
  }
}

// dst must not overlap m: the general loop stores y[r] while later rows may still read any entry
// of x.
void sparse_columns(MutMatrixView dst, std::span<const SparseBlock> blocks, MatrixView m, std::uint64_t c0,
                    std::uint64_t nc, bool negate, const threads::FunctionRef<void(std::uint64_t)>* done) {
  // The loops below step through x and y by plain pointer, which reaches the next row only when
  // the row stride is 1.
  if (dst.row_stride != 1 || m.row_stride != 1) defect("block-diagonal product operands must be column-major");
  for (std::uint64_t c = c0; c < c0 + nc; ++c) {
    for (const SparseBlock& b : blocks) {
      const Complex* x = &m(b.row, c);
      Complex* y = &dst(b.row, c);
      if (b.pairs) {
        pair_rows(y, x, b.rows.value.data(), b.rows.start.size() - 1, negate);
        continue;
      }
      const std::uint32_t* start = b.rows.start.data();
      const std::uint32_t* col = b.rows.col.data();
      const Complex* value = b.rows.value.data();
      const std::uint64_t n = b.rows.start.size() - 1;
      for (std::uint64_t r = 0; r < n; ++r) {
        Complex sum{0.0, 0.0};
        for (std::uint32_t e = start[r]; e < start[r + 1]; ++e) sum += value[e] * x[col[e]];
        y[r] = negate ? -sum : sum;
      }
    }
    // Column c is finished in the sparse blocks' rows only; it is the whole column just when no
    // block is dense. Runs may execute in parallel, so the hook cannot count on ascending columns.
    if (done != nullptr) (*done)(c);
  }
}

// Computes dst := S m, or its negative, with S the diagonal of blocks or of their adjoints. Shapes
// are checked in full before a task starts, so a mismatch leaves dst unwritten.
void block_product(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool adjoint, bool negate,
                   const threads::FunctionRef<void(std::uint64_t)>* done) {
  // Tasks: the dense blocks' tiles, one kernel call each, then the sparse
  // blocks' column runs.
  struct Task {
    // For a dense tile, block is the index into blocks and row its first row. A sparse run has
    // block = UINT64_MAX and covers all sparse blocks, so its row is unused.
    std::uint64_t block, row, c0, nc;
  };
  std::vector<Task> tasks;
  std::vector<SparseBlock> sparse;
  std::uint64_t row = 0, work = 0;
  for (std::uint64_t b = 0; b < blocks.size(); ++b) {
    const std::uint64_t n = blocks[b].rows;
    if (blocks[b].cols != n || row + n > dst.rows) defect("block-diagonal product shapes do not conform");
    if (std::optional<SparseRows> s = sparse_rows(blocks[b], adjoint)) {
      const bool pairs = in_pairs(*s);
      sparse.push_back({row, std::move(*s), pairs});
    } else {
      // With 600 columns a dense block gives three tasks, of 256, 256 and 88 columns.
      for (std::uint64_t c0 = 0; c0 < m.cols; c0 += kBlockProductColumns)
        tasks.push_back({b, row, c0, std::min(kBlockProductColumns, m.cols - c0)});
      work = sat_add(work, sat_mul(sat_mul(n, n), m.cols));
    }
    row += n;
  }
  if (row != dst.rows || m.rows != row || dst.cols != m.cols) defect("block-diagonal product shapes do not conform");
  // The sparse blocks share one set of runs instead of getting tasks each, so that a column is
  // walked down once through all of them.
  if (!sparse.empty())
    for (std::uint64_t c0 = 0; c0 < m.cols; c0 += kSparseProductRun) {
      tasks.push_back({UINT64_MAX, 0, c0, std::min(kSparseProductRun, m.cols - c0)});
      work = sat_add(work, sat_mul(row, kSparseProductRun));
    }
  // A single column stays in one part whatever the work; otherwise the thread count caps the
  // parts.
  const std::uint64_t parts = work < kProductWork || m.cols == 1 ? 1 : std::min(work / kProductWork, threads::current_num_threads());
  // The tasks form a grid of one row, which makes t.c0 the index of the task.
  run_tiles(Tiling(1, tasks.size(), true, 1), parts, [&](Tile t) {
    const Task& k = tasks[t.c0];
    if (k.block == UINT64_MAX) return sparse_columns(dst, sparse, m, k.c0, k.nc, negate, done);
    const ComplexMatrix& b = blocks[k.block];
    const MatrixView op = adjoint ? transposed(view(b)) : view(b);
    const MutMatrixView out = dst.block(k.row, k.c0, b.rows, k.nc);
    kernel::gemm(out, op, adjoint, m.block(k.row, k.c0, b.rows, k.nc), false, false);
    // The kernel call takes no sign, so the finished tile is flipped in place.
    if (negate)
      for (std::uint64_t c = 0; c < out.cols; ++c)
        for (std::uint64_t r = 0; r < out.rows; ++r) out(r, c) = -out(r, c);
  });
}
}  // namespace

// Looks at b.rows alone, so the answer has meaning only for a square block.
bool is_sparse_block(const ComplexMatrix& b) { return sparse_share(b.rows, nonzeros(b)); }

void block_diagonal_product_into(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool adjoint,
                                 bool negate) {
  block_product(dst, blocks, m, adjoint, negate, nullptr);
}

// Every block has to be sparse because a dense block's rows are filled by other tasks, and
// column_done would then report columns that are still incomplete. Squareness is tested first, as
// is_sparse_block relies on it.
void block_diagonal_product_into(MutMatrixView dst, std::span<const ComplexMatrix> blocks, MatrixView m, bool negate,
                                 threads::FunctionRef<void(std::uint64_t)> column_done) {
  for (const ComplexMatrix& b : blocks)
    if (b.rows != b.cols || !is_sparse_block(b)) defect("block-diagonal product with column hooks needs sparse blocks");
  block_product(dst, blocks, m, false, negate, &column_done);
}

// Copies column-major storage into rows, in 64 x 64 tiles. The buffer starts uninitialised, and
// the tiles together write each entry once.
Result<numerics::Buffer<Complex>> row_major(const ComplexMatrix& m) {
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_buffer_uninit<Complex>(m.rows * m.cols));
  // By whole rows a large matrix missed the cache on every entry read.
  constexpr std::uint64_t kTile = 64, kParallelEntries = 1 << 16;
  // Rounded up so a short last band counts: 100 rows give 2 bands, the second holding rows 64 to
  // 99. Bands own separate output rows and can be filled in parallel.
  const std::uint64_t bands = (m.rows + kTile - 1) / kTile;
  threads::for_each_range(bands, 1, m.rows * m.cols >= kParallelEntries ? 2 : UINT64_MAX,
                          [&](std::uint64_t b0, std::uint64_t b1) {
                            for (std::uint64_t i0 = b0 * kTile; i0 < std::min(m.rows, b1 * kTile); i0 += kTile)
                              for (std::uint64_t j0 = 0; j0 < m.cols; j0 += kTile) {
                                const std::uint64_t i1 = std::min(m.rows, i0 + kTile), j1 = std::min(m.cols, j0 + kTile);
                                for (std::uint64_t i = i0; i < i1; ++i)
                                  for (std::uint64_t j = j0; j < j1; ++j) out[i * m.cols + j] = m(i, j);
                              }
                          });
  return out;
}

// For 100 x 100 x 100 the work is 1000000, which allows 15 parts if there are as many threads; 32
// x 32 x 32 stays at 1. A result with a single row or column is not split.
std::uint64_t product_parts(std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  const std::uint64_t work = sat_mul(sat_mul(m, n), k);
  if (work < kProductWork || m == 1 || n == 1) return 1;
  return std::min(work / kProductWork, threads::current_num_threads());
}

// The view borrows m's buffer in column-major order, so it must not outlive m or a reallocation of
// its data.
MatrixView view(const ComplexMatrix& m) {
  check_storage(m);
  return {m.data.data(), m.rows, m.cols, 1, static_cast<std::int64_t>(m.rows)};
}

MutMatrixView view_mut(ComplexMatrix& m) {
  check_storage(m);
  return {m.data.data(), m.rows, m.cols, 1, static_cast<std::int64_t>(m.rows)};
}

// Swaps shape and strides over the same data, without copying or conjugating.
MatrixView transposed(MatrixView v) { return {v.data, v.cols, v.rows, v.col_stride, v.row_stride}; }

// Reads a flat run as column-major, under the same overflow rule as check_storage.
MatrixView view_run(std::span<const Complex> run, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n) || n != run.size()) defect("run length does not match the matrix shape");
  return {run.data(), rows, cols, 1, static_cast<std::int64_t>(rows)};
}

ComplexMatrix zero_matrix(std::uint64_t rows, std::uint64_t cols) {
  auto r = numerics::alloc_complex(rows, cols);
  if (!r.ok()) numerics::throw_allocation(r.error());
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

// Forms a times the adjoint of b: the view transposes and matmul_c conjugates. Both need the same
// number of columns.
ComplexMatrix matmul_adjoint(const ComplexMatrix& a, const ComplexMatrix& b) {
  return matmul_c(view(a), transposed(view(b)));
}

void matmul_adjoint_into(ComplexMatrix& dst, const ComplexMatrix& b, const ComplexMatrix& c) {
  matmul_into_c(view_mut(dst), view(b), transposed(view(c)));
}

// Applies q, or its adjoint, to x; shape lends only its dimensions for reading x as a matrix. The
// result is returned flat, column by column.
Result<std::vector<Complex>> solve_product(const ComplexMatrix& shape, const ComplexMatrix& q, const bool& adjoint,
                                           std::span<const Complex> x) {
  const MatrixView xv = view_run(x, shape.rows, shape.cols);
  ComplexMatrix p = adjoint ? matmul_b(transposed(view(q)), xv) : matmul(view(q), xv);
  return std::vector<Complex>(p.data.begin(), p.data.end());
}

}  // namespace nuvrel::linalg
