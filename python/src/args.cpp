#include "args.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "call.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "numpy_api.hpp"

namespace nuvrel::py::args {

PyError noted(const char* name) {
  return name != nullptr ? with_argument_note(PyError::fetch(), name) : PyError::fetch();
}

PyError note(PyError e, const char* name) {
  return name != nullptr ? with_argument_note(std::move(e), name) : std::move(e);
}

PyError out_of_range(const char* name) {
  return note(PyError(PyExc_OverflowError, "out of range integral type conversion attempted"), name);
}

namespace {

// Whether o's type has a length to ask for: a 0-d array has the slot but no
// length.
bool has_length(PyObject* o) {
  if (PyArray_Check(o)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) > 0;
  const PySequenceMethods* s = Py_TYPE(o)->tp_as_sequence;
  const PyMappingMethods* m = Py_TYPE(o)->tp_as_mapping;
  return (s != nullptr && s->sq_length != nullptr) || (m != nullptr && m->mp_length != nullptr);
}

// len(o) of a sequence with a length slot, in a stretch of Python code.
PyResult<Py_ssize_t> asked_length(PyObject* o, views::CallArrays* call) {
  views::PythonCode python(call, true);
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) return PyError::fetch();
  NUVREL_PY_TRY(python.done());
  return n;
}

}  // namespace

PyResult<Items> sequence(PyObject* o, const char* name) {
  // Text is no sequence of numbers, whether characters or bytes.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
    const char* kind = PyUnicode_Check(o) ? "str" : PyBytes_Check(o) ? "bytes" : "bytearray";
    PyErr_Format(PyExc_TypeError, "Can't extract `%s` to `Vec`", kind);
    return noted(name);
  }
  if (!PySequence_Check(o)) return note(not_instance(o, "Sequence"), name);
  Items out;
  out.held_ = Ref::borrow(o);
  out.call_ = views::CallArrays::current();
  const bool own = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  if (!own && PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    out.place_ = views::Placement(a);
    if (out.place_.lost()) {
      NUVREL_PY_ASSIGN(out.held_, views::owned_copy(a, name));
      out.place_ = views::Placement(reinterpret_cast<PyArrayObject*>(out.held_.get()));
    } else if (!out.place_.readable()) {
      return out.place_.refusal(name);
    }
  }
  // The count rule's reading of the argument in conversion, if any.
  Counted* c = out.call_ != nullptr ? out.call_->counted() : nullptr;
  if (c != nullptr && c->level == 0 && o == c->object) {
    // The argument a count rule measured: as long as it was then.
    out.size_ = c->length;
    if (own && Py_SIZE(o) != c->length) return length_error(c->length, Py_SIZE(o), name);
  } else if (own) {
    out.size_ = Py_SIZE(o);
  } else if (!has_length(o)) {
    if (PyArray_Check(o)) return note(type_error("expected a sequence, got a 0-d array"), name);
    return note(type_error("expected a sequence, got a '" + type_name(Py_TYPE(o)) + "' object without a length"), name);
  } else if (PyArray_CheckExact(o)) {
    out.size_ = PyArray_DIM(reinterpret_cast<PyArrayObject*>(o), 0);  // (its len(), without Python code)
  } else {
    // Any other sequence by its length (a broadcast array's items take no
    // memory until asked for).
    auto n = asked_length(o, out.call_);
    if (!n.ok()) return note(std::move(n).error(), name);
    out.size_ = n.value();
  }
  if (c != nullptr && (c->level > 0 || o == c->object)) {
    if (c->level > 0 && c->level < c->axes && c->most >= 0 && out.size_ > c->most)
      return too_many(c->text, c->most, out.size_, c->name, true);
    out.counted_ = c;
    out.level_ = c->level;
  }
  return out;
}

PyResult<bool> other_length(PyObject* o, Py_ssize_t& n, const char* name) {
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    return true;
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o) || !has_length(o)) return false;
  views::PythonCode python;
  n = PyObject_Length(o);
  if (n < 0) return noted(name);  // (the arrays are checked by the next stretch)
  NUVREL_PY_TRY(python.done());
  return true;
}

PyError not_a_row(PyError e, PyObject* item, const char* name, const std::string& shape) {
  // (the repr of a plain number or str alone: no other object's code runs here)
  const bool plain = PyFloat_CheckExact(item) || PyLong_CheckExact(item) || PyComplex_CheckExact(item) ||
                     PyUnicode_CheckExact(item);
  const std::string given =
      plain ? text_or(Ref(PyObject_Repr(item)), "?") : "a '" + type_name(Py_TYPE(item)) + "' object";
  return with_note(std::move(e), std::string("an item of '") + name + "' is " + given + ", not a row: wanted shape " + shape);
}

PyError length_error(Py_ssize_t n, Py_ssize_t got, const char* name) {
  return note(value_error("expected a sequence of length " + std::to_string(n) + " (got " + std::to_string(got) + ")"),
              name);
}

PyError too_long(Py_ssize_t n, Py_ssize_t got, const char* name) {
  return note(
      value_error("expected a sequence of at most " + std::to_string(n) + " items (got " + std::to_string(got) + ")"),
      name);
}

std::string items_text(Py_ssize_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); }

std::string count_note(const std::string& param, Py_ssize_t n, const std::string& other, Py_ssize_t ref,
                       std::int64_t offset) {
  std::string wanted = "as many";
  if (offset != 0) {
    const std::int64_t k = offset < 0 ? -offset : offset;
    wanted = (k == 1 ? std::string("one") : std::to_string(k)) + (offset < 0 ? " fewer" : " more");
  }
  return "'" + param + "' has " + items_text(n) + ", '" + other + "' " + std::to_string(ref) +
         ": wanted " + wanted;
}

