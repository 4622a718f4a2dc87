#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

#include "nuvrel/sf/wigner.hpp"
#include "reference_table.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace sp = nuvrel::sf;
namespace wg = nuvrel::sf::wigner;

namespace {

using nuvrel::testing::read_table;

int I(double v) { return static_cast<int>(v); }

Complex d_value(int l, int m, int k, Complex t) {
  auto r = wg::small_d(static_cast<std::uint32_t>(l), m, k, t);
  EXPECT_TRUE(r.ok()) << l << " " << m << " " << k;
  return r.ok() ? *r : Complex{NAN, NAN};
}

}  // namespace

// Reference: sympy wigner_3j (exact), labels up to 60 (make_legendre_wigner.py).
TEST(Wigner3j, MatchesExactValues) {
  const auto rows = read_table("wigner3j_values.txt");
  ASSERT_GT(rows.size(), 250u);
  double worst = 0.0, worst_rel = 0.0;
  for (const auto& c : rows) {
    const double v = sp::wigner3j(I(c[0]), I(c[1]), I(c[2]), I(c[3]), I(c[4]), I(c[5]));
    const double err = std::fabs(v - c[6]);
    worst = std::fmax(worst, err);
    EXPECT_LE(err, 1e-14) << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4] << " " << c[5];
    if (std::fabs(c[6]) > 1e-6) {
      EXPECT_LE(err, 2e-12 * std::fabs(c[6]));
      worst_rel = std::fmax(worst_rel, err / std::fabs(c[6]));
    }
  }
  std::printf("3j: max abs error %.3g, max rel error %.3g\n", worst, worst_rel);
}

TEST(Wigner3j, ClosedFormStarts) {
  // Correctly rounded 1/sqrt(3) (1.0 / std::sqrt(3.0) rounds twice, one ulp above).
  const double s3 = 0.5773502691896257, s5 = 1.0 / std::sqrt(5.0);
  EXPECT_NEAR(sp::wigner3j(1, 0, 1, 0, 0, 0), -s3, 1e-16);
  EXPECT_NEAR(sp::wigner3j(1, 1, 0, 0, 0, 0), -s3, 1e-16);
  EXPECT_EQ(sp::wigner3j(1, 1, 1, 0, 0, 0), 0.0);  // the special first step from J = 0
  EXPECT_NEAR(sp::wigner3j(1, 1, 2, 1, 1, -2), s5, 1e-16);
  EXPECT_NEAR(sp::wigner3j(1, 1, 2, -1, -1, 2), s5, 1e-16);
}

