// Lattice cells: the checks and their order, reciprocal rows and volume,
// the basis reduction, the coordinate helpers, and the vector kernels of the
// lattice-sum number types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "nuvrel/lattice/inputs.hpp"

namespace lattice = nuvrel::lattice;
using lattice::Mat3;
using lattice::Vec3;
using nuvrel::Complex;

namespace {

const double kNaN = std::nan("");
constexpr double kPi = 3.141592653589793;

const std::string kDim = "invalid lattice dimension or Bloch vector";
const std::string kFinite = "require finite lattice vectors in dimension 1, 2 or 3";
const std::string kIndependent = "lattice vectors must be independent";
const std::string kSingular = "lattice is numerically singular";
const std::string kShape = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector";

template <class T>
std::string text(const nuvrel::Result<T>& r) {
  return r.ok() ? "" : r.error().fmt();
}

// Determinant and product of 3 x 3 row-major matrices.
double det3(const Mat3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return c;
}
Mat3 transpose(const Mat3& a) {
  Mat3 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[3 * i + j] = a[3 * j + i];
  return t;
}
double row_norm2(const Mat3& m, int i) { return m[3 * i] * m[3 * i] + m[3 * i + 1] * m[3 * i + 1] + m[3 * i + 2] * m[3 * i + 2]; }

TEST(LatticeCell, ChecksInOrder) {
  struct Case {
    Mat3 rows;
    Vec3 bloch;
    std::uint64_t dim;
    std::string expected;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, 0, kDim},
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, 4, kDim},
      {{kNaN, 0, 0, 0, 1, 0, 0, 0, 1}, {0, kNaN, 0}, 2, kDim},   // the Bloch vector is checked first
      {{1, 0, kNaN, 0, 1, kNaN, kNaN, 0, 1}, {0, 0, kNaN}, 2, ""},  // entries outside the block are ignored
      {{1, kNaN, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, 2, kFinite},
      {{1, 0, 0, 2, 0, 0, 0, 0, 0}, {0, 0, 0}, 2, kIndependent},
      {{1, 0, 0, 0, 1e-310, 0, 0, 0, 0}, {0, 0, 0}, 2, kSingular},  // 2 pi / 1e-310 overflows
      // Dependent and singular at the cell's own scale: a square of side 1e200 (its area beyond the range) or
      // 1e-170 (its area below it) is neither; its reciprocal vectors of 2 pi 1e170 are finite.
      {{1e200, 0, 0, 0, 1e200, 0, 0, 0, 0}, {0, 0, 0}, 2, ""},
      {{1e-170, 0, 0, 0, 1e-170, 0, 0, 0, 0}, {0, 0, 0}, 2, ""},
      {{1e-170, 2e-170, 0, 2e-170, 4e-170, 0, 0, 0, 0}, {0, 0, 0}, 2, kIndependent},
      {{1e160, 0, 0, 0, 1e-160, 0, 0, 0, 0}, {0, 0, 0}, 2, ""},
      {{1e160, 0, 0, 0, 1e-160, 0, 0, 0, 1}, {0, 0, 0}, 3, ""},
      {{1e-310, 0, 0, 0, 1e-310, 0, 0, 0, 0}, {0, 0, 0}, 2,
       "lattice too small: its reciprocal vectors exceed the double range"},
      {{0, 1, 0, 1, 0, 0, 0, 0, 1}, {0.3, 0.2, 0.1}, 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(lattice::cell::make(c.rows, c.bloch, c.dim)), c.expected) << c.dim;

  using Rows = std::vector<std::vector<double>>;
  EXPECT_EQ(text(lattice::cell::from_arrays(Rows{{1, 0}, {0, 1}}, {0, 0, 0})), kShape);
  EXPECT_EQ(text(lattice::cell::from_arrays(Rows{{1, 0}, {0}}, {0, 0})), kShape);
  EXPECT_EQ(text(lattice::cell::from_arrays(Rows{}, {})), kShape);
  EXPECT_EQ(text(lattice::cell::from_arrays(Rows{{1, 0}, {0, kNaN}}, {0, 0})), kFinite);
  EXPECT_EQ(text(lattice::cell::from_arrays(Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, {0, 0, 0, 0})), kShape);
}

TEST(LatticeCell, OneDimensional) {
  for (const double a : {2.0, -2.0}) {
    const auto c = lattice::cell::make({a, 0, 0, 0, 0, 0, 0, 0, 0}, {0.1, kNaN, kNaN}, 1);
    ASSERT_TRUE(c.ok());
    const Mat3 expected{a > 0 ? kPi : -kPi, 0, 0, 0, 2 * kPi, 0, 0, 0, 2 * kPi};
    EXPECT_EQ(c->reciprocal_rows, expected);
    EXPECT_EQ(c->abs_volume, 2.0);
    EXPECT_EQ(c->lattice_reduction.present, 0u);
    EXPECT_EQ(c->bloch, (Vec3{0.1, 0, 0}));
  }
}

// Random 3D cells: a_i . b_j = 2 pi delta_ij, |V| = |det A|, and
// volume_derivative is d|V|/dA_ij by central differences.
// A cell's reciprocal vectors and volume do not depend on its scale being
// near 1: squares of side 1e200 and 1e-170 and cubes of side 1e110 and 1e-110
// (their volumes beyond the double range, kept as infinite and zero), and
// an oblong cell whose sides 1e160 and 1e-160 multiply out of the range.
TEST(LatticeCell, ExtremeScales) {
  for (const std::uint64_t dim : {2u, 3u}) {
    for (const double s : {1e200, 1e-170, 1e110, 1e-110}) {
      if (dim == 2 && std::fabs(std::log10(s)) < 150) continue;
      Mat3 a{};
      for (std::uint64_t i = 0; i < dim; ++i) a[4 * i] = s;
      const auto c = lattice::cell::make(a, {0, 0, 0}, dim);
      ASSERT_TRUE(c.ok()) << s;
      for (std::uint64_t i = 0; i < dim; ++i) EXPECT_DOUBLE_EQ(c->reciprocal_rows[4 * i], 2 * kPi / s) << s;
      EXPECT_EQ(c->abs_volume, s > 1 ? INFINITY : 0.0) << s;
    }
  }
  const auto c = lattice::cell::make({1e160, 0, 0, 3e159, 1e-160, 0, 0, 0, 0}, {0, 0, 0}, 2);
  ASSERT_TRUE(c.ok());
  EXPECT_DOUBLE_EQ(c->abs_volume, 1.0);
  const Mat3 want{2 * kPi / 1e160, -2 * kPi * 3e159 / 1e160 / 1e-160, 0, 0, 2 * kPi / 1e-160, 0, 0, 0, 2 * kPi};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(c->reciprocal_rows[i], want[i], 1e-15 * std::fabs(want[i])) << i;
}

TEST(LatticeCell, ReciprocalVolumeAndItsDerivative) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 50; ++trial) {
    Mat3 a;
    for (double& x : a) x = u(gen);
    if (std::fabs(det3(a)) < 0.1) continue;
    const auto c = lattice::cell::make(a, {0, 0, 0}, 3);
    ASSERT_TRUE(c.ok());
    const Mat3 p = mul(a, transpose(c->reciprocal_rows));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[3 * i + j], i == j ? 2 * kPi : 0.0, 1e-12 * (1 + 1 / std::fabs(det3(a))));
    EXPECT_NEAR(c->abs_volume, std::fabs(det3(a)), 1e-14 * 8);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        const double h = 1e-6;
        Mat3 ap = a, am = a;
        ap[3 * i + j] += h;
        am[3 * i + j] -= h;
        const double fd = (std::fabs(det3(ap)) - std::fabs(det3(am))) / (2 * h);
        EXPECT_NEAR(lattice::inputs::volume_derivative(*c, c->reciprocal_rows, i, j), fd, 1e-8);
      }
  }
}

