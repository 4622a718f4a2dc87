// Plane-wave direction data and polarization vectors of a complex wave
// vector, with their derivatives by the wave vector, and the vector plane
// wave and translation phase built on them. Norms are algebraic (k.k without
// conjugation) and roots principal, so everything is holomorphic in k.
//
// Parity basis: pol 0 is M = -i phi_hat(k), pol 1 is N = -theta_hat(k), the
// azimuth taken as 0 on the z axis. Helicity basis: (N + (2 pol - 1) M)/sqrt(2).
//
// The function named elsewhere "pw::polarization" is pw::polarization::vector.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::pw {

using Vec3 = std::array<Complex, 3>;

namespace polarization {

struct Transverse {
  Complex krho, cos_phi, sin_phi;
};

// k, the transverse norm k_rho and the azimuth; on the z axis k_rho, cos phi
// and sin phi are all zero.
struct WaveDirection {
  Complex k, krho, cos_phi, sin_phi;
};

using Jet3 = numerics::Jet<3>;  // value, then d/dkx, d/dky, d/dkz

Result<Transverse> transverse_part(Complex kx, Complex ky);
Result<WaveDirection> wave_direction(const Vec3& k);
// The same with transverse_part(k[0], k[1]) known (null: found here).
Result<WaveDirection> wave_direction(const Vec3& k, const Transverse* known);
// (cos phi, sin phi, k, k_rho).
Result<std::array<Complex, 4>> azimuthal_direction(const Vec3& k);
// Jets of (cos phi, sin phi, k, k_rho); refused on the z axis.
Result<std::array<Jet3, 4>> direction_derivative(const Vec3& k, const WaveDirection& d);

Result<Vec3> vector(const Vec3& k, std::uint8_t pol, bool helicity);
// The same from k's direction (wave_direction(k)), for several vectors along one k.
Result<Vec3> vector_along(const Vec3& k, const WaveDirection& d, std::uint8_t pol, bool helicity);
// The polarization vector with its Jacobian, one jet per Cartesian component.
Result<std::array<Jet3, 3>> vector_derivative(const Vec3& k, std::uint8_t pol, bool helicity);
// The same along a known direction (wave_direction(k), or along_wavenumber of it).
Result<std::array<Jet3, 3>> vector_derivative(const Vec3& k, const WaveDirection& d, std::uint8_t pol,
                                              bool helicity);

// d with its norm on the side of the medium's wavenumber k: -sqrt(k.k) where
// Re(k conj sqrt(k.k)) < 0. The principal root is the medium's k only where
// Re k > 0; a wave of a medium with Re k < 0 (double-negative, or chiral
// with kappa > Re n) must be the curl eigenvector of its signed k, which
// along -sqrt(k.k) is what vector_along gives for the helicity asked
// (cos theta and sin theta change sign, so N does and M does not).
WaveDirection along_wavenumber(WaveDirection d, Complex k) noexcept;

}  // namespace polarization

// e exp(i k.r) at a point r, the phase summed x, then y, then z.
Result<Vec3> vector_plane_wave(const Vec3& e, const Vec3& k, const Vec3& r);

// exp(i k.r) = e^(-Im k.r) (cos Re k.r, sin Re k.r), each dot product summed
// x, then y, then z; where Re k.r leaves the double range, the phase of the
// exact Re k.r. No test of the result.
Complex phase(const Vec3& k, const std::array<double, 3>& r) noexcept;

// exp(i k.r) at a complex point: the complex exponential of i k.r, the
// products summed x, then y, then z; at a real point whose k.r leaves the
// double range, phase(k, r). No test of the result.
Complex point_phase(const Vec3& k, const Vec3& r) noexcept;

// exp(i k.r) for a real displacement r.
Result<Complex> translation_phase(const Vec3& k, const std::array<double, 3>& r);

}  // namespace nuvrel::pw
