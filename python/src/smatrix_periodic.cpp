// Bindings of the Fresnel blocks of a chiral interface, the transfer matrix
// of one period, the Bloch bands of a periodic stack and the chirality
// densities of plane modes, with their contexts. Arguments are copied into
// owned core values with the lock held; the core runs without it.
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/smatrix/chirality.hpp"
#include "nuvrel/smatrix/periodic.hpp"
#include "polarization_bytes.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "smatrix_arrays.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

namespace sm = nuvrel::smatrix;
using numerics::ComplexMatrix;
using sm::SMatrix;
using ComplexLike = views::AsArray<Complex>;
using namespace smatrix_arrays;

using Pairs = std::array<std::array<Complex, 2>, 2>;  // [i][p]
using Real2 = std::array<double, 2>;

// [i][p] row by row, as the core reads it.
std::array<Complex, 4> flat(const Pairs& p) { return {p[0][0], p[0][1], p[1][0], p[1][1]}; }

using convert::tuple_of;

using convert::values_array;

// The interval tangent, converted earlier, checked: exactly (2,) finite values.
PyResult<std::array<double, 2>> interval_tangent(views::View<double> v) {
  // The expected length 2 goes to the converter and a failure returns from here, so t(0) and t(1)
  // are read only on a view that has passed the check.
  NUVREL_PY_ASSIGN(views::View<double> t, convert::real_tangent_1d(std::move(v), 2));
  return std::array<double, 2>{t(0), t(1)};
}

// ---- Fresnel blocks ------------------------------------------------------------

struct FresnelBinding {
  using Core = sm::FresnelContext;

  // No size parameter is listed: the Fresnel arrays have fixed shapes, (2, 2) for ks and kzs and
  // (2,) for zs, and the pullback below fixes the S-matrix order at 2.
  static constexpr std::array<const char*, 0> state_spec_params{};

  // Forward derivative at the recorded point. Tangents of ks, kzs and zs are shape-checked in that
  // order, so the first bad one decides the error, and the core then combines them with the
  // context into the tangent of the S-matrix.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike ks, ComplexLike kzs, ComplexLike zs) {
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(ks.view), 2, 2));
    NUVREL_PY_ASSIGN(views::View<Complex> zv, convert::complex_tangent_2d(std::move(kzs.view), 2, 2));
    NUVREL_PY_ASSIGN(views::View<Complex> iv, convert::complex_tangent_1d(std::move(zs.view), 2));
    // Row by row, [i][p], the order flat() gives the recorded inputs: entry (1, 0) lands at index
    // 2. Changing one layout without the other would pair tangents with the wrong inputs.
    const std::array<Complex, 4> dk{kv(0, 0), kv(0, 1), kv(1, 0), kv(1, 1)};
    const std::array<Complex, 4> dkz{zv(0, 0), zv(0, 1), zv(1, 0), zv(1, 1)};
    const std::array<Complex, 2> dz{iv(0), iv(1)};
    // The lambda runs without the lock, so it may use only the context and the plain arrays built
    // above, never a Python object or a call that raises a Python error.
    NUVREL_PY_ASSIGN(SMatrix ds, core_call([&] { return sm::interface_ops::fresnel_pushforward(c, dk, dkz, dz); }));
    return smatrix_to_array(ds);
  }

  // Reverse derivative: one (2, 2, 2, 2) cotangent of the S-matrix gives a tuple of cotangents for
  // ks, kzs and zs, in the argument order of pushforward.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    NUVREL_PY_ASSIGN(SMatrix g, smatrix_cotangent(std::move(cotangent), 2));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::interface_ops::fresnel_pullback(c, g); }));
    // The core returns the three cotangents end to end: indices 0 to 3 are ks, 4 to 7 kzs, and 8
    // and 9 zs. The span only borrows r, so r has to stay alive until the last array is built.
    const std::span<const Complex> all(r);
    std::vector<Ref> items;
    NUVREL_PY_ASSIGN(Ref kbar, values_array(all.subspan(0, 4), {2, 2}));
    NUVREL_PY_ASSIGN(Ref kzbar, values_array(all.subspan(4, 4), {2, 2}));
    NUVREL_PY_ASSIGN(Ref zbar, values_array(all.subspan(8, 2), {2}));
    items.push_back(std::move(kbar));
    items.push_back(std::move(kzbar));
    items.push_back(std::move(zbar));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    // The Python names follow the order of the C++ parameters after the context, so reordering a
    // signature means reordering its list too.
    return {bind::method<&pushforward>("pushforward", {"ks", "kzs", "zs"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Runs the core once for both results: r.first becomes the returned array, and r.second, the
// context later derivatives need, is moved into the Python object recorded with it.
PyResult<Ref> fresnel_entry(Pairs ks, Pairs kzs, std::array<Complex, 2> zs) {
  NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::fresnel(flat(ks), flat(kzs), zs); }));
  NUVREL_PY_ASSIGN(Ref values, smatrix_to_array(r.first));
  return classes::ContextClass<FresnelBinding>::record_tuple(std::move(values), std::move(r.second));
}

