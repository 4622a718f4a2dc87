// Module definition and start-up: the exec function adds every class,
// function and ufunc from one table, in the order of __all__.
#include <stdexcept>

#include "call.hpp"
#include "numpy_api.hpp"
#include "registry.hpp"
#include "ufunc/ffi.hpp"

namespace nuvrel::py::module {

namespace {

// The module functions, in the order of __all__.
PyMethodDef* const kFunctions[] = {
    // Thread control.
    &rows::after_fork,
    &rows::set_num_threads,
    &rows::thread_info,
    // Module-level functions.
    &rows::build_profile,
    &rows::fallback_pool_unused_for_tests,
    &rows::run_flushing_for_tests,
    // Scalar functions and front ends.
    &rows::angular_scalar,
    &rows::dsumcw1d_scalar,
    &rows::dsumcw1d_shift_scalar,
    &rows::dsumcw2d_scalar,
    &rows::hankel_scalar,
    &rows::incgamma_scalar,
    &rows::intkambe_scalar,
    &rows::lpmv_real_scalar,
    &rows::wigner3j_scalar,
    // Lattice geometry.
    &rows::lattice_cube,
    &rows::first_brillouin,
    &rows::diffraction_orders,
};

PyStatus type_mismatch(PyObject* object, PyTypeObject* expected) {
  return type_error(std::string("'") + Py_TYPE(object)->tp_name + "' object is not an instance of '" +
                    expected->tp_name + "'");
}

PyStatus exec_steps(PyObject* module) {
  if (module == nullptr) return PyError::fetch();
  if (!PyModule_Check(module)) return type_mismatch(module, &PyModule_Type);
  // Class objects and the pool are process-wide: one interpreter only.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    return PyError(PyExc_ImportError, "nuvrel_rs._native can only be imported in the main interpreter");
  if (import_numpy_array() != 0) return PyError::fetch();
  for (PyMethodDef* row : kFunctions) {
    if (row == nullptr) continue;
    NUVREL_PY_TRY(add_function(module, row));
  }
  return ufunc::register_all(module);
}

int exec(PyObject* module) {
  PyObject* r = run([&]() -> PyResult<Ref> {
    NUVREL_PY_TRY(exec_steps(module));
    return Ref::borrow(Py_None);
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyStatus add_object(PyObject* module, PyObject* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all) return PyError::fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return PyError::fetch();
  }
  if (!PyList_Check(all.get())) return type_mismatch(all.get(), &PyList_Type);
  if (PyList_Append(all.get(), name) != 0) {
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, object) != 0) return PyError::fetch();
  return Unit{};
}

PyStatus add_function(PyObject* module, PyMethodDef* row, const char* attribute, const char* module_name) {
  Ref modname(module_name ? PyUnicode_FromString(module_name) : PyModule_GetNameObject(module));
  if (!modname) return PyError::fetch();
  Ref fn(PyCMethod_New(row, module, modname.get(), nullptr));
  if (!fn) return PyError::fetch();
  if (attribute != nullptr) return add_object(module, attribute, fn.get());
  Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return PyError::fetch();
  if (!PyUnicode_Check(name.get())) return type_mismatch(name.get(), &PyUnicode_Type);
  return add_object(module, name.get(), fn.get());
}

PyStatus add_object(PyObject* module, const char* name, PyObject* object) {
  Ref n(PyUnicode_FromString(name));
  if (!n) {
    PyErr_WriteUnraisable(nullptr);
    throw std::runtime_error("could not create a name string");
  }
  return add_object(module, n.get(), object);
}

}  // namespace nuvrel::py::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
  return PyModuleDef_Init(&nuvrel::py::module::definition);
}
