// Per-channel pieces of the transmitted and reflected powers of an
// illuminated stack: the field tables of the two outer media (helicity or
// parity basis), their forward derivatives, the products with the two
// selected S-matrix blocks, and the readers of their saved tables.
//
// A table holds the mode matrices (interface_value_kernel) of outer medium 0,
// then of outer medium 1: entry 16 m + 8 s + 4 p + t for medium m, direction
// s (0 up, 1 down), polarization p and field row t. In the parity basis each
// direction's columns are recombined: c0 <- (c1 - c0)/sqrt 2, c1 <- (c0 + c1)/sqrt 2.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix::tr {

using ChannelModeTable = std::array<Complex, 32>;
struct JetEntry {
  Complex value, tangent;
};
using ChannelModeJetTable = std::array<JetEntry, 32>;

// What the tangent kernel reads of the recorded power context.
struct ChannelRecord {
  bool fixed_q = false;
  std::uint64_t axis = 2;
  bool helicity = true;
  std::span<const ChannelModeTable> tables;  // one per transverse group, in order
};

// Waves that carry no flux alone, [m][p]: evanescent (|q| > k_p) in a
// lossless outer medium m (real k_p and z). Their fields grow as exp(|kz| h)
// with the height h at which a caller refers them, so any flux formed from
// their own or their cross products with other waves would be rounding of
// that size. Their entries in the tables of the kernels above and below are
// zero, and so are their tangents and cotangents. The one flux they carry,
// that of an incident wave with the reflected one of its polarization
// (frustrated total reflection), is formed from the silent tables.
using SilentWaves = std::array<std::array<bool, 2>, 2>;
SilentWaves silent_waves(const std::array<double, 2>& q, const std::array<std::array<Complex, 2>, 2>& ks,
                         const std::array<Complex, 2>& zs);
// Zeroes the entries (both directions) of the silent waves of a table, or
// with silent_kept those of every other wave.
template <class Entry>
void silence(std::array<Entry, 32>& t, const SilentWaves& silent, bool silent_kept = false) {
  for (int m = 0; m < 2; ++m)
    for (int p = 0; p < 2; ++p)
      if (silent[m][p] != silent_kept)
        for (int s = 0; s < 2; ++s)
          for (int row = 0; row < 4; ++row) t[16 * m + 8 * s + 4 * p + row] = Entry{};
}

// ks[m][p], zs[m] of the two outer media, into t (every entry written); the
// entries of the silent waves (silent_waves of the same q, ks and zs) zero.
Status channel_value_kernel(const std::array<double, 2>& q, const std::array<std::array<Complex, 2>, 2>& ks,
                            const std::array<Complex, 2>& zs, std::uint64_t axis, bool helicity,
                            const SilentWaves& silent, ChannelModeTable& t);
// The entries of the silent waves of medium m alone, all others zero.
Result<ChannelModeTable> silent_value_kernel(const std::array<double, 2>& q,
                                             const std::array<std::array<Complex, 2>, 2>& ks,
                                             const std::array<Complex, 2>& zs, std::uint64_t axis, bool helicity,
                                             int m);

// Group c with tangent dq; ks_pairs (value, tangent) in the order [0][0],
// [0][1], [1][0], [1][1], zs_pairs for media 0 and 1.
Result<ChannelModeJetTable> channel_tangent_kernel(std::uint64_t c, const std::array<double, 2>& q,
                                                   const std::array<double, 2>& dq, const ChannelRecord& record,
                                                   bool materials_fixed, const std::array<JetEntry, 4>& ks_pairs,
                                                   const std::array<JetEntry, 2>& zs_pairs);
// The same for the silent waves of medium m alone (silent_value_kernel);
// with fixed materials and no q tangent the tangents are zero and no
// derivative is formed.
Result<ChannelModeJetTable> silent_tangent_kernel(const std::array<double, 2>& q, const std::array<double, 2>& dq,
                                                  const ChannelRecord& record, bool materials_fixed,
                                                  const std::array<JetEntry, 4>& ks_pairs,
                                                  const std::array<JetEntry, 2>& zs_pairs, int m);

// (blocks[0] incident, blocks[1] incident).
std::pair<ComplexMatrix, ComplexMatrix> multiply_pair(const std::array<linalg::MatrixView, 2>& blocks,
                                                      const ComplexMatrix& incident);

// One recorded incident flux: finite and above zero.
Result<double> read_incident_flux(nuvrel::saved::SavedCursor& c);
// One mode of the `modes` list: a group index and a polarization byte, as stored.
struct ChannelMode {
  std::uint64_t group = 0;
  std::uint8_t polarization = 0;
};
Result<ChannelMode> read_mode(nuvrel::saved::SavedCursor& c);

// Steps over the complex entries of a list of tables, table after table and
// entry 0..31 within each; nullptr after the last.
class TableItems {
 public:
  explicit TableItems(std::vector<ChannelModeTable>& tables) : tables_(&tables) {}
  Complex* next();

 private:
  std::vector<ChannelModeTable>* tables_;
  std::uint64_t table_ = 0;
  std::uint64_t entry_ = 0;
};

}  // namespace nuvrel::smatrix::tr
