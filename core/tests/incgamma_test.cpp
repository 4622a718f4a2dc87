#include <gtest/gtest.h>

#include <cmath>

#include "integrals_ref.hpp"
#include "nuvrel/sf/integrals/erfc.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace sp = nuvrel::sf;
namespace si = nuvrel::sf::integrals;
using nuvrel::testing::read_ref_table;
using nuvrel::testing::rel_error;

namespace {
constexpr double kEps = 2.220446049250313e-16;
}

// Degrees -n, -n-1/2 and n/2 up to 128, |z| up to 60 around the plane, on
// and beside both sides of the negative real axis (Im z = +-0, +-1e-9, +-1).
TEST(Incgamma, MatchesMpmath) {
  const auto rows = read_ref_table("incgamma_ref.txt");
  ASSERT_GT(rows.size(), 1000u);
  double worst = 0.0;
  int failures = 0;
  for (const auto& r : rows) {
    const double a = r[0];
    const Complex z{r[1], r[2]}, want{r[3], r[4]};
    const auto got = sp::incgamma_element(a, z);
    ASSERT_TRUE(got.ok()) << "a=" << a << " z=" << z.re << "," << z.im << ": " << got.error().fmt();
    const double e = rel_error(*got, want);
    worst = std::fmax(worst, e);
    if (!(e <= 1e-12) && ++failures <= 20)
      ADD_FAILURE() << "a=" << a << " z=(" << z.re << ", " << z.im << ") rel error " << e;
  }
  RecordProperty("worst_relative_error", nuvrel::testing::sci(worst));
}

TEST(Incgamma, ClosedFormsOfDegreeOneAndOneHalf) {
  // Gamma(1, z) = e^-z (DLMF 8.4.5); Gamma(1/2, z) = sqrt(pi) erfc(sqrt z) (8.4.6),
  // including Re z > 4 where both come from the continued fraction.
  const Complex zs[] = {{0.3, 0.2}, {-7.0, 0.5}, {-20.0, -0.0}, {6.0, 2.0}, {45.0, -30.0}, {5.0, 0.0}, {0.1, 55.0}};
  for (Complex z : zs) {
    EXPECT_LE(rel_error(sp::incgamma(1.0, z), nuvrel::exp(-z)), 1e-14) << z.re << "," << z.im;
    const Complex h = 1.7724538509055159 * sp::erfc(nuvrel::sqrt(z));
    EXPECT_LE(rel_error(sp::incgamma(0.5, z), h), 1e-13) << z.re << "," << z.im;
  }
}

TEST(Incgamma, AtZero) {
  // Gamma(a, 0) = Gamma(a) for a > 0; the integral diverges for a <= 0.
  for (double a : {0.5, 1.0, 7.5, 128.0}) {
    const Complex g = sp::incgamma(a, Complex{0.0, 0.0});
    EXPECT_EQ(g.re, std::tgamma(a));
    EXPECT_EQ(g.im, 0.0);
  }
  for (double a : {0.0, -0.5, -3.0, -128.0}) {
    const Complex g = sp::incgamma(a, Complex{0.0, -0.0});
    EXPECT_EQ(g.re, INFINITY);
    EXPECT_EQ(g.im, 0.0);
  }
}

TEST(Incgamma, SidesOfTheCut) {
  // E1(-x +- 0i) = -Ei(x) -+ i pi (DLMF 6.2.6 with 6.4.3).
  EXPECT_DOUBLE_EQ(sp::incgamma(0.0, Complex{-3.0, 0.0}).im, -M_PI);
  EXPECT_DOUBLE_EQ(sp::incgamma(0.0, Complex{-3.0, -0.0}).im, M_PI);
  EXPECT_DOUBLE_EQ(sp::incgamma(0.0, Complex{-50.0, 0.0}).im, -M_PI);
  // Gamma(a, conj z) = conj Gamma(a, z), also across the cut.
  for (double a : {0.0, 0.5, -0.5, -7.0, -12.5, 3.0, 64.5})
    for (double x : {-0.7, -9.0, -50.0}) {
      const Complex up = sp::incgamma(a, Complex{x, 0.0}), down = sp::incgamma(a, Complex{x, -0.0});
      EXPECT_LE(rel_error(down, nuvrel::conj(up)), 1e-15) << a << " " << x;
      if (up.im != 0.0) {
        EXPECT_NE(std::signbit(up.im), std::signbit(down.im)) << a << " " << x;
      }
    }
}

