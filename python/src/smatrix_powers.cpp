// Bindings of the illumination of stacked S-matrices and of the transmitted
// and reflected powers. Blocks are copied in their own memory order with the
// lock held (so a row-major block is kept row by row), and the core reads
// only those copies.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/smatrix/array.hpp"
#include "nuvrel/smatrix/illuminate.hpp"
#include "nuvrel/smatrix/tr.hpp"
#include "registry.hpp"
#include "smatrix_arrays.hpp"
#include "views.hpp"

namespace nuvrel::py {

// A plane mode (group, pol), read as the pair it is given as.
template <>
struct bind::From<smatrix::tr::ChannelMode> {
  // Group and polarization go through the tuple converter, so a wrong length or a value outside
  // uint64 or uint8 is reported under the argument's name before a ChannelMode exists.
  static PyResult<smatrix::tr::ChannelMode> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const auto m, (From<std::tuple<std::uint64_t, std::uint8_t>>::convert(o, name)));
    return smatrix::tr::ChannelMode{std::get<0>(m), std::get<1>(m)};
  }
};

namespace {

namespace sm = nuvrel::smatrix;
namespace la = nuvrel::linalg;
using sm::FlaggedMatrix;
using sm::SMatrix;
using ComplexLike = views::AsArray<Complex>;

// One message serves both refusals of power_arguments: a wrong block shape and a direction above
// 1.
constexpr const char* kPowerBlocks = "require square (2,2,n,n) scattering blocks and direction 0/1";

// Block [a, b] of a (2, 2, n, n) view, copied in its memory order.
FlaggedMatrix block_copy(const views::View<Complex, 4>& v, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = v.extent(2), c = v.extent(3);
  // The pointer arithmetic below counts in whole Complex elements, so it needs strides that are
  // multiples of the element size. A view without them, or one with no rows or columns, takes the
  // element loop instead.
  if (v.element_strided() && r > 0 && c > 0) {
    // The start of block [a, b] is found from the first two strides. For a contiguous C-ordered
    // (2, 2, 3, 3) array the element strides are 18, 9, 3 and 1, so block [1, 0] starts at 18 and
    // block [1, 1] at 27. The indices are cast to signed so that a negative stride steps backwards
    // instead of wrapping.
    const Complex* p = v.data() + static_cast<std::int64_t>(a) * v.element_stride(0) +
                       static_cast<std::int64_t>(b) * v.element_stride(1);
    return sm::flagged_copy(la::MatrixView{p, r, c, v.element_stride(2), v.element_stride(3)});
  }
  // The fallback reads through the view's own indexing and fills a column-major matrix, so here
  // the source order is not kept. Only the matrix member is set; the rest of m keeps its defaults.
  FlaggedMatrix m;
  m.matrix = la::zero_matrix(r, c);
  for (std::uint64_t j = 0; j < c; ++j)
    for (std::uint64_t i = 0; i < r; ++i) m.matrix(i, j) = v(a, b, i, j);
  return m;
}

// A 2-D complex argument copied in its memory order.
FlaggedMatrix matrix_copy(const views::View<Complex, 2>& v) {
  const std::uint64_t r = v.extent(0), c = v.extent(1);
  // The same split as in block_copy: whole-element strides and a non-empty matrix go to
  // flagged_copy with the strides as they are, and anything else is read element by element.
  if (v.element_strided() && r > 0 && c > 0)
    return sm::flagged_copy(la::MatrixView{v.data(), r, c, v.element_stride(0), v.element_stride(1)});
  FlaggedMatrix m;
  m.matrix = la::zero_matrix(r, c);
  for (std::uint64_t j = 0; j < c; ++j)
    for (std::uint64_t i = 0; i < r; ++i) m.matrix(i, j) = v(i, j);
  return m;
}

using smatrix_arrays::shape_error;

using convert::tuple_of;

// A new column-major (rows, cols) float64 array holding v: NumPy's own
// buffer, no capsule to make and free for a result of a few numbers.
PyResult<Ref> real_columns(const std::vector<double>& v, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t shape[2] = {rows, cols};
  // The count must equal rows * cols before the copy: memcpy below takes its length from v, and
  // PyArray_EMPTY does not clear the buffer, so a longer v would overrun it and a shorter one
  // would leave garbage at the end.
  NUVREL_PY_TRY(convert::check_count(v.size(), shape));
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  // The last argument asks for Fortran order, which matches v: with two rows, entry (i, j) is v[2
  // * j + i], so column 1 is v[2] and v[3].
  Ref out(PyArray_EMPTY(2, dims, NPY_DOUBLE, 1));
  // A null array means that NumPy has set a Python exception, which is taken over here.
  if (!out) return PyError::fetch();
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!v.empty()) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), v.data(), v.size() * sizeof(double));
  return out;
}

