// Dense linear algebra that Python does not reach: GMRES steps, the LU
// equilibration rule, product dispatch and the number format of messages.
// (solve, eig and svdvals are tested through their bindings against NumPy.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nuvrel/linalg/gmres.hpp"
#include "nuvrel/linalg/lu.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/format.hpp"
#include "nuvrel/numerics/parallel.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace la = nuvrel::linalg;
namespace gm = nuvrel::linalg::gmres;

namespace {

la::ComplexMatrix matrix(std::uint64_t r, std::uint64_t c, const std::vector<Complex>& rows_first) {
  la::ComplexMatrix m = la::zero_matrix(r, c);
  for (std::uint64_t i = 0; i < r; ++i)
    for (std::uint64_t j = 0; j < c; ++j) m(i, j) = rows_first[i * c + j];
  return m;
}

la::ComplexMatrix random_matrix(std::uint64_t n, std::uint64_t k, unsigned seed, double diag = 0.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d;
  la::ComplexMatrix m = la::zero_matrix(n, k);
  for (auto& z : m.data) z = Complex{d(gen), d(gen)} * (1.0 / std::sqrt(double(n)));
  for (std::uint64_t i = 0; i < std::min(n, k); ++i) m(i, i) += diag;
  return m;
}

la::ComplexMatrix copy_of(const la::ComplexMatrix& m) {
  la::ComplexMatrix c = la::zero_matrix(m.rows, m.cols);
  for (std::uint64_t i = 0; i < m.data.size(); ++i) c.data[i] = m.data[i];
  return c;
}

std::vector<Complex> times(const la::ComplexMatrix& a, const std::vector<Complex>& x) {
  std::vector<Complex> y(a.rows);
  for (std::uint64_t j = 0; j < a.cols; ++j)
    for (std::uint64_t i = 0; i < a.rows; ++i) y[i] += a(i, j) * x[j];
  return y;
}

struct GmresRun {
  nuvrel::Result<bool> outcome = false;
  gm::GmresState state;
};

// The protocol every driver follows, with a dense operator.
GmresRun drive(const la::ComplexMatrix& a, const std::vector<Complex>& b, std::uint64_t m, std::uint64_t limit,
          double rtol, double atol) {
  GmresRun run{false, gm::init(b, rtol, atol)};
  gm::GmresState& st = run.state;
  for (;;) {
    run.outcome = gm::check_convergence(st, limit);
    if (!run.outcome.ok() || run.outcome.value()) return run;
    EXPECT_TRUE(gm::begin_cycle(st, m).ok());
    for (std::uint64_t j = 0; j < st.restart; ++j) {
      auto step = gm::arnoldi_step(st, times(a, st.basis[j]), j, limit);
      if (!step.ok()) {
        run.outcome = std::move(step).error();
        return run;
      }
      if (!step.value()) break;
    }
    gm::update_solution(st);
    const std::vector<Complex> ax = times(a, st.x);
    for (std::size_t i = 0; i < b.size(); ++i) st.residual[i] = b[i] - ax[i];
  }
}

}  // namespace

TEST(Format, ShortestDigitsPositional) {
  const struct {
    double v;
    std::string text;
  } cases[] = {{1e-10, "0.0000000001"}, {0.1, "0.1"}, {300.0, "300"}, {1.5, "1.5"}, {0.0, "0"}, {-2.5e-3, "-0.0025"},
               {1e21, "1000000000000000000000"}, {123456.789, "123456.789"},
               {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "NaN"},
               {5e-324, "0." + std::string(323, '0') + "5"}};
  for (const auto& c : cases) EXPECT_EQ(nuvrel::numerics::format_decimal(c.v), c.text) << c.v;
}