TEST(BasisReduction, KnownCases) {
  // (1, 0), (5, 1): row 1 becomes (0, 1) with mu = 5 in the first sweep.
  const auto r = lattice::geometry::reduce_basis({1, 0, 0, 5, 1, 0, 0, 0, 0}, 2);
  EXPECT_EQ(r.present, 1u);
  EXPECT_EQ(r.transform, (Mat3{1, 0, 0, -5, 1, 0, 0, 0, 1}));
  EXPECT_EQ(r.dual_transform, (Mat3{1, 5, 0, 0, 1, 0, 0, 0, 1}));
  // Orthogonal: nothing to do, so absent.
  EXPECT_EQ(lattice::geometry::reduce_basis({1, 0, 0, 0, 3, 0, 0, 0, 2}, 3).present, 0u);
  // mu = 3e6 exceeds 2^20: absent, while the cell is built as usual.
  const Mat3 far{1, 0, 0, 3e6 + 0.4, 1, 0, 0, 0, 0};
  EXPECT_EQ(lattice::geometry::reduce_basis(far, 2).present, 0u);
  EXPECT_TRUE(lattice::cell::make(far, {0, 0, 0}, 2).ok());
}

// A step must shrink the squared length by the factor 0.99999999: equality
// is rejected, one ulp less accepted.
TEST(BasisReduction, StepShrinkThreshold) {
  const double p = 0.7015463661686019, v = 0.70154636266087;  // v * v == 0.99999999 * (p * p)
  ASSERT_EQ(v * v, 0.99999999 * (p * p));
  const std::pair<std::size_t, std::int64_t> step{1, 1};
  using lattice::geometry::StepOutcome;
  for (const auto& [end, outcome] : {std::pair{v, StepOutcome::Rejected}, {std::nextafter(v, 0.0), StepOutcome::Accepted}}) {
    lattice::geometry::ReductionWork w;
    w.w = {p, 0, 0, end - p, 0, 0, 0, 0, 1};
    w.t = w.u = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(lattice::geometry::reduce_basis_step(w, 0, &step, 1), outcome);
  }
}

