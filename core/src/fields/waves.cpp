// The per-point wave kernels of the field records: the table of a basis, the
// spherical radial factors and vector-wave pairs, the cylindrical waves as
// five-partial jets (x, y, z, k, kz), and the per-point cache that lets the
// modes of one point share radial values and the two polarizations of one
// (l, m) or (kz, m) share their pair.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/cw/polar.hpp"
#include "nuvrel/fields/jets.hpp"
#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "point_cache.hpp"
#include "spherical_parts.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/harmonics.hpp"

namespace nuvrel::fields {

namespace {

using numerics::kFourPi;
const char* const kSphericalInput = "require a finite nonzero wavenumber and finite position";
const char* const kCylindricalInput = "require a finite nonzero wavenumber and finite field position";
const char* const kCylindricalMode = "require finite kz, |m| <= 128 and polarization 0 or 1";

using J5 = numerics::Jet<5>;
using Harmonic = sf::harmonics::SolidHarmonicDerivatives;

// The test is on the squared modulus, so a k so small that its squares underflow also counts as
// zero: 1e-170 squared is below the smallest double. A NaN gives false, so finiteness has to be
// tested separately.
bool zero_k(Complex k) { return k.re * k.re + k.im * k.im == 0.0; }

}  // namespace

// ---- table ---------------------------------------------------------------------------

Complex mode_prefactor(std::uint32_t l, std::int32_t m) {
  const double dl = static_cast<double>(l);
  const double a = std::sqrt((2.0 * dl + 1.0) / (kFourPi * dl * (dl + 1.0)));
  return Complex{0.0, a * sf::factorial_ratio_sqrt(static_cast<std::int32_t>(l), m)};
}

std::uint64_t mode_count(const FieldTable& t) {
  return std::visit([](const auto& b) -> std::uint64_t { return b.entries.size(); }, t.basis);
}
std::uint64_t position_count(const FieldTable& t) {
  return std::visit([](const auto& b) -> std::uint64_t { return b.positions.size(); }, t.basis);
}
// Relies on the cylindrical basis being the second alternative of the variant; reordering the
// alternatives would break this test.
bool cylindrical(const FieldTable& t) { return t.basis.index() == 1; }

Status check_points(std::span<const Point> points) {
  for (const Point& p : points)
    if (!finite3(p)) return Error::invalid("field points must be finite");
  return ok_status();
}

Status check_coefficients(const FieldTable& t, std::span<const Complex> coefficients) {
  if (coefficients.size() != mode_count(t) || !std::all_of(coefficients.begin(), coefficients.end(), [](Complex z) {
        return isfinite(z);
      }))
    return Error::invalid(kCoefficientsInput);
  return ok_status();
}

// Validates first, then derives everything the point kernels look up per mode or per group. The
// basis is taken by value and moved into the table as the last step, because the pointers used on
// the way point into b.
Result<FieldTable> prepare_basis(basis::TaggedBasis b, const basis::Wavenumbers& ks, bool helicity, bool singular) {
  if (const auto* c = std::get_if<basis::CylindricalBasis>(&b)) {
    NUVREL_TRY(basis::check_cylindrical(*c));
  } else {
    NUVREL_TRY(basis::check_spherical(std::get<basis::SphericalBasis>(b)));
  }
  NUVREL_TRY(basis::check_media(ks, helicity, false));
  FieldTable t;
  t.ks = ks;
  t.helicity = helicity;
  t.singular = singular;
  // An exact comparison: when both wavenumbers are equal, the two polarizations can share one
  // radial group and one cached pair. Otherwise each polarization has its own.
  t.split_ks = !(ks[0].re == ks[1].re && ks[0].im == ks[1].im);
  if (const auto* s = std::get_if<basis::SphericalBasis>(&b)) {
    std::uint32_t top = 0;
    t.prefactors.reserve(s->entries.size());
    for (const auto& e : s->entries) {
      t.prefactors.push_back(mode_prefactor(e.mode.l, e.mode.m));
      top = std::max(top, e.mode.l);
    }
    // A jet of degree l reads radial factors l, l + 1 and l + 2. With a top degree of 4 the slots
    // run from 0 to 6, which is 7.
    t.radial_stride = top + 3;
    // Groups: the degrees each needs, for the Hankel batch of outgoing waves.
    const std::size_t groups = 2 * s->positions.size();
    t.group_low.assign(groups, UINT32_MAX);
    t.group_high.assign(groups, 0);
    std::vector<std::vector<std::uint32_t>> degrees(groups);
    std::vector<std::vector<std::pair<std::uint32_t, std::int32_t>>> pairs(groups);
    std::vector<std::uint32_t> runs(s->positions.size(), 0);
    for (std::size_t j = 0; j < s->entries.size(); ++j) {
      const auto& e = s->entries[j];
      // Counts the separate stretches of entries at each position. Positions in the order 0, 0, 1,
      // 0 give position 0 two runs.
      if (j == 0 || s->entries[j - 1].position != e.position) ++runs[e.position];
      // Even groups use the first wavenumber and odd groups the second, and g / 2 recovers the
      // position. PointCache relies on this parity to pick its slots.
      const std::size_t g = 2 * e.position + (t.split_ks ? e.mode.pol : 0);
      degrees[g].push_back(e.mode.l);
      pairs[g].emplace_back(e.mode.l, e.mode.m);
    }
    t.group_dense.assign(groups, 0);
    // A degree of -1 means that the group has no table and its harmonics are computed singly.
    t.table_degree.assign(groups, -1);
    for (std::size_t g = 0; g < groups; ++g) {
      auto& d = degrees[g];
      if (d.empty()) continue;
      // A table when the distinct (l, m) cost at least two sweeps of it.
      auto& lm = pairs[g];
      // Sorting puts the highest degree last, where it is read as top, and makes equal pairs
      // adjacent so that unique can drop them.
      std::sort(lm.begin(), lm.end());
      lm.erase(std::unique(lm.begin(), lm.end()), lm.end());
      const std::uint32_t top = lm.back().first;
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i + 1 < lm.size(); ++i) sum += lm[i].first;
      // With all modes up to degree 3 the sum is 31 against a threshold of 32, so there is no
      // table; up to degree 4 it is 66 against 50, and there is one. A single run is required
      // because the cache holds one position per slot, and returning to a position would build its
      // table again.
      if (2ULL * (top + 1) * (top + 1) <= sum && runs[g / 2] == 1) t.table_degree[g] = static_cast<std::int32_t>(top);
      std::sort(d.begin(), d.end());
      d.erase(std::unique(d.begin(), d.end()), d.end());
      bool dense = true;
      // Degrees 1, 3, 4 are dense, while 1, 4 are not. Each degree needs at least l and l + 1, so
      // with steps of up to 2 a sequence computes no unused degree in between.
      for (std::size_t i = 1; i < d.size(); ++i) dense = dense && d[i] - d[i - 1] <= 2;
      t.group_low[g] = d.front();
      t.group_high[g] = d.back();
      t.group_dense[g] = dense ? 1 : 0;
    }
  }
  t.basis = std::move(b);
  return t;
}

