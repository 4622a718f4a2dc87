// Shared set-up of the test-only probe modules.
#pragma once

#include <initializer_list>

#include "pyerror.hpp"

namespace nuvrel::py::probe {

// Adds each row as a module function (rows may carry METH_STATIC, which
// module method tables refuse). 0, or -1 with the exception set.
inline int add_functions(PyObject* module, std::initializer_list<PyMethodDef*> rows) {
  for (PyMethodDef* row : rows) {
    PyObject* fn = PyCMethod_New(row, module, nullptr, nullptr);
    if (fn == nullptr || PyModule_AddObject(module, row->ml_name, fn) != 0) {
      Py_XDECREF(fn);
      return -1;
    }
  }
  return 0;
}

}  // namespace nuvrel::py::probe
