// The light-line decision of layer stacks: its test from squared moduli
// must decide as the plain test with hypot does, also at ties of |kz| 16 and
// |k|, at the ends of the exponent range and for non-finite parts, since a
// different decision changes a stack's bits.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "nuvrel/smatrix/layers.hpp"

using nuvrel::Complex;
using Pair = std::array<Complex, 2>;

namespace {

// The decision written plainly: some hypot(kz) 16 <= hypot(k), and every
// |Im kz| d <= 2.
bool plain(const Pair& k, const Pair& kz, double d) {
  bool near = false;
  for (int p = 0; p < 2; ++p) {
    near = near || std::hypot(kz[p].re, kz[p].im) * 16.0 <= std::hypot(k[p].re, k[p].im);
    if (!(std::fabs(kz[p].im) * d <= 2.0)) return false;
  }
  return near;
}

}  // namespace

TEST(LayerCrossing, DecidesAsHypotAtTiesAndAcrossTheRange) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(0.0, 6.283185307179586);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  auto scaled = [&](double x) { return std::ldexp(x, exponent(gen)); };
  std::vector<double> specials{0.0, -0.0, 0x1p-1074, 0x1p-1022, 0x1p-900, 0x1p-450, 0x1p450, 0x1p900,
                               std::numeric_limits<double>::max(), inf, nan};
  std::uint64_t cases = 0, near = 0, ties = 0;
  auto check = [&](const Pair& k, const Pair& kz, double d) {
    const bool want = plain(k, kz, d);
    ASSERT_EQ(nuvrel::smatrix::layers::crossed(k, kz, d), want)
        << "k " << k[0].re << " " << k[0].im << ", " << k[1].re << " " << k[1].im << "; kz " << kz[0].re << " "
        << kz[0].im << ", " << kz[1].re << " " << kz[1].im << "; d " << d;
    ++cases;
    near += want;
  };
  for (int i = 0; i < 200000; ++i) {
    // k of any size; kz a turned copy of k / 16 a few ulps either way of the
    // tie, or of any size; the other helicity far from its light line.
    const Complex k{scaled(unit(gen)), scaled(unit(gen))};
    const double a = angle(gen);
    const double step = 1.0 + std::ldexp(static_cast<double>(static_cast<int>(i % 17) - 8), -52);
    Complex kz = Complex{std::cos(a), std::sin(a)} * k * (step / 16.0);
    if (i % 5 == 4) kz = Complex{scaled(unit(gen)), scaled(unit(gen))};
    const double d = i % 3 == 0 ? 0.0 : std::ldexp(std::fabs(unit(gen)), exponent(gen) / 8);
    const Pair ks{k, Complex{1.0, 0.0}}, kzs{kz, Complex{1.0, 0.0}};
    const double hk = std::hypot(k.re, k.im), hz = std::hypot(kz.re, kz.im) * 16.0;
    ties += std::isfinite(hk) && hk > 0.0 && std::fabs(hz - hk) <= 8.0 * std::ldexp(hk, -52);
    check(ks, kzs, d);
    check({ks[1], ks[0]}, {kzs[1], kzs[0]}, d);  // the other helicity near its line
  }
  for (double x : specials)
    for (double y : specials)
      for (double z : specials) {
        check({Complex{x, y}, Complex{1.0, 0.0}}, {Complex{z / 16.0, 0.0}, Complex{1.0, 0.0}}, 1.0);
        check({Complex{x, 0.0}, Complex{1.0, 0.0}}, {Complex{y, z}, Complex{1.0, 0.0}}, 0.5);
      }
  // Both outcomes and many ties were met.
  EXPECT_GT(near, cases / 10);
  EXPECT_LT(near, cases - cases / 10);
  EXPECT_GT(ties, 20000u);
}
