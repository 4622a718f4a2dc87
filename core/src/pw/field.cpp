/*
 * Evaluates polarized plane waves and bare plane-wave phases at a set of points, and
 * differentiates both in forward and reverse mode. The value functions validate and take over
 * their inputs and store them in a context beside the result; the derivative functions recompute
 * the phases from that context instead of reading the values. Matrices are stored column by
 * column, with one column per wave, or a single summed column when the waves carry coefficients.
 * Parallel chunks write disjoint entries or private partial sums, and the partial sums are merged
 * serially in a fixed order.
 */
#include "nuvrel/pw/field.hpp"

#include <algorithm>
#include <cmath>

#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::pw {

namespace field {

namespace {

using numerics::ComplexMatrix;
using Jet3 = polarization::Jet3;

// Counted in point-wave pairs, so 64 points by 64 waves is the smallest square case that goes
// parallel.
constexpr std::uint64_t kParallelEntries = 4096;
constexpr std::uint64_t kNever = UINT64_MAX;

const char* const kPhasesInput = "require finite displacements and nonempty finite wavevectors";
const char* const kFieldOverflow = "non-finite plane-wave field";
const char* const kFieldDerivative = "non-finite plane-field derivative";
const char* const kPhasesDerivative = "non-finite plane-phase derivative";


// Whether P x M entries are worth the pool.
bool large(std::uint64_t p, std::uint64_t m) {
  std::uint64_t n;
  // The overflow flag is tested before n because a wrapped product can look small: 2^33 points by
  // 2^31 waves wraps to 0 and must still count as large.
  return __builtin_mul_overflow(p, m, &n) || n >= kParallelEntries;
}

// for_each_chunk's threshold: parallel from the first item when large.
std::uint64_t threshold(bool parallel) { return parallel ? 0 : kNever; }

// The tangent of k.r: (dx kx + x dkx) + (y dky + dy ky) + (z dkz + dz kz).
Complex dot_tangent(const Vec3& k, const Point& r, const Point& dr, const Vec3& dk) {
  return ((dr[0] * k[0] + r[0] * dk[0]) + (r[1] * dk[1] + dr[1] * k[1])) + (r[2] * dk[2] + dr[2] * k[2]);
}

// One plane wave's polarization vector, with its Jacobian when asked for
// (zero partials otherwise), its wave vector and its weight.
struct ModeTerms {
  // e[q].v is component q and e[q].d[d] its partial by wave-vector component d. Zero partials make
  // the chain terms vanish without a separate branch.
  std::array<Jet3, 3> e;
  Vec3 k;
  Complex weight;
};

// Callers ask for the Jacobian just where a wave-vector derivative is needed, so fixed or unmoved
// vectors incur neither its cost nor its errors.
Result<ModeTerms> polarization_terms(const FieldContext& c, std::size_t i, bool jacobian) {
  ModeTerms t;
  if (jacobian) {
    NUVREL_ASSIGN(t.e, polarization::vector_derivative(c.vectors[i], c.polarizations[i], c.helicity));
  } else {
    NUVREL_ASSIGN(const Vec3 e, polarization::vector(c.vectors[i], c.polarizations[i], c.helicity));
    for (int q = 0; q < 3; ++q) t.e[q] = Jet3::constant(e[q]);
  }
  t.k = c.vectors[i];
  // A unit weight lets the unweighted case share the weighted derivative formulas.
  t.weight = c.weighted ? c.coefficients[i] : Complex{1.0, 0.0};
  return t;
}

// The per-plane-wave sums of a field pullback.
struct WaveCotangent {
  Complex coefficient{};
  Vec3 vector_phase{};
  Vec3 polarization{};
};

// Adds plane wave t's contribution at points [begin, end): G is the
// cotangent block of the wave (3P entries).
void phase_derivative_point(const FieldContext& c, const ModeTerms& t, const Complex* g, std::uint64_t begin,
                            std::uint64_t end, Point* rbar, WaveCotangent& acc) {
  // Cotangents follow the pairing Re(conj(g) df): for f = w e p, with p the phase, a cotangent
  // xbar of an input x satisfies Re(conj(xbar) dx) = Re(conj(g) df). The conjugates below all come
  // from this convention, so changing one means changing the others and the chain term in
  // finish_vector.
  for (std::uint64_t j = begin; j < end; ++j) {
    const Point& r = c.points[j];
    const Complex p = phase(t.k, r);
    const Complex* gj = g + 3 * j;
    const Complex tt = (t.e[0].v * conj(gj[0]) + t.e[1].v * conj(gj[1])) + t.e[2].v * conj(gj[2]);
    // lambda is the factor that multiplies d(k.r), the i coming from differentiating the
    // exponential. With w = p = tt = 1 and kx = 2i, lambda is i and the x gradient of the point is
    // Re(2i * i) = -2, the slope of exp(-2x) at 0.
    const Complex lambda = mul_i(t.weight * p * tt);
    if (c.weighted) acc.coefficient = acc.coefficient + conj(tt * p);
    // Points are real, so just the real part survives. The sum goes to absolute index j, hence
    // concurrent callers need disjoint point ranges or separate rbar arrays.
    for (int d = 0; d < 3; ++d) rbar[j][d] += (t.k[d] * lambda).re;
    if (!c.fixed_vectors) {
      // Cotangent of the polarization vector itself; finish_vector later maps it to the wave
      // vector, once per wave instead of once per point.
      const Complex ap = conj(t.weight * p);
      for (int d = 0; d < 3; ++d) acc.vector_phase[d] = acc.vector_phase[d] + r[d] * conj(lambda);
      for (int q = 0; q < 3; ++q) acc.polarization[q] = acc.polarization[q] + ap * gj[q];
    }
  }
}

// The wave-vector cotangent of a finished wave: the phase part plus the
// chain term through the polarization vector.
Vec3 finish_vector(const FieldContext& c, const ModeTerms& t, const WaveCotangent& acc) {
  if (c.fixed_vectors) return Vec3{};
  Vec3 out;
  for (int d = 0; d < 3; ++d) {
    // Conjugate transpose of the polarization Jacobian applied to the accumulated polarization
    // cotangent. It is linear in the sums, so it may run after the partial sums of a wave have
    // been added up.
    const Complex chain = (conj(t.e[0].d[d]) * acc.polarization[0] + conj(t.e[1].d[d]) * acc.polarization[1]) +
                          conj(t.e[2].d[d]) * acc.polarization[2];
    out[d] = acc.vector_phase[d] + chain;
  }
  return out;
}

using numerics::ceil_div;

}  // namespace

// Validates a restored state: at least one wave, finite points and coefficients, and polarization
// indices of 0 or 1. An empty point list is accepted, as it is in field().
template <>
Status FieldState<saved::Data>::check(const FieldState& s) {
  if (s.vectors.empty()) return saved::invalid_state();
  for (const Point& p : s.points)
    if (!finite3(p)) return saved::invalid_state();
  for (std::uint8_t pol : s.polarizations)
    if (pol > 1) return saved::invalid_state();
  for (const Complex& a : s.coefficients)
    if (!isfinite(a)) return saved::invalid_state();
  return Ok{};
}

template <>
Status PhasesState<saved::Data>::check(const PhasesState& s) {
  if (s.vectors.empty()) return saved::invalid_state();
  for (const Point& p : s.points)
    if (!finite3(p)) return saved::invalid_state();
  return Ok{};
}

// ---- values -----------------------------------------------------------------------

Result<FieldRecord> field(std::vector<Vec3> vectors, std::vector<std::uint8_t> polarizations, std::vector<Point> points,
                          std::optional<std::vector<Complex>> coefficients, bool helicity, bool fixed_vectors) {
  const std::uint64_t m = vectors.size(), np = points.size();
  // Zero points are valid input but zero waves are not. The size comparisons come first in each
  // chain, so a mismatch skips the scan of the elements.
  bool ok = m >= 1 && polarizations.size() == m && std::all_of(points.begin(), points.end(), finite3);
  if (ok && coefficients)
    ok = coefficients->size() == m && std::all_of(coefficients->begin(), coefficients->end(),
                                                  [](Complex a) { return isfinite(a); });
  if (!ok) return Error::invalid(kFieldInputs);
  // The polarization vector depends on the wave and not on the point, so it is computed once per
  // wave here. This must precede the moves below, which hand the vectors to the context.
  std::vector<Vec3> e(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    NUVREL_ASSIGN(e[i], polarization::vector(vectors[i], polarizations[i], helicity));
  }
  FieldRecord out;
  FieldContext& c = out.context;
  c.vectors = std::move(vectors);
  c.polarizations = std::move(polarizations);
  c.points = std::move(points);
  c.weighted = coefficients.has_value();
  if (coefficients) c.coefficients = std::move(*coefficients);
  c.helicity = helicity;
  c.fixed_vectors = fixed_vectors;
  std::uint64_t rows;
  // Three rows per point. The product is checked here because a wrapped row count would allocate a
  // matrix too small for the writes below.
  if (__builtin_mul_overflow(np, 3, &rows)) return numerics::alloc_size_error(UINT64_MAX, sizeof(Complex));
  NUVREL_ASSIGN(out.values, numerics::alloc_complex(rows, c.weighted ? 1 : m));
  if (np == 0) return out;
  Complex* v = out.values.data.data();
  const bool parallel = large(np, m);
  // A wave that grows past the double range at a point fails the chunk.
  if (c.weighted) {
    // Splitting by points gives each chunk its own three rows per point. Every point sums the
    // waves in index order, so the chunk boundaries do not affect the rounding.
    NUVREL_TRY(threads::for_each_chunk(np, 64, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      bool finite = true;
      for (std::uint64_t j = b; j < end; ++j) {
        Complex s[3] = {};
        for (std::uint64_t i = 0; i < m; ++i) {
          const Complex ap = c.coefficients[i] * phase(c.vectors[i], c.points[j]);
          for (int q = 0; q < 3; ++q) s[q] = s[q] + ap * e[i][q];
        }
        for (int q = 0; q < 3; ++q) {
          v[3 * j + q] = s[q];
          // The flag is gathered without leaving the loop, and the chunk reports the failure once
          // at its end.
          finite &= isfinite(s[q]);
        }
      }
      if (!finite) return Error::non_finite(kFieldOverflow);
      return Ok{};
    }));
  } else {
    // Without coefficients each wave owns a column, so the split is by waves. With 2 points a
    // column has 6 rows, and wave 1, point 1, component 2 lands at 1 * 6 + 3 * 1 + 2 = 11.
    NUVREL_TRY(threads::for_each_chunk(m, 1, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      bool finite = true;
      for (std::uint64_t i = b; i < end; ++i)
        for (std::uint64_t j = 0; j < np; ++j) {
          const Complex p = phase(c.vectors[i], c.points[j]);
          for (int q = 0; q < 3; ++q) {
            const Complex x = e[i][q] * p;
            v[i * rows + 3 * j + q] = x;
            finite &= isfinite(x);
          }
        }
      if (!finite) return Error::non_finite(kFieldOverflow);
      return Ok{};
    }));
  }
  return out;
}

