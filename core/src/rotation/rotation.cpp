/*
 * Builds the matrices that rotate one list of spherical or cylindrical wave modes into another,
 * differentiates them by the three angles, and saves and restores the result. Modes are reduced to
 * keys, equal keys become index pairs, and sw_rotation or cw_rotation fills one value per pair in
 * a State. pushforward and pullback then walk those pairs, with theta_derivative reading the
 * stored small-d blocks. Context adds block_of, a table from degree to block position, which
 * index_blocks has to rebuild whenever the blocks are created or reordered. The size functions
 * predict the saved size from the mode lists without computing any matrix.
 */
#include "nuvrel/rotation/rotation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/sf/wigner.hpp"

namespace nuvrel::rotation {

namespace {

using saved::Data;

// Finite angles and tangents whose derivative leaves the double range.
constexpr const char* kDerivative = "non-finite rotation derivative";

struct KeyHash {
  // Folding in one field at a time makes the hash depend on field order. A collision costs time
  // but not correctness, because the map compares the keys themselves.
  static std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
  std::size_t operator()(const SphericalRotationKey& k) const {
    return mix(mix(k.position, k.l), k.pol);
  }
  std::size_t operator()(const CylindricalRotationKey& k) const {
    return mix(mix(mix(k.position, k.kz_bits), static_cast<std::uint32_t>(k.m)), k.pol);
  }
};

// P = sum over source modes of the destination modes with the same key.
template <class Keys>
Result<std::uint64_t> pair_count(const Keys& destination, const Keys& source) {
  using Key = typename Keys::value_type;
  // Each source key adds the number of destination modes sharing it. Destination {A, A, B} with
  // source {A, A, C} gives 2 + 2 + 0 = 4.
  std::unordered_map<Key, std::uint64_t, KeyHash> count;
  for (const Key& k : destination) ++count[k];
  std::uint64_t p = 0;
  for (const Key& k : source) {
    const auto it = count.find(k);
    if (it != count.end() && __builtin_add_overflow(p, it->second, &p)) return saved::invalid_state();
  }
  return p;
}

// A mode repeated n times in both lists couples n^2 pairs: the pairs are
// counted, and refused with the dense values they fill, before either is
// built.
template <class Key>
Result<std::vector<IndexPair>> pairs_of(std::span<const Key> destination, std::span<const Key> source) {
  NUVREL_ASSIGN(const std::uint64_t p, pair_count(destination, source));
  // Equal element sizes let one count stand for both the pairs and the dense matrix: 3 by 2 modes
  // with 2 pairs make 6 + 2 = 8 elements.
  static_assert(sizeof(IndexPair) == sizeof(Complex));
  std::uint64_t entries;
  if (__builtin_mul_overflow(std::uint64_t{destination.size()}, std::uint64_t{source.size()}, &entries) ||
      __builtin_add_overflow(entries, p, &entries))
    entries = UINT64_MAX;  // the overflow text
  NUVREL_TRY(numerics::check_physical(entries, sizeof(Complex)));
  // Destination indices are collected in ascending order, so the pairs come out by source index
  // and then by destination index, which runs down the matrix columns. Two equal modes on each
  // side give (0,0), (1,0), (0,1), (1,1).
  std::unordered_map<Key, std::vector<std::uint64_t>, KeyHash> by_key;
  for (std::uint64_t i = 0; i < destination.size(); ++i) by_key[destination[i]].push_back(i);
  std::vector<IndexPair> out;
  numerics::reserve(out, p);
  for (std::uint64_t j = 0; j < source.size(); ++j) {
    const auto it = by_key.find(source[j]);
    if (it == by_key.end()) continue;
    for (std::uint64_t i : it->second) out.push_back({i, j});
  }
  return out;
}

// The order m is left out because a rotation mixes the orders within one degree; position, degree
// and polarization must agree.
SphericalRotationKey key_of(const basis::SphericalEntry& e) { return {e.position, e.mode.l, e.mode.pol}; }
CylindricalRotationKey key_of(const basis::CylindricalEntry& e) {
  // Adding 0.0 turns -0.0 into +0.0, so the two zeros share a key; other kz values match just when
  // their bits are identical. Here m is part of the key, since a turn about the z axis does not
  // mix orders.
  return {e.position, std::bit_cast<std::uint64_t>(e.mode.kz + 0.0), e.mode.m, e.mode.pol};
}

template <class Entry>
auto keys_of(std::span<const Entry> entries) {
  // The decltype operand is never evaluated, so an empty list is fine; it picks the key type
  // through the key_of overloads.
  std::vector<decltype(key_of(entries[0]))> keys;
  keys.reserve(entries.size());
  for (const Entry& e : entries) keys.push_back(key_of(e));
  return keys;
}

// exp(-i m a).
Complex phase(std::int64_t m, double a) { return expi_product(-static_cast<double>(m), a); }

// -i z
Complex minus_i(Complex z) { return Complex{z.im, -z.re}; }

// A degree without a block maps to -1. A context with no blocks, as cw_rotation makes, has -1
// throughout.
void index_blocks(Context& c) {
  c.block_of.fill(-1);
  for (std::size_t b = 0; b < c.state.blocks.size(); ++b)
    c.block_of[c.state.blocks[b].l] = static_cast<std::int16_t>(b);
}

template <class Entry>
std::vector<std::int32_t> orders_of(const std::vector<Entry>& entries) {
  std::vector<std::int32_t> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.mode.m);
  return out;
}

// R_ij of a spherical pair: its two phases and the entry (m_i, m_j) of d, the
// block of degree l_i.
Complex pair_value(const State<Data>& s, const IndexPair& p, const std::vector<double>& d) {
  const std::int64_t l = s.degrees[p.destination];
  // Orders run from -l to l, so adding l gives indices from 0 to 2l, and the block is stored
  // column by column. For l = 1, m_i = 1, m_j = 0 the row is 2, the column is 1 and the entry is 1
  // * 3 + 2 = 5. Both orders must lie within the degree, or the subscript leaves the block.
  const std::int64_t r = l + s.destination_orders[p.destination], col = l + s.source_orders[p.source];
  const double entry = d[static_cast<std::size_t>(col * (2 * l + 1) + r)];
  // State::check compares stored values with this product by ==, so regrouping the multiplications
  // can change the rounding and make a state saved earlier fail.
  return (s.source_phases[p.source] * s.destination_phases[p.destination]) * entry;
}

}  // namespace

