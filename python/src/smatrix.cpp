// Bindings of the S-matrix algebra: star products, planar interfaces,
// propagation and layer stacks with their contexts. S-matrices cross the
// boundary as complex (2, 2, n, n) arrays, element [a, b, i, j] being entry
// (i, j) of block s[a][b]. Every argument is copied into owned core values
// with the lock held; the core runs without it and never sees NumPy memory.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/smatrix/layers.hpp"
#include "nuvrel/smatrix/planar.hpp"
#include "registry.hpp"
#include "smatrix_arrays.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

namespace sm = nuvrel::smatrix;
using sm::SMatrix;
using ComplexLike = views::AsArray<Complex>;
// Two complex numbers: a medium's wavenumbers, or two impedances.
using Pair = std::array<Complex, 2>;

// A real array read as the tangent of a real input is: a float64 array as it
// is, anything else through complex128 with every imaginary part zero.
struct RealInput {
  // The rank is left open: layer_stack_entry tells a single 0-D thickness from a list by it.
  views::View<double> view;
};

// ---- S-matrix arrays ------------------------------------------------------------

}  // namespace

namespace bind {
// Stands between two halves of the unnamed namespace because a specialisation of bind::From cannot
// be declared inside an unrelated namespace. It must come before the function table that binds
// layer_stack_entry.
template <>
struct From<RealInput> {
  // Takes one of two ways. A sequence that is neither an array nor a str is read into a vector and
  // made into an array; arrays, plain numbers, strings and other objects go to tangent_argument.
  // Both end in a float64 view.
  static PyResult<RealInput> convert(PyObject* o, const char* name) {
    // A sequence is read item by item, each item held while it converts:
    // NumPy's own reading of a list fails on items that change it.
    if (!PyArray_Check(o) && PySequence_Check(o) && !PyUnicode_Check(o)) {
      // Read as complex on purpose: 1+0j passes as 1.0, while 1+2j is refused by not_real, which
      // is given the index and the value of the item.
      NUVREL_PY_ASSIGN(const std::vector<Complex> items, From<std::vector<Complex>>::convert(o, name));
      std::vector<double> re(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Exactly zero: -0.0 passes, NaN does not.
        if (!(items[i].im == 0.0)) return py::convert::not_real(name, {items.size()}, i, items[i]);
        re[i] = items[i].re;
      }
      NUVREL_PY_ASSIGN(Ref a, py::convert::real_vector_array(re));
      return RealInput{views::View<double>(reinterpret_cast<PyArrayObject*>(a.get()))};
    }
    auto v = py::convert::tangent_argument(o, name);
    if (!v.ok()) return std::move(v).error();
    return RealInput{std::move(v).value()};
  }
};
}  // namespace bind

namespace smatrix_arrays {

// Copies element [a, b, i, j] into entry (i, j) of block s[a][b]. It does no checking, so the
// caller must have established the shape (2, 2, n, n). It is a template because the callers hold
// views of fixed rank 4 as well as views of open rank.
template <class V>
PyResult<SMatrix> copy_blocks(const V& v, std::uint64_t n) {
  NUVREL_PY_ASSIGN(SMatrix s, from_core(sm::zero_smatrix(n)));
  for (std::uint64_t a = 0; a < 2; ++a)
    for (std::uint64_t b = 0; b < 2; ++b)
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < n; ++i) s.s[a][b](i, j) = v(a, b, i, j);
  return s;
}

// An S-matrix argument: a (2, 2, n, n) complex128 array, copied.
PyResult<SMatrix> smatrix_argument(const views::View<Complex, 4>& v, const char* name) {
  // The order is read from axis 2 and axis 3 must match it: (2, 2, 3, 3) gives n = 3, while (2, 2,
  // 3, 4) and (2, 2, 0, 0) are refused.
  const std::uint64_t n = v.extent(2);
  if (v.extent(0) != 2 || v.extent(1) != 2 || n == 0 || v.extent(3) != n)
    return shape_error(name, "(2, 2, n, n) with n > 0");
  return copy_blocks(v, n);
}

// Here n comes from the recorded context, not from the array: a tangent has to fit the S-matrix it
// belongs to.
PyResult<SMatrix> smatrix_tangent(ComplexLike t, std::uint64_t n) {
  NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_tangent_4d(std::move(t.view), {2, 2, n, n}));
  return copy_blocks(v, n);
}

