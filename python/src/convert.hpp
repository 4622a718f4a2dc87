// Conversions between Python and the core: core results to NumPy arrays
// (owned buffers handed over without copying, owned by a capsule set as the
// array's base), small result containers, and array arguments (matrices,
// rows, and the tangents and cotangents of recorded shapes).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "pyerror.hpp"
#include "views.hpp"

namespace nuvrel::py::convert {

using Shape = std::vector<std::uint64_t>;

// Whether `have` elements fill the shape: a shape error otherwise (more:
// IncompatibleShape, fewer: OutOfBounds, a count beyond 2^63 - 1: Overflow).
PyStatus check_count(std::size_t have, std::span<const std::uint64_t> shape);

// A C-contiguous array of the given shape over the buffer (consumed). A
// buffer whose length differs from the shape's count is a shape error.
PyResult<Ref> complex_output_array(numerics::Buffer<Complex> values, const Shape& shape);
PyResult<Ref> real_output_array(numerics::Buffer<double> values, const Shape& shape);
PyResult<Ref> int_output_array(numerics::Buffer<std::int64_t> values, const Shape& shape);
PyResult<Ref> byte_output_array(numerics::Buffer<std::uint8_t> values, const Shape& shape);

// An F-contiguous (rows, cols) array over the matrix's own buffer.
PyResult<Ref> complex_array_from_shape(numerics::ComplexMatrix matrix);
// A C-contiguous copy of the matrix; allocation failure is a MemoryError.
PyResult<Ref> matrix_to_array(const numerics::ComplexMatrix& matrix);
// A C-contiguous array of the shape whose entries `write` sets in the
// array's own buffer (given by its first element, in C order), without the
// lock: for results the core places where they belong, so that no matrix of
// its own is copied over. The buffer comes zero-filled from calloc, so that
// only the pages the writer touches are written.
PyResult<Ref> written_array(const Shape& shape, threads::FunctionRef<void(Complex*)> write);
// The rows x cols matrix at `data`, row after row, as the core's views see it.
linalg::MutMatrixView row_major_view(Complex* data, std::uint64_t rows, std::uint64_t cols);
// (N, 3, M) over a column-major 3N x M matrix (row 3n + c: component c at
// point n), without a copy: strides 48, 16 and 48 N, each column contiguous.
PyResult<Ref> point_blocks_array(numerics::ComplexMatrix matrix);
// One-dimensional arrays of the values (copied).
PyResult<Ref> real_vector_array(std::span<const double> values);
PyResult<Ref> complex_vector_array(std::span<const Complex> values);
// Arrays of the given shape over a copy of the values (a count that does not
// fill the shape is a shape error).
PyResult<Ref> real_values_array(std::span<const double> values, const Shape& shape);
PyResult<Ref> complex_values_array(std::span<const Complex> values, const Shape& shape);
template <class T>
PyResult<Ref> values_array(std::span<const T> values, const Shape& shape) {
  if constexpr (std::is_same_v<T, Complex>)
    return complex_values_array(values, shape);
  else
    return real_values_array(values, shape);
}
// (N, 3) arrays of rows of three reals or complex numbers (copied).
PyResult<Ref> real_rows_array(std::span<const std::array<double, 3>> rows);
PyResult<Ref> complex_rows_array(std::span<const std::array<Complex, 3>> rows);

// ---- small result containers ------------------------------------------------------

// A new list of three Python complex numbers, in order.
PyResult<Ref> complex3_to_list(const std::array<Complex, 3>& values);
// A new list of the objects, in order (the references move into it).
PyResult<Ref> complex_array_list(std::vector<Ref> objects);
// A new tuple of the objects, in order (the references move into it).
PyResult<Ref> tuple_of(std::vector<Ref> objects);
// A tuple that takes over new references (all released if one is null).
PyResult<Ref> tuple_of(std::initializer_list<PyObject*> items);
// A tuple that takes over the references (released with the items if the
// tuple cannot be made).
template <class... R>
PyResult<Ref> tuple_of_refs(R... items) {
  static_assert(sizeof...(R) > 0);
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(sizeof...(R)));
  if (t == nullptr) return PyError::fetch();
  PyObject* objects[] = {items.release()...};
  for (std::size_t i = 0; i < sizeof...(R); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), objects[i]);
  return Ref(t);
}
// One convergence record of an iterative solve: it reaches Python as the
// tuple (int, float, float).
struct ConvergenceRecord {
  std::uint64_t count = 0;
  double first = 0.0, second = 0.0;
};
// A new list of (int, float, float) tuples, in the records' order.
PyResult<Ref> convergence_list(std::span<const ConvergenceRecord> records);
// The pair (values, list of convergence tuples).
PyResult<Ref> values_and_list_tuple(Ref values, std::span<const ConvergenceRecord> records);

