// One spherical translation coefficient at a Cartesian displacement with its
// exact derivatives in the displacement and the wavenumber, summed term by
// term with solid harmonics (regular on the z axis, where the polar form's
// azimuth is undefined).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sw/coupling.hpp"

namespace nuvrel::sw {

// C, dC/dx, dC/dy, dC/dz, dC/dk.
using CartesianTranslationJet = std::array<Complex, 5>;

// "invalid spherical mode" (destination first), then "wavenumber and
// displacement must be finite". A displacement whose largest component is
// below the smallest normal double is zero: singular gives zeros, regular
// its value and gradient at zero distance. Radial errors pass unchanged.
Result<CartesianTranslationJet> cartesian_translation(const basis::SphericalMode& destination,
                                                      const basis::SphericalMode& source, Complex k,
                                                      const std::array<double, 3>& position, bool helicity,
                                                      bool singular);

struct SolidHarmonics;

// Everything of a nonzero displacement that the coefficients of many mode
// pairs share: the radial functions of degrees 0 ... top at k r and the solid
// harmonics of every order difference up to top. evaluate() sums a pair's
// prepared coupling terms (coupling::pair_terms, degrees at most top) as
// cartesian_translation does, without evaluating anything again.
class CartesianDisplacement {
 public:
  // "wavenumber and displacement must be finite" (also for a zero
  // displacement); radial errors pass unchanged.
  static Result<CartesianDisplacement> make(Complex k, const std::array<double, 3>& position, std::int32_t top,
                                            bool singular);
  CartesianTranslationJet evaluate(std::span<const coupling::CouplingTerm> terms) const;

  CartesianDisplacement(CartesianDisplacement&&) noexcept;
  CartesianDisplacement& operator=(CartesianDisplacement&&) noexcept;
  ~CartesianDisplacement();

 private:
  CartesianDisplacement();
  Complex k_{};
  double r_ = 0.0;
  std::int32_t top_ = 0;
  std::array<double, 3> u_{};
  std::vector<special::Radial> radial_;
  std::vector<std::unique_ptr<SolidHarmonics>> harmonics_;
};

}  // namespace nuvrel::sw
