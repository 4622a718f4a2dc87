/*
 * Evaluates the coefficient that translates one cylindrical mode into another, with its
 * derivatives by x, y, z, k and kz in slots 0 to 4 of a jet. cartesian_translation checks the
 * inputs, gives a zero jet for modes that do not couple, and then picks one of two formulas: a
 * power series in Cartesian coordinates for regular waves near the axis, or a radial function
 * times a phase elsewhere. field_component uses the same series for values alone, at three orders.
 */
#include "nuvrel/cw/cartesian.hpp"

#include <cmath>
#include <cstdlib>

#include "nuvrel/cw/polar.hpp"
#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/factorial.hpp"

namespace nuvrel::cw {

namespace {

using J5 = TranslationJet;
using numerics::kEps;

// S(q) = sum_j q^j / (j! (N + j)!) and S'(q); R scales the derivative's
// share of the stopping rule (0 without partials).
struct Series {
  Complex s, ds;
};
// Term j follows from term j - 1 by the factor q / (j (N + j)), and u is the derivative of t by
// the same recurrence. For N = 0 the terms are 1, q, q^2 / 4 and their derivatives 0, 1, q / 2.
Series bessel_series(std::int32_t N, Complex q, double R) {
  const Complex t0{std::exp(-sf::ln_factorial(N)), 0.0};
  Complex t = t0, u{0.0, 0.0}, s = t0, ds{0.0, 0.0};
  for (int j = 1; j <= 31; ++j) {
    const double den = static_cast<double>(j) * (N + j);
    // Needs the previous t, so it comes before t is advanced.
    const Complex nu = (u * q + t) / den;
    t = t * q / den;
    u = nu;
    s += t;
    ds += u;
    if (std::fmax(abs(t), abs(u) * R) <= kEps * std::fmax(abs(s), abs(ds) * R)) break;
  }
  return {s, ds};
}

// exp(i kz z); a real kz z beyond the double range reduced as it stands.
Complex axial_phase(Complex kz, Complex z) {
  const Complex e = numerics::cexp(mul_i(kz * z));
  if (isfinite(e) || kz.im != 0.0 || z.im != 0.0) return e;
  return expi_product(kz.re, z.re);
}

}  // namespace

namespace cartesian {

TranslationJet translation_terms(std::int32_t n, const TranslationJet& krho, const std::array<TranslationJet, 3>& xyz,
                                 const TranslationJet& kz) {
  const std::int32_t N = std::abs(n);
  const double sy = n >= 0 ? 1.0 : -1.0;
  // w^N carries the angle as x + iy or x - iy, so nothing here divides by rho or needs an angle on
  // the axis; b is the sign (-1)^N of the Bessel function at a negative order.
  const J5 w = xyz[0] + xyz[1] * Complex{0.0, sy};
  const double b = (n < 0 && (N & 1) != 0) ? -1.0 : 1.0;
  const J5 q = (krho * krho) * Complex{-0.25, 0.0} * (xyz[0] * xyz[0] + xyz[1] * xyz[1]);
  double R = 0.0;
  for (int i = 0; i < 5; ++i) R = std::fmax(R, abs(q.d[i]));
  const Series S = bessel_series(N, q.v, R);
  const J5 PN = numerics::jet::powi(krho * Complex{0.5, 0.0} * w, N);
  J5 A;
  A.v = b * (PN.v * S.s);
  for (int i = 0; i < 5; ++i) A.d[i] = b * (PN.d[i] * S.s + PN.v * S.ds * q.d[i]);
  J5 E;
  E.v = axial_phase(kz.v, xyz[2].v);
  for (int i = 0; i < 5; ++i) E.d[i] = mul_i(E.v) * (kz.d[i] * xyz[2].v + kz.v * xyz[2].d[i]);
  return A * E;
}

std::array<Complex, 3> field_component(const std::array<std::int32_t, 3>& orders, Complex krho,
                                       const std::array<Complex, 3>& xyz, Complex kz) {
  std::array<Complex, 3> out;
  const Complex q = (krho * krho) * -0.25 * (xyz[0] * xyz[0] + xyz[1] * xyz[1]);
  const Complex E = axial_phase(kz, xyz[2]);
  for (int c = 0; c < 3; ++c) {
    const std::int32_t n = orders[c], N = std::abs(n);
    const Complex w = xyz[0] + xyz[1] * Complex{0.0, n >= 0 ? 1.0 : -1.0};
    const double b = (n < 0 && (N & 1) != 0) ? -1.0 : 1.0;
    const Series S = bessel_series(N, q, 0.0);
    out[c] = b * (numerics::cpowi(krho * 0.5 * w, N) * S.s) * E;
  }
  return out;
}

}  // namespace cartesian

Result<TranslationJet> cartesian_translation(const basis::CylindricalMode& destination,
                                             const basis::CylindricalMode& source, Complex k,
                                             const std::array<double, 3>& position, bool singular) {
  if (!basis::valid_mode(destination) || !basis::valid_mode(source))
    return Error::invalid("require finite kz, |m| <= 128 and polarization 0 or 1");
  const double x = position[0], y = position[1], z = position[2];
  // The squares are tested, so a k near 1e-200 counts as zero too.
  if (!isfinite(k) || k.im * k.im + k.re * k.re == 0.0 || !std::isfinite(x) || !std::isfinite(y) ||
      !std::isfinite(z))
    return Error::invalid("require a finite nonzero wavenumber and finite displacement");
  J5 out;
  if (destination.pol != source.pol || destination.kz != source.kz) return out;
  // A singular wave has no finite value at its own origin, so a coincident pair contributes zero.
  if (singular && x == 0.0 && y == 0.0 && z == 0.0) return out;
  const std::int32_t n = source.m - destination.m;
  const double kz = source.kz;
  const double rho = std::hypot(x, y);
  const Complex krho = polar::radial_wavenumber(k, kz);
  if (krho.im * krho.im + krho.re * krho.re == 0.0)
    return Error::invalid("cylindrical cutoff requires a limiting formulation");
  const Complex X = rho * krho;
  // |krho rho| < 0.5 keeps |q| below 0.0625, where the series converges in a few terms and the
  // divisions by rho below are avoided.
  if (!singular && abs(X) < 0.5) {
    const J5 kj = J5::variable(k, 3), kzj = J5::variable(Complex{kz, 0.0}, 4);
    const std::array<J5, 3> xyz{J5::variable(Complex{x, 0.0}, 0), J5::variable(Complex{y, 0.0}, 1),
                                J5::variable(Complex{z, 0.0}, 2)};
    return cartesian::translation_terms(n, polar::radial_jet(kj, kzj), xyz, kzj);
  }
  const double phi = std::atan2(y, x);
  NUVREL_ASSIGN(const sf::Radial r, sf::cylindrical_radial(n, X, singular));
  const double theta = kz * z + n * phi;
  // kz z beyond the double range: the product of the two phases.
  const Complex E = std::isfinite(theta) ? expi(theta) : expi_product(kz, z) * expi_product(n, phi);
  const Complex V = r.f * E, U = krho * r.df;
  // U E is the slope along rho and T the slope along the angle divided by rho; the next lines
  // rotate them into x and y.
  const Complex T = mul_i(static_cast<double>(n) * V) / rho;
  const Complex inv_krho = conj(krho) / norm(krho);
  out.v = V;
  out.d[0] = (x / rho) * U * E - (y / rho) * T;
  out.d[1] = (y / rho) * U * E + (x / rho) * T;
  out.d[2] = mul_i(kz * V);
  // krho^2 = k^2 - kz^2 gives the slopes k / krho and -kz / krho: for k = 5, kz = 3, krho = 4 they
  // are 1.25 and -0.75. kz acts on the phase as well.
  out.d[3] = rho * (k * inv_krho) * r.df * E;
  out.d[4] = mul_i(z * V) - rho * (kz * inv_krho) * r.df * E;
  // A singular wave next to its own axis overflows in T = i n V / rho or in
  // the k derivative before its value does.
  if (!numerics::jet::is_finite(out)) return Error::non_finite("non-finite cylindrical translation or derivative");
  return out;
}

}  // namespace nuvrel::cw