Result<PhasesRecord> phases(std::vector<Point> points, std::vector<Vec3> vectors) {
  const std::uint64_t m = vectors.size(), np = points.size();
  // The wave vectors are checked here because no polarization step follows that could reject them.
  // As in field(), an empty point list passes.
  if (m == 0 || !std::all_of(vectors.begin(), vectors.end(), finite3) ||
      !std::all_of(points.begin(), points.end(), finite3))
    return Error::invalid(kPhasesInput);
  PhasesRecord out;
  out.context.points = std::move(points);
  out.context.vectors = std::move(vectors);
  // The arguments have been moved from by now, so the loops must read the points and vectors
  // through the context.
  const PhasesContext& c = out.context;
  NUVREL_ASSIGN(out.values, numerics::alloc_complex(np, m));
  Complex* v = out.values.data.data();
  NUVREL_TRY(threads::for_each_chunk(m, 1, threshold(large(np, m)), [&](std::uint64_t b, std::uint64_t end) -> Status {
    for (std::uint64_t i = b; i < end; ++i)
      for (std::uint64_t j = 0; j < np; ++j) v[i * np + j] = phase(c.vectors[i], c.points[j]);
    return Ok{};
  }));
  // Finite inputs can still overflow, since a complex wave vector makes the phase grow
  // exponentially along some directions. The scan runs after the parallel fill and covers the
  // whole matrix.
  for (std::uint64_t n = 0; n < np * m; ++n)
    if (!isfinite(v[n])) return Error::non_finite("plane translation phase overflow");
  return out;
}

