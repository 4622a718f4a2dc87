// Mie coefficients of layered spheres: the entry points, and the radial
// tables that a sequence or a loop over the degrees of one sphere computes
// once for all its degrees (mie_sweep.hpp sweeps each degree).
#include "nuvrel/coeffs/mie.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

#include "mie_boundary.hpp"
#include "mie_light.hpp"
#include "mie_sweep.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "radial_sets.hpp"
#include "scaled_radial.hpp"

namespace nuvrel::coeffs {

namespace mie {

namespace {

Result<MieContext> scaled_context(std::uint32_t l, std::uint32_t top, std::span<const double> sizes,
                                  std::span<const Material> materials, Error otherwise);

}  // namespace
}  // namespace mie

Result<MieContext> mie_coefficients(std::uint32_t l, std::span<const double> sizes,
                                    std::span<const Material> materials) {
  if (l - 1u >= 128u) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::vector<mie::BoundaryInputs> geometry = mie::boundaries(sizes, materials);
  // the radial functions as they are, unless an argument's values leave the
  // range or that sweep fails; then in scaled bases (the first sweep's error
  // where both fail)
  const bool first = mie::exponential(geometry);
  if (first) {
    Result<MieContext> r = mie::scaled_context(l, l, sizes, materials, Error::singular());
    if (r.ok()) return r;
  }
  MieContext c;
  Status st = mie::record(c, l, sizes, materials, geometry,
                          [&](std::size_t i, std::size_t k, mie::RadialSet& own, const mie::RadialSet*& at) -> Status {
                            NUVREL_ASSIGN(own, mie::radial_set(l, geometry[i].z[k]));
                            at = &own;
                            return ok_status();
                          });
  if (!st.ok()) return first ? Result<MieContext>(std::move(st).error()) : mie::scaled_context(l, l, sizes, materials, std::move(st).error());
  return c;
}

namespace mie {

namespace {

// The degree to which the sequences of layers with this outer size
// parameter are computed when top degrees are asked for.
std::uint32_t sequence_degrees(std::uint32_t top, double outer_size) {
  // the usual truncation x + 4 x^(1/3) + 2 of the outer size parameter
  const double need = std::floor(outer_size + 4.0 * std::cbrt(outer_size) + 2.0);
  const std::uint32_t natural = need >= kTop ? kTop : static_cast<std::uint32_t>(std::fmax(need, 1.0));
  return top <= natural ? natural : kTop;
}

// The radial sets of degrees 1 ... top at every argument of validated
// layers: what a sequence computes once for all degrees.
struct SequenceTable {
  struct Column {
    std::vector<RadialSet> sets;                // degree l at l - 1, where the recurrences apply
    std::vector<Result<sf::Radial>> j, h;  // else the special functions' sequences
    std::vector<ScaledSet> scaled;              // the scaled sets, once asked for; empty where they fail
  };
  std::uint32_t top = 0;
  std::vector<double> sizes;
  std::vector<Material> materials;
  std::vector<BoundaryInputs> geometry;
  std::vector<Column> columns;  // 4 per boundary in argument order; a shared argument's is empty
  // The sets are those of scaled bases (an argument's values leave the
  // range); the scaled columns are filled.
  bool exponential = false, scaled = false;
};

using Scratch = std::array<RadialSet, kTop>;

// The set from the special functions' values, or their error.
Status special_set(const Result<sf::Radial>& j, const Result<sf::Radial>& h, Complex z, RadialSet& out) {
  if (!j.ok()) return j.error();
  if (!h.ok()) return h.error();
  out = radial_set(j.value(), h.value(), z);
  return ok_status();
}

// The set of degree l of one argument, for sequences computed to degree top:
// from the recurrences, else from the special functions' own sequences.
Status column_set(std::uint32_t top, std::uint32_t l, Complex z, Scratch& scratch, RadialSet& out) {
  if (radial_sets(top, z, scratch.data())) {
    out = scratch[l - 1];
    return ok_status();
  }
  const auto j = sf::spherical_radial_sequence(top, z, false);
  const auto h = sf::spherical_radial_sequence(top, z, true);
  return special_set(j[l - 1], h[l - 1], z, out);
}

// The plain sets of a table's columns.
void tabulate_plain(SequenceTable& t) {
  const std::uint32_t top = t.top;
  const std::span<const double> sizes = t.sizes;
  // One column per distinct argument, all degrees at once, the recurrences
  // of several side by side.
  t.columns.resize(4 * sizes.size());
  Complex zs[kBatch];
  RadialSet* outs[kBatch];
  SequenceTable::Column* cols[kBatch];
  bool ok[kBatch];
  std::size_t m = 0;
  auto flush = [&] {
    radial_sets(top, {zs, m}, outs, ok);
    for (std::size_t c = 0; c < m; ++c) {
      if (ok[c]) continue;
      cols[c]->sets.clear();
      cols[c]->j = sf::spherical_radial_sequence(top, zs[c], false);
      cols[c]->h = sf::spherical_radial_sequence(top, zs[c], true);
    }
    m = 0;
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& z = t.geometry[i].z;
    for (std::size_t k = 0; k < 4; ++k) {
      SequenceTable::Column& col = t.columns[4 * i + k];
      col.j.clear();
      col.h.clear();
      col.scaled.clear();
      if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[i], k)) {
        col.sets.clear();
        continue;
      }
      // the recurrences write every degree (or the column is cleared): a
      // table made again keeps its sets uncleared
      col.sets.resize(top);
      zs[m] = z[k];
      outs[m] = col.sets.data();
      cols[m++] = &col;
      if (m == kBatch) flush();
    }
  }
  if (m > 0) flush();
}

// The scaled sets of a table's columns; false where one cannot be formed.
[[gnu::cold]] bool tabulate_scaled(SequenceTable& t) {
  t.scaled = true;
  bool all = true;
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    const auto& z = t.geometry[i].z;
    for (std::size_t k = 0; k < 4; ++k) {
      SequenceTable::Column& col = t.columns[4 * i + k];
      if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[i], k)) continue;
      col.scaled.resize(t.top);
      if (!scaled_radial_sets(t.top, z[k], col.scaled.data())) {
        col.scaled.clear();
        all = false;
      }
    }
  }
  return all;
}

