/*
 * Computes with lattice cells held as rows of a 3 by 3 matrix, where only the leading dim by dim
 * block counts: reciprocal vectors, volumes, a shorter basis, wavevectors folded towards the
 * origin, and lists of integer points. Cells whose determinant leaves the normal double range are
 * recomputed at unit scale through scaled_block. Basis reduction keeps its state in one
 * ReductionWork, which reduce_basis creates and reduce_basis_step edits a row at a time. The two
 * list builders return flat int64 buffers: cube counts its points before allocating, while
 * diffraction_orders grows a PointList and hands over its memory.
 */
#include "nuvrel/lattice/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvrel/lattice/walk.hpp"
#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::lattice {

namespace {

// With both factors at this bound a product is 2^40, and an entry updated by two steps stays below
// 2^42. That is far under 2^53, so doubles carry the integer arithmetic without rounding.
constexpr double kReductionBound = 1048576.0;  // 2^20: transform entries and coefficients
// A squared length must fall below this fraction of its old value for a step to count. Without the
// margin, changes at rounding level could be accepted in turn and keep the sweeps running.
constexpr double kShrink = 0.99999999;

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool is_identity(const Mat3& m) {
  for (std::size_t i = 0; i < 9; ++i)
    if (m[i] != (i % 4 == 0 ? 1.0 : 0.0)) return false;
  return true;
}

constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A list of int64 that grows by doubling in malloc memory, so that it can
// become a Buffer without a copy.
class PointList {
 public:
  ~PointList() { std::free(p_); }
  Status push(std::int64_t a, std::int64_t b) {
    if (n_ + 2 > cap_) {
      const std::size_t cap = cap_ == 0 ? 64 : 2 * cap_;
      if (cap > numerics::kMaxAllocBytes / sizeof(std::int64_t)) return numerics::alloc_size_error(cap, 8);
      // The result goes to q first: when realloc fails, p_ still owns the old block and the
      // destructor frees it.
      void* q = std::realloc(p_, cap * sizeof(std::int64_t));
      if (q == nullptr) return numerics::alloc_size_error(cap, 8);
      p_ = static_cast<std::int64_t*>(q);
      cap_ = cap;
    }
    p_[n_++] = a;
    p_[n_++] = b;
    return ok_status();
  }
  numerics::Buffer<std::int64_t> take() {
    numerics::Buffer<std::int64_t> b(p_, n_);
    // The buffer now holds this memory, so the list must forget it or the destructor would free it
    // a second time.
    p_ = nullptr;
    n_ = cap_ = 0;
    return b;
  }

 private:
  std::int64_t* p_ = nullptr;
  std::size_t n_ = 0, cap_ = 0;
};

}  // namespace

namespace geometry {

namespace {

// 2 pi (A')^-T of the block completed by the identity, with its determinant.
struct Inverse {
  double det;
  Mat3 b;
};
// Row i of the result satisfies b_i . a_j = 2 pi when i equals j and 0 otherwise, because
// cofactors over the determinant give the inverse transpose. Completing the block with the
// identity lets one 3 by 3 formula serve every dimension; for dim below 3 the unused diagonal
// entries come out as 2 pi. A zero determinant leaves b all zero, so callers must test det.
Inverse reciprocal_of(const Mat3& block, std::uint64_t dim) {
  Mat3 a = kIdentity;
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) a[3 * i + j] = block[3 * i + j];
  auto at = [&](std::size_t i, std::size_t j) { return a[3 * i + j]; };
  // Cofactor C_ij = (-1)^(i+j) times the minor without row i and column j.
  auto cofactor = [&](std::size_t i, std::size_t j) {
    const std::size_t r0 = i == 0 ? 1 : 0, r1 = i == 2 ? 1 : 2;
    const std::size_t c0 = j == 0 ? 1 : 0, c1 = j == 2 ? 1 : 2;
    const double minor = at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0);
    return (i + j) % 2 == 0 ? minor : -minor;
  };
  Inverse out;
  out.det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
            at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
            at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  out.b = Mat3{};
  if (out.det == 0.0) return out;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out.b[3 * i + j] = (cofactor(i, j) / out.det) * kTwoPi;
  return out;
}

