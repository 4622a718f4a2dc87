// Spherical waves repeated along the z axis with period P (all copies with
// the Bloch phase of the destination's kz) in cylindrical waves: entry
// (destination (kz, m, p) at R, source (l, mu, q) at r) is the amplitude of
// the singular cylindrical wave (kz, m, p) about R in the field of the
// z-periodic array of singular spherical waves (l, mu, q) about r + n P z,
//   w T,  w = s A / (P k),  s = +-1/4 by the parity of l - mu,
// A the amplitude of the regular spherical wave in the regular cylindrical
// wave (cw::to_sw), T the regular cylindrical translation from the array's
// axis to R.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::sw::periodic_to_cw {

struct PeriodicToCwRecord {
  basis::CylindricalBasis destination;
  basis::SphericalBasis source;
  basis::Wavenumbers ks{};
  double period = 0.0;
  bool helicity = false;
};

// Value and d/dx, d/dy, d/dz (of d = R - r), d/dk, d/dkz.
using ElementJet = numerics::Jet<5>;

// A value that is not finite (a subnormal period, say) is "non-finite
// periodic conversion coefficient"; the translation's errors pass unchanged.
Result<Complex> element(const basis::CylindricalMode& destination, const basis::SphericalMode& source, Complex k,
                        const std::array<double, 3>& d, double period, bool helicity);
// "cylindrical conversion cutoff requires a limiting formulation" at kz = +-k
// for a coupled entry.
Result<ElementJet> element_jet(const basis::CylindricalMode& destination, const basis::SphericalMode& source,
                               Complex k, const std::array<double, 3>& d, double period, bool helicity);

// The ufunc element on the common axis: the mode checks (cylindrical first),
// then "finite nonzero wavenumber and period required"; |area| is the period.
Result<Complex> checked_element(const basis::CylindricalMode& cylindrical, const basis::SphericalMode& spherical,
                                Complex k, double area, bool helicity);

struct PeriodicToCw {
  numerics::ComplexMatrix values;
  PeriodicToCwRecord record;
};

// The basis checks (destination, then source), "period must be positive and
// finite", then the media (nonzero; equal in the parity basis).
Status check(const PeriodicToCwRecord& r);
Result<PeriodicToCw> matrix(basis::CylindricalBasis destination, basis::SphericalBasis source,
                            const basis::Wavenumbers& ks, double period, bool helicity);

// "expansion tangents must be finite and match inputs", then "axial and
// period tangents must be finite and match inputs".
Result<numerics::ComplexMatrix> pushforward(const PeriodicToCwRecord& r,
                                            std::span<const basis::Position> destination_tangent,
                                            std::span<const basis::Position> source_tangent,
                                            const basis::Wavenumbers& ks_tangent, std::span<const double> kz_tangent,
                                            double period_tangent);

struct PeriodicToCwGradient {
  numerics::Buffer<basis::Position> destination;
  numerics::Buffer<basis::Position> source;
  basis::Wavenumbers ks{};
  numerics::Buffer<double> kz;  // one per destination mode
  double period = 0.0;
};

// "invalid periodic conversion cotangent".
Result<PeriodicToCwGradient> pullback(const PeriodicToCwRecord& r, const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::sw::periodic_to_cw

// The expansion payload with the period and the helicity flag after it.
template <>
struct nuvrel::saved::Codec<nuvrel::sw::periodic_to_cw::PeriodicToCwRecord> {
  // (16 + 21a + 24b) + (16 + 17c + 24d) + 41, or "invalid native derivative state".
  static Result<std::uint64_t> size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                    std::uint64_t source_modes, std::uint64_t source_positions);
  static Result<numerics::Buffer<std::uint8_t>> save(const sw::periodic_to_cw::PeriodicToCwRecord& r);
  static Result<sw::periodic_to_cw::PeriodicToCwRecord> restore(std::span<const std::uint8_t> bytes);
};
