// Recorded incomplete gamma functions and Kambe integrals: incgamma_record,
// intkambe_record, their _context and _record_scalar forms and the classes
// IncgammaContext and IntkambeContext.
#include "recorded.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace integrals {

using namespace recorded;  // NOLINT: the shared steps of every family

using IncgammaFamily = recorded::OneInput<sf::IncgammaDerivativeContext, &sf::incgamma_pushforward,
                                          &sf::incgamma_pullback>;

// Plays the part the `OneInput` alias plays above, written out by hand because the Kambe integral
// is differentiated in two inputs, `z` and `eta`. The integer orders belong to the context and get
// neither a tangent nor a cotangent.
struct KambeFamily {
  using Context = sf::KambeDerivativeContext;
  // Has to agree with the two tangents read in `pushforward`, the two arrays returned by
  // `pullback` and the `ShapeList<2>` of the record and context functions.
  static constexpr std::size_t inputs = 2;
  // Indexes `t[0]` and `t[1]` without checking the size, so the caller must supply both tangents,
  // in input order.
  static Result<Values> pushforward(const Context& c, const std::vector<Tangent>& t) {
    return sf::intkambe_pushforward(c, span_of(t[0]), span_of(t[1]));
  }
  static Result<std::array<Values, 2>> pullback(const Context& c, std::span<const Complex> w) {
    return sf::intkambe_pullback(c, w);
  }
};

using Incgamma = recorded::Recorded<IncgammaFamily>;
using Kambe = recorded::Recorded<KambeFamily>;

// Only the arguments bring a shape of their own, since this family has one differentiable input.
// The degrees arrive as plain values.
PyResult<Ref> incgamma_record(VReal degrees, VComplex arguments, Shape shape, Shape argument_shape) {
  std::vector<double> a = copy(degrees);
  std::vector<Complex> z = copy(arguments);
  // The lambda moves `a` and `z` out, so it can be run once only; a second run would see
  // moved-from vectors.
  return recorded::record_form<IncgammaFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::incgamma_array(std::move(a), std::move(z));
  });
}

PyResult<Ref> incgamma_context(VReal degrees, VComplex arguments, Shape shape, Shape argument_shape) {
  const std::uint64_t lengths[] = {degrees.size(), arguments.size()};
  // Comes before the copies, so a shape that does not fit the two input lengths is turned down
  // before any data is duplicated.
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  std::vector<double> a = copy(degrees);
  std::vector<Complex> z = copy(arguments);
  return recorded::context_form<IncgammaFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::incgamma_derivative_context(std::move(a), std::move(z));
  });
}

// Wraps both numbers as one-element arrays and calls the same routine as `incgamma_record`, so
// there is no separate scalar formula to keep in step.
PyResult<Ref> incgamma_record_scalar(double n, Complex z) {
  return recorded::scalar_form<IncgammaFamily>([&] { return sf::incgamma_array({n}, {z}); });
}

PyResult<Ref> intkambe_record(VOrders orders, VComplex z, VComplex eta, Shape shape,
                              recorded::ShapeList<2> argument_shapes) {
  std::vector<std::int32_t> n = copy(orders);
  std::vector<Complex> a = copy(z), b = copy(eta);
  // `items` carries one shape for each differentiable input. The orders have no entry in it.
  return recorded::record_form<KambeFamily>(shape, std::move(argument_shapes.items), [&] {
    return sf::intkambe_array(std::move(n), std::move(a), std::move(b));
  });
}

PyResult<Ref> intkambe_context(VOrders orders, VComplex z, VComplex eta, Shape shape,
                               recorded::ShapeList<2> argument_shapes) {
  // The orders are counted here although they have no argument shape, because all three inputs
  // must fit the output shape.
  const std::uint64_t lengths[] = {orders.size(), z.size(), eta.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  std::vector<std::int32_t> n = copy(orders);
  std::vector<Complex> a = copy(z), b = copy(eta);
  return recorded::context_form<KambeFamily>(shape, std::move(argument_shapes.items), [&] {
    return sf::intkambe_derivative_context(std::move(n), std::move(a), std::move(b));
  });
}

// The last argument is the low bit of `n`: 3 gives true and 4 gives false. It also holds for
// negative orders, as -3 & 1 is 1.
PyResult<Ref> intkambe_record_scalar(std::int32_t n, Complex z, Complex eta) {
  // Odd orders take the series, long enough to let other threads run.
  return recorded::scalar_form<KambeFamily>([&] { return sf::intkambe_array({n}, {z}, {eta}); },
                                            (n & 1) != 0);
}

}  // namespace integrals

namespace {

module::Classes class_list{
    {"IncgammaContext", nullptr, Group::Integrals, &integrals::Incgamma::Class::impl},
    {"IntkambeContext", nullptr, Group::Integrals, &integrals::Kambe::Class::impl},
};

// The keyword names are matched by position to the C++ parameters, so reordering a signature means
// reordering its list too.
module::Functions function_list{
    {Group::Integrals, bind::function<integrals::incgamma_record>(
        "incgamma_record", {"degrees", "arguments", "shape", "argument_shape"},
        "Record the incomplete gamma function on broadcast arguments: `special::incgamma_array`.")},
    {Group::Integrals, bind::function<integrals::incgamma_context>(
        "incgamma_context", {"degrees", "arguments", "shape", "argument_shape"},
        "Reconstruct the incomplete-gamma derivative context from its broadcast inputs.")},
    {Group::Integrals, bind::function<integrals::incgamma_record_scalar>(
        "incgamma_record_scalar", {"n", "z"}, "Record the incomplete gamma function at one point: `special::incgamma_array`.")},
    {Group::Integrals, bind::function<integrals::intkambe_record>(
        "intkambe_record", {"orders", "z", "eta", "shape", "argument_shapes"},
        "Record the Kambe integral on broadcast arguments: `special::intkambe_array`.")},
    {Group::Integrals, bind::function<integrals::intkambe_context>(
        "intkambe_context", {"orders", "z", "eta", "shape", "argument_shapes"},
        "Reconstruct the Kambe derivative context from its broadcast inputs.")},
    {Group::Integrals, bind::function<integrals::intkambe_record_scalar>(
        "intkambe_record_scalar", {"n", "z", "eta"}, "Record the Kambe integral at one point: `special::intkambe_array`.")},
};

}  // namespace

}  // namespace nuvrel::py