// ---- field derivatives -------------------------------------------------------------

Result<ComplexMatrix> pushforward(const FieldContext& c, std::span<const Complex> da, std::span<const Point> dr,
                                  std::span<const Vec3> dk) {
  // The coefficient tangents must be empty for an unweighted context. Vector tangents are required
  // and checked even when the context holds the vectors fixed, although they are then ignored.
  const std::uint64_t m = c.vectors.size(), np = c.points.size();
  const bool ok = da.size() == (c.weighted ? m : 0) && dr.size() == np && dk.size() == m &&
                  std::all_of(da.begin(), da.end(), [](Complex a) { return isfinite(a); }) &&
                  std::all_of(dr.begin(), dr.end(), finite3) && std::all_of(dk.begin(), dk.end(), finite3);
  if (!ok) return Error::invalid("invalid plane-field tangents");
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(3 * np, c.weighted ? 1 : m));
  if (np == 0) return out;
  // Per wave: e, the wave-vector tangent as used and de = J dk.
  struct Terms {
    Vec3 e, dk, de;
    Complex weight, dweight;
  };
  std::vector<Terms> terms(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    Terms& t = terms[i];
    t.dk = c.fixed_vectors ? Vec3{} : dk[i];
    // A wave whose tangent is zero, counting -0.0 as zero, skips the polarization Jacobian. An
    // error from that derivative therefore cannot fail a wave that does not move.
    const bool moves = std::any_of(t.dk.begin(), t.dk.end(), [](Complex z) { return z.re != 0.0 || z.im != 0.0; });
    NUVREL_ASSIGN(const ModeTerms mt, polarization_terms(c, i, moves));
    for (int q = 0; q < 3; ++q) {
      t.e[q] = mt.e[q].v;
      t.de[q] = (mt.e[q].d[0] * t.dk[0] + mt.e[q].d[1] * t.dk[1]) + mt.e[q].d[2] * t.dk[2];
    }
    t.weight = mt.weight;
    t.dweight = c.weighted ? da[i] : Complex{};
  }
  // Product rule for w e p: p (w de + e (dw + i w d(k.r))). For w = 1, e = (1, 0, 0), k = (2, 0,
  // 0), the point at the origin and dr = (0.5, 0, 0), d(k.r) is 1 and the x component of the
  // result is i.
  auto point = [&](std::uint64_t j, std::uint64_t i, Complex* dst, bool add) {
    const Terms& t = terms[i];
    const Complex p = phase(c.vectors[i], c.points[j]);
    const Complex ds = dot_tangent(c.vectors[i], c.points[j], dr[j], t.dk);
    const Complex s = t.dweight + mul_i(t.weight * ds);
    for (int q = 0; q < 3; ++q) {
      const Complex v = p * (t.weight * t.de[q] + t.e[q] * s);
      dst[q] = add ? dst[q] + v : v;
    }
  };
  Complex* v = out.data.data();
  const bool parallel = large(np, m);
  if (c.weighted) {
    // With add set, the waves of a point accumulate in its three entries, which relies on the
    // matrix starting out as zeros. Chunks hold disjoint points, so no two of them add to the same
    // entry.
    NUVREL_TRY(threads::for_each_chunk(np, 64, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      for (std::uint64_t j = b; j < end; ++j)
        for (std::uint64_t i = 0; i < m; ++i) point(j, i, v + 3 * j, true);
      return Ok{};
    }));
  } else {
    NUVREL_TRY(threads::for_each_chunk(m, 1, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      for (std::uint64_t i = b; i < end; ++i)
        for (std::uint64_t j = 0; j < np; ++j) point(j, i, v + i * 3 * np + 3 * j, false);
      return Ok{};
    }));
  }
  NUVREL_TRY(finite_or(kFieldDerivative, out.data));
  return out;
}

