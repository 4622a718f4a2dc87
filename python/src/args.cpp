#include "args.hpp"

#include <climits>
#include <cstring>

namespace nuvrel::py::args {

namespace {
std::string quoted_list(const std::string* names, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += (i + 1 == n) ? (n > 2 ? ", and " : " and ") : ", ";
    s += "'" + names[i] + "'";
  }
  return s;
}
}  // namespace

PyStatus parse(const char* fname, const char* const* names, std::size_t count, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  const auto npos = static_cast<std::size_t>(nargs);
  if (npos > count) {
    const std::string takes = (required == count) ? std::to_string(count)
                                                  : "from " + std::to_string(required) + " to " + std::to_string(count);
    return type_error(std::string(fname) + "() takes " + takes + " positional argument" + (count == 1 ? "" : "s") +
                      " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (kname == nullptr) return PyError::fetch();
    std::size_t i = 0;
    while (i < count && std::strcmp(names[i], kname) != 0) ++i;
    if (i == count)
      return type_error(std::string(fname) + "() got an unexpected keyword argument '" + kname + "'");
    if (out[i] != nullptr)
      return type_error(std::string(fname) + "() got multiple values for argument '" + kname + "'");
    out[i] = args[npos + static_cast<std::size_t>(k)];
  }
  std::string missing[64];
  std::size_t nmissing = 0;
  for (std::size_t i = 0; i < required && nmissing < 64; ++i)
    if (out[i] == nullptr) missing[nmissing++] = names[i];
  if (nmissing > 0)
    return type_error(std::string(fname) + "() missing " + std::to_string(nmissing) + " required positional argument" +
                      (nmissing == 1 ? "" : "s") + ": " + quoted_list(missing, nmissing));
  return Unit{};
}

PyError noted(const char* name) { return with_argument_note(PyError::fetch(), name); }

PyResult<double> to_double(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  return v;
}

PyResult<Complex> to_complex(PyObject* o, const char* name) {
  const Py_complex c = PyComplex_AsCComplex(o);
  if (c.real == -1.0 && PyErr_Occurred()) return noted(name);
  return Complex{c.real, c.imag};
}

PyResult<std::int64_t> to_int64(PyObject* o, const char* name) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return noted(name);
  return static_cast<std::int64_t>(v);
}

PyResult<std::int32_t> to_int32(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::int64_t v, to_int64(o, name));
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return noted(name);
  }
  return static_cast<std::int32_t>(v);
}

PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name) {
  Ref idx(PyNumber_Index(o));
  if (!idx) return noted(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  return static_cast<std::uint64_t>(v);
}

PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return noted(name);
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  Ref seq(PySequence_Fast(o, ""));
  if (!seq) return noted(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint64_t> shape;
  shape.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    NUVREL_PY_ASSIGN(std::uint64_t d, to_uint64(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    shape.push_back(d);
  }
  return shape;
}

PyResult<bool> to_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's bool scalar counts too.
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool") == 0 || std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool_") == 0)
    return PyObject_IsTrue(o) == 1;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
  return noted(name);
}

}  // namespace nuvrel::py::args

namespace nuvrel::py::args {

PyResult<special::AngularFunction> angular_function(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  const char* s = PyUnicode_AsUTF8(o);
  if (s == nullptr) return noted(name);
  if (std::strcmp(s, "legendre") == 0) return special::AngularFunction::Legendre;
  if (std::strcmp(s, "pi") == 0) return special::AngularFunction::Pi;
  if (std::strcmp(s, "tau") == 0) return special::AngularFunction::Tau;
  return value_error("invalid angular function");
}

}  // namespace nuvrel::py::args
