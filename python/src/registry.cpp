// Adding named objects to the module and its __all__.
#include "registry.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nuvrel::py::module {

namespace {

// Function-local statics: the lists of every file add themselves during the
// extension's static initialisation, in no fixed order.
std::vector<Functions*>& function_lists() {
  static std::vector<Functions*> lists;
  return lists;
}
std::vector<const Classes*>& class_lists() {
  static std::vector<const Classes*> lists;
  return lists;
}

// By group, then by name with a leading underscore (a private name) ignored.
bool before(Group a, const char* a_name, Group b, const char* b_name) {
  if (a != b) return a < b;
  while (*a_name == '_') ++a_name;
  while (*b_name == '_') ++b_name;
  // Names differing only in leading underscores tie: "_beta" and "beta" both sort after "alpha",
  // neither before the other.
  return std::strcmp(a_name, b_name) < 0;
}

}  // namespace

Functions::Functions(std::initializer_list<Function> functions) : rows_(functions) {
  // Only the address is kept, so the object must stay in place for as long as the registry is
  // used.
  function_lists().push_back(this);
}

Classes::Classes(std::initializer_list<classes::ClassRow> rows) : rows_(rows) { class_lists().push_back(this); }

// Collects the rows with no published attribute; published() takes the rest. The pointers lead
// into the lists' own rows, so changes made through them are seen by later calls.
std::vector<Function*> functions() {
  std::vector<Function*> all;
  for (Functions* list : function_lists())
    for (Function& f : list->rows())
      if (f.published.attribute == nullptr) all.push_back(&f);
  std::sort(all.begin(), all.end(), [](const Function* a, const Function* b) {
    return before(a->group, a->row.ml_name, b->group, b->row.ml_name);
  });
  // Compares full names, so "_f" and "f", which tie in the sort, are both accepted.
  for (std::size_t i = 1; i < all.size(); ++i)
    if (std::strcmp(all[i - 1]->row.ml_name, all[i]->row.ml_name) == 0)
      bind::declaration_defect(all[i]->row.ml_name, "one name registered twice");
  return all;
}

std::vector<Function*> published() {
  std::vector<Function*> all;
  for (Functions* list : function_lists())
    for (Function& f : list->rows())
      if (f.published.attribute != nullptr) all.push_back(&f);
  // Ordered by place alone; std::sort leaves the order of equal places unspecified.
  std::sort(all.begin(), all.end(),
            [](const Function* a, const Function* b) { return a->published.place < b->published.place; });
  return all;
}

std::vector<const classes::ClassRow*> class_rows() {
  std::vector<const classes::ClassRow*> all;
  for (const Classes* list : class_lists())
    for (const classes::ClassRow& row : list->rows()) all.push_back(&row);
  std::sort(all.begin(), all.end(), [](const classes::ClassRow* a, const classes::ClassRow* b) {
    return before(a->group, a->name, b->group, b->name);
  });
  for (std::size_t i = 1; i < all.size(); ++i)
    if (std::strcmp(all[i - 1]->name, all[i]->name) == 0)
      bind::declaration_defect(all[i]->name, "one name registered twice");
  return all;
}

// Searches published and unpublished rows alike, by exact name with underscores counted; null when
// there is no match.
PyMethodDef* function_row(std::string_view name) {
  for (Functions* list : function_lists())
    for (Function& f : list->rows())
      if (name == f.row.ml_name) return &f.row;
  return nullptr;
}

PyStatus add_object(PyObject* module, PyObject* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to a new list; any other failure is handed to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all) return PyError::fetch();
    // The module takes its own reference, so `all` remains valid for the append below.
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return PyError::fetch();
  }
  if (!PyList_Check(all.get())) return not_instance(all.get(), &PyList_Type);
  // Nothing looks for an existing entry: adding a name twice lists it twice, while the attribute
  // is simply replaced.
  if (PyList_Append(all.get(), name) != 0) {
    // This failure leaves as a C++ exception, not a PyStatus, so the Python error is cleared first
    // and none stays pending during unwinding.
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, object) != 0) return PyError::fetch();
  return Unit{};
}

PyStatus add_object(PyObject* module, const char* name, PyObject* object) {
  Ref n(PyUnicode_FromString(name));
  if (!n) {
    // Reports the pending Python error and clears it before the throw.
    PyErr_WriteUnraisable(nullptr);
    throw std::runtime_error("could not create a name string");
  }
  return add_object(module, n.get(), object);
}

// The function object keeps the `row` pointer without copying the struct, so the row must outlive
// it. A null `module_name` means the module's own name.
PyStatus add_function(PyObject* module, PyMethodDef* row, const char* attribute, const char* module_name) {
  Ref modname(module_name ? PyUnicode_FromString(module_name) : PyModule_GetNameObject(module));
  if (!modname) return PyError::fetch();
  // The module is bound as the function's self, and modname becomes its __module__.
  Ref fn(PyCMethod_New(row, module, modname.get(), nullptr));
  if (!fn) return PyError::fetch();
  // A given attribute name replaces the function's own __name__, which comes from the row's
  // ml_name.
  if (attribute != nullptr) return add_object(module, attribute, fn.get());
  Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return PyError::fetch();
  if (!PyUnicode_Check(name.get())) return not_instance(name.get(), &PyUnicode_Type);
  return add_object(module, name.get(), fn.get());
}

}  // namespace nuvrel::py::module
