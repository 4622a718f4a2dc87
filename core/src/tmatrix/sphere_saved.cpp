// The saved sphere record: lmax, N, k0, the N radii, then lmax Mie blocks.
#include <cmath>

#include "nuvrel/tmatrix/sphere.hpp"

namespace nuvrel::tmatrix::sphere::saved {

namespace codec = nuvrel::saved;
namespace mie_saved = coeffs::mie::saved;

Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t boundaries) {
  if (lmax - 1u >= 128u) return codec::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t block, mie_saved::state_size(boundaries));
  codec::SizeSum s(24);
  s.add_product(boundaries, 8).add_product(lmax, block);
  return s.total();
}

void write_state(const SphereContext& c, codec::Writer& w) {
  w.put_word(c.mie.size());
  w.put_word(c.radii.size());
  w.put_f64(c.k0);
  for (double r : c.radii) w.put_f64(r);
  codec::detail::WriteVisitor v(w);
  for (const coeffs::MieContext& m : c.mie) coeffs::MieContext::fields(v, m);
}

Result<numerics::Buffer<std::uint8_t>> state(const SphereContext& c) {
  return codec::write_state(state_size(c.mie.size(), c.radii.size()), [&](codec::Writer& w) { write_state(c, w); });
}

Result<SphereContext> read_state(codec::SavedCursor& cur) {
  const std::uint64_t available = cur.left;
  NUVREL_ASSIGN(const std::uint64_t lmax, codec::read_word(cur));
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(cur));
  NUVREL_ASSIGN(const std::uint64_t size, state_size(lmax, n));
  if (size > available) return codec::invalid_state();
  SphereContext c;
  NUVREL_ASSIGN(c.k0, codec::read_f64(cur));
  c.radii.resize(n);
  for (double& r : c.radii) {
    NUVREL_ASSIGN(r, codec::read_f64(cur));
  }
  c.mie.reserve(lmax);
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
    c.mie.push_back(std::move(m));
  }
  // What a recording makes and the derivatives rely on: a finite positive
  // k0, and every degree recorded from the sizes k0 r_i and one list of
  // materials.
  if (!(std::isfinite(c.k0) && c.k0 > 0.0)) return codec::invalid_state();
  for (const coeffs::MieContext& m : c.mie) {
    for (std::uint64_t i = 0; i < n; ++i)
      if (!(m.sizes[i] == c.k0 * c.radii[i])) return codec::invalid_state();
    for (std::uint64_t i = 0; i <= n; ++i) {
      const coeffs::Material &a = m.materials[i], &b = c.mie[0].materials[i];
      if (!(a.epsilon == b.epsilon && a.mu == b.mu && a.kappa == b.kappa)) return codec::invalid_state();
    }
  }
  return c;
}

Result<SphereContext> from_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor cur(bytes);
  NUVREL_ASSIGN(SphereContext c, read_state(cur));
  NUVREL_TRY(codec::finish(cur));
  return c;
}

}  // namespace nuvrel::tmatrix::sphere::saved
