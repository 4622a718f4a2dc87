// The cylindrical translation coefficient at a Cartesian displacement with its
// partials in x, y, z, k and kz. Regular waves near the axis (|k_rho rho| <
// 0.5) are summed as a power series in x +- i y, whose partials stay finite on
// the axis, where the polar form's azimuth is undefined.
#pragma once

#include <array>
#include <cstdint>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::cw {

// Value and d/dx, d/dy, d/dz, d/dk, d/dkz.
using TranslationJet = numerics::Jet<5>;

// "require finite kz, |m| <= 128 and polarization 0 or 1" (destination
// first), "require a finite nonzero wavenumber and finite displacement";
// zero for modes of different kz or pol and for a singular translation across
// (0, 0, 0); "cylindrical cutoff requires a limiting formulation" at k_rho = 0;
// the radial function's error; "non-finite cylindrical translation or
// derivative" when a singular wave overflows next to its axis.
Result<TranslationJet> cartesian_translation(const basis::CylindricalMode& destination,
                                             const basis::CylindricalMode& source, Complex k,
                                             const std::array<double, 3>& position, bool singular);

namespace cartesian {

// J_n(k_rho rho) exp(i (n phi + kz z)) by the series, in jet arithmetic.
TranslationJet translation_terms(std::int32_t n, const TranslationJet& krho, const std::array<TranslationJet, 3>& xyz,
                                 const TranslationJet& kz);

// The same series value, without partials, for three orders.
std::array<Complex, 3> field_component(const std::array<std::int32_t, 3>& orders, Complex krho,
                                       const std::array<Complex, 3>& xyz, Complex kz);

}  // namespace cartesian
}  // namespace nuvrel::cw
