/*
 * Checks the angular functions Legendre, Pi and Tau, and the recurrences beneath them, against
 * tabulated values, closed forms and central differences. The first tests go through the public
 * angular_value, whose validation decides which error an input gets and which inputs yield zero
 * before any range test. The later tests call the lower level directly, where the power of the
 * sine is split off from the recurrence and tangents are carried along in jets of several widths.
 * Only the first test needs a data file; the others make their own inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvrel/sf/legendre.hpp"
#include "reference_table.hpp"

using nuvrel::Complex;
using nuvrel::Error;
using nuvrel::sf::AngularFunction;
namespace sp = nuvrel::sf;
namespace lg = nuvrel::sf::legendre;
namespace nm = nuvrel::numerics;

namespace {

using nuvrel::testing::read_table;

// On failure the NaN result makes the caller's comparisons fail as well, so an error cannot pass
// as a plausible number.
Complex angular(double n, double m, Complex z, AngularFunction f) {
  auto r = sp::angular_value(n, m, z.re, z.im, f);
  EXPECT_TRUE(r.ok()) << n << " " << m << " " << z.re << "+" << z.im << "i";
  return r.ok() ? *r : Complex{NAN, NAN};
}

// Both the kind and the text have to match. The ASSERT returns early on an unexpected success,
// because r.error() may be read only after a failure.
void expect_error(double n, double m, double x, double y, AngularFunction f, Error::Kind kind, const char* text) {
  auto r = sp::angular_value(n, m, x, y, f);
  ASSERT_FALSE(r.ok()) << n << " " << m << " " << x << " " << y;
  EXPECT_TRUE(r.error().is(kind, text)) << r.error().fmt();
}

const char* kRange = "angular functions require 0 <= degree <= 128, integer order and finite argument";
const char* kRealOnly = "noninteger degrees require real Legendre arguments";
const char* kRealRange = "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required";

}  // namespace

// Reference: (-1)^m s^m d^m P_n/dz^m with s the principal sqrt(1 - z^2), at
// 250 digits (make_legendre_wigner.py); real |x| > 1 lies on +i sqrt(x^2 - 1).
// The error is measured against the local envelope of the oscillation on the
// cut, which is the value itself away from it.
TEST(AngularValue, IntegerDegreeMatchesReference) {
  const auto rows = read_table("legendre_values.txt");
  // Without this check an empty or cut-off table would let the loop below pass with little or
  // nothing compared.
  ASSERT_GT(rows.size(), 400u);
  double worst = 0.0;
  for (const auto& c : rows) {
    const double n = c[0], m = c[1];
    const Complex z{c[2], c[3]};
    const Complex ref[3] = {{c[4], c[5]}, {c[6], c[7]}, {c[8], c[9]}};
    // Pi is the Legendre function times m over s, so its envelope is scaled alike. The floor
    // 1e-300 avoids a division by zero at z = 1 and z = -1. For |m| = 1 the function stays finite
    // there, so its own size is added.
    const double env[3] = {c[10], c[10] * std::fabs(m) / std::fmax(std::sqrt(nuvrel::abs(1.0 - z * z)), 1e-300) +
                                      (std::fabs(m) == 1 ? nuvrel::abs(ref[1]) : 0.0),
                           c[11]};
    const AngularFunction fs[3] = {AngularFunction::Legendre, AngularFunction::Pi, AngularFunction::Tau};
    for (int f = 0; f < 3; ++f) {
      const Complex v = angular(n, m, z, fs[f]);
      const double scale = std::fmax(env[f], nuvrel::abs(ref[f]));
      const double err = nuvrel::abs(v - ref[f]);
      // A zero scale is left out of the ratio to avoid 0 / 0, but the check below then still
      // demands an error of exactly zero.
      if (scale > 0) worst = std::fmax(worst, err / scale);
      EXPECT_LE(err, 1e-12 * scale) << "f=" << f << " n=" << n << " m=" << m << " z=" << z.re << "+" << z.im << "i";
    }
  }
  std::printf("integer-degree angular functions: max error / envelope %.3g\n", worst);
}

TEST(AngularValue, ClosedForms) {
  for (const Complex z : {Complex{0.3, 0.0}, Complex{-0.8, 0.0}, Complex{0.4, 0.7}, Complex{2.0, -1.0}}) {
    const Complex s = nm::csqrt(1.0 - z * z);
    // The closed forms are P^1_1 = -s and P^-1_1 = s / 2, so the first sum and the second
    // difference vanish up to rounding.
    EXPECT_LE(nuvrel::abs(angular(1, 1, z, AngularFunction::Legendre) + s), 1e-15);
    EXPECT_LE(nuvrel::abs(angular(1, -1, z, AngularFunction::Legendre) - s * 0.5), 1e-15);
    // tau_n0 = P^1_n, the theta derivative of P_n(cos theta).
    EXPECT_EQ(angular(7, 0, z, AngularFunction::Tau), angular(7, 1, z, AngularFunction::Legendre));
    // Pi carries the factor m and is therefore exactly zero at order 0.
    EXPECT_EQ(angular(7, 0, z, AngularFunction::Pi), (Complex{0.0, 0.0}));
  }
  for (int n = 0; n <= 127; n += 16) {
    EXPECT_EQ(angular(n, 0, 1.0, AngularFunction::Legendre), (Complex{1.0, 0.0}));
    // pi_N1(z) = -P_N'(z) is finite at z = -1: (-1)^N N (N + 1) / 2.
    const double N = n + 1.0;
    const Complex p = angular(N, 1, -1.0, AngularFunction::Pi);
    EXPECT_NEAR(p.re, -N * (N + 1.0) / 2.0, 1e-13 * N * N);
    EXPECT_EQ(p.im, 0.0);
  }
  // Real x = 2, odd m: purely imaginary with the factor +i sqrt(3).
  const Complex p11 = angular(1, 1, 2.0, AngularFunction::Legendre);
  EXPECT_EQ(p11.re, 0.0);
  EXPECT_NEAR(p11.im, -std::sqrt(3.0), 1e-15);
  // s depends on z^2 only, so z = -2 uses the same +i sqrt(3). Its cube is -3 sqrt(3) i, and times
  // -15 this gives +45 sqrt(3) i.
  const Complex p33 = angular(3, 3, -2.0, AngularFunction::Legendre);
  EXPECT_EQ(p33.re, 0.0);
  EXPECT_NEAR(p33.im, 15.0 * 3.0 * std::sqrt(3.0), 1e-12);  // -15 (i sqrt 3)^3
  // Order above the degree gives 0, also for huge orders.
  EXPECT_EQ(angular(3, 4, 0.2, AngularFunction::Tau), (Complex{0.0, 0.0}));
  // An order of 1e300 fits no integer type, so the zero has to be decided while the order is still
  // a double.
  EXPECT_EQ(angular(3, -1e300, 0.2, AngularFunction::Legendre), (Complex{0.0, 0.0}));
  EXPECT_EQ(angular(128, 0, 0.5, AngularFunction::Legendre).im, 0.0);
}

TEST(AngularValue, Validation) {
  using K = Error::Kind;
  const auto L = AngularFunction::Legendre;
  expect_error(128.5, 0, 0.1, 0.0, L, K::Invalid, kRange);
  expect_error(-0.5, 0, 0.1, 0.0, L, K::Invalid, kRange);
  expect_error(3, 1.5, 0.1, 0.0, L, K::Invalid, kRange);
  expect_error(3, 1, NAN, 0.0, L, K::Invalid, kRange);
  expect_error(3, 1, 0.1, INFINITY, AngularFunction::Tau, K::Invalid, kRange);
  expect_error(INFINITY, 0, 0.1, 0.0, L, K::Invalid, kRange);
  expect_error(3, NAN, 0.1, 0.0, L, K::Invalid, kRange);
  // Pi is refused for a noninteger degree even at a real argument, with the same text as a complex
  // argument. The next line shows that an imaginary part of 1e-300 already counts as complex.
  expect_error(2.5, 0, 0.3, 0.0, AngularFunction::Pi, K::Invalid, kRealOnly);
  expect_error(2.5, 0, 0.3, 1e-300, L, K::Invalid, kRealOnly);
  expect_error(0.5, 0, 2.0, 0.0, L, K::Invalid, kRealRange);
  expect_error(0.5, 0, -1.0, 0.0, L, K::Invalid, kRealRange);
  // These arguments pass validation, but the 128th power of a number near 1e200 overflows, so the
  // failure is a SpecialFunction error found on the result.
  expect_error(128, 128, 1e200, 0.0, L, K::SpecialFunction, "non-finite angular result");
  EXPECT_EQ(sp::angular_value(128, 128, 1e200, 0, L).error().fmt(),
            "special-function evaluation failed: non-finite angular result");
  // The order rule comes before the range test for noninteger degrees.
  EXPECT_EQ(angular(0.5, 1, 2.0, L), (Complex{0.0, 0.0}));
  EXPECT_TRUE(sp::angular_value(128, 0, 0.3, 0.0, L).ok());
  // Noninteger degree at x = 1.
  EXPECT_EQ(angular(2.5, 0, 1.0, L), (Complex{1.0, 0.0}));
  EXPECT_EQ(angular(2.5, -2, 1.0, L), (Complex{0.0, 0.0}));
}

TEST(LegendreTop, StartValuesAndShortRecurrences) {
  const Complex z{0.3, 0.2};
  auto a = lg::lpmv_top(3, 3, z);
  // The power of s is left out of the top value: P^3_3 = -15 s^3 gives -15, whatever z is. The
  // degree below the order has the value zero.
  EXPECT_EQ(a.top, (Complex{-15.0, 0.0}));
  EXPECT_EQ(a.below, (Complex{0.0, 0.0}));
  auto b = lg::lpmv_top(3, -3, z);
  // For negative order the start value is 1 / (2^3 3!) = 1 / 48, with no alternating sign.
  EXPECT_EQ(b.top, (Complex{1.0 / 48.0, 0.0}));
  auto c = lg::lpmv_top(2, 3, z);
  EXPECT_EQ(c.top, (Complex{0.0, 0.0}));
  EXPECT_EQ(c.below, (Complex{0.0, 0.0}));
  // P~^{-k}_{k+1} = z P~^{-k}_k.
  auto d = lg::lpmv_top(4, -3, z);
  EXPECT_LE(nuvrel::abs(d.top - z / 48.0), 1e-17);
  // Here the order exceeds the degree in modulus, so the product is zero whatever power of the
  // sine is asked for.
  EXPECT_EQ(lg::lpmv_with_power(2, -3, z, 3), (Complex{0.0, 0.0}));
  EXPECT_EQ(lg::sine_power(Complex{1.0, 0.0}, 5), (Complex{0.0, 0.0}));
  EXPECT_EQ(lg::sine_power(Complex{2.0, 0.0}, 1), (Complex{0.0, std::sqrt(3.0)}));
}

// Tangents by central differences in the complex argument and across the
// jet widths: every jet member agrees with the one-tangent recurrence.
TEST(LegendreTop, JetTangents) {
  const Complex z{0.35, -0.4}, dz{0.6, 0.8};
  const double h = 1e-6;
  for (auto [n, m] : {std::pair{9, 0}, std::pair{9, 2}, std::pair{9, -4}, std::pair{40, 7}, std::pair{5, 5}}) {
    const auto t1 = lg::lpmv_top_with_derivative(n, m, lg::Tangent1{z, {dz}});
    const auto p = lg::lpmv_top(n, m, z + h * dz), q = lg::lpmv_top(n, m, z - h * dz);
    const Complex fd_top = (p.top - q.top) / (2 * h), fd_below = (p.below - q.below) / (2 * h);
    EXPECT_LE(nuvrel::abs(t1.top.d[0] - fd_top), 1e-7 * (1 + nuvrel::abs(fd_top))) << n << " " << m;
    EXPECT_LE(nuvrel::abs(t1.below.d[0] - fd_below), 1e-7 * (1 + nuvrel::abs(fd_below))) << n << " " << m;
    // The comparison is exact: carrying a tangent must not alter the value.
    EXPECT_EQ(t1.top.v, lg::lpmv_top(n, m, z).top);
    // The tangents are chosen so the answers are known from the one-tangent case: a doubled
    // direction doubles the derivative, and a zero direction must give exactly zero.
    lg::Tangent2 z2{z, {dz, 2.0 * dz}};
    lg::Tangent3 z3{z, {Complex{0, 0}, dz, Complex{1, 0}}};
    lg::Tangent7 z7;
    z7.v = z;
    // Only slot 4 is seeded, so its derivative must match the one-tangent result, while slot 3 has
    // to stay exactly zero.
    z7.d[4] = dz;
    const auto t2 = lg::lpmv_top_jet2(n, m, z2);
    const auto t3 = lg::lpmv_top_jet3(n, m, z3);
    const auto t7 = lg::lpmv_top_jet7(n, m, z7);
    const double tol = 1e-14 * (1 + nuvrel::abs(t1.top.d[0]));
    EXPECT_LE(nuvrel::abs(t2.top.d[0] - t1.top.d[0]), tol);
    EXPECT_LE(nuvrel::abs(t2.top.d[1] - 2.0 * t1.top.d[0]), 2 * tol);
    EXPECT_LE(nuvrel::abs(t3.top.d[1] - t1.top.d[0]), tol);
    EXPECT_EQ(t3.top.d[0], (Complex{0.0, 0.0}));
    EXPECT_LE(nuvrel::abs(t7.below.d[4] - t1.below.d[0]), tol);
    EXPECT_EQ(t7.top.d[3], (Complex{0.0, 0.0}));
  }
  // Even exponents are polynomials in z and odd ones need the square root, so both kinds are
  // covered; exponent 0 is constant and has derivative zero.
  for (int e : {0, 1, 2, 3, 6, 7}) {
    const auto s = lg::sine_power_derivative(lg::Tangent1{z, {dz}}, e);
    const Complex fd = (lg::sine_power(z + h * dz, e) - lg::sine_power(z - h * dz, e)) / (2 * h);
    EXPECT_EQ(s.v, lg::sine_power(z, e));
    EXPECT_LE(nuvrel::abs(s.d[0] - fd), 1e-8 * (1 + nuvrel::abs(fd))) << e;
    const auto w = lg::lpmv_with_power_derivative(11, -3, lg::Tangent1{z, {dz}}, e);
    const Complex fw = (lg::lpmv_with_power(11, -3, z + h * dz, e) - lg::lpmv_with_power(11, -3, z - h * dz, e)) / (2 * h);
    EXPECT_LE(nuvrel::abs(w.d[0] - fw), 1e-8 * (1 + nuvrel::abs(fw))) << e;
  }
  const auto tp = lg::lpmv_top_with_derivative(8, 3, lg::Tangent1{z, {dz}});
  const auto tn = lg::tau_numerator_derivative(8, 3, tp, lg::Tangent1{z, {dz}});
  // The numerator depends on z directly and through the recurrence values, so lpmv_top is
  // evaluated afresh at each shifted point. Keeping it fixed would lose part of the derivative.
  const Complex ft = (lg::tau_numerator(8, 3, lg::lpmv_top(8, 3, z + h * dz), z + h * dz) -
                      lg::tau_numerator(8, 3, lg::lpmv_top(8, 3, z - h * dz), z - h * dz)) / (2 * h);
  EXPECT_LE(nuvrel::abs(tn.d[0] - ft), 1e-7 * (1 + nuvrel::abs(ft)));
}

TEST(LegendrePiTau, AgreesWithAngularValue) {
  for (const double th : {0.4, 1.3, 2.7}) {
    const Complex z{std::cos(th), 0.0}, w{std::sin(th), 0.0};
    for (auto [n, m] : {std::pair{1, 0}, std::pair{4, 1}, std::pair{6, -3}, std::pair{30, 12}}) {
      const Complex pi = angular(n, m, z, AngularFunction::Pi), tau = angular(n, m, z, AngularFunction::Tau);
      // The tolerance uses the sizes of both functions, since the sum or difference of tau and pi
      // can cancel to something much smaller than either.
      const double tol = 1e-13 * (1 + nuvrel::abs(pi) + nuvrel::abs(tau));
      EXPECT_LE(nuvrel::abs(lg::pi_tau(n, m, z, w, 0, 0, false) - tau), tol);
      EXPECT_LE(nuvrel::abs(lg::pi_tau(n, m, z, w, 1, 0, false) - pi), tol);
      // With the last flag set, the two selectors mix the functions: (0, 1) gives tau + pi and (1,
      // 0) gives tau - pi. Without it, the lines above give tau or pi alone.
      EXPECT_LE(nuvrel::abs(lg::pi_tau(n, m, z, w, 0, 1, true) - (tau + pi)), tol);
      EXPECT_LE(nuvrel::abs(lg::pi_tau(n, m, z, w, 1, 0, true) - (tau - pi)), tol);
    }
  }
}

TEST(LegendreAngleTerms, PrincipalSineAndTangents) {
  const Complex d1{1.0, 0.0}, d2{0.0, 1.0}, d3{0.5, -2.0};
  auto t = lg::complex_angle_terms({Complex{M_PI, 0.0}, {d1, d2, d3}});
  // The double sine of M_PI is about 1.2e-16, not zero. The exact zero expected here fits the
  // principal root, since the cosine is exactly -1 and 1 - 1 = 0.
  EXPECT_EQ(t.sin, (Complex{0.0, 0.0}));
  EXPECT_EQ(t.cos, (Complex{-1.0, 0.0}));
  t = lg::complex_angle_terms({Complex{-M_PI / 2, 0.0}, {d1, d2, d3}});
  // The ordinary sine is -1 at this angle, but the principal root is +1. The flipped sign carries
  // over to the tangents: dsin is -cos times d, and dcos is +1 times d.
  EXPECT_EQ(t.sin, (Complex{1.0, 0.0}));
  const Complex d[3] = {d1, d2, d3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.dsin[i], -1.0 * t.cos * d[i]);
    EXPECT_EQ(t.dcos[i], (Complex{1.0, 0.0}) * d[i]);
  }
  // Complex angles: the sine is the principal sqrt(1 - cos^2); tangents by differences.
  for (const Complex th : {Complex{0.7, 0.4}, Complex{2.5, -1.2}, Complex{-0.3, 0.9}, Complex{4.0, 0.2}}) {
    const auto a = lg::complex_angle_terms({th, {d1, d2, d3}});
    EXPECT_LE(nuvrel::abs(a.sin - nm::csqrt(1.0 - a.cos * a.cos)), 1e-14 * (1 + nuvrel::abs(a.sin)));
    // The principal root never has a negative real part. At 4.0 + 0.2i the ordinary sine has one,
    // so the sign is flipped there.
    EXPECT_GE(a.sin.re, 0.0);
    const double h = 1e-6;
    for (int i = 0; i < 3; ++i) {
      // The angles lie far from the points where the real part of the sine vanishes, so both
      // shifted evaluations stay on the same branch and their difference is a valid derivative.
      const auto p = lg::complex_angle_terms({th + h * d[i], {d1, d2, d3}});
      const auto q = lg::complex_angle_terms({th - h * d[i], {d1, d2, d3}});
      EXPECT_LE(nuvrel::abs(a.dcos[i] - (p.cos - q.cos) / (2 * h)), 1e-8);
      EXPECT_LE(nuvrel::abs(a.dsin[i] - (p.sin - q.sin) / (2 * h)), 1e-8);
    }
  }
}