Result<FieldCotangents> pullback(const FieldContext& c, const ComplexMatrix& g) {
  const std::uint64_t m = c.vectors.size(), np = c.points.size();
  const std::uint64_t cols = c.weighted ? 1 : m;
  if (g.rows != 3 * np || g.cols != cols || !std::all_of(g.data.begin(), g.data.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid plane-field cotangent");
  FieldCotangents out;
  out.coefficients.assign(c.weighted ? m : 0, Complex{});
  out.points.assign(np, Point{});
  out.vectors.assign(m, Vec3{});
  // With no points nothing depends on the inputs, so the zero cotangents are the answer. Returning
  // here also keeps the partition below free of an empty dimension.
  if (np == 0) return out;
  std::vector<ModeTerms> terms(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    NUVREL_ASSIGN(terms[i], polarization_terms(c, i, !c.fixed_vectors));
  }
  // Start of the cotangent entries belonging to wave i. All weighted waves read the one shared
  // column, because the output was their sum.
  auto block = [&](std::uint64_t i) { return g.data.data() + (c.weighted ? 0 : i * 3 * np); };
  const std::uint64_t longer = std::max(np, m);
  // The longer dimension is cut into pieces of at least 16, which leaves at most 32 chunks. A
  // length of 100 gives s = 16 and 7 chunks; a length of 1000 gives s = 32 and 32 chunks. The
  // partition depends on the sizes and not on the thread count, which keeps the order of summation
  // fixed.
  const std::uint64_t s = std::max<std::uint64_t>(16, ceil_div(longer, 32));
  const std::uint64_t chunks = ceil_div(longer, s);
  // At most 32 chunks means one chunk per group with the present constants; the grouping matters
  // if the chunk limit is raised above 64, as it bounds the number of partial arrays.
  const std::uint64_t per_group = ceil_div(chunks, 64);
  const std::uint64_t groups = ceil_div(chunks, per_group);
  const bool parallel = large(np, m) && groups >= 2;
  // Writes just the slots of wave i, so it may run inside a parallel loop in which each wave
  // belongs to one group.
  auto finish = [&](std::uint64_t i, const WaveCotangent& acc) {
    if (c.weighted) out.coefficients[i] = acc.coefficient;
    out.vectors[i] = finish_vector(c, terms[i], acc);
  };
  if (m < np) {
    // Chunks over points; each group keeps its own per-wave sums.
    std::vector<std::vector<WaveCotangent>> partial(groups, std::vector<WaveCotangent>(m));
    NUVREL_TRY(threads::for_each_chunk(groups, 1, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      for (std::uint64_t gi = b; gi < end; ++gi)
        for (std::uint64_t ch = gi * per_group; ch < std::min(chunks, (gi + 1) * per_group); ++ch) {
          // The last chunk is cut at np: with 100 points and s = 16 it covers points 96 to 99.
          // Groups touch disjoint points, so they can add straight into out.points, while the wave
          // sums need private copies.
          const std::uint64_t p0 = ch * s, p1 = std::min(np, p0 + s);
          for (std::uint64_t i = 0; i < m; ++i)
            phase_derivative_point(c, terms[i], block(i), p0, p1, out.points.data(), partial[gi][i]);
        }
      return Ok{};
    }));
    // The chain term waits until a wave's sums from all groups are complete. Adding in group
    // order, not in order of completion, keeps the rounding reproducible.
    for (std::uint64_t i = 0; i < m; ++i) {
      WaveCotangent total;
      for (std::uint64_t gi = 0; gi < groups; ++gi) {
        const WaveCotangent& a = partial[gi][i];
        total.coefficient = total.coefficient + a.coefficient;
        for (int d = 0; d < 3; ++d) {
          total.vector_phase[d] = total.vector_phase[d] + a.vector_phase[d];
          total.polarization[d] = total.polarization[d] + a.polarization[d];
        }
      }
      finish(i, total);
    }
  } else {
    // Chunks over plane waves; each group keeps its own point sums.
    std::vector<std::vector<Point>> partial(groups, std::vector<Point>(np, Point{}));
    NUVREL_TRY(threads::for_each_chunk(groups, 1, threshold(parallel), [&](std::uint64_t b, std::uint64_t end) -> Status {
      for (std::uint64_t gi = b; gi < end; ++gi) {
        // A group owns whole waves, so their cotangents can be finished at once. The roles are
        // swapped here: every wave contributes to every point, and so the point sums are the
        // private ones.
        const std::uint64_t w0 = gi * per_group * s, w1 = std::min(m, (gi + 1) * per_group * s);
        for (std::uint64_t i = w0; i < w1; ++i) {
          WaveCotangent acc;
          phase_derivative_point(c, terms[i], block(i), 0, np, partial[gi].data(), acc);
          finish(i, acc);
        }
      }
      return Ok{};
    }));
    for (std::uint64_t gi = 0; gi < groups; ++gi)
      for (std::uint64_t j = 0; j < np; ++j)
        for (int d = 0; d < 3; ++d) out.points[j][d] += partial[gi][j][d];
  }
  NUVREL_TRY(finite_or(kFieldDerivative, out.coefficients, out.points, out.vectors));
  return out;
}

// ---- phase derivatives -------------------------------------------------------------

Result<ComplexMatrix> phases_pushforward(const PhasesContext& c, std::span<const Point> dr, std::span<const Vec3> dk) {
  const std::uint64_t m = c.vectors.size(), np = c.points.size();
  if (dr.size() != np || dk.size() != m || !std::all_of(dr.begin(), dr.end(), finite3) ||
      !std::all_of(dk.begin(), dk.end(), finite3))
    return Error::invalid("invalid plane-phase tangents");
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(np, m));
  Complex* v = out.data.data();
  NUVREL_TRY(threads::for_each_chunk(m, 1, threshold(large(np, m)), [&](std::uint64_t b, std::uint64_t end) -> Status {
    // Derivative of exp(i k.r), that is i times the phase times the tangent of k.r. Each wave
    // fills its own column.
    for (std::uint64_t i = b; i < end; ++i)
      for (std::uint64_t j = 0; j < np; ++j)
        v[i * np + j] = mul_i(phase(c.vectors[i], c.points[j]) * dot_tangent(c.vectors[i], c.points[j], dr[j], dk[i]));
    return Ok{};
  }));
  NUVREL_TRY(finite_or(kPhasesDerivative, out.data));
  return out;
}

