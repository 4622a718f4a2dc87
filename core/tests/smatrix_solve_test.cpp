// Solves of two stacked S-matrices, their recorded states and flagged blocks,
// which Python reaches only through operations built on them: against
// numpy.linalg.solve (data/make_stacked_solve.py), closed forms and the
// residual of the system itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/solve.hpp"
#include "reference_table.hpp"

using nuvrel::Complex;
namespace la = nuvrel::linalg;
namespace sm = nuvrel::smatrix;
namespace cod = nuvrel::saved;
using la::ComplexMatrix;
using sm::SolverKind;

namespace {

// The generator of make_stacked_solve.py.
struct Lcg {
  std::uint64_t s;
  // The state wraps modulo 2^64 by unsigned overflow. Dropping the low 11 bits leaves 53, exactly
  // what a double holds, so the result lies in [0, 1) with no rounding. The reference table
  // depends on this sequence.
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1p-53;
  }
  ComplexMatrix block(std::uint64_t rows, std::uint64_t cols, double scale) {
    ComplexMatrix m = la::zero_matrix(rows, cols);
    for (Complex& z : m.data) {
      // Two draws per entry, real part first, walking the storage order (down each column).
      // Swapping them or looping by rows would give other matrices than the reference solutions
      // belong to.
      const double re = 2 * next() - 1, im = 2 * next() - 1;
      z = Complex{scale * re, scale * im};
    }
    return m;
  }
};

// The solves take their right-hand side over, so tests pass a copy and keep the original for the
// residual check.
ComplexMatrix copy_of(const ComplexMatrix& m) {
  ComplexMatrix out = la::zero_matrix(m.rows, m.cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) out.data[i] = m.data[i];
  return out;
}

double max_abs(const ComplexMatrix& m) {
  double s = 0;
  for (const Complex& z : m.data) s = std::max(s, nuvrel::abs(z));
  return s;
}

// max |(I - A B) Z - F| (or with the adjoint), by plain loops.
double residual(const ComplexMatrix& a, const ComplexMatrix& b, const ComplexMatrix& z, const ComplexMatrix& f,
                bool adjoint) {
  // The size comes from a alone: a and b must both be n by n, and z and f must share one shape.
  const std::uint64_t n = a.rows;
  ComplexMatrix ab = la::zero_matrix(n, n);
  // The k, j, i order runs the inner loop down contiguous columns, which matters at n = 512. The
  // product is formed once and serves both directions; the adjoint reads it transposed and
  // conjugated below.
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < n; ++i) ab(i, j) += a(i, k) * b(k, j);
  double worst = 0;
  for (std::uint64_t c = 0; c < z.cols; ++c)
    for (std::uint64_t i = 0; i < n; ++i) {
      // Starting from z(i, c) accounts for the identity in I - A B, so only the product has to be
      // subtracted.
      Complex s = z(i, c);
      for (std::uint64_t k = 0; k < n; ++k) s = s - (adjoint ? conj(ab(k, i)) : ab(i, k)) * z(k, c);
      worst = std::max(worst, nuvrel::abs(s - f(i, c)));
    }
  return worst;
}

struct Case {
  ComplexMatrix a, b, r;
};

Case lcg_case(std::uint64_t n, std::uint64_t m) {
  // The seed ties the data to the size: n = 512, m = 8 gives 512008. The draws must stay in the
  // order a, b, r, since all three share one stream.
  Lcg g{1000 * n + m};
  Case c;
  // Real and imaginary parts are at most 0.45/n in size, so a row sum of |re| + |im| is at most
  // 0.9. For the two factors together that gives 0.9 * 0.9 = 0.81, below 1 at any n, so these
  // cases pass the cheap bound.
  c.a = g.block(n, n, 0.45 / n);
  c.b = g.block(n, n, 0.45 / n);
  c.r = g.block(n, m, 1.0);
  return c;
}

