/*
 * Gives the amplitude of a single plane wave in a single spherical or cylindrical mode, without
 * the phase of a displaced origin. The checked functions validate the mode and the wave, derive
 * the wave's direction and hand both to the amplitude functions, which do not validate them again.
 * The spherical amplitude takes its prefactor as an argument, so a caller with many waves can
 * compute it once per mode. No state is shared between calls.
 */
#include "nuvrel/pw/expand.hpp"

#include <cmath>

#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::pw::expand {

namespace {
}  // namespace

Complex spherical_prefactor(std::uint32_t l, std::int32_t m) {
  double t = static_cast<double>(2 * static_cast<std::int64_t>(l) + 1) * 3.141592653589793;
  // Requires l >= 1, since l (l + 1) is the divisor. The product is formed in 64 bits because it
  // leaves 32 bits from l = 65536 on.
  t = t / static_cast<double>(static_cast<std::int64_t>(l) * (l + 1));
  const double s = 2.0 * std::sqrt(t) * sf::factorial_ratio_sqrt(static_cast<std::int32_t>(l), m);
  Complex il{1.0, 0.0};
  // i^l by exact quarter turns: l = 6 leaves two of them and gives -1.
  for (std::uint32_t i = 0; i < l % 4; ++i) il = Complex{-il.im, il.re};
  return il * s;
}

Complex spherical_amplitude(const basis::SphericalMode& mode, Complex prefactor, Complex kz,
                            const polarization::WaveDirection& d, std::uint8_t p, bool helicity) {
  if (helicity && mode.pol != p) return Complex{0.0, 0.0};
  const std::int32_t l = static_cast<std::int32_t>(mode.l), m = mode.m;
  Complex cos_t, sin_t, az{1.0, 0.0};
  // On the axis phi has no meaning, so az stays 1 and cos theta is exactly 1 or -1.
  if (is_zero(d.krho)) {
    sin_t = Complex{0.0, 0.0};
    cos_t = Complex{(kz * conj(d.k)).re >= 0.0 ? 1.0 : -1.0, 0.0};
  } else {
    // Dividing by the larger component of k first keeps the complex quotients from overflowing or
    // underflowing inside; h cancels.
    const double h = std::fmax(std::fabs(d.k.re), std::fabs(d.k.im));
    const Complex kh = d.k / h;
    cos_t = (kz / h) / kh;
    sin_t = (d.krho / h) / kh;
    // e^(-i m phi) = (cos phi - i sin phi)^m.
    const Complex e{d.cos_phi.re + d.sin_phi.im, d.cos_phi.im - d.sin_phi.re};
    az = numerics::cpowi(e, m);
  }
  Complex pi, tau;
  if (m != 0) {
    const sf::legendre::TwoTop<Complex> q = sf::legendre::lpmv_top(l, m, cos_t);
    // One power of sin theta fewer than |m|: the division by sin theta in pi and tau is done in
    // the exponent, so nothing divides by zero at the poles.
    const Complex w = numerics::cpowi(sin_t, std::abs(m) - 1);
    pi = w * q.top * static_cast<double>(m);
    tau = w * (static_cast<double>(l) * cos_t * q.top - static_cast<double>(l + m) * q.below);
  } else {
    const sf::legendre::TwoTop<Complex> q = sf::legendre::lpmv_top(l, 1, cos_t);
    pi = Complex{0.0, 0.0};
    tau = sin_t * q.top;
  }
  Complex f;
  // The sign is -1 for p = 0 and +1 for p = 1.
  if (helicity) f = tau + (2.0 * p - 1.0) * pi;
  else f = mode.pol == p ? tau : pi;
  return (prefactor * az) * f;
}

Result<Complex> checked_to_sw(const basis::SphericalMode& mode, const Vec3& k, std::uint8_t p, bool helicity) {
  if (!basis::valid_mode(mode)) return Error::invalid("invalid spherical mode");
  if (p > 1) return Error::invalid("polarization must be 0 or 1");
  NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
  return spherical_amplitude(mode, spherical_prefactor(mode.l, mode.m), k[2], d, p, helicity);
}

Complex cylindrical_amplitude(std::int32_t m, const polarization::WaveDirection& d) {
  if (is_zero(d.krho)) return numerics::cpowi(Complex{0.0, 1.0}, m);
  const Complex u{d.sin_phi.re - d.cos_phi.im, d.sin_phi.im + d.cos_phi.re};  // i cos phi + sin phi
  return numerics::cpowi(u, m);
}

Result<Complex> checked_to_cw(const basis::CylindricalMode& mode, const Vec3& k, std::uint8_t p) {
  if (!std::isfinite(mode.kz) || mode.m < -128 || mode.m > 128 || mode.pol > 1)
    return Error::invalid("require finite kz, |m| <= 128 and polarization 0 or 1");
  bool finite = p <= 1 && std::isfinite(k[2].re) && std::isfinite(k[2].im) && k[2].im == 0.0;
  for (int c = 0; c < 2; ++c) finite = finite && std::isfinite(k[c].re) && std::isfinite(k[c].im);
  if (!finite) return Error::invalid("finite wavevector, real axial component and polarization 0/1 required");
  // Exact match: a single wave has no tolerance to offer.
  if (mode.pol != p || mode.kz != k[2].re) return Complex{0.0, 0.0};
  NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
  return cylindrical_amplitude(mode.m, d);
}

}  // namespace nuvrel::pw::expand
