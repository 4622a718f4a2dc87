/*
 * Solves a dense complex linear system by LU factorization and differentiates the solution in
 * forward and reverse mode. solve_owned returns the factor together with the solution, and the two
 * derivative functions reuse both, so neither factors the operator again. A result that leaves the
 * finite range comes back as an error.
 */
#include "nuvrel/linalg/solve.hpp"

namespace nuvrel::linalg {

Result<SolveState> solve_owned(ComplexMatrix op, ComplexMatrix rhs) {
  const std::uint64_t n = op.rows;
  if (n == 0 || op.cols != n || rhs.rows != n || rhs.cols == 0 || !all_finite(rhs))
    return Error::invalid(kSolveInputs);
  NUVREL_ASSIGN(LuFactor factor, lu_factor_balanced(std::move(op)));
  NUVREL_TRY(lu_solve_in_place(factor, view_mut(rhs), false));
  // Overflow in the solve counts as numerical singularity.
  if (!all_finite(rhs)) return Error::singular();
  return SolveState{std::move(factor), std::move(rhs)};
}

Result<ComplexMatrix> solve_pushforward(const SolveState& state, const ComplexMatrix& operator_tangent,
                                        ComplexMatrix rhs_tangent) {
  const std::uint64_t n = state.solution.rows, k = state.solution.cols;
  if (operator_tangent.rows != n || operator_tangent.cols != n || rhs_tangent.rows != n || rhs_tangent.cols != k ||
      !all_finite(operator_tangent) || !all_finite(rhs_tangent))
    return Error::invalid("invalid linear-solve tangent");
  // Differentiating A X = B gives A dX = dB - dA X, so the right-hand side is formed in place and
  // solved with the stored factor. With A = 2, X = 3, dA = 1 and dB = 5, dX is (5 - 3) / 2 = 1.
  const ComplexMatrix t = matmul(view(operator_tangent), view(state.solution));
  for (std::uint64_t i = 0; i < rhs_tangent.data.size(); ++i) rhs_tangent.data[i] -= t.data[i];
  NUVREL_TRY(lu_solve_in_place(state.factor, view_mut(rhs_tangent), false));
  if (!all_finite(rhs_tangent)) return Error::singular();
  return rhs_tangent;
}

Result<std::pair<ComplexMatrix, ComplexMatrix>> solve_pullback(const SolveState& state, ComplexMatrix cotangent) {
  const std::uint64_t n = state.solution.rows, k = state.solution.cols;
  if (cotangent.rows != n || cotangent.cols != k || !all_finite(cotangent))
    return Error::invalid("invalid linear-solve cotangent");
  NUVREL_TRY(lu_solve_in_place(state.factor, view_mut(cotangent), true));
  // An overflowing adjoint solve is as singular as an overflowing solve.
  if (!all_finite(cotangent)) return Error::singular();
  // The adjoint solve has already turned cotangent into the right-hand side's cotangent, which
  // this product needs; the operator's is minus that times the adjoint of the solution.
  ComplexMatrix a_bar = matmul_adjoint(cotangent, state.solution);
  for (Complex& z : a_bar.data) z = Complex{-z.re, -z.im};
  // The outer product of two finite factors beyond the double range.
  if (!all_finite(a_bar)) return Error::non_finite("non-finite linear-solve cotangent");
  return std::pair<ComplexMatrix, ComplexMatrix>(std::move(a_bar), std::move(cotangent));
}

}  // namespace nuvrel::linalg
