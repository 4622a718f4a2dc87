// Bessel family: accuracy against the mpmath table made by
// data/make_bessel_table.py (which also records scipy.special's errors on the
// same points), and the edge cases of the per-element functions and the
// radial functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nuvrel/numerics/lanes.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::sf {
namespace {

using bessel::value;

// A real argument where the pair H1_256, H1_257 is finite and H1_256'' is not.
constexpr double kBigArg = 11.883093749537666;

constexpr const char* kOverflow = "overflow: result magnitude exceeds representable range";
constexpr const char* kInvalidInput = "invalid input: check z and nu constraints";

struct Row {
  int kind, sph, deriv;
  double nu;
  Complex z, ref;
  double den, scipy;
};

std::vector<Row> read_table() {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/bessel_table.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Row r;
    std::string f[7];
    s >> r.kind >> r.sph >> r.deriv;
    for (auto& x : f) s >> x;
    r.nu = std::strtod(f[0].c_str(), nullptr);
    r.z = {std::strtod(f[1].c_str(), nullptr), std::strtod(f[2].c_str(), nullptr)};
    r.ref = {std::strtod(f[3].c_str(), nullptr), std::strtod(f[4].c_str(), nullptr)};
    r.den = std::strtod(f[5].c_str(), nullptr);
    r.scipy = std::strtod(f[6].c_str(), nullptr);
    rows.push_back(r);
  }
  return rows;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Relative error (denominator from the table: |ref|, or max(|J|, |Y|) near
// the real zeros), 99th percentile <= 1e-13 and maximum <= 1e-12 for every
// function, spherical form and derivative, and no worse than scipy.special's
// on the same points; overflowing values are the overflow error.
TEST(BesselTable, AccuracyAgainstMpmath) {
  const std::vector<Row> rows = read_table();
  ASSERT_GT(rows.size(), 10000u) << "missing " << NUVREL_TEST_DATA << "/bessel_table.txt";
  std::map<int, std::vector<double>> ours, theirs;
  int overflow_points = 0;
  for (const Row& r : rows) {
    const auto v = value(r.nu, r.z, static_cast<std::uint8_t>(r.kind), r.sph != 0, static_cast<std::uint8_t>(r.deriv));
    const int group = r.kind * 6 + r.sph * 3 + r.deriv;
    if (!std::isfinite(r.ref.re)) {
      ++overflow_points;
      ASSERT_FALSE(v.ok()) << "nu=" << r.nu << " z=" << r.z.re << "," << r.z.im;
      const bool over = v.error().is(Error::Kind::SpecialFunction, kOverflow) ||
                        v.error().is(Error::Kind::SpecialFunction, "non-finite Bessel result");
      EXPECT_TRUE(over) << v.error().fmt();
      continue;
    }
    if (!v.ok()) {
      // only just below the largest double, where a neighbouring order overflows
      EXPECT_GT(abs(r.ref), 1e300) << v.error().fmt() << " kind " << r.kind << " sph " << r.sph << " d "
                                    << r.deriv << " nu=" << r.nu << " z=" << r.z.re << "," << r.z.im;
      continue;
    }
    const double err = abs(*v - r.ref) / r.den;
    ours[group].push_back(err);
    const double se = std::isnan(r.scipy) ? INFINITY : r.scipy;
    theirs[group].push_back(se);
    EXPECT_LE(err, 1e-12) << "kind " << r.kind << " sph " << r.sph << " d " << r.deriv << " nu=" << r.nu
                          << " z=" << r.z.re << "," << r.z.im;
  }
  EXPECT_GT(overflow_points, 0);
  const char* names[] = {"J", "Y", "H1", "H2"};
  std::printf("%-10s %6s %10s %10s %10s %10s\n", "function", "points", "p99", "max", "scipy p99", "scipy max");
  for (auto& [g, e] : ours) {
    const double p99 = percentile(e, 0.99), mx = percentile(e, 1.0);
    const double sp99 = percentile(theirs[g], 0.99), smx = percentile(theirs[g], 1.0);
    char name[32];
    std::snprintf(name, sizeof name, "%s%s%s", g % 6 >= 3 ? "sph " : "", names[g / 6],
                  g % 3 == 0 ? "" : (g % 3 == 1 ? "'" : "''"));
    std::printf("%-10s %6zu %10.2e %10.2e %10.2e %10.2e\n", name, e.size(), p99, mx, sp99, smx);
    EXPECT_LE(p99, 1e-13) << name;
    EXPECT_LE(mx, 1e-12) << name;
    EXPECT_LE(p99, sp99) << name;
    EXPECT_LE(mx, smx) << name;
  }
}

Complex routine1(std::uint8_t kind, double nu, Complex z) {
  Complex out;
  const auto st = bessel::routine(kind, nu, z, 1, &out);
  EXPECT_TRUE(st.ok);
  return out;
}

void expect_same(const Result<Complex>& a, Complex b) {
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(a->re, b.re);
  EXPECT_EQ(a->im, b.im);
}

void expect_close(Complex a, Complex b, double tol) { EXPECT_LE(abs(a - b), tol * abs(b)) << a.re << "," << a.im; }

// Negative orders: the reflections are exact at integer and half-integer
// orders (the sine or cosine of pi u is exactly 0 or +-1).
TEST(BesselReflection, ExactAtIntegerAndHalfInteger) {
  const Complex zs[] = {{1.3, 0.4}, {-7.0, 2.0}, {0.02, -0.3}, {40.0, 0.0}};
  for (Complex z : zs) {
    expect_same(value(-1, z, 0, false, 0), -routine1(0, 1, z));
    expect_same(value(-4, z, 1, false, 0), routine1(1, 4, z));
    expect_same(value(-3, z, 1, false, 0), -routine1(1, 3, z));
    expect_same(value(-0.5, z, 0, false, 0), -routine1(1, 0.5, z));  // cos(pi/2) J term exactly 0
    expect_same(value(-1.5, z, 1, false, 0), -routine1(0, 1.5, z));  // Y_(-3/2) = sin(3pi/2) J_(3/2)
    expect_same(value(-0.5, z, 2, false, 0), mul_i(routine1(2, 0.5, z)));
    expect_same(value(-2, z, 3, false, 0), routine1(3, 2, z));
    expect_same(value(-3, z, 2, false, 0), -routine1(2, 3, z));
  }
}

// A sequence that starts below zero equals single-order evaluation per order,
// and sequences agree with single orders in every region of the evaluator.
TEST(BesselSequence, MatchesSingleOrders) {
  const Complex zs[] = {{0.7, 0.2}, {-3.0, 0.0}, {-3.0, -0.0}, {12.0, -5.0}, {60.0, 0.3}, {1e-3, 2e-3}};
  const double starts[] = {-3.3, -3.0, -0.5, 0.0, 2.25, 40.0};
  for (Complex z : zs)
    for (double s : starts)
      for (std::uint8_t kind = 0; kind < 4; ++kind) {
        const auto seq = bessel::sequence(kind, s, z, 7);
        if (!seq.ok()) {
          EXPECT_TRUE(seq.error().is(Error::Kind::SpecialFunction, kOverflow));
          continue;
        }
        ASSERT_EQ(seq->size(), 7u);
        for (int j = 0; j < 7; ++j) {
          const auto one = bessel::single_order(s + j, z, kind, false);
          ASSERT_TRUE(one.ok());
          expect_close((*seq)[j], *one, 1e-13);
        }
      }
}

// Bessel's equation f'' + f'/z + (1 - nu^2/z^2) f = 0 (DLMF 10.2.1) and its
// spherical form f'' + 2f'/z + (1 - n(n+1)/z^2) f = 0 (DLMF 10.47.1) tie the
// derivative paths to the values independently of the table.
TEST(BesselDerivative, SatisfiesTheDifferentialEquation) {
  const Complex zs[] = {{2.5, 0.5}, {-4.0, 1.0}, {0.3, -0.8}, {30.0, 0.0}};
  const double orders[] = {0.0, 1.0, 2.5, -1.7, 7.0};
  for (Complex z : zs)
    for (double nu : orders)
      for (std::uint8_t kind = 0; kind < 4; ++kind)
        for (int sph = 0; sph < 2; ++sph) {
          const auto f = value(nu, z, kind, sph, 0), d1 = value(nu, z, kind, sph, 1), d2 = value(nu, z, kind, sph, 2);
          ASSERT_TRUE(f.ok() && d1.ok() && d2.ok());
          const Complex c = sph ? (nu * (nu + 1.0)) / (z * z) : (nu * nu) / (z * z);
          const Complex res = *d2 + (sph ? 2.0 : 1.0) * (*d1 / z) + (1.0 - c) * *f;
          const double scale = abs(*d2) + abs(*d1 / z) + abs(*f) * (1.0 + abs(c));
          EXPECT_LE(abs(res), 1e-13 * scale) << "nu " << nu << " kind " << int(kind) << " sph " << sph;
        }
}

TEST(BesselValue, OrderZeroDerivativesAndArgumentZero) {
  const Complex z{1.7, -0.6};
  expect_same(value(0, z, 0, false, 1), -routine1(0, 1, z));
  expect_same(value(0, z, 2, false, 1), -routine1(2, 1, z));
  // the second derivative of H1_0 from five values of order -2 .. 2
  const Complex h0 = routine1(2, 0, z), h2 = routine1(2, 2, z);
  expect_close(*value(0, z, 2, false, 2), 0.25 * (2.0 * h2 - 2.0 * h0), 1e-15);
  // z = 0: j_0 and its derivatives from the series, J_0(0) = 1, J_2(0) = 0
  expect_same(value(0, 0.0, 0, true, 0), 1.0);
  expect_same(value(0, 0.0, 0, true, 1), 0.0);
  EXPECT_DOUBLE_EQ(value(0, 0.0, 0, true, 2)->re, -1.0 / 3.0);
  expect_same(value(0, 0.0, 0, false, 0), 1.0);
  expect_same(value(2, 0.0, 0, false, 0), 0.0);
  // no series at order 1/2, where the spherical factor is infinite at 0: j_nu(0) = 0 for nu > 0
  // (j_nu ~ z^nu), and the derivatives of lower degree; j_(1/2)'(0) and j_(-1/3)(0) are infinite
  expect_same(value(0.5, 0.0, 0, true, 0), 0.0);
  expect_same(value(300, 0.0, 0, true, 1), 0.0);
  expect_same(value(2.5, Complex(-0.0, -0.0), 0, true, 2), 0.0);
  EXPECT_TRUE(value(0.5, 0.0, 0, true, 1).error().is(Error::Kind::SpecialFunction, "non-finite Bessel result"));
  EXPECT_TRUE(value(-1.0 / 3.0, 0.0, 0, true, 0).error().is(Error::Kind::SpecialFunction, "non-finite Bessel result"));
  for (std::uint8_t kind = 1; kind < 4; ++kind)
    for (std::uint8_t d = 0; d < 3; ++d)
      for (Complex zero : {Complex(0.0, 0.0), Complex(-0.0, -0.0)})
        EXPECT_TRUE(value(1.0, zero, kind, false, d).error().is(Error::Kind::SpecialFunction, kInvalidInput));
}

TEST(BesselValue, InvalidArgumentsAndSubnormalOrder) {
  const char* text = "finite order/argument and derivative 0, 1 or 2 required";
  EXPECT_TRUE(value(1.0, 1.0, 0, false, 3).error().is(Error::Kind::Invalid, text));
  EXPECT_TRUE(value(NAN, 1.0, 1, false, 0).error().is(Error::Kind::Invalid, text));
  EXPECT_TRUE(value(1.0, Complex(INFINITY, 0.0), 2, true, 0).error().is(Error::Kind::Invalid, text));
  EXPECT_TRUE(value(1.0, Complex(1.0, NAN), 3, false, 1).error().is(Error::Kind::Invalid, text));
  const Complex z{0.9, 0.4};
  for (std::uint8_t kind = 0; kind < 4; ++kind)
    for (int sph = 0; sph < 2; ++sph)
      for (std::uint8_t d = 0; d < 3; ++d) {
        const auto a = value(1e-310, z, kind, sph, d), b = value(0.0, z, kind, sph, d);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->re, b->re);
        EXPECT_EQ(a->im, b->im);
      }
  // the evaluator itself
  Complex out;
  EXPECT_FALSE(bessel::routine(0, -1.0, z, 1, &out).ok);
  EXPECT_FALSE(bessel::routine(0, 1.0, z, 0, &out).ok);
  EXPECT_EQ(bessel::routine(1, 1.0, 0.0, 1, &out).error, bessel::RoutineError::Invalid);
}

// Beyond the range of doubles: the overflow error, never inf or NaN; values
// below the smallest double are zeros.
TEST(BesselValue, OverflowAndUnderflow) {
  EXPECT_TRUE(value(150, 1e-3, 1, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  EXPECT_TRUE(value(150, 1e-3, 2, true, 1).error().is(Error::Kind::SpecialFunction, kOverflow));
  EXPECT_TRUE(value(1, Complex(3.0, 800.0), 0, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  EXPECT_TRUE(value(1, Complex(3.0, -800.0), 2, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  expect_same(value(150, 1e-3, 0, false, 0), 0.0);
  const auto h = value(1, Complex(3.0, 800.0), 2, false, 0);  // e^(-800): underflows
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(abs(*h), 0.0);
  // tiny |z|: J from its leading term, Y beyond the range from order 1 on
  expect_same(value(2.5, 1e-200, 0, false, 0), 0.0);
  EXPECT_TRUE(value(2.5, 1e-200, 1, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  EXPECT_NEAR(value(1, 1e-300, 0, false, 0)->re, 5e-301, 1e-315);
  EXPECT_NEAR(value(2.5, 1e-300, 0, false, 0)->re, 0.0, 1e-320);
  // K beyond the range of doubles inside the evaluator, J and Y within it
  // (J_(1/2)(x) = sqrt(2/(pi x)) sin x, Y_(1/2)(x) = -sqrt(2/(pi x)) cos x, DLMF 10.16.1)
  // (x/2)^mu through exp(mu log(x/2)) costs |mu log(x/2)| ulps here
  expect_close(*value(0.5, 1e-250, 0, false, 0), 7.978845608028654e-126, 1e-13);
  expect_close(*value(0.5, 1e-250, 1, false, 0), -7.978845608028654e124, 1e-13);
  expect_same(value(3, 1e-260, 0, false, 0), 0.0);
  EXPECT_TRUE(value(2, Complex(0.0, 1e-300), 2, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  // large order beyond the upward recurrence, |z| far below it
  expect_same(value(3e6, 10.0, 0, false, 0), 0.0);
  EXPECT_TRUE(value(3e6, 10.0, 1, false, 0).error().is(Error::Kind::SpecialFunction, kOverflow));
  // every double from 2^52 on is an integer, its phase reduced exactly (mpmath: 7.5116482293585628e-10)
  expect_close(*value(1.0, 1e17, 0, false, 0), 7.511648229358563e-10, 1e-14);
}

// Both sides of the cut on the negative real axis: the side follows the sign
// of Im z, and j_n(-x +- 0i) = (-1)^n j_n(x) on both.
TEST(BesselValue, NegativeRealAxisSides) {
  const double x = 3.7;
  for (int n = 0; n < 4; ++n) {
    const Complex j = *value(n, x, 0, true, 0);
    for (double im : {0.0, -0.0}) {
      const auto v = value(n, Complex(-x, im), 0, true, 0);
      ASSERT_TRUE(v.ok());
      expect_close(*v, (n % 2 ? -1.0 : 1.0) * j, 1e-15);
      const auto y = value(n, Complex(-x, im), 1, true, 0);
      expect_close(*y, (n % 2 ? 1.0 : -1.0) * *value(n, x, 1, true, 0), 1e-15);
    }
  }
  // J_(1/2)(-x) = e^(i pi/2) J_(1/2)(x) (DLMF 10.11.1) for either zero: arg z = pi
  const Complex j = *value(0.5, x, 0, false, 0);
  expect_close(*value(0.5, Complex(-x, 0.0), 0, false, 0), mul_i(j), 1e-15);
  expect_close(*value(0.5, Complex(-x, -0.0), 0, false, 0), mul_i(j), 1e-15);
}

TEST(BesselPairs, Hankel1PairAndSequenceLength) {
  const Complex z{2.0, 0.5};
  const Complex h0 = routine1(2, 0, z), h1 = routine1(2, 1, z);
  const auto p0 = bessel::hankel1_pair(0, z);
  ASSERT_TRUE(p0.ok());
  expect_close(p0->first, -h1, 1e-15);
  expect_close(p0->second, h0, 1e-15);
  const auto p1 = bessel::hankel1_pair(1, z);
  expect_close(p1->first, h0, 1e-15);
  expect_close(p1->second, h1, 1e-15);
  const auto pm = bessel::hankel1_pair(-2, z);  // (H_(-3), H_(-2)) = (-H_3, H_2)
  expect_close(pm->first, -routine1(2, 3, z), 1e-15);
  expect_close(pm->second, routine1(2, 2, z), 1e-15);
  // the most negative order: no 32-bit wrap-around, a failure of the evaluator
  EXPECT_FALSE(bessel::hankel1_pair(INT_MIN, z).ok());
  auto three = bessel::sequence(0, 1.0, z, 3);
  EXPECT_TRUE(bessel::sequence_length_error(std::move(three))
                  .error()
                  .is(Error::Kind::SpecialFunction, "invalid Bessel sequence length"));
}

TEST(RadialFunctions, SphericalEdgeCases) {
  auto r0 = spherical_radial(0, 0.0, false);
  EXPECT_EQ(r0->f.re, 1.0);
  EXPECT_EQ(r0->df.re, 0.0);
  EXPECT_DOUBLE_EQ(r0->d2f.re, -1.0 / 3.0);
  auto r1 = spherical_radial(1, 0.0, false);
  EXPECT_EQ(r1->f.re, 0.0);
  EXPECT_DOUBLE_EQ(r1->df.re, 1.0 / 3.0);
  EXPECT_EQ(r1->d2f.re, 0.0);
  EXPECT_DOUBLE_EQ(spherical_radial(2, 0.0, false)->d2f.re, 2.0 / 15.0);
  EXPECT_TRUE(spherical_radial(257, 1.0, false).error().is(Error::Kind::Invalid, "require finite argument and 0 <= l <= 256"));
  EXPECT_TRUE(spherical_radial(1, Complex(NAN, 0), false).error().is(Error::Kind::Invalid, "require finite argument and 0 <= l <= 256"));
  EXPECT_TRUE(spherical_radial(3, Complex(-0.0, 0.0), true).error().is(Error::Kind::Invalid, "outgoing spherical waves are singular at zero"));
  // |z| = 1/2 leaves the series: the same arithmetic as the pair path
  const Complex half{0.3, 0.4};
  expect_same(spherical_radial(2, half, false)->f, *value(2, half, 0, true, 0));
  // series and pair paths meet at |z| = 1/2 (j_2, DLMF 10.49.3)
  const Complex below{0.3, 0.39999999};
  const auto s = spherical_radial(2, below, false), p = spherical_radial(2, half, false);
  expect_close(s->f, p->f, 1e-6);
  // values and derivatives of h_l against the closed form h_1 = -e^(iz)(z + i)/z^2
  const Complex z{1.1, 0.7};
  const Complex e = exp(mul_i(z));
  const auto h = spherical_radial(1, z, true);
  ASSERT_TRUE(h.ok());
  expect_close(h->f, -(e * (z + Complex(0, 1))) / (z * z), 1e-14);
  // overflow of the outgoing function: an error
  EXPECT_TRUE(spherical_radial(256, 0.6, true).error().is(Error::Kind::SpecialFunction, kOverflow));
}

TEST(RadialFunctions, CylindricalEdgeCases) {
  const auto a = cylindrical_radial(-1, 0.0, false);
  EXPECT_EQ(a->f.re, 0.0);
  EXPECT_EQ(a->df.re, -0.5);
  EXPECT_EQ(a->d2f.re, 0.0);
  EXPECT_EQ(cylindrical_radial(0, 0.0, false)->d2f.re, -0.5);
  EXPECT_EQ(cylindrical_radial(2, 0.0, false)->d2f.re, 0.25);
  for (Complex z : {Complex(0.2, 0.1), Complex(3.0, -1.0)}) {
    const auto p = cylindrical_radial(3, z, false), m = cylindrical_radial(-3, z, false);
    expect_same(m->f, -p->f);
    expect_same(m->df, -p->df);
    expect_same(m->d2f, -p->d2f);
  }
  EXPECT_TRUE(cylindrical_radial(0, 0.0, true).error().is(Error::Kind::Invalid, "outgoing cylindrical waves are singular at zero"));
  EXPECT_TRUE(cylindrical_radial(INT_MIN, 1.0, false).error().is(Error::Kind::Invalid, "require finite argument and |m| <= 256"));
  EXPECT_TRUE(cylindrical_radial(257, 1.0, false).error().is(Error::Kind::Invalid, "require finite argument and |m| <= 256"));
  // series (|z| < 1/2) and sequence paths against the cylindrical values
  for (Complex z : {Complex(0.3, -0.2), Complex(5.0, 2.0)})
    for (int m : {0, 1, 4, -5})
      for (bool sing : {false, true}) {
        const auto r = cylindrical_radial(m, z, sing);
        ASSERT_TRUE(r.ok());
        const std::uint8_t kind = sing ? 2 : 0;
        expect_close(r->f, *value(m, z, kind, false, 0), 1e-14);
        expect_close(r->df, *value(m, z, kind, false, 1), 1e-13);
        expect_close(r->d2f, *value(m, z, kind, false, 2), 1e-13);
      }
  // a finite pair whose second derivative overflows: an error, not inf
  const auto big = cylindrical_radial(256, kBigArg, true);
  EXPECT_TRUE(big.error().is(Error::Kind::SpecialFunction, "radial function or derivative overflow"));
}

TEST(RadialFunctions, SphericalHankelSequence) {
  const auto fast = bessel::spherical_hankel_sequence(2, 5, 1.0);
  ASSERT_TRUE(fast.ok());
  ASSERT_EQ(fast->size(), 4u);
  for (int n = 2; n <= 5; ++n) expect_close((*fast)[n - 2], *value(n, 1.0, 2, true, 0), 1e-14);
  for (Complex z : {Complex(0.4), Complex(20000.0), Complex(3.0, 0.5)}) {
    const auto s = bessel::spherical_hankel_sequence(2, 5, z);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 4u);
    for (int n = 2; n <= 5; ++n) expect_close((*s)[n - 2], *value(n, z, 2, true, 0), 1e-13);
  }
  const auto long_seq = bessel::spherical_hankel_sequence(60, 65, 30.0);
  ASSERT_EQ(long_seq->size(), 6u);
  expect_close((*long_seq)[5], *value(65, 30.0, 2, true, 0), 1e-13);
  const auto one = bessel::spherical_hankel_sequence(5, 2, Complex(2.0, 1.0));
  ASSERT_EQ(one->size(), 1u);
  expect_close((*one)[0], *value(5, Complex(2.0, 1.0), 2, true, 0), 1e-14);
}

// Spherical functions and their first derivatives of eight elements at once
// are value's bit for bit, wherever the lanes take an element: random orders
// and arguments around the edges of their regime (x near 1/2, n near x and
// 32, x near 2^20, orders beyond x and x below 1/2, signed zeros, negative
// and non-finite inputs), every kind.
TEST(SphericalBlocks, AreTheElementsBitForBit) {
  const double edges[] = {0.5, std::nextafter(0.5, 0.0), 1.0, 31.5, 32.0, 33.0, 0x1p20, std::nextafter(0x1p20, 0.0),
                          -3.0, -0.0, 0.0, NAN, INFINITY, 1e-300, 1e-3, 0x1p-60};
  __builtin_cpu_init();
  const bool lanes = numerics::lane_width() >= 4 && __builtin_cpu_supports("fma");
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    for (std::uint8_t d = 0; d < 2; ++d) {
      std::mt19937_64 g(45);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      int done = 0, total = 0;
      for (int round = 0; round < 4000; ++round) {
        double n[8], x[8];
        for (int k = 0; k < 8; ++k) {
          const double r = u(g);
          x[k] = r < 0.1   ? edges[g() % std::size(edges)]
                 : r < 0.5 ? 40.0 * u(g)
                 : r < 0.6 ? 0.6 * u(g)
                           : std::exp(14.0 * u(g));
          n[k] = r < 0.15 ? edges[g() % std::size(edges)] : std::floor(36.0 * u(g));
          if (r > 0.95) n[k] += 0.5;
          if (r > 0.9 && r <= 0.95) n[k] = std::floor(x[k]) + static_cast<double>(g() % 3);
        }
        Complex out[8];
        const std::uint32_t mask = bessel::spherical_block(kind, d, n, x, out);
        for (int k = 0; k < 8; ++k) {
          ++total;
          if (!(mask >> k & 1u)) continue;
          ++done;
          const auto v = value(n[k], Complex(x[k], 0.0), kind, true, d);
          ASSERT_TRUE(v.ok()) << n[k] << " " << x[k];
          EXPECT_EQ(std::memcmp(&*v, &out[k], sizeof(Complex)), 0)
              << "kind " << int(kind) << " d " << int(d) << " n " << n[k] << ", x " << x[k];
        }
      }
      // (none where the processor has no vector forms, or NUVREL_RS_LANES=2)
      if (lanes) EXPECT_GT(done, total / 3) << int(kind) << " " << int(d);
      else EXPECT_EQ(done, 0);
      Complex out[8];
      const double n2[8] = {0, 1, 2, 3, 0, 1, 2, 3}, x2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      EXPECT_EQ(bessel::spherical_block(kind, 2, n2, x2, out), 0u);  // no second derivatives
    }
  }
}

// Where the start is free, sequences from any such start to the same end
// agree bit for bit on their common degrees (tables kept between calls rely
// on it); elsewhere the predicate must say no wherever they may differ.
TEST(RadialFunctions, SphericalHankelStartFree) {
  int free_pairs = 0, differing = 0;
  for (double x : {0.5, 0.9, 1.0, 2.5, 7.3, 15.9, 24.9, 25.0, 36.5, 60.0, 130.0, -3.5}) {
    for (Complex z : {Complex(x, 0.0), Complex(x, -0.0), Complex(x, 1e-3)}) {
      const std::uint32_t last = 70;
      for (std::uint32_t a = 0; a <= 64; ++a) {
        const auto sa = bessel::spherical_hankel_sequence(a, last, z);
        ASSERT_TRUE(sa.ok());
        for (std::uint32_t b = a + 1; b <= 64; ++b) {
          const auto sb = bessel::spherical_hankel_sequence(b, last, z);
          ASSERT_TRUE(sb.ok());
          const bool same = std::memcmp(sa->data() + (b - a), sb->data(), (last - b + 1) * sizeof(Complex)) == 0;
          differing += !same;
          if (!bessel::spherical_hankel_start_free(a, z) || !bessel::spherical_hankel_start_free(b, z)) continue;
          ++free_pairs;
          EXPECT_TRUE(same) << "z " << z.re << " " << z.im << ", starts " << a << " and " << b;
        }
      }
    }
  }
  EXPECT_GT(free_pairs, 1000);
  EXPECT_GT(differing, 0);  // the test sees starts that matter
}

// The same with the end given, which also frees starts past the real-axis
// forms; the ends reach the limits of the order bound and of the run length.
TEST(RadialFunctions, SphericalHankelStartFreeToEnd) {
  int free_pairs = 0, beyond = 0, differing = 0;
  for (double x : {0.5, 0.9, 2.5, 7.3, 15.9, 24.9, 25.0, 36.5, 60.0, 130.0, -3.5})
    for (Complex z : {Complex(x, 0.0), Complex(x, -0.0), Complex(x, 1e-3)})
      for (std::uint32_t last : {12u, 34u, 70u, 199u, 200u}) {
        // (runs that overflow must not be called free past the real-axis forms)
        std::vector<std::optional<bessel::Sequence>> runs;
        for (std::uint32_t a = 0; a <= last; ++a) {
          auto sa = bessel::spherical_hankel_sequence(a, last, z);
          if (!sa.ok()) {
            EXPECT_FALSE(bessel::spherical_hankel_start_free(a, last, z) && !bessel::spherical_hankel_start_free(a, z))
                << x << " " << a << " " << last;
          }
          runs.push_back(sa.ok() ? std::optional(std::move(*sa)) : std::nullopt);
        }
        for (std::uint32_t a = 0; a <= last; ++a)
          for (std::uint32_t b = a + 1; b <= last; ++b) {
            if (!runs[a] || !runs[b]) continue;
            const bool same = std::memcmp(runs[a]->data() + (b - a), runs[b]->data(), (last - b + 1) * sizeof(Complex)) == 0;
            differing += !same;
            if (!bessel::spherical_hankel_start_free(a, last, z) || !bessel::spherical_hankel_start_free(b, last, z))
              continue;
            ++free_pairs;
            beyond += !bessel::spherical_hankel_start_free(b, z);
            EXPECT_TRUE(same) << "z " << z.re << " " << z.im << ", starts " << a << " and " << b << ", end " << last;
          }
      }
  EXPECT_GT(free_pairs, 10000);
  EXPECT_GT(beyond, 1000);
  EXPECT_GT(differing, 0);
}

// The real oscillating axis, order < x < 1e4, and just off it
// (data/make_bessel_real.py): the absolute error in units of the last place
// of the envelope sqrt(|J^(d)|^2 + |Y^(d)|^2),
// at most 4 at the 99th percentile and 16 anywhere, and the relative error's
// 99th percentile no worse than scipy.special's on the same points.
TEST(BesselRealAxis, EnvelopeUlpsAgainstMpmath) {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/bessel_real_table.txt");
  struct Group {
    std::vector<double> ulps, rel, scipy;
  };
  std::map<std::string, Group> groups;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int kind, sph, deriv;
    std::string f[8];
    s >> kind >> sph >> deriv;
    for (auto& x : f) s >> x;
    const double nu = std::strtod(f[0].c_str(), nullptr);
    const Complex x{std::strtod(f[1].c_str(), nullptr), std::strtod(f[2].c_str(), nullptr)};
    const Complex ref{std::strtod(f[3].c_str(), nullptr), std::strtod(f[4].c_str(), nullptr)};
    const double env = std::strtod(f[5].c_str(), nullptr), scipy = std::strtod(f[6].c_str(), nullptr);
    const auto v = value(nu, x, static_cast<std::uint8_t>(kind), sph != 0, static_cast<std::uint8_t>(deriv));
    ASSERT_TRUE(v.ok()) << v.error().fmt() << " nu=" << nu << " x=" << x.re << "," << x.im;
    const double err = abs(*v - ref);
    const char* kinds[] = {"J", "Y", "H1"};
    const std::string name = std::string(sph ? "sph " : "") + kinds[kind] + std::string(deriv, '\'') +
                             (nu == std::trunc(nu) ? "" : " (n+1/2)") + (x.im == 0.0 ? "" : " near");
    Group& g = groups[name];
    g.ulps.push_back(err / std::ldexp(1.0, std::ilogb(env) - 52));
    g.rel.push_back(err / abs(ref));
    if (!std::isnan(scipy)) g.scipy.push_back(scipy);
  }
  ASSERT_GE(groups.size(), 25u) << "missing " << NUVREL_TEST_DATA << "/bessel_real_table.txt";
  std::printf("%-16s %6s %8s %8s %10s %10s\n", "function", "points", "ulp p99", "ulp max", "rel p99", "scipy p99");
  for (auto& [name, g] : groups) {
    const double u99 = percentile(g.ulps, 0.99), umax = percentile(g.ulps, 1.0), r99 = percentile(g.rel, 0.99);
    const double s99 = g.scipy.empty() ? INFINITY : percentile(g.scipy, 0.99);
    std::printf("%-16s %6zu %8.2f %8.2f %10.2e %10.2e\n", name.c_str(), g.ulps.size(), u99, umax, r99, s99);
    // off the axis the spherical derivatives come from the pair formula in double: 8 there
    const bool pair = name.find("sph") == 0 && name.find("' near") != std::string::npos;
    EXPECT_LE(u99, pair ? 8.0 : 4.0) << name;
    EXPECT_LE(umax, 16.0) << name;
    EXPECT_LE(r99, s99) << name;
  }
}

bool same(Complex a, Complex b) { return a.re == b.re && a.im == b.im; }

// Sequences against single orders on the real axis: bit for bit up to order
// |x| (and a little beyond, where the oscillating forms reach), within 1e-13
// elsewhere; spherical pairs and Hankel sequences, the radial functions and
// the ufunc derivatives, cylindrical sequences of integer and half-integer
// orders, across the end of the oscillating region.
TEST(BesselRealAxis, SequencesEqualSingleOrders) {
  const double xs[] = {0.5, 0.9, 3.7, 24.750102996826172, 63.77220153808594, 130.2, 2500.0, -17.3, 1e6};
  auto check = [](Complex seq, Complex one, double order, double x, const char* what) {
    if (order <= std::fabs(x)) {
      EXPECT_TRUE(same(seq, one)) << what << " x " << x << " order " << order;
    } else {
      expect_close(seq, one, 1e-13);
    }
  };
  for (double x : xs) {
    for (std::uint32_t first : {0u, 3u, 40u, 120u}) {
      const std::uint32_t last = first + 12;
      const auto h = bessel::spherical_hankel_sequence(first, last, x);
      ASSERT_TRUE(h.ok()) << x;
      for (std::uint32_t n = first; n <= last; ++n) {
        check((*h)[n - first], *value(n, x, 2, true, 0), n, x, "hankel sequence");
        for (std::uint8_t kind : {0, 2}) {
          const auto p = bessel::spherical_pair(kind, n, x);
          ASSERT_TRUE(p.ok());
          check(p->first, *value(n, x, kind, true, 0), n, x, "pair");
          check(p->second, *value(n + 1, x, kind, true, 0), n + 1, x, "pair");
          if (std::fabs(x) < 0.5 || n > std::fabs(x)) continue;
          const auto r = spherical_radial(n, x, kind == 2);
          ASSERT_TRUE(r.ok());
          EXPECT_TRUE(same(r->f, *value(n, x, kind, true, 0)) && same(r->df, *value(n, x, kind, true, 1)) &&
                      same(r->d2f, *value(n, x, kind, true, 2)))
              << "radial x " << x << " n " << n;
        }
      }
      for (double shift : {0.5, 0.0}) {
        for (std::uint8_t kind = 0; kind < 4; ++kind) {
          // and just off the axis, where the Taylor series about it takes over
          const auto off = bessel::sequence(kind, first + shift, Complex(x, 1e-3), 13);
          ASSERT_TRUE(off.ok());
          for (int j = 0; j < 13; ++j) {
            const double order = first + shift + j;
            if (order - shift <= std::fabs(x)) {
              EXPECT_TRUE(same((*off)[j], *bessel::single_order(order, Complex(x, 1e-3), kind, false)))
                  << "near x " << x << " order " << order;
            }
          }
          const auto seq = bessel::sequence(kind, first + shift, x, 13);
          ASSERT_TRUE(seq.ok());
          for (int j = 0; j < 13; ++j) {
            const double order = first + shift + j;
            check((*seq)[j], *bessel::single_order(order, x, kind, false), order - shift, x, "sequence");
          }
        }
      }
    }
  }
}

// Rows "kind sph deriv nu zre zim ref_re ref_im" of a reference table: a
// finite value within tol(nu, z) of |ref| (results below the normal range
// within a few of their units), an overflow error only where the reference
// is "inf"; returns the number of rows and prints the largest relative error.
// eval(kind, sph, deriv, nu, z) gives the value of a row, or nothing for the
// rows it does not take.
template <class Tol, class Eval>
int expect_table(const char* file, Tol tol, Eval eval) {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/" + file);
  std::string line;
  int rows = 0;
  double worst = 0.0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int kind, sph, deriv;
    std::string f[5];
    s >> kind >> sph >> deriv;
    for (auto& x : f) s >> x;
    const double nu = std::strtod(f[0].c_str(), nullptr);
    const Complex z{std::strtod(f[1].c_str(), nullptr), std::strtod(f[2].c_str(), nullptr)};
    const Complex ref{std::strtod(f[3].c_str(), nullptr), std::strtod(f[4].c_str(), nullptr)};
    const std::optional<Result<Complex>> got = eval(kind, sph, deriv, nu, z);
    if (!got) continue;
    const Result<Complex>& v = *got;
    ++rows;
    const std::string where = "kind " + std::to_string(kind) + " sph " + std::to_string(sph) + " d " +
                              std::to_string(deriv) + " nu " + f[0] + " z " + f[1] + "," + f[2];
    if (!std::isfinite(ref.re)) {
      EXPECT_FALSE(v.ok()) << where;
      if (v.ok()) continue;
      EXPECT_TRUE(v.error().is(Error::Kind::SpecialFunction, kOverflow) ||
                  v.error().is(Error::Kind::SpecialFunction, "non-finite Bessel result"))
          << v.error().fmt() << " " << where;
      continue;
    }
    EXPECT_TRUE(v.ok()) << v.error().fmt() << " " << where;
    if (!v.ok()) continue;
    const double err = abs(*v - ref);
    EXPECT_LE(err, tol(nu, z) * abs(ref) + 8.0 * 4.9406564584124654e-324) << where;
    if (abs(ref) > DBL_MIN) worst = std::max(worst, err / abs(ref));
  }
  std::printf("%s: %d points, largest relative error %.2e\n", file, rows, worst);
  return rows;
}

template <class Tol>
int expect_table(const char* file, Tol tol) {
  return expect_table(file, tol, [](int kind, int sph, int deriv, double nu, Complex z) {
    return std::optional<Result<Complex>>(
        value(nu, z, static_cast<std::uint8_t>(kind), sph != 0, static_cast<std::uint8_t>(deriv)));
  });
}

// The edges of double range (data/make_bessel_edges.py): tiny |z| down to
// the smallest subnormal, |Im z| where the dominant functions reach the
// largest double, derivatives next to negative integer orders and orders far
// from the argument, large orders at complex z. Within 1e-13 of the value,
// orders in the thousands included.
TEST(BesselEdges, ValuesUpToTheLimitsOfDoubles) {
  const int rows = expect_table("bessel_edges_table.txt", [](double, Complex) { return 1e-13; });
  ASSERT_GT(rows, 300) << "missing " << NUVREL_TEST_DATA << "/bessel_edges_table.txt";
}

// The same table's h_n rows through the spherical Hankel sequence of the
// translations and fields, which scales where H_(n+1/2) alone passes the
// largest double and reports the overflow error, never inf or NaN.
TEST(BesselEdges, SphericalHankelSequenceAtTheLimits) {
  const int rows = expect_table(
      "bessel_edges_table.txt", [](double, Complex) { return 1e-13; },
      [](int kind, int sph, int deriv, double nu, Complex z) -> std::optional<Result<Complex>> {
        if (kind != 2 || sph != 1 || deriv != 0 || nu < 0.0) return std::nullopt;  // orders 0 ... n
        const auto n = static_cast<std::uint32_t>(nu);
        const auto s = bessel::spherical_hankel_sequence(n, n, z);
        if (!s.ok()) return Result<Complex>(s.error());
        return Result<Complex>((*s)[0]);
      });
  ASSERT_GT(rows, 40) << "missing " << NUVREL_TEST_DATA << "/bessel_edges_table.txt";
}

// Large |z| and large orders (data/make_bessel_large.py): orders up to
// sqrt(10|z|) at |z| to 1e6, orders 50 to 5000 around the plane, within
// 1e-13, next to the turning point too.
TEST(BesselEdges, LargeArgumentsAndOrders) {
  const int rows = expect_table("bessel_large_table.txt", [](double, Complex) { return 1e-13; });
  ASSERT_GT(rows, 250) << "missing " << NUVREL_TEST_DATA << "/bessel_large_table.txt";
}

// Spherical j_n and y_n on the real axis beyond the oscillating region, and
// y_n below |x| = 1/2 (data/make_bessel_beyond.py): within 1e-15, an
// overflow error only where y_n leaves double range.
TEST(BesselRealAxis, BeyondTheOscillatingRegion) {
  const int rows = expect_table("bessel_beyond_table.txt", [](double, Complex) { return 1e-15; });
  ASSERT_GT(rows, 1000) << "missing " << NUVREL_TEST_DATA << "/bessel_beyond_table.txt";
}

// Sequences of 9 to 64 orders from 100 to 5000 (data/make_bessel_sequences.py),
// the turning point inside, below or above them, in all quadrants, and
// inside the turning band, and J falling below the smallest double within
// them: within 1e-13 of the value (of the envelope |H1| for J and Y on the
// real axis below |x|), the band included.
TEST(BesselSequence, LongSequencesAtLargeOrders) {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/bessel_sequences_table.txt");
  std::string line;
  int sequences = 0, values = 0;
  double worst = 0.0;
  Complex z;
  double nu0 = 0.0;
  std::string where;
  Result<bessel::Sequence> seq = Error::invalid("no sequence yet");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line.substr(2));
    if (line[0] == 'S') {
      int kind;
      std::size_t n;
      std::string f[3];
      s >> kind >> f[0] >> n >> f[1] >> f[2];
      nu0 = std::strtod(f[0].c_str(), nullptr);
      z = Complex(std::strtod(f[1].c_str(), nullptr), std::strtod(f[2].c_str(), nullptr));
      where = line;
      seq = bessel::sequence(static_cast<std::uint8_t>(kind), nu0, z, n);
      EXPECT_TRUE(seq.ok()) << (seq.ok() ? "" : seq.error().fmt()) << " " << where;
      ++sequences;
      continue;
    }
    std::size_t i;
    std::string f[3];
    s >> i >> f[0] >> f[1] >> f[2];
    const Complex ref{std::strtod(f[0].c_str(), nullptr), std::strtod(f[1].c_str(), nullptr)};
    const double env = std::max(abs(ref), std::strtod(f[2].c_str(), nullptr));
    if (!seq.ok()) continue;
    ++values;
    // below 1e-310 (subnormal, or 0) to within an ulp of the smallest double
    const double err = abs((*seq)[i] - ref) / std::max(env, 1e-310);
    EXPECT_LE(err, 1e-13) << where << " index " << i;
    worst = std::max(worst, err);
  }
  std::printf("bessel_sequences_table.txt: %d sequences, %d values, largest relative error %.2e\n", sequences, values,
              worst);
  ASSERT_GT(sequences, 80) << "missing " << NUVREL_TEST_DATA << "/bessel_sequences_table.txt";
}

// Next to the turning point at orders 50 to 5000 (data/make_bessel_turning.py):
// |z - nu| up to 8 nu^(1/3) in every direction and mirrored into the left
// half plane, values and first derivatives (differences of neighbouring
// orders there, which lose about nu^(1/3) of the values' accuracy), within 1e-13.
TEST(BesselEdges, TurningPointAtLargeOrders) {
  const int rows = expect_table("bessel_turning_table.txt", [](double, Complex) { return 1e-13; });
  ASSERT_GT(rows, 130) << "missing " << NUVREL_TEST_DATA << "/bessel_turning_table.txt";
}

}  // namespace
}  // namespace nuvrel::sf