// Shaped like smatrix_tangent, but the copied blocks must also pass check_blocks. The refusal is
// made from the view v, not from the copy, so v is kept until then.
PyResult<SMatrix> smatrix_cotangent(ComplexLike t, std::uint64_t n) {
  NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_4d_with_shape(std::move(t.view), {2, 2, n, n}));
  NUVREL_PY_ASSIGN(SMatrix s, copy_blocks(v, n));
  if (!sm::check_blocks(s).ok()) return convert::cotangent_refusal(v, {2, 2, n, n});
  return s;
}

// C-ordered (count, 2, 2, n, n) values of `count` S-matrices of order n,
// entry(k, a, b, i, j) giving entry (i, j) of block s[a][b] of the k-th
// (lead: the shape before the (2, 2, n, n), of count elements).
template <class Entry>
PyResult<Ref> blocks_to_array(std::uint64_t count, std::uint64_t n, convert::Shape lead, Entry&& entry) {
  // With count = 2 and n = 2 this holds 32 elements. Entry (i, j) = (1, 0) of block s[0][1] of the
  // second S-matrix lands at 16 + 4 + 2 = 22.
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, from_core(numerics::alloc_complex_alt(count * 4 * n * n)));
  // f simply counts up, which is right because the loops nest in C order: k outermost, j
  // innermost. Reordering them would scramble the array without an error.
  std::uint64_t f = 0;
  for (std::uint64_t k = 0; k < count; ++k)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (std::uint64_t i = 0; i < n; ++i)
          for (std::uint64_t j = 0; j < n; ++j) out[f++] = entry(k, a, b, i, j);
  // The extents in lead must multiply to count, or the shape would not match the buffer.
  lead.insert(lead.end(), {2, 2, n, n});
  return convert::complex_output_array(std::move(out), lead);
}

// C-ordered (lead..., 2, 2, n, n) values of the S-matrices, in order.
PyResult<Ref> smatrices_to_array(std::span<const SMatrix> list, convert::Shape lead) {
  // The order is taken from the first S-matrix, so the list must not be empty and its members must
  // share that order.
  return blocks_to_array(list.size(), list.front().s[0][0].rows, std::move(lead),
                         [&](std::uint64_t k, int a, int b, std::uint64_t i, std::uint64_t j) {
                           return list[k].s[a][b](i, j);
                         });
}

// Wraps s as a list of one with an empty lead, which gives the shape (2, 2, n, n) without a
// leading axis. The span borrows s for the length of the call.
PyResult<Ref> smatrix_to_array(const SMatrix& s) { return smatrices_to_array({&s, 1}, {}); }

// Lets the core write into the new array itself, where smatrix_to_array would first need a
// complete SMatrix. The propagation functions use this way.
PyResult<Ref> written_smatrix_array(std::uint64_t n, threads::FunctionRef<void(const sm::SMatrixTarget&)> write) {
  return convert::written_array({2, 2, n, n}, [&](Complex* data) {
    sm::SMatrixTarget t;
    // Target k = 2a + b stands for block s[a][b] and starts k * n * n elements in. For n = 3,
    // block s[1][0] is k = 2 and starts at 18. The views are row-major because j is the array's
    // fastest axis.
    for (std::uint64_t k = 0; k < 4; ++k) t.s[k] = convert::row_major_view(data + k * n * n, n, n);
    write(t);
  });
}

// The name is joined through std::string, so it must not be null.
PyError shape_error(const char* name, const std::string& shape) {
  return value_error(std::string(name) + " must have shape " + shape);
}

}  // namespace smatrix_arrays

