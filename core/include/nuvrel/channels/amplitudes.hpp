// Plane-wave amplitudes of periodic arrays: one wave mode of an array and one
// plane-wave channel. c0 is the coefficient of the mode in the regular
// expansion of the channel's plane wave about the mode's position; c1 the
// amplitude of the channel's plane wave in the field the whole array
// radiates when every lattice site carries the mode as an outgoing wave with
// the channel's Bloch phase, referred to the origin.
//
// Sphere arrays: a 2D lattice in the xy plane with unit cell area A.
// Cylinder arrays: axes along z on a 1D lattice along x with period P.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::channels {

// Whether r is not the root with Im >= 0 (Re >= 0 on the real axis).
inline bool below_upper(Complex r) { return r.im < 0.0 || (r.im == 0.0 && r.re < 0.0); }
inline Complex upper_root(Complex r) { return below_upper(r) ? -r : r; }
// The normal component of a channel of a medium of wavenumber k.
inline Complex normal_root(Complex w, Complex k) { return numerics::negates_to_normal_root(w, k) ? -w : w; }

// Pieces of the amplitudes shared with their derivatives: i^l or (-i)^l
// exactly; the mode factor sqrt((2l + 1) pi / (l (l + 1)) (l - m)! / (l + m)!);
// whether a cylindrical mode's kz matches a real channel kz (2^-48 relative);
// the larger of two numbers, ignoring a NaN one.
Complex i_power(std::uint32_t l, bool negative);
double mode_norm(std::int32_t l, std::int32_t m);
bool kz_matches(double mode_kz, double kz);
double nan_max(double a, double b);

// kx, ky (real), kz (signed by the direction), k, kz' (upper root), sin
// theta, cos theta, e^(i phi), area.
struct SphereChannel {
  Complex kx, ky, kz, k, kz_up, sin_theta, cos_theta, phase, area;
};

// kx, ky (signed by the direction), kz, krho, ky' (upper root), period.
// `opposite`: krho (on the side of k) is minus the principal sqrt(kx^2 +
// ky^2) from which the plane wave's polarization vector takes its azimuth,
// as in every medium of Re k < 0, a lossless one as its limit; M = curl(z psi) / krho is then minus the
// plane wave's -i phi_hat, and both amplitudes change sign.
struct CylinderChannel {
  Complex kx, ky, kz, krho, ky_up, period;
  bool opposite = false;
};

// "plane-wave channel is at a diffraction threshold" where k^2 - kx^2 - ky^2
// has the root 0.
Result<SphereChannel> sphere_channel(Complex k, double kx, double ky, bool downward, double area);

std::pair<Complex, Complex> sphere_amplitudes(const SphereChannel& channel, const basis::SphericalMode& mode,
                                              std::uint8_t pol, const basis::Position& position, bool helicity);
std::pair<Complex, Complex> cylinder_amplitudes(const CylinderChannel& channel, const basis::CylindricalMode& mode,
                                                std::uint8_t pol, const basis::Position& position);

// c1 of a spherical mode at the origin in the channel of the wave (kx, ky, kz)
// (kz complex; its upper root is the channel's kz').
Result<Complex> sw_periodic_to_pw(const basis::SphericalMode& mode, const std::array<Complex, 3>& wave,
                                  std::uint8_t pol, double area, bool helicity);

// c1 of a cylindrical mode at the origin in the channel of the wave.
Result<Complex> periodic_to_pw(const basis::CylindricalMode& mode, const std::array<Complex, 3>& wave,
                               std::uint8_t pol, double period);

}  // namespace nuvrel::channels
