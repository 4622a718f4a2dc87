// Array arguments of the bindings: matrices, rows, and the tangents and
// cotangents of recorded shapes.
#include <cmath>
#include <cstring>
#include <string>

#include "call.hpp"
#include "convert.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::py::convert {

// The returned strides are the steps between rows and between columns, in that order. A 2 by 3
// row-major argument gets 3 and 1, a column-major or owned one gets 1 and 2. The view only points
// into the borrowed memory or into `owned`, so this argument must outlive it.
MatrixView MatrixArgument::view() const {
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
  switch (kind) {
    case Kind::BorrowedRowMajor: return {borrowed, rows, cols, c, 1};
    case Kind::Owned: return {owned.data.data(), rows, cols, 1, r};
    default: return {borrowed, rows, cols, 1, r};
  }
}

namespace {

constexpr std::uint64_t kTile = 32;
// From this many entries on, 256 by 256 for a square matrix, the copy is split over the thread
// pool.
constexpr std::uint64_t kParallelEntries = 65536;

// Element strides of a 2-D view, when it has whole-element strides.
struct Strides {
  // While this is false the two strides mean nothing. Both layout tests below check it first, so
  // such a view is copied element by element.
  bool whole = false;
  std::int64_t row = 0, col = 0;
};
Strides strides_of(const views::View<Complex, 2>& a) {
  if (!a.element_strided()) return {};
  return {true, a.element_stride(0), a.element_stride(1)};
}
Strides strides_of(const MatrixView& a) { return {true, a.row_stride, a.col_stride}; }

// True when the entries lie densely, column after column. The stride of an axis of length 1 is
// ignored, since nothing ever steps along it. A 3 by 4 matrix needs strides 1 and 3, while a 3 by
// 1 matrix needs only row stride 1.
bool column_major(Strides s, std::uint64_t rows, std::uint64_t cols) {
  return s.whole && (rows == 1 || s.row == 1) && (cols == 1 || s.col == static_cast<std::int64_t>(rows));
}
// The mirror test, for rows that follow each other densely. A single row with column stride 1
// passes both tests, so the order in which a caller asks them decides its layout.
bool row_major(Strides s, std::uint64_t rows, std::uint64_t cols) {
  return s.whole && (cols == 1 || s.col == 1) && (rows == 1 || s.row == static_cast<std::int64_t>(cols));
}

const Complex* first(const views::View<Complex, 2>& a) { return a.data(); }
const Complex* first(const MatrixView& a) { return a.data; }

template <class A>
numerics::ComplexMatrix owned_copy(const A& a, std::uint64_t rows, std::uint64_t cols) {
  // A view may be far larger than its memory (broadcast): a copy that no
  // machine holds is refused before any of it is touched.
  std::uint64_t n = 0;
  // A product that wraps could look small enough to pass the memory check below, so overflow is
  // reported here with the largest size there is. Failures in this function leave as exceptions,
  // because the return type has no room for an error.
  if (__builtin_mul_overflow(rows, cols, &n)) numerics::throw_allocation(numerics::alloc_size_error(UINT64_MAX, 16));
  if (Status fits = numerics::check_physical(n, sizeof(Complex)); !fits.ok()) numerics::throw_allocation(fits.error());
  auto made = numerics::alloc_complex(rows, cols);
  if (!made.ok()) numerics::throw_allocation(made.error());
  numerics::ComplexMatrix m = std::move(made).value();
  // An empty matrix stops here, before any pointer is read or any chunk is counted.
  if (n == 0) return m;
  // The destination is dense column-major, so a source of the same layout is one block of bytes.
  if (column_major(strides_of(a), rows, cols)) {
    std::memcpy(m.data.data(), first(a), n * sizeof(Complex));
    return m;
  }
  // Chunk k: destination columns 32k .. 32k + 31, tile by tile of 32 rows,
  // so the strided reads and the column writes stay in a small working set.
  const std::uint64_t chunks = (cols + kTile - 1) / kTile;
  auto copy = [&](std::uint64_t first_chunk, std::uint64_t last_chunk) -> Status {
    for (std::uint64_t k = first_chunk; k < last_chunk; ++k) {
      // The last chunk may be narrower than a tile. With 70 columns there are (70 + 31) / 32 = 3
      // chunks, and chunk 2 covers columns 64 to 69.
      const std::uint64_t j1 = std::min(cols, (k + 1) * kTile);
      for (std::uint64_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::uint64_t i1 = std::min(rows, i0 + kTile);
        // Rows run innermost, so the writes go down each destination column through adjacent
        // memory.
        for (std::uint64_t j = k * kTile; j < j1; ++j)
          for (std::uint64_t i = i0; i < i1; ++i) m(i, j) = a(i, j);
      }
    }
    return ok_status();
  };
  // Chunks write disjoint columns and read only the view; a small copy
  // runs here, without the pool's dispatch.
  if (n < kParallelEntries)
    (void)copy(0, chunks);
  else
    (void)threads::for_each_chunk(chunks, 1, 1, copy);
  return m;
}

// Borrows the source when its entries are dense in either order and copies it otherwise. A 4 by 3
// row-major array is borrowed with row stride 3, while every second row of it has row stride 6 and
// is copied. A borrowed result reads the source memory, which must stay alive as long as the
// argument is used.
template <class A>
MatrixArgument argument_of(const A& a, std::uint64_t rows, std::uint64_t cols) {
  MatrixArgument m;
  m.rows = rows;
  m.cols = cols;
  m.borrowed = first(a);
  const Strides s = strides_of(a);
  // These cases keep the kind a new `MatrixArgument` starts with. Column-major is asked first, so
  // a vector that fits both layouts also leaves here.
  if (rows == 0 || cols == 0 || column_major(s, rows, cols)) return m;
  if (row_major(s, rows, cols)) {
    m.kind = MatrixArgument::Kind::BorrowedRowMajor;
    return m;
  }
  m.kind = MatrixArgument::Kind::Owned;
  // An owned argument must not keep a pointer to the source, whose layout differs from that of the
  // copy.
  m.borrowed = nullptr;
  m.owned = owned_copy(a, rows, cols);
  return m;
}

}  // namespace

