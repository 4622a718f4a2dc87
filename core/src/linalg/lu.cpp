#include "nuvrel/linalg/lu.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "balance.hpp"
#include "tiles.hpp"

namespace nuvrel::linalg {

namespace {

constexpr double kScaleFloor = 2.2250738585072014e-308;  // 2^-1022
constexpr double kScaleCeiling = 4.49423283715579e+307;  // 2^1022
constexpr std::uint64_t kRecursion = 16;                  // panel columns factored without recursion
constexpr std::uint64_t kBlock = 64;                      // columns per block step and update tile
constexpr std::uint64_t kWideOrder = 512;                 // from here on, block steps of 2 kBlock
constexpr std::uint64_t kParallelOrder = 2 * kBlock;      // factorizations this large use the pool
constexpr std::uint64_t kScanLines = 64;                  // rows or columns per piece of a scan
constexpr std::uint64_t kParallelScan = 256;              // scans of matrices this large use the pool
constexpr std::uint64_t kSolveTiles = 8;                  // right-hand-side tiles a wide solve is cut into
constexpr std::uint64_t kWideRun = 256;                   // most columns per run that skips leading zero rows
constexpr std::uint64_t kPieceRows = 256;                 // rows per piece of the next panel's update
constexpr std::uint64_t kStepRows = 64;                   // least rows per step of a block-diagonal solve
constexpr std::uint64_t kBandColumns = 96;                // least columns per task of a block-diagonal solve
constexpr double kGraded = 16.0;                          // row and column maxima this far apart: a graded matrix

// max(|re|, |im|) as fmax forms it: a NaN part leaves the other.
double size_of(Complex z) {
  const double a = std::fabs(z.re), b = std::fabs(z.im);
  return a < b || std::isnan(a) ? b : a;
}
double clamp_scale(double m) { return 1.0 / std::min(std::max(m, kScaleFloor), kScaleCeiling); }

// body(begin, end) over the pieces of kScanLines of n lines, on the pool for
// n >= kParallelScan. The pieces depend on n alone, and what the scans
// merge (maxima, minima, flags) does not depend on the order.
template <class F>
void scan(std::uint64_t n, F&& body) {
  (void)threads::for_each_chunk(n, kScanLines, kParallelScan, [&](std::uint64_t b, std::uint64_t e) -> Status {
    body(b, e);
    return ok_status();
  });
}

// The sizes of a run of entries: the largest, the smallest nonzero, and
// whether every part is finite; with row_max, also row_max[i] raised to the
// size of entry i (read only where the run is finite). Two entries a vector
// of four doubles (GCC's vector extensions), four a step in independent
// lanes, built for AVX2 and the baseline, and no branches: a scan runs at
// the speed of memory. Maxima and minima are exact, so the lanes' order
// changes nothing. Finiteness is read off x - x, 0 for every finite x and
// NaN otherwise.
struct RunSizes {
  double max = 0.0, min_nonzero = std::numeric_limits<double>::infinity();
  bool finite = true;
};

using Quad = double __attribute__((vector_size(32)));
using QuadBits = std::uint64_t __attribute__((vector_size(32)));

// Two entries at z as a Quad (load), and back (store); the parts swapped
// within each entry; |q| lane by lane; the larger or smaller lanes.
#define NUVREL_LOAD2(q, z) std::memcpy(&(q), (z), sizeof(Quad))
#define NUVREL_STORE2(z, q) std::memcpy(static_cast<void*>(z), &(q), sizeof(Quad))
#define NUVREL_SWAP_PARTS(q) __builtin_shufflevector((q), (q), 1, 0, 3, 2)
#define NUVREL_ABS(q) ((Quad)((QuadBits)(q) & (QuadBits){kMagnitude, kMagnitude, kMagnitude, kMagnitude}))
#define NUVREL_MAX(a, b) ((a) < (b) ? (b) : (a))
#define NUVREL_MIN(a, b) ((b) < (a) ? (b) : (a))

constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);

__attribute__((target_clones("avx2", "default"))) RunSizes run_sizes(const Complex* z, std::uint64_t n,
                                                                     double* row_max = nullptr) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Quad inf = {kInf, kInf, kInf, kInf};
  Quad mx0 = {}, mx1 = {}, mn0 = inf, mn1 = inf, nan0 = {}, nan1 = {};
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Quad v0, v1;
    NUVREL_LOAD2(v0, z + i);
    NUVREL_LOAD2(v1, z + i + 2);
    nan0 += v0 - v0;
    nan1 += v1 - v1;
    const Quad a0 = NUVREL_ABS(v0), a1 = NUVREL_ABS(v1);
    const Quad s0 = NUVREL_MAX(a0, NUVREL_SWAP_PARTS(a0)), s1 = NUVREL_MAX(a1, NUVREL_SWAP_PARTS(a1));
    mx0 = NUVREL_MAX(mx0, s0);
    mx1 = NUVREL_MAX(mx1, s1);
    mn0 = NUVREL_MIN(mn0, s0 > 0.0 ? s0 : inf);
    mn1 = NUVREL_MIN(mn1, s1 > 0.0 ? s1 : inf);
    if (row_max != nullptr) {
      Quad r;
      std::memcpy(&r, row_max + i, sizeof r);
      const Quad s = __builtin_shufflevector(s0, s1, 0, 2, 4, 6);
      r = NUVREL_MAX(r, s);
      std::memcpy(row_max + i, &r, sizeof r);
    }
  }
  double mx = std::max(std::max(mx0[0], mx0[2]), std::max(mx1[0], mx1[2]));
  double mn = std::min(std::min(mn0[0], mn0[2]), std::min(mn1[0], mn1[2]));
  const Quad f = nan0 + nan1;
  double bad = (f[0] + f[1]) + (f[2] + f[3]);
  for (; i < n; ++i) {
    bad += (z[i].re - z[i].re) + (z[i].im - z[i].im);
    const double a = std::fabs(z[i].re), b = std::fabs(z[i].im), s = a < b ? b : a;
    mx = mx < s ? s : mx;
    if (s > 0.0 && s < mn) mn = s;
    if (row_max != nullptr) row_max[i] = row_max[i] < s ? s : row_max[i];
  }
  return {mx, mn, bad == 0.0};
}

