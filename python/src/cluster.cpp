// Cluster bindings: interaction, InteractionContext, InteractionFactor and
// IlluminateContext.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "basis_args.hpp"
#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/cluster/particles.hpp"
#include "nuvrel/cluster/spheres.hpp"
#include "particle_args.hpp"
#include "particles.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;

// Exposes the cluster solves to Python. An entry function turns NumPy arrays into owned matrices,
// runs the core through core_call and returns the values paired with a context object that owns
// the recorded state. The context's pushforward and pullback later read that state, both to run
// the derivative and to check the shape of what they are given. A factor object instead keeps one
// factorization, and its solve and record apply it to incident columns. Failures travel back as
// PyResult errors, each step returning early, so the order of the conversions decides which error
// a caller sees first.
PyError value_error(const char* text) { return PyError(PyExc_ValueError, text); }

// ---- InteractionContext ----------------------------------------------------------

struct InteractionBinding {
  using Core = cluster::InteractionState;

  // Both tangents must be n by n, with n read from the recorded solution, not from the arguments.
  // The core takes the local tangent as a list of blocks, so the dense matrix goes in as a list of
  // one.
  static PyResult<Ref> pushforward(const Core& c, ArrayLike local, ArrayLike coupling) {
    const std::uint64_t n = c.interacting.rows;
    NUVREL_PY_ASSIGN(ComplexMatrix dt, convert::owned_complex_tangent_2d(std::move(local.view), n, n));
    NUVREL_PY_ASSIGN(ComplexMatrix dc, convert::owned_complex_tangent_2d(std::move(coupling.view), n, n));
    std::vector<ComplexMatrix> blocks;
    blocks.push_back(std::move(dt));
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] { return cluster::interaction::pushforward(c, blocks, dc); }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  // The cotangent must have the n by n shape of the recorded solution. The result is ordered
  // (local, coupling) like the arguments of pushforward, and the dense local gradient is taken
  // from the last entry of the core's block list.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    const std::uint64_t n = c.interacting.rows;
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), n, n));
    NUVREL_PY_ASSIGN(cluster::interaction::Cotangents g,
                     core_call([&] { return cluster::interaction::pullback(c, w, false); }));
    NUVREL_PY_ASSIGN(Ref t, convert::complex_array_from_shape(std::move(g.local.back())));
    NUVREL_PY_ASSIGN(Ref k, convert::complex_array_from_shape(std::move(g.coupling)));
    return convert::tuple_of_refs(std::move(t), std::move(k));
  }

  static constexpr std::array<const char*, 1> state_spec_params{"dimension"};

  // The names in each row pair by position with the C++ parameters that follow the context, so
  // reordering one without the other would bind a keyword to the wrong array.
  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"local", "coupling"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using InteractionClass = classes::ContextClass<InteractionBinding>;

// ---- IlluminateContext -----------------------------------------------------------

// One tangent per recorded block, block j of its shape (the tangent checks of
// pushforward_blocks).
PyResult<std::vector<ComplexMatrix>> block_tangents(const args::Items& items, std::span<const ComplexMatrix> blocks) {
  // This check must come before the loop, which uses the number of tangents converted so far as an
  // index into blocks. With three recorded blocks that index runs 0, 1, 2; a fourth item would
  // read past the end.
  if (static_cast<std::size_t>(items.size()) != blocks.size())
    return value_error("require one tangent per recorded local block");
  std::vector<ComplexMatrix> dt;
  NUVREL_PY_TRY(items.each("local", [&](PyObject* item) -> PyStatus {
    auto v = views::as_array<Complex>(item, "local");
    if (!v.ok()) return args::note(std::move(v).error(), "local");
    // dt grows by one only after an item succeeds, so dt.size() is the index of the block the
    // current item belongs to. The blocks may differ in size, hence n is read anew for each item.
    const std::uint64_t n = blocks[dt.size()].rows;
    NUVREL_PY_ASSIGN(ComplexMatrix m, convert::owned_complex_tangent_2d(std::move(v).value(), n, n));
    dt.push_back(std::move(m));
    return Unit{};
  }));
  return dt;
}