// Skewed random bases (a reduced one times a random unimodular matrix):
// T is integral with det +-1, U = T^-T, and the reduced rows are shorter.
TEST(BasisReduction, UnimodularAndShorter) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> k(-4, 4);
  int present = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint64_t dim = 2 + trial % 2;
    Mat3 base{}, skew{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (std::uint64_t i = 0; i < dim; ++i)
      for (std::uint64_t j = 0; j < dim; ++j) base[3 * i + j] = (i == j ? 1.5 : 0.0) + 0.5 * u(gen);
    // Unit lower triangular times unit upper triangular: unimodular.
    Mat3 lower{1, 0, 0, 0, 1, 0, 0, 0, 1}, upper = lower;
    for (std::uint64_t i = 0; i < dim; ++i)
      for (std::uint64_t j = 0; j < i; ++j) {
        lower[3 * i + j] = k(gen);
        upper[3 * j + i] = k(gen);
      }
    skew = mul(lower, upper);
    const Mat3 a = mul(skew, base);
    const auto r = lattice::geometry::reduce_basis(a, dim);
    if (!r.present) continue;
    ++present;
    for (double x : r.transform) EXPECT_EQ(x, std::round(x));
    EXPECT_EQ(std::fabs(det3(r.transform)), 1.0);
    EXPECT_EQ(mul(r.dual_transform, transpose(r.transform)), (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    const Mat3 reduced = mul(r.transform, a);
    double before = 0, after = 0, longest_before = 0, longest_after = 0;
    for (std::uint64_t i = 0; i < dim; ++i) {
      before += row_norm2(a, static_cast<int>(i));
      after += row_norm2(reduced, static_cast<int>(i));
      longest_before = std::fmax(longest_before, row_norm2(a, static_cast<int>(i)));
      longest_after = std::fmax(longest_after, row_norm2(reduced, static_cast<int>(i)));
    }
    EXPECT_LT(after, before);
    EXPECT_LE(longest_after, longest_before);
  }
  EXPECT_GT(present, 300);
}

TEST(LatticeCell, CoordinateHelpers) {
  EXPECT_EQ(lattice::cell::nearest_lattice_coordinates(nullptr, {0.5, -0.5, 2.5}, 2), (Vec3{1, -1, 3}));
  // Rows (1, 0), (5, 1): the point 2.2 a_0 + 0.6 a_1 = (5.2, 0.6) is nearest
  // to a_1 = (5, 1), which is 5 r_0 + 1 r_1 in the reduced basis.
  const auto c = lattice::cell::make({1, 0, 0, 5, 1, 0, 0, 0, 0}, {0, 0, 0}, 2);
  ASSERT_TRUE(c.ok());
  const Vec3 n = lattice::cell::nearest_lattice_coordinates(&c->lattice_reduction, {2.2, 0.6, 0}, 2);
  EXPECT_EQ(n, (Vec3{5, 1, 0}));
  EXPECT_EQ(lattice::cell::to_cartesian(&c->lattice_reduction.transform, n, 2), (Vec3{0, 1, 0}));
  EXPECT_EQ(lattice::cell::to_cartesian(&c->rows, {0, 1, 0}, 2), (Vec3{5, 1, 0}));
  EXPECT_EQ(lattice::cell::to_cartesian(nullptr, {0.5, 2, 3}, 2), (Vec3{0.5, 2, 3}));
}

using Jet2 = lattice::LatticeSumJet<2>;  // 10 partials

TEST(LatticeKernels, PointsAndPartials) {
  const lattice::Vec3Of<Complex> v[3] = {{Complex(1, 2), 3, 4}, {5, Complex(6, -1), 7}, {8, 9, 10}};
  const double x[3] = {2, -1, 100};
  const auto p = lattice::inputs::lattice_point(2, x, v);  // the third vector takes no part
  EXPECT_EQ(p[0], Complex(-3, 4));
  EXPECT_EQ(p[1], Complex(0, 1));
  EXPECT_EQ(p[2], Complex(1, 0));
  const auto zero = lattice::inputs::lattice_point(0, x, v);
  for (const Complex& z : zero) EXPECT_EQ(z, Complex(0, 0));
  // A real coefficient scales each part alone: an infinite part makes no NaN.
  const lattice::Vec3Of<Complex> inf[1] = {{Complex(std::numeric_limits<double>::infinity(), 1), 0, 0}};
  const double two[1] = {2};
  EXPECT_EQ(lattice::inputs::lattice_point(1, two, inf)[0].im, 2.0);

  auto f = [](std::uint64_t r, std::uint64_t c) { return 10.0 * static_cast<double>(r) + static_cast<double>(c) + 1; };
  const auto p2 = lattice::inputs::lattice_partials<10>(2, f);
  const double want2[10] = {0, 0, 0, 0, 0, 0, 1, 2, 11, 12};
  const auto p3 = lattice::inputs::lattice_partials<16>(3, f);
  const double want3[16] = {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 11, 12, 13, 21, 22, 23};
  const auto p1 = lattice::inputs::lattice_partials<6>(1, f);
  const auto p1wide = lattice::inputs::lattice_partials<6>(2, f);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(p2[j], Complex(want2[j], 0)) << j;
  for (int j = 0; j < 16; ++j) EXPECT_EQ(p3[j], Complex(want3[j], 0)) << j;
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(p1[j], Complex(j == 5 ? 1 : 0, 0)) << j;
    EXPECT_EQ(p1wide[j], Complex(0, 0)) << j;
  }
}

