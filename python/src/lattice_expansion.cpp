// Lattice expansions of spherical bases: lattice_expansion and
// lattice_expansion_from_table with their classes LatticeExpansionContext and
// LatticeExpansionFromTableContext.
#include <cstring>

#include "basis_args.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include <variant>

#include "nuvrel/cw/lattice.hpp"
#include "nuvrel/expansion/records.hpp"
#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/sw/lattice.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace lattice_expansions {

using basis_args::Ks;
using basis_args::Positions;
using basis_args::RealRows;
using basis_args::Reals;
using basis_args::CylindricalModes;
using basis_args::SphericalModes;

// The family byte that leads a saved state is the variant index.
using LatticeRecord = nuvrel::expansion::LatticeExpansionRecord;
// Shared by pushforward_axial and pullback_axial, so that both directions refuse a spherical
// record with the same text.
constexpr const char* kAxialRefused = "axial periodic derivatives require two cylindrical bases";

// Takes the buffer by value and moves it on, so a caller hands over its values and must not read
// them afterwards.
PyResult<Ref> real_buffer_array(numerics::Buffer<double> values, const convert::Shape& shape) {
  return convert::real_output_array(std::move(values), shape);
}

// Flattens n positions into an n by 3 array of doubles. The byte copy relies on basis::Position
// being exactly three packed doubles in x, y, z order; another member or padding there would shift
// the values.
PyResult<Ref> positions_array(numerics::Buffer<basis::Position> p) {
  const std::uint64_t n = p.size();
  NUVREL_PY_ASSIGN(numerics::Buffer<double> flat, from_core(numerics::alloc_buffer<double>(3 * n)));
  // With n = 0 the copy is skipped, because memcpy must not be handed null pointers even for zero
  // bytes.
  if (n) std::memcpy(flat.data(), p.data(), 3 * n * sizeof(double));
  return real_buffer_array(std::move(flat), {n, 3});
}

// Connects a recorded expansion to its derivative methods. One class serves both families: variant
// index 0 goes to the sw functions and index 1 to the cw functions, so the order of the variant's
// alternatives must not change.
struct LatticeExpansionBinding {
  using Core = LatticeRecord;

  static constexpr std::array<const char*, 5> state_spec_params{
      "destination_count", "source_count", "destination_positions", "source_positions", "cylindrical"};

  // The five tangents, converted in argument order and then gathered; the
  // views kept for the note on the core's refusal of them.
  struct Tangents {
    // These vectors hold converted values for the core, while the views below still refer to the
    // arrays as they were passed in, whose shapes the note has to report.
    std::vector<basis::Position> destination, source;
    basis::Wavenumbers ks{};
    std::vector<double> kpar;
    std::vector<double> vectors;  // column-major
    // The shape of the vectors tangent as given. It is not compared with the cell's dimension
    // here; forward passes it on and the core does the check.
    std::uint64_t rows = 0, cols = 0;
    // td, ts, tq and ta are filled by gather; tz is set by pushforward_axial alone and otherwise
    // stays default constructed, so it is read only when an axial tangent is present.
    views::View<double> td, ts, tq, ta, tz;
  };

