// Channel matrices of periodic sphere and cylinder arrays: for every mode of
// one unit cell and every plane-wave channel the expansion (c0) and radiation
// (c1) coefficients of the upward and the downward plane wave, as a 4n x m
// matrix whose row blocks are c0 up, c0 down, c1 up, c1 down. The records
// hold the inputs only, for the derivatives and the saved state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::channels {

// The refusal of channel inputs (the binding checks its counts with it).
inline constexpr const char* kChannelInputs =
    "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell "
    "measure";

using Q = std::array<double, 2>;

// Saved: the basis, ks, the channel count, each channel's q and
// polarization, the measure, then the flags (bit 0 helicity, bit 1 fixed_q).
template <class L>
struct SphericalChannelsState {
  typename L::Spherical basis;
  typename L::template List<Q> q;  // (kx, ky)
  typename L::template List<std::uint8_t> polarizations;
  basis::Wavenumbers ks{};
  double area = 0.0;
  bool helicity = false, fixed_q = false;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.basis(s.basis);
    v.value(s.ks);
    v.count(s.q);
    v.interleaved(s.q, s.polarizations);
    v.value(s.area);
    v.flags(s.helicity, s.fixed_q);
  }
  static Status check(const SphericalChannelsState& s);
};
using SphericalChannelsRecord = SphericalChannelsState<saved::Data>;

// Saved as the spherical record, with the period and fixed_q as its flag byte.
template <class L>
struct CylindricalChannelsState {
  typename L::Cylindrical basis;
  typename L::template List<Q> q;  // (kz, kx)
  typename L::template List<std::uint8_t> polarizations;
  basis::Wavenumbers ks{};
  double period = 0.0;
  bool fixed_q = false;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.basis(s.basis);
    v.value(s.ks);
    v.count(s.q);
    v.interleaved(s.q, s.polarizations);
    v.value(s.period);
    v.value(s.fixed_q);
  }
  static Status check(const CylindricalChannelsState& s);
};
using CylindricalChannelsRecord = CylindricalChannelsState<saved::Data>;

Status check_inputs(const basis::Wavenumbers& ks, const std::vector<Q>& q, const std::vector<std::uint8_t>& pols,
                    double measure, bool helicity);

Result<std::pair<numerics::ComplexMatrix, SphericalChannelsRecord>> spherical_channels(
    basis::SphericalBasis basis, basis::Wavenumbers ks, std::vector<Q> q, std::vector<std::uint8_t> polarizations,
    double area, bool helicity, bool fixed_q);
Result<std::pair<numerics::ComplexMatrix, CylindricalChannelsRecord>> cylindrical_channels(
    basis::CylindricalBasis basis, basis::Wavenumbers ks, std::vector<Q> q, std::vector<std::uint8_t> polarizations,
    double period, bool helicity, bool fixed_q);

// The matrix of a record (the values again).
Result<numerics::ComplexMatrix> spherical_matrix(const SphericalChannelsRecord& r);
Result<numerics::ComplexMatrix> cylindrical_matrix(const CylindricalChannelsRecord& r);

// Derivatives in the positions, the two wavenumbers, q and the measure (area
// or period); modes, polarizations and flags are not differentiated. With
// fixed_q the transverse vectors are held (their tangents do not enter, their
// cotangents are 0); a sphere channel at normal incidence has no derivative in
// q (its azimuth is undefined), so there q must be held. The kz of a cylinder
// channel (the first number of q) is not differentiated.
struct ChannelTangents {
  std::span<const basis::Position> positions;
  basis::Wavenumbers ks{};
  std::span<const Q> q;
  double measure = 0.0;
};

struct ChannelGradients {
  std::vector<basis::Position> positions;
  std::vector<Q> q;
  basis::Wavenumbers ks{};
  double measure = 0.0;
};

Result<numerics::ComplexMatrix> spherical_pushforward(const SphericalChannelsRecord& r, const ChannelTangents& t);
Result<numerics::ComplexMatrix> cylindrical_pushforward(const CylindricalChannelsRecord& r, const ChannelTangents& t);
// The cotangent has the matrix's shape, 4n x m.
Result<ChannelGradients> spherical_pullback(const SphericalChannelsRecord& r, const numerics::ComplexMatrix& cotangent);
Result<ChannelGradients> cylindrical_pullback(const CylindricalChannelsRecord& r,
                                              const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::channels

// The basis is read (and checked) first, as ever; then the rest.
template <>
struct nuvrel::saved::Codec<nuvrel::channels::SphericalChannelsRecord> : FieldCodec<channels::SphericalChannelsState> {
  static Result<std::uint64_t> size(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels);
  static Result<channels::SphericalChannelsRecord> restore(std::span<const std::uint8_t> bytes);
};
template <>
struct nuvrel::saved::Codec<nuvrel::channels::CylindricalChannelsRecord>
    : FieldCodec<channels::CylindricalChannelsState> {
  static Result<std::uint64_t> size(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels);
  static Result<channels::CylindricalChannelsRecord> restore(std::span<const std::uint8_t> bytes);
};
