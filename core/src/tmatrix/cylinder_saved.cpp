// The saved cylinder record: K, N, P, then per pair its kz index, its mirror
// byte and its own copy of the Mie block it uses.
#include <bit>
#include <cmath>
#include <set>
#include <utility>

#include "nuvrel/tmatrix/cylinder.hpp"

namespace nuvrel::tmatrix::cylinder {

namespace codec = nuvrel::saved;
namespace mie_saved = coeffs::mie_cyl::saved;

namespace {

// What a recording makes and the derivatives rely on: pairs in kz-major
// order, each block recorded at its own (kz, m) or at the mirror pair, the
// same k0, radii and materials everywhere, distinct kz.
Status consistent(const CylinderContext& c, std::uint64_t mmax) {
  // One kz row holds 2 mmax + 1 orders. With mmax = 1, pair 5 must have kz index 5 / 3 = 1 and
  // order 5 % 3 - 1 = 1.
  const std::uint64_t width = 2 * mmax + 1;
  // NaN marks a kz that no pair has set yet.
  std::vector<double> kz(c.kz_count, std::nan(""));
  const coeffs::MieCylContext& first = c.mie[0];
  for (std::uint64_t j = 0; j < c.blocks.size(); ++j) {
    const CylinderBlock& b = c.blocks[j];
    // Reads mie[j] rather than going through b.job, relying on PairBlocks::get to store one Mie
    // block per pair in the same order.
    const coeffs::MieCylContext& m = c.mie[j];
    const std::int32_t order = static_cast<std::int32_t>(j % width) - static_cast<std::int32_t>(mmax);
    if (b.kz_index != j / width || m.m() != (b.mirrored ? -order : order)) return codec::invalid_state();
    // A mirrored block was recorded at the opposite kz, so its sign is turned back before the
    // pairs of a row are compared.
    const double own = b.mirrored ? -m.kz : m.kz;
    if (std::isnan(kz[b.kz_index])) kz[b.kz_index] = own;
    // The first pair of a row sets the kz the others must equal exactly. A NaN differs even from
    // itself, so a block with a NaN kz or k0 is refused here as well.
    if (!(kz[b.kz_index] == own) || !(m.k0 == first.k0)) return codec::invalid_state();
    for (std::size_t i = 0; i < m.radii.size(); ++i)
      if (!(m.radii[i] == first.radii[i])) return codec::invalid_state();
    for (std::size_t i = 0; i < m.materials.size(); ++i) {
      const coeffs::Material &a = m.materials[i], &e = first.materials[i];
      if (!(a.epsilon == e.epsilon && a.mu == e.mu && a.kappa == e.kappa)) return codec::invalid_state();
    }
  }
  // Adding 0.0 turns -0.0 into 0.0, so two rows that differ only in the sign of zero count as
  // duplicates.
  std::set<std::uint64_t> seen;
  for (double v : kz)
    if (!seen.insert(std::bit_cast<std::uint64_t>(v + 0.0)).second) return codec::invalid_state();
  return ok_status();
}

}  // namespace

codec::Count PairBlocks::bytes(codec::Count, codec::Count boundaries, codec::Count pairs) {
  coeffs::mie_cyl::Record<codec::Dims> d;
  d.radii.n = boundaries.n;
  const Result<std::uint64_t> one = codec::state_size(d);
  // A Mie record whose size cannot be computed is carried on as an overflow, since a Count has no
  // other way to report failure.
  codec::Count block(one.ok() ? one.value() : 0);
  block.overflow = boundaries.overflow || !one.ok();
  // The 9 bytes are the kz index word of 8 and the mirror byte.
  return pairs * (block + 9);
}

void PairBlocks::put(codec::Writer& w, const CylinderContext& c, std::uint64_t, std::uint64_t, std::uint64_t) {
  codec::detail::WriteVisitor v(w);
  for (const CylinderBlock& b : c.blocks) {
    w.put_word(b.kz_index);
    w.put_bool(b.mirrored);
    // A block shared by several pairs is written once for each of them, so the record needs no job
    // numbers.
    coeffs::MieCylContext::fields(v, c.mie[b.job]);
  }
}

Status PairBlocks::get(codec::SavedCursor& cur, CylinderContext& c, std::uint64_t kz_count, std::uint64_t boundaries,
                       std::uint64_t pairs) {
  c.kz_count = kz_count;
  c.boundaries = boundaries;
  c.blocks.reserve(pairs);
  c.mie.reserve(pairs);
  for (std::uint64_t j = 0; j < pairs; ++j) {
    NUVREL_ASSIGN(const std::uint64_t kz_index, codec::read_word(cur));
    NUVREL_ASSIGN(const std::uint8_t mirror, codec::read_u8(cur));
    if (kz_index >= c.kz_count || mirror > 1) return codec::invalid_state();
    // The Mie record starts with its own boundary count, which determines its length. Reading it
    // from a copy leaves cur at the start of the record, where from_state has to begin.
    codec::SavedCursor peek = cur;
    NUVREL_ASSIGN(const std::uint64_t own, codec::read_word(peek));
    const Result<std::uint64_t> own_size = mie_saved::state_size(own);
    // If that length is unknown or exceeds what is left, from_state receives all the remaining
    // bytes and decides on them itself.
    const std::uint64_t take = own_size.ok() && own_size.value() <= cur.left ? own_size.value() : cur.left;
    NUVREL_ASSIGN(coeffs::MieCylContext m, mie_saved::from_state({cur.data, static_cast<std::size_t>(take)}));
    cur.advance(take);
    if (m.radii.size() != c.boundaries) return codec::invalid_state();
    // After restoring, the job of pair j is j. The mirror flag must still be kept, because the
    // derivatives take the sign of kz from it.
    c.blocks.push_back({kz_index, j, mirror == 1});
    c.mie.push_back(std::move(m));
  }
  return ok_status();
}

template <>
Status Record<codec::Data>::check(const Record& s) {
  if (s.kz_count == 0) return codec::invalid_state();
  // Recovers mmax from the row width: 9 pairs over 3 kz give (3 - 1) / 2 = 1.
  return consistent(s.context, (s.pairs / s.kz_count - 1) / 2);
}

}  // namespace nuvrel::tmatrix::cylinder