  // The rank has to be tested first, since the array is then reinterpreted through a view whose
  // rank is fixed at two.
  static PyResult<std::vector<basis::Position>> rows3(const views::View<double>& v, const char* label) {
    if (v.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
    return convert::real_rows3(views::View<double, 2>(reinterpret_cast<PyArrayObject*>(v.object())), label);
  }

  // Converts the five arguments to arrays first and looks at shapes only afterwards. An
  // unconvertible `vectors` is therefore reported ahead of a `destination` of the wrong rank. Only
  // ranks are settled here for `kpar` and `vectors`; their extents are left to the core.
  static PyResult<Tangents> gather(PyObject* destination, PyObject* source, PyObject* ks, PyObject* kpar,
                                   PyObject* vectors) {
    Tangents t;
    NUVREL_PY_ASSIGN(t.td, convert::tangent_argument(destination, "destination"));
    NUVREL_PY_ASSIGN(t.ts, convert::tangent_argument(source, "source"));
    // The ks view stays local instead of going into Tangents, because its length of 2 is settled
    // below and tangents_note never has to describe it.
    NUVREL_PY_ASSIGN(views::View<Complex> tk, views::View<Complex>::from(ks, "ks"));
    NUVREL_PY_ASSIGN(t.tq, convert::tangent_argument(kpar, "kpar"));
    NUVREL_PY_ASSIGN(t.ta, convert::tangent_argument(vectors, "vectors"));
    NUVREL_PY_ASSIGN(t.destination, rows3(t.td, "destination tangent"));
    NUVREL_PY_ASSIGN(t.source, rows3(t.ts, "source tangent"));
    // The two entries are the tangents of the two wavenumbers, kept in the order in which they
    // were passed.
    NUVREL_PY_ASSIGN(views::View<Complex> k2, convert::complex_tangent_1d(std::move(tk), 2));
    t.ks = {k2(0), k2(1)};
    // The loop below reads tq with a single index, which is valid only for a one-dimensional
    // array.
    if (t.tq.rank() != 1) return shape_error_to_exception(ShapeError::IncompatibleShape);
    t.kpar.resize(t.tq.size());
    for (std::uint64_t i = 0; i < t.kpar.size(); ++i) t.kpar[i] = t.tq(i);
    if (t.ta.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
    t.rows = t.ta.extent(0);
    t.cols = t.ta.extent(1);
    // Transposes from the array's (row, column) indexing to column-major storage. With rows = cols
    // = 2, entry (0, 1) lands at 1 * 2 + 0 = 2 and entry (1, 0) at 0 * 2 + 1 = 1, giving the order
    // a00, a10, a01, a11.
    t.vectors.resize(t.rows * t.cols);
    for (std::uint64_t i = 0; i < t.rows; ++i)
      for (std::uint64_t j = 0; j < t.cols; ++j) t.vectors[j * t.rows + i] = t.ta(i, j);
    return t;
  }

  // Accepts both families. For a cylindrical record the missing axial tangent reaches the core as
  // nullopt, which is distinct from an axial tangent of length zero.
  static PyResult<Ref> pushforward(const Core& c, PyObject* destination, PyObject* source, PyObject* ks,
                                   PyObject* kpar, PyObject* vectors) {
    NUVREL_PY_ASSIGN(Tangents t, gather(destination, source, ks, kpar, vectors));
    return forward(c, t, std::nullopt);
  }

  // The core checks the tangents against the record: its refusal is noted
  // with the first tangent (in argument order) that breaks the check.
  static std::string tangents_note(const Core& c, const Tangents& t, std::optional<std::size_t> axial) {
    // The generic lambda works for both record types because each has the cell, destination and
    // source members read here.
    return std::visit(
        [&](const auto& r) {
          // The cell's dimension fixes two of the expected shapes: for d = 2, `kpar` must have
          // shape (2) and `vectors` shape (2, 2).
          const std::uint64_t d = r.cell.dim;
          std::string note = convert::first_note(convert::tangent_note(t.td, {r.destination.positions.size(), 3}),
                                                 convert::tangent_note(t.ts, {r.source.positions.size(), 3}),
                                                 convert::tangent_note(t.tq, {d}), convert::tangent_note(t.ta, {d, d}));
          // The axial tangent is the last argument, so it is examined only when the first four
          // raised no objection.
          if (note.empty() && axial) note = convert::tangent_note(t.tz, {*axial});
          return note;
        },
        c);
  }

  // Common end of both pushforwards. `axial` may be set only for a cylindrical record: the
  // spherical branch would drop it silently, and axial_count below would throw on the wrong
  // variant alternative.
  static PyResult<Ref> forward(const Core& c, const Tangents& t, std::optional<std::span<const double>> axial) {
    // A view into t.vectors, not a copy, so `t` has to stay alive and unchanged until the core
    // call returns.
    const lattice::RealMatrixView da{t.vectors.data(), t.rows, t.cols};
    auto m = core_call([&]() -> Result<numerics::ComplexMatrix> {
      if (c.index() == 0)
        return sw::expansion::lattice_pushforward(std::get<0>(c), t.destination, t.source, t.ks, t.kpar, da);
      return cw::expansion::lattice_pushforward(std::get<1>(c), t.destination, t.source, t.ks, t.kpar, da, axial);
    });
    // A refusal by the core passes through the note callback, which works from the original views
    // in `t`. The axial count is computed only if an axial tangent was given, since axial_count
    // has no answer for a spherical record.
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix values, explained(std::move(m), [&](const std::string&) {
                       return tangents_note(c, t, axial ? std::optional(axial_count(c)) : std::nullopt);
                     }));
    return convert::complex_array_from_shape(std::move(values));
  }

  // The shared axial wavenumbers of a cylindrical record (what its axial tangent holds).
  static std::size_t axial_count(const Core& c) {
    // Requires variant index 1; std::get throws std::bad_variant_access for a spherical record.
    // The count is derived again from the two mode lists on each call.
    const auto& r = std::get<1>(c);
    return cw::expansion::axial_wavenumbers(r.destination.entries, r.source.entries).size();
  }

  // The axial forms serve the cylindrical family only.
  static PyResult<Ref> pushforward_axial(const Core& c, PyObject* destination, PyObject* source, PyObject* ks,
                                         PyObject* kpar, PyObject* vectors, PyObject* axial) {
    // Arguments are converted and their ranks tested before the family is considered, so a
    // malformed tangent is reported even when the record is spherical and the call would be
    // refused anyway.
    NUVREL_PY_ASSIGN(Tangents t, gather(destination, source, ks, kpar, vectors));
    NUVREL_PY_ASSIGN(t.tz, convert::tangent_argument(axial, "axial"));
    if (t.tz.rank() != 1) return shape_error_to_exception(ShapeError::IncompatibleShape);
    // This test must come before forward, whose spherical branch takes no axial tangent.
    if (c.index() == 0) return value_error(kAxialRefused);
    // The view may be strided, whereas the span passed on needs adjacent doubles, hence the copy.
    // `dz` is a local that outlives the call to forward, which keeps the span valid.
    std::vector<double> dz(t.tz.size());
    for (std::uint64_t i = 0; i < dz.size(); ++i) dz[i] = t.tz(i);
    return forward(c, t, std::span<const double>(dz));
  }

  // Turns the cotangent into a matrix owned by this call. Its shape must be that of the
  // expansion's values, destination entries by source entries: 8 destination and 6 source modes
  // need (8, 6).
  static PyResult<numerics::ComplexMatrix> owned_cotangent(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(views::View<Complex> v, views::View<Complex>::from(cotangent, "cotangent"));
    // The pair's type is spelled out so that the visitor returns the same type for both records,
    // as std::visit requires.
    const auto [rows, cols] = std::visit(
        [](const auto& r) {
          return std::pair<std::uint64_t, std::uint64_t>{r.destination.entries.size(), r.source.entries.size()};
        },
        c);
    // The shape test also settles the rank, which the reinterpretation as a two-dimensional view
    // on the next line depends on.
    if (!v.has_shape({rows, cols})) return convert::cotangent_refusal(v, {rows, cols});
    return convert::to_owned_parallel(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(v.object())));
  }

