#include "views.hpp"

#include <cstdint>
#include <string>

namespace nuvrel::py::views {

std::string dtype_name(PyArray_Descr* d) {
  return text_or(Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "name")), "?");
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
    kind = text_or(Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "str")), "?");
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

bool in_owner(PyArrayObject* a, PyArrayObject* owner, const void* data, npy_intp bytes) {
  if (!PyArray_CHKFLAGS(owner, NPY_ARRAY_OWNDATA) || PyArray_SIZE(a) == 0) return true;
  // The lowest and highest byte the strides reach from the data pointer.
  npy_intp lo = 0, hi = PyArray_ITEMSIZE(a);
  for (int k = 0; k < PyArray_NDIM(a); ++k) {
    npy_intp reach = 0;
    if (__builtin_mul_overflow(PyArray_STRIDE(a, k), PyArray_DIM(a, k) - 1, &reach)) return false;
    if (__builtin_add_overflow(reach < 0 ? lo : hi, reach, reach < 0 ? &lo : &hi)) return false;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(data), at = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
  const auto first = at + static_cast<std::uintptr_t>(lo), end = at + static_cast<std::uintptr_t>(hi);
  return (lo >= 0 || at >= static_cast<std::uintptr_t>(-lo)) && first >= start && end >= first &&
         end <= start + static_cast<std::uintptr_t>(bytes);
}

PyError changed_error(const char* name) {
  PyError e = value_error("the array changed while the arguments were converted");
  return (name != nullptr ? with_argument_note(std::move(e), name) : std::move(e)).sealed();
}

CallArrays::~CallArrays() {
  // A view that outlives its call is checked no more.
  for (Borrow* b = first_; b != nullptr;) {
    Borrow* next = b->next_;
    b->call_ = nullptr;
    b->prev_ = b->next_ = nullptr;
    b = next;
  }
  current_ = outer_;
}

PyStatus CallArrays::check() const {
  for (const Borrow* b = first_; b != nullptr; b = b->next_)
    if (!b->unchanged()) return changed_error(b->name());
  return Unit{};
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
  // The object's __array__, __len__, __getitem__, __float__ ...; a built-in
  // number is converted by NumPy alone.
  PythonCode python(!PyFloat_CheckExact(o) && !PyComplex_CheckExact(o) && !PyLong_CheckExact(o) && !PyBool_Check(o));
  PyObject* argv[] = {o, descr.get()};
  Ref a(PyObject_Vectorcall(asarray, argv, 2, nullptr));
  if (!a) return PyError::fetch();
  NUVREL_PY_TRY(python.done());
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
