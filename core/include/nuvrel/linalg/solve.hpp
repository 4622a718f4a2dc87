// The recorded solution X of A X = B with its derivatives: the factor of A is
// kept, so neither derivative factors again.
//   dX = A^-1 (dB - dA X);   B̄ = A^-H X̄,  Ā = -B̄ X^H.
#pragma once

#include <utility>

#include "nuvrel/linalg/lu.hpp"

namespace nuvrel::linalg {

inline constexpr const char* kSolveInputs =
    "require a finite nonempty square operator and matching right-hand sides";

// Saved as n, k, the factor, X.
template <class L>
struct SolveRecord {
  LuFactor factor;
  typename L::Matrix solution;  // n x k, n >= 1, k >= 1

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.solution.rows);
    v.value(s.solution.cols);
    v.template block<LuBlock>(s.factor, s.solution.rows);
    v.matrix(s.solution, s.solution.rows, s.solution.cols);
  }
};
using SolveState = SolveRecord<nuvrel::saved::Data>;

// Consumes both; the right-hand side's buffer becomes the solution.
Result<SolveState> solve_owned(ComplexMatrix op, ComplexMatrix rhs);
// Consumes the right-hand-side tangent; returns the tangent of X in it.
Result<ComplexMatrix> solve_pushforward(const SolveState& state, const ComplexMatrix& operator_tangent,
                                        ComplexMatrix rhs_tangent);
// Consumes the cotangent of X; returns (Ā, B̄), B̄ in the cotangent's buffer.
Result<std::pair<ComplexMatrix, ComplexMatrix>> solve_pullback(const SolveState& state, ComplexMatrix cotangent);

// Whether every part of every entry is finite.
bool all_finite(const ComplexMatrix& m);
bool all_finite(MatrixView v);
using nuvrel::all_finite;  // runs of doubles and complex values

}  // namespace nuvrel::linalg

// 16 + 16 n^2 + 24 n + 16 n k bytes.
template <>
struct nuvrel::saved::Codec<nuvrel::linalg::SolveState> : FieldCodec<linalg::SolveRecord> {
  static Result<std::uint64_t> size(std::uint64_t n, std::uint64_t k);
  static Result<linalg::SolveState> restore(std::span<const std::uint8_t> bytes);
};
