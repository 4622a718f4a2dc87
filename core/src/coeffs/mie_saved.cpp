// The saved block of a Mie context: N, sizes, N + 1 materials, N boundary
// records, B, T (1048 N + 184 bytes).
#include <cmath>

#include "nuvrel/coeffs/mie.hpp"

namespace nuvrel::coeffs::mie {

namespace codec = nuvrel::saved;

// Read back only what a recording could have made: finite values and a valid
// layer description (the derivatives divide by the sizes and impedances).
template <>
Status Record<codec::Data>::check(const Record& s) {
  if (!material::validate_layers(s.sizes, s.materials).ok()) return saved::invalid_state_error();
  bool finite = true;
  for (BoundaryRecord r : s.boundaries)
    codec::Item<BoundaryRecord>::each(r, [&](Complex& z) { finite = finite && isfinite(z); });
  for (Complex z : s.b) finite = finite && isfinite(z);
  for (Complex z : s.t) finite = finite && isfinite(z);
  if (!finite) return saved::invalid_state_error();
  for (const BoundaryRecord& r : s.boundaries)
    if (norm(r.z_in) == 0.0) return saved::invalid_state_error();
  return ok_status();
}

namespace saved {

Error invalid_state_error() { return Error::invalid("invalid Mie derivative state"); }

Result<std::uint64_t> state_size(std::uint64_t boundaries) {
  std::uint64_t body;
  if (boundaries == 0 || __builtin_mul_overflow(boundaries, std::uint64_t{1048}, &body)) return invalid_state_error();
  return body + 184;
}

Result<numerics::Buffer<std::uint8_t>> state(const MieContext& c) {
  NUVREL_TRY(state_size(c.sizes.size()));
  return codec::save(c);
}

Result<MieContext> from_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor cur(bytes);
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(cur));
  NUVREL_ASSIGN(const std::uint64_t size, state_size(n));
  if (bytes.size() < size) return invalid_state_error();
  return codec::restore<Record>(bytes);
}

}  // namespace saved

}  // namespace nuvrel::coeffs::mie