// ---- powers --------------------------------------------------------------------

struct PowerArguments {
  // For direction d these are block [d, d] and then block [1 - d, d]; the core gets them in this
  // order.
  std::array<FlaggedMatrix, 2> blocks;
  numerics::ComplexMatrix incident;
  sm::PowerPorts ports;

  // The views borrow the memory of blocks, so this object must outlive the core call that reads
  // them.
  std::array<la::MatrixView, 2> views() const { return {blocks[0].view(), blocks[1].view()}; }
};

// The port arguments as the binding reads them: sequences, not arrays.
using Ks = std::array<std::array<Complex, 2>, 2>;
using Zs = std::array<Complex, 2>;
using Qs = std::vector<std::array<double, 2>>;
using Modes = std::vector<sm::tr::ChannelMode>;

// Shared by the recording and the value entry, so both refuse the same input and choose the same
// blocks. Everything the core needs is owned by the result, and nothing in it points back into the
// Python arrays.
PyResult<PowerArguments> power_arguments(const views::View<Complex, 4>& m, const views::View<Complex, 2>& incident,
                                         Ks ks, Zs zs, Qs q, Modes modes, std::uint64_t axis, bool helicity,
                                         std::uint64_t direction) {
  const std::uint64_t n = m.extent(2);
  if (m.extent(0) != 2 || m.extent(1) != 2 || m.extent(3) != n || direction > 1)
    return PyError(PyExc_ValueError, kPowerBlocks);
  PowerArguments a;
  // Both blocks have direction as their second index: direction 0 takes [0, 0] and [1, 0],
  // direction 1 takes [1, 1] and [0, 1]. The test above limits direction to 0 or 1, so the
  // unsigned 1 - direction cannot wrap and both indices stay inside the view.
  a.blocks[0] = block_copy(m, direction, direction);
  a.blocks[1] = block_copy(m, 1 - direction, direction);
  // This runs after the shape test, so a bad S-matrix shape is reported before any trouble with
  // the incident matrix.
  NUVREL_PY_ASSIGN(a.incident, convert::finite_matrix_argument(incident, "incident"));
  a.ports.ks = ks;
  a.ports.zs = zs;
  a.ports.q = std::move(q);
  a.ports.modes = std::move(modes);
  a.ports.axis = axis;
  a.ports.direction = direction;
  a.ports.helicity = helicity;
  return a;
}

// Gives ContextClass the record type and the two derivative methods of the powers. The record made
// by smatrix_tr_entry comes back here as c, and the sizes that tangents and cotangents must have
// are read from it, not from the new arguments.
struct TrBinding {
  using Core = sm::PowerRecord;

  static constexpr std::array<const char*, 3> state_spec_params{"n", "columns", "groups"};

