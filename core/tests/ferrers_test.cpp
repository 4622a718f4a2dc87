#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvrel/sf/ferrers.hpp"
#include "nuvrel/sf/legendre.hpp"
#include "reference_table.hpp"

using nuvrel::Error;
namespace fr = nuvrel::sf::ferrers;

namespace {

using nuvrel::testing::read_table;

double to_d(fr::ScaledReal s) { return std::ldexp(s.mantissa, s.exponent); }

double value_of(double v, int m, double x) {
  auto r = fr::value(v, m, x);
  EXPECT_TRUE(r.ok()) << v << " " << m << " " << x;
  return r.ok() ? *r : NAN;
}

const char* kFail = "non-finite real-degree Legendre result or derivative";

}  // namespace

// Reference: mpmath legenp(v, m, x, type=2) at 50 digits, dP/dx from DLMF
// 14.10.5 (make_legendre_wigner.py). Relative error 1e-12 where the value is
// not near a zero (at least a tenth of its local envelope), else 1e-12 of
// the envelope.
TEST(Ferrers, ValueAndDerivativeMatchMpmath) {
  const auto rows = read_table("ferrers_values.txt");
  ASSERT_GT(rows.size(), 1000u);
  double worst_v = 0.0, worst_d = 0.0;
  int overflowing = 0;
  for (const auto& c : rows) {
    const double v = c[0], x = c[2], P = c[3], dP = c[4], env = c[5], denv = c[6];
    const int m = static_cast<int>(c[1]);
    if (!std::isfinite(P) || !std::isfinite(dP)) {
      // Beyond the double range near x = -1 at large orders: a failure, never inf.
      auto pd = fr::value_and_derivative(v, m, x);
      ASSERT_FALSE(pd.ok()) << v << " " << m << " " << x;
      EXPECT_TRUE(pd.error().is(Error::Kind::SpecialFunction, kFail));
      if (!std::isfinite(P)) {
        EXPECT_FALSE(fr::value(v, m, x).ok());
      }
      ++overflowing;
      continue;
    }
    const double pv = value_of(v, m, x);
    auto pd = fr::value_and_derivative(v, m, x);
    ASSERT_TRUE(pd.ok()) << v << " " << m << " " << x;
    const double sv = std::fabs(P) >= 0.1 * env ? std::fabs(P) : env;
    const double sd = std::fabs(dP) >= 0.1 * denv ? std::fabs(dP) : denv;
    worst_v = std::fmax(worst_v, std::fabs(pv - P) / sv);
    worst_d = std::fmax(worst_d, std::fabs(pd->derivative - dP) / sd);
    EXPECT_LE(std::fabs(pv - P), 1e-12 * sv) << "v=" << v << " m=" << m << " x=" << x << " ref " << P;
    EXPECT_LE(std::fabs(pd->value - P), 1e-12 * sv) << "v=" << v << " m=" << m << " x=" << x;
    EXPECT_LE(std::fabs(pd->derivative - dP), 1e-12 * sd) << "v=" << v << " m=" << m << " x=" << x << " ref " << dP;
  }
  EXPECT_EQ(overflowing, 3);
  std::printf("Ferrers: max relative error value %.3g, derivative %.3g\n", worst_v, worst_d);
}

TEST(Ferrers, ThroughAngularValue) {
  using nuvrel::sf::AngularFunction;
  for (const auto& c : read_table("ferrers_values.txt")) {
    if (c[0] != 2.5 && c[0] != 40.6) continue;
    auto r = nuvrel::sf::angular_value(c[0], c[1], c[2], 0.0, AngularFunction::Legendre);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->re, value_of(c[0], static_cast<int>(c[1]), c[2]));
    EXPECT_EQ(r->im, 0.0);
  }
}

TEST(Ferrers, OrderSignRelation) {
  // P^{-l} = (-1)^l Gamma(v-l+1)/Gamma(v+l+1) P^l (DLMF 14.9.3) on every kernel's ground.
  for (const double v : {2.5, 7.3, 33.8}) {
    for (const int l : {1, 2, 5}) {
      for (const double x : {-0.95, -0.4, -0.1, 0.2, 0.7, 0.999}) {
        const double g = to_d(fr::gamma_ratio(v, l));
        const double lhs = value_of(v, -l, x), rhs = ((l % 2) ? -1.0 : 1.0) * value_of(v, l, x) / g;
        EXPECT_NEAR(lhs, rhs, 1e-12 * std::fmax(std::fabs(lhs), 1e-300) + 1e-13 * std::fabs(value_of(v, -l, 0.95 * x)))
            << v << " " << l << " " << x;
      }
    }
  }
}