// The sets of degree l in scaled bases into the columns of u (degree l at l
// - 1), from the scaled columns of t; false where one is missing or the
// bases cannot be formed.
[[gnu::cold]] bool scaled_degree(const SequenceTable& t, std::uint32_t l, SequenceTable& u) {
  const std::size_t n = t.sizes.size();
  thread_local std::vector<const ScaledSet*> in;
  thread_local std::vector<RadialSet> out;
  thread_local std::vector<double> outer;
  in.resize(4 * n);
  out.resize(4 * n);
  outer.resize(n);
  for (std::size_t i = 0; i < n; ++i) outer[i] = std::fmax(abs(t.geometry[i].z[2]), abs(t.geometry[i].z[3]));
  // (a shell on its light line takes no sets: a set of exponents 0 holds its place)
  static const ScaledSet none{};
  for (std::size_t q = 0; q < 4 * n; ++q) {
    const auto& z = t.geometry[q / 4].z;
    const std::size_t k = q % 4;
    if (on_light(t.geometry[q / 4], k)) {
      in[q] = &none;
      continue;
    }
    if (k % 2 == 1 && z[k] == z[k - 1]) {
      in[q] = in[q - 1];
      continue;
    }
    if (t.columns[q].scaled.empty()) return false;
    in[q] = &t.columns[q].scaled[l - 1];
  }
  if (!scaled_bases(n, in.data(), outer.data(), out.data())) return false;
  for (std::size_t q = 0; q < 4 * n; ++q) {
    const auto& z = t.geometry[q / 4].z;
    const std::size_t k = q % 4;
    SequenceTable::Column& col = u.columns[q];
    if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[q / 4], k)) continue;
    if (col.sets.size() < l) col.sets.resize(l);
    col.sets[l - 1] = out[q];
  }
  return true;
}

