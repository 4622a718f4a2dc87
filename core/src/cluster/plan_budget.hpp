// Shared by the iterative cluster's constructor and its state reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::cluster::iterative::detail {

// l - 1 repeated 2 l + 1 times for l = 1 .. lmax.
inline std::vector<std::uint64_t> degree_index(std::uint32_t lmax) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t l = 1; l <= lmax; ++l) out.insert(out.end(), 2 * l + 1, l - 1);
  return out;
}

// The plan of the modes up to lmax with themselves is counted before it is
// built: a bound of its bytes (offsets, and per pair of orders two
// polarizations of at most 2 min(l, lambda) + 1 terms in each of the two
// series) must fit into the machine's memory, else the allocation error.
// lmax = 128 asks for about 10^10 entries.
inline Status check_plan_fits(std::uint32_t lmax) {
  const std::uint64_t e = 2 * std::uint64_t{lmax} * (lmax + 2);
  std::uint64_t entries = 0;
  for (std::uint64_t l = 1; l <= lmax; ++l)
    for (std::uint64_t q = 1; q <= lmax; ++q) entries += (2 * l + 1) * (2 * q + 1) * 4 * (2 * std::min(l, q) + 1);
  const std::uint64_t bytes =
      (e * e + 1) * sizeof(std::uint64_t) + entries * sizeof(sw::plan::PlanEntry);
  return numerics::check_physical(bytes, 1);
}

}  // namespace nuvrel::cluster::iterative::detail