// ---- transfer matrix of one period -----------------------------------------------

struct PeriodicBinding {
  using Core = sm::SMatrixPeriodicContext;

  // Array sizes here depend on the recorded stack, unlike the fixed Fresnel shapes, so n is
  // listed; the methods below take it from c.order().
  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // The tangent must have the order of the recorded S-matrix, not just a valid (2, 2, n, n) shape,
  // since the core combines it with values saved in the context.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike smats) {
    NUVREL_PY_ASSIGN(SMatrix ds, smatrix_tangent(std::move(smats), c.order()));
    NUVREL_PY_ASSIGN(ComplexMatrix dt, core_call([&] { return sm::periodic_ops::transfer_pushforward(c, ds); }));
    return convert::complex_array_from_shape(std::move(dt));
  }

  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    // The transfer matrix joins two groups of n amplitudes, so its side is 2n: for n = 3 the
    // cotangent must be (6, 6), and the result goes back to the (2, 2, 3, 3) shape of smats.
    const std::uint64_t n2 = 2 * c.order();
    NUVREL_PY_ASSIGN(ComplexMatrix g, convert::owned_complex_2d(std::move(cotangent.view), n2, n2));
    NUVREL_PY_ASSIGN(SMatrix s, core_call([&] { return sm::periodic_ops::transfer_pullback(c, g); }));
    return smatrix_to_array(s);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"smats"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> periodic_entry(views::View<Complex, 4> smats) {
  // Shape errors are raised here, under the Python argument name, before the core starts.
  NUVREL_PY_ASSIGN(SMatrix s, smatrix_argument(smats, "smats"));
  // s is moved into the core and must not be read after this call.
  NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::periodic(std::move(s)); }));
  // Only r.first is moved out here; r.second is still intact for the context object on the next
  // line.
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(r.first)));
  return classes::ContextClass<PeriodicBinding>::record_tuple(std::move(values), std::move(r.second));
}

// ---- Bloch bands -------------------------------------------------------------------