bool all_finite(const Mat3& m) {
  for (double x : m)
    if (!std::isfinite(x)) return false;
  return true;
}

// The block times 2^-e, e the binary exponent of its largest entry: exact,
// so that whether a cell is dependent or singular is read from its shape,
// not from its scale (an orthogonal cell of side 1e160 or 1e-170 is neither).
Mat3 scaled_block(const Mat3& rows, std::uint64_t dim, int& e) {
  double big = 0.0;
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) big = std::fmax(big, std::fabs(rows[3 * i + j]));
  e = 0;
  // frexp gives big = f * 2^e with f in [0.5, 1): a largest entry of 8 yields e = 4 and is stored
  // as 0.5. An all-zero block keeps e = 0.
  if (big > 0.0) std::frexp(big, &e);
  Mat3 s{};
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) s[3 * i + j] = std::ldexp(rows[3 * i + j], -e);
  return s;
}

}  // namespace

Result<Mat3> reciprocal_vectors(const Mat3& rows, std::uint64_t dim) {
  if (dim < 1 || dim > 3) return Error::invalid("require finite lattice vectors in dimension 1, 2 or 3");
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j)
      if (!std::isfinite(rows[3 * i + j])) return Error::invalid("require finite lattice vectors in dimension 1, 2 or 3");
  const Inverse plain = reciprocal_of(rows, dim);
  // A zero or subnormal determinant may be mere underflow, so it is not yet proof of dependent
  // rows; only the unit-scale determinant below decides that.
  if (std::isnormal(plain.det) && all_finite(plain.b)) return plain.b;
  // A determinant or an entry beyond the double range: the same cell at the
  // scale of 1, then scaled back.
  int e = 0;
  const Inverse unit = reciprocal_of(scaled_block(rows, dim, e), dim);
  if (unit.det == 0.0) return Error::invalid("lattice vectors must be independent");
  if (!all_finite(unit.b)) return Error::invalid("lattice is numerically singular");
  Mat3 b = unit.b;
  // Shrinking the cell by 2^e enlarged its reciprocal by the same factor, hence -e again. For a
  // side of 8, the unit cell has side 0.5 and reciprocal 4 pi, and 4 pi / 16 = 2 pi / 8. Only the
  // block is scaled; the filler diagonal stays.
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) b[3 * i + j] = std::ldexp(b[3 * i + j], -e);
  if (!all_finite(b)) return Error::invalid("lattice too small: its reciprocal vectors exceed the double range");
  return b;
}

// Each of the dim rows carries a factor 2^e, so the unit volume is multiplied by 2^(dim * e). A
// cube of side 8 has e = 4 and unit volume 0.125, and 0.125 * 2^12 = 512. A volume that is itself
// out of range still ends as 0 or infinity. Unlike cell_volume, it does not check dim.
double abs_cell_volume(const Mat3& rows, std::uint64_t dim) {
  const double det = signed_volume(rows, dim);
  if (std::isnormal(det)) return std::fabs(det);
  int e = 0;
  const double unit = signed_volume(scaled_block(rows, dim, e), dim);
  return std::fabs(std::ldexp(unit, static_cast<int>(dim) * e));
}

Result<double> cell_volume(const Mat3& m, std::uint64_t dim) {
  if (dim < 1 || dim > 3) return Error::invalid("cell dimension must be 1, 2 or 3");
  return signed_volume(m, dim);
}