namespace {

using namespace smatrix_arrays;

// ---- small arrays -----------------------------------------------------------------

// Rows of an (N, K) array (N free when rows is 0), copied.
template <class T, std::size_t K>
PyResult<std::vector<std::array<T, K>>> rows_of(const views::View<T>& v, std::uint64_t rows, const char* name,
                                                const char* shape) {
  // The rank is tested first, since extent(1) and v(i, k) below presuppose two axes. The text in
  // shape serves the refusal and is not compared with K or rows, so callers must keep it in step.
  if (v.rank() != 2 || v.extent(1) != K || (rows != 0 && v.extent(0) != rows)) return shape_error(name, shape);
  std::vector<std::array<T, K>> out = numerics::sized_vector<std::array<T, K>>(v.extent(0));
  for (std::uint64_t i = 0; i < out.size(); ++i)
    for (std::size_t k = 0; k < K; ++k) out[i][k] = v(i, k);
  return out;
}

// Lays the rows end to end: {{a, b}, {c, d}} becomes a, b, c, d with shape (2, 2). K comes from
// the type and not from a first row, so the second extent is known even for an empty list. The
// element type picks the complex or the real output.
template <class T, std::size_t K>
PyResult<Ref> rows_to_array(const std::vector<std::array<T, K>>& rows) {
  NUVREL_PY_ASSIGN(numerics::Buffer<T> out, from_core(numerics::alloc_buffer<T>(rows.size() * K)));
  std::uint64_t f = 0;
  for (const auto& r : rows)
    for (const T& x : r) out[f++] = x;
  if constexpr (std::is_same_v<T, Complex>) return convert::complex_output_array(std::move(out), {rows.size(), K});
  else return convert::real_output_array(std::move(out), {rows.size(), K});
}

// ---- star product -------------------------------------------------------------

struct SMatrixAddBinding {
  using Core = sm::SMatrixAddContext;

  // This binding defines no save, restore or state_spec, unlike LayerStackBinding; it just names
  // the one size, the order n.
  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // Both tangents are converted at the order of the recorded product before the core runs, so a
  // bad upper is refused without any work done on lower beyond its copy.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike lower, ComplexLike upper) {
    NUVREL_PY_ASSIGN(SMatrix dl, smatrix_tangent(std::move(lower), c.order()));
    NUVREL_PY_ASSIGN(SMatrix du, smatrix_tangent(std::move(upper), c.order()));
    NUVREL_PY_ASSIGN(SMatrix ds, core_call([&] { return sm::compose::add_pushforward(c, dl, du); }));
    return smatrix_to_array(ds);
  }

  // One cotangent of the product gives two, for lower and then upper, in the order of the
  // arguments of pushforward.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    NUVREL_PY_ASSIGN(SMatrix g, smatrix_cotangent(std::move(cotangent), c.order()));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::compose::add_pullback(c, g); }));
    NUVREL_PY_ASSIGN(Ref l, smatrix_to_array(r.first));
    NUVREL_PY_ASSIGN(Ref u, smatrix_to_array(r.second));
    return convert::tuple_of_refs(std::move(l), std::move(u));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"lower", "upper"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Copies both arguments, records their star product and returns the values with the context that
// pushforward and pullback need.
PyResult<Ref> smatrix_add_entry(views::View<Complex, 4> lower, views::View<Complex, 4> upper) {
  NUVREL_PY_ASSIGN(SMatrix l, smatrix_argument(lower, "lower"));
  NUVREL_PY_ASSIGN(SMatrix u, smatrix_argument(upper, "upper"));
  // The copies are not used again, so they are moved into the core. r holds the product first and
  // the context second.
  NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::add(std::move(l), std::move(u)); }));
  NUVREL_PY_ASSIGN(Ref values, smatrix_to_array(r.first));
  return classes::ContextClass<SMatrixAddBinding>::record_tuple(std::move(values), std::move(r.second));
}

// ---- planar interface -------------------------------------------------------------

struct InterfaceBinding {
  using Core = sm::InterfaceCoefficientsContext;

  // There is no size to name: an interface joins two media and its blocks have order 2, whatever
  // the arguments.
  static constexpr std::array<const char*, 0> state_spec_params{};