// Continuity across the kernel boundaries and at degrees within 1e-9 of an integer.
TEST(Ferrers, ContinuousAcrossBoundariesAndNearIntegers) {
  for (const double x : {-0.5, 0.25}) {
    const double a = value_of(3.3, 2, x - 1e-12), b = value_of(3.3, 2, x + 1e-12);
    const double slope = fr::value_and_derivative(3.3, 2, x)->derivative;
    EXPECT_NEAR(b - a, 2e-12 * slope, 2e-12 * std::fabs(a)) << x;
  }
  // At v = n +- 1e-9 the value is within ~1e-9 (times the v-slope) of P^m_n.
  for (const int n : {3, 4, 12}) {
    for (const int m : {0, 1, -2}) {
      for (const double x : {-0.97, -0.6, -0.2, 0.3, 0.8}) {
        auto ref = nuvrel::sf::angular_value(n, m, x, 0.0, nuvrel::sf::AngularFunction::Legendre);
        ASSERT_TRUE(ref.ok());
        const double lo = value_of(n - 1e-9, m, x), hi = value_of(n + 1e-9, m, x);
        const double tol = 1e-7 * std::fmax(1.0, std::fabs(ref->re));
        EXPECT_NEAR(lo, ref->re, tol) << n << " " << m << " " << x;
        EXPECT_NEAR(hi, ref->re, tol) << n << " " << m << " " << x;
      }
    }
  }
  // Near x = -1: logarithmic growth for m = 0, ((1+y)/(1-y))^{|m|/2} otherwise, finite throughout.
  for (const double x : {-1.0 + 1e-15, -1.0 + 1e-10, -0.999999}) {
    EXPECT_TRUE(std::isfinite(value_of(2.7, 0, x)));
    EXPECT_TRUE(std::isfinite(value_of(2.7, 2, x)));
    EXPECT_TRUE(std::isfinite(value_of(120.2, -3, x)));
  }
}

TEST(FerrersKernels, GammaFunctions) {
  EXPECT_EQ(fr::rgamma(0.0), 0.0);
  EXPECT_EQ(fr::rgamma(-1.0), 0.0);
  EXPECT_EQ(fr::rgamma(-2.0), 0.0);
  EXPECT_NEAR(fr::rgamma(1.5), 1.1283791670955126, 2e-16);
  EXPECT_NEAR(fr::rgamma(1.0), 1.0, 2e-16);
  EXPECT_NEAR(fr::rgamma(2.0), 1.0, 2e-16);
  // Far arguments end at once (no stepping loop): exact zero at poles, log-gamma elsewhere.
  EXPECT_EQ(fr::rgamma(-1e300), 0.0);
  EXPECT_EQ(fr::rgamma(INFINITY), 0.0);
  EXPECT_TRUE(std::isnan(fr::rgamma(NAN)));
  EXPECT_EQ(fr::rgamma(250.5), 0.0);
  EXPECT_TRUE(std::isinf(fr::rgamma(-250.5)));
  // mpmath rgamma.
  struct Case { double x, ref; };
  for (const Case& c : {Case{0.25, 0.2758156628302093}, Case{3.7, 0.23977067658467663},
                        Case{-2.5, -1.057855469152043}, Case{11.2, 1.7184817309380618e-07},
                        Case{-7.3, 2390.1266372689997}}) {
    EXPECT_NEAR(fr::rgamma(c.x), c.ref, 4e-15 * std::fabs(c.ref)) << c.x;
  }
  for (const Case& c : {Case{0.001, -1000.5755719318103}, Case{0.5, -1.9635100260214235},
                        Case{9.99, 2.250700372831201}, Case{10.0, 2.251752589066721}, Case{37.5, 3.6109483445963386}}) {
    EXPECT_NEAR(fr::digamma(c.x), c.ref, 2e-15 * std::fabs(c.ref)) << c.x;
  }
  // psi(2 - d) - psi(1 + d): the (c - 1)/d form at small d and both branches at d = 1/2.
  // c = pi d cot(pi d) as a double keeps c - 1 only to about d^2 * 1e-16 absolute,
  // so at d = 1e-12 the gap is good to O(d); callers multiply it by d.
  EXPECT_NEAR(fr::digamma_gap(1e-12, 1.0), 0.9999999999977102, 4e-12);
  EXPECT_NEAR(fr::digamma_gap(1e-3, 0.9999967101297017), 0.997711130702656, 1e-12);
  EXPECT_NEAR(fr::digamma_gap(0.3, 0.6847502005506595), 0.37773876374029364, 1e-15);
  EXPECT_NEAR(fr::digamma_gap(0.8, -3.45922506390884), -0.5740313298860499, 1e-15);
  EXPECT_NEAR(fr::digamma_gap(0.5, 0.0), fr::digamma(1.5) - fr::digamma(1.5), 1e-15);
  EXPECT_NEAR(fr::digamma_gap(0.5 + 1e-15, 0.0), fr::digamma_gap(0.5, 0.0), 1e-14);
}