// A pair whose cheap bound |A| (|B| 1) exceeds 1 while A B stays small: the
// alternating columns of A cancel against the constant B.
Case cancelling_case(std::uint64_t n, std::uint64_t m) {
  Lcg g{7};
  Case c;
  c.a = g.block(n, n, 0.1 / n);
  // For even n the +1/n and -1/n columns cancel against a constant B, and only the 0.1/n noise
  // survives in A B. Taken by magnitude they add up instead: rows of |A| sum to about 1 and those
  // of |B| to 2, so the cheap bound comes out near 2.
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) c.a(i, j) += Complex{(j % 2 ? -1.0 : 1.0) / n, 0.0};
  c.b = la::zero_matrix(n, n);
  for (Complex& z : c.b.data) z = Complex{2.0 / n, 0.0};
  c.r = g.block(n, m, 1.0);
  return c;
}

// A = diag(rho e^(i t_k)), B = I, R = (1 + 0.5 i) times a ramp: GMRES
// shrinks the residual by about rho a step.
Case circle_case(std::uint64_t n, std::uint64_t m, double rho) {
  Case c{la::zero_matrix(n, n), la::zero_matrix(n, n), la::zero_matrix(n, m)};
  for (std::uint64_t k = 0; k < n; ++k) {
    const double t = 2 * M_PI * double(k) / double(n);
    c.a(k, k) = Complex{rho * std::cos(t), rho * std::sin(t)};
    c.b(k, k) = Complex{1.0, 0.0};
    for (std::uint64_t j = 0; j < m; ++j) c.r(k, j) = Complex{1.0, 0.5} * (1.0 + double((k + j) % 7));
  }
  return c;
}

}  // namespace

TEST(StackedSolve, AgainstNumpySolve) {
  std::map<std::pair<int, int>, std::vector<std::vector<double>>> ref;
  // Rows are grouped by (n, m). The remaining fields are the row and column of one entry of the
  // solution, then its real and imaginary parts.
  for (const auto& row : nuvrel::testing::read_table("stacked_solve_ref.txt"))
    ref[{int(row[0]), int(row[1])}].push_back(row);
  ASSERT_EQ(ref.size(), 4u);
  for (const auto& [size, rows] : ref) {
    const auto [n, m] = size;
    Case c = lcg_case(n, m);
    auto st = sm::solve::gmres_value(la::view(c.a), la::view(c.b), copy_of(c.r));
    ASSERT_TRUE(st.ok()) << n << " " << m;
    // Iteration is tried from n = 512 and up to m = 8 columns only.
    EXPECT_EQ(st.value().kind, n == 512 && m == 8 ? SolverKind::Iterative : SolverKind::Factored) << n << " " << m;
    const ComplexMatrix& x = st.value().solution;
    ASSERT_EQ(x.rows, std::uint64_t(n));
    ASSERT_EQ(x.cols, std::uint64_t(m));
    double err = 0, scale = 0;
    for (const auto& r : rows) {
      const Complex want{r[4], r[5]};
      err = std::max(err, nuvrel::abs(x(std::uint64_t(r[2]), std::uint64_t(r[3])) - want));
      scale = std::max(scale, nuvrel::abs(want));
    }
    EXPECT_LE(err, 1e-14 * scale) << n << " " << m;
    // The table check covers just the entries it lists; the residual covers the whole solution.
    EXPECT_LE(residual(c.a, c.b, x, c.r, false), 1e-14 * max_abs(c.r)) << n << " " << m;
  }
}

