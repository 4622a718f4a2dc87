// What the module registers, declared where it is bound: each domain binding
// file lists its functions and its classes once, each with its group, and
// the module adds them in the order of __all__ (group by group, the classes
// of a group before its functions, each sorted by name, a leading underscore
// ignored; the ufuncs last).
//
//   module::Functions functions{
//       {Group::ThreadControl, bind::function<set_num_threads>("set_num_threads", {"threads"}, "...")},
//   };
//   module::Classes classes{
//       {"BesselContext", nullptr, Group::SpecialFunctions, &classes::ContextClass<BesselBinding>::impl},
//   };
//
// (at namespace scope in the binding file: each list adds itself while the
// extension loads, before the module's exec runs).
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "pyerror.hpp"

namespace nuvrel::py {
// The binding files name a row's group as Group::X.
using classes::Group;
}  // namespace nuvrel::py

namespace nuvrel::py::module {

// A front end that the ufunc registration publishes after the ufuncs, under
// another attribute name and with its own __module__, in the order of place.
struct Published {
  const char* attribute = nullptr;  // nullptr: an ordinary function of its group
  const char* module_name = nullptr;
  int place = 0;
};

struct Function {
  Group group;
  PyMethodDef row;
  Published published{};
};

// A binding file's functions; the rows keep their addresses for the process
// (the function objects point at them).
class Functions {
 public:
  Functions(std::initializer_list<Function> functions);
  Functions(const Functions&) = delete;
  Functions& operator=(const Functions&) = delete;
  std::vector<Function>& rows() { return rows_; }

 private:
  std::vector<Function> rows_;
};

// A binding file's classes.
class Classes {
 public:
  Classes(std::initializer_list<classes::ClassRow> rows);
  Classes(const Classes&) = delete;
  Classes& operator=(const Classes&) = delete;
  const std::vector<classes::ClassRow>& rows() const { return rows_; }

 private:
  std::vector<classes::ClassRow> rows_;
};

// Every ordinary function in the order of __all__.
std::vector<Function*> functions();
// The published front ends in order of place.
std::vector<Function*> published();
// Every class in the order of __all__.
std::vector<const classes::ClassRow*> class_rows();
// The row of the function of this __name__ (the probe modules add a few), or
// nullptr.
PyMethodDef* function_row(std::string_view name);

// Appends the name to __all__, then sets the attribute.
PyStatus add_object(PyObject* module, PyObject* name, PyObject* object);
PyStatus add_object(PyObject* module, const char* name, PyObject* object);
// Adds a function from its row under its own name, or under attribute with
// __module__ module_name.
PyStatus add_function(PyObject* module, PyMethodDef* row, const char* attribute = nullptr,
                      const char* module_name = nullptr);
}  // namespace nuvrel::py::module