// A strided matrix over elements: entry (i, j) at data[i * row_stride + j * col_stride].
struct MatrixView {
  const Complex* data = nullptr;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t row_stride = 1, col_stride = 1;
  Complex operator()(std::uint64_t i, std::uint64_t j) const {
    return data[static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride];
  }
};

// A 2-D complex argument as the core reads it: the array's own memory when it
// is contiguous in either order (valid while the caller holds the array),
// else an owned column-major copy.
struct MatrixArgument {
  enum class Kind : std::uint8_t { BorrowedColumnMajor, BorrowedRowMajor, Owned };
  Kind kind = Kind::BorrowedColumnMajor;
  std::uint64_t rows = 0, cols = 0;
  const Complex* borrowed = nullptr;
  numerics::ComplexMatrix owned;
  MatrixView view() const;
};

MatrixArgument matrix_argument(const views::View<Complex, 2>& a);
// The same for a strided matrix over elements (a block of a larger array).
MatrixArgument matrix_argument(const MatrixView& a);

// Views over matrix arguments, in the order given (no element is copied).
std::array<MatrixView, 4> block_views(const std::array<MatrixArgument, 4>& m);
std::array<MatrixView, 2> matrix_view_pair(const MatrixArgument& a, const MatrixArgument& b);

// An owned column-major copy of a 2-D view: one block when the view already
// is column-major, else tiles of 32 rows by chunks of 32 columns, the chunks
// on the pool from 65,536 entries (with at least two threads).
numerics::ComplexMatrix to_owned_parallel(const views::View<Complex, 2>& a);
numerics::ComplexMatrix to_owned_parallel(const MatrixView& a);

// An owned copy with every entry finite, else ValueError "{name} must be finite".
PyResult<numerics::ComplexMatrix> finite_matrix_argument(const views::View<Complex, 2>& a, const char* name);

// Rows of an (N, 3) or (N, 2) array, else ValueError "{name} must have shape (N, 3)".
PyResult<std::vector<std::array<double, 3>>> real_rows3(const views::View<double, 2>& a, const char* name);
PyResult<std::vector<std::array<double, 2>>> real_rows2(const views::View<double, 2>& a, const char* name);
PyResult<std::vector<std::array<Complex, 3>>> complex_rows3(const views::View<Complex, 2>& a, const char* name);

// An F-contiguous (rows, cols) float64 array over the column-major values.
PyResult<Ref> real_array_from_shape(numerics::Buffer<double> values, std::uint64_t rows, std::uint64_t cols);

// ---- tangents and cotangents of recorded shapes -----------------------------------

// "[3, 4]" and "(3, 4)" / "(5,)" / "()": the shapes in the tangent and
// cotangent texts.
std::string list_text(const Shape& shape);
std::string tuple_text(const Shape& shape);
// ValueError "tangent must be finite with shape [..]" / "cotangent must be
// finite with shape (..)".
PyError tangent_shape_error(const Shape& shape);
PyError cotangent_shape_error(const Shape& shape);
// Where element `flat` (row-major) of the argument `name` of that shape
// lies: "'x'" (no axes), "'x' item 3", "'x' item (0, 1)"; item_place: the
// same of the element's index on each axis.
std::string element_place(const char* name, const Shape& shape, std::uint64_t flat);
std::string item_place(const char* name, const Shape& at);
// The note on the first number of the argument `name` that is not finite:
// "'k0' is nan: wanted a finite number", "'points' item (1, 0) is inf:
// wanted finite numbers" (empty: none). Reads o without running Python code:
// its exact floats and complex numbers, NumPy scalars, plain arrays and
// exact lists and tuples of them; anything else holds none.
std::string infinite_argument_note(const char* name, PyObject* o);
// The same of its first zero, a wavenumber: "'ks' item 1 is 0j: wanted a
// finite nonzero wavenumber".
std::string zero_wavenumber_note(const char* name, PyObject* o);
// The first element of `a` (row-major) that `keeps` refuses and its flat
// index: {a.size(), T{}} where every element keeps it.
template <class T, int Rank, class Keeps>
std::pair<std::uint64_t, T> first_refused(const views::View<T, Rank>& a, Keeps&& keeps) {
  std::uint64_t flat = 0, at = a.size();
  T bad{};
  a.for_each([&](const T& v) {
    if (at == a.size() && !keeps(v)) {
      at = flat;
      bad = v;
    }
    ++flat;
  });
  return {at, bad};
}
// The same for an argument refused against `shape`, noted with what it
// holds where the view is named: "'sizes' has shape (2,): wanted (1,)",
// "'epsilon' item 1 is nan: wanted finite numbers".
PyError tangent_refusal(const views::View<double>& a, const Shape& shape);
PyError tangent_refusal(const views::View<Complex>& a, const Shape& shape);
PyError cotangent_refusal(const views::View<double>& a, const Shape& shape);
PyError cotangent_refusal(const views::View<Complex>& a, const Shape& shape);
// The note alone (empty where `a` has the shape and is finite): for the
// core's refusal of tangents it checks itself, whose text stays.
std::string tangent_note(const views::View<double>& a, const Shape& shape);
std::string tangent_note(const views::View<Complex>& a, const Shape& shape);
// The same of a real tangent given as a number: "'measure' is nan: wanted a finite number".
std::string tangent_note(const char* name, double v);
// The first note that is not empty (the tangents' notes in argument order).
template <class... S>
std::string first_note(S&&... notes) {
  std::string out;
  (void)((out = std::forward<S>(notes), !out.empty()) || ...);
  return out;
}

