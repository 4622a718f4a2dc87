// Owned Python references and the binding's error value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <type_traits>

#include "nuvrel/numerics/error.hpp"
#include <utility>
#include <variant>

namespace nuvrel::py {

// An owned (strong) reference; releases it on destruction. Only touched with
// the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}  // steals
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A Python exception to be raised: deferred (a built-in class and a message,
// built only when raised) or an exception object that already exists.
class PyError {
 public:
  PyError(PyObject* type, std::string message) : v_(Deferred{type, std::move(message)}) {}
  explicit PyError(Ref exception) : v_(std::move(exception)) {}
  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;
  PyError(const PyError&) = delete;
  PyError& operator=(const PyError&) = delete;

  // Takes over the pending exception (a SystemError when none is set).
  static PyError fetch();
  // Sets the error as the current exception; needs the interpreter lock.
  void raise() &&;

  bool deferred() const noexcept { return v_.index() == 0; }
  // The exception object, built now if deferred (null with the building
  // failure pending). Needs the interpreter lock.
  Ref into_object() &&;
  // The deferred form's class and message.
  PyObject* type() const;
  const std::string& message() const;
  // The exception object of the other form (borrowed; null where deferred).
  PyObject* object() const noexcept;
  // A sealed error already names what it is about: no argument note is
  // added to it on its way out (with_argument_note).
  PyError&& sealed() && noexcept {
    sealed_ = true;
    return std::move(*this);
  }
  bool is_sealed() const noexcept { return sealed_; }

 private:
  struct Deferred {
    PyObject* type;
    std::string message;
  };
  std::variant<Deferred, Ref> v_;
  bool sealed_ = false;
};

// A value or a PyError: the core's result template with the binding's error.
template <class T>
using PyResult = Expected<T, PyError>;

using Unit = Ok;
using PyStatus = PyResult<Unit>;

inline PyError value_error(std::string m) { return PyError(PyExc_ValueError, std::move(m)); }
// A new reference returned by the C API, or its pending exception (null).
inline PyResult<Ref> made(PyObject* o) {
  if (o == nullptr) return PyError::fetch();
  return Ref(o);
}
inline PyError type_error(std::string m) { return PyError(PyExc_TypeError, std::move(m)); }
// The text of a new reference to a str (null where making it failed), or
// `fallback` where it has none (the error cleared): for texts inside texts.
std::string text_or(Ref str, const char* fallback);
// A type's qualified name ("ndarray", "int64", "list").
std::string type_name(PyTypeObject* type);
// TypeError "'{type of o}' object is not an instance of '{expected}'": an
// argument of the wrong kind, where `expected` names the kind asked for
// ("Sequence", "tuple", "bool", "ndarray").
PyError not_instance(PyObject* o, const char* expected);
PyError not_instance(PyObject* o, PyTypeObject* expected);
// Sets TypeError "expected {what}, got {type name}": the plain form, for
// the kinds that have no text of their own ("expected a str, got int").
inline void set_expected(const char* what, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "expected %s, got %s", what, Py_TYPE(o)->tp_name);
}

// Adds the note to the exception the error carries (building it if it was
// deferred); the type and message stay.
PyError with_note(PyError error, const std::string& note);
// The note "while processing '{name}'".
PyError with_argument_note(PyError error, const char* name);

// The call's refusal `text` (a ValueError whose text lists every condition)
// with a note saying which argument broke one, what was wanted and what was
// given: `note`, where the caller found the cause (empty: none found). Any
// other error passes as it is.
PyError explained(PyError error, const char* text, const std::string& note);
// The same for a result, the note made by why() only on that refusal (so
// that a call that succeeds looks for no cause).
template <class T, class Why>
Expected<T, PyError> explained(Expected<T, PyError> r, const char* text, Why&& why) {
  if (r.ok()) return r;
  PyError e = std::move(r).error();
  if (!e.deferred() || e.type() != PyExc_ValueError || e.message() != text) return e;
  return explained(std::move(e), text, why());
}
// The same where the note depends on which of the call's texts it refused
// with: why(text) gives the note on that ValueError (empty: none), asked for
// only on a refusal.
template <class T, class Why>
  requires std::is_invocable_r_v<std::string, Why, const std::string&>
Expected<T, PyError> explained(Expected<T, PyError> r, Why&& why) {
  if (r.ok()) return r;
  PyError e = std::move(r).error();
  if (!e.deferred() || e.type() != PyExc_ValueError) return e;
  const std::string note = why(e.message());
  if (note.empty()) return e;
  return with_note(std::move(e), note);
}

// The text of a refusal that asks for finite numbers and names no argument:
// a ValueError (of exactly that class, not sealed) without notes whose text
// says "finite" (or is the lattice's "invalid lattice dimension or Bloch
// vector"); empty for any other error.
std::string finiteness_text(const PyError& error);
// Such a refusal with the note why(text) (empty: none) naming the argument
// whose number is not finite (convert::infinite_argument_note); any other
// error passes as it is.
template <class Why>
PyError infinite_explained(PyError error, Why&& why) {
  const std::string text = finiteness_text(error);
  if (text.empty()) return error;
  const std::string note = why(text);
  return note.empty() ? std::move(error) : with_note(std::move(error), note);
}

}  // namespace nuvrel::py

// The core's propagation macros serve PyResult as well.
#define NUVREL_PY_TRY(expr) NUVREL_TRY(expr)
#define NUVREL_PY_ASSIGN(decl, expr) NUVREL_ASSIGN(decl, expr)