// Near the negative real axis at large |z| the value rests on the continued
// fraction at degree 0 or at a; every such value must come from a converged
// fraction (the table checks the values themselves).
TEST(Incgamma, FractionNearTheCutConverges) {
  for (double a : {0.0, -1.0, -5.0, -128.0, 0.5, -127.5, 1.0, 128.0})
    for (Complex z : {Complex{-50.0, 1.0}, Complex{-50.0, -1.0}, Complex{-59.0, 0.01}, Complex{-40.0, 0.0}})
      EXPECT_TRUE(si::incgamma_checked(a, z).reliable) << a << " " << z.re << "," << z.im;
  // Close to the cut at small |z| the fraction does not converge within its
  // 1000 steps and says so; its value there is wrong by 10%.
  const auto cf = si::incgamma_continued_fraction(0.0, Complex{-3.0, 1e-3});
  EXPECT_FALSE(cf.converged);
  const auto ok = si::incgamma_continued_fraction(0.0, Complex{-50.0, 1.0});
  EXPECT_TRUE(ok.converged);
  // e^z Gamma(0, z) at z = -50 + i (mpmath).
  EXPECT_LE(rel_error(ok.value, Complex{-0.0204085263413092542, -0.000416871369555578413}), 1e-12);
}

TEST(Incgamma, SeriesErrorMagnitude) {
  // h eps bounds the error of the power series up to the rounding of z^a,
  // which repeated squaring lets grow about linearly in |a|.
  const auto rows = read_ref_table("incgamma_ref.txt");
  int checked = 0;
  for (const auto& r : rows) {
    const Complex z{r[1], r[2]};
    if (abs(z) > 20.0) continue;
    const auto s = si::incgamma_series(r[0], z);
    EXPECT_LE(abs(s.value - Complex{r[3], r[4]}), (8.0 + std::fabs(r[0])) * kEps * s.h) << r[0] << " " << z.re << "," << z.im;
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

TEST(Incgamma, PowerHalfInteger) {
  for (Complex z : {Complex{0.3, -2.0}, Complex{-4.0, 0.0}, Complex{-4.0, -0.0}, Complex{0.1, 5e-2}})
    for (double c : {0.0, 1.0, 0.5, -0.5, 7.0, -7.5, 64.5, -128.0}) {
      const Complex want = nuvrel::exp(c * nuvrel::log(z));
      EXPECT_LE(rel_error(si::power_half_integer(z, c), want), 1e-13) << c << " " << z.re << "," << z.im;
    }
  EXPECT_EQ(si::power_half_integer(Complex{3.0, 4.0}, 0.0), (Complex{1.0, 0.0}));
}

TEST(Incgamma, DomainCheck) {
  const char* text = "gamma degree must be an integer or half-integer in [-128, 128], and z finite";
  struct Case { double a; Complex z; };
  for (const Case& c : {Case{0.25, {1.0, 0.0}}, Case{128.5, {1.0, 0.0}}, Case{-129.0, {1.0, 0.0}},
                        Case{NAN, {1.0, 0.0}}, Case{INFINITY, {1.0, 0.0}}, Case{1.0, {NAN, 0.0}},
                        Case{1.0, {0.0, -INFINITY}}}) {
    const auto r = sp::incgamma_element(c.a, c.z);
    ASSERT_FALSE(r.ok()) << c.a;
    EXPECT_TRUE(r.error().is(Error::Kind::Invalid, text));
  }
  EXPECT_TRUE(sp::incgamma_element(-128.0, Complex{2.0, 1.0}).ok());
  EXPECT_TRUE(sp::incgamma_element(127.5, Complex{2.0, 1.0}).ok());
}
