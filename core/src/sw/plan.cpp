#include "nuvrel/sw/plan.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sf/wigner.hpp"
#include "nuvrel/sw/coupling.hpp"

namespace nuvrel::sw {

Result<std::vector<SphericalMode>> modes_up_to(std::uint32_t lmax) {
  if (lmax < 1 || lmax > basis::kMaxDegree) return Error::invalid("require 1 <= lmax <= 128");
  std::vector<SphericalMode> modes;
  modes.reserve(2 * std::size_t{lmax} * (lmax + 2));
  for (std::uint32_t l = 1; l <= lmax; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
      modes.push_back({l, m, 1});
      modes.push_back({l, m, 0});
    }
  return modes;
}

namespace plan {

namespace {

using Vec = std::array<Complex, 3>;

constexpr std::int32_t kOrders = 2 * basis::kMaxDegree + 1;  // orders -128 .. 128
constexpr std::size_t kDegrees = basis::kMaxDegree + 1;

// Distinct (l, m) of a list in order of first appearance, and the position of
// every mode's pair in it.
struct DistinctPairs {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  std::vector<std::uint32_t> of_mode;
};

DistinctPairs distinct_pairs(std::span<const SphericalMode> modes) {
  DistinctPairs d;
  std::vector<std::int32_t> slot(kDegrees * kOrders, -1);
  d.of_mode.reserve(modes.size());
  for (const SphericalMode& md : modes) {
    std::int32_t& s = slot[md.l * kOrders + (md.m + static_cast<std::int32_t>(basis::kMaxDegree))];
    if (s < 0) {
      s = static_cast<std::int32_t>(d.pairs.size());
      d.pairs.emplace_back(static_cast<std::int32_t>(md.l), md.m);
    }
    d.of_mode.push_back(static_cast<std::uint32_t>(s));
  }
  return d;
}

std::uint32_t largest_degree(std::span<const SphericalMode> modes) {
  std::uint32_t top = 0;
  for (const SphericalMode& md : modes) top = std::max(top, md.l);
  return top;
}

// Radial values for p = 0 .. L at kr.
Result<std::vector<Complex>> radial_values(std::int32_t L, Complex kr, bool singular) {
  std::vector<Complex> z(static_cast<std::size_t>(L) + 1);
  if (singular) {
    // The one text every radial path gives at kr = 0 (the sequence's own is vaguer).
    if (kr.re == 0.0 && kr.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
    NUVREL_ASSIGN(const sf::bessel::Sequence h,
                  sf::bessel::spherical_hankel_sequence(0, static_cast<std::uint32_t>(L), kr));
    for (std::size_t p = 0; p < z.size(); ++p) {
      if (!isfinite(h[p])) return Error::non_finite("radial function overflow");
      z[p] = h[p];
    }
  } else {
    NUVREL_ASSIGN(const std::vector<sf::Radial> rows, radial_rows(L, kr, false));
    for (std::size_t p = 0; p < z.size(); ++p) z[p] = rows[p].f;
  }
  return z;
}

struct Geometry {
  bool zero = false;
  double r = 0.0;
  std::array<double, 3> u{0.0, 0.0, 1.0};
  double s2 = 1.0;  // |u|^2, one up to rounding
};

Geometry geometry_of(const std::array<double, 3>& d) {
  Geometry g;
  const double a = std::fmax(std::fabs(d[0]), std::fmax(std::fabs(d[1]), std::fabs(d[2])));
  if (a < DBL_MIN) {
    g.zero = true;
    return g;
  }
  const double x = d[0] / a, y = d[1] / a, z = d[2] / a;
  const double t = std::sqrt(x * x + y * y + z * z);
  g.r = a * t;
  g.u = {x / t, y / t, z / t};
  g.s2 = g.u[0] * g.u[0] + g.u[1] * g.u[1] + g.u[2] * g.u[2];
  return g;
}

// One order s >= 0 of the normalised solid harmonics at u, degrees s .. top,
// from the sectoral value (and gradient) of order s. With Grad false the
// gradients are left alone.
template <bool Grad>
void order_column(std::int32_t s, std::int32_t top, const std::array<double, 3>& u, double s2, Complex sectoral,
                  const Vec& sectoral_grad, Complex* R, Vec* G) {
  R[0] = sectoral;
  if constexpr (Grad) G[0] = sectoral_grad;
  const double ss = static_cast<double>(s) * s;
  for (std::int32_t p = s + 1; p <= top; ++p) {
    const std::size_t i = static_cast<std::size_t>(p - s);
    const double den = std::sqrt(static_cast<double>(p) * p - ss);
    const double a = (2.0 * p - 1.0) / den;
    const double b = p == s + 1 ? 0.0 : std::sqrt((p - 1.0) * (p - 1.0) - ss) / den;
    const Complex r1 = R[i - 1], r2 = p == s + 1 ? Complex{0.0, 0.0} : R[i - 2];
    R[i] = (a * u[2]) * r1 - (b * s2) * r2;
    if constexpr (Grad) {
      const Vec g1 = G[i - 1], g2 = p == s + 1 ? Vec{} : G[i - 2];
      for (int j = 0; j < 3; ++j) {
        const Complex ez = j == 2 ? r1 : Complex{0.0, 0.0};
        G[i][j] = a * (u[2] * g1[j] + ez) - b * ((2.0 * u[j]) * r2 + s2 * g2[j]);
      }
    }
  }
}

// The sectoral harmonic of order s from that of order s - 1 (s >= 1):
// R_s = c W R_(s-1), c = -sqrt((2s - 1)/(2s)), W = ux + i uy.
template <bool Grad>
void next_sectoral(std::int32_t s, const std::array<double, 3>& u, Complex& R, Vec& G) {
  const double c = -std::sqrt((2.0 * s - 1.0) / (2.0 * s));
  const Complex w{u[0], u[1]};
  if constexpr (Grad) {
    G = Vec{c * (R + w * G[0]), c * (Complex{-R.im, R.re} + w * G[1]), Complex{0.0, 0.0}};
  }
  R = c * w * R;
}

constexpr double sign_of_order(std::int32_t s) { return (s & 1) != 0 ? -1.0 : 1.0; }

// The jet of one harmonic from its solid harmonic and its radial row.
HarmonicJet assemble(std::int32_t p, Complex k, double r, const std::array<double, 3>& u, Complex R, const Vec& G,
                     Complex z, Complex dz) {
  HarmonicJet f;
  f[0] = z * R;
  const Complex zr = z / r, kdz = k * dz;
  for (int j = 0; j < 3; ++j) f[1 + j] = (G[j] - (p * u[j]) * R) * zr + u[j] * kdz * R;
  f[4] = (r * dz) * R;
  return f;
}

// The group value M_g, every entry index checked.
Complex group_value(const TranslationPlan& plan, std::span<const Complex> values, std::uint64_t g) {
  Complex m{0.0, 0.0};
  const std::uint64_t lo = plan.offsets[g], hi = plan.offsets[g + 1];
  if (lo > hi || hi > plan.entries.size()) linalg::defect("translation plan offsets outside its entries");
  for (std::uint64_t e = lo; e < hi; ++e) {
    const PlanEntry& en = plan.entries[e];
    if (en.harmonic >= values.size()) linalg::defect("harmonic values shorter than the plan");
    m += en.weight * values[en.harmonic];
  }
  return m;
}

}  // namespace

void solid_harmonics(std::int32_t s, std::int32_t top, const std::array<double, 3>& u, SolidHarmonic* out) {
  const std::int32_t k = std::abs(s);
  if (top < k) return;
  const double s2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  Complex R{1.0, 0.0};
  Vec G{};
  for (std::int32_t i = 1; i <= k; ++i) next_sectoral<true>(i, u, R, G);
  const std::size_t n = static_cast<std::size_t>(top - k) + 1;
  std::vector<Complex> r(n);
  std::vector<Vec> g(n);
  order_column<true>(k, top, u, s2, R, G, r.data(), g.data());
  const double t = sign_of_order(k);
  for (std::size_t i = 0; i < n; ++i) {
    if (s >= 0) {
      out[i] = {r[i], g[i]};
    } else {
      out[i] = {t * conj(r[i]), {t * conj(g[i][0]), t * conj(g[i][1]), t * conj(g[i][2])}};
    }
  }
}

namespace {

// The plan of checked, counted lists.
Result<TranslationPlan> build_counted(std::span<const SphericalMode> destination,
                                      std::span<const SphericalMode> source, bool helicity) {
  TranslationPlan plan;
  plan.destinations = destination.size();
  plan.sources = source.size();
  plan.degree_limit = largest_degree(destination) + largest_degree(source);
  const DistinctPairs dst = distinct_pairs(destination), src = distinct_pairs(source);

  // Zero-order 3j rows, one per distinct (l, lambda).
  std::vector<std::int32_t> row_slot(kDegrees * kDegrees, -1);
  std::vector<std::pair<std::int32_t, std::int32_t>> degree_pairs;
  {
    std::vector<char> seen_l(kDegrees, 0), seen_lambda(kDegrees, 0);
    std::vector<std::int32_t> ls, lambdas;
    for (const auto& [l, m] : src.pairs)
      if (!seen_l[l]) seen_l[l] = 1, ls.push_back(l);
    for (const auto& [lambda, mu] : dst.pairs)
      if (!seen_lambda[lambda]) seen_lambda[lambda] = 1, lambdas.push_back(lambda);
    for (std::int32_t l : ls)
      for (std::int32_t lambda : lambdas) {
        row_slot[l * kDegrees + lambda] = static_cast<std::int32_t>(degree_pairs.size());
        degree_pairs.emplace_back(l, lambda);
      }
  }
  std::vector<sf::wigner::ThreeJRow> rows(degree_pairs.size());
  NUVREL_TRY(threads::for_each_chunk(rows.size(), 1, 16, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t i = b; i < e; ++i)
      rows[i] = sf::wigner::three_j_array(degree_pairs[i].first, degree_pairs[i].second, 0, 0);
    return Ok{};
  }));

