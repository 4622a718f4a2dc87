// The rows of the module's functions, each defined in its domain's binding
// file. module.cpp lists them in the order of __all__.
#pragma once

#include "pyerror.hpp"

// A domain file defines its rows as
//   PyMethodDef rows::set_num_threads = NUVREL_FAST_ROW("set_num_threads", wrapper, "set_num_threads(threads)\n--\n\n...");
// (NUVREL_NOARG_ROW / NUVREL_VAR_ROW for the other conventions, from call.hpp),
// declares them here, and module.cpp lists &rows::name in kFunctions.
namespace nuvrel::py::rows {
// runtime.cpp
extern PyMethodDef after_fork, set_num_threads, thread_info;
extern PyMethodDef build_profile, fallback_pool_unused_for_tests, run_flushing_for_tests;
extern PyMethodDef angular_scalar, hankel_scalar, incgamma_scalar, intkambe_scalar, lpmv_real_scalar, wigner3j_scalar;
// ufunc/fast_paths_lattice.cpp (volume and reciprocal are published by the ufunc registration)
extern PyMethodDef volume, reciprocal;
extern PyMethodDef dsumcw1d_scalar, dsumcw1d_shift_scalar, dsumcw2d_scalar;
// lattice.cpp
extern PyMethodDef diffraction_orders, first_brillouin, lattice_cube;
}  // namespace nuvrel::py::rows

namespace nuvrel::py::module {
// Appends the name to __all__, then sets the attribute.
PyStatus add_object(PyObject* module, PyObject* name, PyObject* object);
PyStatus add_object(PyObject* module, const char* name, PyObject* object);
// Adds a function from its row under its own name, or under attribute with
// __module__ module_name.
PyStatus add_function(PyObject* module, PyMethodDef* row, const char* attribute = nullptr,
                      const char* module_name = nullptr);
}  // namespace nuvrel::py::module
