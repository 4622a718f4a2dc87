// The 32 lattice-sum gufuncs: the whole Ewald sum (lsum), its real-space part
// (realsum), its reciprocal-space part with the self correction (recsum) and
// one shell of the direct sum (dsum), each for eight kinds of wave family and
// lattice. One loop specification serves all 40 loops; the kind, the sum and
// the label type are its parameters. Names, signatures and docstrings are
// composed from the kind and sum texts.
#include <array>
#include <deque>
#include <string>

#include "../registry.hpp"
#include "loop.hpp"
#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "nuvrel/sf/labels.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

enum class Kind { sw1d, sw1d_shift, sw2d, sw2d_shift, sw3d, cw1d, cw1d_shift, cw2d };

struct KindInfo {
  const char* name;
  bool spherical;
  int labels;     // l and m, l alone (sw1d) or m alone (cylindrical)
  int dim;        // lattice dimension
  bool shift;     // the kind's shift flag
  int r_len;      // components of r; 0 for a scalar shift
  const char* geometry;
};

constexpr KindInfo kKinds[] = {
    {"sw1d", true, 1, 1, false, 0,
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along z; "
     "``m = 0``."},
    {"sw1d_shift", true, 2, 1, true, 3,
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift "
     "``(x, y, z)``."},
    {"sw2d", true, 2, 2, false, 2,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y)``."},
    {"sw2d_shift", true, 2, 2, true, 3,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y, z)``."},
    {"sw3d", true, 2, 3, false, 3,
     "The rows of ``a``, shape ``(3, 3)``, are the lattice vectors; ``kpar`` and ``r`` have shape ``(3,)``."},
    {"cw1d", false, 1, 1, false, 0,
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along "
     "x."},
    {"cw1d_shift", false, 1, 1, true, 2,
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift "
     "``(x, y)``."},
    {"cw2d", false, 1, 2, false, 2,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors; ``kpar`` and "
     "``r`` have shape ``(2,)``."},
};

constexpr const KindInfo& info(Kind k) { return kKinds[static_cast<int>(k)]; }

struct SumInfo {
  const char* prefix;
  const char* title;
  const char* last;   // name of the last input
  const char* text;   // after the summand
  const char* note;   // closing note
};

constexpr const char* kEwaldText =
    "``eta`` sets how the sum divides into a real-space and a reciprocal-space part (the Ewald split); ``eta = 0`` "
    "picks it automatically.";

