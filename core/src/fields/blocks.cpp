// Point blocks: radial tables per degree and point (kept per thread between
// calls on identical points), solid-harmonic sweeps per order and block, and
// the mode values of spherical waves one point a lane (see blocks.hpp).
#include "nuvrel/fields/blocks.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "nuvrel/numerics/lanes.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/harmonic_steps.hpp"
#include "spherical_parts.hpp"

// Lane values cross no function boundary here (every lane helper is inlined
// into the kernel of its width); the note comes at the end of the unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nuvrel::fields {

namespace {

using numerics::ComplexLanes;
using numerics::RealLanes;
using sf::harmonics::Reflection;
using sf::harmonics::SolidGradient;

const basis::SphericalBasis& spherical(const FieldTable& t) { return std::get<basis::SphericalBasis>(t.basis); }

std::uint8_t group_of(const FieldTable& t, const basis::SphericalEntry& e) { return t.split_ks ? e.mode.pol : 0; }

// The degrees the values of group w need: l and l + 1 of every mode.
std::vector<std::uint32_t> group_degrees(const FieldTable& t, std::uint8_t w) {
  std::vector<std::uint8_t> use(t.radial_stride, 0);
  for (const auto& e : spherical(t).entries)
    if (group_of(t, e) == w) use[e.mode.l] = use[e.mode.l + 1] = 1;
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 0; n < use.size(); ++n)
    if (use[n]) out.push_back(n);
  return out;
}

Point displacement(const Point& p, const Point& pos) { return {p[0] - pos[0], p[1] - pos[1], p[2] - pos[2]}; }

// ---- the radial tables kept between calls ----------------------------------------

struct CacheEntry {
  std::vector<Point> points;
  Complex k;
  bool singular = false;
  std::shared_ptr<const RadialPlanes::Storage> storage;
};
constexpr std::size_t kCacheEntries = 4;
constexpr std::uint64_t kCacheBytes = std::uint64_t{16} << 20;  // per thread, all entries

