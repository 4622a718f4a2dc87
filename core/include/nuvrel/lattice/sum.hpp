// One lattice-sum element: one mode, wavenumber, cell with its Bloch
// vector, shift, split and part, checked and evaluated in one of the five
// number types. Parts: 0 the whole Ewald sum, 1 its real-space part, 2 its
// reciprocal-space part with the self correction, 3 one shell of the direct
// sum, 4 (duals only) the derivative of the real-space part by the split.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/lattice/inputs.hpp"
#include "nuvrel/lattice/shells.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::lattice {

inline constexpr std::uint64_t kPartSum = 0, kPartReal = 1, kPartReciprocal = 2, kPartDirect = 3, kPartSplit = 4;

// A direct shell of more points than this is refused: a shell index of a
// 3D lattice near 2^31 would mean some 10^20 terms.
inline constexpr std::uint64_t kMaxDirectShellPoints = std::uint64_t{1} << 24;

// The element's inputs in its number type; real inputs carry their seeds.
// axes[j] is the Cartesian component that lattice coordinate j lies on:
// (2, 0, 1) for a spherical mode on a 1D lattice (along z), else (0, 1, 2).
template <class T>
struct LatticeSumInput {
  T k{};
  std::array<T, 3> shift{};
  std::array<T, 3> bloch{};
  std::array<T, 9> rows{};
  std::array<T, 9> reciprocal_rows{};  // zero for the direct shell
  T abs_volume{};                      // zero for the direct shell
  std::uint64_t dim = 0;
  std::array<std::uint64_t, 3> axes{0, 1, 2};
};

// Value, d/dk, d/deta, d/dr (3), d/dkpar (3), d/da (9, row-major); slots of
// missing dimensions are 0.
using WideLatticeSumJet = std::array<Complex, 18>;

// What the elements of one run of orders m of one degree l share. k, the
// cell, the shift and the split are the same for the whole run, so the i-th
// point a walk visits is the same point in every element: its real-space
// offset, Kambe integral and Bloch phase and its reciprocal geometry are kept
// by the first element that reaches it and read back by the others. Only
// plain values use it; a cache handed to an element of another sum fails it.
// One run, one thread, one element after the other.
struct OrderRunCache {
  static constexpr std::size_t kRealEntries = 1024;
  // Reciprocal entries serve the first 1024 / (l + 2) visits: the later
  // points of a high degree cost their kernel far more than their geometry.
  static constexpr std::size_t reciprocal_entries_for(std::uint32_t l) {
    return 1024 / (static_cast<std::size_t>(l) + 2);
  }
  struct RealEntry {
    std::array<Complex, 3> offset;  // -(r + R)
    Complex kambe;                  // 0 at r + R = 0
    Complex phase;                  // exp(i kpar . R)
  };
  struct ReciprocalEntry {
    std::array<Complex, 3> q;  // kpar + G on the element's axes
    Complex ratio;             // (q . q) / k^2
    Complex z;                 // the kernel's argument
    Complex phase;             // exp(-i r . q)
  };
  std::vector<RealEntry> real_entries;
  std::vector<ReciprocalEntry> reciprocal_entries;
  // The sum the entries belong to, fixed by the first element.
  bool keyed = false;
  Complex k{}, eta{};
  Vec3 shift{}, bloch{};
  Mat3 rows{};
  std::uint64_t dim = 0;
  // What the walks computed rather than read back.
  std::uint64_t kambe_evaluations = 0, reciprocal_geometries = 0;
};

// cache: the run's cache for a caller that evaluates consecutive orders of
// one degree, else none.
Result<Complex> sum_part(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r, Complex eta,
                         std::uint64_t part, std::uint64_t shell, OrderRunCache* cache = nullptr);

namespace inputs {

// The copy of one number type: Complex, LatticeSumDual, or the
// LatticeSumJet of the cell's dimension.
// The cache serves plain values only; the other copies ignore it.
template <class T>
Result<T> sum_element(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r, Complex eta,
                      std::uint64_t part, std::uint64_t shell, OrderRunCache* cache = nullptr);

inline Result<LatticeSumDual> sum_split_dual(const LatticeSumMode& mode, Complex k, const LatticeCell& cell,
                                             const Vec3& r, Complex eta, std::uint64_t part, std::uint64_t shell) {
  return sum_element<LatticeSumDual>(mode, k, cell, r, eta, part, shell);
}

// The element's inputs with the seeds of T: k, shift, Bloch vector and lattice
// entries seed their own partials (not for the split derivative); the
// reciprocal rows and the volume carry their derivatives by the lattice
// entries (both zero for the direct shell). A jet only serves a cell of its
// own dimension.
template <class T>
LatticeSumInput<T> sum_input(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r,
                             std::uint64_t part);

// One element with all first derivatives in the 18-slot layout.
Result<WideLatticeSumJet> sum_jet(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r,
                                  Complex eta, std::uint64_t part, std::uint64_t shell);

// The spherical mode (l, m) for each order of the list, part 0, in the
// order of the list; the first error ends the run and is returned alone.
Result<std::vector<WideLatticeSumJet>> mode_sum_jets(std::uint32_t l, const std::vector<std::int32_t>& orders, Complex k,
                                                     const LatticeCell& cell, const Vec3& r, Complex eta);

template <int D>
WideLatticeSumJet widen_jet(const LatticeSumJet<D>& j) {
  WideLatticeSumJet w{};
  w[0] = j.v;
  w[1] = j.d[0];
  for (int c = 0; c < 3; ++c) w[3 + c] = j.d[1 + c];
  for (int i = 0; i < D; ++i) w[6 + i] = j.d[4 + i];
  for (int i = 0; i < D; ++i)
    for (int c = 0; c < D; ++c) w[9 + 3 * i + c] = j.d[4 + D + D * i + c];
  return w;
}

// eta itself when nonzero, else sqrt(2 pi) / (k L) max(1, |k L| / 8) with L
// the cell's length, side or cube root of its volume.
Complex split_parameter(Complex k, std::uint64_t dim, double abs_volume, Complex eta);

}  // namespace inputs

}  // namespace nuvrel::lattice
