// Amplitudes of regular spherical waves in plane waves: the coefficient A of
// mode (l, m, s) in the plane wave (k, p), so that a plane wave about the
// origin is sum_lms A_lms W_lms with W the regular wave of the field records
// (c_lm M, c_lm N or c_lm (N +- M)/sqrt(2)).
//
// A = C_lm e^(-i m phi) F with C_lm = 2 i^l sqrt(pi (2l+1)/(l(l+1)))
// sqrt((l-m)!/(l+m)!), F = tau + (2p - 1) pi (helicity, 0 unless s = p) or
// tau (s = p) and pi (s != p) in the parity basis; pi = m P_l^m / sin(theta),
// tau = dP_l^m / dtheta at the algebraic direction of k, written without
// dividing by sin(theta). On the z axis (kx = ky = 0) the azimuth is 0 and
// cos(theta) = +1 when Re(kz conj(k)) >= 0, else -1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/pw/field.hpp"
#include "nuvrel/pw/polarization.hpp"

namespace nuvrel::pw::expand {

inline constexpr const char* kWaveInputs =
    "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real";

// C_lm.
Complex spherical_prefactor(std::uint32_t l, std::int32_t m);

// The amplitude for a checked mode and the direction data of k.
Complex spherical_amplitude(const basis::SphericalMode& mode, Complex prefactor, Complex kz,
                            const polarization::WaveDirection& d, std::uint8_t p, bool helicity);

// Checks the mode ("invalid spherical mode"), the polarization and k (the
// direction's errors), then the amplitude.
Result<Complex> checked_to_sw(const basis::SphericalMode& mode, const Vec3& k, std::uint8_t p, bool helicity);

// Amplitude of a regular cylindrical wave of order m in a plane wave of the
// same kz and polarization: i^m e^(-i m phi) = (i cos phi + sin phi)^m, i^m on
// the z axis.
Complex cylindrical_amplitude(std::int32_t m, const polarization::WaveDirection& d);

// Checks the mode and k (real finite kz), then 0 unless the polarizations and
// the axial wavenumbers agree exactly, else the amplitude.
Result<Complex> checked_to_cw(const basis::CylindricalMode& mode, const Vec3& k, std::uint8_t p);

}  // namespace nuvrel::pw::expand

// ---- the recorded expansion of plane waves in a basis ---------------------------------
// Y (M x n, column-major): Y(i, j) = exp(i k_j . r_i) A_i(k_j, p_j), the
// amplitude of mode i about its own position r_i in plane wave j. For a
// cylindrical basis A = i^m e^(-i m phi) when the mode's kz equals Re kz of
// the wave (to 2^-48 relative) and the polarizations agree, else 0.
//
// Saved state: n (u64), helicity, fixed_vectors, the tagged basis, n wave
// vectors (48 bytes), n polarization bytes.
namespace nuvrel::pw::expand {

template <class L>
struct ExpansionState {
  typename L::template List<Vec3> vectors;
  bool helicity = false, fixed_vectors = false;
  typename L::Tagged basis;
  typename L::template List<std::uint8_t> polarizations;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.vectors);
    v.value(s.helicity);
    v.value(s.fixed_vectors);
    v.tagged_basis(s.basis);
    v.items(s.vectors);
    v.items(s.polarizations, saved::length(s.vectors));
  }
  static Status check(const ExpansionState& s);
};
using ExpansionContext = ExpansionState<saved::Data>;

struct ExpansionRecord {
  numerics::ComplexMatrix values;
  ExpansionContext context;
};

Result<ExpansionRecord> expansion(basis::TaggedBasis basis, std::vector<Vec3> vectors,
                                  std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors);
// Tangents of the positions (P) and the wave vectors (n).
Result<numerics::ComplexMatrix> pushforward(const ExpansionContext& c, std::span<const basis::Position> positions,
                                            std::span<const Vec3> vectors);
struct ExpansionCotangents {
  std::vector<basis::Position> positions;
  std::vector<Vec3> vectors;
};
// The cotangent has the values' shape (M x n).
Result<ExpansionCotangents> pullback(const ExpansionContext& c, const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::pw::expand

template <>
struct nuvrel::saved::Codec<nuvrel::pw::expand::ExpansionContext> : FieldCodec<pw::expand::ExpansionState> {
  static Result<std::uint64_t> size(std::uint64_t modes, std::uint64_t positions, std::uint64_t waves, bool cylindrical);
};