struct BandsBinding {
  using Core = sm::BandsContext;

  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // period stays a raw object so that it can be converted under its own name. Both steps on it
  // come before the shape check of smats, so when both arguments are bad the period error is the
  // one raised.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike smats, PyObject* period) {
    NUVREL_PY_ASSIGN(views::View<double> pv, convert::tangent_argument(period, "period"));
    NUVREL_PY_ASSIGN(const double dp, convert::real_tangent_value(std::move(pv)));
    NUVREL_PY_ASSIGN(SMatrix ds, smatrix_tangent(std::move(smats), c.order()));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::periodic_ops::bands_pushforward(c, ds, dp); }));
    std::vector<Ref> items;
    // r.first holds the wavenumber tangents and gets a one-dimensional shape from its own length;
    // r.second holds the eigenvector tangents and carries its shape with it.
    NUVREL_PY_ASSIGN(Ref dq, values_array(std::span<const Complex>(r.first), {r.first.size()}));
    NUVREL_PY_ASSIGN(Ref dv, convert::complex_array_from_shape(std::move(r.second)));
    items.push_back(std::move(dq));
    items.push_back(std::move(dv));
    return tuple_of(std::move(items));
  }

  // Takes cotangents of both recorded outputs. Their sizes come from the number m of recorded
  // wavenumbers: (m,) for the wavenumbers and (m, m) for the eigenvectors.
  static PyResult<Ref> pullback(const Core& c, ComplexLike wavenumbers, ComplexLike eigenvectors) {
    const std::uint64_t m = c.wavenumbers.size();
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g, convert::complex_cotangent_1d(std::move(wavenumbers.view), m));
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(eigenvectors.view), m, m));
    // g is only lent as a span, so the buffer has to outlive the call, while w is handed over and
    // is not to be used afterwards.
    NUVREL_PY_ASSIGN(auto r, core_call([&] {
                       return sm::periodic_ops::bands_pullback(c, std::span<const Complex>(g.data(), g.size()),
                                                               std::move(w));
                     }));
    NUVREL_PY_ASSIGN(Ref sbar, smatrix_to_array(r.first));
    // PyFloat_FromDouble returns a new reference, or null with a Python exception set; that
    // exception is turned into the returned error.
    PyObject* p = PyFloat_FromDouble(r.second);
    if (p == nullptr) return PyError::fetch();
    // The order matches the arguments of pushforward: smats first, then period.
    return convert::tuple_of_refs(std::move(sbar), Ref(p));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"smats", "period"}, ""),
            bind::method<&pullback>("pullback", {"wavenumbers", "eigenvectors"}, "")};
  }
};

// Unlike the other entry points, the core returns just the context here, and both output arrays
// are read out of it. The result is the flat tuple (wavenumbers, eigenvectors, context).
PyResult<Ref> bands_entry(views::View<Complex, 4> smats, double period) {
  NUVREL_PY_ASSIGN(SMatrix s, smatrix_argument(smats, "smats"));
  NUVREL_PY_ASSIGN(sm::BandsContext c, core_call([&] { return sm::bands(std::move(s), period); }));
  std::vector<Ref> items;
  NUVREL_PY_ASSIGN(Ref q, values_array(std::span<const Complex>(c.wavenumbers), {c.wavenumbers.size()}));
  NUVREL_PY_ASSIGN(Ref v, convert::matrix_to_array(c.eig.eigenvectors));
  // c is moved away here, so the two arrays above have to be built first; moving this line up
  // would leave them reading a moved-from context.
  NUVREL_PY_ASSIGN(Ref context, classes::ContextClass<BandsBinding>::new_object(std::move(c)));
  items.push_back(std::move(q));
  items.push_back(std::move(v));
  items.push_back(std::move(context));
  return tuple_of(std::move(items));
}

// ---- chirality densities ------------------------------------------------------------

struct DensityBinding {
  using Core = sm::ChiralityDensityContext;

