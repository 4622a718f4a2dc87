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

// Saved as n, columns, the eight flagged blocks, up, down, inner_down, then
// the solve (n x columns).
template <class L>
struct IlluminationState {
  std::array<FlaggedState<L>, 4> lower, upper;
  typename L::Matrix up, down;
  SolverState solve;
  typename L::Matrix inner_down;

  std::uint64_t order() const noexcept { return solve.solution.rows; }
  std::uint64_t columns() const noexcept { return solve.solution.cols; }

  template <class V, class S>
  static void fields(V& v, S& s) {
    // n and columns are those of up.
    std::uint64_t n = s.up.rows, c = s.up.cols;
    v.value(n);
    v.value(c);
    for (auto& b : s.lower) {
      v.value(b.flag);
      v.matrix(b.matrix, n, n);
    }
    for (auto& b : s.upper) {
      v.value(b.flag);
      v.matrix(b.matrix, n, n);
    }
    v.matrix(s.up, n, c);
    v.matrix(s.down, n, c);
    v.matrix(s.inner_down, n, c);
    v.template block<solve::saved::SolverBlock>(s.solve, n, c);
  }
  static Status check(const IlluminationState& s);
};
using IlluminationRecord = IlluminationState<nuvrel::saved::Data>;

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

}  // namespace solve
}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::IlluminationRecord> : FieldCodec<smatrix::IlluminationState> {
  static Result<std::uint64_t> size(std::uint64_t n, std::uint64_t columns);
};
