/*
 * Computes the coefficients that turn spherical modes, repeated with a period along the axis, into
 * cylindrical modes, together with their derivatives. Each coefficient is a weight 1 / (4 P k)
 * with a sign, times a conversion coefficient, times a translation from the source position to the
 * destination position. matrix checks its inputs and stores them in a record beside the values.
 * pushforward and pullback later take such a record and recompute the derivatives entry by entry,
 * without checking the record again. The codec at the end saves the record, not the matrix.
 */
#include "nuvrel/sw/periodic_to_cw.hpp"

#include <cmath>

#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "nuvrel/expansion/expansion.hpp"
#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::sw::periodic_to_cw {

namespace {

using basis::CylindricalMode;
using basis::SphericalMode;

// The comparison is exact, with no tolerance: an offset however small goes through the general
// translation.
bool on_axis(const std::array<double, 3>& d) { return d[0] == 0.0 && d[1] == 0.0; }

// s / (P k) with s = +-1/4, scaled by the larger part of k so that no
// intermediate over- or underflows.
Complex weight(const SphericalMode& source, Complex k, double period) {
  // The sign follows the parity of l - m: l = 2, m = 1 gives -0.25, while l = 2, m = 0 gives 0.25.
  const double s = (static_cast<std::int64_t>(source.l) - source.m) % 2 == 0 ? 0.25 : -0.25;
  const double c = std::isnan(k.re) ? std::fabs(k.im) : std::fmax(std::fabs(k.re), std::fabs(k.im));
  // After scaling, the larger part of kc is 1 in size, so its squared magnitude lies between 1 and
  // 2. For k = 3 + 4i, c is 4 and kc is 0.75 + i; conj(kc) / 1.5625 / 4 gives 0.12 - 0.16i, which
  // is 1 / k. k must not be zero.
  const Complex kc{k.re / c, k.im / c};
  return Complex{(s / period) / c, 0.0} * conj(kc) / norm(kc);
}

Error non_finite() { return Error::non_finite("non-finite periodic conversion coefficient"); }

// The intermediate mode: the destination's kz and polarization with the source's order m. The
// conversion coefficient belongs to this mode about the source's own axis, and the translation
// then carries it to the destination.
CylindricalMode on_source_axis(const CylindricalMode& destination, std::int32_t m) {
  return {destination.kz, m, destination.pol};
}

}  // namespace

// One matrix entry; d is the destination position minus the source position. Pairs that cannot
// couple return an exact zero before anything is evaluated: different polarizations in the
// helicity basis, or different orders m on a common axis.
Result<Complex> element(const CylindricalMode& destination, const SphericalMode& source, Complex k,
                        const std::array<double, 3>& d, double period, bool helicity) {
  if (helicity && destination.pol != source.pol) return Complex{0.0, 0.0};
  if (on_axis(d) && destination.m != source.m) return Complex{0.0, 0.0};
  const Complex a = cw::to_sw::coefficient(source, destination.kz, k, destination.pol, helicity);
  const Complex w = weight(source, k, period) * a;
  // A subnormal period gives an infinite weight: refused, not returned.
  if (!isfinite(w)) return non_finite();
  // With no displacement the translation is the identity, and the orders are already known to be
  // equal, so the weight is the whole result.
  if (on_axis(d) && d[2] == 0.0) return w;
  NUVREL_ASSIGN(const cw::TranslationJet t,
                cw::cartesian_translation(destination, on_source_axis(destination, source.m), k, d, false));
  const Complex v = w * t.v;
  if (!isfinite(v)) return non_finite();
  return v;
}

