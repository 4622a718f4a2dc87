// Mie coefficients of layered chiral spheres and cylinders: mie, mie_cyl,
// MieContext and MieCylContext.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "nuvrel/coeffs/mie_cyl.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "particle_args.hpp"
#include "particles.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

using coeffs::MieContext;
using particles::scalar_tangent;
using convert::tuple_of;
using particles::layer_arrays;
namespace mie = coeffs::mie;

// A (2, 2) C-ordered array [[m00, m01], [m10, m11]] from the column-major block.
PyResult<Ref> block_array(const mie::Block& b) {
  auto r = numerics::alloc_buffer<Complex>(4);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  numerics::Buffer<Complex> out = std::move(r).value();
  out[0] = b[0];
  out[1] = b[2];
  out[2] = b[1];
  out[3] = b[3];
  return convert::complex_output_array(std::move(out), convert::Shape{2, 2});
}

using MieDegreePtr = std::shared_ptr<const coeffs::MieDegree>;

// The context object shares the degree with the thread's kept degrees of
// that sphere (a degree never changes once made; its record is made on the
// first request), and holds the data of the values array it is returned
// with, that array's base: one allocation less a call.
struct MieObject {
  MieDegreePtr degree;
  std::array<Complex, 4> values;  // T row by row, for the values array alone
};

struct MieBinding {
  using Core = MieObject;

  static PyResult<Ref> pushforward(const Core& object, PyObject* sizes, views::AsArray<Complex> epsilon,
                                   views::AsArray<Complex> mu, views::AsArray<Complex> kappa) {
    NUVREL_PY_ASSIGN(const MieContext* record, from_core(object.degree->context()));
    const MieContext& c = *record;
    NUVREL_PY_ASSIGN(views::View<double> ds, convert::tangent_argument(sizes, "sizes"));
    NUVREL_PY_ASSIGN(args::LayeredTangents t,
                     args::layered_tangents(c.sizes.size(), std::move(ds), std::move(epsilon.view),
                                            std::move(mu.view), std::move(kappa.view)));
    NUVREL_PY_ASSIGN(mie::Block dt, core_call([&] {
                       return mie::pushforward(c, {t.sizes.data(), t.sizes.size()}, t.materials);
                     }));
    return block_array(dt);
  }

  static PyResult<Ref> pullback(const Core& object, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(const MieContext* record, from_core(object.degree->context()));
    const MieContext& c = *record;
    NUVREL_PY_ASSIGN(views::View<Complex> w, convert::complex_cotangent_2d(std::move(cotangent.view), 2, 2));
    const mie::Block bar{w(0, 0), w(1, 0), w(0, 1), w(1, 1)};
    NUVREL_PY_ASSIGN(coeffs::LayerCotangents g, core_call([&] { return mie::pullback(c, bar); }));
    NUVREL_PY_ASSIGN(auto a, layer_arrays(g));
    return tuple_of({a[0].release(), a[1].release(), a[2].release(), a[3].release()});
  }