TEST(StackedSolve, RoutesAndFallbacks) {
  const std::uint64_t n = 512;
  // Cheap bound fails, exact row sums pass: GMRES on the kept I - A B.
  Case c = cancelling_case(n, 3);
  // The inner call bounds |B| 1 row by row and the outer one multiplies that by |A|. One row
  // reaching 1 is enough to fail the cheap test, hence the maximum.
  auto w = sm::solve::abs_product_bound(la::view(c.a), sm::solve::abs_product_bound(la::view(c.b),
                                                                                      std::vector<double>(n, 1.0)));
  EXPECT_GE(*std::max_element(w.begin(), w.end()), 1.0);
  auto st = sm::solve::gmres_value(la::view(c.a), la::view(c.b), copy_of(c.r));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value().kind, SolverKind::Assembled);
  EXPECT_LE(residual(c.a, c.b, st.value().solution, c.r, false), 1e-14 * max_abs(c.r));
  // The state must keep exactly the matrix that system_matrix builds, so the comparison has no
  // tolerance. ASSERT stops at the first mismatch instead of reporting up to 512 * 512 of them.
  const ComplexMatrix sys = sm::solve::system_matrix(la::view(c.a), la::view(c.b));
  for (std::size_t i = 0; i < sys.data.size(); ++i) ASSERT_EQ(st.value().assembled.data[i], sys.data[i]);

  // A zero right-hand side on an iterative route: zero, with the route's kind.
  auto zero = sm::solve::gmres_value(la::view(c.a), la::view(c.b), la::zero_matrix(n, 2));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().kind, SolverKind::Assembled);
  EXPECT_EQ(max_abs(zero.value().solution), 0.0);
  Case small = lcg_case(n, 8);
  auto zero_free = sm::solve::gmres_value(la::view(small.a), la::view(small.b), la::zero_matrix(n, 8));
  ASSERT_TRUE(zero_free.ok());
  EXPECT_EQ(zero_free.value().kind, SolverKind::Iterative);

  // Contracting but slow (A B with eigenvalues on a circle of radius 0.7):
  // 16 steps do not reach the tolerance, and the dense solve answers.
  Case slow_case = circle_case(n, 2, 0.7);
  auto slow = sm::solve::gmres_value(la::view(slow_case.a), la::view(slow_case.b), copy_of(slow_case.r));
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow.value().kind, SolverKind::Factored);
  for (std::uint64_t k = 0; k < n; ++k) {
    const Complex want = nuvrel::numerics::complex_div(slow_case.r(k, 1), 1.0 - slow_case.a(k, k));
    ASSERT_LE(nuvrel::abs(slow.value().solution(k, 1) - want), 1e-14 * nuvrel::abs(want));
  }

  // The tolerance follows the smallest column while the residual covers all
  // of them: at radius 0.05 equal columns converge in about 12 steps, but
  // one column 1e-10 times the others spends all 16 and ends on the dense
  // path (bench/stacked_solve_bench.cpp measures what that costs).
  Case even = circle_case(n, 8, 0.05);
  auto ev = sm::solve::gmres_value(la::view(even.a), la::view(even.b), copy_of(even.r));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value().kind, SolverKind::Iterative);
  EXPECT_LE(residual(even.a, even.b, ev.value().solution, even.r, false), 1e-14 * max_abs(even.r));
  // Twelve steps give 0.05^12 = 2.4e-16. Ten more orders of magnitude cost about 8 further steps
  // at 1.3 digits each, 20 in all and past the limit of 16.
  for (std::uint64_t i = 0; i < n; ++i) even.r(i, 3) = even.r(i, 3) * 1e-10;
  auto un = sm::solve::gmres_value(la::view(even.a), la::view(even.b), copy_of(even.r));
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(un.value().kind, SolverKind::Factored);

  // A non-finite right-hand side, whatever the size.
  for (std::uint64_t size : {4u, 512u}) {
    // Size 4 goes straight to the dense solve, while 512 with two columns qualifies for iteration,
    // so both entrances must report the bad input.
    Case bad = lcg_case(size, 2);
    bad.r(size - 1, 1) = Complex{std::nan(""), 0.0};
    auto e = sm::solve::gmres_value(la::view(bad.a), la::view(bad.b), std::move(bad.r));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().fmt(), "singular linear system");
  }
}