  // Here n is the number of modes, c.modes(), which sets the length of ks and normal and the
  // column count of the densities.
  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // interval is converted first, but its length and finiteness are checked last, after ks and
  // normal. An interval that cannot be converted is therefore reported before a bad ks, while one
  // of the wrong length is reported after it.
  static PyResult<Ref> pushforward(const Core& c, ComplexLike ks, ComplexLike normal, PyObject* interval) {
    const std::uint64_t n = c.modes();
    NUVREL_PY_ASSIGN(views::View<double> iv, convert::tangent_argument(interval, "interval"));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dk, convert::complex_tangent_vector(std::move(ks.view), n));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dq, convert::complex_tangent_vector(std::move(normal.view), n));
    NUVREL_PY_ASSIGN(const auto dz, interval_tangent(std::move(iv)));
    // The spans borrow dk and dq, which live until the function returns and so outlast the call.
    NUVREL_PY_ASSIGN(ComplexMatrix t, core_call([&] {
                       return sm::chirality::density_pushforward(c, std::span<const Complex>(dk.data(), dk.size()),
                                                                 std::span<const Complex>(dq.data(), dq.size()), dz);
                     }));
    return convert::complex_array_from_shape(std::move(t));
  }

  // The cotangent has three rows and one column per mode. With n = 4, a (3, 4) input gives
  // cotangents of shapes (4,), (4,) and (2,) for ks, normal and interval.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    const std::uint64_t n = c.modes();
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), 3, n));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::chirality::density_pullback(c, w); }));
    std::vector<Ref> items;
    NUVREL_PY_ASSIGN(Ref kbar, values_array(std::span<const Complex>(r.ks), {n}));
    NUVREL_PY_ASSIGN(Ref qbar, values_array(std::span<const Complex>(r.normal), {n}));
    // The interval is real, so its cotangent is returned as doubles, while those of ks and normal
    // stay complex.
    NUVREL_PY_ASSIGN(Ref zbar, values_array(std::span<const double>(r.interval), {2}));
    items.push_back(std::move(kbar));
    items.push_back(std::move(qbar));
    items.push_back(std::move(zbar));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"ks", "normal", "interval"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> density_entry(views::View<Complex, 1> ks, views::View<Complex, 1> normal, Real2 interval) {
  // Both views are copied into vectors first, because the lambda below runs without the lock and
  // moves them into the core.
  std::vector<Complex> k = ks.to_vector(), q = normal.to_vector();
  NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::chirality_density(std::move(k), std::move(q), interval); }));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(r.first)));
  return classes::ContextClass<DensityBinding>::record_tuple(std::move(values), std::move(r.second));
}

// Works like DensityBinding, but each mode is given by a real transverse pair instead of a complex
// ks value, so that tangent and cotangent are real (n, 2) arrays. The polarizations and axis given
// at recording have no derivative arguments or results.
struct OrientedBinding {
  using Core = sm::OrientedChiralityContext;

  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // Converted in argument order: transverse, normal, interval.
  static PyResult<Ref> pushforward(const Core& c, PyObject* transverse, PyObject* normal_tangent, PyObject* interval) {
    const std::uint64_t n = c.modes();
    // All three conversions come before the first shape check, so an argument that cannot be
    // converted is reported ahead of one with the wrong shape, even when it comes later in the
    // list.
    NUVREL_PY_ASSIGN(views::View<double> tv, convert::tangent_argument(transverse, "transverse"));
    // Converted by hand because a ComplexLike parameter would already be converted before the body
    // runs, ahead of transverse, and the argument order would be lost.
    NUVREL_PY_ASSIGN(ComplexLike normal, bind::From<ComplexLike>::convert(normal_tangent, "normal"));
    NUVREL_PY_ASSIGN(views::View<double> iv, convert::tangent_argument(interval, "interval"));
    NUVREL_PY_ASSIGN(views::View<double> tt, convert::real_tangent_2d(std::move(tv), n, 2));
    // Owned copy for the core, one pair per mode: row j of the (n, 2) view becomes dt[j]. The loop
    // bound relies on the shape check just above.
    std::vector<std::array<double, 2>> dt(n);
    for (std::uint64_t j = 0; j < n; ++j) dt[j] = {tt(j, 0), tt(j, 1)};
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> dq, convert::complex_tangent_vector(std::move(normal.view), n));
    NUVREL_PY_ASSIGN(const auto dz, interval_tangent(std::move(iv)));
    NUVREL_PY_ASSIGN(ComplexMatrix t, core_call([&] {
                       return sm::chirality::oriented_pushforward(c, dt, std::span<const Complex>(dq.data(), dq.size()),
                                                                  dz);
                     }));
    return convert::complex_array_from_shape(std::move(t));
  }

  // Takes the same (3, n) cotangent shape as the density pullback; the first result is real, with
  // two columns per mode.
  static PyResult<Ref> pullback(const Core& c, ComplexLike cotangent) {
    const std::uint64_t n = c.modes();
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), 3, n));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return sm::chirality::oriented_pullback(c, w); }));
    // The pairs are laid end to end, so mode j sits at 2j and 2j + 1, and three modes give six
    // values for shape (3, 2). This local hides the function flat() defined above.
    std::vector<double> flat;
    flat.reserve(2 * n);
    for (const auto& t : r.transverse) flat.insert(flat.end(), t.begin(), t.end());
    std::vector<Ref> items;
    NUVREL_PY_ASSIGN(Ref tbar, values_array(std::span<const double>(flat), {n, 2}));
    NUVREL_PY_ASSIGN(Ref qbar, values_array(std::span<const Complex>(r.normal), {n}));
    NUVREL_PY_ASSIGN(Ref zbar, values_array(std::span<const double>(r.interval), {2}));
    items.push_back(std::move(tbar));
    items.push_back(std::move(qbar));
    items.push_back(std::move(zbar));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"transverse", "normal", "interval"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Counts are not compared in the body: the same_count checks registered with this function in