// A block of degree l is a square of side 2l + 1, so l = 1 has 9 entries and l = 2 has 25. A
// degree out of range yields a count marked as overflowed instead of a size.
saved::Count block_entries(std::uint32_t l) {
  if (l < 1 || l > kMaxDegree) {
    saved::Count bad;
    bad.overflow = true;
    return bad;
  }
  const std::uint64_t n = 2 * std::uint64_t{l} + 1;
  return saved::Count(n * n);
}

// Tests whether a state is consistent, in an order that matters: indices, degrees and orders are
// bounded before later steps use them as subscripts. A cylindrical state is done once its pairs
// agree in order, while a spherical one also has its values recomputed.
template <>
Status State<Data>::check(const State<Data>& s) {
  const Error bad = saved::invalid_state();
  const std::uint64_t R = s.destination_orders.size(), C = s.source_orders.size();
  for (const std::vector<std::int32_t>* orders : {&s.destination_orders, &s.source_orders})
    for (std::int32_t m : *orders)
      if (numerics::unsigned_abs(m) > 128) return bad;
  std::vector<bool> paired(R * C, false);  // R C values are held already
  for (const IndexPair& p : s.pairs) {
    if (p.destination >= R || p.source >= C) return bad;
    // The mask uses the column layout of the values: with R = 3, destination 2 and source 1 mark
    // position 1 * 3 + 2 = 5.
    paired[p.source * R + p.destination] = true;
  }
  // A recording leaves every value off the pairs at 0.
  for (std::uint64_t k = 0; k < R * C; ++k)
    if (!paired[k] && !is_zero(s.values.data[k])) return bad;
  if (!s.spherical) {
    // Modes of one key share their order.
    for (const IndexPair& p : s.pairs)
      if (s.destination_orders[p.destination] != s.source_orders[p.source]) return bad;
    return ok_status();
  }
  // Saved values are used as they stand, so they must be numbers.
  if (!all_finite(s.destination_phases) || !all_finite(s.source_phases)) return bad;
  std::array<std::int16_t, kMaxDegree + 1> block_of;
  block_of.fill(-1);
  for (std::size_t b = 0; b < s.blocks.size(); ++b) {
    const Block<Data>& x = s.blocks[b];
    // A second block of the same degree is refused, since block_of can point to just one.
    if (block_of[x.l] >= 0 || !all_finite(x.entries)) return bad;  // 1 <= l <= 128 from the size pass
    block_of[x.l] = static_cast<std::int16_t>(b);
  }
  for (std::uint64_t i = 0; i < R; ++i) {
    const std::uint32_t l = s.degrees[i];
    // Each destination mode needs a block of its degree, paired or not, and |m| <= l keeps its row
    // inside that block.
    if (l > kMaxDegree || block_of[l] < 0 || numerics::unsigned_abs(s.destination_orders[i]) > l) return bad;
  }
  // A source mode has no stored degree of its own, so its order is held against the degree of the
  // destination it is paired with. This has to come before pair_value, which uses that order as a
  // column.
  for (const IndexPair& p : s.pairs)
    if (numerics::unsigned_abs(s.source_orders[p.source]) > s.degrees[p.destination]) return bad;
  // Each value is the product of its phases and its block entry as the
  // recording formed it.
  for (const IndexPair& p : s.pairs) {
    const std::vector<double>& d = s.blocks[static_cast<std::size_t>(block_of[s.degrees[p.destination]])].entries;
    // Negating the equality also refuses a value that is NaN, which a test with != on ordinary
    // doubles would do part by part.
    if (!(pair_value(s, p, d) == s.values(p.destination, p.source))) return bad;
  }
  return ok_status();
}