  static PyResult<Ref> pushforward(const Core& c, ComplexLike ks, ComplexLike zs, PyObject* q) {
    // q is turned into a view before the shapes of ks and zs are looked at, so a q refused here is
    // reported ahead of a wrong shape of those two.
    NUVREL_PY_ASSIGN(views::View<double> q_view, convert::tangent_argument(q, "q"));
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(ks.view), 2, 2));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dz, convert::complex_tangent_vector(std::move(zs.view), 2));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> dq, convert::real_tangent_vector(std::move(q_view), 2));
    // Flattened with the medium first: dk[2 * m + p] is component p of medium m, so dk[2] is kv(1,
    // 0). pullback undoes the same layout.
    const std::array<Complex, 4> dk{kv(0, 0), kv(0, 1), kv(1, 0), kv(1, 1)};
    const std::array<Complex, 2> dzs{dz[0], dz[1]};
    const std::array<double, 2> dqs{dq[0], dq[1]};
    NUVREL_PY_ASSIGN(SMatrix ds, core_call([&] { return sm::interface_ops::interface_pushforward(c, dk, dzs, dqs); }));
    return smatrix_to_array(ds);
  }

  // The cotangent is a (2, 2, 2, 2) array, the order being fixed at 2. The results follow the
  // arguments of pushforward: ks as (2, 2), then zs and q with two elements each.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    NUVREL_PY_ASSIGN(SMatrix g, smatrix_cotangent(std::move(cotangent), 2));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::interface_ops::interface_pullback(c, g); }));
    // The flat cotangent is cut back into rows, one per medium: elements 0 and 1 belong to the
    // first, 2 and 3 to the second.
    NUVREL_PY_ASSIGN(Ref kbar, rows_to_array(std::vector<std::array<Complex, 2>>{{r.ks[0], r.ks[1]}, {r.ks[2], r.ks[3]}}));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> zb, from_core(numerics::alloc_buffer<Complex>(2)));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> qb, from_core(numerics::alloc_buffer<double>(2)));
    for (int i = 0; i < 2; ++i) {
      zb[i] = r.zs[i];
      qb[i] = r.q[i];
    }
    NUVREL_PY_ASSIGN(Ref zbar, convert::complex_output_array(std::move(zb), {2}));
    NUVREL_PY_ASSIGN(Ref qbar, convert::real_output_array(std::move(qb), {2}));
    return convert::tuple_of_refs(std::move(kbar), std::move(zbar), std::move(qbar));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"ks", "zs", "q"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// The first condition of an interface that the arguments break, as a note
// (empty where none is): the axis, then each medium's wavenumbers and
// impedance, then each channel's q.
std::string interface_note(std::span<const Pair> ks, std::span<const Complex> zs,
                           std::span<const std::array<double, 2>> q, std::uint64_t axis) {
  // The axis is unsigned, so one upper bound is the whole test. A negative axis has no
  // representation here.
  if (axis > 2) return "'axis' is " + std::to_string(axis) + ": wanted 0, 1 or 2";
  // -0.0 compares equal to 0.0, so a zero of either sign in both parts is unfit. One nonzero part
  // is enough: 0+1j passes.
  const auto unfit = [](Complex v) { return !isfinite(v) || (v.re == 0.0 && v.im == 0.0); };
  // The loops run over spans, so one function serves a single interface with two media and a stack
  // with many. In both cases the first offender ends the search and later ones stay unmentioned.
  for (std::size_t m = 0; m < ks.size(); ++m)
    for (std::size_t p = 0; p < 2; ++p)
      if (unfit(ks[m][p]))
        return "'ks' item " + std::to_string(m) + " has k_" + std::to_string(p) + " = " + args::number_text(ks[m][p]) +
               ": wanted a finite nonzero wavenumber";
  for (std::size_t m = 0; m < zs.size(); ++m)
    if (unfit(zs[m]))
      return "'zs' item " + std::to_string(m) + " is " + args::number_text(zs[m]) +
             ": wanted a finite nonzero impedance";
  // For a single interface the caller passes its one q as a list of length 1, so the note then
  // speaks of item 0.
  for (std::size_t c = 0; c < q.size(); ++c)
    if (!std::isfinite(q[c][0]) || !std::isfinite(q[c][1]))
      return "'q' item " + std::to_string(c) + " is (" + args::number_text(q[c][0]) + ", " +
             args::number_text(q[c][1]) + "): wanted finite components";
  // An empty text says that the arguments meet the conditions tested here, so no cause is named.
  return {};
}

