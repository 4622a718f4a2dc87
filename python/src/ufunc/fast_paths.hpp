// What the front ends share: the readers of a single small vector, and the
// padded lattice cell of the lattice front ends. A front end computes a
// single point or plain numbers itself and hands every other call unchanged
// to its registered ufunc (ffi.hpp, call_registered).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "../pyerror.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::py::ufunc::fast_paths {

// d (2 or 3) values from an exact one-dimensional, contiguous, aligned
// float64 (complex128) NumPy array of d elements, or from an exact tuple or
// list of d numbers; the third slot is 0 when d is 2. Anything else gives
// nothing and never raises. A complex item does not count as real. Where
// that array, or an array among the items, lies in memory that Python code
// run before in the call (an item's __float__) may have freed, it gives
// nothing and sets `unreadable` to that array (the caller's refusal,
// views::unreadable_error).
std::optional<std::array<double, 3>> single_real_components(PyObject* obj, int d, PyArrayObject*& unreadable);
std::optional<std::array<Complex, 3>> single_complex_components(PyObject* obj, int d, PyArrayObject*& unreadable);

// A new float64 (complex128) array of shape (d,) holding the first d values.
PyResult<Ref> small_real_array(const double* values, int d);
PyResult<Ref> small_complex_array(const Complex* values, int d);

// The 3 x 3 row-major cell of a d x d cell (d <= 3) given as d * d values in
// row-major order, copied bit for bit, zero outside the leading block.
template <class T>
std::array<T, 9> scalar_cell(std::uint64_t d, std::span<const T> values) {
  std::array<T, 9> cell{};
  for (std::uint64_t i = 0; i < d && i < 3; ++i)
    for (std::uint64_t j = 0; j < d && j < 3; ++j) cell[3 * i + j] = values[d * i + j];
  return cell;
}

// The upper-left a x b corner (a, b <= 3) of a row-major 3 x 3 block, as an
// owned row-major buffer.
inline Result<numerics::Buffer<double>> reciprocal_scalar_cell(std::uint64_t a, std::uint64_t b,
                                                               const std::array<double, 9>& block) {
  NUVREL_ASSIGN(numerics::Buffer<double> out, numerics::alloc_buffer<double>(a * b));
  for (std::uint64_t i = 0; i < a; ++i)
    for (std::uint64_t j = 0; j < b; ++j) out[i * b + j] = block[3 * i + j];
  return out;
}

}  // namespace nuvrel::py::ufunc::fast_paths
