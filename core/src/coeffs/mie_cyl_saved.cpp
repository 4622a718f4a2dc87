// The saved block of a cylinder Mie context (1304 N + 112 bytes): N, m + 128,
// kz, k0, radii, N + 1 materials, the core's layer, N boundaries (outer
// layer, W_out^-1, T_e, amplitudes before), the N - 1 inner layers of the
// shells, A^-1, T.
#include <cmath>

#include "nuvrel/coeffs/mie_cyl.hpp"

namespace nuvrel::coeffs::mie_cyl {

namespace codec = nuvrel::saved;

// Read back only what a recording could have made: finite inputs, layer
// records, A^-1 and T, valid layers and wavenumbers (the derivatives divide
// by them). The boundary matrices may hold infinities: at high orders and
// small radii the regular-from-outgoing entries overflow.
template <>
Status Record<codec::Data>::check(const Record& s) {
  if (!material::validate_layers(s.radii, s.materials).ok() || !std::isfinite(s.kz) ||
      !(std::isfinite(s.k0) && s.k0 > 0.0))
    return saved::invalid_state_error();
  bool finite = true;
  auto see = [&](const Complex& z) { finite = finite && isfinite(z); };
  codec::detail::LayerItem<true>::each(s.core, see);
  for (const Layer& l : s.shells) codec::detail::LayerItem<false>::each(l, see);
  for (const Boundary& b : s.boundaries) {
    codec::detail::LayerItem<false>::each(b.outer, see);
    for (Complex z : b.before) see(z);
  }
  for (Complex z : s.ainv) see(z);
  for (Complex z : s.t) see(z);
  if (!finite) return saved::invalid_state_error();
  return ok_status();
}

namespace saved {

Error invalid_state_error() { return Error::invalid("invalid cylindrical Mie derivative state"); }

Result<std::uint64_t> state_size(std::uint64_t boundaries) {
  if (boundaries == 0) return invalid_state_error();
  Record<codec::Dims> d;
  d.radii = {boundaries};
  auto r = codec::state_size(d);
  if (!r.ok()) return invalid_state_error();
  return r;
}

Result<numerics::Buffer<std::uint8_t>> state(const MieCylContext& c) {
  NUVREL_TRY(state_size(c.radii.size()));
  return codec::save(c);
}

Result<MieCylContext> from_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor cur(bytes);
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(cur));
  NUVREL_ASSIGN(const std::uint64_t size, state_size(n));
  if (bytes.size() < size) return invalid_state_error();
  NUVREL_ASSIGN(const std::uint64_t order, codec::read_word(cur));
  if (order > 256) return invalid_state_error();
  return codec::restore<Record>(bytes);
}

}  // namespace saved

}  // namespace nuvrel::coeffs::mie_cyl

namespace nuvrel::saved {

Result<std::uint64_t> Codec<coeffs::MieCylContext>::size(std::uint64_t boundaries) {
  return coeffs::mie_cyl::saved::state_size(boundaries);
}

Result<numerics::Buffer<std::uint8_t>> Codec<coeffs::MieCylContext>::save(const coeffs::MieCylContext& c) {
  return coeffs::mie_cyl::saved::state(c);
}

Result<coeffs::MieCylContext> Codec<coeffs::MieCylContext>::restore(std::span<const std::uint8_t> bytes) {
  return coeffs::mie_cyl::saved::from_state(bytes);
}

}  // namespace nuvrel::saved