TEST(Wigner3j, SelectionRulesGiveExactZero) {
  struct Case { int j1, j2, j3, m1, m2, m3; };
  for (const Case& c : {Case{-1, 1, 1, 0, 0, 0}, Case{1, 1, -1, 0, 0, 0}, Case{5, 1, 3, 0, 0, 0},
                        Case{1, 1, 3, 0, 0, 0}, Case{1, 1, 1, 2, -1, -1}, Case{1, 1, 1, 0, 2, -2},
                        Case{2, 2, 1, 1, 1, -2}, Case{2, 2, 2, 1, 1, 1}, Case{3, 3, 3, 1, 1, -1},
                        Case{-2147483647 - 1, 1, 1, 0, 0, 0}, Case{2147483647, 1, 1, 0, 0, 0},
                        Case{1, 1, 1, -2147483647 - 1, 0, 0}}) {
    EXPECT_EQ(sp::wigner3j(c.j1, c.j2, c.j3, c.m1, c.m2, c.m3), 0.0)
        << c.j1 << " " << c.j2 << " " << c.j3 << " " << c.m1 << " " << c.m2 << " " << c.m3;
  }
  // Allowed symbols beyond the admitted labels are not computed (bounded work).
  EXPECT_TRUE(std::isnan(sp::wigner3j(2147483647, 2147483647, 0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(sp::wigner3j(261, 261, 0, 0, 0, 0)));
  EXPECT_TRUE(wg::three_j_array(261, 0, 0, 0).values.empty());
  // The closed-form start is exp of a sum of ln n! near 2700: about 1e-13 relative.
  EXPECT_NEAR(sp::wigner3j(260, 260, 0, 0, 0, 0), 1.0 / std::sqrt(521.0), 1e-12 / std::sqrt(521.0));
  // (j j J; 0 0 0) vanishes for odd j1 + j2 + J.
  for (int J = 1; J <= 40; J += 2) EXPECT_EQ(sp::wigner3j(20, 20, J, 0, 0, 0), 0.0);
}

TEST(Wigner3jRow, MatchesExactRowsAndSingleSymbols) {
  for (const auto& c : read_table("wigner3j_rows.txt")) {
    const int j1 = I(c[0]), j2 = I(c[1]), m1 = I(c[2]), m2 = I(c[3]), jmin = I(c[4]);
    const wg::ThreeJRow row = wg::three_j_array(j1, j2, m1, m2);
    ASSERT_EQ(row.jmin, jmin);
    ASSERT_EQ(row.values.size(), c.size() - 5);
    ASSERT_EQ(row.values.size(), static_cast<std::size_t>(j1 + j2 - jmin + 1));
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const int J = jmin + static_cast<int>(i);
      EXPECT_LE(std::fabs(row.values[i] - c[5 + i]), 1e-14) << j1 << " " << j2 << " " << m1 << " " << m2 << " J=" << J;
      // The single symbol splits the row elsewhere: equal up to the last bits.
      EXPECT_NEAR(sp::wigner3j(j1, j2, J, m1, m2, -m1 - m2), row.values[i], 1e-14);
    }
    // A partial request equals the same entries of the full row.
    const int lo = jmin + 1, hi = j1 + j2 - 1;
    if (hi >= lo) {
      std::vector<double> part(static_cast<std::size_t>(hi - lo + 1));
      wg::three_j_row(j1, j2, m1, m2, lo, hi, part.data());
      for (int J = lo; J <= hi; ++J) EXPECT_NEAR(part[J - lo], row.values[J - jmin], 1e-14);
    }
  }
}

TEST(Wigner3jRow, EdgeRows) {
  const wg::ThreeJRow bad = wg::three_j_array(2, 3, 3, 0);
  EXPECT_TRUE(bad.values.empty());
  EXPECT_EQ(bad.jmin, 0);
  EXPECT_TRUE(wg::three_j_array(-1, 3, 0, 0).values.empty());
  // j1 = j2, m1 = m2 = 0: starts at J = 0, every odd J exactly zero.
  const wg::ThreeJRow r = wg::three_j_array(9, 9, 0, 0);
  ASSERT_EQ(r.jmin, 0);
  ASSERT_EQ(r.values.size(), 19u);
  for (std::size_t J = 1; J < r.values.size(); J += 2) EXPECT_EQ(r.values[J], 0.0) << J;
  // Orthogonality (2J + 1) sum_{m1} (j1 j2 J; m1 m2 M)^2 = 1 over the allowed m1.
  for (int J = 5; J <= 15; ++J) {
    double s = 0.0;
    for (int m1 = -10; m1 <= 10; ++m1) {
      const int m2 = 3 - m1;
      if (std::abs(m2) > 5) continue;
      const double v = sp::wigner3j(10, 5, J, m1, m2, -3);
      s += v * v;
    }
    EXPECT_NEAR((2.0 * J + 1.0) * s, 1.0, 1e-13) << J;
  }
}

// Reference: explicit sum in mpmath (d^1_10 = -sin t / sqrt 2 convention),
// cross-checked against sympy Rotation.d by the generating script.
TEST(WignerSmallD, MatchesReference) {
  const auto rows = read_table("wigner_d_values.txt");
  ASSERT_GT(rows.size(), 200u);
  for (const auto& c : rows) {
    const Complex ref{c[5], c[6]};
    const Complex v = d_value(I(c[0]), I(c[1]), I(c[2]), Complex{c[3], c[4]});
    EXPECT_LE(nuvrel::abs(v - ref), 1e-12 * nuvrel::abs(ref))
        << c[0] << " " << c[1] << " " << c[2] << " th=" << c[3] << "+" << c[4] << "i";
  }
}

// The theta partial of D^l_mk (phi = psi = 0: d/dtheta d^l_mk) against
// Wigner's sum differentiated in mpmath (make_wigner_d_derivatives.py), at
// degrees to 128 and angles next to 0 and pi where the values fall below
// 1e-250: within 1e-13 of the value (results below the normal range within 1e-300).
TEST(WignerBigD, ThetaPartialMatchesReference) {
  const auto rows = read_table("wigner_d_derivatives.txt");
  ASSERT_GT(rows.size(), 80u);
  double worst = 0.0;
  for (const auto& c : rows) {
    const Complex ref{c[5], c[6]};
    const auto p = wg::big_d_partials(I(c[0]), I(c[1]), I(c[2]), Complex{}, Complex{c[3], c[4]}, Complex{});
    ASSERT_TRUE(p.ok()) << p.error().fmt();
    const double err = nuvrel::abs(p->theta - ref);
    EXPECT_LE(err, 1e-13 * nuvrel::abs(ref) + 1e-300)
        << c[0] << " " << c[1] << " " << c[2] << " th=" << c[3] << "+" << c[4] << "i";
    if (nuvrel::abs(ref) > 2.2250738585072014e-308) worst = std::max(worst, err / nuvrel::abs(ref));
  }
  std::printf("theta partials: %zu points, largest relative error %.2e\n", rows.size(), worst);
}

TEST(WignerSmallD, ClosedFormsAndLimits) {
  for (const Complex t : {Complex{0.3, 0.0}, Complex{2.1, 0.0}, Complex{0.8, -0.6}}) {
    const Complex c{std::cos(t.re) * std::cosh(t.im), -std::sin(t.re) * std::sinh(t.im)};
    const Complex s{std::sin(t.re) * std::cosh(t.im), std::cos(t.re) * std::sinh(t.im)};
    EXPECT_LE(nuvrel::abs(d_value(1, 1, 1, t) - (1.0 + c) * 0.5), 1e-15);
    EXPECT_LE(nuvrel::abs(d_value(1, -1, 1, t) - (1.0 - c) * 0.5), 1e-15);
    EXPECT_LE(nuvrel::abs(d_value(1, 1, 0, t) + s / std::sqrt(2.0)), 1e-15);
    EXPECT_LE(nuvrel::abs(d_value(1, 0, 1, t) - s / std::sqrt(2.0)), 1e-15);
  }
  EXPECT_EQ(d_value(3, 1, 4, Complex{0.5, 0.0}), (Complex{0.0, 0.0}));
  EXPECT_EQ(d_value(3, -2147483647 - 1, 0, Complex{0.5, 0.0}), (Complex{0.0, 0.0}));
  EXPECT_EQ(d_value(0, 0, 0, Complex{0.4, 800.0}), (Complex{1.0, 0.0}));
  EXPECT_EQ(d_value(128, 0, 0, Complex{0.0, 0.0}), (Complex{1.0, 0.0}));
}

TEST(WignerSmallD, Failures) {
  auto a = wg::small_d(129, 0, 0, Complex{0.1, 0.0});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().is(Error::Kind::Invalid, "require 0 <= l <= 128 and finite Wigner angle"));
  auto b = wg::small_d(1, 0, 0, Complex{NAN, 0.0});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().is(Error::Kind::Invalid, "require 0 <= l <= 128 and finite Wigner angle"));
  EXPECT_FALSE(wg::small_d(1, 0, 0, Complex{0.0, INFINITY}).ok());
  auto c = wg::small_d(1, 1, 0, Complex{0.4, 800.0});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(Error::Kind::SpecialFunction, "non-finite Wigner result"));
  EXPECT_EQ(c.error().fmt(), "special-function evaluation failed: non-finite Wigner result");
}

