// The saved particle cluster: family, d, e, the expansion (d bytes), the
// interaction (e bytes).
#include "nuvrel/cluster/particles.hpp"

namespace nuvrel::cluster::particles::saved {

namespace codec = nuvrel::saved;

Error invalid_state() { return Error::invalid("invalid native particle-cluster state"); }

namespace {

bool same_mode(const basis::SphericalMode& a, const basis::SphericalMode& b) {
  return a.l == b.l && a.m == b.m && a.pol == b.pol;
}
// kz is compared exactly, without a tolerance, because the two modes are expected to be copies.
bool same_mode(const basis::CylindricalMode& a, const basis::CylindricalMode& b) {
  return a.kz == b.kz && a.m == b.m && a.pol == b.pol;
}

}  // namespace

// Works out the byte lengths of both parts from the block sizes alone, without a state at hand: e
// for the interaction and d for the expansion.
Result<Parts> parts(std::span<const std::uint64_t> sizes, bool cylindrical) {
  Parts p;
  NUVREL_ASSIGN(p.e, cluster::saved::interaction_state_size(sizes));
  std::uint64_t n = 0;
  // The block sizes add up to the number of modes: sizes 6 and 16 give n = 22. A sum that wraps is
  // refused, as it would yield a length that is too short.
  for (std::uint64_t s : sizes)
    if (__builtin_add_overflow(n, s, &n)) return invalid_state();
  const std::uint64_t count = sizes.size();
  // The counts are passed twice because destination and source are the same basis, with n modes at
  // one position per block.
  NUVREL_ASSIGN(p.d, cylindrical ? cw::expansion::state_len(n, count, n, count)
                                 : sw::expansion::state_len(n, count, n, count));
  return p;
}

// The sizes come from the rows of the factor's local blocks, in particle order, which is what
// parts() expects when a state is saved.
std::vector<std::uint64_t> sizes_of(const ParticleClusterState& s) {
  std::vector<std::uint64_t> sizes;
  for (const ComplexMatrix& b : s.interaction.factor.local) sizes.push_back(b.rows);
  return sizes;
}

// The family and length arguments are not needed for writing, since the variant itself knows which
// record it holds.
void ExpansionBlock::put(codec::Writer& w, const ExpansionRecord& r, std::uint64_t, std::uint64_t) {
  std::visit([&](const auto& x) {
    using R = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>)
      sw::expansion::write_state(x, w);
    else
      cw::expansion::write_state(x, w);
  }, r);
}

// The reader sees exactly d bytes, so it cannot run on into the interaction that follows. Family 0
// is spherical and any other value is read as cylindrical; restore() has refused values above 1 by
// then.
Status ExpansionBlock::get(codec::SavedCursor& c, ExpansionRecord& r, std::uint64_t family, std::uint64_t d) {
  const std::span<const std::uint8_t> part(c.data, static_cast<std::size_t>(d));
  if (family == 0) {
    NUVREL_ASSIGN(r, sw::expansion::read_context_state(part));
  } else {
    NUVREL_ASSIGN(r, cw::expansion::read_context_state(part));
  }
  // The cursor moves by the declared length after a successful read, so that the interaction
  // starts at the right byte.
  c.advance(d);
  return ok_status();
}

void InteractionPart::put(codec::Writer& w, const InteractionState& s, std::uint64_t) {
  cluster::saved::write_interaction(s, w);
}

Status InteractionPart::get(codec::SavedCursor& c, InteractionState& s, std::uint64_t e) {
  // As with the expansion, the part is cut to its e bytes and decoded as a state of its own.
  NUVREL_ASSIGN(s, cluster::saved::read_interaction_state({c.data, static_cast<std::size_t>(e)}));
  c.advance(e);
  return ok_status();
}

