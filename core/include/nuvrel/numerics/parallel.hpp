// The process-wide thread budget and the module's own worker pool.
//
// Every parallel region of the module runs on a pool that the module builds
// itself, sized by one budget: the override of set_num_threads, else a
// default read once from the environment and the processor count. Pools are
// cached per fork generation and owning process, so a forked child never
// touches worker threads that exist only in its parent.
//
// Regions: a thread outside every region hands chunks to the pool and works
// on them itself; a region met while running a chunk runs inline, so no
// thread ever waits on the pool from inside a chunk. A waiting thread waits
// only for chunks that running threads have already claimed.
//
// Names: threads::drive_in_place is the ufunc loops' parallel element driver
// and threads::drive its form over a scratch buffer; the fallback pool
// stands in for a thread runtime's shared global pool.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::threads {

// Non-owning reference to a callable; the callable must outlive every call.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT(implicit)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

inline constexpr std::uint64_t kMaxThreads = 65535;
inline constexpr std::uint64_t kPoolSlots = 64;

// The variables examined for the default budget, in the order examined. The
// second is our pool's own worker-count variable.
inline constexpr std::array<const char*, 3> kEnvironment = {"NUVREL_RS_NUM_THREADS", "NUVREL_RS_POOL_THREADS",
                                                            "OMP_NUM_THREADS"};

enum class BudgetSource : std::uint8_t { SetNumThreads, Environment, AvailableParallelism };

struct ThreadBudget {
  BudgetSource source = BudgetSource::AvailableParallelism;
  std::string variable;  // meaningful for BudgetSource::Environment only
  std::vector<std::string> diagnostics;
  std::uint64_t threads = 1;
  std::uint64_t available = 1;
};

struct ThreadInfo {
  std::optional<std::uint64_t> pool_threads;
  ThreadBudget budget;
  bool forked = false;
};

// ---- Budget ----------------------------------------------------------------

// Stores min(threads, 65535) as the override; none and 0 restore the default.
void set_num_threads(std::optional<std::uint64_t> threads) noexcept;
// Moves this process to the next pool slot (called in a forked child). The
// pools of earlier slots that this process built are released at the next
// pool() call, and stopped once no region uses them.
void after_fork() noexcept;
// The budget in force: the override, else the default's threads.
std::uint64_t num_threads();
// The default budget, computed and published once per process.
const ThreadBudget& default_budget();
// The budget in force with its source and diagnostics.
ThreadBudget budget();
// Budget and pool state; never builds a pool.
ThreadInfo info();
// Pieces to split work into: the worker count of the pool this thread works
// in, else the budget in force.
std::uint64_t current_num_threads();
// The processor count this process may use, at least 1.
std::uint64_t available_parallelism();
// "nuvrel-{i}".
std::string thread_name(std::uint64_t i);

// The default budget from an environment lookup (raw bytes, none when
// unset) and a processor count; default_budget() applies it to the process.
ThreadBudget budget_from_environment(FunctionRef<std::optional<std::string>(const char*)> lookup,
                                     std::uint64_t available);
// A text as a double-quoted literal with the escapes of the diagnostics.
std::string quote_literal(std::string_view utf8);

// ---- Pools -----------------------------------------------------------------