  // the saved block of the degree's context, nothing of the object's own
  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) {
    return saved::Codec<MieDegreePtr>::save(c.degree);
  }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) {
    NUVREL_ASSIGN(MieDegreePtr d, saved::Codec<MieDegreePtr>::restore(bytes));
    return Core{std::move(d), {}};
  }
  static Result<std::uint64_t> state_spec(std::uint64_t boundaries) {
    return saved::Codec<MieDegreePtr>::size(boundaries);
  }
  static constexpr std::array<const char*, 1> state_spec_params{"boundaries"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"sizes", "epsilon", "mu", "kappa"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using MieClass = classes::ContextClass<MieBinding>;

namespace cyl = coeffs::mie_cyl;

struct MieCylBinding {
  using Core = coeffs::MieCylContext;

  static PyResult<Ref> pushforward(const Core& c, PyObject* kz, PyObject* k0, PyObject* radii,
                                   views::AsArray<Complex> epsilon, views::AsArray<Complex> mu,
                                   views::AsArray<Complex> kappa) {
    NUVREL_PY_ASSIGN(views::View<double> dr, convert::tangent_argument(radii, "radii"));
    NUVREL_PY_ASSIGN(const double dkz, scalar_tangent(kz, "kz"));
    NUVREL_PY_ASSIGN(const double dk0, scalar_tangent(k0, "k0"));
    NUVREL_PY_ASSIGN(args::LayeredTangents t,
                     args::layered_tangents(c.radii.size(), std::move(dr), std::move(epsilon.view),
                                            std::move(mu.view), std::move(kappa.view)));
    NUVREL_PY_ASSIGN(cyl::Block dt, core_call([&] {
                       return cyl::pushforward(c, dkz, dk0, {t.sizes.data(), t.sizes.size()}, t.materials);
                     }));
    return block_array(dt);
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(views::View<Complex> w, convert::complex_cotangent_2d(std::move(cotangent.view), 2, 2));
    const cyl::Block bar{w(0, 0), w(1, 0), w(0, 1), w(1, 1)};
    NUVREL_PY_ASSIGN(cyl::Cotangents g, core_call([&] { return cyl::pullback(c, bar); }));
    NUVREL_PY_ASSIGN(auto a, layer_arrays(g.layers));
    return tuple_of({PyFloat_FromDouble(g.kz), PyFloat_FromDouble(g.k0), a[0].release(), a[1].release(),
                     a[2].release(), a[3].release()});
  }

  static constexpr std::array<const char*, 1> state_spec_params{"boundaries"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"kz", "k0", "radii", "epsilon", "mu", "kappa"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using MieCylClass = classes::ContextClass<MieCylBinding>;

// The pair (values, context) of a degree: the values array is a view of
// the context object's own copy of T (written by the caller's array only).
PyResult<Ref> mie_pair(MieDegreePtr degree) {
  const mie::Block& b = degree->t();
  const std::array<Complex, 4> rows{b[0], b[2], b[1], b[3]};
  NUVREL_PY_ASSIGN(Ref context, MieClass::new_object(MieObject{std::move(degree), rows}));
  // complex128's descriptor is NumPy's own singleton: taken once
  static PyArray_Descr* const descr = PyArray_DescrFromType(NPY_CDOUBLE);
  npy_intp dims[2] = {2, 2};
  Complex* data = reinterpret_cast<bind::Instance<MieObject>*>(context.get())->value.values.data();
  Py_INCREF(descr);
  Ref values(PyArray_NewFromDescr(&PyArray_Type, descr, 2, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));
  if (!values) return PyError::fetch();
  Py_INCREF(context.get());
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(values.get()), context.get()) < 0)
    return PyError::fetch();
  PyObject* t = PyTuple_New(2);
  if (t == nullptr) return PyError::fetch();
  PyTuple_SET_ITEM(t, 0, values.release());
  PyTuple_SET_ITEM(t, 1, context.release());
  return Ref(t);
}

// Record i of the materials' bytes (Material is an aggregate of complex
// values: copying bytes in makes the records), value by value: one copy of
// a record's 48 bytes becomes a slow string move.
inline void put_material(std::byte* records, std::uint64_t i, Complex epsilon, Complex mu, Complex kappa) {
  static_assert(sizeof(coeffs::Material) == 3 * sizeof(Complex) && std::is_trivially_copyable_v<coeffs::Material>);
  std::byte* at = records + i * sizeof(coeffs::Material);
  std::memcpy(at, &epsilon, sizeof(Complex));
  std::memcpy(at + sizeof(Complex), &mu, sizeof(Complex));
  std::memcpy(at + 2 * sizeof(Complex), &kappa, sizeof(Complex));
}

// A loop over the degrees of one sphere finds the thread's table at hand
// from its second call on: then the kept degree is taken with the
// interpreter lock held (releasing it would cost more than the work).
PyResult<Ref> mie_entry(std::uint32_t l, views::View<double, 1> sizes, views::View<Complex, 1> epsilon,
                        views::View<Complex, 1> mu, views::View<Complex, 1> kappa) {
  // A few layers are compared with the thread's kept degrees from the stack.
  constexpr std::size_t kInline = 8;
  const std::uint64_t n = sizes.size();
  std::shared_ptr<const coeffs::MieDegree> c;
  if (n <= kInline && epsilon.size() == n + 1 && mu.size() == n + 1 && kappa.size() == n + 1) {
    std::array<double, kInline> x;
    // the records' bytes, written without clearing them first
    alignas(coeffs::Material) std::byte bytes[(kInline + 1) * sizeof(coeffs::Material)];
    for (std::uint64_t i = 0; i < n; ++i) x[i] = sizes(i);
    for (std::uint64_t i = 0; i <= n; ++i) put_material(bytes, i, epsilon(i), mu(i), kappa(i));
    c = coeffs::mie_degree_kept(l, {x.data(), n}, {reinterpret_cast<const coeffs::Material*>(bytes), n + 1});
  }
  if (!c) {
    const std::vector<double> x = sizes.to_vector();
    NUVREL_PY_ASSIGN(std::vector<coeffs::Material> materials, args::material_arrays(epsilon, mu, kappa));
    auto run = [&] { return coeffs::mie_degree_shared(l, x, materials); };
    auto r = coeffs::mie_degree_is_quick(l, x, materials) ? from_core(run()) : core_call(run);
    NUVREL_PY_ASSIGN(c, explained(std::move(r), [&](const std::string& text) {
                       return args::layers_note(text, "sizes", x, materials);
                     }));
  }
  return mie_pair(std::move(c));
}

// The data of an exact 1-D NumPy array of the type, native, aligned and
// contiguous: what a loop passes; null for anything else.
template <class T>
const T* plain_vector(PyObject* o, int typenum, std::uint64_t& n) {
  if (Py_TYPE(o) != &PyArray_Type) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != typenum || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_CHKFLAGS(a, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED))
    return nullptr;
  n = static_cast<std::uint64_t>(PyArray_DIM(a, 0));
  return static_cast<const T*>(PyArray_DATA(a));
}

