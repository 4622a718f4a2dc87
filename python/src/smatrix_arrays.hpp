// S-matrices at the Python boundary: complex (2, 2, n, n) arrays whose
// element [a, b, i, j] is entry (i, j) of block s[a][b], copied into owned
// core values with the lock held.
#pragma once

#include <cstdint>
#include <string>

#include "nuvrel/smatrix/planar.hpp"
#include "pyerror.hpp"
#include "views.hpp"

namespace nuvrel::py::smatrix_arrays {

// A strict (2, 2, n, n) complex128 argument: ValueError "{name} must have
// shape (2, 2, n, n) with n > 0" otherwise.
PyResult<smatrix::SMatrix> smatrix_argument(const views::View<Complex, 4>& v, const char* name);
// A tangent of exactly (2, 2, n, n) with finite entries.
PyResult<smatrix::SMatrix> smatrix_tangent(views::AsArray<Complex> t, std::uint64_t n);
// A cotangent of exactly (2, 2, n, n) with finite entries.
PyResult<smatrix::SMatrix> smatrix_cotangent(views::AsArray<Complex> t, std::uint64_t n);
// C-ordered (2, 2, n, n) values.
PyResult<Ref> smatrix_to_array(const smatrix::SMatrix& s);
// The same written in place by `write`, through row-major views of the
// array's four blocks (convert::written_array).
PyResult<Ref> written_smatrix_array(std::uint64_t n, threads::FunctionRef<void(const smatrix::SMatrixTarget&)> write);
// ValueError "{name} must have shape {shape}".
PyError shape_error(const char* name, const std::string& shape);

}  // namespace nuvrel::py::smatrix_arrays
