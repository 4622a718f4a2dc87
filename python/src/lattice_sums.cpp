// Recorded lattice sums: lattice_sum_record, lattice_sum_context and the
// class LatticeSumContext. The caller flattens its inputs into batches of one
// or L entries; the context keeps the batch and the shapes and evaluates the
// elements' jets afresh for every derivative (it keeps no values).
#include <array>
#include <string>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/lattice/batch.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace lattice_sums {

using convert::Shape;

// `modes`: 2-tuples of 32-bit integers.
struct ModeList {
  // Both numbers stay signed here; build picks the meaning of the pair once it knows whether the
  // sum is spherical.
  std::vector<std::array<std::int32_t, 2>> items;
};
// `shells`: 64-bit integers.
struct ShellList {
  // A type of its own, so that the argument converter can be chosen by type in the same way as for
  // the modes.
  std::vector<std::int64_t> items;
};

}  // namespace lattice_sums

// The enclosing namespace is closed and reopened around these specializations because a template
// can be specialized only in a namespace that encloses it.
template <>
struct bind::From<lattice_sums::ModeList> {
  static PyResult<lattice_sums::ModeList> convert(PyObject* o, const char* name) {
    using Pair = std::array<std::int32_t, 2>;
    NUVREL_PY_ASSIGN(auto items, args::items<Pair>(o, name, [&](PyObject* t) -> PyResult<Pair> {
      // Has to come before the two reads below: PyTuple_GET_ITEM checks neither the type nor the
      // length of its object.
      NUVREL_PY_TRY(recorded::fixed_tuple(t, name, 2));
      NUVREL_PY_ASSIGN(const std::int32_t a, args::to_int32(PyTuple_GET_ITEM(t, 0), name));
      NUVREL_PY_ASSIGN(const std::int32_t b, args::to_int32(PyTuple_GET_ITEM(t, 1), name));
      return Pair{a, b};
    }));
    return lattice_sums::ModeList{std::move(items)};
  }
};

template <>
struct bind::From<lattice_sums::ShellList> {
  static PyResult<lattice_sums::ShellList> convert(PyObject* o, const char* name) {
    // Reuses the converter for plain integer lists and merely wraps the result.
    NUVREL_PY_ASSIGN(auto items, bind::From<std::vector<std::int64_t>>::convert(o, name));
    return lattice_sums::ShellList{std::move(items)};
  }
};

namespace lattice_sums {

// The differentiable inputs, in tangent and cotangent order.
enum Input : std::size_t { kK, kKpar, kA, kR, kEta, kInputs };

// What a context keeps between calls: the inputs, already broadcast to one element per output
// entry, and the shapes needed to translate between those elements and the caller's arrays.
struct Core {
  lattice::LatticeSumBatch batch;
  Shape shape;
  // The shapes of the five differentiable arguments as the caller had them, indexed by Input.
  // Tangents are expanded from these shapes and gradients are returned in them.
  std::array<Shape, kInputs> argument_shapes;
  // Number of lattice vectors; build keeps it between 1 and `width`.
  std::uint64_t dim = 0;
  std::uint64_t width = 0;  // components of a shift: 3 spherical, 2 cylindrical