struct IlluminateBinding {
  using Core = cluster::Illumination;

  // Yields two matrices: the incident tangent is the return value and the coupling tangent is
  // written through dc. For n scattered rows and k recorded columns the shapes are n by n and n by
  // k. The coupling is converted first, so its error is the one reported when both are wrong. Both
  // forward methods share this step.
  static PyResult<ComplexMatrix> wave_tangents(const Core& c, ArrayLike coupling, ArrayLike incident,
                                               ComplexMatrix& dc) {
    const std::uint64_t n = c.state.scattered.rows, k = c.state.scattered.cols;
    NUVREL_PY_ASSIGN(dc, convert::owned_complex_tangent_2d(std::move(coupling.view), n, n));
    return convert::owned_complex_tangent_2d(std::move(incident.view), n, k);
  }

  // Common tail of pushforward and pushforward_blocks. It does no shape checks itself, so the
  // callers must pass matrices already converted against the recorded state; dt holds one matrix
  // in the dense case and one per block otherwise.
  static PyResult<Ref> push(const Core& c, const std::vector<ComplexMatrix>& dt, const ComplexMatrix& dc,
                            const ComplexMatrix& da) {
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] { return cluster::illuminate_pushforward(c.state, dt, dc, da); }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  static PyResult<Ref> pushforward(const Core& c, ArrayLike local, ArrayLike coupling, ArrayLike incident) {
    // The flag was copied from the factor when the context was recorded. It picks the form of the
    // local tangent, one full n by n matrix here against a sequence of smaller blocks in
    // pushforward_blocks, and a call to the wrong method ends in a ValueError naming the right
    // one.
    if (c.block_local) return value_error("use pushforward_blocks for block-local factors");
    const std::uint64_t n = c.state.scattered.rows;
    std::vector<ComplexMatrix> dt(1);
    NUVREL_PY_ASSIGN(dt[0], convert::owned_complex_tangent_2d(std::move(local.view), n, n));
    ComplexMatrix dc;
    NUVREL_PY_ASSIGN(ComplexMatrix da, wave_tangents(c, std::move(coupling), std::move(incident), dc));
    return push(c, dt, dc, da);
  }

  static PyResult<Ref> pushforward_blocks(const Core& c, PyObject* local, ArrayLike coupling, ArrayLike incident) {
    // The argument is taken as a sequence before the flag is tested, so something that is not a
    // sequence is reported as such even on a context with a dense local matrix.
    NUVREL_PY_ASSIGN(const args::Items items, args::sequence(local, "local"));
    if (!c.block_local) return value_error("use pushforward for dense-local factors");
    // The recorded factor's own blocks give the expected count and sizes, so the tangents have to
    // come in the order in which the blocks were factored.
    NUVREL_PY_ASSIGN(std::vector<ComplexMatrix> dt, block_tangents(items, c.state.factor->local));
    ComplexMatrix dc;
    NUVREL_PY_ASSIGN(ComplexMatrix da, wave_tangents(c, std::move(coupling), std::move(incident), dc));
    return push(c, dt, dc, da);
  }

