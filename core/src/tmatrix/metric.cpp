#include "nuvrel/tmatrix/metric.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/linalg/svd.hpp"

namespace nuvrel::tmatrix {

namespace {

using numerics::ComplexMatrix;
using linalg::all_finite;

constexpr const char* kDeferred[] = {
    "chirality is not differentiable at zero contrast",
    "invalid singular-value cotangent",
    "nonzero singular-value weight at zero is not differentiable",
    "repeated singular values require equal cotangent weights",
    // Not savable: the format has codes 1 to 4 only.
    "T-matrix metric derivative overflows",
};
constexpr std::uint8_t kOverflowStatus = 5;

Error bad_inputs() {
  return Error::invalid(kMetricInputs);
}

bool positive_finite(double k) { return std::isfinite(k) && k > 0.0; }

// The largest modulus of the entries.
double largest_modulus(const ComplexMatrix& t) {
  double s = 0.0;
  for (const Complex& z : t.data) s = std::max(s, abs(z));
  return s;
}

// Circular dichroism of absorption. Every sum runs on S = T / s with the
// weights 1 / k^2 taken relative to the smaller wavenumber: the absorptions
// are then those of T over s / k_min^2, so nothing underflows or overflows
// for tiny or huge entries and wavenumbers, and the ratio is unchanged.
Status cd(const ComplexMatrix& t, std::span<const std::uint8_t> pol, const double (&ks)[2], double& value,
          TMatrixMetricContext& c) {
  const std::uint64_t n = t.rows;
  const Error no_absorption = Error::invalid("circular dichroism requires nonzero total absorption");
  const double s = largest_modulus(t);
  if (s == 0.0) return no_absorption;
  const double kmin = std::min(ks[0], ks[1]);
  const double wh[2] = {(kmin / ks[0]) * (kmin / ks[0]), (kmin / ks[1]) * (kmin / ks[1])};
  NUVREL_ASSIGN(ComplexMatrix sm, numerics::alloc_complex(n, n));
  for (std::uint64_t i = 0; i < n * n; ++i) sm.data[i] = {t.data[i].re / s, t.data[i].im / s};
  double a[2] = {0.0, 0.0};
  double magnitude = 0.0;  // the sum of the moduli of every term
  for (std::uint64_t j = 0; j < n; ++j) {
    double q = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
      const Complex z = sm(k, j);
      q += (z.im * z.im + z.re * z.re) * wh[pol[k]];
    }
    const double lin = wh[pol[j]] * sm(j, j).re;
    a[pol[j]] -= lin + s * q;
    magnitude += std::fabs(lin) + s * q;
  }
  const double e = a[1] + a[0];
  // A lossless T-matrix cancels to rounding: the absorption must exceed the
  // rounding bound of its own sums, or the ratio is noise over noise.
  const double resolution = 16.0 * static_cast<double>(n + 2) * std::numeric_limits<double>::epsilon();
  if (e == 0.0 || !std::isfinite(e) || std::fabs(e) <= resolution * magnitude) return no_absorption;
  value = (a[1] - a[0]) / e;
  const double ch[2] = {(-2.0 * a[1]) / e / e, (2.0 * a[0]) / e / e};
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t k = 0; k < n; ++k) {
      const double f = ch[pol[j]] * -2.0 * wh[pol[k]];
      c.gradient(k, j) = {f * sm(k, j).re, f * sm(k, j).im};
    }
  for (std::uint64_t k = 0; k < n; ++k) c.gradient(k, k).re -= wh[pol[k]] * ch[pol[k]] / s;
  double g[2] = {0.0, 0.0};
  for (std::uint64_t k = 0; k < n; ++k) {
    double u = 0.0;
    for (std::uint64_t l = 0; l < n; ++l) {
      const Complex z = sm(k, l);
      u += (z.im * z.im + z.re * z.re) * ch[pol[l]];
    }
    const std::uint8_t h = pol[k];
    g[h] += (wh[h] * 2.0 / ks[h]) * (ch[h] * sm(k, k).re + s * u);
  }
  c.ks_gradient0 = g[0];
  c.ks_gradient1 = g[1];
  return ok_status();
}

// The weight of helicity-changing scattering, on S = T / s; G_S lands in c.
void db(const ComplexMatrix& sm, std::span<const std::uint8_t> pol, double& value, TMatrixMetricContext& c) {
  const std::uint64_t n = sm.rows;
  double x = 0.0, total = 0.0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const Complex z = sm(j, i);
      const double m = z.im * z.im + z.re * z.re;
      total += m;
      if (pol[j] != pol[i]) x += m;
    }
  value = x / total;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const double f = ((pol[j] != pol[i] ? 1.0 : 0.0) - value) * 2.0 / total;
      c.gradient(j, i) = {f * sm(j, i).re, f * sm(j, i).im};
    }
}

