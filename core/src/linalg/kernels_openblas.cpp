// The dense kernels on the OpenBLAS of the scipy-openblas64 package (64-bit
// integers, symbols prefixed scipy_ and suffixed 64_). Its own threading is
// set to one thread once: the drivers split work over the module's pool and
// call these kernels concurrently.
#if NUVREL_LINALG_OPENBLAS

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "nuvrel/linalg/kernels.hpp"
#include "tiles.hpp"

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
// LAPACK and BLAS through their Fortran interfaces (character lengths last).
void scipy_zgebal_64_(const char* job, const blasint* n, void* a, const blasint* lda, blasint* ilo, blasint* ihi,
                      double* scale, blasint* info, std::size_t);
void scipy_zgehd2_64_(const blasint* n, const blasint* ilo, const blasint* ihi, void* a, const blasint* lda, void* tau,
                      void* work, blasint* info);
void scipy_zlarfg_64_(const blasint* n, void* alpha, void* x, const blasint* incx, void* tau);
void scipy_zlarft_64_(const char* direct, const char* storev, const blasint* n, const blasint* k, const void* v,
                      const blasint* ldv, const void* tau, void* t, const blasint* ldt, std::size_t, std::size_t);
void scipy_zlarfb_64_(const char* side, const char* trans, const char* direct, const char* storev, const blasint* m,
                      const blasint* n, const blasint* k, const void* v, const blasint* ldv, const void* t,
                      const blasint* ldt, void* c, const blasint* ldc, void* work, const blasint* ldwork, std::size_t,
                      std::size_t, std::size_t, std::size_t);
void scipy_zhseqr_64_(const char* job, const char* compz, const blasint* n, const blasint* ilo, const blasint* ihi,
                      void* h, const blasint* ldh, void* w, void* z, const blasint* ldz, void* work,
                      const blasint* lwork, blasint* info, std::size_t, std::size_t);
void scipy_ztrevc3_64_(const char* side, const char* howmny, const blasint* select, const blasint* n, void* t,
                       const blasint* ldt, void* vl, const blasint* ldvl, void* vr, const blasint* ldvr,
                       const blasint* mm, blasint* m, void* work, const blasint* lwork, double* rwork,
                       const blasint* lrwork, blasint* info, std::size_t, std::size_t);
void scipy_zgebak_64_(const char* job, const char* side, const blasint* n, const blasint* ilo, const blasint* ihi,
                      const double* scale, const blasint* m, void* v, const blasint* ldv, blasint* info, std::size_t,
                      std::size_t);
double scipy_zlange_64_(const char* norm, const blasint* m, const blasint* n, const void* a, const blasint* lda,
                        double* work, std::size_t);
void scipy_zlascl_64_(const char* type, const blasint* kl, const blasint* ku, const double* cfrom, const double* cto,
                      const blasint* m, const blasint* n, void* a, const blasint* lda, blasint* info, std::size_t);
void scipy_zlacpy_64_(const char* uplo, const blasint* m, const blasint* n, const void* a, const blasint* lda, void* b,
                      const blasint* ldb, std::size_t);
void scipy_zlacgv_64_(const blasint* n, void* x, const blasint* incx);
double scipy_dlamch_64_(const char* cmach, std::size_t);
void scipy_zgemv_64_(const char* trans, const blasint* m, const blasint* n, const void* alpha, const void* a,
                     const blasint* lda, const void* x, const blasint* incx, const void* beta, void* y,
                     const blasint* incy, std::size_t);
void scipy_ztrmv_64_(const char* uplo, const char* trans, const char* diag, const blasint* n, const void* a,
                     const blasint* lda, void* x, const blasint* incx, std::size_t, std::size_t, std::size_t);
void scipy_zgemm_64_(const char* ta, const char* tb, const blasint* m, const blasint* n, const blasint* k,
                     const void* alpha, const void* a, const blasint* lda, const void* b, const blasint* ldb,
                     const void* beta, void* c, const blasint* ldc, std::size_t, std::size_t);
