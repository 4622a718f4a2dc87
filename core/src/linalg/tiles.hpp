// The split of a result into tiles that depend only on its shape: each tile
// is one kernel call, so a result does not depend on how many threads share
// the tiles out.
#pragma once

#include <atomic>
#include <cstdint>

#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::linalg {

struct Tile {
  std::uint64_t r0, c0, nr, nc;
};

inline constexpr std::uint64_t kTileSide = 64;

// Column panels of kTileSide columns when there are at least two of them,
// else (columns_only unset) row panels of kTileSide rows, else one tile.
struct Tiling {
  std::uint64_t rows, cols, count, side;
  bool by_columns;
  Tiling(std::uint64_t r, std::uint64_t c, bool columns_only, std::uint64_t s = kTileSide)
      : rows(r), cols(c), side(s) {
    if (c >= 2 * side || columns_only) {
      by_columns = true;
      count = c == 0 ? 1 : (c + side - 1) / side;
    } else {
      by_columns = false;
      count = r >= 2 * side ? (r + side - 1) / side : 1;
    }
  }
  Tile operator[](std::uint64_t t) const {
    if (count == 1) return {0, 0, rows, cols};
    const std::uint64_t begin = t * side;
    if (by_columns) return {0, begin, rows, cols - begin < side ? cols - begin : side};
    return {begin, 0, rows - begin < side ? rows - begin : side, cols};
  }
};

// body(tile) for every tile: on the calling thread when parts < 2, else on
// up to `parts` threads of the pool (inline inside a running region).
template <class F>
void run_tiles(const Tiling& tiles, std::uint64_t parts, F&& body) {
  if (parts < 2 || tiles.count < 2) {
    for (std::uint64_t t = 0; t < tiles.count; ++t) body(tiles[t]);
    return;
  }
  const std::uint64_t chunks = parts < tiles.count ? parts : tiles.count;
  threads::Team team;
  team.run(chunks, [&](std::uint64_t c) {
    for (std::uint64_t t = c; t < tiles.count; t += chunks) body(tiles[t]);
  });
}

// task(i) for i = 0 .. count-1, each claimed by the next free thread of up
// to `parts` (in order on the calling thread when parts < 2): a thread held
// up by other work on the machine takes fewer tasks.
template <class F>
void run_claimed(std::uint64_t count, std::uint64_t parts, F&& task) {
  if (parts < 2 || count < 2) {
    for (std::uint64_t i = 0; i < count; ++i) task(i);
    return;
  }
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> next{0};
  } cursor;
  threads::Team team;
  team.run(parts < count ? parts : count, [&](std::uint64_t) {
    for (std::uint64_t i; (i = cursor.next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  });
}

template <class F>
void run_tiles(std::uint64_t rows, std::uint64_t cols, std::uint64_t parts, F&& body) {
  run_tiles(Tiling(rows, cols, false), parts, static_cast<F&&>(body));
}

}  // namespace nuvrel::linalg
