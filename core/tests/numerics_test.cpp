// Complex square root, scaled quotient, phases of exact products, numbers with an exponent apart, jets, the
// arena and scratch blocks. Reference values: mpmath and exact rational quotients (core/tests/data/make_numerics.py); jet partials
// against analytic derivatives evaluated in long double.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/arena.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/numerics/scaled.hpp"

using nuvrel::Complex;
namespace nm = nuvrel::numerics;
namespace jet = nuvrel::numerics::jet;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Distance in units in the last place between two finite doubles of any sign.
std::uint64_t ulps(double a, double b) {
  auto key = [](double v) {
    const std::int64_t i = std::bit_cast<std::int64_t>(v);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  const std::int64_t ka = key(a), kb = key(b);
  return ka > kb ? static_cast<std::uint64_t>(ka) - static_cast<std::uint64_t>(kb)
                 : static_cast<std::uint64_t>(kb) - static_cast<std::uint64_t>(ka);
}

// Same value including the sign of zero; NaN matches NaN.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

#define EXPECT_SAME_COMPLEX(z, re_, im_)                                       \
  do {                                                                         \
    const Complex z_ = (z);                                                    \
    EXPECT_TRUE(same(z_.re, (re_)) && same(z_.im, (im_)))                      \
        << "got (" << z_.re << ", " << z_.im << ") want (" << (re_) << ", " << (im_) << ")"; \
  } while (0)

struct SqrtCase {
  double x, y, re, im;
};

// mpmath.sqrt at 60 digits, rounded once.
const SqrtCase kSqrtTable[] = {
    {4.0, 0.0, 2.0, 0.0},
    {2.0, 0.0, 1.4142135623730951, 0.0},
    {0.0, 2.0, 1.0, 1.0},
    {-3.0, 4.0, 1.0, 2.0},
    {3.0, -4.0, 2.0, -1.0},
    {1.0, 1.0, 1.09868411346781, 0.45508986056222733},
    {-1.0, 1e-10, 5e-11, 1.0},
    {-1.0, -1e-10, 5e-11, -1.0},
    {1e-10, -1.0, 0.7071067812219028, -0.7071067811511922},
    {0.5, -0.25, 0.7276733451126774, -0.17178037486125622},
    {-7.25, -3.5, 0.6327009933816721, -2.7659194758752745},
    {123.456, 789.012, 21.47170371873435, 18.37329748806976},
    {1e+300, 1e+300, 1.09868411346781e+150, 4.550898605622274e+149},
    {-1e+300, 1e+300, 4.550898605622274e+149, 1.09868411346781e+150},
    {1e-300, 1e-300, 1.09868411346781e-150, 4.5508986056222734e-151},
    {-1e-300, -1e-300, 4.5508986056222734e-151, -1.09868411346781e-150},
    {1e+308, -1e+308, 1.09868411346781e+154, -4.5508986056222734e+153},
    {1.7976931348623157e+308, 1.7976931348623157e+308, 1.4730945569055652e+154, 6.1017574412827024e+153},
    {5e-324, 5e-324, 2.4421097261308304e-162, 1.0115549693666347e-162},
    {-5e-324, 5e-324, 1.0115549693666347e-162, 2.4421097261308304e-162},
    {1e+150, 1e-150, 1e+75, 5e-226},
    {1e+151, 3.0, 3.1622776601683792e+75, 4.7434164902525687e-76},
    {-1e+151, -3.0, 4.7434164902525687e-76, -3.1622776601683792e+75},
    {1e-151, 1e-160, 3.1622776601683793e-76, 1.5811388300841897e-85},
    {2.2250738585072014e-308, -1.0, 0.7071067811865476, -0.7071067811865476},
    {0.0, 1e-310, 7.071067811865465e-156, 7.071067811865465e-156},
    {-0.0, -1e+300, 7.071067811865476e+149, -7.071067811865476e+149},
};

}  // namespace

TEST(Csqrt, AgreesWithMpmathWithinTwoUlps) {
  std::uint64_t worst = 0;
  for (const SqrtCase& c : kSqrtTable) {
    const Complex r = nm::csqrt({c.x, c.y});
    ASSERT_TRUE(std::isfinite(r.re) && std::isfinite(r.im)) << c.x << " " << c.y;
    const std::uint64_t e = std::max(ulps(r.re, c.re), ulps(r.im, c.im));
    EXPECT_LE(e, 2u) << "csqrt(" << c.x << ", " << c.y << ") = (" << r.re << ", " << r.im << ")";
    worst = std::max(worst, e);
  }
  RecordProperty("worst_ulps", static_cast<int>(worst));
}

