// The chunked loop and the parallel element driver.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::threads {

namespace {

// Piece c of [0, n) cut into k pieces; each holds at least floor(n / k).
struct Range {
  std::uint64_t begin, end;
};
Range piece(std::uint64_t n, std::uint64_t k, std::uint64_t c) {
  auto at = [&](std::uint64_t j) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * j / k);
  };
  return {at(c), at(c + 1)};
}

// The error of the lowest index of [0, n) whose evaluation fails, over k
// pieces. A piece stops at its first failure and skips indices at or above
// the lowest failure known, so every index below the answer is evaluated.
std::optional<Error> leftmost_failure(Team& team, std::uint64_t n, std::uint64_t k,
                                      FunctionRef<Status(std::uint64_t)> eval) {
  std::atomic<std::uint64_t> best{UINT64_MAX};
  std::mutex lock;
  std::optional<Error> error;
  std::uint64_t error_at = UINT64_MAX;
  team.run(k, [&](std::uint64_t c) {
    const Range r = piece(n, k, c);
    for (std::uint64_t i = r.begin; i < r.end; ++i) {
      if (i >= best.load(std::memory_order_relaxed)) return;
      Status s = eval(i);
      if (s.ok()) continue;
      std::uint64_t cur = best.load(std::memory_order_relaxed);
      while (i < cur && !best.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
      }
      std::lock_guard lk(lock);
      if (i < error_at) {
        error_at = i;
        error.emplace(std::move(s).error());
      }
      return;
    }
  });
  return error;
}

}  // namespace

std::uint64_t min_chunk(std::uint64_t n, std::uint64_t threads) noexcept {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  const std::uint64_t m = n / t / 4;  // floor(floor(n / t) / 4) = floor(n / 4t), without overflow
  return m == 0 ? 1 : m;
}

std::uint64_t min_range(std::uint64_t n, std::uint64_t threads) noexcept {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  return std::max(n / t / 256, std::min<std::uint64_t>(kMinRangeFloor, min_chunk(n, t)));
}

bool parallel_worthwhile(std::uint64_t n, std::uint64_t min_elements) {
  return n >= min_elements && current_num_threads() >= 2;
}

Status for_each_chunk(std::uint64_t n, std::uint64_t chunk, std::uint64_t min_parallel,
                      FunctionRef<Status(std::uint64_t, std::uint64_t)> body) {
  if (n == 0) return ok_status();
  if (chunk == 0) chunk = 1;
  const std::uint64_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  auto run_chunk = [&](std::uint64_t c) -> Status {
    const std::uint64_t b = c * chunk;
    return body(b, n - b > chunk ? b + chunk : n);
  };
  if (parallel_worthwhile(n, min_parallel)) {
    Team team;
    if (!team.is_inline()) {
      const std::uint64_t k = std::min<std::uint64_t>(chunks, 4 * team.size());
      std::optional<Error> e = leftmost_failure(team, chunks, k, run_chunk);
      if (e) return std::move(*e);
      return ok_status();
    }
  }
  for (std::uint64_t c = 0; c < chunks; ++c) NUVREL_TRY(run_chunk(c));
  return ok_status();
}

void for_each_range(std::uint64_t n, std::uint64_t grain, std::uint64_t min_parallel,
                    FunctionRef<void(std::uint64_t, std::uint64_t)> body) {
  if (n == 0) return;
  if (parallel_worthwhile(n, min_parallel)) {
    Team team;
    if (!team.is_inline()) return team.run_ranges(n, std::max(grain, min_range(n, team.size())), body);
  }
  body(0, n);
}

Status drive_in_place(std::uint64_t n, FunctionRef<void(std::uint64_t, std::uint64_t)> keep,
                      FunctionRef<Status(std::uint64_t, std::uint64_t, const std::atomic<bool>&)> write,
                      FunctionRef<void(std::uint64_t, std::uint64_t)> undo, FunctionRef<Status(std::uint64_t)> probe) {
  if (n == 0) return ok_status();
  Team team;
  if (team.is_inline()) {
    // One thread: the first failure met is the lowest.
    const std::atomic<bool> never{false};
    keep(0, n);
    Status s = ok_status();
    try {
      s = write(0, n, never);
    } catch (...) {
      undo(0, n);
      throw;
    }
    if (!s.ok()) undo(0, n);
    return s;
  }
  // Gathering pass: the first failure to claim the stop flag records its
  // error, later ones are dropped. Ranges shrink towards the end, so threads
  // slowed by other work on their processors cost the call no more than
  // their share. The stop flag, read before every element, and the end of
  // the kept ranges (claimed in order, so [0, end) is kept) have lines of
  // their own.
  struct alignas(64) Flag {
    std::atomic<bool> set{false};
  } stop;
  struct alignas(64) End {
    std::atomic<std::uint64_t> at{0};
  } kept;
  std::optional<Error> recorded;
  std::mutex thrown_lock;
  std::exception_ptr thrown;  // that of the lowest range that threw, so of the lowest index
  std::uint64_t thrown_at = UINT64_MAX;
  team.run_ranges(n, min_range(n, team.size()), [&](std::uint64_t begin, std::uint64_t end) {
    keep(begin, end);
    std::uint64_t cur = kept.at.load(std::memory_order_relaxed);
    while (cur < end && !kept.at.compare_exchange_weak(cur, end, std::memory_order_relaxed)) {
    }
    Status s = ok_status();
    try {
      s = write(begin, end, stop.set);
    } catch (...) {
      stop.set.store(true);
      std::lock_guard lk(thrown_lock);
      if (begin < thrown_at) {
        thrown_at = begin;
        thrown = std::current_exception();
      }
      return;
    }
    if (!s.ok() && !stop.set.exchange(true)) recorded.emplace(std::move(s).error());
  });
  if (!recorded && !thrown) return ok_status();
  undo(0, kept.at.load(std::memory_order_relaxed));
  if (thrown) std::rethrow_exception(thrown);

  // Search pass: the recorded error need not be the lowest index's.
  std::optional<Error> lowest = leftmost_failure(team, n, n / min_chunk(n, team.size()), probe);
  return lowest ? std::move(*lowest) : std::move(*recorded);
}

Status drive_erased(std::uint64_t n, void* out, std::size_t elem_size,
                    FunctionRef<Status(std::uint64_t, void*)> element) {
  auto* const base = static_cast<unsigned char*>(out);
  auto eval = [&](std::uint64_t i) -> Status { return element(i, base + i * elem_size); };
  auto nothing = [](std::uint64_t, std::uint64_t) {};
  // The slots are the caller's scratch: nothing to keep, and the search pass
  // may write them.
  return drive_in_place(n, nothing, write_each(eval), nothing, eval);
}

}  // namespace nuvrel::threads
