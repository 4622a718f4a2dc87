// One translation coefficient of vector spherical waves at a complex
// displacement (kr, theta, phi): a mode pair is prepared once (its coupling
// terms) and evaluated at many displacements.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sf/recorded.hpp"
#include "nuvrel/sw/coupling.hpp"

namespace nuvrel::sw {

// Ferrers functions normalised and with the sine power taken out:
//   out[p - |dm|] = sqrt((p - dm)!/(p + dm)!) P_p^dm(x) / s^|dm|,  p = |dm| .. top,
// with s = sqrt(1 - x^2). Every entry is of order one (no factorial ratio is
// formed), so degrees and orders up to 256 stay in range. Nothing is written
// when top < |dm|.
void normalised_legendre(std::int32_t dm, std::int32_t top, Complex x, Complex* out);

// cos theta and sin theta of a complex angle, the sine with a non-negative
// real part and exactly zero at theta = 0, pi, 2pi, ... (real).
struct AngleFunctions {
  Complex cos, sin;
};
AngleFunctions angle_functions(Complex theta);

namespace polar {

using basis::SphericalMode;
using coupling::CouplingTerm;

// A prepared mode pair; read-only after preparation, shared by threads.
struct ModePairCouplings {
  std::vector<CouplingTerm> terms;
  std::int32_t lowest = 2147483647;  // smallest degree of the terms
  std::int32_t highest = 0;          // largest degree of the terms
  std::int32_t dm = 0;               // m - mu
  bool singular = false;
};

struct SphericalDisplacement {
  Complex kr, theta, phi;
};


// "invalid spherical mode" for either mode out of range (destination first).
Result<ModePairCouplings> mode_pair_couplings(const SphericalMode& destination, const SphericalMode& source,
                                              bool helicity, bool singular);

// The coefficient at one displacement. "translation arguments must be
// finite"; for a singular pair a kr whose both parts are exactly zero is
// "outgoing spherical waves are singular at zero" (a tiny nonzero kr is
// evaluated, and overflows of h_p are the radial error); a non-finite
// sum is "non-finite translation or derivative"; radial errors pass unchanged.
Result<Complex> translation_coefficient(const ModePairCouplings& pair, const SphericalDisplacement& d);

}  // namespace polar
}  // namespace nuvrel::sw

namespace nuvrel::sw::polar {

// A destination mode and a source mode.
struct ModePair {
  SphericalMode destination, source;
};

// Many coefficients over flat broadcast inputs: one prepared pair per
// distinct mode pair (in order of first occurrence), the pair index of every
// input pair, and the displacements (each of length 1 or n).
struct SphericalTranslationContext {
  std::vector<ModePairCouplings> pairs;
  std::vector<std::uint64_t> index;
  std::vector<Complex> kr, theta, phi;
  std::uint64_t n = 0;
};

// "translation arrays must have equal lengths or scalar inputs", then the
// mode checks of every distinct pair (also when n is 0).
Result<SphericalTranslationContext> translation_context(const std::vector<ModePair>& pairs, std::vector<Complex> kr,
                                                        std::vector<Complex> theta, std::vector<Complex> phi,
                                                        bool helicity, bool singular);

// The prepared pair and displacement of element i < n.
std::pair<const ModePairCouplings*, SphericalDisplacement> element_at(const SphericalTranslationContext& c,
                                                                      std::uint64_t i);

// The n coefficients; the lowest failing element's error.
Result<numerics::Buffer<Complex>> translation_values(const SphericalTranslationContext& c);

// A coefficient with its complex partial derivatives in kr, theta and phi.
struct CoefficientPartials {
  Complex value, kr, theta, phi;
};
Result<CoefficientPartials> coefficient_partials(const ModePairCouplings& pair, const SphericalDisplacement& d);

// sum_z dC/dz t_z per element; tangents of length 1 or n, finite ("translation
// tangents must be finite and match output").
Result<numerics::Buffer<Complex>> translation_pushforward(const SphericalTranslationContext& c,
                                                          std::span<const Complex> t_kr,
                                                          std::span<const Complex> t_theta,
                                                          std::span<const Complex> t_phi);

// (conj(dC/dkr) g, conj(dC/dtheta) g, conj(dC/dphi) g) of one element.
Result<std::array<Complex, 3>> translation_cotangent_element(const ModePairCouplings& pair,
                                                             const SphericalDisplacement& d, Complex g);

// The cotangents of kr, theta and phi, each as long as its stored input (an
// input of length 1 gets the sum over the elements); the cotangent must have
// length n and be finite ("translation cotangent must be finite and match output").
Result<std::array<numerics::Buffer<Complex>, 3>> translation_pullback(const SphericalTranslationContext& c,
                                                                      std::span<const Complex> cotangent);

}  // namespace nuvrel::sw::polar

namespace nuvrel::sw {

// The context of the inputs and the n coefficients of its elements.
Result<sf::Recorded<polar::SphericalTranslationContext>> polar_translation_array(
    const std::vector<polar::ModePair>& pairs, std::vector<Complex> kr, std::vector<Complex> theta,
    std::vector<Complex> phi, bool helicity, bool singular);

}  // namespace nuvrel::sw