// The columns of a table whose arguments' values leave the range: the sets
// of scaled bases for every degree; false (and the columns to be filled)
// where a scaled set cannot be formed.
[[gnu::cold, gnu::noinline]] bool tabulate_exponential(SequenceTable& t) {
  t.columns.resize(4 * t.sizes.size());
  for (SequenceTable::Column& col : t.columns) {
    col.j.clear();
    col.h.clear();
    col.sets.clear();
    col.scaled.clear();
  }
  if (!tabulate_scaled(t)) return false;
  for (SequenceTable::Column& col : t.columns)
    if (!col.scaled.empty()) col.sets.resize(t.top);
  for (std::uint32_t l = 1; l <= t.top; ++l)
    if (!scaled_degree(t, l, t)) return false;
  t.exponential = true;
  return true;
}

// The table of validated layers to degree top, in t (whose storage is
// reused): plain sets, or where an argument's values leave the range, the
// sets of scaled bases for every degree (plain sets where those cannot be
// formed).
void tabulate(SequenceTable& t, std::uint32_t top, std::span<const double> sizes,
              std::span<const Material> materials) {
  t.top = top;
  t.sizes.assign(sizes.begin(), sizes.end());
  t.materials.assign(materials.begin(), materials.end());
  t.geometry = boundaries(sizes, materials);
  t.exponential = t.scaled = false;
  if (exponential(t.geometry) && tabulate_exponential(t)) return;
  tabulate_plain(t);
}

}  // namespace

// A table with the degrees made from it at once (mie_degree_shared), which
// make their contexts from it when asked: while any is held elsewhere the
// table is read only.
struct DegreeTable : SequenceTable {
  std::unique_ptr<std::optional<MieDegree>[]> degrees;  // degree l at l - 1; disengaged where it failed
  std::uint32_t slots = 0;
  bool made = false;  // the degrees are those of this tabulation
};

namespace {

// The last table of this thread, for the next degree of the same layers,
// with its degrees (few layers only), shared with whoever holds them: a
// degree never changes once made, nor does the table it is part of.
struct Memo {
  bool valid = false;
  std::shared_ptr<DegreeTable> table = std::make_shared<DegreeTable>();

  std::uint32_t natural = 0;  // the degrees the outer size needs (sequence_degrees of degree 1)

  bool same_layers(std::span<const double> sizes, std::span<const Material> materials) const {
    // exact bits: equal values of other bits (-0.0) may take other branches
    const SequenceTable& t = *table;
    return t.sizes.size() == sizes.size() && t.materials.size() == materials.size() &&
           same_words(t.sizes.data(), sizes.data(), sizes.size_bytes()) &&
           same_words(t.materials.data(), materials.data(), materials.size_bytes());
  }
  // memcmp's equality for a few 8-byte words, without the call (every
  // degree of a loop compares)
  static bool same_words(const void* a, const void* b, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < bytes; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      diff |= x ^ y;
    }
    return diff == 0;
  }
  static_assert(sizeof(Material) % 8 == 0);
  bool holds(std::uint32_t top, std::span<const double> sizes, std::span<const Material> materials) const {
    return valid && table->top == top && same_layers(sizes, materials);
  }
};

// Layers up to this many boundaries are tabulated and kept (at most 4 MB a
// thread); larger ones compute each degree's sets afresh, with equal results.
constexpr std::size_t kMemoBoundaries = 64;

// This thread's last table.
Memo& thread_memo() {
  thread_local Memo memo;
  return memo;
}

// The table of validated layers to degree top, kept as this thread's last.
SequenceTable& thread_table(std::uint32_t top, std::span<const double> sizes,
                            std::span<const Material> materials) {
  Memo& memo = thread_memo();
  if (!memo.holds(top, sizes, materials)) {
    memo.valid = false;
    // degrees still out keep the old table; otherwise its storage is reused
    if (memo.table.use_count() != 1) memo.table = std::make_shared<DegreeTable>();
    std::atomic_thread_fence(std::memory_order_acquire);
    memo.table->made = false;
    tabulate(*memo.table, top, sizes, materials);
    memo.natural = sequence_degrees(1, sizes.back());
    memo.valid = true;
  }
  return *memo.table;
}

