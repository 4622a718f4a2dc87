// Cylindrical translation coefficients over flat broadcast inputs, and their
// derivatives in x_rho, phi, z and kz (each coefficient is holomorphic in each).
#include <cstdlib>

#include "nuvrel/cw/polar.hpp"
#include "nuvrel/numerics/broadcast.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::cw::polar {

namespace {

using numerics::Buffer;
using numerics::broadcast::at;

constexpr std::uint64_t kSingularSerialBelow = 64, kRegularSerialBelow = 512, kDerivativeSerialBelow = 64;
const char* const kArgumentText = "require |order difference| <= 256 and finite arguments";
const char* const kNonFinite = "non-finite cylindrical translation or derivative";

bool all_finite(const CylindricalTranslationInput& in) {
  return isfinite(in.xrho) && isfinite(in.phi) && isfinite(in.z) && isfinite(in.kz);
}

struct Partials {
  Complex value, xrho, phi, z, kz;
};

// The coefficient and its four partials.
Result<Partials> partials(std::int32_t n, const CylindricalTranslationInput& in, bool singular) {
  // The same limits as in translation_kernel, so a derivative refuses the arguments that the value
  // refuses.
  if (std::abs(n) > 256 || !all_finite(in)) return Error::invalid(kArgumentText);
  NUVREL_ASSIGN(const sf::Radial r, sf::cylindrical_radial(n, in.xrho, singular));
  const Complex E = translation_phase(n, in);
  const Complex V = r.f * E;
  // Only the radial factor depends on xrho; the other three variables sit in the exponent, so each
  // of their partials is i times a factor times V. With n = 2 and kz = 3, the phi partial is 2i V
  // and the z partial is 3i V.
  Partials p{V, r.df * E, mul_i(static_cast<double>(n) * V), mul_i(in.kz * V), mul_i(in.z * V)};
  // One overflowing partial fails the element even if its tangent is 0, since 0 times infinity
  // would put a NaN into the sum.
  if (!isfinite(p.value) || !isfinite(p.xrho) || !isfinite(p.phi) || !isfinite(p.z) || !isfinite(p.kz))
    return Error::non_finite(kNonFinite);
  return p;
}

}  // namespace

// Takes ownership of the inputs and fixes the output length n as the longest of them. Each other
// input must have length 1 or n: lengths 1, 5, 1, 5, 1 give n = 5, while a 3 beside a 5 is
// refused. orders alone may also be empty. Order bounds are checked here once, but finiteness is
// left to the evaluation of each element.
Result<CylindricalTranslationContext> translation_context(std::vector<std::int32_t> orders, std::vector<Complex> xrho,
                                                          std::vector<Complex> phi, std::vector<Complex> z,
                                                          std::vector<Complex> kz, bool singular) {
  const std::uint64_t e = orders.size(), a = xrho.size(), b = phi.size(), c = z.size(), d = kz.size();
  const std::uint64_t n = numerics::broadcast::longest({e, a, b, c, d});
  auto fits = [n](std::uint64_t len) { return len == 1 || len == n; };
  bool ok = (e == 0 || fits(e)) && fits(a) && fits(b) && fits(c) && fits(d);
  for (std::int32_t o : orders) ok = ok && std::abs(o) <= 256;
  if (!ok) return Error::invalid("require |order difference| <= 256 and equal lengths or scalar inputs");
  return CylindricalTranslationContext{std::move(orders), std::move(xrho), std::move(phi), std::move(z),
                                       std::move(kz), n, singular};
}

// Gathers the arguments of output element i; an input of length 1 supplies its single value to
// every i.
std::pair<std::int32_t, CylindricalTranslationInput> element_at(const CylindricalTranslationContext& c,
                                                                std::uint64_t i) {
  return {at(c.orders, i), {at(c.xrho, i), at(c.phi, i), at(c.z, i), at(c.kz, i)}};
}

Result<Complex> translation_derivative_element(std::int32_t n, const CylindricalTranslationInput& in,
                                               const CylindricalTranslationInput& t, bool singular) {
  if (!all_finite(t)) return Error::invalid(kArgumentText);
  NUVREL_ASSIGN(const Partials p, partials(n, in, singular));
  // The coefficient is holomorphic in each argument, so the tangent is a plain sum of products
  // without conjugation.
  const Complex dc = p.xrho * t.xrho + p.phi * t.phi + p.z * t.z + p.kz * t.kz;
  // Finite partials and tangents can still overflow when multiplied or added.
  if (!isfinite(dc)) return Error::non_finite(kNonFinite);
  return dc;
}