// The status of a deferred singular-value pullback error; an allocation
// failure is no deferred derivative and stays an error.
Result<std::uint8_t> deferred_status(const Error& e) {
  if (e.kind() == Error::Kind::Allocation) return e;
  if (e.text() == "invalid singular-value cotangent") return std::uint8_t{2};
  if (e.text() == "repeated singular values require equal cotangent weights") return std::uint8_t{4};
  // A nonzero weight on a vanishing singular value: saved under the one
  // status the format has for it.
  return std::uint8_t{3};
}

// Electromagnetic chirality on S = T / s; G_S lands in c (or the status).
Status chi(const ComplexMatrix& sm, std::span<const std::uint8_t> pol, double& value, TMatrixMetricContext& c) {
  const std::uint64_t n = sm.rows;
  std::vector<std::uint64_t> groups[2];
  for (std::uint64_t i = 0; i < n; ++i) groups[pol[i]].push_back(i);
  if (groups[0].empty() || groups[0].size() != groups[1].size())
    return Error::invalid("chirality requires equally sized nonempty helicity groups");
  const std::uint64_t g = groups[0].size();
  constexpr int kBlocks[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  std::vector<linalg::SvdvalsState> svd;
  svd.reserve(4);
  for (const auto& ab : kBlocks) {
    NUVREL_ASSIGN(ComplexMatrix b, numerics::alloc_complex(g, g));
    for (std::uint64_t col = 0; col < g; ++col)
      for (std::uint64_t r = 0; r < g; ++r) b(r, col) = sm(groups[ab[0]][r], groups[ab[1]][col]);
    NUVREL_ASSIGN(linalg::SvdvalsState st, linalg::svdvals(b));
    svd.push_back(std::move(st));
  }
  std::vector<double> d(g), o(g);
  for (std::uint64_t k = 0; k < g; ++k) {
    d[k] = svd[3].singular_values[k] - svd[0].singular_values[k];
    o[k] = svd[2].singular_values[k] - svd[1].singular_values[k];
  }
  double contrast = 0.0, total = 0.0;
  for (double v : d) contrast += v * v;
  for (double v : o) contrast += v * v;
  for (const Complex& z : sm.data) total += z.im * z.im + z.re * z.re;
  const double p = std::sqrt(contrast), q = std::sqrt(total);
  value = p / q;
  if (contrast == 0.0) {
    value = 0.0;
    c.status = 1;
    return ok_status();
  }
  const double f = -(p / q) / total;
  for (std::uint64_t i = 0; i < n * n; ++i) c.gradient.data[i] = {sm.data[i].re * f, sm.data[i].im * f};
  const std::vector<double>* diffs[4] = {&d, &o, &o, &d};
  constexpr double kSigns[4] = {-1.0, -1.0, 1.0, 1.0};
  for (int b = 0; b < 4; ++b) {
    std::vector<double> w(g);
    for (std::uint64_t k = 0; k < g; ++k) w[k] = ((*diffs[b])[k] * kSigns[b]) / p / q;
    auto cot = linalg::svdvals_pullback(svd[static_cast<std::size_t>(b)], w);
    if (!cot.ok()) {
      NUVREL_ASSIGN(c.status, deferred_status(cot.error()));
      break;
    }
    const ComplexMatrix& cm = cot.value();
    for (std::uint64_t col = 0; col < g; ++col)
      for (std::uint64_t r = 0; r < g; ++r) {
        Complex& e = c.gradient(groups[kBlocks[b][0]][r], groups[kBlocks[b][1]][col]);
        e = {e.re + cm(r, col).re, e.im + cm(r, col).im};
      }
  }
  if (c.status != 0) std::fill(c.gradient.data.begin(), c.gradient.data.end(), Complex{});
  return ok_status();
}

// The ratios are scale-free, so their slopes grow as 1/|T|: at entries near
// the smallest doubles the gradient leaves the range while the value is
// exact. The value stands; its derivatives report the overflow.
void defer_overflow(TMatrixMetricContext& c) {
  if (c.status != 0) return;
  if (all_finite(c.gradient) && std::isfinite(c.ks_gradient0) && std::isfinite(c.ks_gradient1)) return;
  c.status = kOverflowStatus;
  c.ks_gradient0 = c.ks_gradient1 = 0.0;
  std::fill(c.gradient.data.begin(), c.gradient.data.end(), Complex{});
}

}  // namespace

template <>
Status MetricState<saved::Data>::check(const MetricState& s) {
  if (s.dimension == 0 || s.status > 4) return saved::invalid_state();
  // The stored G was read finite; g_0 and g_1 must be too, or every
  // derivative of the restored context is NaN.
  if (!std::isfinite(s.ks_gradient0) || !std::isfinite(s.ks_gradient1)) return saved::invalid_state();
  if (s.status != 0)
    for (const Complex& z : s.gradient.data)
      if (!(z.re == 0.0 && z.im == 0.0)) return saved::invalid_state();
  return ok_status();
}

