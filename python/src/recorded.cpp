#include "recorded.hpp"

#include <string>

namespace nuvrel::py::recorded {

PyResult<Ref> fixed_sequence(PyObject* o, const char* name, Py_ssize_t n) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return args::noted(name);
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
    return args::noted(name);
  }
  Ref seq(PySequence_Fast(o, ""));
  if (!seq) return args::noted(name);
  const Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.get());
  if (got != n)
    return with_argument_note(value_error("expected a sequence of length " + std::to_string(n) + " (got " +
                                          std::to_string(got) + ")"),
                              name);
  return seq;
}

}  // namespace nuvrel::py::recorded