  // The cotangent has the shape of the scattered values, n by k, not n by n as for an
  // InteractionContext. Both pullback methods call this after testing the flag, and differ only in
  // how they pack the local gradient.
  static PyResult<cluster::IlluminateCotangents> pull(const Core& c, ArrayLike cotangent) {
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), c.state.scattered.rows,
                                                                c.state.scattered.cols));
    return core_call([&] { return cluster::illuminate_pullback(c.state, w); });
  }

  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    if (c.block_local) return value_error("use pullback_blocks for block-local factors");
    NUVREL_PY_ASSIGN(cluster::IlluminateCotangents g, pull(c, std::move(cotangent)));
    // Calling back() on an empty vector is undefined behaviour, so an absent local gradient has to
    // become an exception before the next line.
    if (g.local.empty()) return value_error("missing local matrix gradient");
    NUVREL_PY_ASSIGN(Ref t, convert::complex_array_from_shape(std::move(g.local.back())));
    NUVREL_PY_ASSIGN(Ref k, convert::complex_array_from_shape(std::move(g.coupling)));
    NUVREL_PY_ASSIGN(Ref a, convert::complex_array_from_shape(std::move(g.incident)));
    return convert::tuple_of_refs(std::move(t), std::move(k), std::move(a));
  }

  // Returns (list, coupling, incident), where the list holds one array per local block in the
  // order of g.local, the same layout that pushforward_blocks takes for its tangents.
  static PyResult<Ref> pullback_blocks(const Core& c, ArrayLike cotangent) {
    if (!c.block_local) return value_error("use pullback for dense-local factors");
    NUVREL_PY_ASSIGN(cluster::IlluminateCotangents g, pull(c, std::move(cotangent)));
    Ref list(PyList_New(0));
    if (!list) return PyError::fetch();
    for (ComplexMatrix& m : g.local) {
      NUVREL_PY_ASSIGN(Ref a, convert::complex_array_from_shape(std::move(m)));
      // PyList_Append takes a reference of its own, so the one held by the Ref is dropped at the
      // end of each turn and the list is left as the owner.
      if (PyList_Append(list.get(), a.get()) != 0) return PyError::fetch();
    }
    NUVREL_PY_ASSIGN(Ref k, convert::complex_array_from_shape(std::move(g.coupling)));
    NUVREL_PY_ASSIGN(Ref a, convert::complex_array_from_shape(std::move(g.incident)));
    return convert::tuple_of_refs(std::move(list), std::move(k), std::move(a));
  }

  // Works out the size of a saved state from the block sizes and the column count alone, with no
  // context at hand. The sizes arrive as a Python object and must be turned into a vector before
  // the codec can use them.
  static PyResult<std::uint64_t> state_spec(PyObject* local_sizes, std::uint64_t columns) {
    NUVREL_PY_ASSIGN(const std::vector<std::uint64_t> sizes, args::to_shape(local_sizes, "local_sizes"));
    return from_core(saved::Codec<Core>::size(sizes, columns));
  }
  static constexpr std::array<const char*, 2> state_spec_params{"local_sizes", "columns"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"local", "coupling", "incident"}, ""),
            bind::method<&pushforward_blocks>("pushforward_blocks", {"local", "coupling", "incident"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, ""),
            bind::method<&pullback_blocks>("pullback_blocks", {"cotangent"}, "")};
  }
};

using IlluminateClass = classes::ContextClass<IlluminateBinding>;

// ---- InteractionFactor -----------------------------------------------------------

struct FactorHandle {
  // Shared and const, because record passes this pointer on to the core: many illuminations can
  // refer to one factorization, and no method here may alter it.
  cluster::SharedFactor factor;
  // True when the factor was built from separate blocks, as in from_blocks and
  // sphere_cluster_factor_entry. record copies it into each Illumination, where it decides between
  // the plain and the _blocks derivative methods.
  bool block_local = false;
};

// Used by solve and record alike, so both apply the same finiteness check and name the argument
// the same way in errors.
PyResult<ComplexMatrix> incident_columns(const views::View<Complex, 2>& incident) {
  return convert::finite_matrix_argument(incident, "incident");
}

struct FactorBinding {
  using Core = FactorHandle;

