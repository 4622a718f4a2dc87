// The dense kernels on the OpenBLAS of the scipy-openblas64 package (64-bit
// integers, symbols prefixed scipy_ and suffixed 64_). Its own threading is
// set to one thread once: the drivers split work over the module's pool and
// call these kernels concurrently.
#if NUVREL_LINALG_OPENBLAS

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "nuvrel/linalg/kernels.hpp"

namespace {
using blasint = std::int64_t;
enum { kColMajor = 102 };
enum { kNoTrans = 111, kTrans = 112, kConjTrans = 113, kConjNoTrans = 114 };
enum { kUpper = 121, kLower = 122 };
enum { kNonUnit = 131, kUnit = 132 };
enum { kLeft = 141 };
}  // namespace

extern "C" {
void scipy_openblas_set_num_threads64_(int num_threads);
void scipy_cblas_zgemm64_(int order, int ta, int tb, blasint m, blasint n, blasint k, const void* alpha, const void* a,
                          blasint lda, const void* b, blasint ldb, const void* beta, void* c, blasint ldc);
void scipy_cblas_ztrsm64_(int order, int side, int uplo, int trans, int diag, blasint m, blasint n, const void* alpha,
                          const void* a, blasint lda, void* b, blasint ldb);
blasint scipy_LAPACKE_zgeev64_(int layout, char jobvl, char jobvr, blasint n, void* a, blasint lda, void* w, void* vl,
                               blasint ldvl, void* vr, blasint ldvr);
blasint scipy_LAPACKE_zgesdd64_(int layout, char jobz, blasint m, blasint n, void* a, blasint lda, double* s, void* u,
                                blasint ldu, void* vt, blasint ldvt);
}

namespace nuvrel::linalg::kernel {

namespace {

void single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { scipy_openblas_set_num_threads64_(1); });
}

blasint bi(std::uint64_t v) { return static_cast<blasint>(v); }

// An operand as (pointer, leading dimension, transpose code), copying it
// only when its strides fit neither storage order.
struct Operand {
  const Complex* data;
  blasint ld;
  int trans;
  ComplexMatrix copy;
};

Operand operand(MatrixView v, bool conj) {
  const std::int64_t need_col = std::max<std::int64_t>(1, static_cast<std::int64_t>(v.rows));
  const std::int64_t need_row = std::max<std::int64_t>(1, static_cast<std::int64_t>(v.cols));
  if ((v.row_stride == 1 || v.rows <= 1) && v.col_stride >= need_col)
    return {v.data, v.col_stride, conj ? kConjNoTrans : kNoTrans, {}};
  if ((v.col_stride == 1 || v.cols <= 1) && v.row_stride >= need_row)
    return {v.data, v.row_stride, conj ? kConjTrans : kTrans, {}};
  Operand o{nullptr, need_col, conj ? kConjNoTrans : kNoTrans, zero_matrix(v.rows, v.cols)};
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) o.copy(i, j) = v(i, j);
  o.data = o.copy.data.data();
  return o;
}

blasint ld_of(std::uint64_t rows) { return std::max<blasint>(1, bi(rows)); }

// LAPACKE's own workspace could not be allocated (its codes -1010, -1011);
// any other negative code is an argument we got wrong.
void check_info(blasint info) {
  if (info == -1010 || info == -1011) throw std::bad_alloc();
  if (info < 0) defect("LAPACK refused an argument");
}

}  // namespace

const char* backend() { return "openblas"; }

void gemm(MutMatrixView dst, MatrixView a, bool conj_a, MatrixView b, bool conj_b, bool subtract) {
  if (dst.rows == 0 || dst.cols == 0) return;
  if (dst.row_stride != 1 || dst.col_stride < ld_of(dst.rows)) defect("product destination must be column-major");
  if (a.cols == 0) {
    if (!subtract)
      for (std::uint64_t j = 0; j < dst.cols; ++j)
        for (std::uint64_t i = 0; i < dst.rows; ++i) dst(i, j) = Complex{};
    return;
  }
  single_threaded();
  const Operand oa = operand(a, conj_a), ob = operand(b, conj_b);
  const Complex alpha{subtract ? -1.0 : 1.0, 0.0}, beta{subtract ? 1.0 : 0.0, 0.0};
  scipy_cblas_zgemm64_(kColMajor, oa.trans, ob.trans, bi(dst.rows), bi(dst.cols), bi(a.cols), &alpha, oa.data, oa.ld,
                       ob.data, ob.ld, &beta, dst.data, dst.col_stride);
}

void trsm(Triangle kind, MatrixView t, MutMatrixView b) {
  if (b.rows == 0 || b.cols == 0) return;
  if (t.row_stride != 1 || b.row_stride != 1 || t.col_stride < ld_of(t.rows) || b.col_stride < ld_of(b.rows))
    defect("triangular solve needs column-major operands");
  single_threaded();
  int uplo = kLower, trans = kNoTrans, diag = kUnit;
  switch (kind) {
    case Triangle::UnitLower: break;
    case Triangle::Upper: uplo = kUpper, diag = kNonUnit; break;
    case Triangle::UpperAdjoint: uplo = kUpper, trans = kConjTrans, diag = kNonUnit; break;
    case Triangle::UnitLowerAdjoint: trans = kConjTrans; break;
  }
  const Complex one{1.0, 0.0};
  scipy_cblas_ztrsm64_(kColMajor, kLeft, uplo, trans, diag, bi(b.rows), bi(b.cols), &one, t.data, t.col_stride, b.data,
                       b.col_stride);
}

bool eig(MatrixView a, std::vector<Complex>& values, ComplexMatrix& vectors) {
  const std::uint64_t n = a.rows;
  single_threaded();
  ComplexMatrix work = zero_matrix(n, n);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) work(i, j) = a(i, j);
  values.assign(n, Complex{});
  vectors = zero_matrix(n, n);
  Complex unused{};
  const blasint info = scipy_LAPACKE_zgeev64_(kColMajor, 'N', 'V', bi(n), work.data.data(), ld_of(n), values.data(),
                                              &unused, 1, vectors.data.data(), ld_of(n));
  check_info(info);
  return info == 0;
}

bool svd_thin(MatrixView a, std::vector<double>& s, ComplexMatrix& u, ComplexMatrix& v) {
  const std::uint64_t m = a.rows, n = a.cols, p = std::min(m, n);
  single_threaded();
  ComplexMatrix work = zero_matrix(m, n);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < m; ++i) work(i, j) = a(i, j);
  s.assign(p, 0.0);
  u = zero_matrix(m, p);
  ComplexMatrix vt = zero_matrix(p, n);
  const blasint info = scipy_LAPACKE_zgesdd64_(kColMajor, 'S', bi(m), bi(n), work.data.data(), ld_of(m), s.data(),
                                               u.data.data(), ld_of(m), vt.data.data(), ld_of(p));
  check_info(info);
  if (info != 0) return false;
  v = zero_matrix(n, p);
  for (std::uint64_t i = 0; i < p; ++i)
    for (std::uint64_t j = 0; j < n; ++j) v(j, i) = conj(vt(i, j));
  return true;
}

}  // namespace nuvrel::linalg::kernel

#endif  // NUVREL_LINALG_OPENBLAS
