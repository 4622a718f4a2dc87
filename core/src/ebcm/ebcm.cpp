#include "nuvrel/ebcm/ebcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_map>

#include "nuvrel/fields/blocks.hpp"
#include "nuvrel/fields/field.hpp"
#include "nuvrel/numerics/lanes.hpp"
#include "nuvrel/numerics/parallel.hpp"

// Lane values cross no function boundary here (every lane helper is inlined
// into the kernel of its width); the note comes at the end of the unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nuvrel::ebcm {

namespace {

using basis::SphericalMode;
using fields::Vec3;
using numerics::ComplexMatrix;

constexpr std::uint64_t kMinParallel = 8;

Error bad_samples() {
  return Error::invalid(kSamplesMessage);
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
    if (!isfinite(z)) return Error::non_finite(text);
  return ok_status();
}

}  // namespace

bool any_nonfinite_samples(std::span<const double> weight, std::span<const double> slope) {
  auto bad = [](double v) { return !std::isfinite(v); };
  return std::any_of(weight.begin(), weight.end(), bad) || std::any_of(slope.begin(), slope.end(), bad);
}

bool any_nonfinite_wavenumbers(const std::array<Complex, 4>& ks, const std::array<Complex, 2>& zs) {
  return !all_finite(ks) || !all_finite(zs);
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

namespace {

// The per-sample fields of every mode from the per-point kernels, then the
// columns summed sample by sample: the computation as it is written down.
// It reports the error the per-sample stage meets at the lowest failing
// sample; the tabled path below leaves its failures to it.
Status reference_q(const EbcmInputs& in, const Bases& b, ComplexMatrix& q) {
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
  return threads::for_each_chunk(s, 1, kMinParallel, [&](std::uint64_t j0, std::uint64_t j1) -> Status {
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
  });
}

// ---- the tabled path -------------------------------------------------------------
//
// The same sums from tables built once per call: the radial functions of
// every degree per sample (fields::radial_planes, kept between calls on the
// same samples), the fields of all modes per sample from one harmonic sweep
// per order and block of samples (fields::block_fields); then each
// element's sum over the samples in sample order, a block of rows one SIMD
// lane each and a few columns at a time, with the operations of the written
// form, so every element has the same bits.
//
// Per sample, the destination table holds for each order's rows, a block
// of W rows at a time, ten parts of W lanes: E (x, y, z, real then
// imaginary parts), then c = W_s zc[2 p_u + p_j] for p_j = 0 and 1; the
// source table holds six parts of S columns, the columns of an order side
// by side. A tile of rows and columns then reads everything at fixed
// distances from two pointers.
//
// One shortcut: n_y is exactly 0, so the middle term (E_z F_x - E_x F_z) n_y
// is a signed zero whenever it is finite, and adding a signed zero changes a
// value only when that value is a zero itself (-0 + +0 = +0); such a change
// stays a change of the sign of a zero through every later product and sum.
// The term is skipped at a sample where every field part is finite and no
// product of a destination part and a source part can overflow (the sums of
// |part| of the two bases bound the parts), and an element whose sum ends
// with a zero real or imaginary part is summed again in full: every element
// has the bits of the full sums.

constexpr std::uint64_t kParts = 10;  // per row and sample: E (6 parts), then c for p_j = 0, 1 (2 x 2)
constexpr std::uint64_t kSourceParts = 6;
constexpr double kProductBound = 0x1p1020;  // then 4 |E| |F| is finite

// The destination rows of one order, and the columns of that order.
struct OrderGroup {
  std::int32_t m = 0;
  std::vector<std::uint64_t> rows, columns;
  std::uint64_t blocks = 0;  // blocks of W rows
  std::uint64_t dest = 0;    // the group's first double within a sample's destination row
  std::uint64_t src = 0;     // its first column's slot within a sample's source row
};

struct Tables {
  std::uint64_t n = 0, width = 0;
  std::uint64_t dest_stride = 0, src_stride = 0;  // doubles per sample
  std::vector<OrderGroup> groups;
  std::vector<std::uint64_t> slot;  // per column: its slot in the source row
  numerics::ScratchBlock block;     // the source table, at a 64-byte boundary
  double* dest = nullptr;           // the thread's kept destination table, or unkept
  numerics::Buffer<double> unkept;
  double* src = nullptr;
  std::vector<double> nx, nz;
  std::vector<std::uint8_t> quick;  // per sample: the middle term may be skipped
  bool all_quick = true;

  // Part p of row r of group g at sample i; part p of column j.
  const double* row_part(std::uint64_t i, const OrderGroup& g, std::uint64_t r, std::uint64_t p) const {
    return dest + i * dest_stride + g.dest + (r / width) * kParts * width + p * width + r % width;
  }
  const double* column_part(std::uint64_t i, std::uint64_t j, std::uint64_t p) const {
    return src + i * src_stride + p * (src_stride / kSourceParts) + slot[j];
  }
};

Result<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(a, b, &n)) return numerics::alloc_size_error(a, b);
  return n;
}