// Whether every part of a run of entries is finite: x - x summed over four
// vectors of lanes, at the speed of memory.
__attribute__((target_clones("avx2", "default"))) bool finite_run(const Complex* z, std::uint64_t n) {
  Quad acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Quad v0, v1, v2, v3;
    NUVREL_LOAD2(v0, z + i);
    NUVREL_LOAD2(v1, z + i + 2);
    NUVREL_LOAD2(v2, z + i + 4);
    NUVREL_LOAD2(v3, z + i + 6);
    acc0 += v0 - v0;
    acc1 += v1 - v1;
    acc2 += v2 - v2;
    acc3 += v3 - v3;
  }
  const Quad f = (acc0 + acc1) + (acc2 + acc3);
  double bad = (f[0] + f[1]) + (f[2] + f[3]);
  for (; i < n; ++i) bad += (z[i].re - z[i].re) + (z[i].im - z[i].im);
  return bad == 0.0;
}

// One pass over the columns of the n x n matrix a, in pieces of kScanLines
// columns (on the pool for n >= kParallelScan): visit(j, column j, maxima)
// for every column, where maxima are the n row maxima of the column's piece
// (from zero), merged into row_max when that is given.
template <class Visit>
Status column_pass(ComplexMatrix& a, double* row_max, Visit&& visit) {
  const std::uint64_t n = a.rows, pieces = (n + kScanLines - 1) / kScanLines;
  numerics::Buffer<double> maxima;
  if (row_max != nullptr) {
    NUVREL_ASSIGN(maxima, numerics::alloc_buffer<double>(pieces * n));
  }
  scan(n, [&](std::uint64_t b, std::uint64_t e) {
    double* m = row_max == nullptr ? nullptr : maxima.data() + b / kScanLines * n;
    for (std::uint64_t j = b; j < e; ++j) visit(j, &a(0, j), m);
  });
  if (row_max != nullptr) {
    std::fill(row_max, row_max + n, 0.0);
    for (std::uint64_t p = 0; p < pieces; ++p)
      for (std::uint64_t i = 0; i < n; ++i) row_max[i] = std::max(row_max[i], maxima[p * n + i]);
  }
  return ok_status();
}

// Scales rows first (rows_first) or columns first from the row and column
// maxima of the matrix; the second scaling works on the entries the first
// has scaled. Rows first takes one pass (each column is scaled by the rows,
// measured, and scaled by its own factor while in cache); columns first
// takes two.
Result<LuScaling> scale(ComplexMatrix& a, bool rows_first, const double* row_max, const double* col_max) {
  const std::uint64_t n = a.rows;
  NUVREL_ASSIGN(numerics::Buffer<double> rows, numerics::alloc_buffer<double>(n));
  NUVREL_ASSIGN(numerics::Buffer<double> cols, numerics::alloc_buffer<double>(n));
  if (rows_first) {
    for (std::uint64_t i = 0; i < n; ++i) rows[i] = clamp_scale(row_max[i]);
    NUVREL_TRY(column_pass(a, nullptr, [&](std::uint64_t j, Complex* z, double*) {
      for (std::uint64_t i = 0; i < n; ++i) z[i] *= rows[i];
      cols[j] = clamp_scale(run_sizes(z, n).max);
      for (std::uint64_t i = 0; i < n; ++i) z[i] *= cols[j];
    }));
  } else {
    NUVREL_TRY(column_pass(a, rows.data(), [&](std::uint64_t j, Complex* z, double* m) {
      cols[j] = clamp_scale(col_max[j]);
      for (std::uint64_t i = 0; i < n; ++i) z[i] *= cols[j];
      (void)run_sizes(z, n, m);
    }));
    for (std::uint64_t i = 0; i < n; ++i) rows[i] = clamp_scale(rows[i]);
    NUVREL_TRY(column_pass(a, nullptr, [&](std::uint64_t, Complex* z, double*) {
      for (std::uint64_t i = 0; i < n; ++i) z[i] *= rows[i];
    }));
  }
  return LuScaling{std::move(rows), std::move(cols)};
}

// The two inner loops of the unblocked LU, two entries a step in vectors of
// four doubles (GCC's vector extensions), built for AVX2 and for the
// baseline: the same IEEE operations as the scalar expressions named, and no
// contraction, so both builds give the scalar bits.

// y[i] -= x[i] * u: x u = (xr ur - xi ui, xr ui + xi ur) as a (ur, ur) +
// swap(a) (-ui, ui).
__attribute__((target_clones("avx2", "default"))) void subtract_multiple(Complex* y, const Complex* x, Complex u,
                                                                         std::uint64_t n) {
  const Quad re = {u.re, u.re, u.re, u.re}, im = {-u.im, u.im, -u.im, u.im};
  std::uint64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Quad a, b;
    NUVREL_LOAD2(a, x + i);
    NUVREL_LOAD2(b, y + i);
    b -= a * re + NUVREL_SWAP_PARTS(a) * im;
    NUVREL_STORE2(y + i, b);
  }
  for (; i < n; ++i) y[i] -= x[i] * u;
}

// z[i] = complex_div(z[i], b), its scaled operations with b's part hoisted.
__attribute__((target_clones("avx2", "default"))) void divide_all(Complex* z, Complex b, std::uint64_t n) {
  const double f = std::fmax(std::fabs(b.re), std::fabs(b.im)), c1 = b.re / f, d1 = b.im / f;
  const double den = c1 * c1 + d1 * d1;
  const Quad scale = {f, f, f, f}, c = {c1, c1, c1, c1}, d = {d1, -d1, d1, -d1}, q = {den, den, den, den};
  std::uint64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Quad v;
    NUVREL_LOAD2(v, z + i);
    v /= scale;
    v = (v * c + NUVREL_SWAP_PARTS(v) * d) / q;
    NUVREL_STORE2(z + i, v);
  }
  for (; i < n; ++i) z[i] = numerics::complex_div(z[i], b);
}