// mie as a loop over the degrees of one sphere calls it: five positional
// arguments, an exact int and four plain arrays of the declared types, and
// a degree the thread holds for exactly these values. Then the held context
// goes out at once (no arithmetic, so no floating-point guard); any other
// call takes the declared path with its conversions, checks and errors.
PyObject* mie_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t kInline = 8;
  if (kwnames == nullptr && nargs == 5 && PyLong_CheckExact(args[0])) {
    int overflow = 0;
    const long long l = PyLong_AsLongLongAndOverflow(args[0], &overflow);
    std::uint64_t n = 0, ne = 0, nm = 0, nk = 0;
    const double* x = overflow == 0 && l >= 1 && l <= 128 ? plain_vector<double>(args[1], NPY_DOUBLE, n) : nullptr;
    const Complex* e = x ? plain_vector<Complex>(args[2], NPY_CDOUBLE, ne) : nullptr;
    const Complex* mu = e ? plain_vector<Complex>(args[3], NPY_CDOUBLE, nm) : nullptr;
    const Complex* ka = mu ? plain_vector<Complex>(args[4], NPY_CDOUBLE, nk) : nullptr;
    if (ka && n >= 1 && n <= kInline && ne == n + 1 && nm == n + 1 && nk == n + 1) {
      alignas(coeffs::Material) std::byte bytes[(kInline + 1) * sizeof(coeffs::Material)];
      for (std::uint64_t i = 0; i <= n; ++i) put_material(bytes, i, e[i], mu[i], ka[i]);
      const auto lu = static_cast<std::uint32_t>(l);
      const std::span<const coeffs::Material> materials{reinterpret_cast<const coeffs::Material*>(bytes), n + 1};
      std::shared_ptr<const coeffs::MieDegree> c = coeffs::mie_degree_kept(lu, {x, n}, materials);
      if (c) {
        PyResult<Ref> r = mie_pair(std::move(c));
        if (r.ok()) return std::move(r).value().release();
        std::move(r).error().raise();
        return nullptr;
      }
      // A new sphere (a loop's first degree): what mie_entry does with these
      // values, from copies on the stack; where the core fails, the declared
      // path runs it again and reports the failure as it does.
      std::array<double, kInline> sizes;
      std::copy(x, x + n, sizes.begin());
      const std::span<const double> xs{sizes.data(), n};
      bool failed = false;
      PyObject* out = run([&]() -> PyResult<Ref> {
        auto work = [&] { return coeffs::mie_degree_shared(lu, xs, materials); };
        Result<std::shared_ptr<const coeffs::MieDegree>> r =
            coeffs::mie_degree_is_quick(lu, xs, materials) ? work() : without_gil(work);
        if (!r.ok()) {
          failed = true;
          Py_INCREF(Py_None);
          return Ref(Py_None);
        }
        return mie_pair(std::move(r).value());
      });
      if (!failed) return out;
      Py_XDECREF(out);
    }
  }
  return bind::Bound<mie_entry, false>::fast(self, args, nargs, kwnames);
}

PyMethodDef with_fast_path(PyMethodDef row, PyObject* (*fast)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  row.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fast));
  return row;
}

PyResult<Ref> mie_cyl_entry(double kz, std::int32_t m, double k0, views::View<double, 1> radii,
                            views::View<Complex, 1> epsilon, views::View<Complex, 1> mu,
                            views::View<Complex, 1> kappa) {
  const std::vector<double> r = radii.to_vector();
  NUVREL_PY_ASSIGN(std::vector<coeffs::Material> materials, args::material_arrays(epsilon, mu, kappa));
  NUVREL_PY_ASSIGN(coeffs::MieCylContext c,
                   explained(core_call([&] { return coeffs::mie_cyl_coefficients(kz, m, k0, r, materials); }),
                             [&](const std::string& text) { return args::layers_note(text, "radii", r, materials); }));
  NUVREL_PY_ASSIGN(Ref values, block_array(c.t));
  return MieCylClass::record_tuple(std::move(values), std::move(c));
}

module::Classes class_list{
    {"MieContext", nullptr, Group::Mie, &MieClass::impl},
    {"MieCylContext", nullptr, Group::Mie, &MieCylClass::impl},
};

module::Functions function_list{
    {Group::Mie, with_fast_path(
        bind::function<mie_entry>("mie", {"l", "sizes", "epsilon", "mu", "kappa"},
                                  "Record the Mie coefficients of a layered sphere: `coeffs::mie`.",
                                  {NUVREL_LAYER_COUNTS("sizes")}),
        &mie_fast)},
    {Group::Mie, bind::function<mie_cyl_entry>(
        "mie_cyl", {"kz", "m", "k0", "radii", "epsilon", "mu", "kappa"},
        "Record the Mie coefficients of a layered cylinder: `coeffs::mie_cyl`.", {NUVREL_LAYER_COUNTS("radii")})},
};

}  // namespace

}  // namespace nuvrel::py
