// Field values and operators at points, their pushforwards and pullbacks, and
// the saved states of their contexts. Points are cut into chunks that do not
// depend on the thread count (pullbacks) or whose cut does not change any
// value (fields, operators, pushforwards: each point is computed alone), so
// every result is bit-identical on any number of threads.
#include <algorithm>
#include <cmath>

#include "nuvrel/fields/field.hpp"
#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "point_cache.hpp"

namespace nuvrel::fields {

namespace {

using numerics::Buffer;
using numerics::ComplexMatrix;

// Ceiling for the chunk size in for_each_point. It takes effect once there are more than 504
// points per thread.
constexpr std::uint64_t kMaxChunk = 64;
// Upper limit on the number of chunks in pull. Since it fixes how the floating-point sums are
// grouped, changing it can change the last bits of pullback results.
constexpr std::uint64_t kPullbackChunks = 64;

using numerics::ceil_div;

// About eight chunks per thread, 1 to 64 points each.
std::uint64_t chunk_points(std::uint64_t n) {
  // At least one thread is assumed, so the divisor below cannot be zero.
  const std::uint64_t t = std::max<std::uint64_t>(1, threads::current_num_threads());
  std::uint64_t eight_t;
  // A product that does not fit is replaced by the largest value, which makes the quotient below 1
  // for a nonzero n instead of something derived from a wrapped number.
  if (__builtin_mul_overflow(t, 8, &eight_t)) eight_t = UINT64_MAX;
  // With 4 threads the divisor is 32, so 1000 points give chunks of 32, and 10000 points give 313,
  // cut to 64. With no points the quotient is 0 and the clamp raises it to 1, so the chunk size is
  // never zero.
  return std::clamp<std::uint64_t>(ceil_div(n, eight_t), 1, kMaxChunk);
}

// Runs body(p, cache) for every point, in parallel chunks when there are
// several, with one cache per chunk reset at every point; the error is that
// of the lowest failing point.
Status for_each_point(const FieldTable& t, std::uint64_t n, auto&& body) {
  return threads::for_each_chunk(n, chunk_points(n), 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    // The cache is changed by every wave it computes, so it lives inside the chunk and is not
    // shared between threads.
    PointCache cache(t);
    for (std::uint64_t p = b; p < e; ++p) {
      // The key of a cached pair holds the position, wavenumber and mode but not the point.
      // Without this reset the next point could match the key and receive the previous point's
      // wave.
      cache.reset();
      NUVREL_TRY(body(p, cache));
    }
    return ok_status();
  });
}

// The 3P x M matrix, its size checked before anything is allocated.
Result<ComplexMatrix> operator_matrix(std::uint64_t points, std::uint64_t modes) {
  std::uint64_t rows, entries;
  // Both products are tested, 3P and then 3P x M, because a wrapped entry count would lead to a
  // matrix too small for the writes that follow. UINT64_MAX stands in for the count that cannot be
  // represented.
  if (__builtin_mul_overflow(points, 3, &rows) || __builtin_mul_overflow(rows, modes, &entries))
    return numerics::alloc_size_error(UINT64_MAX, sizeof(Complex));
  return numerics::alloc_complex(rows, modes);
}

// What the derivative code needs to know of a mode: which position it is centred on and which of
// the two wavenumbers it uses. Both kinds of basis reduce to this.
struct ModeLink {
  std::uint64_t position;
  std::uint8_t pol;
};
// The visit is needed because the entries of the two bases have different types. The index j must
// be below mode_count(t), as it is not tested here.
ModeLink link(const FieldTable& t, std::size_t j) {
  return std::visit(
      [&](const auto& b) {
        return ModeLink{b.entries[j].position, b.entries[j].mode.pol};
      },
      t.basis);
}

// wave_tangent indexes the tangents without testing bounds, so the sizes must match the input
// exactly before any point is evaluated. A missing kz tangent is allowed and means that the axial
// wavenumbers stay fixed.
Status tangent_checks(const FieldInput& in, const FieldTangents& d) {
  const FieldTable& t = in.table;
  // The size comparisons come first, and the short circuit skips the scans for finite values when
  // one of them fails.
  bool ok = d.points.size() == in.points.size() && d.positions.size() == position_count(t) &&
            std::all_of(d.points.begin(), d.points.end(), finite3) &&
            std::all_of(d.positions.begin(), d.positions.end(), finite3) && isfinite(d.ks[0]) &&
            isfinite(d.ks[1]);
  if (!ok) return Error::invalid("invalid field geometry tangent");
  if (!d.kz) return ok_status();
  if (!cylindrical(t)) return Error::invalid("axial field derivatives require a cylindrical basis");
  ok = d.kz->size() == mode_count(t) && std::all_of(d.kz->begin(), d.kz->end(), [](double v) { return std::isfinite(v); });
  if (!ok) return Error::invalid("invalid field axial tangent");
  return ok_status();
}

// The tangent of mode j's wave at point p.
Vec3 wave_tangent(const FieldInput& in, const FieldTangents& d, std::uint64_t p, std::size_t j, const WaveJet& w) {
  const ModeLink ml = link(in.table, j);
  const Point& dp = d.points[p];
  const Point& dq = d.positions[ml.position];
  // A wave depends on the point only through its displacement from the mode's position. Moving
  // both by (1, 0, 0) gives dr = 0 and no geometric change.
  const double dr[3] = {dp[0] - dq[0], dp[1] - dq[1], dp[2] - dq[2]};
  // The polarization selects the tangent even when the two wavenumbers are equal, so ks[0] and
  // ks[1] can still be varied separately.
  const Complex dk = d.ks[ml.pol];
  Vec3 out;
  for (int a = 0; a < 3; ++a) {
    Complex s = (w.jacobian[3 * a] * dr[0] + w.jacobian[3 * a + 1] * dr[1]) + w.jacobian[3 * a + 2] * dr[2];
    s = s + w.dk[a] * dk;
    if (d.kz) s = s + w.dkz[a] * (*d.kz)[j];
    out[a] = s;
  }
  return out;
}

// The partial input cotangents of one chunk of points.
struct Partial {
  std::vector<Complex> coefficients;
  std::vector<Point> positions;
  basis::Wavenumbers ks{};
  std::vector<double> kz;
};

// Adds mode j's contribution at point p, with cotangent g of the wave (the
// wave's coefficient already applied: g = conj(c) gbar for a field).
void add_cotangent(const FieldInput& in, std::size_t j, const WaveJet& w, const Vec3& g, Point& rbar, Partial& acc,
                   bool axial) {
  const ModeLink ml = link(in.table, j);
  Point r{};
  for (int b = 0; b < 3; ++b) {
    Complex s{};
    for (int a = 0; a < 3; ++a) s = s + conj(w.jacobian[3 * a + b]) * g[a];
    // Coordinates are real, so only the real part of the product acts on them.
    r[b] = s.re;
    rbar[b] += s.re;
  }
  // The displacement is point minus position, so the position gets the opposite sign. If r is (2,
  // 0, 0), the point gains 2 in x and the position loses 2.
  for (int b = 0; b < 3; ++b) acc.positions[ml.position][b] -= r[b];
  Complex sk{};
  for (int a = 0; a < 3; ++a) sk = sk + conj(w.dk[a]) * g[a];
  // The wavenumber is complex, so the whole complex sum is kept, unlike the real coordinates above
  // and the real kz below.
  acc.ks[ml.pol] = acc.ks[ml.pol] + sk;
  if (axial) {
    Complex sz{};
    for (int a = 0; a < 3; ++a) sz = sz + conj(w.dkz[a]) * g[a];
    acc.kz[j] += sz.re;
  }
}

// Fixed chunks of points (independent of the thread count), each with its own
// partial sums, merged in chunk order.
Result<FieldCotangents> pull(const FieldInput& in, bool field, bool axial,
                             auto&& point_cotangent /* (p, cache, rbar, acc) -> Status */) {
  const FieldTable& t = in.table;
  if (axial && !cylindrical(t)) return Error::invalid("axial field derivatives require a cylindrical basis");
  const std::uint64_t n = in.points.size(), m = mode_count(t), q = position_count(t);
  FieldCotangents out;
  out.coefficients.assign(field ? m : 0, Complex{});
  out.points.assign(n, Point{});
  out.positions.assign(q, Point{});
  if (axial) out.kz.assign(m, 0.0);
  // Without points the chunk size s would be 0 and the next division would divide by it. The
  // cotangents returned are zeros of the right sizes.
  if (n == 0) return out;
  // For 1000 points s is 16 and there are 63 chunks, the last holding 8 points. For 10 points s is
  // 1 and there are 10 chunks. The thread count plays no part.
  const std::uint64_t s = ceil_div(n, kPullbackChunks), chunks = ceil_div(n, s);
  std::vector<Partial> partial(chunks);
  // The unit of parallel work is a chunk index. Chunk c writes only partial[c] and the entries of
  // out.points in its own range, so no locking is needed.
  NUVREL_TRY(threads::for_each_chunk(chunks, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t c = b; c < e; ++c) {
      Partial& acc = partial[c];
      acc.coefficients.assign(field ? m : 0, Complex{});
      acc.positions.assign(q, Point{});
      if (axial) acc.kz.assign(m, 0.0);
      PointCache cache(t);
      for (std::uint64_t p = c * s; p < std::min(n, (c + 1) * s); ++p) {
        cache.reset();
        NUVREL_TRY(point_cotangent(p, cache, out.points[p], acc));
      }
    }
    return ok_status();
  }));
  // The merge is serial and in chunk order because floating-point addition is not associative;
  // adding chunks as they finish would make the result depend on timing.
  for (const Partial& acc : partial) {
    for (std::uint64_t j = 0; j < out.coefficients.size(); ++j) out.coefficients[j] = out.coefficients[j] + acc.coefficients[j];
    for (std::uint64_t i = 0; i < q; ++i)
      for (int d = 0; d < 3; ++d) out.positions[i][d] += acc.positions[i][d];
    for (int w = 0; w < 2; ++w) out.ks[w] = out.ks[w] + acc.ks[w];
    for (std::uint64_t j = 0; j < out.kz.size(); ++j) out.kz[j] += acc.kz[j];
  }
  // One test on the totals is enough: an infinity or NaN in a partial sum stays non-finite when
  // more is added, and an overflow during the merge is caught as well.
  bool finite = isfinite(out.ks[0]) && isfinite(out.ks[1]);
  for (const Complex& z : out.coefficients) finite = finite && isfinite(z);
  for (const Point& r : out.points) finite = finite && finite3(r);
  for (const Point& r : out.positions) finite = finite && finite3(r);
  for (double v : out.kz) finite = finite && std::isfinite(v);
  if (!finite) return Error::non_finite("non-finite field cotangent");
  return out;
}

