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
PyResult<std::uint32_t> to_uint32(PyObject* o, const char* name);
// An integer 0 to 255 (a polarization or an order byte); any other integer
// is the OverflowError of out_of_range.
PyResult<std::uint8_t> to_uint8(PyObject* o, const char* name);
// A Python or NumPy bool, nothing else: TypeError "'{type}' object is not an
// instance of 'bool'".
PyResult<bool> to_bool(PyObject* o, const char* name);
// A sequence of non-negative integers (a shape); a str is refused.
PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name);

// The pending exception, noted with the argument's name (none for nullptr).
PyError noted(const char* name);
// The error, noted likewise.
PyError note(PyError e, const char* name);
// OverflowError "out of range integral type conversion attempted", noted
// likewise: an integer that does not fit the argument's type.
PyError out_of_range(const char* name);

// The items of a sequence argument that is not a str, as a new fast
// sequence: TypeError "Can't extract `str` to `Vec`" or "'{type}' object is
// not an instance of 'Sequence'" otherwise.
PyResult<Ref> sequence(PyObject* o, const char* name);
// The same of exactly n items: ValueError "expected a sequence of length {n}
// (got {len})" otherwise.
PyResult<Ref> fixed_sequence(PyObject* o, const char* name, Py_ssize_t n);
// A tuple (a subclass counts, a list does not) of exactly n items: TypeError
// "'{type}' object is not an instance of 'tuple'" or ValueError "expected
// tuple of length {n}, but got tuple of length {len}" otherwise.
PyStatus fixed_tuple(PyObject* o, const char* name, Py_ssize_t n);

// The items of such a sequence, each converted by `item` (PyObject* to
// PyResult<T>) in order; the first failure ends the conversion.
template <class T, class F>
PyResult<std::vector<T>> items(PyObject* o, const char* name, F&& item) {
  NUVREL_PY_ASSIGN(Ref seq, sequence(o, name));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    NUVREL_PY_ASSIGN(T v, item(PySequence_Fast_GET_ITEM(seq.get(), i)));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace nuvrel::py::args
