// Module definition and start-up: the exec function adds every class,
// function and ufunc that the binding files registered, in the order of
// __all__.
#include <stdexcept>

#include "call.hpp"
#include "classes.hpp"
#include "numpy_api.hpp"
#include "registry.hpp"
#include "ufunc/ffi.hpp"

namespace nuvrel::py::module {

namespace {

PyStatus exec_steps(PyObject* module) {
  if (module == nullptr) return PyError::fetch();
  if (!PyModule_Check(module)) return not_instance(module, &PyModule_Type);
  // Class objects and the pool are process-wide: one interpreter only.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    return PyError(PyExc_ImportError, "nuvrel_rs._native can only be imported in the main interpreter");
  if (import_numpy_array() != 0) return PyError::fetch();
  const auto classes = class_rows();
  std::size_t next = 0;
  // Each group's classes come before its functions.
  auto add_classes = [&](Group group) -> PyStatus {
    for (; next < classes.size() && classes[next]->group <= group; ++next)
      NUVREL_PY_TRY(classes::add_to_module(module, *classes[next]));
    return Unit{};
  };
  for (Function* f : functions()) {
    NUVREL_PY_TRY(add_classes(f->group));
    NUVREL_PY_TRY(add_function(module, &f->row));
  }
  NUVREL_PY_TRY(add_classes(Group::ScalarsAndFrontEnds));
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

}  // namespace nuvrel::py::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
  return PyModuleDef_Init(&nuvrel::py::module::definition);
}
