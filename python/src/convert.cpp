/*
 * Turns core results into NumPy arrays, lists and tuples, and reads the real part of cotangents
 * passed in from Python. The array builders go through wrap, which checks the element count
 * against the shape and then passes the buffer's ownership to a capsule; builders that take spans
 * copy into a fresh buffer first. Failures come back as PyResult errors, so a caller gets either a
 * complete object or an error. Code that touches Python objects needs the interpreter lock, while
 * the writer given to written_array runs through core_call without it.
 */
#include "convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "call.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "numpy_api.hpp"

namespace nuvrel::py::convert {

namespace {

// The name must equal the one given to PyCapsule_New in wrap: on a mismatch PyCapsule_GetPointer
// returns null and the buffer would never be freed. Because std::free is used, buffers passed to
// wrap must come from the malloc family.
void free_capsule(PyObject* capsule) {
  std::free(PyCapsule_GetPointer(capsule, "nuvrel_rs.buffer"));
}

// The element type reaches NumPy only through typenum, so each caller must pass the type number
// that matches T. The flag fortran picks column-major layout, otherwise the last axis varies
// fastest.
template <class T>
PyResult<Ref> wrap(numerics::Buffer<T> values, const Shape& shape, int typenum, bool fortran) {
  NUVREL_PY_TRY(check_count(values.size(), shape));
  if (shape.size() > NPY_MAXDIMS)  // in NumPy's words for the same limit
    return value_error("maximum supported dimension for an ndarray is currently " + std::to_string(NPY_MAXDIMS) +
                       ", found " + std::to_string(shape.size()));
  // Fixed-size stack storage: the rank check above is what keeps the loop below within bounds.
  npy_intp dims[NPY_MAXDIMS];
  for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<npy_intp>(shape[i]);
  const int nd = static_cast<int>(shape.size());
  // The count check has passed, so an empty buffer here means that some extent is zero.
  if (values.empty()) {
    // No buffer to hand over: NumPy allocates the (empty) array itself.
    Ref a(PyArray_Zeros(nd, dims, PyArray_DescrFromType(typenum), fortran ? 1 : 0));
    if (!a) return PyError::fetch();
    return a;
  }
  // An array made over existing data does not own it. Until the release below, the buffer object
  // still frees the memory if a step fails.
  Ref a(PyArray_New(&PyArray_Type, nd, dims, typenum, nullptr, values.data(), 0,
                    (fortran ? NPY_ARRAY_FARRAY : NPY_ARRAY_CARRAY), nullptr));
  if (!a) return PyError::fetch();
  Ref cap(PyCapsule_New(values.data(), "nuvrel_rs.buffer", free_capsule));
  if (!cap) return PyError::fetch();
  values.release();  // the capsule owns it now
  // PyArray_SetBaseObject takes the capsule's reference even when it fails, so the reference is
  // given up here in either case and must not be dropped again.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(a.get()), cap.release()) != 0) return PyError::fetch();
  return a;
}

}  // namespace

// An empty shape leaves the count at 1, so a 0-D array needs exactly one value. For shape (2, 3),
// 7 values give IncompatibleShape and 5 give OutOfBounds.
PyStatus check_count(std::size_t have, std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  bool overflow = false;
  for (std::uint64_t d : shape) {
    // A zero extent settles the count and cancels an overflow seen earlier: (2^40, 2^40, 0) holds
    // no elements and is valid.
    if (d == 0) {
      count = 0;
      overflow = false;
      break;
    }
    // The loop goes on after an overflow because a later extent may be zero. The wrapped count is
    // never compared, since overflow is tested first.
    if (__builtin_mul_overflow(count, d, &count) || count > static_cast<std::uint64_t>(INT64_MAX)) overflow = true;
  }
  if (overflow) return shape_error_to_exception(ShapeError::Overflow);
  if (have > count) return shape_error_to_exception(ShapeError::IncompatibleShape);
  if (have < count) return shape_error_to_exception(ShapeError::OutOfBounds);
  return Unit{};
}

PyResult<Ref> complex_output_array(numerics::Buffer<Complex> values, const Shape& shape) {
  return wrap(std::move(values), shape, NPY_CDOUBLE, false);
}
PyResult<Ref> real_output_array(numerics::Buffer<double> values, const Shape& shape) {
  return wrap(std::move(values), shape, NPY_DOUBLE, false);
}
PyResult<Ref> int_output_array(numerics::Buffer<std::int64_t> values, const Shape& shape) {
  return wrap(std::move(values), shape, NPY_INT64, false);
}

PyResult<Ref> byte_output_array(numerics::Buffer<std::uint8_t> values, const Shape& shape) {
  return wrap(std::move(values), shape, NPY_UINT8, false);
}

PyResult<Ref> complex_array_from_shape(numerics::ComplexMatrix matrix) {
  // The extents are read before the matrix's data is moved out.
  const Shape shape{matrix.rows, matrix.cols};
  return wrap(std::move(matrix.data), shape, NPY_CDOUBLE, true);
}

PyResult<Ref> complex3_to_list(const std::array<Complex, 3>& values) {
  NUVREL_PY_ASSIGN(Ref list, made(PyList_New(3)));
  // PyList_SET_ITEM takes over the reference. If a later item cannot be made, the early return
  // drops the list along with the items already placed.
  for (Py_ssize_t k = 0; k < 3; ++k) {
    NUVREL_PY_ASSIGN(Ref z, made(PyComplex_FromDoubles(values[k].re, values[k].im)));
    PyList_SET_ITEM(list.get(), k, z.release());
  }
  return list;
}

PyResult<Ref> complex_array_list(std::vector<Ref> objects) {
  NUVREL_PY_ASSIGN(Ref list, made(PyList_New(static_cast<Py_ssize_t>(objects.size()))));
  for (std::size_t k = 0; k < objects.size(); ++k)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), objects[k].release());
  return list;
}