std::vector<OrderGroup> order_groups(const EbcmInputs& in, std::uint64_t width, std::vector<std::uint64_t>& slot) {
  std::vector<OrderGroup> groups;
  std::unordered_map<std::int32_t, std::size_t> at;
  for (std::uint64_t u = 0; u < in.destination.size(); ++u) {
    const auto [it, fresh] = at.try_emplace(in.destination[u].m, groups.size());
    if (fresh) groups.push_back(OrderGroup{in.destination[u].m, {}, {}, 0, 0, 0});
    groups[it->second].rows.push_back(u);
  }
  std::vector<std::uint8_t> grouped(in.source.size(), 0);
  for (std::uint64_t j = 0; j < in.source.size(); ++j) {
    const auto it = at.find(in.source[j].m);
    if (it == at.end()) continue;
    groups[it->second].columns.push_back(j);
    grouped[j] = 1;
  }
  std::uint64_t dest = 0, src = 0;
  slot.assign(in.source.size(), 0);
  for (OrderGroup& g : groups) {
    g.blocks = (g.rows.size() + width - 1) / width;
    g.dest = dest;
    dest += kParts * width * g.blocks;
    g.src = src;
    for (std::uint64_t j : g.columns) slot[j] = src++;
  }
  // Columns of no order in use: their fields are still evaluated.
  for (std::uint64_t j = 0; j < in.source.size(); ++j)
    if (!grouped[j]) slot[j] = src++;
  return groups;
}

// The destination fields of the thread's last call: a T-matrix takes Q and
// RgQ of one order in turn, whose destination waves and samples are the
// same. Kept while they fit in kKeptDestinationBytes; a call on bitwise
// equal modes, wavenumbers, points and lane width reuses them (the same
// function of the same inputs), rewriting only the factors c.
struct DestinationFields {
  std::vector<SphericalMode> modes;
  Complex k0, k1;
  std::vector<fields::Point> points;
  std::uint64_t width = 0;
  numerics::Buffer<double> table;  // n x dest_stride (+ 8 for the 64-byte boundary)
  std::vector<double> magnitude;   // per sample: the sum of |part|
  bool valid = false;
  // The factors c in the table are those of these areas W_s and zs.
  std::vector<double> areas;
  std::array<Complex, 2> zs;
  bool factors = false;

  bool matches(const EbcmInputs& in, std::span<const fields::Point> at, std::uint64_t w) const {
    auto same = [](const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; };
    return valid && width == w && modes.size() == in.destination.size() && points.size() == at.size() &&
           same(&k0, &in.ks[0], sizeof k0) && same(&k1, &in.ks[1], sizeof k1) &&
           std::equal(modes.begin(), modes.end(), in.destination.begin(),
                      [](const SphericalMode& x, const SphericalMode& y) {
                        return x.l == y.l && x.m == y.m && x.pol == y.pol;
                      }) &&
           same(points.data(), at.data(), at.size_bytes());
  }
};
constexpr std::uint64_t kKeptDestinationBytes = std::uint64_t{32} << 20;

DestinationFields& destination_fields() {
  thread_local DestinationFields d;
  return d;
}

// The geometry of the thread's last samples: a T-matrix takes every order
// on the same samples. Kept for up to kKeptGeometrySamples samples.
struct SampleGeometry {
  std::vector<double> theta, weight, radius, slope;
  bool radial_area_factor = false;
  std::vector<fields::Point> points;
  std::vector<Geometry> geo;
};
constexpr std::uint64_t kKeptGeometrySamples = 4096;

void fill_geometry(const EbcmInputs& in, SampleGeometry& sg) {
  const std::uint64_t n = in.theta.size();
  sg.points.resize(n);
  sg.geo.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    sg.geo[i] = geometry(in, i);
    sg.points[i] = sg.geo[i].point;
  }
}

