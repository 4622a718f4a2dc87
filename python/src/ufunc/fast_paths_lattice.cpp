// Lattice fast paths: the cell front ends volume and reciprocal (one float64
// C-contiguous cell is computed here with the interpreter lock held,
// everything else goes to the registered ufunc of the same name) and the
// one-element direct shells of cylindrical lattice sums.
#include <cstring>

#include "../args.hpp"
#include "../call.hpp"
#include "../convert.hpp"
#include "../numpy_api.hpp"
#include "../registry.hpp"
#include "ffi.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "nuvrel/lattice/sum.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

// The call bound to (cell, *args, **kwargs); a `cell` given by keyword leaves
// kwargs empty.
struct Bound {
  PyObject* cell = nullptr;  // borrowed
  Ref rest;                  // tuple of the further positional arguments
  Ref kwargs;                // dict, or null when there are none
};

PyResult<Bound> bind_cell(const char* fname, PyObject* args, PyObject* kwargs) {
  Bound b;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* keyword = nullptr;
  if (kwargs != nullptr) {
    keyword = PyDict_GetItemString(kwargs, "cell");
    if (keyword == nullptr && PyErr_Occurred()) return PyError::fetch();
  }
  if (n > 0 && keyword != nullptr)
    return type_error(std::string(fname) + "() got multiple values for argument 'cell'");
  if (n == 0 && keyword == nullptr)
    return type_error(std::string(fname) + "() missing 1 required positional argument: 'cell'");
  b.cell = n > 0 ? PyTuple_GET_ITEM(args, 0) : keyword;
  b.rest = Ref(PyTuple_GetSlice(args, n > 0 ? 1 : 0, n));
  if (!b.rest) return PyError::fetch();
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > (keyword != nullptr ? 1 : 0)) {
    b.kwargs = Ref(PyDict_Copy(kwargs));
    if (!b.kwargs) return PyError::fetch();
    if (keyword != nullptr && PyDict_DelItemString(b.kwargs.get(), "cell") != 0) return PyError::fetch();
  }
  return b;
}

// The padded cell of a plain float64, C-contiguous, aligned (d, d) array with
// d = 1, 2 or 3 and no further arguments; d = 0 sends the call to the ufunc.
std::uint64_t scalar_cell(const Bound& b, lattice::Mat3& m) {
  if (PyTuple_GET_SIZE(b.rest.get()) != 0 || b.kwargs) return 0;
  if (!PyArray_CheckExact(b.cell)) return 0;
  auto* a = reinterpret_cast<PyArrayObject*>(b.cell);
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) return 0;
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return 0;
  const npy_intp d = PyArray_DIM(a, 0);
  if (d < 1 || d > 3 || PyArray_DIM(a, 1) != d) return 0;
  const auto* p = static_cast<const double*>(PyArray_DATA(a));
  m = lattice::Mat3{};
  for (npy_intp i = 0; i < d; ++i)
    for (npy_intp j = 0; j < d; ++j) m[3 * i + j] = p[i * d + j];
  return static_cast<std::uint64_t>(d);
}

PyResult<Ref> call_ufunc(const char* name, const Bound& b) {
  PyObject* u = native_ufunc(name);
  if (u == nullptr) return PyError(PyExc_RuntimeError, "native ufuncs are not registered");
  const Py_ssize_t n = PyTuple_GET_SIZE(b.rest.get());
  Ref args(PyTuple_New(n + 1));
  if (!args) return PyError::fetch();
  PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(b.cell));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(b.rest.get(), i)));
  Ref r(PyObject_Call(u, args.get(), b.kwargs.get()));
  if (!r) return PyError::fetch();
  return r;
}

PyResult<Ref> volume(PyObject* args, PyObject* kwargs) {
  NUVREL_PY_ASSIGN(const Bound b, bind_cell("volume", args, kwargs));
  lattice::Mat3 m;
  const std::uint64_t d = scalar_cell(b, m);
  if (d == 0) return call_ufunc("volume", b);
  Result<double> v = lattice::geometry::cell_volume(m, d);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyFloat_FromDouble(v.value()));
}

PyResult<Ref> reciprocal(PyObject* args, PyObject* kwargs) {
  NUVREL_PY_ASSIGN(const Bound b, bind_cell("reciprocal", args, kwargs));
  lattice::Mat3 m;
  const std::uint64_t d = scalar_cell(b, m);
  if (d == 0) return call_ufunc("reciprocal", b);
  Result<lattice::Mat3> r = lattice::geometry::reciprocal_vectors(m, d);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  Result<numerics::Buffer<double>> buf = numerics::alloc_buffer<double>(d * d);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<double> out = std::move(buf).value();
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j) out[i * d + j] = r.value()[3 * i + j];
  return convert::real_output_array(std::move(out), convert::Shape{d, d});
}

// Shell `shell` of the direct cylindrical lattice sum of order m: lattice
// rows (a00, a01, 0), (a10, a11, 0), Bloch vector (q0, q1, 0), shift
// (r0, r1, 0).
PyResult<Ref> cylindrical_dsum(std::int32_t m, Complex k, const double (&q)[2], const double (&a)[4],
                               const double (&r)[2], std::int64_t shell, std::uint64_t dim) {
  const lattice::Mat3 rows{a[0], a[1], 0, a[2], a[3], 0, 0, 0, 0};
  Result<lattice::LatticeCell> cell = lattice::cell::make(rows, {q[0], q[1], 0}, dim);
  if (!cell.ok()) return core_error_to_exception(std::move(cell).error());
  Result<Complex> v = lattice::sum_part(lattice::LatticeSumMode::cylinder(m), k, cell.value(), {r[0], r[1], 0},
                                        Complex{}, lattice::kPartDirect, static_cast<std::uint64_t>(shell));
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyComplex_FromDoubles(v.value().re, v.value().im));
}