PyResult<Ref> convergence_list(std::span<const ConvergenceRecord> records) {
  NUVREL_PY_ASSIGN(Ref list, made(PyList_New(static_cast<Py_ssize_t>(records.size()))));
  for (std::size_t k = 0; k < records.size(); ++k) {
    const ConvergenceRecord& r = records[k];
    // Py_BuildValue is variadic and converts nothing, so the count is cast to the exact type that
    // K reads.
    NUVREL_PY_ASSIGN(Ref t, made(Py_BuildValue("(Kdd)", static_cast<unsigned long long>(r.count), r.first, r.second)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), t.release());
  }
  return list;
}

PyResult<Ref> values_and_list_tuple(Ref values, std::span<const ConvergenceRecord> records) {
  // The list and the tuple both exist before any reference is released, so a failure leaves
  // everything with its Ref.
  NUVREL_PY_ASSIGN(Ref list, convergence_list(records));
  NUVREL_PY_ASSIGN(Ref pair, made(PyTuple_New(2)));
  PyTuple_SET_ITEM(pair.get(), 0, values.release());
  PyTuple_SET_ITEM(pair.get(), 1, list.release());
  return pair;
}

PyResult<Ref> real_array_from_shape(numerics::Buffer<double> values, std::uint64_t rows, std::uint64_t cols) {
  return wrap(std::move(values), Shape{rows, cols}, NPY_DOUBLE, true);
}

PyResult<Ref> matrix_to_array(const numerics::ComplexMatrix& m) {
  std::uint64_t n;
  // The product serves only as an overflow test, made before row_major is asked for a copy.
  if (__builtin_mul_overflow(m.rows, m.cols, &n)) return core_error_to_exception(numerics::alloc_size_error(UINT64_MAX, 16));
  auto buf = linalg::row_major(m);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  return complex_output_array(std::move(buf).value(), Shape{m.rows, m.cols});
}

PyResult<Ref> written_array(const Shape& shape, threads::FunctionRef<void(Complex*)> write) {
  // An empty extent makes the array empty whatever the others are.
  std::uint64_t n = 1;
  bool overflow = false;
  // The multiplication stands left of the || so that it runs for each extent, even after an
  // overflow was found.
  for (std::uint64_t d : shape) overflow = __builtin_mul_overflow(n, d, &n) || overflow;
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) n = 0;
  else if (overflow) return core_error_to_exception(numerics::alloc_size_error(UINT64_MAX, 16));
  // Allocation and writing both happen inside core_call, so write must not touch Python objects.
  // It is not called for an empty array.
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> values, core_call([&]() -> Result<numerics::Buffer<Complex>> {
                     NUVREL_ASSIGN(numerics::Buffer<Complex> b, numerics::alloc_buffer<Complex>(n));
                     if (!b.empty()) write(b.data());
                     return b;
                   }));
  return complex_output_array(std::move(values), shape);
}

// Successive rows lie cols elements apart and successive columns one apart: with 3 columns, entry
// (1, 2) is element 1 * 3 + 2 = 5.
linalg::MutMatrixView row_major_view(Complex* data, std::uint64_t rows, std::uint64_t cols) {
  return {data, rows, cols, static_cast<std::int64_t>(cols), 1};
}

// The real part of a cotangent: a float64 array as it is, a complex128
// array's `real`, anything else numpy.real then asarray(..., float64).
PyResult<views::View<double>> real_cotangent_argument(PyObject* o, const char* name) {
  if (PyArray_Check(o)) {
    const int t = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o));
    if (t == NPY_DOUBLE) return views::View<double>::held(reinterpret_cast<PyArrayObject*>(o), name);
    if (t == NPY_CDOUBLE) {
      views::PythonCode python(!PyArray_CheckExact(o));  // a subclass's __array_finalize__
      Ref real(PyObject_GetAttrString(o, "real"));
      if (!real) return with_argument_note(PyError::fetch(), name);
      NUVREL_PY_TRY(python.done());
      auto v = views::as_array<double>(real.get(), name);
      if (!v.ok()) return with_argument_note(std::move(v).error(), name);
      return std::move(v).value();
    }
  }
  // Holds a strong reference that is never released. If the import or lookup fails it stays null,
  // so the next call tries again.
  static PyObject* numpy_real = nullptr;  // kept for the process
  if (numpy_real == nullptr) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return with_argument_note(PyError::fetch(), name);
    numpy_real = PyObject_GetAttrString(numpy.get(), "real");
    if (numpy_real == nullptr) return with_argument_note(PyError::fetch(), name);
  }
  // numpy.real may run the argument's own Python code, so the call is bracketed by this object and
  // done() is checked before the result is used.
  views::PythonCode python;
  Ref real(PyObject_CallOneArg(numpy_real, o));
  if (!real) return with_argument_note(PyError::fetch(), name);
  NUVREL_PY_TRY(python.done());
  auto v = views::as_array<double>(real.get(), name);
  if (!v.ok()) return with_argument_note(std::move(v).error(), name);
  return std::move(v).value();
}

