/*
 * Estimates how many shells of integer points a lattice sum should cover. Both estimates derive a
 * radius from the decay of the terms and pass it to max_row_length, which turns it into an index
 * bound. Degenerate input falls back to 0 in shell_count and to a fixed limit per dimension in
 * shell_limit_split.
 */
#include "nuvrel/lattice/shells.hpp"

namespace nuvrel::lattice {

namespace shells {

// If rows are dual to the summed lattice, a point within radius has coordinates of at most radius
// * |row| / (2 pi). A dual_transform switches to the reduced rows.
double max_row_length(std::uint64_t dim, double radius, const Mat3& rows, const Mat3* dual_transform) {
  if (dim == 0) return 0.0;
  double longest = 0.0;
  for (std::uint64_t i = 0; i < dim; ++i) {
    double v[3] = {0, 0, 0};
    for (std::size_t c = 0; c < 3; ++c) {
      if (dual_transform == nullptr) {
        v[c] = rows[3 * i + c];
      } else {
        for (std::uint64_t j = 0; j < dim; ++j) v[c] += (*dual_transform)[3 * i + j] * rows[3 * j + c];
      }
    }
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    longest = std::fmax(longest, len);  // a NaN length is skipped
  }
  return radius * longest / kTwoPi;
}

std::int32_t shell_count(const LatticeSumMode& mode, std::uint64_t dim, bool with_derivative, double x, double offset,
                         const Mat3& rows, const Mat3* dual_transform) {
  if (!(x > 0.0)) return 0;
  std::int64_t n;
  if (mode.cylindrical()) n = std::llabs(static_cast<std::int64_t>(mode.m));
  else n = dim == 1 ? static_cast<std::int64_t>(mode.l) - std::llabs(static_cast<std::int64_t>(mode.m))
                    : static_cast<std::int64_t>(mode.l);
  // For a non-cylindrical mode with l = 4, dim 3 and no derivative, f = 4; x = 1, offset 0 and a
  // longest row of 2 pi give y = 2 and a count of 3.
  const std::int64_t f = n + static_cast<std::int64_t>(dim) - 3 + (with_derivative ? 2 : 0);
  if (f <= 0) return 0;
  const double y = std::sqrt(static_cast<double>(f) / x) + offset;
  const double r = max_row_length(dim, y, rows, dual_transform);
  const double c = std::ceil(r) + 1.0;
  if (!(c == c)) return 0;
  return c >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(c);
}

std::int32_t shell_limit_split(const LatticeCell& cell, Complex k, Complex eta) {
  const std::int32_t base = cell.dim == 1 ? 200 : cell.dim == 2 ? 32 : 16;
  const Complex w = k * eta;
  const double d = w.re * w.re - w.im * w.im;
  if (!(d > 0.0)) return base;
  const Complex e2 = eta * eta;
  const double n2 = e2.re * e2.re + e2.im * e2.im;
  const double h = (eta.re * eta.re - eta.im * eta.im) * 0.5 / n2;
  const bool raise = std::fabs(2.0 * w.re * w.im) <= d || (cell.dim <= 2 && h > 5.092958178945745);
  if (!raise) return base;
  // With dim 3, k = eta = 1 and a longest row of 4 pi, h = 0.5, y is about 10.05 and m = 21, so
  // the limit rises from 16 to 23, under the cap of 64.
  const double y = std::sqrt(2.0 * (std::fmax(std::isnan(h) ? 0.0 : h, 0.0) + 50.0) / d);
  const Mat3* u = cell.lattice_reduction.present ? &cell.lattice_reduction.dual_transform : nullptr;
  const double m = std::ceil(max_row_length(cell.dim, y, cell.reciprocal_rows, u));
  if (!(m + 2.0 > base)) return base;
  const double cap = 4.0 * base;
  return static_cast<std::int32_t>(std::fmin(m + 2.0, cap));
}

}  // namespace shells

namespace ewald {
Error not_converged_error() { return Error::not_converged("Ewald sum did not converge within the shell limit"); }
}  // namespace ewald

}  // namespace nuvrel::lattice
