// ln-factorials, the harmonic normalisation and the regular solid harmonics
// with gradient and Hessian. References: mpmath literals and the exact
// rational table of core/tests/data/make_harmonics.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/harmonics.hpp"

using nuvrel::Complex;
namespace sp = nuvrel::sf;
namespace hm = nuvrel::sf::harmonics;

TEST(LnFactorial, TableAndLogGammaAboveIt) {
  EXPECT_EQ(sp::ln_factorial(0), 0.0);
  EXPECT_EQ(sp::ln_factorial(1), 0.0);
  EXPECT_NEAR(sp::ln_factorial(10), std::log(3628800.0), 1e-15 * 15.1);
  // mpmath.loggamma(257), loggamma(258)
  EXPECT_NEAR(sp::ln_factorial(256), 1167.2572785628802, 2e-16 * 1167.26);
  EXPECT_NEAR(sp::ln_factorial(257), 1172.8063546477754, 2e-16 * 1172.81);
  EXPECT_NEAR(sp::ln_factorial(257) - sp::ln_factorial(256), std::log(257.0), 1e-12);
  EXPECT_EQ(sp::ln_factorial_table()[256], sp::ln_factorial(256));
  EXPECT_TRUE(std::isinf(sp::ln_factorial(-1)));  // log-gamma at its pole
}

// n! = m 2^e with m in [0.5, 1): m from Python's exact integers rounded once
// (float(Fraction(factorial(n), 2**e)), e = factorial(n).bit_length()).
TEST(ScaledFactorial, CorrectlyRoundedToTheTableEnd) {
  struct Case { int n; double m; int e; };
  for (const Case c : {Case{0, 0.5, 1}, Case{1, 0.5, 1}, Case{2, 0.5, 2}, Case{20, 0.5275515285418919, 62},
                       Case{170, 0.6459314306377514, 1020}, Case{171, 0.862924020617621, 1027},
                       Case{300, 0.6061106260471605, 2042}, Case{520, 0.601653466755056, 3948},
                       Case{1041, 0.5825625839908303, 8940}}) {
    const sp::ScaledFactorial f = sp::scaled_factorial(c.n);
    EXPECT_EQ(f.mantissa, c.m) << c.n;
    EXPECT_EQ(f.exponent, c.e) << c.n;
  }
  // sqrt(1041! / (520! 521!)) and sqrt(400! 7! / (200! 201! 5!)) (mpmath, 50 digits).
  EXPECT_NEAR(sp::factorial_quotient_sqrt({1041}, {520, 521}), 7.630688856686334e+155, 4e-16 * 7.630688856686334e+155);
  EXPECT_NEAR(sp::factorial_quotient_sqrt({400, 7}, {200, 201, 5}), 1.466712743343519e+59, 4e-16 * 1.466712743343519e+59);
  // Beyond the table through ln n!.
  EXPECT_NEAR(sp::factorial_quotient_sqrt({1100}, {1099}), std::sqrt(1100.0), 1e-11);
}

TEST(LnFactorial, RatioSqrtAndNormalization) {
  for (int l = 0; l <= 300; ++l) EXPECT_EQ(sp::factorial_ratio_sqrt(l, 0), 1.0) << l;
  EXPECT_NEAR(sp::factorial_ratio_sqrt(1, 1), 0.7071067811865476, 2e-16);
  // sqrt(100!/300!): table below 256, log-gamma above. Ratios formed as
  // exp(lnF - lnF) carry about |lnF| * eps of relative error (1e-13 here).
  EXPECT_NEAR(sp::factorial_ratio_sqrt(200, 100), 5.522049628514666e-229, 1e-12 * 5.522049628514666e-229);
  EXPECT_EQ(hm::normalization(0, 0), 0.28209479177387814);
  EXPECT_NEAR(hm::normalization(1, 0), 0.4886025119029199, 1e-16);
  EXPECT_NEAR(hm::normalization(1, 1), 0.3454941494713355, 1e-16);
  // Negative orders keep their sign: sqrt(7/4pi) sqrt(5!/1!).
  EXPECT_NEAR(hm::normalization(3, -2), 8.175883811466258, 1e-14 * 8.18);
  EXPECT_NEAR(hm::normalization(128, 128), 1.544059774667989e-253, 1e-12 * 1.544059774667989e-253);
  EXPECT_NEAR(hm::normalization(200, -100), 1.0229795425727321e+229, 1e-12 * 1.0229795425727321e+229);
}

TEST(FactorialRatioTable, SignedRatiosByDegreeAndOrder) {
  const hm::FactorialRatioTable t1 = hm::factorial_ratio_table(1);
  EXPECT_EQ(t1.lmax, 1);
  EXPECT_EQ(t1.values, (std::vector<double>{1.0, -0.5, 1.0, -0.5}));
  const hm::FactorialRatioTable e = hm::factorial_ratio_table(-1);
  EXPECT_EQ(e.lmax, -1);
  EXPECT_TRUE(e.values.empty());
  const hm::FactorialRatioTable t = hm::factorial_ratio_table(128);
  ASSERT_EQ(t.values.size(), 129u * 129u);
  auto at = [&](int l, int m) { return t.values[l * l + l + m]; };
  EXPECT_NEAR(at(3, -2), 1.0 / 120.0, 1e-17);
  EXPECT_NEAR(at(3, 1), -1.0 / 12.0, 1e-17);
  EXPECT_NEAR(at(3, 3), -1.0 / 720.0, 1e-18);
  EXPECT_EQ(at(128, 0), 1.0);
  EXPECT_NEAR(at(128, -127), -std::exp(-sp::ln_factorial(255)), 1e-12 * std::exp(-sp::ln_factorial(255)));
}

