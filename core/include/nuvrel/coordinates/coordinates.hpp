// Coordinate transforms of single points and of vector components at a
// point, between Cartesian (x, y, z), cylindrical (rho, phi, z), spherical
// (r, theta, phi) and polar (r, phi) coordinates, with their forward and
// reverse derivatives.
//
// A point is three doubles in the order of its system; a polar or planar
// Cartesian point uses the first two slots and holds 0 in the third. A vector
// holds its components in the local basis of the source system at the point,
// in the same order. Computed angles: phi = atan2(y, x), theta = atan2(rho, z)
// (numerics::atan2), radii by numerics::hypot_fma, sines and cosines by
// numerics::sin_cos.
// Given angles and radii are used as they are (no range reduction).
//
// The value formulas are inline templates on the kind, so that the ufunc
// loops and the front ends compute bit-identical values; the derivatives
// live in coordinates.cpp. None of this allocates except an error's text.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/elementary.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::coordinates {

// The eight transform kinds; the codes are part of the interface.
enum class Transform : std::uint8_t { Car2Cyl = 0, Car2Sph, Cyl2Car, Cyl2Sph, Sph2Car, Sph2Cyl, Car2Pol, Pol2Car };

struct TransformInfo {
  std::string_view point;   // name of the point transform
  std::string_view vector;  // name of the vector transform
  Transform kind;
  int dim;  // coordinates per point: 2 for the polar pair, else 3
};

inline constexpr std::array<TransformInfo, 8> kTransforms = {{
    {"car2cyl", "vcar2cyl", Transform::Car2Cyl, 3},
    {"car2sph", "vcar2sph", Transform::Car2Sph, 3},
    {"cyl2car", "vcyl2car", Transform::Cyl2Car, 3},
    {"cyl2sph", "vcyl2sph", Transform::Cyl2Sph, 3},
    {"sph2car", "vsph2car", Transform::Sph2Car, 3},
    {"sph2cyl", "vsph2cyl", Transform::Sph2Cyl, 3},
    {"car2pol", "vcar2pol", Transform::Car2Pol, 2},
    {"pol2car", "vpol2car", Transform::Pol2Car, 2},
}};

constexpr const TransformInfo& info(Transform k) { return kTransforms[static_cast<std::size_t>(k)]; }
constexpr int dimension(Transform k) { return info(k).dim; }

// The kind of a point-transform name (exact, case-sensitive), or nothing.
constexpr std::optional<Transform> parse_transform(std::string_view name) {
  if (name.size() != 7) return std::nullopt;
  for (const TransformInfo& t : kTransforms)
    if (t.point == name) return t.kind;
  return std::nullopt;
}

using Point = std::array<double, 3>;
template <class T>
using Vector = std::array<T, 3>;
using ComplexVector = Vector<Complex>;

using numerics::atan2;
using numerics::sin_cos;
using numerics::SinCos;
using numerics::hypot_fma;

using nuvrel::finite3;

// The texts of inputs or results that are not finite: a point or a point's
// tangent or cotangent; a vector; a vector with its tangent, or cotangent.
inline constexpr const char* kNotFinite = "coordinates must be finite";
inline constexpr const char* kVectorNotFinite = "vector components must be finite";
inline constexpr const char* kTangentNotFinite = "vector and tangent must be finite";
inline constexpr const char* kCotangentNotFinite = "vector and cotangent must be finite";

// kNotFinite unless all three slots are finite.
Status check_point(const Point& p);

// The point transform of kind K on a point already checked finite.
template <Transform K>
inline Point point_of(const Point& p) {
  if constexpr (K == Transform::Car2Cyl) {
    return {hypot_fma(p[0], p[1]), atan2(p[1], p[0]), p[2]};
  } else if constexpr (K == Transform::Car2Sph) {
    const double rho = hypot_fma(p[0], p[1]), phi = atan2(p[1], p[0]);
    return {hypot_fma(rho, p[2]), atan2(rho, p[2]), phi};
  } else if constexpr (K == Transform::Cyl2Car) {
    const auto [s, c] = sin_cos(p[1]);
    return {c * p[0], s * p[0], p[2]};
  } else if constexpr (K == Transform::Cyl2Sph) {
    return {hypot_fma(p[0], p[2]), atan2(p[0], p[2]), p[1]};
  } else if constexpr (K == Transform::Sph2Car) {
    const SinCos t = sin_cos(p[1]), f = sin_cos(p[2]);
    const double h = t.sin * p[0];
    return {h * f.cos, h * f.sin, t.cos * p[0]};
  } else if constexpr (K == Transform::Sph2Cyl) {
    const auto [s, c] = sin_cos(p[1]);
    return {s * p[0], p[2], c * p[0]};
  } else if constexpr (K == Transform::Car2Pol) {
    return {hypot_fma(p[0], p[1]), atan2(p[1], p[0]), 0.0};
  } else {
    const auto [s, c] = sin_cos(p[1]);
    return {c * p[0], s * p[0], 0.0};
  }
}