#undef NUVREL_LOAD2
#undef NUVREL_STORE2
#undef NUVREL_SWAP_PARTS
#undef NUVREL_ABS
#undef NUVREL_MAX
#undef NUVREL_MIN

// Unblocked LU of a panel, column by column; the pivot is the first entry of
// largest |re| + |im|. Multipliers come from the scaled complex division, so
// a pivot near the largest double does not turn them into zeros.
void factor_unblocked(MutMatrixView p, std::uint64_t* t) {
  for (std::uint64_t c = 0; c < p.cols; ++c) {
    std::uint64_t best = c;
    double bmax = -1.0;
    for (std::uint64_t i = c; i < p.rows; ++i) {
      const Complex z = p(i, c);
      const double s = std::fabs(z.re) + std::fabs(z.im);
      if (s > bmax) {
        bmax = s;
        best = i;
      }
    }
    t[c] = best - c;
    if (best != c)
      for (std::uint64_t j = 0; j < p.cols; ++j) std::swap(p(c, j), p(best, j));
    const Complex pivot = p(c, c);
    if (pivot.re == 0.0 && pivot.im == 0.0) continue;  // left to the singularity test
    const std::uint64_t below = p.rows - c - 1;
    if (below == 0) continue;
    divide_all(&p(c + 1, c), pivot, below);
    for (std::uint64_t j = c + 1; j < p.cols; ++j) {
      const Complex u = p(c, j);
      if (u.re == 0.0 && u.im == 0.0) continue;
      subtract_multiple(&p(c + 1, j), &p(c + 1, c), u, below);
    }
  }
}

// LU of an m x w panel (m >= w): halves of its columns down to kRecursion,
// the updates by the product and triangular kernels.
void factor_panel(MutMatrixView p, std::uint64_t* t) {
  const std::uint64_t w = p.cols, m = p.rows;
  if (w <= kRecursion) return factor_unblocked(p, t);
  const std::uint64_t w1 = w / 2, w2 = w - w1;
  factor_panel(p.block(0, 0, m, w1), t);
  MutMatrixView right = p.block(0, w1, m, w2);
  apply_swaps(right, t, w1);
  kernel::trsm(kernel::Triangle::UnitLower, p.block(0, 0, w1, w1), right.block(0, 0, w1, w2));
  MutMatrixView rest = p.block(w1, w1, m - w1, w2);
  kernel::gemm(rest, p.block(w1, 0, m - w1, w1), false, right.block(0, 0, w1, w2), false, true);
  factor_panel(rest, t + w1);
  apply_swaps(p.block(w1, 0, m - w1, w1), t + w1, w2);
}

// Block columns of kBlock below kWideOrder, of 2 kBlock from there on: a
// deeper product update runs nearer the kernel's peak, while smaller
// matrices keep more block columns to share out.
std::uint64_t block_width(std::uint64_t n) { return n < kWideOrder ? kBlock : 2 * kBlock; }

// body(j) for the k columns of a solve, in runs of 32 on up to `parts`
// threads: copies, permutations and scalings, whose entries do not depend on
// who makes them.
template <class F>
void by_columns(std::uint64_t k, std::uint64_t parts, F&& body) {
  constexpr std::uint64_t kRun = 32;
  run_claimed((k + kRun - 1) / kRun, parts, [&](std::uint64_t r) {
    for (std::uint64_t j = r * kRun; j < std::min(k, (r + 1) * kRun); ++j) body(j);
  });
}