TEST(Gmres, AgreesWithDenseSolve) {
  const std::uint64_t n = 40;
  const la::ComplexMatrix a = random_matrix(n, n, 7, 2.0);
  const la::ComplexMatrix bm = random_matrix(n, 1, 8);
  const std::vector<Complex> b(bm.data.begin(), bm.data.end());
  for (std::uint64_t m : {1, 5, 40}) {
    GmresRun run = drive(a, b, m, 1000, 1e-13, 0.0);
    ASSERT_TRUE(run.outcome.ok() && run.outcome.value()) << m;
    auto f = la::lu_factor(random_matrix(n, n, 7, 2.0));
    la::ComplexMatrix x = la::zero_matrix(n, 1);
    for (std::uint64_t i = 0; i < n; ++i) x(i, 0) = b[i];
    ASSERT_TRUE(la::lu_solve_in_place(f.value(), la::view_mut(x), false).ok());
    double err = 0.0, xn = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      err = std::hypot(err, nuvrel::abs(run.state.x[i] - x(i, 0)));
      xn = std::hypot(xn, nuvrel::abs(x(i, 0)));
    }
    EXPECT_LT(err, 1e-11 * xn) << m;
    EXPECT_LE(run.state.residual_norm, 1e-13 * run.state.rhs_norm);
    EXPECT_GE(run.state.iterations, 1u);
  }
  // A full-length cycle ends within n steps and converges at the next test.
  EXPECT_LE(drive(a, b, n, 1000, 1e-13, 0.0).state.iterations, n);
}

TEST(Gmres, EdgeCasesAndMessages) {
  const std::uint64_t n = 6;
  la::ComplexMatrix eye = la::zero_matrix(n, n);
  for (std::uint64_t i = 0; i < n; ++i) eye(i, i) = 1.0;
  std::vector<Complex> b(n);
  for (std::uint64_t i = 0; i < n; ++i) b[i] = Complex{double(i) + 1.0, -0.5};

  // b = 0 converges at once with x = 0.
  GmresRun zero = drive(eye, std::vector<Complex>(n), 4, 10, 1e-10, 0.0);
  EXPECT_TRUE(zero.outcome.value());
  EXPECT_EQ(zero.state.iterations, 0u);

  // The identity: one step, x = b.
  GmresRun id = drive(eye, b, 4, 10, 1e-10, 0.0);
  ASSERT_TRUE(id.outcome.ok() && id.outcome.value());
  EXPECT_EQ(id.state.iterations, 1u);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_LT(nuvrel::abs(id.state.x[i] - b[i]), 1e-14 * 6);

  // The zero operator breaks down at the first step.
  GmresRun broken = drive(la::zero_matrix(n, n), b, 4, 10, 1e-10, 0.0);
  ASSERT_FALSE(broken.outcome.ok());
  EXPECT_EQ(broken.outcome.error().fmt(), "GMRES Arnoldi breakdown before convergence");

  // The iteration limit inside a cycle; rtol = 0 makes atol the tolerance.
  la::ComplexMatrix diag = la::zero_matrix(n, n);
  for (std::uint64_t i = 0; i < n; ++i) diag(i, i) = double(i + 1);
  GmresRun limited = drive(diag, b, 2, 3, 0.0, 1e-10);
  ASSERT_FALSE(limited.outcome.ok());
  const std::string text = limited.outcome.error().fmt();
  EXPECT_EQ(text.rfind("GMRES did not converge after 3 iterations: residual ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 24), ", tolerance 0.0000000001") << text;
  // m = 1: one step per cycle.
  GmresRun one = drive(diag, b, 1, 1000, 1e-12, 0.0);
  EXPECT_TRUE(one.outcome.ok() && one.outcome.value());

  // A residual that is not finite fails the next test at once.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    gm::GmresState st = gm::init(b, 1e-10, 0.0);
    st.residual[2] = Complex{bad, 0.0};
    auto r = gm::check_convergence(st, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), std::string("GMRES did not converge after 0 iterations: residual ") +
                                   (std::isnan(bad) ? "NaN" : "inf") + ", tolerance " +
                                   nuvrel::numerics::format_decimal(1e-10 * gm::norm(b)));
  }
}

TEST(Gmres, RestartIsCappedBeforeAllocating) {
  std::vector<Complex> b(3, Complex{1.0, 0.0});
  gm::GmresState st = gm::init(b, 1e-10, 0.0);
  ASSERT_TRUE(gm::begin_cycle(st, std::numeric_limits<std::uint64_t>::max()).ok());
  EXPECT_EQ(st.restart, 3u);
  EXPECT_EQ(st.hessenberg.size(), 12u);
}