TEST(StackedSolve, TangentsOfEveryKind) {
  const std::uint64_t n = 512;
  // One case per kind: 512 by 8 iterates, the cancelling pair keeps its assembled matrix, and 511
  // by 9 misses both limits for iteration and is factored.
  Case iter = lcg_case(n, 8), assembled = cancelling_case(n, 2), factored = lcg_case(511, 9);
  for (Case* c : {&iter, &assembled, &factored}) {
    auto st = sm::solve::gmres_value(la::view(c->a), la::view(c->b), copy_of(c->r));
    ASSERT_TRUE(st.ok());
    const SolverKind kind = st.value().kind;
    for (bool adjoint : {false, true}) {
      Lcg g{adjoint ? 12u : 11u};
      // Four columns, unlike the 8, 2 or 9 of the value solve: a state serves tangents of any
      // width.
      ComplexMatrix f = g.block(c->a.rows, 4, 1.0);
      auto z = sm::solve::gmres_tangent(st.value(), la::view(c->a), la::view(c->b), copy_of(f), adjoint);
      ASSERT_TRUE(z.ok());
      EXPECT_LE(residual(c->a, c->b, z.value(), f, adjoint), 1e-14 * max_abs(f))
          << int(kind) << " adjoint " << adjoint;
      auto z0 = sm::solve::gmres_tangent(st.value(), la::view(c->a), la::view(c->b), la::zero_matrix(c->a.rows, 3),
                                         adjoint);
      ASSERT_TRUE(z0.ok());
      EXPECT_EQ(z0.value().cols, 3u);
      EXPECT_EQ(max_abs(z0.value()), 0.0);
      ComplexMatrix nan = copy_of(f);
      nan(0, 0) = Complex{0.0, std::nan("")};
      auto e = sm::solve::gmres_tangent(st.value(), la::view(c->a), la::view(c->b), std::move(nan), adjoint);
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().fmt(), "singular linear system");
    }
    // One state has now served both directions, including failed calls, and must still be of the
    // same kind.
    EXPECT_EQ(st.value().kind, kind);
  }
}

TEST(StackedSolve, UpwardBounds) {
  const double tiny = std::numeric_limits<double>::denorm_min(), big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // The result is the next double towards +infinity. From zero of either sign that is the smallest
  // subnormal. Below 1 the doubles lie twice as dense, so -1 moves by 2^-53 where 1 moves by
  // 2^-52. Infinity and NaN stay as they are.
  EXPECT_EQ(sm::solve::round_up(0.0), tiny);
  EXPECT_EQ(sm::solve::round_up(-0.0), tiny);
  EXPECT_EQ(sm::solve::round_up(1.0), 1.0 + 0x1p-52);
  EXPECT_EQ(sm::solve::round_up(-1.0), -1.0 + 0x1p-53);
  EXPECT_EQ(sm::solve::round_up(-inf), -big);
  EXPECT_EQ(sm::solve::round_up(inf), inf);
  EXPECT_TRUE(std::isnan(sm::solve::round_up(std::nan(""))));
  // |M| v bounds from above, whatever the storage order, and skips zeros.
  Lcg g{3};
  ComplexMatrix m = g.block(5, 4, 1.0);
  m(2, 1) = Complex{};
  const std::vector<double> v{0.5, 2.0, 0.0, 1.0, 7.0};  // longer than cols: the rest unused
  const auto y = sm::solve::abs_product_bound(la::view(m), v);
  ComplexMatrix t = la::zero_matrix(4, 5);
  for (std::uint64_t i = 0; i < 5; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) t(j, i) = m(i, j);
  // The transposed view of t shows the same entries as m in the other storage order. The bounds
  // must be equal to the last bit, not merely close.
  EXPECT_EQ(sm::solve::abs_product_bound(la::transposed(la::view(t)), v), y);
  for (std::uint64_t i = 0; i < 5; ++i) {
    double exact = 0;
    // The magnitude used is |re| + |im|, which is never below the modulus and needs no square
    // root.
    for (std::uint64_t j = 0; j < 4; ++j) exact += (std::fabs(m(i, j).re) + std::fabs(m(i, j).im)) * v[j];
    EXPECT_GE(y[i], exact);
    // The upper limit keeps the bound tight: 1e-14 allows some 45 units of 2.2e-16 for the upward
    // rounding.
    EXPECT_LE(y[i], exact * (1 + 1e-14));
  }
}

