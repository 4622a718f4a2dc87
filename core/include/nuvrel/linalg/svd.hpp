// Singular values of a dense complex m x n matrix with their derivatives:
// dσ_i = Re u_i^H dA v_i and Ā = Σ σ̄_i u_i v_i^H, refused at zero and at
// repeated values (within 2^-46 σ_0) unless the cotangent makes the result
// well defined.
#pragma once

#include <vector>

#include "nuvrel/linalg/matrix.hpp"

namespace nuvrel::linalg {

struct SvdvalsState {
  std::vector<double> singular_values;  // p = min(m, n), nonincreasing
  ComplexMatrix left;                   // U, m x p
  ComplexMatrix right;                  // V, n x p
};

Result<SvdvalsState> svdvals(const ComplexMatrix& op);
Result<std::vector<double>> svdvals_pushforward(const SvdvalsState& state, const ComplexMatrix& da);
Result<ComplexMatrix> svdvals_pullback(const SvdvalsState& state, const std::vector<double>& sbar);

}  // namespace nuvrel::linalg
