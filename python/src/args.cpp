#include "args.hpp"

#include <climits>
#include <cstring>

#include "numpy_api.hpp"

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

double RealArrayView::at(std::int64_t i, std::int64_t j) const {
  double v;
  std::memcpy(&v, data + i * strides[0] + (ndim > 1 ? j * strides[1] : 0), sizeof v);
  return v;
}

PyResult<RealArrayView> to_real_array(PyObject* o, const char* name, int ndim) {
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (!PyArray_Check(o) || PyArray_NDIM(a) != ndim || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a float64 array with %d axis%s",
                 Py_TYPE(o)->tp_name, ndim, ndim == 1 ? "" : "es");
    return noted(name);
  }
  RealArrayView v{static_cast<const char*>(PyArray_DATA(a)), ndim, {1, 1}, {0, 0}};
  for (int k = 0; k < ndim; ++k) {
    v.shape[k] = PyArray_DIM(a, k);
    v.strides[k] = PyArray_STRIDE(a, k);
  }
  return v;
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