  // Builds the factor from one dense local matrix, so the flag is false and contexts recorded from
  // it accept pushforward and pullback but refuse the _blocks variants.
  static PyResult<Core> construct(views::View<Complex, 2> local, views::View<Complex, 2> coupling) {
    NUVREL_PY_ASSIGN(ComplexMatrix t, convert::finite_matrix_argument(local, "local"));
    NUVREL_PY_ASSIGN(ComplexMatrix c, convert::finite_matrix_argument(coupling, "coupling"));
    NUVREL_PY_ASSIGN(cluster::InteractionFactor f,
                     core_call([&] { return cluster::InteractionFactor::make(std::move(t), std::move(c)); }));
    return Core{std::make_shared<const cluster::InteractionFactor>(std::move(f)), false};
  }
  static constexpr std::array<const char*, 2> construct_params{"local", "coupling"};

  // Only declared here, because the body calls FactorClass::new_object and FactorClass is itself
  // made from this struct. The definition has to stay below that alias.
  static PyResult<Ref> from_blocks(PyObject* local, views::View<Complex, 2> coupling);

  // Uses the factor by reference and returns only the scattered values; nothing is kept for later
  // derivatives. Call record when a pullback or pushforward is to follow.
  static PyResult<Ref> solve(const Core& c, views::View<Complex, 2> incident) {
    NUVREL_PY_ASSIGN(ComplexMatrix a, incident_columns(incident));
    NUVREL_PY_ASSIGN(ComplexMatrix x, core_call([&] { return cluster::solve(*c.factor, a); }));
    return convert::complex_array_from_shape(std::move(x));
  }

  static PyResult<Ref> record(const Core& c, views::View<Complex, 2> incident) {
    NUVREL_PY_ASSIGN(ComplexMatrix a, incident_columns(incident));
    // Unlike solve, this passes the shared pointer and gives the incident matrix away, since the
    // returned state has to outlast this call.
    NUVREL_PY_ASSIGN(cluster::IlluminateState s, core_call([&] { return cluster::record(c.factor, std::move(a)); }));
    // The array must be made before the next line moves s into the context object; in the other
    // order it would be read from a moved-from matrix.
    NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(s.scattered));
    return IlluminateClass::record_tuple(std::move(values), cluster::Illumination{std::move(s), c.block_local});
  }

  static PyResult<Ref> pullback_incident(const Core& c, ArrayLike cotangent) {
    // No fields were recorded, so the column count can only come from the cotangent itself: a 30
    // by 5 array gives k = 5. A rank below two has no second extent to read, so k becomes 0 and
    // the conversion on the next line judges the shape.
    const std::uint64_t k = cotangent.view.rank() >= 2 ? cotangent.view.extent(1) : 0;
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), c.factor->dimension(), k));
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return cluster::pullback_incident(*c.factor, w); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  static PyResult<Ref> dimension(const Core& c) { return Ref(PyLong_FromUnsignedLongLong(c.factor->dimension())); }

  static std::vector<PyMethodDef> methods() {
    return {bind::static_method<&from_blocks>(
                "from_blocks", {"local", "coupling"},
                "Factor `I - T C` of separate local blocks: `cluster::InteractionFactor::from_blocks`."),
            bind::method<&solve>("solve", {"incident"},
                                 "The scattered coefficients of each incident column, without a context."),
            bind::method<&record>("record", {"incident"},
                                  "The scattered coefficients of each incident column and their context."),
            bind::method<&pullback_incident>(
                "pullback_incident", {"cotangent"},
                "Incident-field cotangent for a fixed factor, without recording any fields.")};
  }
  static std::vector<PyGetSetDef> getters() {
    return {bind::getter<&dimension>("dimension", "The number of rows of `I - T C`.")};
  }
};

using FactorClass = classes::ContextClass<FactorBinding>;

// The views of a sequence of two-dimensional complex128 arrays (TypeError
// naming `local` otherwise), then their owned copies, each finite.
using LocalViews = std::vector<views::View<Complex, 2>>;

PyResult<LocalViews> local_views(PyObject* local) {
  using Block = views::View<Complex, 2>;
  return args::items<Block>(local, "local", [](PyObject* item) { return Block::from(item, "local"); });
}

