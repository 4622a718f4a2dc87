// Recorded incomplete gamma functions and Kambe integrals with their
// derivatives in the complex arguments.
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"
#include "nuvrel/sf/recorded.hpp"

namespace nuvrel::sf {

namespace {

namespace bc = numerics::broadcast;

constexpr const char* kInputsText = "arrays must have equal lengths or scalar inputs";
constexpr const char* kCotangentText = "integral cotangent must be finite and match output";
// Only the incomplete gamma maps take this bundle. The Kambe maps have two tangents, so they check
// their inputs themselves and name their messages one by one.
constexpr bc::Family kGammaFamily{kSerialBelow, "gamma tangent must be finite and broadcast to output", kCotangentText,
                                  "gamma derivative is singular or overflowed"};
constexpr const char* kKambeTangentText = "Kambe tangents must be finite and broadcast to output";

Error kambe_overflow() { return Error::special_function(integrals::kKambeDerivativeText); }

// dGamma(a, z)/dz = -z^(a-1) e^(-z) (DLMF 8.8.13), principal branch.
Complex gamma_derivative(double a, Complex z) {
  // Zero is settled before the logarithm below, which has no finite value there. For a = 1 the
  // power z^0 is 1 and the result is -1; for a > 1 the power vanishes. For a < 1 the derivative is
  // singular at zero and the case falls through to the formula.
  if (a >= 1.0 && bc::is_zero(z)) return Complex{a == 1.0 ? -1.0 : 0.0, 0.0};
  // Power and exponential share one exponent, so that they offset each other before cexp is taken.
  // With a = 151 and z = 150 the power alone is about e^751.6, beyond the double range, while the
  // joint exponent of about 601.6 is still representable.
  return -numerics::cexp((a - 1.0) * numerics::clog(z) - z);
}

}  // namespace

Result<IncgammaDerivativeContext> incgamma_derivative_context(std::vector<double> degrees,
                                                              std::vector<Complex> arguments) {
  const auto n = bc::output_length({degrees.size(), arguments.size()});
  if (!n) return Error::invalid(kInputsText);
  return IncgammaDerivativeContext{std::move(degrees), std::move(arguments), *n};
}

Result<Recorded<IncgammaDerivativeContext>> incgamma_array(std::vector<double> degrees, std::vector<Complex> arguments) {
  // The inputs move into the context first and the values are computed from it, so a later
  // derivative sees the same inputs. The context may be moved out only once the evaluation has
  // finished reading it.
  NUVREL_ASSIGN(IncgammaDerivativeContext c, incgamma_derivative_context(std::move(degrees), std::move(arguments)));
  NUVREL_ASSIGN(Values v, bc::evaluate(c.length, kSerialBelow, [&](std::uint64_t i) {
    return incgamma_element(bc::at(c.degrees, i), bc::at(c.arguments, i));
  }));
  return Recorded<IncgammaDerivativeContext>{std::move(v), std::move(c)};
}

Result<Values> incgamma_pushforward(const IncgammaDerivativeContext& c, std::span<const Complex> tangent) {
  return bc::pushforward_one(kGammaFamily, c.length, tangent, [&](std::uint64_t i) -> Result<Complex> {
    return gamma_derivative(bc::at(c.degrees, i), bc::at(c.arguments, i));
  });
}

Result<Values> incgamma_pullback(const IncgammaDerivativeContext& c, std::span<const Complex> cotangent) {
  // The result takes the length of the arguments, not of the output: with five degrees and one
  // argument, five cotangents belong to a single entry. The degrees receive no cotangent.
  return bc::pullback_one(kGammaFamily, c.length, c.arguments.size(), cotangent,
                          [&](std::uint64_t i) -> Result<Complex> {
                            return gamma_derivative(bc::at(c.degrees, i), bc::at(c.arguments, i));
                          });
}

Result<KambeDerivativeContext> intkambe_derivative_context(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                                           std::vector<Complex> eta) {
  const auto n = bc::output_length({orders.size(), z.size(), eta.size()});
  if (!n) return Error::invalid(kInputsText);
  return KambeDerivativeContext{std::move(orders), std::move(z), std::move(eta), *n};
}

Result<Recorded<KambeDerivativeContext>> intkambe_array(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                                        std::vector<Complex> eta) {
  NUVREL_ASSIGN(KambeDerivativeContext c, intkambe_derivative_context(std::move(orders), std::move(z), std::move(eta)));
  NUVREL_ASSIGN(Values v, bc::evaluate(c.length, kSerialBelow, [&](std::uint64_t i) {
    return intkambe_element(bc::at(c.orders, i), bc::at(c.z, i), bc::at(c.eta, i));
  }));
  return Recorded<KambeDerivativeContext>{std::move(v), std::move(c)};
}

Result<Values> intkambe_pushforward(const KambeDerivativeContext& c, std::span<const Complex> tangent_z,
                                    std::span<const Complex> tangent_eta) {
  // Both tangents are checked before the loop, because the loop reads them by output index. The
  // integer orders carry no tangent.
  if (!bc::tangent_ok(c.length, tangent_z) || !bc::tangent_ok(c.length, tangent_eta))
    return Error::invalid(kKambeTangentText);
  return bc::evaluate(c.length, kSerialBelow, [&](std::uint64_t i) {
    // This is the elementwise overload with five scalar arguments, not a recursive call.
    return intkambe_pushforward(bc::at(c.orders, i), bc::at(c.z, i), bc::at(c.eta, i), bc::at(tangent_z, i),
                                bc::at(tangent_eta, i));
  });
}

Result<std::array<Values, 2>> intkambe_pullback(const KambeDerivativeContext& c, std::span<const Complex> cotangent) {
  // The cotangent is indexed directly below, without broadcasting, so it needs one entry per
  // output element.
  if (!bc::cotangent_ok(c.length, cotangent)) return Error::invalid(kCotangentText);
  // The order z, eta must agree with out[0] and out[1] below.
  const std::array<std::uint64_t, 2> lengths{c.z.size(), c.eta.size()};
  return bc::pull_back<2>(c.length, kSerialBelow, lengths, kambe_overflow(),
                          [&](std::uint64_t i, Complex* out) -> Status {
                            // The element function gets the whole input vectors and the index,
                            // unlike the pushforward, which passes it elements already picked out.
                            NUVREL_ASSIGN(const auto p, intkambe_pullback_element(i, c.orders, c.z, c.eta,
                                                                                   cotangent[i]));
                            out[0] = p.first;
                            out[1] = p.second;
                            return ok_status();
                          });
}

}  // namespace nuvrel::sf
