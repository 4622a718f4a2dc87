// Vector waves over flat broadcast inputs (each of length 1 or n): the values,
// tangents and cotangents of the element kernel (kernel.hpp) element by element.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/vectorwaves/kernel.hpp"

namespace nuvrel::vectorwaves {

// Checked, owned inputs of one recorded evaluation. Every list has length 1
// or n; a slot the family does not read holds one zero.
struct VectorWaveInputs {
  std::vector<WaveLabel> labels;
  std::array<std::vector<Complex>, 6> arguments;
  std::uint64_t len = 0;
  WaveFamily family = kX;
  bool outgoing = false;
  bool helicity = false;
};

using Vectors = numerics::Buffer<Vec3>;
using Values = numerics::Buffer<Complex>;

Result<VectorWaveInputs> check_wave_arrays(WaveFamily family, bool outgoing, std::vector<WaveLabel> labels,
                                           std::array<std::vector<Complex>, 6> arguments, bool helicity);

std::pair<WaveLabel, Arguments> wave_arguments_at(const VectorWaveInputs& in, std::uint64_t i);

// The n values in element order; the lowest failing element's error.
Result<Vectors> vector_wave_array(const VectorWaveInputs& in);

// Six tangent lists (length 1 or n; one zero for a spare slot) to n tangents.
Result<Vectors> vector_wave_pushforward(const VectorWaveInputs& in, const std::array<std::span<const Complex>, 6>& tangents);

// A cotangent of `count` three-component elements to six cotangent lists:
// length 1 (the sum over the elements) where the argument has length 1,
// else n. Sums are formed in element order, so they do not depend on threads.
Result<std::array<Values, 6>> vector_wave_pullback(const VectorWaveInputs& in, std::span<const Complex> cotangent,
                                                   std::uint64_t count);

}  // namespace nuvrel::vectorwaves