// d(t) = exp(-i t J_y) is unitary for real t and a one-parameter group for complex t.
TEST(WignerSmallD, UnitarityAndComposition) {
  for (int l : {1, 4, 17, 60, 128}) {
    const Complex a{0.9, 0.0};
    for (int m : {-l, -l / 2, 0, l / 3, l}) {
      for (int mp : {-l, 1 - (l > 0), l}) {
        double s = 0.0;
        for (int k = -l; k <= l; ++k) s += (d_value(l, m, k, a) * d_value(l, mp, k, a)).re;
        EXPECT_NEAR(s, m == mp ? 1.0 : 0.0, 1e-12) << l << " " << m << " " << mp;
      }
    }
  }
  const Complex a{0.7, 0.3}, b{-1.9, 0.45}, ab = a + b;
  for (int l : {1, 3, 10, 40}) {
    for (int m : {-l, 0, l / 2, l}) {
      for (int k : {-l, -1 + (l == 0), l}) {
        Complex s{0.0, 0.0};
        double mag = 0.0;
        for (int j = -l; j <= l; ++j) {
          const Complex t = d_value(l, m, j, a) * d_value(l, j, k, b);
          s += t;
          mag += nuvrel::abs(t);
        }
        EXPECT_LE(nuvrel::abs(s - d_value(l, m, k, ab)), 1e-13 * mag) << l << " " << m << " " << k;
      }
    }
  }
}

