// Solves of the internal-field system (I - A B) X = R of two stacked
// S-matrices (A = s01 of the lower, B = s10 of the upper one), and the
// flagged blocks the illumination and power contexts keep.
//
// gmres_value tries GMRES for large blocks with few columns (n >= 512,
// m <= 8) when an upward-rounded bound shows A B contracting: matrix-free
// (X - A (B X), never forming A B) when |A| (|B| 1) < 1 row by row, else on
// the assembled I - A B when its exact row sums of |A B| stay below 1. At
// most 16 Arnoldi steps; the tolerance is 8 eps times the smallest nonzero
// column norm of R, the residual the Frobenius norm of all columns. Every
// other case, and every iteration that does not converge, is the dense LU
// solve; the recorded kind says which route succeeded so that the
// derivative solves can reuse it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

// A block with the order its buffer holds it in: flag 0 column-major (the
// buffer is the block), flag 1 row by row (the buffer is the column-major
// transpose of the block).
template <class L>
struct FlaggedState {
  typename L::Matrix matrix;
  std::uint8_t flag = 0;

  // The block itself, whatever the flag.
  linalg::MatrixView view() const;
};
using FlaggedMatrix = FlaggedState<nuvrel::saved::Data>;

// A copy in the view's own memory order: a view with unit column stride and
// another row stride is copied row by row (flag 1), every other one column
// by column (flag 0).
FlaggedMatrix flagged_copy(linalg::MatrixView v);

namespace saved {
// The flag byte, then the buffer's elements in buffer order.
void write_flagged_matrix(nuvrel::saved::Writer& w, const FlaggedMatrix& m);
// One flagged n x n block at the cursor.
Result<FlaggedMatrix> read_flagged_matrix(nuvrel::saved::SavedCursor& c, std::uint64_t n);
}  // namespace saved

namespace solve {

inline constexpr std::uint64_t kSmallestIterated = 512;  // n below: dense
inline constexpr std::uint64_t kMostColumns = 8;         // m above: dense
inline constexpr std::uint64_t kIterationCap = 16;       // Arnoldi steps over all cycles
inline constexpr double kToleranceFactor = 1.7763568394002505e-15;  // 8 eps

// The next double above x (+0 and -0 give the smallest subnormal).
double round_up(double x);
// An upward-rounded bound of |M| v, each |M_ij| bounded by |Re| + |Im|, the
// terms of each entry summed in increasing column order.
std::vector<double> abs_product_bound(linalg::MatrixView m, std::span<const double> v);
// X - A (B X), or X - B^H (A^H X) with `adjoint`.
ComplexMatrix apply_operator(linalg::MatrixView a, linalg::MatrixView b, linalg::MatrixView x, bool adjoint);

// A and B n x n and finite (the caller's guarantee); R n x m, consumed.
Result<SolverState> gmres_value(linalg::MatrixView a, linalg::MatrixView b, ComplexMatrix r);
// Z with (I - A B) Z = F, or (I - A B)^H Z = F, reusing the record (A and B
// are read only for the iterative kind). The record is never changed: a
// fallback's factor is dropped after the solve.
Result<ComplexMatrix> gmres_tangent(const SolverState& state, linalg::MatrixView a, linalg::MatrixView b,
                                    ComplexMatrix f, bool adjoint);

}  // namespace solve
}  // namespace nuvrel::smatrix