class Pool {
 public:
  struct Impl;
  // A pool of min(max(threads, 1), 65535) workers, each started before this
  // returns; none when the system refuses a thread.
  static std::shared_ptr<Pool> build(std::uint64_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  std::uint64_t size() const noexcept;
  Impl& impl() const noexcept { return *impl_; }

 private:
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

using PoolHandle = std::shared_ptr<Pool>;

// The module pool for the budget in force, or none when it cannot be built.
// A refused build is remembered: the same budget is not tried again until
// set_num_threads is called, and info() says so in its diagnostics.
PoolHandle pool();
// Whether the calling thread is a pool worker or runs a chunk of a region.
bool in_pool() noexcept;
// Whether the fallback pool was ever started in this process's memory.
bool fallback_pool_started() noexcept;
// Starts the fallback pool with one worker if it was never started; true
// when this call started it.
bool start_fallback_pool() noexcept;

namespace detail {
void install_erased(FunctionRef<void()> op);
// How many times set_num_threads was called: a pool the system refused is
// not tried again for the same budget until the budget is set again.
std::uint64_t budget_settings() noexcept;
// Test support: refuse thread creation after `allowed` more threads (a
// negative value lifts the limit); returns the allowance that was left.
std::int64_t limit_threads_for_tests(std::int64_t allowed) noexcept;
}  // namespace detail

// The threads that run one region: the pool of the calling worker, else the
// module pool, else the fallback pool, else the calling thread alone.
class Team {
 public:
  Team();
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  // Worker count of the pool the region runs on (1 when it runs inline).
  std::uint64_t size() const noexcept { return size_; }
  bool is_inline() const noexcept { return impl_ == nullptr || size_ < 2; }
  // Runs body(c) for c = 0 .. chunks-1 and returns when all have finished.
  // An exception from a body is rethrown here (that of the lowest chunk);
  // chunks not yet started are then skipped.
  void run(std::uint64_t chunks, FunctionRef<void(std::uint64_t)> body);
  // Runs body(begin, end) over ranges that cover [0, n) once, each claimed
  // by whichever thread is free: n / (4 size) at first, shrinking with the
  // work left down to `grain`, so a thread that starts late or runs slowly
  // (its processor shared with other work) holds up the end by one short
  // range at most. An exception is rethrown as by run (that of the lowest
  // range); ranges not yet claimed are then skipped.
  void run_ranges(std::uint64_t n, std::uint64_t grain, FunctionRef<void(std::uint64_t, std::uint64_t)> body);

 private:
  PoolHandle handle_;
  Pool::Impl* impl_ = nullptr;
  std::uint64_t size_ = 1;
};

// Runs op on a worker of the module pool (inline when already in a pool or
// when no pool can be built) and returns its result.
template <class F>
auto install(F&& op) -> decltype(op()) {
  using R = decltype(op());
  if constexpr (std::is_void_v<R>) {
    detail::install_erased(FunctionRef<void()>(op));
  } else {
    std::optional<R> r;
    detail::install_erased([&] { r.emplace(op()); });
    return std::move(*r);
  }
}

// Runs a and b, possibly in parallel, and returns both results.
template <class A, class B>
auto join(A&& a, B&& b) -> std::pair<decltype(a()), decltype(b())> {
  std::optional<decltype(a())> ra;
  std::optional<decltype(b())> rb;
  Team team;
  team.run(2, [&](std::uint64_t c) {
    if (c == 0) ra.emplace(a());
    else rb.emplace(b());
  });
  return {std::move(*ra), std::move(*rb)};
}

// ---- Chunked loops and the element driver ------------------------------

// n items in chunks of `chunk` items, body(begin, end) per chunk. Parallel
// when n >= min_parallel and current_num_threads() >= 2, else in order on
// the calling thread, stopping at the first failing chunk. Either way the
// error returned is that of the lowest failing chunk.
Status for_each_chunk(std::uint64_t n, std::uint64_t chunk, std::uint64_t min_parallel,
                      FunctionRef<Status(std::uint64_t, std::uint64_t)> body);

// One result per item, in item order, each item a chunk of its own on the
// pool (for items of uneven, substantial work: particles, mode pairs); the
// lowest failing item's error and nothing else on failure.
template <class T, class F>
Result<std::vector<T>> collect(std::uint64_t n, F&& item) {
  std::vector<T> out(static_cast<std::size_t>(n));
  NUVREL_TRY(for_each_chunk(n, 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t i = begin; i < end; ++i) {
      NUVREL_ASSIGN(out[i], item(i));
    }
    return ok_status();
  }));
  return out;
}