namespace nuvrel::saved {

Result<std::uint64_t> Codec<tmatrix::CylinderContext>::size(std::uint64_t kz_count, std::uint64_t mmax,
                                                           std::uint64_t boundaries) {
  std::uint64_t p;
  // mmax is bounded before it is doubled, so 2 * mmax + 1 is at most 257 and only the product with
  // kz_count can overflow.
  if (kz_count == 0 || mmax > 128 || __builtin_mul_overflow(kz_count, 2 * mmax + 1, &p)) return invalid_state();
  // Tested first so that a boundary count the Mie record refuses returns that record's own error.
  NUVREL_TRY(coeffs::mie_cyl::saved::state_size(boundaries));
  tmatrix::cylinder::Record<Dims> d;
  d.kz_count = kz_count;
  d.boundaries = boundaries;
  d.pairs = p;
  return state_size(d);
}

Result<numerics::Buffer<std::uint8_t>> Codec<tmatrix::CylinderContext>::save(const tmatrix::CylinderContext& c) {
  const std::uint64_t p = c.blocks.size();
  // With no pairs but a nonzero kz_count, the unsigned subtraction wraps to a huge mmax, which
  // size then refuses. A zero kz_count skips the division and is refused there too.
  const std::uint64_t mmax = c.kz_count == 0 ? 0 : (p / c.kz_count - 1) / 2;
  NUVREL_TRY(size(c.kz_count, mmax, c.boundaries));
  return saved::save(tmatrix::cylinder::Record<Data>{c.kz_count, c.boundaries, p, c});
}

// The counts must describe whole kz rows of odd width and give the exact
// length before any pair is read.
Result<tmatrix::CylinderContext> Codec<tmatrix::CylinderContext>::restore(std::span<const std::uint8_t> bytes) {
  SavedCursor cur(bytes);
  // The three counts take 24 bytes, so the reads below cannot run short and their values can be
  // taken directly.
  if (!cur.has(24)) return invalid_state();
  const std::uint64_t k = read_word(cur).value();
  const std::uint64_t n = read_word(cur).value();
  const std::uint64_t p = read_word(cur).value();
  // Rejecting p = 0 keeps p / k - 1 from wrapping below and guarantees the first Mie block that
  // the consistency check compares against.
  if (k == 0 || p == 0 || p % k != 0 || (p / k) % 2 == 0) return invalid_state();
  NUVREL_ASSIGN(const std::uint64_t size, size(k, (p / k - 1) / 2, n));
  if (size != bytes.size()) return invalid_state();
  NUVREL_ASSIGN(tmatrix::cylinder::Record<Data> r, saved::restore<tmatrix::cylinder::Record>(bytes));
  return std::move(r.context);
}

}  // namespace nuvrel::saved