std::uint64_t bytes_of(const CacheEntry& e) {
  return e.points.size() * sizeof(Point) + 16 * e.storage->stride * e.storage->degrees;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool matches(const CacheEntry& e, std::span<const Point> points, Complex k, bool singular) {
  return e.singular == singular && same_bits(e.k.re, k.re) && same_bits(e.k.im, k.im) &&
         e.points.size() == points.size() &&
         (points.empty() || std::memcmp(e.points.data(), points.data(), points.size_bytes()) == 0);
}

// Most recent first.
std::vector<CacheEntry>& radial_cache() {
  thread_local std::vector<CacheEntry> entries;
  return entries;
}

// ---- the outgoing runs kept between calls ----------------------------------------
//
// An outgoing group of closely spaced degrees takes its radial factors at a
// point from one Hankel sequence over the group's range, whose values may
// depend on where the range starts. The thread keeps the last tables with,
// per point, the start its values came from; a call on the same points, at
// the same wavenumber and with the same end of the range reuses a point's
// values when they are the ones it would compute: the same start, or two
// starts from which the sequence gives the same values
// (spherical_hankel_start_free). Every other point is computed again.

struct RunEntry {
  std::vector<Point> points;
  Complex k;
  std::uint32_t high = 0;  // the last degree of the runs
  std::vector<std::uint32_t> first;  // per point: the start of its run, UINT32_MAX none
  std::vector<std::uint8_t> free;    // per point: that start is start-free there
  std::vector<double> powers;        // per point, high + 1 degrees: r^n of the scaled radius, NaN not yet
  std::shared_ptr<RadialPlanes::Storage> storage;
};
constexpr std::size_t kRunEntries = 2;
constexpr std::uint32_t kNoRun = UINT32_MAX;

std::vector<RunEntry>& run_cache() {
  thread_local std::vector<RunEntry> entries;
  return entries;
}

Result<RadialPlanes> outgoing_run_planes(const FieldTable& t, std::uint8_t w, std::span<const Point> points,
                                         std::span<const std::uint32_t> degrees) {
  const Point pos = spherical(t).positions[0];
  const Complex k = t.ks[w];
  const std::uint32_t low = t.group_low[w], high = t.group_high[w] + 2;
  const std::uint64_t n = points.size();
  std::vector<RunEntry>& cache = run_cache();
  std::size_t hit = cache.size();
  for (std::size_t e = 0; e < cache.size(); ++e) {
    const RunEntry& c = cache[e];
    if (c.high == high && c.storage->degrees == t.radial_stride && same_bits(c.k.re, k.re) &&
        same_bits(c.k.im, k.im) && c.points.size() == n &&
        std::memcmp(c.points.data(), points.data(), points.size_bytes()) == 0)
      hit = e;
  }
  RunEntry entry;
  if (hit < cache.size()) {
    entry = std::move(cache[hit]);
    cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(hit));
  } else {
    entry.points.assign(points.begin(), points.end());
    entry.k = k;
    entry.high = high;
    entry.first.assign(n, kNoRun);
    entry.free.assign(n, 0);
    entry.powers.assign(n * (std::uint64_t{high} + 1), std::numeric_limits<double>::quiet_NaN());
    entry.storage = std::make_shared<RadialPlanes::Storage>();
    RadialPlanes::Storage& st = *entry.storage;
    st.points = n;
    st.stride = (n + 7) / 8 * 8;
    st.degrees = t.radial_stride;
    st.re.assign(st.stride * st.degrees, 0.0);
    st.im.assign(st.stride * st.degrees, 0.0);
    st.have.assign(st.degrees, 0);
  }
  RadialPlanes::Storage& st = *entry.storage;
  // Points whose values come degree by degree are not kept.
  const Status done = threads::for_each_chunk(n, 16, 32, [&](std::uint64_t i0, std::uint64_t i1) -> Status {
    std::vector<Complex> seq(t.radial_stride);
    for (std::uint64_t i = i0; i < i1; ++i) {
      const Scaled s = scaled<double, Complex>(displacement(points[i], pos), k, t.singular);
      if (!radial_sequence(t, w, s)) {
        entry.first[i] = kNoRun;
        for (std::uint32_t d : degrees) {
          NUVREL_ASSIGN(const Complex g, radial_function(d, s.kappa, s.r, t.singular));
          st.re[d * st.stride + i] = g.re;
          st.im[d * st.stride + i] = g.im;
        }
        continue;
      }
      const Complex z{s.r * s.kappa.re, s.r * s.kappa.im};
      const std::uint32_t was = entry.first[i];
      if (was == low) continue;
      const bool free = sf::bessel::spherical_hankel_start_free(low, high, z);
      if (was != kNoRun && free && entry.free[i] && was <= low) continue;
      entry.first[i] = kNoRun;
      NUVREL_TRY(sequence_radial(t, w, s, seq.data(), entry.powers.data() + i * (std::uint64_t{high} + 1)));
      for (std::uint32_t d = low; d <= high; ++d) {
        st.re[d * st.stride + i] = seq[d].re;
        st.im[d * st.stride + i] = seq[d].im;
      }
      entry.first[i] = low;
      entry.free[i] = free ? 1 : 0;
    }
    return ok_status();
  });
  if (!done.ok()) return done.error();  // the entry, partly rewritten, is dropped
  cache.insert(cache.begin(), std::move(entry));
  if (cache.size() > kRunEntries) cache.resize(kRunEntries);
  return RadialPlanes(cache.front().storage);
}

}  // namespace

