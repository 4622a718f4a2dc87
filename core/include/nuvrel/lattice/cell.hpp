// The validated cell of a Bravais lattice of dimension 1, 2 or 3 with its
// Bloch vector, reciprocal vectors, volume and reduced bases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::lattice {

// 3 x 3 doubles, row-major; 3-vectors.
using Mat3 = std::array<double, 9>;
using Vec3 = std::array<double, 3>;

using numerics::kTwoPi;

// A change of basis found by the reduction: row i of the reduced basis is
// sum_j transform[i][j] row j; dual_transform = transform^-T. Both are
// unimodular, integer-valued, the identity outside the dim x dim block and
// bounded by 2^20 in magnitude. Unused when present is 0.
struct BasisReduction {
  std::uint64_t present = 0;
  Mat3 transform{};
  Mat3 dual_transform{};
};

// A plain value, never changed after it is built. rows hold the lattice
// vectors in the leading dim x dim block (zeros elsewhere); reciprocal_rows
// are 2 pi (A')^-T, A' the block completed by the identity.
struct LatticeCell {
  std::uint64_t dim = 0;
  Mat3 rows{};
  Mat3 reciprocal_rows{};
  Vec3 bloch{};
  double abs_volume = 0.0;
  BasisReduction lattice_reduction;
  BasisReduction reciprocal_reduction;
};

namespace cell {

// Only the leading dim x dim block of rows and the first dim Bloch entries
// are read.
Result<LatticeCell> make(const Mat3& rows, const Vec3& bloch, std::uint64_t dim);

// The number of rows is the dimension; each row must hold that many entries,
// and so must the Bloch vector: else this refusal.
inline constexpr const char* kArraysMessage =
    "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector";
Result<LatticeCell> from_arrays(const std::vector<std::vector<double>>& rows, const std::vector<double>& bloch);

// Integer coordinates (as doubles) of the lattice point nearest to f, given
// in the unreduced basis: in the reduced basis when a reduction is given,
// else f rounded. Halves round away from zero.
Vec3 nearest_lattice_coordinates(const BasisReduction* reduction, const Vec3& f, std::uint64_t dim);

// sum_{i < dim} x_i (row i of m); x itself without a matrix.
Vec3 to_cartesian(const Mat3* m, const Vec3& x, std::uint64_t dim);

}  // namespace cell

namespace inputs {
// abs_volume m[i][j] / 2 pi: with m the reciprocal rows, d|V| / dA[i][j].
double volume_derivative(const LatticeCell& cell, const Mat3& m, std::size_t i, std::size_t j);
}  // namespace inputs

}  // namespace nuvrel::lattice
