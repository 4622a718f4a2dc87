// The dense kernels under the linear-algebra drivers. Every kernel but eig
// is sequential and re-entrant: the drivers (products, LU, solves) decide how
// work is split over the pool and call kernels from any thread. One
// implementation backs this interface in a build: the single-threaded
// OpenBLAS of the scipy-openblas64 package (kernels_openblas.cpp) where the
// build finds it, else Eigen 3.4 (kernels_eigen.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"

namespace nuvrel::linalg {
// Row interchanges t[0..count) (row i with row i + t[i], in order) applied
// to every column of a.
void apply_swaps(MutMatrixView a, const std::uint64_t* t, std::uint64_t count);
}  // namespace nuvrel::linalg

namespace nuvrel::linalg::kernel {

// "openblas" or "eigen".
const char* backend();

// dst := op(a) op(b), or dst -= op(a) op(b) with subtract; op conjugates
// entrywise when its flag is set. dst must be column-major (row stride 1).
void gemm(MutMatrixView dst, MatrixView a, bool conj_a, MatrixView b, bool conj_b, bool subtract);

// In-place triangular solves with the n x n factor t (only the named
// triangle is read) and n x k right-hand sides b (column-major).
enum class Triangle : std::uint8_t {
  UnitLower,         // L x = b, unit diagonal implied
  Upper,             // U x = b
  UpperAdjoint,      // U^H x = b
  UnitLowerAdjoint,  // L^H x = b, unit diagonal implied
};
void trsm(Triangle kind, MatrixView t, MutMatrixView b);

// Eigenvalues and right eigenvectors (columns, not normalised) of a finite
// n x n column-major matrix, which is overwritten; false when the iteration
// does not converge.
// Unlike the others this kernel may split its work over up to `parts`
// threads of the pool, in tiles fixed by n alone.
bool eig(ComplexMatrix& a, std::vector<Complex>& values, ComplexMatrix& vectors, std::uint64_t parts);

// Thin SVD a = U diag(s) V^H with p = min(m, n) nonincreasing values; false
// when it does not converge. u is m x p, v is n x p.
bool svd_thin(MatrixView a, std::vector<double>& s, ComplexMatrix& u, ComplexMatrix& v);

}  // namespace nuvrel::linalg::kernel
