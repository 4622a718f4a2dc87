// The recorded solution X of A X = B with its derivatives: the factor of A is
// kept, so neither derivative factors again.
//   dX = A^-1 (dB - dA X);   B̄ = A^-H X̄,  Ā = -B̄ X^H.
#pragma once

#include <utility>

#include "nuvrel/linalg/lu.hpp"

namespace nuvrel::linalg {

struct SolveState {
  LuFactor factor;
  ComplexMatrix solution;  // n x k, n >= 1, k >= 1
};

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
