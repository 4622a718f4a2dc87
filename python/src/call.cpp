/*
 * Moves failures across the border between C++ and Python. A PyError holds either a deferred type
 * and text or a finished exception object; fetch takes one from the interpreter, into_object
 * builds the object when something must be attached to it, and raise hands the error back. The
 * note helpers pass a PyError through and add text to it. raise_current_exception does the same
 * job for C++ exceptions, and ends the process if the conversion itself fails. Apart from the lock
 * functions and the abort, the code calls the Python C API and so needs the interpreter lock held.
 */
#include "call.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::py {

namespace {
// Set the error or end the process: used where a failure cannot be reported.
void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore takes over all three references, so the type needs one of its own; the traceback
  // getter already returns a new one.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}
}  // namespace

PyError PyError::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return PyError(PyExc_SystemError, "attempted to fetch exception but none was set");
  return PyError(Ref(exc));
#else
  // PyErr_Fetch clears the indicator and passes ownership of all three pointers to this function.
  // The value may be null or a bare argument until it is normalized, so normalizing comes before
  // the traceback is attached.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return PyError(PyExc_SystemError, "attempted to fetch exception but none was set");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  // The exception keeps its own reference to the traceback, so the fetched one is dropped here.
  // Only the value's reference survives, moved into the Ref.
  Py_XDECREF(tb);
  Py_DECREF(type);
  return PyError(Ref(value));
#endif
}

void PyError::raise() && {
  if (auto* d = std::get_if<Deferred>(&v_)) {
    // "replace" turns invalid UTF-8 bytes into replacement characters, so a malformed message
    // still reaches the user.
    Ref msg(PyUnicode_DecodeUTF8(d->message.data(), static_cast<Py_ssize_t>(d->message.size()), "replace"));
    if (!msg) return;  // the decoding error is pending instead
    PyErr_SetObject(d->type, msg.get());
    return;
  }
  restore_exception(std::get<Ref>(v_).release());
}

PyObject* PyError::type() const {
  if (auto* d = std::get_if<Deferred>(&v_)) return d->type;
  return reinterpret_cast<PyObject*>(Py_TYPE(std::get<Ref>(v_).get()));
}

const std::string& PyError::message() const {
  // Static, because the caller receives a reference that must outlive this call. An exception that
  // is already an object therefore reads as an empty message, not as its str().
  static const std::string empty;
  if (auto* d = std::get_if<Deferred>(&v_)) return d->message;
  return empty;
}

// Borrowed, and null while the error is still deferred.
PyObject* PyError::object() const noexcept {
  const Ref* r = std::get_if<Ref>(&v_);
  return r != nullptr ? r->get() : nullptr;
}

// An empty Ref means that building the exception failed and that failure is now pending in the
// interpreter; callers follow up with fetch().
Ref PyError::into_object() && {
  if (auto* d = std::get_if<Deferred>(&v_)) {
    Ref msg(PyUnicode_DecodeUTF8(d->message.data(), static_cast<Py_ssize_t>(d->message.size()), "replace"));
    if (!msg) return Ref();
    return Ref(PyObject_CallOneArg(d->type, msg.get()));
  }
  return std::move(std::get<Ref>(v_));
}

std::string text_or(Ref str, const char* fallback) {
  // The UTF-8 buffer belongs to the str object. The returned std::string copies it before the
  // parameter is destroyed.
  const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (s == nullptr) {
    // Covers an empty Ref from a failed call as well as a failed encoding; both leave an error
    // pending that would otherwise surface in a later, unrelated call.
    PyErr_Clear();
    return fallback;
  }
  return s;
}

std::string type_name(PyTypeObject* type) { return text_or(Ref(PyType_GetQualName(type)), type->tp_name); }

PyError not_instance(PyObject* o, const char* expected) {
  std::string text(1, '\'');
  text += type_name(Py_TYPE(o));
  text += "' object is not an instance of '";
  text += expected;
  text += '\'';
  return type_error(std::move(text));
}

PyError not_instance(PyObject* o, PyTypeObject* expected) { return not_instance(o, type_name(expected).c_str()); }