// The entry and its five derivatives: d[0] to d[2] by the displacement, d[3] by the wavenumber and
// d[4] by kz.
Result<ElementJet> element_jet(const CylindricalMode& destination, const SphericalMode& source, Complex k,
                               const std::array<double, 3>& d, double period, bool helicity) {
  if (helicity && destination.pol != source.pol) return ElementJet{};
  // Wider than the test in element on purpose. On the axis an entry whose orders differ by one is
  // zero, but its slope in x and y is not, so it must still be evaluated. The 64-bit cast keeps
  // the difference from overflowing.
  if (on_axis(d) && std::abs(static_cast<std::int64_t>(destination.m) - source.m) > 1) return ElementJet{};
  NUVREL_ASSIGN(const cw::to_sw::CoefficientSlope a,
                cw::to_sw::coefficient_slope(source, destination.kz, k, destination.pol, helicity));
  // cos theta = kz / k: d/dk = -kz / k^2, d/dkz = 1 / k.
  const Complex inv_k = Complex{1.0, 0.0} / k;
  // The chain rule through cos theta. With k = 2 and kz = 1 the two factors are -1/4 and 1/2.
  const Complex da_dk = a.dcos * (-destination.kz * inv_k * inv_k), da_dkz = a.dcos * inv_k;
  const Complex w0 = weight(source, k, period);  // s / (P k)
  const Complex w = w0 * a.value;
  // The weight w0 varies as 1 / k, so its own derivative is -w0 / k; that is the a.value * inv_k
  // term. It does not depend on kz, hence the single term in dw_dkz.
  const Complex dw_dk = w0 * (da_dk - a.value * inv_k), dw_dkz = w0 * da_dkz;
  NUVREL_ASSIGN(const cw::TranslationJet t,
                cw::cartesian_translation(destination, on_source_axis(destination, source.m), k, d, false));
  ElementJet j;
  j.v = w * t.v;
  for (int c = 0; c < 3; ++c) j.d[c] = w * t.d[c];
  // Both the weight and the translation depend on k and on kz, so these two need the full product
  // rule. The displacement enters through the translation alone.
  j.d[3] = w * t.d[3] + dw_dk * t.v;
  j.d[4] = w * t.d[4] + dw_dkz * t.v;
  if (!isfinite(j.v)) return non_finite();
  for (const Complex& x : j.d)
    if (!isfinite(x)) return non_finite();
  return j;
}

// A single coefficient for modes at the same position, with its arguments checked here because
// element does not check them. The zero displacement means that no translation is evaluated and
// that unequal orders give zero. The sign of area is dropped, so -2 and 2 give the same result.
Result<Complex> checked_element(const CylindricalMode& cylindrical, const SphericalMode& spherical, Complex k,
                                double area, bool helicity) {
  if (!basis::valid_mode(cylindrical)) return Error::invalid("require finite kz, |m| <= 128 and polarization 0 or 1");
  if (!basis::valid_mode(spherical)) return Error::invalid("invalid spherical mode");
  if (!isfinite(k) || (k.re == 0.0 && k.im == 0.0) || !std::isfinite(area) || area == 0.0)
    return Error::invalid("finite nonzero wavenumber and period required");
  return element(cylindrical, spherical, k, {0.0, 0.0, 0.0}, std::fabs(area), helicity);
}

Status check(const PeriodicToCwRecord& r) {
  NUVREL_TRY(basis::check_cylindrical(r.destination));
  NUVREL_TRY(basis::check_spherical(r.source));
  // Written as a negated comparison so that NaN is refused too; infinity is caught by the second
  // test.
  if (!(r.period > 0.0) || !std::isfinite(r.period)) return Error::invalid("period must be positive and finite");
  return basis::check_media(r.ks, r.helicity, false);
}

namespace {

// Destination minus source, for row i and column j. Entries refer to positions by index, so
// several modes can share one position.
std::array<double, 3> displacement(const PeriodicToCwRecord& r, std::uint64_t i, std::uint64_t j) {
  const basis::Position& a = r.destination.positions[r.destination.entries[i].position];
  const basis::Position& b = r.source.positions[r.source.entries[j].position];
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// One column (source mode) per task on the pool; the lowest failing column's
// error.
template <class F>
Result<numerics::ComplexMatrix> fill_columns(const PeriodicToCwRecord& r, F&& entry) {
  const std::uint64_t nr = r.destination.entries.size(), nc = r.source.entries.size();
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(nr, nc));
  NUVREL_TRY(threads::for_each_chunk(nc, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t j = b; j < e; ++j)
      for (std::uint64_t i = 0; i < nr; ++i) {
        NUVREL_ASSIGN(m(i, j), entry(i, j));
      }
    return Ok{};
  }));
  return m;
}

}  // namespace

