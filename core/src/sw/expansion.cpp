/*
 * Builds the matrix that translates spherical waves between two sets of positions, and its forward
 * and reverse derivatives. Preparing a record checks the bases and media, then forms one group per
 * pair of occupied positions, with translation plans shared between groups whose mode lists agree.
 * The matrix, pushforward and pullback run over these groups in parallel and differ in what they
 * ask of the plan. The saved state goes back through the same preparation when read, so the groups
 * are rebuilt rather than stored.
 */
#include "nuvrel/sw/expansion.hpp"

#include <map>
#include <utility>

#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::sw::expansion {

namespace {

// Finite coefficients and tangents whose derivative leaves the double range.
constexpr const char* kDerivative = "non-finite translation or derivative";

// singular, then helicity.
using Payload = nuvrel::expansion::Payload<nuvrel::expansion::SphericalSide, nuvrel::expansion::SphericalSide, 2>;

struct AtPosition {
  std::vector<std::uint64_t> indices;
  std::vector<SphericalMode> modes;
};

// Collects the basis entries by position. The map is ordered, so groups follow ascending position
// numbers whatever the order of the entries, and a position without modes gets no item.
std::map<std::uint64_t, AtPosition> modes_by_position(const basis::SphericalBasis& b) {
  std::map<std::uint64_t, AtPosition> out;
  for (std::uint64_t i = 0; i < b.entries.size(); ++i) {
    AtPosition& a = out[b.entries[i].position];
    a.indices.push_back(i);
    a.modes.push_back(b.entries[i].mode);
  }
  return out;
}

std::vector<std::uint64_t> labels(const std::vector<SphericalMode>& modes) {
  std::vector<std::uint64_t> out;
  out.reserve(modes.size());
  for (const SphericalMode& m : modes)
    out.push_back((std::uint64_t{m.l} << 40) | (static_cast<std::uint64_t>(m.m + 256) << 8) | m.pol);
  return out;
}

// The distinct mode lists of a basis's positions (first appearance first),
// and the number of each position's list.
struct DistinctLists {
  // Pointers to the mode vectors inside the position map, which must therefore outlive this struct
  // and stay unchanged.
  std::vector<const std::vector<SphericalMode>*> lists;
  // Indexed by the rank of a position in the map, not by its position number, as positions without
  // modes are absent.
  std::vector<std::uint64_t> of_position;
};

DistinctLists distinct_lists(const std::map<std::uint64_t, AtPosition>& by_position) {
  DistinctLists out;
  std::map<std::vector<std::uint64_t>, std::uint64_t> seen;
  for (const auto& [p, a] : by_position) {
    // An already known list keeps its earlier number. The key keeps the order of modes, so the
    // same modes in another order count as a different list.
    const auto [it, fresh] = seen.try_emplace(labels(a.modes), out.lists.size());
    if (fresh) out.lists.push_back(&a.modes);
    out.of_position.push_back(it->second);
  }
  return out;
}

bool at_origin(const ExpansionGroup& g) {
  return g.displacement[0] == 0.0 && g.displacement[1] == 0.0 && g.displacement[2] == 0.0;
}

// One task per group on the pool (inline below two groups or threads); the
// lowest failing group's error.
Status for_each_group(std::uint64_t n, threads::FunctionRef<Status(std::uint64_t)> task) {
  return threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t g = b; g < e; ++g) NUVREL_TRY(task(g));
    return ok_status();
  });
}

// Writes a group's blocks into the matrix: the column of a polarization-1
// source mode from the second block when there is one.
void scatter(const ExpansionGroup& g, const Complex* first, const Complex* second, numerics::ComplexMatrix& m) {
  const std::uint64_t rows = g.rows.size();
  for (std::uint64_t c = 0; c < g.cols.size(); ++c) {
    // Blocks are stored column by column, rows entries each. A null second block means both
    // polarizations share the first.
    const Complex* block = (second != nullptr && g.source_pols[c] == 1) ? second : first;
    for (std::uint64_t r = 0; r < rows; ++r) m(g.rows[r], g.cols[c]) = block[c * rows + r];
  }
}

bool equal_wavenumbers(const basis::Wavenumbers& ks) { return ks[0] == ks[1]; }

}  // namespace

