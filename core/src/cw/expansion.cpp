/*
 * Builds the matrix that translates between two cylindrical bases, and its forward and reverse
 * derivatives. Many entry pairs share one translation, so couplings first lists the distinct ones
 * and stores, for each coupled pair, the index of its coupling. coupling_jets then evaluates a
 * listed coupling at most once, and matrix, pushforward and pullback spread or gather the results
 * through that index. The pair number k from each_coupled_pair is the position in the table's
 * pairs, so later walks must use the same entries in the same order as the walk that built it.
 */
#include "nuvrel/cw/expansion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "nuvrel/expansion/payload.hpp"

namespace nuvrel::cw::expansion {

namespace {

constexpr std::uint64_t kParallelCouplings = 64;

// Finite jets and tangents whose derivative leaves the double range (a
// position near 1e308 times an axial tangent, say).
constexpr const char* kDerivative = "non-finite cylindrical translation or derivative";

// Everything the jet of a pair depends on within one record: both positions, kz, the order
// difference n and, unless folded, the polarization. kz is held as its bits, so -0.0 and 0.0 are
// separate keys although they couple.
struct Key {
  std::uint64_t d, s, kz;
  std::int32_t n;
  std::uint8_t pol;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    // Going through uint32_t gives a negative n its 32-bit pattern without sign extension: -1
    // enters as 0xFFFFFFFF. Collisions cost time only, as operator== compares all the fields.
    std::uint64_t h = k.d * 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t v : {k.s, k.kz, static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.n)),
                            static_cast<std::uint64_t>(k.pol)})
      h = (h ^ v) * 0x100000001B3ULL + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

// The jet of every coupling (those with skip(c) set stay zero), on the pool
// from 64 couplings.
template <class Skip>
Result<std::vector<TranslationJet>> coupling_jets(const CylindricalExpansionRecord& r, Skip&& skip) {
  const auto& cs = r.couplings.couplings;
  std::vector<TranslationJet> out = numerics::sized_vector<TranslationJet>(cs.size());
  const std::uint64_t n = cs.size();
  const std::uint64_t chunk = threads::min_chunk(n, threads::current_num_threads());
  // Chunks cover disjoint ranges of c and out has its full size beforehand, so the workers write
  // without a lock.
  NUVREL_TRY(threads::for_each_chunk(n, chunk, kParallelCouplings, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t c = b; c < e; ++c) {
      if (skip(c)) continue;
      // The first pair seen stands for all pairs of the coupling, which have the same
      // displacement, kz, order difference and wavenumber.
      NUVREL_ASSIGN(out[c], element(r, cs[c].first_destination, cs[c].first_source));
    }
    return ok_status();
  }));
  return out;
}


// singular.
using Payload =
    nuvrel::expansion::Payload<nuvrel::expansion::CylindricalSide, nuvrel::expansion::CylindricalSide, 1>;

// Modes couple within a class of equal kz and pol; kz + 0.0 makes -0.0 and
// 0.0 one class.
using ModeClass = std::pair<std::uint64_t, std::uint8_t>;
ModeClass class_of(const basis::CylindricalMode& m) { return {std::bit_cast<std::uint64_t>(m.kz + 0.0), m.pol}; }

// The modes of one class at one position: their number and orders, and
// whether kz has both signs (zero: the couplings keep the source's sign).
struct ClassRun {
  std::uint64_t position;
  ModeClass mode_class;
  std::uint64_t count;
  std::int32_t lowest, highest;
  std::uint8_t signs;  // bit 0: +, bit 1: -
};

