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
bool same_mode(const basis::CylindricalMode& a, const basis::CylindricalMode& b) {
  return a.kz == b.kz && a.m == b.m && a.pol == b.pol;
}

struct Parts {
  std::uint64_t d = 0, e = 0;
};

Result<Parts> parts(std::span<const std::uint64_t> sizes, bool cylindrical) {
  Parts p;
  NUVREL_ASSIGN(p.e, cluster::saved::interaction_state_size(sizes));
  std::uint64_t n = 0;
  for (std::uint64_t s : sizes)
    if (__builtin_add_overflow(n, s, &n)) return invalid_state();
  const std::uint64_t count = sizes.size();
  NUVREL_ASSIGN(p.d, cylindrical ? cw::expansion::state_len(n, count, n, count)
                                 : sw::expansion::state_len(n, count, n, count));
  return p;
}

Result<std::uint64_t> total(const Parts& p) {
  std::uint64_t t;
  if (__builtin_add_overflow(p.d, p.e, &t) || __builtin_add_overflow(t, std::uint64_t{17}, &t)) return invalid_state();
  return t;
}

}  // namespace

Result<std::uint64_t> state_size(std::span<const std::uint64_t> sizes, bool cylindrical) {
  NUVREL_ASSIGN(const Parts p, parts(sizes, cylindrical));
  return total(p);
}

Result<numerics::Buffer<std::uint8_t>> write_state(const ParticleClusterState& s) {
  std::vector<std::uint64_t> sizes;
  for (const ComplexMatrix& b : s.interaction.factor.local) sizes.push_back(b.rows);
  const bool cylindrical = s.expansion.index() == 1;
  NUVREL_ASSIGN(const Parts p, parts(sizes, cylindrical));
  return codec::write_state(total(p), [&](codec::Writer& w) {
    w.put_u8(cylindrical ? 1 : 0);
    w.put_word(p.d);
    w.put_word(p.e);
    std::visit([&](const auto& r) {
      using R = std::decay_t<decltype(r)>;
      if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>)
        sw::expansion::write_state(r, w);
      else
        cw::expansion::write_state(r, w);
    }, s.expansion);
    cluster::saved::write_interaction(s.interaction, w);
  });
}

Result<ParticleClusterState> read_state(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return codec::invalid_state();
  const std::uint8_t family = bytes[0];
  if (family > 1) return invalid_state();
  if (bytes.size() < 17) return codec::invalid_state();
  codec::SavedCursor cur(bytes.subspan(1));
  const std::uint64_t d = codec::read_word(cur).value(), e = codec::read_word(cur).value();
  const Result<std::uint64_t> t = total({d, e});
  if (!t.ok() || t.value() != bytes.size()) return invalid_state();
  const auto expansion_part = bytes.subspan(17, static_cast<std::size_t>(d));
  const auto interaction_part = bytes.subspan(17 + static_cast<std::size_t>(d));
  ParticleClusterState s;
  if (family == 0) {
    NUVREL_ASSIGN(s.expansion, sw::expansion::read_context_state(expansion_part));
  } else {
    NUVREL_ASSIGN(s.expansion, cw::expansion::read_context_state(expansion_part));
  }
  NUVREL_ASSIGN(s.interaction, cluster::saved::read_interaction_state(interaction_part));
  // The bases must be the one basis of the particles (the destination a copy
  // of the source), with one block per position; the coupling must be their
  // expansion.
  const bool consistent = std::visit([&](const auto& r) {
    const auto& dst = r.destination;
    const auto& src = r.source;
    const std::uint64_t n = s.interaction.interacting.rows;
    if (dst.entries.size() != n || src.entries.size() != n || s.interaction.interacting.cols != n) return false;
    if (dst.positions != src.positions || !r.singular) return false;
    for (std::size_t i = 0; i < dst.entries.size(); ++i) {
      const auto &a = dst.entries[i], &b = src.entries[i];
      if (a.position != b.position || !same_mode(a.mode, b.mode)) return false;
    }
    std::uint64_t k = 0;
    const auto& local = s.interaction.factor.local;
    if (local.size() != src.positions.size()) return false;
    for (std::uint64_t j = 0; j < local.size(); ++j)
      for (std::uint64_t i = 0; i < local[j].rows; ++i, ++k)
        if (src.entries[k].position != j) return false;
    return true;
  }, s.expansion);
  if (!consistent) return invalid_state();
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
  for (std::uint64_t k = 0; k < stored.rows * stored.cols; ++k)
    if (!(stored.data[k] == c.data[k])) return invalid_state();
  return s;
}

}  // namespace nuvrel::cluster::particles::saved
