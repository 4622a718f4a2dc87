// Recorded Bessel and Hankel functions: d/dz of a recorded function is the
// same function with the derivative order raised by one.
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/recorded.hpp"

namespace nuvrel::sf {

namespace {

namespace bc = numerics::broadcast;

constexpr const char* kInputsText = "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1";
constexpr bc::Family kFamily{kBesselSerialBelow, "Bessel tangent must be finite and broadcast to output",
                             "Bessel cotangent must be finite and match output",
                             "Bessel derivative is singular or overflowed"};

// Raises the stored order by one: a context holding derivative 0 asks for the first derivative,
// one holding 1 for the second. Both the pushforward and the pullback take their local factor from
// here.
Result<Complex> argument_derivative(const BesselDerivativeContext& c, std::uint64_t i) {
  return bessel::value(bc::at(c.orders, i), bc::at(c.arguments, i), c.kind, c.spherical,
                       static_cast<std::uint8_t>(c.derivative + 1));
}

}  // namespace

Result<BesselDerivativeContext> bessel_derivative_context(std::vector<double> orders, std::vector<Complex> arguments,
                                                          std::uint8_t kind, bool spherical, std::uint8_t derivative) {
  // The length is taken while both vectors still hold their data, since the return below moves
  // them into the context.
  const auto n = bc::output_length({orders.size(), arguments.size()});
  // Derivative stops at 1 because differentiating a recorded function needs one order more, so 2
  // is the highest ever requested here.
  if (derivative > 1 || !n) return Error::invalid(kInputsText);
  return BesselDerivativeContext{std::move(orders), std::move(arguments), *n, spherical, kind, derivative};
}

Result<Recorded<BesselDerivativeContext>> bessel_array(std::vector<double> orders, std::vector<Complex> arguments,
                                                       std::uint8_t kind, bool spherical, std::uint8_t derivative) {
  NUVREL_ASSIGN(BesselDerivativeContext c,
                bessel_derivative_context(std::move(orders), std::move(arguments), kind, spherical, derivative));
  // The inputs were moved into c, so the lambda reads them there; c itself may be moved only once
  // this evaluation has returned.
  NUVREL_ASSIGN(Values v, bc::evaluate(c.length, kBesselSerialBelow, [&](std::uint64_t i) {
    return bessel::value(bc::at(c.orders, i), bc::at(c.arguments, i), c.kind, c.spherical, c.derivative);
  }));
  return Recorded<BesselDerivativeContext>{std::move(v), std::move(c)};
}

// Only the arguments carry a tangent; the orders are held constant.
Result<Values> bessel_pushforward(const BesselDerivativeContext& c, std::span<const Complex> tangent) {
  return bc::pushforward_one(kFamily, c.length, tangent, [&](std::uint64_t i) { return argument_derivative(c, i); });
}

// The argument count goes along with the output length because they differ under broadcasting:
// five orders with one scalar argument give length 5 but a single input.
Result<Values> bessel_pullback(const BesselDerivativeContext& c, std::span<const Complex> cotangent) {
  return bc::pullback_one(kFamily, c.length, c.arguments.size(), cotangent,
                          [&](std::uint64_t i) { return argument_derivative(c, i); });
}

}  // namespace nuvrel::sf
