// IterativeSphereCluster and IterativeContext: the matrix-free sphere
// cluster solved with GMRES, and its recorded solves.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/cluster/iterative.hpp"
#include "particle_args.hpp"
#include "particles.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

namespace it = cluster::iterative;
using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;
using convert::tuple_of;
using particles::vector_array;

// Keeps the order of the solves, so record i describes solve i, and an empty input gives an empty
// list. Only the iteration count and the two norms are carried over.
std::vector<convert::ConvergenceRecord> records_of(const std::vector<it::GmresConvergence>& c) {
  std::vector<convert::ConvergenceRecord> out;
  out.reserve(c.size());
  for (const it::GmresConvergence& g : c) out.push_back({g.iterations, g.residual_norm, g.rhs_norm});
  return out;
}

// Derivative rules of one recorded solve. Both directions take their expected sizes from the
// stored context: the sphere count from its cluster, the rows and columns from its solution.
struct ContextBinding {
  using Core = it::IterativeContext;

  // Works in stages: read the tangents, check them against the sizes in the context, copy them
  // into plain buffers, then run a single core call. Any failure on the way returns before the
  // solve starts.
  static PyResult<Ref> pushforward(const Core& c, PyObject* k0_tangent, PyObject* radii, ArrayLike epsilon,
                                   PyObject* positions, ArrayLike incident) {
    NUVREL_PY_ASSIGN(const double k0, convert::real_tangent_number(k0_tangent, "k0"));
    NUVREL_PY_ASSIGN(views::View<double> rv, convert::tangent_argument(radii, "radii"));
    NUVREL_PY_ASSIGN(views::View<double> pv, convert::tangent_argument(positions, "positions"));
    // Stands after the conversions of `radii` and `positions`, so an argument that cannot be
    // converted is reported ahead of a non-finite `k0`.
    if (!std::isfinite(k0)) return with_note(PyError(PyExc_ValueError, "k0 tangent must be finite"), convert::tangent_note("k0", k0));
    const std::uint64_t n = c.cluster->radii.size(), rows = c.solution.rows, cols = c.solution.cols;
    NUVREL_PY_ASSIGN(numerics::Buffer<double> dr, convert::real_tangent_vector(std::move(rv), n));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> de, convert::complex_tangent_vector(std::move(epsilon.view), n));
    NUVREL_PY_ASSIGN(views::View<double> dpv, convert::real_tangent_2d(std::move(pv), n, 3));
    std::vector<it::Point> dp;
    dp.reserve(n);
    {
      // The flattened rows hold x, y and z side by side, so sphere i starts at 3 * i; sphere 1
      // reads entries 3, 4 and 5. The inner block frees this temporary copy before the solve.
      const std::vector<double> flat = dpv.to_vector();
      for (std::uint64_t i = 0; i < n; ++i) dp.push_back({flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]});
    }
    NUVREL_PY_ASSIGN(views::View<Complex> iv, convert::complex_tangent_2d(std::move(incident.view), rows, cols));
    // `iv` does not carry its rank in its type, so the same array object is wrapped again as a
    // two-dimensional view for the copy. That is valid only because the line above has already
    // required `rows` by `cols`.
    const ComplexMatrix da = convert::to_owned_parallel(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(iv.object())));
    NUVREL_PY_ASSIGN(it::Solution s, core_call([&] {
                       return it::pushforward(c, k0, {dr.data(), dr.size()}, {de.data(), de.size()}, dp, da);
                     }));
    const auto records = records_of(s.convergence);
    NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(s.x)));
    return convert::values_and_list_tuple(std::move(values), records);
  }

  // The cotangent must have the shape of the recorded solution. One core call then yields the
  // cotangents of all five inputs together with the convergence of the adjoint solves.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    NUVREL_PY_ASSIGN(ComplexMatrix w,
                     convert::owned_complex_2d(std::move(cotangent.view), c.solution.rows, c.solution.cols));
    NUVREL_PY_ASSIGN(it::Cotangents g, core_call([&] { return it::pullback(c, w); }));
    const std::uint64_t n = g.positions.size();
    NUVREL_PY_ASSIGN(numerics::Buffer<double> pos, from_core(numerics::alloc_buffer<double>(3 * n)));
    // Packs the points row by row for an n by 3 array, the reverse of the unpacking in
    // `pushforward`: component 2 of sphere 1 lands at index 5.
    for (std::uint64_t i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) pos[3 * i + a] = g.positions[i][a];
    NUVREL_PY_ASSIGN(Ref rs, vector_array(g.radii));
    NUVREL_PY_ASSIGN(Ref es, vector_array(g.epsilon));
    NUVREL_PY_ASSIGN(Ref ps, convert::real_output_array(std::move(pos), convert::Shape{n, 3}));
    NUVREL_PY_ASSIGN(Ref as, convert::complex_array_from_shape(std::move(g.incident)));
    NUVREL_PY_ASSIGN(Ref list, convert::convergence_list(records_of(g.convergence)));
    // The arrays are held in `Ref` objects until all of them exist, so an early return drops those
    // already made. `release` then passes their ownership to the tuple.
    return tuple_of({PyFloat_FromDouble(g.k0), rs.release(), es.release(), ps.release(), as.release(), list.release()});
  }

  static constexpr std::array<const char*, 3> state_spec_params{"lmax", "particles", "columns"};

  // The names cover the parameters after the context, which is the bound object itself and has no
  // keyword.
  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"k0", "radii", "epsilon", "positions", "incident"},
                                       "Directional derivative in `(k0, radii, epsilon, positions, incident)` order,\n"
                                       "followed by the independent convergence certificate of each tangent solve."),
            bind::method<&pullback>("pullback", {"cotangent"},
                                    "Cotangents of `(k0, radii, epsilon, positions, incident)`, in the forward\n"
                                    "argument order, then the convergence of each adjoint solve.")};
  }
};

