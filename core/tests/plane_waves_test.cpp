// The translation phase, which no Python function reaches yet, and the field's
// special values of the exponential.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nuvrel/pw/polarization.hpp"

namespace nuvrel {
namespace {

TEST(PlaneWaves, TranslationPhase) {
  // The double nearest pi/2 is slightly off the true value, so its cosine comes out near 6e-17 and
  // needs the 1e-16 tolerance, while its sine rounds to exactly 1.
  auto p = pw::translation_phase({Complex{1.0, 0.0}, Complex{}, Complex{}}, {std::numbers::pi / 2, 0.0, 0.0});
  ASSERT_TRUE(p.ok());
  EXPECT_NEAR(p.value().re, 0.0, 1e-16);
  EXPECT_EQ(p.value().im, 1.0);
  // An imaginary component turns the phase into decay: i(k.r) = i * i * 1 = -1, so the result is
  // exp(-1).
  p = pw::translation_phase({Complex{0.0, 1.0}, Complex{}, Complex{}}, {1.0, 0.0, 0.0});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().re, std::exp(-1.0));
  // k.r beyond the double range: the phase of exp(i 1e600) (mpmath); a wave grown past it: the error.
  p = pw::translation_phase({Complex{1e300, 0.0}, Complex{}, Complex{}}, {1e300, 0.0, 0.0});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), (Complex{0.8795280960774934, -0.47584695881165356}));
  // Here i(k.r) = i * (i 1e300) * (-1e300) = +1e600, a growing wave that no double can hold.
  p = pw::translation_phase({Complex{}, Complex{}, Complex{0.0, 1e300}}, {0.0, 0.0, -1e300});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(Error::Kind::NonFinite, "non-finite plane translation"));
  p = pw::translation_phase({Complex{1.0, 0.0}, Complex{}, Complex{}}, {0.0, NAN, 0.0});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(Error::Kind::Invalid, "plane translation requires finite arguments"));
}

TEST(PlaneWaves, FieldOfAStronglyDampedWaveIsZero) {
  const pw::Vec3 k{Complex{}, Complex{}, Complex{0.0, 1e300}};
  auto e = pw::polarization::vector(k, 1, false);
  ASSERT_TRUE(e.ok());
  // i(k.r) is -1e600, so the factor underflows to zero, which is a valid field and not an error.
  auto f = pw::vector_plane_wave(e.value(), k, {Complex{}, Complex{}, Complex{1e300, 0.0}});
  ASSERT_TRUE(f.ok());
  for (const Complex& c : f.value()) EXPECT_EQ(c, (Complex{0.0, 0.0}));
  // The polarization is passed in ready-made and still belongs to the damped wave, so only the
  // scalar phase changes and each component must be the plain product.
  f = pw::vector_plane_wave(e.value(), {Complex{1e300, 0.0}, Complex{}, Complex{}},
                            {Complex{1e300, 0.0}, Complex{}, Complex{}});
  ASSERT_TRUE(f.ok());
  for (int c = 0; c < 3; ++c) EXPECT_EQ(f.value()[c], (e.value()[c] * Complex{0.8795280960774934, -0.47584695881165356}));
  f = pw::vector_plane_wave(e.value(), k, {Complex{}, Complex{}, Complex{-1e300, 0.0}});
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(Error::Kind::NonFinite, "non-finite plane-wave field"));
  EXPECT_TRUE(pw::polarization::vector(k, 2, false).error().is(Error::Kind::Invalid, "polarization must be 0 or 1"));
}

}  // namespace
}  // namespace nuvrel