// function_list match normal and polarizations against transverse.
PyResult<Ref> oriented_entry(views::View<double, 2> transverse, views::View<Complex, 1> normal,
                             PolarizationBytes polarizations, std::uint64_t axis, Real2 interval) {
  NUVREL_PY_ASSIGN(auto rows, convert::real_rows2(transverse, "transverse"));
  std::vector<Complex> q = normal.to_vector();
  // rows, q and the polarization items are all moved into the core, so none of them may be read
  // after this call.
  NUVREL_PY_ASSIGN(auto r, core_call([&] {
                     return sm::oriented_chirality(std::move(rows), std::move(q), std::move(polarizations.items), axis,
                                                   interval);
                   }));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(r.first)));
  return classes::ContextClass<OrientedBinding>::record_tuple(std::move(values), std::move(r.second));
}

// Every binding whose ContextClass is used by an entry point above has a row here; a new context
// type needs one as well.
module::Classes class_list{
    {"BandsContext", nullptr, Group::SMatrices, &classes::ContextClass<BandsBinding>::impl},
    {"ChiralityDensityContext", nullptr, Group::SMatrices, &classes::ContextClass<DensityBinding>::impl},
    {"FresnelContext", nullptr, Group::SMatrices, &classes::ContextClass<FresnelBinding>::impl},
    {"OrientedChiralityContext", nullptr, Group::SMatrices, &classes::ContextClass<OrientedBinding>::impl},
    {"SMatrixPeriodicContext", nullptr, Group::SMatrices, &classes::ContextClass<PeriodicBinding>::impl},
};

// Each name list follows the parameter order of its C++ entry point. Only oriented_chirality adds
// count checks: transverse with four rows and normal with three values, for example, is refused.
module::Functions function_list{
    {Group::SMatrices, bind::function<bands_entry>(
        "bands", {"smats", "period"},
        "Record the Bloch wavenumbers and eigenvectors of a periodic stack: `smatrix::bands`.")},
    {Group::SMatrices, bind::function<density_entry>(
        "chirality_density", {"ks", "normal", "interval"},
        "Record the chirality-density coefficients of plane modes: `smatrix::chirality_density`.")},
    {Group::SMatrices, bind::function<fresnel_entry>(
        "fresnel", {"ks", "kzs", "zs"}, "Record the Fresnel blocks of a chiral interface: `smatrix::fresnel`.")},
    {Group::SMatrices, bind::function<oriented_entry>(
        "oriented_chirality", {"transverse", "normal", "polarizations", "axis", "interval"},
        "Record the signed helicity forms of plane modes for any normal: `smatrix::oriented_chirality`.",
        {bind::same_count("normal", "transverse", 0, sm::kOrientedInputs),
         bind::same_count("polarizations", "transverse", 0, sm::kOrientedInputs)})},
    {Group::SMatrices, bind::function<periodic_entry>(
        "smatrix_periodic", {"smats"}, "Record the transfer matrix of one period of a stack: `smatrix::periodic`.")},
};

}  // namespace

}  // namespace nuvrel::py