// By position and class; with equal wavenumbers both pols one class, as
// their couplings are.
std::vector<ClassRun> class_runs(std::span<const basis::CylindricalEntry> entries, bool fold) {
  std::vector<std::tuple<std::uint64_t, ModeClass, std::int32_t, bool>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    ModeClass c = class_of(e.mode);
    if (fold) c.second = 0;
    keys.emplace_back(e.position, c, e.mode.m, std::signbit(e.mode.kz));
  }
  // Sorting brings each position and class together with m ascending, so a run's first m is its
  // lowest and the latest m its highest, without comparisons.
  std::sort(keys.begin(), keys.end());
  std::vector<ClassRun> runs;
  for (const auto& [position, c, m, negative] : keys) {
    // Only a zero kz can collect both bits, since class_of merges no other values that differ in
    // sign.
    const std::uint8_t sign = negative ? 2 : 1;
    if (!runs.empty() && runs.back().position == position && runs.back().mode_class == c) {
      ++runs.back().count;
      runs.back().highest = m;
      runs.back().signs |= sign;
    } else {
      runs.push_back({position, c, 1, m, m, sign});
    }
  }
  return runs;
}

// A bound of the distinct couplings: per pair of positions and class, the
// coupled pairs, but no more than the differences of their orders (for each
// sign of a zero source kz).
// Nullopt past 2^64.
std::optional<std::uint64_t> coupling_bound(std::span<const basis::CylindricalEntry> destination,
                                            std::span<const basis::CylindricalEntry> source, bool fold) {
  const std::vector<ClassRun> d = class_runs(destination, fold), s = class_runs(source, fold);
  auto next_position = [](const std::vector<ClassRun>& runs, std::size_t i) {
    while (i + 1 < runs.size() && runs[i + 1].position == runs[i].position) ++i;
    return i + 1;
  };
  std::uint64_t bound = 0;
  for (std::size_t di = 0; di < d.size();) {
    const std::size_t dend = next_position(d, di);
    for (std::size_t si = 0; si < s.size();) {
      const std::size_t send = next_position(s, si);
      // Merges the two class lists, sorted alike by class_runs. The order is that of the bits of
      // kz, not of its value, which is enough to find matches.
      for (std::size_t a = di, b = si; a < dend && b < send;) {
        if (d[a].mode_class < s[b].mode_class) {
          ++a;
        } else if (s[b].mode_class < d[a].mode_class) {
          ++b;
        } else {
          // Differences source minus destination span the sum of both ranges plus one. Destination
          // orders -2 to 2 and source orders -1 to 1 give 4 + 2 + 1 = 7 differences, -3 to 3,
          // against 15 pairs. A zero kz with both signs doubles this, because Key tells the signs
          // apart.
          const std::uint64_t orders = (static_cast<std::uint64_t>(d[a].highest - d[a].lowest) +
                                        static_cast<std::uint64_t>(s[b].highest - s[b].lowest) + 1) *
                                       (s[b].signs == 3 ? 2 : 1);
          std::uint64_t pairs;
          if (__builtin_mul_overflow(d[a].count, s[b].count, &pairs)) pairs = orders;
          if (__builtin_add_overflow(bound, std::min(pairs, orders), &bound)) return std::nullopt;
          ++a, ++b;
        }
      }
      si = send;
    }
    di = dend;
  }
  return bound;
}

// The bytes of one distinct coupling at most: its entry in the table three
// times over (a growing vector holds its old and new blocks at once), and
// the jet and tangents computed for it afterwards (more than the node and
// buckets of the search for distinct couplings, freed before).
constexpr std::uint64_t kCouplingBytes = 3 * sizeof(CylindricalCoupling) + sizeof(TranslationJet) + 2 * sizeof(Complex);

}  // namespace