Result<RadialPlanes> radial_planes(const FieldTable& t, std::uint8_t w, std::span<const Point> points) {
  const std::vector<std::uint32_t> degrees = group_degrees(t, w);
  if (degrees.empty() || points.empty()) return RadialPlanes{};
  if (t.singular && t.group_dense[w]) {
    std::uint64_t bytes = 0;
    if (!__builtin_mul_overflow(points.size(), 16 * (std::uint64_t{t.radial_stride} + 1), &bytes) &&
        bytes <= kCacheBytes)
      return outgoing_run_planes(t, w, points, degrees);
  }
  const Point pos = spherical(t).positions[0];
  const Complex k = t.ks[w];
  // Outgoing groups of closely spaced degrees take one sequence whose values
  // depend on its range: those (beyond the size the thread keeps) are
  // computed per call.
  const bool keep = !(t.singular && t.group_dense[w]);
  std::vector<CacheEntry>& cache = radial_cache();
  std::size_t hit = cache.size();
  if (keep)
    for (std::size_t e = 0; e < cache.size(); ++e)
      if (matches(cache[e], points, k, t.singular)) hit = e;

  const std::uint64_t n = points.size();
  auto fresh = std::make_shared<RadialPlanes::Storage>();
  fresh->points = n;
  fresh->stride = (n + 7) / 8 * 8;
  fresh->degrees = t.radial_stride;
  if (hit < cache.size()) fresh->degrees = std::max(fresh->degrees, cache[hit].storage->degrees);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t d : degrees)
    if (hit == cache.size() || d >= cache[hit].storage->degrees || !cache[hit].storage->have[d]) missing.push_back(d);
  if (missing.empty()) {
    std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(hit),
                cache.begin() + static_cast<std::ptrdiff_t>(hit) + 1);
    return RadialPlanes(cache.front().storage);
  }
  const std::uint64_t cells = fresh->stride * fresh->degrees;
  fresh->re.assign(cells, 0.0);
  fresh->im.assign(cells, 0.0);
  fresh->have.assign(fresh->degrees, 0);
  if (hit < cache.size()) {
    const RadialPlanes::Storage& old = *cache[hit].storage;
    std::copy(old.re.begin(), old.re.end(), fresh->re.begin());
    std::copy(old.im.begin(), old.im.end(), fresh->im.begin());
    std::copy(old.have.begin(), old.have.end(), fresh->have.begin());
  }
  RadialPlanes::Storage& st = *fresh;
  NUVREL_TRY(threads::for_each_chunk(n, 16, 32, [&](std::uint64_t i0, std::uint64_t i1) -> Status {
    std::vector<Complex> seq(t.radial_stride);
    for (std::uint64_t i = i0; i < i1; ++i) {
      const Scaled s = scaled<double, Complex>(displacement(points[i], pos), k, t.singular);
      const bool sequence = radial_sequence(t, w, s);
      if (sequence) NUVREL_TRY(sequence_radial(t, w, s, seq.data()));
      for (std::uint32_t d : missing) {
        Complex g;
        if (sequence) {
          g = seq[d];
        } else {
          NUVREL_ASSIGN(g, radial_function(d, s.kappa, s.r, t.singular));
        }
        st.re[d * st.stride + i] = g.re;
        st.im[d * st.stride + i] = g.im;
      }
    }
    return ok_status();
  }));
  for (std::uint32_t d : missing) st.have[d] = 1;
  std::shared_ptr<const RadialPlanes::Storage> done = std::move(fresh);
  if (keep) {
    CacheEntry entry{std::vector<Point>(points.begin(), points.end()), k, t.singular, done};
    if (hit < cache.size()) cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(hit));
    if (bytes_of(entry) <= kCacheBytes) {
      cache.insert(cache.begin(), std::move(entry));
      std::uint64_t total = 0;
      std::size_t kept = 0;
      while (kept < cache.size() && kept < kCacheEntries && total + bytes_of(cache[kept]) <= kCacheBytes)
        total += bytes_of(cache[kept++]);
      cache.resize(kept);
    }
  }
  return RadialPlanes(std::move(done));
}