PyResult<Ref> interface_entry(std::array<Pair, 2> ks, Pair zs, std::array<double, 2> q, std::uint64_t axis,
                              bool fixed_q) {
  // The note is tied to sm::kInterfaceMessage, the one refusal it can account for. ks, zs and q
  // are passed without std::move because the note reads them afterwards.
  NUVREL_PY_ASSIGN(auto r, explained(core_call([&] { return sm::interface(ks, zs, q, axis, fixed_q); }),
                                     sm::kInterfaceMessage, [&] { return interface_note(ks, zs, {&q, 1}, axis); }));
  NUVREL_PY_ASSIGN(Ref values, smatrix_to_array(r.first));
  return classes::ContextClass<InterfaceBinding>::record_tuple(std::move(values), std::move(r.second));
}

// ---- propagation ------------------------------------------------------------------

struct PropagationBinding {
  using Core = sm::PropagationContext;

  // n is the number of wave vectors, which is also the order of the blocks.
  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // Takes an (n, 3) tangent of the wave vectors and a tangent of the distance with three elements,
  // where n is the count of recorded vectors. distance becomes a view first, so a refusal of it
  // precedes a wrong shape of vectors.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike vectors, PyObject* distance) {
    NUVREL_PY_ASSIGN(views::View<double> distance_view, convert::tangent_argument(distance, "distance"));
    const std::uint64_t n = c.vectors.size();
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(vectors.view), n, 3));
    // The extra parentheses keep the comma in rows_of<Complex, 3> from splitting the macro's
    // argument.
    NUVREL_PY_ASSIGN(auto dk, (rows_of<Complex, 3>(kv, n, "vectors", "(n, 3)")));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> dd, convert::real_tangent_vector(std::move(distance_view), 3));
    const std::array<double, 3> d{dd[0], dd[1], dd[2]};
    NUVREL_PY_ASSIGN(const auto diagonal, core_call([&] { return sm::interface_ops::propagation_tangent(c, dk, d); }));
    // The core hands back just the diagonal, and place_transmission puts it into the (2, 2, n, n)
    // array directly; no full SMatrix is built in between.
    return written_smatrix_array(n, [&](const sm::SMatrixTarget& t) { sm::place_transmission(diagonal, t); });
  }

  // Gives the cotangents of the vectors, one row of three for each, and of the distance, in the
  // order of pushforward's arguments. The expected order of the cotangent is again the count of
  // recorded vectors.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    NUVREL_PY_ASSIGN(SMatrix g, smatrix_cotangent(std::move(cotangent), c.vectors.size()));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::interface_ops::propagation_pullback(c, g); }));
    NUVREL_PY_ASSIGN(Ref kbar, rows_to_array(r.first));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> db, from_core(numerics::alloc_buffer<double>(3)));
    for (int i = 0; i < 3; ++i) db[i] = r.second[i];
    NUVREL_PY_ASSIGN(Ref dbar, convert::real_output_array(std::move(db), {3}));
    return convert::tuple_of_refs(std::move(kbar), std::move(dbar));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"vectors", "distance"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Here the context comes first and the values are derived from it, whereas the star product and
// the interface return both together.
PyResult<Ref> propagation_entry(std::vector<std::array<Complex, 3>> vectors, std::array<double, 3> distance) {
  NUVREL_PY_ASSIGN(sm::PropagationContext c,
                   core_call([&] { return sm::propagation_context(std::move(vectors), distance); }));
  // vectors has been moved from, so the count is read from c.vectors. The values are written from
  // c.phases before c itself is moved into the record.
  NUVREL_PY_ASSIGN(Ref values, written_smatrix_array(c.vectors.size(), [&](const sm::SMatrixTarget& t) {
                     sm::place_transmission(c.phases, t);
                   }));
  return classes::ContextClass<PropagationBinding>::record_tuple(std::move(values), std::move(c));
}

// ---- layer stacks -----------------------------------------------------------------

// The recorded stack and whether `thickness` came as a 0-D array (three
// media only): then the thickness cotangent is 0-D too. The flag travels as
// one byte after the core state.
struct LayerStackRecord {
  sm::LayerStackContext stack;
  // Holds 0 or 1. The value 1 goes with exactly three media, which leaves one thickness.
  std::uint8_t thickness_is_scalar = 0;
};

// Brings its own save, restore and state_spec because its core is a wrapper around the stack's
// context. The three must agree on the layout, which is the stack's own bytes followed by one flag
// byte.
struct LayerStackBinding {
  using Core = LayerStackRecord;