// Blocked LU of the n x n matrix in block columns of block_width(n), as a
// graph of tasks on up to `parts` threads. The panel of block column j is
// factored by factor_panel once steps 0 .. j-1 have updated that column;
// step k updates block column j > k once panel k is factored and step k-1
// has updated the column: the row interchanges of step k on its rows from k
// on, its block row of U, and the product update below. When the two last
// block columns remain and the last is narrower, one update covers both.
// The update of the next panel's column is the one every later step waits
// for: its product is cut into pieces of kPieceRows rows that free threads
// join, and the thread that finishes the last piece factors the panel.
// Other free threads take the most urgent ready update (the leftmost
// column), so panels overlap the updates of earlier steps. Every run makes
// the same kernel calls on the same entries; the thread count only changes
// which thread makes them, and when. Returns whether the factor is finite,
// read off each panel as it is factored and each block row of U as it is
// made, while they are in cache (nothing changes them later but row
// interchanges).
bool factor_in_place(MutMatrixView a, std::uint64_t* t, std::uint64_t parts) {
  const std::uint64_t n = a.rows, nb = block_width(n), blocks = (n + nb - 1) / nb;
  const std::uint64_t last = blocks - 1, merged = blocks >= 3 && n % nb != 0 ? blocks - 3 : UINT64_MAX;
  auto width = [&](std::uint64_t k, std::uint64_t j) {
    return k == merged && j == last - 1 ? n - j * nb : std::min(nb, n - j * nb);
  };
  // Step k on block column j: the interchanges and the block row of U, then
  // the product update of rows [r0, r1) below that block row.
  std::atomic<bool> finite{true};
  auto check = [&](MatrixView v) {
    for (std::uint64_t c = 0; c < v.cols; ++c)
      if (!finite_run(&v(0, c), v.rows)) finite.store(false, std::memory_order_relaxed);
  };
  auto prepare = [&](std::uint64_t k, std::uint64_t j) {
    const MutMatrixView cols = a.block(k * nb, j * nb, n - k * nb, width(k, j));
    apply_swaps(cols, t + k * nb, nb);
    kernel::trsm(kernel::Triangle::UnitLower, a.block(k * nb, k * nb, nb, nb), cols.block(0, 0, nb, cols.cols));
    check(cols.block(0, 0, nb, cols.cols));
  };
  auto product = [&](std::uint64_t k, std::uint64_t j, std::uint64_t r0, std::uint64_t r1) {
    const std::uint64_t j1 = (k + 1) * nb, nc = width(k, j);
    kernel::gemm(a.block(j1 + r0, j * nb, r1 - r0, nc), a.block(j1 + r0, k * nb, r1 - r0, nb), false,
                 a.block(k * nb, j * nb, nb, nc), false, true);
  };
  auto rows = [&](std::uint64_t k) { return n - (k + 1) * nb; };
  auto pieces = [&](std::uint64_t k) { return (rows(k) + kPieceRows - 1) / kPieceRows; };
  auto piece = [&](std::uint64_t k, std::uint64_t r) {
    product(k, k + 1, r * kPieceRows, std::min(rows(k), (r + 1) * kPieceRows));
  };
  auto panel = [&](std::uint64_t j) {
    const MutMatrixView p = a.block(j * nb, j * nb, n - j * nb, std::min(nb, n - j * nb));
    factor_panel(p, t + j * nb);
    check(p);
  };
  panel(0);
  if (parts < 2 || blocks < 3) {
    // On one thread the same kernel calls on the same entries as on many,
    // in step order: the product kernels of some processors (OpenBLAS's
    // FMA kernels among them) round an entry differently when it lies in a
    // wider call, so one product over all the columns right of the next
    // panel would change the factor with the thread count.
    for (std::uint64_t k = 0; k < last; ++k) {
      prepare(k, k + 1);
      for (std::uint64_t r = 0; r < pieces(k); ++r) piece(k, r);
      panel(k + 1);
      for (std::uint64_t j = k + 2; j < blocks; ++j) {
        if (k == merged && j == last) continue;
        prepare(k, j);
        product(k, j, 0, rows(k));
      }
    }
  } else {
    struct alignas(64) Column {
      std::atomic<std::uint64_t> claimed{0}, done{0};  // steps claimed and finished on the column
    };
    std::vector<Column> columns(blocks);
    alignas(64) std::atomic<std::uint64_t> panels{1};  // panels factored
    // The pieces of the next panel's column: (step << 32) + the next piece
    // to claim, and how many are finished.
    alignas(64) std::atomic<std::uint64_t> ticket{UINT64_MAX};
    alignas(64) std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> failed{false};  // a task threw: the others stop waiting for it
    // Claims and runs one piece; the last to finish factors the panel.
    auto join_piece = [&]() -> bool {
      for (std::uint64_t tk = ticket.load(std::memory_order_acquire); tk != UINT64_MAX;) {
        const std::uint64_t k = tk >> 32, r = tk & 0xffffffffu;
        if (r >= pieces(k)) return false;
        if (!ticket.compare_exchange_weak(tk, tk + 1, std::memory_order_acq_rel)) continue;
        piece(k, r);
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces(k)) {
          panel(k + 1);
          if (k == merged) columns[last].done.store(k + 1, std::memory_order_release);
          panels.store(k + 2, std::memory_order_release);
          columns[k + 1].done.store(k + 1, std::memory_order_release);
        }
        return true;
      }
      return false;
    };
    threads::Team team;
    team.run(std::min(parts, blocks - 1), [&](std::uint64_t) {
      for (unsigned idle = 0;;) {
        const std::uint64_t ready = panels.load(std::memory_order_acquire);
        if (ready == blocks || failed.load(std::memory_order_relaxed)) return;
        bool worked = false;
        try {
          worked = join_piece();
          for (std::uint64_t j = ready; j < blocks && !worked; ++j) {
            Column& c = columns[j];
            std::uint64_t k = c.claimed.load(std::memory_order_relaxed);
            if (k >= ready || c.done.load(std::memory_order_acquire) != k) continue;
            const bool both = k == merged && j == last - 1;
            if ((k == merged && j == last) || (both && columns[last].done.load(std::memory_order_acquire) != k)) continue;
            if (!c.claimed.compare_exchange_strong(k, k + 1, std::memory_order_relaxed)) continue;
            if (both) columns[last].claimed.store(k + 1, std::memory_order_relaxed);
            prepare(k, j);
            if (j == k + 1) {
              finished.store(0, std::memory_order_relaxed);
              ticket.store(k << 32, std::memory_order_release);
              while (join_piece()) {
              }
            } else {
              product(k, j, 0, rows(k));
              c.done.store(k + 1, std::memory_order_release);
            }
            worked = true;
          }
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          throw;
        }
        if (worked) idle = 0;
        else if (++idle < 64) __builtin_ia32_pause();
        else std::this_thread::yield();
      }
    });
  }
  // Each step's interchanges on the block columns left of it: nothing reads
  // those columns after their own step, so they wait until here.
  run_claimed(blocks - 1, parts, [&](std::uint64_t b) {
    const MutMatrixView cols = a.block(0, b * nb, n, nb);
    for (std::uint64_t j0 = (b + 1) * nb; j0 < n; j0 += nb) apply_swaps(cols.block(j0, 0, n - j0, nb), t + j0, std::min(nb, n - j0));
  });
  return finite.load();
}

// Runs of columns for solves on triangles below a first row per column
// (first(p) for column p, in nearly ascending order): up to kWideRun
// columns, as long as the spread of their first rows stays within a
// sixteenth of the triangle below the highest, so wide kernel calls (near
// the product kernel's speed) waste little on the zero rows they carry.
// The run starts, then k.
template <class First>
std::vector<std::uint64_t> row_runs(std::uint64_t k, std::uint64_t n, First&& first) {
  std::vector<std::uint64_t> starts;
  for (std::uint64_t p = 0; p < k;) {
    starts.push_back(p);
    std::uint64_t lo = first(p), hi = lo, q = p + 1;
    for (; q < k && q - p < kWideRun; ++q) {
      const std::uint64_t r = first(q), l = std::min(lo, r), h = std::max(hi, r);
      if ((h - l) * 4 > n - l) break;
      lo = l, hi = h;
    }
    p = q;
  }
  starts.push_back(k);
  return starts;
}

// Runs of `width` columns: the starts, then k.
std::vector<std::uint64_t> even_runs(std::uint64_t k, std::uint64_t width) {
  std::vector<std::uint64_t> starts;
  for (std::uint64_t p = 0; p < k; p += width) starts.push_back(p);
  starts.push_back(k);
  return starts;
}