  // Both series of every distinct (source pair, destination pair).
  const std::size_t nsp = src.pairs.size(), ndp = dst.pairs.size();
  std::vector<coupling::PairSeries> series = numerics::sized_vector<coupling::PairSeries>(nsp * ndp);
  NUVREL_TRY(threads::for_each_chunk(nsp, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t i = b; i < e; ++i) {
      const auto [l, m] = src.pairs[i];
      for (std::size_t j = 0; j < ndp; ++j) {
        const auto [lambda, mu] = dst.pairs[j];
        series[i * ndp + j] = coupling::pair_series(l, m, lambda, mu, rows[row_slot[l * kDegrees + lambda]], true, true);
      }
    }
    return Ok{};
  }));

  // Count the entries of every group, then fill the groups of each source
  // mode in parallel.
  auto takes_a = [](std::uint8_t pi, std::uint8_t q) { return pi == q; };
  auto takes_b = [helicity](std::uint8_t pi, std::uint8_t q) { return helicity ? pi == q : pi != q; };
  const std::size_t nd = destination.size(), ns = source.size();
  plan.offsets = numerics::sized_vector<std::uint64_t>(std::uint64_t{nd} * ns + 1);
  for (std::size_t is = 0; is < ns; ++is)
    for (std::size_t id = 0; id < nd; ++id) {
      const coupling::PairSeries& ps = series[src.of_mode[is] * ndp + dst.of_mode[id]];
      const std::uint8_t pi = destination[id].pol, q = source[is].pol;
      const std::uint64_t n = (takes_a(pi, q) ? ps.a.size() : 0) + (takes_b(pi, q) ? ps.b.size() : 0);
      plan.offsets[is * nd + id + 1] = plan.offsets[is * nd + id] + n;
    }
  plan.entries = numerics::sized_vector<PlanEntry>(plan.offsets.back());
  NUVREL_TRY(threads::for_each_chunk(ns, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t is = b; is < e; ++is) {
      const double x = helicity ? 2.0 * source[is].pol - 1.0 : 1.0;
      PlanEntry* out = plan.entries.data() + plan.offsets[is * nd];
      for (std::size_t id = 0; id < nd; ++id) {
        const coupling::PairSeries& ps = series[src.of_mode[is] * ndp + dst.of_mode[id]];
        const std::uint8_t pi = destination[id].pol, q = source[is].pol;
        const std::int64_t dm = std::int64_t{source[is].m} - destination[id].m;
        auto harmonic = [dm](std::int32_t p) { return static_cast<std::uint64_t>(std::int64_t{p} * (p + 1) + dm); };
        if (takes_a(pi, q))
          for (const coupling::SeriesTerm& t : ps.a) *out++ = {t.weight, harmonic(t.p)};
        if (takes_b(pi, q))
          for (const coupling::SeriesTerm& t : ps.b) *out++ = {x * t.weight, harmonic(t.p)};
      }
    }
    return Ok{};
  }));
  return plan;
}