Result<CylindricalCouplingTable> couplings(std::span<const basis::CylindricalEntry> destination,
                                           std::span<const basis::CylindricalEntry> source,
                                           const basis::Wavenumbers& ks, std::uint64_t also) {
  // With equal wavenumbers both polarizations have the same jets, so one coupling serves both
  // under pol 0.
  const bool fold = ks[0] == ks[1];
  // Coupled pairs per class.
  std::map<ModeClass, std::uint64_t> per_class;
  // Counting per class avoids a walk over all pairs: 3 destination and 2 source entries in one
  // class add 3 twice, giving 6.
  for (const auto& d : destination) ++per_class[class_of(d.mode)];
  std::uint64_t count = 0;
  bool too_many = false;
  for (const auto& s : source)
    if (auto it = per_class.find(class_of(s.mode)); it != per_class.end())
      too_many |= __builtin_add_overflow(count, it->second, &count);
  if (too_many) return numerics::alloc_size_error(~std::uint64_t{0}, sizeof(std::uint32_t));
  // A table beyond physical memory is refused before calloc's lazy pages could promise it.
  NUVREL_TRY(numerics::check_physical(count, sizeof(std::uint32_t)));
  // With the distinct couplings and what the caller keeps beside them.
  const std::optional<std::uint64_t> distinct = coupling_bound(destination, source, fold);
  std::uint64_t bytes;
  // count * sizeof has no overflow test of its own and relies on check_physical having accepted
  // the same size above.
  if (!distinct || __builtin_mul_overflow(*distinct, kCouplingBytes, &bytes) ||
      __builtin_add_overflow(bytes, count * sizeof(std::uint32_t), &bytes) || __builtin_add_overflow(bytes, also, &bytes))
    return numerics::alloc_size_error(UINT64_MAX, 2);
  NUVREL_TRY(numerics::check_physical(bytes, 1));
  CylindricalCouplingTable t;
  NUVREL_ASSIGN(t.pairs, numerics::alloc_buffer<std::uint32_t>(count));
  // The visitor cannot return an error, so it sets this flag and skips the pair; the walk runs on
  // and the error is raised after it.
  bool overflow = false;
  try {
    std::unordered_map<Key, std::uint64_t, KeyHash> seen;
    each_coupled_pair(destination, source, [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
      const auto& d = destination[i];
      const auto& s = source[j];
      const std::uint8_t pol = fold ? 0 : s.mode.pol;
      const Key key{d.position, s.position, std::bit_cast<std::uint64_t>(s.mode.kz), s.mode.m - d.mode.m, pol};
      // The current size is the index a new coupling will get, so it is taken before push_back; a
      // known key keeps its first index.
      auto [it, fresh] = seen.try_emplace(key, t.couplings.size());
      if (fresh)
        t.couplings.push_back({d.position, s.position, s.mode.kz, key.n, pol, i, j});
      // pairs holds 32-bit indices, so 0xFFFFFFFF is the last index that fits.
      if (it->second > 0xFFFFFFFFULL) {
        overflow = true;
        return;
      }
      t.pairs[k] = static_cast<std::uint32_t>(it->second);
    });
  } catch (const std::bad_alloc&) {
    // Counted to fit, refused by the heap on the way: the count's error.
    return numerics::alloc_size_error(bytes, 1);
  }
  if (overflow) return Error::invalid("too many distinct cylindrical couplings");
  return t;
}

Result<CylindricalExpansionRecord> check_inputs(basis::CylindricalBasis destination, basis::CylindricalBasis source,
                                                const basis::Wavenumbers& ks, bool singular, std::uint64_t also) {
  NUVREL_TRY(basis::check_cylindrical(destination));
  NUVREL_TRY(basis::check_cylindrical(source));
  NUVREL_TRY(basis::check_media(ks, true, false));
  // Squares can vanish for a nonzero k, for instance 1e-200; refusing here reports it once, before
  // any translation is tried.
  for (const Complex& k : ks)
    if (k.re * k.re + k.im * k.im == 0.0) return Error::invalid("medium wavenumber squared underflows to zero");
  // The spans view the bases' entries, so the table is built before the bases are moved into the
  // record.
  NUVREL_ASSIGN(CylindricalCouplingTable t, couplings(destination.entries, source.entries, ks, also));
  return CylindricalExpansionRecord{std::move(destination), std::move(source), std::move(t), ks, singular};
}