namespace {

using D = hm::SolidHarmonicDerivatives;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Complex& entry(const D& d, int k) { return reinterpret_cast<const Complex*>(&d)[k]; }

struct Row {
  int l, m;
  hm::Point p;
  Complex want[13];
};

std::vector<Row> load_table() {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/harmonics_table.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Row r;
    s >> r.l >> r.m >> r.p[0] >> r.p[1] >> r.p[2];
    for (Complex& c : r.want) s >> c.re >> c.im;
    if (s) rows.push_back(r);
  }
  return rows;
}

// R is homogeneous of degree l, so |R|, r |grad R| and r^2 |Hess R| are of one
// size; errors are measured against that common size S / r^k (k = 0, 1, 2).
double common_size(const Complex* e, double r) {
  double s = 0.0;
  for (int k = 0; k < 13; ++k) {
    const int order = k == 0 ? 0 : (k < 4 ? 1 : 2);
    s = std::fmax(s, nuvrel::abs(e[k]) * std::pow(r, order));
  }
  return s;
}
double kind_scale(int k, double S, double r) {
  const int order = k == 0 ? 0 : (k < 4 ? 1 : 2);
  return r > 0 ? S / std::pow(r, order) : S;
}

}  // namespace

TEST(SolidHarmonics, MatchExactValuesUpToDegree128) {
  const std::vector<Row> rows = load_table();
  ASSERT_GT(rows.size(), 400u) << "harmonics_table.txt missing or short";
  double worst[2] = {0.0, 0.0};  // orders >= 0, orders < 0
  for (const Row& row : rows) {
    D got;
    hm::cartesian_second_derivatives(got, row.l, row.m, row.p);
    const double r = std::hypot(row.p[0], row.p[1], row.p[2]);
    const double S = common_size(row.want, r);
    // The recurrence loses about eps per degree; negative orders take the
    // factor exp(lnF(l-a) - lnF(l+a)), whose relative error is about eps
    // times the size of the logarithms.
    const int a = std::abs(row.m);
    const double tol = 1e-15 * (row.l + 1) + (row.m < 0 ? 2.2e-16 * sp::ln_factorial(row.l + a) : 0.0);
    for (int k = 0; k < 13; ++k) {
      const double err = nuvrel::abs(entry(got, k) - row.want[k]);
      const double rel = S > 0 ? err / kind_scale(k, S, r) : err;
      worst[row.m < 0] = std::fmax(worst[row.m < 0], rel);
      EXPECT_LE(rel, tol) << "l=" << row.l << " m=" << row.m << " entry " << k << " at (" << row.p[0] << ", "
                             << row.p[1] << ", " << row.p[2] << "): got (" << entry(got, k).re << ", "
                             << entry(got, k).im << ") want (" << row.want[k].re << ", " << row.want[k].im << ")";
    }
    // Without second derivatives: the same value and gradient, a zero Hessian.
    D first;
    hm::cartesian_with_derivatives(first, row.l, row.m, row.p);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(entry(first, k) == entry(got, k)) << row.l << " " << row.m;
    for (int k = 4; k < 13; ++k) EXPECT_TRUE(entry(first, k) == Complex{}) << row.l << " " << row.m;
  }
  std::ostringstream w;
  w << std::scientific << worst[0] << " (m >= 0), " << worst[1] << " (m < 0)";
  RecordProperty("worst_relative_error", w.str());
}

// Gradient against central differences of the value, Hessian against central
// differences of the gradient, at the degrees where the recurrence is longest.
TEST(SolidHarmonics, DerivativesMatchCentralDifferences) {
  const hm::Point p0{0.43, -0.58, 0.61};
  const double r = std::hypot(p0[0], p0[1], p0[2]);
  for (int l : {3, 17, 64, 128}) {
    for (int m : {-l, -(l / 2), -1, 0, 1, l / 3, l}) {
      D c;
      hm::cartesian_second_derivatives(c, l, m, p0);
      const double S = common_size(&c.value, r);
      const double h = 1e-4 * r / l;
      for (int a = 0; a < 3; ++a) {
        hm::Point pp = p0, pm = p0;
        pp[a] += h;
        pm[a] -= h;
        D up, dn;
        hm::cartesian_second_derivatives(up, l, m, pp);
        hm::cartesian_second_derivatives(dn, l, m, pm);
        const Complex dv = (up.value - dn.value) / (2 * h);
        EXPECT_LE(nuvrel::abs(dv - c.gradient[a]), 1e-7 * S / r) << l << " " << m << " d" << a;
        for (int b = 0; b < 3; ++b) {
          const Complex dg = (up.gradient[b] - dn.gradient[b]) / (2 * h);
          EXPECT_LE(nuvrel::abs(dg - c.hessian[b][a]), 1e-7 * S / (r * r)) << l << " " << m << " d" << b << a;
        }
      }
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) EXPECT_TRUE(c.hessian[a][b] == c.hessian[b][a]);
    }
  }
}