Status finite_values(const Complex* v, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (!isfinite(v[i])) return Error::non_finite("non-finite field value");
  return ok_status();
}

}  // namespace

// ---- values ----------------------------------------------------------------------------

Result<Buffer<Complex>> field(const FieldInput& in, std::span<const Complex> coefficients) {
  // Past this check there is one finite coefficient per mode, so the loop below can index
  // coefficients[j] freely.
  NUVREL_TRY(check_coefficients(in.table, coefficients));
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  NUVREL_ASSIGN(Buffer<Complex> out, numerics::alloc_buffer<Complex>(3 * n));
  Complex* v = out.data();
  NUVREL_TRY(for_each_point(in.table, n, [&](std::uint64_t p, PointCache& cache) -> Status {
    Vec3 s{};
    for (std::uint64_t j = 0; j < m; ++j) {
      NUVREL_ASSIGN(const Vec3 w, cache.wave(in.table, j, in.points[p]));
      // Modes are added in table order at every point, which keeps the rounding the same however
      // the points are cut into chunks.
      for (int a = 0; a < 3; ++a) s[a] = s[a] + coefficients[j] * w[a];
    }
    for (int a = 0; a < 3; ++a) v[3 * p + a] = s[a];
    // Only the sum is tested, since a non-finite term would carry into it. Component a of point p
    // sits at 3p + a, so points write to disjoint slots.
    return finite_values(v + 3 * p, 3);
  }));
  return out;
}

