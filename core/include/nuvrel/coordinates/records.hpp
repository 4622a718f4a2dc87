// Recorded coordinate transforms over arrays: the copies a context keeps and
// the element loops of its values, pushforward and pullback. Each loop runs
// on the calling thread and stops at the first failing element.
#pragma once

#include <cstdint>
#include <span>

#include "nuvrel/coordinates/coordinates.hpp"
#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::coordinates {

// Points of one transform, d coordinates each, row-major.
struct PointRecord {
  numerics::Buffer<double> points;
  Transform kind = Transform::Car2Cyl;
  std::uint64_t count() const { return points.size() / static_cast<std::uint64_t>(dimension(kind)); }
};

// The transformed points, d per point.
Result<numerics::Buffer<double>> record_points(const PointRecord& r);
// The tangent (cotangent) of the points from one of the transformed points,
// both with d values per point.
Result<numerics::Buffer<double>> points_pushforward(const PointRecord& r, std::span<const double> tangent);
Result<numerics::Buffer<double>> points_pullback(const PointRecord& r, std::span<const double> cotangent);

// Vectors at points for `size` output components (size / d vectors). Each
// copy holds either one vector (point) of d numbers, used for every output
// vector, or `size` numbers.
struct VectorRecord {
  numerics::Buffer<Complex> vectors;
  numerics::Buffer<double> points;
  std::uint64_t size = 0;
  Transform kind = Transform::Car2Cyl;
  std::uint64_t count() const { return size / static_cast<std::uint64_t>(dimension(kind)); }
};

// The rotated components: `size` values (checked allocation: a huge `size`
// is the allocation error, never a wrapped count).
Result<numerics::Buffer<Complex>> record_vectors(const VectorRecord& r);
// Tangents of the components and of the points, each `size` values.
Result<numerics::Buffer<Complex>> vectors_pushforward(const VectorRecord& r, std::span<const Complex> vectors_tangent,
                                                      std::span<const double> points_tangent);
// Cotangents of the recorded vectors and points, as long as their copies: a
// single vector or point receives the sum over all outputs, in output order.
struct VectorGradients {
  numerics::Buffer<Complex> vectors;
  numerics::Buffer<double> points;
};
Result<VectorGradients> vectors_pullback(const VectorRecord& r, std::span<const Complex> cotangent);

}  // namespace nuvrel::coordinates