TEST(FerrersKernels, ScaledGammaRatioAndSinePower) {
  EXPECT_EQ(to_d(fr::gamma_ratio(3.7, 0)), 1.0);
  EXPECT_NEAR(to_d(fr::gamma_ratio(3.7, 1)), 3.7 * 4.7, 1e-14);
  EXPECT_NEAR(to_d(fr::gamma_ratio(100.3, 20)), 1.0547331378006861e+80, 1e-13 * 1.0547331378006861e+80);
  // Gamma(256.9)/Gamma(0.9) and Gamma(258.9)/Gamma(-2.1): beyond the double range (mpmath).
  const fr::ScaledReal big = fr::gamma_ratio(127.9, 128), bigger = fr::gamma_ratio(127.9, 130);
  EXPECT_EQ(big.exponent, 1684);
  EXPECT_NEAR(big.mantissa, 0.535988178116395, 1e-13);
  EXPECT_EQ(bigger.exponent, 1696);
  EXPECT_NEAR(bigger.mantissa, 0.9536815800190795, 1e-13);
  auto over = fr::to_double(big);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(Error::Kind::SpecialFunction, kFail));
  // sine_power: closed forms for m <= 4 and the general forms meet them.
  for (const double x : {0.1, 0.5, 0.5 + 1e-9, 0.9, 0.9999}) {
    const fr::OneMinusSquare w = fr::one_minus_square(x);
    const double exact = std::fma(-x, x, 1.0);
    EXPECT_EQ(w.hi, exact);
    for (int m = 0; m <= 9; ++m)
      EXPECT_NEAR(to_d(fr::sine_power(w.hi, w.lo, m)), std::pow(exact, 0.5 * m), 3e-15 * std::pow(exact, 0.5 * m))
          << x << " " << m;
  }
  const fr::ScaledReal tiny = fr::sine_power(1e-200, 0.0, 127);
  EXPECT_NEAR(std::log2(tiny.mantissa) + tiny.exponent, 63.5 * std::log2(1e-200), 1e-9);
}

TEST(FerrersKernels, ScaledArithmetic) {
  const fr::ScaledReal a = fr::make_scaled(3.0), z = fr::make_scaled(0.0);
  EXPECT_EQ(a.mantissa, 0.75);
  EXPECT_EQ(a.exponent, 2);
  EXPECT_EQ(fr::scaled_add(a, z).mantissa, 0.75);
  EXPECT_EQ(fr::scaled_add(z, a).exponent, 2);
  EXPECT_EQ(to_d(fr::scaled_add(a, fr::make_scaled(-1.0))), 2.0);
  const fr::ScaledReal p = fr::scaled_mul(fr::make_scaled(1e300), fr::make_scaled(1e300));
  EXPECT_NEAR(std::log2(p.mantissa) + p.exponent, 2 * std::log2(1e300), 1e-12);
  EXPECT_NEAR(to_d(fr::scaled_scale(fr::scaled_mul(p, fr::make_scaled(1e-300)), 1e-300)), 1.0, 1e-15);
  const fr::ScaledReal inf = fr::make_scaled(INFINITY);
  EXPECT_EQ(inf.exponent, 0);
  EXPECT_FALSE(fr::to_double(inf).ok());
  EXPECT_FALSE(fr::to_double(fr::make_scaled(NAN)).ok());
  // Subnormal results are rounded once.
  EXPECT_EQ(*fr::to_double(fr::ScaledReal{0.75, -1074}), std::ldexp(0.75, -1074));
  auto wd = fr::to_double_with_derivative(fr::make_scaled(1.0), fr::make_scaled(0.5), 0.6);
  ASSERT_TRUE(wd.ok());
  EXPECT_NEAR(wd->derivative, 0.5 / 0.64, 1e-16);
  EXPECT_FALSE(fr::to_double_with_derivative(fr::make_scaled(1.0), inf, 0.6).ok());
}

