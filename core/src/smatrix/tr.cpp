// Transmitted and reflected powers, their derivatives and saved state.
#include "nuvrel/smatrix/tr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::smatrix {

namespace la = nuvrel::linalg;
namespace cod = nuvrel::saved;
using la::MatrixView;
using la::all_finite;
using tr::ChannelMode;
using tr::ChannelModeJetTable;
using tr::ChannelModeTable;
using tr::ChannelRecord;
using tr::JetEntry;

namespace {

using Field = std::array<Complex, 4>;  // E_a, E_b, H_a, H_b

constexpr const char* kParity = "parity power requires achiral port media";
constexpr const char* kGroups = "transverse groups must be distinct; place coherent modes in the same group";
constexpr const char* kModes = "plane modes must be distinct";
constexpr const char* kNonFinite = "non-finite transmission or reflection";
constexpr const char* kTangentShape = "power matrix tangent shape mismatch";
constexpr const char* kTangents = "power tangents must be finite and match inputs";
constexpr const char* kDerivative = "non-finite power derivative";
constexpr const char* kCotangent = "power cotangent must be finite and match output";

// Table slots of the incident, transmitted and reflected waves of
// polarization p: 16 medium + 8 propagation + 4 p.
struct Roles {
  int incident, transmitted, reflected;
};
Roles roles(std::uint64_t direction, std::uint8_t p) {
  const int q = 4 * p;
  if (direction == 0) return {q, 16 + q, 8 + q};
  return {24 + q, 8 + q, 16 + q};
}

// Re of the axial component of (E x H*) / 2 from X's E and Y's H.
double flux(const Field& x, const Field& y) { return 0.5 * (x[0] * conj(y[3]) - x[1] * conj(y[2])).re; }

void add_scaled(Field& f, Complex a, const Complex* v) {
  for (int c = 0; c < 4; ++c) f[c] += a * v[c];
}

// d/dX of flux(X, X) paired as Re sum conj(g) dX: (X3, -X2, -X1, X0) / 2.
Field flux_gradient(const Field& x) { return {0.5 * x[3], -0.5 * x[2], -0.5 * x[1], 0.5 * x[0]}; }

std::array<MatrixView, 2> record_blocks(const PowerRecord& r) { return {r.transmission.view(), r.reflection.view()}; }

// The silent waves of the incident medium that carry flux together: an
// incident one with the reflected one of its polarization. Any other product
// of a silent wave with a wave of the group has no flux in a lossless
// medium: a z dependence exp(i (kz - kz') z) where the kz differ (another
// helicity of a chiral medium, a propagating wave, the same direction), and
// tangential fields that are parallel where they do not (the two
// polarizations of an achiral one, in either basis).
struct Pairs {
  bool any = false;
  std::array<bool, 2> paired{};  // by polarization
};
int incident_medium(const PowerPorts& p) { return p.direction == 0 ? 0 : 1; }
Pairs silent_pairs(const PowerPorts& p, const tr::SilentWaves& silent) {
  const auto& in = silent[incident_medium(p)];
  return {in[0] || in[1], in};
}
Pairs silent_pairs(const PowerPorts& p, const std::array<double, 2>& q) {
  return silent_pairs(p, tr::silent_waves(q, p.ks, p.zs));
}

// Every accumulator of a column back to zero in place (no zero value built
// and copied per column).
template <class V>
void zero(std::vector<V>& v) {
  static_assert(std::is_trivially_copyable_v<V>);
  if (!v.empty()) std::memset(static_cast<void*>(v.data()), 0, v.size() * sizeof(V));
}

// Fields of the silent waves of one group: incident ones by polarization
// (0, 1), then reflected ones (2, 3).
template <class F>
using PairFields = std::array<F, 4>;

// The flux that paired incident and reflected silent waves carry together
// (or its tangent, by the flux form given): only their cross products, so no
// square of an amplitude enters.
template <class F, class Flux>
double pair_flux(const PairFields<F>& f, const Pairs& pairs, Flux&& form) {
  double out = 0.0;
  for (int a = 0; a < 2; ++a)
    if (pairs.paired[a]) out += form(f[a], f[2 + a]) + form(f[2 + a], f[a]);
  return out;
}

std::vector<Pairs> group_pairs(const PowerPorts& p) {
  std::vector<Pairs> out;
  out.reserve(p.q.size());
  for (const auto& q : p.q) out.push_back(silent_pairs(p, q));
  return out;
}

bool any_paired(const std::vector<Pairs>& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](const Pairs& p) { return p.any; });
}

