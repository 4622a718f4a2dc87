// Derivatives of the channel matrices: the channel geometry and the
// amplitudes again, every quantity a jet. Sphere jets carry 7 partials (x, y,
// z of the mode's position, k, kx, ky, area), cylinder jets 6 (x, y, z, k,
// kx, period; the axial kz is a constant).
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "azimuth.hpp"
#include "columns.hpp"
#include "nuvrel/channels/amplitudes.hpp"
#include "nuvrel/channels/channels.hpp"
#include "nuvrel/numerics/exact.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::channels {

namespace {

using J7 = numerics::Jet<7>;
using J6 = numerics::Jet<6>;
namespace jet = numerics::jet;

constexpr const char* kTangents = "channel tangents must be finite and match the input shapes";
constexpr const char* kDerivative = "non-finite channel derivative";

// A held variable becomes a constant with zero partials, so its tangent has no effect and its
// gradient is zero. Otherwise it gets a unit partial in the given slot.
template <int N>
numerics::Jet<N> seeded(double x, int direction, bool hold) {
  return hold ? numerics::Jet<N>::constant(Complex(x)) : numerics::Jet<N>::variable(Complex(x), direction);
}

// exp(i (kx x + ky y + kz z)) with the position seeded in partials 0, 1, 2.
template <int N>
numerics::Jet<N> position_phase(const numerics::Jet<N>& kx, const numerics::Jet<N>& ky, const numerics::Jet<N>& kz,
                                const basis::Position& r) {
  using J = numerics::Jet<N>;
  // Both families keep the position in slots 0 to 2, and the pushforward and the pullback rely on
  // it. The partial of the phase along x comes out as i kx times the phase.
  const J x = J::variable(Complex(r[0]), 0), y = J::variable(Complex(r[1]), 1), z = J::variable(Complex(r[2]), 2);
  return jet::exp(jet::mul_i(kx * x + ky * y + kz * z, 1.0));
}

// ---- spheres -------------------------------------------------------------------

struct SphereJets {
  // Each member carries its value and its partials together. Only the position is absent, since it
  // belongs to the mode and enters with the amplitudes.
  J7 kx, ky, kz, k, kz_up, sin_theta, cos_theta, phase, area;
};

// Repeats sphere_channel and channel_with_root step by step on jets. Branches are decided on the
// values alone and then applied to whole jets, so the derivative belongs to the same root as the
// matrix entry. A change to the geometry has to be made in both places.
Result<SphereJets> sphere_channel_jet(Complex k, double kx, double ky, bool downward, double area, bool hold) {
  SphereJets c;
  const J7 kj = J7::variable(k, 3);
  c.kx = seeded<7>(kx, 4, hold);
  c.ky = seeded<7>(ky, 5, hold);
  c.area = J7::variable(Complex(area), 6);
  const J7 k2 = kj * kj;
  // For k = -2 the root is 2 with a partial of k / s = -1. The sign change at the end turns these
  // into -2 and +1, so the final k varies one to one with the input.
  c.k = jet::sqrt(k2);
  J7 w2 = k2 - c.kx * c.kx - c.ky * c.ky;
  // Only the value is replaced. The partials 2k, -2kx and -2ky involve no cancelling difference
  // and stay as they are.
  w2.v = numerics::normal_radicand(w2.v, detail::sphere_terms(k, kx, ky), k, kx, ky);
  const J7 w = jet::sqrt(w2);
  // The derivative of the root grows like 1 / (2w), so a threshold has no finite derivative
  // either.
  if (is_zero(w.v)) return Error::invalid("plane-wave channel is at a diffraction threshold");
  c.kz_up = numerics::negates_to_normal_root(w.v, k) ? -w : w;
  c.kz = downward ? -c.kz_up : c.kz_up;
  const double t = nan_max(std::abs(kx), std::abs(ky));
  // The phase (kx + i ky) / kpar depends on the direction from which zero is approached, so it has
  // no derivative there. With q held none is needed, and constants stand in for the angle and the
  // phase.
  if (t == 0.0) {
    if (!hold)
      return Error::invalid(
          "normal-incidence azimuth is undefined; hold the transverse wavevector fixed (fixed_q) to differentiate at "
          "normal incidence");
    c.sin_theta = J7::constant(Complex{});
    c.phase = J7::constant(Complex{1.0, 0.0});
  } else {
    // t is a plain number without partials, which is right because it cancels: any constant t
    // gives the same kpar. For kx = 3, ky = 4, t = 4 the partial along kx is 0.75 * 0.25 / 1.25 *
    // 4 = 0.6, which is kx / kpar.
    const J7 a = jet::div_complex(c.kx, Complex(t)), b = jet::div_complex(c.ky, Complex(t));
    const J7 kpar = jet::sqrt(a * a + b * b) * Complex(t);
    c.sin_theta = kpar / c.k;
    if (c.sin_theta.v.re < 0.0) c.sin_theta = -c.sin_theta;
    c.phase = (c.kx + jet::mul_i(c.ky, 1.0)) / kpar;
  }
  c.cos_theta = c.kz / c.k;
  // The waves of -sqrt(k^2) where Re k < 0, as for the values.
  if (numerics::opposite(c.k.v, k)) {
    c.k = -c.k;
    c.sin_theta = -c.sin_theta;
    c.cos_theta = -c.cos_theta;
  }
  return c;
}

// The formulas of sphere_amplitudes on jets, where the product and quotient rules supply the
// partials. The two have to stay the same, factor by factor.
std::pair<J7, J7> sphere_amplitudes_jet(const SphereJets& c, const basis::SphericalMode& mode, std::uint8_t pol,
                                        const basis::Position& r, bool helicity) {
  // Empty jets have zero partials too, so a mode of the other helicity adds nothing to a
  // derivative.
  if (helicity && pol != mode.pol) return {J7{}, J7{}};
  const auto l = static_cast<std::int32_t>(mode.l);
  const J7 pi = sf::legendre::pi_tau_jet<7>(l, mode.m, c.cos_theta, c.sin_theta, pol, mode.pol, helicity);
  const double n = mode_norm(l, mode.m);
  const J7 e = position_phase(c.kx, c.ky, c.kz, r);
  // The norm and the power of i depend only on l and m, so they multiply as plain numbers.
  const J7 c0 = jet::powi(c.phase, -mode.m) * pi * e * (2.0 * n * i_power(mode.l, false));
  const J7 c1 = jet::powi(c.phase, mode.m) * pi * (n * i_power(mode.l, true)) / (c.k * c.area * c.kz_up * e);
  return {c0, c1};
}

// The sphere side of the interface that pushforward and pullback are templated on. Slots 0 to 2
// are the position, 3 is k, 4 and 5 are kx and ky, and the last is the area. The generic code
// fills slots 0 to 3 and N - 1 itself and leaves those between to the q functions. The record is
// held by reference and must outlive this object.
struct SphereFamily {
  static constexpr int N = 7;
  using Jets = SphereJets;
  const SphericalChannelsRecord& r;

