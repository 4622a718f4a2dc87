/*
 * Computes the coefficient that carries a cylindrical wave over to a displaced origin: a Bessel J
 * or Hankel H1 function of xrho times the phase exp(i (n phi + kz z)). translate checks the
 * polarizations, tl_vcw then checks the orders and axial labels, and polar::translation_kernel
 * evaluates the product for the order difference n = m - mu. Waves of different kz or polarization
 * do not couple and give 0. radial_wavenumber and radial_jet give sqrt(k^2 - kz^2), the latter
 * with five derivatives.
 */
#include "nuvrel/cw/polar.hpp"

#include <cmath>
#include <cstdlib>

#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::cw {

namespace {
constexpr std::int64_t kMaxOrder = 128;
bool order_ok(std::int64_t m) { return m >= -kMaxOrder && m <= kMaxOrder; }
}  // namespace

Result<Complex> tl_vcw(double kz1, std::int64_t mu, double kz2, std::int64_t m,
                       const CylindricalTranslationArguments& a, bool singular) {
  if (!order_ok(m) || !order_ok(mu) || !std::isfinite(kz1) || !std::isfinite(kz2))
    return Error::invalid("finite axial labels and |orders| <= 128 required");
  if (kz1 != kz2) return Complex{0.0, 0.0};
  // The order checks above bound the difference: m = 128 and mu = -128 give 256, the largest the
  // kernel accepts.
  const std::int32_t n = static_cast<std::int32_t>(m - mu);
  return polar::translation_kernel(n, {a.xrho, a.phi, a.z, Complex{kz1, 0.0}}, singular);
}

Result<Complex> translate(double kz, std::int64_t mu, std::int64_t pol, double qz, std::int64_t m, std::int64_t qol,
                          const CylindricalTranslationArguments& a, bool singular) {
  if (pol != 0 && pol != 1) return Error::invalid("polarization must be 0 or 1");
  if (qol != 0 && qol != 1) return Error::invalid("polarization must be 0 or 1");
  if (pol != qol) return Complex{0.0, 0.0};
  // The singular waves have no value at their own origin: the coefficient of
  // a zero displacement is 0.
  if (singular && std::hypot(a.xrho.re, a.xrho.im) < 1e-16 && std::hypot(a.z.re, a.z.im) < 1e-16)
    return Complex{0.0, 0.0};
  return tl_vcw(kz, mu, qz, m, a, singular);
}

namespace polar {

Complex translation_phase(std::int32_t n, const CylindricalTranslationInput& in) {
  const Complex w = mul_i(static_cast<double>(n) * in.phi + in.kz * in.z);
  const Complex e = numerics::cexp(w);
  // Real angles whose sum leaves the double range: the product of the phases.
  if (isfinite(e) || in.phi.im != 0.0 || in.kz.im != 0.0 || in.z.im != 0.0) return e;
  // expi_product takes the two factors separately, so kz = z = 1e200, whose product is infinite,
  // still reach it as finite numbers.
  return expi_product(static_cast<double>(n), in.phi.re) * expi_product(in.kz.re, in.z.re);
}

Result<Complex> translation_kernel(std::int32_t n, const CylindricalTranslationInput& in, bool singular,
                                   std::optional<Complex> phase) {
  if (std::abs(n) > 256 || !isfinite(in.xrho) || !isfinite(in.phi) || !isfinite(in.z) || !isfinite(in.kz))
    return Error::invalid("require |order difference| <= 256 and finite arguments");
  NUVREL_ASSIGN(const Complex zf, sf::bessel::value(static_cast<double>(n), in.xrho,
                                                         singular ? sf::bessel::kH1 : sf::bessel::kJ,
                                                         false, 0));
  // A phase passed in must belong to the same n, phi, z and kz; nothing here checks that.
  const Complex c = zf * (phase ? *phase : translation_phase(n, in));
  if (!isfinite(c)) return Error::non_finite("non-finite cylindrical translation or derivative");
  return c;
}

Complex radial_wavenumber(Complex k, double kz) {
  const Complex u{k.re * k.re - k.im * k.im - kz * kz, 2.0 * k.re * k.im};
  return numerics::root_on_side(numerics::csqrt(u), k);
}

numerics::Jet<5> radial_jet(const numerics::Jet<5>& k, const numerics::Jet<5>& kz) {
  const numerics::Jet<5> u = k * k - kz * kz;
  numerics::Jet<5> r;
  r.v = numerics::csqrt(u.v);
  const double g = norm(r.v);
  // f is 1 / (2 r), written as conj(r) / (2 |r|^2), so u.d[i] * f is the derivative of sqrt(u).
  // This needs r != 0.
  const Complex f{0.5 * r.v.re / g, -0.5 * r.v.im / g};
  for (int i = 0; i < 5; ++i) r.d[i] = u.d[i] * f;
  // The side is chosen on the whole jet, because the derivatives carry 1 / (2 r) and change sign
  // with the root.
  return numerics::root_on_side(r, k.v);
}

}  // namespace polar
}  // namespace nuvrel::cw