  // The output shape followed by the input's core shape.
  Shape full_shape(std::size_t input) const {
    // For an output shape (4, 5) with dim = 2 and width = 3, `kpar` gives (4, 5, 2), `a` gives (4,
    // 5, 2, 2) and `r` gives (4, 5, 3). `k` and `eta` are scalars per element and keep (4, 5).
    Shape f = shape;
    if (input == kKpar) f.push_back(dim);
    if (input == kA) f.insert(f.end(), {dim, dim});
    if (input == kR) f.push_back(width);
    return f;
  }
};

// Validates the flattened inputs and assembles the batch for both lattice_sum_record and
// lattice_sum_context, so a restored context passes the same checks as a recorded one. An error
// returns before a Core is handed out.
PyResult<Core> build(bool spherical, std::uint64_t dim, const ModeList& modes, const views::View<Complex, 1>& k,
                     const views::View<double, 2>& kpar, const views::View<double, 3>& a,
                     const views::View<double, 2>& r, const views::View<Complex, 1>& eta, std::uint8_t part,
                     const ShellList& shells, Shape shape, recorded::ShapeList<kInputs> argument_shapes) {
  Core c;
  c.dim = dim;
  c.width = spherical ? 3 : 2;
  // These comparisons come first because the loops below index `kpar`, `a` and `r` up to dim and
  // width without further tests.
  if (dim < 1 || dim > c.width || kpar.extent(1) != dim || a.extent(1) != dim || a.extent(2) != dim ||
      r.extent(1) != c.width || part > lattice::kPartDirect)
    return value_error("invalid lattice dimensions or sum component");
  c.shape = std::move(shape);
  c.argument_shapes = std::move(argument_shapes.items);
  for (std::size_t input = 0; input < kInputs; ++input) {
    const Shape f = c.full_shape(input);
    // Each argument is checked against its own full shape, since `kpar`, `a` and `r` carry extra
    // trailing axes that the output shape lacks.
    NUVREL_PY_TRY(broadcast::check_argument_shapes(f, {&c.argument_shapes[input], 1}));
  }

  // One cell per geometry index, with the lock held, in index order.
  const std::uint64_t nq = kpar.extent(0), na = a.extent(0);
  // `kpar` and `a` pair up into g cells, where a length of 1 is repeated. Lengths 1 and 5 give g =
  // 5; lengths 3 and 5 also give g = 5 but are refused, as 3 is neither 1 nor 5. Lengths 0 and 1
  // give g = 0 and an empty list of cells.
  const std::uint64_t g = (nq == 0 || na == 0) ? 0 : std::max(nq, na);
  if ((nq != 1 && nq != g) || (na != 1 && na != g)) return value_error("geometry batch lengths must agree");
  std::vector<lattice::LatticeCell> cells;
  numerics::reserve(cells, g);
  for (std::uint64_t i = 0; i < g; ++i) {
    const std::uint64_t iq = nq == 1 ? 0 : i, ia = na == 1 ? 0 : i;
    // Both start at zero and rows always have a stride of 3, whatever dim is. With dim = 2 only
    // slots 0, 1, 3 and 4 are written and the rest stay zero.
    lattice::Mat3 rows{};
    lattice::Vec3 bloch{};
    for (std::uint64_t u = 0; u < dim; ++u) {
      bloch[u] = kpar(iq, u);
      for (std::uint64_t v = 0; v < dim; ++v) rows[3 * u + v] = a(ia, u, v);
    }
    NUVREL_PY_ASSIGN(lattice::LatticeCell cell, from_core(lattice::cell::make(rows, bloch, dim)));
    cells.push_back(cell);
  }

  std::vector<lattice::Vec3> points;
  numerics::reserve(points, r.extent(0));
  // A cylindrical `r` has just two columns, so the third is read only for width 3 and is set to
  // zero otherwise.
  for (std::uint64_t i = 0; i < r.extent(0); ++i)
    points.push_back({r(i, 0), r(i, 1), c.width == 3 ? r(i, 2) : 0.0});
  // A cylindrical pair's first entry is not used.
  std::vector<lattice::LatticeSumMode> mode_list;
  mode_list.reserve(modes.items.size());
  for (const auto& [first, second] : modes.items)
    mode_list.push_back(spherical ? lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(first), second)
                                  : lattice::LatticeSumMode::cylinder(second));
  // The direct part gets one entry per shell, which makes the shells a batch axis of their own.
  // Other parts ignore `shells` and contribute a single entry with shell 0.
  std::vector<lattice::LatticeSumPart> parts;
  if (part == lattice::kPartDirect) {
    for (const std::int64_t s : shells.items) parts.push_back({part, static_cast<std::uint64_t>(s)});
  } else {
    parts.push_back({part, 0});
  }
  // The batch outlives this call, so it holds copies instead of referring to the caller's arrays.
  std::vector<Complex> ks = recorded::copy(k), etas = recorded::copy(eta);

  // Read before the vectors are moved into the batch below. The geometry counts once, as g,
  // because `kpar` and `a` have already been paired into cells.
  const std::uint64_t lengths[] = {mode_list.size(), ks.size(), g, points.size(), etas.size(), parts.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(c.shape, lengths));
  NUVREL_PY_ASSIGN(c.batch, core_call([&] {
                     return lattice::batch::broadcast_inputs(std::move(mode_list), std::move(ks), std::move(cells),
                                                             std::move(points), std::move(etas), std::move(parts));
                   }));
  return c;
}