// Modes per degree and polarization, and distinct orders per degree, of the
// degrees present (in order of appearance); a degree's entries are set when
// it first appears, so that short lists cost little.
struct DegreeTally {
  static constexpr std::size_t kWords = (kOrders + 63) / 64;
  std::array<bool, kDegrees> present{};
  std::uint64_t modes[kDegrees][2];
  std::uint64_t orders[kDegrees];
  std::uint64_t seen[kDegrees][kWords];
  std::uint32_t degrees[kDegrees];
  std::size_t degree_count = 0;

  // "invalid spherical mode" for the first bad mode.
  Status add(std::span<const SphericalMode> list) {
    for (const SphericalMode& md : list) {
      if (!basis::valid_mode(md)) return Error::invalid("invalid spherical mode");
      const std::uint32_t l = md.l;
      if (!present[l]) {
        present[l] = true;
        degrees[degree_count++] = l;
        modes[l][0] = modes[l][1] = orders[l] = 0;
        std::fill(seen[l], seen[l] + kWords, 0);
      }
      const std::size_t order = static_cast<std::size_t>(md.m + static_cast<std::int32_t>(basis::kMaxDegree));
      const std::uint64_t bit = std::uint64_t{1} << (order % 64);
      if ((seen[l][order / 64] & bit) == 0) seen[l][order / 64] |= bit, ++orders[l];
      ++modes[l][md.pol];
    }
    return ok_status();
  }
};

