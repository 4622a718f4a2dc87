// Electric fields of spherical or cylindrical wave expansions at points: the
// field of given coefficients, the operator from coefficients to field
// samples, one mode's wave with its derivatives in the point, the wavenumber
// and the axial wavenumber, the pushforwards and pullbacks of both records,
// and their saved states.
//
// Spherical waves are built in scaled Cartesian coordinates from the radial
// factor g_n = z_n(k r) / r^n and the solid harmonic S_lm = r^l P_l^m e^(i m phi),
// so regular waves are finite at their origin. The wave of a spherical mode is
// c_lm M_lm (parity pol 0), c_lm N_lm (pol 1) or c_lm (N_lm +- M_lm)/sqrt(2)
// (helicity), M = curl(r psi), N = curl(M)/k, psi = z_l(k r) P_l^m e^(i m phi),
// c_lm = i sqrt((2l+1)/(4 pi l (l+1))) sqrt((l-m)!/(l+m)!). Cylindrical waves
// carry no prefactor.
//
// Outputs: the field is 3P values (point after point, x y z); the operator is
// a column-major 3P x M matrix. Work runs on the module pool in fixed chunks
// of points; every value is computed by the same operations on every path,
// so results do not depend on the thread count, and a failure reports the
// lowest failing point (and, there, the first failing mode).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::fields {

inline constexpr const char* kCoefficientsInput = "require one finite field coefficient per mode";
// The refusal of an outgoing cylindrical wave at a point on its axis.
inline constexpr const char* kOnAxis = "outgoing cylindrical wave is singular on the axis";

using Point = basis::Position;
using Vec3 = std::array<Complex, 3>;

// The checked basis with what the per-point kernels share.
struct FieldTable {
  basis::TaggedBasis basis;
  std::vector<Complex> prefactors;  // one per spherical mode; empty for a cylindrical basis
  basis::Wavenumbers ks{};
  std::uint32_t radial_stride = 0;  // largest l + 3 (spherical)
  bool helicity = false;
  bool singular = false;
  bool split_ks = false;  // the two wavenumbers differ: pol picks the wavenumber
  // Per group (2 position + wavenumber index): the lowest and highest
  // degree, and whether no two consecutive degrees are more than 2 apart (an
  // outgoing group then takes its Hankel functions as one sequence).
  std::vector<std::uint32_t> group_low, group_high;
  std::vector<std::uint8_t> group_dense;
  // The highest degree of a group whose solid harmonics are tabulated once
  // per point (many orders per degree, its position one run of modes), else -1.
  std::vector<std::int32_t> table_degree;
};

struct FieldInput {
  FieldTable table;
  std::vector<Point> points;
};

// One mode's wave at one point: value, Jacobian (entry 3a + b: d E_a / d x_b),
// d E / dk (the wavenumber the mode uses) and d E / dkz (cylindrical only).
struct WaveJet {
  Vec3 e{};
  std::array<Complex, 9> jacobian{};
  Vec3 dk{};
  Vec3 dkz{};
};

Complex mode_prefactor(std::uint32_t l, std::int32_t m);

// Basis check, then (prepare only) the points, then the wavenumbers.
Result<FieldTable> prepare_basis(basis::TaggedBasis basis, const basis::Wavenumbers& ks, bool helicity, bool singular);
Result<FieldInput> prepare(basis::TaggedBasis basis, std::vector<Point> points, const basis::Wavenumbers& ks,
                           bool helicity, bool singular);
Status check_points(std::span<const Point> points);
// One finite coefficient per mode.
Status check_coefficients(const FieldTable& t, std::span<const Complex> coefficients);

std::uint64_t mode_count(const FieldTable& t);
std::uint64_t position_count(const FieldTable& t);
bool cylindrical(const FieldTable& t);

// One spherical wave at a point relative to its origin.
Result<WaveJet> spherical_wave(const basis::SphericalMode& mode, Complex k, const Point& position, bool helicity,
                               bool singular);

// Per-point work shared between the modes of one point.
class PointCache;

// The mode values (3 M: mode after mode, x y z) and, with jets, the wave jets
// of every mode at one point, by the single-wave kernels in mode order.
Result<std::vector<Vec3>> mode_values(const FieldTable& t, const Point& point);
Result<std::vector<WaveJet>> mode_jets(const FieldTable& t, const Point& point);

// ---- records -----------------------------------------------------------------------

Result<numerics::Buffer<Complex>> field(const FieldInput& in, std::span<const Complex> coefficients);
Result<numerics::ComplexMatrix> field_operator(const FieldInput& in);

struct FieldTangents {
  std::span<const Point> points;
  std::span<const Point> positions;
  basis::Wavenumbers ks{};
  std::optional<std::span<const double>> kz;  // axial forms only, one per mode
};

// The tangent of the field (3P values).
Result<numerics::Buffer<Complex>> pushforward(const FieldInput& in, std::span<const Complex> coefficients,
                                              std::span<const Complex> coefficient_tangents,
                                              const FieldTangents& tangents);
// The tangent of the operator (3P x M).
Result<numerics::ComplexMatrix> operator_pushforward(const FieldInput& in, const FieldTangents& tangents);

struct FieldCotangents {
  std::vector<Complex> coefficients;  // one per mode for a field, empty for an operator
  std::vector<Point> points;
  std::vector<Point> positions;
  basis::Wavenumbers ks{};
  std::vector<double> kz;  // axial forms only
};

// cotangent: 3P values (the field's layout).
Result<FieldCotangents> pullback(const FieldInput& in, std::span<const Complex> coefficients,
                                 std::span<const Complex> cotangent, bool axial);
// cotangent: 3P x M (the operator's layout).
Result<FieldCotangents> operator_pullback(const FieldInput& in, const numerics::ComplexMatrix& cotangent, bool axial);

// ---- saved states ------------------------------------------------------------------
// P (u64), the tagged basis, ks[0], ks[1], helicity, singular, P points, and
// for a field the M coefficients.

template <class L, bool Coefficients>
struct StateOf {
  typename L::template List<Point> points;
  typename L::Tagged basis;
  Complex k0{}, k1{};
  bool helicity = false, singular = false;
  typename L::template List<Complex> coefficients;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.points);
    v.tagged_basis(s.basis);
    v.value(s.k0);
    v.value(s.k1);
    v.value(s.helicity);
    v.value(s.singular);
    v.items(s.points);
    if constexpr (Coefficients) v.items(s.coefficients, saved::modes(s.basis));
  }
};
template <class L>
using FieldState = StateOf<L, true>;
template <class L>
using OperatorState = StateOf<L, false>;

struct FieldContext {
  FieldInput input;
  std::vector<Complex> coefficients;
};

}  // namespace nuvrel::fields

// The field lists above; a read state passes the recorder's checks in its
// order, and the basis table is rebuilt from it.
template <>
struct nuvrel::saved::Codec<nuvrel::fields::FieldContext> {
  static Result<std::uint64_t> size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                    bool cylindrical);
  static Result<numerics::Buffer<std::uint8_t>> save(const fields::FieldContext& c);
  static Result<fields::FieldContext> restore(std::span<const std::uint8_t> bytes);
};
template <>
struct nuvrel::saved::Codec<nuvrel::fields::FieldInput> {
  static Result<std::uint64_t> size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                    bool cylindrical);
  static Result<numerics::Buffer<std::uint8_t>> save(const fields::FieldInput& in);
  static Result<fields::FieldInput> restore(std::span<const std::uint8_t> bytes);
};