Result<Buffer<Complex>> translation_pushforward(const CylindricalTranslationContext& c, std::span<const Complex> t_xrho,
                                                std::span<const Complex> t_phi, std::span<const Complex> t_z,
                                                std::span<const Complex> t_kz) {
  using numerics::broadcast::tangent_ok;
  if (!tangent_ok(c.n, t_xrho) || !tangent_ok(c.n, t_phi) || !tangent_ok(c.n, t_z) || !tangent_ok(c.n, t_kz))
    return Error::invalid("translation tangents must be finite and match output");
  return numerics::broadcast::evaluate(c.n, kDerivativeSerialBelow, [&](std::uint64_t i) {
    // Nothing from the forward evaluation is stored except the inputs, so value and partials are
    // computed again from the context.
    const auto [n, in] = element_at(c, i);
    return translation_derivative_element(n, in, {at(t_xrho, i), at(t_phi, i), at(t_z, i), at(t_kz, i)},
                                          c.singular);
  });
}

// Gives the cotangents of xrho, phi, z and kz, in that order, for output element i.
Result<std::array<Complex, 4>> translation_pullback_element(const CylindricalTranslationContext& c, std::uint64_t i,
                                                            Complex g) {
  const auto [n, in] = element_at(c, i);
  if (g.re == 0.0 && g.im == 0.0) {
    // A zero cotangent needs no partials, but the value is still evaluated so that invalid
    // arguments or a non-finite coefficient fail as they do otherwise. A partial that overflows
    // beside a finite value does not matter here.
    NUVREL_TRY(translation_kernel(n, in, c.singular));
    return std::array<Complex, 4>{};
  }
  NUVREL_ASSIGN(const Partials p, partials(n, in, c.singular));
  // The conjugate makes this the adjoint of the pushforward under Re(conj(g) dc): a partial of 2i
  // with g = 1 gives -2i.
  return std::array<Complex, 4>{conj(p.xrho) * g, conj(p.phi) * g, conj(p.z) * g, conj(p.kz) * g};
}

Result<std::array<Buffer<Complex>, 4>> translation_pullback(const CylindricalTranslationContext& c,
                                                            std::span<const Complex> cotangent) {
  if (!numerics::broadcast::cotangent_ok(c.n, cotangent))
    return Error::invalid("cotangent must be finite and match output");
  // The input lengths give the shape of each gradient: an input of length 1 is shared by all n
  // elements, so its gradient is the sum of their contributions. The integer orders have no
  // gradient and no entry.
  const std::array<std::uint64_t, 4> lengths{c.xrho.size(), c.phi.size(), c.z.size(), c.kz.size()};
  return numerics::broadcast::pull_back<4>(c.n, kDerivativeSerialBelow, lengths, Error::non_finite(kNonFinite),
                                           [&](std::uint64_t i, Complex* out) -> Status {
                                             NUVREL_ASSIGN(const auto g,
                                                           translation_pullback_element(c, i, cotangent[i]));
                                             for (int j = 0; j < 4; ++j) out[j] = g[j];
                                             return ok_status();
                                           });
}

}  // namespace nuvrel::cw::polar

namespace nuvrel::cw {

// Evaluates the whole array and returns it together with its context, which is what
// translation_pushforward and translation_pullback later work from.
Result<sf::Recorded<polar::CylindricalTranslationContext>> polar_translation_array(
    std::vector<std::int32_t> orders, std::vector<Complex> xrho, std::vector<Complex> phi, std::vector<Complex> z,
    std::vector<Complex> kz, bool singular) {
  NUVREL_ASSIGN(polar::CylindricalTranslationContext c,
                polar::translation_context(std::move(orders), std::move(xrho), std::move(phi), std::move(z),
                                           std::move(kz), singular));
  std::optional<Complex> phase;
  // When only xrho varies, all elements share one phase, so 1000 radii need one exponential
  // instead of 1000. It comes from the same function the kernel would call, so the values are
  // unchanged. Non-finite arguments may enter here, since the kernel checks them again before
  // using the phase.
  if (c.n >= 2 && c.orders.size() == 1 && c.phi.size() == 1 && c.z.size() == 1 && c.kz.size() == 1)
    phase = polar::translation_phase(c.orders[0], polar::element_at(c, 0).second);
  const std::uint64_t serial_below = c.singular ? polar::kSingularSerialBelow : polar::kRegularSerialBelow;
  NUVREL_ASSIGN(numerics::Buffer<Complex> values,
                numerics::broadcast::evaluate(c.n, serial_below, [&](std::uint64_t i) {
                  const auto [n, in] = polar::element_at(c, i);
                  return polar::translation_kernel(n, in, c.singular, phase);
                }));
  // c may be moved only now, because the evaluation above reads it through a reference.
  return sf::Recorded<polar::CylindricalTranslationContext>{std::move(values), std::move(c)};
}

}  // namespace nuvrel::cw