// A sum of products a b c that notes when it passes 2^64.
struct ByteCount {
  std::uint64_t value = 0;
  bool over = false;
  void add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t x;
    over = over || __builtin_mul_overflow(a, b, &x) || __builtin_mul_overflow(x, c, &x) ||
           __builtin_add_overflow(value, x, &value);
  }
};

// What a series and a 3j row hold beyond their values: the vectors' headers
// and the heap's overhead per block (at most 16 bytes; the series reserve
// their exact length).
constexpr std::uint64_t kBlockOverhead = 16;
constexpr std::uint64_t kSeriesOverhead = sizeof(coupling::PairSeries) + 2 * kBlockOverhead;
constexpr std::uint64_t kRowOverhead = sizeof(sf::wigner::ThreeJRow) + kBlockOverhead + sizeof(std::pair<int, int>);

}  // namespace

// A pair of modes of degrees l and lambda takes at most 2 min(l, lambda) + 1
// terms (min + 1 of the A series, min of the B series), copied from the
// series of its distinct (l, m) pair, which live until the plan is filled.
// Two bounds of the terms and the series: 24 bytes for each of 2 min + 1
// terms of every pair of modes, which leaves room for the series where each
// (l, m) comes in both polarizations (half of the pairs then take no terms,
// or only one series); and, for other lists, the terms that each pair of
// polarizations takes, plus the series and their 3j rows with their
// overheads. The count is the larger, with the offsets; tables that grow with
// the lists alone, or not at all, are left out.
Result<std::uint64_t> plan_bytes(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                                 bool helicity) {
  DegreeTally d, s;
  NUVREL_TRY(d.add(destination));
  NUVREL_TRY(s.add(source));
  constexpr std::uint64_t kTerm = sizeof(PlanEntry), kSeriesTerm = sizeof(coupling::SeriesTerm);
  ByteCount offsets, every_pair, taken;
  offsets.add(destination.size(), source.size(), sizeof(std::uint64_t));
  offsets.add(1, 1, sizeof(std::uint64_t));
  for (std::size_t i = 0; i < d.degree_count; ++i)
    for (std::size_t j = 0; j < s.degree_count; ++j) {
      const std::uint64_t lambda = d.degrees[i], l = s.degrees[j];
      const auto& to = d.modes[lambda];
      const auto& from = s.modes[l];
      const std::uint64_t low = std::min(l, lambda), terms = 2 * low + 1;
      every_pair.add(to[0] + to[1], from[0] + from[1], kTerm * terms);
      for (int p = 0; p < 2; ++p) {
        taken.add(to[p], from[p], kTerm * (helicity ? terms : low + 1));
        if (!helicity) taken.add(to[p], from[1 - p], kTerm * low);
      }
      taken.add(d.orders[lambda], s.orders[l], kSeriesTerm * terms + kSeriesOverhead);
      taken.add(1, sizeof(double) * terms + kRowOverhead, 1);
    }
  std::uint64_t bytes;
  if (offsets.over || every_pair.over || taken.over ||
      __builtin_add_overflow(offsets.value, std::max(every_pair.value, taken.value), &bytes))
    return numerics::alloc_size_error(UINT64_MAX, 2);
  return bytes;
}