TEST(WignerBigD, PhasesAndFailures) {
  const Complex t{0.8, 0.2}, phi{0.3, 0.0}, psi{-1.1, 0.0};
  for (auto [l, m, k] : {std::tuple{2, 1, -2}, std::tuple{5, -3, 4}, std::tuple{0, 0, 0}}) {
    const Complex d = d_value(l, m, k, t);
    auto D = wg::big_d(l, m, k, phi, t, psi);
    ASSERT_TRUE(D.ok());
    const Complex ph = nuvrel::expi(-(m * phi.re + k * psi.re));
    EXPECT_LE(nuvrel::abs(*D - ph * d), 1e-15 * nuvrel::abs(d) + 1e-300);
    // An imaginary part of phi scales |d| by exp(m Im phi).
    auto Dy = wg::big_d(l, m, k, Complex{0.0, 0.7}, t, Complex{0.0, 0.0});
    ASSERT_TRUE(Dy.ok());
    EXPECT_NEAR(nuvrel::abs(*Dy), std::exp(m * 0.7) * nuvrel::abs(d), 1e-14 * std::exp(m * 0.7) * nuvrel::abs(d));
  }
  // sympy Rotation.D(1, 1, 0, 0.3, 0.5, -1.1) = -exp(-0.3 i) sin(0.5) / sqrt 2.
  auto D = wg::big_d(1, 1, 0, phi, Complex{0.5, 0.0}, psi);
  ASSERT_TRUE(D.ok());
  EXPECT_LE(nuvrel::abs(*D - nuvrel::expi(-0.3) * (-std::sin(0.5) / std::sqrt(2.0))), 1e-16);
  // Finiteness of every angle is tested before the degree.
  auto e = wg::big_d(500, 0, 0, phi, t, Complex{INFINITY, 0.0});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(Error::Kind::Invalid, "Wigner angles must be finite"));
  auto f = wg::big_d(129, 0, 0, phi, t, psi);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(Error::Kind::Invalid, "require 0 <= l <= 128 and finite Wigner angle"));
  auto g = wg::big_d(3, 3, 0, Complex{0.0, 300.0}, t, psi);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().is(Error::Kind::SpecialFunction, "non-finite Wigner result"));
}
