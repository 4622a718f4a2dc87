/*
 * Converts spherical and cylindrical bases to and from their saved bytes. Readers and writers
 * mirror each other: counted mode entries, then counted positions, with one kind byte in front of
 * a tagged basis. The order of the calls is the format, so a change on one side needs its twin on
 * the other. Whole-basis readers check the decoded result before returning it, while skip_basis
 * walks the same layout without decoding entries.
 */
#include "nuvrel/saved/basis.hpp"

namespace nuvrel::saved {

Result<basis::SphericalEntry> read_spherical_entry(SavedCursor& c) {
  // One check covers all four reads, since take hands back a bare value and cannot report a short
  // input. The fields add up to 8 + 4 + 4 + 1 = 17 bytes.
  if (!c.has(kSphericalEntryBytes)) return invalid_state();
  basis::SphericalEntry e;
  e.position = detail::take<std::uint64_t>(c);
  e.mode.l = detail::take<std::uint32_t>(c);
  // Negative m travels as its 32-bit two's complement: 0xFFFFFFFF reads back as -1.
  e.mode.m = static_cast<std::int32_t>(detail::take<std::uint32_t>(c));
  e.mode.pol = detail::take<std::uint8_t>(c);
  return e;
}

Result<basis::CylindricalEntry> read_cylindrical_entry(SavedCursor& c) {
  if (!c.has(kCylindricalEntryBytes)) return invalid_state();
  basis::CylindricalEntry e;
  e.position = detail::take<std::uint64_t>(c);
  e.mode.kz = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  e.mode.m = static_cast<std::int32_t>(detail::take<std::uint32_t>(c));
  e.mode.pol = detail::take<std::uint8_t>(c);
  return e;
}

Result<std::vector<basis::Position>> read_positions(SavedCursor& c) {
  return read_counted(c, kPositionBytes, read_position_item);
}

namespace {
// The check runs last because it receives the whole basis; an error at any step returns at once
// and drops the partial result.
template <class Basis, class Entry, class Check>
Result<Basis> read_checked(SavedCursor& c, std::uint64_t entry_size, Entry entry, Check check) {
  Basis b;
  NUVREL_ASSIGN(b.entries, read_counted(c, entry_size, entry));
  NUVREL_ASSIGN(b.positions, read_positions(c));
  NUVREL_TRY(check(b));
  return b;
}
}  // namespace

Result<basis::SphericalBasis> read_spherical_basis(SavedCursor& c) {
  return read_checked<basis::SphericalBasis>(c, kSphericalEntryBytes, read_spherical_entry, basis::check_spherical);
}

Result<basis::CylindricalBasis> read_cylindrical_basis(SavedCursor& c) {
  return read_checked<basis::CylindricalBasis>(c, kCylindricalEntryBytes, read_cylindrical_entry,
                                               basis::check_cylindrical);
}

Result<basis::TaggedBasis> read_basis(SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint8_t tag, read_u8(c));
  if (tag == 0) {
    NUVREL_ASSIGN(basis::SphericalBasis b, read_spherical_basis(c));
    return basis::TaggedBasis(std::move(b));
  }
  if (tag == 1) {
    NUVREL_ASSIGN(basis::CylindricalBasis b, read_cylindrical_basis(c));
    return basis::TaggedBasis(std::move(b));
  }
  // An unknown tag leaves the layout of the following bytes undefined, so reading stops here.
  return invalid_state();
}

// No tag is read here, so the caller must already have consumed it and pass the entry size of that
// kind.
Result<BasisCounts> skip_basis(SavedCursor& c, std::uint64_t entry_size) {
  BasisCounts n;
  NUVREL_ASSIGN(n.modes, read_len(c, entry_size));
  NUVREL_TRY(skip(c, n.modes * entry_size));  // bounded by read_len: no overflow
  NUVREL_ASSIGN(n.positions, read_len(c, kPositionBytes));
  NUVREL_TRY(skip(c, n.positions * kPositionBytes));
  return n;
}

void write_positions(Writer& out, const std::vector<basis::Position>& positions) {
  out.put_word(positions.size());
  for (const basis::Position& p : positions) out.put_position(p);
}

namespace {
void write_entry(Writer& out, const basis::SphericalEntry& e) {
  out.put_word(e.position);
  out.put_u32(e.mode.l);
  out.put_i32(e.mode.m);
  out.put_u8(e.mode.pol);
}
void write_entry(Writer& out, const basis::CylindricalEntry& e) {
  out.put_word(e.position);
  out.put_f64(e.mode.kz);
  out.put_i32(e.mode.m);
  out.put_u8(e.mode.pol);
}
// The entry type selects the write_entry overload, so both kinds share one layout.
template <class Basis>
void write_any(Writer& out, const Basis& b) {
  out.put_word(b.entries.size());
  for (const auto& e : b.entries) write_entry(out, e);
  write_positions(out, b.positions);
}
}  // namespace

void write_spherical_basis(Writer& out, const basis::SphericalBasis& b) { write_any(out, b); }
void write_cylindrical_basis(Writer& out, const basis::CylindricalBasis& b) { write_any(out, b); }
void write_basis(Writer& out, const basis::TaggedBasis& b) {
  // Must yield 0 for spherical and 1 for cylindrical, the tags read_basis accepts.
  out.put_u8(static_cast<std::uint8_t>(basis::kind_of(b)));
  std::visit([&](const auto& x) { write_any(out, x); }, b);
}

}  // namespace nuvrel::saved
