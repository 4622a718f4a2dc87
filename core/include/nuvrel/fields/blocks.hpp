// Spherical waves of a basis with one origin at many points, a block of
// points at a time: for every mode and point exactly the field mode_values
// gives there (the same operations, one point a SIMD lane), with the work
// that depends on the point alone done once and shared by all modes:
// - the radial factors g_n, once per degree and point (radial_planes); for
//   the groups computed degree by degree (all but outgoing groups of closely
//   spaced degrees), the calling thread keeps the last few tables, so a
//   call on the same points at the same wavenumber (bitwise) reuses every
//   degree it already has: the same function of the same inputs;
// - the solid harmonics of each order, one sweep upward in degree per block
//   of points, shared by every basis of a call whose scaled points agree.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/fields/field.hpp"

namespace nuvrel::fields {

// The radial factors of one wavenumber group at N points, degree-major: the
// real and imaginary parts of degree n at points 0 ... N-1 (then zeros up to
// a multiple of 8 points).
class RadialPlanes {
 public:
  struct Storage {
    std::uint64_t points = 0, stride = 0;
    std::uint32_t degrees = 0;  // degrees 0 ... degrees - 1
    std::vector<double> re, im;
    std::vector<std::uint8_t> have;  // per degree: computed at every point
  };
  RadialPlanes() = default;
  explicit RadialPlanes(std::shared_ptr<const Storage> s) : data_(std::move(s)) {}
  bool empty() const { return !data_; }
  std::uint64_t stride() const { return data_->stride; }
  const double* re(std::uint32_t n) const { return data_->re.data() + n * data_->stride; }
  const double* im(std::uint32_t n) const { return data_->im.data() + n * data_->stride; }

 private:
  std::shared_ptr<const Storage> data_;
};

// The radial factors that the modes of group w (the wavenumber index) of a
// spherical basis with one position need at the points, or the first error
// the per-point kernels would meet at the lowest failing point (a caller that
// must report exactly the per-point kernels' error recomputes that point).
Result<RadialPlanes> radial_planes(const FieldTable& t, std::uint8_t w, std::span<const Point> points);

// Where a basis's fields go: part c (x re, x im, y re, y im, z re, z im) of
// mode j at point i is written to values[i * point_stride + offset[j] + c *
// stride[j]]; magnitude[i] (0 from the caller) gains the sum of |part| over
// the point's parts, a bound on every part that is not finite once a part
// is not.
struct BlockSink {
  double* values = nullptr;
  std::uint64_t point_stride = 0;
  std::span<const std::uint64_t> offset, stride;
  double* magnitude = nullptr;
};

struct BlockJob {
  const FieldTable* table = nullptr;  // spherical, one position
  const RadialPlanes* planes = nullptr;  // two: wavenumber index 0 and 1 (unused groups empty)
  BlockSink sink;
};

// The fields of every job's modes at all points, blocks of points in
// parallel.
void block_fields(std::span<const BlockJob> jobs, std::span<const Point> points);

}  // namespace nuvrel::fields