  // The cotangent is validated before the family, the same order of errors as in
  // pushforward_axial.
  static PyResult<Ref> pullback_axial(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g, owned_cotangent(c, cotangent));
    if (c.index() == 0) return value_error(kAxialRefused);
    return backward(c, g, true);
  }

  // Works for both families. For a cylindrical record the flag tells the core that axial gradients
  // are not requested, and the result stays a tuple of five.
  static PyResult<Ref> pullback(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g, owned_cotangent(c, cotangent));
    return backward(c, g, false);
  }

  // The five gradients (six with the axial ones) as arrays.
  static PyResult<Ref> backward(const Core& c, const numerics::ComplexMatrix& g, bool axial) {
    // Common holder for the results of two core functions with different return types, so that the
    // conversion to arrays below is written once for both families.
    struct Out {
      numerics::Buffer<basis::Position> destination, source;
      basis::Wavenumbers ks{};
      numerics::Buffer<double> kpar, vectors;
      std::vector<double> axial;
    };
    NUVREL_PY_ASSIGN(Out o, core_call([&]() -> Result<Out> {
                       if (c.index() == 0) {
                         NUVREL_ASSIGN(sw::expansion::LatticeExpansionGradient r,
                                       sw::expansion::lattice_pullback(std::get<0>(c), g));
                         // The spherical gradient has no axial part, so that member stays empty;
                         // pullback_axial has already refused such records.
                         return Out{std::move(r.destination), std::move(r.source), r.ks, std::move(r.kpar),
                                    std::move(r.vectors), {}};
                       }
                       NUVREL_ASSIGN(cw::expansion::CylindricalLatticeGradient r,
                                     cw::expansion::lattice_pullback(std::get<1>(c), g, axial));
                       // The cylindrical result nests the position and wavenumber gradients one
                       // level deeper, while the cell and axial gradients sit beside them.
                       return Out{std::move(r.gradient.destination), std::move(r.gradient.source), r.gradient.ks,
                                  std::move(r.kpar), std::move(r.vectors), std::move(r.axial)};
                     }));
    // The core returns flat buffers for the cell gradients; the dimension restores their shapes,
    // (dim) for `kpar` and (dim, dim) for `vectors`.
    const std::uint64_t dim = std::visit([](const auto& r) { return r.cell.dim; }, c);
    NUVREL_PY_ASSIGN(Ref dp, positions_array(std::move(o.destination)));
    NUVREL_PY_ASSIGN(Ref sp, positions_array(std::move(o.source)));
    // The wavenumber gradient is a fixed pair inside a struct and is copied into a buffer of its
    // own, because the output array takes over a buffer.
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> kb, from_core(numerics::alloc_buffer<Complex>(2)));
    kb[0] = o.ks[0];
    kb[1] = o.ks[1];
    NUVREL_PY_ASSIGN(Ref kso, convert::complex_output_array(std::move(kb), {2}));
    NUVREL_PY_ASSIGN(Ref kpo, real_buffer_array(std::move(o.kpar), {dim}));
    NUVREL_PY_ASSIGN(Ref ao, convert::real_array_from_shape(std::move(o.vectors), dim, dim));
    // The tuple follows the argument order of pushforward, so each gradient stands at the position
    // of its tangent. Callers unpack by position, so neither the order nor the length may change.
    if (!axial) {
      return convert::tuple_of_refs(std::move(dp), std::move(sp), std::move(kso), std::move(kpo), std::move(ao));
    }
    // The axial gradient arrives as a std::vector and has to be copied into a numerics::Buffer
    // before real_buffer_array can take it.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> zb, from_core(numerics::alloc_buffer<double>(o.axial.size())));
    for (std::size_t i = 0; i < o.axial.size(); ++i) zb[i] = o.axial[i];
    NUVREL_PY_ASSIGN(Ref zo, real_buffer_array(std::move(zb), {o.axial.size()}));
    return convert::tuple_of_refs(std::move(dp), std::move(sp), std::move(kso), std::move(kpo), std::move(ao),
                                  std::move(zo));
  }

  // The names are matched to the C++ parameters by position, so a reordered signature needs the
  // same change in its list here.
  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"destination", "source", "ks", "kpar", "vectors"}, ""),
            bind::method<&pushforward_axial>("pushforward_axial",
                                             {"destination", "source", "ks", "kpar", "vectors", "axial"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, ""),
            bind::method<&pullback_axial>(
                "pullback_axial", {"cotangent"},
                "Also return gradients of sorted distinct shared axial wavenumbers.")};
  }
};