// Tries to replace row m of w by itself plus the given multiples of other rows; no step may name
// row m. Rejected leaves work untouched. Failed can come after t and u have changed while w has
// not, so the caller must then discard work.
StepOutcome reduce_basis_step(ReductionWork& work, std::size_t m, const std::pair<std::size_t, std::int64_t>* steps,
                              std::size_t nsteps) {
  for (std::size_t s = 0; s < nsteps; ++s)
    if (std::fabs(static_cast<double>(steps[s].second)) > kReductionBound) return StepOutcome::Failed;
  double v[3] = {work.w[3 * m], work.w[3 * m + 1], work.w[3 * m + 2]};
  for (std::size_t s = 0; s < nsteps; ++s) {
    const double c = static_cast<double>(steps[s].second);
    for (std::size_t k = 0; k < 3; ++k) v[k] += c * work.w[3 * steps[s].first + k];
  }
  // Ties are refused too: for rows (1, 2) and (2, 0) the ratio 0.5 rounds to 1, and (-1, 2) is no
  // shorter than (1, 2). Accepting it would flip the row back and forth.
  if (dot3(v, v) >= kShrink * dot3(&work.w[3 * m], &work.w[3 * m])) return StepOutcome::Rejected;
  // Exact: every entry and coefficient is an integer of at most 2^20.
  for (std::size_t s = 0; s < nsteps; ++s) {
    const std::size_t i = steps[s].first;
    const double c = static_cast<double>(steps[s].second);
    for (std::size_t k = 0; k < 3; ++k) {
      work.t[3 * m + k] += c * work.t[3 * i + k];
      // Adding c times row i to row m of t requires the opposite change on the dual side, with the
      // roles of the rows swapped. This keeps t times the transpose of u equal to the identity.
      work.u[3 * i + k] -= c * work.u[3 * m + k];
    }
  }
  for (std::size_t k = 0; k < 9; ++k)
    if (std::fabs(work.t[k]) > kReductionBound || std::fabs(work.u[k]) > kReductionBound) return StepOutcome::Failed;
  for (std::size_t k = 0; k < 3; ++k) work.w[3 * m + k] = v[k];
  return StepOutcome::Accepted;
}

// Shortens the rows by integer combinations until a full sweep changes nothing, or 64 sweeps have
// run; every accepted step is a valid change of basis, so stopping early still gives a usable
// transform. A failure and a basis that needs no change both return a default BasisReduction, so
// callers cannot tell them apart.
BasisReduction reduce_basis(const Mat3& rows, std::uint64_t dim) {
  ReductionWork work;
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) work.w[3 * i + j] = rows[3 * i + j];
  work.t = work.u = kIdentity;
  const BasisReduction failed;
  for (int sweep = 0; sweep < 64; ++sweep) {
    bool changed = false;
    for (std::size_t m = 0; m < dim; ++m) {
      for (std::size_t i = 0; i < dim; ++i) {
        if (i == m) continue;
        const double mu = std::round(dot3(&work.w[3 * m], &work.w[3 * i]) / dot3(&work.w[3 * i], &work.w[3 * i]));
        // A zero row makes the ratio NaN or infinite. The test must precede the cast to int64
        // below.
        if (!std::isfinite(mu) || std::fabs(mu) > kReductionBound) return failed;
        if (mu == 0.0) continue;
        const std::pair<std::size_t, std::int64_t> step{i, -static_cast<std::int64_t>(mu)};
        const StepOutcome r = reduce_basis_step(work, m, &step, 1);
        if (r == StepOutcome::Failed) return failed;
        changed = changed || r == StepOutcome::Accepted;
      }
      if (dim == 3) {
        // Pairwise steps can stall while a sum of three rows is still shorter. Unit rows with
        // mutual products of -0.45 all round to mu = 0, yet their sum has squared length 3 - 2.7 =
        // 0.3.
        const std::size_t p = (m + 1) % 3, q = (m + 2) % 3;
        static constexpr std::int64_t kSigns[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
        for (const auto& st : kSigns) {
          const std::pair<std::size_t, std::int64_t> pair[2] = {{p, st[0]}, {q, st[1]}};
          const StepOutcome r = reduce_basis_step(work, m, pair, 2);
          if (r == StepOutcome::Failed) return failed;
          changed = changed || r == StepOutcome::Accepted;
        }
      }
    }
    if (!changed) break;
  }
  BasisReduction out;
  if (is_identity(work.t)) return out;
  out.present = 1;
  out.transform = work.t;
  out.dual_transform = work.u;
  return out;
}