Result<PeriodicToCw> matrix(basis::CylindricalBasis destination, basis::SphericalBasis source,
                            const basis::Wavenumbers& ks, double period, bool helicity) {
  PeriodicToCw out;
  // The arguments are moved into the record before the check, so everything below reads the record
  // and not the parameters.
  out.record = {std::move(destination), std::move(source), ks, period, helicity};
  NUVREL_TRY(check(out.record));
  const PeriodicToCwRecord& r = out.record;
  NUVREL_ASSIGN(out.values, fill_columns(r, [&](std::uint64_t i, std::uint64_t j) {
                  const SphericalMode& s = r.source.entries[j].mode;
                  // The wavenumber is picked by the source mode's polarization, here and in both
                  // derivative routines.
                  return element(r.destination.entries[i].mode, s, r.ks[s.pol], displacement(r, i, j), r.period,
                                 r.helicity);
                }));
  return out;
}

// The change of each entry when the positions, wavenumbers, axial wavenumbers and period all move
// along the given tangents. Nothing is stored between entries; each one evaluates its own jet.
Result<numerics::ComplexMatrix> pushforward(const PeriodicToCwRecord& r,
                                            std::span<const basis::Position> destination_tangent,
                                            std::span<const basis::Position> source_tangent,
                                            const basis::Wavenumbers& ks_tangent, std::span<const double> kz_tangent,
                                            double period_tangent) {
  NUVREL_TRY(nuvrel::expansion::check_tangents({destination_tangent, source_tangent, ks_tangent},
                                                r.destination.positions.size(), r.source.positions.size()));
  bool ok = kz_tangent.size() == r.destination.entries.size() && std::isfinite(period_tangent);
  // The size test comes first and ok guards the loop, so the scan stops at the first bad value.
  for (std::uint64_t i = 0; ok && i < kz_tangent.size(); ++i) ok = std::isfinite(kz_tangent[i]);
  if (!ok) return Error::invalid("axial and period tangents must be finite and match inputs");
  return fill_columns(r, [&](std::uint64_t i, std::uint64_t j) -> Result<Complex> {
    const SphericalMode& s = r.source.entries[j].mode;
    NUVREL_ASSIGN(const ElementJet jet, element_jet(r.destination.entries[i].mode, s, r.ks[s.pol],
                                                    displacement(r, i, j), r.period, r.helicity));
    const basis::Position& td = destination_tangent[r.destination.entries[i].position];
    const basis::Position& ts = source_tangent[r.source.entries[j].position];
    // The period enters only as 1 / P, so its share is -v dP / P: v = 0.5, P = 2 and dP = 0.1 give
    // -0.025.
    Complex t = jet.d[3] * ks_tangent[s.pol] + jet.d[4] * kz_tangent[i] - jet.v * (period_tangent / r.period);
    for (int c = 0; c < 3; ++c) t += jet.d[c] * (td[c] - ts[c]);
    if (!isfinite(t)) return non_finite();  // a tiny period: v / period beyond the double range
    return t;
  });
}

