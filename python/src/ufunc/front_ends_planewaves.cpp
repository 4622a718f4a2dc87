// The plane-wave front ends vpw_M, vpw_N, vpw_A and translate (published as
// pw_translate) and the ufuncs behind them. Six Python numbers (and an int
// helicity) are computed here; every other call goes unchanged to the
// registered ufunc of the same name.
#include <array>
#include <optional>

#include "../bind.hpp"
#include "../call.hpp"
#include "../registry.hpp"
#include "fast_paths.hpp"
#include "ffi.hpp"
#include "loop.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

using pw::Vec3;
namespace pol = pw::polarization;

// Calls of 1024 or more elements may use the thread pool, provided the output overlaps no input
// and at least two threads are available. The second setting clears the floating-point status
// after a successful run too.
constexpr LoopFamily kPlaneFamily{1024, true};

// 0: M = -i phi_hat, 1: N = -theta_hat, 2: A of helicity p.
Result<Vec3> polarization_of(int kind, const Vec3& k, std::int64_t p) {
  // With phi_hat = (-sin phi, cos phi, 0), the product -i phi_hat is (i sin phi, -i cos phi, 0),
  // which the last return of this branch builds.
  if (kind == 0) {
    NUVREL_ASSIGN(const pol::WaveDirection d, pol::wave_direction(k));
    // On the z axis phi has no defined value, so phi = 0 is taken: sin 0 = 0 and cos 0 = 1 give
    // (0, -i, 0). Both parts of krho are tested because the wave vector may be complex.
    if (d.krho.re == 0.0 && d.krho.im == 0.0) return Vec3{Complex{0.0, 0.0}, Complex{0.0, -1.0}, Complex{0.0, 0.0}};
    return Vec3{mul_i(d.sin_phi), -mul_i(d.cos_phi), Complex{0.0, 0.0}};
  }
  if (kind == 1) return pol::vector(k, 1, false);
  // The range test must come before the narrowing to 8 bits, where 256 would wrap to 0 and pass as
  // negative helicity.
  if (p != 0 && p != 1) return Error::invalid("polarization must be 0 or 1");
  return pol::vector(k, static_cast<std::uint8_t>(p), true);
}

// Path for one element that shares nothing. The polarization is found before the phase is applied,
// so a wave vector refused there is reported ahead of anything wrong with the position.
Result<Vec3> plane_wave(int kind, const Vec3& k, const std::array<double, 3>& r, std::int64_t p) {
  if (kind == 2 && p != 0 && p != 1) return Error::invalid("polarization must be 0 or 1");
  NUVREL_ASSIGN(const Vec3 e, polarization_of(kind, k, p));
  return pw::vector_plane_wave(e, k, {Complex{r[0], 0.0}, Complex{r[1], 0.0}, Complex{r[2], 0.0}});
}

// T is the stored type of kx, ky and kz. Float64 components are widened to complex here, so the
// same element code serves the real and the complex loop.
template <class T>
Vec3 wave_vector(const Inputs& in, std::size_t i) {
  return {Complex(in.get<T>(0, i)), Complex(in.get<T>(1, i)), Complex(in.get<T>(2, i))};
}
std::array<double, 3> position(const Inputs& in, std::size_t i) {
  return {in.get<double>(3, i), in.get<double>(4, i), in.get<double>(5, i)};
}

// A wave vector (and helicity) shared by every element gives its
// polarization once, and its error ends the call before any element.
template <int Kind, class T>
struct PlaneWaveLoop {
  using Out = Vec3;
  // The helicity is the seventh input, operand 6, after the three wave-vector components and the
  // three coordinates.
  static constexpr int nin = Kind == 2 ? 7 : 6;
  static constexpr LoopFamily family = kPlaneFamily;
  using Prepared = std::optional<Vec3>;
  // The frame runs this once before any element. An empty optional is not an error; it tells
  // element to compute each polarization itself.
  static Result<Prepared> prepare(const Inputs& in, npy_intp n) {
    // With no elements there is nothing to read at index 0, and a single element gains nothing
    // from sharing.
    if (n < 2) return Prepared{};
    // An outer stride of 0 means the operand is broadcast. Operands 3 to 5 are coordinates and may
    // vary freely, so a = 3 is mapped to operand 6, the helicity. For 5000 positions and one k,
    // the polarization is computed once instead of 5000 times.
    for (int a = 0; a < (Kind == 2 ? 4 : 3); ++a)
      if (in.steps[a == 3 ? 6 : a] != 0) return Prepared{};
    // Index 0 stands for every element here, since the strides were just found to be zero. A
    // failure returns from prepare and the frame stores no output.
    NUVREL_ASSIGN(const Vec3 e, polarization_of(Kind, wave_vector<T>(in, 0), Kind == 2 ? in.get<std::int64_t>(6, 0) : 0));
    return Prepared{e};
  }
  // On the parallel path several threads call this with the same shared value, so it must stay
  // read-only.
  static Result<Vec3> element(const Prepared& shared, const Inputs& in, std::size_t i) {
    if (!shared) return plane_wave(Kind, wave_vector<T>(in, i), position(in, i), Kind == 2 ? in.get<std::int64_t>(6, i) : 0);
    const std::array<double, 3> r = position(in, i);
    // Only the polarization is reused; the wave vector is still read because the phase depends on
    // k and r together.
    return pw::vector_plane_wave(*shared, wave_vector<T>(in, i),
                                 {Complex{r[0], 0.0}, Complex{r[1], 0.0}, Complex{r[2], 0.0}});
  }
};