Result<std::vector<ExpansionGroup>> build_groups(const basis::SphericalBasis& destination,
                                                 const basis::SphericalBasis& source, bool helicity,
                                                 std::uint64_t also) {
  const auto dmap = modes_by_position(destination), smap = modes_by_position(source);
  // Position pairs, and every distinct plan, grow with the product of the
  // bases: counted before anything is built, so that small inputs or states
  // cannot ask for more than the machine holds. Every distinct destination
  // list meets every distinct source list.
  std::uint64_t count, bytes;
  // Overflow in any of these three steps is reported as an impossible allocation, instead of
  // wrapping to a small count that would pass the check below.
  if (__builtin_mul_overflow(std::uint64_t{dmap.size()}, std::uint64_t{smap.size()}, &count) ||
      __builtin_mul_overflow(count, std::uint64_t{sizeof(ExpansionGroup)}, &bytes) ||
      __builtin_add_overflow(bytes, also, &bytes))
    return numerics::alloc_size_error(UINT64_MAX, 2);
  // Checked once for the groups alone, before the loop over list pairs, and again below with the
  // plans included.
  NUVREL_TRY(numerics::check_physical(bytes, 1));
  const DistinctLists dl = distinct_lists(dmap), sl = distinct_lists(smap);
  std::vector<std::uint64_t> plan_sizes;  // [destination list][source list]
  plan_sizes.reserve(dl.lists.size() * sl.lists.size());
  for (const auto* d : dl.lists)
    for (const auto* s : sl.lists) {
      // The size is kept because build takes it again as an argument, which avoids counting twice.
      NUVREL_ASSIGN(const std::uint64_t b, plan::plan_bytes(*d, *s, helicity));
      if (__builtin_add_overflow(bytes, b, &bytes)) return numerics::alloc_size_error(UINT64_MAX, 2);
      plan_sizes.push_back(b);
    }
  NUVREL_TRY(numerics::check_physical(bytes, 1));
  std::vector<plan::PlanHandle> plans(plan_sizes.size());
  std::vector<ExpansionGroup> groups;
  groups.reserve(count);
  std::uint64_t i = 0;
  for (const auto& [dp, d] : dmap) {
    std::uint64_t j = 0;
    for (const auto& [sp, s] : smap) {
      // Plans lie row by row over the distinct lists: with two source lists, destination list 1
      // and source list 0 use plan 2. The increment of j keeps it in step with the source map.
      const std::uint64_t at = dl.of_position[i] * sl.lists.size() + sl.of_position[j++];
      plan::PlanHandle& shared = plans[at];
      // The first group that needs a plan builds it; later groups with the same pair of lists take
      // another handle to it.
      if (!shared) {
        NUVREL_ASSIGN(plan::TranslationPlan p, plan::build(d.modes, s.modes, helicity, plan_sizes[at]));
        shared = std::make_shared<const plan::TranslationPlan>(std::move(p));
      }
      ExpansionGroup g;
      g.rows = d.indices;
      g.cols = s.indices;
      for (const SphericalMode& m : s.modes) g.source_pols.push_back(m.pol);
      g.plan = shared;
      g.destination_position = dp;
      g.source_position = sp;
      const basis::Position& a = destination.positions[dp];
      const basis::Position& b = source.positions[sp];
      // The displacement points from source to destination, which fixes the signs used in both
      // derivatives.
      g.displacement = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
      groups.push_back(std::move(g));
    }
    ++i;
  }
  return groups;
}

Result<SphericalExpansionRecord> prepare(basis::SphericalBasis destination, basis::SphericalBasis source,
                                         const basis::Wavenumbers& ks, bool helicity, bool singular,
                                         std::uint64_t also) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_spherical(source));
  NUVREL_TRY(basis::check_media(ks, helicity, true));
  // Groups are built while both bases are still owned here; they are moved into the record
  // afterwards.
  NUVREL_ASSIGN(std::vector<ExpansionGroup> groups, build_groups(destination, source, helicity, also));
  return SphericalExpansionRecord{std::move(destination), std::move(source), std::move(groups), ks, singular,
                                  helicity};
}

Result<numerics::ComplexMatrix> matrix(const SphericalExpansionRecord& r) {
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(r.destination.entries.size(),
                                                                   r.source.entries.size()));
  const bool one = equal_wavenumbers(r.ks);
  // Groups own disjoint rows and columns, so each task writes its own block.
  NUVREL_TRY(for_each_group(r.groups.size(), [&](std::uint64_t i) -> Status {
    const ExpansionGroup& g = r.groups[i];
    // The singular wave has no finite value at zero displacement, so the group writes nothing and
    // its block stays as allocated.
    if (r.singular && at_origin(g)) return ok_status();
    numerics::Buffer<Complex> blocks[2];
    // With equal wavenumbers one evaluation serves both polarizations; otherwise block w belongs
    // to source polarization w.
    for (int w = 0; w < (one ? 1 : 2); ++w) {
      NUVREL_ASSIGN(const numerics::Buffer<Complex> v, plan::evaluate(*g.plan, r.ks[w], g.displacement, r.singular));
      NUVREL_ASSIGN(blocks[w], plan::group_sums(*g.plan, {v.data(), v.size()}));
    }
    scatter(g, blocks[0].data(), one ? nullptr : blocks[1].data(), m);
    return ok_status();
  }));
  return m;
}

