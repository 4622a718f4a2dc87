// The recorded expansion of plane waves in a spherical or cylindrical basis:
// plane_expansion and cylindrical_plane_expansion with PlaneExpansionContext.
#include <utility>
#include <vector>

#include "basis_args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/pw/expand.hpp"
#include "polarization_bytes.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

namespace ex = nuvrel::pw::expand;
using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;

// One binding serves both kinds of basis. The context holds the basis as a variant, and std::visit
// reads its positions or entries without asking which kind it is.
struct ExpansionBinding {
  using Core = ex::ExpansionContext;

  static constexpr std::array<const char*, 4> state_spec_params{"multipoles", "positions", "modes",
                                                                "cylindrical=False"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* positions, ArrayLike vectors) {
    NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(positions, "positions"));
    // The ranks have to be checked before the two-dimensional views are built below, because the
    // reinterpret_cast there checks nothing by itself.
    if (v.rank() != 2 || vectors.view.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
    NUVREL_PY_ASSIGN(std::vector<basis::Position> dr,
                     convert::real_rows3(views::View<double, 2>(reinterpret_cast<PyArrayObject*>(v.object())),
                                         "position tangent"));
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> dk,
                     convert::complex_rows3(
                         views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(vectors.view.object())),
                         "wavevector tangent"));
    // (the core checks the tangents against the record: its refusal names the first that breaks the check)
    NUVREL_PY_ASSIGN(ComplexMatrix t, explained(core_call([&] { return ex::pushforward(c, dr, dk); }), [&](const std::string&) {
                       // The wanted shapes come from the record, not from the tangents. With 2
                       // positions and 5 waves they are (2, 3) and (5, 3), and a mismatch in
                       // positions is noted ahead of one in vectors.
                       const std::uint64_t n = std::visit([](const auto& b) { return b.positions.size(); }, c.basis);
                       return convert::first_note(convert::tangent_note(v, {n, 3}),
                                                  convert::tangent_note(vectors.view, {c.vectors.size(), 3}));
                     }));
    return convert::complex_array_from_shape(std::move(t));
  }

  // The cotangent has the shape of the recorded values, one row per basis entry and one column per
  // wave, so 6 modes and 5 waves need (6, 5). The result is the pair of position and wavevector
  // cotangents, in the order of pushforward's arguments.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    const std::uint64_t m = std::visit([](const auto& b) { return b.entries.size(); }, c.basis);
    NUVREL_PY_ASSIGN(ComplexMatrix g, convert::owned_complex_2d(std::move(cotangent.view), m, c.vectors.size()));
    NUVREL_PY_ASSIGN(ex::ExpansionCotangents r, core_call([&] { return ex::pullback(c, g); }));
    std::vector<Ref> items(2);
    NUVREL_PY_ASSIGN(items[0], convert::real_rows_array(r.positions));
    NUVREL_PY_ASSIGN(items[1], convert::complex_rows_array(r.vectors));
    return convert::tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"positions", "vectors"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// The type of modes selects the basis at compile time, and the rest of the path is common to both
// Python functions. A further mode type would fall into the cylindrical branch unless it were
// given its own.
template <class Modes>
PyResult<Ref> expansion_entry(Modes modes, basis_args::Positions positions, basis_args::WaveVectors vectors,
                              PolarizationBytes polarizations, bool helicity, bool fixed_vectors) {
  // The notes are gathered while modes and positions still hold their items, since both are moved
  // into the basis just below. Adding them later would describe emptied containers.
  basis_args::BasisNotes notes;
  notes.add("modes", modes.entries, "positions", positions.items);
  basis::TaggedBasis b;
  if constexpr (std::is_same_v<Modes, basis_args::SphericalModes>)
    b = basis::SphericalBasis{std::move(modes.entries), std::move(positions.items)};
  else
    b = basis::CylindricalBasis{std::move(modes.entries), std::move(positions.items)};
  // The inputs are handed over by move, so b, vectors and polarizations must not be used after
  // this call.
  NUVREL_PY_ASSIGN(ex::ExpansionRecord rec, explained(core_call([&] {
                     return ex::expansion(std::move(b), std::move(vectors.items), std::move(polarizations.items),
                                          helicity, fixed_vectors);
                   }), notes));
  // Values and context are separate members of the record, so moving the values into the array
  // leaves the context intact for the next line.
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(rec.values)));
  return classes::ContextClass<ExpansionBinding>::record_tuple(std::move(values), std::move(rec.context));
}

// A single row is enough for the two functions below, as both return this same context class.
module::Classes class_list{
    {"PlaneExpansionContext", nullptr, Group::PlaneWaves, &classes::ContextClass<ExpansionBinding>::impl},
};

// The count rule has offset 0: 5 vectors need exactly 5 polarizations. It carries the kWaveInputs
// text for its refusal, and both functions must keep it in step.
module::Functions function_list{
    {Group::PlaneWaves, bind::function<expansion_entry<basis_args::SphericalModes>>(
        "plane_expansion", {"modes", "positions", "vectors", "polarizations", "helicity", "fixed_vectors"},
        "Record the expansion of plane waves in a spherical basis: `pw::expansion`.",
        {bind::same_count("polarizations", "vectors", 0, ex::kWaveInputs)})},
    {Group::PlaneWaves, bind::function<expansion_entry<basis_args::CylindricalModes>>(
        "cylindrical_plane_expansion", {"modes", "positions", "vectors", "polarizations", "helicity", "fixed_vectors"},
        "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.",
        {bind::same_count("polarizations", "vectors", 0, ex::kWaveInputs)})},
};

}  // namespace

}  // namespace nuvrel::py