// A pivot this large makes a kernel's reciprocal 1 / (a (1 + r^2)) overflow
// to a zero; such factors are solved by substitution with scaled division.
constexpr double kLargePivot = 4.49423283715579e+307;  // 2^1022

bool has_large_pivot(const ComplexMatrix& lu) {
  for (std::uint64_t k = 0; k < lu.rows; ++k)
    if (size_of(lu(k, k)) >= kLargePivot) return true;
  return false;
}

// U x = b, or U^H x = b with adjoint, column by column.
void upper_substitution(MatrixView u, MutMatrixView b, bool adjoint) {
  const std::uint64_t n = u.rows;
  for (std::uint64_t c = 0; c < b.cols; ++c) {
    if (adjoint) {
      for (std::uint64_t i = 0; i < n; ++i) {
        Complex s = b(i, c);
        for (std::uint64_t j = 0; j < i; ++j) s -= conj(u(j, i)) * b(j, c);
        b(i, c) = numerics::complex_div(s, conj(u(i, i)));
      }
    } else {
      for (std::uint64_t i = n; i-- > 0;) {
        Complex s = b(i, c);
        for (std::uint64_t j = i + 1; j < n; ++j) s -= u(i, j) * b(j, c);
        b(i, c) = numerics::complex_div(s, u(i, i));
      }
    }
  }
}

}  // namespace

