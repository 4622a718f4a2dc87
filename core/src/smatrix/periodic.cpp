// The transfer matrix of one period and the Bloch bands of the periodic
// stack. One LU factor of s11 and one eigensystem of T, both kept in the
// context, serve every derivative; neither is ever recomputed.
#include <cmath>
#include <cstdint>
#include <limits>

#include "nuvrel/linalg/saved.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/periodic.hpp"

namespace nuvrel::smatrix {

namespace {

namespace cod = nuvrel::saved;
using linalg::MatrixView;
using linalg::transposed;
using linalg::view;

constexpr const char* kBandDerivative = "non-finite Bloch wavenumber derivative";

// [a b] side by side (both n x n).
ComplexMatrix side_by_side(const ComplexMatrix& a, const ComplexMatrix& b) {
  const std::uint64_t n = a.rows;
  ComplexMatrix r = linalg::zero_matrix(n, 2 * n);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      r(i, j) = a(i, j);
      r(i, n + j) = b(i, j);
    }
  return r;
}

// [[upper], [lower]] (both n x 2n).
ComplexMatrix stacked(const ComplexMatrix& upper, const ComplexMatrix& lower) {
  const std::uint64_t n = upper.rows;
  ComplexMatrix t = linalg::zero_matrix(2 * n, 2 * n);
  for (std::uint64_t j = 0; j < 2 * n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      t(i, j) = upper(i, j);
      t(n + i, j) = lower(i, j);
    }
  return t;
}

// Rows [r0, r0 + n) of a 2n x 2n matrix.
ComplexMatrix rows_of(const ComplexMatrix& m, std::uint64_t r0, std::uint64_t n) {
  // Used by the pullback to split a cotangent of T into its upper half, r0 = 0, and its lower
  // half, r0 = n.
  ComplexMatrix out = linalg::zero_matrix(n, m.cols);
  for (std::uint64_t j = 0; j < m.cols; ++j)
    for (std::uint64_t i = 0; i < n; ++i) out(i, j) = m(r0 + i, j);
  return out;
}

void negate(ComplexMatrix& m) {
  for (Complex& z : m.data) z = -z;
}

// dq/dlambda = -i / (p lambda), with lambda scaled by its larger part.
Complex wavenumber_slope(Complex lambda, double p) {
  // After division by s the larger part of lambda is 1 in size, so d2 lies between 1 and 2 and
  // cannot overflow. For lambda = 3e200 + 4e200i, den is 0.75 + i and d2 is 1.5625, where the
  // plain square would be infinite. A zero lambda gives 0 / 0 here, and the callers catch the
  // non-finite slope.
  const double s = std::fmax(std::fabs(lambda.re), std::fabs(lambda.im));
  // Two divisions instead of one by p * s, as that product could overflow or vanish by itself.
  const Complex num{0.0, -1.0 / p / s};
  const Complex den{lambda.re / s, lambda.im / s};
  const double d2 = den.re * den.re + den.im * den.im;
  const Complex q = num * conj(den);
  return {q.re / d2, q.im / d2};
}

}  // namespace

// ---- transfer matrix ------------------------------------------------------------

Result<std::pair<ComplexMatrix, SMatrixPeriodicContext>> periodic(SMatrix s) {
  // With R = [s00 s01] and X from s11 X = [0 I] - s10 R, the result is T = [R; X]. For n = 1, s00
  // = s11 = 0.2 and s01 = s10 = 0.5, the right side is [-0.1, 0.75], X is [-0.5, 3.75] and T is
  // [[0.2, 0.5], [-0.5, 3.75]].
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(s));
  SMatrixPeriodicContext c;
  c.r = side_by_side(s.s[0][0], s.s[0][1]);
  // Both blocks now live in c.r, so their storage is released before the product and the solve
  // need more.
  s.s[0][0] = ComplexMatrix{};
  s.s[0][1] = ComplexMatrix{};
  ComplexMatrix p = linalg::matmul(view(s.s[1][0]), view(c.r));
  negate(p);
  // Adds the identity to the right half, columns n to 2n - 1, which completes [0 I] - s10 R.
  for (std::uint64_t i = 0; i < n; ++i) p(i, n + i).re += 1.0;
  NUVREL_ASSIGN(c.solve, linalg::solve_owned(std::move(s.s[1][1]), std::move(p)));
  // Moved out after the product above has read it; the derivatives need s10 again.
  c.s10 = std::move(s.s[1][0]);
  // T takes a copy of the solution, because the context keeps its own for the derivatives.
  ComplexMatrix t = stacked(c.r, c.solve.solution);
  return std::pair{std::move(t), std::move(c)};
}

