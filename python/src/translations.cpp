// Recorded spherical translations: spherical_translation_record,
// spherical_translation_context and SphericalTranslationContext, whose
// derivatives are in the displacement (kr, theta, phi); and the one-point
// translation jet.
#include <array>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sw/cartesian.hpp"
#include "nuvrel/sw/polar.hpp"

namespace nuvrel::py {

namespace translations {

using recorded::Shape;
using recorded::Tangent;
using recorded::Values;
using sw::polar::ModePair;

// `modes`: a sequence of (destination, source) pairs of wave-label tuples.
struct ModePairs {
  // Kept in input order, with the destination as the first mode of each pair.
  std::vector<ModePair> items;
};

// A wave-label tuple as a spherical mode.
struct Mode {
  // A type of its own lets bind::From be specialized for a wave-label argument without claiming
  // every use of basis::SphericalMode.
  basis::SphericalMode mode;
};

// `arguments`: the three arrays kr, theta, phi.
using Displacements = recorded::ComplexArguments<3>;

// Only l, m and pol are carried over from the label.
basis::SphericalMode to_mode(const vectorwaves::WaveLabel& w) { return {w.l, w.m, w.pol}; }

}  // namespace translations

namespace bind {
// Lets a bound function take ModePairs by value: the binding layer finds this conversion through
// the parameter's type.
template <>
struct From<translations::ModePairs> {
  static PyResult<translations::ModePairs> convert(PyObject* o, const char* name) {
    using Pair = translations::ModePair;
    // The outer walk visits the pairs and the inner one the two labels of a pair. A failure in
    // either returns at once, so no partly filled list gets out.
    NUVREL_PY_ASSIGN(auto items, args::items<Pair>(o, name, [&](PyObject* item) -> PyResult<Pair> {
      // Requiring a length of 2 keeps modes[j++] below within its array, and guarantees that both
      // modes are set before the Pair is built.
      NUVREL_PY_ASSIGN(const args::Items pair, recorded::fixed_sequence(item, name, 2));
      std::array<basis::SphericalMode, 2> modes;
      std::size_t j = 0;
      NUVREL_PY_TRY(pair.each(name, [&](PyObject* label) -> PyStatus {
        NUVREL_PY_ASSIGN(const vectorwaves::WaveLabel w, recorded::label_of(label, name));
        modes[j++] = translations::to_mode(w);
        return Unit{};
      }));
      return Pair{modes[0], modes[1]};
    }));
    return translations::ModePairs{std::move(items)};
  }
};
template <>
struct From<translations::Mode> {
  static PyResult<translations::Mode> convert(PyObject* o, const char* name) {
    // Shares label_of and to_mode with the pair conversion, so a label means the same mode in
    // both.
    NUVREL_PY_ASSIGN(const vectorwaves::WaveLabel w, recorded::label_of(o, name));
    return translations::Mode{translations::to_mode(w)};
  }
};
}  // namespace bind

namespace translations {

// Tells recorded::Recorded how to differentiate a translation: the context type, the number of
// differentiable inputs and the two core calls. The modes are not among those inputs, so they get
// no tangent or cotangent.
struct TranslationFamily {
  using Context = sw::polar::SphericalTranslationContext;
  // Must agree with the three arrays of Displacements, the ShapeList<3> of the entry functions and
  // the indices t[0] to t[2] below.
  static constexpr std::size_t inputs = 3;
  // The tangents stand in the order kr, theta, phi, and the pullback returns its three arrays for
  // the same inputs.
  static Result<Values> pushforward(const Context& c, const std::vector<Tangent>& t) {
    return sw::polar::translation_pushforward(c, recorded::span_of(t[0]), recorded::span_of(t[1]),
                                              recorded::span_of(t[2]));
  }
  static Result<std::array<Values, 3>> pullback(const Context& c, std::span<const Complex> w) {
    return sw::polar::translation_pullback(c, w);
  }
};
using Translation = recorded::Recorded<TranslationFamily>;

// Computes the coefficients together with what their derivatives need, leaving the shapes to
// record_form.
PyResult<Ref> spherical_translation_record(ModePairs modes, Displacements arguments, bool helicity, bool singular,
                                           Shape shape, recorded::ShapeList<3> argument_shapes) {
  // The lambda moves the three arrays out through this reference, so it can be run only once and
  // the arrays must not be read afterwards.
  auto& a = arguments.items;
  return recorded::record_form<TranslationFamily>(shape, std::move(argument_shapes.items), [&] {
    return sw::polar_translation_array(modes.items, std::move(a[0]), std::move(a[1]), std::move(a[2]), helicity,
                                       singular);
  });
}

// Rebuilds the context from the same inputs as the record function, through translation_context
// instead of the call that computes the coefficient array.
PyResult<Ref> spherical_translation_context(ModePairs modes, Displacements arguments, bool helicity, bool singular,
                                            Shape shape, recorded::ShapeList<3> argument_shapes) {
  auto& a = arguments.items;
  // The lengths are collected before the lambda moves the arrays away, since a moved-from array no
  // longer reports its size reliably. They cover the mode pairs as well as kr, theta and phi, and
  // are checked against the output shape before any core work.
  const std::uint64_t lengths[] = {modes.items.size(), a[0].size(), a[1].size(), a[2].size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  return recorded::context_form<TranslationFamily>(shape, std::move(argument_shapes.items), [&] {
    return sw::polar::translation_context(modes.items, std::move(a[0]), std::move(a[1]), std::move(a[2]), helicity,
                                          singular);
  });
}

PyResult<Ref> cartesian_translation_jet(Mode destination, Mode source, Complex k, recorded::Position position, bool helicity,
                                        bool singular) {
  // The jet holds five numbers: j[0] is the value, j[1] to j[3] the gradient in the position and
  // j[4] the derivative in k. Python receives them as (value, [x, y, z], dk).
  NUVREL_PY_ASSIGN(const sw::CartesianTranslationJet j,
                   recorded::checked(sw::cartesian_translation(destination.mode, source.mode, k, position.xyz,
                                                               helicity, singular)));
  NUVREL_PY_ASSIGN(Ref value, bind::python_value(j[0]));
  NUVREL_PY_ASSIGN(Ref gradient, convert::complex3_to_list({j[1], j[2], j[3]}));
  NUVREL_PY_ASSIGN(Ref dk, bind::python_value(j[4]));
  return convert::tuple_of_refs(std::move(value), std::move(gradient), std::move(dk));
}

// Returns the tuple (f, df, d2f). Each number becomes a Python object held by its own Ref, so a
// failed conversion drops the earlier ones on return.
PyResult<Ref> cylindrical_radial_jet(std::int32_t m, Complex z, bool singular) {
  NUVREL_PY_ASSIGN(const sf::Radial r, recorded::checked(sf::cylindrical_radial(m, z, singular)));
  NUVREL_PY_ASSIGN(Ref f, bind::python_value(r.f));
  NUVREL_PY_ASSIGN(Ref df, bind::python_value(r.df));
  NUVREL_PY_ASSIGN(Ref d2f, bind::python_value(r.d2f));
  return convert::tuple_of_refs(std::move(f), std::move(df), std::move(d2f));
}

}  // namespace translations

namespace {

// The class comes from the Recorded instance, so it shares TranslationFamily with both entry
// functions.
module::Classes class_list{
    {"SphericalTranslationContext", nullptr, Group::Translations, &translations::Translation::Class::impl},
};

// The two recorded functions take identical argument lists, so a caller can pass the same inputs
// to either.
module::Functions function_list{
    {Group::Translations, bind::function<translations::spherical_translation_context>(
        "spherical_translation_context", {"modes", "arguments", "helicity", "singular", "shape", "argument_shapes"},
        "Reconstruct spherical-translation inputs and static coupling plans.")},
    {Group::Translations, bind::function<translations::spherical_translation_record>(
        "spherical_translation_record", {"modes", "arguments", "helicity", "singular", "shape", "argument_shapes"},
        "Record translation coefficients of spherical mode pairs: `sw::polar_translation_array`.")},
    {Group::ModuleLevel, bind::function<translations::cartesian_translation_jet>(
        "cartesian_translation_jet", {"destination", "source", "k", "position", "helicity", "singular"},
        "A spherical translation coefficient with its derivatives: `sw::cartesian_translation`.")},
    {Group::ModuleLevel, bind::function<translations::cylindrical_radial_jet>(
        "cylindrical_radial_jet", {"m", "z", "singular"},
        "A cylindrical radial function with its first two derivatives: `special::cylindrical_radial`.")},
};

}  // namespace

}  // namespace nuvrel::py
