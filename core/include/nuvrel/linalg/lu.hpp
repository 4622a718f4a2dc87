// The stored LU factor of a square complex matrix: equilibrated, partially
// pivoted, factored once and solved with many times (A X = B and A^H X = B).
//
// With R = diag(row_scale), C = diag(col_scale) and P the row permutation,
// P (R A C) = L U; L is unit lower triangular (diagonal not stored), U upper
// triangular. A matrix is singular only for an exact zero (a zero row or
// column, an exactly zero pivot) or, here also, a factor that is not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::linalg {

inline constexpr const char* kRequireSquareOperator = "require a finite nonempty square operator";

struct LuScaling {
  numerics::Buffer<double> row_scale;
  numerics::Buffer<double> col_scale;
};

struct LuFactor {
  ComplexMatrix lu;
  std::optional<LuScaling> scaling;  // none: both scalings are the identity
  numerics::Buffer<std::uint64_t> forward;  // row i of P (R A C) is row forward[i] of R A C
  numerics::Buffer<std::uint64_t> inverse;  // inverse[forward[i]] = i

  std::uint64_t order() const noexcept { return lu.rows; }
};

// A factor of order n >= 1 in a saved state (v.block), 16 n^2 + 24 n bytes:
// lu (column-major), the n forward indices, n row scales, n column scales
// (all 1.0 when unscaled); read back only with a nonzero diagonal, a
// permutation and positive finite scales.
struct LuBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count n) { return n * n * 16 + n * 24; }
  static void put(nuvrel::saved::Writer& w, const LuFactor& f, std::uint64_t n);
  static Status get(nuvrel::saved::SavedCursor& c, LuFactor& f, std::uint64_t n);
};

// Checks a square matrix (finite, nonempty) and scales it in place where its
// entries span more than a factor ten; fails with "singular linear system"
// for a zero row or column.
Result<std::optional<LuScaling>> equilibrate(ComplexMatrix& a);

// Consumes the matrix; it becomes the factor's `lu`.
Result<LuFactor> lu_factor(ComplexMatrix matrix);

// lu_factor, but a graded matrix A (an index whose row and column maxima
// lie more than a factor 16 apart) is factored as D^-1 A D, D = diag(2^e)
// balancing its row and column sums (balance.hpp), with D folded into the
// scales: still a factor of A, whose solves keep the digits of unknowns
// whose sizes span many orders (partial pivoting on A as it stands loses
// those of the small ones). Costs nothing more where A is not graded.
Result<LuFactor> lu_factor_balanced(ComplexMatrix matrix);

// The factor lu_factor gives for I - S m, S the block-diagonal matrix of
// `blocks` (all sparse: is_sparse_block; their orders sum to m's) and S m
// made by block_diagonal_product_into: the same bits, in one pass over m
// that tests it, forms a column and scans it for the scaling while it is
// in cache, instead of three. m_finite tells whether m is finite; when it
// is not, the error returned is of no meaning.
Result<LuFactor> lu_factor_unit_minus(std::span<const ComplexMatrix> blocks, const ComplexMatrix& m, bool& m_finite);

// b (n x k) := A^-1 b, or A^-H b with adjoint. Any k >= 0. On failure b is
// left in an unspecified state.
Status lu_solve_in_place(const LuFactor& factor, MutMatrixView b, bool adjoint);

// The columns of A^-1 D for the block-diagonal D of the square `blocks`
// (block j on rows and columns o_j .. o_j + n_j - 1, in list order), as a
// new n x n matrix: in the columns of block j only rows o_j .. n-1 are
// solved for, the rows above are left unspecified. Each band of
// consecutive blocks (96 columns or more) is one task on the pool: its
// columns are built, solved from their first nonzero row on (L) and from
// row o_j on (U), scaled, and tested while in cache; `finite` tells whether
// every entry solved is finite. The tasks depend on the blocks alone, and
// earlier bands (larger triangles) are claimed first.
Result<ComplexMatrix> lu_solve_block_diagonal(const LuFactor& factor, std::span<const ComplexMatrix> blocks,
                                              bool& finite);

// The threads a factorization of order n, and a solve of n x k, may use.
std::uint64_t lu_factor_parts(std::uint64_t n, std::uint64_t threads);
std::uint64_t lu_solve_parts(std::uint64_t n, std::uint64_t k, std::uint64_t threads);
// Right-hand sides per tile of a solve with k of them: about an eighth of
// k, a multiple of 16 in 32 .. 256. Each tile is one kernel call per
// triangle, so the tiles, not the threads, fix the result.
std::uint64_t lu_solve_columns(std::uint64_t k);

}  // namespace nuvrel::linalg
