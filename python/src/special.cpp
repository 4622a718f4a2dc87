// Recorded Bessel, angular and Wigner D functions: bessel_record,
// angular_record, wignerd_record, their _context and _record_scalar forms and
// the classes BesselContext, AngularContext and WignerdContext.
#include <cstring>

#include "recorded.hpp"
#include "registry.hpp"
#include "special_args.hpp"

namespace nuvrel::py {

namespace special_functions {

using namespace recorded;  // NOLINT: the shared steps of every family

using BesselFamily = recorded::OneInput<sf::BesselDerivativeContext, &sf::bessel_pushforward,
                                        &sf::bessel_pullback>;
using AngularFamily = recorded::OneInput<sf::AngularDerivativeContext, &sf::angular_pushforward,
                                         &sf::angular_pullback>;

// Written out by hand because three complex angles are differentiated, where the Bessel and
// angular families have a single such input and can use OneInput. The labels are integers and have
// no tangent.
struct WignerFamily {
  using Context = sf::WignerDerivativeContext;
  // This count must agree with the three tangents read in pushforward and the three arrays
  // returned by pullback.
  static constexpr std::size_t inputs = 3;
  // The tangents are taken by position, in the order phi, theta, psi, so t must hold at least
  // three entries.
  static Result<Values> pushforward(const Context& c, const std::vector<Tangent>& t) {
    return sf::wigner_d_pushforward(c, span_of(t[0]), span_of(t[1]), span_of(t[2]));
  }
  static Result<std::array<Values, 3>> pullback(const Context& c, std::span<const Complex> w) {
    return sf::wigner_d_pullback(c, w);
  }
};

using Bessel = recorded::Recorded<BesselFamily>;
using Angular = recorded::Recorded<AngularFamily>;
using Wigner = recorded::Recorded<WignerFamily>;

// ---- conversions --------------------------------------------------------------------------------

// "j", "y", "h1", "h2" (exact) to the kind code; a str is required.
PyResult<std::uint8_t> bessel_kind(PyObject* o, const char* name) {
  // The type is tested first because PyUnicode_AsUTF8 is meant for str objects; anything else gets
  // an error that says a str was expected.
  if (!PyUnicode_Check(o)) {
    set_expected("a str", o);
    return args::noted(name);
  }
  // The text belongs to the str object and must not be freed. Null means the encoding failed, for
  // example on a lone surrogate, with a Python exception already set.
  const char* s = PyUnicode_AsUTF8(o);
  if (s == nullptr) return args::noted(name);
  // The position in this table is the code handed to the core, so "h1" gives 2. Reordering the
  // names would silently select other functions.
  static const char* const kNames[] = {"j", "y", "h1", "h2"};
  for (std::uint8_t k = 0; k < 4; ++k)
    if (std::strcmp(s, kNames[k]) == 0) return k;
  return value_error("invalid Bessel function");
}

// The derivative order: a Python int in 0 to 255 (True counts as 1).
struct DerivativeOrder {
  // A type of its own lets the derivative order have its own From specialization, apart from the
  // one for a plain std::uint8_t.
  std::uint8_t value;
};

// The three Euler angles of the scalar form.
struct Angles {
  Complex phi, theta, psi;
};

// One label triple (l, m, k): a sequence of exactly three ints in 32 bits.
PyResult<sf::WignerLabels> label_triple(PyObject* o, const char* name) {
  // Going through an array of three std::int32_t leaves both the length and the range of each
  // label to the shared converter, for single triples and for lists alike.
  NUVREL_PY_ASSIGN(const auto v, (bind::From<std::array<std::int32_t, 3>>::convert(o, name)));
  return sf::WignerLabels{v[0], v[1], v[2]};
}

// Wrapping the vector gives the label list a distinct type, so that its conversion can be
// specialized below without touching other vectors.
struct Labels {
  std::vector<sf::WignerLabels> items;
};

}  // namespace special_functions

namespace bind {
// These specializations must come before the bound functions that use them are instantiated at the
// end, and they must sit in bind, which is why the other namespace is closed and reopened around
// them.
template <>
struct From<special_functions::Labels> {
  static PyResult<special_functions::Labels> convert(PyObject* o, const char* name) {
    // The lambda carries the argument's name into the conversion of each item, so an error in one
    // triple is reported under the name of the whole argument.
    auto triple = [name](PyObject* item) { return special_functions::label_triple(item, name); };
    NUVREL_PY_ASSIGN(auto items, args::items<sf::WignerLabels>(o, name, triple));
    return special_functions::Labels{std::move(items)};
  }
};
template <>
struct From<special_functions::DerivativeOrder> {
  static PyResult<special_functions::DerivativeOrder> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const std::uint8_t v, args::to_uint8(o, name));
    return special_functions::DerivativeOrder{v};
  }
};
template <>
struct From<special_functions::Angles> {
  static PyResult<special_functions::Angles> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const auto v, (From<std::array<Complex, 3>>::convert(o, name)));
    return special_functions::Angles{v[0], v[1], v[2]};
  }
};
// The scalar form takes one bare triple instead of a list; it shares label_triple with the list
// conversion, so both accept the same input.
template <>
struct From<sf::WignerLabels> {
  static PyResult<sf::WignerLabels> convert(PyObject* o, const char* name) { return special_functions::label_triple(o, name); }
};
}  // namespace bind