// Rescaling by the larger part flushes a part 1e-400 times smaller to a
// signed zero: exact in norm, and the sign of the lost part is kept (the
// roots are 1e100 - 5e-301i and 5e-301 + 1e100i).
TEST(Csqrt, RescalingDropsAPartBelowItsResolution) {
  EXPECT_SAME_COMPLEX(nm::csqrt({1e200, -1e-200}), 1e100, -0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-1e200, 1e-200}), 0.0, 1e100);
}

// A radicand on the cut takes the side of Im k^2 = 2 Re k Im k, a k with a
// zero Im of either sign the lossless one (Im k -> +0); any other value, the
// signs of its zeros included, passes through.
TEST(Csqrt, RadicandOnTheSideOfK) {
  const struct {
    Complex w, k, want;
  } cases[] = {
      {{-4.0, -0.0}, {1.5, 0.0}, {-4.0, 0.0}},   {{-4.0, 0.0}, {-1.5, 0.0}, {-4.0, -0.0}},
      {{-4.0, 0.0}, {1.5, -0.0}, {-4.0, 0.0}},   {{-4.0, -0.0}, {-1.5, -0.0}, {-4.0, -0.0}},
      {{-4.0, 0.0}, {1.5, -1e-300}, {-4.0, -0.0}}, {{-4.0, -0.0}, {-1.5, -1e-300}, {-4.0, 0.0}},
      {{4.0, -0.0}, {1.5, 0.0}, {4.0, -0.0}},    {{-0.0, -0.0}, {1.5, 0.0}, {-0.0, -0.0}},
      {{-4.0, -1e-300}, {1.5, 0.0}, {-4.0, -1e-300}}, {{kNaN, -0.0}, {1.5, 0.0}, {kNaN, -0.0}},
  };
  for (const auto& c : cases) EXPECT_SAME_COMPLEX(nm::on_side_of(c.w, c.k), c.want.re, c.want.im);
}

// The root on k's side: Im >= 0, a real one with the sign of Re k and Im +0
// (the limit Im k -> +0 of a lossless Re k < 0, whatever k's zero); for Re k
// >= 0, the root of Im >= 0 as it comes, its signed zeros kept.
TEST(Csqrt, RootOnTheSideOfK) {
  const struct {
    Complex r, k, want;
  } cases[] = {
      {{2.0, -0.0}, {-1.5, 0.0}, {-2.0, 0.0}},   {{2.0, 0.0}, {-1.5, -0.0}, {-2.0, 0.0}},
      {{-2.0, 0.0}, {-1.5, 0.0}, {-2.0, 0.0}},   {{2.0, -0.0}, {1.5, 0.0}, {2.0, -0.0}},
      {{-2.0, 0.0}, {1.5, 0.0}, {2.0, 0.0}},     {{0.0, -2.0}, {-1.5, 0.0}, {-0.0, 2.0}},
      {{0.0, 2.0}, {-1.5, 0.0}, {0.0, 2.0}},     {{1.0, -2.0}, {-1.5, 0.3}, {-1.0, 2.0}},
      {{1.0, 2.0}, {-1.5, -0.3}, {1.0, 2.0}},    {{0.0, 0.0}, {-1.5, 0.0}, {0.0, 0.0}},
  };
  for (const auto& c : cases) EXPECT_SAME_COMPLEX(nm::root_on_side(c.r, c.k), c.want.re, c.want.im);
}