TEST(SolidHarmonics, LowDegreesInClosedForm) {
  const hm::Point p{0.3, -0.7, 1.9};
  const double x = p[0], y = p[1], z = p[2];
  D d;
  struct Expect {
    int l, m;
    Complex v, gx, gy, gz;
  };
  const Expect cases[] = {
      {0, 0, 1.0, 0.0, 0.0, 0.0},
      {1, 0, z, 0.0, 0.0, 1.0},
      {1, 1, Complex{-x, -y}, -1.0, Complex{0, -1}, 0.0},
      {1, -1, Complex{x / 2, -y / 2}, 0.5, Complex{0, -0.5}, 0.0},
      {2, 0, z * z - (x * x + y * y) / 2, -x, -y, 2 * z},
  };
  for (const Expect& e : cases) {
    hm::cartesian_second_derivatives(d, e.l, e.m, p);
    const Complex got[4] = {d.value, d.gradient[0], d.gradient[1], d.gradient[2]};
    const Complex want[4] = {e.v, e.gx, e.gy, e.gz};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(got[k].re, want[k].re, 1e-15) << e.l << " " << e.m << " " << k;
      EXPECT_NEAR(got[k].im, want[k].im, 1e-15) << e.l << " " << e.m << " " << k;
    }
  }
  hm::cartesian_second_derivatives(d, 2, 0, p);
  EXPECT_EQ(d.hessian[0][0], Complex(-1.0));
  EXPECT_EQ(d.hessian[1][1], Complex(-1.0));
  EXPECT_EQ(d.hessian[2][2], Complex(2.0));
  EXPECT_EQ(d.hessian[0][1], Complex(0.0));

  // At the origin only the polynomial's linear part survives.
  hm::cartesian_second_derivatives(d, 1, 0, {0.0, 0.0, 0.0});
  EXPECT_EQ(d.value, Complex(0.0));
  EXPECT_EQ(d.gradient[2], Complex(1.0));
  hm::cartesian_second_derivatives(d, 0, 0, {0.0, 0.0, 0.0});
  EXPECT_EQ(d.value, Complex(1.0));
  hm::cartesian_second_derivatives(d, 5, 2, {0.0, 0.0, 0.0});
  for (int k = 0; k < 13; ++k) EXPECT_EQ(entry(d, k), Complex(0.0));
}

TEST(SolidHarmonics, OrderAboveDegreeIsZero) {
  for (auto [l, m] : {std::pair{2, 3}, std::pair{2, -3}, std::pair{0, 1}, std::pair{128, -129},
                      std::pair{5, std::numeric_limits<std::int32_t>::min()}}) {
    D d;
    d.value = Complex{kNaN, kNaN};
    d.hessian[2][2] = Complex{kNaN, 1.0};
    hm::cartesian_second_derivatives(d, l, m, {0.4, 0.5, 0.6});
    for (int k = 0; k < 13; ++k) EXPECT_EQ(entry(d, k), Complex(0.0)) << l << " " << m << " " << k;
    d.value = Complex{kNaN, kNaN};
    hm::cartesian_with_derivatives(d, l, m, {0.4, 0.5, 0.6});
    for (int k = 0; k < 13; ++k) EXPECT_EQ(entry(d, k), Complex(0.0)) << l << " " << m << " " << k;
  }
}

namespace nuvrel {
namespace {

// The table of every (l, m) is built by the same steps as a single harmonic:
// equal bit for bit, up to degree 128, where the negative orders need the
// factorial ratio in two halves.
TEST(SolidHarmonics, TableEqualsSingleEvaluations) {
  using sf::harmonics::SolidHarmonicDerivatives;
  const sf::harmonics::Point p{0.31, -0.62, 0.44};
  for (std::int32_t top : {0, 5, 128}) {
    std::vector<SolidHarmonicDerivatives> table(static_cast<std::size_t>((top + 1) * (top + 1)));
    sf::harmonics::cartesian_table(table, top, p, true);
    for (std::int32_t l = 0; l <= top; ++l)
      for (std::int32_t m = -l; m <= l; ++m) {
        SolidHarmonicDerivatives one;
        sf::harmonics::cartesian_second_derivatives(one, l, m, p);
        const auto& t = table[static_cast<std::size_t>(l * (l + 1) + m)];
        ASSERT_EQ(t.value, one.value) << l << " " << m;
        for (int i = 0; i < 3; ++i) {
          ASSERT_EQ(t.gradient[i], one.gradient[i]);
          for (int j = 0; j < 3; ++j) ASSERT_EQ(t.hessian[i][j], one.hessian[i][j]);
        }
      }
    EXPECT_NE(table.front().value, (Complex{0.0, 0.0}));
  }
}

}  // namespace
}  // namespace nuvrel