TEST(Lu, EquilibrationRule) {
  const struct {
    std::vector<Complex> a;
    std::vector<double> rows, cols;  // empty: unscaled
    std::vector<Complex> factored;   // the scaled matrix, rows first
  } cases[] = {
      {{5.0}, {}, {}, {5.0}},
      {{1.0, 0.0, 0.0, 1e-3}, {1.0, 1000.0}, {1.0, 1.0}, {1.0, 0.0, 0.0, 1.0}},
      {{1.0, 1e-3, 1.0, 2e-3}, {1.0, 1.0}, {1.0, 500.0}, {1.0, 0.5, 1.0, 1.0}},
      {{1.0, 1e-5, 1e-5, 1.0}, {}, {}, {1.0, 1e-5, 1e-5, 1.0}},
  };
  for (const auto& c : cases) {
    const std::uint64_t n = c.rows.empty() && c.a.size() == 1 ? 1 : 2;
    la::ComplexMatrix a = matrix(n, n, c.a);
    auto s = la::equilibrate(a);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.value().has_value(), !c.rows.empty());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(s.value()->row_scale[i], c.rows[i]);
      EXPECT_EQ(s.value()->col_scale[i], c.cols[i]);
    }
    const la::ComplexMatrix want = matrix(n, n, c.factored);
    for (std::uint64_t i = 0; i < n * n; ++i) EXPECT_EQ(a.data[i], want.data[i]);
  }
}

TEST(Lu, BalancedFactor) {
  // A graded matrix is factored balanced, D folded into the scales: here
  // D^-1 A D = [[1, 1/2], [2, 3]], which needs no equilibration. Where a
  // folded scale would leave [2^-1022, 2^1022] (the tiny index 0 tied to
  // index 1 alone), and where the matrix is not graded, the factor is
  // lu_factor's, bit for bit.
  const double g = std::ldexp(1.0, 60), tiny = std::ldexp(1.0, -1000);
  const struct {
    std::uint64_t n;
    std::vector<Complex> a;
    std::vector<double> rows, cols;  // log2 of the scales; empty: lu_factor's factor
  } cases[] = {
      {2, {1.0, 1.0 / g, g, 3.0}, {30, -29}, {-30, 29}},
      {3, {tiny, tiny, 0.0, tiny, 1.0, 1.0 / g, 0.0, g, 3.0}, {}, {}},
      {2, {1.0, 0.2, 0.3, 1.0}, {}, {}},
  };
  for (const auto& c : cases) {
    const la::ComplexMatrix a = matrix(c.n, c.n, c.a);
    auto f = la::lu_factor_balanced(copy_of(a));
    ASSERT_TRUE(f.ok());
    if (c.rows.empty()) {
      auto plain = la::lu_factor(copy_of(a));
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(f.value().scaling.has_value(), plain.value().scaling.has_value());
      for (std::uint64_t i = 0; i < c.n; ++i) {
        EXPECT_EQ(f.value().forward[i], plain.value().forward[i]);
        if (f.value().scaling) {
          EXPECT_EQ(f.value().scaling->row_scale[i], plain.value().scaling->row_scale[i]);
          EXPECT_EQ(f.value().scaling->col_scale[i], plain.value().scaling->col_scale[i]);
        }
      }
      for (std::uint64_t i = 0; i < c.n * c.n; ++i) EXPECT_EQ(f.value().lu.data[i], plain.value().lu.data[i]);
      continue;
    }
    ASSERT_TRUE(f.value().scaling.has_value());
    for (std::uint64_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(f.value().scaling->row_scale[i], std::ldexp(1.0, int(c.rows[i])));
      EXPECT_EQ(f.value().scaling->col_scale[i], std::ldexp(1.0, int(c.cols[i])));
    }
    // A (1/2, 2^59) = (1, 2^61), exactly.
    la::ComplexMatrix b = matrix(2, 1, {1.0, 2.0 * g});
    ASSERT_TRUE(la::lu_solve_in_place(f.value(), la::view_mut(b), false).ok());
    EXPECT_EQ(b(0, 0), Complex(0.5));
    EXPECT_EQ(b(1, 0), Complex(g / 2));
  }
  // Graded and singular: the balanced copy's factor fails, and so does the plain one.
  auto singular = la::lu_factor_balanced(matrix(2, 2, {1.0, 1.0 / g, g, 1.0}));
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().fmt(), "singular linear system");
}