// The silent tables of the groups with paired waves (zero for the others);
// none at all where no group has any (or no pairs are listed).
Result<std::vector<ChannelModeTable>> pair_tables(const PowerPorts& p, const std::vector<Pairs>& pairs) {
  std::vector<ChannelModeTable> out;
  if (!any_paired(pairs)) return out;
  out.assign(p.q.size(), ChannelModeTable{});
  for (std::size_t g = 0; g < p.q.size(); ++g)
    if (pairs[g].any) {
      NUVREL_ASSIGN(out[g], tr::silent_value_kernel(p.q[g], p.ks, p.zs, p.axis, p.helicity, incident_medium(p)));
    }
  return out;
}

// The size of the products flux(x, y) is formed from, |x0| |y3| + |x1| |y2|
// over two (each modulus within a factor sqrt 2 of |re| + |im|): what its
// rounding, and that of the amplitudes in it, is a fraction of.
double gross_flux(const Field& x, const Field& y) {
  return 0.5 * (norm1(x[0]) * norm1(y[3]) + norm1(x[1]) * norm1(y[2]));
}
// At least the gross flux of flux(a, a) + flux(a, c) + flux(c, a), in one
// product of sizes: that of (|a| + |c|) with itself (it adds flux(c, c)'s).
double gross_flux_of_pair(const Field& a, const Field& c) {
  const auto size = [&](int k) { return norm1(a[k]) + norm1(c[k]); };
  return 0.5 * (size(0) * size(3) + size(1) * size(2));
}

// Fewer than half the digits of a sum's terms left after they cancel: what
// is left is as much the rounding of the amplitudes as the flux.
constexpr double kResolvedFlux = 0x1p-26;

// The flux a group's paired silent waves carry together, the gross flux of
// its products, and that of the incident silent fields with themselves
// (own). A pair flux with fewer than half the digits of its products may be
// all rounding: a lossless stack evanescent in both ports leaves 1e-17 of
// either sign there, and a reflection beside a complementary layer carries
// 1e-16 exp(2 kappa d) of itself, far above the rounding of its products.
// Its size then counts against the column (it stays in the flux, whose
// values and derivatives keep their form); that of a resolved one is its
// gross's rounding. The gross is a sum of products of an incident and a
// reflected amplitude, which does not move when the amplitudes are referred
// to another plane of a lossless port; own does, and serves columns of such
// waves alone only (see powers).
struct PairFlux {
  double net = 0.0, gross = 0.0, own = 0.0;
  // (no incident field: a flux of exactly zero, nothing to judge)
  bool resolved() const { return std::fabs(net) > kResolvedFlux * gross || gross == 0.0; }
};
PairFlux pair_flux_of(const PairFields<Field>& f, const Pairs& pairs) {
  PairFlux out{pair_flux(f, pairs, flux), 0.0, 0.0};
  for (int a = 0; a < 2; ++a)
    if (pairs.paired[a]) {
      out.gross += gross_flux(f[a], f[2 + a]) + gross_flux(f[2 + a], f[a]);
      out.own += gross_flux(f[a], f[a]);
    }
  return out;
}

// Whether column g lights any wave, and whether it lights silent waves alone.
struct LitWaves {
  bool any = false, silent_only = false;
};
LitWaves lit_waves(const PowerPorts& p, const std::vector<Pairs>& pairs, const ComplexMatrix& incident,
                   std::uint64_t g) {
  LitWaves out{false, true};
  for (std::uint64_t i = 0; i < p.modes.size(); ++i) {
    const Complex a = incident(i, g);
    if (a.re == 0.0 && a.im == 0.0) continue;
    const ChannelMode m = p.modes[i];
    out.any = true;
    if (pairs.empty() || !pairs[m.group].paired[m.polarization]) out.silent_only = false;
  }
  out.silent_only = out.silent_only && out.any;
  return out;
}