Status check_fits(std::span<const SphericalMode> destination, std::span<const SphericalMode> source, bool helicity,
                  std::uint64_t also) {
  NUVREL_ASSIGN(const std::uint64_t bytes, plan_bytes(destination, source, helicity));
  std::uint64_t total;
  if (__builtin_add_overflow(bytes, also, &total)) return numerics::alloc_size_error(UINT64_MAX, 2);
  return numerics::check_physical(total, 1);
}

Result<TranslationPlan> build(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                              bool helicity) {
  NUVREL_ASSIGN(const std::uint64_t bytes, plan_bytes(destination, source, helicity));
  NUVREL_TRY(numerics::check_physical(bytes, 1));
  return build(destination, source, helicity, bytes);
}

Result<TranslationPlan> build(std::span<const SphericalMode> destination, std::span<const SphericalMode> source,
                              bool helicity, std::uint64_t bytes) {
  try {
    return build_counted(destination, source, helicity);
  } catch (const std::bad_alloc&) {
    // Counted to fit, refused by the heap on the way (an address-space
    // limit): the allocation error of the whole count.
    return numerics::alloc_size_error(bytes, 1);
  }
}

Result<std::vector<sf::Radial>> radial_rows(std::int32_t L, Complex x, bool singular) {
  if (L < 0 || L > 256 || !isfinite(x)) return Error::invalid("require finite argument and 0 <= l <= 256");
  const std::size_t n = static_cast<std::size_t>(L) + 1;
  std::vector<sf::Radial> rows(n);
  std::vector<Complex> v(n + 1);
  if (singular) {
    if (x.re == 0.0 && x.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
    NUVREL_ASSIGN(const sf::bessel::Sequence h,
                  sf::bessel::spherical_hankel_sequence(0, static_cast<std::uint32_t>(L) + 1, x));
    for (std::size_t i = 0; i <= n; ++i) v[i] = h[i];
  } else if (std::hypot(x.re, x.im) < 0.5) {
    for (std::size_t i = 0; i < n; ++i) {
      NUVREL_ASSIGN(rows[i], sf::spherical_radial(static_cast<std::uint32_t>(i), x, false));
    }
    return rows;
  } else {
    // j_n = sqrt(pi/(2x)) J_(n+1/2)(x); on the negative real axis the root
    // takes the side of the -0 imaginary part, matching J's side.
    const double t = (2.0 * x.re) * (2.0 * x.re) + (2.0 * x.im) * (2.0 * x.im);
    const double pi = 3.141592653589793;
    const Complex root = numerics::csqrt(Complex{2.0 * x.re * pi / t, -2.0 * x.im * pi / t});
    for (std::size_t i = 0; i <= n; ++i) {
      NUVREL_ASSIGN(const Complex j, sf::bessel::single_order(static_cast<double>(i) + 0.5, x,
                                                                   sf::bessel::kJ, false));
      v[i] = root * j;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double nn = static_cast<double>(i);
    const Complex z = v[i];
    const Complex dz = (nn * z) / x - v[i + 1];
    const Complex d2z = (nn * (nn + 1.0)) * ((z / x) / x) - 2.0 * (dz / x) - z;
    if (!isfinite(z) || !isfinite(dz) || !isfinite(d2z))
      return Error::non_finite("radial function or derivative overflow");
    rows[i] = {z, dz, d2z};
  }
  return rows;
}

Result<numerics::Buffer<Complex>> evaluate(const TranslationPlan& plan, Complex k, const std::array<double, 3>& d,
                                           bool singular) {
  const std::int32_t L = static_cast<std::int32_t>(plan.degree_limit);
  NUVREL_ASSIGN(numerics::Buffer<Complex> V, numerics::alloc_complex_alt(plan.harmonic_count()));
  const Geometry g = geometry_of(d);
  if (g.zero) {
    if (singular) return V;
    NUVREL_ASSIGN(const sf::Radial z0, sf::spherical_radial(0, k * 0.0, false));
    V[0] = z0.f;
    return V;
  }
  const Complex kr{k.re * g.r, k.im * g.r};
  NUVREL_ASSIGN(const std::vector<Complex> z, radial_values(L, kr, singular));
  std::vector<Complex> column(static_cast<std::size_t>(L) + 1);
  Complex sectoral{1.0, 0.0};
  Vec unused{};
  for (std::int32_t s = 0; s <= L; ++s) {
    if (s > 0) next_sectoral<false>(s, g.u, sectoral, unused);
    order_column<false>(s, L, g.u, g.s2, sectoral, unused, column.data(), nullptr);
    const double t = sign_of_order(s);
    for (std::int32_t p = s; p <= L; ++p) {
      const Complex P = column[static_cast<std::size_t>(p - s)];
      const std::size_t n = static_cast<std::size_t>(p) * (p + 1);
      V[n + s] = z[p] * P;
      if (s > 0) V[n - s] = z[p] * (t * conj(P));
    }
  }
  return V;
}

void group_sums_into(const TranslationPlan& plan, std::span<const Complex> values, std::span<Complex> out) {
  const std::uint64_t groups = plan.group_count();
  if (out.size() != groups) linalg::defect("group values of the wrong length");
  // Large plans (a whole matrix of one position pair) on the pool, by runs of
  // groups; each group is one sum, so the thread count changes nothing.
  constexpr std::uint64_t kRun = 4096, kParallelEntries = std::uint64_t{1} << 18;
  const std::uint64_t runs = (groups + kRun - 1) / kRun;
  const Status s = threads::for_each_chunk(runs, 1, plan.entries.size() >= kParallelEntries ? 2 : runs + 1,
                                           [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t g = b * kRun; g < std::min(groups, e * kRun); ++g) out[g] = group_value(plan, values, g);
    return Ok{};
  });
  (void)s;  // the body never fails
}

Result<numerics::Buffer<Complex>> group_sums(const TranslationPlan& plan, std::span<const Complex> values) {
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_complex_alt(plan.group_count()));
  group_sums_into(plan, values, std::span<Complex>(out.data(), out.size()));
  return out;
}

