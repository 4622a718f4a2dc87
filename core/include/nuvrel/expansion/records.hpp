// The records behind the two expansion context classes, one alternative per
// family. A saved state is the family byte (the variant index) followed by
// the family's own payload.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "nuvrel/cw/expansion.hpp"
#include "nuvrel/cw/lattice.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/sw/expansion.hpp"
#include "nuvrel/sw/lattice.hpp"

namespace nuvrel::expansion {

using ExpansionRecord = std::variant<sw::expansion::SphericalExpansionRecord, cw::expansion::CylindricalExpansionRecord,
                                     cw::to_sw::CylindricalToSphericalRecord>;
using LatticeExpansionRecord =
    std::variant<sw::SphericalLatticeExpansionRecord, cw::expansion::CylindricalLatticeExpansionRecord>;

}  // namespace nuvrel::expansion

// "empty expansion state" and "invalid expansion family" for a state without
// a known family byte; the payload's own faults after it.
template <>
struct nuvrel::saved::Codec<nuvrel::expansion::ExpansionRecord> {
  // "invalid expansion family" for a family past 2, "saved expansion size
  // overflow" when the frame does not fit 64 bits.
  static Result<std::uint64_t> size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                    std::uint64_t source_modes, std::uint64_t source_positions, std::uint64_t family);
  static Result<numerics::Buffer<std::uint8_t>> save(const expansion::ExpansionRecord& r);
  static Result<expansion::ExpansionRecord> restore(std::span<const std::uint8_t> bytes);
};

// "invalid saved lattice context" for a state without a known family byte,
// or whose frame does not fit 64 bits.
template <>
struct nuvrel::saved::Codec<nuvrel::expansion::LatticeExpansionRecord> {
  static Result<std::uint64_t> size(std::uint64_t destination_count, std::uint64_t source_count,
                                    std::uint64_t destination_positions, std::uint64_t source_positions,
                                    bool cylindrical);
  static Result<numerics::Buffer<std::uint8_t>> save(const expansion::LatticeExpansionRecord& r);
  static Result<expansion::LatticeExpansionRecord> restore(std::span<const std::uint8_t> bytes);
};
