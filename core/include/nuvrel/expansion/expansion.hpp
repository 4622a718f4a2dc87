// What the basis expansions share: their families, the tangent check, and
// one column driver for the matrices whose entries are evaluated column by
// column (each column with caches of its own): the spherical expansion and the
// expansion of cylindrical in spherical waves.
//
// A column family F provides
//   rows(), cols(), destination_positions(), source_positions() (counts),
//   at(i, j) -> basis::DisplacementIndex (positions of the two modes, source pol),
//   column(j) -> F::Column, a fresh per-column state,
//   value(Column&, i) -> Result<Complex>, jet(Column&, i) -> Result<EntryJet>.
// Columns run on the pool; the pullback sums at most 64 group gradients in
// group order, so no result depends on the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::expansion {

enum class Family : std::uint8_t { Spherical = 0, Cylindrical = 1, CylindricalToSpherical = 2 };

// An entry with its partials in the displacement (destination minus source
// position) and in the wavenumber of the source mode's polarization.
struct EntryJet {
  Complex v;
  std::array<Complex, 3> g{};
  Complex dk;
};

// Position tangents, one per position of either basis, and the ks tangent.
struct Tangents {
  std::span<const basis::Position> destination;
  std::span<const basis::Position> source;
  basis::Wavenumbers ks{};
};

// Counts equal to the position counts and every component finite, else
// "expansion tangents must be finite and match inputs".
Status check_tangents(const Tangents& t, std::uint64_t destination_count, std::uint64_t source_count);

// The text of a lattice-expansion derivative (either family) of finite
// inputs that leaves the double range.
inline constexpr const char* kPeriodicDerivative = "non-finite periodic expansion derivative";

// Rows and columns as given and every entry finite, else Error::invalid(text).
Status check_cotangent(const numerics::ComplexMatrix& m, std::uint64_t rows, std::uint64_t cols, const char* text);

// Gradient sums: a += b, entry by entry.
void add_gradient(basis::ExpansionGradient& a, const basis::ExpansionGradient& b);

// Columns in chunks on the pool (inline below two columns or threads); the
// lowest failing chunk's error.
Status for_each_column(std::uint64_t cols, threads::FunctionRef<Status(std::uint64_t)> column);

// The counts and indices of a column family over a record R with the bases
// `destination` and `source` (pol from the source mode).
template <class R>
struct RecordColumns {
  const R& r;
  std::uint64_t rows() const { return r.destination.entries.size(); }
  std::uint64_t cols() const { return r.source.entries.size(); }
  std::uint64_t destination_positions() const { return r.destination.positions.size(); }
  std::uint64_t source_positions() const { return r.source.positions.size(); }
  basis::DisplacementIndex at(std::uint64_t i, std::uint64_t j) const {
    const auto& s = r.source.entries[j];
    return {r.destination.entries[i].position, s.position, s.mode.pol};
  }
  // Destination position of mode i minus source position of mode j.
  std::array<double, 3> displacement(std::uint64_t i, std::uint64_t j) const {
    const basis::Position& a = r.destination.positions[r.destination.entries[i].position];
    const basis::Position& b = r.source.positions[r.source.entries[j].position];
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  }
};

template <class F>
Result<numerics::ComplexMatrix> column_matrix(const F& f) {
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(f.rows(), f.cols()));
  const std::uint64_t rows = f.rows();
  NUVREL_TRY(for_each_column(f.cols(), [&](std::uint64_t j) -> Status {
    auto col = f.column(j);
    for (std::uint64_t i = 0; i < rows; ++i) {
      NUVREL_ASSIGN(const Complex v, f.value(col, i));
      m.data[j * rows + i] = v;
    }
    return ok_status();
  }));
  return m;
}

template <class F>
Result<numerics::ComplexMatrix> column_pushforward(const F& f, const Tangents& t) {
  NUVREL_TRY(check_tangents(t, f.destination_positions(), f.source_positions()));
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(f.rows(), f.cols()));
  const std::uint64_t rows = f.rows();
  NUVREL_TRY(for_each_column(f.cols(), [&](std::uint64_t j) -> Status {
    auto col = f.column(j);
    for (std::uint64_t i = 0; i < rows; ++i) {
      NUVREL_ASSIGN(const EntryJet e, f.jet(col, i));
      m.data[j * rows + i] = basis::displacement_tangent(t.destination, t.source, t.ks, f.at(i, j), e.g, e.dk);
    }
    return ok_status();
  }));
  return m;
}

// Entries with a zero cotangent are not evaluated.
template <class F>
Result<basis::ExpansionGradient> column_pullback(const F& f, const numerics::ComplexMatrix& w, const char* text) {
  NUVREL_TRY(check_cotangent(w, f.rows(), f.cols(), text));
  const std::uint64_t rows = f.rows(), cols = f.cols();
  const std::uint64_t per = (cols + 63) / 64, groups = cols == 0 ? 0 : (cols + per - 1) / per;
  std::vector<basis::ExpansionGradient> parts(static_cast<std::size_t>(groups));
  for (auto& g : parts) {
    NUVREL_ASSIGN(g, basis::zero_gradient(f.destination_positions(), f.source_positions()));
  }
  NUVREL_TRY(for_each_column(groups, [&](std::uint64_t g) -> Status {
    basis::ExpansionGradient& out = parts[static_cast<std::size_t>(g)];
    for (std::uint64_t j = g * per; j < cols && j < (g + 1) * per; ++j) {
      auto col = f.column(j);
      for (std::uint64_t i = 0; i < rows; ++i) {
        const Complex u = w.data[j * rows + i];
        if (u.re == 0.0 && u.im == 0.0) continue;
        NUVREL_ASSIGN(const EntryJet e, f.jet(col, i));
        const basis::DisplacementIndex at = f.at(i, j);
        for (int c = 0; c < 3; ++c) {
          const double gc = (conj(e.g[c]) * u).re;
          out.destination[at.destination][c] += gc;
          out.source[at.source][c] -= gc;
        }
        out.ks[at.pol] += conj(e.dk) * u;
      }
    }
    return ok_status();
  }));
  if (parts.empty()) return basis::zero_gradient(f.destination_positions(), f.source_positions());
  basis::ExpansionGradient total = std::move(parts[0]);
  for (std::size_t g = 1; g < parts.size(); ++g) add_gradient(total, parts[g]);
  return total;
}

}  // namespace nuvrel::expansion