// Folds kpar into the half-open interval (-b/2, b/2]. With b = 2 and kpar = 3, 1.5 rounds to the
// even 2, r becomes -1, and the lower edge is moved to +1. The two corrections also catch a
// quotient that was rounded to the wrong side.
Result<double> first_brillouin_1d(double kpar, double b) {
  if (!std::isfinite(kpar) || !std::isfinite(b) || !(b > 0.0))
    return Error::invalid("require finite wavevector and positive reciprocal pitch");
  const double q = std::rint(kpar / b);
  const double qb = q * b;
  double r = kpar - qb;
  // b / 2 rounds for an odd subnormal b; r + r is exact there, and small.
  const double half = 0.5 * b;
  const bool exact = half + half == b;
  if (exact ? half < r : b < r + r) r = r - b;
  // Adding -0.0 keeps every value, the sign of a zero included.
  if (exact ? r <= -half : r + r <= -b) r = r + b;
  else r = r + (-0.0);
  if (!std::isfinite(r)) return Error::invalid("wavevector reduction overflow");
  return r;
}

namespace {

// Appends (m1, m2) and its negative when m1 b_0 + m2 b_1 lies in the closed
// disc; only one of each mirrored pair is visited.
Status add_diffraction_order(std::int64_t m1, std::int64_t m2, const std::array<double, 4>& b, double radius,
                             PointList& out) {
  // Relies on m1 >= 0: then this keeps all of m1 > 0 and half of the m1 = 0 line, and no mirror
  // image is met twice. The origin is dropped here, so the caller adds it.
  if (!(m1 > 0 || m2 > 0)) return ok_status();
  const double x1 = static_cast<double>(m1), x2 = static_cast<double>(m2);
  if (std::hypot(x1 * b[0] + x2 * b[2], x1 * b[1] + x2 * b[3]) <= radius) {
    NUVREL_TRY(out.push(m1, m2));
    NUVREL_TRY(out.push(-m1, -m2));
  }
  return ok_status();
}

}  // namespace

}  // namespace geometry

Result<numerics::Buffer<std::int64_t>> cube(std::uint64_t dim, std::int64_t n, bool edge) {
  if (dim < 1 || dim > 3 || n < 0) return Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size");
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(n) + 1;  // at most 2^64 - 1
  auto power = [dim](std::uint64_t s, std::uint64_t& out) {
    out = 1;
    for (std::uint64_t i = 0; i < dim; ++i)
      if (__builtin_mul_overflow(out, s, &out)) return false;
    return true;
  };
  std::uint64_t count, entries;
  if (!power(side, count)) return Error::invalid("cube output size overflows");
  // The shell is the full cube minus the one a step smaller: dim 2 and n = 2 give 25 - 9 = 16
  // points. For n = 0 the origin is the whole shell, and side - 2 would wrap around.
  if (edge && n > 0) {
    std::uint64_t inner;
    power(side - 2, inner);  // smaller than count
    count -= inner;
  }
  if (__builtin_mul_overflow(count, dim, &entries)) return Error::invalid("cube output size overflows");
  if (entries > kMaxCubeEntries)
    return Error::invalid("cube output of " + std::to_string(entries) + " coordinates exceeds the limit of " +
                          std::to_string(kMaxCubeEntries));
  NUVREL_ASSIGN(numerics::Buffer<std::int64_t> points, numerics::alloc_buffer<std::int64_t>(entries));
  std::int64_t coords[3] = {0, 0, 0};
  std::int64_t* out = points.data();
  // Writes through a bare pointer with no bounds check, so the count above must match the points
  // walked.
  auto append = [&](const std::int64_t (&c)[3]) {
    for (std::uint64_t i = 0; i < dim; ++i) *out++ = c[i];
    return ok_status();
  };
  (void)geometry::walk_points(coords, dim, 0, n, edge, false, append);  // cannot fail
  return points;
}