Result<numerics::ComplexMatrix> pushforward(const SphericalExpansionRecord& r, const nuvrel::expansion::Tangents& t) {
  NUVREL_TRY(nuvrel::expansion::check_tangents(t, r.destination.positions.size(), r.source.positions.size()));
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(r.destination.entries.size(),
                                                                   r.source.entries.size()));
  // Equal wavenumbers are not enough here: if their tangents differ, the two polarizations have
  // different derivatives and each needs its own block.
  const bool one = equal_wavenumbers(r.ks) && t.ks[0] == t.ks[1];
  NUVREL_TRY(for_each_group(r.groups.size(), [&](std::uint64_t i) -> Status {
    const ExpansionGroup& g = r.groups[i];
    if (r.singular && at_origin(g)) return ok_status();
    const basis::Position& a = t.destination[g.destination_position];
    const basis::Position& b = t.source[g.source_position];
    const std::array<double, 3> dr{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    numerics::Buffer<Complex> blocks[2];
    for (int w = 0; w < (one ? 1 : 2); ++w) {
      NUVREL_ASSIGN(blocks[w],
                    plan::directional_derivative(*g.plan, r.ks[w], g.displacement, r.singular, dr, t.ks[w]));
    }
    scatter(g, blocks[0].data(), one ? nullptr : blocks[1].data(), m);
    return ok_status();
  }));
  // Finite inputs can still overflow in the products, so the result is tested before it is
  // returned.
  NUVREL_TRY(finite_or(kDerivative, m.data));
  return m;
}

Result<basis::ExpansionGradient> pullback(const SphericalExpansionRecord& r, const numerics::ComplexMatrix& cotangent) {
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, r.destination.entries.size(), r.source.entries.size(),
                                                "invalid expansion cotangent"));
  // Per group and wavenumber: the displacement gradient and the k gradient.
  std::vector<std::array<std::array<double, 5>, 2>> parts(r.groups.size());
  NUVREL_TRY(for_each_group(r.groups.size(), [&](std::uint64_t i) -> Status {
    const ExpansionGroup& g = r.groups[i];
    parts[i] = {};
    if (r.singular && at_origin(g)) return ok_status();
    const std::uint64_t rows = g.rows.size();
    // The two wavenumbers are handled apart even when equal, because the gradient reports a
    // separate cotangent for each.
    for (std::uint8_t w = 0; w < 2; ++w) {
      NUVREL_ASSIGN(numerics::Buffer<Complex> block, numerics::alloc_buffer<Complex>(rows * g.cols.size()));
      bool any = false;
      for (std::uint64_t c = 0; c < g.cols.size(); ++c) {
        // Block w receives just the columns whose source polarization is w; the remaining columns
        // keep their allocated value.
        if (g.source_pols[c] != w) continue;
        for (std::uint64_t q = 0; q < rows; ++q) {
          const Complex u = cotangent(g.rows[q], g.cols[c]);
          block[c * rows + q] = u;
          any = any || u.re != 0.0 || u.im != 0.0;
        }
      }
      // A cotangent block of zeros contributes nothing, so the plan is not evaluated. NaN compares
      // unequal to zero and does not take this exit.
      if (!any) continue;
      NUVREL_ASSIGN(parts[i][w], plan::pullback(*g.plan, r.ks[w], g.displacement, r.singular,
                                                {block.data(), block.size()}));
    }
    return ok_status();
  }));
  NUVREL_ASSIGN(basis::ExpansionGradient out,
                basis::zero_gradient(r.destination.positions.size(), r.source.positions.size()));
  // Groups share positions, so their parts are added after the parallel loop, on one thread and in
  // group order. The sums therefore do not vary with the scheduling.
  for (std::size_t i = 0; i < r.groups.size(); ++i) {
    const ExpansionGroup& g = r.groups[i];
    for (int w = 0; w < 2; ++w) {
      const auto& p = parts[i][w];
      for (int c = 0; c < 3; ++c) {
        out.destination[g.destination_position][c] += p[c];
        // The displacement is destination minus source, so the source receives the same gradient
        // with the opposite sign.
        out.source[g.source_position][c] -= p[c];
      }
      // Components 3 and 4 are the real and imaginary parts of the wavenumber cotangent.
      out.ks[w] += Complex{p[3], p[4]};
    }
  }
  NUVREL_TRY(finite_or(kDerivative, out.destination, out.source, out.ks));
  return out;
}

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return Payload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_context_state(const SphericalExpansionRecord& r) {
  // The order of the flags, singular and then helicity, is part of the saved layout and must agree
  // with the append and read functions below.
  return Payload::write(r, {r.singular, r.helicity});
}

void write_state(const SphericalExpansionRecord& r, saved::Writer& out) {
  Payload::append(out, r, {r.singular, r.helicity});
}

Result<SphericalExpansionRecord> read_context_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(auto p, Payload::read(payload));
  // The flags are stored with singular first, but prepare takes helicity first, hence the swapped
  // indices. Going through prepare also puts a loaded state through the same checks as fresh
  // input.
  return prepare(std::move(p.destination), std::move(p.source), {p.k0, p.k1}, p.flags[1], p.flags[0]);
}

}  // namespace nuvrel::sw::expansion
