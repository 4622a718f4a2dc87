// The order of the coordinate derivatives' checks, where the Python contexts
// cannot reach (they refuse non-finite tangents and cotangents themselves),
// and the slots the planar kinds leave at zero.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nuvrel/coordinates/coordinates.hpp"

namespace co = nuvrel::coordinates;
using co::Transform;
using nuvrel::Complex;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

template <class R>
std::string message(const R& r) {
  return r.ok() ? "ok" : r.error().fmt();
}

}  // namespace

TEST(CoordinateDerivatives, FirstFailingCheckDecides) {
  const co::ComplexVector v{Complex(1), Complex(2), Complex(3)}, bad_v{Complex(kInf), Complex(0), Complex(0)};
  const co::ComplexVector nan_imag{Complex(0, kNan), Complex(0), Complex(0)};
  const co::Point p{1, 2, 3}, t{0.5, 0.25, 1};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      // A point tangent beyond the double range wins over a bad vector.
      {message(co::vector_pushforward(bad_v, p, Transform::Car2Sph, bad_v, {kInf, 0, 0})), "coordinates must be finite"},
      {message(co::vector_pushforward(bad_v, p, Transform::Car2Sph, v, t)), "vector and tangent must be finite"},
      {message(co::vector_pushforward(v, p, Transform::Car2Sph, nan_imag, t)), "vector and tangent must be finite"},
      {message(co::vector_pullback(v, {kNan, 0, 0}, Transform::Cyl2Car, bad_v)), "coordinates must be finite"},
      {message(co::vector_pullback(v, p, Transform::Cyl2Car, nan_imag)), "vector and cotangent must be finite"},
      {message(co::point_pushforward(p, Transform::Sph2Car, {kNan, 0, 0})), "coordinates must be finite"},
      {message(co::point_pullback(p, Transform::Car2Pol, {0, kInf, 0})), "coordinates must be finite"},
      // The second step of a composite kind checks its intermediate again:
      // r cos(theta) t1 overflows.
      {message(co::point_pushforward({1e308, 0.5, 0.0}, Transform::Sph2Car, {0, 1e10, 0})), "coordinates must be finite"},
      {message(co::point_pushforward({0, 0, 0}, Transform::Car2Sph, {0, 0, 1})),
       "coordinate derivative is undefined at this axis or origin"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CoordinateDerivatives, PlanarKindsLeaveTheThirdSlotZero) {
  for (Transform k : {Transform::Car2Pol, Transform::Pol2Car}) {
    const auto push = co::point_pushforward({1, 0.5, 0}, k, {0.25, 0.5, 7});
    const auto pull = co::point_pullback({1, 0.5, 0}, k, {0.25, 0.5, 7});
    ASSERT_TRUE(push.ok() && pull.ok());
    EXPECT_EQ(push.value()[2], 0.0);
    EXPECT_EQ(pull.value()[2], 0.0);
    // The vector forms pass the third component through.
    const auto w = co::vector(co::ComplexVector{Complex(1), Complex(2), Complex(0, 5)}, {1, 0.5, 0}, k);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value()[2], Complex(0, 5));
  }
}