TEST(Csqrt, SignedZerosAndNonFiniteCases) {
  // The sign of a zero imaginary part picks the side of the cut.
  EXPECT_SAME_COMPLEX(nm::csqrt({-4.0, 0.0}), 0.0, 2.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-4.0, -0.0}), 0.0, -2.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({4.0, -0.0}), 2.0, -0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({0.0, 0.0}), 0.0, 0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-0.0, 0.0}), 0.0, 0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-0.0, -0.0}), 0.0, -0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({kInf, 0.0}), kInf, 0.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-kInf, 0.0}), 0.0, kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({-kInf, -0.0}), 0.0, -kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({kNaN, 0.0}), kNaN, 0.0);
  // Exact on the main path.
  EXPECT_SAME_COMPLEX(nm::csqrt({0.0, 2.0}), 1.0, 1.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-3.0, 4.0}), 1.0, 2.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({3.0, -4.0}), 2.0, -1.0);
  EXPECT_SAME_COMPLEX(nm::csqrt({-0.0, 2.0}), 1.0, 1.0);
  // Infinite imaginary part with zero real part.
  EXPECT_SAME_COMPLEX(nm::csqrt({0.0, kInf}), kInf, kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({0.0, -kInf}), kInf, -kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({-0.0, -kInf}), kInf, -kInf);
  // The polar form elsewhere: sin(0) * inf is NaN, cos(pi/2) * inf is inf.
  EXPECT_SAME_COMPLEX(nm::csqrt({kInf, 1.0}), kInf, kNaN);
  EXPECT_SAME_COMPLEX(nm::csqrt({-kInf, 1.0}), kInf, kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({1.0, kInf}), kInf, kInf);
  EXPECT_SAME_COMPLEX(nm::csqrt({kNaN, 1.0}), kNaN, kNaN);
  EXPECT_SAME_COMPLEX(nm::csqrt({1.0, kNaN}), kNaN, kNaN);
  const Complex zn = nm::csqrt({0.0, kNaN});
  EXPECT_TRUE(std::isnan(zn.re) && std::isnan(zn.im));
}

namespace {
struct DivCase {
  double a, b, c, d, re, im;
};
// Exact rational quotient of the double inputs, rounded once.
const DivCase kDivTable[] = {
    {1.0, 2.0, 3.0, -4.0, -0.2, 0.4},
    {-5.5, 0.25, 0.125, 8.0, 0.02050280693190139, 0.687820356358311},
    {1e+300, 1e+300, 1e+300, -1e+300, 0.0, 1.0},
    {1e-300, 2e-300, 3e-300, 1e-300, 0.49999999999999994, 0.5},
    {1e-05, 0.0, 1e-310, 1e-310, 5.000000000000015e+304, -5.000000000000015e+304},
    {100000000.0, 100000000.0, 1e-300, 2e-300, 6e+307, -2e+307},
    {3.0, 7.0, 0.0, 2.0, 3.5, -1.5},
    {3.0, 7.0, -2.0, 0.0, -1.5, -3.5},
    {1.5, -2.5, 1e+200, 1e-200, 1.5e-200, -2.5e-200},
    {2.0, 3.0, 2.0, 3.0, 1.0, 0.0},
    {1e-320, 1e-320, 1.0, 1.0, 1e-320, 0.0},
};
}  // namespace

TEST(ComplexDiv, AgreesWithExactQuotients) {
  for (const DivCase& c : kDivTable) {
    const Complex q = nm::complex_div({c.a, c.b}, {c.c, c.d});
    // A zero expected part admits a rounding residue of the unscaled size.
    auto close = [](double got, double want, double scale) {
      if (want == 0.0) return std::fabs(got) <= 4e-16 * scale;
      return ulps(got, want) <= 4;
    };
    const double scale = std::hypot(c.re, c.im);
    EXPECT_TRUE(close(q.re, c.re, scale) && close(q.im, c.im, scale))
        << "(" << c.a << "," << c.b << ")/(" << c.c << "," << c.d << ") = (" << q.re << ", " << q.im << ")";
  }
}

TEST(ComplexDiv, ZeroOrNaNDivisorGivesNonFiniteParts) {
  const Complex z = nm::complex_div({1.0, 2.0}, {0.0, 0.0});
  EXPECT_FALSE(std::isfinite(z.re) || std::isfinite(z.im));
  const Complex n = nm::complex_div({1.0, 2.0}, {kNaN, 3.0});
  EXPECT_TRUE(std::isnan(n.re) && std::isnan(n.im));
}

TEST(Cpowi, MatchesRepeatedProductAndReciprocal) {
  const Complex z{0.7, -1.3};
  Complex p{1.0, 0.0};
  for (int k = 1; k <= 20; ++k) {
    p = p * z;
    const Complex q = nm::cpowi(z, k);
    EXPECT_NEAR(q.re, p.re, 1e-14 * nuvrel::abs(p));
    EXPECT_NEAR(q.im, p.im, 1e-14 * nuvrel::abs(p));
    const Complex r = nm::cpowi(z, -k);
    const Complex rr = q * r;
    EXPECT_NEAR(rr.re, 1.0, 1e-14);
    EXPECT_NEAR(rr.im, 0.0, 1e-14);
  }
  EXPECT_SAME_COMPLEX(nm::cpowi({kNaN, 1.0}, 0), 1.0, 0.0);
}

