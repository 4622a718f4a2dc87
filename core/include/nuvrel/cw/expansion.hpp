// The expansion matrix between two cylindrical bases. Modes couple only for
// equal kz and pol; every coupled pair takes the coefficient of one distinct
// coupling (position pair, kz, order difference, and the wavenumber unless
// the two are equal), which is evaluated once and scattered to its pairs.
// Pair order: source modes outer, destination modes inner.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/expansion/expansion.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::cw::expansion {

struct CylindricalCoupling {
  std::uint64_t destination_position = 0;
  std::uint64_t source_position = 0;
  double kz = 0.0;  // the source mode's
  std::int32_t order_difference = 0;  // source m minus destination m
  std::uint8_t pol_key = 0;           // the source pol, 0 when the wavenumbers are equal
  std::uint64_t first_destination = 0;
  std::uint64_t first_source = 0;
};

struct CylindricalCouplingTable {
  std::vector<CylindricalCoupling> couplings;  // in order of first appearance
  numerics::Buffer<std::uint32_t> pairs;       // the coupling number of every coupled pair
};

struct CylindricalExpansionRecord {
  basis::CylindricalBasis destination;
  basis::CylindricalBasis source;
  CylindricalCouplingTable couplings;
  basis::Wavenumbers ks{};
  bool singular = false;
};

// Whether the two modes couple (kz by ==, so -0.0 and 0.0 do).
inline bool coupled(const basis::CylindricalMode& d, const basis::CylindricalMode& s) {
  return d.kz == s.kz && d.pol == s.pol;
}

// Calls f(i, j, k) for the k-th coupled pair (destination i, source j).
template <class F>
void each_coupled_pair(std::span<const basis::CylindricalEntry> destination,
                       std::span<const basis::CylindricalEntry> source, F&& f) {
  std::uint64_t k = 0;
  for (std::uint64_t j = 0; j < source.size(); ++j)
    for (std::uint64_t i = 0; i < destination.size(); ++i)
      if (coupled(destination[i].mode, source[j].mode)) f(i, j, k++);
}

// The matrix over the two bases, zero but at the coupled pairs: pair (i, j)
// takes value(c, pol), c its coupling and pol the source mode's.
template <class F>
Result<numerics::ComplexMatrix> coupled_matrix(const basis::CylindricalBasis& destination,
                                               const basis::CylindricalBasis& source,
                                               const CylindricalCouplingTable& table, F&& value) {
  const std::uint64_t rows = destination.entries.size();
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(rows, source.entries.size()));
  each_coupled_pair(destination.entries, source.entries, [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    m.data[j * rows + i] = value(std::uint64_t{table.pairs[k]}, source.entries[j].mode.pol);
  });
  return m;
}

// The cotangent summed over the pairs of each coupling, split by the source
// mode's pol; in pair order, so the sums do not depend on the threads.
std::vector<std::array<Complex, 2>> coupled_sums(const basis::CylindricalBasis& destination,
                                                 const basis::CylindricalBasis& source,
                                                 const CylindricalCouplingTable& table,
                                                 const numerics::ComplexMatrix& cotangent);

// The coupled pairs are counted first and their table allocated once (the
// allocation error when it cannot be had: bases read from a state may pair
// far more modes than the state has bytes), then a bound of the distinct
// couplings and what they take, with `also` bytes more that the caller keeps
// beside them; "too many distinct cylindrical couplings" past 2^32.
Result<CylindricalCouplingTable> couplings(std::span<const basis::CylindricalEntry> destination,
                                           std::span<const basis::CylindricalEntry> source,
                                           const basis::Wavenumbers& ks, std::uint64_t also = 0);

// The basis checks, "medium wavenumbers must be finite and nonzero", "medium
// wavenumber squared underflows to zero", then the coupling table (`also`
// as there).
Result<CylindricalExpansionRecord> check_inputs(basis::CylindricalBasis destination, basis::CylindricalBasis source,
                                                const basis::Wavenumbers& ks, bool singular, std::uint64_t also = 0);

// The coefficient of pair (i, j) with its partials (Cartesian translation).
Result<TranslationJet> element(const CylindricalExpansionRecord& r, std::uint64_t i, std::uint64_t j);

Result<numerics::ComplexMatrix> matrix(const CylindricalExpansionRecord& r);

// The sorted distinct kz of both bases (-0.0 and 0.0 one entry).
std::vector<double> axial_wavenumbers(std::span<const basis::CylindricalEntry> destination,
                                      std::span<const basis::CylindricalEntry> source);

// The index of kz in a list of axial_wavenumbers.
inline std::uint64_t axial_index(const std::vector<double>& list, double kz) {
  return static_cast<std::uint64_t>(std::lower_bound(list.begin(), list.end(), kz) - list.begin());
}

// With an axial tangent (one per axial wavenumber): "axial tangents must be
// finite and match shared labels". Both derivatives give "non-finite
// cylindrical translation or derivative" where they leave the double range.
Result<numerics::ComplexMatrix> pushforward(const CylindricalExpansionRecord& r, const nuvrel::expansion::Tangents& t,
                                            std::optional<std::span<const double>> axial);

struct AxialGradient {
  basis::ExpansionGradient gradient;
  std::vector<double> axial;  // empty unless asked for
};
// "invalid cylindrical expansion cotangent".
Result<AxialGradient> pullback(const CylindricalExpansionRecord& r, const numerics::ComplexMatrix& cotangent,
                               bool axial);

Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
Result<numerics::Buffer<std::uint8_t>> write_context_state(const CylindricalExpansionRecord& r);
// The payload appended to a larger state (sized with state_len).
void write_state(const CylindricalExpansionRecord& r, saved::Writer& out);
Result<CylindricalExpansionRecord> read_context_state(std::span<const std::uint8_t> payload);

}  // namespace nuvrel::cw::expansion
