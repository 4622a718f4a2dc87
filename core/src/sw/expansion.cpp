#include "nuvrel/sw/expansion.hpp"

#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/sw/cartesian.hpp"

namespace nuvrel::sw::expansion {

namespace {

using nuvrel::expansion::EntryJet;

// The column family over a record.
struct Columns : nuvrel::expansion::RecordColumns<SphericalExpansionRecord> {
  struct Column {
    std::uint64_t j;
    Complex k;
  };
  Column column(std::uint64_t j) const { return {j, r.ks[r.source.entries[j].mode.pol]}; }
  Result<EntryJet> jet(const Column& c, std::uint64_t i) const {
    NUVREL_ASSIGN(const CartesianTranslationJet j,
                  cartesian_translation(r.destination.entries[i].mode, r.source.entries[c.j].mode, c.k,
                                        displacement(i, c.j), r.helicity, r.singular));
    return EntryJet{j[0], {j[1], j[2], j[3]}, j[4]};
  }
  Result<Complex> value(const Column& c, std::uint64_t i) const {
    NUVREL_ASSIGN(const EntryJet e, jet(c, i));
    return e.v;
  }
};

// singular, then helicity.
using Payload = nuvrel::expansion::Payload<nuvrel::expansion::SphericalSide, nuvrel::expansion::SphericalSide, 2>;

}  // namespace

Result<SphericalExpansionRecord> prepare(basis::SphericalBasis destination, basis::SphericalBasis source,
                                         const basis::Wavenumbers& ks, bool helicity, bool singular) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_spherical(source));
  NUVREL_TRY(basis::check_media(ks, helicity, true));
  return SphericalExpansionRecord{std::move(destination), std::move(source), ks, singular, helicity};
}

Result<numerics::ComplexMatrix> matrix(const SphericalExpansionRecord& r) {
  return nuvrel::expansion::column_matrix(Columns{{r}});
}

Result<numerics::ComplexMatrix> pushforward(const SphericalExpansionRecord& r, const nuvrel::expansion::Tangents& t) {
  return nuvrel::expansion::column_pushforward(Columns{{r}}, t);
}

Result<basis::ExpansionGradient> pullback(const SphericalExpansionRecord& r, const numerics::ComplexMatrix& cotangent) {
  return nuvrel::expansion::column_pullback(Columns{{r}}, cotangent, "invalid expansion cotangent");
}

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return Payload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_context_state(const SphericalExpansionRecord& r) {
  return Payload::write(r, {r.singular, r.helicity});
}

void write_state(const SphericalExpansionRecord& r, saved::Writer& out) {
  Payload::append(out, r, {r.singular, r.helicity});
}

Result<SphericalExpansionRecord> read_context_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(auto p, Payload::read(payload));
  return prepare(std::move(p.destination), std::move(p.source), {p.k0, p.k1}, p.flags[1], p.flags[0]);
}

}  // namespace nuvrel::sw::expansion
