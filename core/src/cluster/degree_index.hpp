// Shared by the iterative cluster's constructor and its state reader.
#pragma once

#include <cstdint>
#include <vector>

namespace nuvrel::cluster::iterative::detail {

// l - 1 repeated 2 l + 1 times for l = 1 .. lmax.
inline std::vector<std::uint64_t> degree_index(std::uint32_t lmax) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t l = 1; l <= lmax; ++l) out.insert(out.end(), 2 * l + 1, l - 1);
  return out;
}

}  // namespace nuvrel::cluster::iterative::detail