// One parameter list for both entry points, which must accept identical arguments for a context to
// be restored from a record's inputs.
#define NUVREL_SUM_PARAMS                                                                                      \
  bool spherical, std::uint64_t dim, ModeList modes, views::View<Complex, 1> k, views::View<double, 2> kpar,  \
      views::View<double, 3> a, views::View<double, 2> r, views::View<Complex, 1> eta, std::uint8_t part,     \
      ShellList shells, Shape shape, recorded::ShapeList<kInputs> argument_shapes
// Moves `shape` and `argument_shapes`, so it may be expanded only once in a function body.
#define NUVREL_SUM_ARGS spherical, dim, modes, k, kpar, a, r, eta, part, shells, std::move(shape), std::move(argument_shapes)
// The Python names in the order of the parameter list above; the two have to be changed together.
#define NUVREL_SUM_NAMES \
  {"spherical", "dim", "modes", "k", "kpar", "a", "r", "eta", "part", "shells", "shape", "argument_shapes"}

// Both derivatives follow one pattern: bring the arrays to full shape, translate between flat
// buffers and one LatticeSumTangent per element, and let the core work on the batch.
struct Binding {
  using Core = lattice_sums::Core;
  using Class = classes::ContextClass<Binding>;

  static PyResult<Ref> pushforward(const Core& c, views::AsArray<Complex> k, PyObject* kpar, PyObject* a,
                                   PyObject* r, views::AsArray<Complex> eta) {
    NUVREL_PY_ASSIGN(views::View<double> vq, convert::tangent_argument(kpar, "kpar"));
    NUVREL_PY_ASSIGN(views::View<double> va, convert::tangent_argument(a, "a"));
    NUVREL_PY_ASSIGN(views::View<double> vr, convert::tangent_argument(r, "r"));
    const auto& s = c.argument_shapes;
    // Each tangent must match the shape of its own argument and is expanded to the full shape. The
    // buffers can therefore be indexed by element: n values for `k` and `eta`, n * d for `kpar`, n
    // * d * d for `a` and n * w for `r`.
    NUVREL_PY_ASSIGN(auto tk, broadcast::complex_tangent(k.view, s[kK], c.full_shape(kK)));
    NUVREL_PY_ASSIGN(auto te, broadcast::complex_tangent(eta.view, s[kEta], c.full_shape(kEta)));
    NUVREL_PY_ASSIGN(auto tq, broadcast::real_tangent(vq, s[kKpar], c.full_shape(kKpar)));
    NUVREL_PY_ASSIGN(auto ta, broadcast::real_tangent(va, s[kA], c.full_shape(kA)));
    NUVREL_PY_ASSIGN(auto tr, broadcast::real_tangent(vr, s[kR], c.full_shape(kR)));
    const std::uint64_t n = c.batch.n, d = c.dim, w = c.width;
    std::vector<lattice::LatticeSumTangent> t(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      t[i].dk = tk[i];
      t[i].deta = te[i];
      for (std::uint64_t j = 0; j < w; ++j) t[i].dr[j] = tr[i * w + j];
      for (std::uint64_t u = 0; u < d; ++u) {
        t[i].dkpar[u] = tq[i * d + u];
        // The flat buffer packs d by d blocks, while the element's matrix has a stride of 3. With
        // d = 2, i = 1, u = 1 and v = 0, entry (1 * 2 + 1) * 2 + 0 = 6 goes to da[3].
        for (std::uint64_t v = 0; v < d; ++v) t[i].da[3 * u + v] = ta[(i * d + u) * d + v];
      }
    }
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, core_call([&] { return lattice::batch::pushforward(c.batch, t); }));
    return convert::complex_output_array(std::move(out), c.shape);
  }

  // Runs the layout of pushforward backwards: per-element gradients are unpacked into one flat
  // buffer per input and then brought to the shapes of the arguments.
  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> w, broadcast::output_cotangent(cotangent.view, c.shape));
    // Copies the weights because the core call is given a std::vector, not a Buffer.
    const std::vector<Complex> ws(w.data(), w.data() + w.size());
    NUVREL_PY_ASSIGN(numerics::Buffer<lattice::LatticeSumTangent> g,
                     core_call([&] { return lattice::batch::pullback(c.batch, ws); }));
    const std::uint64_t n = c.batch.n, d = c.dim, wd = c.width;
    NUVREL_PY_ASSIGN(auto gk, from_core(numerics::alloc_buffer<Complex>(n)));
    NUVREL_PY_ASSIGN(auto ge, from_core(numerics::alloc_buffer<Complex>(n)));
    NUVREL_PY_ASSIGN(auto gq, from_core(numerics::alloc_buffer<double>(n * d)));
    NUVREL_PY_ASSIGN(auto ga, from_core(numerics::alloc_buffer<double>(n * d * d)));
    NUVREL_PY_ASSIGN(auto gr, from_core(numerics::alloc_buffer<double>(n * wd)));
    for (std::uint64_t i = 0; i < n; ++i) {
      gk[i] = g[i].dk;
      ge[i] = g[i].deta;
      for (std::uint64_t j = 0; j < wd; ++j) gr[i * wd + j] = g[i].dr[j];
      for (std::uint64_t u = 0; u < d; ++u) {
        gq[i * d + u] = g[i].dkpar[u];
        // The inverse of the index mapping in pushforward; the two must stay in step, or gradients
        // would end up in the wrong matrix entries.
        for (std::uint64_t v = 0; v < d; ++v) ga[(i * d + u) * d + v] = g[i].da[3 * u + v];
      }
    }
    const auto& s = c.argument_shapes;
    // Takes a gradient with one value per element and maps it from the full shape to the
    // argument's own shape, so an argument that was broadcast gets back a gradient of its original
    // size.
    auto complex_result = [&](numerics::Buffer<Complex> b, std::size_t input) -> PyResult<Ref> {
      NUVREL_PY_ASSIGN(auto m, broadcast::map_complex(std::move(b), c.full_shape(input), s[input]));
      return convert::complex_output_array(std::move(m), s[input]);
    };
    auto real_result = [&](numerics::Buffer<double> b, std::size_t input) -> PyResult<Ref> {
      NUVREL_PY_ASSIGN(auto m, broadcast::map_real(std::move(b), c.full_shape(input), s[input]));
      return convert::real_output_array(std::move(m), s[input]);
    };
    // Results are produced and returned in Input order, which is also the order of the tangents in
    // pushforward.
    NUVREL_PY_ASSIGN(Ref rk, complex_result(std::move(gk), kK));
    NUVREL_PY_ASSIGN(Ref rq, real_result(std::move(gq), kKpar));
    NUVREL_PY_ASSIGN(Ref ra, real_result(std::move(ga), kA));
    NUVREL_PY_ASSIGN(Ref rr, real_result(std::move(gr), kR));
    NUVREL_PY_ASSIGN(Ref re, complex_result(std::move(ge), kEta));
    return convert::tuple_of_refs(std::move(rk), std::move(rq), std::move(ra), std::move(rr), std::move(re));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"k", "kpar", "a", "r", "eta"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Evaluates the sums once and returns them with the context. The values go only into the array;