Result<std::vector<IndexPair>> matching_pairs(std::span<const SphericalRotationKey> destination,
                                              std::span<const SphericalRotationKey> source) {
  return pairs_of(destination, source);
}
Result<std::vector<IndexPair>> matching_pairs(std::span<const CylindricalRotationKey> destination,
                                              std::span<const CylindricalRotationKey> source) {
  return pairs_of(destination, source);
}

// A pair receives exp(-i m_i phi) d(m_i, m_j) exp(-i m_j psi), with d the small-d block of their
// common degree at theta. The bases are checked first because their degrees index fixed-size
// arrays below.
Result<Context> sw_rotation(const basis::SphericalBasis& destination, const basis::SphericalBasis& source,
                            const Angles& a) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_spherical(source));
  if (!std::isfinite(a.phi) || !std::isfinite(a.theta) || !std::isfinite(a.psi))
    return Error::invalid("rotation angles must be finite");
  Context c;
  State<Data>& s = c.state;
  s.spherical = true;
  // One block per distinct destination degree, in ascending degree.
  std::array<bool, kMaxDegree + 1> wanted{};
  // Destination degrees suffice: a source degree missing from the destination forms no pair.
  // Degrees 3, 1, 3 lead to two blocks, for 1 and then 3.
  for (const auto& e : destination.entries) wanted[e.mode.l] = true;
  for (std::uint32_t l = 1; l <= kMaxDegree; ++l) {
    if (!wanted[l]) continue;
    NUVREL_ASSIGN(std::vector<double> d, sf::wigner::small_d_matrix(l, a.theta));
    s.blocks.push_back(Block<Data>{l, std::move(d)});
  }
  // This has to precede the loop that fills the values, which finds each block through block_of.
  index_blocks(c);
  NUVREL_ASSIGN(s.pairs, matching_pairs(keys_of<basis::SphericalEntry>(destination.entries),
                                        keys_of<basis::SphericalEntry>(source.entries)));
  s.destination_orders = orders_of(destination.entries);
  s.source_orders = orders_of(source.entries);
  for (const auto& e : destination.entries) s.degrees.push_back(e.mode.l);
  for (std::int32_t m : s.destination_orders) s.destination_phases.push_back(phase(m, a.phi));
  for (std::int32_t m : s.source_orders) s.source_phases.push_back(phase(m, a.psi));
  NUVREL_ASSIGN(s.values, numerics::alloc_complex(destination.entries.size(), source.entries.size()));
  for (const IndexPair& p : s.pairs) {
    const std::vector<double>& d = s.blocks[static_cast<std::size_t>(c.block_of[s.degrees[p.destination]])].entries;
    s.values(p.destination, p.source) = pair_value(s, p, d);
  }
  return c;
}

// With theta = 0 both remaining turns are about the z axis, so a paired mode just gains exp(-i m
// (phi + psi)). No blocks, degrees or separate phases are recorded.
Result<Context> cw_rotation(const basis::CylindricalBasis& destination, const basis::CylindricalBasis& source,
                            const Angles& a) {
  NUVREL_TRY(basis::check_cylindrical(destination));
  NUVREL_TRY(basis::check_cylindrical(source));
  if (!std::isfinite(a.phi) || !std::isfinite(a.theta) || !std::isfinite(a.psi) || a.theta != 0.0)
    return Error::invalid("cylindrical rotation requires finite angles and theta=0");
  Context c;
  State<Data>& s = c.state;
  NUVREL_ASSIGN(s.pairs, matching_pairs(keys_of<basis::CylindricalEntry>(destination.entries),
                                        keys_of<basis::CylindricalEntry>(source.entries)));
  s.destination_orders = orders_of(destination.entries);
  s.source_orders = orders_of(source.entries);
  NUVREL_ASSIGN(s.values, numerics::alloc_complex(destination.entries.size(), source.entries.size()));
  // A sum of angles beyond the double range: the product of the two phases.
  const double angle = a.phi + a.psi;
  for (const IndexPair& p : s.pairs) {
    const std::int32_t m = s.destination_orders[p.destination];
    s.values(p.destination, p.source) =
        std::isfinite(angle) ? phase(m, angle) : phase(m, a.phi) * phase(m, a.psi);
  }
  index_blocks(c);
  return c;
}

