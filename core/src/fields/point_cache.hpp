// The per-point cache of the field kernels (one per point and worker): the
// radial factors of the current group, and the last spherical pair (N, -M)
// or cylindrical pair (M, N as jets), so that the two polarizations of one
// (l, m) or (kz, m) cost one evaluation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nuvrel/fields/field.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/sf/harmonics.hpp"
#include "spherical_parts.hpp"

namespace nuvrel::fields {

class PointCache {
 public:
  explicit PointCache(const FieldTable&) {}
  // Forget the point, keeping the buffers for the next one.
  void reset() {
    for (RadialSlot& r : radial_) r.group = SIZE_MAX;
    for (HarmonicSlot& h : slots_) h.built = false;
    pair_valid_ = false;
  }
  // Mode j's wave at the point, and the wave with its derivatives.
  Result<Vec3> wave(const FieldTable& t, std::size_t j, const Point& point);
  Result<WaveJet> jet(const FieldTable& t, std::size_t j, const Point& point);

 private:
  struct PairKey {
    std::uint64_t position;
    std::uint8_t w;
    std::int64_t label;  // l, or the bits of kz
    std::int32_t m;
    std::uint8_t kind;
    bool operator==(const PairKey&) const = default;
  };
  Result<Complex> radial(const FieldTable& t, std::size_t group, std::uint32_t n, const Scaled& s);
  Status spherical_pair(const FieldTable& t, std::size_t j, const Point& point, bool jets);
  Status cylindrical_pair(const FieldTable& t, std::size_t j, const Point& point);
  const sf::harmonics::SolidHarmonicDerivatives& harmonic(const FieldTable& t, std::size_t group,
                                                              const basis::SphericalEntry& en, const Point& x,
                                                              bool second);

  struct HarmonicSlot {
    bool built = false, second = false;
    std::uint64_t position = 0;
    std::vector<sf::harmonics::SolidHarmonicDerivatives> values;
  };
  HarmonicSlot slots_[2];
  sf::harmonics::SolidHarmonicDerivatives single_{};

  // One radial slot per wavenumber index, for the group it was filled for.
  struct RadialSlot {
    std::size_t group = SIZE_MAX;
    std::vector<Complex> values;
    std::vector<std::uint8_t> filled;
  };
  RadialSlot radial_[2];
  bool pair_valid_ = false;
  bool pair_jets_ = false;
  PairKey pair_key_{};
  WaveJet first_, second_;
  std::array<numerics::Jet<5>, 6> cyl_;
};

}  // namespace nuvrel::fields