  const basis::SphericalBasis& basis() const { return r.basis; }
  // A zero q tangent holds q: a channel at normal incidence then has a
  // pushforward.
  bool push_hold(const Q& dq) const { return r.fixed_q || (dq[0] == 0.0 && dq[1] == 0.0); }
  // A pullback has no q tangent to look at, so only the record's flag counts. At normal incidence
  // without fixed_q it returns the error.
  bool pull_hold() const { return r.fixed_q; }
  Result<SphereJets> channel(std::uint64_t j, bool downward, bool hold) const {
    return sphere_channel_jet(r.ks[r.polarizations[j]], r.q[j][0], r.q[j][1], downward, r.area, hold);
  }
  std::pair<J7, J7> amplitudes(const SphereJets& c, const basis::SphericalMode& mode, std::uint8_t pol,
                               const basis::Position& x) const {
    return sphere_amplitudes_jet(c, mode, pol, x, r.helicity);
  }
  static void q_tangent(std::array<Complex, N>& t, const Q& dq) {
    t[4] = Complex(dq[0]);
    t[5] = Complex(dq[1]);
  }
  // q is real, so only the real part belongs to its gradient. The sum collects both directions and
  // the modes of the column.
  static void q_cotangent(Q& g, const std::array<Complex, N>& gd) {
    g[0] += gd[4].re;
    g[1] += gd[5].re;
  }
};

// ---- cylinders -----------------------------------------------------------------

struct CylinderJets {
  J6 kx, ky, kz, krho, ky_up, period;
  // A plain flag, since it records a choice of branch and has no derivative. It negates both
  // amplitudes at the end.
  bool opposite = false;
};

Result<CylinderJets> cylinder_channel_jet(Complex medium, double kz, double kx, bool downward, double period,
                                          bool hold) {
  // The medium on its absorbing side, as for the values.
  const Complex k = numerics::absorbing_side(medium);
  CylinderJets c;
  const J6 kj = J6::variable(k, 3);
  // A constant has zero partials, so no derivative with respect to the axial wavenumber arises
  // anywhere below.
  c.kz = J6::constant(Complex(kz));
  c.kx = seeded<6>(kx, 4, hold);
  c.period = J6::variable(Complex(period), 5);
  J6 a = kj * kj - c.kz * c.kz;
  // The factored value replaces the plain difference, while the partial 2k from the line above is
  // kept. The next radicand is built from the corrected value.
  a.v = detail::axial_radicand(k, kz);
  J6 w2 = a - c.kx * c.kx;
  w2.v = numerics::normal_radicand(w2.v, detail::cylinder_terms(a.v, kx), k, kz, kx);
  const J6 u = jet::sqrt(a), w = jet::sqrt(w2);
  // Both roots appear in divisors, in the values and again in their partials, so the cutoff and
  // the threshold are refused as they are for the matrix.
  if (is_zero(u.v) || is_zero(w.v)) return Error::invalid("cylindrical plane channel is at a cutoff or diffraction threshold");
  c.krho = numerics::root_on_side(u, k);
  // Taken from u, because krho already has its sign settled. The rule has to match the one in
  // cylinder_channel, or the derivative would differ in sign from the matrix.
  c.opposite = numerics::negates_to_normal_root(u.v, k) && k.re < 0.0;
  c.ky_up = numerics::root_on_side(w, k);
  c.ky = downward ? -c.ky_up : c.ky_up;
  return c;
}

std::pair<J6, J6> cylinder_amplitudes_jet(const CylinderJets& c, const basis::CylindricalMode& mode, std::uint8_t pol,
                                          const basis::Position& r) {
  // The same selection rule as for the values: a mode of another polarization or axial wavenumber
  // has a zero coefficient and zero partials.
  if (pol != mode.pol || c.kz.v.im != 0.0 || !kz_matches(mode.kz, c.kz.v.re)) return {J6{}, J6{}};
  const J6 e = position_phase(c.kx, c.ky, c.kz, r);
  // The fixed ratios for krho = 0 are constants, so only the phase and the divisors contribute
  // partials in that case.
  const auto [a, b] = is_zero(c.krho.v) ? std::pair{jet::powi(J6::constant(Complex{0.0, 1.0}), mode.m),
                                                     jet::powi(J6::constant(Complex{0.0, -1.0}), mode.m)}
                                         : detail::azimuth_powers(c.kx, c.ky, c.krho, mode.m);
  const J6 c0 = a * e;
  // The period enters only as a divisor, so the last partial of c1 is -c1 / period and that of c0
  // is zero.
  const J6 c1 = b * Complex(2.0) / (c.period * c.ky_up * e);
  if (c.opposite) return {-c0, -c1};
  return {c0, c1};
}

// The cylinder side of the interface: slots 0 to 2 are the position, 3 is k, 4 is kx and 5 the
// period. It holds the record by reference, like its sphere counterpart.
struct CylinderFamily {
  static constexpr int N = 6;
  using Jets = CylinderJets;
  const CylindricalChannelsRecord& r;