template <class T>
struct TranslateLoop {
  using Out = Complex;
  static constexpr int nin = 6;
  static constexpr LoopFamily family = kPlaneFamily;
  // The phase needs no polarization, so there is no prepare step and each element stands alone.
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    return pw::translation_phase(wave_vector<T>(in, i), position(in, i));
  }
};

using d = double;
using D = Complex;
using q = std::int64_t;

// The float64 record comes before the complex one, so a search in this order settles on real wave
// vectors when they fit. Coordinates are float64 in both records, which is why arrays of complex
// positions are not taken.
template <int Kind>
constexpr UfuncLoopSpec kWaveLoops[] = {loop_record<PlaneWaveLoop<Kind, d>, d, d, d, d, d, d>(),
                                        loop_record<PlaneWaveLoop<Kind, D>, D, D, D, d, d, d>()};
constexpr UfuncLoopSpec kHelicityLoops[] = {loop_record<PlaneWaveLoop<2, d>, d, d, d, d, d, d, q>(),
                                            loop_record<PlaneWaveLoop<2, D>, D, D, D, d, d, d, q>()};
constexpr UfuncLoopSpec kTranslateLoops[] = {loop_record<TranslateLoop<d>, d, d, d, d, d, d>(),
                                             loop_record<TranslateLoop<D>, D, D, D, d, d, d>()};

#define NUVREL_VPW_DIFFERENCES "Differences from nuvrel: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."
// The order is translate, vpw_M, vpw_N, vpw_A; plane_wave_ufuncs picks these texts by index, so
// both must change together.
constexpr const char* kUfuncDocs[] = {
    "translate(kx, ky, kz, x, y, z, /, out=None)\n\n"
    "``exp(i k.r)``, the plane-wave translation phase.\n\n"
    "Mirrors ``nuvrel.pw.translate``.\n\n"
    "Differences from nuvrel: real positions; ``ValueError`` for non-finite input.",
    "vpw_M(kx, ky, kz, x, y, z, /, out=None)\n\n"
    "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``, in Cartesian components.\n\n"
    "Mirrors ``nuvrel.special.vpw_M``.\n\n" NUVREL_VPW_DIFFERENCES,
    "vpw_N(kx, ky, kz, x, y, z, /, out=None)\n\n"
    "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``, in Cartesian components.\n\n"
    "Mirrors ``nuvrel.special.vpw_N``.\n\n" NUVREL_VPW_DIFFERENCES,
    "vpw_A(kx, ky, kz, x, y, z, p, /, out=None)\n\n"
    "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``p`` (1 positive, 0 negative), "
    "in Cartesian components.\n\n"
    "Mirrors ``nuvrel.special.vpw_A``.\n\n" NUVREL_VPW_DIFFERENCES,
};

// ---- front ends ------------------------------------------------------------------

// A Python float, complex or int (or a subclass) as a complex number;
// anything else (arrays, NumPy scalars of other types) is not a number here.
std::optional<Complex> scalar_complex(PyObject* o) {
  // The check admits subclasses, so a NumPy float64 scalar counts as a Python float while a
  // float32 scalar does not.
  if (PyFloat_Check(o)) return Complex{PyFloat_AS_DOUBLE(o), 0.0};
  if (PyComplex_Check(o)) return Complex{PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)};
  if (PyLong_Check(o)) {
    const double v = PyLong_AsDouble(o);
    // -1.0 is also a valid result, so only a pending exception marks failure. An int too large for
    // a double, such as 10**400, has its error cleared and is left to the registered ufunc.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Complex{v, 0.0};
  }
  return std::nullopt;
}

