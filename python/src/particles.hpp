// Result and tangent helpers shared by the particle bindings (Mie
// coefficients and T-matrices).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "broadcast.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "views.hpp"

namespace nuvrel::py::particles {

// A new one-dimensional float64 or complex128 array holding a copy of v.
template <class T>
PyResult<Ref> vector_array(const std::vector<T>& v) {
  auto r = numerics::alloc_buffer<T>(v.size());
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  numerics::Buffer<T> out = std::move(r).value();
  std::copy(v.begin(), v.end(), out.begin());
  if constexpr (std::is_same_v<T, double>)
    return convert::real_output_array(std::move(out), convert::Shape{v.size()});
  else
    return convert::complex_output_array(std::move(out), convert::Shape{v.size()});
}

// The tangent of a real scalar input: zero-dimensional and finite.
inline PyResult<double> scalar_tangent(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(o, name));
  NUVREL_PY_ASSIGN(views::View<double> s, convert::real_tangent_scalar(std::move(v)));
  double x = 0.0;
  s.for_each([&](double v) { x = v; });
  return x;
}

// A tuple that takes over the new references (all released if one is null).
inline PyResult<Ref> tuple_of(std::initializer_list<PyObject*> items) {
  bool failed = false;
  for (PyObject* o : items) failed = failed || o == nullptr;
  PyObject* t = failed ? nullptr : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) {
    for (PyObject* o : items) Py_XDECREF(o);
    return PyError::fetch();
  }
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, o);
  return Ref(t);
}

}  // namespace nuvrel::py::particles
