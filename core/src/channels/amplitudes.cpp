/*
 * Computes the pair of coefficients that couples one plane-wave channel to one spherical or
 * cylindrical mode at a given position. A channel object holds the wave's geometry and is built
 * first. The amplitude functions then combine it with the mode's order, degree and polarization,
 * the first coefficient carrying exp(i k.r) and the second its reciprocal. sw_periodic_to_pw and
 * periodic_to_pw check their own input, build a channel from a full wavevector and return just the
 * second coefficient, taken at the origin. The amplitude functions check neither mode nor channel,
 * so that has to happen before them.
 */
#include "nuvrel/channels/amplitudes.hpp"

#include <cmath>
#include <utility>

#include "azimuth.hpp"
#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/exact.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::channels {

namespace {

using numerics::kPi;

using detail::powi;

// kz may be complex: with kz = i q the factor is exp(-q z) in size, so it decays or grows along z
// instead of oscillating.
Complex phase_at(Complex kx, Complex ky, Complex kz, const basis::Position& r) {
  return numerics::cexp(mul_i(kx * r[0] + ky * r[1] + kz * r[2]));
}


// The area and the period are divisors, so zero is refused along with infinities and NaN. A
// negative value passes, and both callers then use its absolute value.
bool finite_nonzero(double x) { return std::isfinite(x) && x != 0.0; }

Error non_finite_coefficient() { return Error::non_finite("non-finite plane radiation coefficient"); }

}  // namespace