// Differentiates the steps of periodic in order: dR = [ds00 ds01], then dP = -ds10 R - s10 dR,
// where the identity drops out, then the recorded solve turns dP and ds11 into dX without a new
// factorization.
Result<ComplexMatrix> periodic_ops::transfer_pushforward(const SMatrixPeriodicContext& c, const SMatrix& tangent) {
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(tangent));
  if (n != c.order()) return Error::invalid("invalid periodic transfer tangent");
  const ComplexMatrix dr = side_by_side(tangent.s[0][0], tangent.s[0][1]);
  ComplexMatrix dp = linalg::matmul(view(tangent.s[1][0]), view(c.r));
  negate(dp);
  const ComplexMatrix q = linalg::matmul(view(c.s10), view(dr));
  for (std::uint64_t i = 0; i < dp.data.size(); ++i) dp.data[i] -= q.data[i];
  NUVREL_ASSIGN(ComplexMatrix dx, linalg::solve_pushforward(c.solve, tangent.s[1][1], std::move(dp)));
  return stacked(dr, dx);
}

// Runs the steps of periodic backwards. The lower half of the cotangent goes through the solve,
// giving the cotangents of s11 and of the right side P; the latter is then passed on to s10 and R
// through P = [0 I] - s10 R.
Result<SMatrix> periodic_ops::transfer_pullback(const SMatrixPeriodicContext& c, const ComplexMatrix& cotangent) {
  const std::uint64_t n = c.order();
  if (cotangent.rows != 2 * n || cotangent.cols != 2 * n || !linalg::all_finite(cotangent))
    return Error::invalid("invalid periodic transfer cotangent");
  ComplexMatrix rbar = rows_of(cotangent, 0, n);
  NUVREL_ASSIGN(auto sp, linalg::solve_pullback(c.solve, rows_of(cotangent, n, n)));
  // sp = (s̄11, P̄)
  ComplexMatrix s10bar = linalg::matmul_c(view(sp.second), transposed(view(c.r)));
  negate(s10bar);
  const ComplexMatrix q = linalg::matmul_b(transposed(view(c.s10)), view(sp.second));
  // R enters T twice, directly as the upper half and through P. rbar starts with the direct share,
  // and this subtracts the share that came through s10.
  for (std::uint64_t i = 0; i < rbar.data.size(); ++i) rbar.data[i] -= q.data[i];
  SMatrix out;
  out.s[0][0] = linalg::zero_matrix(n, n);
  out.s[0][1] = linalg::zero_matrix(n, n);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      // Undoes side_by_side: the left n columns belong to s00, the right n to s01.
      out.s[0][0](i, j) = rbar(i, j);
      out.s[0][1](i, j) = rbar(i, n + j);
    }
  out.s[1][0] = std::move(s10bar);
  out.s[1][1] = std::move(sp.first);
  // A cotangent that overflowed is a failure, not a result.
  if (!check_blocks(out).ok()) return Error::non_finite("non-finite S matrix cotangent");
  return out;
}

// ---- Bloch bands ------------------------------------------------------------------