// The components v (double or Complex) at the checked point p, rotated from
// the source basis of kind K to its target basis. Only the point's angles
// enter; products of two trigonometric factors are formed first, sums run
// left to right, and a component that passes through is copied bit for bit.
// The polar kinds pass the third slot through.
template <Transform K, class T>
inline Vector<T> rotate(const Vector<T>& v, const Point& p) {
  if constexpr (K == Transform::Car2Cyl || K == Transform::Car2Pol) {
    const auto [s, c] = sin_cos(atan2(p[1], p[0]));
    return {c * v[0] + s * v[1], c * v[1] - s * v[0], v[2]};
  } else if constexpr (K == Transform::Cyl2Car || K == Transform::Pol2Car) {
    const auto [s, c] = sin_cos(p[1]);
    return {c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]};
  } else if constexpr (K == Transform::Car2Sph) {
    const double theta = atan2(hypot_fma(p[0], p[1]), p[2]), phi = atan2(p[1], p[0]);
    const auto [st, ct] = sin_cos(theta);
    const auto [sp, cp] = sin_cos(phi);
    const double stcp = st * cp, stsp = st * sp, ctcp = ct * cp, ctsp = ct * sp;
    return {stcp * v[0] + stsp * v[1] + ct * v[2], ctcp * v[0] + ctsp * v[1] - st * v[2], cp * v[1] - sp * v[0]};
  } else if constexpr (K == Transform::Cyl2Sph) {
    const auto [s, c] = sin_cos(atan2(p[0], p[2]));
    return {s * v[0] + c * v[2], c * v[0] - s * v[2], v[1]};
  } else if constexpr (K == Transform::Sph2Car) {
    const auto [st, ct] = sin_cos(p[1]);
    const auto [sp, cp] = sin_cos(p[2]);
    const double stcp = st * cp, stsp = st * sp, ctcp = ct * cp, ctsp = ct * sp;
    return {stcp * v[0] + ctcp * v[1] - sp * v[2], stsp * v[0] + ctsp * v[1] + cp * v[2], ct * v[0] - st * v[1]};
  } else {
    const auto [s, c] = sin_cos(p[1]);
    return {s * v[0] + c * v[1], v[2], c * v[0] - s * v[1]};
  }
}

// Calls f(std::integral_constant<Transform, K>) for the runtime kind k.
template <class F>
inline decltype(auto) dispatch(Transform k, F&& f) {
  using T = Transform;
  switch (k) {
    case T::Car2Cyl: return f(std::integral_constant<T, T::Car2Cyl>{});
    case T::Car2Sph: return f(std::integral_constant<T, T::Car2Sph>{});
    case T::Cyl2Car: return f(std::integral_constant<T, T::Cyl2Car>{});
    case T::Cyl2Sph: return f(std::integral_constant<T, T::Cyl2Sph>{});
    case T::Sph2Car: return f(std::integral_constant<T, T::Sph2Car>{});
    case T::Sph2Cyl: return f(std::integral_constant<T, T::Sph2Cyl>{});
    case T::Car2Pol: return f(std::integral_constant<T, T::Car2Pol>{});
    default: return f(std::integral_constant<T, T::Pol2Car>{});
  }
}

// The checked transforms: "coordinates must be finite", then (vectors)
// "vector components must be finite".
Result<Point> point(const Point& p, Transform k);
Result<Vector<double>> vector(const Vector<double>& v, const Point& p, Transform k);
Result<ComplexVector> vector(const ComplexVector& v, const Point& p, Transform k);

// The local basis of a kind at a point: R (w = R v) and its derivatives by
// the kind's first and second angle, 3 x 3 row by row. Validates nothing.
struct BasisRotation {
  std::array<double, 9> matrix;
  std::array<double, 9> d_first;
  std::array<double, 9> d_second;
};
BasisRotation basis_rotation(const Point& p, Transform k);

// "coordinate derivative is undefined at this axis or origin"
Error undefined_derivative();

// Jacobian of the point transform applied to a tangent, and its transpose
// to a cotangent of the transformed point.
Result<Point> point_pushforward(const Point& p, Transform k, const Point& tangent);
Result<Point> point_pullback(const Point& p, Transform k, const Point& cotangent);

// Tangent of the rotated components from the tangents of the components
// and of the point; the cotangents of both from a cotangent of the result.
Result<ComplexVector> vector_pushforward(const ComplexVector& v, const Point& p, Transform k,
                                         const ComplexVector& v_tangent, const Point& p_tangent);
struct VectorCotangents {
  ComplexVector vector;
  Point point;
};
Result<VectorCotangents> vector_pullback(const ComplexVector& v, const Point& p, Transform k,
                                         const ComplexVector& cotangent);

}  // namespace nuvrel::coordinates