  // Each tangent is brought to the size the record dictates and copied or converted before the
  // core runs. The result has the layout of the powers themselves, two rows by one column per
  // illumination.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike matrices, ComplexLike incident, ComplexLike ks,
                                   ComplexLike zs, PyObject* q) {
    // q is real while the other inputs are complex, so it arrives as a plain object and has its
    // own conversion, ending as one row of two numbers per group.
    NUVREL_PY_ASSIGN(views::View<double> q_view, convert::tangent_argument(q, "q"));
    const std::uint64_t n = c.modes(), cols = c.columns(), groups = c.ports.q.size();
    NUVREL_PY_ASSIGN(views::View<double> qv, convert::real_tangent_2d(std::move(q_view), groups, 2));
    std::vector<std::array<double, 2>> dq(groups);
    for (std::uint64_t g = 0; g < groups; ++g) dq[g] = {qv(g, 0), qv(g, 1)};
    NUVREL_PY_ASSIGN(SMatrix dm, smatrix_arrays::smatrix_tangent(std::move(matrices), n));
    NUVREL_PY_ASSIGN(views::View<Complex> iv, convert::complex_tangent_2d(std::move(incident.view), n, cols));
    numerics::ComplexMatrix dinc = la::zero_matrix(n, cols);
    for (std::uint64_t j = 0; j < cols; ++j)
      for (std::uint64_t i = 0; i < n; ++i) dinc(i, j) = iv(i, j);
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(ks.view), 2, 2));
    NUVREL_PY_ASSIGN(views::View<Complex> zv, convert::complex_tangent_1d(std::move(zs.view), 2));
    // The 2 by 2 tangent is flattened row by row, entry (i, j) at 2 * i + j. The pullback shapes
    // its four ks values as (2, 2), and the two orders must stay the same.
    const std::array<Complex, 4> dks{kv(0, 0), kv(0, 1), kv(1, 0), kv(1, 1)};
    const std::array<Complex, 2> dzs{zv(0), zv(1)};
    NUVREL_PY_ASSIGN(std::vector<double> out,
                     core_call([&] { return sm::tr::tr_pushforward(c, dm, dinc, dks, dzs, dq); }));
    return real_columns(out, 2, cols);
  }

  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    const std::uint64_t cols = c.columns();
    const views::View<Complex>& v = cotangent.view;
    // The shape is tested before the loop, because the loop indexes the view with the record's
    // column count.
    if (!v.has_shape({2, cols})) return convert::cotangent_refusal(v, {2, cols});
    // The weights are stored column by column like the powers: the cotangent at row 1, column 2
    // goes to g[5].
    std::vector<double> g(2 * cols);
    for (std::uint64_t j = 0; j < cols; ++j)
      for (std::uint64_t i = 0; i < 2; ++i) {
        g[2 * j + i] = v(i, j).re;
        // Only the real part is tested, since the imaginary part never enters g.
        if (!std::isfinite(g[2 * j + i])) return convert::cotangent_shape_error({2, cols});
      }
    NUVREL_PY_ASSIGN(sm::tr::PowerCotangents r, core_call([&] { return sm::tr::tr_pullback(c, g, 2, cols); }));
    // The tuple follows the argument order of pushforward: matrices, incident, ks, zs, q. Callers
    // match gradients to inputs by position, so a change in one order needs the same change in the
    // other.
    std::vector<Ref> items;
    NUVREL_PY_ASSIGN(Ref s, smatrix_arrays::smatrix_to_array(r.matrices));
    items.push_back(std::move(s));
    NUVREL_PY_ASSIGN(Ref inc, convert::complex_array_from_shape(std::move(r.incident)));
    items.push_back(std::move(inc));
    NUVREL_PY_ASSIGN(Ref k, convert::complex_values_array({r.ks.data(), 4}, {2, 2}));
    items.push_back(std::move(k));
    NUVREL_PY_ASSIGN(Ref z, convert::complex_values_array({r.zs.data(), 2}, {2}));
    items.push_back(std::move(z));
    // The q gradient is laid out row by row for a (groups, 2) array: group 3 fills entries 6 and
    // 7.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> qb, from_core(numerics::alloc_buffer<double>(2 * r.q.size())));
    for (std::size_t i = 0; i < r.q.size(); ++i) {
      qb[2 * i] = r.q[i][0];
      qb[2 * i + 1] = r.q[i][1];
    }
    NUVREL_PY_ASSIGN(Ref qa, convert::real_output_array(std::move(qb), {r.q.size(), 2}));
    items.push_back(std::move(qa));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    // The keyword names stand in the order of the C++ parameters after the record; swapping two
    // complex names would still compile but would bind the wrong arrays.
    return {bind::method<&pushforward>("pushforward", {"matrices", "incident", "ks", "zs", "q"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"},
                                    "The powers are real, so only the real part of a complex cotangent\n"
                                    "enters the real pairing.")};
  }
};

