// Recorded Legendre, pi and tau functions and their derivative in z.
#include <cmath>
#include <cstdlib>

#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/sf/ferrers.hpp"
#include "nuvrel/sf/recorded.hpp"

namespace nuvrel::sf {

namespace {

namespace bc = numerics::broadcast;
using legendre::Tangent1;

constexpr const char* kInputsText = "angular arrays must have equal lengths or scalar inputs";
constexpr bc::Family kFamily{kSerialBelow, "angular tangent must be finite and broadcast to output",
                             "angular cotangent must be finite and match output",
                             "angular argument derivative is undefined or non-finite"};

Error overflow() { return bc::overflow_error(kFamily); }

// d/dz of an integer degree's function.
Result<Complex> integer_degree_derivative(std::int32_t l, std::int32_t m, Complex z, AngularFunction f) {
  // The jet is seeded with z as its variable, so d[0] is the derivative in z. It also covers
  // orders above the degree, where it returns early with its initial jet.
  const Tangent1 r = legendre::integer_degree_jet(l, m, z, f);
  // The test covers the value as well as the derivative. P^1_1 at z = 1 fails here: its value is
  // zero, but the square root of 1 - z^2 has no finite slope there.
  if (!numerics::jet::is_finite(r)) return overflow();
  return r.d[0];
}

// dP^mu_nu/dx of a noninteger degree on the cut, -1 < x <= 1.
Result<Complex> real_degree_derivative(double nu, double mu, double x) {
  const std::int32_t m = numerics::saturate_i32(mu);
  // The end point is answered in closed form, so value_and_derivative is reached only for -1 < x <
  // 1.
  if (x == 1.0) {
    // The leading terms of P^mu_nu about x = 1 (DLMF 14.8.1 with 14.3.1).
    switch (m) {
      // For nu = 1.5 this is 1.5 * 2.5 / 2 = 1.875.
      case 0: return Complex{nu * (nu + 1.0) / 2.0, 0.0};
      case 2: {
        // Near x = 1, P^2_nu behaves as (1 - x^2) (nu-1) nu (nu+1) (nu+2) / 8, and 1 - x^2 has
        // slope -2 there, hence the factor -1/4 on the product.
        NUVREL_ASSIGN(const double g, ferrers::to_double(ferrers::gamma_ratio(nu, 2)));
        return Complex{-0.25 * g, 0.0};
      }
      // P^-2_nu starts as (1 - x)/4 whatever the degree, so its slope is constant.
      case -2: return Complex{-0.25, 0.0};
      // Orders +-1 start as a multiple of sqrt(1 - x), whose slope is infinite at x = 1.
      case 1:
      case -1: return Error::special_function("non-finite real-degree Legendre result or derivative");
      // From |m| = 3 on, the leading power (1 - x)^(|m|/2) has an exponent of at least 3/2, so the
      // slope vanishes.
      default: return Complex{};
    }
  }
  NUVREL_ASSIGN(const ferrers::DoublePair p, ferrers::value_and_derivative(nu, m, x));
  return Complex{p.derivative, 0.0};
}

}  // namespace

Result<Complex> angular_argument_derivative(const AngularDerivativeContext& c, std::uint64_t i) {
  const double nu = bc::at(c.degrees, i), mu = bc::at(c.orders, i);
  const Complex z = bc::at(c.arguments, i);
  // The degree must be known to be finite and within 0 ... 128 before it is cast to an integer
  // below.
  if (!std::isfinite(nu) || !isfinite(z) || !std::isfinite(mu) || mu != std::trunc(mu) || nu < 0.0 || nu > 128.0)
    return Error::invalid("angular functions require 0 <= degree <= 128, integer order and finite argument");
  if (nu == std::trunc(nu))
    return integer_degree_derivative(static_cast<std::int32_t>(nu), numerics::saturate_i32(mu), z, c.function);
  if (c.function != AngularFunction::Legendre || z.im != 0.0)
    return Error::invalid("noninteger degrees require real Legendre arguments");
  // As in angular_value, this comes before the range check on x, so an order above the degree
  // gives zero even for x = 5.
  if (std::fabs(mu) > nu) return Complex{};
  if (!(std::fabs(mu) <= 130.0 && z.re > -1.0 && z.re <= 1.0))
    return Error::invalid("noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required");
  return real_degree_derivative(nu, mu, z.re);
}

Result<AngularDerivativeContext> angular_derivative_context(std::vector<double> degrees, std::vector<double> orders,
                                                            std::vector<Complex> arguments, AngularFunction function) {
  const auto n = bc::output_length({degrees.size(), orders.size(), arguments.size()});
  if (!n) return Error::invalid(kInputsText);
  return AngularDerivativeContext{std::move(degrees), std::move(orders), std::move(arguments), *n, function};
}

Result<Recorded<AngularDerivativeContext>> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                                         std::vector<Complex> arguments, AngularFunction function) {
  // The context also keeps which function was evaluated, so that the derivative maps differentiate
  // the same one.
  NUVREL_ASSIGN(AngularDerivativeContext c, angular_derivative_context(std::move(degrees), std::move(orders),
                                                                         std::move(arguments), function));
  NUVREL_ASSIGN(Values v, bc::evaluate(c.length, kSerialBelow, [&](std::uint64_t i) {
    const Complex z = bc::at(c.arguments, i);
    return angular_value(bc::at(c.degrees, i), bc::at(c.orders, i), z.re, z.im, c.function);
  }));
  return Recorded<AngularDerivativeContext>{std::move(v), std::move(c)};
}

Result<Values> angular_pushforward(const AngularDerivativeContext& c, std::span<const Complex> tangent) {
  // Pushforward and pullback share this one elementwise derivative, which keeps the two
  // consistent; degrees and orders are held constant in both.
  return bc::pushforward_one(kFamily, c.length, tangent,
                             [&](std::uint64_t i) { return angular_argument_derivative(c, i); });
}

Result<Values> angular_pullback(const AngularDerivativeContext& c, std::span<const Complex> cotangent) {
  return bc::pullback_one(kFamily, c.length, c.arguments.size(), cotangent,
                          [&](std::uint64_t i) { return angular_argument_derivative(c, i); });
}

}  // namespace nuvrel::sf