TEST(SolverStateSaved, EveryKindRoundTripsAndForgeriesFail) {
  Lcg g{5};
  std::vector<sm::SolverState> states;
  for (SolverKind kind : {SolverKind::Iterative, SolverKind::Assembled, SolverKind::Factored}) {
    sm::SolverState st;
    if (kind == SolverKind::Factored) {
      // The factored state comes from a real dense solve, so that its factors belong together; the
      // other kinds can be filled in by hand.
      auto d = sm::solve::dense_solve(g.block(1, 1, 1.0), g.block(1, 2, 1.0));
      ASSERT_TRUE(d.ok());
      st = std::move(d).value();
    } else {
      st.solution = g.block(1, 2, 1.0);
      st.kind = kind;
      if (kind == SolverKind::Assembled) st.assembled = g.block(1, 1, 1.0);
    }
    states.push_back(std::move(st));
  }
  // A 1 by 1 system with two right-hand sides takes 89 bytes whatever the kind, so the length
  // alone does not tell the kinds apart.
  ASSERT_EQ(sm::solve::saved::solver_state_spec(1, 2).value(), 89u);
  for (const sm::SolverState& st : states) {
    auto bytes = sm::solve::saved::write_solver_state(st);
    ASSERT_TRUE(bytes.ok());
    std::vector<std::uint8_t> b(bytes.value().begin(), bytes.value().end());
    ASSERT_EQ(b.size(), 89u);
    auto back = sm::solve::saved::read_solver_state(b);
    ASSERT_TRUE(back.ok());
    auto again = sm::solve::saved::write_solver_state(back.value());
    // Comparing the rewritten bytes checks every stored field at once, without naming them.
    EXPECT_EQ(std::vector<std::uint8_t>(again.value().begin(), again.value().end()), b);
    EXPECT_EQ(back.value().kind, st.kind);
    auto rejected = [](std::vector<std::uint8_t> v) { return !sm::solve::saved::read_solver_state(v).ok(); };
    std::vector<std::uint8_t> kind3 = b, nan = b, shorter(b.begin(), b.end() - 1), longer = b;
    // Byte 16 holds the kind, and 3 is the first value past the three valid ones. The numbers
    // start right after it at byte 17, where the NaN goes.
    kind3[16] = 3;
    longer.push_back(0);
    const double q = std::nan("");
    std::memcpy(nan.data() + 17, &q, 8);
    for (const auto& bad : {kind3, nan, shorter, longer}) EXPECT_TRUE(rejected(bad));
    if (st.kind != SolverKind::Factored) {
      std::vector<std::uint8_t> stray = b;
      stray.back() = 1;  // in the zero payload of kind 0, the zero tail of kind 1
      EXPECT_TRUE(rejected(stray));
    }
  }
}

TEST(FlaggedMatrix, StorageOrderTravelsWithTheFlag) {
  Lcg g{9};
  ComplexMatrix m = g.block(3, 3, 1.0);
  // A row-major view (unit column stride) of m's transpose.
  const la::MatrixView row_major{m.data.data(), 3, 3, 3, 1};
  const sm::FlaggedMatrix f = sm::flagged_copy(row_major);
  EXPECT_EQ(f.flag, 1);
  const sm::FlaggedMatrix c = sm::flagged_copy(la::view(m));
  EXPECT_EQ(c.flag, 0);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) {
      EXPECT_EQ(f.view()(i, j), m(j, i));
      EXPECT_EQ(c.view()(i, j), m(i, j));
    }
  // One flag byte and nine complex numbers of 16 bytes each: 145. The dimension is not stored, so
  // the reader has to be given the 3.
  auto w = cod::Writer::with_capacity(1 + 16 * 9);
  ASSERT_TRUE(w.ok());
  sm::saved::write_flagged_matrix(w.value(), f);
  std::vector<std::uint8_t> b(w.value().bytes().begin(), w.value().bytes().end());
  ASSERT_EQ(b.size(), 145u);
  cod::SavedCursor cur(b);
  auto back = sm::saved::read_flagged_matrix(cur, 3);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(cur.left, 0u);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(back.value().view()(i, j), m(j, i));
  // Three ways to fail: a flag other than 0 or 1, a payload one byte short, and no bytes at all,
  // not even the flag.
  std::vector<std::uint8_t> flag2 = b, cut(b.begin(), b.end() - 1);
  flag2[0] = 2;
  for (auto& bad : {flag2, cut, std::vector<std::uint8_t>{}}) {
    cod::SavedCursor bc(bad);
    auto r = sm::saved::read_flagged_matrix(bc, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "invalid native derivative state");
  }
}
