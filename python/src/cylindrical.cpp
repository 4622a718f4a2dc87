// Cylindrical waves: the one-point translation jet and the scalar forms of
// tl_vcw and cw_translate_*.
#include <array>

#include "bind.hpp"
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

}  // namespace cylindrical

namespace bind {
template <>
struct From<cylindrical::Mode> {
  static PyResult<cylindrical::Mode> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const basis::CylindricalMode m, recorded::cylindrical_label_of(o, name));
    return cylindrical::Mode{m};
  }
};
}  // namespace bind

namespace cylindrical {

PyResult<Ref> cartesian_translation_jet(Mode destination, Mode source, Complex k, recorded::Position position,
                                        bool singular) {
  NUVREL_PY_ASSIGN(const cw::TranslationJet j,
                   recorded::checked(cw::cartesian_translation(destination.mode, source.mode, k, position.xyz,
                                                               singular)));
  NUVREL_PY_ASSIGN(Ref value, bind::python_value(j.v));
  NUVREL_PY_ASSIGN(Ref gradient, convert::complex3_to_list({j.d[0], j.d[1], j.d[2]}));
  NUVREL_PY_ASSIGN(Ref dk, bind::python_value(j.d[3]));
  NUVREL_PY_ASSIGN(Ref dkz, bind::python_value(j.d[4]));
  PyObject* t = PyTuple_Pack(4, value.get(), gradient.get(), dk.get(), dkz.get());
  if (t == nullptr) return PyError::fetch();
  return Ref(t);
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

PyMethodDef rows::cylindrical_cartesian_translation_jet = bind::function<cylindrical::cartesian_translation_jet>(
    "cylindrical_cartesian_translation_jet", {"destination", "source", "k", "position", "singular"},
    "A cylindrical translation coefficient with its derivatives: `cw::cartesian_translation`.");
PyMethodDef rows::tl_vcw_scalar = bind::function<cylindrical::tl_vcw_scalar>(
    "tl_vcw_scalar", {"kz", "mu", "qz", "m", "kr", "phi", "z", "singular"},
    "One element of `tl_vcw` (`singular`) or `tl_vcw_r`: `cw::tl_vcw`.");
PyMethodDef rows::cw_translate_scalar = bind::function<cylindrical::cw_translate_scalar>(
    "cw_translate_scalar", {"kz", "mu", "p", "qz", "m", "q", "kr", "phi", "z", "singular"},
    "One element of `cw_translate_s` (`singular`) or `cw_translate_r`: `cw::translate`.");

}  // namespace nuvrel::py