Result<PhasesCotangents> phases_pullback(const PhasesContext& c, const ComplexMatrix& g) {
  const std::uint64_t m = c.vectors.size(), np = c.points.size();
  if (g.rows != np || g.cols != m || !std::all_of(g.data.begin(), g.data.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid plane-phase cotangent");
  // Cutting the longer dimension keeps the partial sums over the other one short, and a tie is cut
  // along the points. With no points the waves are cut, the inner loops do nothing, and zeros come
  // back without an early return.
  const bool along_points = np >= m;
  const std::uint64_t longer = std::max(np, m);
  const std::uint64_t s = std::max<std::uint64_t>(16, ceil_div(longer, 32));
  const std::uint64_t chunks = ceil_div(longer, s);
  // Each chunk: its own rows of the cut dimension, a partial sum of the other.
  std::vector<PhasesCotangents> partial(chunks);
  NUVREL_TRY(threads::for_each_chunk(chunks, 1, threshold(large(np, m)), [&](std::uint64_t b, std::uint64_t end) -> Status {
    for (std::uint64_t ch = b; ch < end; ++ch) {
      const std::uint64_t lo = ch * s, hi = std::min(longer, lo + s);
      const std::uint64_t i0 = along_points ? 0 : lo, i1 = along_points ? m : hi;
      const std::uint64_t j0 = along_points ? lo : 0, j1 = along_points ? hi : np;
      // Arrays in a partial result are indexed from the start of the chunk's range, hence j - j0
      // and i - i0 below. In the dimension that is not cut the offset is 0.
      PhasesCotangents& r = partial[ch];
      r.points.assign(j1 - j0, Point{});
      r.vectors.assign(i1 - i0, Vec3{});
      for (std::uint64_t i = i0; i < i1; ++i)
        for (std::uint64_t j = j0; j < j1; ++j) {
          // Same pairing as in the field pullback: w multiplies d(k.r), so the real point takes
          // Re(k w) and the complex wave vector takes r conj(w).
          const Complex w = mul_i(conj(g(j, i)) * phase(c.vectors[i], c.points[j]));
          for (int d = 0; d < 3; ++d) {
            r.points[j - j0][d] += (c.vectors[i][d] * w).re;
            r.vectors[i - i0][d] = r.vectors[i - i0][d] + c.points[j][d] * conj(w);
          }
        }
    }
    return Ok{};
  }));
  PhasesCotangents out;
  out.points.assign(np, Point{});
  out.vectors.assign(m, Vec3{});
  for (std::uint64_t ch = 0; ch < chunks; ++ch) {
    const std::uint64_t lo = ch * s;
    const PhasesCotangents& r = partial[ch];
    if (along_points) {
      // In the cut dimension a chunk holds finished values for its own range, so they are copied
      // into place at lo. The other dimension has a contribution from every chunk and is added in
      // chunk order.
      std::copy(r.points.begin(), r.points.end(), out.points.begin() + lo);
      for (std::uint64_t i = 0; i < m; ++i)
        for (int d = 0; d < 3; ++d) out.vectors[i][d] = out.vectors[i][d] + r.vectors[i][d];
    } else {
      std::copy(r.vectors.begin(), r.vectors.end(), out.vectors.begin() + lo);
      for (std::uint64_t j = 0; j < np; ++j)
        for (int d = 0; d < 3; ++d) out.points[j][d] += r.points[j][d];
    }
  }
  NUVREL_TRY(finite_or(kPhasesDerivative, out.points, out.vectors));
  return out;
}

}  // namespace field
}  // namespace nuvrel::pw

// ---- saved states ------------------------------------------------------------------

namespace nuvrel::saved {

// Fills the length-only form of the state template and lets state_size add it up, so a size can be
// found without building any arrays.
Result<std::uint64_t> Codec<pw::field::FieldContext>::size(std::uint64_t points, std::uint64_t modes, bool weighted) {
  pw::field::FieldState<Dims> d;
  d.points.n = points;
  d.vectors.n = modes;
  d.weighted = weighted;
  return state_size(d);
}

Result<std::uint64_t> Codec<pw::field::PhasesContext>::size(std::uint64_t points, std::uint64_t modes) {
  pw::field::PhasesState<Dims> d;
  d.points.n = points;
  d.vectors.n = modes;
  return state_size(d);
}

}  // namespace nuvrel::saved
