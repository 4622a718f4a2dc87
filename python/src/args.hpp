// Argument extraction: matching fast-call arguments to parameter names and
// converting Python scalars. A failed conversion keeps its exception type and
// message and gets the note "while processing '{name}'".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::args {

// Matches positional and keyword arguments of a fast call against `names`;
// the first `required` are required. Fills out[i] with a borrowed object or
// nullptr for an omitted optional parameter. Errors read as CPython's own.
PyStatus parse(const char* fname, const char* const* names, std::size_t count, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
struct Parsed {
  std::array<PyObject*, N> obj{};
  PyObject* operator[](std::size_t i) const { return obj[i]; }
};

template <std::size_t N>
PyResult<Parsed<N>> parse(const char* fname, const std::array<const char*, N>& names, std::size_t required,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Parsed<N> p;
  NUVREL_PY_TRY(parse(fname, names.data(), N, required, args, nargs, kwnames, p.obj.data()));
  return p;
}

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