MatrixArgument matrix_argument(const views::View<Complex, 2>& a) { return argument_of(a, a.extent(0), a.extent(1)); }
MatrixArgument matrix_argument(const MatrixView& a) { return argument_of(a, a.rows, a.cols); }

// Copies even when the source is dense, unlike `matrix_argument`, so the result never shares
// memory with the array passed in.
numerics::ComplexMatrix to_owned_parallel(const views::View<Complex, 2>& a) {
  return owned_copy(a, a.extent(0), a.extent(1));
}
numerics::ComplexMatrix to_owned_parallel(const MatrixView& a) { return owned_copy(a, a.rows, a.cols); }

// The views point into the four arguments of `m`, which must therefore outlive the returned array.
std::array<MatrixView, 4> block_views(const std::array<MatrixArgument, 4>& m) {
  return {m[0].view(), m[1].view(), m[2].view(), m[3].view()};
}
std::array<MatrixView, 2> matrix_view_pair(const MatrixArgument& a, const MatrixArgument& b) {
  return {a.view(), b.view()};
}

PyResult<numerics::ComplexMatrix> finite_matrix_argument(const views::View<Complex, 2>& a, const char* name) {
  // The test runs on the copy, so the values found finite are exactly the ones returned.
  numerics::ComplexMatrix m = to_owned_parallel(a);
  if (!linalg::all_finite(m)) return value_error(std::string(name) + " must be finite");
  return m;
}

namespace {
template <class T, std::size_t N>
PyResult<std::vector<std::array<T, N>>> rows_of(const views::View<T, 2>& a, const char* name) {
  // Only the second axis is fixed. With N = 3 a (5, 2) array is refused, and a (0, 3) array gives
  // an empty vector.
  if (a.extent(1) != N) return value_error(std::string(name) + " must have shape (N, " + std::to_string(N) + ")");
  std::vector<std::array<T, N>> out = numerics::sized_vector<std::array<T, N>>(a.extent(0));
  for (std::uint64_t i = 0; i < a.extent(0); ++i)
    for (std::size_t k = 0; k < N; ++k) out[i][k] = a(i, k);
  return out;
}
}  // namespace

PyResult<std::vector<std::array<double, 3>>> real_rows3(const views::View<double, 2>& a, const char* name) {
  return rows_of<double, 3>(a, name);
}
PyResult<std::vector<std::array<double, 2>>> real_rows2(const views::View<double, 2>& a, const char* name) {
  return rows_of<double, 2>(a, name);
}
PyResult<std::vector<std::array<Complex, 3>>> complex_rows3(const views::View<Complex, 2>& a, const char* name) {
  return rows_of<Complex, 3>(a, name);
}