const SampleGeometry& sample_geometry(const EbcmInputs& in, SampleGeometry& unkept) {
  if (in.theta.size() > kKeptGeometrySamples) {
    fill_geometry(in, unkept);
    return unkept;
  }
  thread_local SampleGeometry kept;
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  if (kept.radial_area_factor == in.radial_area_factor && same(kept.theta, in.theta) && same(kept.weight, in.weight) &&
      same(kept.radius, in.radius) && same(kept.slope, in.slope))
    return kept;
  kept.theta = in.theta;
  kept.weight = in.weight;
  kept.radius = in.radius;
  kept.slope = in.slope;
  kept.radial_area_factor = in.radial_area_factor;
  fill_geometry(in, kept);
  return kept;
}

double* aligned(double* p) {
  return reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(p) + 63) & ~std::uintptr_t{63});
}

Result<Tables> build_tables(const EbcmInputs& in, const Bases& b) {
  Tables tb;
  const std::uint64_t n = in.theta.size(), d = in.destination.size(), s = in.source.size();
  tb.n = n;
  tb.width = static_cast<std::uint64_t>(numerics::lane_width());
  const std::uint64_t w = tb.width;
  tb.groups = order_groups(in, w, tb.slot);
  for (const OrderGroup& g : tb.groups) tb.dest_stride += kParts * w * g.blocks;
  tb.src_stride = kSourceParts * s;
  NUVREL_ASSIGN(const std::uint64_t dest_cells, checked_product(n, tb.dest_stride));
  NUVREL_ASSIGN(const std::uint64_t src_cells, checked_product(n, tb.src_stride));
  if (dest_cells > UINT64_MAX - 8 || src_cells > UINT64_MAX - 8)
    return numerics::alloc_size_error(UINT64_MAX, sizeof(double));
  NUVREL_ASSIGN(tb.block, numerics::ScratchBlock::take(src_cells + 8, sizeof(double)));
  tb.src = aligned(static_cast<double*>(tb.block.data()));

  SampleGeometry unkept;
  const SampleGeometry& sg = sample_geometry(in, unkept);
  const std::vector<fields::Point>& points = sg.points;
  const std::vector<Geometry>& geo = sg.geo;
  DestinationFields& kept = destination_fields();
  const bool reuse = kept.matches(in, points, w);
  if (!reuse) {
    kept.valid = false;
    kept.factors = false;
    if (kept.table.size() < dest_cells + 8) {
      kept.table = {};
      NUVREL_ASSIGN(kept.table, numerics::alloc_buffer_uninit<double>(dest_cells + 8));
    }
    kept.magnitude.assign(n, 0.0);
  }
  tb.dest = aligned(kept.table.data());

  fields::RadialPlanes planes[2][2];
  const fields::FieldTable* tables[2] = {&b.destination, &b.source};
  for (int k = reuse ? 1 : 0; k < 2; ++k)
    for (std::uint8_t v = 0; v < 2; ++v) {
      NUVREL_ASSIGN(planes[k][v], fields::radial_planes(*tables[k], v, points));
    }

  // Where each field part goes.
  std::vector<std::uint64_t> dest_offset(d), dest_stride(d, w), src_offset(s), src_stride(s, s);
  for (const OrderGroup& g : tb.groups)
    for (std::size_t r = 0; r < g.rows.size(); ++r)
      dest_offset[g.rows[r]] = g.dest + (r / w) * kParts * w + r % w;
  for (std::uint64_t j = 0; j < s; ++j) src_offset[j] = tb.slot[j];
  std::vector<double> magnitude(n, 0.0);
  const fields::BlockJob jobs[2] = {
      {&b.destination, planes[0], {tb.dest, tb.dest_stride, dest_offset, dest_stride, kept.magnitude.data()}},
      {&b.source, planes[1], {tb.src, tb.src_stride, src_offset, src_stride, magnitude.data()}}};
  const std::span<const fields::BlockJob> run = reuse ? std::span(jobs).subspan(1) : std::span(jobs);
  if (!reuse) {
    // The padding lanes of each order's last block of rows read as zeros;
    // kept tables keep them. Zeroed whole before the fields and factors go in.
    for (const OrderGroup& g : tb.groups) {
      if (g.rows.size() % w == 0) continue;
      const std::uint64_t last = g.dest + (g.blocks - 1) * kParts * w;
      for (std::uint64_t i = 0; i < n; ++i)
        std::memset(tb.dest + i * tb.dest_stride + last, 0, kParts * w * sizeof(double));
    }
  }
  fields::block_fields(run, points);
  if (!reuse && (dest_cells + 8) * sizeof(double) <= kKeptDestinationBytes) {
    kept.modes.assign(in.destination.begin(), in.destination.end());
    kept.k0 = in.ks[0];
    kept.k1 = in.ks[1];
    kept.points = points;
    kept.width = w;
    kept.valid = true;
  }

  // Per sample: the factors c = W_s zc[2 p_u + p_j] of every row (zeros in
  // the padding lanes, which the kernel reads and whose sums it drops) and
  // whether the middle term may be skipped.
  const std::array<Complex, 4> zc = factor_table(in.zs);
  tb.nx.resize(n);
  tb.nz.resize(n);
  tb.quick.resize(n);
  std::vector<std::uint8_t> pol(d);
  for (std::uint64_t u = 0; u < d; ++u) pol[u] = in.destination[u].pol;
  std::vector<double> areas(n);
  for (std::uint64_t i = 0; i < n; ++i) areas[i] = geo[i].area;
  // A kept table with the factors of bitwise equal areas and zs has them already.
  const bool same_factors = reuse && kept.factors && std::memcmp(kept.zs.data(), in.zs.data(), sizeof kept.zs) == 0 &&
                            std::memcmp(kept.areas.data(), areas.data(), n * sizeof(double)) == 0;
  // Per block of rows: where its factors go and each lane's p_u (2 in the
  // padding lanes, which keep their zeros), the same for every sample.
  std::vector<std::uint64_t> factor_at;
  std::vector<std::uint8_t> lane_pol;
  if (!same_factors)
    for (const OrderGroup& g : tb.groups)
      for (std::uint64_t blk = 0; blk < g.blocks; ++blk) {
        factor_at.push_back(g.dest + blk * kParts * w + 6 * w);
        for (std::uint64_t lane = 0, r = blk * w; lane < w; ++lane, ++r)
          lane_pol.push_back(r < g.rows.size() ? pol[g.rows[r]] : std::uint8_t{2});
      }
  for (std::uint64_t i = 0; i < n; ++i) {
    tb.nx[i] = geo[i].normal[0];
    tb.nz[i] = geo[i].normal[2];
    tb.quick[i] = kept.magnitude[i] * magnitude[i] <= kProductBound;
    tb.all_quick = tb.all_quick && tb.quick[i];
    if (same_factors) continue;
    // v[p_u]: the parts of c for p_j = 0, 1; v[2] the padding's zeros
    double v[3][4] = {};
    for (int pu = 0; pu < 2; ++pu)
      for (int pj = 0; pj < 2; ++pj) {
        const Complex f = geo[i].area * zc[2 * pu + pj];
        v[pu][2 * pj] = f.re;
        v[pu][2 * pj + 1] = f.im;
      }
    double* row = tb.dest + i * tb.dest_stride;
    const std::uint8_t* lp = lane_pol.data();
    for (const std::uint64_t at : factor_at) {
      double* c = row + at;
      for (std::uint64_t lane = 0; lane < w; ++lane, ++lp) {
        const double* x = v[*lp];
        c[lane] = x[0];
        c[w + lane] = x[1];
        c[2 * w + lane] = x[2];
        c[3 * w + lane] = x[3];
      }
    }
  }
  if (kept.valid && !same_factors) {
    kept.areas = std::move(areas);
    kept.zs = in.zs;
    kept.factors = true;
  }
  if (!kept.valid) {
    // too large to keep: given back with the tables
    tb.unkept = std::move(kept.table);
    kept.table = {};
    kept.magnitude = {};
  }
  return tb;
}