// Layers up to this many boundaries keep their degrees' contexts too (128
// contexts of 8 boundaries take about 1 MB).
constexpr std::size_t kKeptContextBoundaries = 8;

// Where the sweep of degree l finds the radial sets in table t.
struct TableSets {
  const SequenceTable& t;
  std::uint32_t l;
  Status operator()(std::size_t i, std::size_t k, RadialSet& own, const RadialSet*& at) const {
    const SequenceTable::Column& col = t.columns[4 * i + k];
    if (!col.sets.empty()) {
      at = &col.sets[l - 1];
      return ok_status();
    }
    NUVREL_TRY(special_set(col.j[l - 1], col.h[l - 1], t.geometry[i].z[k], own));
    at = &own;
    return ok_status();
  }
};

// The context of degree l (1 ... top) from the table, in c.
Status sequence_degree(const SequenceTable& t, std::uint32_t l, MieContext& c) {
  if (l - 1u >= t.top) return Error::invalid("require 1 <= l <= 128");
  return record(c, l, t.sizes, t.materials, t.geometry, TableSets{t, l});
}

// B and T of degree l (1 ... top) from the table, as the record of
// sequence_degree has them, and failing as it fails, but without the
// record: the sets are read in the table, the matrices kept one at a time.
Status degree_coefficients(const SequenceTable& t, std::uint32_t l, KeepMatrix& keep, Block& out) {
  if (l - 1u >= t.top) return Error::invalid("require 1 <= l <= 128");
  Block b;
  return sweep(l, t.geometry, flux(t.materials, t.geometry.back().z), keep, TableSets{t, l}, b, out);
}

// Whether every boundary of the table is achiral and each of its arguments
// has sets from the recurrences: then degree_pair serves its degrees.
bool pairs_apply(const SequenceTable& t) {
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    if (!achiral(t.geometry[i].z) || t.geometry[i].light != 0) return false;
    if (t.columns[4 * i].sets.empty() || t.columns[4 * i + 2].sets.empty()) return false;
  }
  return true;
}


// The context of degree l from a table of a rescue (out of line, so that
// the common sweep keeps its two callers).
[[gnu::cold, gnu::noinline]] Status own_degree(const SequenceTable& u, std::uint32_t l, MieContext& c) {
  return sequence_degree(u, l, c);
}

// Degree l where its sweep failed with st: from a table of its own with the
// sets of scaled bases (or, where the table holds those, with the plain
// sets); st where that fails too.
[[gnu::cold, gnu::noinline]] Status rescue(SequenceTable& t, std::uint32_t l, MieContext& c, Status st) {
  SequenceTable u;
  u.top = t.top;
  u.sizes = t.sizes;
  u.materials = t.materials;
  u.geometry = t.geometry;
  u.columns.resize(t.columns.size());
  if (t.exponential) {
    tabulate_plain(u);
    return own_degree(u, l, c);
  }
  if (!t.scaled) tabulate_scaled(t);
  if (!scaled_degree(t, l, u)) return st;
  Status again = own_degree(u, l, c);
  if (again.ok()) st = std::move(again);
  return st;
}


// The context of degree l from the table, in c, rescued where it fails.
Status sequence_degree_or_rescue(SequenceTable& t, std::uint32_t l, MieContext& c) {
  Status st = sequence_degree(t, l, c);
  if (!st.ok()) [[unlikely]]
    st = rescue(t, l, c, std::move(st));
  return st;
}

// Degree l of validated layers in scaled bases, from sequences to degree
// top; otherwise where that fails.
[[gnu::cold, gnu::noinline]] Result<MieContext> scaled_context(std::uint32_t l, std::uint32_t top,
                                                               std::span<const double> sizes,
                                                               std::span<const Material> materials, Error otherwise) {
  SequenceTable u;
  u.top = top;
  u.sizes.assign(sizes.begin(), sizes.end());
  u.materials.assign(materials.begin(), materials.end());
  u.geometry = boundaries(sizes, materials);
  u.columns.resize(4 * sizes.size());
  MieContext c;
  if (!tabulate_scaled(u) || !scaled_degree(u, l, u) || !own_degree(u, l, c).ok()) return otherwise;
  return c;
}

}  // namespace
}  // namespace mie