// ---- tangents and cotangents ------------------------------------------------------

std::string list_text(const Shape& shape) {
  // Shape {2, 3} gives "[2, 3]" and an empty shape gives "[]".
  std::string s = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
  return s + "]";
}

std::string tuple_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
  // A single axis needs the trailing comma of a Python tuple: {3} gives "(3,)", {2, 3} gives "(2,
  // 3)" and an empty shape "()".
  return s + (shape.size() == 1 ? ",)" : ")");
}

PyError tangent_shape_error(const Shape& shape) {
  return value_error("tangent must be finite with shape " + list_text(shape));
}

PyError cotangent_shape_error(const Shape& shape) {
  return value_error("cotangent must be finite with shape " + tuple_text(shape));
}

// Gives the quoted name alone for an empty index, 'x' item 4 for one axis and 'x' item (1, 2) for
// several.
std::string item_place(const char* name, const Shape& at) {
  const std::string quoted = std::string("'") + name + "'";
  if (at.empty()) return quoted;
  std::string index;
  for (std::size_t k = 0; k < at.size(); ++k) index += (k ? ", " : "") + std::to_string(at[k]);
  return quoted + " item " + (at.size() == 1 ? index : "(" + index + ")");
}

std::string element_place(const char* name, const Shape& shape, std::uint64_t flat) {
  Shape at(shape.size());
  // Peels off the last axis first, since it varies fastest in row-major order. For shape {2, 3}
  // and flat index 5, 5 % 3 = 2 and 5 / 3 = 1, which gives (1, 2). The index must belong to an
  // existing element, so no extent can be zero here.
  for (std::size_t k = shape.size(); k-- > 0;) {
    at[k] = flat % shape[k];
    flat /= shape[k];
  }
  return item_place(name, at);
}

namespace {

template <class T>
std::string infinite_note(const std::string& place, const T& bad, bool one) {
  return place + " is " + args::number_text(bad) + ": wanted " + (one ? "a finite number" : "finite numbers");
}

// What a refused tangent or cotangent holds, named: its shape where it has
// another, else its first element that is not finite (none: empty).
template <class T>
std::string refusal_note(const views::View<T>& a, const Shape& shape) {
  if (a.name() == nullptr) return {};
  const std::string name = std::string("'") + a.name() + "'";
  // The shape comes before the values, so an array that is wrong in both ways is described by its
  // shape.
  if (!a.has_shape(shape)) return name + " has shape " + tuple_text(a.shape()) + ": wanted " + tuple_text(shape);
  const auto [at, bad] = first_refused(a, [](const T& v) { return finite_number(v); });
  // An index equal to the size means that no element was refused.
  if (at == a.size()) return {};
  return infinite_note(element_place(a.name(), a.shape(), at), bad, a.rank() == 0);
}

// Attaches the note only if there is one, otherwise the error goes back unchanged.
template <class T>
PyError noted_refusal(PyError e, const views::View<T>& a, const Shape& shape) {
  const std::string note = refusal_note(a, shape);
  return note.empty() ? std::move(e) : with_note(std::move(e), note);
}

}  // namespace

std::string tangent_note(const views::View<double>& a, const Shape& shape) { return refusal_note(a, shape); }
std::string tangent_note(const views::View<Complex>& a, const Shape& shape) { return refusal_note(a, shape); }
std::string tangent_note(const char* name, double v) {
  if (std::isfinite(v)) return {};
  return infinite_note(element_place(name, {}, 0), v, true);
}