// The wave vector and the real position of six plain numbers.
bool scalar_arguments(const std::array<PyObject*, 6>& a, Vec3& k, std::array<double, 3>& r) {
  // Values are gathered here first, so k and r are written only once all six arguments have been
  // accepted.
  std::array<Complex, 6> v;
  for (int i = 0; i < 6; ++i) {
    auto c = scalar_complex(a[i]);
    if (!c) return false;
    v[i] = *c;
  }
  // A position such as 2+0j is accepted as 2.0, while 2+1j or a NaN imaginary part returns false
  // and sends the call to the ufunc.
  for (int i = 3; i < 6; ++i)
    if (!(v[i].im == 0.0)) return false;
  k = {v[0], v[1], v[2]};
  r = {v[3].re, v[4].re, v[5].re};
  return true;
}

// The wave vector's and the position's refusals name their own arguments.
std::string wave_note(const std::string& text, const std::array<PyObject*, 6>& a) {
  static constexpr const char* kNames[] = {"kx", "ky", "kz", "x", "y", "z"};
  // The match is on the exact error text, so rewording either message elsewhere would silently
  // drop the note. Any other text gives -1, which skips the loop and returns an empty note.
  const int from = text == "wavevector must be finite" ? 0 : text == "field position must be finite" ? 3 : -1;
  std::string note;
  // Stops at the first argument that yields a note, so with y and z both infinite only y is named.
  for (int i = from; from >= 0 && i < from + 3 && note.empty(); ++i) note = convert::infinite_argument_note(kNames[i], a[i]);
  return note;
}

template <int Kind>
PyResult<Ref> wave_values(const std::array<PyObject*, 6>& a, PyObject* p, const bind::Rest& rest,
                          const bind::Keywords& kw, Slot slot) {
  Vec3 k;
  std::array<double, 3> r;
  // For kinds 0 and 1 p is null, and the Kind test keeps it from being inspected. The conversion
  // comes last, so k and r are filled whenever native is true.
  const bool native = rest.size == 0 && kw.items.empty() && (Kind != 2 || PyLong_Check(p)) && scalar_arguments(a, k, r);
  if (!native) {
    // Only the helicity ufunc has a seventh input; for the other kinds the null p must not be
    // passed on.
    if (Kind == 2) return call_registered(slot, {a[0], a[1], a[2], a[3], a[4], a[5], p}, rest, kw);
    return call_registered(slot, {a[0], a[1], a[2], a[3], a[4], a[5]}, rest, kw);
  }
  std::int64_t pv = 0;
  if constexpr (Kind == 2) {
    // An int passed the type check but may still not fit 64 bits, and that error is returned from
    // here. A value that fits but is not 0 or 1 is refused by plane_wave.
    NUVREL_PY_ASSIGN(pv, args::to_int64(p, "pol"));
  }
  Result<Vec3> v = plane_wave(Kind, k, r, pv);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return fast_paths::small_complex_array(v.value().data(), 3);
}

template <int Kind>
PyResult<Ref> wave_front_end(const std::array<PyObject*, 6>& a, PyObject* p, const bind::Rest& rest,
                             const bind::Keywords& kw, Slot slot) {
  PyResult<Ref> r = wave_values<Kind>(a, p, rest, kw, slot);
  if (r.ok()) return r;
  // Errors of both the native and the ufunc path come through here, so an infinite argument is
  // explained the same way on either.
  return infinite_explained(std::move(r).error(), [&](const std::string& text) { return wave_note(text, a); });
}

PyResult<Ref> vpw_M(PyObject* kx, PyObject* ky, PyObject* kz, PyObject* x, PyObject* y, PyObject* z, bind::Rest rest,
                    bind::Keywords kw) {
  return wave_front_end<0>({kx, ky, kz, x, y, z}, nullptr, rest, kw, Slot::vpw_M);
}
PyResult<Ref> vpw_N(PyObject* kx, PyObject* ky, PyObject* kz, PyObject* x, PyObject* y, PyObject* z, bind::Rest rest,
                    bind::Keywords kw) {
  return wave_front_end<1>({kx, ky, kz, x, y, z}, nullptr, rest, kw, Slot::vpw_N);
}
PyResult<Ref> vpw_A(PyObject* kx, PyObject* ky, PyObject* kz, PyObject* x, PyObject* y, PyObject* z, PyObject* p,
                    bind::Rest rest, bind::Keywords kw) {
  return wave_front_end<2>({kx, ky, kz, x, y, z}, p, rest, kw, Slot::vpw_A);
}

