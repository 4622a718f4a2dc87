// Conversion of Python arguments (bind.hpp matches them to the parameters).
// A failed conversion keeps its exception type and message and gets the note
// "while processing '{name}'".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "borrowed.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "numpy_api.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::args {

PyResult<double> to_double(PyObject* o, const char* name);
PyResult<Complex> to_complex(PyObject* o, const char* name);
PyResult<std::int64_t> to_int64(PyObject* o, const char* name);
PyResult<std::int32_t> to_int32(PyObject* o, const char* name);
PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name);
PyResult<std::uint32_t> to_uint32(PyObject* o, const char* name);
// An integer 0 to 255 (a polarization or an order byte); any other integer
// is the OverflowError of out_of_range.
PyResult<std::uint8_t> to_uint8(PyObject* o, const char* name);
// A Python or NumPy bool, nothing else: TypeError "'{type}' object is not an
// instance of 'bool'".
PyResult<bool> to_bool(PyObject* o, const char* name);
// A sequence of non-negative integers (a shape); a str is refused.
PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name);

// Whether converting o to a number (the conversions above) runs Python code:
// not for a plain number (views::plain_number) or an exact array of numbers
// (views::plain_array), which NumPy reads at once; such an array whose
// memory Python code run before in the call may have freed is refused
// (views::unreadable_error).
PyResult<bool> runs_python(PyObject* o, const char* name);

// The pending exception, noted with the argument's name (none for nullptr).
PyError noted(const char* name);
// The error, noted likewise.
PyError note(PyError e, const char* name);
// OverflowError "out of range integral type conversion attempted", noted
// likewise: an integer that does not fit the argument's type.
PyError out_of_range(const char* name);

// The length a count rule read from an argument (bind.hpp), handed to the
// argument's conversion while it runs (views::CallArrays::count; sequence()
// finds it there), so that the conversion reads what the
// rule checked: the argument is taken as `length` items long (its len() is
// not asked again; a list or tuple whose size has changed since is
// refused), and sequences nested in it, to `axes` axes, are refused past
// `most` items (most < 0: no bound) with the rule's refusal.
struct Counted {
  PyObject* object = nullptr;
  Py_ssize_t length = 0;
  Py_ssize_t most = -1;
  int axes = 0;
  const char* text = nullptr;  // the rule's text; nullptr: too_long
  const char* name = nullptr;
  int level = 0;  // how deep in the argument the sequences in conversion lie (0: the argument)
};

// The items of a sequence argument, each held while it is converted: an
// item's own conversion (__float__, __complex__, __index__, NumPy's asarray)
// runs Python code that may change or free the sequence. The length is taken
// first, before any item is read; a tuple's items are its own, any other
// sequence's are asked for one by one (o[i], a new reference each), so that a
// list that an item's conversion shortens ends in its IndexError, and an
// array whose memory such code freed ends in the changed-array error (one
// whose memory no owner was found for is read from a copy: views::Placement).
class Items {
 public:
  Py_ssize_t size() const noexcept { return size_; }
  // f(item) -> PyStatus for each item in order; the first failure ends it.
  template <class F>
  PyStatus each(const char* name, F&& f) const {
    PyObject* seq = held_.get();
    const bool tuple = PyTuple_CheckExact(seq), list = PyList_CheckExact(seq);
    const bool array = !tuple && !list && PyArray_Check(seq);
    // Asking another sequence than an ndarray for an item runs its
    // __getitem__; the items' own stretches are checked once, at the end.
    views::PythonCode python(call_, !tuple && !list && !PyArray_CheckExact(seq));
    // Sequences in the items lie one level deeper in a counted argument.
    struct Level {
      Counted* c;
      int outer;
      ~Level() {
        if (c != nullptr) c->level = outer;
      }
    } level{call_ != nullptr && counted_ == call_->counted() ? counted_ : nullptr, 0};
    if (level.c != nullptr) {
      level.outer = level.c->level;
      level.c->level = level_ + 1;
    }
    for (Py_ssize_t i = 0; i < size_; ++i) {
      PyObject* item;
      Ref held;  // the item, where its conversion could free it with the sequence
      if (tuple) {
        item = PyTuple_GET_ITEM(seq, i);
      } else if (list) {
        // A list's own item access, inline: its size read again at each step.
        if (i >= PyList_GET_SIZE(seq)) {
          PyErr_SetString(PyExc_IndexError, "list index out of range");
          return noted(name);
        }
        held = Ref::borrow(PyList_GET_ITEM(seq, i));
        item = held.get();
      } else {
        if (array && !place_.same()) return views::changed_error(name);
        held = Ref(PySequence_GetItem(seq, i));
        if (!held) return noted(name);
        item = held.get();
      }
      NUVREL_PY_TRY(f(item));
    }
    return python.done();
  }

 private:
  friend PyResult<Items> sequence(PyObject* o, const char* name);
  Ref held_;  // the sequence
  views::Placement place_;  // an array's
  Py_ssize_t size_ = 0;
  views::CallArrays* call_ = nullptr;  // the bound call it was taken in
  Counted* counted_ = nullptr;  // the counted argument this sequence is part of
  int level_ = 0;
};