namespace {

// The first number in o that `refused` refuses, and where it lies (appended
// to `at`), read without Python code: exact ints, floats and complex
// numbers, NumPy scalars, plain arrays that may be read now, and exact lists
// and tuples of them; anything else holds none.
struct Found {
  // The path runs from the outermost list inward and ends with the index inside an array, if the
  // number lies in one. It stays empty when the argument is itself the number.
  Shape at;
  // Tells whether the source was of a complex type. For a real source the imaginary part of
  // `value` is 0.
  bool complex = false;
  Complex value;
};
using Refused = bool (*)(Complex);

bool found_in_array(PyArrayObject* a, Found& out, Refused refused) {
  // An array that fails either test is passed over, which costs the caller only the note.
  if (!views::plain_array(a) || !views::readable_now(a)) return false;
  const bool complex = PyTypeNum_ISCOMPLEX(PyArray_TYPE(a));
  // A C-ordered copy in doubles: NumPy's own cast, no Python code.
  Ref c(PyArray_FromArray(a, PyArray_DescrFromType(complex ? NPY_CDOUBLE : NPY_DOUBLE),
                          NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
  // Finding a place is optional help for an error message, so a failed cast is cleared rather than
  // left pending in the interpreter.
  if (!c) {
    PyErr_Clear();
    return false;
  }
  auto* ca = reinterpret_cast<PyArrayObject*>(c.get());
  const npy_intp n = PyArray_SIZE(ca);
  const auto* d = static_cast<const double*>(PyArray_DATA(ca));
  // A complex copy holds real and imaginary parts in turn, so entry 3 is read from d[6] and d[7].
  const int step = complex ? 2 : 1;
  for (npy_intp i = 0; i < n; ++i) {
    const Complex v{d[step * i], complex ? d[step * i + 1] : 0.0};
    if (!refused(v)) continue;
    const Shape shape(PyArray_DIMS(ca), PyArray_DIMS(ca) + PyArray_NDIM(ca));
    std::uint64_t flat = static_cast<std::uint64_t>(i);
    // Indices of enclosing lists are already in `at`, and the array's own are written after them.
    // For a list of two vectors whose second is refused at entry 2, `at` becomes (1, 2).
    const std::size_t base = out.at.size();
    out.at.resize(base + shape.size());
    for (std::size_t k = shape.size(); k-- > 0;) {
      out.at[base + k] = flat % shape[k];
      flat /= shape[k];
    }
    out.complex = complex;
    out.value = v;
    return true;
  }
  return false;
}

// Walks arrays, numbers and nested sequences depth first and stops at the first refused number. On
// success `out.at` holds its path, and on failure `out.at` is back to what it was on entry.
bool found_in(PyObject* o, Found& out, Refused refused, int depth) {
  if (PyArray_Check(o)) return found_in_array(reinterpret_cast<PyArrayObject*>(o), out, refused);
  if (views::plain_number(o)) {
    out.complex = PyComplex_Check(o) || PyArray_IsScalar(o, ComplexFloating);
    // This also takes NumPy's double scalar, which derives from the Python float, so it needs no
    // cast.
    if (PyFloat_Check(o)) {
      out.value = Complex{PyFloat_AS_DOUBLE(o), 0.0};
    } else if (PyComplex_Check(o)) {
      const Py_complex v = PyComplex_AsCComplex(o);
      out.value = Complex{v.real, v.imag};
    } else {
      // an int (of any size), a bool or another NumPy scalar: NumPy's cast
      Ref scalar(PyArray_FromAny(o, PyArray_DescrFromType(out.complex ? NPY_CDOUBLE : NPY_DOUBLE), 0, 0,
                                 NPY_ARRAY_FORCECAST, nullptr));
      // A number that cannot be cast counts as not found, and its error is cleared.
      if (!scalar) {
        PyErr_Clear();
        return false;
      }
      const auto* d = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(scalar.get())));
      out.value = Complex{d[0], out.complex ? d[1] : 0.0};
    }
    return refused(out.value);
  }
  // Subclasses of list and tuple are left out. The depth limit bounds the recursion when a list
  // contains itself.
  if ((!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) || depth >= NPY_MAXDIMS) return false;
  // One slot serves this whole level and is overwritten for each item. For [[1.0, inf]] the path
  // is (0, 1). It is removed again when nothing is found, so that the search of the next sibling
  // starts from the right prefix.
  out.at.push_back(0);
  // (no Python code runs here: the list keeps its items)
  for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
    out.at.back() = static_cast<std::uint64_t>(i);
    if (found_in(PyList_Check(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), out, refused, depth + 1))
      return true;
  }
  out.at.pop_back();
  return false;
}

}  // namespace

std::string infinite_argument_note(const char* name, PyObject* o) {
  Found found;
  // A null object, or one with no such number, gives an empty note.
  if (o == nullptr || !found_in(o, found, [](Complex v) { return !finite_number(v); }, 0)) return {};
  const std::string place = item_place(name, found.at);
  // A real number is written from its real part alone, so the message shows no imaginary part the
  // caller never passed.
  return found.complex ? infinite_note(place, found.value, found.at.empty())
                       : infinite_note(place, found.value.re, found.at.empty());
}

