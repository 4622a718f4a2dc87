#include "views.hpp"

#include <string>

namespace nuvrel::py::views {

std::string dtype_name(PyArray_Descr* d) {
  Ref n(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "name"));
  const char* s = n ? PyUnicode_AsUTF8(n.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return s;
}

std::string dtype_name(int typenum) {
  Ref d(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  return d ? dtype_name(reinterpret_cast<PyArray_Descr*>(d.get())) : "?";
}

PyError expected_array(int typenum, int rank, PyArrayObject* given) {
  const std::string want = dtype_name(typenum);
  std::string text = (want.starts_with("int") ? "expected an " : "expected a ") + want + " array";
  if (rank != kAnyRank) text += " of rank " + std::to_string(rank);
  PyArray_Descr* d = PyArray_DESCR(given);
  // A byte-swapped dtype by its code (">f8"): its name is the native one's.
  std::string kind;
  if (PyArray_ISNOTSWAPPED(given)) {
    kind = dtype_name(d);
  } else {
    Ref code(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "str"));
    const char* s = code ? PyUnicode_AsUTF8(code.get()) : nullptr;
    if (s == nullptr) PyErr_Clear();
    kind = s != nullptr ? s : "?";
  }
  text += ", got " + kind + " of rank " + std::to_string(PyArray_NDIM(given));
  return type_error(std::move(text));
}

PyArrayObject* memory_owner(PyArrayObject* a, const void*& data, npy_intp& bytes) {
  for (PyObject* base = PyArray_BASE(a); base != nullptr && PyArray_Check(base); base = PyArray_BASE(a))
    a = reinterpret_cast<PyArrayObject*>(base);
  data = PyArray_DATA(a);
  bytes = PyArray_NBYTES(a);
  return a;
}

PyError changed_error(const char* name) {
  return with_argument_note(value_error("the array changed while the arguments were converted"), name);
}

PyResult<Ref> asarray_object(PyObject* o, int typenum) {
  if (PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == typenum &&
      PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o)))
    return Ref::borrow(o);
  static PyObject* asarray = nullptr;  // numpy.asarray, kept for the process
  if (asarray == nullptr) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return PyError::fetch();
    asarray = PyObject_GetAttrString(numpy.get(), "asarray");
    if (asarray == nullptr) return PyError::fetch();
  }
  Ref descr(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!descr) return PyError::fetch();
  PyObject* argv[] = {o, descr.get()};
  Ref a(PyObject_Vectorcall(asarray, argv, 2, nullptr));
  if (!a) return PyError::fetch();
  if (!PyArray_Check(a.get()) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a.get())) != typenum ||
      !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(a.get())))
    return type_error("numpy.asarray did not return an array of dtype " + dtype_name(typenum));
  return a;
}

PyResult<View<std::uint8_t, 1>> state_bytes(PyObject* o, const char* name) {
  using Bytes = View<std::uint8_t, 1>;
  NUVREL_PY_ASSIGN(Bytes v, Bytes::from(o, name));
  if (v.size() > 0 && !v.contiguous()) return type_error(kNotContiguous);
  return v;
}

}  // namespace nuvrel::py::views
