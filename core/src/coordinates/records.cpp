/*
 * Applies coordinate maps to whole arrays of points and of complex vectors taken at points,
 * together with their forward derivatives (tangents in, tangents out) and reverse derivatives
 * (cotangents in, gradients out). Each routine walks the record, lifts one packed d-number element
 * into a three-component array, calls the single-element function for the record's kind, and packs
 * the result back. The point routines share each_point; the vector routines use at() so that one
 * vector or one point can serve many outputs. The first failing element ends the call, and the
 * finished buffers are tested for finiteness before they are returned.
 */
#include "nuvrel/coordinates/records.hpp"

namespace nuvrel::coordinates {

namespace {

// In two dimensions p[2] is not read, since it would belong to the next point or lie past the end;
// the third component becomes zero.
template <class T>
std::array<T, 3> load(const T* p, int d) {
  return {p[0], p[1], d == 3 ? p[2] : T{}};
}

template <class T>
void store(T* out, const std::array<T, 3>& v, int d) {
  for (int c = 0; c < d; ++c) out[c] = v[c];
}

// Offset of vector (point) c in a copy of n numbers: the single one, or c's.
std::uint64_t at(std::uint64_t n, std::uint64_t size, std::uint64_t c, int d) {
  // With d = 3 and size = 6, an input of n = 6 puts c = 1 at offset 3, while n = 3 is shared and
  // stays at offset 0.
  return n == size ? c * static_cast<std::uint64_t>(d) : 0;
}

// f also gets the offset o, so the derivative callers can read the tangent or cotangent of the
// same point; those spans must be as long as r.points.
template <class F>
Result<numerics::Buffer<double>> each_point(const PointRecord& r, F&& f) {
  const int d = dimension(r.kind);
  NUVREL_ASSIGN(numerics::Buffer<double> out, numerics::alloc_buffer<double>(r.points.size()));
  for (std::uint64_t i = 0; i < r.count(); ++i) {
    const std::uint64_t o = i * static_cast<std::uint64_t>(d);
    NUVREL_ASSIGN(const Point q, f(load(r.points.data() + o, d), o));
    store(out.data() + o, q, d);
  }
  // Finite points and tangents near the end of the range may still map past it.
  NUVREL_TRY(finite_or(kNotFinite, out));
  return out;
}

}  // namespace

Result<numerics::Buffer<double>> record_points(const PointRecord& r) {
  return each_point(r, [&](const Point& p, std::uint64_t) { return point(p, r.kind); });
}

Result<numerics::Buffer<double>> points_pushforward(const PointRecord& r, std::span<const double> tangent) {
  const int d = dimension(r.kind);
  return each_point(r, [&](const Point& p, std::uint64_t o) {
    return point_pushforward(p, r.kind, load(tangent.data() + o, d));
  });
}

Result<numerics::Buffer<double>> points_pullback(const PointRecord& r, std::span<const double> cotangent) {
  const int d = dimension(r.kind);
  return each_point(r, [&](const Point& p, std::uint64_t o) {
    return point_pullback(p, r.kind, load(cotangent.data() + o, d));
  });
}

Result<numerics::Buffer<Complex>> record_vectors(const VectorRecord& r) {
  const int d = dimension(r.kind);
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_buffer<Complex>(r.size));
  for (std::uint64_t c = 0; c < r.count(); ++c) {
    const Point p = load(r.points.data() + at(r.points.size(), r.size, c, d), d);
    const ComplexVector v = load(r.vectors.data() + at(r.vectors.size(), r.size, c, d), d);
    NUVREL_ASSIGN(const ComplexVector w, vector(v, p, r.kind));
    store(out.data() + c * static_cast<std::uint64_t>(d), w, d);
  }
  NUVREL_TRY(finite_or(kVectorNotFinite, out));
  return out;
}

Result<numerics::Buffer<Complex>> vectors_pushforward(const VectorRecord& r, std::span<const Complex> vt,
                                                      std::span<const double> pt) {
  const int d = dimension(r.kind);
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_buffer<Complex>(r.size));
  for (std::uint64_t c = 0; c < r.count(); ++c) {
    // vt and pt are read at this output offset, not through at(): they hold r.size numbers even
    // where the vector or point itself is shared.
    const std::uint64_t o = c * static_cast<std::uint64_t>(d);
    const Point p = load(r.points.data() + at(r.points.size(), r.size, c, d), d);
    const ComplexVector v = load(r.vectors.data() + at(r.vectors.size(), r.size, c, d), d);
    NUVREL_ASSIGN(const ComplexVector w, vector_pushforward(v, p, r.kind, load(vt.data() + o, d), load(pt.data() + o, d)));
    store(out.data() + o, w, d);
  }
  NUVREL_TRY(finite_or(kTangentNotFinite, out));
  return out;
}

Result<VectorGradients> vectors_pullback(const VectorRecord& r, std::span<const Complex> cotangent) {
  const int d = dimension(r.kind);
  VectorGradients g;
  // The gradients take the shapes of the inputs, not of the output, and must start at zero because
  // the loop adds into them.
  NUVREL_ASSIGN(g.vectors, numerics::alloc_buffer<Complex>(r.vectors.size()));
  NUVREL_ASSIGN(g.points, numerics::alloc_buffer<double>(r.points.size()));
  for (std::uint64_t c = 0; c < r.count(); ++c) {
    const std::uint64_t vo = at(r.vectors.size(), r.size, c, d), po = at(r.points.size(), r.size, c, d);
    const Point p = load(r.points.data() + po, d);
    const ComplexVector v = load(r.vectors.data() + vo, d);
    NUVREL_ASSIGN(const VectorCotangents ct,
                  vector_pullback(v, p, r.kind, load(cotangent.data() + c * static_cast<std::uint64_t>(d), d)));
    for (int k = 0; k < d; ++k) {
      g.vectors[vo + k] += ct.vector[k];
      g.points[po + k] += ct.point[k];
    }
  }
  // A shared vector or point sums the cotangents of all its outputs.
  NUVREL_TRY(finite_or(kCotangentNotFinite, g.vectors));
  NUVREL_TRY(finite_or(kNotFinite, g.points));
  return g;
}

}  // namespace nuvrel::coordinates
