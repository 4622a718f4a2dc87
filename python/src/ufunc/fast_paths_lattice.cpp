// Lattice fast paths: the cell front ends volume and reciprocal (one float64
// C-contiguous cell is computed here with the interpreter lock held,
// everything else goes to the registered ufunc of the same name) and the
// one-element direct shells of cylindrical lattice sums.
#include <cstring>

#include "../bind.hpp"
#include "../call.hpp"
#include "../convert.hpp"
#include "../numpy_api.hpp"
#include "../registry.hpp"
#include "../views.hpp"
#include "ffi.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "nuvrel/lattice/sum.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

// The padded cell of a plain float64, C-contiguous, aligned (d, d) array with
// d = 1, 2 or 3 and no further arguments; d = 0 sends the call to the ufunc.
std::uint64_t scalar_cell(PyObject* cell, const bind::Rest& rest, const bind::Keywords& kwargs, lattice::Mat3& m) {
  // Any extra argument, such as out or where, needs the ufunc's own handling, so its mere presence
  // declines the fast path.
  if (rest.size != 0 || !kwargs.items.empty()) return 0;
  // Subclasses may override how ufuncs treat them, and lists still need conversion; both are left
  // to the ufunc.
  if (!PyArray_CheckExact(cell)) return 0;
  auto* a = reinterpret_cast<PyArrayObject*>(cell);
  // Stacks of cells have more than two dimensions and decline here, as do integer cells. A
  // byte-swapped float64 array has the same type number as a native one, so byte order needs its
  // own test.
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) return 0;
  // The copy below reads p[i * d + j] directly, which holds only for packed rows of aligned
  // doubles. A transposed 2 x 2 view, for example, goes to the ufunc.
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return 0;
  const npy_intp d = PyArray_DIM(a, 0);
  // An empty 0 x 0 cell declines too, which keeps the return value 0 free to mean "not handled".
  if (d < 1 || d > 3 || PyArray_DIM(a, 1) != d) return 0;
  const auto* p = static_cast<const double*>(PyArray_DATA(a));
  // Clearing first leaves zeros outside the leading block. With d = 2, p[0..3] land in m[0], m[1],
  // m[3] and m[4], and the other five entries stay 0.
  m = lattice::Mat3{};
  for (npy_intp i = 0; i < d; ++i)
    for (npy_intp j = 0; j < d; ++j) m[3 * i + j] = p[i * d + j];
  return static_cast<std::uint64_t>(d);
}

// A single accepted cell yields a Python float, computed from the padded matrix and its true
// dimension. Any other input is passed on with its arguments unchanged, so casting, broadcasting
// and error messages stay those of the ufunc.
PyResult<Ref> volume(PyObject* cell, bind::Rest rest, bind::Keywords kwargs) {
  lattice::Mat3 m;
  const std::uint64_t d = scalar_cell(cell, rest, kwargs, m);
  // m is filled only when d is non-zero, so this return must come before any use of it.
  if (d == 0) return call_registered(Slot::volume, {cell}, rest, kwargs);
  Result<double> v = lattice::geometry::cell_volume(m, d);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyFloat_FromDouble(v.value()));
}

// Follows the same accept-or-forward path as volume, but the 3 x 3 result must be cut back to d x
// d before it becomes an array.
PyResult<Ref> reciprocal(PyObject* cell, bind::Rest rest, bind::Keywords kwargs) {
  lattice::Mat3 m;
  const std::uint64_t d = scalar_cell(cell, rest, kwargs, m);
  if (d == 0) return call_registered(Slot::reciprocal, {cell}, rest, kwargs);
  Result<lattice::Mat3> r = lattice::geometry::reciprocal_vectors(m, d);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  Result<numerics::Buffer<double>> buf = numerics::alloc_buffer<double>(d * d);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<double> out = std::move(buf).value();
  // Drops the padding: the source row stride is 3 and the target's is d. For d = 2, entries 0, 1,
  // 3 and 4 of the result become out[0..3].
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j) out[i * d + j] = r.value()[3 * i + j];
  return convert::real_output_array(std::move(out), convert::Shape{d, d});
}