// First chunk length of the element driver: max(1, floor(n / (4 threads))).
std::uint64_t min_chunk(std::uint64_t n, std::uint64_t threads) noexcept;
// Shortest range of the element driver's ranges (Team::run_ranges):
// floor(n / (256 threads)), so a call makes about 20 x threads ranges
// whatever n, but at least min(64, min_chunk(n, threads)): every claim
// touches one shared line, and claims of a few cheap elements would cost
// more than the elements (a NumPy buffer of 8192 takes 25 us in claims
// alone at 4 elements a claim, 11 us at 64, on 8 threads).
inline constexpr std::uint64_t kMinRangeFloor = 64;
std::uint64_t min_range(std::uint64_t n, std::uint64_t threads) noexcept;

// body(begin, end) over [0, n) in ranges of at least `grain` items on the
// pool when n >= min_parallel and current_num_threads() >= 2, else
// body(0, n) on the calling thread. For work that cannot fail (copies).
void for_each_range(std::uint64_t n, std::uint64_t grain, std::uint64_t min_parallel,
                    FunctionRef<void(std::uint64_t, std::uint64_t)> body);

// Whether a loop of n elements with the family minimum `min_elements` takes
// the parallel path.
bool parallel_worthwhile(std::uint64_t n, std::uint64_t min_elements);

// The element driver over raw slots: element(i, slot i of out) for every i.
// First pass: ranges of min_chunk(n, T) down to min_range(n, T) elements in
// parallel, stopping early after a failure; after one, a second pass finds
// the lowest failing index and returns its error (the first pass's error if
// none fails again). Run inline, it stops at the first failing element.
Status drive_erased(std::uint64_t n, void* out, std::size_t elem_size,
                    FunctionRef<Status(std::uint64_t, void*)> element);

// The element driver writing in place: keep(begin, end) runs on every range
// before any of its items is evaluated (the caller saves there what the
// range's items will overwrite), then write(begin, end, stop) evaluates and
// writes the range's items in order, returning at the first failure with
// its error, and without one once `stop` is set (after a failure elsewhere;
// read before every item). Ranges and the early stop as for drive_erased.
// On failure, once every range is over, undo(0, end) runs over the ranges
// kept and probe(i), which must write nothing, finds the lowest failing
// index, whose error is returned; an exception from write is rethrown after
// the undo (that of the lowest range that threw). Run inline: keep(0, n),
// then write(0, n). The items of a range are the caller's own loop, so a
// cheap item costs no call through the driver.
Status drive_in_place(std::uint64_t n, FunctionRef<void(std::uint64_t, std::uint64_t)> keep,
                      FunctionRef<Status(std::uint64_t, std::uint64_t, const std::atomic<bool>&)> write,
                      FunctionRef<void(std::uint64_t, std::uint64_t)> undo, FunctionRef<Status(std::uint64_t)> probe);

// write for drive_in_place from item(i) -> Status: items in order up to the
// first failure or the stop.
template <class F>
auto write_each(F& item) {
  return [&item](std::uint64_t begin, std::uint64_t end, const std::atomic<bool>& stop) -> Status {
    for (std::uint64_t i = begin; i < end; ++i) {
      if (stop.load(std::memory_order_relaxed)) break;
      NUVREL_TRY(item(i));
    }
    return ok_status();
  };
}

// The element driver: element(i, T& slot) -> Status. Values are collected in
// a scratch buffer, value i at position i; on failure nothing is returned, so
// the caller's output stays untouched. The buffer is not cleared first: on
// success every slot has been written, and on failure it is dropped.
template <class T, class F>
Result<numerics::Buffer<T>> drive(std::uint64_t n, F&& element) {
  static_assert(std::is_trivially_copyable_v<T>, "driver values live in a raw buffer");
  NUVREL_ASSIGN(numerics::Buffer<T> values, numerics::alloc_buffer_uninit<T>(n));
  auto typed = [&](std::uint64_t i, void* slot) -> Status { return element(i, *static_cast<T*>(slot)); };
  NUVREL_TRY(drive_erased(n, values.data(), sizeof(T), typed));
  return values;
}

}  // namespace nuvrel::threads