// ---- phases of exact products beyond the double range ------------------------

namespace {
struct PhaseCase {
  double x[3], y[3];
  std::size_t n;
  double re, im;
};
const PhaseCase kPhaseTable[] = {
    {{1e+300, 0.0, 0.0}, {1e+300, 0.0, 0.0}, 1, 0.8795280960774934, -0.47584695881165356},
    {{3.0, 4.0, 0.0}, {1e+308, 1e+308, 0.0}, 2, 0.9884074962270512, -0.1518243109721621},
    {{1.7976931348623157e+308, 1.7976931348623157e+308, 1.7976931348623157e+308},
     {1.7976931348623157e+308, -1.7976931348623157e+308, 1.7976931348623157e+308}, 3, 0.8377086792333893,
     -0.5461173580257731},
    {{5e-324, 1e+308, 0.0}, {1e+308, 1e+308, -2.5}, 3, 0.2468128713850675, 0.9690631591999864},
    {{1e+300, -1e+300, 0.0}, {1e+300, 1e+300, 0.0}, 2, 1.0, 0.0},
    {{-1.7976931348623157e+308, 1e+308, 3.0}, {1.7976931348623157e+308, -1e+308, 1e+308}, 3, 0.5518697397328899,
     0.8339303270460623},
    {{5e-324, 1e+300, 0.0}, {5e-324, -1e+300, 0.0}, 2, 0.8795280960774934, 0.47584695881165356},
    {{1.0715086071862673e+301, -1.0715086071862673e+301, 0.0}, {1.0715086071862673e+301, 1.0715086071862676e+301, 0.0},
     2, -0.057064272266989804, 0.9983705067912607},
};
}  // namespace

// The phase of the exact sum of exact products to an ulp, where every
// product (and the sum) lies far beyond the double range; a product that
// cancels another exactly leaves no angle.
TEST(ExpiExactDot, AgreesWithMpmathBeyondTheRange) {
  for (const PhaseCase& c : kPhaseTable) {
    const Complex p = nm::expi_exact_dot({c.x, c.n}, {c.y, c.n});
    EXPECT_LE(std::max(ulps(p.re, c.re), ulps(p.im, c.im)), 1u) << c.x[0] << " " << c.y[0];
  }
  EXPECT_SAME_COMPLEX(nm::expi_exact_dot(std::array{1e300, -1e300}, std::array{1e300, 1e300}), 1.0, 0.0);
  const Complex nan = nm::expi_exact_dot(std::array{kInf}, std::array{1.0});
  EXPECT_TRUE(std::isnan(nan.re) && std::isnan(nan.im));
}

// ---- numbers with an exponent apart -------------------------------------------

namespace {
struct ExpCase {
  double x, y;
  std::int64_t exponent;
  double re, im;
};
const ExpCase kExpTable[] = {
    {750.5, 0.3, 1083LL, 0.7992446360077646, 0.24723533822325036},
    {-100000.0, 1.0, -144270LL, 0.7619402891386958, 1.1866516920303944},
    {1500000.0, -2.0, 2164043LL, -0.30703989329244585, -0.6708944064555573},
    {-3300000000.0, 0.5, -4760893635LL, 0.9189304120355533, 0.5020139720882031},
    {1000000000000000.2, -3.0, 1442695040888964LL, -0.842952463400586, -0.12015995963370023},
    {-7.77e+17, 2.5, -1120974046770724568LL, -1.1184271716883045, 0.8354900350887348},
    {4.5e+18, 0.0, 6492127684000335333LL, 1.0864795835231813, 0.0},
    {-4.6e+18, 0.001, -6636397188089231674LL, 1.105229324471482, 0.001105229692881404},
};

struct PowiCase {
  double re, im;
  long long k;
  std::int64_t exponent;
  double mre, mim;
};
const PowiCase kPowiTable[] = {
    {0.6, -0.9, 2001, 227LL, 0.7676744942660673, 0.051326940404057955},
    {0.6, -0.9, -2001, -226LL, 0.6484190913605024, -0.04335348941211399},
    {0.001, 0.002, -1500, 13208LL, -0.22374134518485697, -0.542213001756311},
    {3.0, 4.0, 5001, 11612LL, 0.8925049794378552, 0.39070284925928944},
};
}  // namespace