// Whether two of the n keys key(i) are equal: sorted in place where few (as
// most calls have), else in a vector.
template <class Key>
bool repeats(std::size_t n, Key&& key) {
  using K = decltype(key(std::size_t{0}));
  auto repeat_in = [](auto first, auto last) {
    std::sort(first, last);
    return std::adjacent_find(first, last) != last;
  };
  if (constexpr std::size_t kFew = 16; n <= kFew) {
    std::array<K, kFew> few;
    for (std::size_t i = 0; i < n; ++i) few[i] = key(i);
    return repeat_in(few.begin(), few.begin() + n);
  }
  std::vector<K> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = key(i);
  return repeat_in(all.begin(), all.end());
}

}  // namespace

// ---- ports and values ------------------------------------------------------------

Status tr::check_ports(const PowerPorts& p) {
  if (p.axis > 2 || p.direction > 1) return Error::invalid(kPowerInputs);
  for (const ChannelMode& m : p.modes)
    if (m.group >= p.q.size() || m.polarization > 1) return Error::invalid(kPowerInputs);
  for (const auto& q : p.q)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return Error::invalid(kPowerInputs);
  for (const auto& k : p.ks)
    if (!isfinite(k[0]) || !isfinite(k[1])) return Error::invalid(kPowerInputs);
  if (!isfinite(p.zs[0]) || !isfinite(p.zs[1])) return Error::invalid(kPowerInputs);
  if (!p.helicity)
    for (const auto& k : p.ks)
      if (k[0].re != k[1].re || k[0].im != k[1].im) return Error::invalid(kParity);
  // Exact 16-byte keys: -0.0 and +0.0 are two groups.
  if (repeats(p.q.size(), [&](std::size_t i) {
        std::array<std::uint64_t, 2> key;
        std::memcpy(&key[0], &p.q[i][0], 8);
        std::memcpy(&key[1], &p.q[i][1], 8);
        return key;
      }))
    return Error::invalid(kGroups);
  if (repeats(p.modes.size(), [&](std::size_t i) {
        return std::array<std::uint64_t, 2>{p.modes[i].group, p.modes[i].polarization};
      }))
    return Error::invalid(kModes);
  return ok_status();
}