// Rows [W block, W block + W) of one order group, columns [first, first + J).
struct Tile {
  const OrderGroup* g;
  std::uint64_t block, first;
  int count;
};

using numerics::ComplexLanes;

// One sample's terms of a tile: e at the rows' block, f at the first
// column (parts fs apart), c of column k at e + coff[k].
template <int W, int J, bool Quick>
NUVREL_LANES void sample_terms(const double* e, const double* f, std::uint64_t fs, const std::uint64_t (&coff)[J],
                               double nx, double nz, ComplexLanes<W> (&acc)[J]) {
  using C = ComplexLanes<W>;
  const C ex = numerics::load<W>(e, e + W), ey = numerics::load<W>(e + 2 * W, e + 3 * W),
          ez = numerics::load<W>(e + 4 * W, e + 5 * W);
#pragma GCC unroll 8
  for (int k = 0; k < J; ++k) {
    const double* fk = f + k;
    const Complex fx{fk[0], fk[fs]}, fy{fk[2 * fs], fk[3 * fs]}, fz{fk[4 * fs], fk[5 * fs]};
    C t = (ey * fz - ez * fy) * nx;
    if constexpr (!Quick) t = t + (ez * fx - ex * fz) * 0.0;
    t = t + (ex * fy - ey * fx) * nz;
    acc[k] += numerics::load<W>(e + coff[k], e + coff[k] + W) * t;
  }
}