Result<BandsContext> bands(SMatrix s, double period) {
  // Written as a negated conjunction so that NaN is refused along with zero, negative and infinite
  // periods.
  if (!(std::isfinite(period) && period > 0.0)) return Error::invalid("band period must be finite and positive");
  NUVREL_ASSIGN(auto tr, periodic(std::move(s)));
  BandsContext c;
  c.transfer = std::move(tr.second);
  NUVREL_ASSIGN(c.eig, linalg::eig(std::move(tr.first)));
  c.period = period;
  c.wavenumbers.reserve(c.eig.eigenvalues.size());
  for (const Complex& l : c.eig.eigenvalues) {
    // Solves lambda = exp(i q period) for q = (arg lambda - i ln|lambda|) / period. lambda = -1
    // gives q = pi / period, and lambda = 0.5 gives about 0.693i / period. The argument comes from
    // atan2, so the real part stays within pi / period of zero.
    const double r = std::hypot(l.re, l.im), th = std::atan2(l.im, l.re), lg = std::log(r);
    // The zero products carry a NaN or infinite part of either into both.
    c.wavenumbers.push_back({(th - 0.0 * lg) / period, ((-0.0) * th - lg) / period});
  }
  // A zero multiplier has logarithm -inf and ends here. One bad multiplier fails the whole call,
  // so a context that is returned holds finite wavenumbers.
  for (const Complex& q : c.wavenumbers)
    if (!isfinite(q)) return Error::non_finite("zero or non-finite Bloch multiplier");
  return c;
}

// From q = -i ln(lambda) / p follows dq = slope * dlambda - q dp / p. The slope covers the
// S-matrix part and the rate the period part: for period 2 and tangent 0.1 the rate is 0.05, so q
// = 1 loses 0.05.
Result<std::pair<std::vector<Complex>, ComplexMatrix>> periodic_ops::bands_pushforward(const BandsContext& c,
                                                                                      const SMatrix& tangent,
                                                                                      double period_tangent) {
  if (!std::isfinite(period_tangent)) return Error::invalid("invalid band period tangent");
  NUVREL_ASSIGN(const ComplexMatrix dt, transfer_pushforward(c.transfer, tangent));
  NUVREL_ASSIGN(auto ev, linalg::eig_pushforward(c.eig, dt));
  const double rate = period_tangent / c.period;
  // A reference, not a copy: the eigenvalue tangents are overwritten in place by wavenumber
  // tangents, and ev is returned with them.
  std::vector<Complex>& dq = ev.first;
  for (std::uint64_t j = 0; j < dq.size(); ++j)
    dq[j] = wavenumber_slope(c.eig.eigenvalues[j], c.period) * dq[j] - c.wavenumbers[j] * rate;
  // A subnormal period or a restored zero multiplier overflows the slope.
  for (const Complex& z : dq)
    if (!isfinite(z)) return Error::non_finite(kBandDerivative);
  if (!linalg::all_finite(ev.second)) return Error::non_finite(kBandDerivative);
  return ev;
}

Result<std::pair<SMatrix, double>> periodic_ops::bands_pullback(const BandsContext& c,
                                                               std::span<const Complex> wavenumbers,
                                                               ComplexMatrix eigenvectors) {
  const std::uint64_t m = c.wavenumbers.size();
  if (wavenumbers.size() != m) return Error::invalid("invalid Bloch wavenumber cotangent");
  for (const Complex& z : wavenumbers)
    if (!isfinite(z)) return Error::invalid("invalid Bloch wavenumber cotangent");
  // Negative zero is the exact neutral start of a floating-point sum; +0.0 would turn a sum of
  // negative zeros positive.
  double sum = -0.0;
  for (std::uint64_t j = 0; j < m; ++j)
    sum += c.wavenumbers[j].re * wavenumbers[j].re + c.wavenumbers[j].im * wavenumbers[j].im;
  // The period is real, so it collects the real part of conj(q) times the cotangent, hence the
  // products re * re and im * im above. The minus sign and the division come from -q dp / p.
  const double pbar = -sum / c.period;
  std::vector<Complex> lbar(m);
  // The transpose of the slope step in bands_pushforward; for a complex factor that means its
  // conjugate.
  for (std::uint64_t j = 0; j < m; ++j) lbar[j] = conj(wavenumber_slope(c.eig.eigenvalues[j], c.period)) * wavenumbers[j];
  // Tested before the eigensystem is involved, so an overflow in the slope or the period is
  // reported as such and does not travel into the matrices.
  if (!std::isfinite(pbar)) return Error::non_finite(kBandDerivative);
  for (const Complex& z : lbar)
    if (!isfinite(z)) return Error::non_finite(kBandDerivative);
  NUVREL_ASSIGN(const ComplexMatrix tbar, linalg::eig_pullback(c.eig, lbar, std::move(eigenvectors)));
  if (!linalg::all_finite(tbar)) return Error::non_finite(kBandDerivative);
  NUVREL_ASSIGN(SMatrix sbar, transfer_pullback(c.transfer, tbar));
  return std::pair{std::move(sbar), pbar};
}

