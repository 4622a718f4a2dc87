// The refractive index of a layer material: the root of epsilon mu equal to
// epsilon Z = sqrt(epsilon) sqrt(mu), the principal root's bits where that is it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "nuvrel/coeffs/material.hpp"

using nuvrel::Complex;
namespace material = nuvrel::coeffs::material;
using nuvrel::coeffs::Material;
namespace nm = nuvrel::numerics;

namespace {

Complex index_of(Complex eps, Complex mu) { return material::index(Material{eps, mu, {}}); }

bool same_bits(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

TEST(MaterialIndex, PrincipalRootWhereTheArgumentsSumIntoTheBranch) {
  // arg epsilon + arg mu in (-pi, pi], its ends included: the principal root itself
  const Complex cases[][2] = {{{2.25, 0.0}, {1.0, 0.0}},    {{-4.0, 0.0}, {1.0, 0.0}},   // pi exactly: 2i
                              {{0.0, 1.0}, {0.0, 1.0}},     {{1.0, 1.0}, {-1.0, 1.0}},   // pi exactly
                              {{-1.0, -1e-300}, {1.0, 0.0}}, {{-20.0, 5.0}, {1.0, 0.0}}, // near -pi (gain): -i
                              {{-20.0, 5.0}, {1.5, 0.2}},   {{2.0, -0.5}, {-1.0, 0.3}}};
  for (const auto& c : cases) {
    const Complex n = index_of(c[0], c[1]);
    EXPECT_TRUE(same_bits(n, nm::csqrt(c[0] * c[1]))) << c[0].re << " " << c[0].im << " " << c[1].re;
  }
  EXPECT_TRUE(same_bits(index_of({-4.0, 0.0}, {1.0, 0.0}), Complex{0.0, 2.0}));
  EXPECT_TRUE(same_bits(index_of({-1.0, -1e-300}, {1.0, 0.0}), Complex{5e-301, -1.0}));
}

TEST(MaterialIndex, AZeroOfEitherSignIsTheLosslessMedium) {
  // -1 - 0i is -1 + 0i (n = -1 for epsilon = mu = -1, i for a plasma), in n, Z and their tangents alike.
  const Material t{{0.3, -0.2}, {-0.1, 0.4}, {0.2, 0.1}};
  for (const auto& [e, m, k] : {std::array<double, 3>{-1.0, -1.0, 0.0}, {-2.0, 1.0, 0.0}, {-1.5, -1.2, 0.3},
                                {2.25, 1.0, 0.0}}) {
    const Material plus{{e, 0.0}, {m, 0.0}, {k, 0.0}};
    for (int signs = 1; signs < 8; ++signs) {
      const Material s{{e, signs & 1 ? -0.0 : 0.0}, {m, signs & 2 ? -0.0 : 0.0}, {k, signs & 4 ? -0.0 : 0.0}};
      EXPECT_TRUE(same_bits(material::index(s), material::index(plus))) << e << " " << signs;
      EXPECT_TRUE(same_bits(material::impedance(s), material::impedance(plus))) << e << " " << signs;
      const auto a = material::tangent(s, t), b = material::tangent(plus, t);
      EXPECT_TRUE(same_bits(a.dn, b.dn) && same_bits(a.dz, b.dz)) << e << " " << signs;
    }
  }
  EXPECT_TRUE(same_bits(index_of({-1.0, -0.0}, {-1.0, 0.0}), Complex{-1.0, 0.0}));
  EXPECT_TRUE(same_bits(index_of({-1.0, -0.0}, {1.0, 0.0}), Complex{0.0, 1.0}));
}

TEST(MaterialIndex, OtherRootBeyondIt) {
  // The principal root negated, bit for bit: (-1, -1) gives -1 (negative index), a
  // metal of lossy mu -2.40 + 6.77i.
  const Complex cases[][2] = {{{-1.0, 0.0}, {-1.0, 0.0}}, {{-1.0, 1e-300}, {-1.0, 0.0}}, {{-20.0, 5.0}, {1.5, 2.0}},
                              {{-1.0, 0.1}, {-1.0, 0.1}}, {{-4.0, 0.3}, {-0.5, 0.05}}};
  for (const auto& c : cases) {
    const Complex n = index_of(c[0], c[1]);
    EXPECT_TRUE(same_bits(n, -nm::csqrt(c[0] * c[1]))) << c[0].re << " " << c[0].im << " " << c[1].re;
    EXPECT_TRUE(n.re < 0.0);
  }
  EXPECT_EQ(index_of({-1.0, 0.0}, {-1.0, 0.0}).re, -1.0);
}

TEST(MaterialIndex, PassiveMediaHaveImNAtLeastZeroAndNEqualsEpsilonZ) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> angle(0.0, 3.141592653589793), size(-3.0, 3.0);
  for (int i = 0; i < 20000; ++i) {
    const double a = angle(rng), b = angle(rng), ra = std::pow(10.0, size(rng)), rb = std::pow(10.0, size(rng));
    const Material m{{ra * std::cos(a), ra * std::sin(a)}, {rb * std::cos(b), rb * std::sin(b)}, {}};
    const Complex n = material::index(m), z = material::impedance(m), ez = m.epsilon * z;
    ASSERT_GE(n.im, 0.0) << a << " " << b;
    ASSERT_GE(z.re, 0.0);
    ASSERT_LE(abs(n - ez), 4e-15 * abs(n)) << a << " " << b;
  }
}

TEST(MaterialIndex, ProductsOutOfRangeKeepThePrincipalRoot) {
  // An underflowed product gives 0, an overflowed one what its root gives (no
  // sign is chosen from a NaN or an infinite comparison).
  const Complex tiny{1e-170, 0.0}, other{-1e-170, 1e-171};
  EXPECT_TRUE(same_bits(index_of(tiny, other), nm::csqrt(tiny * other)));
  const Complex big{-1e200, 1e199};
  EXPECT_TRUE(same_bits(index_of(big, big), nm::csqrt(big * big)));
  EXPECT_TRUE(same_bits(index_of({1e200, 0.0}, {1e200, 0.0}), nm::csqrt(Complex{1e200, 0.0} * Complex{1e200, 0.0})));
}

}  // namespace