TEST(Lu, RefusalsAndOverflow) {
  const Complex nan{std::nan(""), 0.0};
  const struct {
    std::uint64_t r, c;
    std::vector<Complex> a;
    const char* text;
  } cases[] = {
      {1, 1, {0.0}, "singular linear system"},
      {1, 1, {nan}, "require a finite nonempty square operator"},
      {2, 3, {1, 2, 3, 4, 5, 6}, "require a finite nonempty square operator"},
      {0, 0, {}, "require a finite nonempty square operator"},
      {2, 2, {1, 2, 2, 4}, "singular linear system"},
      {2, 2, {1, 2, 0, 0}, "singular linear system"},
      // Finite, unscaled, and U overflows: no use to any solve.
      {2, 2, {Complex{1e308, 1e308}, Complex{1e308, 1e308}, Complex{-1e308, 1e308}, Complex{1e308, 1e308}},
       "singular linear system"},
  };
  for (const auto& c : cases) {
    auto f = la::lu_factor(matrix(c.r, c.c, c.a));
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().fmt(), c.text);
  }
}

TEST(Lu, UnitMinusSparseBlocksInOnePass) {
  // The one-pass factor of I - S m is the three-pass one bit for bit: S of
  // 2 x 2 pairs on the diagonal (as sphere T-matrices), with a zero pair,
  // unscaled and with rows spanning 1e6 (scaled), on 1 and 4 threads; m
  // with a NaN is reported, and I - S m singular or overflowing fails as
  // lu_factor fails.
  const std::vector<std::uint64_t> sizes{48, 64, 96, 48, 33};
  std::uint64_t n = 0;
  for (std::uint64_t s : sizes) n += s;
  std::vector<la::ComplexMatrix> blocks;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> d;
  for (std::uint64_t s : sizes) {
    la::ComplexMatrix b = la::zero_matrix(s, s);
    for (std::uint64_t i = 0; i + 1 < s; i += 2)
      for (std::uint64_t r = i; r < i + 2; ++r)
        for (std::uint64_t c = i; c < i + 2; ++c) b(r, c) = i == 8 ? Complex{} : Complex{d(gen), d(gen)};
    if (s % 2 == 1) b(s - 1, s - 1) = Complex{d(gen), -0.0};
    ASSERT_TRUE(la::is_sparse_block(b));
    blocks.push_back(std::move(b));
  }
  auto three_passes = [&](const la::ComplexMatrix& m) {
    la::ComplexMatrix a = la::zero_matrix(n, n);
    la::block_diagonal_product_into(la::view_mut(a), blocks, la::view(m), false, true);
    for (std::uint64_t i = 0; i < n; ++i) a(i, i) += 1.0;
    return la::lu_factor(std::move(a));
  };
  for (bool scaled : {false, true}) {
    la::ComplexMatrix m = random_matrix(n, n, 17);
    if (scaled)
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < n; ++i) m(i, j) *= (i % 7 == 3 ? 1e6 : 1.0);
    auto want = three_passes(m);
    ASSERT_TRUE(want.ok());
    ASSERT_EQ(want.value().scaling.has_value(), scaled);
    for (std::uint64_t threads : {1, 4}) {
      nuvrel::threads::set_num_threads(threads);
      bool finite = false;
      auto got = la::lu_factor_unit_minus(blocks, m, finite);
      ASSERT_TRUE(finite && got.ok());
      const la::LuFactor &g = got.value(), &w = want.value();
      EXPECT_EQ(std::memcmp(g.lu.data.data(), w.lu.data.data(), n * n * sizeof(Complex)), 0) << scaled << threads;
      EXPECT_EQ(std::memcmp(g.forward.data(), w.forward.data(), n * sizeof(std::uint64_t)), 0);
      ASSERT_EQ(g.scaling.has_value(), w.scaling.has_value());
      if (scaled) {
        EXPECT_EQ(std::memcmp(g.scaling->row_scale.data(), w.scaling->row_scale.data(), n * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(g.scaling->col_scale.data(), w.scaling->col_scale.data(), n * sizeof(double)), 0);
      }
    }
    nuvrel::threads::set_num_threads(std::nullopt);
  }
  la::ComplexMatrix m = random_matrix(n, n, 17);
  m(100, 200) = Complex{0.0, std::nan("")};
  bool finite = true;
  EXPECT_FALSE(la::lu_factor_unit_minus(blocks, m, finite).ok());
  EXPECT_FALSE(finite);
  // S m = I: singular. S m overflowing to infinities: refused as lu_factor refuses it.
  std::vector<la::ComplexMatrix> units;
  units.push_back(la::zero_matrix(32, 32));
  la::ComplexMatrix eye = la::zero_matrix(32, 32);
  for (double big : {1.0, 1e200}) {
    for (std::uint64_t i = 0; i < 32; ++i) eye(i, i) = big;
    for (std::uint64_t i = 0; i < 32; ++i) units[0](i, i) = big;
    la::ComplexMatrix a = la::zero_matrix(32, 32);
    la::block_diagonal_product_into(la::view_mut(a), units, la::view(eye), false, true);
    for (std::uint64_t i = 0; i < 32; ++i) a(i, i) += 1.0;
    auto want = la::lu_factor(std::move(a));
    auto got = la::lu_factor_unit_minus(units, eye, finite);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(finite);
    EXPECT_EQ(got.error().fmt(), want.error().fmt()) << big;
  }
  // Every column of S nonzero: m is tested only through I - S m, which an
  // infinite or NaN part of m always reaches.
  for (Complex bad : {Complex{std::numeric_limits<double>::infinity(), 0.0}, Complex{0.0, std::nan("")}}) {
    for (std::uint64_t i = 0; i < 32; ++i) units[0](i, i) = Complex{0.0, i % 2 == 0 ? 1.0 : -2.0};
    la::ComplexMatrix bad_m = random_matrix(32, 32, 3);
    bad_m(7, 20) = bad;
    finite = true;
    EXPECT_FALSE(la::lu_factor_unit_minus(units, bad_m, finite).ok());
    EXPECT_FALSE(finite);
  }
}

