// One-element functions: a single ufunc element from Python scalars, on the
// calling thread with the interpreter lock held, without NumPy.
#include "../args.hpp"
#include "../call.hpp"
#include "../registry.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"
#include "nuvrel/sf/legendre.hpp"
#include "nuvrel/sf/wigner.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

PyResult<Ref> complex_result(Result<Complex> r) {
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return Ref(PyComplex_FromDoubles(r.value().re, r.value().im));
}

PyResult<Ref> hankel_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<3>("hankel_scalar", {"order", "z", "first"}, 3, a, n, kw));
  NUVREL_PY_ASSIGN(double order, args::to_double(p[0], "order"));
  NUVREL_PY_ASSIGN(Complex z, args::to_complex(p[1], "z"));
  NUVREL_PY_ASSIGN(bool first, args::to_bool(p[2], "first"));
  const auto kind = first ? special::bessel::kH1 : special::bessel::kH2;
  return complex_result(special::bessel::value(order, z, kind, false, 0));
}

PyResult<Ref> angular_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<4>("angular_scalar", {"degree", "order", "z", "function"}, 4, a, n, kw));
  NUVREL_PY_ASSIGN(double degree, args::to_double(p[0], "degree"));
  NUVREL_PY_ASSIGN(double order, args::to_double(p[1], "order"));
  NUVREL_PY_ASSIGN(Complex z, args::to_complex(p[2], "z"));
  NUVREL_PY_ASSIGN(special::AngularFunction f, args::angular_function(p[3], "function"));
  return complex_result(special::angular_value(degree, order, z.re, z.im, f));
}

PyResult<Ref> incgamma_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("incgamma_scalar", {"n", "z"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(double degree, args::to_double(p[0], "n"));
  NUVREL_PY_ASSIGN(Complex z, args::to_complex(p[1], "z"));
  return complex_result(special::incgamma_element(degree, z));
}

PyResult<Ref> intkambe_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<3>("intkambe_scalar", {"n", "z", "eta"}, 3, a, n, kw));
  NUVREL_PY_ASSIGN(std::int32_t order, args::to_int32(p[0], "n"));
  NUVREL_PY_ASSIGN(Complex z, args::to_complex(p[1], "z"));
  NUVREL_PY_ASSIGN(Complex eta, args::to_complex(p[2], "eta"));
  return complex_result(special::intkambe_element(order, z, eta));
}

PyResult<Ref> wigner3j_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static constexpr std::array<const char*, 6> names = {"j1", "j2", "j3", "m1", "m2", "m3"};
  NUVREL_PY_ASSIGN(auto p, args::parse<6>("wigner3j_scalar", names, 6, a, n, kw));
  std::int32_t j[6];
  for (int k = 0; k < 6; ++k) {
    NUVREL_PY_ASSIGN(j[k], args::to_int32(p[k], names[k]));
  }
  for (std::int32_t v : j)
    if (v < -special::wigner::kMaxLabel || v > special::wigner::kMaxLabel)
      return value_error("Wigner labels must be integers in [-260, 260]");
  return Ref(PyFloat_FromDouble(special::wigner3j(j[0], j[1], j[2], j[3], j[4], j[5])));
}

PyResult<Ref> lpmv_real_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<3>("lpmv_real_scalar", {"degree", "order", "x"}, 3, a, n, kw));
  NUVREL_PY_ASSIGN(double degree, args::to_double(p[0], "degree"));
  NUVREL_PY_ASSIGN(double order, args::to_double(p[1], "order"));
  NUVREL_PY_ASSIGN(double x, args::to_double(p[2], "x"));
  Result<double> r = special::lpmv_real(degree, order, x);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return Ref(PyFloat_FromDouble(r.value()));
}

}  // namespace

}  // namespace nuvrel::py::ufunc::fast_paths

namespace nuvrel::py {
namespace fp = ufunc::fast_paths;
PyMethodDef rows::angular_scalar = NUVREL_FAST_ROW(
    "angular_scalar", fp::angular_scalar,
    "angular_scalar(degree, order, z, function)\n--\n\n"
    "One element of `lpmv`, `pi_fun` or `tau_fun`: `special::angular_value`.");
PyMethodDef rows::hankel_scalar = NUVREL_FAST_ROW(
    "hankel_scalar", fp::hankel_scalar,
    "hankel_scalar(order, z, first)\n--\n\n"
    "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`.");
PyMethodDef rows::incgamma_scalar = NUVREL_FAST_ROW(
    "incgamma_scalar", fp::incgamma_scalar,
    "incgamma_scalar(n, z)\n--\n\n"
    "One element of `incgamma`: `special::incgamma`.");
PyMethodDef rows::intkambe_scalar = NUVREL_FAST_ROW(
    "intkambe_scalar", fp::intkambe_scalar,
    "intkambe_scalar(n, z, eta)\n--\n\n"
    "One element of `intkambe`: `special::intkambe`.");
PyMethodDef rows::lpmv_real_scalar = NUVREL_FAST_ROW(
    "lpmv_real_scalar", fp::lpmv_real_scalar,
    "lpmv_real_scalar(degree, order, x)\n--\n\n"
    "One element of `lpmv` with real arguments: `special::lpmv_real`.");
PyMethodDef rows::wigner3j_scalar = NUVREL_FAST_ROW(
    "wigner3j_scalar", fp::wigner3j_scalar,
    "wigner3j_scalar(j1, j2, j3, m1, m2, m3)\n--\n\n"
    "One element of `wigner3j`: `special::wigner3j`.");
}  // namespace nuvrel::py