namespace {

// ---- blocks of points, one a lane --------------------------------------------------

template <int W>
using Lanes3 = std::array<ComplexLanes<W>, 3>;

// What a mode needs, once per call.
struct ModePlan {
  std::uint32_t l = 0, a = 0;
  std::uint8_t w = 0;
  bool reflect = false;
  Reflection reflection;
  Complex prefactor;
  Weights weights{0.0, 0.0};
  std::int32_t m = 0;
};

std::vector<ModePlan> mode_plans(const FieldTable& t) {
  const auto& entries = spherical(t).entries;
  std::vector<ModePlan> out(entries.size());
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const basis::SphericalMode& md = entries[j].mode;
    ModePlan& p = out[j];
    p.l = md.l;
    p.m = md.m;
    p.a = static_cast<std::uint32_t>(md.m < 0 ? -static_cast<std::int64_t>(md.m) : md.m);
    p.w = group_of(t, entries[j]);
    p.reflect = md.m < 0;
    if (p.reflect) p.reflection = sf::harmonics::reflection(static_cast<std::int32_t>(md.l), p.a);
    p.prefactor = t.prefactors[j];
    p.weights = weights(t.helicity, md.pol);
  }
  return out;
}

// The sweeps of one scaled point block: per order a, the solid harmonics of
// degrees a ... top as the per-point kernels build them (the sectoral chain,
// then upward in degree from R_(a-1) = 0), each order's run allocated and
// built on first use. An entry is the value and the gradient, real then
// imaginary parts, W lanes each.
template <int W>
struct Sweeps {
  static constexpr std::size_t kEntry = 8 * W;
  std::uint32_t top = 0;
  std::vector<double> x;         // 3 W: the scaled coordinates of the block
  std::vector<double> sectoral;  // R_b^b for b = 0 ... built - 1
  std::uint32_t built = 0;
  std::vector<double> values;        // the runs of the orders in use
  std::vector<std::int64_t> at;      // per order: its run's first entry, -1 none
  std::vector<std::int64_t> done;    // per order: the highest degree built

  void reset(std::uint32_t degree_top) {
    top = degree_top;
    sectoral.resize((top + 1) * kEntry);
    built = 0;
    values.clear();
    at.assign(top + 1, -1);
    done.assign(top + 1, -1);
  }
  double* entry(std::uint32_t l, std::uint32_t a) {
    return values.data() + (static_cast<std::size_t>(at[a]) + (l - a)) * kEntry;
  }
};

template <int W>
NUVREL_LANES SolidGradient<ComplexLanes<W>> load_entry(const double* p) {
  SolidGradient<ComplexLanes<W>> g;
  g.value = numerics::load<W>(p, p + W);
  for (int c = 0; c < 3; ++c) g.gradient[c] = numerics::load<W>(p + (2 + 2 * c) * W, p + (3 + 2 * c) * W);
  return g;
}
template <int W>
NUVREL_LANES void store_entry(double* p, const SolidGradient<ComplexLanes<W>>& g) {
  numerics::store<W>(p, g.value.re);
  numerics::store<W>(p + W, g.value.im);
  for (int c = 0; c < 3; ++c) {
    numerics::store<W>(p + (2 + 2 * c) * W, g.gradient[c].re);
    numerics::store<W>(p + (3 + 2 * c) * W, g.gradient[c].im);
  }
}

