// Field tables of the outer media of an illuminated stack, their tangents,
// the block products and the readers of their saved tables.
#include <cmath>

#include "nuvrel/smatrix/tr_kernels.hpp"

namespace nuvrel::smatrix::tr {

namespace {

// Both the sum and the difference carry this factor, so a change of basis keeps the summed squared
// magnitude of each pair of entries.
constexpr double kHalfRoot = 0.7071067811865476;

// The parity columns of each medium and direction from the helicity ones.
template <class Entry, class Combine>
void recombine(std::array<Entry, 32>& t, Combine&& combine) {
  for (int m = 0; m < 2; ++m)
    for (int s = 0; s < 2; ++s)
      for (int row = 0; row < 4; ++row) {
        // The index is 16 m + 8 s + 4 column + row, so the two columns of a pair lie four entries
        // apart: m = 1, s = 0, row = 2 pairs entries 18 and 22. Both are references into the
        // table, so combine works in place.
        Entry& c0 = t[16 * m + 8 * s + row];
        Entry& c1 = t[16 * m + 8 * s + 4 + row];
        combine(c0, c1);
      }
}

Complex minus_half(Complex a, Complex b) { return (b - a) * kHalfRoot; }
Complex plus_half(Complex a, Complex b) { return (a + b) * kHalfRoot; }

}  // namespace

// Flags a wave when its medium has a real impedance and the wave a real wavenumber, yet its axial
// wavenumber is purely imaginary, that is, the wave decays along the axis. Flags are indexed
// [medium][wave] and start out false, so a wave that is skipped counts as not silent.
SilentWaves silent_waves(const std::array<double, 2>& q, const std::array<std::array<Complex, 2>, 2>& ks,
                         const std::array<Complex, 2>& zs) {
  SilentWaves out{};
  for (int m = 0; m < 2; ++m)
    for (int p = 0; p < 2; ++p) {
      // The comparison is exact: an imaginary part of any size in the impedance or the wavenumber
      // leaves the flag false.
      if (zs[m].im != 0.0 || ks[m][p].im != 0.0) continue;
      const Complex kz = interface_ops::axial_wavenumber(ks[m][p], q[0], q[1]);
      // At grazing, where kz is exactly zero, the second condition fails and the wave is not
      // flagged.
      out[m][p] = kz.re == 0.0 && kz.im > 0.0;
    }
  return out;
}

namespace {

void to_parity(ChannelModeTable& t) {
  recombine(t, [](Complex& c0, Complex& c1) {
    // Both inputs are copied first, because writing c0 would otherwise change what c1 is computed
    // from.
    const Complex a = c0, b = c1;
    c0 = minus_half(a, b);
    c1 = plus_half(a, b);
  });
}

void to_parity(ChannelModeJetTable& t) {
  recombine(t, [](JetEntry& c0, JetEntry& c1) {
    const JetEntry a = c0, b = c1;
    // The combination is linear with constant coefficients, so tangents go through the same
    // formulas as values.
    c0 = {minus_half(a.value, b.value), minus_half(a.tangent, b.tangent)};
    c1 = {plus_half(a.value, b.value), plus_half(a.tangent, b.tangent)};
  });
}

// The 16 entries of medium m in the helicity basis into t.
Status medium_values(ChannelModeTable& t, int m, const std::array<double, 2>& q,
                     const std::array<std::array<Complex, 2>, 2>& ks, const std::array<Complex, 2>& zs,
                     std::uint64_t axis) {
  const std::array<Complex, 2> qc{Complex{q[0], 0.0}, Complex{q[1], 0.0}};
  NUVREL_ASSIGN(const Mat4 mode, interface_ops::interface_value_kernel(ks[m], zs[m], qc, axis));
  // Just the half of the table that belongs to medium m is written; the caller fills or leaves the
  // other half.
  for (int i = 0; i < 16; ++i) t[16 * m + i] = mode[i];
  return ok_status();
}

// The 16 entries of medium m with their tangents along (dq, ks_pairs,
// zs_pairs), helicity basis.
Status medium_jets(ChannelModeJetTable& out, int m, const std::array<double, 2>& q, const std::array<double, 2>& dq,
                   const ChannelRecord& record, const std::array<JetEntry, 4>& ks_pairs,
                   const std::array<JetEntry, 2>& zs_pairs) {
  const std::array<Complex, 2> qc{Complex{q[0], 0.0}, Complex{q[1], 0.0}};
  const std::array<Complex, 2> k{ks_pairs[2 * m].value, ks_pairs[2 * m + 1].value};
  NUVREL_ASSIGN(const Mat4 mode, interface_ops::interface_value_kernel(k, zs_pairs[m].value, qc, record.axis));
  // The same partials the interface derivatives use; a fixed q has none.
  NUVREL_ASSIGN(const auto parts, interface_ops::interface_partials(k, zs_pairs[m].value, q, record.axis, record.fixed_q));
  // The order of these weights must match the order of the partials: the two wavenumbers, the
  // impedance, then the two components of q. The tangent of an entry is the sum of its five
  // partials times these weights.
  const std::array<Complex, 5> w{ks_pairs[2 * m].tangent, ks_pairs[2 * m + 1].tangent, zs_pairs[m].tangent,
                                 Complex{dq[0], 0.0}, Complex{dq[1], 0.0}};
  for (int i = 0; i < 16; ++i) {
    Complex d{};
    for (int s = 0; s < 5; ++s) d += parts[s][i] * w[s];
    out[16 * m + i] = {mode[i], d};
  }
  return ok_status();
}

// Unpacks the flat order, in which wave p of medium m sits at 2 m + p, into [medium][wave] as
// silent_waves expects it.
std::array<std::array<Complex, 2>, 2> values_of(const std::array<JetEntry, 4>& ks_pairs) {
  return {std::array<Complex, 2>{ks_pairs[0].value, ks_pairs[1].value},
          std::array<Complex, 2>{ks_pairs[2].value, ks_pairs[3].value}};
}

}  // namespace

Status channel_value_kernel(const std::array<double, 2>& q, const std::array<std::array<Complex, 2>, 2>& ks,
                            const std::array<Complex, 2>& zs, std::uint64_t axis, bool helicity,
                            const SilentWaves& silent, ChannelModeTable& t) {
  for (int m = 0; m < 2; ++m) NUVREL_TRY(medium_values(t, m, q, ks, zs, axis));
  // Before the parity combination: in achiral media both helicities of a
  // medium are silent together.
  silence(t, silent);
  // The kernels above work in the helicity basis, so a parity table needs this last step and a
  // helicity table is already finished.
  if (!helicity) to_parity(t);
  return ok_status();
}

Result<ChannelModeTable> silent_value_kernel(const std::array<double, 2>& q,
                                             const std::array<std::array<Complex, 2>, 2>& ks,
                                             const std::array<Complex, 2>& zs, std::uint64_t axis, bool helicity,
                                             int m) {
  ChannelModeTable t{};
  SilentWaves silent = silent_waves(q, ks, zs);
  // Clearing the flags of the other medium restricts the result to medium m; 1 - m requires m to
  // be 0 or 1.
  silent[1 - m] = {false, false};
  // With no silent wave in medium m the answer is the zero table, and the interface kernel is not
  // evaluated.
  if (!silent[m][0] && !silent[m][1]) return t;
  NUVREL_TRY(medium_values(t, m, q, ks, zs, axis));
  silence(t, silent, true);
  if (!helicity) to_parity(t);
  return t;
}

Result<ChannelModeJetTable> channel_tangent_kernel(std::uint64_t c, const std::array<double, 2>& q,
                                                   const std::array<double, 2>& dq, const ChannelRecord& record,
                                                   bool materials_fixed, const std::array<JetEntry, 4>& ks_pairs,
                                                   const std::array<JetEntry, 2>& zs_pairs) {
  // A record with fixed q ignores the given dq, so a nonzero dq neither contributes nor blocks the
  // shortcut below.
  const std::array<double, 2> t = record.fixed_q ? std::array<double, 2>{0.0, 0.0} : dq;
  ChannelModeJetTable out{};
  // With neither materials nor q moving, each tangent is zero and the recorded values of channel c
  // are returned without evaluating a kernel. The index c must lie within record.tables.
  if (materials_fixed && t[0] == 0.0 && t[1] == 0.0) {
    // The recorded table is already in the context's basis.
    const ChannelModeTable& rec = record.tables[c];
    for (int i = 0; i < 32; ++i) out[i] = {rec[i], Complex{}};
    return out;
  }
  for (int m = 0; m < 2; ++m) NUVREL_TRY(medium_jets(out, m, q, t, record, ks_pairs, zs_pairs));
  // The flags come from the primal values alone, so a tangent cannot change which waves count as
  // silent. As in the value kernel, this precedes the parity combination.
  silence(out, silent_waves(q, values_of(ks_pairs), {zs_pairs[0].value, zs_pairs[1].value}));
  if (!record.helicity) to_parity(out);
  return out;
}

Result<ChannelModeJetTable> silent_tangent_kernel(const std::array<double, 2>& q, const std::array<double, 2>& dq,
                                                  const ChannelRecord& record, bool materials_fixed,
                                                  const std::array<JetEntry, 4>& ks_pairs,
                                                  const std::array<JetEntry, 2>& zs_pairs, int m) {
  const std::array<double, 2> t = record.fixed_q ? std::array<double, 2>{0.0, 0.0} : dq;
  const std::array<std::array<Complex, 2>, 2> ks = values_of(ks_pairs);
  const std::array<Complex, 2> zs{zs_pairs[0].value, zs_pairs[1].value};
  ChannelModeJetTable out{};
  // Here the shortcut goes through silent_value_kernel rather than the recorded table, and pairs
  // its values with zero tangents.
  if (materials_fixed && t[0] == 0.0 && t[1] == 0.0) {
    NUVREL_ASSIGN(const ChannelModeTable v, silent_value_kernel(q, ks, zs, record.axis, record.helicity, m));
    for (int i = 0; i < 32; ++i) out[i] = {v[i], Complex{}};
    return out;
  }
  SilentWaves silent = silent_waves(q, ks, zs);
  silent[1 - m] = {false, false};
  if (!silent[m][0] && !silent[m][1]) return out;
  NUVREL_TRY(medium_jets(out, m, q, t, record, ks_pairs, zs_pairs));
  silence(out, silent, true);
  if (!record.helicity) to_parity(out);
  return out;
}

// Applies two blocks to the same incident columns; each block needs as many columns as incident
// has rows. The results keep the order of the blocks.
std::pair<ComplexMatrix, ComplexMatrix> multiply_pair(const std::array<linalg::MatrixView, 2>& blocks,
                                                      const ComplexMatrix& incident) {
  const linalg::MatrixView x = linalg::view(incident);
  ComplexMatrix first = linalg::matmul(blocks[0], x);
  ComplexMatrix second = linalg::matmul(blocks[1], x);
  return {std::move(first), std::move(second)};
}

Result<double> read_incident_flux(saved::SavedCursor& c) {
  NUVREL_ASSIGN(const double f, saved::read_f64(c));
  // NaN and infinities fail the first test, zero and negative values the second, so a caller may
  // divide by the returned flux.
  if (!(std::isfinite(f) && f > 0.0)) return saved::invalid_state();
  return f;
}

Result<ChannelMode> read_mode(saved::SavedCursor& c) {
  // Nine bytes are one eight-byte word and one single byte; testing for both first rejects a
  // truncated state before either is read.
  if (!c.has(9)) return saved::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t group, saved::read_word(c));
  NUVREL_ASSIGN(const std::uint8_t pol, saved::read_u8(c));
  return ChannelMode{group, pol};
}

// Hands out mutable pointers to the entries of the tables in storage order, 32 per table, then
// nullptr on each further call. Two tables yield 64 pointers. The pointers stay valid while the
// vector of tables is not resized.
Complex* TableItems::next() {
  if (table_ >= tables_->size()) return nullptr;
  Complex* z = &(*tables_)[table_][entry_];
  if (++entry_ == 32) {
    entry_ = 0;
    ++table_;
  }
  return z;
}

}  // namespace nuvrel::smatrix::tr