// The note of a refused incident flux: the column, and what its flux held.
std::string flux_note(const sm::tr::FluxRefusal& f) {
  using Why = sm::tr::FluxRefusal::Why;
  const std::string column = "'incident' column " + std::to_string(f.column);
  const auto num = [](double v) { return args::number_text(v); };
  // This case comes first because a column that lights no wave has no flux worth quoting.
  if (!f.lit) return column + " is zero: it lights no wave";
  // In this branch the two special reasons return first, so the last line is left for a flux that
  // is not positive. The bound 2^-26 is the square root of 2^-52, the spacing of doubles at 1,
  // hence the talk of half the digits.
  if (f.evanescent) {
    const std::string flux = column + ": all its waves are evanescent, and the flux they carry with their reflections";
    if (f.why == Why::Cancelled)
      return flux + " (" + num(f.net) + ") is within its rounding: below 2^-26 of the size of the incident fields' " +
             "own products (" + num(f.scale) + ")";
    if (f.why == Why::Unresolved) return flux + " (" + num(f.net) + ") keeps fewer than half the digits of its products";
    return flux + " is " + num(f.net) + ": wanted a positive number";
  }
  const std::string flux = column + ": its incident power flux";
  switch (f.why) {
    case Why::NotPositive: return flux + " is " + num(f.net) + ": wanted a positive finite number";
    case Why::Cancelled:
      return flux + " (" + num(f.net) + ") is below 2^-26 of the size of the products it adds (" + num(f.scale) + ")";
    // This reason leaves the switch instead of returning, because its note names the group and the
    // unresolved flux and does not begin with the shared flux text.
    case Why::Unresolved: break;
  }
  return column + ": the flux of the evanescent waves of group " + std::to_string(f.group) +
         " with their reflections keeps fewer than half the digits of its products, and with any such flux of " +
         "other groups (" + num(f.unresolved) + ") more than 2^-26 of the incident power flux (" + num(f.net) + ")";
}

PyResult<Ref> smatrix_tr_entry(views::View<Complex, 4> matrices, views::View<Complex, 2> incident, Ks ks, Zs zs, Qs q,
                               Modes modes, std::uint64_t axis, bool helicity, std::uint64_t direction, bool fixed_q) {
  NUVREL_PY_ASSIGN(PowerArguments a,
                   power_arguments(matrices, incident, ks, zs, std::move(q), std::move(modes), axis, helicity, direction));
  // The core fills this through the pointer and the note lambda reads it by reference, so it must
  // be declared before the call and live until explained has returned.
  sm::tr::FluxRefusal refusal;
  // The incident matrix and the ports are moved into the core, while the blocks are only lent as
  // views. After this call a.incident and a.ports must not be read; the column count is taken from
  // the record instead.
  NUVREL_PY_ASSIGN(sm::PowerRecord r, explained(core_call([&] {
                                                  return sm::tr::tr(a.views(), std::move(a.incident),
                                                                    std::move(a.ports), fixed_q, &refusal);
                                                }),
                                                sm::kPowerFlux, [&] { return flux_note(refusal); }));
  // The powers are copied into the array while r is still whole, because the next statement moves
  // the record into its Python object.
  NUVREL_PY_ASSIGN(Ref values, real_columns(r.values.powers, 2, r.columns()));
  return classes::ContextClass<TrBinding>::record_tuple(std::move(values), std::move(r));
}

PyResult<Ref> smatrix_tr_value_entry(views::View<Complex, 4> matrices, views::View<Complex, 2> incident, Ks ks,
                                     Zs zs, Qs q, Modes modes, std::uint64_t axis, bool helicity,
                                     std::uint64_t direction) {
  NUVREL_PY_ASSIGN(PowerArguments a,
                   power_arguments(matrices, incident, ks, zs, std::move(q), std::move(modes), axis, helicity, direction));
  // The value form returns a bare vector with no shape, so the column count comes from the
  // incident matrix, which is lent here and not moved.
  const std::uint64_t cols = a.incident.cols;
  sm::tr::FluxRefusal refusal;
  NUVREL_PY_ASSIGN(std::vector<double> p,
                   explained(core_call([&] { return sm::tr::tr_value(a.views(), a.incident, a.ports, &refusal); }),
                             sm::kPowerFlux, [&] { return flux_note(refusal); }));
  return real_columns(p, 2, cols);
}

// ---- illumination --------------------------------------------------------------

// The four blocks of an S-matrix argument, copied in their memory order.
PyResult<std::array<FlaggedMatrix, 4>> smatrix_blocks(const views::View<Complex, 4>& v, const char* name) {
  const std::uint64_t n = v.extent(2);
  // An empty S-matrix is refused here by n == 0, a test power_arguments does not make.
  if (v.extent(0) != 2 || v.extent(1) != 2 || n == 0 || v.extent(3) != n)
    return shape_error(name, "(2, 2, n, n) with n > 0");
  std::array<FlaggedMatrix, 4> out;
  // The index k runs over the blocks row by row: k / 2 is the first index and k % 2 the second, so
  // k = 2 is block [1, 0]. view_of passes them on in this same order.
  for (int k = 0; k < 4; ++k) out[k] = block_copy(v, k / 2, k % 2);
  return out;
}

