// Regular vector cylindrical waves expanded in regular vector spherical
// waves: the amplitude of the spherical wave (l, m, p) in the cylindrical wave
// (kz, m, q) of wavenumber k about one origin,
//   i^(l - m) N_lm F(cos theta = kz / k),
// N_lm = sqrt(4 pi (2l + 1) / (l (l + 1)) (l - m)! / (l + m)!), and F the
// angular factor: tau + (2q - 1) pi (helicity), tau for p = q and pi
// otherwise (parity).
#pragma once

#include <cstdint>
#include <span>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/expansion/expansion.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::cw::to_sw {

// cos theta = kz / k, scaled by the larger part of k; sin theta the
// principal root of 1 - cos^2, at a real k the one from k's side.
struct AxialAngle {
  Complex cos, sin;
};
AxialAngle axial_angle(double kz, Complex k);

// The amplitude for the spherical mode's own order; labels unchecked.
Complex coefficient(const basis::SphericalMode& mode, double kz, Complex k, std::uint8_t polcw, bool helicity);

// The amplitude with its derivative by cos theta (kz / k), both through the
// Legendre functions of the mode's order; "cylindrical conversion cutoff
// requires a limiting formulation" where sin theta = 0.
struct CoefficientSlope {
  Complex value, dcos;
};
Result<CoefficientSlope> coefficient_slope(const basis::SphericalMode& mode, double kz, Complex k, std::uint8_t polcw,
                                           bool helicity);

// "cylindrical-to-spherical amplitude overflow" for an amplitude beyond the
// double range (|kz / k| far above 1).
Error amplitude_overflow();

// "invalid spherical mode", "require finite kz, |m| <= 128 and polarization 0
// or 1", "finite nonzero wavenumber required", then the overflow above; 0
// for m != mu and, in the helicity basis, for p != q.
Result<Complex> checked_coefficient(const basis::SphericalMode& spherical, const basis::CylindricalMode& cylindrical,
                                    Complex k, bool helicity);


// A cylindrical basis expanded in a spherical one: entry (i, j) translates
// the regular cylindrical wave j to the position of spherical mode i and
// takes the amplitude there. The wavenumber of a column is ks[its pol].
struct CylindricalToSphericalRecord {
  basis::SphericalBasis destination;
  basis::CylindricalBasis source;
  basis::Wavenumbers ks{};
  bool helicity = false;
};

// The basis checks (destination, then source), then the media check with
// zero wavenumbers refused.
Result<CylindricalToSphericalRecord> prepare(basis::SphericalBasis destination, basis::CylindricalBasis source,
                                             const basis::Wavenumbers& ks, bool helicity);

Result<numerics::ComplexMatrix> matrix(const CylindricalToSphericalRecord& r);

// The derivatives fail at the cutoff with "cylindrical conversion cutoff
// requires a limiting formulation" (sin theta = 0 for a coupled entry), and
// with the overflow above where they leave the double range.
Result<numerics::ComplexMatrix> pushforward(const CylindricalToSphericalRecord& r,
                                            const nuvrel::expansion::Tangents& t);
// "invalid conversion cotangent".
Result<basis::ExpansionGradient> pullback(const CylindricalToSphericalRecord& r,
                                          const numerics::ComplexMatrix& cotangent);

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
Result<numerics::Buffer<std::uint8_t>> write_context_state(const CylindricalToSphericalRecord& r);
Result<CylindricalToSphericalRecord> read_context_state(std::span<const std::uint8_t> payload);

}  // namespace nuvrel::cw::to_sw