namespace mie {
namespace {

// Degree l of layers beyond kMemoBoundaries, each degree's sets afresh (out
// of line: its scratch would weigh on the common path's frame).
[[gnu::noinline]] Result<MieContext> fresh_degree(std::uint32_t l, std::uint32_t top, std::span<const double> sizes,
                                                  std::span<const Material> materials) {
  const std::vector<BoundaryInputs> geometry = boundaries(sizes, materials);
  const bool first = exponential(geometry);
  if (first) {
    Result<MieContext> r = scaled_context(l, top, sizes, materials, Error::singular());
    if (r.ok()) return r;
  }
  Scratch scratch;
  MieContext c;
  Status st = record(c, l, sizes, materials, geometry,
                     [&](std::size_t i, std::size_t k, RadialSet& own, const RadialSet*& at) -> Status {
                       NUVREL_TRY(column_set(top, l, geometry[i].z[k], scratch, own));
                       at = &own;
                       return ok_status();
                     });
  if (!st.ok())
    return first ? Result<MieContext>(std::move(st).error())
                 : scaled_context(l, top, sizes, materials, std::move(st).error());
  return c;
}

}  // namespace
}  // namespace mie

Result<MieContext> mie_degree(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  if (l - 1u >= mie::kTop) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(l, sizes.back());
  if (sizes.size() > mie::kMemoBoundaries) return mie::fresh_degree(l, top, sizes, materials);
  MieContext c;
  mie::SequenceTable& t = mie::thread_table(top, sizes, materials);
  Status st = mie::sequence_degree(t, l, c);
  if (!st.ok()) NUVREL_TRY(mie::rescue(t, l, c, std::move(st)));
  return c;
}

MieDegree::MieDegree(MieContext made) : t_(made.t), made_(new MieContext(std::move(made))) {}

MieDegree::MieDegree(const mie::DegreeTable* table, std::uint32_t l, const mie::Block& t) noexcept
    : table_(table), l_(l), t_(t) {}

MieDegree::~MieDegree() { delete made_.load(std::memory_order_relaxed); }

