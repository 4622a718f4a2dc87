#include "sequences.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace nuvrel::py::sequences {

namespace {

// Arrays of this many elements at most are read whatever their strides.
constexpr npy_intp kFewElements = 4096;

// Item by item, an array is read through its type's length and item access
// (len(o), then o[i]: args::sequence), and its rows are views, made through
// __array_finalize__: a subclass that overrides none of them gives what an
// ndarray gives. Looked up in the types' dictionaries, which runs no Python
// code (a metaclass's attribute access could resize the array).
bool keeps_ndarray_items(PyTypeObject* t) {
  if (t == &PyArray_Type) return true;
  static PyObject* names[3] = {};  // interned, kept for the process
  for (int k = 0; k < 3; ++k) {
    if (names[k] == nullptr) {
      names[k] = PyUnicode_InternFromString(k == 0 ? "__len__" : k == 1 ? "__getitem__" : "__array_finalize__");
      if (names[k] == nullptr) {
        PyErr_Clear();
        return false;
      }
    }
    PyObject* own = _PyType_Lookup(t, names[k]);
    if (own == nullptr || own != _PyType_Lookup(&PyArray_Type, names[k])) return false;
  }
  return true;
}

// A stride's size in bytes (the most negative one too).
std::uint64_t magnitude(npy_intp s) {
  return s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
}

// No two elements in one place: by increasing stride, each stride at least
// the span of the axes inside it (a sufficient test; a span beyond 64 bits
// fails it).
bool apart(int nd, const npy_intp* shape, const npy_intp* strides, npy_intp itemsize) {
  std::array<int, Numbers::kMaxAxes> order{};
  int n = 0;
  for (int k = 0; k < nd; ++k) {
    if (shape[k] == 0) return true;
    if (shape[k] > 1) order[n++] = k;
  }
  std::sort(order.begin(), order.begin() + n,
            [&](int a, int b) { return magnitude(strides[a]) < magnitude(strides[b]); });
  std::uint64_t span = static_cast<std::uint64_t>(itemsize);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t s = magnitude(strides[order[i]]);
    std::uint64_t reach = 0;
    if (s < span || __builtin_mul_overflow(s, static_cast<std::uint64_t>(shape[order[i]] - 1), &reach) ||
        __builtin_add_overflow(reach, span, &span))
      return false;
  }
  return true;
}

}  // namespace

std::string shape_text(std::span<const npy_intp> extents) {
  static constexpr const char* kAny[] = {"M", "N", "P", "Q"};
  std::string t = "(";
  std::size_t any = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (k > 0) t += ", ";
    t += extents[k] == kAnyExtent ? kAny[std::min<std::size_t>(any++, 3)] : std::to_string(extents[k]);
  }
  return t + (extents.size() == 1 ? ",)" : ")");
}

PyStatus check_axes(PyObject* o, std::span<const npy_intp> extents, const char* name) {
  if (!PyArray_Check(o)) return Unit{};
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const int nd = PyArray_NDIM(a);
  if (nd == 0 || nd >= static_cast<int>(extents.size()) || PyArray_TYPE(a) == NPY_OBJECT) return Unit{};
  const std::span<const npy_intp> given(PyArray_DIMS(a), static_cast<std::size_t>(nd));
  std::vector<npy_intp> shown(given.begin(), given.end());
  PyError e = type_error("expected an array of shape " + shape_text(extents) + ", got an array of shape " +
                         shape_text(shown));
  return name != nullptr ? with_argument_note(std::move(e), name) : std::move(e);
}

Taken numbers_buffer(PyObject* o, bool complex_leaf, std::span<const npy_intp> extents, Numbers& out) {
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const int type = PyArray_TYPE(a);
  if (!(type == NPY_DOUBLE || (complex_leaf && type == NPY_CDOUBLE)) || !PyArray_ISNOTSWAPPED(a)) return Taken::kNo;
  const int nd = PyArray_NDIM(a);
  if (nd != static_cast<int>(extents.size()) || nd == 0 || nd > Numbers::kMaxAxes) return Taken::kNo;
  npy_intp count = 1;  // stops at kFewElements + 1
  for (int k = 0; k < nd; ++k) {
    const npy_intp e = PyArray_DIM(a, k);
    if (extents[k] != kAnyExtent && extents[k] != e) return Taken::kNo;
    out.shape[k] = e;
    out.strides[k] = PyArray_STRIDE(a, k);
    count = count > kFewElements || e > kFewElements ? kFewElements + 1 : count * e;
  }
  if (count > kFewElements && !apart(nd, out.shape, out.strides, PyArray_ITEMSIZE(a))) return Taken::kNo;
  if (!keeps_ndarray_items(Py_TYPE(o))) return Taken::kNo;
  // Read at once (memory no owner was found for as it lies).
  if (!views::readable_now(a)) return Taken::kFreed;
  out.data = static_cast<const char*>(PyArray_DATA(a));
  out.complex = type == NPY_CDOUBLE;
  out.c_order = PyArray_IS_C_CONTIGUOUS(a);
  return Taken::kYes;
}

}  // namespace nuvrel::py::sequences
