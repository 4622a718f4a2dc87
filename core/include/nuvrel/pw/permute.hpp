// Plane waves after a cyclic permutation of the Cartesian axes. One turn maps
// (vx, vy, vz) to (vz, vx, vy), so k becomes k' = (kz, kx, ky); two turns are
// the inverse. With P that map of vector components,
//   P e0(k) = c e0(k') + d e1(k'),  P e1(k) = d e0(k') + c e1(k')
// in the parity vectors of pw::polarization; the amplitude M[p][q] of
// polarization p after, q before, is c (p = q) or d in the parity basis and
// c + (2q - 1) d (p = q) or 0 in the helicity basis.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/pw/field.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::pw {

namespace permute {

inline constexpr const char* kPermutationInputs = "require matching nonempty vectors and polarizations";

struct Coefficients {
  Complex c, d;
};

// (c, d) for t = turns mod 3 in 0, 1, 2; the wave vector is validated also
// for t = 0.
Result<Coefficients> coefficients(const Vec3& k, unsigned t);

// c and d with their partials by kx, ky, kz; refused (for t != 0) for a wave
// on the z axis before or after the turn, where the values are defined.
struct CoefficientJets {
  polarization::Jet3 c, d;
};
Result<CoefficientJets> coefficients_jet(const Vec3& k, unsigned t);

// A recorded list of plane waves under `turns` (0, 1 or 2) turns. Saved as
// N, turns (u64), helicity (byte), N wave vectors, N polarization bytes.
template <class L>
struct PermutationState {
  typename L::template List<Vec3> vectors;
  std::uint64_t turns = 0;
  bool helicity = false;
  typename L::template List<std::uint8_t> polarizations;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.vectors);
    v.value(s.turns);
    v.value(s.helicity);
    v.items(s.vectors);
    v.items(s.polarizations, saved::length(s.vectors));
  }
  static Status check(const PermutationState& s);
};
using PermutationContext = PermutationState<saved::Data>;

// Values: a 2 x N column-major matrix, column i holding M[0][q_i], M[1][q_i].
struct PermutationRecord {
  numerics::ComplexMatrix values;
  PermutationContext context;
};

// The tangent has one row per plane wave; the result is laid out like the
// values.
Result<numerics::ComplexMatrix> pushforward(const PermutationContext& c, std::span<const Vec3> tangents);
// The cotangent is 2 x N like the values; one wave-vector cotangent per wave.
Result<std::vector<Vec3>> pullback(const PermutationContext& c, const numerics::ComplexMatrix& cotangent);

}  // namespace permute

Result<permute::PermutationRecord> permutation(std::vector<Vec3> vectors, std::vector<std::uint8_t> polarizations,
                                               std::uint64_t turns, bool helicity);

// M[p][q] after `turns` turns.
Result<Complex> permute_xyz(const Vec3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity);

}  // namespace nuvrel::pw

template <>
struct nuvrel::saved::Codec<nuvrel::pw::permute::PermutationContext> : FieldCodec<pw::permute::PermutationState> {
  static Result<std::uint64_t> size(std::uint64_t modes);
};
