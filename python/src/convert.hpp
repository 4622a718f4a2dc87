// Core results to NumPy arrays: owned buffers handed over without copying,
// owned by a capsule set as the array's base.
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::convert {

using Shape = std::vector<std::uint64_t>;

// A C-contiguous array of the given shape over the buffer (consumed). A
// buffer whose length differs from the shape's count is a shape error.
PyResult<Ref> complex_output_array(numerics::Buffer<Complex> values, const Shape& shape);
PyResult<Ref> real_output_array(numerics::Buffer<double> values, const Shape& shape);
PyResult<Ref> int_output_array(numerics::Buffer<std::int64_t> values, const Shape& shape);
PyResult<Ref> byte_output_array(numerics::Buffer<std::uint8_t> values, const Shape& shape);

// An F-contiguous (rows, cols) array over the matrix's own buffer.
PyResult<Ref> complex_array_from_shape(numerics::ComplexMatrix matrix);
// A C-contiguous copy of the matrix; allocation failure is a MemoryError.
PyResult<Ref> matrix_to_array(const numerics::ComplexMatrix& matrix);

}  // namespace nuvrel::py::convert
