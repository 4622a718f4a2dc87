#include <cstring>

#include "../args.hpp"
#include "../numpy_api.hpp"
#include "../views.hpp"
#include "fast_paths.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

PyArray_Descr* descr_of(int typenum) {
  // Built-in descriptors are process-wide singletons: keep one reference.
  static PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  static PyArray_Descr* c128 = PyArray_DescrFromType(NPY_CDOUBLE);
  return typenum == NPY_DOUBLE ? f64 : c128;
}

// Whether obj is an exact, 1-D, contiguous, aligned array of d elements of
// the type: then its elements are out, unless Python code run before in
// the call may have freed their memory (`unreadable`).
template <class T>
bool read_array(PyObject* obj, int d, int typenum, T* out, PyArrayObject*& unreadable) {
  if (!PyArray_CheckExact(obj)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != d) return false;
  if (!PyArray_EquivTypes(PyArray_DESCR(a), descr_of(typenum))) return false;
  if (!PyArray_ISONESEGMENT(a) || !PyArray_ISALIGNED(a) || PyArray_DATA(a) == nullptr) return false;
  if (!views::readable_now(a)) {
    unreadable = a;
    return true;
  }
  std::memcpy(out, PyArray_DATA(a), static_cast<std::size_t>(d) * sizeof(T));
  return true;
}

// A complex number in any of Python's or NumPy's forms.
bool is_complex_item(PyObject* o) {
  return PyComplex_Check(o) || PyArray_IsScalar(o, ComplexFloating) ||
         (PyArray_Check(o) && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(o)));
}

// Calls read(item, slot) for the d items of an exact tuple or list.
template <class F>
bool read_sequence(PyObject* obj, int d, F&& read) {
  if (!PyTuple_CheckExact(obj) && !PyList_CheckExact(obj)) return false;
  if (PySequence_Size(obj) != d) return false;
  for (int i = 0; i < d; ++i) {
    // A fresh reference each time: an item's own conversion may change a list.
    Ref item(PySequence_GetItem(obj, i));
    if (!item || !read(item.get(), i)) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// An item's conversion, in a stretch of Python code where it may run some
// (__float__, __index__, __complex__) for the arrays read after it; an
// array item where Python code run before may have freed it is refused
// (`unreadable`).
template <class F>
bool converted(PyObject* item, PyArrayObject*& unreadable, F&& convert) {
  auto runs = args::runs_python(item, nullptr);
  if (!runs.ok()) {
    unreadable = reinterpret_cast<PyArrayObject*>(item);
    return false;
  }
  views::PythonCode python(runs.value());
  return convert() && python.done().ok();
}

}  // namespace

std::optional<std::array<double, 3>> single_real_components(PyObject* obj, int d, PyArrayObject*& unreadable) {
  std::array<double, 3> v{};
  if (read_array(obj, d, NPY_DOUBLE, v.data(), unreadable)) return unreadable ? std::nullopt : std::optional(v);
  const bool ok = read_sequence(obj, d, [&](PyObject* item, int i) {
    if (PyFloat_Check(item)) {
      v[i] = PyFloat_AS_DOUBLE(item);
      return true;
    }
    // A complex number's float conversion drops its imaginary part.
    if (is_complex_item(item)) return false;
    return converted(item, unreadable, [&] {
      v[i] = PyFloat_AsDouble(item);
      return !(v[i] == -1.0 && PyErr_Occurred());
    });
  });
  if (!ok) return std::nullopt;
  return v;
}

std::optional<std::array<Complex, 3>> single_complex_components(PyObject* obj, int d, PyArrayObject*& unreadable) {
  std::array<Complex, 3> v{};
  if (read_array(obj, d, NPY_CDOUBLE, v.data(), unreadable)) return unreadable ? std::nullopt : std::optional(v);
  const bool ok = read_sequence(obj, d, [&](PyObject* item, int i) {
    return converted(item, unreadable, [&] {
      const Py_complex c = PyComplex_AsCComplex(item);
      if (c.real == -1.0 && PyErr_Occurred()) return false;
      v[i] = Complex{c.real, c.imag};
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return v;
}

namespace {
template <class T>
PyResult<Ref> small_array(const T* values, int d, int typenum) {
  npy_intp dims[1] = {d};
  Ref a(PyArray_SimpleNew(1, dims, typenum));
  if (!a) return PyError::fetch();
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), values, static_cast<std::size_t>(d) * sizeof(T));
  return a;
}
}  // namespace

PyResult<Ref> small_real_array(const double* values, int d) { return small_array(values, d, NPY_DOUBLE); }
PyResult<Ref> small_complex_array(const Complex* values, int d) { return small_array(values, d, NPY_CDOUBLE); }

}  // namespace nuvrel::py::ufunc::fast_paths