// The result only borrows from b. The callers keep their block arrays as locals until the core
// call is over, and must go on doing so.
sm::SMatrixView view_of(const std::array<FlaggedMatrix, 4>& b) {
  return {{b[0].view(), b[1].view(), b[2].view(), b[3].view()}};
}

// A C-ordered (4, r, c) array of the four fields.
PyResult<Ref> field_stack(const sm::IlluminationValues& f) {
  // The size is taken from the first field and used for all four, so the fields must share one
  // shape.
  const std::uint64_t r = f[0].rows, c = f[0].cols;
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, from_core(numerics::alloc_buffer<Complex>(4 * r * c)));
  // A running index writes field after field, each row by row, though the matrices are indexed as
  // (row, column). With r = 3 and c = 2, entry (2, 1) of field 1 lands at (1 * 3 + 2) * 2 + 1 =
  // 11.
  std::uint64_t k = 0;
  for (const numerics::ComplexMatrix& m : f)
    for (std::uint64_t i = 0; i < r; ++i)
      for (std::uint64_t j = 0; j < c; ++j) out[k++] = m(i, j);
  return convert::complex_output_array(std::move(out), {4, r, c});
}

// Gives ContextClass the record and derivative methods of the illumination. Fields and their
// tangents leave through the same field_stack, so index k of the first axis means the same field
// in both, and the pullback reads its cotangent in that order too.
struct IlluminateBinding {
  using Core = sm::IlluminationRecord;

  static constexpr std::array<const char*, 2> state_spec_params{"n", "columns"};

  static PyResult<Ref> pushforward(const Core& c, ComplexLike lower, ComplexLike upper, ComplexLike up,
                                   ComplexLike down) {
    const std::uint64_t n = c.order(), cols = c.columns();
    NUVREL_PY_ASSIGN(SMatrix dl, smatrix_arrays::smatrix_tangent(std::move(lower), n));
    NUVREL_PY_ASSIGN(SMatrix du, smatrix_arrays::smatrix_tangent(std::move(upper), n));
    // The field tangents are converted to owned matrices, n rows by one column per illumination,
    // which the lambda then lends to the core by reference.
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix p, convert::owned_complex_tangent_2d(std::move(up.view), n, cols));
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix q, convert::owned_complex_tangent_2d(std::move(down.view), n, cols));
    NUVREL_PY_ASSIGN(sm::IlluminationValues f,
                     core_call([&] { return sm::solve::illuminate_pushforward(c, dl, du, p, q); }));
    return field_stack(f);
  }

  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    const std::uint64_t n = c.order(), cols = c.columns();
    NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_cotangent_with_shape(std::move(cotangent.view), {4, n, cols}));
    sm::IlluminationValues g;
    // Each slice of the (4, n, columns) cotangent becomes its own matrix. Unlike the powers, the
    // fields are complex, so both parts of every entry must be finite.
    for (std::uint64_t k = 0; k < 4; ++k) {
      g[k] = la::zero_matrix(n, cols);
      for (std::uint64_t j = 0; j < cols; ++j)
        for (std::uint64_t i = 0; i < n; ++i) {
          const Complex z = v(k, i, j);
          if (!std::isfinite(z.re) || !std::isfinite(z.im)) return convert::cotangent_refusal(v, {4, n, cols});
          g[k](i, j) = z;
        }
    }
    NUVREL_PY_ASSIGN(sm::solve::IlluminationCotangents r,
                     core_call([&] { return sm::solve::illuminate_pullback(c, g); }));
    // Gradients are returned in the argument order of pushforward: lower, upper, up, down.
    std::vector<Ref> items;
    NUVREL_PY_ASSIGN(Ref l, smatrix_arrays::smatrix_to_array(r.lower));
    items.push_back(std::move(l));
    NUVREL_PY_ASSIGN(Ref u, smatrix_arrays::smatrix_to_array(r.upper));
    items.push_back(std::move(u));
    NUVREL_PY_ASSIGN(Ref a, convert::complex_array_from_shape(std::move(r.up)));
    items.push_back(std::move(a));
    NUVREL_PY_ASSIGN(Ref b, convert::complex_array_from_shape(std::move(r.down)));
    items.push_back(std::move(b));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"lower", "upper", "up", "down"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> smatrix_illuminate_entry(views::View<Complex, 4> lower, views::View<Complex, 4> upper,
                                       views::View<Complex, 2> up, views::View<Complex, 2> down) {
  NUVREL_PY_ASSIGN(auto lb, smatrix_blocks(lower, "lower"));
  NUVREL_PY_ASSIGN(auto ub, smatrix_blocks(upper, "upper"));
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix a, convert::finite_matrix_argument(up, "up"));
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix b, convert::finite_matrix_argument(down, "down"));
  // The S-matrix blocks stay in this function and are only viewed, while the two field matrices
  // are moved in and may not be used afterwards. The pair that comes back holds the fields first
  // and the record second.
  NUVREL_PY_ASSIGN(auto r, core_call([&] {
                     return sm::illuminate(view_of(lb), view_of(ub), std::move(a), std::move(b));
                   }));
  NUVREL_PY_ASSIGN(Ref values, field_stack(r.first));
  return classes::ContextClass<IlluminateBinding>::record_tuple(std::move(values), std::move(r.second));
}