void scipy_ztrmm_64_(const char* side, const char* uplo, const char* transa, const char* diag, const blasint* m,
                     const blasint* n, const void* alpha, const void* a, const blasint* lda, void* b,
                     const blasint* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void scipy_zaxpy_64_(const blasint* n, const void* alpha, const void* x, const blasint* incx, void* y,
                     const blasint* incy);
void scipy_zgeru_64_(const blasint* m, const blasint* n, const void* alpha, const void* x, const blasint* incx,
                     const void* y, const blasint* incy, void* a, const blasint* lda);
void scipy_zcopy_64_(const blasint* n, const void* x, const blasint* incx, void* y, const blasint* incy);
void scipy_zscal_64_(const blasint* n, const void* alpha, void* x, const blasint* incx);
void scipy_zdscal_64_(const blasint* n, const double* alpha, void* x, const blasint* incx);
double scipy_dznrm2_64_(const blasint* n, const void* x, const blasint* incx);
blasint scipy_idamax_64_(const blasint* n, const double* x, const blasint* incx);
blasint scipy_LAPACKE_zgesdd64_(int layout, char jobz, blasint m, blasint n, void* a, blasint lda, double* s, void* u,
                                blasint ldu, void* vt, blasint ldvt);
}

namespace nuvrel::linalg::kernel {

namespace {

// Fork safety. OpenBLAS takes a process-wide lock of its own to hand out
// work buffers; a child forked while another thread holds it would wait on it
// forever. Every call into OpenBLAS therefore runs inside a KernelCall, and
// fork first waits until none is in flight, holding new ones back until
// both processes run again. Calls count themselves in one of a few padded
// counters picked per thread, so that threads entering kernels at once do not
// share a cache line.
namespace fork_guard {

constexpr unsigned kSlots = 64;
struct alignas(64) Slot {
  std::atomic<int> calls{0};
};
Slot slots[kSlots];
std::atomic<int> forking{0};
std::atomic<unsigned> next_slot{0};
thread_local Slot* mine = nullptr;
thread_local int depth = 0;  // nested calls on this thread count once

void prepare() {
  forking.store(1, std::memory_order_seq_cst);
  for (Slot& s : slots)
    while (s.calls.load(std::memory_order_seq_cst) != 0) sched_yield();
}

void resume() {
  forking.store(0, std::memory_order_seq_cst);
  forking.notify_all();
}

// The child's other threads are gone, with whatever they had counted.
void child() {
  for (Slot& s : slots) s.calls.store(0, std::memory_order_relaxed);
  forking.store(0, std::memory_order_relaxed);
}

void enter() {
  static const bool registered = pthread_atfork(prepare, resume, child) == 0;
  if (!registered) defect("cannot register the dense kernels' fork handlers");
  if (mine == nullptr) mine = &slots[next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  for (;;) {
    mine->calls.fetch_add(1, std::memory_order_seq_cst);
    if (forking.load(std::memory_order_seq_cst) == 0) return;
    mine->calls.fetch_sub(1, std::memory_order_seq_cst);
    forking.wait(1, std::memory_order_seq_cst);
  }
}

void leave() { mine->calls.fetch_sub(1, std::memory_order_release); }

}  // namespace fork_guard

class KernelCall {
 public:
  KernelCall() {
    if (fork_guard::depth++ == 0) fork_guard::enter();
  }
  ~KernelCall() {
    if (--fork_guard::depth == 0) fork_guard::leave();
  }
  KernelCall(const KernelCall&) = delete;
  KernelCall& operator=(const KernelCall&) = delete;
};

// While a kernel waits for its tiles on the pool it holds no call: the
// tiles count their own, and a fork pending meanwhile must not wait for a
// call that waits for tiles held back by that fork.
class KernelCallPaused {
 public:
  KernelCallPaused() : depth_(fork_guard::depth) {
    if (depth_ > 0) fork_guard::leave();
    fork_guard::depth = 0;
  }
  ~KernelCallPaused() {
    if (depth_ > 0) fork_guard::enter();
    fork_guard::depth = depth_;
  }
  KernelCallPaused(const KernelCallPaused&) = delete;
  KernelCallPaused& operator=(const KernelCallPaused&) = delete;

