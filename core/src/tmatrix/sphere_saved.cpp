// The saved sphere record.
#include <cmath>
#include <utility>

#include "nuvrel/tmatrix/sphere.hpp"

namespace nuvrel::tmatrix::sphere {

namespace codec = nuvrel::saved;
namespace mie_saved = coeffs::mie::saved;

codec::Count MieBlocks::bytes(codec::Count lmax, codec::Count boundaries) {
  coeffs::mie::Record<codec::Dims> d;
  d.sizes.n = boundaries.n;
  const Result<std::uint64_t> one = codec::state_size(d);
  codec::Count block(one.ok() ? one.value() : 0);
  block.overflow = boundaries.overflow || !one.ok();
  return lmax * block;
}

void MieBlocks::put(codec::Writer& w, const coeffs::MieSequence& mie, std::uint64_t, std::uint64_t) {
  codec::detail::WriteVisitor v(w);
  for (const coeffs::MieContext& m : mie) coeffs::MieContext::fields(v, m);
}

Status MieBlocks::get(codec::SavedCursor& cur, coeffs::MieSequence& mie, std::uint64_t lmax, std::uint64_t n) {
  mie.reserve(lmax);
  for (std::uint64_t l = 0; l < lmax; ++l) {
    // a block's own count decides its length; a block of another count
    // (cut short or running into the next) fails here or below
    codec::SavedCursor peek = cur;
    NUVREL_ASSIGN(const std::uint64_t own, codec::read_word(peek));
    const Result<std::uint64_t> own_size = mie_saved::state_size(own);
    const std::uint64_t take = own_size.ok() && own_size.value() <= cur.left ? own_size.value() : cur.left;
    NUVREL_ASSIGN(coeffs::MieContext m, mie_saved::from_state({cur.data, static_cast<std::size_t>(take)}));
    cur.advance(take);
    if (m.sizes.size() != n) return codec::invalid_state();
    mie.push_back(std::move(m));
  }
  return ok_status();
}

// What a recording makes and the derivatives rely on: a finite positive k0,
// and every degree recorded from the sizes k0 r_i and one list of materials.
template <>
Status Record<codec::Data>::check(const Record& s) {
  const std::uint64_t n = s.radii.size();
  if (!(std::isfinite(s.k0) && s.k0 > 0.0)) return codec::invalid_state();
  for (const coeffs::MieContext& m : s.mie) {
    for (std::uint64_t i = 0; i < n; ++i)
      if (!(m.sizes[i] == s.k0 * s.radii[i])) return codec::invalid_state();
    for (std::uint64_t i = 0; i <= n; ++i) {
      const coeffs::Material &a = m.materials[i], &b = s.mie[0].materials[i];
      if (!(a.epsilon == b.epsilon && a.mu == b.mu && a.kappa == b.kappa)) return codec::invalid_state();
    }
  }
  return ok_status();
}

namespace {

Record<codec::Data> record_of(const SphereContext& c) { return {c.mie.size(), c.radii, c.k0, c.mie}; }

}  // namespace

namespace saved {

void write_state(const SphereContext& c, codec::Writer& w) {
  codec::detail::WriteVisitor v(w);
  const Record<codec::Data> r = record_of(c);
  Record<codec::Data>::fields(v, r);
}

// The record's size from its first two words must fit the bytes left; the
// list then reads exactly that many.
Result<SphereContext> read_state(codec::SavedCursor& cur) {
  codec::SavedCursor head = cur;
  NUVREL_ASSIGN(const std::uint64_t lmax, codec::read_word(head));
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(head));
  NUVREL_ASSIGN(const std::uint64_t size, codec::Codec<SphereContext>::size(lmax, n));
  if (size > cur.left) return codec::invalid_state();
  NUVREL_ASSIGN(Record<codec::Data> r, codec::restore<Record>({cur.data, static_cast<std::size_t>(size)}));
  cur.advance(size);
  SphereContext c;
  c.radii = std::move(r.radii);
  c.mie = std::move(r.mie);
  c.k0 = r.k0;
  return c;
}

}  // namespace saved

}  // namespace nuvrel::tmatrix::sphere

namespace nuvrel::saved {

Result<std::uint64_t> Codec<tmatrix::SphereContext>::size(std::uint64_t lmax, std::uint64_t boundaries) {
  if (lmax - 1u >= 128u) return invalid_state();
  NUVREL_TRY(coeffs::mie::saved::state_size(boundaries));
  tmatrix::sphere::Record<Dims> d;
  d.lmax = lmax;
  d.radii.n = boundaries;
  return state_size(d);
}

Result<numerics::Buffer<std::uint8_t>> Codec<tmatrix::SphereContext>::save(const tmatrix::SphereContext& c) {
  NUVREL_TRY(size(c.mie.size(), c.radii.size()));
  return saved::save(tmatrix::sphere::record_of(c));
}

Result<tmatrix::SphereContext> Codec<tmatrix::SphereContext>::restore(std::span<const std::uint8_t> bytes) {
  SavedCursor cur(bytes);
  NUVREL_ASSIGN(tmatrix::SphereContext c, tmatrix::sphere::saved::read_state(cur));
  NUVREL_TRY(finish(cur));
  return c;
}

}  // namespace nuvrel::saved