PyResult<Ref> smatrix_illuminate_value_entry(views::View<Complex, 4> lower, views::View<Complex, 4> upper,
                                             views::View<Complex, 2> up, views::View<Complex, 2> down) {
  NUVREL_PY_ASSIGN(auto lb, smatrix_blocks(lower, "lower"));
  NUVREL_PY_ASSIGN(auto ub, smatrix_blocks(upper, "upper"));
  // No record is kept here, so the core takes views of these copies, which may stay in the
  // caller's memory order; the recording entry hands over owned matrices instead.
  const FlaggedMatrix a = matrix_copy(up), b = matrix_copy(down);
  NUVREL_PY_ASSIGN(sm::IlluminationFields f, core_call([&] {
                     return sm::illuminate_value(view_of(lb), view_of(ub), a.view(), b.view());
                   }));
  // This order becomes the first axis of the result: index 0 is out_up, 1 is out_down, 2 is the
  // solution of the solve and 3 is inner_down.
  return field_stack({std::move(f.out_up), std::move(f.out_down), std::move(f.solve.solution),
                      std::move(f.inner_down)});
}

// ---- periodic arrays -----------------------------------------------------------

// The four (M, N) sub-arrays of a (2, 2, M, N) array, copied column-major.
std::array<numerics::ComplexMatrix, 4> channel_blocks(const views::View<Complex, 4>& v) {
  // M and N are read separately because these sub-arrays need not be square, unlike the S-matrix
  // blocks above.
  const std::uint64_t m = v.extent(2), n = v.extent(3);
  std::array<numerics::ComplexMatrix, 4> out;
  for (std::uint64_t k = 0; k < 4; ++k) {
    out[k] = la::zero_matrix(m, n);
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < m; ++i) out[k](i, j) = v(k / 2, k % 2, i, j);
  }
  return out;
}

// Gives ContextClass the record and derivative methods of the periodic array. The response is
// square in the multipoles, the channels are multipoles by modes, and the S-matrix that leaves is
// sized by the modes alone.
struct FromArrayBinding {
  using Core = sm::FromArrayRecord;

  static constexpr std::array<const char*, 2> state_spec_params{"multipoles", "modes"};

