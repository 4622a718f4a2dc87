// Cylindrical waves: recorded translations (cylindrical_translation_record,
// cylindrical_translation_context and CylindricalTranslationContext, whose
// derivatives are in x_rho, phi and the two axial factors), the one-point
// translation jet and the scalar forms of tl_vcw and cw_translate_*.
#include <array>

#include "bind.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/cw/polar.hpp"

namespace nuvrel::py {

namespace cylindrical {

// A (kz, m, pol) tuple.
struct Mode {
  basis::CylindricalMode mode;
};

// `orders`: a sequence (not a str) of ints in 32 bits.
struct Orders {
  std::vector<std::int32_t> items;
};

}  // namespace cylindrical

namespace bind {
template <>
struct From<cylindrical::Mode> {
  static PyResult<cylindrical::Mode> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const basis::CylindricalMode m, recorded::cylindrical_label_of(o, name));
    return cylindrical::Mode{m};
  }
};
template <>
struct From<cylindrical::Orders> {
  static PyResult<cylindrical::Orders> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(auto items, From<std::vector<std::int32_t>>::convert(o, name));
    return cylindrical::Orders{std::move(items)};
  }
};
}  // namespace bind

namespace cylindrical {

using recorded::Shape;
using recorded::Tangent;
using recorded::Values;

struct TranslationFamily {
  using Context = cw::polar::CylindricalTranslationContext;
  static constexpr std::size_t inputs = 4;
  static Result<Values> pushforward(const Context& c, const std::vector<Tangent>& t) {
    return cw::polar::translation_pushforward(c, recorded::span_of(t[0]), recorded::span_of(t[1]),
                                              recorded::span_of(t[2]), recorded::span_of(t[3]));
  }
  static Result<std::array<Values, 4>> pullback(const Context& c, std::span<const Complex> w) {
    return cw::polar::translation_pullback(c, w);
  }
};
using Translation = recorded::Recorded<TranslationFamily>;

PyResult<Ref> translation_record(Orders orders, recorded::ComplexArguments<4> arguments, bool singular, Shape shape,
                                 recorded::ShapeList<4> argument_shapes) {
  auto& a = arguments.items;
  return recorded::record_form<TranslationFamily>(shape, std::move(argument_shapes.items), [&] {
    return cw::polar_translation_array(std::move(orders.items), std::move(a[0]), std::move(a[1]), std::move(a[2]),
                                       std::move(a[3]), singular);
  });
}

PyResult<Ref> translation_context(Orders orders, recorded::ComplexArguments<4> arguments, bool singular, Shape shape,
                                  recorded::ShapeList<4> argument_shapes) {
  auto& a = arguments.items;
  const std::uint64_t lengths[] = {orders.items.size(), a[0].size(), a[1].size(), a[2].size(), a[3].size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  return recorded::context_form<TranslationFamily>(shape, std::move(argument_shapes.items), [&] {
    return cw::polar::translation_context(std::move(orders.items), std::move(a[0]), std::move(a[1]),
                                          std::move(a[2]), std::move(a[3]), singular);
  });
}

PyResult<Ref> cartesian_translation_jet(Mode destination, Mode source, Complex k, recorded::Position position,
                                        bool singular) {
  NUVREL_PY_ASSIGN(const cw::TranslationJet j,
                   recorded::checked(cw::cartesian_translation(destination.mode, source.mode, k, position.xyz,
                                                               singular)));
  NUVREL_PY_ASSIGN(Ref value, bind::python_value(j.v));
  NUVREL_PY_ASSIGN(Ref gradient, convert::complex3_to_list({j.d[0], j.d[1], j.d[2]}));
  NUVREL_PY_ASSIGN(Ref dk, bind::python_value(j.d[3]));
  NUVREL_PY_ASSIGN(Ref dkz, bind::python_value(j.d[4]));
  return convert::tuple_of_refs(std::move(value), std::move(gradient), std::move(dk), std::move(dkz));
}

Result<Complex> tl_vcw_scalar(double kz, std::int64_t mu, double qz, std::int64_t m, Complex kr, double phi, double z,
                              bool singular) {
  return cw::tl_vcw(kz, mu, qz, m, {kr, Complex{phi, 0.0}, Complex{z, 0.0}}, singular);
}

Result<Complex> cw_translate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz, std::int64_t m,
                                    std::int64_t q, Complex kr, double phi, double z, bool singular) {
  return cw::translate(kz, mu, p, qz, m, q, {kr, Complex{phi, 0.0}, Complex{z, 0.0}}, singular);
}

}  // namespace cylindrical

namespace {

module::Classes class_list{
    {"CylindricalTranslationContext", nullptr, Group::Translations, &cylindrical::Translation::Class::impl},
};

module::Functions function_list{
    {Group::Translations, bind::function<cylindrical::translation_context>(
        "cylindrical_translation_context", {"orders", "arguments", "singular", "shape", "argument_shapes"},
        "Reconstruct cylindrical-translation inputs without evaluating coefficients.")},
    {Group::Translations, bind::function<cylindrical::translation_record>(
        "cylindrical_translation_record", {"orders", "arguments", "singular", "shape", "argument_shapes"},
        "Record translation coefficients of cylindrical mode pairs: `cw::polar_translation_array`.")},
    {Group::ModuleLevel, bind::function<cylindrical::cartesian_translation_jet>(
        "cylindrical_cartesian_translation_jet", {"destination", "source", "k", "position", "singular"},
        "A cylindrical translation coefficient with its derivatives: `cw::cartesian_translation`.")},
    {Group::ScalarsAndFrontEnds, bind::function<cylindrical::tl_vcw_scalar>(
        "tl_vcw_scalar", {"kz", "mu", "qz", "m", "kr", "phi", "z", "singular"},
        "One element of `tl_vcw` (`singular`) or `tl_vcw_r`: `cw::tl_vcw`.")},
    {Group::ScalarsAndFrontEnds, bind::function<cylindrical::cw_translate_scalar>(
        "cw_translate_scalar", {"kz", "mu", "p", "qz", "m", "q", "kr", "phi", "z", "singular"},
        "One element of `cw_translate_s` (`singular`) or `cw_translate_r`: `cw::translate`.")},
};

}  // namespace

}  // namespace nuvrel::py