  // Copies the stack's bytes and appends the flag: 100 bytes of core state give 101, with the flag
  // at index 100.
  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) {
    NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> core, saved::Codec<sm::LayerStackContext>::save(c.stack));
    NUVREL_ASSIGN(numerics::Buffer<std::uint8_t> out, numerics::alloc_buffer<std::uint8_t>(core.size() + 1));
    std::copy(core.begin(), core.end(), out.begin());
    out[core.size()] = c.thickness_is_scalar;
    return out;
  }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) {
    // Must come first: with no bytes, size() - 1 below would wrap to a huge number and back()
    // would have nothing to read.
    if (bytes.empty()) return Error::invalid("invalid layer-stack state");
    // The stack's codec gets the bytes without the flag, in the length it wrote them.
    NUVREL_ASSIGN(sm::LayerStackContext stack, saved::Codec<sm::LayerStackContext>::restore(bytes.first(bytes.size() - 1)));
    const std::uint8_t flag = bytes.back();
    // A flag other than 0 or 1 is refused, and so is a 1 unless there are three media. pullback
    // would otherwise give a 0-D shape to a thickness cotangent that does not have exactly one
    // element.
    if (flag > 1 || (flag == 1 && stack.ks.size() != 3)) return Error::invalid("invalid layer-stack state");
    return Core{std::move(stack), flag};
  }
  static Result<std::uint64_t> state_spec(std::uint64_t media, std::uint64_t channels) {
    NUVREL_ASSIGN(const std::uint64_t n, saved::Codec<sm::LayerStackContext>::size(media, channels));
    // The largest value has no room for the flag byte: n + 1 would wrap to 0.
    if (n == UINT64_MAX) return Error::invalid("invalid layer-stack state size");
    return n + 1;
  }
  static constexpr std::array<const char*, 2> state_spec_params{"media", "channels"};

  // The shapes follow the recorded stack. With 4 media and 5 channels, ks is (4, 2), zs has 4
  // elements, q is (5, 2) and thickness has 2; the result is (5, 2, 2, 2, 2).
  static PyResult<Ref> pushforward(const Core& c, ComplexLike ks, ComplexLike zs, PyObject* q, PyObject* thickness) {
    NUVREL_PY_ASSIGN(views::View<double> q_view, convert::tangent_argument(q, "q"));
    NUVREL_PY_ASSIGN(views::View<double> thickness_view, convert::tangent_argument(thickness, "thickness"));
    const std::uint64_t m = c.stack.ks.size(), channels = c.stack.q.size();
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(ks.view), m, 2));
    NUVREL_PY_ASSIGN(views::View<double> qv, convert::real_tangent_2d(std::move(q_view), channels, 2));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dz, convert::complex_tangent_vector(std::move(zs.view), m));
    // The outer two media have no thickness, hence m - 2. The subtraction is unsigned and relies
    // on the stack having at least two media.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> dd, convert::real_tangent_vector(std::move(thickness_view), m - 2));
    NUVREL_PY_ASSIGN(auto dk, (rows_of<Complex, 2>(kv, m, "ks", "(M, 2)")));
    NUVREL_PY_ASSIGN(auto dq, (rows_of<double, 2>(qv, channels, "q", "(C, 2)")));
    NUVREL_PY_ASSIGN(auto ds, core_call([&] {
                       return sm::layers::stack_pushforward(c.stack, dk, {dz.data(), dz.size()}, dq,
                                                            {dd.data(), dd.size()});
                     }));
    return smatrices_to_array(ds, {ds.size()});
  }

  // Splits the cotangent into one S-matrix per channel, runs the core once over the whole stack
  // and returns the cotangents of ks, zs, q and thickness, in the order of pushforward's
  // arguments.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    const std::uint64_t channels = c.stack.q.size();
    NUVREL_PY_ASSIGN(views::View<Complex> v,
                     convert::complex_cotangent_vector(std::move(cotangent.view), {channels, 2, 2, 2, 2}));
    std::vector<SMatrix> g(channels);
    for (std::uint64_t ch = 0; ch < channels; ++ch)
      for (std::uint64_t a = 0; a < 2; ++a)
        for (std::uint64_t b = 0; b < 2; ++b) {
          numerics::ComplexMatrix& blk = g[ch].s[a][b];
          // Assigns to the existing block through the reference blk. The S-matrices in g start out
          // default-made, so each block needs its 2 by 2 storage before the entries are written.
          NUVREL_PY_ASSIGN(blk, from_core(numerics::alloc_complex(2, 2)));
          for (std::uint64_t j = 0; j < 2; ++j)
            for (std::uint64_t i = 0; i < 2; ++i) blk(i, j) = v(ch, a, b, i, j);
        }
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::layers::stack_pullback(c.stack, std::move(g)); }));
    NUVREL_PY_ASSIGN(Ref kbar, rows_to_array(r.ks));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> zb, from_core(numerics::alloc_buffer<Complex>(r.zs.size())));
    std::copy(r.zs.begin(), r.zs.end(), zb.begin());
    NUVREL_PY_ASSIGN(Ref zbar, convert::complex_output_array(std::move(zb), {r.zs.size()}));
    NUVREL_PY_ASSIGN(Ref qbar, rows_to_array(r.q));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> tb, from_core(numerics::alloc_buffer<double>(r.thickness.size())));
    std::copy(r.thickness.begin(), r.thickness.end(), tb.begin());
    // An empty shape makes a 0-D array out of the single element. With three media, a thickness
    // recorded as a number gets back a number-like array, one recorded as a list gets shape (1,).
    const convert::Shape tshape = c.thickness_is_scalar ? convert::Shape{} : convert::Shape{r.thickness.size()};
    NUVREL_PY_ASSIGN(Ref tbar, convert::real_output_array(std::move(tb), tshape));
    return convert::tuple_of_refs(std::move(kbar), std::move(zbar), std::move(qbar), std::move(tbar));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"ks", "zs", "q", "thickness"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// The first condition of a stack's layers that the arguments break, as a
