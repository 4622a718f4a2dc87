// The saved block of a Mie context: N, sizes, N + 1 materials, N boundary
// records, B, T (1048 N + 184 bytes).
#include <cmath>
#include <memory>
#include <utility>

#include "mie_light.hpp"
#include "nuvrel/coeffs/mie.hpp"

namespace nuvrel::coeffs::mie {

namespace codec = nuvrel::saved;

namespace {

// The mark of a shell on its light line in the saved radial sets: its
// degree in j, every other value 0.
RadialSet light_mark(std::uint32_t l) {
  RadialSet s{};
  s.j = Complex{static_cast<double>(l), 0.0};
  return s;
}
// The degree a saved set marks, 0 for an ordinary set.
std::uint32_t marked_degree(const RadialSet& s) {
  const Complex zero{};
  if (!(s.jr == zero && s.h == zero && s.hr == zero && s.dj == zero && s.djr == zero && s.dh == zero &&
        s.dhr == zero && s.j.im == 0.0))
    return 0;
  const double l = s.j.re;
  if (!(l >= 1.0 && l <= 128.0) || l != std::floor(l)) return 0;
  return static_cast<std::uint32_t>(l);
}
// The light degree of a record whose two helicities' sets disagree in their marks.
constexpr std::uint32_t kMismatchedMarks = UINT32_MAX;

}  // namespace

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
    const BoundaryRecord& r = s.boundaries[i];
    const std::uint32_t next = i + 1 < n ? s.boundaries[i + 1].out_of_light : 0;
    marks = marks && r.out_of_light != kMismatchedMarks && r.into_light != kMismatchedMarks;
    marks = marks && (i > 0 || r.out_of_light == 0) && r.into_light == next;
    if (r.into_light == 0) continue;
    marks = marks && (degree == 0 || degree == r.into_light);
    degree = r.into_light;
    any = true;
  }
  for (std::size_t i = 1; any && i < n; ++i)
    marks = marks && (s.boundaries[i].out_of_light != 0) == light::on_line(s.sizes, s.materials, i);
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

void Item<coeffs::mie::BoundaryRecord>::put(Writer& w, const coeffs::mie::BoundaryRecord& r) {
  using coeffs::mie::RadialSet;
  auto set = [&](const RadialSet& q) {
    for (Complex z : {q.j, q.jr, q.h, q.hr, q.dj, q.djr, q.dh, q.dhr}) w.put_complex(z);
  };
  for (Complex z : r.z) w.put_complex(z);
  w.put_complex(r.z_in);
  w.put_complex(r.z_out);
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint32_t light = k < 2 ? r.out_of_light : r.into_light;
    set(light != 0 ? coeffs::mie::light_mark(light) : r.radial[k]);
  }
  for (Complex z : r.m) w.put_complex(z);
  for (Complex z : r.before) w.put_complex(z);
}

Result<coeffs::mie::BoundaryRecord> Item<coeffs::mie::BoundaryRecord>::get(SavedCursor& c) {
  using coeffs::mie::RadialSet;
  if (!c.has(bytes)) return invalid_state();
  coeffs::mie::BoundaryRecord r{};
  auto value = [&](Complex& z) { z = read_complex(c).value(); };
  for (Complex& z : r.z) value(z);
  value(r.z_in);
  value(r.z_out);
  for (RadialSet& q : r.radial)
    for (Complex* z : {&q.j, &q.jr, &q.h, &q.hr, &q.dj, &q.djr, &q.dh, &q.dhr}) value(*z);
  for (Complex& z : r.m) value(z);
  for (Complex& z : r.before) value(z);
  // a shell's marks into the light fields, its sets 0 as a recording leaves them
  std::uint32_t marks[4];
  for (std::size_t k = 0; k < 4; ++k) marks[k] = coeffs::mie::marked_degree(r.radial[k]);
  auto light = [&](std::size_t k) { return marks[k] == marks[k + 1] ? marks[k] : coeffs::mie::kMismatchedMarks; };
  r.out_of_light = light(0);
  r.into_light = light(2);
  for (std::size_t k = 0; k < 4; ++k)
    if (marks[k] != 0) r.radial[k] = RadialSet{};
  return r;
}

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
