// T-matrices of layered chiral spheres and cylinders: sphere, cylinder,
// SphereContext and CylinderContext; the helicity metric of a T-matrix:
// tmatrix_metric and TMatrixMetricContext.
#include <utility>
#include <vector>

#include "args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/tmatrix/cylinder.hpp"
#include "nuvrel/tmatrix/metric.hpp"
#include "nuvrel/tmatrix/sphere.hpp"
#include "particle_args.hpp"
#include "particles.hpp"
#include "polarization_bytes.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

using convert::tuple_of;
using particles::layer_arrays;
using particles::vector_array;
namespace tm = tmatrix;

// Supplies ContextClass with what is particular to a sphere: the recorded core context, its two
// derivative methods and the names of its state parameters. Both methods take the context as
// const, so one record can serve repeated derivative calls.
struct SphereBinding {
  using Core = tm::SphereContext;

  // Maps tangents of the five inputs to the tangent of the matrix at the recorded point. k0 and
  // radii arrive as plain objects and pass through tangent_argument here, while the three complex
  // arrays arrive already wrapped as views.
  static PyResult<Ref> pushforward(const Core& c, PyObject* k0, PyObject* radii, views::AsArray<Complex> epsilon,
                                   views::AsArray<Complex> mu, views::AsArray<Complex> kappa) {
    NUVREL_PY_ASSIGN(views::View<double> dk, convert::tangent_argument(k0, "k0"));
    NUVREL_PY_ASSIGN(views::View<double> dr, convert::tangent_argument(radii, "radii"));
    NUVREL_PY_ASSIGN(const double dk0, convert::real_tangent_value(std::move(dk)));
    // The layer count comes from the recorded radii and not from the tangents, so the tangents are
    // measured against the sphere that was recorded.
    NUVREL_PY_ASSIGN(args::LayeredTangents t,
                     args::layered_tangents(c.radii.size(), std::move(dr), std::move(epsilon.view),
                                            std::move(mu.view), std::move(kappa.view)));
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix dt, core_call([&] {
                       return tm::sphere::pushforward(c, dk0, {t.sizes.data(), t.sizes.size()}, t.materials);
                     }));
    return convert::complex_array_from_shape(std::move(dt));
  }

  // Carries a cotangent of the matrix back to the inputs. The result tuple starts with k0,
  // followed by the four layer arrays in the order layer_arrays returns them.
  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    // The side is two polarizations times the lmax(lmax + 2) multipoles of degree 1 to lmax: lmax
    // = 3 gives 2 * 3 * 5 = 30. sphere_entry sizes the matrix it returns with the same formula,
    // and the two must stay equal. Widening the first factor makes the product 64-bit.
    const std::uint64_t n = 2 * std::uint64_t{c.lmax()} * (c.lmax() + 2);
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), n, n));
    NUVREL_PY_ASSIGN(tm::sphere::Cotangents g, core_call([&] { return tm::sphere::pullback(c, w); }));
    NUVREL_PY_ASSIGN(auto a, layer_arrays(g.layers));
    // release() gives up each Ref, so tuple_of receives raw references, like the new one from
    // PyFloat_FromDouble.
    return tuple_of({PyFloat_FromDouble(g.k0), a[0].release(), a[1].release(), a[2].release(), a[3].release()});
  }

  static constexpr std::array<const char*, 2> state_spec_params{"lmax", "boundaries"};

  static std::vector<PyMethodDef> methods() {
    // The names follow the C++ parameters after the context, one for one; reordering either list
    // alone would attach keywords to the wrong inputs.
    return {bind::method<&pushforward>("pushforward", {"k0", "radii", "epsilon", "mu", "kappa"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using SphereClass = classes::ContextClass<SphereBinding>;

// Follows SphereBinding, with kzs as an additional leading input in both directions.
struct CylinderBinding {
  using Core = tm::CylinderContext;

  static PyResult<Ref> pushforward(const Core& c, PyObject* kzs, PyObject* k0, PyObject* radii,
                                   views::AsArray<Complex> epsilon, views::AsArray<Complex> mu,
                                   views::AsArray<Complex> kappa) {
    NUVREL_PY_ASSIGN(views::View<double> dz, convert::tangent_argument(kzs, "kzs"));
    NUVREL_PY_ASSIGN(views::View<double> dk, convert::tangent_argument(k0, "k0"));
    NUVREL_PY_ASSIGN(views::View<double> dr, convert::tangent_argument(radii, "radii"));
    // The recorded kz_count fixes the length of this tangent, so the span handed to the core below
    // has one entry for each recorded kz.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> dkzs, convert::real_tangent_vector(std::move(dz), c.kz_count));
    NUVREL_PY_ASSIGN(const double dk0, convert::real_tangent_value(std::move(dk)));
    NUVREL_PY_ASSIGN(args::LayeredTangents t,
                     args::layered_tangents(c.boundaries, std::move(dr), std::move(epsilon.view),
                                            std::move(mu.view), std::move(kappa.view)));
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix dt, core_call([&] {
                       return tm::cylinder::pushforward(c, {dkzs.data(), dkzs.size()}, dk0,
                                                        {t.sizes.data(), t.sizes.size()}, t.materials);
                     }));
    return convert::complex_array_from_shape(std::move(dt));
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    // The side is two per recorded block, so 9 blocks call for an 18 by 18 cotangent.
    // cylinder_entry sizes its array the same way.
    const std::uint64_t n = 2 * c.blocks.size();
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), n, n));
    NUVREL_PY_ASSIGN(tm::cylinder::Cotangents g, core_call([&] { return tm::cylinder::pullback(c, w); }));
    NUVREL_PY_ASSIGN(Ref zs, vector_array(g.kzs));
    NUVREL_PY_ASSIGN(auto a, layer_arrays(g.layers));
    // kzs and k0 come ahead of the layer arrays, matching the argument order of pushforward.
    return tuple_of({zs.release(), PyFloat_FromDouble(g.k0), a[0].release(), a[1].release(), a[2].release(),
                     a[3].release()});
  }

  static constexpr std::array<const char*, 3> state_spec_params{"kz_count", "mmax", "boundaries"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"kzs", "k0", "radii", "epsilon", "mu", "kappa"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using CylinderClass = classes::ContextClass<CylinderBinding>;

// The metric is a real scalar depending on a matrix and the pair ks, so pushforward returns a
// float and pullback starts from a single real number.
struct MetricBinding {
  using Core = tm::TMatrixMetricContext;

  static PyResult<Ref> pushforward(const Core& c, views::AsArray<Complex> op, PyObject* ks) {
    NUVREL_PY_ASSIGN(views::View<double> dks, convert::tangent_argument(ks, "ks"));
    const std::uint64_t n = c.dimension;
    NUVREL_PY_ASSIGN(views::View<Complex> dv, convert::complex_tangent_2d(std::move(op.view), n, n));
    // The length 2 demanded here is what keeps the unchecked dk[i++] below within its two
    // elements.
    NUVREL_PY_ASSIGN(views::View<double> kv, convert::real_tangent_1d(std::move(dks), 2));
    double dk[2] = {0.0, 0.0};
    int i = 0;
    kv.for_each([&](double v) { dk[i++] = v; });
    // The view is rewrapped with a fixed rank of two over the same array object, which relies on
    // complex_tangent_2d having been asked for n by n just above. The core then works on an owned
    // matrix and not on NumPy's memory.
    numerics::ComplexMatrix dt =
        convert::to_owned_parallel(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(dv.object())));
    NUVREL_PY_ASSIGN(double r, core_call([&] { return tm::metric_ops::pushforward(c, dt, dk[0], dk[1]); }));
    return Ref(PyFloat_FromDouble(r));
  }

  static PyResult<Ref> pullback(const Core& c, PyObject* cotangent) {
    // An empty Shape asks for a zero-dimensional cotangent, so the loop below visits one element
    // and x ends up holding it.
    NUVREL_PY_ASSIGN(views::View<double> v, convert::real_cotangent_with_shape(cotangent, "cotangent", convert::Shape{}));
    double x = 0.0;
    v.for_each([&](double y) { x = y; });
    NUVREL_PY_ASSIGN(tm::metric_ops::MetricCotangents g, core_call([&] { return tm::metric_ops::pullback(c, x); }));
    NUVREL_PY_ASSIGN(Ref op, convert::complex_array_from_shape(std::move(g.op)));
    NUVREL_PY_ASSIGN(Ref ks, vector_array(std::vector<double>{g.ks[0], g.ks[1]}));
    return tuple_of({op.release(), ks.release()});
  }

  static constexpr std::array<const char*, 1> state_spec_params{"dimension"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"operator", "ks"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using MetricClass = classes::ContextClass<MetricBinding>;

// Builds the materials, then the context, then the values from the context, and returns values and
// context together as the record. A failure at any step returns before the next one starts.
PyResult<Ref> sphere_entry(std::uint32_t lmax, double k0, views::View<double, 1> radii,
                           views::View<Complex, 1> epsilon, views::View<Complex, 1> mu,
                           views::View<Complex, 1> kappa) {
  const std::vector<double> r = radii.to_vector();
  NUVREL_PY_ASSIGN(std::vector<coeffs::Material> materials, args::material_arrays(epsilon, mu, kappa));
  // r and materials are passed without being moved, because the note on a failed call still has to
  // read them to say which layer input was at fault.
  NUVREL_PY_ASSIGN(tm::SphereContext c,
                   explained(core_call([&] { return tm::sphere_context(lmax, k0, r, materials); }),
                             [&](const std::string& text) { return args::layers_note(text, "radii", r, materials); }));
  const std::uint64_t n = 2 * std::uint64_t{lmax} * (lmax + 2);
  // The core writes straight into the new array's storage through a row-major view, so no separate
  // matrix is built and copied.
  NUVREL_PY_ASSIGN(Ref values, convert::written_array({n, n}, [&](Complex* t) {
                     tm::sphere::place(c, convert::row_major_view(t, n, n));
                   }));
  // The context is moved only here, after place has read it.
  return SphereClass::record_tuple(std::move(values), std::move(c));
}

// Takes the same steps as sphere_entry, with kzs copied to a vector as well; the matrix side is
// known only once the context exists, since it is read from its blocks.
PyResult<Ref> cylinder_entry(views::View<double, 1> kzs, std::uint32_t mmax, double k0, views::View<double, 1> radii,
                             views::View<Complex, 1> epsilon, views::View<Complex, 1> mu,
                             views::View<Complex, 1> kappa) {
  const std::vector<double> z = kzs.to_vector(), r = radii.to_vector();
  NUVREL_PY_ASSIGN(std::vector<coeffs::Material> materials, args::material_arrays(epsilon, mu, kappa));
  NUVREL_PY_ASSIGN(tm::CylinderContext c,
                   explained(core_call([&] { return tm::cylinder_context(z, mmax, k0, r, materials); }),
                             [&](const std::string& text) { return args::layers_note(text, "radii", r, materials); }));
  const std::uint64_t n = 2 * c.blocks.size();
  NUVREL_PY_ASSIGN(Ref values, convert::written_array({n, n}, [&](Complex* t) {
                     tm::cylinder::place(c, convert::row_major_view(t, n, n));
                   }));
  return CylinderClass::record_tuple(std::move(values), std::move(c));
}

// Checks ks first, then kind, then the matrix, so with several bad arguments the error concerns
// the earliest in that order. The matrix conversion comes last and is skipped when a cheaper check
// fails.
PyResult<Ref> tmatrix_metric_entry(views::View<Complex, 2> op, PolarizationBytes polarizations, PyObject* ks,
                                   PyObject* kind) {
  // The extra parentheses keep the comma inside std::array<double, 2> from splitting the macro's
  // argument.
  NUVREL_PY_ASSIGN(const auto kv, (bind::From<std::array<double, 2>>::convert(ks, "ks")));
  const double k[2] = {kv[0], kv[1]};
  if (!PyUnicode_Check(kind)) {
    set_expected("a str", kind);
    return args::noted("kind");
  }
  const char* text = PyUnicode_AsUTF8(kind);
  if (text == nullptr) return args::noted("kind");
  const std::string name(text);
  // The codes 0, 1 and 2 are what the core takes for cd, db and chi; 3 marks an unknown word and
  // is refused on the next line, so "chi" passes on 2 while "CD" ends in a ValueError.
  const std::uint8_t code = name == "cd" ? 0 : name == "db" ? 1 : name == "chi" ? 2 : 3;
  if (code == 3) return value_error("T-matrix metric must be cd, db or chi");
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix t, convert::finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(auto r, core_call([&] {
                     auto out = tm::metric(t, polarizations.items, k, code);
                     // Both inputs are emptied once the metric has been computed, so their storage
                     // is not held while the Python record is built. The lambda captures by
                     // reference, so neither may be used after this call.
                     t = {};
                     polarizations.items = {};
                     return out;
                   }));
  // The pair holds the metric's value first and the context for its derivatives second.
  return MetricClass::record_tuple(Ref(PyFloat_FromDouble(r.first)), std::move(r.second));
}

// Each row ties a Python class name to the implementation that ContextClass makes from one of the
// bindings above.
module::Classes class_list{
    {"CylinderContext", nullptr, Group::TMatrices, &CylinderClass::impl},
    {"SphereContext", nullptr, Group::TMatrices, &SphereClass::impl},
    {"TMatrixMetricContext", nullptr, Group::TMatrices, &MetricClass::impl},
};

// Argument names are listed in the order of the entry functions' parameters. The trailing entries
// declare which lengths must agree: the layer arrays with radii, and the polarizations with axis 0
// of the operator.
module::Functions function_list{
    {Group::TMatrices, bind::function<sphere_entry>(
        "sphere", {"lmax", "k0", "radii", "epsilon", "mu", "kappa"},
        "Record the T-matrix of a layered sphere: `tmatrix::sphere`.", {NUVREL_LAYER_COUNTS("radii")})},
    {Group::TMatrices, bind::function<cylinder_entry>(
        "cylinder", {"kzs", "mmax", "k0", "radii", "epsilon", "mu", "kappa"},
        "Record the T-matrix of a layered cylinder: `tmatrix::cylinder`.", {NUVREL_LAYER_COUNTS("radii")})},
    {Group::TMatrices, bind::function<tmatrix_metric_entry>(
        "tmatrix_metric", {"operator", "polarizations", "ks", "kind"},
        "Record the helicity metric cd, db or chi of a T-matrix: `tmatrix::metric`.",
        {bind::same_count("polarizations", "operator", 0, nuvrel::tmatrix::kMetricInputs)})},
};

}  // namespace

}  // namespace nuvrel::py