constexpr SumInfo kSums[] = {
    {"lsum", "The Ewald sum", "eta", kEwaldText,
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where a part does not converge and where the split ``eta`` is too small for full accuracy."},
    {"realsum", "The real-space part of the Ewald sum", "eta", kEwaldText,
     " It also raises ``ValueError`` where the sum does not converge and where the split ``eta`` is too small for "
     "full accuracy."},
    {"recsum", "The reciprocal-space part, with the self correction, of the Ewald sum", "eta", kEwaldText,
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where the sum does not converge and where the split ``eta`` is too small for full accuracy."},
    {"dsum", "Shell ``i`` of the direct sum", "i",
     "Shell ``i`` holds the lattice points whose integer coordinates in the basis ``a`` have the largest magnitude "
     "``i``; the shells ``0, 1, 2, ...`` add up to the sum.",
     ""},
};

// The core signature of a kind; none for the plain ufuncs (1D, no shift).
template <Kind K>
struct Signature {};
template <> struct Signature<Kind::sw1d_shift> { static constexpr std::string_view signature = "(),(),(),(),(),(3),()->()"; };
template <> struct Signature<Kind::sw2d> { static constexpr std::string_view signature = "(),(),(),(2),(2,2),(2),()->()"; };
template <> struct Signature<Kind::sw2d_shift> { static constexpr std::string_view signature = "(),(),(),(2),(2,2),(3),()->()"; };
template <> struct Signature<Kind::sw3d> { static constexpr std::string_view signature = "(),(),(),(3),(3,3),(3),()->()"; };
template <> struct Signature<Kind::cw1d_shift> { static constexpr std::string_view signature = "(),(),(),(),(2),()->()"; };
template <> struct Signature<Kind::cw2d> { static constexpr std::string_view signature = "(),(),(2),(2,2),(2),()->()"; };

constexpr const char* kModeRangeText = "lattice mode exceeds i32 range";

// A label of the integer loops: any int64 that fits 32 bits (the core
// checks the range of degrees and orders).
inline Result<std::int32_t> label(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return Error::invalid(kModeRangeText);
  return static_cast<std::int32_t>(v);
}
inline Result<std::int32_t> label(double x) { return sf::float_label(x); }

// One lattice-sum loop: kind K, part code Part (3: a direct shell), labels of
// type Label. Operands: the labels, k, kpar, a, r, then eta or the shell.
template <Kind K, std::uint64_t Part, class Label>
struct LatticeSumLoop : Signature<K> {
  static constexpr KindInfo kind = info(K);
  static constexpr int L = kind.labels;
  static constexpr int kK = L, kKpar = L + 1, kA = L + 2, kR = L + 3, kLast = L + 4;
  using Out = Complex;
  using Prepared = std::optional<lattice::LatticeCell>;
  static constexpr int nin = L + 5;
  static constexpr LoopFamily family{8, true};

  // The cell of element i: lattice rows and Bloch vector in their 3D places.
  static Result<lattice::LatticeCell> cell(const Inputs& in, std::size_t i) {
    lattice::Mat3 rows{};
    lattice::Vec3 bloch{};
    if constexpr (kind.dim == 1) {
      rows[0] = in.get<double>(kA, i);
      bloch[0] = in.get<double>(kKpar, i);
    } else {
      constexpr std::size_t d = kind.dim;
      const auto q = in.vec<double, d>(kKpar, i);
      const Matrix<double, d> m = read_matrix<double, d>(in, kA, i);
      for (std::size_t u = 0; u < d; ++u) {
        bloch[u] = q[u];
        for (std::size_t v = 0; v < d; ++v) rows[3 * u + v] = m(u, v);
      }
    }
    return lattice::cell::make(rows, bloch, kind.dim);
  }

  // Broadcast kpar and a: one cell for the call, built before any element.
  static Result<Prepared> prepare(const Inputs& in, npy_intp n) {
    if (n < 1 || in.steps[kKpar] != 0 || in.steps[kA] != 0) return Prepared{};
    NUVREL_ASSIGN(lattice::LatticeCell c, cell(in, 0));
    return Prepared{c};
  }

  static lattice::Vec3 shift(const Inputs& in, std::size_t i) {
    if constexpr (kind.r_len == 0) {
      // The spherical chain lies on z, the cylindrical one on x.
      const double r = in.get<double>(kR, i);
      return kind.spherical ? lattice::Vec3{0, 0, r} : lattice::Vec3{r, 0, 0};
    } else {
      const auto r = in.vec<double, kind.r_len>(kR, i);
      lattice::Vec3 s{};
      for (int c = 0; c < kind.r_len; ++c) s[c] = r[c];
      return s;
    }
  }

  static Result<Complex> element(const Prepared& shared, const Inputs& in, std::size_t i) {
    std::array<std::int32_t, 2> labels{};
    for (int j = 0; j < L; ++j) {
      NUVREL_ASSIGN(labels[j], label(in.get<Label>(j, i)));
    }
    lattice::LatticeSumMode mode;
    if constexpr (!kind.spherical) {
      mode = lattice::LatticeSumMode::cylinder(labels[0]);
    } else {
      mode = lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(labels[0]), L == 2 ? labels[1] : 0);
    }
    lattice::LatticeCell own;
    if (!shared) {
      NUVREL_ASSIGN(own, cell(in, i));
    }
    const lattice::LatticeCell& c = shared ? *shared : own;
    const lattice::Vec3 r = shift(in, i);
    Complex eta{};
    std::uint64_t shell = 0;
    if constexpr (Part == lattice::kPartDirect) {
      // A negative shell becomes a huge one, which the core refuses.
      shell = static_cast<std::uint64_t>(in.get<std::int64_t>(kLast, i));
    } else {
      eta = in.get<Complex>(kLast, i);
    }
    return lattice::sum_part(mode, in.get<Complex>(kK, i), c, r, eta, Part, shell);
  }
};

template <Kind K, std::uint64_t Part, class Label>
constexpr UfuncLoopSpec record() {
  using S = LatticeSumLoop<K, Part, Label>;
  using Last = std::conditional_t<Part == lattice::kPartDirect, std::int64_t, Complex>;
  if constexpr (S::L == 1) {
    return loop_record<S, Label, Complex, double, double, double, Last>();
  } else {
    return loop_record<S, Label, Label, Complex, double, double, double, Last>();
  }
}

// The Ewald sums take float64 labels; the direct shells int64 labels first.
template <Kind K, std::uint64_t Part>
struct Records {
  static constexpr UfuncLoopSpec loops[] = {record<K, Part, double>()};
};
template <Kind K>
struct Records<K, lattice::kPartDirect> {
  static constexpr UfuncLoopSpec loops[] = {record<K, lattice::kPartDirect, std::int64_t>(),
                                            record<K, lattice::kPartDirect, double>()};
};

struct Gufunc {
  Kind kind;
  std::uint64_t part;
  const UfuncLoopSpec* loops;
  std::size_t nloops;
  const char* signature;
};

template <Kind K, std::uint64_t Part>
constexpr Gufunc gufunc() {
  const char* sig = nullptr;
  if constexpr (requires { Signature<K>::signature; }) sig = Signature<K>::signature.data();
  return {K, Part, Records<K, Part>::loops, std::size(Records<K, Part>::loops), sig};
}

template <std::uint64_t Part>
constexpr std::array<Gufunc, 8> of_sum() {
  return {gufunc<Kind::sw1d, Part>(),       gufunc<Kind::sw1d_shift, Part>(), gufunc<Kind::sw2d, Part>(),
          gufunc<Kind::sw2d_shift, Part>(), gufunc<Kind::sw3d, Part>(),       gufunc<Kind::cw1d, Part>(),
          gufunc<Kind::cw1d_shift, Part>(), gufunc<Kind::cw2d, Part>()};
}

// In the order of __all__: each sum, then each kind.
constexpr std::array<std::array<Gufunc, 8>, 4> kGufuncs = {of_sum<0>(), of_sum<1>(), of_sum<2>(), of_sum<3>()};

std::string docstring(const std::string& name, const SumInfo& sum, const KindInfo& kind, bool has_signature) {
  std::string d = name + "(";
  d += kind.spherical ? (kind.labels == 2 ? "l, m" : "l") : "m";
  d += ", k, kpar, a, r, ";
  d += sum.last;
  d += ", /, ";
  d += has_signature ? "out=None" : "out=None, *, where=True";
  d += ")\n\n";
  d += sum.title;
  d += " over the lattice points ``R`` of ";
  d += kind.spherical ? "``h_l(k |r + R|) Y_lm(-r - R) exp(i kpar.R)``,"
                      : "``H_m(k |r + R|) exp(i m phi) exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``,";
  d += " without the term at ``r + R = 0``. ";
  d += sum.text;
  d += " ";
  d += kind.geometry;
  d += "\n\nMirrors ``nuvrel.lattice." + name + "``.\n\nDifferences from nuvrel: ";
  d += kind.spherical ? "degrees up to 128" : "orders ``|m|`` up to 128";
  d += "; ``ValueError`` for ";
  if (kind.spherical && kind.labels == 2) d += "``|m| > l``, ";
  d += "non-finite input, ``k = 0`` and a cell of zero volume.";
  d += sum.note;
  return d;
}

}  // namespace

PyStatus add_lattice_sums(PyObject* module) {
  // NumPy keeps the docstring's pointer for the life of the ufunc (and
  // create_ufunc keeps the name): both live until the process ends. A deque
  // never moves its elements.
  static std::deque<std::string> docs;
  for (std::size_t s = 0; s < kGufuncs.size(); ++s) {
    for (const Gufunc& g : kGufuncs[s]) {
      const KindInfo& kind = info(g.kind);
      const std::string name = std::string(kSums[s].prefix) + kind.name;
      const std::string& doc = docs.emplace_back(docstring(name, kSums[s], kind, g.signature != nullptr));
      NUVREL_PY_ASSIGN(Ref u, create_ufunc(name, g.loops, g.nloops, g.signature, doc.c_str()));
      Ref attr(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!attr) return PyError::fetch();
      NUVREL_PY_TRY(module::add_object(module, attr.get(), u.get()));
    }
  }
  return Unit{};
}

}  // namespace nuvrel::py::ufunc
