// The dense kernels on Eigen 3.4, for builds without OpenBLAS. Our Complex
// and std::complex<double> share their layout (two doubles, real part
// first), so views map without copies.
#if !NUVREL_LINALG_OPENBLAS
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <complex>

#include "nuvrel/linalg/kernels.hpp"

namespace nuvrel::linalg::kernel {

namespace {

using EC = std::complex<double>;
using ColMat = Eigen::Matrix<EC, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Stride = Eigen::OuterStride<>;
using ColMap = Eigen::Map<ColMat, 0, Stride>;
using ConstColMap = Eigen::Map<const ColMat, 0, Stride>;

// The pointer casts below step through arrays of one type as the other, which needs equal sizes.
static_assert(sizeof(EC) == sizeof(Complex));

const EC* ec(const Complex* p) { return reinterpret_cast<const EC*>(p); }
EC* ec(Complex* p) { return reinterpret_cast<EC*>(p); }

Eigen::Index idx(std::uint64_t v) { return static_cast<Eigen::Index>(v); }
Eigen::Index stride_or_one(std::int64_t s) { return s < 1 ? 1 : s; }

// Maps the entries in place and does not look at the row stride. The caller has to make sure it is
// 1, as gemm does for its destination and trsm for both operands.
ConstColMap col_map(MatrixView v) { return ConstColMap(ec(v.data), idx(v.rows), idx(v.cols), Stride(stride_or_one(v.col_stride))); }
ColMap col_map(MutMatrixView v) { return ColMap(ec(v.data), idx(v.rows), idx(v.cols), Stride(stride_or_one(v.col_stride))); }

// Calls f with the operand as a column-major Eigen expression, conjugated
// when asked: the view's own entries when it is column-major, else a
// column-major copy. Eigen's products round differently for row-major
// operands, and a result must not depend on how its operands are laid out.
template <class F>
void with_operand(MatrixView v, bool conj, ColMat& scratch, F&& f) {
  // The conjugated expression and the plain map have different types, so each is passed to the
  // generic callback instead of being stored in one variable.
  auto dispatch = [&](const auto& m) {
    if (conj) f(m.conjugate());
    else f(m);
  };
  // With at most one row the row stride is never stepped over, so such a view can be mapped
  // directly whatever its value.
  if (v.row_stride == 1 || v.rows <= 1) {
    dispatch(ConstColMap(ec(v.data), idx(v.rows), idx(v.cols), Stride(stride_or_one(v.col_stride))));
  } else {
    scratch.resize(idx(v.rows), idx(v.cols));
    for (std::uint64_t j = 0; j < v.cols; ++j)
      for (std::uint64_t i = 0; i < v.rows; ++i) scratch(idx(i), idx(j)) = *ec(&v(i, j));
    dispatch(ConstColMap(scratch.data(), scratch.rows(), scratch.cols(), Stride(std::max<Eigen::Index>(1, scratch.rows()))));
  }
}

}  // namespace

const char* backend() { return "eigen"; }

// Writes a * b to dst, or subtracts it from dst when asked. The conj flags conjugate an operand
// entry by entry and do not transpose it; a caller wanting an adjoint passes a transposed view as
// well.
void gemm(MutMatrixView dst, MatrixView a, bool conj_a, MatrixView b, bool conj_b, bool subtract) {
  if (dst.rows == 0 || dst.cols == 0) return;
  if (dst.row_stride != 1) defect("product destination must be column-major");
  ColMap d = col_map(dst);
  // Clearing comes before the return for an empty inner dimension: such a product is zero, so dst
  // must end up zero, or unchanged when subtracting.
  if (!subtract) d.setZero();
  if (a.cols == 0) return;
  const EC alpha(subtract ? -1.0 : 1.0, 0.0);
  // Two buffers, because the calls below are nested and both copies may be in use at once.
  ColMat sa, sb;
  with_operand(a, conj_a, sa, [&](const auto& ea) {
    // noalias lets Eigen write into dst without a temporary, so dst must not overlap a or b.
    with_operand(b, conj_b, sb, [&](const auto& eb) { d.noalias() += alpha * (ea * eb); });
  });
}

// Solves with the triangle of t that kind selects and overwrites the right-hand sides in b with
// the solution. The unit kinds take the diagonal as ones without reading it, so one matrix t can
// hold both factors of an LU.
void trsm(Triangle kind, MatrixView t, MutMatrixView b) {
  if (b.rows == 0 || b.cols == 0) return;
  if (t.row_stride != 1 || b.row_stride != 1) defect("triangular solve needs column-major operands");
  ConstColMap tm = col_map(t);
  ColMap bm = col_map(b);
  switch (kind) {
    case Triangle::UnitLower: tm.triangularView<Eigen::UnitLower>().solveInPlace(bm); break;
    case Triangle::Upper: tm.triangularView<Eigen::Upper>().solveInPlace(bm); break;
    case Triangle::UpperAdjoint: tm.triangularView<Eigen::Upper>().adjoint().solveInPlace(bm); break;
    case Triangle::UnitLowerAdjoint: tm.triangularView<Eigen::UnitLower>().adjoint().solveInPlace(bm); break;
  }
}

// The last argument, a number of parts, has no effect in this backend. The solver works on a copy,
// so a keeps its entries, and on failure values and vectors are left as they were.
bool eig(ComplexMatrix& a, std::vector<Complex>& values, ComplexMatrix& vectors, std::uint64_t) {
  const Eigen::Index n = idx(a.rows);
  ColMat m = col_map(view(a));
  Eigen::ComplexEigenSolver<ColMat> solver(n);
  solver.compute(m, true);
  if (solver.info() != Eigen::Success) return false;
  values.resize(a.rows);
  for (Eigen::Index i = 0; i < n; ++i) values[i] = {solver.eigenvalues()(i).real(), solver.eigenvalues()(i).imag()};
  vectors = zero_matrix(a.rows, a.rows);
  ColMap(ec(vectors.data.data()), n, n, Stride(std::max<Eigen::Index>(1, n))) = solver.eigenvectors();
  return true;
}

// Keeps p = min(rows, cols) singular triplets: a 5 by 3 matrix gives a 5 by 3 u, three values in
// descending order and a 3 by 3 v. v holds the right singular vectors as columns, not their
// adjoint, so a = u diag(s) v^H.
bool svd_thin(MatrixView a, std::vector<double>& s, ComplexMatrix& u, ComplexMatrix& v) {
  const Eigen::Index m = idx(a.rows), n = idx(a.cols), p = std::min(m, n);
  ColMat mat = col_map(a);
  Eigen::BDCSVD<ColMat> svd(mat, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return false;
  s.resize(static_cast<std::size_t>(p));
  for (Eigen::Index i = 0; i < p; ++i) s[i] = svd.singularValues()(i);
  u = zero_matrix(a.rows, static_cast<std::uint64_t>(p));
  v = zero_matrix(a.cols, static_cast<std::uint64_t>(p));
  ColMap(ec(u.data.data()), m, p, Stride(std::max<Eigen::Index>(1, m))) = svd.matrixU();
  ColMap(ec(v.data.data()), n, p, Stride(std::max<Eigen::Index>(1, n))) = svd.matrixV();
  return true;
}

}  // namespace nuvrel::linalg::kernel

#endif  // !NUVREL_LINALG_OPENBLAS