namespace special_functions {

// ---- Bessel -------------------------------------------------------------------------------------

PyResult<Ref> bessel_record(VReal orders, VComplex arguments, PyObject* function, bool spherical,
                            DerivativeOrder derivative, Shape shape, Shape argument_shape) {
  const std::uint8_t d = derivative.value;
  // The function name is settled before the inputs are copied, so a bad name costs no copy.
  NUVREL_PY_ASSIGN(std::uint8_t kind, bessel_kind(function, "function"));
  std::vector<double> nu = copy(orders);
  std::vector<Complex> z = copy(arguments);
  // The lambda moves the copied vectors into the core, so it can do its work only once; a second
  // run would pass on vectors that have been moved from. The same holds for the other array forms
  // below.
  return recorded::record_form<BesselFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::bessel_array(std::move(nu), std::move(z), kind, spherical, d);
  });
}

PyResult<Ref> bessel_context(VReal orders, VComplex arguments, PyObject* function, bool spherical,
                             DerivativeOrder derivative, Shape shape, Shape argument_shape) {
  const std::uint8_t d = derivative.value;
  // A context is rebuilt from the caller's inputs and a claimed output shape, so that shape is
  // checked against the input lengths before anything is copied. The record form makes no such
  // check of its own here.
  const std::uint64_t lengths[] = {orders.size(), arguments.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  std::vector<double> nu = copy(orders);
  std::vector<Complex> z = copy(arguments);
  NUVREL_PY_ASSIGN(std::uint8_t kind, bessel_kind(function, "function"));
  return recorded::context_form<BesselFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::bessel_derivative_context(std::move(nu), std::move(z), kind, spherical, d);
  });
}

PyResult<Ref> bessel_record_scalar(double order, Complex z, PyObject* function, bool spherical,
                                   DerivativeOrder derivative) {
  const std::uint8_t d = derivative.value;
  NUVREL_PY_ASSIGN(std::uint8_t kind, bessel_kind(function, "function"));
  // A single point goes through the same array function as the full form, as vectors of one
  // element, so both forms share one numerical path.
  return recorded::scalar_form<BesselFamily>([&] { return sf::bessel_array({order}, {z}, kind, spherical, d); });
}

// ---- angular functions --------------------------------------------------------------------------

PyResult<Ref> angular_record(VReal degrees, VReal orders, VComplex arguments, PyObject* function, Shape shape,
                             Shape argument_shape) {
  // Degrees and orders are copied as real parameters. Only the complex argument is differentiated,
  // which is why a single argument shape is passed on with the output shape.
  std::vector<double> nu = copy(degrees), mu = copy(orders);
  std::vector<Complex> z = copy(arguments);
  NUVREL_PY_ASSIGN(sf::AngularFunction f, args::angular_function(function, "function"));
  return recorded::record_form<AngularFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::angular_array(std::move(nu), std::move(mu), std::move(z), f);
  });
}

