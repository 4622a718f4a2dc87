// Chirality densities of plane modes in a homogeneous layer, averaged over an
// interval [z0, z1] of the normal. For an up-going amplitude a and a
// down-going amplitude b the mean of 2 h |a e_up exp(i kz z) + b e_down
// exp(-i kz z)|^2 is c0 |a|^2 + c1 |b|^2 + Re(c2 conj(b) a).
//
// chirality_density: the closed form for the z normal and positive helicity,
// from the full wavenumber k and kz alone (h = 1). oriented_chirality: the
// same forms from explicit helicity polarization vectors (tied to the
// laboratory z axis) for a normal along any Cartesian axis and either
// helicity, h = 2 pol - 1.
//
// Neither is holomorphic: tangents are real-linear in the real and imaginary
// parts, and pullbacks are the gradients of sum Re(conj(W) C).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/saved/fields.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

inline constexpr const char* kOrientedInputs =
    "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2";

// Saved: n, ks, normal (n each), interval; every value finite.
template <class L>
struct DensityState {
  typename L::template List<Complex> ks;
  typename L::template List<Complex> normal;
  std::array<double, 2> interval{};

  std::uint64_t modes() const noexcept { return normal.size(); }
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.counted(s.ks);
    v.items(s.normal, saved::length(s.ks));
    v.value(s.interval);
  }
  static Status check(const DensityState& s);
};
using ChiralityDensityContext = DensityState<saved::Data>;

// Coefficients as a 3 x n matrix, column j holding (c0, c1, c2) of mode j.
Result<std::pair<ComplexMatrix, ChiralityDensityContext>> chirality_density(std::vector<Complex> ks,
                                                                            std::vector<Complex> normal,
                                                                            const std::array<double, 2>& interval);

// Saved: n, axis, transverse, normal, polarizations (n each), interval.
template <class L>
struct OrientedState {
  typename L::template List<std::array<double, 2>> transverse;
  typename L::template List<Complex> normal;
  typename L::template List<std::uint8_t> polarizations;
  std::uint64_t axis = 2;
  std::array<double, 2> interval{};

  std::uint64_t modes() const noexcept { return normal.size(); }
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.transverse);
    v.value(s.axis);
    v.items(s.transverse);
    v.items(s.normal, saved::length(s.transverse));
    v.items(s.polarizations, saved::length(s.transverse));
    v.value(s.interval);
  }
  static Status check(const OrientedState& s);
};
using OrientedChiralityContext = OrientedState<saved::Data>;

Result<std::pair<ComplexMatrix, OrientedChiralityContext>> oriented_chirality(
    std::vector<std::array<double, 2>> transverse, std::vector<Complex> normal, std::vector<std::uint8_t> polarizations,
    std::uint64_t axis, const std::array<double, 2>& interval);

namespace chirality {

// The mean of exp(a z) over [z0, z1] (exp(a z0) for an empty interval); a
// seven-term sinh(u)/u series where |a (z1 - z0)| < 0.1.
Complex interval_mean(Complex a, double z0, double z1);

// Per-mode cotangent records.
struct DensityCotangent {
  std::vector<Complex> ks, normal;
  std::array<double, 2> interval{};
};
struct OrientedCotangent {
  std::vector<std::array<double, 2>> transverse;
  std::vector<Complex> normal;
  std::array<double, 2> interval{};
};

Result<ComplexMatrix> density_pushforward(const ChiralityDensityContext& c, std::span<const Complex> dks,
                                          std::span<const Complex> dnormal, const std::array<double, 2>& dinterval);
Result<DensityCotangent> density_pullback(const ChiralityDensityContext& c, const ComplexMatrix& cotangent);

Result<ComplexMatrix> oriented_pushforward(const OrientedChiralityContext& c,
                                           std::span<const std::array<double, 2>> dtransverse,
                                           std::span<const Complex> dnormal, const std::array<double, 2>& dinterval);
Result<OrientedCotangent> oriented_pullback(const OrientedChiralityContext& c, const ComplexMatrix& cotangent);

}  // namespace chirality

}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::ChiralityDensityContext> : FieldCodec<smatrix::DensityState> {
  static Result<std::uint64_t> size(std::uint64_t n);
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::OrientedChiralityContext> : FieldCodec<smatrix::OrientedState> {
  static Result<std::uint64_t> size(std::uint64_t n);
};