constexpr std::array<const char*, 6> kDsumNames = {"m", "k", "q", "a", "r", "shell"};

PyResult<Ref> dsumcw1d_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<6>("dsumcw1d_scalar", kDsumNames, 6, a, n, kw));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(p[0], "m"));
  NUVREL_PY_ASSIGN(const Complex k, args::to_complex(p[1], "k"));
  NUVREL_PY_ASSIGN(const double q, args::to_double(p[2], "q"));
  NUVREL_PY_ASSIGN(const double pitch, args::to_double(p[3], "a"));
  NUVREL_PY_ASSIGN(const double r, args::to_double(p[4], "r"));
  NUVREL_PY_ASSIGN(const std::int64_t shell, args::to_int64(p[5], "shell"));
  return cylindrical_dsum(m, k, {q, 0}, {pitch, 0, 0, 0}, {r, 0}, shell, 1);
}

PyResult<Ref> dsumcw1d_shift_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<6>("dsumcw1d_shift_scalar", kDsumNames, 6, a, n, kw));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(p[0], "m"));
  NUVREL_PY_ASSIGN(const Complex k, args::to_complex(p[1], "k"));
  NUVREL_PY_ASSIGN(const double q, args::to_double(p[2], "q"));
  NUVREL_PY_ASSIGN(const double pitch, args::to_double(p[3], "a"));
  NUVREL_PY_ASSIGN(const args::RealArrayView r, args::to_real_array(p[4], "r", 1));
  NUVREL_PY_ASSIGN(const std::int64_t shell, args::to_int64(p[5], "shell"));
  if (r.shape[0] != 2) return value_error("shift must have two components");
  return cylindrical_dsum(m, k, {q, 0}, {pitch, 0, 0, 0}, {r.at(0), r.at(1)}, shell, 1);
}

PyResult<Ref> dsumcw2d_scalar(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<6>("dsumcw2d_scalar", kDsumNames, 6, a, n, kw));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(p[0], "m"));
  NUVREL_PY_ASSIGN(const Complex k, args::to_complex(p[1], "k"));
  NUVREL_PY_ASSIGN(const args::RealArrayView q, args::to_real_array(p[2], "q", 1));
  NUVREL_PY_ASSIGN(const args::RealArrayView cell, args::to_real_array(p[3], "a", 2));
  NUVREL_PY_ASSIGN(const args::RealArrayView r, args::to_real_array(p[4], "r", 1));
  NUVREL_PY_ASSIGN(const std::int64_t shell, args::to_int64(p[5], "shell"));
  if (q.shape[0] != 2 || cell.shape[0] != 2 || cell.shape[1] != 2 || r.shape[0] != 2)
    return value_error("require two-component vectors and a 2x2 cell");
  return cylindrical_dsum(m, k, {q.at(0), q.at(1)}, {cell.at(0, 0), cell.at(0, 1), cell.at(1, 0), cell.at(1, 1)},
                          {r.at(0), r.at(1)}, shell, 2);
}

}  // namespace

}  // namespace nuvrel::py::ufunc::fast_paths

namespace nuvrel::py {
namespace fp = ufunc::fast_paths;
PyMethodDef rows::volume = NUVREL_VAR_ROW(
    "volume", fp::volume,
    "volume(cell, *args, **kwargs)\n--\n\n"
    "Signed volume (area, length) of cells whose rows are lattice vectors.\n\n"
    "Cells have shape (..., d, d) with d = 1, 2 or 3; integer cells stay integer.\n\n"
    "Mirrors ``nuvrel.lattice.volume``.\n\n"
    "Differences from nuvrel: also one-dimensional cells.");
PyMethodDef rows::reciprocal = NUVREL_VAR_ROW(
    "reciprocal", fp::reciprocal,
    "reciprocal(cell, *args, **kwargs)\n--\n\n"
    "Reciprocal lattice vectors as rows, with `a_i . b_j = 2 pi delta_ij`.\n\n"
    "Cells have shape (..., d, d) with d = 1, 2 or 3 and rows as lattice vectors.\n\n"
    "Mirrors ``nuvrel.lattice.reciprocal``.\n\n"
    "Differences from nuvrel: also one-dimensional cells.");
PyMethodDef rows::dsumcw1d_scalar = NUVREL_FAST_ROW(
    "dsumcw1d_scalar", fp::dsumcw1d_scalar,
    "dsumcw1d_scalar(m, k, q, a, r, shell)\n--\n\n"
    "One element of `dsumcw1d`: `lattice::sum_part`.");
PyMethodDef rows::dsumcw1d_shift_scalar = NUVREL_FAST_ROW(
    "dsumcw1d_shift_scalar", fp::dsumcw1d_shift_scalar,
    "dsumcw1d_shift_scalar(m, k, q, a, r, shell)\n--\n\n"
    "One element of `dsumcw1d_shift`: `lattice::sum_part`.");
PyMethodDef rows::dsumcw2d_scalar = NUVREL_FAST_ROW(
    "dsumcw2d_scalar", fp::dsumcw2d_scalar,
    "dsumcw2d_scalar(m, k, q, a, r, shell)\n--\n\n"
    "One element of `dsumcw2d`: `lattice::sum_part`.");
}  // namespace nuvrel::py