// R_l^a (a >= 0) at the block, building what is missing.
template <int W>
NUVREL_LANES const double* harmonic(Sweeps<W>& sw, std::uint32_t l, std::uint32_t a) {
  using R = RealLanes<W>;
  using C = ComplexLanes<W>;
  if (sw.done[a] >= static_cast<std::int64_t>(l)) return sw.entry(l, a);
  const std::array<R, 3> p{numerics::load<W>(sw.x.data()), numerics::load<W>(sw.x.data() + W),
                           numerics::load<W>(sw.x.data() + 2 * W)};
  const C c{p[0], p[1]};
  // The sectoral chain up to order a: R_0^0 = 1.
  for (; sw.built <= a; ++sw.built) {
    const std::uint32_t b = sw.built;
    SolidGradient<C> r{};
    if (b == 0) {
      r.value = C{numerics::splat<W>(1.0), R{}};
    } else {
      const SolidGradient<C> o = load_entry<W>(sw.sectoral.data() + (b - 1) * Sweeps<W>::kEntry);
      sf::harmonics::sectoral_gradient_step(r, o, -(2.0 * b - 1.0), c);
    }
    store_entry<W>(sw.sectoral.data() + b * Sweeps<W>::kEntry, r);
  }
  if (sw.at[a] < 0) {
    sw.at[a] = static_cast<std::int64_t>(sw.values.size() / Sweeps<W>::kEntry);
    sw.values.resize(sw.values.size() + (sw.top - a + 1) * Sweeps<W>::kEntry);
    std::copy_n(sw.sectoral.data() + a * Sweeps<W>::kEntry, Sweeps<W>::kEntry, sw.entry(a, a));
    sw.done[a] = a;
  }
  const R r2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  for (std::uint32_t j = static_cast<std::uint32_t>(sw.done[a]) + 1; j <= l; ++j) {
    const SolidGradient<C> prev = j >= a + 2 ? load_entry<W>(sw.entry(j - 2, a)) : SolidGradient<C>{};
    const SolidGradient<C> cur = load_entry<W>(sw.entry(j - 1, a));
    double K, L;
    sf::harmonics::degree_coefficients(j, a, K, L);
    SolidGradient<C> n;
    sf::harmonics::degree_gradient_step(n, prev, cur, K, L, p, r2);
    store_entry<W>(sw.entry(j, a), n);
    sw.done[a] = j;
  }
  return sw.entry(l, a);
}

// W vectors of W lanes transposed in place (row i, lane k to row k, lane
// i), by halves: exact moves of the values.
template <int W, int H, bool High, std::size_t... K>
constexpr typename numerics::LaneTypes<W>::Mask half_mask(std::index_sequence<K...>) {
  return typename numerics::LaneTypes<W>::Mask{
      static_cast<long long>((K & H) ? (High ? W + K : W + K - H) : (High ? K + H : K))...};
}
template <int W, int H>
NUVREL_LANES void transpose_stage(RealLanes<W>* v) {
  constexpr auto lo = half_mask<W, H, false>(std::make_index_sequence<W>{});
  constexpr auto hi = half_mask<W, H, true>(std::make_index_sequence<W>{});
  for (int i = 0; i < W; ++i)
    if ((i & H) == 0) {
      const RealLanes<W> a = v[i], b = v[i + H];
      v[i] = __builtin_shuffle(a, b, lo);
      v[i + H] = __builtin_shuffle(a, b, hi);
    }
}
template <int W>
NUVREL_LANES void transpose(RealLanes<W>* v) {
  transpose_stage<W, 1>(v);
  if constexpr (W > 2) transpose_stage<W, 2>(v);
  if constexpr (W > 4) transpose_stage<W, 4>(v);
}

template <int W>
NUVREL_LANES ComplexLanes<W> plane_lanes(const RadialPlanes& planes, std::uint32_t n, std::uint64_t i0) {
  const double* re = planes.re(n) + i0;
  const double* im = planes.im(n) + i0;
  if (i0 + W <= planes.stride()) return numerics::load<W>(re, im);
  ComplexLanes<W> z{};
  for (std::uint64_t s = 0; i0 + s < planes.stride(); ++s) {
    z.re[s] = re[s];
    z.im[s] = im[s];
  }
  return z;
}

struct JobState {
  std::vector<ModePlan> plans;
  // Runs of modes whose parts go to consecutive doubles (W modes from a head
  // on): their lanes are stored transposed, a point at a time.
  std::vector<std::uint8_t> in_run;
};