  const basis::CylindricalBasis& basis() const { return r.basis; }
  // The tangent is ignored because kx = 0 is an ordinary point here: krho stays nonzero and the
  // azimuth ratios remain smooth.
  bool push_hold(const Q&) const { return r.fixed_q; }
  bool pull_hold() const { return r.fixed_q; }
  Result<CylinderJets> channel(std::uint64_t j, bool downward, bool hold) const {
    return cylinder_channel_jet(r.ks[r.polarizations[j]], r.q[j][0], r.q[j][1], downward, r.period, hold);
  }
  std::pair<J6, J6> amplitudes(const CylinderJets& c, const basis::CylindricalMode& mode, std::uint8_t pol,
                               const basis::Position& x) const {
    return cylinder_amplitudes_jet(c, mode, pol, x);
  }
  // The axial kz (first number) is not differentiated.
  static void q_tangent(std::array<Complex, N>& t, const Q& dq) { t[4] = Complex(dq[1]); }
  // Slot 4 goes to the second number of q. The first, the axial kz, keeps the zero it was
  // initialised with.
  static void q_cotangent(Q& g, const std::array<Complex, N>& gd) { g[1] += gd[4].re; }
};

// ---- the two derivatives -------------------------------------------------------

Status check_tangents(const ChannelTangents& t, std::uint64_t positions, std::uint64_t channels) {
  // The sizes have to match because the tangents are indexed by the same position and channel
  // numbers as the record. Both wavenumber tangents must be finite, even if only one polarization
  // occurs.
  bool ok = t.positions.size() == positions && t.q.size() == channels && isfinite(t.ks[0]) && isfinite(t.ks[1]) &&
            std::isfinite(t.measure);
  for (const basis::Position& p : t.positions) ok = ok && finite3(p);
  for (const Q& v : t.q) ok = ok && std::isfinite(v[0]) && std::isfinite(v[1]);
  if (!ok) return Error::invalid(kTangents);
  return ok_status();
}

// The directional derivative: the sum of each partial times its tangent. Nothing is conjugated
// here, in contrast to the pullback.
template <class Jet, class Tangent>
Complex contract(const Jet& c, const Tangent& t) {
  Complex s{};
  for (std::size_t d = 0; d < t.size(); ++d) s = s + c.d[d] * t[d];
  return s;
}

// Gives the change of the whole matrix for one set of input tangents, in the same four-block
// layout as the matrix. The geometry jets are built once per column and direction, and the
// tangents are applied entry by entry.
template <class Family>
Result<numerics::ComplexMatrix> pushforward(const Family& f, const std::vector<Q>& q,
                                            const std::vector<std::uint8_t>& pols, const ChannelTangents& t) {
  constexpr int N = Family::N;
  const auto& b = f.basis();
  const std::uint64_t n = b.entries.size(), m = q.size();
  NUVREL_TRY(check_tangents(t, b.positions.size(), m));
  NUVREL_ASSIGN(numerics::ComplexMatrix out, detail::channel_matrix(n, m));
  NUVREL_TRY(detail::for_columns(m, [&](std::uint64_t j) -> Status {
    const std::uint8_t p = pols[j];
    // Slots 3 and up are the same for the whole column and are set once. Slots 0 to 2 depend on
    // the mode's position and are rewritten for each entry.
    std::array<Complex, N> tv{};
    // A column depends only on the wavenumber of its own polarization, so the other tangent does
    // not enter.
    tv[3] = t.ks[p];
    Family::q_tangent(tv, t.q[j]);
    tv[N - 1] = Complex(t.measure);
    // For spheres a zero q tangent also holds q. The result does not change, as those partials
    // would be multiplied by zero, but normal incidence becomes possible.
    const bool hold = f.push_hold(t.q[j]);
    for (std::uint64_t dir = 0; dir < 2; ++dir) {
      NUVREL_ASSIGN(const typename Family::Jets ch, f.channel(j, dir == 1, hold));
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto& e = b.entries[i];
        const basis::Position& dx = t.positions[e.position];
        for (int k = 0; k < 3; ++k) tv[k] = Complex(dx[k]);
        const auto [c0, c1] = f.amplitudes(ch, e.mode, p, b.positions[e.position]);
        out(dir * n + i, j) = contract(c0, tv);
        out((2 + dir) * n + i, j) = contract(c1, tv);
      }
    }
    return ok_status();
  }));
  // A derivative of finite inputs beyond the double range.
  for (const Complex& z : out.data)
    if (!isfinite(z)) return Error::non_finite(kDerivative);
  return out;
}

