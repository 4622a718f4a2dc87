#include "nuvrel/ebcm/ebcm.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "nuvrel/fields/field.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::ebcm {

namespace {

using basis::SphericalMode;
using fields::Vec3;
using numerics::ComplexMatrix;

constexpr std::uint64_t kMinParallel = 8;

bool finite(Complex z) { return std::isfinite(z.re) && std::isfinite(z.im); }

Error bad_samples() {
  return Error::invalid("require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]");
}

// n . (a x b), without conjugation.
Complex triple(const std::array<double, 3>& n, const Vec3& a, const Vec3& b) {
  return ((a[1] * b[2] - a[2] * b[1]) * n[0] + (a[2] * b[0] - a[0] * b[2]) * n[1]) + (a[0] * b[1] - a[1] * b[0]) * n[2];
}

struct Bases {
  fields::FieldTable destination, source;
};

Result<fields::FieldTable> prepare_one(std::span<const SphericalMode> modes, Complex k0, Complex k1, bool negate,
                                       bool singular) {
  basis::SphericalBasis b;
  b.positions.push_back({0.0, 0.0, 0.0});
  bool has[2] = {false, false};
  b.entries.reserve(modes.size());
  for (const SphericalMode& md : modes) {
    has[md.pol] = true;
    b.entries.push_back({0, {md.l, negate ? -md.m : md.m, md.pol}});
  }
  const basis::Wavenumbers ks{has[0] ? k0 : k1, has[1] ? k1 : k0};
  return fields::prepare_basis(basis::TaggedBasis(std::move(b)), ks, true, singular);
}

Result<Bases> prepare_bases(const EbcmInputs& in) {
  NUVREL_ASSIGN(fields::FieldTable d, prepare_one(in.destination, in.ks[0], in.ks[1], true, false));
  NUVREL_ASSIGN(fields::FieldTable s, prepare_one(in.source, in.ks[2], in.ks[3], false, in.singular));
  return Bases{std::move(d), std::move(s)};
}

using RowMap = std::unordered_map<std::int32_t, std::vector<std::uint64_t>>;

RowMap rows_by_order(std::span<const SphericalMode> destination) {
  RowMap rows;
  for (std::uint64_t u = 0; u < destination.size(); ++u) rows[destination[u].m].push_back(u);
  return rows;
}

std::array<Complex, 4> factor_table(const std::array<Complex, 2>& z) {
  return {-z[1] - z[0], z[0] - z[1], z[1] - z[0], z[1] + z[0]};
}

// The geometry of one sample.
struct Geometry {
  fields::Point point;
  std::array<double, 3> normal, rhat, that;
  double area = 0.0, darea = 0.0;  // W_s and dW_s / dr
};

Geometry geometry(const EbcmInputs& in, std::uint64_t s) {
  const double t = in.theta[s], w = in.weight[s], r = in.radius[s], rp = in.slope[s];
  const double st = std::sin(t), ct = std::cos(t);
  Geometry g;
  g.point = {r * st, 0.0, r * ct};
  g.normal = {r * st - rp * ct, 0.0, r * ct + rp * st};
  g.rhat = {st, 0.0, ct};
  g.that = {-ct, 0.0, st};
  g.area = (w * st) * (in.radial_area_factor ? r : 1.0);
  g.darea = in.radial_area_factor ? w * st : 0.0;
  return g;
}

// Slots of per-mode, per-sample values: counted before allocating.
Result<numerics::Buffer<Vec3>> mode_slots(std::uint64_t samples, std::uint64_t modes, std::uint64_t per_mode) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(samples, modes, &n) || __builtin_mul_overflow(n, per_mode, &n))
    n = UINT64_MAX;  // refused by the allocator with its own error
  return numerics::alloc_buffer<Vec3>(n);
}

Status check_finite(const ComplexMatrix& m, const char* text) {
  for (const Complex& z : m.data)
    if (!finite(z)) return Error::non_finite(text);
  return ok_status();
}

}  // namespace

bool any_nonfinite_samples(std::span<const double> weight, std::span<const double> slope) {
  auto bad = [](double v) { return !std::isfinite(v); };
  return std::any_of(weight.begin(), weight.end(), bad) || std::any_of(slope.begin(), slope.end(), bad);
}

bool any_nonfinite_wavenumbers(const std::array<Complex, 4>& ks, const std::array<Complex, 2>& zs) {
  return !std::all_of(ks.begin(), ks.end(), finite) || !std::all_of(zs.begin(), zs.end(), finite);
}