void find_runs(const BlockSink& sink, std::size_t modes, std::size_t W, std::vector<std::uint8_t>& in_run) {
  in_run.assign(modes, 0);
  for (std::size_t j = 0; j + W <= modes;) {
    bool run = true;
    for (std::size_t k = 1; k < W && run; ++k)
      run = sink.offset[j + k] == sink.offset[j] + k && sink.stride[j + k] == sink.stride[j];
    if (run) {
      std::fill_n(in_run.begin() + static_cast<std::ptrdiff_t>(j), W, 1);
      j += W;
    } else {
      ++j;
    }
  }
}

// What every block of points shares: the plans and runs of each job's
// modes, and the top degree of all.
struct BlockPlan {
  std::vector<JobState> state;
  std::uint32_t top = 0;
};

BlockPlan block_plan(std::span<const BlockJob> jobs, std::size_t W) {
  BlockPlan bp;
  bp.state.resize(jobs.size());
  for (std::size_t b = 0; b < jobs.size(); ++b) {
    bp.state[b].plans = mode_plans(*jobs[b].table);
    find_runs(jobs[b].sink, bp.state[b].plans.size(), W, bp.state[b].in_run);
    for (const ModePlan& p : bp.state[b].plans) bp.top = std::max(bp.top, p.l);
  }
  return bp;
}

template <int W>
NUVREL_LANES void block_impl(std::span<const BlockJob> jobs, const BlockPlan& plan, std::span<const Point> points,
                             std::uint64_t begin, std::uint64_t end) {
  using R = RealLanes<W>;
  using C = ComplexLanes<W>;
  const std::vector<JobState>& state = plan.state;
  const std::uint32_t top = plan.top;
  // One sweep set per (job, group) at most; sets with equal scaled points
  // are shared.
  std::vector<Sweeps<W>> sets(2 * jobs.size());
  std::vector<std::size_t> set_of(2 * jobs.size());
  for (std::uint64_t i0 = begin; i0 < end; i0 += W) {
    const std::uint64_t count = std::min<std::uint64_t>(W, end - i0);
    std::size_t used = 0;
    for (std::size_t b = 0; b < jobs.size(); ++b) {
      const FieldTable& t = *jobs[b].table;
      const BlockSink& sink = jobs[b].sink;
      const Point pos = spherical(t).positions[0];
      std::array<R, 3> d{};
      for (int c = 0; c < 3; ++c)
        for (int s = 0; s < W; ++s) d[c][s] = points[i0 + (static_cast<std::uint64_t>(s) < count ? s : 0)][c] - pos[c];
      ScaledAt<R, C> sc[2];
      bool unit_den[2] = {false, false};
      for (std::uint8_t w = 0; w < 2; ++w) {
        if (jobs[b].planes[w].empty()) continue;
        sc[w] = scaled<R, C>(d, t.ks[w], t.singular);
        unit_den[w] = true;
        for (int s = 0; s < W; ++s) unit_den[w] = unit_den[w] && sc[w].by_kappa.den[s] == 1.0;
        double x[3 * W];
        for (int c = 0; c < 3; ++c) numerics::store<W>(x + c * W, sc[w].x[c]);
        std::size_t at = used;
        for (std::size_t u = 0; u < used; ++u)
          if (std::memcmp(sets[u].x.data(), x, sizeof x) == 0) at = u;
        if (at == used) {
          sets[used].reset(top);
          sets[used].x.assign(x, x + 3 * W);
          ++used;
        }
        set_of[2 * b + w] = at;
      }
      R magnitude{};
      std::array<C, 3> first{}, second{};
      std::int64_t last_l = -1, last_m = 0;
      std::uint8_t last_w = 0;
      R run[6][W];  // parts of the run's modes, lanes over the points
      std::size_t in_run = 0;
      for (std::size_t j = 0; j < state[b].plans.size(); ++j) {
        const ModePlan& p = state[b].plans[j];
        if (static_cast<std::int64_t>(p.l) != last_l || p.m != last_m || p.w != last_w) {
          SolidGradient<C> h = load_entry<W>(harmonic<W>(sets[set_of[2 * b + p.w]], p.l, p.a));
          if (p.reflect) {
            h.value = sf::harmonics::reflect_entry(h.value, p.reflection);
            for (C& e : h.gradient) e = sf::harmonics::reflect_entry(e, p.reflection);
          }
          const RadialPlanes& planes = jobs[b].planes[p.w];
          pair_values(p.l, sc[p.w], h, plane_lanes<W>(planes, p.l, i0), plane_lanes<W>(planes, p.l + 1, i0), first,
                      second, unit_den[p.w]);
          last_l = p.l;
          last_m = p.m;
          last_w = p.w;
        }
        const std::array<C, 3> e = wave_value(p.prefactor, p.weights, first, second);
        const R parts[6] = {e[0].re, e[0].im, e[1].re, e[1].im, e[2].re, e[2].im};
        for (const R& v : parts) magnitude = magnitude + numerics::fabs<W>(v);
        if (state[b].in_run[j]) {
          for (int c = 0; c < 6; ++c) run[c][in_run] = parts[c];
          if (++in_run < W) continue;
          in_run = 0;
          const std::size_t head = j + 1 - W;
          for (int c = 0; c < 6; ++c) {
            transpose<W>(run[c]);
            double* out = sink.values + sink.offset[head] + c * sink.stride[head];
            for (std::uint64_t s = 0; s < count; ++s) numerics::store<W>(out + (i0 + s) * sink.point_stride, run[c][s]);
          }
          continue;
        }
        double* out = sink.values + sink.offset[j];
        for (int c = 0; c < 6; ++c)
          for (std::uint64_t s = 0; s < count; ++s)
            out[(i0 + s) * sink.point_stride + c * sink.stride[j]] = parts[c][s];
      }
      for (std::uint64_t s = 0; s < count; ++s) sink.magnitude[i0 + s] += magnitude[s];
    }
  }
}

