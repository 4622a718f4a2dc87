// Balancing of a square matrix by a similarity of powers of two, for the
// factor of a graded operator (lu_factor_balanced).
#pragma once

#include <vector>

#include "nuvrel/linalg/matrix.hpp"

namespace nuvrel::linalg {

// a := D^-1 a D with D = diag(2^e), returning e: index by index, the power
// of two that brings its column sum c and row sum r of |re| + |im| (the
// diagonal entry in both) within a factor two of each other is taken where
// it lowers c + r by 5 % or more, in sweeps until none does (at most
// kBalanceSweeps). Powers of two keep every entry's bits (bar underflow); e
// is centred on zero and stays within kBalanceReach of it.
inline constexpr int kBalanceSweeps = 64;
inline constexpr int kBalanceReach = 128;
std::vector<int> balance(ComplexMatrix& a);

}  // namespace nuvrel::linalg
