// Mie coefficients of a layered chiral sphere for one degree l: the 2 x 2
// helicity block T[s][t] (outgoing helicity s from regular helicity t), from
// 4 x 4 transfer matrices swept from the core outwards, with everything the
// derivatives and the saved state need. Helicity 0 has index n - kappa,
// helicity 1 n + kappa; coefficient order in a medium: regular 0, regular 1,
// outgoing 0, outgoing 1.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/arena.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::coeffs {

namespace mie {

// j, (z j)'/z, h, (z h)'/z and their derivatives in z.
struct RadialSet {
  Complex j, jr, h, hr, dj, djr, dh, dhr;
};

using Matrix4 = std::array<Complex, 16>;  // column-major
using Columns = std::array<Complex, 8>;   // 4 x 2, column-major
using Block = std::array<Complex, 4>;     // 2 x 2, column-major

struct BoundaryRecord {
  std::array<Complex, 4> z;  // inner 0, inner 1, outer 0, outer 1
  Complex z_in, z_out;       // impedances
  std::array<RadialSet, 4> radial;
  Matrix4 m;
  Columns before;
  // The degree of a shell on its light line inside the boundary (which
  // leaves it) and outside it (which enters it), 0 where none: the sweep
  // takes no radial sets of that shell's arguments (they are 0; the saved
  // block marks them instead).
  std::uint32_t out_of_light = 0, into_light = 0;
};

// The recorded data of one call; its storage form L is saved::ArenaData
// (values) or saved::Dims (lengths for the state size).
template <class L>
struct Record {
  typename L::template List<double> sizes;
  typename L::template List<Material> materials;
  typename L::template List<BoundaryRecord> boundaries;
  Block b{};  // inverse of the upper block of the final transfer columns
  Block t{};  // the coefficients

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.sizes);
    v.items(s.sizes);
    v.items(s.materials, saved::length(s.sizes) + 1);
    v.items(s.boundaries, saved::length(s.sizes));
    for (auto& z : s.b) v.value(z);
    for (auto& z : s.t) v.value(z);
  }
  static Status check(const Record& s);
};

Result<RadialSet> radial_set(std::uint32_t l, Complex z);
RadialSet radial_set(const sf::Radial& j, const sf::Radial& h, Complex z);

}  // namespace mie

using MieContext = mie::Record<saved::ArenaData>;

// The contexts of degrees 1 ... lmax of one sphere, entry l - 1 for degree l.
// The sequences mie_sequence makes keep the lists of all their records in one
// arena that lives as long as the sequence (one allocation instead of three
// a degree); records are reached through const references only, so none
// leaves with lists in it, and a copy's lists are on the heap.
class MieSequence {
 public:
  MieSequence() = default;
  MieSequence(const MieSequence& o) : records_(o.records_) {}
  MieSequence(MieSequence&&) noexcept = default;
  MieSequence& operator=(MieSequence o) noexcept {
    // the old records go with their arena
    std::swap(arena_, o.arena_);
    std::swap(records_, o.records_);
    return *this;
  }
  ~MieSequence() = default;

  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  const MieContext& operator[](std::size_t i) const noexcept { return records_[i]; }
  std::vector<MieContext>::const_iterator begin() const noexcept { return records_.begin(); }
  std::vector<MieContext>::const_iterator end() const noexcept { return records_.end(); }
  void reserve(std::size_t n) { records_.reserve(n); }
  // Appends a record; one whose lists are in another arena is copied.
  void push_back(MieContext&& c);

 private:
  friend Result<MieSequence> mie_sequence(std::uint32_t, std::span<const double>, std::span<const Material>);
  std::unique_ptr<numerics::Arena> arena_;  // declared first: outlives the records
  std::vector<MieContext> records_;
};

// The context for degree l (1 ... 128), sizes x_1 < ... < x_N and N + 1 materials.
Result<MieContext> mie_coefficients(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials);

// The contexts of degrees 1 ... lmax (entry l - 1 for degree l), each as
// mie_coefficients makes it, but from one recurrence per argument for all
// degrees; values agree with the per-degree ones to rounding. Fails as the
// first failing degree would.
Result<MieSequence> mie_sequence(std::uint32_t lmax, std::span<const double> sizes,
                                 std::span<const Material> materials);