// The exponent exactly and the mantissa to a few ulp, however far the
// exponent lies beyond the double range.
TEST(Scaled, ExpKeepsItsDigitsAtEveryCountableExponent) {
  for (const ExpCase& c : kExpTable) {
    const nm::ScaledComplex e = nm::scaled_exp({c.x, c.y});
    EXPECT_EQ(e.exponent, c.exponent) << c.x;
    const double m = std::hypot(c.re, c.im);
    EXPECT_NEAR(e.mantissa.re, c.re, 4e-16 * m) << c.x;
    EXPECT_NEAR(e.mantissa.im, c.im, 4e-16 * m) << c.x;
  }
}

// Repeated squaring loses about one rounding per factor at most: 4 k eps.
TEST(Scaled, PowiBeyondTheSquaringBlock) {
  for (const PowiCase& c : kPowiTable) {
    const nm::ScaledComplex p = nm::scaled_powi({c.re, c.im}, c.k);
    EXPECT_EQ(p.exponent, c.exponent) << c.k;
    const double tol = 4.0 * static_cast<double>(c.k < 0 ? -c.k : c.k) * 0x1p-52 * std::hypot(c.mre, c.mim);
    EXPECT_NEAR(p.mantissa.re, c.mre, tol) << c.k;
    EXPECT_NEAR(p.mantissa.im, c.mim, tol) << c.k;
  }
}

// Exponents beyond counting sit at the ends of the range and stay there;
// the two ends together are no number.
TEST(Scaled, ExponentEndsSaturateAndStay) {
  constexpr std::int64_t hi = nm::kExponentAbove, lo = nm::kExponentBelow;
  EXPECT_EQ(nm::add_exponents(3, -7), -4);
  EXPECT_EQ(nm::add_exponents(hi - 1, 5), hi);
  EXPECT_EQ(nm::add_exponents(lo + 1, -5), lo);
  EXPECT_EQ(nm::add_exponents(hi, -1000000), hi);
  EXPECT_EQ(nm::add_exponents(lo, 1000000), lo);
  EXPECT_FALSE(nm::add_exponents(hi, lo).has_value());
  EXPECT_EQ(nm::subtract_exponents(0, lo), hi);
  EXPECT_EQ(nm::exponent_gap(lo, hi), -4096);
  EXPECT_EQ(nm::exponent_gap(hi, hi), 0);

  const nm::ScaledComplex big = nm::scaled_exp({1e300, 0.5}), small = nm::scaled_exp({-5e18, 0.0});
  EXPECT_EQ(big.exponent, hi);
  EXPECT_EQ(small.exponent, lo);
  EXPECT_SAME_COMPLEX(nm::to_complex(big), kInf, kInf);
  EXPECT_SAME_COMPLEX(nm::to_complex(small * nm::scaled({1e300, 0.0})), 0.0, 0.0);
  EXPECT_SAME_COMPLEX(nm::to_complex(big + nm::scaled({1.0, 0.0})), kInf, kInf);
  EXPECT_TRUE(nuvrel::isnan(nm::to_complex(big * small)));
  EXPECT_TRUE(nuvrel::isnan(nm::to_complex(big / big)));
  EXPECT_TRUE(nm::at_most(small, 1.0, nm::scaled({1e-300, 0.0})));
  EXPECT_FALSE(nm::at_most(big, 1.0, nm::scaled({1e300, 0.0})));
  // e^w e^-w = 1 with both exponents near 2^62.
  const Complex one = nm::to_complex(nm::scaled_exp({4.5e18, 0.25}) * nm::scaled_exp({-4.5e18, -0.25}));
  EXPECT_NEAR(one.re, 1.0, 4e-16);
  EXPECT_NEAR(one.im, 0.0, 4e-16);
}

// ---- jets --------------------------------------------------------------------

namespace {

using LC = std::complex<long double>;
LC L(Complex z) { return {z.re, z.im}; }

// Error relative to the reference, or to `scale` (the size of the terms
// that a partial sums, which may cancel) when that is larger.
double rel_err(Complex got, LC want, long double scale = 0.0L) {
  const long double s = std::max({std::abs(want), scale, 1e-300L});
  return static_cast<double>(std::abs(L(got) - want) / s);
}

template <int N>
nm::Jet<N> random_jet(std::mt19937_64& g, double lo = -2.0, double hi = 2.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  nm::Jet<N> j;
  j.v = Complex{u(g), u(g)};
  for (auto& d : j.d) d = Complex{u(g), u(g)};
  return j;
}

}  // namespace