void group_sums_adjoint(const TranslationPlan& plan, std::span<const Complex> group_values,
                        std::span<Complex> harmonic_values) {
  const std::uint64_t groups = std::min<std::uint64_t>(plan.group_count(), group_values.size());
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t lo = plan.offsets[g], hi = plan.offsets[g + 1];
    if (lo > hi || hi > plan.entries.size()) linalg::defect("translation plan offsets outside its entries");
    for (std::uint64_t e = lo; e < hi; ++e) {
      const PlanEntry& en = plan.entries[e];
      if (en.harmonic >= harmonic_values.size()) linalg::defect("harmonic values shorter than the plan");
      harmonic_values[en.harmonic] += conj(en.weight) * group_values[g];
    }
  }
}

void apply(const TranslationPlan& plan, std::span<const Complex> values, linalg::MatrixView input,
           linalg::MutMatrixView output, bool adjoint) {
  const std::uint64_t nd = plan.destinations, ns = plan.sources;
  if (plan.group_count() != nd * ns) linalg::defect("translation plan groups do not match its modes");
  const std::uint64_t in_rows = adjoint ? nd : ns, out_rows = adjoint ? ns : nd;
  if (input.rows != in_rows || output.rows != out_rows || output.cols != input.cols)
    linalg::defect("blocks do not match the translation plan");
  const std::uint64_t cols = input.cols;
  // One source column of M at a time: its nd group values are contiguous.
  std::vector<Complex> column(nd);
  for (std::uint64_t is = 0; is < ns; ++is) {
    for (std::uint64_t id = 0; id < nd; ++id) column[id] = group_value(plan, values, is * nd + id);
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (!adjoint) {
        const Complex x = input(is, c);
        for (std::uint64_t id = 0; id < nd; ++id) output(id, c) += column[id] * x;
      } else {
        Complex sum{0.0, 0.0};
        for (std::uint64_t id = 0; id < nd; ++id) sum += conj(column[id]) * input(id, c);
        output(is, c) += sum;
      }
    }
  }
}

