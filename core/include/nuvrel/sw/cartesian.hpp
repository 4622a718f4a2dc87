// One spherical translation coefficient at a Cartesian displacement with its
// exact derivatives in the displacement and the wavenumber, summed term by
// term with solid harmonics (regular on the z axis, where the polar form's
// azimuth is undefined).
#pragma once

#include <array>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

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

}  // namespace nuvrel::sw