using ExpansionClass = classes::ContextClass<LatticeExpansionBinding>;

// The cell of the lattice vectors `a` (rows) and the Bloch vector `kpar`,
// its refusal noted with the one that breaks its shape: `a` where it is
// not a square matrix of 1 to 3 rows, else `kpar` of another length.
PyResult<lattice::LatticeCell> lattice_cell(const RealRows& a, const Reals& kpar) {
  // The note callback repeats the shape checks on the original rows and `kpar` only to find the
  // words for a refusal; whether the cell is accepted is decided by from_arrays.
  return explained(from_core(lattice::cell::from_arrays(a.rows, kpar.items)), lattice::cell::kArraysMessage,
                   [&]() -> std::string {
                     const std::size_t d = a.rows.size();
                     // Without this case the row loop would have nothing to look at and `kpar`
                     // would be blamed for an `a` that has no rows.
                     if (d == 0) return "'a' has 0 rows: wanted 1, 2 or 3";
                     // Stops at the first row whose length differs from the row count. For rows of
                     // lengths 2 and 3 with d = 2, row 0 passes and row 1 is named.
                     for (std::size_t i = 0; i < d; ++i)
                       if (a.rows[i].size() != d)
                         return "'a' row " + std::to_string(i) + " has " +
                                args::items_text(static_cast<Py_ssize_t>(a.rows[i].size())) + ", 'a' " +
                                std::to_string(d) + (d == 1 ? " row" : " rows") + ": wanted a square matrix";
                     // Reached only once `a` is known to be square, so d is a sound measure for
                     // the length of `kpar`.
                     if (kpar.items.size() != d)
                       return "'kpar' has " + args::items_text(static_cast<Py_ssize_t>(kpar.items.size())) + ", 'a' " +
                              std::to_string(d) + (d == 1 ? " row" : " rows") + ": wanted one component per lattice vector";
                     // When the shapes agree the note is empty, so a refusal for another reason is
                     // not given a misleading shape explanation.
                     return {};
                   });
}