template <>
Status BandsContext::check(const BandsContext& s) {
  // A restored state must meet the same conditions that bands enforces, since the derivatives
  // divide by the period and multiply by the wavenumbers.
  if (!(std::isfinite(s.period) && s.period > 0.0)) return cod::invalid_state();
  for (const Complex& q : s.wavenumbers)
    if (!isfinite(q)) return cod::invalid_state();
  return linalg::EigState::check(s.eig);
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

namespace {

// The leading order word, and the length it implies, before any field is read.
Status order_gate(std::span<const std::uint8_t> bytes, Result<std::uint64_t> (*size)(std::uint64_t)) {
  // Works on its own cursor, so the restore that follows reads the order word again from the
  // start. The size function is passed in, which lets both codecs below share this gate.
  SavedCursor c(bytes);
  if (!c.has(8)) return invalid_state();
  return check_length(bytes.size(), size(read_word(c).value()));
}

}  // namespace

Result<std::uint64_t> Codec<smatrix::SMatrixPeriodicContext>::size(std::uint64_t n) {
  if (n == 0 || n > smatrix::kMaxSigned) return invalid_state();
  // Called for its verdict alone: an order whose nested solve has no valid size is refused before
  // the shapes are filled in.
  NUVREL_TRY(Codec<linalg::SolveState>::size(n, 2 * n));
  smatrix::PeriodicState<Dims> d;
  d.s10.rows = n;
  // The recorded solve has 2n right-hand sides, one for each column of T.
  d.solve.solution = {n, 2 * n};
  return state_size(d);
}

Result<smatrix::SMatrixPeriodicContext> Codec<smatrix::SMatrixPeriodicContext>::restore(
    std::span<const std::uint8_t> bytes) {
  NUVREL_TRY(order_gate(bytes, &size));
  return saved::restore<smatrix::PeriodicState>(bytes);
}

Result<std::uint64_t> Codec<smatrix::BandsContext>::size(std::uint64_t n) {
  if (n > smatrix::kMaxSigned || 2 * n >= (1ULL << 60)) return invalid_state();
  NUVREL_TRY(Codec<smatrix::SMatrixPeriodicContext>::size(n));
  smatrix::BandsState<Dims> d;
  d.transfer.s10.rows = n;
  d.transfer.solve.solution = {n, 2 * n};
  // T is 2n x 2n, so the spectrum has twice the order: n = 2 means 4 wavenumbers, 4 eigenvalues, 4
  // anchors and a 4 x 4 eigenvector matrix.
  d.wavenumbers.n = d.eig.eigenvalues.n = d.eig.anchors.n = 2 * n;
  d.eig.eigenvectors = {2 * n, 2 * n};
  return state_size(d);
}

Result<numerics::Buffer<std::uint8_t>> Codec<smatrix::BandsContext>::save(const smatrix::BandsContext& c) {
  NUVREL_TRY(size(c.order()));
  auto factor = linalg::eig_factor(c.eig);
  // A singular eigenvector matrix does not prevent saving. Any other failure of the factor does,
  // and is returned before anything is written.
  if (!factor.ok() && factor.error().kind() != Error::Kind::Singular) return std::move(factor).error();
  return saved::save(c);
}

Result<smatrix::BandsContext> Codec<smatrix::BandsContext>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_TRY(order_gate(bytes, &size));
  return saved::restore<smatrix::BandsState>(bytes);
}

}  // namespace nuvrel::saved
