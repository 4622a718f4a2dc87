// Adding named objects to the module and its __all__.
#include "registry.hpp"

#include <stdexcept>
#include <string>

namespace nuvrel::py::module {

PyStatus type_mismatch(PyObject* object, PyTypeObject* expected) {
  return type_error(std::string("'") + Py_TYPE(object)->tp_name + "' object is not an instance of '" +
                    expected->tp_name + "'");
}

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

PyStatus add_object(PyObject* module, const char* name, PyObject* object) {
  Ref n(PyUnicode_FromString(name));
  if (!n) {
    PyErr_WriteUnraisable(nullptr);
    throw std::runtime_error("could not create a name string");
  }
  return add_object(module, n.get(), object);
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

}  // namespace nuvrel::py::module