PyResult<Ref> angular_context(VReal degrees, VReal orders, VComplex arguments, PyObject* function, Shape shape,
                              Shape argument_shape) {
  // All three inputs take part in the broadcast, including the real ones that carry no derivative,
  // so each length enters the check.
  const std::uint64_t lengths[] = {degrees.size(), orders.size(), arguments.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  std::vector<double> nu = copy(degrees), mu = copy(orders);
  std::vector<Complex> z = copy(arguments);
  NUVREL_PY_ASSIGN(sf::AngularFunction f, args::angular_function(function, "function"));
  return recorded::context_form<AngularFamily>(shape, {std::move(argument_shape)}, [&] {
    return sf::angular_derivative_context(std::move(nu), std::move(mu), std::move(z), f);
  });
}

PyResult<Ref> angular_record_scalar(double degree, double order, Complex z, PyObject* function) {
  NUVREL_PY_ASSIGN(sf::AngularFunction f, args::angular_function(function, "function"));
  // Degree, order and point each become a vector of one element, so no broadcasting is needed and
  // no shape is passed.
  return recorded::scalar_form<AngularFamily>([&] { return sf::angular_array({degree}, {order}, {z}, f); });
}

// ---- Wigner D -----------------------------------------------------------------------------------

PyResult<Ref> wignerd_record(Labels labels, VComplex phi, VComplex theta, VComplex psi, Shape shape,
                             recorded::ShapeList<3> argument_shapes) {
  // The three angles are separate inputs and each has its own entry in argument_shapes, unlike the
  // single shape of the other two families.
  std::vector<Complex> a = copy(phi), b = copy(theta), g = copy(psi);
  return recorded::record_form<WignerFamily>(shape, std::move(argument_shapes.items), [&] {
    // The labels were converted into an owned vector when the arguments were read, so they can be
    // moved straight on, while the angles are views and had to be copied first.
    return sf::wigner_d_array(std::move(labels.items), std::move(a), std::move(b), std::move(g));
  });
}

PyResult<Ref> wignerd_context(Labels labels, VComplex phi, VComplex theta, VComplex psi, Shape shape,
                              recorded::ShapeList<3> argument_shapes) {
  // The number of triples counts as one input length beside the three angles: each triple is one
  // item, so two triples give a length of 2, not 6.
  const std::uint64_t lengths[] = {labels.items.size(), phi.size(), theta.size(), psi.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  std::vector<Complex> a = copy(phi), b = copy(theta), g = copy(psi);
  return recorded::context_form<WignerFamily>(shape, std::move(argument_shapes.items), [&] {
    return sf::wigner_derivative_context(std::move(labels.items), std::move(a), std::move(b), std::move(g));
  });
}

PyResult<Ref> wignerd_record_scalar(sf::WignerLabels labels, Angles angles) {
  // One triple and three angles become vectors of one element. The angles arrive together as one
  // sequence in the order phi, theta, psi, the order in which the family reads its tangents.
  return recorded::scalar_form<WignerFamily>([&] {
    return sf::wigner_d_array({labels}, {angles.phi}, {angles.theta}, {angles.psi});
  });
}

}  // namespace special_functions

namespace {

// The classes come from the Recorded types of the three families, so a context made by any form of
// a family belongs to the one class listed here for it.
module::Classes class_list{
    {"AngularContext", nullptr, Group::SpecialFunctions, &special_functions::Angular::Class::impl},
    {"BesselContext", nullptr, Group::SpecialFunctions, &special_functions::Bessel::Class::impl},
    {"WignerdContext", nullptr, Group::SpecialFunctions, &special_functions::Wigner::Class::impl},
};

// Each family has three forms: record and context take arrays with their shapes, and record_scalar
// takes one point without shapes. The names in each list follow the parameter order of the bound
// function.
module::Functions function_list{
    {Group::SpecialFunctions, bind::function<special_functions::bessel_record>(
        "bessel_record", {"orders", "arguments", "function", "spherical", "derivative", "shape", "argument_shape"},
        "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.")},
    {Group::SpecialFunctions, bind::function<special_functions::bessel_context>(
        "bessel_context", {"orders", "arguments", "function", "spherical", "derivative", "shape", "argument_shape"},
        "Reconstruct the Bessel derivative context from its broadcast inputs.")},
    {Group::SpecialFunctions, bind::function<special_functions::bessel_record_scalar>(
        "bessel_record_scalar", {"order", "z", "function", "spherical", "derivative"},
        "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`.")},
    {Group::SpecialFunctions, bind::function<special_functions::angular_record>(
        "angular_record", {"degrees", "orders", "arguments", "function", "shape", "argument_shape"},
        "Record Legendre, pi or tau functions on broadcast arguments: `special::angular_array`.")},
    {Group::SpecialFunctions, bind::function<special_functions::angular_context>(
        "angular_context", {"degrees", "orders", "arguments", "function", "shape", "argument_shape"},
        "Reconstruct the angular derivative context from its broadcast inputs.")},
    {Group::SpecialFunctions, bind::function<special_functions::angular_record_scalar>(
        "angular_record_scalar", {"degree", "order", "z", "function"},
        "Record a Legendre, pi or tau function at one point: `special::angular_array`.")},
    {Group::SpecialFunctions, bind::function<special_functions::wignerd_record>(
        "wignerd_record", {"labels", "phi", "theta", "psi", "shape", "argument_shapes"},
        "Record Wigner D functions on broadcast angles: `special::wigner_d_array`.")},
    {Group::SpecialFunctions, bind::function<special_functions::wignerd_context>(
        "wignerd_context", {"labels", "phi", "theta", "psi", "shape", "argument_shapes"},
        "Reconstruct the Wigner derivative context from its broadcast inputs.")},
    {Group::SpecialFunctions, bind::function<special_functions::wignerd_record_scalar>(
        "wignerd_record_scalar", {"labels", "angles"},
        "Record a Wigner D function at one set of angles: `special::wigner_d_array`.")},
};

}  // namespace

}  // namespace nuvrel::py
