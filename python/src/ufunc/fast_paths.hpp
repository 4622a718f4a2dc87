// What the front ends share: the binding of "(named..., *args, **kwargs)"
// calls and the readers of a single small vector. A front end computes a
// single point or plain numbers itself and hands every other call unchanged
// to its registered ufunc (ffi.hpp, call_registered).
#pragma once

#include <array>
#include <optional>

#include "../pyerror.hpp"
#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::py::ufunc::fast_paths {

// The arguments of a call to f(a, b, ..., *args, **kwargs).
template <std::size_t N>
struct Bound {
  std::array<PyObject*, N> named{};  // borrowed
  PyObject* rest = nullptr;          // tuple of the further positional arguments, or null
  Ref rest_owner;
  PyObject* kwargs = nullptr;        // the further keyword arguments, or null when there are none
  Ref kwargs_owner;
  // Nothing beyond the named parameters.
  bool simple() const { return rest == nullptr && kwargs == nullptr; }
};

// Binds the named parameters (positional or by keyword, all required) as
// Python does; errors read as CPython's own TypeErrors.
PyStatus bind(const char* fname, const char* const* names, std::size_t count, PyObject* args, PyObject* kwargs,
              PyObject** named, Ref& rest, Ref& rest_kwargs);

template <std::size_t N>
PyResult<Bound<N>> bind(const char* fname, const std::array<const char*, N>& names, PyObject* args,
                        PyObject* kwargs) {
  Bound<N> b;
  NUVREL_PY_TRY(bind(fname, names.data(), N, args, kwargs, b.named.data(), b.rest_owner, b.kwargs_owner));
  b.rest = b.rest_owner.get();
  b.kwargs = b.kwargs_owner.get();
  return b;
}

// d (2 or 3) values from an exact one-dimensional, contiguous, aligned
// float64 (complex128) NumPy array of d elements, or from an exact tuple or
// list of d numbers; the third slot is 0 when d is 2. Anything else gives
// nothing and never raises. A complex item does not count as real.
std::optional<std::array<double, 3>> single_real_components(PyObject* obj, int d);
std::optional<std::array<Complex, 3>> single_complex_components(PyObject* obj, int d);

// A new float64 (complex128) array of shape (d,) holding the first d values.
PyResult<Ref> small_real_array(const double* values, int d);
PyResult<Ref> small_complex_array(const Complex* values, int d);

}  // namespace nuvrel::py::ufunc::fast_paths