// The gradient sums of one chunk. Positions, wavenumbers and the measure receive terms from many
// columns, so each chunk adds into its own copy. q is missing because each of its items belongs to
// a single column.
struct Partial {
  std::vector<basis::Position> positions;
  basis::Wavenumbers ks{};
  double measure = 0.0;
};

// The adjoint of pushforward: takes a cotangent shaped like the matrix and returns the gradient
// for each input. Each chunk of columns adds into its own Partial, and these are summed once all
// chunks have finished.
template <class Family>
Result<ChannelGradients> pullback(const Family& f, const std::vector<Q>& q, const std::vector<std::uint8_t>& pols,
                                  const numerics::ComplexMatrix& cot, const char* invalid) {
  constexpr int N = Family::N;
  const auto& b = f.basis();
  const std::uint64_t n = b.entries.size(), m = q.size();
  // Testing the remainder and the quotient avoids forming 4 * n, which could overflow.
  bool ok = cot.rows % 4 == 0 && cot.rows / 4 == n && cot.cols == m && cot.data.size() == cot.rows * cot.cols;
  for (std::uint64_t k = 0; ok && k < cot.data.size(); ++k) ok = isfinite(cot.data[k]);
  if (!ok) return Error::invalid(invalid);
  ChannelGradients out;
  out.q.assign(m, Q{0.0, 0.0});
  // The chunks depend on m alone: at most 64, merged in chunk order, so the
  // sums do not depend on the thread count.
  const std::uint64_t per = std::max<std::uint64_t>(1, (m + 63) / 64);
  // For m = 130, per = 193 / 64 = 3 and chunks = 132 / 3 = 44, the last one holding only column
  // 129.
  const std::uint64_t chunks = (m + per - 1) / per;
  std::vector<std::optional<Partial>> partial(chunks);
  const bool hold = f.pull_hold();
  NUVREL_TRY(threads::for_each_chunk(chunks, 1, 2, [&](std::uint64_t first, std::uint64_t last) -> Status {
    for (std::uint64_t k = first; k < last; ++k) {
      Partial acc;
      acc.positions.assign(b.positions.size(), basis::Position{0.0, 0.0, 0.0});
      const std::uint64_t end = std::min(m, (k + 1) * per);
      for (std::uint64_t j = k * per; j < end; ++j) {
        const std::uint8_t p = pols[j];
        for (std::uint64_t dir = 0; dir < 2; ++dir) {
          NUVREL_ASSIGN(const typename Family::Jets ch, f.channel(j, dir == 1, hold));
          for (std::uint64_t i = 0; i < n; ++i) {
            const Complex kbar = cot(dir * n + i, j), jbar = cot((2 + dir) * n + i, j);
            // Entries with zero cotangents contribute nothing, so the costly amplitude jets are
            // skipped.
            if (is_zero(kbar) && is_zero(jbar)) continue;
            const auto& e = b.entries[i];
            const auto [c0, c1] = f.amplitudes(ch, e.mode, p, b.positions[e.position]);
            std::array<Complex, N> g;
            // Conjugating the partials makes this the adjoint of contract under the real part of
            // conj(a) * b. A partial of 2i with a cotangent of i gives -2i * i = 2.
            for (int d = 0; d < N; ++d) g[d] = conj(c0.d[d]) * kbar + conj(c1.d[d]) * jbar;
            basis::Position& gx = acc.positions[e.position];
            for (int d = 0; d < 3; ++d) gx[d] += g[d].re;
            // The wavenumber is complex, so its gradient keeps both parts, while the real inputs
            // around it take only the real part.
            acc.ks[p] = acc.ks[p] + g[3];
            // Writes to the shared result without a lock, which works because column j belongs to
            // exactly one chunk.
            Family::q_cotangent(out.q[j], g);
            acc.measure += g[N - 1].re;
          }
        }
      }
      partial[k].emplace(std::move(acc));
    }
    return ok_status();
  }));
  // Relies on at least one channel, which check_inputs demands. Without one there would be no
  // first chunk to add the others to.
  Partial& sum = *partial[0];
  for (std::uint64_t k = 1; k < chunks; ++k) {
    const Partial& add = *partial[k];
    for (std::size_t s = 0; s < sum.positions.size(); ++s)
      for (int d = 0; d < 3; ++d) sum.positions[s][d] += add.positions[s][d];
    sum.ks[0] = sum.ks[0] + add.ks[0];
    sum.ks[1] = sum.ks[1] + add.ks[1];
    sum.measure += add.measure;
    // Frees each chunk's positions as soon as they are added, so memory shrinks during the merge.
    partial[k].reset();
  }
  out.positions = std::move(sum.positions);
  out.ks = sum.ks;
  out.measure = sum.measure;
  // Tested after the merge, because finite terms can still overflow when summed.
  bool finite = std::isfinite(out.measure) && isfinite(out.ks[0]) && isfinite(out.ks[1]);
  for (const basis::Position& x : out.positions) finite = finite && finite3(x);
  for (const Q& x : out.q) finite = finite && std::isfinite(x[0]) && std::isfinite(x[1]);
  if (!finite) return Error::non_finite(kDerivative);
  return out;
}

}  // namespace

Result<numerics::ComplexMatrix> spherical_pushforward(const SphericalChannelsRecord& r, const ChannelTangents& t) {
  // The family refers to r, which outlives the call. q and the polarizations come from the same
  // record, so they agree with what the family reads by index.
  return pushforward(SphereFamily{r}, r.q, r.polarizations, t);
}

Result<numerics::ComplexMatrix> cylindrical_pushforward(const CylindricalChannelsRecord& r, const ChannelTangents& t) {
  return pushforward(CylinderFamily{r}, r.q, r.polarizations, t);
}

Result<ChannelGradients> spherical_pullback(const SphericalChannelsRecord& r, const numerics::ComplexMatrix& cotangent) {
  return pullback(SphereFamily{r}, r.q, r.polarizations, cotangent, "invalid channel cotangent");
}

Result<ChannelGradients> cylindrical_pullback(const CylindricalChannelsRecord& r,
                                              const numerics::ComplexMatrix& cotangent) {
  // The message is passed in because the shape test is shared, so each family can still name its
  // own cotangent.
  return pullback(CylinderFamily{r}, r.q, r.polarizations, cotangent, "invalid cylindrical channel cotangent");
}

}  // namespace nuvrel::channels