// note on the stack's refusal of its layers (empty where none is); the
// counts of zs and of a thickness sequence are the binder's count rules.
std::string layers_note(std::size_t media, std::size_t impedances, const views::View<double>& thickness,
                        std::size_t channels) {
  // Also guards the subtraction below: with fewer than two media, media - 2 would wrap round.
  if (media < 2) return "'ks' has " + args::items_text(static_cast<Py_ssize_t>(media)) + ": wanted at least 2";
  if (impedances != media)
    return args::count_note("zs", static_cast<Py_ssize_t>(impedances), "ks", static_cast<Py_ssize_t>(media));
  // Five media want 3 thicknesses and two want 0; three want "1 thickness", in the singular.
  const std::uint64_t layers = media - 2;
  const auto wanted = [layers] {
    return ": wanted " + std::to_string(layers) + (layers == 1 ? " thickness" : " thicknesses");
  };
  // One bare number fits exactly one layer, so with three media it passes on to the value test
  // below.
  if (thickness.rank() == 0 && layers != 1)
    return "'thickness' is one number, 'ks' has " + args::items_text(static_cast<Py_ssize_t>(media)) + wanted();
  if (thickness.rank() > 1) return "'thickness' has shape " + convert::tuple_text(thickness.shape()) + wanted();
  if (thickness.rank() == 1 && thickness.extent(0) != layers)
    return "'thickness' has " + args::items_text(static_cast<Py_ssize_t>(thickness.extent(0))) + ", 'ks' " +
           std::to_string(media) + wanted();
  if (channels == 0) return "'q' has 0 items: wanted at least 1";
  // The predicate refuses NaN and infinities through isfinite, then negative numbers; 0.0 and -0.0
  // pass. Where nothing is refused, the position equals the size, which the next line tests before
  // bad is used.
  const auto [at, bad] = convert::first_refused(thickness, [](double d) { return std::isfinite(d) && d >= 0.0; });
  if (at == thickness.size()) return {};
  return convert::element_place("thickness", thickness.shape(), at) + " is " + args::number_text(bad) +
         ": wanted a finite number >= 0";
}

