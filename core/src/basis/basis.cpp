/*
 * Checks spherical and cylindrical bases and medium wavenumbers, and supplies two helpers for
 * derivatives with respect to positions and wavenumbers. Both basis checks share one template and
 * differ only in the mode test and its message. The tangent helper checks no index, so its caller
 * must pass positions and a polarization that are in range.
 */
#include "nuvrel/basis/basis.hpp"

#include <cmath>

#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::basis {

namespace {

Error nonempty_finite() { return Error::invalid(kNonemptyMessage); }
Error index_outside() { return Error::invalid(kIndexMessage); }

// Unused positions count too: every position must be finite.
bool finite_positions(const std::vector<Position>& ps) {
  for (const Position& p : ps)
    for (double v : p)
      if (!std::isfinite(v)) return false;
  return true;
}

// valid_mode is overloaded and cannot be deduced as a template argument; these wrappers give
// check_entries one unambiguous function each.
bool valid_spherical(const SphericalMode& md) { return valid_mode(md); }
bool valid_cylindrical(const CylindricalMode& md) { return valid_mode(md); }

// Shared order of the two checks: emptiness and positions first, then per
// entry the label before the index.
template <class Basis, class Valid>
Status check_entries(const Basis& b, Valid valid, const char* label_text) {
  if (b.entries.empty() || !finite_positions(b.positions)) return nonempty_finite();
  const std::uint64_t np = b.positions.size();
  for (const auto& e : b.entries) {
    // The first bad entry decides the error: a wrong index in entry 0 is reported before a wrong
    // label in entry 1.
    if (!valid(e.mode)) return Error::invalid(label_text);
    if (e.position >= np) return index_outside();
  }
  return ok_status();
}

}  // namespace

bool valid_mode(const SphericalMode& md) {
  // Degree 2 admits orders -2 to 2; degree 0 is refused.
  return md.l >= 1 && md.l <= kMaxDegree && numerics::unsigned_abs(md.m) <= md.l && md.pol <= 1;
}

bool valid_mode(const CylindricalMode& md) {
  return std::isfinite(md.kz) && numerics::unsigned_abs(md.m) <= kMaxCylindricalOrder && md.pol <= 1;
}

Status check_spherical(const SphericalBasis& b) {
  return check_entries(b, valid_spherical, kSphericalModeMessage);
}

Status check_cylindrical(const CylindricalBasis& b) {
  return check_entries(b, valid_cylindrical, kCylindricalModeMessage);
}

Status check_media(const Wavenumbers& ks, bool helicity, bool zero_allowed) {
  if (zero_allowed) {
    for (const Complex& k : ks)
      if (!isfinite(k)) return Error::invalid("medium wavenumbers must be finite");
  } else {
    for (const Complex& k : ks)
      if (!isfinite(k) || is_zero(k)) return Error::invalid("medium wavenumbers must be finite and nonzero");
  }
  // Equality is exact, without tolerance, and comes after the finiteness test, so NaN never
  // reaches it.
  if (!helicity && !(ks[0].re == ks[1].re && ks[0].im == ks[1].im))
    return Error::invalid("parity polarization requires equal wavenumbers (an achiral medium)");
  return ok_status();
}

Result<ExpansionGradient> zero_gradient(std::uint64_t nd, std::uint64_t ns) {
  ExpansionGradient g;
  NUVREL_ASSIGN(g.destination, numerics::alloc_buffer<Position>(nd));
  NUVREL_ASSIGN(g.source, numerics::alloc_buffer<Position>(ns));
  return g;
}

Complex displacement_tangent(std::span<const Position> destination_tangents, std::span<const Position> source_tangents,
                             const Wavenumbers& wavenumber_tangents, const DisplacementIndex& at,
                             const std::array<Complex, 3>& G, Complex S) {
  const Position& td = destination_tangents[at.destination];
  const Position& ts = source_tangents[at.source];
  Complex sum{0.0, 0.0};
  // Only the relative motion counts: td = (1, 0, 0) with ts = (0, 0, 2) gives G[0] - 2 G[2], and
  // equal tangents cancel.
  for (int i = 0; i < 3; ++i) sum += (td[i] - ts[i]) * G[i];
  return sum + S * wavenumber_tangents[at.pol];
}

}  // namespace nuvrel::basis