Result<PowerValues> tr::powers(const std::array<MatrixView, 2>& blocks, const ComplexMatrix& incident,
                               const PowerPorts& ports, FluxRefusal* refusal) {
  const std::uint64_t n = ports.modes.size(), cols = incident.cols;
  if (n == 0 || incident.rows != n || cols == 0) return Error::invalid(kPowerInputs);
  for (const MatrixView& b : blocks)
    if (b.rows != n || b.cols != n) return Error::invalid(kPowerInputs);
  if (!all_finite(incident) || !all_finite(blocks[0]) || !all_finite(blocks[1]))
    return Error::invalid(kPowerInputs);
  NUVREL_TRY(check_ports(ports));
  const std::uint64_t groups = ports.q.size();
  PowerValues out;
  out.table.resize(groups);
  std::vector<Pairs> pairs;  // by group, once one has any
  for (std::uint64_t k = 0; k < groups; ++k) {
    const SilentWaves quiet = silent_waves(ports.q[k], ports.ks, ports.zs);
    NUVREL_TRY(channel_value_kernel(ports.q[k], ports.ks, ports.zs, ports.axis, ports.helicity, quiet, out.table[k]));
    const Pairs here = silent_pairs(ports, quiet);
    if (here.any && pairs.empty()) pairs.assign(groups, Pairs{});
    if (!pairs.empty()) pairs[k] = here;
  }
  NUVREL_ASSIGN(const std::vector<ChannelModeTable> silent, pair_tables(ports, pairs));
  const bool paired = !silent.empty();
  auto products = multiply_pair(blocks, incident);
  out.transmitted = std::move(products.first);
  out.reflected = std::move(products.second);
  out.incident_power.assign(cols, 0.0);
  out.powers.assign(2 * cols, 0.0);
  std::vector<std::array<Field, 3>> acc(groups);
  std::vector<PairFields<Field>> pair_acc(paired ? groups : 0);
  const double s = ports.direction == 0 ? 1.0 : -1.0;
  for (std::uint64_t g = 0; g < cols; ++g) {
    zero(acc);
    zero(pair_acc);
    for (std::uint64_t i = 0; i < n; ++i) {
      const ChannelMode m = ports.modes[i];
      const Roles w = roles(ports.direction, m.polarization);
      const ChannelModeTable& t = out.table[m.group];
      add_scaled(acc[m.group][0], incident(i, g), &t[w.incident]);
      add_scaled(acc[m.group][1], out.transmitted(i, g), &t[w.transmitted]);
      add_scaled(acc[m.group][2], out.reflected(i, g), &t[w.reflected]);
      if (paired && pairs[m.group].any) {
        const ChannelModeTable& v = silent[m.group];
        add_scaled(pair_acc[m.group][m.polarization], incident(i, g), &v[w.incident]);
        add_scaled(pair_acc[m.group][2 + m.polarization], out.reflected(i, g), &v[w.reflected]);
      }
    }
    // unresolved: the pair fluxes with fewer than half the digits of their
    // products, in modulus, and the group of the largest.
    double p = 0.0, gross = 0.0, own = 0.0, tf = 0.0, rf = 0.0, unresolved = 0.0, most = -1.0;
    std::uint64_t most_group = 0;
    for (std::uint64_t k = 0; k < groups; ++k) {
      const auto& f = acc[k];
      p += s * (flux(f[0], f[0]) + flux(f[0], f[2]) + flux(f[2], f[0]));
      gross += gross_flux_of_pair(f[0], f[2]);
      if (paired && pairs[k].any) {
        const PairFlux pf = pair_flux_of(pair_acc[k], pairs[k]);
        p += s * pf.net;
        own += pf.own;
        if (pf.resolved()) {
          gross += pf.gross;
        } else {
          unresolved += std::fabs(pf.net);
          if (std::fabs(pf.net) > most) {
            most = std::fabs(pf.net);
            most_group = k;
          }
        }
      }
      tf += s * flux(f[1], f[1]);
      rf += -s * flux(f[2], f[2]);
    }
    out.incident_power[g] = p;
    // Returned where more than half the digits of the resolved terms it adds
    // are left, and the unresolved pair fluxes hold at most 2^-26 of it: T
    // and R then hold to about 2^-53 gross / p + unresolved / p. A column of
    // silent waves alone has no flux of its own to measure its pairs by:
    // there the incident fields' own size does (a perfect lens's r = 0,
    // formed as 1e-16 exp(2 kappa d), gives a pair flux of the size of its
    // products).
    if (!(p > 0.0 && std::isfinite(p) && p > kResolvedFlux * gross && unresolved <= kResolvedFlux * p) ||
        (!(p > kResolvedFlux * own) && lit_waves(ports, pairs, incident, g).silent_only)) {
      if (refusal != nullptr) {
        using Why = FluxRefusal::Why;
        const LitWaves lit = lit_waves(ports, pairs, incident, g);
        FluxRefusal& r = *refusal;
        r = FluxRefusal{g, Why::NotPositive, lit.any, lit.silent_only, p, 0.0, unresolved, most_group};
        // Named by the first cause: a flux lost in its rounding, or left unresolved, says more than its sign.
        if (lit.silent_only && !(std::fabs(p) > kResolvedFlux * own)) {
          r.why = Why::Cancelled;
          r.scale = own;
        } else if (!std::isfinite(p)) {
          r.why = Why::NotPositive;
        } else if (!(unresolved <= kResolvedFlux * std::fabs(p))) {
          r.why = Why::Unresolved;
        } else if (!(p > 0.0 && std::isfinite(p))) {
          r.why = Why::NotPositive;
        } else {
          r.why = Why::Cancelled;
          r.scale = gross;
        }
      }
      return Error::invalid(kPowerFlux);
    }
    out.powers[2 * g] = tf / p;
    out.powers[2 * g + 1] = rf / p;
  }
  for (double v : out.powers)
    if (!std::isfinite(v)) return Error::non_finite(kNonFinite);
  return out;
}

Result<PowerRecord> tr::tr(const std::array<MatrixView, 2>& blocks, ComplexMatrix incident, PowerPorts ports,
                           bool fixed_q, FluxRefusal* refusal) {
  NUVREL_ASSIGN(PowerValues values, tr::powers(blocks, incident, ports, refusal));
  PowerRecord r;
  r.transmission = flagged_copy(blocks[0]);
  r.reflection = flagged_copy(blocks[1]);
  r.incident = std::move(incident);
  r.ports = std::move(ports);
  r.values = std::move(values);
  r.fixed_q = fixed_q;
  return r;
}