TEST(Lu, PivotNearTheLargestDouble) {
  // [z] with z = 1e308 (1 + i): x = b / z is representable and must not come
  // back as zero from a reciprocal that overflowed.
  const Complex z{1e308, 1e308};
  for (bool adjoint : {false, true}) {
    auto f = la::lu_factor(matrix(1, 1, {z}));
    ASSERT_TRUE(f.ok());
    la::ComplexMatrix b = matrix(1, 1, {Complex{1e308, 0.0}});
    ASSERT_TRUE(la::lu_solve_in_place(f.value(), la::view_mut(b), adjoint).ok());
    const Complex want = adjoint ? Complex{0.5, 0.5} : Complex{0.5, -0.5};
    EXPECT_NEAR(b(0, 0).re, want.re, 1e-15);
    EXPECT_NEAR(b(0, 0).im, want.im, 1e-15);
  }
}

TEST(Products, DispatchRule) {
  nuvrel::threads::set_num_threads(8);
  EXPECT_EQ(la::product_parts(300, 1, 300), 1u);
  EXPECT_EQ(la::product_parts(64, 64, 64), 4u);
  EXPECT_EQ(la::product_parts(40, 40, 40), 1u);
  EXPECT_EQ(la::product_parts(1000, 1000, 1000), 8u);
  EXPECT_EQ(la::product_parts(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0), 1u);
  nuvrel::threads::set_num_threads(1);
  EXPECT_EQ(la::product_parts(1000, 1000, 1000), 1u);
  nuvrel::threads::set_num_threads(std::nullopt);
  // m x 0 times 0 x n is zero.
  la::ComplexMatrix a = la::zero_matrix(3, 0), b = la::zero_matrix(0, 4);
  la::ComplexMatrix p = la::matmul(la::view(a), la::view(b));
  EXPECT_EQ(p.rows, 3u);
  EXPECT_EQ(p.cols, 4u);
  for (const Complex& z : p.data) EXPECT_EQ(z, Complex{});
}

