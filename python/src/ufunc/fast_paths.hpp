// What the front ends share: the readers of a single small vector. A front
// end computes a single point or plain numbers itself and hands every other
// call unchanged to its registered ufunc (ffi.hpp, call_registered).
#pragma once

#include <array>
#include <optional>

#include "../pyerror.hpp"
#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::py::ufunc::fast_paths {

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
