#include "nuvrel/cw/to_sw.hpp"

#include <cmath>

#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::cw::to_sw {

namespace {

}  // namespace

// |kz / k| so large that cos theta^l, or cos theta^2 on the way to sin
// theta, leaves the double range.
Error amplitude_overflow() { return Error::non_finite("cylindrical-to-spherical amplitude overflow"); }

namespace {

// i^e by repeated squaring of i (or of -i for e < 0).
Complex i_power(std::int64_t e) { return numerics::cpowi(Complex{0.0, e < 0 ? -1.0 : 1.0}, e < 0 ? -e : e); }

}  // namespace

AxialAngle axial_angle(double kz, Complex k) {
  const double s = std::isnan(k.re) ? std::fabs(k.im) : std::fmax(std::fabs(k.re), std::fabs(k.im));
  const Complex ks{k.re / s, k.im / s};
  const Complex c = Complex{kz / s, 0.0} * conj(ks) / norm(ks);
  // Im(1 - c^2) = kz^2 Im k^2 / |k|^4: at a real k, 1 - c c has lost that sign.
  const Complex w = 1.0 - c * c;
  if (isfinite(w) || !isfinite(c)) return {c, numerics::csqrt(numerics::on_side_of(w, k))};
  // c c beyond the double range (|kz / k| above 2^511): the root of
  // 2^-1040 - (2^-520 c)^2 scaled back, equal to that of 1 - c c as it would
  // round (the 1 is lost either way); the side rule covers a lost Im.
  const Complex t{std::ldexp(c.re, -520), std::ldexp(c.im, -520)};
  const Complex r = numerics::csqrt(numerics::on_side_of(0x1p-1040 - t * t, k));
  return {c, Complex{std::ldexp(r.re, 520), std::ldexp(r.im, 520)}};
}

Complex coefficient(const basis::SphericalMode& mode, double kz, Complex k, std::uint8_t polcw, bool helicity) {
  const AxialAngle a = axial_angle(kz, k);
  const std::int32_t l = static_cast<std::int32_t>(mode.l);
  const Complex f = sf::legendre::pi_tau(l, mode.m, a.cos, a.sin, mode.pol, polcw, helicity);
  const double n = std::sqrt(12.566370614359172 * (2.0 * l + 1.0) / static_cast<double>(l * (l + 1))) *
                   sf::factorial_ratio_sqrt(l, mode.m);
  return i_power(static_cast<std::int64_t>(l) - mode.m) * (n * f);
}

Result<CoefficientSlope> coefficient_slope(const basis::SphericalMode& mode, double kz, Complex k, std::uint8_t q,
                                           bool helicity) {
  using T1 = sf::legendre::Tangent1;
  const AxialAngle a = axial_angle(kz, k);
  if (a.sin.re == 0.0 && a.sin.im == 0.0)
    return Error::invalid("cylindrical conversion cutoff requires a limiting formulation");
  T1 z = T1::constant(a.cos);
  z.d[0] = Complex{1.0, 0.0};
  const std::int32_t l = static_cast<std::int32_t>(mode.l), m = mode.m;
  T1 pi, tau;
  if (m != 0) {
    const std::int32_t e = std::abs(m) - 1;
    const auto top = sf::legendre::lpmv_top_with_derivative(l, m, z);
    pi = sf::legendre::lpmv_with_power_derivative(l, m, z, e) * Complex{static_cast<double>(m), 0.0};
    tau = sf::legendre::sine_power_derivative(z, e) * sf::legendre::tau_numerator_derivative(l, m, top, z);
  } else {
    tau = sf::legendre::lpmv_with_power_derivative(l, 1, z, 1);
  }
  T1 f;
  if (helicity) f = tau + pi * Complex{2.0 * q - 1.0, 0.0};
  else f = mode.pol == q ? tau : pi;
  // The Legendre factors take sqrt(1 - cos^2) of a real cos beyond 1 as +i
  // sqrt(cos^2 - 1); where k's side is the other root, the odd powers of the
  // root (even m) change sign.
  if (m % 2 == 0 && a.cos.im == 0.0 && a.sin.re == 0.0 && a.sin.im < 0.0) f = -f;
  const double n = std::sqrt(12.566370614359172 * (2.0 * l + 1.0) / static_cast<double>(l * (l + 1))) *
                   sf::factorial_ratio_sqrt(l, m);
  const Complex ip = i_power(static_cast<std::int64_t>(l) - m);
  return CoefficientSlope{ip * (n * f.v), ip * (n * f.d[0])};
}

Result<Complex> checked_coefficient(const basis::SphericalMode& spherical, const basis::CylindricalMode& cylindrical,
                                    Complex k, bool helicity) {
  if (!basis::valid_mode(spherical)) return Error::invalid("invalid spherical mode");
  if (!basis::valid_mode(cylindrical))
    return Error::invalid("require finite kz, |m| <= 128 and polarization 0 or 1");
  if (!isfinite(k) || (k.re == 0.0 && k.im == 0.0)) return Error::invalid("finite nonzero wavenumber required");
  if (spherical.m != cylindrical.m || (helicity && spherical.pol != cylindrical.pol)) return Complex{0.0, 0.0};
  const Complex a = coefficient(spherical, cylindrical.kz, k, cylindrical.pol, helicity);
  if (!isfinite(a)) return amplitude_overflow();
  return a;
}

}  // namespace nuvrel::cw::to_sw