// Writes just the paired entries and leaves the others in t untouched, so t must already hold
// zeros there if the full matrix is wanted.
void place(const Context& c, const linalg::MutMatrixView& t) {
  for (const IndexPair& p : c.state.pairs) t(p.destination, p.source) = c.state.values(p.destination, p.source);
}

// Gives a single matrix element without a context. Comparing kz by value treats -0.0 and 0.0 as
// equal, in agreement with key_of.
Result<Complex> cw_rotate(double kz, std::int64_t mu, std::int64_t pol, double qz, std::int64_t m, std::int64_t qol,
                          double phi) {
  if (pol != 0 && pol != 1) return Error::invalid("polarization must be 0 or 1");
  if (qol != 0 && qol != 1) return Error::invalid("polarization must be 0 or 1");
  if (numerics::unsigned_abs(m) > 128 || numerics::unsigned_abs(mu) > 128 || !std::isfinite(kz) ||
      !std::isfinite(qz) || !std::isfinite(phi))
    return Error::invalid("finite axial/angle arguments and |orders| <= 128 required");
  if (kz == qz && mu == m && pol == qol) return phase(mu, phi);
  return Complex{0.0, 0.0};
}

// For a spherical context, i and j must form a matched pair: the degree is taken from i alone, and
// the order of j is used as a column without a range test. A cylindrical context has theta fixed
// at 0 and gives zero.
Complex theta_derivative(const Context& c, std::uint64_t i, std::uint64_t j) {
  const State<Data>& s = c.state;
  if (!s.spherical) return Complex{0.0, 0.0};
  const std::int64_t l = s.degrees[i], m = s.destination_orders[i], mp = s.source_orders[j];
  const std::vector<double>& d = s.blocks[static_cast<std::size_t>(c.block_of[l])].entries;
  const std::int64_t n = 2 * l + 1;
  auto at = [&](std::int64_t r, std::int64_t col) { return d[static_cast<std::size_t>(col * n + r)]; };
  auto ladder = [&](std::int64_t k) {
    return sf::wigner::ladder_coefficient(static_cast<std::int32_t>(l), static_cast<std::int32_t>(k));
  };
  // d/dtheta <l m| exp(-i theta J_y) |l m'> = <l m| (J- - J+)/2 exp(-i theta J_y) |l m'>.
  const double up = m < l ? ladder(m) * at(l + m + 1, l + mp) : 0.0;
  const double down = m > -l ? ladder(m - 1) * at(l + m - 1, l + mp) : 0.0;
  // The two phases do not depend on theta, so they multiply the differentiated entry unchanged.
  return (s.destination_phases[i] * s.source_phases[j]) * (up - down);
}

// Computes the change of the matrix for given changes t of the angles. Differentiating the phases
// brings down -i m_i for phi and -i m_j for psi, which w gathers into one factor. With value 1,
// orders 2 and 1, t.phi = 0.5 and t.psi = 1, w is 2 and the phase part is -2i.
Result<numerics::ComplexMatrix> pushforward(const Context& c, const Angles& t) {
  if (!std::isfinite(t.phi) || !std::isfinite(t.theta) || !std::isfinite(t.psi))
    return Error::invalid("rotation tangents must be finite");
  NUVREL_ASSIGN(numerics::ComplexMatrix out, numerics::alloc_complex(c.rows(), c.cols()));
  const State<Data>& s = c.state;
  for (const IndexPair& p : s.pairs) {
    const double w = s.destination_orders[p.destination] * t.phi + s.source_orders[p.source] * t.psi;
    out(p.destination, p.source) =
        theta_derivative(c, p.destination, p.source) * t.theta + minus_i(s.values(p.destination, p.source)) * w;
  }
  NUVREL_TRY(finite_or(kDerivative, out.data));
  return out;
}

