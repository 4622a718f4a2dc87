// The module's worker pools: building, caching per fork generation, regions
// and install.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "nuvrel/numerics/fpmode.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::threads {

namespace {

// Guards a pool's job queue, held for a few instructions. A thread that
// finds it taken spins, then yields, instead of sleeping in the kernel: with
// a sleeping lock, workers woken together would queue behind one another,
// each waiting to be scheduled before the next may take its job. It spins
// long enough for every worker of a pool to take its turn: on a busy
// machine a yield hands the processor to another process for a slice.
class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned k = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++k < 4096) __builtin_ia32_pause();
        else std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// How long an idle worker watches for the next job, and a region's waiter
// for its last chunks, before sleeping: waking a sleeping thread takes from
// microseconds to a scheduler slice on a busy machine, and calls in quick
// succession (NumPy's buffered chunks, a Python loop) then find their
// workers awake. Not much longer: a watching thread keeps its processor
// from looking idle, so on a shared machine the scheduler does not move a
// preempted thread of the same region there (1 ms lost more than it won).
// Threads of a pool larger than the processors it may use barely watch:
// they would take processors from the threads at work.
constexpr auto kIdleSpin = std::chrono::microseconds(200);
constexpr auto kJoinSpin = std::chrono::microseconds(200);
constexpr auto kCrowdedSpin = std::chrono::microseconds(20);

}  // namespace

struct Pool::Impl {
  // A job and how many workers are still to run it: a region posts one job
  // for all its helpers, so taking a turn only counts down under the lock.
  struct Posted {
    std::shared_ptr<const std::function<void()>> job;
    std::uint64_t copies;
  };
  SpinLock m;
  std::deque<Posted> jobs;  // under m
  bool stop = false;        // under m
  // Bumped under m by every post and by the stop: what idle workers wait on,
  // on a line of its own so that taking turns does not disturb the watchers.
  alignas(64) std::atomic<std::uint32_t> posted{0};
  std::uint64_t size = 0;
  // How long idle workers and a region's waiter watch before they sleep.
  std::chrono::microseconds idle_spin{0}, join_spin{0};
  pid_t owner = 0;
  std::vector<std::thread> workers;
  std::atomic<std::uint64_t> started{0};

  void post(const std::function<void()>& job, std::uint64_t copies) {
    auto shared = std::make_shared<const std::function<void()>>(job);
    {
      std::lock_guard lk(m);
      jobs.push_back(Posted{std::move(shared), copies});
      posted.fetch_add(1, std::memory_order_release);
    }
    if (copies == 1) posted.notify_one();
    else posted.notify_all();
  }

  // Returns once something was posted after `seen`, watching for `spin`
  // before it sleeps.
  void wait_for_post(std::uint32_t seen, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned k = 1; posted.load(std::memory_order_acquire) == seen; ++k) {
      __builtin_ia32_pause();
      if (k % 64 == 0 && std::chrono::steady_clock::now() > until) {
        while (posted.load(std::memory_order_acquire) == seen) posted.wait(seen, std::memory_order_acquire);
        return;
      }
    }
  }
};