// Runs after local_views has gone through the whole sequence, so an item of the wrong type is
// reported before a non-finite value in an earlier item, and no matrix is copied until the types
// are settled.
PyResult<std::vector<ComplexMatrix>> local_blocks(const LocalViews& views_of) {
  std::vector<ComplexMatrix> blocks;
  for (const auto& v : views_of) {
    NUVREL_PY_ASSIGN(ComplexMatrix m, convert::finite_matrix_argument(v, "local"));
    blocks.push_back(std::move(m));
  }
  return blocks;
}

// Returns a finished Python object instead of a Core, since it is bound as a static method and not
// as the constructor. Setting the flag to true here is what sends later contexts to the _blocks
// methods.
PyResult<Ref> FactorBinding::from_blocks(PyObject* local, views::View<Complex, 2> coupling) {
  NUVREL_PY_ASSIGN(const LocalViews views_of, local_views(local));
  NUVREL_PY_ASSIGN(std::vector<ComplexMatrix> blocks, local_blocks(views_of));
  NUVREL_PY_ASSIGN(ComplexMatrix c, convert::finite_matrix_argument(coupling, "coupling"));
  NUVREL_PY_ASSIGN(cluster::InteractionFactor f, core_call([&] {
                     return cluster::InteractionFactor::from_blocks(std::move(blocks), std::move(c));
                   }));
  return FactorClass::new_object(Core{std::make_shared<const cluster::InteractionFactor>(std::move(f)), true});
}

// ---- SphereClusterContext -------------------------------------------------------

struct SphereClusterBinding {
  using Core = cluster::SphereClusterContext;

  // k0, radii and positions are all converted to views before any of them is measured against the
  // n recorded spheres, so a bad type in positions is reported ahead of a wrong length in radii.
  static PyResult<Ref> pushforward(const Core& c, PyObject* k0, PyObject* radii, ArrayLike epsilon,
                                   PyObject* positions) {
    NUVREL_PY_ASSIGN(views::View<double> dk, convert::tangent_argument(k0, "k0"));
    NUVREL_PY_ASSIGN(views::View<double> dr, convert::tangent_argument(radii, "radii"));
    NUVREL_PY_ASSIGN(views::View<double> dp, convert::tangent_argument(positions, "positions"));
    const std::uint64_t n = c.spheres.size();
    NUVREL_PY_ASSIGN(const double dk0, convert::real_tangent_value(std::move(dk)));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> drs, convert::real_tangent_vector(std::move(dr), n));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> des, convert::complex_tangent_vector(std::move(epsilon.view), n));
    NUVREL_PY_ASSIGN(views::View<double> dps, convert::real_tangent_2d(std::move(dp), n, 3));
    // The core wants one Position per sphere, so the n by 3 view is copied row by row. The spans
    // handed over below point into drs and des, which must stay alive until the call returns.
    std::vector<cluster::Position> rows(n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < 3; ++j) rows[i][j] = dps(i, j);
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] {
                       return cluster::spheres::pushforward(c, dk0, {drs.data(), drs.size()}, {des.data(), des.size()},
                                                            rows);
                     }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    // Here n is the order of the recorded matrix, while in pushforward it is the number of
    // spheres. The number of spheres comes from g.positions further down.
    const std::uint64_t n = c.interaction.interacting.rows;
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), n, n));
    NUVREL_PY_ASSIGN(cluster::spheres::Cotangents g, core_call([&] { return cluster::spheres::pullback(c, w); }));
    NUVREL_PY_ASSIGN(Ref rs, particles::vector_array(g.radii));
    NUVREL_PY_ASSIGN(Ref es, particles::vector_array(g.epsilon));
    // Flat row-by-row storage for the (spheres, 3) array: coordinate j of sphere i sits at 3 * i +
    // j, so coordinate 1 of sphere 2 is at index 7, and four spheres need 12 doubles.
    auto buf = numerics::alloc_buffer<double>(3 * g.positions.size());
    if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
    for (std::size_t i = 0; i < g.positions.size(); ++i)
      for (std::size_t j = 0; j < 3; ++j) buf.value()[3 * i + j] = g.positions[i][j];
    NUVREL_PY_ASSIGN(Ref ps, convert::real_output_array(std::move(buf).value(), convert::Shape{g.positions.size(), 3}));
    // tuple_of takes plain pointers, so release() makes each Ref give up its reference. Anything
    // that can fail with an early return has to be done before this line.
    return convert::tuple_of({PyFloat_FromDouble(g.k0), rs.release(), es.release(), ps.release()});
  }

  static constexpr std::array<const char*, 2> state_spec_params{"lmax", "particles"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"k0", "radii", "epsilon", "positions"},
                                       "Tangent of the interacting T-matrix for `(k0, radii, epsilon, positions)`."),
            bind::method<&pullback>("pullback", {"cotangent"},
                                    "Cotangents of `(k0, radii, epsilon, positions)`, in the forward argument order.")};
  }
};

