// Saved states of the spherical lattice expansions: field lists of the
// bases, wavenumbers, split, flag and the cell's saved geometry (lattice
// form), or of the bases, flag and table sizes (tabulated form). The groups
// and plans are rebuilt by the reader.
#include <cmath>

#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/lattice/saved_item.hpp"
#include "nuvrel/sw/lattice.hpp"

namespace nuvrel::sw::expansion_lattice_state {

namespace {

// The part of the saved lattice state that follows the two bases and the wavenumbers. write_state
// fills it by position as {eta, helicity, cell}, so the members must keep that order. The cell's
// type depends on L, because the same template describes more than one form of the state.
template <class L>
struct LatticeTail {
  Complex eta{};
  bool helicity = false;
  saved::Geometry<L> cell{};
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.eta);
    v.value(s.helicity);
    v.value(s.cell);
  }
};

namespace ex = nuvrel::expansion;
using LatticePayload = ex::PayloadWith<ex::SphericalSide, ex::SphericalSide, LatticeTail>;

// Puts a restored state through check_lattice_inputs and passes on whatever error that gives. The
// split is tested separately, and a non-finite value is reported as an invalid state.
Status check(const LatticePayload::State<saved::Data>& s) {
  NUVREL_TRY(check_lattice_inputs(s.destination, s.source, {s.k0, s.k1}, s.helicity));
  if (!isfinite(s.eta)) return saved::invalid_state();
  return Ok{};
}

// L picks the form: Data holds real bases, while Dims holds a pair of sizes for each basis, enough
// to work out a length. Both are built by position, so a new or moved member means changing size
// and save too.
template <class L>
struct TableState {
  typename L::Spherical destination, source;
  bool helicity = false;
  std::uint64_t pd = 0, ps = 0, channels = 0, harmonics = 0;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.basis(s.destination);
    v.basis(s.source);
    v.value(s.helicity);
    v.value(s.pd);
    v.value(s.ps);
    v.value(s.channels);
    v.value(s.harmonics);
  }
  // Needs the entries themselves, so it exists for the Data form alone. The sizes must agree with
  // the bases: with highest degrees 2 and 3, l is 2 + 3 + 1 = 6 and harmonics must be 36. Two
  // channels need the helicity flag, but one channel is accepted with or without it. Widening
  // before the addition keeps large degrees from wrapping.
  static Status check(const TableState& s)
    requires std::is_same_v<L, saved::Data>
  {
    std::uint32_t ld = 0, ls = 0;
    for (const auto& e : s.destination.entries) ld = std::max(ld, e.mode.l);
    for (const auto& e : s.source.entries) ls = std::max(ls, e.mode.l);
    const std::uint64_t l = static_cast<std::uint64_t>(ld) + ls + 1;
    if (s.pd != s.destination.positions.size() || s.ps != s.source.positions.size() || s.channels < 1 ||
        s.channels > 2 || (s.channels == 2 && !s.helicity) || s.harmonics != l * l)
      return saved::invalid_state();
    return Ok{};
  }
};

// The bases and flag of a read state into its record, the groups rebuilt.
template <class R, class S>
Status take_bases(R& r, S& s) {
  // The groups are built first, since the next two lines move the bases out of s.
  NUVREL_ASSIGN(r.groups, expansion::build_groups(s.destination, s.source, s.helicity));
  r.destination = std::move(s.destination);
  r.source = std::move(s.source);
  r.helicity = s.helicity;
  return Ok{};
}

}  // namespace

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return LatticePayload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_state(const SphericalLatticeExpansionRecord& r) {
  return LatticePayload::write(r, {r.eta, r.helicity, r.cell});
}

Result<SphericalLatticeExpansionRecord> read_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(LatticePayload::State<saved::Data> s, LatticePayload::read(payload));
  // Runs before the groups are built, so take_bases sees only bases and a flag that passed.
  NUVREL_TRY(check(s));
  SphericalLatticeExpansionRecord r;
  NUVREL_TRY(take_bases(r, s));
  // A recording refuses such groups before any sum; restored, they would sum
  // every harmonic up to the limit before failing.
  if (!expansion::check_degrees(r.groups).ok()) return saved::invalid_state();
  r.ks = {s.k0, s.k1};
  r.eta = s.eta;
  r.cell = s.cell;
  return r;
}

}  // namespace nuvrel::sw::expansion_lattice_state

namespace nuvrel::saved {

using sw::LatticeTableRecord;
using sw::expansion_lattice_state::TableState;

// The arguments come as both counts, then both position counts, and are regrouped here into one
// pair per basis. The flag and the four numbers are passed as zeros, so the length depends on the
// basis sizes alone.
Result<std::uint64_t> Codec<LatticeTableRecord>::size(std::uint64_t destination_count, std::uint64_t source_count,
                                                      std::uint64_t destination_positions,
                                                      std::uint64_t source_positions) {
  return state_size(TableState<Dims>{
      {destination_count, destination_positions}, {source_count, source_positions}, false, 0, 0, 0, 0});
}

Result<numerics::Buffer<std::uint8_t>> Codec<LatticeTableRecord>::save(const LatticeTableRecord& r) {
  const TableState<Data> s{r.destination,       r.source,   r.helicity, r.destination_positions,
                           r.source_positions, r.channels, r.harmonics};
  return saved::save(s);
}

Result<LatticeTableRecord> Codec<LatticeTableRecord>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(TableState<Data> s, saved::restore<TableState>(bytes));
  LatticeTableRecord r;
  NUVREL_TRY(sw::expansion_lattice_state::take_bases(r, s));
  r.destination_positions = s.pd;
  r.source_positions = s.ps;
  r.channels = s.channels;
  r.harmonics = s.harmonics;
  return r;
}

}  // namespace nuvrel::saved
