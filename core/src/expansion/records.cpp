/*
 * Turns expansion records and lattice expansion records into byte buffers and back. A saved state
 * is one leading byte, the index of the alternative the record variant holds, followed by the
 * payload from that alternative's own writer. Restoring reads the byte first and hands the rest to
 * the matching reader. The size functions give the buffer length from mode and position counts
 * alone, so their numbering of families has to agree with saving and restoring.
 */
#include "nuvrel/expansion/records.hpp"

#include <cstring>
#include <type_traits>

namespace nuvrel::saved {

using expansion::ExpansionRecord;
using expansion::LatticeExpansionRecord;
namespace lattice_state = sw::expansion_lattice_state;

namespace {

// The family byte, then the payload as its writer made it.
Result<numerics::Buffer<std::uint8_t>> framed(std::uint8_t family, Result<numerics::Buffer<std::uint8_t>> written) {
  // The writer's result arrives unchecked, so a failed write returns its own error here, before
  // the output is allocated.
  NUVREL_ASSIGN(numerics::Buffer<std::uint8_t> payload, std::move(written));
  NUVREL_ASSIGN(numerics::Buffer<std::uint8_t> out, numerics::alloc_buffer<std::uint8_t>(payload.size() + 1));
  out[0] = family;
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (payload.size() != 0) std::memcpy(out.data() + 1, payload.data(), payload.size());
  return out;
}

Error invalid_lattice_context() { return Error::invalid("invalid saved lattice context"); }

}  // namespace

Result<std::uint64_t> Codec<ExpansionRecord>::size(std::uint64_t destination_modes,
                                                   std::uint64_t destination_positions, std::uint64_t source_modes,
                                                   std::uint64_t source_positions, std::uint64_t family) {
  // This zero is only a starting value: each valid family overwrites it and the default case
  // returns an error.
  Result<std::uint64_t> n = std::uint64_t{0};
  switch (family) {
    case 0:
      n = sw::expansion::state_len(destination_modes, destination_positions, source_modes, source_positions);
      break;
    case 1:
      n = cw::expansion::state_len(destination_modes, destination_positions, source_modes, source_positions);
      break;
    case 2:
      n = cw::to_sw::state_len(destination_modes, destination_positions, source_modes, source_positions);
      break;
    default:
      return Error::invalid("invalid expansion family");
  }
  NUVREL_ASSIGN(const std::uint64_t payload, std::move(n));
  // Adding the family byte to UINT64_MAX would wrap to 0, so the largest payload accepted is
  // UINT64_MAX - 1.
  if (payload == UINT64_MAX) return Error::invalid("saved expansion size overflow");
  return payload + 1;
}

Result<numerics::Buffer<std::uint8_t>> Codec<ExpansionRecord>::save(const ExpansionRecord& r) {
  auto payload = [](const auto& x) {
    using R = std::decay_t<decltype(x)>;
    // The final else takes any alternative not named above it, so a further record type needs its
    // own branch here.
    if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>)
      return sw::expansion::write_context_state(x);
    else if constexpr (std::is_same_v<R, cw::expansion::CylindricalExpansionRecord>)
      return cw::expansion::write_context_state(x);
    else
      return cw::to_sw::write_context_state(x);
  };
  // The variant index becomes the stored byte, so reordering the alternatives would make restore
  // pick the wrong reader for states already saved.
  return framed(static_cast<std::uint8_t>(r.index()), std::visit(payload, r));
}

Result<ExpansionRecord> Codec<ExpansionRecord>::restore(std::span<const std::uint8_t> bytes) {
  // Both subspan(1) and bytes[0] need at least one byte. A state of exactly one byte passes and
  // gives the reader an empty payload.
  if (bytes.empty()) return Error::invalid("empty expansion state");
  const std::span<const std::uint8_t> payload = bytes.subspan(1);
  switch (bytes[0]) {
    case 0: {
      NUVREL_ASSIGN(auto r, sw::expansion::read_context_state(payload));
      return ExpansionRecord(std::move(r));
    }
    case 1: {
      NUVREL_ASSIGN(auto r, cw::expansion::read_context_state(payload));
      return ExpansionRecord(std::move(r));
    }
    case 2: {
      NUVREL_ASSIGN(auto r, cw::to_sw::read_context_state(payload));
      return ExpansionRecord(std::move(r));
    }
    default:
      return Error::invalid("invalid expansion family");
  }
}

Result<std::uint64_t> Codec<LatticeExpansionRecord>::size(std::uint64_t destination_count, std::uint64_t source_count,
                                                          std::uint64_t destination_positions,
                                                          std::uint64_t source_positions, bool cylindrical) {
  // The counts are regrouped by side for the callee: size(3, 5, 1, 2, cylindrical) passes 3, 1, 5,
  // 2.
  NUVREL_ASSIGN(const std::uint64_t payload,
                cylindrical ? cw::expansion::lattice_state_len(destination_count, destination_positions, source_count,
                                                               source_positions)
                            : lattice_state::state_len(destination_count, destination_positions, source_count,
                                                       source_positions));
  if (payload == UINT64_MAX) return invalid_lattice_context();
  return payload + 1;
}

Result<numerics::Buffer<std::uint8_t>> Codec<LatticeExpansionRecord>::save(const LatticeExpansionRecord& r) {
  return framed(static_cast<std::uint8_t>(r.index()), r.index() == 0 ? lattice_state::write_state(std::get<0>(r))
                                                                      : cw::expansion::write_lattice_state(std::get<1>(r)));
}

Result<LatticeExpansionRecord> Codec<LatticeExpansionRecord>::restore(std::span<const std::uint8_t> bytes) {
  // The empty test has to come first, since bytes[0] is read right after it. Past this line the
  // byte is 0 or 1, so the code after the if handles 1 alone.
  if (bytes.empty() || bytes[0] > 1) return invalid_lattice_context();
  if (bytes[0] == 0) {
    NUVREL_ASSIGN(sw::SphericalLatticeExpansionRecord r, lattice_state::read_state(bytes.subspan(1)));
    return LatticeExpansionRecord(std::move(r));
  }
  NUVREL_ASSIGN(cw::expansion::CylindricalLatticeExpansionRecord r, cw::expansion::read_lattice_state(bytes.subspan(1)));
  return LatticeExpansionRecord(std::move(r));
}

}  // namespace nuvrel::saved