Result<numerics::Buffer<HarmonicJet>> evaluate_gradient(const TranslationPlan& plan, Complex k,
                                                        const std::array<double, 3>& d, bool singular) {
  const std::int32_t L = static_cast<std::int32_t>(plan.degree_limit);
  NUVREL_ASSIGN(numerics::Buffer<HarmonicJet> J, numerics::alloc_buffer<HarmonicJet>(plan.harmonic_count()));
  const Geometry g = geometry_of(d);
  if (g.zero && singular) return J;
  NUVREL_ASSIGN(const std::vector<sf::Radial> rows,
                radial_rows(L, Complex{k.re * g.r, k.im * g.r}, singular));
  if (g.zero) {
    const coupling::TermGeometry zero{};
    for (std::int32_t p = 0; p <= std::min(L, 1); ++p)
      for (std::int32_t s = -p; s <= p; ++s)
        J[static_cast<std::size_t>(p * (p + 1) + s)] = coupling::term_jet(p, s, k, zero, rows[p]);
    return J;
  }
  const std::size_t n1 = static_cast<std::size_t>(L) + 1;
  std::vector<Complex> R(n1);
  std::vector<Vec> G(n1);
  Complex sectoral{1.0, 0.0};
  Vec sectoral_grad{};
  for (std::int32_t s = 0; s <= L; ++s) {
    if (s > 0) next_sectoral<true>(s, g.u, sectoral, sectoral_grad);
    order_column<true>(s, L, g.u, g.s2, sectoral, sectoral_grad, R.data(), G.data());
    const double t = sign_of_order(s);
    for (std::int32_t p = s; p <= L; ++p) {
      const std::size_t i = static_cast<std::size_t>(p - s), n = static_cast<std::size_t>(p) * (p + 1);
      J[n + s] = assemble(p, k, g.r, g.u, R[i], G[i], rows[p].f, rows[p].df);
      if (s > 0) {
        const Vec gc{t * conj(G[i][0]), t * conj(G[i][1]), t * conj(G[i][2])};
        J[n - s] = assemble(p, k, g.r, g.u, t * conj(R[i]), gc, rows[p].f, rows[p].df);
      }
    }
  }
  return J;
}

