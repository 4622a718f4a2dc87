// Plane waves evaluated at points: the weighted field sum_i a_i e_i exp(i k_i.r)
// (or, without weights, the operator from amplitudes to field samples) and the
// phases exp(i k_i.r), each with its recorded context, its pushforward and its
// pullback, and the saved states of both contexts.
//
// Outputs are column-major: the field has 3P rows (row 3j + c: component c
// at point j) and one column (weighted) or M (one per plane wave); the
// phases are P x M. Large fills (P M >= 4096) run on the module pool; every
// chunk writes its own entries and partial sums are combined in a fixed
// order, so results do not depend on the thread count.
//
// Saved field state: P, M (u64), weighted, helicity, fixed_vectors (bytes),
// P points (24 bytes), M wave vectors (48), M polarization bytes, and M
// coefficients (16) when weighted. Phase state: P, M, points, wave vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::saved {
// A wave vector: six finite doubles (Re kx, Im kx, Re ky, Im ky, Re kz, Im kz).
template <>
struct Item<pw::Vec3> {
  static constexpr std::uint64_t bytes = 48;
  static void put(Writer& w, const pw::Vec3& k) {
    for (const Complex& c : k) w.put_complex(c);
  }
  static Result<pw::Vec3> get(SavedCursor& c) {
    pw::Vec3 k;
    for (Complex& z : k) {
      NUVREL_ASSIGN(z, read_finite_complex(c));
    }
    return k;
  }
};
}  // namespace nuvrel::saved

namespace nuvrel::pw {

using Point = basis::Position;

namespace field {

inline constexpr const char* kFieldInputs =
    "require nonempty plane modes, finite points, matching finite amplitudes and polarizations";

template <class L>
struct FieldState {
  typename L::template List<Point> points;
  typename L::template List<Vec3> vectors;
  bool weighted = false, helicity = false, fixed_vectors = false;
  typename L::template List<std::uint8_t> polarizations;
  typename L::template List<Complex> coefficients;  // empty unless weighted

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.points);
    v.count(s.vectors);
    v.value(s.weighted);
    v.value(s.helicity);
    v.value(s.fixed_vectors);
    v.items(s.points);
    v.items(s.vectors);
    v.items(s.polarizations, saved::length(s.vectors));
    if (s.weighted) v.items(s.coefficients, saved::length(s.vectors));
  }
  static Status check(const FieldState& s);
};

template <class L>
struct PhasesState {
  typename L::template List<Point> points;
  typename L::template List<Vec3> vectors;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.points);
    v.count(s.vectors);
    v.items(s.points);
    v.items(s.vectors);
  }
  static Status check(const PhasesState& s);
};

using FieldContext = FieldState<saved::Data>;
using PhasesContext = PhasesState<saved::Data>;

struct FieldRecord {
  numerics::ComplexMatrix values;
  FieldContext context;
};
struct PhasesRecord {
  numerics::ComplexMatrix values;
  PhasesContext context;
};

Result<FieldRecord> field(std::vector<Vec3> vectors, std::vector<std::uint8_t> polarizations, std::vector<Point> points,
                          std::optional<std::vector<Complex>> coefficients, bool helicity, bool fixed_vectors);
Result<PhasesRecord> phases(std::vector<Point> points, std::vector<Vec3> vectors);

// Tangents in the order coefficients (M when weighted, else none), points,
// wave vectors.
Result<numerics::ComplexMatrix> pushforward(const FieldContext& c, std::span<const Complex> coefficients,
                                            std::span<const Point> points, std::span<const Vec3> vectors);
struct FieldCotangents {
  std::vector<Complex> coefficients;  // M when weighted, else empty
  std::vector<Point> points;
  std::vector<Vec3> vectors;  // zero with fixed_vectors
};
// The cotangent has the values' shape (3P x 1 or 3P x M, column-major).
Result<FieldCotangents> pullback(const FieldContext& c, const numerics::ComplexMatrix& cotangent);

Result<numerics::ComplexMatrix> phases_pushforward(const PhasesContext& c, std::span<const Point> points,
                                                   std::span<const Vec3> vectors);
struct PhasesCotangents {
  std::vector<Point> points;
  std::vector<Vec3> vectors;
};
Result<PhasesCotangents> phases_pullback(const PhasesContext& c, const numerics::ComplexMatrix& cotangent);

}  // namespace field
}  // namespace nuvrel::pw

template <>
struct nuvrel::saved::Codec<nuvrel::pw::field::FieldContext> : FieldCodec<pw::field::FieldState> {
  static Result<std::uint64_t> size(std::uint64_t points, std::uint64_t modes, bool weighted);
};
template <>
struct nuvrel::saved::Codec<nuvrel::pw::field::PhasesContext> : FieldCodec<pw::field::PhasesState> {
  static Result<std::uint64_t> size(std::uint64_t points, std::uint64_t modes);
};