// the context keeps the inputs.
PyResult<Ref> lattice_sum_record(NUVREL_SUM_PARAMS) {
  NUVREL_PY_ASSIGN(Core c, build(NUVREL_SUM_ARGS));
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> values, core_call([&] { return lattice::sum_array(c.batch); }));
  NUVREL_PY_ASSIGN(Ref array, convert::complex_output_array(std::move(values), c.shape));
  // The core is moved last, because the array above still needed its batch and shape.
  return Binding::Class::record_tuple(std::move(array), std::move(c));
}

// Runs the same checks as lattice_sum_record but returns the context alone, without a values
// array.
PyResult<Ref> lattice_sum_context(NUVREL_SUM_PARAMS) {
  NUVREL_PY_ASSIGN(Core c, build(NUVREL_SUM_ARGS));
  return Binding::Class::new_object(std::move(c));
}

}  // namespace lattice_sums

namespace {

module::Classes class_list{
    {"LatticeSumContext", nullptr, Group::Lattices, &lattice_sums::Binding::Class::impl},
};

// Both functions share one list of names, so the arguments that produced a record can be passed
// unchanged to restore its context.
module::Functions function_list{
    {Group::Lattices, bind::function<lattice_sums::lattice_sum_record>(
        "lattice_sum_record", NUVREL_SUM_NAMES,
        "Record lattice sums, their Ewald parts or direct shells: `lattice::sum_array`.")},
    {Group::Lattices, bind::function<lattice_sums::lattice_sum_context>(
        "lattice_sum_context", NUVREL_SUM_NAMES, "Restore an input-only sum context without evaluating any Ewald sums.")},
};

}  // namespace

}  // namespace nuvrel::py