using SphereClusterClass = classes::ContextClass<SphereClusterBinding>;

// Returns the pair of values and context. If the core fails, its message is passed to spheres_note
// along with the inputs, which is why g is only lent to the core and must remain intact after the
// call.
PyResult<Ref> sphere_cluster_entry(std::uint32_t lmax, double k0, views::View<double, 1> radii,
                                   views::View<Complex, 1> epsilon, views::View<double, 2> positions) {
  NUVREL_PY_ASSIGN(args::SphereClusterGeometry g, args::sphere_cluster_geometry(radii, epsilon, positions));
  NUVREL_PY_ASSIGN(cluster::SphereClusterContext c,
                   explained(core_call([&] { return cluster::sphere_cluster(lmax, k0, g.radii, g.epsilon, g.positions); }),
                             [&](const std::string& text) {
                               return args::spheres_note(text, k0, g.radii, g.epsilon, g.positions);
                             }));
  // The values are taken from c already in row order, ready for a C-ordered array. Both this and
  // the reading of n must precede record_tuple, which takes c over.
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> rows, core_call([&] { return cluster::spheres::row_major_interacting(c); }));
  const std::uint64_t n = c.interaction.interacting.rows;
  NUVREL_PY_ASSIGN(Ref values, convert::complex_output_array(std::move(rows), convert::Shape{n, n}));
  return SphereClusterClass::record_tuple(std::move(values), std::move(c));
}

// Takes the same inputs as sphere_cluster_entry but returns a factor object and no values. It is
// marked block-local, so illuminations recorded from it use pushforward_blocks and
// pullback_blocks.
PyResult<Ref> sphere_cluster_factor_entry(std::uint32_t lmax, double k0, views::View<double, 1> radii,
                                          views::View<Complex, 1> epsilon, views::View<double, 2> positions) {
  NUVREL_PY_ASSIGN(args::SphereClusterGeometry g, args::sphere_cluster_geometry(radii, epsilon, positions));
  NUVREL_PY_ASSIGN(cluster::InteractionFactor f,
                   explained(core_call([&] {
                               return cluster::sphere_cluster_factor(lmax, k0, g.radii, g.epsilon, g.positions);
                             }),
                             [&](const std::string& text) {
                               return args::spheres_note(text, k0, g.radii, g.epsilon, g.positions);
                             }));
  return FactorClass::new_object(FactorHandle{std::make_shared<const cluster::InteractionFactor>(std::move(f)), true});
}

// ---- ParticleClusterContext -----------------------------------------------------

PyResult<Ref> rows3_array(std::span<const basis::Position> rows) {
  // Same 3 * i + j layout as the sphere pullback. With no rows this asks for a buffer of zero
  // doubles and the shape becomes (0, 3), so the second extent is 3 in every case.
  auto buf = numerics::alloc_buffer<double>(3 * rows.size());
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) buf.value()[3 * i + j] = rows[i][j];
  return convert::real_output_array(std::move(buf).value(), convert::Shape{rows.size(), 3});
}