// Builds the cell first, so a bad `a` or `kpar` is reported before problems with the bases. The
// arguments are taken by value and their contents moved into the core's bases without copying.
PyResult<Ref> lattice_expansion(SphericalModes destination, SphericalModes source, Positions destination_positions,
                                Positions source_positions, Ks ks, bool helicity, Reals kpar, RealRows a,
                                Complex eta) {
  NUVREL_PY_ASSIGN(lattice::LatticeCell cell, lattice_cell(a, kpar));
  // Must be built before the next two statements, which move the entries and positions out of the
  // arguments and leave nothing reliable to describe.
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::SphericalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::SphericalBasis s{std::move(source.entries), std::move(source_positions.items)};
  // The lambda moves both bases and the cell into the core, so it can run only once.
  NUVREL_PY_ASSIGN(sw::SphericalLatticeExpansion r, explained(core_call([&] {
                     return sw::lattice_expansion(std::move(d), std::move(s), ks.ks, helicity, std::move(cell), eta);
                   }), notes));
  NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(r.values));
  // The record's type selects the variant alternative, here index 0, which later sends the
  // derivative calls to the sw functions.
  return ExpansionClass::record_tuple(std::move(values), LatticeRecord(std::move(r.record)));
}

// Same steps as the spherical form, without a helicity flag. The record lands in variant index 1,
// which is what makes pushforward_axial and pullback_axial usable on the resulting context.
PyResult<Ref> cylindrical_lattice_expansion(CylindricalModes destination, CylindricalModes source,
                                            Positions destination_positions, Positions source_positions,
                                            Ks ks, Reals kpar, RealRows a, Complex eta) {
  NUVREL_PY_ASSIGN(lattice::LatticeCell cell, lattice_cell(a, kpar));
  // As in the spherical form, the notes have to be taken while the arguments still own their
  // entries and positions.
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::CylindricalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::CylindricalBasis s{std::move(source.entries), std::move(source_positions.items)};
  NUVREL_PY_ASSIGN(cw::expansion::CylindricalLatticeExpansion r, explained(core_call([&] {
                     return cw::expansion::lattice_expansion(std::move(d), std::move(s), ks.ks, std::move(cell), eta);
                   }), notes));
  NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(r.values));
  return ExpansionClass::record_tuple(std::move(values), LatticeRecord(std::move(r.record)));
}

