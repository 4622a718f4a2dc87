/*
 * Builds the Python type objects of the module's classes on first request and caches each in its
 * TypeCell. Module setup and instance creation both go through type_object, which calls the row's
 * create function, and that ends in create_type. The cells have no lock of their own, so callers
 * must hold the interpreter lock.
 */
#include "classes.hpp"

#include "registry.hpp"

namespace nuvrel::py::classes {

const ClassRow* row_of(const TypeCell* cell) {
  for (const ClassRow* row : module::class_rows())
    if (row->impl->cell == cell) return row;
  return nullptr;
}

PyObject* create_type(TypeCell& cell, const ClassRow& row, PyMethodDef* methods, std::size_t basic_size,
                      destructor dealloc, const TypeHooks& hooks) {
  // The full name must outlive the type: the cell keeps it.
  cell.full_name = std::string("nuvrel_rs._native.") + row.name;
  // Room for two fixed slots, three optional ones and the terminator; a further slot needs a
  // larger array.
  PyType_Slot slots[6];
  int k = 0;
  slots[k++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  slots[k++] = {Py_tp_methods, methods};
  if (row.doc != nullptr && *row.doc != '\0') slots[k++] = {Py_tp_doc, const_cast<char*>(row.doc)};
  if (hooks.new_ != nullptr) slots[k++] = {Py_tp_new, reinterpret_cast<void*>(hooks.new_)};
  if (hooks.getset != nullptr) slots[k++] = {Py_tp_getset, hooks.getset};
  slots[k] = {0, nullptr};
  // Without a constructor instances come from the module's functions only.
  // No BASETYPE (not subclassable), no GC (contents hold no Python object).
  const unsigned flags = Py_TPFLAGS_DEFAULT | (hooks.new_ == nullptr ? Py_TPFLAGS_DISALLOW_INSTANTIATION : 0);
  PyType_Spec description{cell.full_name.c_str(), static_cast<int>(basic_size), 0, flags, slots};
  return PyType_FromModuleAndSpec(nullptr, &description, nullptr);
}

PyResult<PyObject*> type_object(const ClassRow& row) {
  TypeCell& cell = *row.impl->cell;
  if (cell.type != nullptr) return cell.type;
  PyObject* made = row.impl->create(row);
  if (made == nullptr) {
    // The builder's error is taken out of the interpreter first, so it can become the cause of the
    // RuntimeError.
    Ref cause = PyError::fetch().into_object();
    Ref exc = PyError(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + row.name)
                  .into_object();
    if (!exc) return PyError::fetch();
    if (cause) PyException_SetCause(exc.get(), cause.release());
    return PyError(std::move(exc));
  }
  // Tested again because creating a type can run Python code, and the cell may have been filled
  // meanwhile; the first type wins and the duplicate is dropped.
  if (cell.type == nullptr) {
    cell.type = made;  // kept for the life of the process
    cell.row = &row;
  } else {
    Py_DECREF(made);
  }
  return cell.type;
}

PyStatus add_to_module(PyObject* module, const ClassRow& row) {
  NUVREL_PY_ASSIGN(PyObject* type, type_object(row));
  return module::add_object(module, row.name, type);
}

PyObject* type_for_instance(TypeCell& cell) {
  if (cell.type != nullptr) return cell.type;
  // cell.row is set only once a type has been built, so a first request searches the rows.
  const ClassRow* row = cell.row != nullptr ? cell.row : row_of(&cell);
  if (row != nullptr) {
    auto t = type_object(*row);
    if (t.ok()) return t.value();
    std::move(t).error().raise();
    // Reports and clears the Python error before the C++ exception leaves; under run() that one
    // becomes PanicException.
    PyErr_WriteUnraisable(nullptr);
  }
  throw std::runtime_error(std::string("failed to create type object for `") + (row ? row->name : "?") + "`");
}

}  // namespace nuvrel::py::classes