Result<std::vector<double>> tr::tr_value(const std::array<MatrixView, 2>& blocks, const ComplexMatrix& incident,
                                         const PowerPorts& ports, FluxRefusal* refusal) {
  NUVREL_ASSIGN(PowerValues values, tr::powers(blocks, incident, ports, refusal));
  return std::move(values.powers);
}

// ---- derivatives -------------------------------------------------------------------
//
// Amplitudes are scaled by 1/sqrt(P) of their column before any flux is
// formed, so a tiny (even subnormal) incident power neither underflows the
// fluxes nor overflows the cotangent weights.

namespace {

struct JetField {
  Field v{}, d{};
};

}  // namespace

Result<std::vector<double>> tr::tr_pushforward(const PowerRecord& r, const SMatrix& dm, const ComplexMatrix& dinc,
                                               const std::array<Complex, 4>& dks, const std::array<Complex, 2>& dzs,
                                               std::span<const std::array<double, 2>> dq) {
  NUVREL_ASSIGN(const std::uint64_t bn, check_blocks(dm));
  const std::uint64_t n = r.modes(), cols = r.columns(), groups = r.ports.q.size();
  if (bn != n) return Error::invalid(kTangentShape);
  if (dinc.rows != n || dinc.cols != cols || dq.size() != groups || !all_finite(dinc)) return Error::invalid(kTangents);
  for (const Complex& z : dks)
    if (!isfinite(z)) return Error::invalid(kTangents);
  for (const Complex& z : dzs)
    if (!isfinite(z)) return Error::invalid(kTangents);
  for (const auto& q : dq)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return Error::invalid(kTangents);
  const std::uint64_t d = r.ports.direction;
  const auto [tv, rv] = record_blocks(r);
  ComplexMatrix dt = la::matmul(la::view(dm.s[d][d]), la::view(r.incident));
  compose::accumulate_product(dt, tv, la::view(dinc));
  ComplexMatrix dr = la::matmul(la::view(dm.s[1 - d][d]), la::view(r.incident));
  compose::accumulate_product(dr, rv, la::view(dinc));
  bool fixed_media = true;
  for (const Complex& z : dks) fixed_media = fixed_media && z.re == 0.0 && z.im == 0.0;
  for (const Complex& z : dzs) fixed_media = fixed_media && z.re == 0.0 && z.im == 0.0;
  const ChannelRecord rec{r.fixed_q, r.ports.axis, r.ports.helicity, r.values.table};
  std::array<JetEntry, 4> kp;
  for (int i = 0; i < 4; ++i) kp[i] = {r.ports.ks[i / 2][i % 2], dks[i]};
  const std::array<JetEntry, 2> zp{JetEntry{r.ports.zs[0], dzs[0]}, JetEntry{r.ports.zs[1], dzs[1]}};
  std::vector<ChannelModeJetTable> table;
  table.reserve(groups);
  for (std::uint64_t g = 0; g < groups; ++g) {
    NUVREL_ASSIGN(ChannelModeJetTable t, channel_tangent_kernel(g, r.ports.q[g], dq[g], rec, fixed_media, kp, zp));
    table.push_back(t);
  }
  const std::vector<Pairs> pairs = group_pairs(r.ports);
  // Pair buffers only where a group has pairs: every read is under pairs[g].any.
  const std::uint64_t paired_groups = any_paired(pairs) ? groups : 0;
  std::vector<ChannelModeJetTable> silent(paired_groups, ChannelModeJetTable{});
  for (std::uint64_t g = 0; g < groups; ++g)
    if (pairs[g].any) {
      NUVREL_ASSIGN(silent[g], tr::silent_tangent_kernel(r.ports.q[g], dq[g], rec, fixed_media, kp, zp,
                                                         incident_medium(r.ports)));
    }
  std::vector<double> out(2 * cols, 0.0);
  std::vector<std::array<JetField, 3>> acc(groups);
  std::vector<PairFields<JetField>> pair_acc(paired_groups);
  const double s = d == 0 ? 1.0 : -1.0;
  auto add = [](JetField& f, Complex a, Complex da, const JetEntry* v) {
    for (int c = 0; c < 4; ++c) {
      f.v[c] += a * v[c].value;
      f.d[c] += da * v[c].value + a * v[c].tangent;
    }
  };
  auto dflux = [](const JetField& x, const JetField& y) { return flux(x.d, y.v) + flux(x.v, y.d); };
  for (std::uint64_t g = 0; g < cols; ++g) {
    zero(acc);
    zero(pair_acc);
    const double scale = 1.0 / std::sqrt(r.values.incident_power[g]);
    for (std::uint64_t i = 0; i < n; ++i) {
      const ChannelMode m = r.ports.modes[i];
      const Roles w = roles(d, m.polarization);
      const ChannelModeJetTable& t = table[m.group];
      add(acc[m.group][0], r.incident(i, g) * scale, dinc(i, g) * scale, &t[w.incident]);
      add(acc[m.group][1], r.values.transmitted(i, g) * scale, dt(i, g) * scale, &t[w.transmitted]);
      add(acc[m.group][2], r.values.reflected(i, g) * scale, dr(i, g) * scale, &t[w.reflected]);
      if (pairs[m.group].any) {
        const ChannelModeJetTable& v = silent[m.group];
        add(pair_acc[m.group][m.polarization], r.incident(i, g) * scale, dinc(i, g) * scale, &v[w.incident]);
        add(pair_acc[m.group][2 + m.polarization], r.values.reflected(i, g) * scale, dr(i, g) * scale,
            &v[w.reflected]);
      }
    }
    double dp = 0.0, dtf = 0.0, drf = 0.0;
    for (std::uint64_t k = 0; k < groups; ++k) {
      const auto& f = acc[k];
      dp += s * (dflux(f[0], f[0]) + dflux(f[0], f[2]) + dflux(f[2], f[0]));
      if (pairs[k].any) dp += s * pair_flux(pair_acc[k], pairs[k], dflux);
      dtf += s * dflux(f[1], f[1]);
      drf += -s * dflux(f[2], f[2]);
    }
    out[2 * g] = dtf - r.values.powers[2 * g] * dp;
    out[2 * g + 1] = drf - r.values.powers[2 * g + 1] * dp;
  }
  for (double v : out)
    if (!std::isfinite(v)) return Error::non_finite(kDerivative);
  return out;
}

