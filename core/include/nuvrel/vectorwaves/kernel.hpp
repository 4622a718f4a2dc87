// Vector spherical harmonics X, Y, Z and the vector waves M, N and
// A = (N + (2 pol - 1) M)/sqrt(2): spherical (components r, theta, phi),
// cylindrical (rho, phi, z) and plane (x, y, z), singular (on h_l^(1) and
// H_m^(1)) or regular (on j_l and J_m). One element kernel serves the values,
// the forward derivative (one direction) and the reverse derivative (one
// partial per continuous argument); the arrays (arrays.hpp) evaluate it over
// flat broadcast inputs (each of length 1 or n).
//
// Harmonics are orthonormal with the Condon-Shortley phase: Y_lm =
// N_lm P_l^m(cos theta) exp(i m phi); X_lm = (0, -pi, -i tau) with
// pi = m Y / sin(theta) / sqrt(l(l+1)) and tau = dY/dtheta / sqrt(l(l+1));
// Y_lm = r_hat x X_lm; Z_lm = i Y_lm r_hat. M_lm = z_l(x) X_lm and
// N_lm = curl M_lm (with respect to x = k r). The cylindrical M wave is
// built on Z_m(xrho) exp(i (kz z + m phi)), N = curl M / k; the plane waves
// are M = -i phi_hat(k) exp(i k.r) and N = -theta_hat(k) exp(i k.r).
//
// Derivatives are complex-linear: the pushforward applies the Jacobian J to
// tangents of the complex arguments, the pullback applies J^H to a cotangent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::vectorwaves {

// Argument slots per family:
//   0 X, 1 Y, 2 Z:   theta, phi
//   3 spherical:     x = k r, theta, phi
//   4 cylindrical:   kz, xrho = k_rho rho, phi, z, k
//   5 plane:         kx, ky, kz, x, y, z
enum WaveFamily : std::uint8_t { kX = 0, kY = 1, kZ = 2, kSpherical = 3, kCylindrical = 4, kPlane = 5 };

// pol selects M (0) or N (1), or the helicity (1 positive, 0 negative) of an
// A wave. Cylindrical and plane waves do not read l, but it must be in range.
struct WaveLabel {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
};

using Vec3 = std::array<Complex, 3>;
using Arguments = std::array<Complex, 6>;

inline constexpr std::uint32_t kMaxDegree = 128;
inline constexpr const char* kArgumentsMessage =
    "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";
inline constexpr std::uint64_t kSerialBelow = 1024;

// Y_lm, pi and tau (the last two divided by sqrt(l(l+1)), zero unless asked
// for and l >= 1); none when l < |m|.
struct Angular {
  Complex y, pi, tau;
};
std::optional<Angular> angular_functions(std::uint32_t l, std::int32_t m, Complex theta, Complex phi, bool parts);

// One wave or harmonic at one point.
Result<Vec3> vector_wave(WaveFamily family, bool outgoing, WaveLabel label, const Arguments& arguments,
                         bool helicity);

// polarization exp(i k.r).
Result<Vec3> plane_wave_field(const Vec3& polarization, const Vec3& k, const Vec3& r);

// The directional derivative of one element along six argument tangents.
Result<Vec3> vector_wave_tangent(WaveFamily family, bool outgoing, WaveLabel label, const Arguments& arguments,
                                 bool helicity, const Arguments& tangents);

// g_j = sum_c conj(df_c / da_j) t_c for the six slots (spare slots 0).
Result<Arguments> vector_wave_cotangent(WaveFamily family, bool outgoing, WaveLabel label,
                                        const Arguments& arguments, bool helicity, const Vec3& cotangent);

}  // namespace nuvrel::vectorwaves