// i^l, or (-i)^l when negative, read from a table so no rounding enters. The outer % 4 folds back
// the 4 that a negative power with l % 4 = 0 produces. For l = 5 and negative the index is 4 - 1 =
// 3, which is -i.
Complex i_power(std::uint32_t l, bool negative) {
  static constexpr Complex kCycle[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
  return kCycle[(negative ? 4 - l % 4 : l % 4) % 4];
}

// Needs l >= 1, since l = 0 would divide by zero. For l = 1 the first root is sqrt(3 pi / 2).
double mode_norm(std::int32_t l, std::int32_t m) {
  return std::sqrt(static_cast<double>(2 * l + 1) * kPi / static_cast<double>(l * (l + 1))) *
         sf::factorial_ratio_sqrt(l, m);
}

// The tolerance is relative to the larger of the two, about 7e-15 for a kz near 2. The negated
// comparison makes 0 match 0, where a strict less-than would fail.
bool kz_matches(double mode_kz, double kz) {
  return !(std::abs(mode_kz - kz) > 3.552713678800501e-15 * nan_max(std::abs(mode_kz), std::abs(kz)));
}

// std::max alone would return a NaN first argument but drop a NaN second one. The tests make the
// result independent of the order, and it is NaN only when both are.
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// The channel with the normal root w given. The angles are those of the
// direction v / s, s the root of k^2 on the side of k: where Re k < 0 the
// waves of the medium are those of -sqrt(k^2) (the helicity-p plane wave the
// curl eigenvector of eigenvalue (2p - 1) k, the outgoing waves h_l(k r)), so
// cos theta, sin theta and s all change sign.
static Result<SphereChannel> channel_with_root(Complex k, Complex w, double kx, double ky, bool downward, double area) {
  const Complex s = numerics::csqrt(k * k);
  // The second coefficient divides by kz_up, so a zero normal component has no finite value.
  if (w.re == 0.0 && w.im == 0.0) return Error::invalid("plane-wave channel is at a diffraction threshold");
  SphereChannel c;
  c.kx = kx;
  c.ky = ky;
  // kz_up is the same for both directions and is what the second coefficient divides by. Only kz
  // carries the direction.
  c.kz_up = normal_root(w, k);
  c.kz = downward ? -c.kz_up : c.kz_up;
  c.k = s;
  // Dividing by the larger component keeps the squares within the double range. For kx = 3, ky =
  // 4: t = 4, the root is sqrt(0.5625 + 1) = 1.25, kpar = 5 and the phase is 0.6 + 0.8i.
  const double t = nan_max(std::abs(kx), std::abs(ky));
  if (t == 0.0) {
    // At normal incidence the azimuth is undefined and kpar would be a zero divisor, so the phase
    // is set to 1, whose powers are all 1.
    c.sin_theta = 0.0;
    c.phase = 1.0;
  } else {
    const Complex kpar = t * numerics::csqrt(Complex((kx / t) * (kx / t)) + Complex((ky / t) * (ky / t)));
    c.sin_theta = kpar / s;
    if (c.sin_theta.re < 0.0) c.sin_theta = -c.sin_theta;
    c.phase = Complex{kx, ky} / kpar;
  }
  c.cos_theta = c.kz / s;
  // This comes after the sign choice for sin theta above, which would otherwise undo the change.
  // With k = -2 and s = 2, the channel ends with k = -2.
  if (numerics::opposite(s, k)) {
    c.k = -s;
    c.sin_theta = -c.sin_theta;
    c.cos_theta = -c.cos_theta;
  }
  c.area = area;
  return c;
}

// The plain difference loses digits near a threshold, so normal_radicand also gets the size of its
// terms. sphere_channel_jet makes the same call, which keeps values and derivatives on the same
// root.
Result<SphereChannel> sphere_channel(Complex k, double kx, double ky, bool downward, double area) {
  const Complex plain = k * k - Complex(kx * kx) - Complex(ky * ky);
  const Complex w = numerics::normal_radicand(plain, detail::sphere_terms(k, kx, ky), k, kx, ky);
  return channel_with_root(k, numerics::csqrt(w), kx, ky, downward, area);
}

std::pair<Complex, Complex> sphere_amplitudes(const SphereChannel& c, const basis::SphericalMode& mode,
                                              std::uint8_t pol, const basis::Position& r, bool helicity) {
  // In the helicity basis a wave couples only to modes of its own polarization.
  if (helicity && pol != mode.pol) return {Complex{}, Complex{}};
  const auto l = static_cast<std::int32_t>(mode.l);
  const Complex pi = sf::legendre::pi_tau(l, mode.m, c.cos_theta, c.sin_theta, pol, mode.pol, helicity);
  const double n = mode_norm(l, mode.m);
  const Complex e = phase_at(c.kx, c.ky, c.kz, r);
  // The azimuth enters as phase^-m here and phase^m in c1, and e multiplies here but divides
  // there, so moving the mode shifts the two by opposite phases.
  const Complex c0 = 2.0 * n * i_power(mode.l, false) * powi(c.phase, -mode.m) * pi * e;
  const Complex c1 = n * i_power(mode.l, true) * powi(c.phase, mode.m) * pi / (c.k * c.area * c.kz_up * e);
  return {c0, c1};
}

std::pair<Complex, Complex> cylinder_amplitudes(const CylinderChannel& c, const basis::CylindricalMode& mode,
                                                std::uint8_t pol, const basis::Position& r) {
  // The wave couples only to modes of its own polarization and axial wavenumber. Others get exact
  // zeros, which is not an error.
  if (pol != mode.pol || c.kz.im != 0.0 || !kz_matches(mode.kz, c.kz.re)) return {Complex{}, Complex{}};
  const Complex e = phase_at(c.kx, c.ky, c.kz, r);
  // With krho = 0 the azimuth ratios would be 0 / 0. The values i and -i are those of a wave with
  // ky = 0 and kx = krho, where (ky + i kx) / krho = i.
  const auto [a, b] = is_zero(c.krho) ? std::pair{powi(Complex{0.0, 1.0}, mode.m), powi(Complex{0.0, -1.0}, mode.m)}
                                       : detail::azimuth_powers(c.kx, c.ky, c.krho, mode.m);
  const Complex c0 = a * e;
  const Complex c1 = 2.0 * b / (c.period * c.ky_up * e);
  if (c.opposite) return {-c0, -c1};
  return {c0, c1};
}

Result<Complex> sw_periodic_to_pw(const basis::SphericalMode& mode, const std::array<Complex, 3>& wave,
                                  std::uint8_t pol, double area, bool helicity) {
  if (!basis::valid_mode(mode)) return Error::invalid("invalid spherical mode");
  const auto& [kx, ky, kz] = wave;
  if (pol > 1 || !std::isfinite(kx.re) || kx.im != 0.0 || !std::isfinite(ky.re) || ky.im != 0.0 || !isfinite(kz) ||
      !finite_nonzero(area))
    return Error::invalid("real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required");
  // The direction follows from the sign of Im kz, or of Re kz when kz is real.
  const bool downward = kz.im < 0.0 || (kz.im == 0.0 && kz.re < 0.0);
  // k is derived from the three components, so the wave satisfies the dispersion relation by
  // construction.
  const Complex k = numerics::csqrt(kx * kx + ky * ky + kz * kz);
  // The given kz, not k^2 - kx^2 - ky^2 again: that cancels near a threshold.
  NUVREL_ASSIGN(const SphereChannel c, channel_with_root(k, kz, kx.re, ky.re, downward, std::abs(area)));
  const Complex c1 = sphere_amplitudes(c, mode, pol, {0.0, 0.0, 0.0}, helicity).second;
  if (!isfinite(c1)) return non_finite_coefficient();
  return c1;
}

Result<Complex> periodic_to_pw(const basis::CylindricalMode& mode, const std::array<Complex, 3>& wave,
                               std::uint8_t pol, double period) {
  if (!basis::valid_mode(mode)) return Error::invalid("require finite kz, |m| <= 128 and polarization 0 or 1");
  const auto& [kx, ky, kz] = wave;
  if (pol > 1 || !isfinite(kx) || !isfinite(ky) || !isfinite(kz) || kx.im != 0.0 || kz.im != 0.0 ||
      !finite_nonzero(period))
    return Error::invalid("finite vector with real kx/kz, polarization 0/1 and nonzero period required");
  // The axial wavenumbers are compared exactly here, ahead of the tolerance in kz_matches. The
  // test precedes the threshold check, so a mismatched mode gives zero even where ky = 0.
  if (mode.kz != kz.re || pol != mode.pol) return Complex{0.0, 0.0};
  if (ky.re == 0.0 && ky.im == 0.0) return Error::invalid("plane channel is at a diffraction threshold");
  // The channel's krho, +i sqrt(kz^2 - k^2) beyond the cutoff whatever signs of zero kx and ky carry;
  // kx^2 - (Im ky)^2 as a product: next to the cutoff an evanescent ky nears +-i kx.
  const Complex sum = kx * kx + ky * ky;
  const Complex krho2{ky.re * ky.re + (kx.re - ky.im) * (kx.re + ky.im), sum.im};
  const Complex krho = numerics::csqrt(numerics::on_side_of(krho2, Complex{1.0, 0.0}));
  // ky keeps the wave's direction, while upper_root(ky) supplies the ky_up that the coefficient
  // divides by.
  const CylinderChannel c{kx, ky, kz, krho, upper_root(ky), Complex(std::abs(period))};
  const Complex c1 = cylinder_amplitudes(c, mode, pol, {0.0, 0.0, 0.0}).second;
  if (!isfinite(c1)) return non_finite_coefficient();
  return c1;
}

}  // namespace nuvrel::channels