template <class T>
class JetOps : public ::testing::Test {};
template <int N>
struct Width {
  static constexpr int value = N;
};
using Widths = ::testing::Types<Width<1>, Width<3>, Width<4>, Width<5>, Width<6>, Width<7>, Width<8>, Width<10>,
                                Width<16>>;
TYPED_TEST_SUITE(JetOps, Widths);

// Every operation at every width against f'(v) * d (chain rule), the
// derivative taken analytically in long double.
TYPED_TEST(JetOps, PartialsMatchAnalyticDerivatives) {
  constexpr int N = TypeParam::value;
  std::mt19937_64 g(1234 + N);
  constexpr double tol = 1e-14;
  for (int trial = 0; trial < 20; ++trial) {
    const auto u = random_jet<N>(g), w = random_jet<N>(g);
    const LC uv = L(u.v), wv = L(w.v);
    const Complex c{1.5 - 0.1 * trial, 0.3 + 0.2 * trial};

    const auto m = jet::mul(u, w);
    const auto q = jet::div(u, w);
    const auto e = jet::exp(u);
    const auto s = jet::sqrt(u);
    const auto sc = jet::scale(u, c);
    const auto sp = jet::scale_partials(u, c);
    const auto mi = jet::mul_i(u, -0.75);
    const auto dc = jet::div_complex(u, c);
    EXPECT_LT(rel_err(m.v, uv * wv), tol);
    EXPECT_LT(rel_err(q.v, uv / wv), tol);
    EXPECT_LT(rel_err(e.v, std::exp(uv)), tol);
    EXPECT_LT(rel_err(s.v, std::sqrt(uv)), tol);
    EXPECT_LT(rel_err(sc.v, uv * L(c)), tol);
    EXPECT_LT(rel_err(mi.v, uv * LC(0, -0.75L)), tol);
    EXPECT_LT(rel_err(dc.v, uv / L(c)), tol);
    for (int i = 0; i < N; ++i) {
      const LC ud = L(u.d[i]), wd = L(w.d[i]);
      const long double terms = std::abs(ud * wv) + std::abs(uv * wd);
      EXPECT_LT(rel_err(m.d[i], ud * wv + uv * wd, terms), tol) << "mul " << i;
      EXPECT_LT(rel_err(q.d[i], (ud * wv - uv * wd) / (wv * wv), terms / std::norm(wv)), tol) << "div " << i;
      EXPECT_LT(rel_err(e.d[i], std::exp(uv) * ud), tol) << "exp " << i;
      EXPECT_LT(rel_err(s.d[i], ud / (2.0L * std::sqrt(uv))), tol) << "sqrt " << i;
      EXPECT_LT(rel_err(sc.d[i], ud * L(c)), tol) << "scale " << i;
      EXPECT_LT(rel_err(sp.d[i], ud * L(c)), tol) << "scale_partials " << i;
      EXPECT_LT(rel_err(mi.d[i], ud * LC(0, -0.75L)), tol) << "mul_i " << i;
      EXPECT_LT(rel_err(dc.d[i], ud / L(c)), tol) << "div_complex " << i;
    }
    for (int n : {-3, -1, 1, 2, 5, 9}) {
      const auto p = jet::powi(u, n);
      LC vn(1), vn1(1);
      for (int k = 0; k < std::abs(n); ++k) vn *= uv;
      if (n < 0) vn = 1.0L / vn;
      vn1 = vn / uv;
      EXPECT_LT(rel_err(p.v, vn), 1e-13) << "powi " << n;
      for (int i = 0; i < N; ++i)
        EXPECT_LT(rel_err(p.d[i], static_cast<long double>(n) * vn1 * L(u.d[i])), 1e-13) << "powi " << n;
    }
    EXPECT_TRUE(jet::is_finite(m));
    EXPECT_FALSE(jet::is_zero(m));
    long double mx = std::abs(uv);
    for (const Complex& d : u.d) mx = std::max(mx, std::abs(L(d)));
    EXPECT_NEAR(jet::max_modulus(u), static_cast<double>(mx), 4e-16 * static_cast<double>(mx));
  }
}

