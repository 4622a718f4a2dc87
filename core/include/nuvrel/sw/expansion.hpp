// The expansion matrix between two spherical bases: entry (i, j) translates
// the source mode j at its position into the destination mode i at its own,
// across the displacement destination minus source position, with the
// wavenumber of the source mode's polarization. The modes are grouped by
// position pair; each group is one block, one translation plan evaluated at
// the group's displacement, and groups with equal mode lists share a plan.
// The derivatives are in the positions of both bases and the two wavenumbers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/expansion/expansion.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::sw::expansion {

// One block: the modes of one destination position (rows) and of one source
// position (columns), in basis order.
struct ExpansionGroup {
  std::vector<std::uint64_t> rows, cols;
  std::vector<std::uint8_t> source_pols;
  plan::PlanHandle plan;
  std::uint64_t destination_position = 0, source_position = 0;
  std::array<double, 3> displacement{};
};

struct SphericalExpansionRecord {
  basis::SphericalBasis destination;
  basis::SphericalBasis source;
  std::vector<ExpansionGroup> groups;
  basis::Wavenumbers ks{};
  bool singular = false;
  bool helicity = false;
};

// One group per pair of used positions (destination positions ascending,
// then source positions), plans shared between equal mode lists. The groups
// and every distinct plan, with `also` bytes more that the caller keeps
// beside them, are counted before any is built (sw::plan::check_fits).
Result<std::vector<ExpansionGroup>> build_groups(const basis::SphericalBasis& destination,
                                                 const basis::SphericalBasis& source, bool helicity,
                                                 std::uint64_t also = 0);

// The basis checks (destination, then source), then the media check with zero
// wavenumbers allowed; `also` as for build_groups.
Result<SphericalExpansionRecord> prepare(basis::SphericalBasis destination, basis::SphericalBasis source,
                                         const basis::Wavenumbers& ks, bool helicity, bool singular,
                                         std::uint64_t also = 0);

// The matrix of a prepared record (rows destination modes, column-major).
Result<numerics::ComplexMatrix> matrix(const SphericalExpansionRecord& r);

// Both derivatives give "non-finite translation or derivative" where they
// leave the double range.
Result<numerics::ComplexMatrix> pushforward(const SphericalExpansionRecord& r, const nuvrel::expansion::Tangents& t);
// "invalid expansion cotangent".
Result<basis::ExpansionGradient> pullback(const SphericalExpansionRecord& r, const numerics::ComplexMatrix& cotangent);

// 16 + 17 a + 24 b + 16 + 17 c + 24 d + 34, or "invalid native derivative state".
Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
Result<numerics::Buffer<std::uint8_t>> write_context_state(const SphericalExpansionRecord& r);
// The payload appended to a larger state (sized with state_len).
void write_state(const SphericalExpansionRecord& r, saved::Writer& out);
// Decoded with the basis checks, then prepared again (content errors keep their texts).
Result<SphericalExpansionRecord> read_context_state(std::span<const std::uint8_t> payload);

}  // namespace nuvrel::sw::expansion