Result<const MieContext*> MieDegree::context() const {
  if (const MieContext* c = made_.load(std::memory_order_acquire)) return c;
  // the sweep that gave t, now with its record kept (it cannot fail where
  // that one did not: the same table and the same steps)
  auto c = std::make_unique<MieContext>();
  NUVREL_TRY(mie::sequence_degree(*table_, l_, *c));
  const MieContext* expected = nullptr;
  if (made_.compare_exchange_strong(expected, c.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return c.release();
  return expected;  // another thread made it first
}

Result<std::shared_ptr<const MieDegree>> mie_degree_shared(std::uint32_t l, std::span<const double> sizes,
                                                           std::span<const Material> materials) {
  if (sizes.size() > mie::kKeptContextBoundaries || l - 1u >= mie::kTop) {
    NUVREL_ASSIGN(MieContext c, mie_degree(l, sizes, materials));
    return std::make_shared<const MieDegree>(std::move(c));
  }
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(l, sizes.back());
  mie::SequenceTable& t = mie::thread_table(top, sizes, materials);
  // A new table makes all its degrees at once (a degree that fails is left
  // for its own call to report): a loop over the degrees then finds each
  // one made. A degree keeps only its coefficients and makes its context
  // from the table when asked; one that needed a rescue keeps its context.
  const std::shared_ptr<mie::DegreeTable>& table = mie::thread_memo().table;
  mie::DegreeTable& dt = *table;
  if (!dt.made) {
    if (dt.slots < top) {
      dt.degrees.reset(new std::optional<MieDegree>[top]);  // each disengaged, not cleared
      dt.slots = top;
    }
    mie::KeepMatrix scratch;
    mie::Block coefficients, b;
    const bool pairs = mie::pairs_apply(t);
    mie::Parity p[2];
    const bool lossless = mie::flux(t.materials, t.geometry.back().z).lossless;
    for (std::uint32_t k = 1; k <= top;) {
      const std::uint32_t count = pairs && k < top ? 2 : 1;
      bool paired[2] = {false, false};
      if (count == 2)
        mie::degree_pair(
            t.geometry, [&](std::size_t i, std::size_t a) { return &t.columns[4 * i + a].sets[k - 1]; }, p[0], p[1],
            paired);
      for (std::uint32_t q = 0; q < count; ++q, ++k) {
        std::optional<MieDegree>& d = dt.degrees[k - 1];
        const bool solved = count == 2 ? paired[q] && mie::parity_solved(p[q], lossless, b, coefficients)
                                       : mie::degree_coefficients(t, k, scratch, coefficients).ok();
        if (solved) {
          d.emplace(&dt, k, coefficients);
          continue;
        }
        d.reset();
        MieContext c;
        if (mie::rescue(t, k, c, Error::singular()).ok()) d.emplace(std::move(c));
      }
    }
    dt.made = true;
  }
  if (const std::optional<MieDegree>& d = dt.degrees[l - 1]) return std::shared_ptr<const MieDegree>(table, &*d);
  MieContext c;
  NUVREL_TRY(mie::sequence_degree_or_rescue(t, l, c));
  return std::make_shared<const MieDegree>(std::move(c));
}

std::shared_ptr<const MieDegree> mie_degree_kept(std::uint32_t l, std::span<const double> sizes,
                                                 std::span<const Material> materials) {
  const mie::Memo& memo = mie::thread_memo();
  // these very bits were validated when the table was made; its top follows
  // from l as sequence_degrees gives it (natural, or 128 above it)
  const mie::DegreeTable& t = *memo.table;
  if (!memo.valid || !t.made || l - 1u >= t.top || !memo.same_layers(sizes, materials)) return nullptr;
  if ((l <= memo.natural ? memo.natural : mie::kTop) != t.top) return nullptr;
  const std::optional<MieDegree>& d = t.degrees[l - 1];
  if (!d) return nullptr;
  return std::shared_ptr<const MieDegree>(memo.table, &*d);
}

bool mie_degree_is_quick(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  // a held table was made from validated inputs, these very bits
  return l - 1u < mie::kTop && !sizes.empty() && sizes.size() <= mie::kMemoBoundaries &&
         mie::thread_memo().holds(mie::sequence_degrees(l, sizes.back()), sizes, materials);
}

Result<MieSequence> mie_sequence(std::uint32_t lmax, std::span<const double> sizes,
                                 std::span<const Material> materials) {
  if (lmax - 1u >= mie::kTop) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(lmax, sizes.back());
  mie::SequenceTable own;
  if (sizes.size() > mie::kMemoBoundaries) mie::tabulate(own, top, sizes, materials);
  mie::SequenceTable& t = sizes.size() > mie::kMemoBoundaries ? own : mie::thread_table(top, sizes, materials);
  // The lists of every record, exactly, in one block (records past a block
  // of Arena::kSpareBytes take theirs from the heap: no large request ahead
  // of the work).
  const std::size_t n = sizes.size();
  const std::size_t record = n * sizeof(double) + (n + 1) * sizeof(Material) + n * sizeof(mie::BoundaryRecord);
  const std::size_t fit = std::max<std::size_t>(1, numerics::Arena::kSpareBytes / record);
  MieSequence out;
  out.arena_ = std::make_unique<numerics::Arena>(std::min<std::size_t>(lmax, fit) * record);
  out.records_.reserve(lmax);
  const numerics::ArenaAllocator<char> arena(out.arena_.get());
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    MieContext& c = out.records_.emplace_back(decltype(MieContext::sizes)(arena), decltype(MieContext::materials)(arena),
                                              decltype(MieContext::boundaries)(arena));
    NUVREL_TRY(mie::sequence_degree_or_rescue(t, l, c));
  }
  return out;
}

void MieSequence::push_back(MieContext&& c) {
  const bool own = c.sizes.get_allocator().arena() == nullptr && c.materials.get_allocator().arena() == nullptr &&
                   c.boundaries.get_allocator().arena() == nullptr;
  if (own) {
    records_.push_back(std::move(c));
  } else {
    records_.push_back(c);
  }
}

}  // namespace nuvrel::coeffs
