/*
 * Builds the matrix that converts cylindrical waves to spherical modes, with its forward and
 * reverse derivatives. Each entry is a translation of the source wave to the destination position
 * times an amplitude that depends on the spherical mode, kz and k. prepare checks the bases and
 * media and makes the record that everything else takes; Columns then supplies entries or entry
 * jets, one source column at a time, to the shared column routines. A saved record is restored
 * through prepare as well.
 */
#include <cstdlib>
#include <unordered_map>

#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::cw::to_sw {

namespace {

using nuvrel::expansion::EntryJet;

struct Amplitude {
  Complex a, da;  // A and dA/dk
};

// A and dA/dk through cos theta = kz / k, dcos/dk = -cos / k.
Result<Amplitude> amplitude_jet(const basis::SphericalMode& mode, double kz, Complex k, std::uint8_t q,
                                bool helicity) {
  // Fails where sin theta is 0, that is at kz = k or -k, although the plain coefficient has no
  // such check.
  NUVREL_ASSIGN(const CoefficientSlope slope, coefficient_slope(mode, kz, k, q, helicity));
  const AxialAngle a = axial_angle(kz, k);
  // Dividing by the larger part of k keeps |k|^2 in range: k = 1e200 would square to infinity,
  // while ks has norm 1.
  const double s = std::isnan(k.re) ? std::fabs(k.im) : std::fmax(std::fabs(k.re), std::fabs(k.im));
  const Complex ks{k.re / s, k.im / s};
  // conj(ks) / norm(ks) is 1 / ks. For k = 2 and kz = 1, cos is 0.5 and this gives -0.25, equal to
  // -kz / k^2.
  const Complex dcos = -(a.cos / s) * conj(ks) / norm(ks);
  return Amplitude{slope.value, slope.dcos * dcos};
}

struct Columns : nuvrel::expansion::RecordColumns<CylindricalToSphericalRecord> {
  struct Column {
    std::uint64_t j;
    // Points into the record's source entries, which must outlive the column.
    const basis::CylindricalEntry* source;
    Complex k;
    // value stores entries with an empty da and jet stores full ones under the same keys, so one
    // Column must serve only one of the two; a jet that found an entry made by value would lose
    // dA/dk.
    std::unordered_map<std::uint64_t, Amplitude> amplitudes;        // by (l, m, p)
    std::unordered_map<std::uint64_t, TranslationJet> translations;  // by (position, m)
  };
  Column column(std::uint64_t j) const {
    const auto& s = r.source.entries[j];
    return {j, &s, r.ks[s.mode.pol], {}, {}};
  }
  static std::uint64_t mode_key(const basis::SphericalMode& md) {
    // m goes through 32 unsigned bits so that a negative order fills bits 8 to 39 only: m = -1
    // sign-extended to 64 bits would overwrite l, which starts at bit 40.
    return (std::uint64_t{md.l} << 40) ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(md.m)) << 8) ^ md.pol;
  }
  // The regular wave of the column at the destination mode's position, in
  // the cylindrical wave of the spherical mode's order there.
  Result<TranslationJet> translation(Column& c, std::uint64_t i) const {
    const auto& d = r.destination.entries[i];
    // The low nine bits hold m + 256, which keeps keys distinct for m from -256 to 255. Position 2
    // with m = -1 gives 1024 + 255 = 1279.
    const std::uint64_t key = (d.position << 9) ^ static_cast<std::uint64_t>(d.mode.m + 256);
    if (auto it = c.translations.find(key); it != c.translations.end()) return it->second;
    const auto& s = *c.source;
    NUVREL_ASSIGN(const TranslationJet t,
                  cartesian_translation({s.mode.kz, d.mode.m, s.mode.pol}, s.mode, c.k, displacement(i, c.j), false));
    c.translations.emplace(key, t);
    return t;
  }
  bool on_axis(std::uint64_t i, std::uint64_t j) const {
    const std::array<double, 3> d = displacement(i, j);
    return d[0] == 0.0 && d[1] == 0.0;
  }
  Result<Complex> value(Column& c, std::uint64_t i) const {
    const auto& d = r.destination.entries[i];
    const auto& s = *c.source;
    if (r.helicity && d.mode.pol != s.mode.pol) return Complex{0.0, 0.0};
    // On the axis the regular radial function J_n(0) is 0 for every order difference n except 0.
    if (on_axis(i, c.j) && d.mode.m != s.mode.m) return Complex{0.0, 0.0};
    const std::uint64_t key = mode_key(d.mode);
    auto it = c.amplitudes.find(key);
    if (it == c.amplitudes.end())
      it = c.amplitudes.emplace(key, Amplitude{coefficient(d.mode, s.mode.kz, c.k, s.mode.pol, r.helicity), {}}).first;
    NUVREL_ASSIGN(const TranslationJet t, translation(c, i));
    const Complex v = t.v * it->second.a;
    if (!isfinite(v)) return amplitude_overflow();
    return v;
  }
  Result<EntryJet> jet(Column& c, std::uint64_t i) const {
    const auto& d = r.destination.entries[i];
    const auto& s = *c.source;
    if (r.helicity && d.mode.pol != s.mode.pol) return EntryJet{};
    // J_n grows like rho^|n| near the axis, so for |n| = 1 the value is 0 but its x and y
    // derivatives are not. Only |n| > 1 can be skipped here, unlike in value.
    if (on_axis(i, c.j) && std::abs(d.mode.m - s.mode.m) > 1) return EntryJet{};
    const std::uint64_t key = mode_key(d.mode);
    auto it = c.amplitudes.find(key);
    if (it == c.amplitudes.end()) {
      NUVREL_ASSIGN(const Amplitude a, amplitude_jet(d.mode, s.mode.kz, c.k, s.mode.pol, r.helicity));
      it = c.amplitudes.emplace(key, a).first;
    }
    const Amplitude A = it->second;
    NUVREL_ASSIGN(const TranslationJet t, translation(c, i));
    // The amplitude does not depend on the displacement, so it only scales the three position
    // derivatives; the k derivative needs both product terms. With A = 2, dA = 0.5, t = 3 and
    // dt/dk = 4 it is 8 + 1.5 = 9.5.
    return EntryJet{A.a * t.v, {A.a * t.d[0], A.a * t.d[1], A.a * t.d[2]}, A.a * t.d[3] + A.da * t.v};
  }
};

