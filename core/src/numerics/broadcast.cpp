/*
 * Finds the common length of broadcast inputs, where a length of 1 stretches to any other.
 */
#include "nuvrel/numerics/broadcast.hpp"

namespace nuvrel::numerics::broadcast {

std::uint64_t longest(std::initializer_list<std::uint64_t> lengths) noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t len : lengths) {
    if (len == 0) return 0;
    if (len > n) n = len;
  }
  return n;
}

std::optional<std::uint64_t> output_length(std::initializer_list<std::uint64_t> lengths) noexcept {
  const std::uint64_t n = longest(lengths);
  // {1, 5} gives 5 and {0, 1} gives 0, but {0, 5} has no common length.
  for (std::uint64_t len : lengths)
    if (len != 1 && len != n) return std::nullopt;
  return n;
}

}  // namespace nuvrel::numerics::broadcast