// The context of degree l, checked as mie_coefficients checks, from the same
// recurrences as mie_sequence. Both compute every sequence to the degree
// the outer size needs (x + 4 x^(1/3) + 2) while that is at least the
// degrees asked for, else to 128, and a degree's results depend only on the
// inputs and that top: degree l equals entry l - 1 of mie_sequence(lmax)
// bit for bit when l and lmax fall on the same side. Each thread keeps the
// radial table of its last layers (up to 64 boundaries), so a loop over the
// degrees of one sphere, or a sequence and then its degrees, tabulate once.
Result<MieContext> mie_degree(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials);

namespace mie {
struct DegreeTable;  // the radial table a lazily made degree keeps
}

// One degree as the thread's kept degrees hand it out: T at once, the full
// context on first request (made then from the table it keeps, exactly as
// mie_degree makes it; once, whichever thread asks first).
class MieDegree {
 public:
  explicit MieDegree(MieContext made);
  // Degree l with coefficients t, its context to be made from the table
  // (which whoever owns this degree keeps alive).
  MieDegree(const mie::DegreeTable* table, std::uint32_t l, const mie::Block& t) noexcept;
  MieDegree(const MieDegree&) = delete;
  MieDegree& operator=(const MieDegree&) = delete;
  ~MieDegree();

  const mie::Block& t() const noexcept { return t_; }
  Result<const MieContext*> context() const;

 private:
  const mie::DegreeTable* table_ = nullptr;  // null when made at construction
  std::uint32_t l_ = 0;
  mie::Block t_{};
  mutable std::atomic<const MieContext*> made_{nullptr};
};

// mie_degree's degree, made once per degree for the thread's last layers
// (up to 8 boundaries) and shared from then on: the same bits as made anew.
Result<std::shared_ptr<const MieDegree>> mie_degree_shared(std::uint32_t l, std::span<const double> sizes,
                                                           std::span<const Material> materials);
// The degree l that mie_degree_shared kept for exactly these inputs (bit
// for bit), or null: no checks beyond that comparison.
std::shared_ptr<const MieDegree> mie_degree_kept(std::uint32_t l, std::span<const double> sizes,
                                                 std::span<const Material> materials);
// Whether mie_degree would find this thread's table of exactly these inputs
// and so only assemble the one degree (well under a microsecond).
bool mie_degree_is_quick(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials);

namespace mie {

// dT for size tangents and material tangents {depsilon, dmu, dkappa}.
Result<Block> pushforward(const MieContext& c, std::span<const double> dsizes, std::span<const Material> dmaterials);
// Cotangents of sizes and materials for the cotangent of T.
Result<LayerCotangents> pullback(const MieContext& c, const Block& cotangent);
// "non-finite Mie derivative": also that of the particles whose sizes and
// wavenumber the Mie sizes are made of, where the chain rule overflows.
const Error& non_finite_derivative();

inline LayerCotangents workspace_new(std::uint64_t n) { return material::cotangents_new(n); }

namespace saved {
Error invalid_state_error();
Result<std::uint64_t> state_size(std::uint64_t boundaries);
Result<numerics::Buffer<std::uint8_t>> state(const MieContext& c);
Result<MieContext> from_state(std::span<const std::uint8_t> bytes);
}  // namespace saved

}  // namespace mie

}  // namespace nuvrel::coeffs

namespace nuvrel::saved {

// 62 complex values: arguments, impedances, radial sets, M, A before; the
// radial sets of a shell on its light line hold its mark (its degree in j,
// every other value 0, which no radial set has: jr = dj = 0 would make j =
// 0), read back into the record's light fields (mie_saved.cpp).
template <>
struct Item<coeffs::mie::BoundaryRecord> {
  static constexpr std::uint64_t bytes = 992;
  static void put(Writer& w, const coeffs::mie::BoundaryRecord& r);
  static Result<coeffs::mie::BoundaryRecord> get(SavedCursor& c);
};

// 1048 N + 184 bytes; the context object shares its degree with the
// thread's kept degrees it came from.
template <>
struct Codec<std::shared_ptr<const coeffs::MieDegree>> {
  static Result<std::uint64_t> size(std::uint64_t boundaries);
  static Result<numerics::Buffer<std::uint8_t>> save(const std::shared_ptr<const coeffs::MieDegree>& c);
  static Result<std::shared_ptr<const coeffs::MieDegree>> restore(std::span<const std::uint8_t> bytes);
};

}  // namespace nuvrel::saved
