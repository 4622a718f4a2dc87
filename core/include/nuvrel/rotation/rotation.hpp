// Rotations of spherical and cylindrical bases by z-y-z Euler angles
// (phi, theta, psi), the coefficients of a source basis carried into a
// destination basis:
//   spherical   R_ij = D^l_(m_i m_j)(phi, theta, psi)
//                    = exp(-i m_i phi) d^l_(m_i m_j)(theta) exp(-i m_j psi),
//   cylindrical R_ij = exp(-i m (phi + psi)), theta = 0 only,
// between modes of equal position index, degree (or kz and order) and
// polarization; every other entry is exactly 0. d^l = <l m'| exp(-i theta J_y) |l m>
// with the Condon-Shortley phase (the convention of `wignerd`).
//
// The record (Context) keeps what the angle derivatives need: the orders,
// the coupled pairs, the values and, for spherical bases, the degrees, the
// two phase lists and one small-d block per destination degree. Its saved
// state is the field list State below.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::rotation {

struct Angles {
  double phi = 0.0, theta = 0.0, psi = 0.0;
};

// (destination mode index, source mode index): indices into the bases.
struct IndexPair {
  std::uint64_t destination = 0, source = 0;
};

}  // namespace nuvrel::rotation

namespace nuvrel::saved {
template <>
struct Item<rotation::IndexPair> {
  static constexpr std::uint64_t bytes = 16;
  static void put(Writer& w, const rotation::IndexPair& p) {
    w.put_word(p.destination);
    w.put_word(p.source);
  }
  static Result<rotation::IndexPair> get(SavedCursor& c) {
    if (!c.has(16)) return invalid_state();
    NUVREL_ASSIGN(const std::uint64_t d, read_word(c));
    NUVREL_ASSIGN(const std::uint64_t s, read_word(c));
    return rotation::IndexPair{d, s};
  }
};
}  // namespace nuvrel::saved

namespace nuvrel::rotation {

inline constexpr std::uint32_t kMaxDegree = 128;

// (2l+1)^2 entries for 1 <= l <= 128; any other degree is an overflowed
// count, which fails a size and a read.
saved::Count block_entries(std::uint32_t l);

// One small-d block: the degree and d^l_(m'm)(theta) column-major, row
// m' + l (destination order), column m + l (source order).
template <class L>
struct Block {
  std::uint32_t l = 0;
  typename L::template List<double> entries;
  // The smallest valid block (degree 1: 4 + 9 doubles) bounds a block count
  // by the bytes left, so the records kept while reading stay smaller than
  // the state.
  static constexpr std::uint64_t min_bytes = 4 + 9 * 8;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.l);
    v.items(s.entries, block_entries(s.l));
  }
};

// The saved state: a flag (1 when the spherical part follows), the three
// counts R, C, P, the orders, the pairs, the R x C values column-major, then
// for spherical rotations the destination degrees, the destination and
// source phases and the blocks in ascending degree.
template <class L>
struct State {
  bool spherical = false;
  typename L::template List<std::int32_t> destination_orders, source_orders;
  typename L::template List<IndexPair> pairs;
  typename L::Matrix values;
  typename L::template List<std::uint32_t> degrees;
  typename L::template List<Complex> destination_phases, source_phases;
  std::vector<Block<L>> blocks;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.spherical);
    v.count(s.destination_orders);
    v.count(s.source_orders);
    v.count(s.pairs);
    v.items(s.destination_orders);
    v.items(s.source_orders);
    v.items(s.pairs);
    const saved::Count rows = saved::length(s.destination_orders), cols = saved::length(s.source_orders);
    v.matrix(s.values, rows, cols);
    if (s.spherical) {
      v.items(s.degrees, rows);
      v.items(s.destination_phases, rows);
      v.items(s.source_phases, cols);
      v.records(s.blocks);
    }
  }
  // The content checks of a read state (Data form only).
  static Status check(const State& s);
};
template <>
Status State<saved::Data>::check(const State<saved::Data>& s);

// A rotation record; never changed once made.
struct Context {
  State<saved::Data> state;
  // Index into state.blocks of each degree's block, -1 for none.
  std::array<std::int16_t, kMaxDegree + 1> block_of{};

  std::uint64_t rows() const noexcept { return state.values.rows; }
  std::uint64_t cols() const noexcept { return state.values.cols; }
  bool spherical() const noexcept { return state.spherical; }
};

