// Basis expansions: expansion, cylindrical_expansion, cw_to_sw and the class
// ExpansionContext, which holds the record of one of the three families and
// saves it as the family byte followed by the family's payload.
#include <span>
#include <variant>

#include "basis_args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "nuvrel/cw/expansion.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "nuvrel/expansion/records.hpp"
#include "nuvrel/sw/expansion.hpp"
#include "nuvrel/sw/periodic_to_cw.hpp"

namespace nuvrel::py {

namespace expansions {

using basis_args::CylindricalModes;
using basis_args::Positions;
using basis_args::SphericalModes;
using nuvrel::expansion::Family;

using basis_args::Ks;

// One record per family, in family order.
using Record = nuvrel::expansion::ExpansionRecord;

}  // namespace expansions

namespace expansions {

// Rows of an (n, 3) real tangent.
PyResult<std::vector<basis::Position>> position_tangent(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(views::View<double> t, convert::tangent_argument(o, name));
  const std::uint64_t n = t.rank() >= 1 ? t.extent(0) : 0;
  NUVREL_PY_ASSIGN(views::View<double> v, convert::real_tangent_2d(std::move(t), n, 3));
  std::vector<basis::Position> rows(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t c = 0; c < 3; ++c) rows[i][c] = v(i, c);
  return rows;
}

PyResult<basis::Wavenumbers> ks_tangent(PyObject* o) {
  auto converted = views::as_array<Complex>(o, "ks");
  if (!converted.ok()) return with_argument_note(std::move(converted).error(), "ks");
  NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_tangent_1d(std::move(converted).value(), 2));
  return basis::Wavenumbers{v(0), v(1)};
}

struct Shapes {
  std::uint64_t rows, cols;
};
Shapes shape_of(const Record& r) {
  return std::visit([](const auto& x) { return Shapes{x.destination.entries.size(), x.source.entries.size()}; }, r);
}

PyResult<Ref> gradients_to_python(basis::ExpansionGradient g, const std::vector<double>* axial) {
  auto rows3 = [](numerics::Buffer<basis::Position> p) -> PyResult<Ref> {
    const std::uint64_t n = p.size();
    NUVREL_PY_ASSIGN(numerics::Buffer<double> flat, from_core(numerics::alloc_buffer<double>(3 * n)));
    for (std::uint64_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) flat[3 * i + c] = p[i][c];
    return convert::real_output_array(std::move(flat), convert::Shape{n, 3});
  };
  NUVREL_PY_ASSIGN(Ref d, rows3(std::move(g.destination)));
  NUVREL_PY_ASSIGN(Ref s, rows3(std::move(g.source)));
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> k, from_core(numerics::alloc_buffer<Complex>(2)));
  k[0] = g.ks[0];
  k[1] = g.ks[1];
  NUVREL_PY_ASSIGN(Ref ks, convert::complex_output_array(std::move(k), convert::Shape{2}));
  if (axial == nullptr) {
    return convert::tuple_of_refs(std::move(d), std::move(s), std::move(ks));
  }
  NUVREL_PY_ASSIGN(numerics::Buffer<double> a, from_core(numerics::alloc_buffer<double>(axial->size())));
  for (std::size_t i = 0; i < axial->size(); ++i) a[i] = (*axial)[i];
  NUVREL_PY_ASSIGN(Ref ax, convert::real_output_array(std::move(a), convert::Shape{axial->size()}));
  return convert::tuple_of_refs(std::move(d), std::move(s), std::move(ks), std::move(ax));
}

const char* const kAxialFamily = "axial expansion derivatives require two cylindrical bases";

struct ExpansionBinding {
  using Core = Record;

  static PyResult<Ref> state_spec(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                  std::uint64_t source_modes, std::uint64_t source_positions, std::uint8_t family) {
    return bind::to_python(saved::Codec<Core>::size(destination_modes, destination_positions, source_modes,
                                                    source_positions, family));
  }
  static constexpr std::array<const char*, 5> state_spec_params{
      "destination_modes", "destination_positions", "source_modes", "source_positions", "family"};

