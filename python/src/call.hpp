// The call path: entry functions for the three CPython calling conventions,
// the runner with its exception barrier and floating-point mode guard, and
// the interpreter-lock release around core work.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/fpmode.hpp"
#include "pyerror.hpp"

namespace nuvrel::py {

// The exception that a defect (a C++ exception escaping a wrapper) becomes.
// Derived from BaseException; created once; not a module attribute.
PyObject* panic_exception_type();

// Sets the panic exception (or MemoryError for std::bad_alloc, with the text
// of a numerics::AllocationFailure) for the exception currently being
// handled. Must be called inside a catch block.
void raise_current_exception() noexcept;

// Ends the process: a failure while converting another failure.
[[noreturn]] void abort_at_ffi_boundary() noexcept;

// Runs a wrapper returning PyResult<Ref> and converts its outcome into a new
// reference or nullptr with the exception set. Nothing unwinds into CPython.
template <class F>
PyObject* run(F&& wrapper) noexcept {
  try {
    numerics::FpModeGuard fp;
    PyResult<Ref> r = wrapper();
    if (r.ok()) return std::move(r).value().release();
    std::move(r).error().raise();
    return nullptr;
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

// Converts a core error into the exception that reports it.
PyError core_error_to_exception(Error error);

// Array-shape failures, numbered as the binding reports them.
enum class ShapeError : int { IncompatibleShape = 1, IncompatibleLayout, RangeLimited, OutOfBounds, Unsupported, Overflow };
PyError shape_error_to_exception(ShapeError kind);

// Take back the interpreter lock (PyEval_RestoreThread, PyGILState_Ensure).
// At interpreter exit CPython ends a daemon thread that asks for the lock by
// unwinding it (pthread_exit); that unwind must not cross our frames (a
// noexcept frame aborts the process, a cleanup would drop references without
// the lock), so such a thread stops for good inside these instead.
void take_lock_back(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock() noexcept;

// Runs f with the interpreter lock released and takes it back on every path,
// an exception included (which then travels on with the lock held).
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() { take_lock_back(s); }
  } restore{state};
  return f();
}

// A core result with its error as the exception that reports it.
template <class T>
PyResult<T> from_core(Result<T> r) {
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return std::move(r).value();
}

// Runs a core operation returning Result<T> without the interpreter lock and
// converts its error.
template <class F>
auto core_call(F&& f) -> PyResult<std::remove_cvref_t<decltype(std::declval<decltype(f())>().value())>> {
  return from_core(without_gil(std::forward<F>(f)));
}

}  // namespace nuvrel::py