Result<Vec3> first_brillouin(Vec3 k, const Mat3& b, std::uint64_t dim, std::uint64_t n) {
  // Called only for its checks: dependent or non-finite rows would make the divisions by norm2
  // meaningless.
  NUVREL_TRY(geometry::reciprocal_vectors(b, dim));
  if (dim != 2 && dim != 3) return Error::invalid("require finite two- or three-dimensional wavevector");
  for (std::uint64_t i = 0; i < dim; ++i)
    if (!std::isfinite(k[i])) return Error::invalid("require finite two- or three-dimensional wavevector");
  for (std::uint64_t i = dim; i < 3; ++i) k[i] = 0.0;
  double rows[3][3] = {};
  double norm2[3] = {};
  for (std::uint64_t j = 0; j < dim; ++j) {
    for (std::uint64_t c = 0; c < dim; ++c) rows[j][c] = b[3 * j + c];
    norm2[j] = dot3(rows[j], rows[j]);
  }
  if (dim == 2) {
    const double s = std::fmax(norm2[0], norm2[1]);
    // The tolerance applies to squared lengths and lets equal-length cases such as a hexagonal
    // cell pass despite rounding. Rows (1, 0) and (1, 0.5) fail, since their difference has
    // squared length 0.25. Three-dimensional input gets no such test.
    const double tol = std::fmax(1e-13 * s, 1e-14);
    const double sum[3] = {rows[0][0] + rows[1][0], rows[0][1] + rows[1][1], 0.0};
    const double diff[3] = {rows[0][0] - rows[1][0], rows[0][1] - rows[1][1], 0.0};
    for (const double len : {dot3(sum, sum), dot3(diff, diff)})
      if (len < norm2[0] - tol || len < norm2[1] - tol) return Error::invalid("lattice vectors are not of minimal length");
  }
  // The 3^dim neighbour offsets in cube order.
  NUVREL_ASSIGN(const numerics::Buffer<std::int64_t> offsets, cube(dim, 1, false));
  const std::size_t noffsets = offsets.size() / dim;
  Vec3 best = k;
  // Each pass rounds away the projection on each row in turn, then takes the shortest of the
  // neighbours. It ends at a fixed point or after n + 1 passes, so n = 0 still does one.
  for (std::uint64_t pass = 0;; ++pass) {
    const Vec3 start = k;
    for (std::uint64_t j = 0; j < dim; ++j) {
      const double q = std::rint(dot3(k.data(), rows[j]) / norm2[j]);
      for (std::size_t c = 0; c < 3; ++c) k[c] = k[c] - q * rows[j][c];
    }
    best = k;
    double best2 = dot3(best.data(), best.data());
    for (std::size_t o = 0; o < noffsets; ++o) {
      Vec3 cand = k;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::uint64_t j = 0; j < dim; ++j) cand[c] = cand[c] + static_cast<double>(offsets[o * dim + j]) * rows[j][c];
      const double c2 = dot3(cand.data(), cand.data());
      // The strict comparison keeps the earlier candidate on a tie, and k itself when no neighbour
      // is shorter, so boundary points do not wander between passes.
      if (c2 < best2) {
        best = cand;
        best2 = c2;
      }
    }
    if (best == start || pass == n) break;
    // A component beyond the range stays so in every later pass (its
    // products with the rows are infinite or NaN): no pass can shrink k.
    if (!std::isfinite(best[0]) || !std::isfinite(best[1]) || !std::isfinite(best[2])) break;
    k = best;
  }
  // k . b_j / |b_j|^2 beyond the double range.
  for (double x : best)
    if (!std::isfinite(x)) return Error::invalid("wavevector reduction overflow");
  return best;
}

