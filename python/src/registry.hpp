// The rows of the module's functions, each defined in its domain's binding
// file. module.cpp lists them in the order of __all__.
#pragma once

#include "pyerror.hpp"

namespace nuvrel::py::rows {
}  // namespace nuvrel::py::rows

namespace nuvrel::py::module {
// Appends the name to __all__, then sets the attribute.
PyStatus add_object(PyObject* module, PyObject* name, PyObject* object);
PyStatus add_object(PyObject* module, const char* name, PyObject* object);
}  // namespace nuvrel::py::module
