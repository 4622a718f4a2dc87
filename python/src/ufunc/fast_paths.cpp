// One-element functions: a single ufunc element from Python scalars, on the
// calling thread with the interpreter lock held, without NumPy.
#include "../bind.hpp"
#include "../registry.hpp"
#include "../special_args.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"
#include "nuvrel/sf/labels.hpp"
#include "nuvrel/sf/legendre.hpp"
#include "nuvrel/sf/wigner.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

// Evaluates one element of a special function from arguments already converted to C++ types and
// wraps the result as a Python number. The wrappers whose core call yields a complex Result hand
// it to complex_result, which turns a failure into a Python exception and a value into a complex
// object. lpmv_real_scalar does the same inline for a double. wigner3j_scalar tests its labels
// first, since its core call gives a bare number with no error to convert. function_list binds
// these wrappers to their Python names.
PyResult<Ref> complex_result(Result<Complex> r) {
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return Ref(PyComplex_FromDoubles(r.value().re, r.value().im));
}

// Both Hankel functions share one core call and differ only in the kind: first = true picks kH1,
// false picks kH2.
PyResult<Ref> hankel_scalar(double order, Complex z, bool first) {
  const auto kind = first ? sf::bessel::kH1 : sf::bessel::kH2;
  return complex_result(sf::bessel::value(order, z, kind, false, 0));
}

PyResult<Ref> angular_scalar(double degree, double order, Complex z, sf::AngularFunction f) {
  return complex_result(sf::angular_value(degree, order, z.re, z.im, f));
}

PyResult<Ref> incgamma_scalar(double n, Complex z) { return complex_result(sf::incgamma_element(n, z)); }

PyResult<Ref> intkambe_scalar(std::int32_t n, Complex z, Complex eta) {
  return complex_result(sf::intkambe_element(n, z, eta));
}

PyResult<Ref> wigner3j_scalar(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                              std::int32_t m3) {
  // All six labels are tested before the core call, so one label of 261 raises ValueError whatever
  // the others are. No relation between the labels is tested here.
  for (std::int32_t v : {j1, j2, j3, m1, m2, m3})
    if (!sf::label_in_range(v)) return value_error("Wigner labels must be integers in [-260, 260]");
  return Ref(PyFloat_FromDouble(sf::wigner3j(j1, j2, j3, m1, m2, m3)));
}

PyResult<Ref> lpmv_real_scalar(double degree, double order, double x) {
  Result<double> r = sf::lpmv_real(degree, order, x);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return Ref(PyFloat_FromDouble(r.value()));
}


// The argument names stand in the order of the C++ parameters, so reordering a function's
// parameters means reordering its names too.
module::Functions function_list{
    {Group::ScalarsAndFrontEnds, bind::function<angular_scalar>(
        "angular_scalar", {"degree", "order", "z", "function"},
        "One element of `lpmv`, `pi_fun` or `tau_fun`: `special::angular_value`.")},
    {Group::ScalarsAndFrontEnds, bind::function<hankel_scalar>(
        "hankel_scalar", {"order", "z", "first"}, "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`.")},
    {Group::ScalarsAndFrontEnds, bind::function<incgamma_scalar>(
        "incgamma_scalar", {"n", "z"}, "One element of `incgamma`: `special::incgamma`.")},
    {Group::ScalarsAndFrontEnds, bind::function<intkambe_scalar>(
        "intkambe_scalar", {"n", "z", "eta"}, "One element of `intkambe`: `special::intkambe`.")},
    {Group::ScalarsAndFrontEnds, bind::function<lpmv_real_scalar>(
        "lpmv_real_scalar", {"degree", "order", "x"}, "One element of `lpmv` with real arguments: `special::lpmv_real`.")},
    {Group::ScalarsAndFrontEnds, bind::function<wigner3j_scalar>(
        "wigner3j_scalar", {"j1", "j2", "j3", "m1", "m2", "m3"}, "One element of `wigner3j`: `special::wigner3j`.")},
};

}  // namespace

}  // namespace nuvrel::py::ufunc::fast_paths
