// Loops of the coordinate-transform ufuncs: a point ufunc "(d)->(d)" and a
// vector ufunc "(d),(d)->(d)" per transform, d = 3, or 2 for the polar pair.
// Serial: an element is a few library calls, less than a task hand-off.
#include "loop.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

using coordinates::Point;
using coordinates::Transform;

// No parallel path; NumPy's floating-point status is left as the transform
// left it after a run without error.
constexpr LoopFamily kCoordinateFamily{0, false};

template <int D>
Point read_point(const Inputs& in, int k, std::size_t i) {
  const auto v = in.vec<double, D>(k, i);
  if constexpr (D == 3) {
    return {v[0], v[1], v[2]};
  } else {
    return {v[0], v[1], 0.0};
  }
}

template <Transform K>
struct PointLoop {
  static constexpr int d = coordinates::dimension(K);
  static constexpr std::string_view signature = d == 3 ? "(3)->(3)" : "(2)->(2)";
  using Out = std::array<double, d>;
  static constexpr int nin = 1;
  static constexpr LoopFamily family = kCoordinateFamily;
  static Result<Out> element(const Inputs& in, std::size_t i) {
    const Point p = read_point<d>(in, 0, i);
    if (!coordinates::finite3(p)) return Error::invalid("coordinates must be finite");
    const Point q = coordinates::point_of<K>(p);
    Out o;
    for (int c = 0; c < d; ++c) o[c] = q[c];
    return o;
  }
};

template <Transform K, class T>
struct VectorLoop {
  static constexpr int d = coordinates::dimension(K);
  static constexpr std::string_view signature = d == 3 ? "(3),(3)->(3)" : "(2),(2)->(2)";
  using Out = std::array<T, d>;
  static constexpr int nin = 2;
  static constexpr LoopFamily family = kCoordinateFamily;
  static Result<Out> element(const Inputs& in, std::size_t i) {
    // The point is checked first, all of its coordinates.
    const Point p = read_point<d>(in, 1, i);
    if (!coordinates::finite3(p)) return Error::invalid("coordinates must be finite");
    const auto v = in.vec<T, d>(0, i);
    coordinates::Vector<T> w{};
    for (int c = 0; c < d; ++c) {
      if (!isfinite(Complex(v[c]))) return Error::invalid("vector components must be finite");
      w[c] = v[c];
    }
    const auto r = coordinates::rotate<K>(w, p);
    Out o;
    for (int c = 0; c < d; ++c) o[c] = r[c];
    return o;
  }
};

#define NUVREL_POINT_DOC(name, From, from, to)                                                    \
  #name "(r, /, out=None)\n\n" From " points ``r`` in " to                                        \
  " coordinates; the last axis holds the components.\n\n"                                         \
  "Mirrors ``nuvrel.special." #name "``.\n\n"                                                     \
  "Differences from nuvrel: ``ValueError`` for non-finite input.",
#define NUVREL_VECTOR_DOC(name, From, from, to)                                                   \
  "v" #name "(v, r, /, out=None)\n\n" From " vector components ``v`` at the " from                \
  " points ``r`` in the " to " basis; the last axis holds the components.\n\n"                   \
  "Mirrors ``nuvrel.special.v" #name "``.\n\n"                                                    \
  "Differences from nuvrel: ``ValueError`` for non-finite input.",
constexpr const char* kPointDocs[] = {NUVREL_COORDINATE_TRANSFORMS(NUVREL_POINT_DOC)};
constexpr const char* kVectorDocs[] = {NUVREL_COORDINATE_TRANSFORMS(NUVREL_VECTOR_DOC)};
#undef NUVREL_POINT_DOC
#undef NUVREL_VECTOR_DOC

template <Transform K>
struct CoordinateRecords {
  // Real components before complex ones, so real and integer vectors keep a
  // real result; points are always float64.
  static constexpr UfuncLoopSpec point[] = {loop_record<PointLoop<K>, double>()};
  static constexpr UfuncLoopSpec vector[] = {
      loop_record<VectorLoop<K, double>, double, double>(),
      loop_record<VectorLoop<K, Complex>, Complex, double>(),
  };
};

}  // namespace

PyResult<std::pair<Ref, Ref>> coordinate_pair(Transform kind) {
  return coordinates::dispatch(kind, [](auto kc) -> PyResult<std::pair<Ref, Ref>> {
    constexpr Transform K = decltype(kc)::value;
    using R = CoordinateRecords<K>;
    const auto& names = coordinates::info(K);
    const std::size_t at = static_cast<std::size_t>(K);
    NUVREL_PY_ASSIGN(Ref point, create_ufunc(names.point, R::point,
                                             PointLoop<K>::signature.data(), kPointDocs[at]));
    NUVREL_PY_ASSIGN(Ref vector, create_ufunc(names.vector, R::vector,
                                              VectorLoop<K, double>::signature.data(), kVectorDocs[at]));
    return std::pair<Ref, Ref>(std::move(point), std::move(vector));
  });
}

}  // namespace nuvrel::py::ufunc