Status validate_inputs(const EbcmInputs& in) {
  const std::size_t n = in.theta.size();
  if (n == 0 || in.destination.empty() || in.source.empty() || in.weight.size() != n || in.radius.size() != n ||
      in.slope.size() != n)
    return bad_samples();
  for (double t : in.theta)
    if (!(std::isfinite(t) && t >= 0.0 && t <= 3.141592653589793)) return bad_samples();
  for (double r : in.radius)
    if (!(std::isfinite(r) && r > 0.0)) return bad_samples();
  if (any_nonfinite_samples(in.weight, in.slope) || any_nonfinite_wavenumbers(in.ks, in.zs)) return bad_samples();
  for (const auto* list : {&in.destination, &in.source})
    for (const SphericalMode& md : *list)
      if (!basis::valid_mode(md)) return Error::invalid("invalid spherical mode");
  return ok_status();
}

template <>
Status Record<nuvrel::saved::Data>::check(const Record& s) {
  if (s.theta.empty() || s.destination.empty() || s.source.empty()) return nuvrel::saved::invalid_state();
  return validate_inputs(s);
}

Result<Qmat> qmat(EbcmInputs in) {
  NUVREL_TRY(validate_inputs(in));
  NUVREL_ASSIGN(Bases b, prepare_bases(in));
  const std::uint64_t n = in.theta.size(), d = in.destination.size(), s = in.source.size();
  // Per sample: the D destination then the S source fields.
  NUVREL_ASSIGN(numerics::Buffer<Vec3> f, mode_slots(n, d + s, 1));
  std::vector<Geometry> geo(n);
  NUVREL_TRY(threads::for_each_chunk(n, 1, kMinParallel, [&](std::uint64_t i0, std::uint64_t i1) -> Status {
    for (std::uint64_t i = i0; i < i1; ++i) {
      geo[i] = geometry(in, i);
      NUVREL_ASSIGN(std::vector<Vec3> e, fields::mode_values(b.destination, geo[i].point));
      NUVREL_ASSIGN(std::vector<Vec3> g, fields::mode_values(b.source, geo[i].point));
      std::copy(e.begin(), e.end(), f.begin() + i * (d + s));
      std::copy(g.begin(), g.end(), f.begin() + i * (d + s) + d);
    }
    return ok_status();
  }));
  const RowMap rows = rows_by_order(in.destination);
  const std::array<Complex, 4> zc = factor_table(in.zs);
  NUVREL_ASSIGN(ComplexMatrix q, numerics::alloc_complex(d, s));
  NUVREL_TRY(threads::for_each_chunk(s, 1, kMinParallel, [&](std::uint64_t j0, std::uint64_t j1) -> Status {
    for (std::uint64_t j = j0; j < j1; ++j) {
      const auto it = rows.find(in.source[j].m);
      if (it == rows.end()) continue;
      for (std::uint64_t i = 0; i < n; ++i) {
        const Vec3& fj = f[i * (d + s) + d + j];
        for (std::uint64_t u : it->second) {
          const Complex t = triple(geo[i].normal, f[i * (d + s) + u], fj);
          q(u, j) += (geo[i].area * zc[2 * in.destination[u].pol + in.source[j].pol]) * t;
        }
      }
    }
    return ok_status();
  }));
  NUVREL_TRY(check_finite(q, "non-finite EBCM integral"));
  return Qmat{std::move(q), std::move(in)};
}

namespace {

// The value and the tangent of every mode of one basis at one sample.
void wave_tangents(const std::vector<fields::WaveJet>& jets, std::span<const SphericalMode> modes,
                   const std::array<double, 3>& dp, Complex dk0, Complex dk1, Vec3* out) {
  for (std::size_t k = 0; k < jets.size(); ++k) {
    const fields::WaveJet& w = jets[k];
    const Complex dk = modes[k].pol == 0 ? dk0 : dk1;
    out[2 * k] = w.e;
    for (int c = 0; c < 3; ++c)
      out[2 * k + 1][c] = (((Complex{} + w.jacobian[3 * c] * dp[0]) + w.jacobian[3 * c + 1] * dp[1]) +
                           w.jacobian[3 * c + 2] * dp[2]) +
                          w.dk[c] * dk;
  }
}

Vec3 along(const fields::WaveJet& w, const std::array<double, 3>& r) {
  Vec3 v;
  for (int c = 0; c < 3; ++c)
    v[c] = ((w.jacobian[3 * c] * r[0]) + w.jacobian[3 * c + 1] * r[1]) + w.jacobian[3 * c + 2] * r[2];
  return v;
}

}  // namespace