  static PyResult<Ref> push(const Core& c, PyObject* dp, PyObject* sp, PyObject* ks, PyObject* kz, bool axial) {
    NUVREL_PY_ASSIGN(const std::vector<basis::Position> td, position_tangent(dp, "destination_positions"));
    NUVREL_PY_ASSIGN(const std::vector<basis::Position> ts, position_tangent(sp, "source_positions"));
    NUVREL_PY_ASSIGN(const basis::Wavenumbers tk, ks_tangent(ks));
    numerics::Buffer<double> tz;
    if (axial) {
      NUVREL_PY_ASSIGN(views::View<double> t, convert::tangent_argument(kz, "kz"));
      const std::uint64_t n = t.size();
      NUVREL_PY_ASSIGN(tz, convert::real_tangent_vector(std::move(t), n));
      if (c.index() != 1) return value_error(kAxialFamily);
    }
    const nuvrel::expansion::Tangents t{td, ts, tk};
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix m, core_call([&]() -> Result<numerics::ComplexMatrix> {
      if (auto* r = std::get_if<0>(&c)) return sw::expansion::pushforward(*r, t);
      if (auto* r = std::get_if<2>(&c)) return cw::to_sw::pushforward(*r, t);
      std::optional<std::span<const double>> a;
      if (axial) a = std::span<const double>(tz.data(), tz.size());
      return cw::expansion::pushforward(std::get<1>(c), t, a);
    }));
    return convert::complex_array_from_shape(std::move(m));
  }
  static PyResult<Ref> pushforward(const Core& c, PyObject* dp, PyObject* sp, PyObject* ks) {
    return push(c, dp, sp, ks, nullptr, false);
  }
  static PyResult<Ref> pushforward_axial(const Core& c, PyObject* dp, PyObject* sp, PyObject* ks, PyObject* kz) {
    return push(c, dp, sp, ks, kz, true);
  }

  static PyResult<Ref> pull(const Core& c, views::AsArray<Complex> cotangent, bool axial) {
    const Shapes s = shape_of(c);
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), s.rows, s.cols));
    if (axial && c.index() != 1) return value_error(kAxialFamily);
    std::vector<double> ax;
    NUVREL_PY_ASSIGN(basis::ExpansionGradient g, core_call([&]() -> Result<basis::ExpansionGradient> {
      if (auto* r = std::get_if<0>(&c)) return sw::expansion::pullback(*r, w);
      if (auto* r = std::get_if<2>(&c)) return cw::to_sw::pullback(*r, w);
      NUVREL_ASSIGN(cw::expansion::AxialGradient a, cw::expansion::pullback(std::get<1>(c), w, axial));
      ax = std::move(a.axial);
      return std::move(a.gradient);
    }));
    return gradients_to_python(std::move(g), axial ? &ax : nullptr);
  }
  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    return pull(c, std::move(cotangent), false);
  }
  static PyResult<Ref> pullback_axial(const Core& c, views::AsArray<Complex> cotangent) {
    return pull(c, std::move(cotangent), true);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"destination_positions", "source_positions", "ks"}, ""),
            bind::method<&pushforward_axial>("pushforward_axial",
                                             {"destination_positions", "source_positions", "ks", "kz"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, ""),
            bind::method<&pullback_axial>(
                "pullback_axial", {"cotangent"},
                "Gradients of positions, medium ks and sorted distinct shared axial wavenumbers.")};
  }
};

using Class = classes::ContextClass<ExpansionBinding>;

// Prepares the record and evaluates its matrix without the interpreter lock.
template <class R, class Prepare>
PyResult<Ref> record_pair(Prepare&& prepare, Result<numerics::ComplexMatrix> (*matrix)(const R&)) {
  struct Out {
    R r;
    numerics::ComplexMatrix m;
  };
  NUVREL_PY_ASSIGN(Out o, core_call([&]() -> Result<Out> {
    NUVREL_ASSIGN(R r, prepare());
    NUVREL_ASSIGN(numerics::ComplexMatrix m, matrix(r));
    return Out{std::move(r), std::move(m)};
  }));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(o.m)));
  return Class::record_tuple(std::move(values), Record(std::move(o.r)));
}

PyResult<Ref> expansion(SphericalModes destination, SphericalModes source, Positions destination_positions,
                        Positions source_positions, Ks ks, bool helicity, bool singular) {
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::SphericalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::SphericalBasis s{std::move(source.entries), std::move(source_positions.items)};
  return explained(record_pair([&] { return sw::expansion::prepare(std::move(d), std::move(s), ks.ks, helicity, singular); },
                               &sw::expansion::matrix),
                   notes);
}

PyResult<Ref> cylindrical_expansion(CylindricalModes destination, CylindricalModes source,
                                    Positions destination_positions, Positions source_positions, Ks ks,
                                    bool singular) {
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::CylindricalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::CylindricalBasis s{std::move(source.entries), std::move(source_positions.items)};
  return explained(record_pair([&] { return cw::expansion::check_inputs(std::move(d), std::move(s), ks.ks, singular); },
                               &cw::expansion::matrix),
                   notes);
}

PyResult<Ref> cw_to_sw(SphericalModes destination, CylindricalModes source, Positions destination_positions,
                       Positions source_positions, Ks ks, bool helicity) {
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::SphericalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::CylindricalBasis s{std::move(source.entries), std::move(source_positions.items)};
  return explained(record_pair([&] { return cw::to_sw::prepare(std::move(d), std::move(s), ks.ks, helicity); },
                               &cw::to_sw::matrix),
                   notes);
}

