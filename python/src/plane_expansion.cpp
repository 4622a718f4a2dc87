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
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

namespace ex = nuvrel::pw::expand;
using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;

// (M, n) in column-major order over the M x n matrix, without a copy.
PyResult<Ref> column_major(ComplexMatrix m) {
  const std::uint64_t rows = m.rows, cols = m.cols;
  NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(m.data), {cols, rows}));
  PyObject* t = PyArray_Transpose(reinterpret_cast<PyArrayObject*>(a.get()), nullptr);
  if (t == nullptr) return PyError::fetch();
  return Ref(t);
}

struct ExpansionBinding {
  using Core = ex::ExpansionContext;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return ex::write_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return ex::read_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t modes,
                                          bool cylindrical) {
    return ex::state_len(multipoles, positions, modes, cylindrical);
  }
  static constexpr std::array<const char*, 4> state_spec_params{"multipoles", "positions", "modes",
                                                                "cylindrical=False"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* positions, ArrayLike vectors) {
    NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(positions, "positions"));
    if (v.rank() != 2 || vectors.view.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
    NUVREL_PY_ASSIGN(std::vector<basis::Position> dr,
                     convert::real_rows3(views::View<double, 2>(reinterpret_cast<PyArrayObject*>(v.object())),
                                         "position tangent"));
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> dk,
                     convert::complex_rows3(
                         views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(vectors.view.object())),
                         "wavevector tangent"));
    NUVREL_PY_ASSIGN(ComplexMatrix t, core_call([&] { return ex::pushforward(c, dr, dk); }));
    return column_major(std::move(t));
  }

  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    const std::uint64_t m = std::visit([](const auto& b) { return b.entries.size(); }, c.basis);
    NUVREL_PY_ASSIGN(ComplexMatrix g, convert::owned_complex_2d(std::move(cotangent.view), m, c.vectors.size()));
    NUVREL_PY_ASSIGN(ex::ExpansionCotangents r, core_call([&] { return ex::pullback(c, g); }));
    auto rb = numerics::alloc_buffer<double>(3 * r.positions.size());
    auto kb = numerics::alloc_buffer<Complex>(3 * r.vectors.size());
    if (!rb.ok()) return core_error_to_exception(std::move(rb).error());
    if (!kb.ok()) return core_error_to_exception(std::move(kb).error());
    numerics::Buffer<double> rv = std::move(rb).value();
    numerics::Buffer<Complex> kv = std::move(kb).value();
    for (std::size_t i = 0; i < r.positions.size(); ++i)
      for (int d = 0; d < 3; ++d) rv[3 * i + d] = r.positions[i][d];
    for (std::size_t i = 0; i < r.vectors.size(); ++i)
      for (int d = 0; d < 3; ++d) kv[3 * i + d] = r.vectors[i][d];
    NUVREL_PY_ASSIGN(Ref a, convert::real_output_array(std::move(rv), {r.positions.size(), 3}));
    NUVREL_PY_ASSIGN(Ref b, convert::complex_output_array(std::move(kv), {r.vectors.size(), 3}));
    PyObject* t = PyTuple_Pack(2, a.get(), b.get());
    if (t == nullptr) return PyError::fetch();
    return Ref(t);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"positions", "vectors"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

template <class Modes>
PyResult<Ref> expansion_entry(Modes modes, basis_args::Positions positions, basis_args::WaveVectors vectors,
                              basis_args::PolarizationBytes polarizations, bool helicity, bool fixed_vectors) {
  basis::TaggedBasis b;
  if constexpr (std::is_same_v<Modes, basis_args::SphericalModes>)
    b = basis::SphericalBasis{std::move(modes.entries), std::move(positions.items)};
  else
    b = basis::CylindricalBasis{std::move(modes.entries), std::move(positions.items)};
  NUVREL_PY_ASSIGN(ex::ExpansionRecord rec, core_call([&] {
                     return ex::expansion(std::move(b), std::move(vectors.items), std::move(polarizations.items),
                                          helicity, fixed_vectors);
                   }));
  NUVREL_PY_ASSIGN(Ref values, column_major(std::move(rec.values)));
  return classes::ContextClass<ExpansionBinding>::record_tuple(std::move(values), std::move(rec.context));
}

}  // namespace

PyMethodDef rows::plane_expansion = bind::function<expansion_entry<basis_args::SphericalModes>>(
    "plane_expansion", {"modes", "positions", "vectors", "polarizations", "helicity", "fixed_vectors"},
    "Record the expansion of plane waves in a spherical basis: `pw::expansion`.");
PyMethodDef rows::cylindrical_plane_expansion = bind::function<expansion_entry<basis_args::CylindricalModes>>(
    "cylindrical_plane_expansion", {"modes", "positions", "vectors", "polarizations", "helicity", "fixed_vectors"},
    "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.");

const classes::ClassImpl classes::PlaneExpansionContext = classes::ContextClass<ExpansionBinding>::impl;

}  // namespace nuvrel::py
