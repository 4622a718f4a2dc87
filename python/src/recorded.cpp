#include "recorded.hpp"

#include <string>

namespace nuvrel::py::recorded {

PyResult<Ref> fixed_sequence(PyObject* o, const char* name, Py_ssize_t n) {
  NUVREL_PY_ASSIGN(Ref seq, args::sequence(o, name));
  const Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.get());
  if (got != n)
    return with_argument_note(value_error("expected a sequence of length " + std::to_string(n) + " (got " +
                                          std::to_string(got) + ")"),
                              name);
  return seq;
}

}  // namespace nuvrel::py::recorded