using BlockFn = void (*)(std::span<const BlockJob>, const BlockPlan&, std::span<const Point>, std::uint64_t,
                         std::uint64_t);

[[gnu::target("avx512f")]] void block_avx512(std::span<const BlockJob> jobs, const BlockPlan& plan,
                                             std::span<const Point> points, std::uint64_t begin, std::uint64_t end) {
  block_impl<8>(jobs, plan, points, begin, end);
}
[[gnu::target("avx2")]] void block_avx2(std::span<const BlockJob> jobs, const BlockPlan& plan,
                                        std::span<const Point> points, std::uint64_t begin, std::uint64_t end) {
  block_impl<4>(jobs, plan, points, begin, end);
}
void block_sse2(std::span<const BlockJob> jobs, const BlockPlan& plan, std::span<const Point> points,
                std::uint64_t begin, std::uint64_t end) {
  block_impl<2>(jobs, plan, points, begin, end);
}

// Points per task of the parallel loop.
constexpr std::uint64_t kPointBlock = 16;
// Mode-points (a few ns each) below which the blocks run inline.
constexpr std::uint64_t kParallelModePoints = 3072;

}  // namespace

void block_fields(std::span<const BlockJob> jobs, std::span<const Point> points) {
  static const BlockFn fn = [] {
    switch (numerics::lane_width()) {
      case 8: return block_avx512;
      case 4: return block_avx2;
      default: return block_sse2;
    }
  }();
  const BlockPlan plan = block_plan(jobs, static_cast<std::size_t>(numerics::lane_width()));
  const std::uint64_t n = points.size(), blocks = (n + kPointBlock - 1) / kPointBlock;
  // A few microseconds of fields run on the calling thread: waking the pool costs as much.
  std::uint64_t modes = 0;
  for (const JobState& s : plan.state) modes += s.plans.size();
  const std::uint64_t min_parallel = modes * n < kParallelModePoints ? UINT64_MAX : 2;
  threads::for_each_range(blocks, 1, min_parallel, [&](std::uint64_t b0, std::uint64_t b1) {
    fn(jobs, plan, points, b0 * kPointBlock, std::min(n, b1 * kPointBlock));
  });
}

}  // namespace nuvrel::fields
