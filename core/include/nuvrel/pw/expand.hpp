// Amplitudes of regular spherical waves in plane waves: the coefficient A of
// mode (l, m, s) in the plane wave (k, p), so that a plane wave about the
// origin is sum_lms A_lms W_lms with W the regular wave of the field records
// (c_lm M, c_lm N or c_lm (N +- M)/sqrt(2)).
//
// A = C_lm e^(-i m phi) F with C_lm = 2 i^l sqrt(pi (2l+1)/(l(l+1)))
// sqrt((l-m)!/(l+m)!), F = tau + (2p - 1) pi (helicity, 0 unless s = p) or
// tau (s = p) and pi (s != p) in the parity basis; pi = m P_l^m / sin(theta),
// tau = dP_l^m / dtheta at the algebraic direction of k, written without
// dividing by sin(theta). On the z axis (kx = ky = 0) the azimuth is 0 and
// cos(theta) = +1 when Re(kz conj(k)) >= 0, else -1.
#pragma once

#include <cstdint>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/pw/polarization.hpp"

namespace nuvrel::pw::expand {

// C_lm.
Complex spherical_prefactor(std::uint32_t l, std::int32_t m);

// The amplitude for a checked mode and the direction data of k.
Complex spherical_amplitude(const basis::SphericalMode& mode, Complex prefactor, Complex kz,
                            const polarization::WaveDirection& d, std::uint8_t p, bool helicity);

// Checks the mode ("invalid spherical mode"), the polarization and k (the
// direction's errors), then the amplitude.
Result<Complex> checked_to_sw(const basis::SphericalMode& mode, const Vec3& k, std::uint8_t p, bool helicity);

}  // namespace nuvrel::pw::expand