namespace {
std::string repr_text(PyObject* made) {
  Ref o(made);
  return text_or(Ref(o ? PyObject_Repr(o.get()) : nullptr), "?");
}
}  // namespace

std::string number_text(double v) { return repr_text(PyFloat_FromDouble(v)); }
std::string number_text(Complex v) { return repr_text(PyComplex_FromDoubles(v.re, v.im)); }

std::string row_text(const std::array<double, 3>& p) {
  std::string s(1, '(');
  s += number_text(p[0]);
  s += ", ";
  s += number_text(p[1]);
  s += ", ";
  s += number_text(p[2]);
  return s + ")";
}

std::string infinite_row_note(const char* name, std::span<const std::array<double, 3>> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& p = rows[i];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::string("'") + name + "' row " + std::to_string(i) + " is " + row_text(p) +
             ": wanted finite coordinates";
  }
  return {};
}

PyError too_many(const char* text, Py_ssize_t most, Py_ssize_t got, const char* name, bool nested) {
  if (text == nullptr) return too_long(most, got, name);
  const std::string whose = nested ? std::string("an item of '") + name + "' has " : std::string("'") + name + "' has ";
  return with_note(value_error(text), whose + items_text(got) + ": wanted at most " + std::to_string(most));
}

PyResult<Items> fixed_sequence(PyObject* o, const char* name, Py_ssize_t n) {
  NUVREL_PY_ASSIGN(Items seq, sequence(o, name));
  if (seq.size() != n) return length_error(n, seq.size(), name);
  return seq;
}

PyError allocation_error(const numerics::AllocationFailure& e, const char* name) {
  return note(PyError(PyExc_MemoryError, e.what()), name);
}

PyStatus fixed_tuple(PyObject* o, const char* name, Py_ssize_t n) {
  if (!PyTuple_Check(o)) return note(not_instance(o, &PyTuple_Type), name);
  const Py_ssize_t got = PyTuple_GET_SIZE(o);
  if (got != n)
    return note(value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                            std::to_string(got)),
                name);
  return Unit{};
}

// The numbers below run no Python code where the object is of the type read
// (a subclass too: its value is read, not its methods), a plain number
// (views::plain_number) or an exact array of numbers (a 0-d one converts);
// anything else is converted in a stretch of Python code. An array is read
// by NumPy at once, so not where Python code run before may have freed its
// memory.

PyResult<bool> runs_python(PyObject* o, const char* name) {
  if (!PyArray_Check(o)) return !views::plain_number(o);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (!views::readable_now(a)) return views::unreadable_error(a, name);
  return !views::plain_array(a);
}

PyResult<double> to_double(PyObject* o, const char* name) {
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  NUVREL_PY_ASSIGN(const bool runs, runs_python(o, name));
  views::PythonCode python(runs);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  NUVREL_PY_TRY(python.done());
  return v;
}

PyResult<Complex> to_complex(PyObject* o, const char* name) {
  if (PyComplex_Check(o)) {
    const Py_complex c = PyComplex_AsCComplex(o);
    return Complex{c.real, c.imag};
  }
  // (a float subclass may have a __complex__ of its own)
  if (PyFloat_CheckExact(o)) return Complex{PyFloat_AS_DOUBLE(o), 0.0};
  NUVREL_PY_ASSIGN(const bool runs, runs_python(o, name));
  views::PythonCode python(runs);
  const Py_complex c = PyComplex_AsCComplex(o);
  if (c.real == -1.0 && PyErr_Occurred()) return noted(name);
  NUVREL_PY_TRY(python.done());
  return Complex{c.real, c.imag};
}

// (an int's value is read as it is, anything else through __index__)

PyResult<std::int64_t> to_int64(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(const bool runs, PyLong_Check(o) ? false : runs_python(o, name));
  views::PythonCode python(runs);
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return noted(name);
  NUVREL_PY_TRY(python.done());
  return static_cast<std::int64_t>(v);
}

PyResult<std::int32_t> to_int32(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::int64_t v, to_int64(o, name));
  if (v < INT32_MIN || v > INT32_MAX) return out_of_range(name);
  return static_cast<std::int32_t>(v);
}

PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(const bool runs, PyLong_Check(o) ? false : runs_python(o, name));
  views::PythonCode python(runs);
  Ref idx(PyNumber_Index(o));
  if (!idx) return noted(name);
  NUVREL_PY_TRY(python.done());
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> to_uint32(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::uint64_t v, to_uint64(o, name));
  if (v > UINT32_MAX) return out_of_range(name);
  return static_cast<std::uint32_t>(v);
}

PyResult<std::uint8_t> to_uint8(PyObject* o, const char* name) {
  // Any integer beyond the byte, however large, has the one text.
  int overflow = 0;
  NUVREL_PY_ASSIGN(const bool runs, PyLong_Check(o) ? false : runs_python(o, name));
  views::PythonCode python(runs);
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) return noted(name);
  NUVREL_PY_TRY(python.done());
  if (overflow != 0 || v < 0 || v > 255) return out_of_range(name);
  return static_cast<std::uint8_t>(v);
}

PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name) {
  return items<std::uint64_t>(o, name, [name](PyObject* item) { return to_uint64(item, name); });
}

PyResult<bool> to_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's bool scalar counts too.
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool") == 0 || std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool_") == 0)
    return PyObject_IsTrue(o) == 1;
  return note(not_instance(o, &PyBool_Type), name);
}

}  // namespace nuvrel::py::args