Result<TranslationJet> element(const CylindricalExpansionRecord& r, std::uint64_t i, std::uint64_t j) {
  const auto& d = r.destination.entries[i];
  const auto& s = r.source.entries[j];
  const basis::Position& a = r.destination.positions[d.position];
  const basis::Position& b = r.source.positions[s.position];
  // The displacement is destination minus source, and the wavenumber is the one of the source
  // polarization. The derivatives by a position therefore enter with plus for the destination and
  // minus for the source.
  return cartesian_translation(d.mode, s.mode, r.ks[s.mode.pol], {a[0] - b[0], a[1] - b[1], a[2] - b[2]},
                               r.singular);
}

Result<numerics::ComplexMatrix> matrix(const CylindricalExpansionRecord& r) {
  NUVREL_ASSIGN(const std::vector<TranslationJet> jets, coupling_jets(r, [](std::uint64_t) { return false; }));
  return coupled_matrix(r.destination, r.source, r.couplings,
                        [&](std::uint64_t c, std::uint8_t) { return jets[c].v; });
}

// The transpose of coupled_matrix: adds the cotangent of each coupled pair into its coupling. The
// two polarizations stay apart because a folded coupling serves both while their wavenumbers have
// separate gradients. The data is column-major: with 3 rows, the pair i = 1, j = 2 reads element
// 7.
std::vector<std::array<Complex, 2>> coupled_sums(const basis::CylindricalBasis& destination,
                                                 const basis::CylindricalBasis& source,
                                                 const CylindricalCouplingTable& table,
                                                 const numerics::ComplexMatrix& cotangent) {
  const std::uint64_t rows = destination.entries.size();
  std::vector<std::array<Complex, 2>> sums = numerics::sized_vector<std::array<Complex, 2>>(table.couplings.size());
  each_coupled_pair(destination.entries, source.entries, [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    sums[table.pairs[k]][source.entries[j].mode.pol] += cotangent.data[j * rows + i];
  });
  return sums;
}