TEST(FerrersKernels, SeriesKernelsAgree) {
  // near_zero at x = 0 is P^{-m}_v(0) itself (DLMF 14.5.1, 14.5.2).
  for (const int m : {0, 3}) {
    const double v = 2.5;
    const double A = std::ldexp(std::sqrt(M_PI), -m) * fr::rgamma((v + m) / 2 + 1) * fr::rgamma((m - v + 1) / 2);
    const double B = -std::ldexp(std::sqrt(M_PI), 1 - m) * fr::rgamma((v + m + 1) / 2) * fr::rgamma((m - v) / 2);
    auto z = fr::near_zero_with_derivative(v, m, 0.0);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(to_d(z->value), A);
    EXPECT_EQ(to_d(z->weighted_derivative), B);
    EXPECT_EQ(to_d(*fr::near_zero(v, m, 0.0)), A);
  }
  // Where both apply the series about 0 and about 1 agree.
  for (const auto& [v, m, x] : {std::tuple{2.5, 1, 0.2}, std::tuple{7.3, 4, 0.1}, std::tuple{0.3, 0, 0.25}}) {
    auto a = fr::near_zero_with_derivative(v, m, x);
    auto b = fr::near_one(v, m, x);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NEAR(to_d(a->value), to_d(b->value), 1e-14 * std::fabs(to_d(a->value)));
    EXPECT_NEAR(to_d(a->weighted_derivative), to_d(b->weighted_derivative),
                1e-13 * std::fabs(to_d(a->weighted_derivative)));
  }
  // m >= trunc(v): the series at v itself; close to 1 the start degree is clamped to v.
  EXPECT_TRUE(fr::near_one(3.4, 3, 0.5).ok());
  EXPECT_TRUE(fr::near_one(90.4, 2, 1.0 - 1e-12).ok());
  auto bad = fr::near_one(140.5, 131, 0.3);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(Error::Kind::SpecialFunction, kFail));
  EXPECT_EQ(bad.error().fmt(), std::string("special-function evaluation failed: ") + kFail);
}

TEST(FerrersKernels, ReflectionBranches) {
  // v = 0.5, m = 0, x = -0.9: cos(pi/2) P(0.9) + sin(pi/2) W(0.9) = W_{1/2}(0.9) = -(2/pi) Q_{1/2}(0.9).
  auto z = fr::order_zero(0.5, 0.9, 0.5 * M_PI * 0.0, 2);
  ASSERT_TRUE(z.ok());
  EXPECT_NEAR(value_of(0.5, 0, -0.9), z->w, 1e-15);
  // Branch B with l = 1: the P' route (v > 1) and near_one (v < 1) both match the reference table;
  // here their derivatives agree with central differences.
  for (const auto& [v, m] : {std::pair{1.5, 1}, std::pair{0.7, 1}, std::pair{0.7, -1}, std::pair{5.5, 3}}) {
    const double y = 0.35, h = 1e-6;
    auto d = fr::reflected_with_derivative(v, m, y);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->value, *fr::reflected(v, m, y));
    const double fd = (*fr::reflected(v, m, y - h) - *fr::reflected(v, m, y + h)) / (2 * h);
    EXPECT_NEAR(d->derivative, fd, 1e-7 * (1 + std::fabs(fd))) << v << " " << m;
  }
  // raise_order carries (1 - x^2) d/dx: differences on F^l built from P_v.
  const double v = 4.3, x = 0.4;
  auto p0 = fr::order_zero(v, x, 0.0, 2);
  ASSERT_TRUE(p0.ok());
  const fr::ScaledPair r = fr::raise_order(v, 2, x, p0->p, p0->dp);
  EXPECT_NEAR(to_d(r.value), value_of(v, 2, x), 1e-13 * std::fabs(to_d(r.value)));
}