template <int W, int J>
NUVREL_LANES void tile_impl(const Tables& tb, const EbcmInputs& in, const Tile& t, ComplexMatrix& q) {
  using C = ComplexLanes<W>;
  const OrderGroup& g = *t.g;
  std::uint64_t coff[J];
  for (int k = 0; k < J; ++k) coff[k] = (6 + 2 * in.source[g.columns[t.first + k]].pol) * W;
  C acc[J];
  for (C& a : acc) a = C{};
  const double* e = tb.dest + g.dest + t.block * kParts * W;
  const double* f = tb.src + g.src + t.first;
  const std::uint64_t fs = tb.src_stride / kSourceParts;
  const double* nx = tb.nx.data();
  const double* nz = tb.nz.data();
  if (tb.all_quick) {
    for (std::uint64_t i = 0; i < tb.n; ++i, e += tb.dest_stride, f += tb.src_stride)
      sample_terms<W, J, true>(e, f, fs, coff, nx[i], nz[i], acc);
  } else {
    for (std::uint64_t i = 0; i < tb.n; ++i, e += tb.dest_stride, f += tb.src_stride) {
      if (tb.quick[i]) sample_terms<W, J, true>(e, f, fs, coff, nx[i], nz[i], acc);
      else sample_terms<W, J, false>(e, f, fs, coff, nx[i], nz[i], acc);
    }
  }
  const std::uint64_t r0 = t.block * W, r1 = std::min<std::uint64_t>(r0 + W, g.rows.size());
  for (int k = 0; k < J; ++k)
    for (std::uint64_t r = r0; r < r1; ++r) q(g.rows[r], g.columns[t.first + k]) = Complex{acc[k].re[r - r0], acc[k].im[r - r0]};
}

constexpr int kColumnsPerTile = 4;
// Column-samples of W-row blocks (about 7 ns each) below which the tiles run inline.
constexpr std::uint64_t kParallelTileWork = 1536;

template <int W>
NUVREL_LANES void tile_width(const Tables& tb, const EbcmInputs& in, const Tile& t, ComplexMatrix& q) {
  switch (t.count) {
    case 1: return tile_impl<W, 1>(tb, in, t, q);
    case 2: return tile_impl<W, 2>(tb, in, t, q);
    case 3: return tile_impl<W, 3>(tb, in, t, q);
    default: return tile_impl<W, 4>(tb, in, t, q);
  }
}

[[gnu::target("avx512f")]] void tile_avx512(const Tables& tb, const EbcmInputs& in, const Tile& t, ComplexMatrix& q) {
  tile_width<8>(tb, in, t, q);
}
[[gnu::target("avx2")]] void tile_avx2(const Tables& tb, const EbcmInputs& in, const Tile& t, ComplexMatrix& q) {
  tile_width<4>(tb, in, t, q);
}
void tile_sse2(const Tables& tb, const EbcmInputs& in, const Tile& t, ComplexMatrix& q) { tile_width<2>(tb, in, t, q); }