// The reverse of pushforward: folds a cotangent matrix back into gradients of the positions,
// wavenumbers, kz and period, using the same jets.
Result<PeriodicToCwGradient> pullback(const PeriodicToCwRecord& r, const numerics::ComplexMatrix& cotangent) {
  const std::uint64_t nr = r.destination.entries.size(), nc = r.source.entries.size();
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, nr, nc, "invalid periodic conversion cotangent"));
  // At most 64 groups of consecutive columns, reduced in group order.
  const std::uint64_t size = (nc + 63) / 64, groups = (nc + size - 1) / size;
  std::vector<PeriodicToCwGradient> parts(groups);
  auto zeroed = [&](PeriodicToCwGradient& g) -> Status {
    NUVREL_ASSIGN(g.destination, numerics::alloc_buffer<basis::Position>(r.destination.positions.size()));
    NUVREL_ASSIGN(g.source, numerics::alloc_buffer<basis::Position>(r.source.positions.size()));
    NUVREL_ASSIGN(g.kz, numerics::alloc_buffer<double>(nr));
    return Ok{};
  };
  NUVREL_TRY(threads::for_each_chunk(groups, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t gi = b; gi < e; ++gi) {
      PeriodicToCwGradient& g = parts[gi];
      // Each group adds into its own gradient, since many columns update the same destination
      // positions, kz and period.
      NUVREL_TRY(zeroed(g));
      for (std::uint64_t j = gi * size; j < std::min(nc, (gi + 1) * size); ++j)
        for (std::uint64_t i = 0; i < nr; ++i) {
          const Complex c = cotangent(i, j);
          // A zero cotangent adds nothing, so the costly jet is skipped, and a non-finite jet at
          // such an entry does not fail the call.
          if (c.re == 0.0 && c.im == 0.0) continue;
          const SphericalMode& s = r.source.entries[j].mode;
          NUVREL_ASSIGN(const ElementJet jet, element_jet(r.destination.entries[i].mode, s, r.ks[s.pol],
                                                          displacement(r, i, j), r.period, r.helicity));
          // The wavenumbers are complex and keep the whole conjugated product; the real parameters
          // below take its real part.
          g.ks[s.pol] += conj(jet.d[3]) * c;
          for (int k = 0; k < 3; ++k) {
            const double x = real(conj(jet.d[k]) * c);
            g.destination[r.destination.entries[i].position][k] += x;
            // Minus, because the displacement is destination minus source.
            g.source[r.source.entries[j].position][k] -= x;
          }
          g.kz[i] += real(conj(jet.d[4]) * c);
          g.period -= real(conj(jet.v) * c) / r.period;
        }
    }
    return Ok{};
  }));
  // Group 0 becomes the running total, so the loop starts at 1.
  PeriodicToCwGradient out = std::move(parts[0]);
  for (std::uint64_t gi = 1; gi < groups; ++gi) {
    const PeriodicToCwGradient& g = parts[gi];
    for (std::size_t p = 0; p < out.destination.size(); ++p)
      for (int k = 0; k < 3; ++k) out.destination[p][k] += g.destination[p][k];
    for (std::size_t p = 0; p < out.source.size(); ++p)
      for (int k = 0; k < 3; ++k) out.source[p][k] += g.source[p][k];
    out.ks[0] += g.ks[0];
    out.ks[1] += g.ks[1];
    for (std::size_t i = 0; i < nr; ++i) out.kz[i] += g.kz[i];
    out.period += g.period;
  }
  // Every jet used was finite, but products and sums can still overflow. One test at the end is
  // enough, since an infinity or NaN cannot become finite again by adding.
  bool finite = std::isfinite(out.period) && isfinite(out.ks[0]) && isfinite(out.ks[1]);
  for (const basis::Position& x : out.destination) finite = finite && finite3(x);
  for (const basis::Position& x : out.source) finite = finite && finite3(x);
  for (double x : out.kz) finite = finite && std::isfinite(x);
  if (!finite) return non_finite();
  return out;
}

// ---- saved state ---------------------------------------------------------------

namespace {

// The period and flag saved after the bases and wavenumbers. save fills it by position as {period,
// helicity}, so the member order matters.
template <class L>
struct Tail {
  double period = 0.0;
  bool helicity = false;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.period);
    v.value(s.helicity);
  }
};

namespace ex = nuvrel::expansion;
using Payload = ex::PayloadWith<ex::CylindricalSide, ex::SphericalSide, Tail>;

}  // namespace

}  // namespace nuvrel::sw::periodic_to_cw

namespace nuvrel::saved {

using sw::periodic_to_cw::PeriodicToCwRecord;
using sw::periodic_to_cw::Payload;

Result<std::uint64_t> Codec<PeriodicToCwRecord>::size(std::uint64_t destination_modes,
                                                      std::uint64_t destination_positions,
                                                      std::uint64_t source_modes, std::uint64_t source_positions) {
  return Payload::length(destination_modes, destination_positions, source_modes, source_positions);
}

Result<numerics::Buffer<std::uint8_t>> Codec<PeriodicToCwRecord>::save(const PeriodicToCwRecord& r) {
  return Payload::write(r, {r.period, r.helicity});
}

Result<PeriodicToCwRecord> Codec<PeriodicToCwRecord>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(Payload::State<Data> s, Payload::read(bytes));
  // Filled by position: the two bases, the wavenumber pair, the period and the flag, the same
  // order that matrix uses.
  PeriodicToCwRecord r{std::move(s.destination), std::move(s.source), {s.k0, s.k1}, s.period, s.helicity};
  NUVREL_TRY(basis::check_media(r.ks, r.helicity, false));
  // The same condition as in check, but here a bad period means bad saved bytes, so it is reported
  // as an invalid state and not as an invalid argument.
  if (!(r.period > 0.0) || !std::isfinite(r.period)) return invalid_state();
  return r;
}

}  // namespace nuvrel::saved