TEST(Products, SparseBlocksGiveTheSumsBitForBit) {
  // Each entry of S m (and -(S m)) by a sparse block is the sum, from zero,
  // of its row's nonzero terms in ascending columns, as Complex forms each:
  // a block of 2 x 2 pairs (taken two rows at a time), one with a lone
  // diagonal entry, and one pattern of neither; signed zeros, huge and tiny
  // parts, overflow to infinity.
  const double big = 1e300, tiny = 1e-300;
  const std::vector<Complex> values{{1.5, -2.0}, {-0.0, 0.0}, {big, big}, {tiny, -tiny}, {0.0, -0.0},
                                    {-3.25, 0.125}, {2.0, 1e-17}, {-big, 0.5}};
  auto pick = [&](std::uint64_t i) { return values[i * 7 % values.size()]; };
  std::vector<la::ComplexMatrix> blocks;
  la::ComplexMatrix pairs = la::zero_matrix(32, 32), lone = la::zero_matrix(16, 16), other = la::zero_matrix(32, 32);
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < 32; i += 2)
    for (std::uint64_t r = i; r < i + 2; ++r)
      for (std::uint64_t c = i; c < i + 2; ++c) {
        const Complex z = pick(k++);
        pairs(r, c) = z.re == 0.0 && z.im == 0.0 ? Complex{-0.75, 3.0} : z;  // every entry of a pair nonzero
      }
  // Rows whose terms are both -0 where m is -0: the sum from +0 gives +0.
  pairs(10, 10) = {1.0, -1.0}, pairs(10, 11) = {2.0, -3.0}, pairs(11, 10) = {1.5, -2.0}, pairs(11, 11) = {0.5, -0.25};
  for (std::uint64_t i = 0; i < 16; ++i) lone(i, i) = pick(k++);
  for (std::uint64_t i = 0; i < 32; ++i) other(i, (i * 5) % 32) = pick(k++);
  blocks.push_back(std::move(pairs));
  blocks.push_back(std::move(lone));
  blocks.push_back(std::move(other));
  const std::uint64_t n = 80, cols = 70;
  la::ComplexMatrix m = la::zero_matrix(n, cols);
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t i = 0; i < n; ++i) m(i, j) = (i / 2 + j) % 4 == 0 ? Complex{-0.0, -0.0} : pick(i * 3 + j + 1);
  for (const la::ComplexMatrix& b : blocks) ASSERT_TRUE(la::is_sparse_block(b));
  for (bool negate : {false, true}) {
    la::ComplexMatrix got = la::zero_matrix(n, cols);
    la::block_diagonal_product_into(la::view_mut(got), blocks, la::view(m), false, negate);
    std::uint64_t o = 0;
    for (const la::ComplexMatrix& b : blocks) {
      for (std::uint64_t j = 0; j < cols; ++j)
        for (std::uint64_t r = 0; r < b.rows; ++r) {
          Complex sum{0.0, 0.0};
          for (std::uint64_t c = 0; c < b.cols; ++c)
            if (b(r, c).re != 0.0 || b(r, c).im != 0.0) sum += b(r, c) * m(o + c, j);
          const Complex want = negate ? -sum : sum;
          EXPECT_EQ(std::memcmp(&got(o + r, j), &want, sizeof want), 0) << o + r << " " << j << " " << negate;
        }
      o += b.rows;
    }
  }
}

