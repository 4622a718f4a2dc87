// Fields of wave expansions at points: field, cylindrical_field,
// field_operator and cylindrical_field_operator with FieldContext and
// FieldOperatorContext, and the single-wave spherical_wave_jet. Inputs are
// copied into owned rows with the lock held; the core runs without it.
#include <algorithm>
#include <type_traits>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "basis_args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/fields/field.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

namespace fl = nuvrel::fields;
using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;

using basis_args::Ks;

// A real tangent of shape (n, 3), copied into rows.
PyResult<std::vector<fl::Point>> point_rows(PyObject* o, const char* name, std::uint64_t n) {
  NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(o, name));
  NUVREL_PY_ASSIGN(views::View<double> c, convert::real_tangent_2d(std::move(v), n, 3));
  std::vector<fl::Point> out(n);
  std::uint64_t i = 0;
  c.for_each([&](double x) {
    out[i / 3][i % 3] = x;
    ++i;
  });
  return out;
}

// The tangents of the geometry, the wavenumbers and (axial forms) kz.
struct GeometryTangents {
  std::vector<fl::Point> points, positions;
  basis::Wavenumbers ks{};
  std::optional<numerics::Buffer<double>> kz;
  fl::FieldTangents view() const {
    fl::FieldTangents t;
    t.points = points;
    t.positions = positions;
    t.ks = ks;
    if (kz) t.kz = std::span<const double>(kz->data(), kz->size());
    return t;
  }
};

PyResult<GeometryTangents> geometry_tangents(const fl::FieldInput& in, PyObject* points, PyObject* positions,
                                             ArrayLike ks, PyObject* kz) {
  GeometryTangents g;
  NUVREL_PY_ASSIGN(g.points, point_rows(points, "points", in.points.size()));
  NUVREL_PY_ASSIGN(g.positions, point_rows(positions, "positions", fl::position_count(in.table)));
  NUVREL_PY_ASSIGN(views::View<Complex> k, convert::complex_tangent_1d(std::move(ks.view), 2));
  int i = 0;
  k.for_each([&](Complex z) { g.ks[i++] = z; });
  if (kz != nullptr) {
    NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(kz, "kz"));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> b, convert::real_tangent_vector(std::move(v), fl::mode_count(in.table)));
    g.kz = std::move(b);
  }
  return g;
}

PyResult<Ref> cotangents_tuple(fl::FieldCotangents r, bool field, bool axial) {
  std::vector<Ref> items;
  if (field) {
    NUVREL_PY_ASSIGN(Ref c, convert::complex_vector_array(r.coefficients));
    items.push_back(std::move(c));
  }
  NUVREL_PY_ASSIGN(Ref p, convert::real_rows_array(r.points));
  items.push_back(std::move(p));
  NUVREL_PY_ASSIGN(Ref q, convert::real_rows_array(r.positions));
  items.push_back(std::move(q));
  NUVREL_PY_ASSIGN(Ref k, convert::complex_vector_array(r.ks));
  items.push_back(std::move(k));
  if (axial) {
    NUVREL_PY_ASSIGN(Ref z, convert::real_vector_array(r.kz));
    items.push_back(std::move(z));
  }
  return convert::tuple_of(std::move(items));
}

// ---- FieldContext ----------------------------------------------------------------

struct FieldBinding {
  using Core = fl::FieldContext;

  static constexpr std::array<const char*, 4> state_spec_params{"modes", "positions", "points", "cylindrical"};