PyResult<Ref> translate(PyObject* kx, PyObject* ky, PyObject* kz, PyObject* x, PyObject* y, PyObject* z,
                        bind::Rest rest, bind::Keywords kw) {
  Vec3 k;
  std::array<double, 3> r;
  // Extra positional arguments or keywords such as out= force the ufunc even when all six values
  // are plain numbers.
  if (rest.size != 0 || !kw.items.empty() || !scalar_arguments({kx, ky, kz, x, y, z}, k, r))
    return call_registered(Slot::translate, {kx, ky, kz, x, y, z}, rest, kw);
  Result<Complex> v = pw::translation_phase(k, r);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  // The native path returns a Python complex, not an array as the vector waves do.
  return Ref(PyComplex_FromDoubles(v.value().re, v.value().im));
}

}  // namespace

// The position in the result matches the index into kUfuncDocs. The first creation that fails
// returns its error, and the references already held in out are released.
PyResult<std::array<Ref, 4>> plane_wave_ufuncs() {
  std::array<Ref, 4> out;
  NUVREL_PY_ASSIGN(out[0], create_ufunc("translate", kTranslateLoops, nullptr, kUfuncDocs[0]));
  NUVREL_PY_ASSIGN(out[1], create_ufunc("vpw_M", kWaveLoops<0>, nullptr, kUfuncDocs[1]));
  NUVREL_PY_ASSIGN(out[2], create_ufunc("vpw_N", kWaveLoops<1>, nullptr, kUfuncDocs[2]));
  NUVREL_PY_ASSIGN(out[3], create_ufunc("vpw_A", kHelicityLoops, nullptr, kUfuncDocs[3]));
  return out;
}

}  // namespace nuvrel::py::ufunc

namespace nuvrel::py {

// Spliced between string literals in the table below, so it must remain a literal and keep its
// closing blank line.
#define NUVREL_VPW_NOTE                                                          \
  "The last axis holds x, y and z. Python scalars take a direct native path\n"   \
  "that also accepts complex positions with zero imaginary part. Arrays and\n"   \
  "ufunc options use the ufunc of the same name, which requires real\n"         \
  "positions.\n\n"
#define NUVREL_VPW_TAIL "Differences from nuvrel: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\nnon-finite input."

namespace {

// Whatever lands in *args or **kwargs reaches the front ends as rest and kw. The helicity is
// called pol here but p in the ufunc's own docstring.
module::Functions function_list{
    {Group::ScalarsAndFrontEnds, bind::function<ufunc::vpw_A>(
        "vpw_A", {"kx", "ky", "kz", "x", "y", "z", "pol", "*args", "**kwargs"},
        "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``pol`` (1 positive, 0 negative).\n\n"
        NUVREL_VPW_NOTE "Mirrors ``nuvrel.special.vpw_A``.\n\n" NUVREL_VPW_TAIL)},
    {Group::ScalarsAndFrontEnds, bind::function<ufunc::vpw_M>(
        "vpw_M", {"kx", "ky", "kz", "x", "y", "z", "*args", "**kwargs"},
        "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``.\n\n"
        NUVREL_VPW_NOTE "Mirrors ``nuvrel.special.vpw_M``.\n\n" NUVREL_VPW_TAIL)},
    {Group::ScalarsAndFrontEnds, bind::function<ufunc::vpw_N>(
        "vpw_N", {"kx", "ky", "kz", "x", "y", "z", "*args", "**kwargs"},
        "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``.\n\n"
        NUVREL_VPW_NOTE "Mirrors ``nuvrel.special.vpw_N``.\n\n" NUVREL_VPW_TAIL)},
    {Group::ScalarsAndFrontEnds, bind::function<ufunc::translate>(
        "translate", {"kx", "ky", "kz", "x", "y", "z", "*args", "**kwargs"},
        "Plane-wave translation phase exp(i k.r) with array broadcasting.\n\n"
        "Python scalars take a direct native path that also accepts complex\n"
        "positions with zero imaginary part. Arrays and ufunc options use the\n"
        "ufunc of the same name, which requires real positions.\n\n"
        "Mirrors ``nuvrel.pw.translate``.\n\n"
        "Differences from nuvrel: real positions; ``ValueError`` for non-finite input."),
     {"pw_translate", "nuvrel_rs.pw", 1}},
};

}  // namespace

}  // namespace nuvrel::py