TEST(Products, ConjugatedAndAdjointForms) {
  // Against plain loops, at a size that splits over the pool and one that
  // does not; transposes are views.
  for (std::uint64_t n : {3, 150}) {
    const la::ComplexMatrix a = random_matrix(n, n + 2, 31), b = random_matrix(n, 4 + n, 32);
    nuvrel::threads::set_num_threads(4);
    const la::ComplexMatrix ahb = la::matmul_b(la::transposed(la::view(a)), la::view(b));  // A^H B
    const la::ComplexMatrix abh = la::matmul_adjoint(b, b);                                 // B B^H
    nuvrel::threads::set_num_threads(std::nullopt);
    ASSERT_EQ(ahb.rows, n + 2);
    ASSERT_EQ(ahb.cols, n + 4);
    double err = 0.0;
    for (std::uint64_t i = 0; i < n + 2; ++i)
      for (std::uint64_t j = 0; j < n + 4; ++j) {
        Complex s{};
        for (std::uint64_t k = 0; k < n; ++k) s += nuvrel::conj(a(k, i)) * b(k, j);
        err = std::max(err, nuvrel::abs(ahb(i, j) - s));
      }
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        Complex s{};
        for (std::uint64_t k = 0; k < n + 4; ++k) s += b(i, k) * nuvrel::conj(b(j, k));
        err = std::max(err, nuvrel::abs(abh(i, j) - s));
      }
    EXPECT_LT(err, 1e-14 * double(n)) << n;
  }
  // The operator callback: q^H X of a 5 x 3 q and a 5 x 2 shape is 6 values.
  const la::ComplexMatrix q = random_matrix(5, 3, 33), shape = la::zero_matrix(5, 2);
  std::vector<Complex> x(10, Complex{1.0, -1.0});
  auto r = la::solve_product(shape, q, true, x);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 6u);
}

TEST(Lu, FactorSplitRule) {
  // Factorizations of two block columns and more use every thread; solves
  // of 32 right-hand sides and more cut them into about eight tiles.
  const struct {
    std::uint64_t n, threads, parts;
  } cases[] = {{63, 8, 1}, {127, 8, 1}, {128, 8, 8}, {128, 3, 3}, {2000, 8, 8}, {2000, 1, 1}};
  for (const auto& c : cases) EXPECT_EQ(la::lu_factor_parts(c.n, c.threads), c.parts) << c.n << " " << c.threads;
  EXPECT_EQ(la::lu_solve_parts(2000, 31, 8), 1u);
  EXPECT_EQ(la::lu_solve_parts(32, 64, 8), 1u);
  EXPECT_EQ(la::lu_solve_parts(2048, 64, 8), 2u);
  EXPECT_EQ(la::lu_solve_parts(500, 500, 8), 8u);
  EXPECT_EQ(la::lu_solve_parts(1920, 1920, 3), 3u);
  const std::uint64_t columns[][2] = {{32, 32}, {64, 32}, {500, 64}, {1920, 240}, {2000, 256}, {5000, 256}};
  for (const auto& c : columns) EXPECT_EQ(la::lu_solve_columns(c[0]), c[1]) << c[0];
}