  static PyResult<Ref> push(const Core& c, ArrayLike coefficients, PyObject* points, PyObject* positions, ArrayLike ks,
                            PyObject* kz) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dc,
                     convert::complex_tangent_vector(std::move(coefficients.view), c.coefficients.size()));
    NUVREL_PY_ASSIGN(GeometryTangents g, geometry_tangents(c.input, points, positions, std::move(ks), kz));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> t, core_call([&] {
                       return fl::pushforward(c.input, c.coefficients, {dc.data(), dc.size()}, g.view());
                     }));
    return convert::complex_output_array(std::move(t), {c.input.points.size(), 3});
  }
  static PyResult<Ref> pushforward(const Core& c, ArrayLike coefficients, PyObject* points, PyObject* positions,
                                   ArrayLike ks) {
    return push(c, std::move(coefficients), points, positions, std::move(ks), nullptr);
  }
  static PyResult<Ref> pushforward_axial(const Core& c, ArrayLike coefficients, PyObject* points, PyObject* positions,
                                         ArrayLike ks, PyObject* kz) {
    return push(c, std::move(coefficients), points, positions, std::move(ks), kz);
  }

  static PyResult<Ref> pull(const Core& c, ArrayLike cotangent, bool axial) {
    const std::uint64_t n = c.input.points.size();
    NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_cotangent_2d(std::move(cotangent.view), n, 3));
    const std::vector<Complex> g = v.to_vector();
    NUVREL_PY_ASSIGN(fl::FieldCotangents r, core_call([&] { return fl::pullback(c.input, c.coefficients, g, axial); }));
    return cotangents_tuple(std::move(r), true, axial);
  }
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) { return pull(c, std::move(cotangent), false); }
  static PyResult<Ref> pullback_axial(const Core& c, ArrayLike cotangent) {
    return pull(c, std::move(cotangent), true);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"coefficients", "points", "positions", "ks"}, ""),
            bind::method<&pushforward_axial>("pushforward_axial", {"coefficients", "points", "positions", "ks", "kz"},
                                             ""),
            bind::method<&pullback>("pullback", {"cotangent"}, ""),
            bind::method<&pullback_axial>("pullback_axial", {"cotangent"}, "")};
  }
};

// ---- FieldOperatorContext ------------------------------------------------------------

struct OperatorBinding {
  using Core = fl::FieldInput;

  static constexpr std::array<const char*, 4> state_spec_params{"modes", "positions", "points", "cylindrical"};

  static PyResult<Ref> push(const Core& c, PyObject* points, PyObject* positions, ArrayLike ks, PyObject* kz) {
    NUVREL_PY_ASSIGN(GeometryTangents g, geometry_tangents(c, points, positions, std::move(ks), kz));
    NUVREL_PY_ASSIGN(ComplexMatrix t, core_call([&] { return fl::operator_pushforward(c, g.view()); }));
    return convert::point_blocks_array(std::move(t));
  }
  static PyResult<Ref> pushforward(const Core& c, PyObject* points, PyObject* positions, ArrayLike ks) {
    return push(c, points, positions, std::move(ks), nullptr);
  }
  static PyResult<Ref> pushforward_axial(const Core& c, PyObject* points, PyObject* positions, ArrayLike ks,
                                         PyObject* kz) {
    return push(c, points, positions, std::move(ks), kz);
  }

  static PyResult<Ref> pull(const Core& c, ArrayLike cotangent, bool axial) {
    const std::uint64_t n = c.points.size(), m = fl::mode_count(c.table);
    NUVREL_PY_ASSIGN(views::View<Complex> v,
                     convert::complex_cotangent_with_shape(std::move(cotangent.view), {n, 3, m}));
    auto alloc = numerics::alloc_complex(3 * n, m);
    if (!alloc.ok()) return core_error_to_exception(std::move(alloc).error());
    ComplexMatrix g = std::move(alloc).value();
    // [p, c, j] goes to row 3p + c of column j.
    std::uint64_t i = 0;
    v.for_each([&](Complex z) {
      g(i / m, i % m) = z;
      ++i;
    });
    for (const Complex& z : g.data)
      if (!isfinite(z)) return convert::cotangent_refusal(v, {n, 3, m});
    NUVREL_PY_ASSIGN(fl::FieldCotangents r, core_call([&] { return fl::operator_pullback(c, g, axial); }));
    return cotangents_tuple(std::move(r), false, axial);
  }
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) { return pull(c, std::move(cotangent), false); }
  static PyResult<Ref> pullback_axial(const Core& c, ArrayLike cotangent) {
    return pull(c, std::move(cotangent), true);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"points", "positions", "ks"}, ""),
            bind::method<&pushforward_axial>("pushforward_axial", {"points", "positions", "ks", "kz"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, ""),
            bind::method<&pullback_axial>("pullback_axial", {"cotangent"}, "")};
  }
};

// ---- record functions ------------------------------------------------------------------

template <class Modes>
basis::TaggedBasis tagged(Modes modes, basis_args::Positions positions) {
  if constexpr (std::is_same_v<Modes, basis_args::SphericalModes>)
    return basis::SphericalBasis{std::move(modes.entries), std::move(positions.items)};
  else
    return basis::CylindricalBasis{std::move(modes.entries), std::move(positions.items)};
}