// ---- z-periodic spherical waves in cylindrical waves -------------------------------

struct PeriodicToCwBinding {
  using Core = sw::periodic_to_cw::PeriodicToCwRecord;

  static constexpr std::array<const char*, 4> state_spec_params{"destination_modes", "destination_positions",
                                                                "source_modes", "source_positions"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* destination_positions, PyObject* source_positions,
                                   PyObject* ks, PyObject* kz, PyObject* period) {
    NUVREL_PY_ASSIGN(std::vector<basis::Position> td, position_tangent(destination_positions, "destination_positions"));
    NUVREL_PY_ASSIGN(std::vector<basis::Position> ts, position_tangent(source_positions, "source_positions"));
    NUVREL_PY_ASSIGN(const basis::Wavenumbers tk, ks_tangent(ks));
    NUVREL_PY_ASSIGN(views::View<double> tz_view, convert::tangent_argument(kz, "kz"));
    NUVREL_PY_ASSIGN(const double tp, convert::real_tangent_number(period, "period"));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> tz,
                     convert::real_tangent_vector(std::move(tz_view), c.destination.entries.size()));
    // (the core checks the period's tangent: its refusal names it)
    auto m = core_call([&] { return sw::periodic_to_cw::pushforward(c, td, ts, tk, {tz.data(), tz.size()}, tp); });
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix values,
                     explained(std::move(m), [&](const std::string&) { return convert::tangent_note("period", tp); }));
    return convert::complex_array_from_shape(std::move(values));
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g,
                     convert::owned_complex_2d(std::move(cotangent.view), c.destination.entries.size(),
                                               c.source.entries.size()));
    NUVREL_PY_ASSIGN(sw::periodic_to_cw::PeriodicToCwGradient r,
                     core_call([&] { return sw::periodic_to_cw::pullback(c, g); }));
    const std::vector<double> kz(r.kz.begin(), r.kz.end());
    NUVREL_PY_ASSIGN(Ref four, gradients_to_python({std::move(r.destination), std::move(r.source), r.ks}, &kz));
    Ref period(PyFloat_FromDouble(r.period));
    if (!period) return PyError::fetch();
    PyObject* t = PyTuple_Pack(5, PyTuple_GET_ITEM(four.get(), 0), PyTuple_GET_ITEM(four.get(), 1),
                               PyTuple_GET_ITEM(four.get(), 2), PyTuple_GET_ITEM(four.get(), 3), period.get());
    if (t == nullptr) return PyError::fetch();
    return Ref(t);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward",
                                       {"destination_positions", "source_positions", "ks", "kz", "period"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using PeriodicToCwClass = classes::ContextClass<PeriodicToCwBinding>;

PyResult<Ref> periodic_to_cw(CylindricalModes destination, SphericalModes source, Positions destination_positions,
                             Positions source_positions, Ks ks, double period, bool helicity) {
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::CylindricalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::SphericalBasis s{std::move(source.entries), std::move(source_positions.items)};
  NUVREL_PY_ASSIGN(sw::periodic_to_cw::PeriodicToCw r, explained(core_call([&] {
                     return sw::periodic_to_cw::matrix(std::move(d), std::move(s), ks.ks, period, helicity);
                   }), notes));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(r.values)));
  return PeriodicToCwClass::record_tuple(std::move(values), std::move(r.record));
}

}  // namespace expansions

namespace {

module::Classes class_list{
    {"ExpansionContext", nullptr, Group::Expansions, &expansions::Class::impl},
    {"PeriodicToCwContext", nullptr, Group::Expansions, &expansions::PeriodicToCwClass::impl},
};

module::Functions function_list{
    {Group::Expansions, bind::function<expansions::periodic_to_cw>(
        "periodic_to_cw",
        {"destination", "source", "destination_positions", "source_positions", "ks", "period", "helicity"},
        "Record the expansion of z-periodic spherical in cylindrical waves: `sw::periodic_to_cw_matrix`.")},
    {Group::Expansions, bind::function<expansions::expansion>(
        "expansion", {"destination", "source", "destination_positions", "source_positions", "ks", "helicity", "singular"},
        "Record the expansion matrix between two spherical bases: `sw::expansion`.")},
    {Group::Expansions, bind::function<expansions::cylindrical_expansion>(
        "cylindrical_expansion", {"destination", "source", "destination_positions", "source_positions", "ks", "singular"},
        "Record the expansion matrix between two cylindrical bases: `cw::expansion`.")},
    {Group::Expansions, bind::function<expansions::cw_to_sw>(
        "cw_to_sw", {"destination", "source", "destination_positions", "source_positions", "ks", "helicity"},
        "Record the expansion of a cylindrical basis in a spherical one: `cw::to_sw_matrix`.")},
};

}  // namespace

}  // namespace nuvrel::py
