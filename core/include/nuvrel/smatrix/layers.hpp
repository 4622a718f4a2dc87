// Derivatives and saved state of recorded layer stacks. Neither derivative
// recomputes the stack: both walk the per-channel records of the forward
// pass (axial wavenumbers, phases, the blocks below each layer and the
// interface and star-product contexts).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/light_line.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix::layers {

inline constexpr const char* kTangentsMessage = "invalid layer-stack tangents";
inline constexpr const char* kCotangentMessage = "invalid compact layer-stack cotangent";

// Cotangents of (ks, zs, q, thickness), in the forward argument order.
struct LayerStackGradient {
  std::vector<std::array<Complex, 2>> ks;
  std::vector<Complex> zs;
  std::vector<std::array<double, 2>> q;
  std::vector<double> thickness;
};

// The tangents of every channel's S-matrix, in channel order.
Result<std::vector<SMatrix>> stack_pushforward(const LayerStackContext& c, std::span<const std::array<Complex, 2>> dks,
                                               std::span<const Complex> dzs,
                                               std::span<const std::array<double, 2>> dq,
                                               std::span<const double> dthickness);

// One cotangent S-matrix per channel (2 x 2 blocks). Channels are summed in
// fixed chunks of ceil(C / 64), chunk sums in chunk order, so the result has
// the same bits for every thread count.
Result<LayerStackGradient> stack_pullback(const LayerStackContext& c, std::vector<SMatrix> cotangent);

// Whether an interior layer is crossed: near its light line (some |kz_p| <=
// |k_p| / 16, each |Im kz_p| d <= 2) it is not given amplitudes of its own,
// and a run of such layers enters the stack through the transfer of the
// tangential fields across it, between the media below and above the run
// (interface_across). Decided from k and the kz the records hold, so that a
// restored context decides alike.
inline bool crossed(const std::array<Complex, 2>& k, const std::array<Complex, 2>& kz, double d) {
  // The transfer grows as exp(|Im kz| d); beyond e^2 the amplitudes serve better.
  for (int p = 0; p < 2; ++p)
    if (!(std::fabs(kz[p].im) * d <= 2.0)) return false;
  return numerics::near_light_line(kz[0], k[0]) || numerics::near_light_line(kz[1], k[1]);
}
// Whether medium b complements medium a in one polarization: k_b near -k_a
// and z_b near z_a, within 1/64 of each. At evanescent q the up-going mode
// of b then nearly matches the down-going one of a, and so an interface
// between them with the usual columns is nearly singular (exactly for
// eps, mu, kappa -> -eps, -mu, -kappa): a layer there takes its up- and
// down-going modes in each other's columns (interface_ops::Reversed) and
// holds kz negated in its record, Im kz < 0, which no other layer has.
inline constexpr double kComplementTolerance = 1.0 / 64.0;
// Whether k_b and z_b lie within 1/64 of k_a and z_a (identical media, or
// with -k_b for k_b complementary ones).
inline bool matching_media(Complex ka, Complex za, Complex kb, Complex zb) {
  return abs(kb - ka) <= kComplementTolerance * abs(ka) && abs(zb - za) <= kComplementTolerance * abs(za);
}
inline bool complementary(Complex ka, Complex za, Complex kb, Complex zb) {
  // k_b on the other side of k_a first: media of one sign of Re k pay no hypot.
  return numerics::opposite(kb, ka) && matching_media(ka, za, -kb, zb);
}

// The transfer across one layer of thickness d, (E_t1, E_t2, H_t1, H_t2) at
// its bottom to those at its top, and its partials by (k_0, k_1, z, q_0,
// q_1, d), all formed from cos(kz d) and sin(kz d) / kz.
struct LayerTransfer {
  Mat4 value;
  std::array<Mat4, 6> partials;
};
LayerTransfer layer_transfer(const std::array<Complex, 2>& k, Complex z, const std::array<double, 2>& q, double d);

// Tangents of P X, P X P and X P (P = diag(phase)) for 2 x 2 matrices.
ComplexMatrix left_phase_tangent(const std::array<Complex, 2>& dphase, const Block2& b,
                                 const std::array<Complex, 2>& phase, const ComplexMatrix& dx);
ComplexMatrix two_sided_phase_tangent(const std::array<Complex, 2>& dphase, const Block2& b,
                                      const std::array<Complex, 2>& phase, const ComplexMatrix& dx);
ComplexMatrix right_phase_tangent(const ComplexMatrix& dx, const std::array<Complex, 2>& phase, const Block2& b,
                                  const std::array<Complex, 2>& dphase);

}  // namespace nuvrel::smatrix::layers