bool all_finite(const ComplexMatrix& m) {
  if (m.data.empty()) return true;
  if (m.data.size() < kParallelScan * kParallelScan) return finite_run(m.data.data(), m.data.size());
  std::atomic<bool> finite{true};
  scan(m.cols, [&](std::uint64_t b, std::uint64_t e) {
    if (!finite_run(m.data.data() + b * m.rows, (e - b) * m.rows)) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

bool all_finite(MatrixView v) {
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i)
      if (!isfinite(v(i, j))) return false;
  return true;
}

void apply_swaps(MutMatrixView a, const std::uint64_t* t, std::uint64_t count) {
  for (std::uint64_t j = 0; j < a.cols; ++j)
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t p = i + t[i];
      if (p != i) std::swap(a(i, j), a(p, j));
    }
}

std::uint64_t lu_factor_parts(std::uint64_t n, std::uint64_t threads) { return n < kParallelOrder ? 1 : threads; }

std::uint64_t lu_solve_columns(std::uint64_t k) {
  const std::uint64_t even = (k + kSolveTiles - 1) / kSolveTiles;
  return std::clamp<std::uint64_t>((even + 15) / 16 * 16, 32, 256);
}

std::uint64_t lu_solve_parts(std::uint64_t n, std::uint64_t k, std::uint64_t threads) {
  if ((n < 64 && k <= 64) || k < 32) return 1;
  const std::uint64_t w = lu_solve_columns(k);
  return std::min(threads, (k + w - 1) / w);
}

namespace {

// The scaling equilibrate picks from the scan of a: per column its sizes,
// and the row maxima.
Result<std::optional<LuScaling>> choose_scaling(ComplexMatrix& a, std::span<const RunSizes> columns,
                                                const double* row_max) {
  const std::uint64_t n = a.rows;
  double amax = 0.0, smin = std::numeric_limits<double>::infinity(), cmin = smin;
  for (const RunSizes& c : columns) {
    if (!c.finite) return Error::invalid(kRequireSquareOperator);
    amax = std::max(amax, c.max);
    smin = std::min(smin, c.min_nonzero);
    cmin = std::min(cmin, c.max);
  }
  if (amax > 0.0 && smin / amax >= 0.1) return std::optional<LuScaling>();
  if (amax > 0.0) {
    bool diagonal = true;
    for (std::uint64_t k = 0; k < n && diagonal; ++k) diagonal = size_of(a(k, k)) / amax >= 0.1;
    if (diagonal) return std::optional<LuScaling>();
  }
  const double rmin = *std::min_element(row_max, row_max + n);
  if (rmin == 0.0 || cmin == 0.0) return Error::singular();
  if (cmin / amax >= 0.1 && rmin / amax >= 0.1) return std::optional<LuScaling>();
  std::vector<double> col_max(n);
  for (std::uint64_t j = 0; j < n; ++j) col_max[j] = columns[j].max;
  // With cmin < rmin the transpose is scaled rows first: here columns first.
  NUVREL_ASSIGN(LuScaling s, scale(a, !(cmin < rmin), row_max, col_max.data()));
  return std::optional<LuScaling>(std::move(s));
}

// The factor of the equilibrated matrix (scaled as `scaling` says).
Result<LuFactor> factor_scaled(ComplexMatrix matrix, std::optional<LuScaling> scaling) {
  LuFactor f;
  f.scaling = std::move(scaling);
  const std::uint64_t n = matrix.rows;
  NUVREL_ASSIGN(f.forward, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(f.inverse, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> offsets, numerics::alloc_buffer<std::uint64_t>(n));
  const std::uint64_t parts = lu_factor_parts(n, threads::current_num_threads());
  const bool finite = factor_in_place(view_mut(matrix), offsets.data(), parts);
  for (std::uint64_t i = 0; i < n; ++i) f.forward[i] = i;
  for (std::uint64_t i = 0; i < n; ++i) std::swap(f.forward[i], f.forward[i + offsets[i]]);
  for (std::uint64_t i = 0; i < n; ++i) f.inverse[f.forward[i]] = i;
  for (std::uint64_t k = 0; k < n; ++k) {
    const Complex d = matrix(k, k);
    if (d.re == 0.0 && d.im == 0.0) return Error::singular();
  }
  // A factor that overflowed is of no use to any solve: singular too.
  if (!finite) return Error::singular();
  f.lu = std::move(matrix);
  return f;
}

// The scan of equilibrate: per column its largest size (the column maxima),
// its smallest nonzero one and whether it is finite; and the row maxima,
// wanted unless the matrix is well scaled.
Status scan_sizes(ComplexMatrix& a, std::vector<RunSizes>& columns, numerics::Buffer<double>& row_max) {
  const std::uint64_t n = a.rows;
  columns.resize(n);
  NUVREL_ASSIGN(row_max, numerics::alloc_buffer<double>(n));
  return column_pass(a, row_max.data(), [&](std::uint64_t j, Complex* z, double* m) {
    columns[j] = run_sizes(z, n, m);
  });
}

// Whether a finite matrix without a zero row or column has an index whose
// row and column maxima lie more than kGraded apart.
bool graded(std::span<const RunSizes> columns, const double* row_max) {
  bool any = false;
  for (std::uint64_t i = 0; i < columns.size(); ++i) {
    const double c = columns[i].max, r = row_max[i];
    if (!columns[i].finite || c == 0.0 || r == 0.0) return false;
    any = any || c > kGraded * r || r > kGraded * c;
  }
  return any;
}

}  // namespace

Result<std::optional<LuScaling>> equilibrate(ComplexMatrix& a) {
  const std::uint64_t n = a.rows;
  if (n == 0 || a.cols != n) return Error::invalid(kRequireSquareOperator);
  std::vector<RunSizes> columns;
  numerics::Buffer<double> row_max;
  NUVREL_TRY(scan_sizes(a, columns, row_max));
  return choose_scaling(a, columns, row_max.data());
}

Result<LuFactor> lu_factor(ComplexMatrix matrix) {
  NUVREL_ASSIGN(std::optional<LuScaling> scaling, equilibrate(matrix));
  return factor_scaled(std::move(matrix), std::move(scaling));
}

Result<LuFactor> lu_factor_balanced(ComplexMatrix matrix) {
  const std::uint64_t n = matrix.rows;
  if (n == 0 || matrix.cols != n) return Error::invalid(kRequireSquareOperator);
  std::vector<RunSizes> columns;
  numerics::Buffer<double> row_max;
  NUVREL_TRY(scan_sizes(matrix, columns, row_max));
  // The plain factor, from the sizes already scanned (the scan leaves the matrix as it is).
  auto plain = [&]() -> Result<LuFactor> {
    NUVREL_ASSIGN(std::optional<LuScaling> scaling, choose_scaling(matrix, columns, row_max.data()));
    return factor_scaled(std::move(matrix), std::move(scaling));
  };
  if (!graded(columns, row_max.data())) return plain();
  // The balanced copy's factor, D folded into its scales (row i by 2^-e_i,
  // column i by 2^e_i); the plain factor where the copy's fails or a folded
  // scale would leave the factor's range.
  NUVREL_ASSIGN(ComplexMatrix b, numerics::alloc_complex_uninit(n, n));
  std::copy(matrix.data.begin(), matrix.data.end(), b.data.begin());
  const std::vector<int> e = balance(b);
  Result<LuFactor> made = lu_factor(std::move(b));
  if (!made.ok()) return plain();
  LuFactor f = std::move(made).value();
  if (std::all_of(e.begin(), e.end(), [](int x) { return x == 0; })) return f;
  if (!f.scaling) {
    NUVREL_ASSIGN(numerics::Buffer<double> rows, numerics::alloc_buffer<double>(n));
    NUVREL_ASSIGN(numerics::Buffer<double> cols, numerics::alloc_buffer<double>(n));
    std::fill(rows.begin(), rows.end(), 1.0);
    std::fill(cols.begin(), cols.end(), 1.0);
    f.scaling = LuScaling{std::move(rows), std::move(cols)};
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const double r = std::ldexp(f.scaling->row_scale[i], -e[i]), c = std::ldexp(f.scaling->col_scale[i], e[i]);
    if (!(r >= kScaleFloor && r <= kScaleCeiling && c >= kScaleFloor && c <= kScaleCeiling))
      return plain();
    f.scaling->row_scale[i] = r;
    f.scaling->col_scale[i] = c;
  }
  return f;
}

Result<LuFactor> lu_factor_unit_minus(std::span<const ComplexMatrix> blocks, const ComplexMatrix& m, bool& m_finite) {
  const std::uint64_t n = m.rows;
  m_finite = true;
  if (n == 0) return Error::invalid(kRequireSquareOperator);
  // A failed allocation still reports a non-finite m first.
  auto made = numerics::alloc_complex_uninit(n, n);
  if (!made.ok()) {
    m_finite = all_finite(m);
    return std::move(made).error();
  }
  const std::uint64_t pieces = (n + kSparseProductRun - 1) / kSparseProductRun;
  auto maxima = numerics::alloc_buffer<double>(pieces * n);
  if (!maxima.ok()) {
    m_finite = all_finite(m);
    return std::move(maxima).error();
  }
  ComplexMatrix a = std::move(made).value();
  // Where every column of S has a nonzero entry, a part of m that is not
  // finite makes a part of S m that is not finite (its product with a
  // nonzero factor is infinite or NaN, and so is any sum with it): m needs
  // testing only when I - S m is not finite.
  bool covered = true;
  for (const ComplexMatrix& b : blocks)
    for (std::uint64_t c = 0; c < b.cols && covered; ++c) {
      bool any = false;
      for (std::uint64_t r = 0; r < b.rows && !any; ++r) any = b(r, c).re != 0.0 || b(r, c).im != 0.0;
      covered = any;
    }
  // Column j, once made: 1 added on the diagonal and its sizes taken while
  // it is in cache (each run of columns has its own row maxima), and m's
  // column tested unless covered.
  std::vector<RunSizes> columns(n);
  std::atomic<bool> finite{true};
  block_diagonal_product_into(view_mut(a), blocks, view(m), true, [&](std::uint64_t j) {
    if (!covered && !finite_run(&m(0, j), n)) finite.store(false, std::memory_order_relaxed);
    a(j, j) += 1.0;
    columns[j] = run_sizes(&a(0, j), n, maxima.value().data() + j / kSparseProductRun * n);
  });
  if (covered && !std::all_of(columns.begin(), columns.end(), [](const RunSizes& c) { return c.finite; }))
    finite.store(all_finite(m));
  if (!finite.load()) {
    m_finite = false;
    return Error::invalid(kRequireSquareOperator);
  }
  NUVREL_ASSIGN(numerics::Buffer<double> row_max, numerics::alloc_buffer<double>(n));
  for (std::uint64_t p = 0; p < pieces; ++p)
    for (std::uint64_t i = 0; i < n; ++i) row_max[i] = std::max(row_max[i], maxima.value()[p * n + i]);
  NUVREL_ASSIGN(std::optional<LuScaling> scaling, choose_scaling(a, columns, row_max.data()));
  return factor_scaled(std::move(a), std::move(scaling));
}

Status lu_solve_in_place(const LuFactor& factor, MutMatrixView b, bool adjoint) {
  const std::uint64_t n = factor.order(), k = b.cols;
  if (b.rows != n || factor.forward.size() != n || factor.inverse.size() != n) defect("solve shapes do not match the factor");
  if (k == 0) return ok_status();
  const std::uint64_t parts = lu_solve_parts(n, k, threads::current_num_threads());
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> lead, numerics::alloc_buffer<std::uint64_t>(k));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> order, numerics::alloc_buffer<std::uint64_t>(k));
  const double* pre = !factor.scaling ? nullptr : (adjoint ? factor.scaling->col_scale : factor.scaling->row_scale).data();
  const double* post = !factor.scaling ? nullptr : (adjoint ? factor.scaling->row_scale : factor.scaling->col_scale).data();
  const std::uint64_t* from = adjoint ? nullptr : factor.forward.data();
  const std::uint64_t* to = adjoint ? factor.inverse.data() : nullptr;
  // The first triangle (L, or U^H for the adjoint) keeps the rows above a
  // column's first nonzero entry zero: only the triangle below it acts on
  // the column. Where columns start below row 0 (block-diagonal right-hand
  // sides such as cluster T-matrices) they are solved in the order of their
  // first nonzero rows, in runs (row_runs), each run on the triangle below
  // its columns' highest first nonzero row.
  by_columns(k, parts, [&](std::uint64_t j) {
    lead[j] = n;
    for (std::uint64_t i = 0; i < n && lead[j] == n; ++i) {
      const Complex z = b(from != nullptr ? from[i] : i, j);
      if (z.re != 0.0 || z.im != 0.0) lead[j] = i;
    }
  });
  for (std::uint64_t j = 0; j < k; ++j) order[j] = j;
  const bool dense = std::all_of(lead.begin(), lead.end(), [](std::uint64_t r) { return r == 0; });
  const bool careful = has_large_pivot(factor.lu);
  const bool skip = !dense && !(adjoint && careful);
  if (skip) std::stable_sort(order.begin(), order.end(), [&](std::uint64_t p, std::uint64_t q) { return lead[p] < lead[q]; });
  // Column p of the workspace is column order[p], its rows permuted and
  // scaled. Where the columns keep their order the workspace is b itself,
  // each column permuted through a copy of it.
  ComplexMatrix work;
  MutMatrixView w = b;
  if (skip || b.row_stride != 1) {
    NUVREL_ASSIGN(work, numerics::alloc_complex(n, k));
    w = view_mut(work);
  }
  const bool moved = w.data != b.data;
  if (moved || from != nullptr || pre != nullptr)
    by_columns(k, parts, [&](std::uint64_t p) {
      const std::uint64_t j = order[p];
      std::vector<Complex> column;
      if (!moved) column.assign(&b(0, j), &b(0, j) + n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t r = from != nullptr ? from[i] : i;
        Complex z = moved ? b(r, j) : column[r];
        if (pre != nullptr) z *= pre[r];
        w(i, p) = z;
      }
    });
  const MatrixView lu = view(factor.lu);
  const std::uint64_t width = lu_solve_columns(k);
  const std::vector<std::uint64_t> first = skip ? row_runs(k, n, [&](std::uint64_t p) { return lead[order[p]]; })
                                                : even_runs(k, width);
  run_claimed(first.size() - 1, parts < 2 ? 1 : threads::current_num_threads(), [&](std::uint64_t i) {
    const std::uint64_t c0 = first[i], nc = first[i + 1] - c0;
    std::uint64_t r0 = n;
    for (std::uint64_t p = c0; p < c0 + nc && skip; ++p) r0 = std::min(r0, lead[order[p]]);
    if (!skip) r0 = 0;
    if (r0 == n) return;  // zero columns
    const MatrixView t = lu.block(r0, r0, n - r0, n - r0);
    const MutMatrixView cols = w.block(r0, c0, n - r0, nc);
    if (!adjoint) kernel::trsm(kernel::Triangle::UnitLower, t, cols);
    else if (careful) upper_substitution(lu, cols, true);
    else kernel::trsm(kernel::Triangle::UpperAdjoint, t, cols);
  });
  run_tiles(Tiling(n, k, true, width), parts, [&](Tile t) {
    const MutMatrixView cols = w.block(0, t.c0, n, t.nc);
    if (adjoint) kernel::trsm(kernel::Triangle::UnitLowerAdjoint, lu, cols);
    else if (careful) upper_substitution(lu, cols, false);
    else kernel::trsm(kernel::Triangle::Upper, lu, cols);
  });
  if (moved || to != nullptr || post != nullptr)
    by_columns(k, parts, [&](std::uint64_t p) {
      const std::uint64_t j = order[p];
      std::vector<Complex> column;
      if (!moved && to != nullptr) column.assign(&w(0, p), &w(0, p) + n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t r = to != nullptr ? to[i] : i;
        Complex z = moved || to == nullptr ? w(r, p) : column[r];
        if (post != nullptr) z *= post[i];
        b(i, j) = z;
      }
    });
  return ok_status();
}