// The pairs of modes with equal keys, by source index and, within one
// source, by ascending destination index.
struct SphericalRotationKey {
  std::uint64_t position = 0;
  std::uint32_t l = 0;
  std::uint8_t pol = 0;
  bool operator==(const SphericalRotationKey&) const = default;
};
// kz + 0.0 by its bit pattern (so -0.0 and +0.0 are one key).
struct CylindricalRotationKey {
  std::uint64_t position = 0;
  std::uint64_t kz_bits = 0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
  bool operator==(const CylindricalRotationKey&) const = default;
};
// Refused with the allocation text when the pairs and the dense values of
// every pair of modes exceed the machine's memory.
Result<std::vector<IndexPair>> matching_pairs(std::span<const SphericalRotationKey> destination,
                                              std::span<const SphericalRotationKey> source);
Result<std::vector<IndexPair>> matching_pairs(std::span<const CylindricalRotationKey> destination,
                                              std::span<const CylindricalRotationKey> source);

// The basis checks (destination, then source), then "rotation angles must be finite".
Result<Context> sw_rotation(const basis::SphericalBasis& destination, const basis::SphericalBasis& source,
                            const Angles& angles);
// The basis checks, then "cylindrical rotation requires finite angles and theta=0".
Result<Context> cw_rotation(const basis::CylindricalBasis& destination, const basis::CylindricalBasis& source,
                            const Angles& angles);

// Writes the values of the pairs into t, rows() x cols() zeros of any
// strides: the recorded matrix without a pass over its zeros.
void place(const Context& c, const linalg::MutMatrixView& t);

// exp(-i mu phi) for equal labels (kz == qz, mu == m, pol == qol), else 0.
// "polarization must be 0 or 1" (pol, then qol), then "finite axial/angle
// arguments and |orders| <= 128 required".
Result<Complex> cw_rotate(double kz, std::int64_t mu, std::int64_t pol, double qz, std::int64_t m, std::int64_t qol,
                          double phi);

// dR_ij/dtheta of a pair (i, j) of the context; 0 for a cylindrical one.
Complex theta_derivative(const Context& c, std::uint64_t i, std::uint64_t j);

// dR = dtheta dR/dtheta - i (m_i dphi + m_j dpsi) R on the pairs, 0 elsewhere;
// "rotation tangents must be finite", "non-finite rotation derivative".
Result<numerics::ComplexMatrix> pushforward(const Context& c, const Angles& tangent);
// (g_phi, g_theta, g_psi) = Re sum conj(G_ij) dR_ij/d(angle) over the pairs;
// "invalid rotation cotangent" for another shape or a non-finite entry, "non-finite
// rotation derivative".
Result<Angles> pullback(const Context& c, const numerics::ComplexMatrix& cotangent);

// From the counts and, for a spherical rotation, the distinct destination
// degrees in ascending order (nullptr for a cylindrical one).
Result<std::uint64_t> state_layout(std::uint64_t rows, std::uint64_t cols, std::uint64_t pairs,
                                   const std::vector<std::uint32_t>* degrees);

}  // namespace nuvrel::rotation

// The saved state is the field list State; the block index is rebuilt after
// reading (the blocks in ascending degree).
template <>
struct nuvrel::saved::Codec<nuvrel::rotation::Context> {
  // The byte count of the state of a rotation between these modes (position
  // indices unchecked): "invalid spherical mode" or "require finite kz, |m| <=
  // 128 and polarization 0 or 1" for a bad mode, "invalid native derivative
  // state" when the count does not fit 64 bits.
  static Result<std::uint64_t> size(std::span<const basis::SphericalEntry> destination,
                                    std::span<const basis::SphericalEntry> source);
  static Result<std::uint64_t> size(std::span<const basis::CylindricalEntry> destination,
                                    std::span<const basis::CylindricalEntry> source);
  static Result<numerics::Buffer<std::uint8_t>> save(const rotation::Context& c);
  // Every fault is "invalid native derivative state" (a values matrix that
  // cannot be allocated: the allocation error), among them values that no
  // recording makes: nonzero off the pairs, a cylindrical pair of two
  // orders, a spherical pair other than its phases times its block entry.
  static Result<rotation::Context> restore(std::span<const std::uint8_t> bytes);
};