// One label per axial wavenumber in use, shared by both sides, in ascending order; axial tangents
// and gradients follow this order. The values 0.5, 0.0, -0.0, 0.5 give -0.0, 0.5: the zeros are
// merged by == and the first one stays.
std::vector<double> axial_wavenumbers(std::span<const basis::CylindricalEntry> destination,
                                      std::span<const basis::CylindricalEntry> source) {
  std::vector<double> v;
  v.reserve(destination.size() + source.size());
  for (const auto& e : destination) v.push_back(e.mode.kz);
  for (const auto& e : source) v.push_back(e.mode.kz);
  // The total order of doubles (-0.0 before 0.0); kz is finite.
  std::sort(v.begin(), v.end(),
            [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  v.erase(std::unique(v.begin(), v.end(), [](double a, double b) { return a == b; }), v.end());
  return v;
}

Result<numerics::ComplexMatrix> pushforward(const CylindricalExpansionRecord& r, const nuvrel::expansion::Tangents& t,
                                            std::optional<std::span<const double>> axial) {
  NUVREL_TRY(nuvrel::expansion::check_tangents(t, r.destination.positions.size(), r.source.positions.size()));
  std::vector<double> list;
  if (axial) {
    list = axial_wavenumbers(r.destination.entries, r.source.entries);
    bool ok = axial->size() == list.size();
    for (double v : *axial) ok = ok && std::isfinite(v);
    if (!ok) return Error::invalid("axial tangents must be finite and match shared labels");
  }
  NUVREL_ASSIGN(const std::vector<TranslationJet> jets, coupling_jets(r, [](std::uint64_t) { return false; }));
  const auto& cs = r.couplings.couplings;
  std::vector<std::array<Complex, 2>> tangent = numerics::sized_vector<std::array<Complex, 2>>(cs.size());
  for (std::size_t c = 0; c < cs.size(); ++c) {
    const TranslationJet& J = jets[c];
    const basis::Position& td = t.destination[cs[c].destination_position];
    const basis::Position& ts = t.source[cs[c].source_position];
    Complex base = J.d[0] * (td[0] - ts[0]) + J.d[1] * (td[1] - ts[1]) + J.d[2] * (td[2] - ts[2]);
    if (axial) base += J.d[4] * (*axial)[axial_index(list, cs[c].kz)];
    // Only the wavenumber term differs by polarization, so it is added per column; an unfolded
    // coupling is read at its own pol alone.
    for (int w = 0; w < 2; ++w) tangent[c][w] = base + J.d[3] * t.ks[w];
  }
  auto entry = [&](std::uint64_t c, std::uint8_t pol) { return tangent[c][pol]; };
  NUVREL_ASSIGN(numerics::ComplexMatrix m, coupled_matrix(r.destination, r.source, r.couplings, entry));
  NUVREL_TRY(finite_or(kDerivative, m.data));
  return m;
}

Result<AxialGradient> pullback(const CylindricalExpansionRecord& r, const numerics::ComplexMatrix& cotangent,
                               bool axial) {
  const std::uint64_t rows = r.destination.entries.size();
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, rows, r.source.entries.size(),
                                                "invalid cylindrical expansion cotangent"));
  const auto& cs = r.couplings.couplings;
  const std::vector<std::array<Complex, 2>> gathered = coupled_sums(r.destination, r.source, r.couplings, cotangent);
  auto zero = [&](std::uint64_t c) {
    const auto& s = gathered[c];
    return s[0] == Complex{0.0, 0.0} && s[1] == Complex{0.0, 0.0};
  };
  // Gathering comes first so that couplings with no cotangent are not evaluated; an error one of
  // them would give is then not raised either.
  NUVREL_ASSIGN(const std::vector<TranslationJet> jets, coupling_jets(r, zero));
  AxialGradient out;
  NUVREL_ASSIGN(out.gradient, basis::zero_gradient(r.destination.positions.size(), r.source.positions.size()));
  std::vector<double> list;
  if (axial) {
    list = axial_wavenumbers(r.destination.entries, r.source.entries);
    out.axial.assign(list.size(), 0.0);
  }
  for (std::size_t c = 0; c < cs.size(); ++c) {
    if (zero(c)) continue;
    const TranslationJet& J = jets[c];
    const Complex S = gathered[c][0] + gathered[c][1];
    // k is complex and keeps a complex gradient, cotangent times the conjugate of the derivative;
    // positions and kz are real and keep the real part of conj(cotangent) times derivative.
    out.gradient.ks[0] += gathered[c][0] * conj(J.d[3]);
    out.gradient.ks[1] += gathered[c][1] * conj(J.d[3]);
    for (int x = 0; x < 3; ++x) {
      const double g = (conj(S) * J.d[x]).re;
      out.gradient.destination[cs[c].destination_position][x] += g;
      out.gradient.source[cs[c].source_position][x] -= g;
    }
    // Couplings of equal kz add to one label, which moves the destination and source modes
    // together.
    if (axial) out.axial[axial_index(list, cs[c].kz)] += (conj(S) * J.d[4]).re;
  }
  NUVREL_TRY(finite_or(kDerivative, out.gradient.destination, out.gradient.source, out.gradient.ks, out.axial));
  return out;
}

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return Payload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_context_state(const CylindricalExpansionRecord& r) {
  return Payload::write(r, {r.singular});
}

void write_state(const CylindricalExpansionRecord& r, saved::Writer& out) { Payload::append(out, r, {r.singular}); }

Result<CylindricalExpansionRecord> read_context_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(auto p, Payload::read(payload));
  // Rebuilds the coupling table and repeats the input checks, so a saved payload meets the same
  // conditions as fresh input.
  return check_inputs(std::move(p.destination), std::move(p.source), {p.k0, p.k1}, p.flags[0]);
}

}  // namespace nuvrel::cw::expansion
