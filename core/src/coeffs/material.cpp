/*
 * Checks the sizes and materials of layered particles and the tangents given for them,
 * differentiates a material's index and impedance, and creates and sums layer cotangents.
 * Throughout, n boundaries go with n + 1 materials.
 */
#include "nuvrel/coeffs/material.hpp"

#include <algorithm>
#include <cmath>

namespace nuvrel::coeffs::material {

Status validate_layers(std::span<const double> sizes, std::span<const Material> materials) {
  if (sizes.empty() || materials.size() != sizes.size() + 1)
    return Error::invalid(kMaterialsMessage);
  const Error bad_size = Error::invalid(kSizesMessage);
  for (double s : sizes)
    if (!(std::isfinite(s) && s > 0.0)) return bad_size;
  // Strictly increasing: equal neighbours, a layer of no thickness, are refused.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
    if (!(sizes[i] < sizes[i + 1])) return bad_size;
  for (const Material& m : materials) {
    const bool finite = isfinite(m.epsilon) && isfinite(m.mu) && isfinite(m.kappa);
    // The squared moduli as computed: an epsilon whose square underflows is refused.
    if (!finite || norm(m.epsilon) == 0.0 || norm(m.mu) == 0.0)
      return Error::invalid(kMaterialValuesMessage);
  }
  return ok_status();
}

MaterialTangent tangent(const Material& material, const Material& t) {
  const Material m = absorbing_side(material);
  const Complex n = index(m), z = impedance(m);
  // From n^2 = epsilon mu and z^2 = mu / epsilon, on the side absorbing_side picks. With n = 2, z
  // = 1/2 (epsilon = 4, mu = 1) and a tangent of 1 in epsilon alone, dn = 1/4 and dz = -1/16.
  const Complex dn = quotient(m.mu * t.epsilon + m.epsilon * t.mu, 2.0 * n);
  const Complex dz = 0.5 * z * (quotient(t.mu, m.mu) - quotient(t.epsilon, m.epsilon));
  return {dn, dz, t.kappa};
}

// Unlike the sizes themselves, their tangents may be zero, negative or in any order.
Status check_tangents(std::uint64_t n, std::span<const double> dsizes, std::span<const Material> dmaterials) {
  const Error bad = Error::invalid("layer tangents must be finite and match the recorded inputs");
  if (dsizes.size() != n || dmaterials.size() != n + 1) return bad;
  for (double x : dsizes)
    if (!std::isfinite(x)) return bad;
  for (const Material& m : dmaterials)
    if (!(isfinite(m.epsilon) && isfinite(m.mu) && isfinite(m.kappa))) return bad;
  return ok_status();
}

// Adds over the shorter length of each pair, so to is never resized and an empty list in it stays
// empty; start from cotangents_new.
void accumulate(LayerCotangents& to, const LayerCotangents& from) {
  auto add = [](auto& a, const auto& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) a[i] += b[i];
  };
  add(to.sizes, from.sizes);
  add(to.epsilon, from.epsilon);
  add(to.mu, from.mu);
  add(to.kappa, from.kappa);
}

LayerCotangents cotangents_new(std::uint64_t n) {
  LayerCotangents c;
  c.sizes.assign(static_cast<std::size_t>(n), 0.0);
  c.epsilon.assign(static_cast<std::size_t>(n + 1), Complex{});
  c.mu = c.epsilon;
  c.kappa = c.epsilon;
  return c;
}

}  // namespace nuvrel::coeffs::material