// A composite f(z) = sqrt(exp(z^3) / (1 + z)) against central differences of
// the same function in complex h (holomorphic, so any direction works).
TEST(Jet, CompositeMatchesCentralDifference) {
  auto f = [](Complex z) {
    const Complex z3 = nm::cpowi(z, 3);
    return nm::csqrt(nm::cexp(z3) / (1.0 + z));
  };
  for (const Complex z0 : {Complex{0.4, 0.3}, Complex{-0.2, 0.9}, Complex{1.1, -0.5}}) {
    using J = nm::Jet<1>;
    const J z = J::variable(z0, 0);
    J one = J::constant({1.0, 0.0});
    const J r = jet::sqrt(jet::div(jet::exp(jet::powi(z, 3)), one + z));
    const double h = 1e-5;
    const Complex fd = (f(z0 + Complex{h, 0}) - f(z0 - Complex{h, 0})) / Complex{2 * h, 0};
    const Complex fdi = (f(z0 + Complex{0, h}) - f(z0 - Complex{0, h})) / Complex{0, 2 * h};
    EXPECT_NEAR(r.d[0].re, fd.re, 1e-9);
    EXPECT_NEAR(r.d[0].im, fd.im, 1e-9);
    EXPECT_NEAR(r.d[0].re, fdi.re, 1e-9);
    EXPECT_NEAR(r.d[0].im, fdi.im, 1e-9);
    EXPECT_SAME_COMPLEX(r.v, f(z0).re, f(z0).im);
  }
}

TEST(Jet, PowiEdgeCases) {
  using J = nm::Jet<4>;
  J u;
  u.v = {kNaN, 2.0};
  u.d = {Complex{1, 2}, Complex{3, 4}, Complex{kInf, 0}, Complex{0, 1}};
  const J p0 = jet::powi(u, 0);
  EXPECT_SAME_COMPLEX(p0.v, 1.0, 0.0);
  EXPECT_TRUE(jet::is_zero(J{Complex{0.0, 0.0}, p0.d}));

  J a;
  a.v = {0.6, -1.2};
  a.d = {Complex{1, 2}, Complex{-3, 4}, Complex{0.5, 0}, Complex{0, -1}};
  const J p1 = jet::powi(a, 1);
  EXPECT_SAME_COMPLEX(p1.v, a.v.re, a.v.im);
  for (int i = 0; i < 4; ++i) EXPECT_SAME_COMPLEX(p1.d[i], a.d[i].re, a.d[i].im);

  // A zero value: n = 2 gives exact zero partials (the factor is 2 * 0, not
  // p / v); n = -1 is non-finite throughout.
  J z;
  z.d = a.d;
  const J p2 = jet::powi(z, 2);
  EXPECT_TRUE(jet::is_zero(p2));
  const J pm = jet::powi(z, -1);
  EXPECT_FALSE(nuvrel::isfinite(pm.v));
  for (const Complex& d : pm.d) EXPECT_FALSE(nuvrel::isfinite(d));
}

TEST(Jet, DivAndDivComplexAreScaled) {
  using J = nm::Jet<3>;
  J u = J::constant({1e300, 0.0});
  u.d[0] = {1e300, -1e300};
  J w = J::constant({1e300, 1e300});
  w.d[1] = {1e300, 0.0};
  const J q = jet::div(u, w);
  EXPECT_TRUE(jet::is_finite(q));
  EXPECT_NEAR(q.v.re, 0.5, 1e-15);
  EXPECT_NEAR(q.v.im, -0.5, 1e-15);
  EXPECT_NEAR(q.d[0].re, 0.0, 1e-15);
  EXPECT_NEAR(q.d[0].im, -1.0, 1e-15);
  // d/dw (u / w) = -q / w along w.d[1] = 1e300: -(0.5 - 0.5i)/(1 + i) = i/2
  EXPECT_NEAR(q.d[1].re, 0.0, 1e-15);
  EXPECT_NEAR(q.d[1].im, 0.5, 1e-15);
  const J r = jet::div_complex(u, Complex{1e300, 1e300});
  EXPECT_TRUE(jet::is_finite(r));
  EXPECT_NEAR(r.v.re, 0.5, 1e-15);
  EXPECT_NEAR(r.v.im, -0.5, 1e-15);
}

TEST(Jet, ExpCornerCases) {
  using J = nm::Jet<1>;
  auto ev = [](double x, double y) { return jet::exp(J::constant({x, y})).v; };
  EXPECT_SAME_COMPLEX(ev(-kInf, 5.0), 0.0, -0.0);
  EXPECT_SAME_COMPLEX(ev(kInf, 0.0), kInf, 0.0);
  EXPECT_SAME_COMPLEX(ev(kInf, -0.0), kInf, -0.0);
  EXPECT_SAME_COMPLEX(ev(kInf, kNaN), kInf, kNaN);
  EXPECT_SAME_COMPLEX(ev(kInf, -kInf), kInf, kNaN);
  EXPECT_SAME_COMPLEX(ev(-kInf, kInf), 0.0, 0.0);
  EXPECT_SAME_COMPLEX(ev(-kInf, kNaN), 0.0, 0.0);
  EXPECT_SAME_COMPLEX(ev(kNaN, -0.0), kNaN, -0.0);
  EXPECT_SAME_COMPLEX(ev(0.0, 0.0), 1.0, 0.0);
  const Complex p = ev(kInf, 2.0);  // polar: cos 2 < 0, sin 2 > 0
  EXPECT_SAME_COMPLEX(p, -kInf, kInf);
}

