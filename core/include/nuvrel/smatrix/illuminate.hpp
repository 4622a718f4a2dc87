// Fields of two stacked S-matrices, `lower` below `upper`, illuminated from
// below by the columns of `up` and from above by those of `down`: the fields
// leaving the pair (out_up above upper, out_down below lower) and the
// up- and down-going fields between the two (inner_up, inner_down), with
// forward and reverse derivatives that re-solve through the recorded solver
// and a saved state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/smatrix/planar.hpp"
#include "nuvrel/smatrix/solve.hpp"

namespace nuvrel::smatrix {

inline constexpr const char* kIlluminationInputs =
    "require matching finite S matrices and mode-by-illumination inputs";

// The four blocks of one S-matrix, in block order s00, s01, s10, s11.
struct SMatrixView {
  std::array<linalg::MatrixView, 4> s;
};

struct IlluminationFields {
  ComplexMatrix out_up, out_down, inner_down;
  SolverState solve;  // inner_up is its solution
};

struct IlluminationRecord {
  std::array<FlaggedMatrix, 4> lower, upper;
  ComplexMatrix up, down;
  SolverState solve;
  ComplexMatrix inner_down;

  std::uint64_t order() const noexcept { return solve.solution.rows; }
  std::uint64_t columns() const noexcept { return solve.solution.cols; }
};

// Fields in the order out_up, out_down, inner_up, inner_down.
using IlluminationValues = std::array<ComplexMatrix, 4>;

Result<IlluminationFields> illuminate_value(const SMatrixView& lower, const SMatrixView& upper,
                                            linalg::MatrixView up, linalg::MatrixView down);
// Copies the blocks (in their memory order) and keeps up and down.
Result<std::pair<IlluminationValues, IlluminationRecord>> illuminate(const SMatrixView& lower,
                                                                     const SMatrixView& upper, ComplexMatrix up,
                                                                     ComplexMatrix down);

namespace solve {

Result<IlluminationValues> illuminate_pushforward(const IlluminationRecord& r, const SMatrix& d_lower,
                                                  const SMatrix& d_upper, const ComplexMatrix& d_up,
                                                  const ComplexMatrix& d_down);
struct IlluminationCotangents {
  SMatrix lower, upper;
  ComplexMatrix up, down;
};
Result<IlluminationCotangents> illuminate_pullback(const IlluminationRecord& r, const IlluminationValues& g);

Result<std::uint64_t> illuminate_state_spec(std::uint64_t n, std::uint64_t columns);
Result<Bytes> write_illuminate_state(const IlluminationRecord& r);
Result<IlluminationRecord> read_illuminate_state(std::span<const std::uint8_t> bytes);

}  // namespace solve
}  // namespace nuvrel::smatrix