Status consistent(const ParticleClusterState& s) {
  // The bases must be the one basis of the particles (the destination a copy
  // of the source), with one block per position; the coupling must be their
  // expansion.
  const bool consistent = std::visit([&](const auto& r) {
    const auto& dst = r.destination;
    const auto& src = r.source;
    const std::uint64_t n = s.interaction.interacting.rows;
    // The sizes are compared first, because the loops below index both entry lists by the same
    // counter.
    if (dst.entries.size() != n || src.entries.size() != n || s.interaction.interacting.cols != n) return false;
    // An expansion that is not singular is refused too, as the builders make theirs from outgoing
    // waves.
    if (dst.positions != src.positions || !r.singular) return false;
    for (std::size_t i = 0; i < dst.entries.size(); ++i) {
      const auto &a = dst.entries[i], &b = src.entries[i];
      if (a.position != b.position || !same_mode(a.mode, b.mode)) return false;
    }
    // k counts modes across all blocks, the same grouping rule as at construction: block j must
    // cover the modes at position j.
    std::uint64_t k = 0;
    const auto& local = s.interaction.factor.local;
    if (local.size() != src.positions.size()) return false;
    for (std::uint64_t j = 0; j < local.size(); ++j)
      for (std::uint64_t i = 0; i < local[j].rows; ++i, ++k)
        if (src.entries[k].position != j) return false;
    return true;
  }, s.expansion);
  if (!consistent) return invalid_state();
  // The coupling is computed afresh from the restored expansion instead of being taken on trust
  // from the stored factor.
  NUVREL_ASSIGN(const ComplexMatrix c, std::visit(
                    [](const auto& r) -> Result<ComplexMatrix> {
                      using R = std::decay_t<decltype(r)>;
                      if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>)
                        return sw::expansion::matrix(r);
                      else
                        return cw::expansion::matrix(r);
                    },
                    s.expansion));
  const ComplexMatrix& stored = s.interaction.factor.coupling;
  // Equality is exact. A stored coupling that differs in its last bit is refused, so the
  // recomputation has to reproduce the saved values precisely.
  for (std::uint64_t k = 0; k < stored.rows * stored.cols; ++k)
    if (!(stored.data[k] == c.data[k])) return invalid_state();
  return ok_status();
}

Result<std::uint64_t> state_size(std::span<const std::uint64_t> sizes, bool cylindrical) {
  return codec::Codec<ParticleClusterState>::size(sizes, cylindrical);
}
Result<numerics::Buffer<std::uint8_t>> write_state(const ParticleClusterState& s) {
  return codec::Codec<ParticleClusterState>::save(s);
}
Result<ParticleClusterState> read_state(std::span<const std::uint8_t> bytes) {
  return codec::Codec<ParticleClusterState>::restore(bytes);
}

}  // namespace nuvrel::cluster::particles::saved

namespace nuvrel::saved {

namespace ps = cluster::particles::saved;

namespace {

// Measures a record by its dimensions alone, and reports a failure of any kind as the one
// particle-cluster error.
Result<std::uint64_t> total(std::uint8_t family, std::uint64_t d, std::uint64_t e) {
  ps::Record<Dims> r;
  r.family = family;
  r.d = d;
  r.e = e;
  const Result<std::uint64_t> t = state_size(r);
  if (!t.ok()) return ps::invalid_state();
  return t;
}

}  // namespace

Result<std::uint64_t> Codec<cluster::ParticleClusterState>::size(std::span<const std::uint64_t> local_sizes,
                                                                 bool cylindrical) {
  NUVREL_ASSIGN(const ps::Parts p, ps::parts(local_sizes, cylindrical));
  return total(cylindrical ? 1 : 0, p.d, p.e);
}

Result<numerics::Buffer<std::uint8_t>> Codec<cluster::ParticleClusterState>::save(
    const cluster::ParticleClusterState& s) {
  // This relies on the order of the variant's alternatives: spherical at index 0, cylindrical at
  // index 1. The same numbers are written as the family byte.
  const bool cylindrical = s.expansion.index() == 1;
  NUVREL_ASSIGN(const ps::Parts p, ps::parts(ps::sizes_of(s), cylindrical));
  const std::uint8_t family = cylindrical ? 1 : 0;
  return write_state(total(family, p.d, p.e), [&](Writer& w) {
    detail::WriteVisitor v(w);
    // The view refers to the expansion and interaction in place, so saving does not duplicate the
    // matrices.
    ps::RecordView::fields(v, ps::RecordView{family, p.d, p.e, s.expansion, s.interaction});
  });
}

// The family and the two lengths give the exact length before either part
// is read; each part is read as a state of its own.
Result<cluster::ParticleClusterState> Codec<cluster::ParticleClusterState>::restore(
    std::span<const std::uint8_t> bytes) {
  // Must precede the read of bytes[0].
  if (bytes.empty()) return invalid_state();
  const std::uint8_t family = bytes[0];
  if (family > 1) return ps::invalid_state();
  // One family byte and two words of 8 bytes make 17, so both word reads below succeed.
  if (bytes.size() < 17) return invalid_state();
  SavedCursor cur(bytes.subspan(1));
  const std::uint64_t d = read_word(cur).value(), e = read_word(cur).value();
  const Result<std::uint64_t> t = total(family, d, e);
  if (!t.ok() || t.value() != bytes.size()) return ps::invalid_state();
  // The cursor goes back to the first byte, because the record's own fields include the family and
  // both lengths.
  cur = SavedCursor(bytes);
  NUVREL_ASSIGN(ps::Record<Data> r, read_fields<ps::Record>(cur));
  cluster::ParticleClusterState s{std::move(r.interaction), std::move(r.expansion)};
  // Each part may be valid by itself and still belong to another cluster, so the two are compared
  // before the state is returned.
  NUVREL_TRY(ps::consistent(s));
  return s;
}

}  // namespace nuvrel::saved