Result<tr::PowerCotangents> tr::tr_pullback(const PowerRecord& r, std::span<const double> cot, std::uint64_t rows,
                                            std::uint64_t cols) {
  const std::uint64_t n = r.modes(), groups = r.ports.q.size();
  if (rows != 2 || cols != r.columns() || cot.size() != 2 * cols) return Error::invalid(kCotangent);
  for (double v : cot)
    if (!std::isfinite(v)) return Error::invalid(kCotangent);
  const std::uint64_t d = r.ports.direction;
  const double s = d == 0 ? 1.0 : -1.0;
  std::vector<ChannelModeTable> tbar(groups, ChannelModeTable{});
  NUVREL_ASSIGN(ComplexMatrix abar, numerics::alloc_complex(n, cols));
  NUVREL_ASSIGN(ComplexMatrix tb, numerics::alloc_complex(n, cols));
  NUVREL_ASSIGN(ComplexMatrix rb, numerics::alloc_complex(n, cols));
  std::vector<std::array<Field, 3>> acc(groups), bars(groups);
  const auto& table = r.values.table;
  const std::vector<Pairs> pairs = group_pairs(r.ports);
  NUVREL_ASSIGN(const std::vector<ChannelModeTable> silent, pair_tables(r.ports, pairs));
  const std::uint64_t paired_groups = silent.size();  // groups, or none where nothing is paired
  std::vector<ChannelModeTable> silent_bar(paired_groups, ChannelModeTable{});
  std::vector<PairFields<Field>> pair_acc(paired_groups), pair_bars(paired_groups);
  for (std::uint64_t g = 0; g < cols; ++g) {
    const double yt = cot[2 * g], yr = cot[2 * g + 1];
    const double tau = r.values.powers[2 * g], rho = r.values.powers[2 * g + 1];
    const double scale = 1.0 / std::sqrt(r.values.incident_power[g]);
    // Weights of the scaled fields, 1/sqrt(P) of the 1/P still to apply.
    const double wp = -s * (tau * yt + rho * yr) * scale, wt = s * yt * scale, wr = -s * yr * scale;
    zero(acc);
    zero(pair_acc);
    for (std::uint64_t i = 0; i < n; ++i) {
      const ChannelMode m = r.ports.modes[i];
      const Roles w = roles(d, m.polarization);
      const ChannelModeTable& t = table[m.group];
      add_scaled(acc[m.group][0], r.incident(i, g) * scale, &t[w.incident]);
      add_scaled(acc[m.group][1], r.values.transmitted(i, g) * scale, &t[w.transmitted]);
      add_scaled(acc[m.group][2], r.values.reflected(i, g) * scale, &t[w.reflected]);
      if (pairs[m.group].any) {
        const ChannelModeTable& v = silent[m.group];
        add_scaled(pair_acc[m.group][m.polarization], r.incident(i, g) * scale, &v[w.incident]);
        add_scaled(pair_acc[m.group][2 + m.polarization], r.values.reflected(i, g) * scale, &v[w.reflected]);
      }
    }
    // The pair flux's gradient by an incident field is flux_gradient of the
    // reflected field it is paired with, and the other way round.
    for (std::uint64_t k = 0; k < groups; ++k) {
      if (!pairs[k].any) continue;
      pair_bars[k] = PairFields<Field>{};
      for (int a = 0; a < 2; ++a)
        if (pairs[k].paired[a]) {
          const Field gi = flux_gradient(pair_acc[k][a]), gc = flux_gradient(pair_acc[k][2 + a]);
          for (int c = 0; c < 4; ++c) {
            pair_bars[k][a][c] = wp * gc[c];
            pair_bars[k][2 + a][c] = wp * gi[c];
          }
        }
    }
    for (std::uint64_t k = 0; k < groups; ++k) {
      const auto& f = acc[k];
      Field ac{};
      for (int c = 0; c < 4; ++c) ac[c] = f[0][c] + f[2][c];
      const Field ga = flux_gradient(ac), gb = flux_gradient(f[1]), gi = flux_gradient(f[0]),
                  gc = flux_gradient(f[2]);
      for (int c = 0; c < 4; ++c) {
        bars[k][0][c] = wp * ga[c];
        bars[k][1][c] = wt * gb[c];
        bars[k][2][c] = wp * gi[c] + wr * gc[c];
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const ChannelMode m = r.ports.modes[i];
      const Roles w = roles(d, m.polarization);
      const ChannelModeTable& t = table[m.group];
      const auto& b = bars[m.group];
      const Complex amp[3] = {r.incident(i, g), r.values.transmitted(i, g), r.values.reflected(i, g)};
      const int slot[3] = {w.incident, w.transmitted, w.reflected};
      ComplexMatrix* out[3] = {&abar, &tb, &rb};
      for (int role = 0; role < 3; ++role) {
        Complex sum{};
        for (int c = 0; c < 4; ++c) {
          sum += conj(t[slot[role] + c]) * b[role][c];
          tbar[m.group][slot[role] + c] += conj(amp[role]) * b[role][c];
        }
        (*out[role])(i, g) += sum;
      }
      if (pairs[m.group].any) {
        const ChannelModeTable& v = silent[m.group];
        const Field& bi = pair_bars[m.group][m.polarization];
        const Field& bc = pair_bars[m.group][2 + m.polarization];
        Complex si{}, sc{};
        for (int c = 0; c < 4; ++c) {
          si += conj(v[w.incident + c]) * bi[c];
          sc += conj(v[w.reflected + c]) * bc[c];
          silent_bar[m.group][w.incident + c] += conj(amp[0]) * bi[c];
          silent_bar[m.group][w.reflected + c] += conj(amp[2]) * bc[c];
        }
        abar(i, g) += si;
        rb(i, g) += sc;
      }
    }
  }
  PowerCotangents out;
  NUVREL_ASSIGN(out.matrices, zero_smatrix(n));
  const auto [tv, rv] = record_blocks(r);
  const MatrixView inc_h = la::transposed(la::view(r.incident));
  out.matrices.s[d][d] = la::matmul_c(la::view(tb), inc_h);
  out.matrices.s[1 - d][d] = la::matmul_c(la::view(rb), inc_h);
  ComplexMatrix from_t = la::matmul_b(la::transposed(tv), la::view(tb));
  ComplexMatrix from_r = la::matmul_b(la::transposed(rv), la::view(rb));
  for (std::size_t i = 0; i < abar.data.size(); ++i) abar.data[i] += from_t.data[i] + from_r.data[i];
  out.incident = std::move(abar);
  out.q.assign(groups, {0.0, 0.0});
  for (std::uint64_t g = 0; g < groups; ++g) {
    ChannelModeTable& vb = tbar[g];
    // A silent wave's entries are zero whatever the parameters: its
    // cotangent is that of its entries in the pair flux alone.
    const tr::SilentWaves quiet = tr::silent_waves(r.ports.q[g], r.ports.ks, r.ports.zs);
    tr::silence(vb, quiet);
    if (pairs[g].any) {
      tr::silence(silent_bar[g], quiet, true);
      for (int i = 0; i < 32; ++i) vb[i] += silent_bar[g][i];
    }
    if (std::all_of(vb.begin(), vb.end(), [](Complex z) { return z.re == 0.0 && z.im == 0.0; })) continue;
    for (int m = 0; m < 2; ++m) {
      NUVREL_ASSIGN(auto parts, interface_ops::interface_partials(r.ports.ks[m], r.ports.zs[m], r.ports.q[g],
                                                                  r.ports.axis, r.fixed_q));
      if (!r.ports.helicity)
        for (auto& part : parts)
          for (int dir = 0; dir < 2; ++dir)
            for (int row = 0; row < 4; ++row) {
              Complex& c0 = part[8 * dir + row];
              Complex& c1 = part[8 * dir + 4 + row];
              const Complex a = c0, b = c1;
              c0 = (b - a) * 0.7071067811865476;
              c1 = (a + b) * 0.7071067811865476;
            }
      for (int i = 0; i < 16; ++i) {
        const Complex v = vb[16 * m + i];
        out.ks[2 * m] += conj(parts[0][i]) * v;
        out.ks[2 * m + 1] += conj(parts[1][i]) * v;
        out.zs[m] += conj(parts[2][i]) * v;
        out.q[g][0] += (conj(v) * parts[3][i]).re;
        out.q[g][1] += (conj(v) * parts[4][i]).re;
      }
    }
  }
  bool ok = all_finite(out.incident);
  for (const auto& row : out.matrices.s)
    for (const ComplexMatrix& b : row) ok = ok && all_finite(b);
  for (const auto& q : out.q) ok = ok && std::isfinite(q[0]) && std::isfinite(q[1]);
  for (const Complex& z : out.ks) ok = ok && isfinite(z);
  for (const Complex& z : out.zs) ok = ok && isfinite(z);
  if (!ok) return Error::non_finite(kDerivative);
  return out;
}

// ---- saved state -------------------------------------------------------------------

// Read faults of what was read so far first, then the ports' own checks.
template <>
Status PowerState<cod::Data>::ports_check(const PowerState& r) {
  bool ok = r.modes() != 0 && r.columns() != 0 && !r.ports.q.empty() && r.ports.axis <= 2 &&
            r.ports.direction <= 1 && r.transmission.flag <= 1 && r.reflection.flag <= 1;
  for (const auto& k : r.ports.ks) ok = ok && isfinite(k[0]) && isfinite(k[1]);
  ok = ok && isfinite(r.ports.zs[0]) && isfinite(r.ports.zs[1]);
  for (const auto& q : r.ports.q) ok = ok && std::isfinite(q[0]) && std::isfinite(q[1]);
  if (!ok) return cod::invalid_state();
  return tr::check_ports(r.ports);
}

template <>
Status PowerState<cod::Data>::check(const PowerState& r) {
  bool ok = true;
  for (double v : r.values.powers) ok = ok && std::isfinite(v);
  for (double f : r.values.incident_power) ok = ok && std::isfinite(f) && f > 0.0;
  for (const auto& t : r.values.table)
    for (const Complex& z : t) ok = ok && isfinite(z);
  if (!ok) return cod::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

Result<std::uint64_t> Codec<smatrix::PowerRecord>::size(std::uint64_t n, std::uint64_t columns, std::uint64_t groups) {
  if (n == 0 || columns == 0 || groups == 0) return invalid_state();
  smatrix::PowerState<Dims> d;
  d.incident = {n, columns};
  d.ports.q.n = groups;
  return state_size(d);
}

}  // namespace nuvrel::saved