Result<ComplexMatrix> pushforward(const EbcmInputs& in, std::span<const double> dr, std::span<const double> drp,
                                  const std::array<Complex, 4>& dks, const std::array<Complex, 2>& dzs) {
  const std::uint64_t n = in.theta.size(), d = in.destination.size(), s = in.source.size();
  auto fin = [](double v) { return std::isfinite(v); };
  if (dr.size() != n || drp.size() != n || !std::all_of(dr.begin(), dr.end(), fin) ||
      !std::all_of(drp.begin(), drp.end(), fin) || any_nonfinite_wavenumbers(dks, dzs))
    return Error::invalid("invalid EBCM tangents");
  NUVREL_ASSIGN(Bases b, prepare_bases(in));
  // Per sample and mode: the field and its tangent.
  NUVREL_ASSIGN(numerics::Buffer<Vec3> f, mode_slots(n, d + s, 2));
  std::vector<Geometry> geo(n);
  std::vector<std::array<double, 3>> dn(n);
  std::vector<double> dw(n);
  NUVREL_TRY(threads::for_each_chunk(n, 1, kMinParallel, [&](std::uint64_t i0, std::uint64_t i1) -> Status {
    for (std::uint64_t i = i0; i < i1; ++i) {
      geo[i] = geometry(in, i);
      const Geometry& g = geo[i];
      const std::array<double, 3> dp{dr[i] * g.rhat[0], dr[i] * 0.0, dr[i] * g.rhat[2]};
      NUVREL_ASSIGN(std::vector<fields::WaveJet> e, fields::mode_jets(b.destination, g.point));
      NUVREL_ASSIGN(std::vector<fields::WaveJet> h, fields::mode_jets(b.source, g.point));
      Vec3* slot = f.data() + 2 * i * (d + s);
      wave_tangents(e, in.destination, dp, dks[0], dks[1], slot);
      wave_tangents(h, in.source, dp, dks[2], dks[3], slot + 2 * d);
      dn[i] = {dr[i] * g.rhat[0] + drp[i] * g.that[0], 0.0, dr[i] * g.rhat[2] + drp[i] * g.that[2]};
      dw[i] = g.darea * dr[i];
    }
    return ok_status();
  }));
  const RowMap rows = rows_by_order(in.destination);
  const std::array<Complex, 4> zc = factor_table(in.zs), dzc = factor_table(dzs);
  NUVREL_ASSIGN(ComplexMatrix dq, numerics::alloc_complex(d, s));
  NUVREL_TRY(threads::for_each_chunk(s, 1, kMinParallel, [&](std::uint64_t j0, std::uint64_t j1) -> Status {
    for (std::uint64_t j = j0; j < j1; ++j) {
      const auto it = rows.find(in.source[j].m);
      if (it == rows.end()) continue;
      for (std::uint64_t i = 0; i < n; ++i) {
        const Vec3* slot = f.data() + 2 * i * (d + s);
        const Vec3& fv = slot[2 * (d + j)];
        const Vec3& df = slot[2 * (d + j) + 1];
        const Geometry& g = geo[i];
        for (std::uint64_t u : it->second) {
          const Vec3& ev = slot[2 * u];
          const Vec3& de = slot[2 * u + 1];
          const std::uint64_t k = 2 * in.destination[u].pol + in.source[j].pol;
          const Complex t = triple(g.normal, ev, fv);
          const Complex dt = (triple(dn[i], ev, fv) + triple(g.normal, de, fv)) + triple(g.normal, ev, df);
          dq(u, j) += (g.area * zc[k]) * dt + (g.area * dzc[k] + dw[i] * zc[k]) * t;
        }
      }
    }
    return ok_status();
  }));
  NUVREL_TRY(check_finite(dq, "non-finite EBCM tangent"));
  return dq;
}