struct ParticleClusterBinding {
  using Core = cluster::ParticleClusterState;

  // The recorded blocks fix the shapes: one local tangent per block, one row of three coordinates
  // per block, and exactly two wavenumber tangents. All arguments are converted before any shape
  // is checked, and errors from ks are given its name by hand because it arrives as a bare object.
  static PyResult<Ref> pushforward(const Core& c, PyObject* local, PyObject* positions, PyObject* ks) {
    const auto& blocks = c.interaction.factor.local;
    NUVREL_PY_ASSIGN(const args::Items items, args::sequence(local, "local"));
    NUVREL_PY_ASSIGN(views::View<double> dp, convert::tangent_argument(positions, "positions"));
    auto dk = views::as_array<Complex>(ks, "ks");
    if (!dk.ok()) return args::note(std::move(dk).error(), "ks");
    NUVREL_PY_ASSIGN(std::vector<ComplexMatrix> dt, block_tangents(items, blocks));
    NUVREL_PY_ASSIGN(views::View<double> dps, convert::real_tangent_2d(std::move(dp), blocks.size(), 3));
    std::vector<basis::Position> rows(blocks.size());
    for (std::uint64_t i = 0; i < blocks.size(); ++i)
      for (std::uint64_t j = 0; j < 3; ++j) rows[i][j] = dps(i, j);
    NUVREL_PY_ASSIGN(views::View<Complex> dks, convert::complex_tangent_1d(std::move(dk).value(), 2));
    const basis::Wavenumbers tk{dks(0), dks(1)};
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] { return cluster::particles::pushforward(c, dt, rows, tk); }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  // The result follows the argument order of pushforward: a list with one gradient per block, the
  // position gradients as rows of three, and the two wavenumber gradients in the order in which
  // dks is read there.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    const std::uint64_t n = c.interaction.interacting.rows;
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), n, n));
    NUVREL_PY_ASSIGN(cluster::particles::Cotangents g, core_call([&] { return cluster::particles::pullback(c, w); }));
    Ref list(PyList_New(0));
    if (!list) return PyError::fetch();
    for (ComplexMatrix& m : g.local) {
      NUVREL_PY_ASSIGN(Ref a, convert::complex_array_from_shape(std::move(m)));
      if (PyList_Append(list.get(), a.get()) != 0) return PyError::fetch();
    }
    NUVREL_PY_ASSIGN(Ref ps, rows3_array(g.positions));
    NUVREL_PY_ASSIGN(Ref ks, particles::vector_array(std::vector<Complex>{g.ks[0], g.ks[1]}));
    return convert::tuple_of_refs(std::move(list), std::move(ps), std::move(ks));
  }

  static PyResult<std::uint64_t> state_spec(PyObject* local_sizes, bool cylindrical) {
    NUVREL_PY_ASSIGN(const std::vector<std::uint64_t> sizes, args::to_shape(local_sizes, "local_sizes"));
    return from_core(saved::Codec<Core>::size(sizes, cylindrical));
  }
  static constexpr std::array<const char*, 2> state_spec_params{"local_sizes", "cylindrical"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"local", "positions", "ks"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using ParticleClusterClass = classes::ContextClass<ParticleClusterBinding>;

// One body serves both bases. Core is the core function itself, passed as a template argument, so
// each instantiation is tied to a matching set of modes, basis type and solver.
template <class Modes, class Basis, auto Core>
PyResult<Ref> particle_cluster_entry(PyObject* local, Modes modes, basis_args::Positions positions,
                                     basis_args::Ks ks, bool helicity) {
  NUVREL_PY_ASSIGN(const LocalViews views_of, local_views(local));
  NUVREL_PY_ASSIGN(std::vector<ComplexMatrix> blocks, local_blocks(views_of));
  basis_args::BasisNotes notes;
  // The notes have to be taken while modes and positions still hold their data, because the next
  // line moves both into the basis. They are used only to explain a failure of the core call.
  notes.add("modes", modes.entries, "positions", positions.items);
  Basis b{std::move(modes.entries), std::move(positions.items)};
  NUVREL_PY_ASSIGN(cluster::ParticleClusterState s,
                   explained(core_call([&] { return Core(std::move(blocks), std::move(b), ks.ks, helicity); }), notes));
  NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(s.interaction.interacting));
  return ParticleClusterClass::record_tuple(std::move(values), std::move(s));
}