// helicity.
using Payload = nuvrel::expansion::Payload<nuvrel::expansion::SphericalSide, nuvrel::expansion::CylindricalSide, 1>;

}  // namespace

Result<CylindricalToSphericalRecord> prepare(basis::SphericalBasis destination, basis::CylindricalBasis source,
                                             const basis::Wavenumbers& ks, bool helicity) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_cylindrical(source));
  NUVREL_TRY(basis::check_media(ks, helicity, false));
  return CylindricalToSphericalRecord{std::move(destination), std::move(source), ks, helicity};
}

Result<numerics::ComplexMatrix> matrix(const CylindricalToSphericalRecord& r) {
  return nuvrel::expansion::column_matrix(Columns{{r}});
}

// A derivative beyond the double range fails as an amplitude beyond it does.
Result<numerics::ComplexMatrix> pushforward(const CylindricalToSphericalRecord& r,
                                            const nuvrel::expansion::Tangents& t) {
  NUVREL_ASSIGN(numerics::ComplexMatrix m, nuvrel::expansion::column_pushforward(Columns{{r}}, t));
  if (!all_finite_in(m.data)) return amplitude_overflow();
  return m;
}

Result<basis::ExpansionGradient> pullback(const CylindricalToSphericalRecord& r,
                                          const numerics::ComplexMatrix& cotangent) {
  NUVREL_ASSIGN(basis::ExpansionGradient g,
                nuvrel::expansion::column_pullback(Columns{{r}}, cotangent, "invalid conversion cotangent"));
  if (!all_finite_in(g.destination, g.source, g.ks)) return amplitude_overflow();
  return g;
}

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return Payload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_context_state(const CylindricalToSphericalRecord& r) {
  // The flag list must keep the order in which read_context_state takes it back: helicity is
  // flags[0].
  return Payload::write(r, {r.helicity});
}

Result<CylindricalToSphericalRecord> read_context_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(auto p, Payload::read(payload));
  // Going through prepare gives decoded bytes the same basis and media checks as a new record.
  return prepare(std::move(p.destination), std::move(p.source), {p.k0, p.k1}, p.flags[0]);
}

}  // namespace nuvrel::cw::to_sw