Result<numerics::Buffer<std::int64_t>> diffraction_orders(const std::array<double, 4>& b, double radius) {
  for (double v : {radius, b[0], b[1], b[2], b[3]})
    if (!std::isfinite(v)) return Error::invalid("diffraction geometry must be finite");
  const double det = b[0] * b[3] - b[1] * b[2];
  const double adet = std::fabs(det);
  const double nb1 = std::hypot(b[2], b[3]);
  if (det == 0.0 || !std::isfinite(adet) || !std::isfinite(nb1)) return Error::invalid("lattice vectors must be independent");
  PointList out;
  if (radius < 0.0) return out.take();
  // Points with a given m1 lie on a line at distance m1 * adet / nb1 from the origin, which must
  // not exceed the radius. For unit square rows and radius 1.5 the bound is ceil(1.5) = 2.
  const double m1_bound = std::ceil(radius * nb1 / adet);
  const double m2_bound = radius * std::hypot(b[0], b[1]) / adet;
  constexpr double kTwo63 = 9.223372036854776e18;
  if (!std::isfinite(m1_bound) || !std::isfinite(m2_bound) || m1_bound >= kTwo63 || m2_bound >= kTwo63)
    return Error::invalid("diffraction order bounds overflow");
  // Each m1 tests at most 2 radius / |b_1| + 5 values of m2.
  const double candidates = (m1_bound + 1.0) * (2.0 * (radius / nb1) + 5.0);
  if (!(candidates <= static_cast<double>(kMaxDiffractionCandidates)))
    return Error::invalid("diffraction order search exceeds the limit of " + std::to_string(kMaxDiffractionCandidates) +
                          " candidates; reduce the radius");
  NUVREL_TRY(out.push(0, 0));
  const auto m1_max = static_cast<std::int64_t>(m1_bound);
  // |m2| <= m2_bound inside the circle (Cramer's rule): the window of each
  // m1 clipped to it stays countable however far its centre lies.
  const auto m2_max = static_cast<std::int64_t>(std::ceil(m2_bound));
  for (std::int64_t m1 = 0; m1 <= m1_max; ++m1) {
    const double x1 = static_cast<double>(m1);
    // The m2 at the foot of the perpendicular from the origin. Dividing by nb1 in stages avoids
    // forming its square, which could leave the double range.
    const double center = -x1 * (b[1] * (b[3] / nb1) + b[0] * (b[2] / nb1)) / nb1;
    const double d = std::fabs(det * x1 / nb1);
    // Half the chord cut by the circle, in units of nb1. It is clamped to 0 because the rounded-up
    // m1_max may lie outside the disc.
    const double half = std::sqrt(std::fmax((d + radius) * (radius - d), 0.0)) / nb1;
    // One extra order on each side absorbs rounding in the window; add_diffraction_order makes the
    // final decision. For the unit square, radius 1.5 and m1 = 1, half is about 1.118, so m2 runs
    // from -3 to 3 and -1, 0 and 1 are kept.
    const std::int64_t lo = std::max(numerics::saturate_i64(std::floor(center - half)), -m2_max) - 1;
    const std::int64_t hi = std::min(numerics::saturate_i64(std::ceil(center + half)), m2_max) + 1;
    // Output runs from 0 upwards, then from -1 downwards. A window that excludes 0 starts at its
    // nearer end, so the gap is never scanned.
    for (std::int64_t m2 = lo > 0 ? lo : 0; m2 <= hi; ++m2) NUVREL_TRY(geometry::add_diffraction_order(m1, m2, b, radius, out));
    for (std::int64_t m2 = hi < -1 ? hi : -1; m2 >= lo; --m2) NUVREL_TRY(geometry::add_diffraction_order(m1, m2, b, radius, out));
  }
  return out.take();
}

}  // namespace nuvrel::lattice