Result<FieldInput> prepare(basis::TaggedBasis b, std::vector<Point> points, const basis::Wavenumbers& ks, bool helicity,
                           bool singular) {
  // The basis is checked ahead of the points, so a bad basis is the error reported when both are
  // bad.
  if (const auto* c = std::get_if<basis::CylindricalBasis>(&b)) {
    NUVREL_TRY(basis::check_cylindrical(*c));
  } else {
    NUVREL_TRY(basis::check_spherical(std::get<basis::SphericalBasis>(b)));
  }
  NUVREL_TRY(check_points(points));
  FieldInput in;
  NUVREL_ASSIGN(in.table, prepare_basis(std::move(b), ks, helicity, singular));
  in.points = std::move(points);
  return in;
}

// ---- spherical pieces ------------------------------------------------------------------

Result<Complex> radial_function(std::uint32_t n, Complex kappa, double r, bool singular) {
  const Complex z{kappa.re * r, kappa.im * r};
  if (singular) {
    // An outgoing wave has no value at its own centre, so this is an error and not an infinity.
    if (z.re == 0.0 && z.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
    NUVREL_ASSIGN(const Complex h, sf::bessel::single_order(n, z, sf::bessel::kH1, true));
    return h / std::pow(r, static_cast<double>(n));
  }
  // Near zero the quotient of the Bessel function and r^n loses meaning, and at r = 0 it is 0 / 0.
  // The series has r^n already divided out, so at r = 0 it gives kappa^n / (2n+1)!!.
  if (std::hypot(z.re, z.im) < 0.5) {
    // kappa^n / (2n+1)!! sum_j t_j z^(2j), twelve terms.
    double dfact = 1.0;
    // For n = 2 this is 3 * 5 = 15; for n = 0 the loop does not run and the factor stays 1.
    for (std::uint32_t i = 1; i <= n; ++i) dfact *= 2.0 * i + 1.0;
    const Complex z2 = z * z;
    Complex sum{0.0, 0.0}, pw{1.0, 0.0};
    double t = 1.0;
    for (int j = 0; j < 12; ++j) {
      sum = sum + pw * t;
      // The ratio of successive terms. For n = 0 the first step gives -1 / (2 * 3) = -1/6, the
      // second coefficient of sin(z) / z.
      t = -t / ((2.0 * j + 2.0) * (2.0 * n + 2.0 * j + 3.0));
      pw = pw * z2;
    }
    return numerics::cpowi(kappa, n) * sum / dfact;
  }
  // Here |z| is at least 0.5, so r is not zero and the division by its power is defined.
  NUVREL_ASSIGN(const Complex j, sf::bessel::single_order(n, z, sf::bessel::kJ, true));
  return j / std::pow(r, static_cast<double>(n));
}

bool radial_sequence(const FieldTable& t, std::size_t group, const Scaled& s) {
  const Complex z{s.r * s.kappa.re, s.r * s.kappa.im};
  // A zero argument is kept out of the sequence so that radial_function can report the
  // singularity.
  return t.singular && t.group_dense[group] && isfinite(z) && !(z.re == 0.0 && z.im == 0.0);
}

Status sequence_radial(const FieldTable& t, std::size_t group, const Scaled& s, Complex* values, double* powers) {
  const Complex z{s.r * s.kappa.re, s.r * s.kappa.im};
  // The two extra degrees serve jets of the highest mode. The values array is indexed by degree,
  // so it must reach hi.
  const std::uint32_t lo = t.group_low[group], hi = t.group_high[group] + 2;
  NUVREL_ASSIGN(const sf::bessel::Sequence h, sf::bessel::spherical_hankel_sequence(lo, hi, z));
  for (std::uint32_t k = lo; k <= hi; ++k) {
    const Complex v = h[k - lo];
    if (!isfinite(v)) return Error::special_function("non-finite Bessel result");
    double p;
    if (powers == nullptr) {
      p = std::pow(s.r, static_cast<double>(k));
    } else {
      if (std::isnan(powers[k])) powers[k] = std::pow(s.r, static_cast<double>(k));
      p = powers[k];
    }
    values[k] = v / p;
  }
  return ok_status();
}

// The radial factors of one group at this point, degree by degree.
Result<Complex> PointCache::radial(const FieldTable& t, std::size_t group, std::uint32_t n, const Scaled& s) {
  RadialSlot& slot = radial_[group & 1];
  if (group != slot.group) {
    slot.group = group;
    slot.values.assign(t.radial_stride, Complex{});
    slot.filled.assign(t.radial_stride, 0);
    // Outgoing waves of a group with closely spaced degrees: one sequence.
    if (radial_sequence(t, group, s)) {
      NUVREL_TRY(sequence_radial(t, group, s, slot.values.data()));
      // Only the degrees the sequence covered are marked, so a later request for one of them skips
      // the single evaluation below.
      for (std::uint32_t k = t.group_low[group]; k <= t.group_high[group] + 2; ++k) slot.filled[k] = 1;
    }
  }
  // Reached by regular waves and sparse groups, one degree at a time. Modes that share a degree,
  // or neighbours that overlap in l + 1, reuse the stored value.
  if (!slot.filled[n]) {
    NUVREL_ASSIGN(slot.values[n], radial_function(n, s.kappa, s.r, t.singular));
    slot.filled[n] = 1;
  }
  return slot.values[n];
}

// The solid harmonic of a mode: from its group's table at this point, built
// on first use, else on its own.
const Harmonic& PointCache::harmonic(const FieldTable& t, std::size_t group, const basis::SphericalEntry& en,
                                     const Point& x, bool second) {
  const std::int32_t top = t.table_degree[group];
  const std::int32_t l = static_cast<std::int32_t>(en.mode.l);
  if (top < 0) {
    if (second) sf::harmonics::cartesian_second_derivatives(single_, l, en.mode.m, x);
    else sf::harmonics::cartesian_with_derivatives(single_, l, en.mode.m, x);
    return single_;
  }
  // The parity keeps a table per wavenumber. This matters because x is scaled, and for regular
  // waves the scale can depend on k.
  HarmonicSlot& slot = slots_[group & 1];
  // A table with second derivatives also serves requests without them, but one without them must
  // be rebuilt when they are needed.
  if (!slot.built || slot.position != en.position || slot.second < second) {
    slot.values.resize(static_cast<std::size_t>(top + 1) * static_cast<std::size_t>(top + 1));
    sf::harmonics::cartesian_table(slot.values, top, x, second);
    slot.built = true;
    slot.position = en.position;
    slot.second = second;
  }
  // Degree l starts at l squared and m runs from -l to l. For l = 2, m = -1 the index is 6 - 1 =
  // 5; with top = 2 the last index is 8 of 9 entries.
  return slot.values[static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1) + en.mode.m];
}

