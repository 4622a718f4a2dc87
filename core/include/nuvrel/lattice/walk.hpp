// The walk over the integer points of a cube [-n, n]^dim or of its surface
// (the shell n), first coordinate slowest, each ascending from -n to n; on
// the surface the last coordinate takes only -n and n unless an earlier one
// already lies on it.
#pragma once

#include <cstdint>

#include "nuvrel/numerics/error.hpp"

namespace nuvrel::lattice::geometry {

// visit(const std::int64_t (&coords)[3]) -> Status; the first error ends the
// walk. Coordinates at and beyond dim stay as the caller set them.
template <class Visit>
Status walk_points(std::int64_t (&coords)[3], std::uint64_t dim, std::uint64_t depth, std::int64_t n,
                   bool surface_only, bool on_boundary, Visit& visit) {
  if (depth >= dim || depth >= 3) return visit(static_cast<const std::int64_t(&)[3]>(coords));
  if (surface_only && !on_boundary && depth + 1 == dim && n > 0) {
    for (const std::int64_t v : {-n, n}) {
      coords[depth] = v;
      NUVREL_TRY(walk_points(coords, dim, depth + 1, n, surface_only, true, visit));
    }
    return ok_status();
  }
  for (std::int64_t v = -n;; ++v) {
    coords[depth] = v;
    NUVREL_TRY(walk_points(coords, dim, depth + 1, n, surface_only, on_boundary || v == n || v == -n, visit));
    if (v == n) break;
  }
  return ok_status();
}

// The shell n: the points whose largest coordinate magnitude is n.
template <class Visit>
Status walk_shell(std::uint64_t dim, std::int64_t n, Visit&& visit) {
  std::int64_t coords[3] = {0, 0, 0};
  return walk_points(coords, dim, 0, n, true, false, visit);
}

}  // namespace nuvrel::lattice::geometry