TEST(Lu, BlockDiagonalSolve) {
  // Rows o_j .. n-1 of the columns of block j are those of the full solve
  // of the dense block-diagonal right-hand side, bit for bit the same on
  // every thread count. Uneven blocks, alone and solved together in bands;
  // a matrix without a dominant diagonal (its pivots move rows across
  // blocks); rows spanning 1e6 (the equilibrated path); blocks of 2 x 2
  // pairs (their columns start at different rows) and with a zero column.
  const struct {
    const char* name;
    std::vector<std::uint64_t> sizes;
    bool scaled;
    int pattern;  // 0 dense, 1 2 x 2 pairs, 2 dense with a zero column
  } cases[] = {{"one", {1}, false, 0},           {"three", {3, 5, 2}, false, 0},
               {"uneven", {40, 7, 64, 33, 16}, true, 0}, {"pairs", {48, 48, 48, 48}, false, 1},
               {"zero column", {30, 50, 70}, true, 2},
               {"many small", {8, 12, 8, 16, 8, 24, 8, 8, 40, 8, 8, 8, 4}, true, 1}};
  for (const auto& c : cases) {
    std::uint64_t n = 0;
    for (std::uint64_t s : c.sizes) n += s;
    la::ComplexMatrix a = random_matrix(n, n, 31);
    if (c.scaled)
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) a(i, j) *= std::pow(10.0, (6.0 * i) / n);
    std::vector<la::ComplexMatrix> blocks;
    la::ComplexMatrix d = la::zero_matrix(n, n);
    std::uint64_t o = 0;
    for (std::uint64_t b = 0; b < c.sizes.size(); ++b) {
      const std::uint64_t m = c.sizes[b];
      la::ComplexMatrix t = random_matrix(m, m, 40 + unsigned(b), 1.0);
      for (std::uint64_t j = 0; j < m; ++j)
        for (std::uint64_t i = 0; i < m; ++i)
          if ((c.pattern == 1 && i / 2 != j / 2) || (c.pattern == 2 && j == m / 2)) t(i, j) = Complex{};
      for (std::uint64_t j = 0; j < m; ++j)
        for (std::uint64_t i = 0; i < m; ++i) d(o + i, o + j) = t(i, j);
      blocks.push_back(std::move(t));
      o += m;
    }
    la::ComplexMatrix first;
    for (std::uint64_t threads : {1u, 3u, 8u}) {
      nuvrel::threads::set_num_threads(threads);
      auto f = la::lu_factor(copy_of(a));
      ASSERT_TRUE(f.ok()) << c.name;
      la::ComplexMatrix full = copy_of(d);
      ASSERT_TRUE(la::lu_solve_in_place(*f, la::view_mut(full), false).ok());
      bool finite = false;
      auto part = la::lu_solve_block_diagonal(*f, blocks, finite);
      ASSERT_TRUE(part.ok() && finite) << c.name;
      double scale = 0.0;
      for (const Complex& z : full.data) scale = std::max(scale, nuvrel::abs(z));
      if (threads == 1) first = copy_of(*part);
      o = 0;
      for (std::uint64_t m : c.sizes) {
        for (std::uint64_t j = o; j < o + m; ++j)
          for (std::uint64_t i = o; i < n; ++i) {
            ASSERT_LE(nuvrel::abs((*part)(i, j) - full(i, j)), 1e-12 * scale) << c.name << " " << i << " " << j;
            ASSERT_TRUE((*part)(i, j).re == first(i, j).re && (*part)(i, j).im == first(i, j).im)
                << c.name << " threads " << threads << " " << i << " " << j;
          }
        o += m;
      }
    }
  }
  nuvrel::threads::set_num_threads(std::nullopt);
}

TEST(Lu, BlockDiagonalSolveEdges) {
  // A solution past the largest double is reported as not finite; a pivot
  // near the largest double takes the substitution with scaled division.
  const std::uint64_t n = 6;
  std::vector<la::ComplexMatrix> blocks;
  blocks.push_back(random_matrix(2, 2, 3, 1e300));
  blocks.push_back(random_matrix(4, 4, 4, 1e300));
  la::ComplexMatrix tiny = la::zero_matrix(n, n);
  for (std::uint64_t i = 0; i < n; ++i) tiny(i, i) = 1e-300;
  bool finite = true;
  auto f = la::lu_factor(copy_of(tiny));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(la::lu_solve_block_diagonal(*f, blocks, finite).ok());
  EXPECT_FALSE(finite);

  la::ComplexMatrix huge = random_matrix(n, n, 5);
  for (std::uint64_t i = 0; i < n; ++i) huge(i, i) = Complex{1.5e308, 0.0};
  blocks[0] = random_matrix(2, 2, 6, 1e300);
  blocks[1] = random_matrix(4, 4, 7, 1e300);
  la::ComplexMatrix d = la::zero_matrix(n, n);
  for (std::uint64_t j = 0; j < 2; ++j)
    for (std::uint64_t i = 0; i < 2; ++i) d(i, j) = blocks[0](i, j);
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t i = 0; i < 4; ++i) d(2 + i, 2 + j) = blocks[1](i, j);
  f = la::lu_factor(copy_of(huge));
  ASSERT_TRUE(f.ok());
  la::ComplexMatrix full = copy_of(d);
  ASSERT_TRUE(la::lu_solve_in_place(*f, la::view_mut(full), false).ok());
  auto part = la::lu_solve_block_diagonal(*f, blocks, finite);
  ASSERT_TRUE(part.ok() && finite);
  double scale = 0.0;
  for (const Complex& z : full.data) scale = std::max(scale, nuvrel::abs(z));
  EXPECT_GT(scale, 1e-9);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = j < 2 ? 0 : 2; i < n; ++i)
      EXPECT_LE(nuvrel::abs((*part)(i, j) - full(i, j)), 1e-14 * scale) << i << " " << j;
}