namespace {

// The pool this thread is a worker of, for its whole life.
thread_local Pool::Impl* tl_worker = nullptr;
// The pool whose region this thread is running a chunk of.
thread_local Pool::Impl* tl_region = nullptr;

std::atomic<std::int64_t> g_thread_allowance{-1};

bool take_thread_allowance() {
  std::int64_t a = g_thread_allowance.load();
  while (a >= 0) {
    if (a == 0) return false;
    if (g_thread_allowance.compare_exchange_weak(a, a - 1)) return true;
  }
  return true;
}

void worker_main(std::shared_ptr<Pool::Impl> impl, std::uint64_t index) {
  tl_worker = impl.get();
  pthread_setname_np(pthread_self(), thread_name(index).c_str());
  numerics::keep_subnormals();  // workers keep subnormal numbers whatever their creator set
  impl->started.fetch_add(1);
  impl->started.notify_all();
  // A worker that has just run a job watches for the next one; one that
  // woke and found the jobs taken sleeps at once, so that a region of fewer
  // chunks than workers leaves no idle watcher crowding the threads at work.
  bool worked = false;
  for (;;) {
    std::shared_ptr<const std::function<void()>> job;
    std::uint32_t seen;
    {
      std::lock_guard lk(impl->m);
      if (impl->stop) return;
      seen = impl->posted.load(std::memory_order_relaxed);
      if (!impl->jobs.empty()) {
        Pool::Impl::Posted& front = impl->jobs.front();
        if (--front.copies == 0) {
          job = std::move(front.job);
          impl->jobs.pop_front();
        } else {
          job = front.job;
        }
      }
    }
    if (!job) {
      impl->wait_for_post(seen, worked ? impl->idle_spin : std::chrono::microseconds(0));
      worked = false;
      continue;
    }
    worked = true;
    try {
      (*job)();
    } catch (...) {
      // Jobs carry their own failures back; nothing may end a worker.
    }
  }
}

void shutdown(Pool::Impl& impl) {
  std::deque<Pool::Impl::Posted> dropped;  // destroyed without the lock
  {
    std::lock_guard lk(impl.m);
    impl.stop = true;
    dropped.swap(impl.jobs);
    impl.posted.fetch_add(1, std::memory_order_release);
  }
  impl.posted.notify_all();
  for (std::thread& t : impl.workers) {
    // A worker dropping the last handle of its own pool cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  impl.workers.clear();
}

struct Entry {
  PoolHandle pool;
  std::uint64_t budget = 0;
};

struct PoolSlot {
  std::atomic<pid_t> owner{0};  // 0 until first claimed
  std::shared_mutex lock;
  Entry current;
  Entry spare;
};

// Never destroyed: pools must not be joined by static destructors at exit.
struct PoolTable {
  PoolSlot slots[kPoolSlots];
};
PoolTable* const g_table = new PoolTable;
std::atomic<std::uint64_t> g_generation{0};

// Slots below this generation have had this process's pools released.
std::atomic<std::uint64_t> g_released{0};

struct Fallback {
  pid_t owner;
  PoolHandle pool;
};
std::atomic<Fallback*> g_fallback{nullptr};

// A pool build the system refused: a failed build of many threads can take
// seconds, so the same budget is not tried again until set_num_threads is
// called. The fields are read apart; a torn read costs at most one attempt
// more or one fallback more.
struct Refusal {
  std::atomic<std::uint64_t> budget{0};
  std::atomic<std::uint64_t> settings{0};
  std::atomic<pid_t> owner{0};

  bool holds(std::uint64_t b, std::uint64_t at, pid_t pid) const {
    return owner.load() == pid && budget.load() == b && settings.load() == at;
  }
};
Refusal g_module_refused, g_fallback_refused;

// A pool of b workers unless the system refused one for b already.
PoolHandle build_unless_refused(Refusal& r, std::uint64_t b, std::uint64_t settings) {
  const pid_t pid = getpid();
  if (r.holds(b, settings, pid)) return nullptr;
  PoolHandle p = Pool::build(b);
  if (!p) {
    r.owner.store(0);
    r.budget.store(b);
    r.settings.store(settings);
    r.owner.store(pid);
  }
  return p;
}

// Releases this process's pools in the slots below generation g: no later
// call uses them. A region still running keeps its pool by its handle; the
// pool stops when that region ends. Slots of another process are not
// touched, not even their locks.
void release_earlier_slots(std::uint64_t g, pid_t pid) {
  const std::uint64_t to = std::min(g, kPoolSlots);
  std::uint64_t from = g_released.load();
  while (from < to && !g_released.compare_exchange_weak(from, to)) {
  }
  for (std::uint64_t s = from; s < to; ++s) {
    PoolSlot& slot = g_table->slots[s];
    if (slot.owner.load(std::memory_order_acquire) != pid) continue;
    Entry current, spare;  // outlive the lock: pools are joined without it
    std::unique_lock lk(slot.lock);
    current = std::exchange(slot.current, Entry{});
    spare = std::exchange(slot.spare, Entry{});
  }
}

// The fallback pool for this process, started on first use; none when even
// it cannot be built. A parent's record is left to leak in a child.
Pool::Impl* fallback_impl() {
  const pid_t pid = getpid();
  Fallback* f = g_fallback.load(std::memory_order_acquire);
  for (;;) {
    if (f != nullptr && f->owner == pid) return &f->pool->impl();
    PoolHandle p = build_unless_refused(g_fallback_refused, available_parallelism(), detail::budget_settings());
    if (!p) return nullptr;
    auto* mine = new Fallback{pid, std::move(p)};
    if (g_fallback.compare_exchange_strong(f, mine, std::memory_order_acq_rel)) return &mine->pool->impl();
    delete mine;  // lost the race; look at the winner
  }
}

// Marks the calling thread as running chunks of a region on `impl`.
class RegionScope {
 public:
  explicit RegionScope(Pool::Impl* impl) : saved_(tl_region) { tl_region = impl; }
  ~RegionScope() { tl_region = saved_; }
  RegionScope(const RegionScope&) = delete;
  RegionScope& operator=(const RegionScope&) = delete;

 private:
  Pool::Impl* saved_;
};

// Stands for "no pool" while a region runs inline on a thread outside pools.
Pool::Impl* inline_marker() {
  static Pool::Impl* const marker = [] {
    auto* m = new Pool::Impl;
    m->size = 1;
    return m;
  }();
  return marker;
}

// Chunks are claimed one at a time from a shared counter; the initiator
// waits only for chunks that some running thread has claimed.
struct Region {
  Region(std::uint64_t n, FunctionRef<void(std::uint64_t)> b) : chunks(n), body(b) {}
  const std::uint64_t chunks;
  const FunctionRef<void(std::uint64_t)> body;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;
  std::uint64_t error_chunk = UINT64_MAX;

  void work() {
    for (;;) {
      const std::uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
      // Past the end the body may already be gone: touch nothing of it.
      if (c >= chunks) return;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body(c);
        } catch (...) {
          std::lock_guard lk(error_lock);
          if (c < error_chunk) {
            error_chunk = c;
            error = std::current_exception();
          }
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done.notify_all();
    }
  }

  // Watches for a while before sleeping: the last chunks usually end soon
  // after this thread's own, and a sleeping waiter adds the kernel's wake-up
  // latency to every call.
  void wait(std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned k = 1; done.load(std::memory_order_acquire) != chunks; ++k) {
      __builtin_ia32_pause();
      if (k % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    for (;;) {
      const std::uint64_t d = done.load(std::memory_order_acquire);
      if (d == chunks) return;
      done.wait(d, std::memory_order_acquire);
    }
  }
};

}  // namespace

// ---- Pool ------------------------------------------------------------------

std::shared_ptr<Pool> Pool::build(std::uint64_t threads) {
  const std::uint64_t n = std::clamp<std::uint64_t>(threads, 1, kMaxThreads);
  auto impl = std::make_shared<Impl>();
  impl->size = n;
  const bool crowded = n > available_parallelism();
  impl->idle_spin = crowded ? kCrowdedSpin : kIdleSpin;
  impl->join_spin = crowded ? kCrowdedSpin : kJoinSpin;
  impl->owner = getpid();
  impl->workers.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    bool refused = !take_thread_allowance();
    if (!refused) {
      try {
        impl->workers.emplace_back(worker_main, impl, i);
      } catch (const std::system_error&) {
        refused = true;
      }
    }
    if (refused) {
      shutdown(*impl);  // stop the workers already started
      return nullptr;
    }
  }
  for (std::uint64_t s; (s = impl->started.load()) < n;) impl->started.wait(s);
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::~Pool() {
  if (impl_->owner != getpid()) {
    // A forked child: the workers exist only in the parent, and their lock
    // may be held there. Leak everything.
    new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  shutdown(*impl_);
}

std::uint64_t Pool::size() const noexcept { return impl_->size; }

// ---- Fork generations and the pool table ---------------------------------

void after_fork() noexcept { g_generation.fetch_add(1, std::memory_order_seq_cst); }

PoolHandle pool() {
  const std::uint64_t settings = detail::budget_settings();
  const std::uint64_t b = num_threads();
  const pid_t pid = getpid();
  std::uint64_t g = g_generation.load();
  PoolSlot* slot;
  for (;;) {
    if (g_released.load(std::memory_order_relaxed) < std::min(g, kPoolSlots)) release_earlier_slots(g, pid);
    if (g >= kPoolSlots) return build_unless_refused(g_module_refused, b, settings);
    slot = &g_table->slots[g];
    pid_t owner = slot->owner.load(std::memory_order_acquire);
    if (owner == 0 && slot->owner.compare_exchange_strong(owner, pid)) owner = pid;
    if (owner == pid) break;
    // A slot of another process: this is a forked child that has not called
    // after_fork. Move on without touching the slot's lock.
    if (g_generation.compare_exchange_strong(g, g + 1)) ++g;
  }
  {
    std::shared_lock lk(slot->lock);
    if (slot->current.pool && slot->current.budget == b) return slot->current.pool;
  }
  auto promote_spare = [&] {
    if (slot->spare.pool && slot->spare.budget == b) std::swap(slot->current, slot->spare);
    return slot->current.pool && slot->current.budget == b;
  };
  {
    std::unique_lock lk(slot->lock);
    if (promote_spare()) return slot->current.pool;
  }
  PoolHandle fresh = build_unless_refused(g_module_refused, b, settings);
  if (!fresh) return nullptr;
  PoolHandle released;  // outlives the lock: pools are joined without it
  std::unique_lock lk(slot->lock);
  if (promote_spare()) {
    released = std::move(fresh);
    return slot->current.pool;
  }
  // after_fork moved on while the pool was built: this slot is retired, so
  // the pool serves this call only.
  if (g_generation.load() != g) return fresh;
  released = std::move(slot->spare.pool);
  slot->spare = std::move(slot->current);
  slot->current = Entry{fresh, b};
  return fresh;
}

ThreadInfo info() {
  ThreadInfo r;
  const std::uint64_t settings = detail::budget_settings();
  r.budget = budget();
  const pid_t pid = getpid();
  if (g_module_refused.holds(r.budget.threads, settings, pid))
    r.budget.diagnostics.push_back("the system refused a thread for a pool of " + std::to_string(r.budget.threads) +
                                   " threads; parallel work runs on fewer threads until the thread budget is set "
                                   "again");
  const std::uint64_t g = g_generation.load();
  if (g >= kPoolSlots) {
    r.forked = true;
    return r;
  }
  PoolSlot& slot = g_table->slots[g];
  const pid_t owner = slot.owner.load(std::memory_order_acquire);
  if (owner != 0 && owner != pid) {
    r.forked = true;
    return r;
  }
  r.forked = g != 0;
  if (owner == pid) {
    std::shared_lock lk(slot.lock);
    if (slot.current.pool) r.pool_threads = slot.current.pool->size();
  }
  return r;
}

std::uint64_t current_num_threads() {
  if (tl_region != nullptr) return tl_region->size;
  if (tl_worker != nullptr) return tl_worker->size;
  return num_threads();
}

bool in_pool() noexcept { return tl_worker != nullptr || tl_region != nullptr; }

bool fallback_pool_started() noexcept { return g_fallback.load(std::memory_order_acquire) != nullptr; }

bool start_fallback_pool() noexcept {
  try {
    if (fallback_pool_started()) return false;
    PoolHandle p = Pool::build(1);
    if (!p) return false;
    auto* mine = new Fallback{getpid(), std::move(p)};
    Fallback* expected = nullptr;
    if (g_fallback.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return true;
    delete mine;
    return false;
  } catch (...) {
    return false;
  }
}

// ---- Regions ---------------------------------------------------------------

Team::Team() {
  if (tl_region != nullptr) return;  // nested: inline
  if (tl_worker != nullptr) {
    impl_ = tl_worker;
  } else {
    handle_ = pool();
    impl_ = handle_ ? &handle_->impl() : fallback_impl();
  }
  if (impl_ != nullptr) size_ = impl_->size;
}

Team::~Team() = default;

void Team::run(std::uint64_t chunks, FunctionRef<void(std::uint64_t)> body) {
  if (chunks == 0) return;
  const std::uint64_t helpers = impl_ == nullptr ? 0 : std::min(size_, chunks) - 1;
  if (helpers == 0) {
    RegionScope scope(impl_ != nullptr ? impl_ : inline_marker());
    for (std::uint64_t c = 0; c < chunks; ++c) body(c);
    return;
  }
  auto region = std::make_shared<Region>(chunks, body);
  Pool::Impl* const impl = impl_;
  try {
    impl->post(
        [region, impl] {
          RegionScope scope(impl);
          region->work();
        },
        helpers);
  } catch (const std::bad_alloc&) {
    // Fewer helpers (some may be queued): this thread still finishes the
    // region below before the body goes out of scope.
  }
  {
    RegionScope scope(impl);
    region->work();
  }
  region->wait(impl->join_spin);
  if (region->error) std::rethrow_exception(region->error);
}

void Team::run_ranges(std::uint64_t n, std::uint64_t grain, FunctionRef<void(std::uint64_t, std::uint64_t)> body) {
  if (n == 0) return;
  const std::uint64_t t = size_, parts = 4 * t;
  if (grain == 0) grain = 1;
  // The claim counter has a line of its own: the ranges' writes stay away
  // from it and its updates from what the ranges read.
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> next{0};
  } cursor;
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;
  std::uint64_t error_at = UINT64_MAX;
  run(t, [&](std::uint64_t) {
    std::uint64_t b = cursor.next.load(std::memory_order_relaxed);
    for (;;) {
      std::uint64_t e;
      do {
        if (b >= n || failed.load(std::memory_order_relaxed)) return;
        const std::uint64_t left = n - b, len = std::max(grain, left / parts);
        // no tail shorter than the grain left behind
        e = left >= len + grain ? b + len : n;
      } while (!cursor.next.compare_exchange_weak(b, e, std::memory_order_relaxed));
      try {
        body(b, e);
      } catch (...) {
        std::lock_guard lk(error_lock);
        if (b < error_at) {
          error_at = b;
          error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
      b = cursor.next.load(std::memory_order_relaxed);
    }
  });
  if (error) std::rethrow_exception(error);
}

void detail::install_erased(FunctionRef<void()> op) {
  if (in_pool()) return op();
  PoolHandle h = pool();
  if (!h) return op();
  struct Done {
    std::atomic<std::uint32_t> flag{0};
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  h->impl().post(
      [done, op] {
        try {
          op();
        } catch (...) {
          done->error = std::current_exception();
        }
        done->flag.store(1, std::memory_order_release);
        done->flag.notify_all();
      },
      1);
  while (done->flag.load(std::memory_order_acquire) == 0) done->flag.wait(0, std::memory_order_acquire);
  if (done->error) std::rethrow_exception(done->error);
}

std::int64_t detail::limit_threads_for_tests(std::int64_t allowed) noexcept {
  return g_thread_allowance.exchange(allowed < 0 ? -1 : allowed);
}

}  // namespace nuvrel::threads