  static PyResult<Ref> pushforward(const Core& c, ComplexLike response, ComplexLike channels) {
    const std::uint64_t m = c.multipoles(), n = c.modes();
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix dr, convert::owned_complex_tangent_2d(std::move(response.view), m, m));
    NUVREL_PY_ASSIGN(views::View<Complex> cv, convert::complex_tangent_4d(std::move(channels.view), {2, 2, m, n}));
    std::array<numerics::ComplexMatrix, 4> dc;
    // The four sub-arrays are split in the order channel_blocks uses for the values, so dc[1] is
    // the tangent of channels[0, 1]. The two loops must change together.
    for (std::uint64_t k = 0; k < 4; ++k) {
      dc[k] = la::zero_matrix(m, n);
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < m; ++i) dc[k](i, j) = cv(k / 2, k % 2, i, j);
    }
    NUVREL_PY_ASSIGN(SMatrix ds, core_call([&] { return sm::array::from_array_pushforward(c, dr, dc); }));
    return smatrix_arrays::smatrix_to_array(ds);
  }

  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    NUVREL_PY_ASSIGN(SMatrix g, smatrix_arrays::smatrix_cotangent(std::move(cotangent), c.modes()));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::array::from_array_pullback(c, g); }));
    NUVREL_PY_ASSIGN(Ref rbar, convert::complex_array_from_shape(std::move(r.first)));
    // C-ordered (2, 2, M, N): the blocks are not square.
    const std::uint64_t m = c.multipoles(), n = c.modes();
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> cb, from_core(numerics::alloc_buffer<Complex>(4 * m * n)));
    // The gradient blocks are written one after another, each row by row, to undo that split. With
    // m = 3 and n = 2, entry (0, 1) of block 1 lands at 1 * 3 * 2 + 1 = 7.
    std::uint64_t f = 0;
    for (const numerics::ComplexMatrix& b : r.second)
      for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < n; ++j) cb[f++] = b(i, j);
    NUVREL_PY_ASSIGN(Ref cbar, convert::complex_output_array(std::move(cb), {2, 2, m, n}));
    return convert::tuple_of_refs(std::move(rbar), std::move(cbar));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"response", "channels"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> smatrix_from_array_entry(views::View<Complex, 2> response, views::View<Complex, 4> channels) {
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix r, convert::finite_matrix_argument(response, "response"));
  // channel_blocks reads indices 0 and 1 on both leading axes, so their lengths must be settled
  // before it is called.
  if (channels.extent(0) != 2 || channels.extent(1) != 2)
    return PyError(PyExc_ValueError, "channels require shape (2, 2, multipoles, plane modes)");
  std::array<numerics::ComplexMatrix, 4> ch = channel_blocks(channels);
  // Both inputs are moved into the core and are empty or unspecified afterwards. The S-matrix is
  // turned into an array before the record is moved into its context.
  NUVREL_PY_ASSIGN(auto out, core_call([&] { return sm::array::from_array(std::move(r), std::move(ch)); }));
  NUVREL_PY_ASSIGN(Ref values, smatrix_arrays::smatrix_to_array(out.first));
  return classes::ContextClass<FromArrayBinding>::record_tuple(std::move(values), std::move(out.second));
}

// Each Python class name is tied to the ContextClass of one binding struct, the same type whose
// record_tuple the matching entry calls.
module::Classes class_list{
    {"SMatrixFromArrayContext", nullptr, Group::SMatrices, &classes::ContextClass<FromArrayBinding>::impl},
    {"SMatrixIlluminateContext", nullptr, Group::SMatrices, &classes::ContextClass<IlluminateBinding>::impl},
    {"SMatrixTrContext", nullptr, Group::SMatrices, &classes::ContextClass<TrBinding>::impl},
};

// The keyword names must follow the parameter order of each entry. Both power functions also carry
// a same_count rule between modes and axis 0 of incident, a comparison power_arguments does not
// make itself.
module::Functions function_list{
    {Group::SMatrices, bind::function<smatrix_from_array_entry>(
        "smatrix_from_array", {"response", "channels"},
        "Record the S-matrix of a periodic array from its response and channels: `smatrix::from_array`.")},
    {Group::SMatrices, bind::function<smatrix_illuminate_entry>(
        "smatrix_illuminate", {"lower", "upper", "up", "down"},
        "Record the outgoing and internal fields of two stacked S-matrices: `smatrix::illuminate`.")},
    {Group::SMatrices, bind::function<smatrix_illuminate_value_entry>(
        "smatrix_illuminate_value", {"lower", "upper", "up", "down"},
        "The fields of `smatrix_illuminate` without a context: `smatrix::illuminate_value`.")},
    {Group::SMatrices, bind::function<smatrix_tr_entry>(
        "smatrix_tr",
        {"matrices", "incident", "ks", "zs", "q", "modes", "axis", "helicity", "direction", "fixed_q"},
        "Record the transmitted and reflected powers of illuminations: `smatrix::tr`.",
        {bind::same_count("modes", "incident", 0, sm::kPowerInputs)})},
    {Group::SMatrices, bind::function<smatrix_tr_value_entry>(
        "smatrix_tr_value", {"matrices", "incident", "ks", "zs", "q", "modes", "axis", "helicity", "direction"},
        "The powers of `smatrix_tr` without a context: `smatrix::tr_value`.",
        {bind::same_count("modes", "incident", 0, sm::kPowerInputs)})},
};

}  // namespace

}  // namespace nuvrel::py