PyResult<views::View<double>> real_cotangent_with_shape(PyObject* o, const char* name, const Shape& shape) {
  NUVREL_PY_ASSIGN(views::View<double> v, real_cotangent_argument(o, name));
  // The shape is tested first, so the elements are scanned only when it matches.
  if (!v.has_shape(shape) || !v.all_of(finite_number)) return cotangent_refusal(v, shape);
  return v;
}

// Column-major (3n + c, m) is the same memory as C-order (m, n, c), so the buffer is wrapped as
// (M, N, 3) and its axes permuted. With N = 2 and M = 4, entry n = 1, c = 2, m = 3 is element 3 *
// 6 + 5 = 23 either way.
PyResult<Ref> point_blocks_array(numerics::ComplexMatrix matrix) {
  // The division rounds down, so 7 rows by 2 columns give 14 values for a shape of 2 * 2 * 3 = 12,
  // which wrap refuses.
  const std::uint64_t points = matrix.rows / 3, cols = matrix.cols;
  NUVREL_PY_ASSIGN(Ref a, complex_output_array(std::move(matrix.data), {cols, points, 3}));
  // New axis k is old axis order[k], which turns (M, N, 3) into (N, 3, M).
  npy_intp order[] = {1, 2, 0};
  PyArray_Dims perm{order, 3};
  // The transposed view keeps its own reference to the array it came from, so dropping a on return
  // leaves the memory alive.
  PyObject* t = PyArray_Transpose(reinterpret_cast<PyArrayObject*>(a.get()), &perm);
  if (t == nullptr) return PyError::fetch();
  return Ref(t);
}

namespace {
template <class T>
PyResult<Ref> rows_array(std::span<const std::array<T, 3>> rows) {
  auto b = numerics::alloc_buffer<T>(3 * rows.size());
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  numerics::Buffer<T> out = std::move(b).value();
  // Row j fills elements 3j to 3j + 2, which is C order for (N, 3).
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (int d = 0; d < 3; ++d) out[3 * j + d] = rows[j][d];
  if constexpr (std::is_same_v<T, double>)
    return real_output_array(std::move(out), {rows.size(), 3});
  else
    return complex_output_array(std::move(out), {rows.size(), 3});
}
// The buffer is sized by the values, not the shape; a mismatch is reported by wrap after the copy.
template <class T>
PyResult<Ref> copied_array(std::span<const T> v, const Shape& shape) {
  auto r = numerics::alloc_buffer<T>(v.size());
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  numerics::Buffer<T> out = std::move(r).value();
  std::copy(v.begin(), v.end(), out.begin());
  if constexpr (std::is_same_v<T, double>)
    return real_output_array(std::move(out), shape);
  else
    return complex_output_array(std::move(out), shape);
}
}  // namespace

PyResult<Ref> real_values_array(std::span<const double> values, const Shape& shape) {
  return copied_array(values, shape);
}
PyResult<Ref> complex_values_array(std::span<const Complex> values, const Shape& shape) {
  return copied_array(values, shape);
}
// The braces make one axis of that length; parentheses would make a shape of that many zero
// extents.
PyResult<Ref> real_vector_array(std::span<const double> values) { return copied_array(values, Shape{values.size()}); }
PyResult<Ref> complex_vector_array(std::span<const Complex> values) {
  return copied_array(values, Shape{values.size()});
}
PyResult<Ref> real_rows_array(std::span<const std::array<double, 3>> rows) { return rows_array(rows); }
PyResult<Ref> complex_rows_array(std::span<const std::array<Complex, 3>> rows) { return rows_array(rows); }

PyResult<Ref> tuple_of(std::vector<Ref> objects) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(objects.size()));
  if (t == nullptr) return PyError::fetch();
  for (std::size_t i = 0; i < objects.size(); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), objects[i].release());
  return Ref(t);
}

// Lets callers pass the results of C API constructors unchecked. A null item must have left a
// Python exception set, which fetch then returns.
PyResult<Ref> tuple_of(std::initializer_list<PyObject*> items) {
  bool failed = false;
  for (PyObject* o : items) failed = failed || o == nullptr;
  PyObject* t = failed ? nullptr : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) {
    // The tuple was not made, so the items are still owned here; Py_XDECREF skips the null ones.
    for (PyObject* o : items) Py_XDECREF(o);
    return PyError::fetch();
  }
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, o);
  return Ref(t);
}

}  // namespace nuvrel::py::convert
