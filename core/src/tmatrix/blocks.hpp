// The 2 x 2 helicity blocks of single-particle T-matrices on the diagonal:
// pair j holds rows and columns 2j (pol 1) and 2j + 1 (pol 0), and a block
// is column-major [T00, T10, T01, T11].
#pragma once

#include <array>
#include <cstdint>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::tmatrix::detail {

using Block = std::array<Complex, 4>;

// Into a view of any strides: the core's column-major matrix, or the
// row-major buffer of a result array.
inline void place(const linalg::MutMatrixView& t, std::uint64_t j, const Block& b) {
  t(2 * j, 2 * j) = b[3];
  t(2 * j + 1, 2 * j) = b[2];
  t(2 * j, 2 * j + 1) = b[1];
  t(2 * j + 1, 2 * j + 1) = b[0];
}

inline Block gather(const numerics::ComplexMatrix& c, std::uint64_t j) {
  return {c(2 * j + 1, 2 * j + 1), c(2 * j, 2 * j + 1), c(2 * j + 1, 2 * j), c(2 * j, 2 * j)};
}

}  // namespace nuvrel::tmatrix::detail
