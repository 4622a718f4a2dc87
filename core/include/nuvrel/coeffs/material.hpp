// One medium of a layered particle: relative permittivity, permeability and
// chirality parameter, each complex, in this order (also the order of saved
// states and tangent records).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::coeffs {

struct Material {
  Complex epsilon;
  Complex mu;
  Complex kappa;
};

namespace material {

inline constexpr const char* kMaterialsMessage = "require one more material than radii";
inline constexpr const char* kSizesMessage = "radii and size parameters must be finite, positive and strictly increasing";
inline constexpr const char* kMaterialValuesMessage = "require finite materials with nonzero epsilon and mu";

// a / b as a * conj(b) / |b|^2 (no scaling: the layer check keeps |b|^2 nonzero).
inline Complex quotient(Complex a, Complex b) { return a * conj(b) / norm(b); }

// The material with every zero imaginary part +0: a lossless medium takes
// the roots of the absorbing side whatever the signs of its zeros (epsilon =
// mu = -1 - 0j is n = -1, not the +1 of sqrt(-1 - 0j) sqrt(-1 + 0j)).
inline Material absorbing_side(const Material& m) {
  return {numerics::absorbing_side(m.epsilon), numerics::absorbing_side(m.mu), numerics::absorbing_side(m.kappa)};
}

// Z = sqrt(mu / epsilon), the principal root (Re Z >= 0), and n = sqrt(epsilon
// mu), the root equal to epsilon Z = sqrt(epsilon) sqrt(mu). That is the
// principal root of the product while arg epsilon + arg mu lies in (-pi, pi]
// and its negative beyond (Im n < 0 there for a passive medium, which would
// then gain energy): the principal root keeps its bits and only its sign is
// chosen, by the side of sqrt(epsilon) sqrt(mu) it lies on. A product that
// underflows to 0 or overflows keeps the principal root. Both read the
// material on its absorbing side; a lossless n has Im +0, so n -+ kappa
// does not depend on the sign of a zero in kappa either.
inline Complex impedance(const Material& m) {
  const Material a = absorbing_side(m);
  return numerics::csqrt(quotient(a.mu, a.epsilon));
}
inline Complex index(const Material& m) {
  const Material a = absorbing_side(m);
  const Complex n = numerics::csqrt(a.epsilon * a.mu);
  const Complex r = numerics::csqrt(a.epsilon) * numerics::csqrt(a.mu);
  return n.re * r.re + n.im * r.im < 0.0 ? -n : n;
}

// The tangents of n, Z and kappa.
struct MaterialTangent {
  Complex dn, dz, dkappa;
};

// Sizes: N >= 1, finite, positive, strictly increasing; N + 1 materials,
// finite, with |epsilon|^2 and |mu|^2 nonzero.
Status validate_layers(std::span<const double> sizes, std::span<const Material> materials);

// The tangent of the derived quantities for (depsilon, dmu, dkappa) in t.
MaterialTangent tangent(const Material& m, const Material& t);

}  // namespace material

// Reverse-derivative accumulators of a particle with N boundaries.
struct LayerCotangents {
  std::vector<double> sizes;
  std::vector<Complex> epsilon, mu, kappa;
};

namespace material {
LayerCotangents cotangents_new(std::uint64_t n);
// N size (or radius) tangents and N + 1 material tangents, all finite, else
// "layer tangents must be finite and match the recorded inputs".
Status check_tangents(std::uint64_t n, std::span<const double> dsizes, std::span<const Material> dmaterials);
// to += from, element-wise over the common lengths.
void accumulate(LayerCotangents& to, const LayerCotangents& from);
}  // namespace material

}  // namespace nuvrel::coeffs

// A material in saved states: epsilon, mu, kappa (48 bytes).
namespace nuvrel::saved {

struct MaterialFields {
  static constexpr std::uint64_t bytes = 48;
  template <class M, class F>
  static void each(M& m, F&& f) {
    f(m.epsilon);
    f(m.mu);
    f(m.kappa);
  }
};
template <>
struct Item<coeffs::Material> : ComplexItem<coeffs::Material, MaterialFields> {};

}  // namespace nuvrel::saved