// The first point at the origin (spherical) or on the axis (cylindrical)
// of one of the outgoing waves, as a note on their refusal there (empty
// where none is: a distance that underflows). A point lies there exactly
// when its coordinates equal the origin's.
std::string singular_note(const fl::FieldInput& in) {
  if (!in.table.singular) return {};
  return std::visit(
      [&](const auto& b) -> std::string {
        constexpr bool axis = std::is_same_v<std::decay_t<decltype(b)>, basis::CylindricalBasis>;
        // The origins the modes use, each with its first mode, sorted.
        std::vector<std::pair<basis::Position, std::size_t>> origins;
        for (std::size_t i = 0; i < b.entries.size(); ++i) {
          basis::Position o = b.positions[b.entries[i].position];
          if (axis) o[2] = 0.0;
          origins.emplace_back(o, i);
        }
        std::sort(origins.begin(), origins.end());
        for (std::size_t p = 0; p < in.points.size(); ++p) {
          basis::Position x{in.points[p][0], in.points[p][1], axis ? 0.0 : in.points[p][2]};
          if (x[0] == 0.0) x[0] = 0.0;  // (-0.0 meets +0.0)
          if (x[1] == 0.0) x[1] = 0.0;
          if (x[2] == 0.0) x[2] = 0.0;
          const auto at = std::lower_bound(origins.begin(), origins.end(), std::pair{x, std::size_t{0}});
          if (at == origins.end() || at->first != x) continue;
          const std::size_t i = at->second;
          std::string point;
          for (int k = 0; k < 3; ++k) point += (k ? ", " : "") + args::number_text(in.points[p][k]);
          return "'points' row " + std::to_string(p) + " is (" + point + "), " + (axis ? "on the axis" : "the origin") +
                 " of 'modes' item " + std::to_string(i) + " ('positions' row " + std::to_string(b.entries[i].position) +
                 "): wanted points off the " + (axis ? "axes" : "origins") + " of outgoing waves";
        }
        return std::string{};
      },
      in.table.basis);
}

// The first coefficient that is not finite, as a note on their refusal
// (the count is the binder's rule).
std::string coefficients_note(const std::vector<Complex>& a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!isfinite(a[i]))
      return "'coefficients' item " + std::to_string(i) + " is " + args::number_text(a[i]) + ": wanted finite numbers";
  return {};
}

template <class Modes>
PyResult<Ref> field_entry(Modes modes, basis_args::Positions positions, views::View<Complex, 1> coefficients,
                          views::View<double, 2> points, Ks ks, bool helicity, bool singular) {
  std::vector<Complex> a = coefficients.to_vector();
  NUVREL_PY_ASSIGN(std::vector<fl::Point> r, convert::real_rows3(points, "points"));
  basis_args::BasisNotes notes;
  notes.add("modes", modes.entries, "positions", positions.items);
  fl::FieldContext ctx;
  auto computed = core_call([&]() -> Result<numerics::Buffer<Complex>> {
                     const std::uint64_t m = modes.entries.size();
                     if (a.size() != m || !std::all_of(a.begin(), a.end(), [](Complex z) { return isfinite(z); }))
                       return Error::invalid(fl::kCoefficientsInput);
                     NUVREL_ASSIGN(ctx.input, fl::prepare(tagged(std::move(modes), std::move(positions)),
                                                          std::move(r), ks.ks, helicity, singular));
                     ctx.coefficients = std::move(a);
                     return fl::field(ctx.input, ctx.coefficients);
                   });
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> values, explained(std::move(computed), [&](const std::string& text) {
                     if (text == fl::kCoefficientsInput) return coefficients_note(a);
                     if (text == sf::kSphericalAtZero || text == fl::kOnAxis) return singular_note(ctx.input);
                     return notes(text);
                   }));
  const std::uint64_t n = ctx.input.points.size();
  NUVREL_PY_ASSIGN(Ref v, convert::complex_output_array(std::move(values), {n, 3}));
  return classes::ContextClass<FieldBinding>::record_tuple(std::move(v), std::move(ctx));
}