// Each checks rank, then the extents, then (where it says so) finiteness, and
// fails with the one text of its family, which shows the expected shape:
// "cotangent must be finite with shape (3, 4)" or "tangent must be finite
// with shape [3, 4]". Views share the caller's memory.

// Cotangents: shape only.
PyResult<views::View<Complex>> complex_array_with_shape(views::View<Complex> a, const Shape& shape);
PyResult<views::View<Complex>> complex_2d_with_shape(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols);
PyResult<views::View<Complex>> complex_cotangent_with_shape(views::View<Complex> a, const std::array<std::uint64_t, 3>& e);
PyResult<views::View<Complex>> complex_4d_with_shape(views::View<Complex> a, const std::array<std::uint64_t, 4>& e);
// Cotangents: shape and finiteness.
PyResult<views::View<Complex>> complex_cotangent_vector(views::View<Complex> a, const Shape& shape);
PyResult<views::View<Complex>> complex_cotangent_2d(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols);
PyResult<numerics::ComplexMatrix> owned_complex_2d(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols);
// (p, q, r, s) reshaped row-major to rows x cols (an element count that
// differs is the IncompatibleShape error), then copied and checked.
PyResult<numerics::ComplexMatrix> complex_4d_cotangent_blocks(views::View<Complex> a,
                                                              const std::array<std::uint64_t, 4>& e,
                                                              std::uint64_t rows, std::uint64_t cols);
PyResult<numerics::Buffer<Complex>> complex_cotangent_1d(views::View<Complex> a, std::uint64_t n);

// The real part of a cotangent of real values: a float64 array as it is, a
// complex128 array's `real`, anything else numpy.real then asarray(..., float64).
PyResult<views::View<double>> real_cotangent_argument(PyObject* o, const char* name);
// The same, of the given shape and finite, else the cotangent text.
PyResult<views::View<double>> real_cotangent_with_shape(PyObject* o, const char* name, const Shape& shape);

// Tangents: shape and finiteness.
PyResult<views::View<double>> real_tangent_scalar(views::View<double> a);
// The value of a real_tangent_scalar.
PyResult<double> real_tangent_value(views::View<double> a);
PyResult<views::View<double>> real_tangent_1d(views::View<double> a, std::uint64_t n);
PyResult<views::View<Complex>> complex_tangent_1d(views::View<Complex> a, std::uint64_t n);
PyResult<views::View<double>> real_tangent_2d(views::View<double> a, std::uint64_t m, std::uint64_t n);
PyResult<views::View<Complex>> complex_tangent_2d(views::View<Complex> a, std::uint64_t m, std::uint64_t n);
// The same, copied into an owned matrix.
PyResult<numerics::ComplexMatrix> owned_complex_tangent_2d(views::View<Complex> a, std::uint64_t m, std::uint64_t n);
PyResult<views::View<Complex>> complex_tangent_4d(views::View<Complex> a, const std::array<std::uint64_t, 4>& e);
// n values; for n = 1 a 0-D array counts too (failing with the text of []).
PyResult<numerics::Buffer<double>> real_tangent_vector(views::View<double> a, std::uint64_t n);
PyResult<numerics::Buffer<Complex>> complex_tangent_vector(views::View<Complex> a, std::uint64_t n);

}  // namespace nuvrel::py::convert