// The transpose of pushforward: for a cotangent g, the returned angles dotted with t equal the sum
// of Re(conj(g) dR) over the pairs, up to rounding. Entries of g off the pairs do not contribute,
// yet they must be finite too.
Result<Angles> pullback(const Context& c, const numerics::ComplexMatrix& g) {
  const Error bad = Error::invalid("invalid rotation cotangent");
  if (g.rows != c.rows() || g.cols != c.cols()) return bad;
  for (std::uint64_t k = 0; k < g.rows * g.cols; ++k)
    if (!isfinite(g.data[k])) return bad;
  Angles out;
  const State<Data>& s = c.state;
  for (const IndexPair& p : s.pairs) {
    const Complex w = g(p.destination, p.source), r = s.values(p.destination, p.source);
    // For g = 1 and a stored value of i, proj is 1 * 1 - 0 * 0 = 1, matching -i * i = 1.
    const double proj = w.re * r.im - w.im * r.re;  // Re(conj(w) (-i r))
    out.phi += s.destination_orders[p.destination] * proj;
    const Complex dt = theta_derivative(c, p.destination, p.source);
    out.theta += w.re * dt.re + w.im * dt.im;
    out.psi += s.source_orders[p.source] * proj;
  }
  NUVREL_TRY(finite_or(kDerivative, std::array<double, 3>{out.phi, out.theta, out.psi}));
  return out;
}

// Fills a State that carries counts in place of arrays and asks for its saved size. A null degrees
// means a cylindrical state; otherwise each listed degree stands for one block.
Result<std::uint64_t> state_layout(std::uint64_t rows, std::uint64_t cols, std::uint64_t pairs,
                                   const std::vector<std::uint32_t>* degrees) {
  State<saved::Dims> d;
  d.spherical = degrees != nullptr;
  d.destination_orders.n = rows;
  d.source_orders.n = cols;
  d.pairs.n = pairs;
  if (degrees != nullptr)
    for (std::uint32_t l : *degrees) d.blocks.push_back(Block<saved::Dims>{l, {}});
  return saved::state_size(d);
}

namespace {

template <class Entry>
Result<std::uint64_t> state_spec(std::span<const Entry> destination, std::span<const Entry> source, const char* text,
                                 bool spherical) {
  // Modes are validated before anything else because their degree indexes the seen array below.
  for (std::span<const Entry> list : {destination, source})
    for (const Entry& e : list)
      if (!basis::valid_mode(e.mode)) return Error::invalid(text);
  std::vector<std::uint32_t> degrees;
  if constexpr (std::is_same_v<Entry, basis::SphericalEntry>) {
    std::array<bool, kMaxDegree + 1> seen{};
    // Collects the distinct destination degrees as sw_rotation does, so the predicted size covers
    // the same blocks. A degree used by the source alone adds nothing.
    for (const Entry& e : destination) seen[e.mode.l] = true;
    for (std::uint32_t l = 1; l <= kMaxDegree; ++l)
      if (seen[l]) degrees.push_back(l);
  }
  NUVREL_ASSIGN(const std::uint64_t p, pair_count(keys_of(destination), keys_of(source)));
  return state_layout(destination.size(), source.size(), p, spherical ? &degrees : nullptr);
}

}  // namespace

}  // namespace nuvrel::rotation

namespace nuvrel::saved {

using rotation::Context;

Result<std::uint64_t> Codec<Context>::size(std::span<const basis::SphericalEntry> destination,
                                           std::span<const basis::SphericalEntry> source) {
  return rotation::state_spec(destination, source, "invalid spherical mode", true);
}

Result<std::uint64_t> Codec<Context>::size(std::span<const basis::CylindricalEntry> destination,
                                           std::span<const basis::CylindricalEntry> source) {
  return rotation::state_spec(destination, source, "require finite kz, |m| <= 128 and polarization 0 or 1", false);
}

// Just the state is written; block_of follows from the blocks and is rebuilt by restore.
Result<numerics::Buffer<std::uint8_t>> Codec<Context>::save(const Context& c) { return saved::save(c.state); }

Result<Context> Codec<Context>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(rotation::State<Data> s, saved::restore<rotation::State>(bytes));
  Context c;
  c.state = std::move(s);
  // The blocks are written back in ascending degree.
  std::sort(c.state.blocks.begin(), c.state.blocks.end(),
            [](const rotation::Block<Data>& a, const rotation::Block<Data>& b) { return a.l < b.l; });
  // The table stores positions, so it must be built after the sort: blocks read as degrees 3, 1
  // become 1, 3, and degree 3 then maps to position 1.
  rotation::index_blocks(c);
  return c;
}

}  // namespace nuvrel::saved