std::string zero_wavenumber_note(const char* name, PyObject* o) {
  Found found;
  // Both parts must be zero. Negative zero compares equal to 0.0 and is found too, but NaN is not.
  if (o == nullptr || !found_in(o, found, [](Complex v) { return v.re == 0.0 && v.im == 0.0; }, 0)) return {};
  return item_place(name, found.at) + " is " + args::number_text(found.value) + ": wanted a finite nonzero wavenumber";
}

PyError tangent_refusal(const views::View<double>& a, const Shape& shape) {
  return noted_refusal(tangent_shape_error(shape), a, shape);
}
PyError tangent_refusal(const views::View<Complex>& a, const Shape& shape) {
  return noted_refusal(tangent_shape_error(shape), a, shape);
}
PyError cotangent_refusal(const views::View<double>& a, const Shape& shape) {
  return noted_refusal(cotangent_shape_error(shape), a, shape);
}
PyError cotangent_refusal(const views::View<Complex>& a, const Shape& shape) {
  return noted_refusal(cotangent_shape_error(shape), a, shape);
}

namespace {

// Selects the wording of the refusal only, not what is tested.
enum class Text : bool { Tangent, Cotangent };

// Passes the view through if it has the wanted shape and, on request, only finite elements. The
// shape is tested first, so a wrong one is refused without reading the elements. With
// `test_finite` false, finiteness is left to the caller.
template <class T>
PyResult<views::View<T>> checked(views::View<T> a, const Shape& shape, bool test_finite, Text text) {
  if (!a.has_shape(shape) || (test_finite && !a.all_of(finite_number)))
    return text == Text::Cotangent ? cotangent_refusal(a, shape) : tangent_refusal(a, shape);
  return a;
}

template <class T>
PyResult<numerics::Buffer<T>> owned(const views::View<T>& a) {
  return from_core(a.to_buffer());
}

template <class T>
PyResult<numerics::Buffer<T>> tangent_vector(views::View<T> a, std::uint64_t n) {
  // A vector of length 1 may also be given as a scalar, so for n = 1 both 0.5 and [0.5] are
  // accepted. For any other n a scalar fails the shape test below.
  if (n == 1 && a.rank() == 0) {
    NUVREL_PY_ASSIGN(views::View<T> v, checked(std::move(a), {}, true, Text::Tangent));
    return owned(v);
  }
  NUVREL_PY_ASSIGN(views::View<T> v, checked(std::move(a), {n}, true, Text::Tangent));
  return owned(v);
}

}  // namespace

// Tests the shape only, so elements that are not finite pass through to the caller. The same holds
// for the three functions that follow.
PyResult<views::View<Complex>> complex_array_with_shape(views::View<Complex> a, const Shape& shape) {
  return checked(std::move(a), shape, false, Text::Cotangent);
}
PyResult<views::View<Complex>> complex_2d_with_shape(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols) {
  return checked(std::move(a), {rows, cols}, false, Text::Cotangent);
}
PyResult<views::View<Complex>> complex_cotangent_with_shape(views::View<Complex> a,
                                                            const std::array<std::uint64_t, 3>& e) {
  return checked(std::move(a), {e.begin(), e.end()}, false, Text::Cotangent);
}
PyResult<views::View<Complex>> complex_4d_with_shape(views::View<Complex> a, const std::array<std::uint64_t, 4>& e) {
  return checked(std::move(a), {e.begin(), e.end()}, false, Text::Cotangent);
}
// Here, and in the 2-D form below, the elements must be finite as well.
PyResult<views::View<Complex>> complex_cotangent_vector(views::View<Complex> a, const Shape& shape) {
  return checked(std::move(a), shape, true, Text::Cotangent);
}
PyResult<views::View<Complex>> complex_cotangent_2d(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols) {
  return checked(std::move(a), {rows, cols}, true, Text::Cotangent);
}

PyResult<numerics::ComplexMatrix> owned_complex_2d(views::View<Complex> a, std::uint64_t rows, std::uint64_t cols) {
  const Shape shape{rows, cols};
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(std::move(a), shape, false, Text::Cotangent));
  // The shape test above has fixed the rank at 2, which is what allows the same array object to be
  // viewed again as a 2-D one.
  numerics::ComplexMatrix m =
      to_owned_parallel(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(v.object())));
  // Finiteness is tested on the dense copy instead of the strided view. The refusal then goes back
  // to `v`, because its note gives the position in the caller's array.
  for (const Complex& z : m.data)
    if (!isfinite(z)) return cotangent_refusal(v, shape);
  return m;
}