// Records a dense solve. The arrays are copied and checked for finite values, then moved into the
// core, and the state it returns supplies first the values array and then, by move, the context.
PyResult<Ref> interaction_entry(views::View<Complex, 2> local, views::View<Complex, 2> coupling) {
  NUVREL_PY_ASSIGN(ComplexMatrix t, convert::finite_matrix_argument(local, "local"));
  NUVREL_PY_ASSIGN(ComplexMatrix c, convert::finite_matrix_argument(coupling, "coupling"));
  NUVREL_PY_ASSIGN(cluster::InteractionState s,
                   core_call([&] { return cluster::interaction_tmatrix(std::move(t), std::move(c)); }));
  NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(s.interacting));
  return InteractionClass::record_tuple(std::move(values), std::move(s));
}

// InteractionFactor alone has a signature and a text, matching the construct function in its
// binding. The four context bindings define none; here their objects come from record_tuple,
// together with the values.
module::Classes class_list{
    {"IlluminateContext", nullptr, Group::Clusters, &IlluminateClass::impl},
    {"InteractionContext", nullptr, Group::Clusters, &InteractionClass::impl},
    {"InteractionFactor",
     "InteractionFactor(local, coupling)\n--\n\n"
     "A factor of `I - T C` that solves for requested illuminations:\n"
     "`cluster::InteractionFactor`.",
     Group::Clusters, &FactorClass::impl},
    {"ParticleClusterContext", nullptr, Group::Clusters, &ParticleClusterClass::impl},
    {"SphereClusterContext", nullptr, Group::Clusters, &SphereClusterClass::impl},
};

// The keyword names must keep the order of the C++ parameters of each entry. The two particle rows
// list the same names and differ only in the template arguments, which choose the modes, the basis
// and the core function.
module::Functions function_list{
    {Group::Clusters,
     bind::function<particle_cluster_entry<basis_args::SphericalModes, basis::SphericalBasis, cluster::particle_cluster>>(
         "particle_cluster", {"local", "modes", "positions", "ks", "helicity"},
         "Record a particle-cluster T-matrix, spherical basis: `cluster::particle_cluster`.")},
    {Group::Clusters, bind::function<
        particle_cluster_entry<basis_args::CylindricalModes, basis::CylindricalBasis,
                               cluster::cylindrical_particle_cluster>>(
        "cylindrical_particle_cluster", {"local", "modes", "positions", "ks", "helicity"},
        "Record a particle-cluster T-matrix, cylindrical basis: `cluster::cylindrical_particle_cluster`.")},
    {Group::Clusters, bind::function<sphere_cluster_entry>(
        "sphere_cluster", {"lmax", "k0", "radii", "epsilon", "positions"},
        "Record the T-matrix of a cluster of homogeneous spheres: `cluster::sphere_cluster`.")},
    {Group::Clusters, bind::function<sphere_cluster_factor_entry>(
        "sphere_cluster_factor", {"lmax", "k0", "radii", "epsilon", "positions"},
        "Factor `I - T C` of a cluster of homogeneous spheres once: `cluster::sphere_cluster_factor`.")},
    {Group::Clusters, bind::function<interaction_entry>(
        "interaction", {"local", "coupling"}, "Record the solution X of `(I - T C) X = T`: `cluster::interaction`.")},
};

}  // namespace

}  // namespace nuvrel::py