// The items of a sequence argument that is not a str, bytes or bytearray:
// TypeError "Can't extract `str` to `Vec`" (`bytes`, `bytearray`) or
// "'{type}' object is not an instance of 'Sequence'" otherwise, and TypeError
// "expected a sequence, got a 0-d array" (or "got a '{type}' object without
// a length") for one without a length; a __len__ that fails gives its own
// exception.
PyResult<Items> sequence(PyObject* o, const char* name);
// The length of an argument as its conversion will count it, read without
// converting anything: an array's first extent, a bytes object's size, a
// sequence's len(). False (nothing pending) where it has none to read: a
// number, a str, a 0-d array. An error where the len() fails (Python's own,
// noted with `name`: a len() that fails once and then answers would let its
// conversion read what no count rule checked) or ran Python code that
// changed an array of the call (borrowed.hpp).
PyResult<bool> length(PyObject* o, Py_ssize_t& n, const char* name);
// length() of anything but an array, a list or a tuple (those inline: every call's count rules read them).
PyResult<bool> other_length(PyObject* o, Py_ssize_t& n, const char* name);
inline PyResult<bool> length(PyObject* o, Py_ssize_t& n, const char* name) {
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) == 0) return false;
    n = PyArray_DIM(a, 0);
    return true;
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    n = Py_SIZE(o);
    return true;
  }
  return other_length(o, n, name);
}
// The error of an item that is no row, in an argument of rows of that shape
// ("(M, 2)"), with a note saying so: "an item of 'q' is 0.1, not a row:
// wanted shape (M, 2)".
PyError not_a_row(PyError e, PyObject* item, const char* name, const std::string& shape);
// ValueError "expected a sequence of length {n} (got {got})", noted.
PyError length_error(Py_ssize_t n, Py_ssize_t got, const char* name);
// ValueError "expected a sequence of at most {n} items (got {got})", noted.
PyError too_long(Py_ssize_t n, Py_ssize_t got, const char* name);
// The refusal of `got` items where at most `most` may be: ValueError `text`
// with a note naming the argument (`nested`: an item of it), what was wanted
// and what was given, or too_long without a text.
PyError too_many(const char* text, Py_ssize_t most, Py_ssize_t got, const char* name, bool nested);
// "1 item", "3 items".
std::string items_text(Py_ssize_t n);
// "'zs' has 3 items, 'ks' 2: wanted as many" and the like: the note on a
// count that must be that of `other` plus `offset`.
std::string count_note(const std::string& param, Py_ssize_t n, const std::string& other, Py_ssize_t ref,
                       std::int64_t offset = 0);
// A number as Python prints it ("0.5", "nan", "(1+2j)"): what a note says was given.
std::string number_text(double v);
std::string number_text(Complex v);
// "(0.0, nan, 1.0)": a row of three coordinates as a note shows it.
std::string row_text(const std::array<double, 3>& p);
// The note on the first row of the argument `name` with a coordinate that is
// not finite: "'positions' row 2 is (0.0, nan, 1.0): wanted finite
// coordinates" (empty: none).
std::string infinite_row_note(const char* name, std::span<const std::array<double, 3>> rows);
// The same of exactly n items: ValueError "expected a sequence of length {n}
// (got {len})" otherwise, before any item is read.
PyResult<Items> fixed_sequence(PyObject* o, const char* name, Py_ssize_t n);
// A tuple (a subclass counts, a list does not) of exactly n items: TypeError
// "'{type}' object is not an instance of 'tuple'" or ValueError "expected
// tuple of length {n}, but got tuple of length {len}" otherwise.
PyStatus fixed_tuple(PyObject* o, const char* name, Py_ssize_t n);

// MemoryError with the text of a refused allocation, noted.
PyError allocation_error(const numerics::AllocationFailure& e, const char* name);

// Room for the copy of n items of a sequence argument, made before any item
// is read: a copy the machine cannot hold is the allocation error, noted.
template <class T>
PyStatus reserve(std::vector<T>& out, Py_ssize_t n, const char* name) {
  try {
    numerics::reserve(out, static_cast<std::uint64_t>(n));
  } catch (const numerics::AllocationFailure& e) {
    return allocation_error(e, name);
  }
  return Unit{};
}

// The items of such a sequence, each converted by `item` (PyObject* to
// PyResult<T>) in order; the first failure ends the conversion. A sequence
// of more than `most` items is refused by its length, before any is read.
template <class T, class F>
PyResult<std::vector<T>> items(PyObject* o, const char* name, F&& item, Py_ssize_t most = PY_SSIZE_T_MAX) {
  NUVREL_PY_ASSIGN(const Items seq, sequence(o, name));
  if (seq.size() > most) return too_long(most, seq.size(), name);
  std::vector<T> out;
  NUVREL_PY_TRY(reserve(out, seq.size(), name));
  NUVREL_PY_TRY(seq.each(name, [&](PyObject* it) -> PyStatus {
    NUVREL_PY_ASSIGN(T v, item(it));
    out.push_back(std::move(v));
    return Unit{};
  }));
  return out;
}

}  // namespace nuvrel::py::args