// dot and the bilinear square against the product rule's meaning: the
// derivative of t -> sum (x_c + t y_c)^2 by central differences.
TEST(LatticeKernels, DotAndSquare) {
  lattice::Vec3Of<Jet2> a{Jet2::constant(Complex(0, 1)), Jet2{}, Jet2{}};
  EXPECT_EQ(lattice::inputs::norm_sqr(a).v, Complex(-1, 0));  // no conjugation
  const Complex x[3] = {{0.3, 0.1}, {-1.2, 0.4}, {0.7, -0.5}}, y[3] = {{1.0, 0.2}, {0.5, 0.0}, {-0.3, 0.9}};
  for (int c = 0; c < 3; ++c) a[c] = Jet2::variable(x[c], 4);
  for (int c = 0; c < 3; ++c) a[c].d[4] = y[c];
  const Jet2 s = lattice::inputs::norm_sqr(a);
  auto sq = [&](double t) {
    Complex r;
    for (int c = 0; c < 3; ++c) r += (x[c] + y[c] * t) * (x[c] + y[c] * t);
    return r;
  };
  const double h = 1e-5;
  const Complex fd = (sq(h) - sq(-h)) / (2 * h);
  EXPECT_NEAR(s.d[4].re, fd.re, 1e-9);
  EXPECT_NEAR(s.d[4].im, fd.im, 1e-9);
  lattice::Vec3Of<Jet2> b = a;
  b[2] = Jet2::constant(Complex(1e300, 0));
  EXPECT_EQ(lattice::inputs::dot_range(a, b, 0, 2).v, a[0].v * b[0].v + a[1].v * b[1].v);  // z ignored
  const Jet2 empty = lattice::inputs::dot_range(a, b, 0, 0);
  EXPECT_TRUE(nuvrel::numerics::jet::is_zero(empty));
  EXPECT_EQ(lattice::inputs::dot(a, a).v, s.v);
}

}  // namespace