Result<Cotangents> pullback(const EbcmInputs& in, const ComplexMatrix& gm) {
  const std::uint64_t n = in.theta.size(), d = in.destination.size(), s = in.source.size();
  if (gm.rows != d || gm.cols != s || !std::all_of(gm.data.begin(), gm.data.end(), finite))
    return Error::invalid("invalid EBCM cotangent");
  const RowMap rows = rows_by_order(in.destination);
  const std::array<Complex, 4> zc = factor_table(in.zs);
  NUVREL_ASSIGN(Bases b, prepare_bases(in));
  struct SampleCotangent {
    std::array<Complex, 6> sums{};
    double radius = 0.0, slope = 0.0;
  };
  std::vector<SampleCotangent> per(n);
  NUVREL_TRY(threads::for_each_chunk(n, 1, kMinParallel, [&](std::uint64_t i0, std::uint64_t i1) -> Status {
    for (std::uint64_t i = i0; i < i1; ++i) {
      const Geometry g = geometry(in, i);
      NUVREL_ASSIGN(std::vector<fields::WaveJet> e, fields::mode_jets(b.destination, g.point));
      NUVREL_ASSIGN(std::vector<fields::WaveJet> h, fields::mode_jets(b.source, g.point));
      std::vector<Vec3> der(d);
      for (std::uint64_t u = 0; u < d; ++u) der[u] = along(e[u], g.rhat);
      SampleCotangent& acc = per[i];
      const double w_st = in.weight[i] * std::sin(in.theta[i]);
      for (std::uint64_t j = 0; j < s; ++j) {
        const auto it = rows.find(in.source[j].m);
        if (it == rows.end()) continue;
        const Vec3& fv = h[j].e;
        const Vec3 dfr = along(h[j], g.rhat);
        for (std::uint64_t u : it->second) {
          const Complex gv = gm(u, j);
          if (gv.re == 0.0 && gv.im == 0.0) continue;
          const std::uint8_t pu = in.destination[u].pol, pj = in.source[j].pol;
          const Complex zk = zc[2 * pu + pj];
          const Complex c = conj(gv) * g.area * zk;
          const Vec3& ev = e[u].e;
          const Complex t = triple(g.normal, ev, fv);
          acc.radius += (c * ((triple(g.normal, der[u], fv) + triple(g.normal, ev, dfr)) + triple(g.rhat, ev, fv))).re;
          if (in.radial_area_factor) acc.radius += (conj(gv) * w_st * zk * t).re;
          acc.slope += (c * triple(g.that, ev, fv)).re;
          acc.sums[pu] += conj(c * triple(g.normal, e[u].dk, fv));
          acc.sums[2 + pj] += conj(c * triple(g.normal, ev, h[j].dk));
          const Complex gt = conj(gv) * g.area * t;
          acc.sums[4] += conj((2.0 * pj - 1.0) * gt);
          acc.sums[5] += conj((2.0 * pu - 1.0) * gt);
        }
      }
    }
    return ok_status();
  }));
  Cotangents out;
  out.radii.resize(n);
  out.slopes.resize(n);
  std::array<Complex, 6> total{};
  for (std::uint64_t i = 0; i < n; ++i) {
    out.radii[i] = per[i].radius;
    out.slopes[i] = per[i].slope;
    for (int k = 0; k < 6; ++k) total[k] += per[i].sums[k];
  }
  for (int k = 0; k < 4; ++k) out.ks[k] = total[k];
  out.zs = {total[4], total[5]};
  // Overflowing terms are reported, as the pushforward reports them.
  auto fin = [](double v) { return std::isfinite(v); };
  if (!std::all_of(out.radii.begin(), out.radii.end(), fin) || !std::all_of(out.slopes.begin(), out.slopes.end(), fin) ||
      any_nonfinite_wavenumbers(out.ks, out.zs))
    return Error::non_finite("non-finite EBCM cotangent");
  return out;
}

namespace saved {

Result<std::uint64_t> state_size(std::uint64_t samples, std::uint64_t destinations, std::uint64_t sources) {
  if (samples == 0 || destinations == 0 || sources == 0) return nuvrel::saved::invalid_state();
  Record<nuvrel::saved::Dims> r;
  r.theta.n = r.weight.n = r.radius.n = r.slope.n = samples;
  r.destination.n = destinations;
  r.source.n = sources;
  auto size = nuvrel::saved::state_size(r);
  if (!size.ok()) return nuvrel::saved::invalid_state();
  return size;
}

Result<numerics::Buffer<std::uint8_t>> write_state(const EbcmInputs& in) {
  NUVREL_TRY(state_size(in.radius.size(), in.destination.size(), in.source.size()));
  return nuvrel::saved::save(in);
}

Result<EbcmInputs> read_state(std::span<const std::uint8_t> bytes) { return nuvrel::saved::restore<Record>(bytes); }

}  // namespace saved

}  // namespace nuvrel::ebcm
