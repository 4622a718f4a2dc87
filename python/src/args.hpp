// Conversion of Python arguments (bind.hpp matches them to the parameters).
// A failed conversion keeps its exception type and message and gets the note
// "while processing '{name}'".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::args {

PyResult<double> to_double(PyObject* o, const char* name);
PyResult<Complex> to_complex(PyObject* o, const char* name);
PyResult<std::int64_t> to_int64(PyObject* o, const char* name);
PyResult<std::int32_t> to_int32(PyObject* o, const char* name);
PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name);
PyResult<bool> to_bool(PyObject* o, const char* name);
// A sequence of non-negative integers (a shape); a str is refused.
PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name);

// The pending exception, noted with the argument's name.
PyError noted(const char* name);

}  // namespace nuvrel::py::args

#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::py::args {

// "legendre", "pi" or "tau" (case-sensitive).
PyResult<special::AngularFunction> angular_function(PyObject* o, const char* name);

}  // namespace nuvrel::py::args