// Notes whether the thickness is a single number, flattens it for the core, records the stack and
// repacks the blocks of each channel. The context and the flag then go into the record together.
PyResult<Ref> layer_stack_entry(std::vector<Pair> k, std::vector<Complex> z, std::vector<std::array<double, 2>> qv,
                                const RealInput& thickness, std::uint64_t axis, bool fixed_q) {
  // Taken before to_vector, which loses the difference: a 0-D array and one of shape (1,) both
  // become a vector of one element.
  const std::uint8_t scalar = thickness.view.rank() == 0 ? 1 : 0;
  // The stack sees the thicknesses as a list: one given with more than one
  // axis is refused here, as the stack refuses a list of another length.
  if (thickness.view.rank() > 1)
    return with_note(value_error(sm::kLayersMessage), layers_note(k.size(), z.size(), thickness.view, qv.size()));
  // A copy of its own for the core to move from. thickness.view stays as it was, so the notes can
  // still quote its shape and values.
  std::vector<double> t = thickness.view.to_vector();
  // The stack moves its inputs away only once it holds its result: a
  // refusal leaves them here for the note.
  NUVREL_PY_ASSIGN(auto r, explained(core_call([&] {
                                       return sm::layer_stack(std::move(k), std::move(z), std::move(qv), std::move(t),
                                                              axis, fixed_q);
                                     }),
                                     [&](const std::string& text) {
                                       // The text of the refusal picks the note: one about the
                                       // layers is checked against the counts and thicknesses, one
                                       // about an interface against the media, channels and axis.
                                       // Other refusals get an empty note.
                                       if (text == sm::kLayersMessage)
                                         return layers_note(k.size(), z.size(), thickness.view, qv.size());
                                       if (text == sm::kInterfaceMessage) return interface_note(k, z, qv, axis);
                                       return std::string();
                                     }));
  const std::vector<sm::compose::Blocks2>& channels = r.first;
  // (each block column-major)
  NUVREL_PY_ASSIGN(Ref values, blocks_to_array(channels.size(), 2, {channels.size()},
                                               [&](std::uint64_t c, int a, int b, std::uint64_t i, std::uint64_t j) {
                                                 // Block s[a][b] is number 2a + b, and within it
                                                 // entry (i, j) sits at 2j + i. For a = 1, b = 0, i =
                                                 // 0, j = 1 that is s[2][2].
                                                 return channels[c].s[2 * a + b][2 * j + i];
                                               }));
  // channels refers to r.first, so the values are finished before the record takes r.second, and
  // moving the one leaves the other intact.
  return classes::ContextClass<LayerStackBinding>::record_tuple(std::move(values),
                                                                LayerStackRecord{std::move(r.second), scalar});
}

module::Classes class_list{
    {"InterfaceCoefficientsContext", nullptr, Group::SMatrices, &classes::ContextClass<InterfaceBinding>::impl},
    {"LayerStackContext", nullptr, Group::SMatrices, &classes::ContextClass<LayerStackBinding>::impl},
    {"PropagationMatrixContext", nullptr, Group::SMatrices, &classes::ContextClass<PropagationBinding>::impl},
    {"SMatrixAddContext", nullptr, Group::SMatrices, &classes::ContextClass<SMatrixAddBinding>::impl},
};

// The count rules of layer_stack tie its lists to ks: zs needs the same count, thickness two
// fewer, so 5 items in ks want 5 in zs and 3 in thickness. They carry sm::kLayersMessage, the text
// that layer_stack_entry also uses to refuse a thickness with several axes.
module::Functions function_list{
    {Group::SMatrices, bind::function<interface_entry>("interface_coefficients", {"ks", "zs", "q", "axis", "fixed_q"},
                                        "Record the S-matrix of a planar interface: `smatrix::interface`.")},
    {Group::SMatrices, bind::function<layer_stack_entry>(
        "layer_stack", {"ks", "zs", "q", "thickness", "axis", "fixed_q"},
        "Record the S-matrices of a layer stack, one per plane-wave channel: `smatrix::layer_stack`.",
        {bind::same_count("zs", "ks", 0, sm::kLayersMessage),
         bind::same_count("thickness", "ks", -2, sm::kLayersMessage)})},
    {Group::SMatrices, bind::function<propagation_entry>("propagation_matrix", {"vectors", "distance"},
                                          "Record the S-matrix of propagation over a distance: `smatrix::propagation`.")},
    {Group::SMatrices, bind::function<smatrix_add_entry>(
        "smatrix_add", {"lower", "upper"}, "Record the S-matrix of `upper` stacked on `lower`: `smatrix::add`.")},
};

}  // namespace

}  // namespace nuvrel::py