// Notes can only hang on a real object, so a deferred error is built here. If building it or
// calling add_note fails, that new failure replaces the original error.
PyError with_note(PyError error, const std::string& note) {
  Ref exc = std::move(error).into_object();
  if (!exc) return PyError::fetch();
  Ref r(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()));
  if (!r) return PyError::fetch();
  return PyError(std::move(exc));
}

PyError with_argument_note(PyError error, const char* name) {
  if (error.is_sealed()) return error;
  return with_note(std::move(error), std::string("while processing '") + name + "'");
}

PyError explained(PyError error, const char* text, const std::string& note) {
  // The deferred test comes before message(), which is empty for a finished exception. The text
  // must match exactly, so a note written for one refusal is not attached to another.
  if (note.empty() || !error.deferred() || error.type() != PyExc_ValueError || error.message() != text) return error;
  return with_note(std::move(error), note);
}

std::string finiteness_text(const PyError& error) {
  // (the core's refusal of a Bloch vector that is not finite)
  constexpr std::string_view kBadCell = "invalid lattice dimension or Bloch vector";
  if (error.is_sealed() || error.type() != PyExc_ValueError) return {};
  std::string text;
  if (error.deferred()) {
    text = error.message();
  } else {
    // An exception that already carries notes gives an empty result, as does one whose str()
    // cannot be read.
    if (PyObject_HasAttrString(error.object(), "__notes__")) return {};
    text = text_or(Ref(PyObject_Str(error.object())), "");
  }
  // The lattice refusal does not contain the word "finite", so it is compared as a whole.
  if (text.find("finite") == std::string::npos && text != kBadCell) return {};
  return text;
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // created once, under the interpreter lock
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("nuvrel_rs._native.PanicException",
                                     "A defect inside the native module: a failure that is not part of normal operation.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {
// Where a thread that the interpreter ends at exit waits for the process to
// end: it holds no lock and never returns into Python.
[[noreturn]] void park_at_exit() noexcept {
  // pause() returns after a signal handler has run, hence the loop.
  for (;;) pause();
}
}  // namespace

// The C calls below throw nothing but the forced unwind that ends the thread.
// It carries no object, so it is caught by `...` (a reference to it would
// bind to null), and the handler never finishes, which the unwind forbids.
void take_lock_back(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    park_at_exit();
  }
}

PyGILState_STATE ensure_lock() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (...) {
    park_at_exit();
  }
}

[[noreturn]] void abort_at_ffi_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

void raise_current_exception() noexcept {
  try {
    try {
      // Rethrows the active exception to sort it by type. std::bad_alloc derives from
      // std::exception, so its handler has to come first or memory failures would turn into
      // PanicException.
      throw;
    } catch (const numerics::AllocationFailure& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyObject* t = panic_exception_type();
      if (t == nullptr) abort_at_ffi_boundary();
      PyErr_SetString(t, e.what());
    } catch (...) {
      PyObject* t = panic_exception_type();
      if (t == nullptr) abort_at_ffi_boundary();
      PyErr_SetString(t, "native code failed with an unexpected internal error");
    }
  } catch (...) {
    abort_at_ffi_boundary();
  }
}

PyError core_error_to_exception(Error error) {
  if (error.kind() == Error::Kind::Allocation) return PyError(PyExc_MemoryError, error.text());
  return PyError(PyExc_ValueError, error.fmt());
}

PyError shape_error_to_exception(ShapeError kind) {
  static const char* const names[] = {"IncompatibleShape", "IncompatibleLayout", "RangeLimited",
                                      "OutOfBounds", "Unsupported", "Overflow"};
  static const char* const descriptions[] = {"incompatible shapes", "incompatible memory layout",
                                             "the shape does not fit in type limits", "out of bounds indexing",
                                             "unsupported operation", "arithmetic overflow"};
  // The enum starts at 1 and the tables at 0: OutOfBounds is 4, so index 3 gives
  // "ShapeError/OutOfBounds: out of bounds indexing". A new kind needs an entry in both tables, in
  // enum order.
  const int i = static_cast<int>(kind) - 1;
  return PyError(PyExc_ValueError, std::string("ShapeError/") + names[i] + ": " + descriptions[i]);
}

}  // namespace nuvrel::py
