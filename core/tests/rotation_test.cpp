// What Python cannot reach of the rotations: the small-d block outside the
// degrees of a basis and the state size of degrees no basis has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nuvrel/rotation/rotation.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/sf/wigner.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace rt = nuvrel::rotation;
namespace wg = nuvrel::sf::wigner;

TEST(SmallDMatrix, EdgesAgreeWithTheJacobiForm) {
  // Degree 0 is 1 at any angle; -0.0 gives the identity.
  for (double t : {0.0, -0.0, 1.3}) {
    auto b = wg::small_d_matrix(0, t);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->size(), 1u);
    EXPECT_NEAR((*b)[0], 1.0, 1e-15);
  }
  auto id = wg::small_d_matrix(3, -0.0);
  ASSERT_TRUE(id.ok());
  for (int c = 0; c < 7; ++c)
    for (int r = 0; r < 7; ++r) EXPECT_EQ((*id)[static_cast<std::size_t>(c * 7 + r)], r == c ? 1.0 : 0.0);
  // A negative angle against the Jacobi-form kernel, every entry of degree 5.
  auto b = wg::small_d_matrix(5, -2.2);
  ASSERT_TRUE(b.ok());
  for (int c = 0; c < 11; ++c)
    for (int r = 0; r < 11; ++r) {
      auto d = wg::small_d(5, r - 5, c - 5, Complex{-2.2, 0.0});
      ASSERT_TRUE(d.ok());
      EXPECT_NEAR((*b)[static_cast<std::size_t>(c * 11 + r)], d->re, 4e-15) << r << " " << c;
    }
  for (auto [l, t] : {std::pair<std::uint32_t, double>{129, 0.5}, {1, NAN}, {1, INFINITY}}) {
    auto bad = wg::small_d_matrix(l, t);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(Error::Kind::Invalid, "require 0 <= l <= 128 and a finite rotation angle"));
  }
}

TEST(RotationState, LayoutOfDegreesAndCounts) {
  const std::vector<std::uint32_t> one{1}, two{1, 128};
  EXPECT_EQ(rt::state_layout(1, 1, 1, &one).value(), 185u);
  EXPECT_EQ(rt::state_layout(1, 1, 1, nullptr).value(), 65u);
  EXPECT_EQ(rt::state_layout(0, 0, 0, &two).value(), 33u + 4 + 72 + 4 + 8 * 257 * 257);
  for (std::uint32_t l : {0u, 129u}) {
    const std::vector<std::uint32_t> bad{l};
    EXPECT_TRUE(rt::state_layout(1, 1, 1, &bad).error().is(Error::Kind::Invalid, nuvrel::saved::kInvalidState)) << l;
  }
  // R C 16 beyond 64 bits, and counts whose sum overflows.
  EXPECT_FALSE(rt::state_layout(std::uint64_t{1} << 32, std::uint64_t{1} << 29, 0, nullptr).ok());
  EXPECT_FALSE(rt::state_layout(0, 0, UINT64_MAX / 16 + 1, nullptr).ok());
  EXPECT_FALSE(rt::state_layout(UINT64_MAX / 4, UINT64_MAX / 4, 0, nullptr).ok());
}