template <class Modes>
PyResult<Ref> operator_entry(Modes modes, basis_args::Positions positions, views::View<double, 2> points,
                             Ks ks, bool helicity, bool singular) {
  NUVREL_PY_ASSIGN(std::vector<fl::Point> r, convert::real_rows3(points, "points"));
  basis_args::BasisNotes notes;
  notes.add("modes", modes.entries, "positions", positions.items);
  fl::FieldInput in;
  auto computed = core_call([&]() -> Result<ComplexMatrix> {
    NUVREL_ASSIGN(in, fl::prepare(tagged(std::move(modes), std::move(positions)), std::move(r), ks.ks, helicity, singular));
    return fl::field_operator(in);
  });
  NUVREL_PY_ASSIGN(ComplexMatrix values, explained(std::move(computed), [&](const std::string& text) {
                     if (text == sf::kSphericalAtZero || text == fl::kOnAxis) return singular_note(in);
                     return notes(text);
                   }));
  NUVREL_PY_ASSIGN(Ref v, convert::point_blocks_array(std::move(values)));
  return classes::ContextClass<OperatorBinding>::record_tuple(std::move(v), std::move(in));
}

struct ModeTriple {
  basis::SphericalMode mode;
};

PyResult<Ref> spherical_wave_jet_entry(ModeTriple mode, Complex k, basis_args::Point position, bool helicity,
                                       bool singular) {
  const fl::Point p = position.xyz;
  NUVREL_PY_ASSIGN(fl::WaveJet w, core_call([&] { return fl::spherical_wave(mode.mode, k, p, helicity, singular); }));
  std::vector<Ref> parts;
  NUVREL_PY_ASSIGN(Ref e, convert::complex3_to_list(w.e));
  PyObject* rows = PyList_New(3);
  if (rows == nullptr) return PyError::fetch();
  Ref rows_ref(rows);
  for (int i = 0; i < 3; ++i) {
    NUVREL_PY_ASSIGN(Ref row, convert::complex3_to_list({w.jacobian[3 * i], w.jacobian[3 * i + 1], w.jacobian[3 * i + 2]}));
    PyList_SET_ITEM(rows, i, row.release());
  }
  NUVREL_PY_ASSIGN(Ref dk, convert::complex3_to_list(w.dk));
  parts.push_back(std::move(e));
  parts.push_back(std::move(rows_ref));
  parts.push_back(std::move(dk));
  return convert::tuple_of(std::move(parts));
}

}  // namespace

// A 3-tuple (l, m, pol): l and m 32-bit signed (l stored unsigned), pol a byte.
template <>
struct bind::From<ModeTriple> {
  static PyResult<ModeTriple> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(basis::SphericalMode m, basis_args::mode_triple(o, name));
    return ModeTriple{m};
  }
};

namespace {

module::Classes class_list{
    {"FieldContext", nullptr, Group::Fields, &classes::ContextClass<FieldBinding>::impl},
    {"FieldOperatorContext", nullptr, Group::Fields, &classes::ContextClass<OperatorBinding>::impl},
};

module::Functions function_list{
    {Group::Fields, bind::function<field_entry<basis_args::SphericalModes>>(
        "field", {"modes", "positions", "coefficients", "points", "ks", "helicity", "singular"},
        "Record the electric field of spherical-wave coefficients at points: `fields::field`.",
        {bind::same_count("modes", "coefficients", 0, fl::kCoefficientsInput)})},
    {Group::Fields, bind::function<field_entry<basis_args::CylindricalModes>>(
        "cylindrical_field", {"modes", "positions", "coefficients", "points", "ks", "helicity", "singular"},
        "Record the electric field of cylindrical-wave coefficients at points: `fields::field`.",
        {bind::same_count("modes", "coefficients", 0, fl::kCoefficientsInput)})},
    {Group::Fields, bind::function<operator_entry<basis_args::SphericalModes>>(
        "field_operator", {"modes", "positions", "points", "ks", "helicity", "singular"},
        "Record the matrix from spherical-wave coefficients to field samples: `fields::operator`.")},
    {Group::Fields, bind::function<operator_entry<basis_args::CylindricalModes>>(
        "cylindrical_field_operator", {"modes", "positions", "points", "ks", "helicity", "singular"},
        "Record the matrix from cylindrical-wave coefficients to field samples: `fields::operator`.")},
    {Group::ModuleLevel, bind::function<spherical_wave_jet_entry>(
        "spherical_wave_jet", {"mode", "k", "position", "helicity", "singular"},
        "A spherical vector wave with its derivatives: `fields::spherical_wave`.")},
};

}  // namespace

}  // namespace nuvrel::py