TEST(Jet, PredicatesAndLargestModulus) {
  using J = nm::Jet<5>;
  J nz;
  nz.v = {-0.0, -0.0};
  for (auto& d : nz.d) d = {-0.0, -0.0};
  EXPECT_TRUE(jet::is_zero(nz));
  J withnan = nz;
  withnan.d[3].im = kNaN;
  EXPECT_FALSE(jet::is_zero(withnan));
  J fin = J::variable({1.0, 2.0}, 2);
  EXPECT_TRUE(jet::is_finite(fin));
  fin.d[4].im = -kInf;
  EXPECT_FALSE(jet::is_finite(fin));

  J m;
  m.v = {kNaN, 0.0};
  m.d = {Complex{3, 4}, Complex{0, 1}, Complex{-6, 8}, Complex{0, 0}, Complex{1, 1}};
  EXPECT_EQ(jet::max_modulus(m), 10.0);
  J all;
  all.v = {kNaN, 0};
  for (auto& d : all.d) d = {0, kNaN};
  EXPECT_TRUE(std::isnan(jet::max_modulus(all)));

  // mul_i is the plain product by (0, x): an infinite part gives a NaN part.
  J inf = J::constant({kInf, 0.0});
  const J r = jet::mul_i(inf, 2.0);
  EXPECT_TRUE(std::isnan(r.v.re));
  EXPECT_EQ(r.v.im, kInf);

  // sqrt at a zero value: the factor 1/(2s) is not finite.
  const J s = jet::sqrt(J::variable({0.0, 0.0}, 0));
  EXPECT_SAME_COMPLEX(s.v, 0.0, 0.0);
  EXPECT_FALSE(nuvrel::isfinite(s.d[0]));
}

// Lists that outgrow an arena's block continue on the heap, and lists that
// grew inside it keep their values.
TEST(Arena, ListsPastTheBlockGoToTheHeap) {
  using nuvrel::numerics::ArenaAllocator;
  using List = std::vector<std::uint64_t, ArenaAllocator<std::uint64_t>>;
  nuvrel::numerics::Arena arena(256);
  const ArenaAllocator<List> alloc(&arena);
  std::vector<List, ArenaAllocator<List>> lists(alloc);
  for (std::uint64_t k = 0; k < 40; ++k) {
    auto& v = lists.emplace_back(alloc);
    for (std::uint64_t i = 0; i <= k * k; ++i) v.push_back(k * 1000003 + i);
  }
  const auto copy = lists;  // on the heap
  EXPECT_EQ(copy.get_allocator().arena(), nullptr);
  EXPECT_EQ(copy[39].get_allocator().arena(), nullptr);
  EXPECT_EQ(copy, lists);
  for (std::uint64_t k = 0; k < 40; ++k) {
    ASSERT_EQ(lists[k].size(), k * k + 1);
    for (std::uint64_t i = 0; i <= k * k; ++i) ASSERT_EQ(lists[k][i], k * 1000003 + i);
  }
}

// A scratch block given back serves the next call that fits in it, unless
// that call finds it taken; a size that overflows is refused.
TEST(ScratchBlock, TheLastBlockGivenBackIsReused) {
  using nm::ScratchBlock;
  void* first;
  {
    auto a = ScratchBlock::take(1000, 16);
    ASSERT_TRUE(a.ok());
    first = a.value().data();
    static_cast<unsigned char*>(first)[15999] = 1;  // the whole request is usable
  }
  {
    auto b = ScratchBlock::take(500, 8);  // fits: the same block
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value().data(), first);
    auto c = ScratchBlock::take(500, 8);  // taken meanwhile: a fresh one
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.value().data(), first);
  }
  auto huge = ScratchBlock::take(std::uint64_t{1} << 62, 8);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().fmt(), "cannot allocate more than 18446744073709551615 bytes");
}
