/*
 * Builds the geometry that the lattice sums reuse, and converts between lattice coordinates and
 * vectors. Matrices are stored by rows with a stride of 3 whatever the dimension. The two
 * coordinate helpers work as a pair: one rounds to a lattice point in the reduced basis, the other
 * maps its counts back through the transform.
 */
#include "nuvrel/lattice/cell.hpp"

#include <cmath>

#include "nuvrel/lattice/geometry.hpp"

namespace nuvrel::lattice {

namespace {
constexpr const char* kBadDimension = "invalid lattice dimension or Bloch vector";
}  // namespace

namespace cell {

Result<LatticeCell> make(const Mat3& rows, const Vec3& bloch, std::uint64_t dim) {
  if (dim < 1 || dim > 3) return Error::invalid(kBadDimension);
  for (std::uint64_t i = 0; i < dim; ++i)
    if (!std::isfinite(bloch[i])) return Error::invalid(kBadDimension);
  LatticeCell c;
  c.dim = dim;
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) c.rows[3 * i + j] = rows[3 * i + j];
  NUVREL_ASSIGN(c.reciprocal_rows, geometry::reciprocal_vectors(c.rows, dim));
  // A volume beyond the double range (a side of 1e160 in a plane) leaves the
  // direct sums their value; the Ewald sums, which divide by it, refuse it.
  c.abs_volume = geometry::abs_cell_volume(c.rows, dim);
  c.lattice_reduction = geometry::reduce_basis(c.rows, dim);
  // Needs reciprocal_rows from above; the two bases are reduced independently.
  c.reciprocal_reduction = geometry::reduce_basis(c.reciprocal_rows, dim);
  for (std::uint64_t i = 0; i < dim; ++i) c.bloch[i] = bloch[i];
  return c;
}

Result<LatticeCell> from_arrays(const std::vector<std::vector<double>>& rows, const std::vector<double>& bloch) {
  const std::size_t d = rows.size();
  bool ok = d >= 1 && d <= 3 && bloch.size() == d;
  // Each row must have d entries before the copy below indexes it.
  for (std::size_t i = 0; ok && i < d; ++i) ok = rows[i].size() == d;
  if (!ok) return Error::invalid(kArraysMessage);
  Mat3 a{};
  Vec3 k{};
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) a[3 * i + j] = rows[i][j];
    k[i] = bloch[i];
  }
  return make(a, k, d);
}

// With a reduction, the result counts reduced basis vectors, not the original ones. Halves round
// away from zero: 0.5 gives 1, -0.5 gives -1.
Vec3 nearest_lattice_coordinates(const BasisReduction* reduction, const Vec3& f, std::uint64_t dim) {
  Vec3 n{};
  for (std::size_t j = 0; j < 3; ++j) {
    if (reduction == nullptr) {
      n[j] = std::round(f[j]);
      continue;
    }
    double s = 0.0;
    for (std::uint64_t i = 0; i < dim; ++i) s += reduction->dual_transform[3 * j + i] * f[i];
    n[j] = std::round(s);
  }
  return n;
}

// Multiplies x as a row vector by m; a null m acts as the identity.
Vec3 to_cartesian(const Mat3* m, const Vec3& x, std::uint64_t dim) {
  if (m == nullptr) return x;
  Vec3 y{};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::uint64_t i = 0; i < dim; ++i) y[c] += x[i] * (*m)[3 * i + c];
  return y;
}

}  // namespace cell

namespace inputs {
// With reciprocal rows as m, this is d|V|/da_ij: a chain of pitch 2 has b = pi, giving 2 * pi / (2
// pi) = 1.
double volume_derivative(const LatticeCell& cell, const Mat3& m, std::size_t i, std::size_t j) {
  return cell.abs_volume * m[3 * i + j] / kTwoPi;
}
}  // namespace inputs

}  // namespace nuvrel::lattice