Result<ComplexMatrix> lu_solve_block_diagonal(const LuFactor& factor, std::span<const ComplexMatrix> blocks,
                                              bool& finite) {
  const std::uint64_t n = factor.order(), count = blocks.size();
  std::vector<std::uint64_t> first;  // each block's first row and column, then n
  std::uint64_t end = 0;
  for (const ComplexMatrix& t : blocks) {
    if (t.rows != t.cols || t.rows > n - end) defect("block-diagonal solve shapes do not match the factor");
    first.push_back(end);
    end += t.rows;
  }
  if (end != n || factor.inverse.size() != n) defect("block-diagonal solve shapes do not match the factor");
  first.push_back(n);
  // Bands of consecutive blocks, each at least kBandColumns wide but the
  // last: narrower kernel calls run well below the kernels' speed.
  std::vector<std::uint64_t> bands;  // each band's first block, then count
  for (std::uint64_t b = 0; b < count;) {
    bands.push_back(b);
    const std::uint64_t start = first[b];
    while (b < count && first[b] - start < kBandColumns) ++b;
  }
  bands.push_back(count);
  NUVREL_ASSIGN(ComplexMatrix x, numerics::alloc_complex(n, n));
  const double* pre = !factor.scaling ? nullptr : factor.scaling->row_scale.data();
  const double* post = !factor.scaling ? nullptr : factor.scaling->col_scale.data();
  const bool careful = has_large_pivot(factor.lu);
  const MatrixView lu = view(factor.lu);
  const MutMatrixView w = view_mut(x);
  std::atomic<bool> all{true};
  run_claimed(bands.size() - 1, lu_factor_parts(n, threads::current_num_threads()), [&](std::uint64_t g) {
    const std::uint64_t b0 = bands[g], b1 = bands[g + 1], c0 = first[b0], m = first[b1] - c0;
    std::vector<std::uint64_t> block_of(m);
    for (std::uint64_t b = b0; b < b1; ++b)
      for (std::uint64_t c = first[b]; c < first[b + 1]; ++c) block_of[c - c0] = b;
    // The band's columns in the order of their first nonzero permuted row
    // (lead): column c0 + p of x holds column c0 + order[p].
    std::vector<std::uint64_t> lead(m, n), order(m);
    for (std::uint64_t q = 0; q < m; ++q) {
      const std::uint64_t b = block_of[q], o = first[b];
      for (std::uint64_t i = 0; i < blocks[b].rows; ++i) {
        const Complex z = blocks[b](i, c0 + q - o);
        if ((z.re != 0.0 || z.im != 0.0) && factor.inverse[o + i] < lead[q]) lead[q] = factor.inverse[o + i];
      }
    }
    for (std::uint64_t p = 0; p < m; ++p) order[p] = p;
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return lead[a] < lead[b]; });
    for (std::uint64_t p = 0; p < m; ++p) {
      const std::uint64_t q = order[p], b = block_of[q], o = first[b];
      for (std::uint64_t i = 0; i < blocks[b].rows; ++i) {
        const Complex z = blocks[b](i, c0 + q - o);
        w(factor.inverse[o + i], c0 + p) = pre != nullptr ? z * pre[o + i] : z;
      }
    }
    // L in steps down the leads: a step solves the rows from its lead to
    // the next step's for the columns that start above that, and updates
    // the rows below; columns join at the step whose rows hold their lead.
    // Steps span at least kStepRows rows, so the updates run near the
    // product kernel's speed, and zero rows above a lead cost little.
    std::uint64_t live = 0;
    while (live < m && lead[order[live]] < n) ++live;
    for (std::uint64_t p = 0; p < live;) {
      const std::uint64_t r0 = lead[order[p]];
      std::uint64_t q = p;
      while (q < live && lead[order[q]] < r0 + kStepRows) ++q;
      const std::uint64_t r1 = q < live ? lead[order[q]] : n;
      const MutMatrixView cols = w.block(r0, c0, r1 - r0, q);
      kernel::trsm(kernel::Triangle::UnitLower, lu.block(r0, r0, r1 - r0, r1 - r0), cols);
      if (r1 < n) kernel::gemm(w.block(r1, c0, n - r1, q), lu.block(r1, r0, n - r1, r1 - r0), false, cols, false, true);
      p = q;
    }
    // Back to the band's own column order (rows c0 .. n-1), a cycle of the
    // permutation at a time: column c0 + c takes column c0 + where[c].
    std::vector<std::uint64_t> where(m);
    for (std::uint64_t p = 0; p < m; ++p) where[order[p]] = p;
    std::vector<Complex> held(n - c0);
    for (std::uint64_t c = 0; c < m; ++c) {
      if (where[c] == c) continue;
      std::copy_n(&w(c0, c0 + c), n - c0, held.begin());
      std::uint64_t at = c;
      while (where[at] != c) {
        const std::uint64_t from = where[at];
        std::copy_n(&w(c0, c0 + from), n - c0, &w(c0, c0 + at));
        where[at] = at;
        at = from;
      }
      std::copy(held.begin(), held.end(), &w(c0, c0 + at));
      where[at] = at;
    }
    // U for rows o_b .. n-1 of block b's columns: the last block's rows for
    // the whole band, then up the band each block's own rows for the
    // columns of the blocks up to it.
    if (live > 0) {
      if (careful) {
        for (std::uint64_t b = b0; b < b1; ++b)
          upper_substitution(lu.block(first[b], first[b], n - first[b], n - first[b]),
                             w.block(first[b], first[b], n - first[b], blocks[b].rows), false);
      } else {
        const std::uint64_t ol = first[b1 - 1];
        kernel::trsm(kernel::Triangle::Upper, lu.block(ol, ol, n - ol, n - ol), w.block(ol, c0, n - ol, m));
        for (std::uint64_t b = b1 - 1; b-- > b0;) {
          const std::uint64_t o = first[b], h = first[b + 1] - o, nc = first[b + 1] - c0;
          const MutMatrixView rows = w.block(o, c0, h, nc);
          kernel::gemm(rows, lu.block(o, o + h, h, n - o - h), false, w.block(o + h, c0, n - o - h, nc), false, true);
          kernel::trsm(kernel::Triangle::Upper, lu.block(o, o, h, h), rows);
        }
      }
    }
    for (std::uint64_t q = 0; q < m; ++q) {
      const std::uint64_t o = first[block_of[q]];
      Complex* z = &w(o, c0 + q);
      if (post != nullptr)
        for (std::uint64_t i = 0; i < n - o; ++i) z[i] *= post[o + i];
      if (!finite_run(z, n - o)) all.store(false, std::memory_order_relaxed);
    }
  });
  finite = all.load();
  return x;
}

}  // namespace nuvrel::linalg