using IterContextClass = classes::ContextClass<ContextBinding>;

// The core object is a shared pointer to a constant cluster. `record` hands over the pointer
// itself, so contexts can share one geometry without copying it, while `solve` only dereferences
// it.
struct ClusterBinding {
  using Core = it::SharedCluster;

  static PyResult<Core> construct(std::uint32_t lmax, double k0, views::View<double, 1> radii,
                                  views::View<Complex, 1> epsilon, views::View<double, 2> positions) {
    const std::vector<double> r = radii.to_vector();
    const std::vector<Complex> e = epsilon.to_vector();
    NUVREL_PY_ASSIGN(std::vector<it::Point> p, convert::real_rows3(positions, "positions"));
    // `make` receives `r`, `e` and `p` without a move because the note attached on failure is
    // composed from the same values. Moving them in would leave that note with nothing to
    // describe.
    NUVREL_PY_ASSIGN(it::IterativeSphereCluster c,
                     explained(core_call([&] { return it::IterativeSphereCluster::make(lmax, k0, r, e, p); }),
                               [&](const std::string& text) { return args::spheres_note(text, k0, r, e, p); }));
    return Core(std::make_shared<const it::IterativeSphereCluster>(std::move(c)));
  }
  static constexpr std::array<const char*, 5> construct_params{"lmax", "k0", "radii", "epsilon", "positions"};

  // Shared by `solve` and `record`, so both accept and refuse the same incident matrices.
  static PyResult<ComplexMatrix> incident_of(const views::View<Complex, 2>& incident) {
    return convert::finite_matrix_argument(incident, "incident");
  }

  // Returns the coefficients and the convergence list, and keeps nothing for later derivatives;
  // `record` is the form that does.
  static PyResult<Ref> solve(const Core& c, views::View<Complex, 2> incident, double rtol, double atol,
                             std::uint64_t restart, std::uint64_t max_iterations) {
    NUVREL_PY_ASSIGN(ComplexMatrix a, incident_of(incident));
    // Filled by position, so the order here must follow the fields of `GmresOptions`. The two
    // tolerances, or the two counts, could be swapped without a compile error.
    const it::GmresOptions o{rtol, atol, restart, max_iterations};
    NUVREL_PY_ASSIGN(it::Solution s, core_call([&] { return it::solve(*c, a, o); }));
    const auto records = records_of(s.convergence);
    NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(s.x)));
    return convert::values_and_list_tuple(std::move(values), records);
  }

  static PyResult<Ref> record(const Core& c, views::View<Complex, 2> incident, double rtol, double atol,
                              std::uint64_t restart, std::uint64_t max_iterations) {
    NUVREL_PY_ASSIGN(ComplexMatrix a, incident_of(incident));
    const it::GmresOptions o{rtol, atol, restart, max_iterations};
    // The incident matrix is moved in, unlike in `solve`, as it is not needed here afterwards.
    NUVREL_PY_ASSIGN(it::IterativeContext ctx, core_call([&] { return it::record(c, std::move(a), o); }));
    // The records and the solution array must be taken out before `ctx` is moved into its Python
    // object below; after that move `ctx` no longer holds usable results.
    const auto records = records_of(ctx.convergence);
    NUVREL_PY_ASSIGN(Ref values, convert::matrix_to_array(ctx.solution));
    NUVREL_PY_ASSIGN(Ref context, IterContextClass::new_object(std::move(ctx)));
    NUVREL_PY_ASSIGN(Ref list, convert::convergence_list(records));
    return tuple_of({values.release(), context.release(), list.release()});
  }

  static PyResult<Ref> dimension(const Core& c) { return Ref(PyLong_FromUnsignedLongLong(c->dimension)); }

  static std::vector<PyMethodDef> methods() {
    // One list serves both methods, so `solve` and `record` must keep identical parameters. The
    // `*` stands for no C++ parameter: it marks the options after it as keyword-only.
    const std::initializer_list<const char*> params{"incident", "*", "rtol=1e-10", "atol=0.0", "restart=30",
                                                    "max_iterations=300"};
    return {bind::method<&solve>("solve", params,
                                 "The scattered coefficients of each incident column, solved with GMRES, and the\n"
                                 "convergence of each solve."),
            bind::method<&record>("record", params,
                                  "As `solve`, with the context between the coefficients and the convergence.")};
  }
  static std::vector<PyGetSetDef> getters() {
    return {bind::getter<&dimension>("dimension", "The number of rows of `I - T C`.")};
  }
};

using ClusterClass = classes::ContextClass<ClusterBinding>;

// The signature line followed by `--` is the CPython convention from which `inspect` reads a text
// signature. The context class has none, as its binding defines no constructor and its objects
// come from `record`.
module::Classes class_list{
    {"IterativeContext",
     "The context of `IterativeSphereCluster.record`, whose pullback solves the\n"
     "adjoint systems with GMRES.",
     Group::IterativeClusters, &IterContextClass::impl},
    {"IterativeSphereCluster",
     "IterativeSphereCluster(lmax, k0, radii, epsilon, positions)\n--\n\n"
     "Matrix-free geometry shared across illumination calls and their residuals.",
     Group::IterativeClusters, &ClusterClass::impl},
};

}  // namespace

}  // namespace nuvrel::py