// An element whose sum has a zero part, in full from the tables.
void full_sum(const Tables& tb, const OrderGroup& g, std::size_t r, std::uint64_t j, const EbcmInputs& in,
              ComplexMatrix& q) {
  const std::uint8_t pj = in.source[j].pol;
  Complex sum{};
  for (std::uint64_t i = 0; i < tb.n; ++i) {
    Vec3 ev, fv;
    for (std::uint64_t c = 0; c < 3; ++c) {
      ev[c] = Complex{*tb.row_part(i, g, r, 2 * c), *tb.row_part(i, g, r, 2 * c + 1)};
      fv[c] = Complex{*tb.column_part(i, j, 2 * c), *tb.column_part(i, j, 2 * c + 1)};
    }
    const Complex c{*tb.row_part(i, g, r, 6 + 2 * pj), *tb.row_part(i, g, r, 7 + 2 * pj)};
    sum += c * triple({tb.nx[i], 0.0, tb.nz[i]}, ev, fv);
  }
  q(g.rows[r], j) = sum;
}

Status tabled_q(const EbcmInputs& in, const Bases& b, ComplexMatrix& q) {
  NUVREL_ASSIGN(const Tables tb, build_tables(in, b));
  std::vector<Tile> tiles;
  for (const OrderGroup& g : tb.groups)
    for (std::uint64_t c = 0; c < g.columns.size(); c += kColumnsPerTile)
      for (std::uint64_t blk = 0; blk < g.blocks; ++blk)
        tiles.push_back(
            Tile{&g, blk, c, static_cast<int>(std::min<std::uint64_t>(kColumnsPerTile, g.columns.size() - c))});
  using Kernel = void (*)(const Tables&, const EbcmInputs&, const Tile&, ComplexMatrix&);
  Kernel kernel = tile_sse2;
  if (tb.width == 8) kernel = tile_avx512;
  else if (tb.width == 4) kernel = tile_avx2;
  // A few microseconds of tiles run on the calling thread: waking the pool costs as much.
  std::uint64_t work = 0;
  for (const Tile& t : tiles) work += static_cast<std::uint64_t>(t.count) * tb.n;
  const std::uint64_t min_parallel = work < kParallelTileWork ? UINT64_MAX : 2;
  threads::for_each_range(tiles.size(), 1, min_parallel, [&](std::uint64_t t0, std::uint64_t t1) {
    for (std::uint64_t t = t0; t < t1; ++t) {
      const Tile& tile = tiles[t];
      kernel(tb, in, tile, q);
      const OrderGroup& g = *tile.g;
      const std::uint64_t r1 = std::min<std::uint64_t>((tile.block + 1) * tb.width, g.rows.size());
      for (int k = 0; k < tile.count; ++k) {
        const std::uint64_t j = g.columns[tile.first + k];
        for (std::uint64_t r = tile.block * tb.width; r < r1; ++r) {
          const Complex v = q(g.rows[r], j);
          if (v.re == 0.0 || v.im == 0.0) full_sum(tb, g, r, j, in, q);
        }
      }
    }
  });
  return ok_status();
}

}  // namespace

Result<Qmat> qmat(EbcmInputs in) {
  NUVREL_TRY(validate_inputs(in));
  NUVREL_ASSIGN(Bases b, prepare_bases(in));
  NUVREL_ASSIGN(ComplexMatrix q, numerics::alloc_complex(in.destination.size(), in.source.size()));
  if (!tabled_q(in, b, q).ok()) {
    NUVREL_ASSIGN(q, numerics::alloc_complex(in.destination.size(), in.source.size()));
    NUVREL_TRY(reference_q(in, b, q));
  }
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
  if (gm.rows != d || gm.cols != s || !all_finite(gm.data))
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

}  // namespace nuvrel::ebcm

namespace nuvrel::saved {

Result<std::uint64_t> Codec<ebcm::EbcmInputs>::size(std::uint64_t samples, std::uint64_t destinations,
                                                    std::uint64_t sources) {
  if (samples == 0 || destinations == 0 || sources == 0) return invalid_state();
  ebcm::Record<Dims> r;
  r.theta.n = r.weight.n = r.radius.n = r.slope.n = samples;
  r.destination.n = destinations;
  r.source.n = sources;
  auto size = state_size(r);
  if (!size.ok()) return invalid_state();
  return size;
}

Result<numerics::Buffer<std::uint8_t>> Codec<ebcm::EbcmInputs>::save(const ebcm::EbcmInputs& in) {
  NUVREL_TRY(size(in.radius.size(), in.destination.size(), in.source.size()));
  return saved::save(in);
}

Result<ebcm::EbcmInputs> Codec<ebcm::EbcmInputs>::restore(std::span<const std::uint8_t> bytes) {
  return saved::restore<ebcm::Record>(bytes);
}

}  // namespace nuvrel::saved