namespace {

// first and second with their Jacobian and k derivative, in unscaled units.
void pair_jets(std::uint32_t l, const Scaled& s, const Harmonic& h, const Complex g[3], WaveJet& first,
               WaveJet& second) {
  const Complex kappa = s.kappa;
  const double dl = static_cast<double>(l);
  const Complex W = (dl + 1.0) * g[0] / kappa - s.rho2 * g[1];
  // The first part of W contributes -(l+1) g_(l+1) and the factor rho^2 contributes -2 g_(l+1),
  // which together give the l + 3.
  const Complex dWr = -(dl + 3.0) * g[1] + kappa * s.rho2 * g[2];  // dW/dx_j = x_j dWr
  const Vec3 xg = cross(s.x, h.gradient);
  // d g_n / d kappa = (n / kappa) g_n - rho^2 g_(n+1)
  const Complex dg0 = dl * g[0] / kappa - s.rho2 * g[1];
  const Complex dg1 = (dl + 1.0) * g[1] / kappa - s.rho2 * g[2];
  const Complex dW = -(dl + 1.0) * g[0] / (kappa * kappa) + (dl + 1.0) * dg0 / kappa - s.rho2 * dg1;
  const double inv_e = 1.0 / s.e;
  for (int i = 0; i < 3; ++i) {
    first.e[i] = W * h.gradient[i] + dl * g[1] * h.value * s.x[i];
    second.e[i] = g[0] * xg[i];
    // kappa is k times the scale, so a derivative by kappa becomes one by k after multiplying by
    // the scale.
    first.dk[i] = (dW * h.gradient[i] + dl * dg1 * h.value * s.x[i]) * s.e;
    second.dk[i] = dg0 * xg[i] * s.e;
  }
  for (int j = 0; j < 3; ++j) {
    // d/dx_j (x cross grad S) = e_j cross grad S + x cross (column j of the Hessian).
    Vec3 ej{};
    ej[j] = Complex{1.0, 0.0};
    Vec3 ejg;
    ejg[0] = ej[1] * h.gradient[2] - ej[2] * h.gradient[1];
    ejg[1] = ej[2] * h.gradient[0] - ej[0] * h.gradient[2];
    ejg[2] = ej[0] * h.gradient[1] - ej[1] * h.gradient[0];
    const Vec3 hj{h.hessian[0][j], h.hessian[1][j], h.hessian[2][j]};
    const Vec3 xh = cross(s.x, hj);
    for (int i = 0; i < 3; ++i) {
      // The product rule on W grad S + l g_(l+1) S x: W changes, then grad S, then g_(l+1), then
      // S. The change of x itself appears only on the diagonal, in the next statement.
      Complex dn = s.x[j] * dWr * h.gradient[i] + W * h.hessian[i][j] -
                   dl * kappa * s.x[j] * g[2] * h.value * s.x[i] + dl * g[1] * h.gradient[j] * s.x[i];
      if (i == j) dn = dn + dl * g[1] * h.value;
      const Complex dm = -kappa * s.x[j] * g[1] * xg[i] + g[0] * (ejg[i] + xh[i]);
      first.jacobian[3 * i + j] = dn * inv_e;
      second.jacobian[3 * i + j] = dm * inv_e;
    }
  }
}

// The mix is linear with constant weights, so the same formula serves values and derivatives. A
// spherical wave has no axial wavenumber, hence the zero dkz.
void combine(WaveJet& out, const WaveJet& first, const WaveJet& second, Complex c, Weights w) {
  auto mix = [&](Complex a, Complex b) { return c * (w.f * a - w.g * b); };
  for (int i = 0; i < 3; ++i) {
    out.e[i] = mix(first.e[i], second.e[i]);
    out.dk[i] = mix(first.dk[i], second.dk[i]);
    out.dkz[i] = Complex{};
  }
  for (int i = 0; i < 9; ++i) out.jacobian[i] = mix(first.jacobian[i], second.jacobian[i]);
}

// ---- cylindrical waves as jets ----------------------------------------------------------

J5 cj(double v) { return J5::constant(Complex{v, 0.0}); }
J5 add(const J5& a, const J5& b) {
  J5 r;
  r.v = a.v + b.v;
  for (int i = 0; i < 5; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}
J5 sub(const J5& a, const J5& b) {
  J5 r;
  r.v = a.v - b.v;
  for (int i = 0; i < 5; ++i) r.d[i] = a.d[i] - b.d[i];
  return r;
}

}  // namespace

// Leaves N and -M of mode j in first_ and second_. Only the latest pair is kept, so entries with
// the same position, l and m gain from it when they are adjacent and use the same wavenumber.
Status PointCache::spherical_pair(const FieldTable& t, std::size_t j, const Point& point, bool jets) {
  const auto& b = std::get<basis::SphericalBasis>(t.basis);
  const basis::SphericalEntry& en = b.entries[j];
  const std::uint8_t w = t.split_ks ? en.mode.pol : 0;
  const PairKey key{en.position, w, static_cast<std::int64_t>(en.mode.l), en.mode.m, 0};
  // A pair stored with jets also answers a request for values, but not the reverse.
  if (pair_valid_ && pair_key_ == key && pair_jets_ >= jets) return ok_status();
  // Cleared before any work, so a failure further down cannot leave a half-written pair that looks
  // current.
  pair_valid_ = false;
  const Point& pos = b.positions[en.position];
  const Point d{point[0] - pos[0], point[1] - pos[1], point[2] - pos[2]};
  const Complex k = t.ks[w];
  if (!finite3(d) || zero_k(k)) return Error::invalid(kSphericalInput);
  const Scaled s = scaled<double, Complex>(d, k, t.singular);
  const std::size_t group = 2 * en.position + w;
  const std::uint32_t l = en.mode.l;
  Complex g[3];
  // Degree l + 2 is needed only for derivatives, so plain values skip it.
  for (std::uint32_t i = 0; i < (jets ? 3u : 2u); ++i) {
    NUVREL_ASSIGN(g[i], radial(t, group, l + i, s));
  }
  const Harmonic& h = harmonic(t, group, en, s.x, jets);
  if (jets) {
    pair_jets(l, s, h, g, first_, second_);
  } else {
    pair_values(l, s, h, g[0], g[1], first_.e, second_.e);
  }
  pair_key_ = key;
  pair_valid_ = true;
  pair_jets_ = jets;
  return ok_status();
}

Status PointCache::cylindrical_pair(const FieldTable& t, std::size_t j, const Point& point) {
  const auto& b = std::get<basis::CylindricalBasis>(t.basis);
  const basis::CylindricalEntry& en = b.entries[j];
  const std::uint8_t w = t.split_ks ? en.mode.pol : 0;
  std::int64_t bits;
  static_assert(sizeof(bits) == sizeof(double));
  // The key compares kz by its bits. Thus 0.0 and -0.0 count as different and are merely computed
  // twice.
  std::memcpy(&bits, &en.mode.kz, sizeof bits);
  const PairKey key{en.position, w, bits, en.mode.m, 1};
  if (pair_valid_ && pair_key_ == key) return ok_status();
  pair_valid_ = false;
  const double kzv = en.mode.kz;
  const std::int32_t m = en.mode.m;
  if (!std::isfinite(kzv) || std::abs(m) > 128 || en.mode.pol > 1) return Error::invalid(kCylindricalMode);
  const Point& pos = b.positions[en.position];
  const Point d{point[0] - pos[0], point[1] - pos[1], point[2] - pos[2]};
  const Complex kv = t.ks[w];
  if (!finite3(d) || !isfinite(kv) || zero_k(kv)) return Error::invalid(kCylindricalInput);
  using numerics::jet::div;
  using numerics::jet::exp;
  using numerics::jet::mul;
  using numerics::jet::mul_i;
  using numerics::jet::powi;
  using numerics::jet::scale;
  // The order of the partials is fixed here: 0, 1, 2 for x, y, z, then 3 for k and 4 for kz.
  // PointCache::jet reads them back by these numbers.
  const J5 x = J5::variable(Complex{d[0], 0.0}, 0), y = J5::variable(Complex{d[1], 0.0}, 1),
           z = J5::variable(Complex{d[2], 0.0}, 2);
  const J5 k = J5::variable(kv, 3), kz = J5::variable(Complex{kzv, 0.0}, 4);
  const J5 krho = cw::polar::radial_jet(k, kz);
  // Later steps divide by k_rho, through Z / w in the polar branch, so the case where it vanishes
  // is refused.
  if (krho.v.re == 0.0 && krho.v.im == 0.0) return Error::invalid("cylindrical cutoff requires a limiting formulation");
  const double rho = std::hypot(d[0], d[1]);
  const J5 phase_z = exp(mul_i(mul(kz, z), 1.0));
  J5 psi_m1, psi_0, psi_p1;
  // Regular waves near the axis use the Cartesian expansion, because the polar branch divides by
  // rho. On the axis itself the product is 0, so they take this path.
  if (!t.singular && std::hypot(krho.v.re * rho, krho.v.im * rho) < 0.5) {
    psi_m1 = cw::cartesian::translation_terms(m - 1, krho, {x, y, z}, kz);
    psi_0 = cw::cartesian::translation_terms(m, krho, {x, y, z}, kz);
    psi_p1 = cw::cartesian::translation_terms(m + 1, krho, {x, y, z}, kz);
  } else {
    // Outgoing waves have no finite value on the axis, and x + iy could not be divided by rho
    // there.
    if (rho == 0.0) return Error::non_finite(kOnAxis);
    const J5 rj = numerics::jet::sqrt(add(mul(x, x), mul(y, y)));
    const J5 wj = mul(krho, rj);
    NUVREL_ASSIGN(const sf::Radial zr, sf::cylindrical_radial(m, wj.v, t.singular));
    J5 Z, Zp;
    Z.v = zr.f;
    Zp.v = zr.df;
    // The chain rule carries the scalar derivatives over to all five variables. The jet of Z'
    // therefore needs the second derivative of Z.
    for (int i = 0; i < 5; ++i) {
      Z.d[i] = zr.df * wj.d[i];
      Zp.d[i] = zr.d2f * wj.d[i];
    }
    // The jet of x + iy; divided by rho it is exp(i phi), without ever computing an angle.
    J5 xy = x;
    xy.v = x.v + Complex{0.0, 1.0} * y.v;
    for (int i = 0; i < 5; ++i) xy.d[i] = x.d[i] + Complex{0.0, 1.0} * y.d[i];
    const J5 eiphi = div(xy, rj);
    const J5 P = mul(phase_z, powi(eiphi, m));
    // The neighbouring orders follow from Z_(m-1) = m Z / w + Z' and Z_(m+1) = m Z / w - Z', so
    // one radial evaluation serves three orders. For m = 0 they are Z' and -Z'.
    const J5 mzw = scale(div(Z, wj), Complex{static_cast<double>(m), 0.0});
    psi_0 = mul(Z, P);
    // P carries the angular factor of order m, so it is divided by exp(i phi) for order m - 1 and
    // multiplied by it for m + 1.
    psi_m1 = div(mul(add(mzw, Zp), P), eiphi);
    psi_p1 = mul(mul(sub(mzw, Zp), P), eiphi);
  }
  // M = curl(psi_m z)/k_rho and N = curl(M)/k.
  const J5 sum = add(psi_m1, psi_p1), diff = sub(psi_m1, psi_p1);
  // Entries 0 to 2 hold M and 3 to 5 hold N, both in Cartesian components. M is the curl of a
  // field along z, so its z component is zero.
  cyl_[0] = scale(sum, Complex{0.0, 0.5});
  cyl_[1] = scale(diff, Complex{-0.5, 0.0});
  cyl_[2] = cj(0.0);
  const J5 a = div(mul_i(kz, 0.5), k);   // i kz / (2k)
  const J5 c = div(scale(kz, Complex{-0.5, 0.0}), k);  // -kz / (2k)
  cyl_[3] = mul(a, diff);
  cyl_[4] = mul(c, sum);
  cyl_[5] = mul(div(krho, k), psi_0);
  pair_key_ = key;
  pair_valid_ = true;
  // Cylindrical pairs exist only as jets, which is why the key alone decides reuse at the top of
  // this method.
  pair_jets_ = true;
  return ok_status();
}

Result<Vec3> PointCache::wave(const FieldTable& t, std::size_t j, const Point& point) {
  if (!cylindrical(t)) {
    NUVREL_TRY(spherical_pair(t, j, point, false));
    const auto& en = std::get<basis::SphericalBasis>(t.basis).entries[j];
    const Weights w = weights(t.helicity, en.mode.pol);
    const Complex c = t.prefactors[j];
    return wave_value(c, w, first_.e, second_.e);
  }
  // A cylindrical value is taken from the full jet, so asking for values costs as much as asking
  // for derivatives.
  NUVREL_ASSIGN(const WaveJet wj, jet(t, j, point));
  return wj.e;
}

Result<WaveJet> PointCache::jet(const FieldTable& t, std::size_t j, const Point& point) {
  WaveJet out;
  if (!cylindrical(t)) {
    NUVREL_TRY(spherical_pair(t, j, point, true));
    const auto& en = std::get<basis::SphericalBasis>(t.basis).entries[j];
    combine(out, first_, second_, t.prefactors[j], weights(t.helicity, en.mode.pol));
    return out;
  }
  NUVREL_TRY(cylindrical_pair(t, j, point));
  const std::uint8_t pol = std::get<basis::CylindricalBasis>(t.basis).entries[j].mode.pol;
  for (int a = 0; a < 3; ++a) {
    J5 e;
    if (t.helicity) {
      // The helicity combination is applied to the value and to each of the five partials in the
      // same way, with N first and M second.
      e.v = helicity_entry(cyl_[3 + a].v, cyl_[a].v, pol);
      for (int i = 0; i < 5; ++i) e.d[i] = helicity_entry(cyl_[3 + a].d[i], cyl_[a].d[i], pol);
    } else {
      // Polarization 1 selects N and 0 selects M, matching the weights of the spherical waves.
      e = pol == 1 ? cyl_[3 + a] : cyl_[a];
    }
    out.e[a] = e.v;
    for (int b = 0; b < 3; ++b) out.jacobian[3 * a + b] = e.d[b];
    out.dk[a] = e.d[3];
    out.dkz[a] = e.d[4];
  }
  return out;
}

// Evaluates one mode through a table with a single entry centred at the origin, so position is the
// displacement itself. Passing k twice makes both polarizations use the same wavenumber.
Result<WaveJet> spherical_wave(const basis::SphericalMode& mode, Complex k, const Point& position, bool helicity,
                               bool singular) {
  if (!basis::valid_mode(mode)) return Error::invalid("invalid spherical mode");
  if (!isfinite(k) || zero_k(k) || !finite3(position)) return Error::invalid(kSphericalInput);
  basis::SphericalBasis b;
  b.entries.push_back({0, mode});
  b.positions.push_back({0.0, 0.0, 0.0});
  NUVREL_ASSIGN(const FieldTable t, prepare_basis(std::move(b), {k, k}, helicity, singular));
  PointCache cache(t);
  return cache.jet(t, 0, position);
}

Result<std::vector<Vec3>> mode_values(const FieldTable& t, const Point& point) {
  // One cache serves all modes, and no reset is needed because the point does not change.
  PointCache cache(t);
  std::vector<Vec3> out(mode_count(t));
  for (std::size_t j = 0; j < out.size(); ++j) {
    NUVREL_ASSIGN(out[j], cache.wave(t, j, point));
  }
  return out;
}

Result<std::vector<WaveJet>> mode_jets(const FieldTable& t, const Point& point) {
  PointCache cache(t);
  std::vector<WaveJet> out(mode_count(t));
  for (std::size_t j = 0; j < out.size(); ++j) {
    // The first mode that fails ends the loop, and its error is returned instead of a partial
    // list.
    NUVREL_ASSIGN(out[j], cache.jet(t, j, point));
  }
  return out;
}

}  // namespace nuvrel::fields
