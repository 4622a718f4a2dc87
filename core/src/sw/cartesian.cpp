/*
 * Computes one translation coefficient between two spherical modes, with its derivative
 * components, as a weighted sum over the coupling terms of the pair. The displacement is reduced
 * to a radius and a unit direction, then each term takes a radial function at k r and adds its
 * jet. Invalid modes and non-finite input are refused first.
 */
#include "nuvrel/sw/cartesian.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sw/coupling.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::sw {

Result<CartesianTranslationJet> cartesian_translation(const basis::SphericalMode& destination,
                                                      const basis::SphericalMode& source, Complex k,
                                                      const std::array<double, 3>& position, bool helicity,
                                                      bool singular) {
  if (!basis::valid_mode(destination) || !basis::valid_mode(source)) return Error::invalid("invalid spherical mode");
  if (!isfinite(k) || !std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
    return Error::invalid("wavenumber and displacement must be finite");
  CartesianTranslationJet out{};
  const double a = std::fmax(std::fabs(position[0]), std::fmax(std::fabs(position[1]), std::fabs(position[2])));
  const bool at_origin = a < DBL_MIN;
  // The singular radial functions diverge at zero distance, so coincident origins give a zero jet
  // by convention.
  if (at_origin && singular) return out;
  const std::vector<coupling::CouplingTerm> terms = coupling::pair_terms(destination, source, helicity);
  coupling::TermGeometry geometry;
  if (!at_origin) {
    // Dividing by the largest component keeps the squares in range: for (3e200, 4e200, 0), a is
    // 4e200, s is 1.25 and the radius a s is 5e200.
    const double s = std::sqrt((position[0] / a) * (position[0] / a) + (position[1] / a) * (position[1] / a) +
                               (position[2] / a) * (position[2] / a));
    geometry = {true, a * s, {position[0] / a / s, position[1] / a / s, position[2] / a / s}};
  }
  const Complex kr{k.re * geometry.r, k.im * geometry.r};
  for (const auto& t : terms) {
    NUVREL_ASSIGN(const sf::Radial z, sf::spherical_radial(static_cast<std::uint32_t>(t.p), kr, singular));
    const plan::HarmonicJet f = coupling::term_jet(t.p, t.dm, k, geometry, z);
    for (int c = 0; c < 5; ++c) out[c] += f[c] * t.weight;
  }
  return out;
}

}  // namespace nuvrel::sw