 private:
  int depth_;
};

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
  const KernelCall call;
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
  const KernelCall call;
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

// ---- Eigensystems ------------------------------------------------------------
//
// zgeev's steps one at a time: balancing, the reduction to Hessenberg form,
// its unitary factor, the Schur form, the triangular eigenvectors carried
// back, unbalancing and zgeev's normalisation. The reduction, its factor and
// the eigenvectors run on the pool (the Schur form stays on the calling
// thread), each product a single-threaded call on a tile fixed by the order
// alone: every thread count gives the same bits.

namespace {

constexpr blasint kOne = 1;
const Complex kC1{1.0, 0.0}, kCm1{-1.0, 0.0}, kC0{0.0, 0.0};
constexpr blasint kPanel = 32;       // reflectors per block, as zgehrd
constexpr blasint kUnblocked = 128;  // trailing columns zgehd2 reduces one by one, as zgehrd
constexpr blasint kRowBlock = 64;    // rows per matrix-vector call of a panel column

// A column-major matrix addressed from 1, as in the LAPACK routines mirrored here.
struct F77 {
  Complex* p;
  blasint ld;
  Complex& operator()(blasint i, blasint j) const { return p[(i - 1) + (j - 1) * ld]; }
  Complex* at(blasint i, blasint j) const { return p + (i - 1) + (j - 1) * ld; }
};

std::uint64_t un(blasint v) { return static_cast<std::uint64_t>(v); }

// body(tile) for every tile, each claimed by the next free thread of up to
// `parts`: a thread held up by other work on the machine takes fewer tiles.
// With last_first the last tiles (the costliest for the triangular factors
// here) go first.
template <class F>
void claimed(const Tiling& tiles, std::uint64_t parts, F&& body, bool last_first = false) {
  const std::uint64_t count = tiles.count;
  const KernelCallPaused paused;
  run_claimed(count, parts, [&](std::uint64_t i) {
    const KernelCall call;
    body(tiles[last_first ? count - 1 - i : i]);
  });
}

// body(r0, count) over the rows [0, total) in blocks of kRowBlock.
template <class F>
void row_blocks(blasint total, std::uint64_t parts, F&& body) {
  if (total <= 0) return;
  claimed(Tiling(un(total), 1, false, un(kRowBlock)), parts, [&](Tile t) { body(bi(t.r0), bi(t.nr)); });
}

// zlahr2: the panel's columns k+1.. reduced, with T of its block reflector
// I - V T V^H and y = A V T on rows 1..n.
void hessenberg_panel(blasint n, blasint k, blasint nb, F77 a, Complex* tau, F77 t, F77 y, std::uint64_t parts) {
  if (n <= 1) return;
  Complex ei{};
  for (blasint i = 1; i <= nb; ++i) {
    const blasint im1 = i - 1, nk = n - k, len = n - k - i + 1;
    if (i > 1) {
      // Column i updated by the reflectors before it: A - Y V^H, then (I - V T^H V^H) from the left.
      scipy_zlacgv_64_(&im1, a.at(k + i - 1, 1), &a.ld);
      scipy_zgemv_64_("N", &nk, &im1, &kCm1, y.at(k + 1, 1), &y.ld, a.at(k + i - 1, 1), &a.ld, &kC1,
                      a.at(k + 1, i), &kOne, 1);
      scipy_zlacgv_64_(&im1, a.at(k + i - 1, 1), &a.ld);
      Complex* w = t.at(1, nb);
      scipy_zcopy_64_(&im1, a.at(k + 1, i), &kOne, w, &kOne);
      scipy_ztrmv_64_("L", "C", "U", &im1, a.at(k + 1, 1), &a.ld, w, &kOne, 1, 1, 1);
      scipy_zgemv_64_("C", &len, &im1, &kC1, a.at(k + i, 1), &a.ld, a.at(k + i, i), &kOne, &kC1, w, &kOne, 1);
      scipy_ztrmv_64_("U", "C", "N", &im1, t.p, &t.ld, w, &kOne, 1, 1, 1);
      scipy_zgemv_64_("N", &len, &im1, &kCm1, a.at(k + i, 1), &a.ld, w, &kOne, &kC1, a.at(k + i, i), &kOne, 1);
      scipy_ztrmv_64_("L", "N", "U", &im1, a.at(k + 1, 1), &a.ld, w, &kOne, 1, 1, 1);
      scipy_zaxpy_64_(&im1, &kCm1, w, &kOne, a.at(k + 1, i), &kOne);
      a(k + i - 1, i - 1) = ei;
    }
    scipy_zlarfg_64_(&len, a.at(k + i, i), a.at(std::min(k + i + 1, n), i), &kOne, &tau[i - 1]);
    ei = a(k + i, i);
    a(k + i, i) = kC1;
    // The one product with the trailing matrix, by row blocks.
    row_blocks(nk, parts, [&](blasint r0, blasint nr) {
      scipy_zgemv_64_("N", &nr, &len, &kC1, a.at(k + 1 + r0, i + 1), &a.ld, a.at(k + i, i), &kOne, &kC0,
                      y.at(k + 1 + r0, i), &kOne, 1);
    });
    scipy_zgemv_64_("C", &len, &im1, &kC1, a.at(k + i, 1), &a.ld, a.at(k + i, i), &kOne, &kC0, t.at(1, i), &kOne, 1);
    scipy_zgemv_64_("N", &nk, &im1, &kCm1, y.at(k + 1, 1), &y.ld, t.at(1, i), &kOne, &kC1, y.at(k + 1, i),
                    &kOne, 1);
    scipy_zscal_64_(&nk, &tau[i - 1], y.at(k + 1, i), &kOne);
    const Complex minus_tau = -tau[i - 1];
    scipy_zscal_64_(&im1, &minus_tau, t.at(1, i), &kOne);
    scipy_ztrmv_64_("U", "N", "N", &im1, t.p, &t.ld, t.at(1, i), &kOne, 1, 1, 1);
    t(i, i) = tau[i - 1];
  }
  a(k + nb, nb) = ei;
  // Rows 1..k of y.
  scipy_zlacpy_64_("A", &k, &nb, a.at(1, 2), &a.ld, y.p, &y.ld, 1);
  scipy_ztrmm_64_("R", "L", "N", "U", &k, &nb, &kC1, a.at(k + 1, 1), &a.ld, y.p, &y.ld, 1, 1, 1, 1);
  if (n > k + nb) {
    const blasint inner = n - k - nb;
    row_blocks(k, parts, [&](blasint r0, blasint nr) {
      scipy_zgemm_64_("N", "N", &nr, &nb, &inner, &kC1, a.at(1 + r0, 2 + nb), &a.ld, a.at(k + 1 + nb, 1), &a.ld, &kC1,
                      y.at(1 + r0, 1), &y.ld, 1, 1);
    });
  }
  scipy_ztrmm_64_("R", "U", "N", "N", &k, &nb, &kC1, t.p, &t.ld, y.p, &y.ld, 1, 1, 1, 1);
}

// zgehrd: rows and columns ilo..ihi of a reduced to upper Hessenberg form,
// the reflectors below the subdiagonal and their factors in tau.
void hessenberg(blasint n, blasint ilo, blasint ihi, F77 a, Complex* tau, std::uint64_t parts) {
  for (blasint i = 1; i <= ilo - 1; ++i) tau[i - 1] = kC0;
  for (blasint i = std::max<blasint>(1, ihi); i <= n - 1; ++i) tau[i - 1] = kC0;
  const blasint nh = ihi - ilo + 1;
  if (nh <= 1) return;
  blasint i = ilo;
  if (kPanel < nh) {
    std::vector<Complex> ybuf(un(n * kPanel)), tbuf(un(kPanel * kPanel)), wbuf(un(n * kPanel));
    const F77 y{ybuf.data(), n}, t{tbuf.data(), kPanel};
    for (; i <= ihi - 1 - kUnblocked; i += kPanel) {
      const blasint ib = std::min(kPanel, ihi - i);
      hessenberg_panel(ihi, i, ib, F77{a.at(1, i), a.ld}, &tau[i - 1], t, y, parts);
      // From the right: A(1:ihi, i+ib:ihi) -= Y V^H, with V's unit entry in place.
      const Complex ei = a(i + ib, i + ib - 1);
      a(i + ib, i + ib - 1) = kC1;
      const blasint cols = ihi - i - ib + 1;
      claimed(Tiling(un(ihi), un(cols), false), parts, [&](Tile tl) {
        const blasint nr = bi(tl.nr), nc = bi(tl.nc), r0 = bi(tl.r0), c0 = bi(tl.c0);
        scipy_zgemm_64_("N", "C", &nr, &nc, &ib, &kCm1, y.at(1 + r0, 1), &y.ld, a.at(i + ib + c0, i), &a.ld, &kC1,
                        a.at(1 + r0, i + ib + c0), &a.ld, 1, 1);
      });
      a(i + ib, i + ib - 1) = ei;
      const blasint ibm1 = ib - 1;
      scipy_ztrmm_64_("R", "L", "C", "U", &i, &ibm1, &kC1, a.at(i + 1, i), &a.ld, y.p, &y.ld, 1, 1, 1, 1);
      for (blasint j = 0; j <= ib - 2; ++j)
        scipy_zaxpy_64_(&i, &kCm1, y.at(1, j + 1), &kOne, a.at(1, i + j + 1), &kOne);
      // From the left: A(i+1:ihi, i+ib:n) = (I - V T V^H)^H A, by column tiles.
      const blasint rows = ihi - i, right = n - i - ib + 1;
      claimed(Tiling(un(rows), un(right), true), parts, [&](Tile tl) {
        const blasint nc = bi(tl.nc), c0 = bi(tl.c0);
        scipy_zlarfb_64_("L", "C", "F", "C", &rows, &nc, &ib, a.at(i + 1, i), &a.ld, t.p, &t.ld, a.at(i + 1, i + ib + c0),
                         &a.ld, wbuf.data() + c0 * ib, &nc, 1, 1, 1, 1);
      });
    }
  }
  std::vector<Complex> work(un(n));
  blasint info = 0;
  scipy_zgehd2_64_(&n, &i, &ihi, a.p, &a.ld, tau, work.data(), &info);
  check_info(info);
}

// zunghr: the unitary factor of the reduction, the identity outside rows and
// columns ilo+1..ihi and H(ilo) ... H(ihi-1) inside. Each column tile applies
// the blocks of reflectors that reach it, last first, to its columns of the
// identity. q comes unset: each column of the identity is written whole by
// the thread that then works on it, for a fresh page read before it is
// written is mapped to the zero page and copied on the write, which flushes
// every thread's address cache.
void hessenberg_factor(blasint n, blasint ilo, blasint ihi, F77 a, const Complex* tau, F77 q, std::uint64_t parts) {
  auto unit = [&](blasint j) {
    std::fill(q.at(1, j), q.at(1, j) + n, kC0);
    q(j, j) = kC1;
  };
  const blasint m = ihi - ilo;
  for (blasint j = 1; j <= n; ++j)
    if (m < 1 || j <= ilo || j > ihi) unit(j);
  if (m < 1) return;
  std::vector<Complex> vbuf(un(m * m));
  const F77 v{vbuf.data(), m};
  for (blasint r = 1; r <= m; ++r) {
    v(r, r) = kC1;
    for (blasint s = r + 1; s <= m; ++s) v(s, r) = a(ilo + s, ilo + r - 1);
  }
  const Complex* t_of = tau + (ilo - 1);
  const blasint blocks = (m + kPanel - 1) / kPanel;
  std::vector<Complex> tbuf(un(blocks * kPanel * kPanel)), wbuf(un(m * kPanel));
  auto first = [](blasint b) { return b * kPanel + 1; };
  auto width = [&](blasint b) { return std::min(kPanel, m - first(b) + 1); };
  claimed(Tiling(un(blocks), 1, false, 1), parts, [&](Tile tl) {
    for (std::uint64_t e = tl.r0; e < tl.r0 + tl.nr; ++e) {
      const blasint b = bi(e), r0 = first(b), kb = width(b), len = m - r0 + 1;
      scipy_zlarft_64_("F", "C", &len, &kb, v.at(r0, r0), &v.ld, t_of + (r0 - 1), tbuf.data() + b * kPanel * kPanel,
                       &kPanel, 1, 1);
    }
  });
  claimed(Tiling(un(m), un(m), true), parts, [&](Tile tl) {
    const blasint nc = bi(tl.nc), c0 = bi(tl.c0);
    for (blasint j = ilo + 1 + c0; j <= ilo + c0 + nc; ++j) unit(j);
    for (blasint b = (c0 + nc - 1) / kPanel; b >= 0; --b) {
      const blasint r0 = first(b), kb = width(b), len = m - r0 + 1;
      scipy_zlarfb_64_("L", "N", "F", "C", &len, &nc, &kb, v.at(r0, r0), &v.ld, tbuf.data() + b * kPanel * kPanel, &kPanel,
                       q.at(ilo + r0, ilo + 1 + c0), &q.ld, wbuf.data() + c0 * kPanel, &nc, 1, 1, 1, 1);
    }
  }, true);
}

double machine(const char* what) { return scipy_dlamch_64_(what, 1); }

double cabs1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

// The eigenvectors x_k of the upper triangular t for its diagonal entries
// k = c0+1..c1, as ztrevc3 defines them (a shifted diagonal entry below smin
// becomes smin; each x_k scaled to a largest |re| + |im| of 1), by one back
// substitution for all of them: each column of t is read once for the tile,
// not once for each eigenvector. False when an x_k grows beyond kGrowth,
// where ztrevc3's scaled solves must take the tile.
constexpr double kGrowth = 1e150;

bool triangular_vectors(blasint c0, blasint c1, F77 t, F77 x, double ulp, double smlnum) {
  // Column k of the tile is column k - c0 of x.
  auto xk = [&](blasint i, blasint k) -> Complex& { return x(i, k - c0); };
  for (blasint k = c0 + 1; k <= c1; ++k) {
    for (blasint i = 1; i < k; ++i) xk(i, k) = -t(i, k);
    xk(k, k) = kC1;
  }
  for (blasint j = c1 - 1; j >= 1; --j) {
    const blasint first = std::max(j + 1, c0 + 1), cols = c1 - first + 1, rows = j - 1;
    for (blasint k = first; k <= c1; ++k) {
      const Complex lambda = t(k, k);
      const double smin = std::max(ulp * cabs1(lambda), smlnum);
      Complex d = t(j, j) - lambda;
      if (cabs1(d) < smin) d = Complex{smin, 0.0};
      xk(j, k) = numerics::complex_div(xk(j, k), d);
    }
    if (rows > 0)
      scipy_zgeru_64_(&rows, &cols, &kCm1, t.at(1, j), &kOne, x.at(j, first - c0), &x.ld, x.at(1, first - c0), &x.ld);
  }
  for (blasint k = c0 + 1; k <= c1; ++k) {
    double big = 0.0;
    for (blasint i = 1; i <= k; ++i) big = std::max(big, cabs1(xk(i, k)));
    if (!(big <= kGrowth)) return false;
    const double scale = 1.0 / big;
    for (blasint i = 1; i <= k; ++i) xk(i, k) = Complex{xk(i, k).re * scale, xk(i, k).im * scale};
  }
  return true;
}

// ztrevc3 with its back-transform: column j of v is z x_j, x_j the
// eigenvector of the triangular t for its j-th diagonal entry, by column
// tiles. A tile whose eigenvectors grow too large is solved again, after the
// others, by ztrevc3 itself on a copy of the leading triangle of t (it shifts
// the diagonal of its argument in place).
void schur_vectors(blasint n, F77 t, F77 z, F77 v, std::uint64_t parts) {
  const double ulp = machine("P"), smlnum = machine("S") * (static_cast<double>(n) / ulp);
  const Tiling tiles(un(n), un(n), true);
  std::vector<unsigned char> solved(tiles.count, 0);
  // The triangle's columns of a tile, rows 1..c0 + nc: zero below each
  // eigenvector's own row, as the product reads them.
  auto product = [&](blasint c0, blasint nc, F77 x) {
    const blasint m = c0 + nc;
    scipy_zgemm_64_("N", "N", &n, &nc, &m, &kC1, z.p, &z.ld, x.p, &x.ld, &kC0, v.at(1, c0 + 1), &v.ld, 1, 1);
  };
  claimed(tiles, parts, [&](Tile tl) {
    const blasint c0 = bi(tl.c0), nc = bi(tl.nc), m = c0 + nc;
    std::vector<Complex> xbuf(un(m * nc));
    const F77 x{xbuf.data(), m};
    if (!triangular_vectors(c0, m, t, x, ulp, smlnum)) return;
    product(c0, nc, x);
    solved[tl.c0 / tiles.side] = 1;
  }, true);
  for (std::uint64_t e = 0; e < tiles.count; ++e) {
    if (solved[e]) continue;
    const Tile tl = tiles[e];
    const blasint c0 = bi(tl.c0), nc = bi(tl.nc), m = c0 + nc;
    std::vector<Complex> lead(un(m * m)), work(un(2 * m)), xbuf(un(m * nc));
    std::vector<double> rwork(un(m));
    std::vector<blasint> select(un(m), 0);
    for (blasint j = c0; j < m; ++j) select[un(j)] = 1;
    for (blasint j = 1; j <= m; ++j) std::copy(t.at(1, j), t.at(1, j) + j, lead.data() + (j - 1) * m);
    const F77 x{xbuf.data(), m};
    blasint found = 0, info = 0, lwork = 2 * m;
    Complex vl{};
    scipy_ztrevc3_64_("R", "S", select.data(), &m, lead.data(), &m, &vl, &kOne, x.p, &x.ld, &nc, &found,
                      work.data(), &lwork, rwork.data(), &m, &info, 1, 1);
    check_info(info);
    product(c0, nc, x);
  }
}

}  // namespace

bool eig(ComplexMatrix& a, std::vector<Complex>& values, ComplexMatrix& vectors, std::uint64_t parts) {
  const blasint n = bi(a.rows), ld = ld_of(a.rows);
  single_threaded();
  const KernelCall call;
  const F77 h{a.data.data(), ld};
  values.assign(a.rows, Complex{});
  {
    auto unset = numerics::alloc_complex_uninit(a.rows, a.rows);
    if (!unset.ok()) numerics::throw_allocation(unset.error());
    vectors = std::move(unset).value();
  }
  const F77 q{vectors.data.data(), ld};
  blasint info = 0;
  // zgeev's scaling into [sqrt(safe minimum) / eps, its inverse].
  const double small = std::sqrt(machine("S")) / machine("P"), big = 1.0 / small;
  double unused = 0.0;
  const double anrm = scipy_zlange_64_("M", &n, &n, h.p, &ld, &unused, 1);
  const double target = anrm > 0.0 && anrm < small ? small : anrm > big ? big : anrm;
  const bool scaled = target != anrm;
  const blasint zero = 0;
  if (scaled) scipy_zlascl_64_("G", &zero, &zero, &anrm, &target, &n, &n, h.p, &ld, &info, 1);
  std::vector<double> balance(a.rows), rwork(a.rows);
  blasint ilo = 1, ihi = n;
  scipy_zgebal_64_("B", &n, h.p, &ld, &ilo, &ihi, balance.data(), &info, 1);
  check_info(info);
  std::vector<Complex> tau(a.rows);
  hessenberg(n, ilo, ihi, h, tau.data(), parts);
  hessenberg_factor(n, ilo, ihi, h, tau.data(), q, parts);
  Complex size{};
  blasint query = -1;
  scipy_zhseqr_64_("S", "V", &n, &ilo, &ihi, h.p, &ld, values.data(), q.p, &ld, &size, &query, &info, 1, 1);
  check_info(info);
  blasint lwork = std::max<blasint>(n, static_cast<blasint>(size.re));
  std::vector<Complex> wk(un(lwork));
  scipy_zhseqr_64_("S", "V", &n, &ilo, &ihi, h.p, &ld, values.data(), q.p, &ld, wk.data(), &lwork, &info, 1, 1);
  check_info(info);
  const bool converged = info == 0;
  if (converged) {
    ComplexMatrix schur = std::move(vectors);
    vectors = zero_matrix(a.rows, a.rows);
    const F77 v{vectors.data.data(), ld};
    schur_vectors(n, h, F77{schur.data.data(), ld}, v, parts);
    scipy_zgebak_64_("B", "R", &n, &ilo, &ihi, balance.data(), &n, v.p, &ld, &info, 1, 1);
    check_info(info);
    for (blasint j = 1; j <= n; ++j) {
      Complex* col = v.at(1, j);
      const double scl = 1.0 / scipy_dznrm2_64_(&n, col, &kOne);
      scipy_zdscal_64_(&n, &scl, col, &kOne);
      for (blasint i = 0; i < n; ++i) rwork[un(i)] = col[i].re * col[i].re + col[i].im * col[i].im;
      const blasint k = scipy_idamax_64_(&n, rwork.data(), &kOne) - 1;
      const double r = std::sqrt(rwork[un(k)]);
      const Complex phase{col[k].re / r, -col[k].im / r};
      scipy_zscal_64_(&n, &phase, col, &kOne);
      col[k] = Complex{col[k].re, 0.0};
    }
  }
  if (scaled) {
    const blasint lead = std::max<blasint>(n, 1);
    scipy_zlascl_64_("G", &zero, &zero, &target, &anrm, &n, &kOne, values.data(), &lead, &info, 1);
  }
  return converged;
}

bool svd_thin(MatrixView a, std::vector<double>& s, ComplexMatrix& u, ComplexMatrix& v) {
  const std::uint64_t m = a.rows, n = a.cols, p = std::min(m, n);
  single_threaded();
  const KernelCall call;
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