Result<numerics::Buffer<Complex>> directional_derivative(const TranslationPlan& plan, Complex k,
                                                         const std::array<double, 3>& d, bool singular,
                                                         const std::array<double, 3>& direction, Complex dk) {
  NUVREL_ASSIGN(const numerics::Buffer<HarmonicJet> J, evaluate_gradient(plan, k, d, singular));
  NUVREL_ASSIGN(numerics::Buffer<Complex> t, numerics::alloc_complex_alt(J.size()));
  for (std::size_t n = 0; n < J.size(); ++n)
    t[n] = dk * J[n][4] + (direction[2] * J[n][3] + (direction[1] * J[n][2] + direction[0] * J[n][1]));
  return group_sums(plan, std::span<const Complex>(t.data(), t.size()));
}

Result<std::array<double, 5>> pullback(const TranslationPlan& plan, Complex k, const std::array<double, 3>& d,
                                       bool singular, std::span<const Complex> group_cotangents) {
  NUVREL_ASSIGN(const numerics::Buffer<HarmonicJet> J, evaluate_gradient(plan, k, d, singular));
  NUVREL_ASSIGN(numerics::Buffer<Complex> u, numerics::alloc_complex_alt(J.size()));
  group_sums_adjoint(plan, group_cotangents, std::span<Complex>(u.data(), u.size()));
  std::array<double, 5> out{};
  for (std::size_t n = 0; n < J.size(); ++n) {
    const Complex un = conj(u[n]);
    for (int j = 0; j < 3; ++j) out[j] += (J[n][1 + j] * un).re;
    out[3] += (J[n][4] * un).re;
    out[4] += (conj(J[n][4]) * u[n]).im;
  }
  return out;
}

}  // namespace plan

namespace coupling {

plan::HarmonicJet term_jet(std::int32_t p, std::int32_t s, Complex k, const TermGeometry& geometry,
                           const sf::Radial& row) {
  plan::HarmonicJet f{};
  if (p < std::abs(s)) return f;
  if (geometry.positive) {
    std::vector<plan::SolidHarmonic> h(static_cast<std::size_t>(p - std::abs(s)) + 1);
    plan::solid_harmonics(s, p, geometry.u, h.data());
    return plan::assemble(p, k, geometry.r, geometry.u, h.back().value, h.back().gradient, row.f, row.df);
  }
  // r = 0: j_0(0) = 1 and j_1(kr)/r -> k/3 with the constant gradient of the
  // degree-1 harmonic (taken at any unit vector).
  if (p == 0) {
    f[0] = row.f;
  } else if (p == 1) {
    plan::SolidHarmonic h[2];
    plan::solid_harmonics(s, 1, {0.0, 0.0, 1.0}, h);
    const plan::SolidHarmonic& top = h[1 - std::abs(s)];
    for (int j = 0; j < 3; ++j) f[1 + j] = (k * row.df) * top.gradient[j];
  }
  return f;
}

}  // namespace coupling
}  // namespace nuvrel::sw