// Shell `shell` of the direct cylindrical lattice sum of order m: lattice
// rows (a00, a01, 0), (a10, a11, 0), Bloch vector (q0, q1, 0), shift
// (r0, r1, 0).
PyResult<Ref> cylindrical_dsum(std::int32_t m, Complex k, const double (&q)[2], const double (&a)[4],
                               const double (&r)[2], std::int64_t shell, std::uint64_t dim) {
  // The flat a fills the first two rows, and each row gets a zero third component. One-dimensional
  // callers leave the second row zero as well and pass dim = 1.
  const lattice::Mat3 rows{a[0], a[1], 0, a[2], a[3], 0, 0, 0, 0};
  Result<lattice::LatticeCell> cell = lattice::cell::make(rows, {q[0], q[1], 0}, dim);
  if (!cell.ok()) return core_error_to_exception(std::move(cell).error());
  // kPartDirect limits the call to the direct part, and the Complex{} argument is passed as zero.
  Result<Complex> v = lattice::sum_part(lattice::LatticeSumMode::cylinder(m), k, cell.value(), {r[0], r[1], 0},
                                        Complex{}, lattice::kPartDirect, static_cast<std::uint64_t>(shell));
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyComplex_FromDoubles(v.value().re, v.value().im));
}

// Lattice, Bloch vector and shift all lie along the first axis, so the scalars q, pitch and r
// become (q, 0), (pitch, 0) and (r, 0).
PyResult<Ref> dsumcw1d_scalar(std::int32_t m, Complex k, double q, double pitch, double r, std::int64_t shell) {
  return cylindrical_dsum(m, k, {q, 0}, {pitch, 0, 0, 0}, {r, 0}, shell, 1);
}

PyResult<Ref> dsumcw1d_shift_scalar(std::int32_t m, Complex k, double q, double pitch, views::View<double, 1> r,
                                    std::int64_t shell) {
  // The length must be checked before r(0) and r(1) are read. The lattice stays one-dimensional;
  // only the shift gains a second component.
  if (r.extent(0) != 2) return value_error("shift must have two components");
  return cylindrical_dsum(m, k, {q, 0}, {pitch, 0, 0, 0}, {r(0), r(1)}, shell, 1);
}

PyResult<Ref> dsumcw2d_scalar(std::int32_t m, Complex k, views::View<double, 1> q, views::View<double, 2> cell,
                              views::View<double, 1> r, std::int64_t shell) {
  // Every extent is checked before an element is read, because the call below indexes fixed
  // positions. The cell is then flattened by rows, matching the a00, a01, a10, a11 order that
  // cylindrical_dsum expects.
  if (q.extent(0) != 2 || cell.extent(0) != 2 || cell.extent(1) != 2 || r.extent(0) != 2)
    return value_error("require two-component vectors and a 2x2 cell");
  return cylindrical_dsum(m, k, {q(0), q(1)}, {cell(0, 0), cell(0, 1), cell(1, 0), cell(1, 1)}, {r(0), r(1)}, shell, 2);
}


// volume and reciprocal accept *args and **kwargs so that options the fast path does not handle
// still reach the ufunc. In the shell functions the Python name a stands for the scalar pitch in
// one dimension and for the 2 x 2 cell in two.
module::Functions function_list{
    {Group::ScalarsAndFrontEnds, bind::function<volume>(
        "volume", {"cell", "*args", "**kwargs"},
        "Signed volume (area, length) of cells whose rows are lattice vectors.\n\n"
        "Cells have shape (..., d, d) with d = 1, 2 or 3; integer cells stay integer.\n\n"
        "Mirrors ``nuvrel.lattice.volume``.\n\n"
        "Differences from nuvrel: also one-dimensional cells."),
     {"cell_volume", "nuvrel_rs.lattice", 2}},
    {Group::ScalarsAndFrontEnds, bind::function<reciprocal>(
        "reciprocal", {"cell", "*args", "**kwargs"},
        "Reciprocal lattice vectors as rows, with `a_i . b_j = 2 pi delta_ij`.\n\n"
        "Cells have shape (..., d, d) with d = 1, 2 or 3 and rows as lattice vectors.\n\n"
        "Mirrors ``nuvrel.lattice.reciprocal``.\n\n"
        "Differences from nuvrel: also one-dimensional cells."),
     {"cell_reciprocal", "nuvrel_rs.lattice", 3}},
    {Group::ScalarsAndFrontEnds, bind::function<dsumcw1d_scalar>(
        "dsumcw1d_scalar", {"m", "k", "q", "a", "r", "shell"},
        "One element of `dsumcw1d`: `lattice::sum_part`.")},
    {Group::ScalarsAndFrontEnds, bind::function<dsumcw1d_shift_scalar>(
        "dsumcw1d_shift_scalar", {"m", "k", "q", "a", "r", "shell"},
        "One element of `dsumcw1d_shift`: `lattice::sum_part`.")},
    {Group::ScalarsAndFrontEnds, bind::function<dsumcw2d_scalar>(
        "dsumcw2d_scalar", {"m", "k", "q", "a", "r", "shell"},
        "One element of `dsumcw2d`: `lattice::sum_part`.")},
};

}  // namespace

}  // namespace nuvrel::py::ufunc::fast_paths