Result<std::pair<double, TMatrixMetricContext>> metric(const ComplexMatrix& op, std::span<const std::uint8_t> pol,
                                                      const double (&ks)[2], std::uint8_t kind) {
  const std::uint64_t n = op.rows;
  if (n == 0 || pol.size() != n || op.cols != n) return bad_inputs();
  if (!std::all_of(pol.begin(), pol.end(), [](std::uint8_t p) { return p <= 1; })) return bad_inputs();
  if (!all_finite(op) || !positive_finite(ks[0]) || !positive_finite(ks[1])) return bad_inputs();
  if (kind > 2) return Error::invalid("T-matrix metric must be cd, db or chi");
  TMatrixMetricContext c;
  c.dimension = n;
  NUVREL_ASSIGN(c.gradient, numerics::alloc_complex(n, n));
  double value = 0.0;
  if (kind == 0) {
    NUVREL_TRY(cd(op, pol, ks, value, c));
    defer_overflow(c);
    return std::pair{value, std::move(c)};
  }
  const double s = largest_modulus(op);
  if (s == 0.0) return Error::invalid("normalized metric requires nonzero scattering");
  NUVREL_ASSIGN(ComplexMatrix sm, numerics::alloc_complex(n, n));
  for (std::uint64_t i = 0; i < n * n; ++i) sm.data[i] = {op.data[i].re / s, op.data[i].im / s};
  if (kind == 1) {
    db(sm, pol, value, c);
  } else {
    NUVREL_TRY(chi(sm, pol, value, c));
  }
  if (c.status == 0)
    for (Complex& z : c.gradient.data) z = {z.re / s, z.im / s};
  defer_overflow(c);
  return std::pair{value, std::move(c)};
}

namespace metric_ops {

const char* deferred_text(std::uint8_t status) { return kDeferred[status - 1]; }

Result<double> pushforward(const TMatrixMetricContext& c, const ComplexMatrix& dop, double dk0, double dk1) {
  if (dop.rows != c.dimension || dop.cols != c.dimension || !all_finite(dop) || !std::isfinite(dk0) ||
      !std::isfinite(dk1))
    return Error::invalid("metric tangents must be finite and match the recorded inputs");
  const bool zero = dk0 == 0.0 && dk1 == 0.0 &&
                    std::all_of(dop.data.begin(), dop.data.end(),
                                [](const Complex& z) { return z.re == 0.0 && z.im == 0.0; });
  if (zero) return 0.0;
  if (c.status != 0) return Error::invalid(deferred_text(c.status));
  double acc = 0.0;
  for (std::uint64_t i = 0; i < dop.data.size(); ++i)
    acc += c.gradient.data[i].re * dop.data[i].re + c.gradient.data[i].im * dop.data[i].im;
  const double d = dk1 * c.ks_gradient1 + dk0 * c.ks_gradient0 + acc;
  // A finite gradient and tangent whose product leaves the double range.
  if (!std::isfinite(d)) return Error::non_finite(deferred_text(kOverflowStatus));
  return d;
}

Result<MetricCotangents> pullback(const TMatrixMetricContext& c, double x) {
  if (!std::isfinite(x)) return Error::invalid("metric cotangent must be finite");
  MetricCotangents out;
  NUVREL_ASSIGN(out.op, numerics::alloc_complex(c.dimension, c.dimension));
  if (x == 0.0) return out;
  if (c.status != 0) return Error::invalid(deferred_text(c.status));
  for (std::uint64_t i = 0; i < out.op.data.size(); ++i)
    out.op.data[i] = {x * c.gradient.data[i].re, x * c.gradient.data[i].im};
  out.ks[0] = x * c.ks_gradient0;
  out.ks[1] = x * c.ks_gradient1;
  NUVREL_TRY(finite_or(deferred_text(kOverflowStatus), out.op.data, out.ks));
  return out;
}

}  // namespace metric_ops

}  // namespace nuvrel::tmatrix

namespace nuvrel::saved {

Result<std::uint64_t> Codec<tmatrix::TMatrixMetricContext>::size(std::uint64_t dimension) {
  if (dimension == 0) return invalid_state();
  tmatrix::MetricState<Dims> d;
  d.dimension = dimension;
  d.gradient = {dimension, dimension};
  auto r = state_size(d);
  if (!r.ok()) return invalid_state();
  return r;
}

// Status 5 (an overflowing gradient) lives in memory only.
Result<numerics::Buffer<std::uint8_t>> Codec<tmatrix::TMatrixMetricContext>::save(const tmatrix::TMatrixMetricContext& c) {
  NUVREL_TRY(size(c.dimension));
  if (c.status > 4) return invalid_state();
  return saved::save(c);
}

}  // namespace nuvrel::saved