// ---- from a table ------------------------------------------------------------

convert::Shape table_shape(const sw::LatticeTableRecord& r) {
  return {r.destination_positions, r.source_positions, r.channels, r.harmonics};
}

// A copy of a 4-axis table in row-major order.
PyResult<numerics::Buffer<Complex>> row_major_copy(const views::View<Complex, 4>& t) {
  // The last axis runs fastest, whatever the strides of the source. For shape (2, 1, 3, 4),
  // element (1, 0, 2, 3) goes to ((1 * 1 + 0) * 3 + 2) * 4 + 3 = 23, the last of 24.
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, from_core(numerics::alloc_buffer<Complex>(t.size())));
  std::uint64_t k = 0;
  for (std::uint64_t a = 0; a < t.extent(0); ++a)
    for (std::uint64_t b = 0; b < t.extent(1); ++b)
      for (std::uint64_t c = 0; c < t.extent(2); ++c)
        for (std::uint64_t h = 0; h < t.extent(3); ++h) out[k++] = t(a, b, c, h);
  return out;
}

// Derivatives with respect to the table alone: the tangent and the pullback's result both have the
// table's shape, while the pushforward's result and the cotangent have the shape of the values.
struct LatticeTableBinding {
  using Core = sw::LatticeTableRecord;

  static constexpr std::array<const char*, 4> state_spec_params{"destination_count", "source_count",
                                                                "destination_positions", "source_positions"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* tangent) {
    // The conversion is unpacked by hand instead of through the assign macro, so that a failure
    // can be returned with a note naming the argument.
    auto converted = views::as_array<Complex>(tangent, "tangent");
    if (!converted.ok()) return with_argument_note(std::move(converted).error(), "tangent");
    const convert::Shape shape = table_shape(c);
    views::View<Complex> v = std::move(converted).value();
    // Must be known to hold before the array is viewed with four fixed axes below.
    bool ok = v.has_shape(shape);
    if (ok) {
      const views::View<Complex, 4> t(reinterpret_cast<PyArrayObject*>(v.object()));
      NUVREL_PY_ASSIGN(numerics::Buffer<Complex> flat, row_major_copy(t));
      // One NaN or infinity clears the flag, and the call then ends in the same refusal as a wrong
      // shape, before the core sees the values.
      for (const Complex& z : flat) ok = ok && isfinite(z);
      if (ok) {
        NUVREL_PY_ASSIGN(numerics::ComplexMatrix m, core_call([&] {
                           return sw::expansion::table_pushforward(c, std::span<const Complex>(flat.data(), flat.size()));
                         }));
        return convert::complex_array_from_shape(std::move(m));
      }
    }
    // Reached for a wrong shape and for a non-finite entry; the view and the expected shape are
    // both passed so that the refusal can be worded from them.
    return convert::tangent_refusal(v, shape);
  }

  // The cotangent must be destination entries by source entries. The core returns a flat buffer,
  // which table_shape turns back into the four axes of the input table.
  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g,
                     convert::owned_complex_2d(std::move(cotangent.view), c.destination.entries.size(),
                                               c.source.entries.size()));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> t, core_call([&] { return sw::expansion::table_pullback(c, g); }));
    return convert::complex_output_array(std::move(t), table_shape(c));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"tangent"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using TableClass = classes::ContextClass<LatticeTableBinding>;

