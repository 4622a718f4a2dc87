// The saved block of a Mie context: N, sizes, N + 1 materials, N boundary
// records, B, T (1048 N + 184 bytes).
#include <cmath>
#include <memory>
#include <utility>

#include "mie_light.hpp"
#include "nuvrel/coeffs/mie.hpp"

namespace nuvrel::coeffs::mie {

namespace codec = nuvrel::saved;

// Read back only what a recording could have made: finite inputs, radial
// sets, B and T, and a valid layer description (the derivatives divide by
// the sizes and impedances). Boundary matrices may hold infinities: at high
// degrees and small sizes the outgoing-from-outgoing entries overflow while
// the amplitudes they meet are zero. Shells on their light line are marked
// at both their boundaries, both helicities, in one degree, all those the
// layers put on that line and no other (a state of an older build has no
// marks).
template <>
Status Record<codec::ArenaData>::check(const Record& s) {
  if (!material::validate_layers(s.sizes, s.materials).ok()) return saved::invalid_state_error();
  bool finite = true;
  auto see = [&](Complex z) { finite = finite && isfinite(z); };
  for (const BoundaryRecord& r : s.boundaries) {
    for (Complex z : r.z) see(z);
    see(r.z_in);
    see(r.z_out);
    for (const RadialSet& q : r.radial)
      for (Complex z : {q.j, q.jr, q.h, q.hr, q.dj, q.djr, q.dh, q.dhr}) see(z);
    for (Complex z : r.before) see(z);
    finite = finite && norm(r.z_in) != 0.0;
  }
  for (Complex z : s.b) see(z);
  for (Complex z : s.t) see(z);
  if (!finite) return saved::invalid_state_error();
  // the marks of the shells on their light line
  const std::size_t n = s.boundaries.size();
  std::uint32_t degree = 0;
  bool marks = true, any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& radial = s.boundaries[i].radial;
    const std::uint32_t in = light::marker_degree(radial[0]), out = light::marker_degree(radial[2]);
    const std::uint32_t next = i + 1 < n ? light::marker_degree(s.boundaries[i + 1].radial[0]) : 0;
    marks = marks && light::marker_degree(radial[1]) == in && light::marker_degree(radial[3]) == out;
    marks = marks && (i > 0 || in == 0) && out == next;
    if (out == 0) continue;
    marks = marks && (degree == 0 || degree == out);
    degree = out;
    any = true;
  }
  for (std::size_t i = 1; any && i < n; ++i)
    marks = marks && (light::marker_degree(s.boundaries[i].radial[0]) != 0) == light::on_line(s.sizes, s.materials, i);
  if (!marks) return saved::invalid_state_error();
  return ok_status();
}

namespace saved {

Error invalid_state_error() { return Error::invalid("invalid Mie derivative state"); }

Result<std::uint64_t> state_size(std::uint64_t boundaries) {
  if (boundaries == 0) return invalid_state_error();
  Record<codec::Dims> d;
  d.sizes = {boundaries};
  auto r = codec::state_size(d);
  if (!r.ok()) return invalid_state_error();
  return r;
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
  return codec::restore<Record, codec::ArenaData>(bytes);
}

}  // namespace saved

}  // namespace nuvrel::coeffs::mie

namespace nuvrel::saved {

using MieDegreePtr = std::shared_ptr<const coeffs::MieDegree>;

Result<std::uint64_t> Codec<MieDegreePtr>::size(std::uint64_t boundaries) {
  return coeffs::mie::saved::state_size(boundaries);
}

Result<numerics::Buffer<std::uint8_t>> Codec<MieDegreePtr>::save(const MieDegreePtr& c) {
  NUVREL_ASSIGN(const coeffs::MieContext* context, c->context());
  return coeffs::mie::saved::state(*context);
}

Result<MieDegreePtr> Codec<MieDegreePtr>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(coeffs::MieContext c, coeffs::mie::saved::from_state(bytes));
  return MieDegreePtr(std::make_shared<const coeffs::MieDegree>(std::move(c)));
}

}  // namespace nuvrel::saved