PyResult<numerics::ComplexMatrix> complex_4d_cotangent_blocks(views::View<Complex> a,
                                                              const std::array<std::uint64_t, 4>& e,
                                                              std::uint64_t rows, std::uint64_t cols) {
  const Shape shape{e.begin(), e.end()};
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(std::move(a), shape, false, Text::Cotangent));
  std::uint64_t target;
  // The matrix must hold exactly as many entries as the array. Extents (2, 2, 5, 3) have 60, so 10
  // by 6 fits and 10 by 5 does not. Overflow is ruled out first, since a wrapped product could
  // match by chance.
  if (__builtin_mul_overflow(rows, cols, &target) || target > static_cast<std::uint64_t>(INT64_MAX) ||
      target != v.size())
    return shape_error_to_exception(ShapeError::IncompatibleShape);
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix m, from_core(numerics::alloc_complex(rows, cols)));
  // Row-major flat index f lands in row f / cols, column f % cols.
  std::uint64_t f = 0;
  v.for_each([&](const Complex& z) {
    // With 6 columns, f = 13 lands in row 2, column 1. The divisor cannot be zero here: zero
    // columns would have required an array without elements, and then this body never runs.
    m(f / cols, f % cols) = z;
    ++f;
  });
  // As in `owned_complex_2d`, the refusal reads `v`, so the note names a four-part index and not a
  // row and column of `m`.
  for (const Complex& z : m.data)
    if (!isfinite(z)) return cotangent_refusal(v, shape);
  return m;
}

PyResult<numerics::Buffer<Complex>> complex_cotangent_1d(views::View<Complex> a, std::uint64_t n) {
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(std::move(a), {n}, true, Text::Cotangent));
  return owned(v);
}

PyResult<views::View<double>> real_tangent_scalar(views::View<double> a) {
  return checked(std::move(a), {}, true, Text::Tangent);
}
PyResult<double> real_tangent_value(views::View<double> a) {
  NUVREL_PY_ASSIGN(views::View<double> s, real_tangent_scalar(std::move(a)));
  double x = 0.0;
  // The view has rank 0, so this visits exactly one element.
  s.for_each([&](double v) { x = v; });
  return x;
}
PyResult<views::View<double>> real_tangent_1d(views::View<double> a, std::uint64_t n) {
  return checked(std::move(a), {n}, true, Text::Tangent);
}
PyResult<views::View<Complex>> complex_tangent_1d(views::View<Complex> a, std::uint64_t n) {
  return checked(std::move(a), {n}, true, Text::Tangent);
}
PyResult<views::View<double>> real_tangent_2d(views::View<double> a, std::uint64_t m, std::uint64_t n) {
  return checked(std::move(a), {m, n}, true, Text::Tangent);
}
PyResult<views::View<Complex>> complex_tangent_2d(views::View<Complex> a, std::uint64_t m, std::uint64_t n) {
  return checked(std::move(a), {m, n}, true, Text::Tangent);
}
PyResult<numerics::ComplexMatrix> owned_complex_tangent_2d(views::View<Complex> a, std::uint64_t m, std::uint64_t n) {
  // The tangent is tested in full before any memory is allocated for its copy, while
  // `owned_complex_2d` copies first.
  NUVREL_PY_ASSIGN(views::View<Complex> v, complex_tangent_2d(std::move(a), m, n));
  return to_owned_parallel(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(v.object())));
}
PyResult<views::View<Complex>> complex_tangent_4d(views::View<Complex> a, const std::array<std::uint64_t, 4>& e) {
  return checked(std::move(a), {e.begin(), e.end()}, true, Text::Tangent);
}
PyResult<numerics::Buffer<double>> real_tangent_vector(views::View<double> a, std::uint64_t n) {
  return tangent_vector(std::move(a), n);
}
PyResult<numerics::Buffer<Complex>> complex_tangent_vector(views::View<Complex> a, std::uint64_t n) {
  return tangent_vector(std::move(a), n);
}

}  // namespace nuvrel::py::convert
