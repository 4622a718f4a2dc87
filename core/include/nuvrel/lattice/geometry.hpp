// Lattice geometry: reciprocal vectors, basis reduction, integer cubes, the
// first Brillouin zone and diffraction orders.
#pragma once

#include <cstdint>
#include <utility>

#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::lattice {

// Largest outputs of the point lists: the work and memory a call may take
// stay bounded whatever sizes the caller asks for.
inline constexpr std::uint64_t kMaxCubeEntries = std::uint64_t{1} << 27;           // 1 GiB of int64
inline constexpr std::uint64_t kMaxDiffractionCandidates = std::uint64_t{1} << 24;  // orders tested

// All integer points of [-n, n]^dim (first coordinate slowest), or only those
// with a coordinate equal to -n or n; dim coordinates per point.
Result<numerics::Buffer<std::int64_t>> cube(std::uint64_t dim, std::int64_t n, bool edge);

// k reduced to the first Brillouin zone of the reciprocal rows b (2D or 3D),
// in at most n + 1 passes of sweep and neighbour search.
Result<Vec3> first_brillouin(Vec3 k, const Mat3& b, std::uint64_t dim, std::uint64_t n);

// The orders (m1, m2) with |m1 b_0 + m2 b_1| <= radius, (0, 0) first, each
// further order followed by its negative; b = (b00, b01, b10, b11).
Result<numerics::Buffer<std::int64_t>> diffraction_orders(const std::array<double, 4>& b, double radius);

namespace geometry {

// 2 pi (A')^-T by cofactors, A' the dim x dim block of rows completed by the
// identity. Whether the rows are dependent (a zero determinant) or singular
// (an infinite entry) is decided at the block's own scale, so that only a
// reciprocal entry itself beyond the double range is refused for its size.
Result<Mat3> reciprocal_vectors(const Mat3& rows, std::uint64_t dim);

// |det| of the dim x dim block of independent rows, formed at the block's own
// scale where the plain determinant leaves the normal range: infinite or
// zero only when the volume itself is beyond the double range.
double abs_cell_volume(const Mat3& rows, std::uint64_t dim);

// Signed volume (length, area) of the dim x dim block of m.
Result<double> cell_volume(const Mat3& m, std::uint64_t dim);

namespace detail {
// Integer cells wrap in two's complement, as NumPy's integers do.
inline std::int64_t mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline double mul(double a, double b) { return a * b; }
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
}  // namespace detail

// The determinant of the dim x dim block (dim 1, 2 or 3) of a row-major
// 3 x 3 array, in 3D by the first row's cofactors, ((c0 m00 + c1 m01) + c2 m02),
// each product and difference a separate operation. No finiteness test.
template <class T>
T signed_volume(const std::array<T, 9>& m, std::uint64_t dim) {
  using detail::add, detail::mul, detail::sub;
  if (dim == 1) return m[0];
  if (dim == 2) return sub(mul(m[0], m[4]), mul(m[1], m[3]));
  const T c0 = sub(mul(m[4], m[8]), mul(m[5], m[7]));
  const T c1 = sub(mul(m[5], m[6]), mul(m[3], m[8]));
  const T c2 = sub(mul(m[3], m[7]), mul(m[4], m[6]));
  return add(add(mul(c0, m[0]), mul(c1, m[1])), mul(c2, m[2]));
}

// Pairwise size reduction of the dim x dim block; never fails (a failed
// reduction is absent).
BasisReduction reduce_basis(const Mat3& rows, std::uint64_t dim);

// A reduction in progress: current rows w and the transforms t and u.
struct ReductionWork {
  Mat3 w{};
  Mat3 t{};
  Mat3 u{};
};
enum class StepOutcome { Accepted, Rejected, Failed };
// Row m replaced by w_m + sum c w_i over the pairs (index i, coefficient c)
// when that is shorter by the factor 0.99999999 in squared length.
StepOutcome reduce_basis_step(ReductionWork& work, std::size_t m, const std::pair<std::size_t, std::int64_t>* steps,
                              std::size_t nsteps);

// kpar reduced into (-b/2, b/2].
Result<double> first_brillouin_1d(double kpar, double b);

}  // namespace geometry

}  // namespace nuvrel::lattice