// Column j holds the wave of mode j with coefficient 1, and row 3p + a is component a at point p.
// Multiplying by the coefficients gives the values of field, up to rounding.
Result<ComplexMatrix> field_operator(const FieldInput& in) {
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  NUVREL_ASSIGN(ComplexMatrix out, operator_matrix(n, m));
  NUVREL_TRY(for_each_point(in.table, n, [&](std::uint64_t p, PointCache& cache) -> Status {
    for (std::uint64_t j = 0; j < m; ++j) {
      NUVREL_ASSIGN(const Vec3 w, cache.wave(in.table, j, in.points[p]));
      for (int a = 0; a < 3; ++a) out(3 * p + a, j) = w[a];
      // Each entry is a result of its own here, so every wave is tested rather than a sum over
      // modes.
      NUVREL_TRY(finite_values(w.data(), 3));
    }
    return ok_status();
  }));
  return out;
}

// ---- pushforwards ------------------------------------------------------------------------

Result<Buffer<Complex>> pushforward(const FieldInput& in, std::span<const Complex> coefficients,
                                    std::span<const Complex> dc, const FieldTangents& d) {
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  if (dc.size() != m || !std::all_of(dc.begin(), dc.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid field coefficient tangent");
  NUVREL_TRY(tangent_checks(in, d));
  NUVREL_ASSIGN(Buffer<Complex> out, numerics::alloc_buffer<Complex>(3 * n));
  Complex* v = out.data();
  NUVREL_TRY(for_each_point(in.table, n, [&](std::uint64_t p, PointCache& cache) -> Status {
    Vec3 s{};
    for (std::uint64_t j = 0; j < m; ++j) {
      NUVREL_ASSIGN(const WaveJet w, cache.jet(in.table, j, in.points[p]));
      const Vec3 t = wave_tangent(in, d, p, j, w);
      // The product rule: the changed wave with the old coefficient plus the old wave with the
      // changed coefficient.
      for (int a = 0; a < 3; ++a) s[a] = s[a] + (t[a] * coefficients[j] + w.e[a] * dc[j]);
    }
    for (int a = 0; a < 3; ++a) v[3 * p + a] = s[a];
    return finite_values(v + 3 * p, 3);
  }));
  return out;
}

Result<ComplexMatrix> operator_pushforward(const FieldInput& in, const FieldTangents& d) {
  // The tangents are checked before the matrix is allocated, so bad input costs no memory.
  NUVREL_TRY(tangent_checks(in, d));
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  NUVREL_ASSIGN(ComplexMatrix out, operator_matrix(n, m));
  NUVREL_TRY(for_each_point(in.table, n, [&](std::uint64_t p, PointCache& cache) -> Status {
    for (std::uint64_t j = 0; j < m; ++j) {
      NUVREL_ASSIGN(const WaveJet w, cache.jet(in.table, j, in.points[p]));
      const Vec3 t = wave_tangent(in, d, p, j, w);
      // No coefficients enter, so column j is just the tangent of wave j.
      for (int a = 0; a < 3; ++a) out(3 * p + a, j) = t[a];
      NUVREL_TRY(finite_values(t.data(), 3));
    }
    return ok_status();
  }));
  return out;
}

// ---- pullbacks ---------------------------------------------------------------------------

Result<FieldCotangents> pullback(const FieldInput& in, std::span<const Complex> coefficients,
                                 std::span<const Complex> g, bool axial) {
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  if (g.size() != 3 * n || coefficients.size() != m ||
      !std::all_of(g.begin(), g.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid field cotangent");
  NUVREL_ASSIGN(FieldCotangents out,
                pull(in, true, axial, [&](std::uint64_t p, PointCache& cache, Point& rbar, Partial& acc) -> Status {
                  const Vec3 gp{g[3 * p], g[3 * p + 1], g[3 * p + 2]};
                  for (std::uint64_t j = 0; j < m; ++j) {
                    NUVREL_ASSIGN(const WaveJet w, cache.jet(in.table, j, in.points[p]));
                    Complex sc{};
                    // The cotangent of coefficient j is the conjugated wave times the field
                    // cotangent. It does not depend on the coefficient itself, so a mode with
                    // coefficient 0 still receives one.
                    for (int a = 0; a < 3; ++a) sc = sc + conj(w.e[a]) * gp[a];
                    acc.coefficients[j] = acc.coefficients[j] + sc;
                    const Complex cc = conj(coefficients[j]);
                    // The field contains c times the wave, so the cotangent of the wave is conj(c)
                    // times that of the field. This is the form add_cotangent expects.
                    const Vec3 gc{cc * gp[0], cc * gp[1], cc * gp[2]};
                    add_cotangent(in, j, w, gc, rbar, acc, axial);
                  }
                  return ok_status();
                }));
  return out;
}

Result<FieldCotangents> operator_pullback(const FieldInput& in, const ComplexMatrix& g, bool axial) {
  const std::uint64_t n = in.points.size(), m = mode_count(in.table);
  if (g.rows != 3 * n || g.cols != m || !std::all_of(g.data.begin(), g.data.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid field cotangent");
  return pull(in, false, axial, [&](std::uint64_t p, PointCache& cache, Point& rbar, Partial& acc) -> Status {
    for (std::uint64_t j = 0; j < m; ++j) {
      NUVREL_ASSIGN(const WaveJet w, cache.jet(in.table, j, in.points[p]));
      // Each matrix entry has its own cotangent, so mode j reads column j and no coefficient is
      // applied.
      const Vec3 gp{g(3 * p, j), g(3 * p + 1, j), g(3 * p + 2, j)};
      add_cotangent(in, j, w, gp, rbar, acc, axial);
    }
    return ok_status();
  });
}

// ---- saved states ------------------------------------------------------------------------

namespace {

// Collects only the inputs of the table. Prefactors, radial groups and harmonic choices are left
// out because prepare_basis derives them again on restore.
template <class S>
S state_of(const FieldInput& in) {
  S s;
  s.points = in.points;
  s.basis = in.table.basis;
  s.k0 = in.table.ks[0];
  s.k1 = in.table.ks[1];
  s.helicity = in.table.helicity;
  s.singular = in.table.singular;
  return s;
}

// Moves the basis and the points out of s, so s must not be read for them afterwards.
template <class S>
Result<FieldInput> input_of(S& s) {
  // The recorder's checks, in its order, on what was read.
  NUVREL_ASSIGN(FieldTable t, prepare_basis(std::move(s.basis), {s.k0, s.k1}, s.helicity, s.singular));
  NUVREL_TRY(check_points(s.points));
  return FieldInput{std::move(t), std::move(s.points)};
}

// Fills a state that carries counts instead of data, so the size of a saved state is known without
// building a basis or points.
template <class S>
Result<std::uint64_t> size_of(std::uint64_t modes, std::uint64_t positions, std::uint64_t points, bool cyl) {
  S d;
  d.points.n = points;
  d.basis = {cyl ? basis::BasisKind::Cylindrical : basis::BasisKind::Spherical, modes, positions};
  return saved::state_size(d);
}

}  // namespace

}  // namespace nuvrel::fields

namespace nuvrel::saved {

using fields::FieldContext;
using fields::FieldInput;

Result<std::uint64_t> Codec<FieldContext>::size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                                bool cylindrical) {
  return fields::size_of<fields::FieldState<Dims>>(modes, positions, points, cylindrical);
}

Result<std::uint64_t> Codec<FieldInput>::size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                              bool cylindrical) {
  return fields::size_of<fields::OperatorState<Dims>>(modes, positions, points, cylindrical);
}

Result<numerics::Buffer<std::uint8_t>> Codec<FieldContext>::save(const FieldContext& c) {
  auto s = fields::state_of<fields::FieldState<Data>>(c.input);
  // The coefficients are the one part that a field context saves beyond an operator's input.
  s.coefficients = c.coefficients;
  return saved::save(s);
}

Result<numerics::Buffer<std::uint8_t>> Codec<FieldInput>::save(const FieldInput& in) {
  return saved::save(fields::state_of<fields::OperatorState<Data>>(in));
}

Result<FieldContext> Codec<FieldContext>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(fields::FieldState<Data> s, saved::restore<fields::FieldState>(bytes));
  std::vector<Complex> coefficients = std::move(s.coefficients);
  NUVREL_ASSIGN(FieldInput in, fields::input_of(s));
  // The right number of coefficients is the mode count of the rebuilt table, so this check has to
  // follow input_of.
  NUVREL_TRY(fields::check_coefficients(in.table, coefficients));
  return FieldContext{std::move(in), std::move(coefficients)};
}

Result<FieldInput> Codec<FieldInput>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(fields::OperatorState<Data> s, saved::restore<fields::OperatorState>(bytes));
  return fields::input_of(s);
}

}  // namespace nuvrel::saved