// Takes sums that are already tabulated, so neither a cell nor wavenumbers are needed. The table's
// axes are checked in two stages: positions before the core call, channels and harmonics after it.
PyResult<Ref> lattice_expansion_from_table(SphericalModes destination, SphericalModes source,
                                           Positions destination_positions, Positions source_positions, bool helicity,
                                           views::View<Complex, 4> table) {
  if (table.extent(0) != destination_positions.items.size() || table.extent(1) != source_positions.items.size())
    return value_error("table position axes do not match the bases");
  // Declared outside the branch because `flat` may point into it and is still read during the core
  // call.
  numerics::Buffer<Complex> copy;
  std::span<const Complex> flat;
  // A contiguous table is read in place, with `table` keeping the memory alive; one with gaps is
  // first packed. An empty table has no elements to read, so its strides do not matter.
  if (table.size() == 0 || table.contiguous()) {
    flat = std::span<const Complex>(reinterpret_cast<const Complex*>(table.data()), table.size());
  } else {
    NUVREL_PY_ASSIGN(copy, row_major_copy(table));
    flat = std::span<const Complex>(copy.data(), copy.size());
  }
  const basis_args::BasisNotes notes =
      basis_args::pair_notes(destination.entries, destination_positions.items, source.entries, source_positions.items);
  basis::SphericalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  basis::SphericalBasis s{std::move(source.entries), std::move(source_positions.items)};
  // Only the channel count is passed along with the flat values. The harmonic count is not, so it
  // remains to be compared through the record below.
  const std::uint64_t channels = table.extent(2);
  NUVREL_PY_ASSIGN(sw::LatticeTableExpansion r, explained(core_call([&] {
                     return sw::lattice_expansion_from_table(std::move(d), std::move(s), helicity, channels, flat);
                   }), notes));
  // The core saw a flat run of numbers and could not tell how the axes were laid out. Comparing
  // the original shape with the record's four counts catches a table whose axes are in another
  // order, unless the swapped axes have equal lengths.
  if (!table.has_shape(table_shape(r.record)))
    return value_error("table axes must be destination position, source position, channel, harmonic");
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(r.values)));
  // The record is moved last, after the shape check has read it.
  return TableClass::record_tuple(std::move(values), std::move(r.record));
}

}  // namespace lattice_expansions

namespace {

// Ties the Python class names to the two bindings; the expansion class covers spherical and
// cylindrical records alike.
module::Classes class_list{
    {"LatticeExpansionContext", nullptr, Group::Lattices, &lattice_expansions::ExpansionClass::impl},
    {"LatticeExpansionFromTableContext", nullptr, Group::Lattices, &lattice_expansions::TableClass::impl},
};

// Argument names are listed in the order of the C++ parameters and have to follow changes there.
// The cylindrical entry has no `helicity`, and the table entry also lacks `ks`, `kpar`, `a` and
// `eta`.
module::Functions function_list{
    {Group::Lattices, bind::function<lattice_expansions::lattice_expansion>(
        "lattice_expansion",
        {"destination", "source", "destination_positions", "source_positions", "ks", "helicity", "kpar", "a", "eta"},
        "Record the lattice expansion between two spherical bases: `sw::lattice_expansion`.",
        {bind::at_most("kpar", 3, 1, lattice::cell::kArraysMessage), bind::at_most("a", 3, 2, lattice::cell::kArraysMessage)})},
    {Group::Lattices, bind::function<lattice_expansions::cylindrical_lattice_expansion>(
        "cylindrical_lattice_expansion",
        {"destination", "source", "destination_positions", "source_positions", "ks", "kpar", "a", "eta"},
        "Record the lattice expansion between two cylindrical bases: `cw::lattice_expansion`.",
        {bind::at_most("kpar", 3, 1, lattice::cell::kArraysMessage), bind::at_most("a", 3, 2, lattice::cell::kArraysMessage)})},
    {Group::Lattices, bind::function<lattice_expansions::lattice_expansion_from_table>(
        "lattice_expansion_from_table",
        {"destination", "source", "destination_positions", "source_positions", "helicity", "table"},
        "Record a spherical lattice expansion from tabulated sums: `sw::lattice_expansion_from_table`.")},
};

}  // namespace

}  // namespace nuvrel::py
