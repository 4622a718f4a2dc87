/*
 * Exercises the thread budget, the worker pools, the parallel loops and the compute-once values.
 * Budget parsing is fed made-up environments through from_env, while pool and loop tests steer the
 * process-wide budget with set_num_threads, from which pool() and the loops take their thread
 * count. Tests that count workers, refuse threads or depend on a fresh pool slot run in a forked
 * child through in_child and report by exit code, because a gtest failure recorded there would not
 * reach the parent. Tests that set the budget in the test process itself finish by passing
 * std::nullopt, so the next one starts from the default.
 */
#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "nuvrel/numerics/lazy.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace th = nuvrel::threads;
using nuvrel::Error;
using nuvrel::Status;

namespace {

using Env = std::map<std::string, std::string>;

// Feeds the budget parser from a map, so a table row can describe an environment without touching
// the real one. A missing key gives nullopt (unset), while a key holding "" is passed on as set
// but empty; the table covers both.
th::ThreadBudget from_env(const Env& env, std::uint64_t available) {
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return th::budget_from_environment(lookup, available);
}

// Lists the names of the threads alive in this process, the calling one included, by reading the
// comm file of each entry in /proc/self/task. The order is whatever readdir yields, so callers
// that compare names must sort. If the directory can't be opened the list is empty, which a caller
// sees as zero threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which are not thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  closedir(d);
  return names;
}

int count_workers() {
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test; the bool adds 1
  // for a pool worker and 0 for other threads.
  for (const auto& s : thread_names()) n += s.rfind("nuvrel-", 0) == 0;
  return n;
}

// Runs fn in a forked child (isolating the process-wide pool state) with an
// alarm against hangs; the child's exit code, 0 when every check held.
int in_child(const std::function<int()>& fn, unsigned timeout_s = 30) {
  // Only the calling thread survives into the child, so workers of a pool the parent had built do
  // not exist there, although the memory describing them does.
  const pid_t pid = fork();
  if (pid == 0) {
    // SIGALRM is left at its default action, so a child that hangs is killed and shows up below as
    // a signal death.
    alarm(timeout_s);
    // _Exit runs no destructors or atexit handlers, so the child can't tear down state copied from
    // the parent, such as a handle to a pool whose workers are gone, or go on to run further
    // tests.
    std::_Exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal death is mapped above 128 the way shells do it: a timeout, SIGALRM being 14 on Linux,
  // returns 142. That can't be mistaken for 0 or for the 1 of a failed check.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stands in for EXPECT in a forked child: prints the failed condition to stderr, which is
// unbuffered and so survives _Exit, then returns 1. It returns from the innermost function or
// lambda, so that one must return int, and an outer caller has to look at the result itself.
#define CHILD_CHECK(cond)                                                 \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                           \
    }                                                                     \
  } while (0)

// Puts the index into the message, so a test can tell from the error text which element's failure
// was reported.
Status fail_at(std::uint64_t i) { return Error::invalid("element " + std::to_string(i)); }

// A value no thread count or chunking can fake: depends only on i.
std::uint64_t mix(std::uint64_t i) {
  // Unsigned arithmetic wraps, so the value is defined for every i and the same on each run.
  std::uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  return z ^ (z >> 27);
}

}  // namespace

// ---- Budget from the environment ------------------------------------------

TEST(ParallelBudget, EnvironmentTable) {
  // The three variables are listed in order of precedence: the first one that yields a usable
  // count wins, and later ones are consulted only when the earlier are unset, blank, zero or
  // ignored.
  const std::string n = "NUVREL_RS_NUM_THREADS", p = "NUVREL_RS_POOL_THREADS", o = "OMP_NUM_THREADS";
  // One row: the environment and CPU count going in, then the winning source, its variable, the
  // thread count and the exact diagnostics in order.
  struct Case {
    Env env;
    std::uint64_t available;
    th::BudgetSource source;
    std::string variable;
    std::uint64_t threads;
    std::vector<std::string> diagnostics;
  };
  const auto E = th::BudgetSource::Environment, A = th::BudgetSource::AvailableParallelism;
  // The text shared by the rows where the request is larger than 65535 and gets clamped; the
  // variable's name is put in front.
  const std::string over16 = " requests 65535 threads but this process may use 16 CPUs; oversubscription slows dense linear algebra";
  const std::vector<Case> cases = {
      {{}, 6, A, "", 6, {}},
      {{{n, " +8 "}}, 16, E, n, 8, {}},
      {{{n, "\t8\n"}}, 16, E, n, 8, {}},
      {{{n, "\u30008\u2003"}}, 16, E, n, 8, {}},  // Unicode white space is trimmed too
      {{{n, "0"}, {p, "3"}}, 16, E, p, 3, {}},
      {{{n, ""}, {o, "5"}}, 16, E, o, 5, {"OMP_NUM_THREADS limits nuvrel-rs to 5 of 16 CPUs; set NUVREL_RS_NUM_THREADS or call set_num_threads to override"}},
      {{{n, "   "}, {p, "2"}}, 16, E, p, 2, {}},
      {{{n, "-4"}, {p, "2"}}, 16, E, p, 2, {"ignored NUVREL_RS_NUM_THREADS=\"-4\": expected a positive integer"}},
      {{{n, "+"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"+\": expected a positive integer"}},
      {{{n, "-"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"-\": expected a positive integer"}},
      {{{n, "8.0"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"8.0\": expected a positive integer"}},
      {{{n, "++8"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"++8\": expected a positive integer"}},
      {{{n, "4 2"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"4 2\": expected a positive integer"}},
      {{{n, "18446744073709551615"}}, 16, E, n, 65535, {n + over16}},
      {{{n, "18446744073709551616"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"18446744073709551616\": expected a positive integer"}},
      {{{n, "70000"}}, 16, E, n, 65535, {n + over16}},
      {{{o, "4,2"}}, 16, E, o, 4, {"OMP_NUM_THREADS limits nuvrel-rs to 4 of 16 CPUs; set NUVREL_RS_NUM_THREADS or call set_num_threads to override"}},
      {{{o, "4,2"}}, 4, E, o, 4, {}},
      {{{o, " 3 , 2"}}, 2, E, o, 3, {"OMP_NUM_THREADS requests 3 threads but this process may use 2 CPUs; oversubscription slows dense linear algebra"}},
      {{{o, ",4"}}, 16, A, "", 16, {}},
      {{{n, "4,2"}}, 16, A, "", 16, {"ignored NUVREL_RS_NUM_THREADS=\"4,2\": expected a positive integer"}},
      {{{p, "x"}, {o, "y"}}, 3, A, "", 3,
       {"ignored NUVREL_RS_POOL_THREADS=\"x\": expected a positive integer",
        "ignored OMP_NUM_THREADS=\"y\": expected a positive integer"}},
      {{{n, "\xff"}, {p, "2"}}, 16, E, p, 2, {}},  // not UTF-8: skipped silently
      {{{n, "32"}}, 0, E, n, 32, {"NUVREL_RS_NUM_THREADS requests 32 threads but this process may use 1 CPUs; oversubscription slows dense linear algebra"}},
  };
  for (const Case& c : cases) {
    // Labels a failure with the first variable in map order only; a row with two variables is told
    // apart by that one and its value.
    SCOPED_TRACE(c.env.empty() ? std::string("(empty)") : c.env.begin()->first + "=" + c.env.begin()->second);
    const th::ThreadBudget b = from_env(c.env, c.available);
    EXPECT_EQ(b.source, c.source);
    // The variable name is compared only when the environment decided the budget.
    if (c.source == E) {
      EXPECT_EQ(b.variable, c.variable);
    }
    EXPECT_EQ(b.threads, c.threads);
    // A CPU count of 0 is taken as 1, which is also why the last row's message speaks of 1 CPU.
    EXPECT_EQ(b.available, c.available == 0 ? 1u : c.available);
    EXPECT_EQ(b.diagnostics, c.diagnostics);
  }
}

// Pins how a rejected value is printed: quotes, backslashes and control characters are escaped so
// that the message stays on one line and shows exactly what was set.
TEST(ParallelBudget, DiagnosticQuoting) {
  EXPECT_EQ(th::quote_literal("a\\b\"c\td\re\nf"), "\"a\\\\b\\\"c\\td\\re\\nf\"");
  // The explicit length is needed because a string built from the literal alone would stop at the
  // embedded NUL.
  EXPECT_EQ(th::quote_literal(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(th::quote_literal("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // A no-break space, a zero-width space and a line separator are escaped although they are valid
  // UTF-8, since printed raw they would be invisible or break the line.
  EXPECT_EQ(th::quote_literal("\u00a0\u200b\u2028"), "\"\\u{a0}\\u{200b}\\u{2028}\"");
  // Printable characters outside ASCII and the single quote come through unchanged.
  EXPECT_EQ(th::quote_literal("'é→8"), "\"'é→8\"");
  const th::ThreadBudget b = from_env({{"NUVREL_RS_NUM_THREADS", " 4\t2 "}}, 8);
  ASSERT_EQ(b.diagnostics.size(), 1u);
  // The value is quoted as it was set, with its outer spaces, not as trimmed for parsing.
  EXPECT_EQ(b.diagnostics[0], "ignored NUVREL_RS_NUM_THREADS=\" 4\\t2 \": expected a positive integer");
}

TEST(ParallelBudget, OverrideClampAndDiagnostics) {
  EXPECT_EQ(in_child([] {
              // The default is kept by reference as the yardstick: it has to stay the same while
              // overrides come and go, since the later checks compare against it.
              const th::ThreadBudget& d = th::default_budget();
              CHILD_CHECK(d.available == th::available_parallelism());
              th::set_num_threads(100000);
              CHILD_CHECK(th::num_threads() == 65535);
              th::ThreadBudget b = th::budget();
              CHILD_CHECK(b.source == th::BudgetSource::SetNumThreads && b.threads == 65535);
              CHILD_CHECK(!b.diagnostics.empty());
              // The override's own message comes last, after those inherited from the default
              // budget.
              CHILD_CHECK(b.diagnostics.back() == "set_num_threads requests 65535 threads but this process may use " +
                                                      std::to_string(d.available) +
                                                      " CPUs; oversubscription slows dense linear algebra");
              th::set_num_threads(2);
              b = th::budget();
              CHILD_CHECK(b.threads == 2 && b.available == d.available);
              // With fewer than 2 CPUs, asking for 2 threads adds an oversubscription message of
              // its own, so equality is required only when at least 2 are available.
              CHILD_CHECK(b.diagnostics == d.diagnostics || d.available < 2);
              // Both 0 and nullopt drop the override and bring the default back, rather than
              // asking for no threads.
              th::set_num_threads(0);
              CHILD_CHECK(th::budget().source == d.source && th::num_threads() == d.threads);
              th::set_num_threads(3);
              th::set_num_threads(std::nullopt);
              CHILD_CHECK(th::num_threads() == d.threads);
              return 0;
            }),
            0);
}

// The expected values follow n / (4 * threads), rounded down and at least 1: 1000 / 16 gives 62,
// 1000 / 32 gives 31, and 100 / 128 gives 0, raised to 1. The last case shows that the largest n
// passes through without overflow.
TEST(ParallelBudget, MinChunk) {
  EXPECT_EQ(th::min_chunk(1000, 4), 62u);
  EXPECT_EQ(th::min_chunk(1000, 8), 31u);
  EXPECT_EQ(th::min_chunk(100, 32), 1u);
  EXPECT_EQ(th::min_chunk(10000, 8), 312u);
  EXPECT_EQ(th::min_chunk(20, 8), 1u);
  EXPECT_EQ(th::min_chunk(0, 8), 1u);
  EXPECT_EQ(th::min_chunk(UINT64_MAX, 65535), UINT64_MAX / 65535 / 4);
}

// ---- Pools -------------------------------------------------------------------

TEST(ParallelPool, TwoBudgetsShareTwoPoolsAndAThirdReleasesTheOldest) {
  EXPECT_EQ(in_child([] {
              th::after_fork();  // a fresh slot of our own
              // Asking for info must not build a pool; the count stays empty until pool() is
              // called.
              CHILD_CHECK(!th::info().pool_threads);
              th::set_num_threads(4);
              // The pools are watched through weak pointers, so the test does not itself keep them
              // alive and can see when the cache lets go.
              std::weak_ptr<th::Pool> p4 = th::pool();
              CHILD_CHECK(!p4.expired() && p4.lock()->size() == 4);
              CHILD_CHECK(th::info().pool_threads == 4u);
              th::set_num_threads(2);
              std::weak_ptr<th::Pool> p2 = th::pool();
              th::set_num_threads(4);
              // Same object, not just same size: returning to a recent budget must reuse the pool
              // and its threads.
              CHILD_CHECK(th::pool() == p4.lock());
              th::set_num_threads(2);
              CHILD_CHECK(th::pool() == p2.lock());
              // Both pools are alive at once: 4 + 2 workers.
              CHILD_CHECK(count_workers() == 6);
              th::set_num_threads(3);
              std::weak_ptr<th::Pool> p3 = th::pool();
              // The 4-thread pool was both built first and used least recently, so it makes way
              // for the third. Its workers must be gone by the time pool() returns, leaving 2 + 3
              // = 5.
              CHILD_CHECK(p4.expired() && !p2.expired() && p3.lock()->size() == 3);
              CHILD_CHECK(count_workers() == 5);
              CHILD_CHECK(th::info().pool_threads == 3u);
              // A handle held elsewhere keeps a dropped pool alive.
              th::PoolHandle keep = p2.lock();
              // This pushes the 2-thread pool out of the cache in its turn; only the handle above
              // still owns it, so the reset below ends it.
              th::set_num_threads(5);
              (void)th::pool();
              CHILD_CHECK(!p2.expired());
              keep.reset();
              CHILD_CHECK(p2.expired());
              return 0;
            }),
            0);
}

// Checks the worker names and that code run on a worker sees normal floating-point handling of
// subnormals, whatever mode the creating or the submitting thread is in.
TEST(ParallelPool, WorkersAreNamedAndKeepSubnormals) {
  EXPECT_EQ(in_child([] {
              th::after_fork();
              th::set_num_threads(3);
              // Threads inherit the creator's MXCSR; workers must clear it.
              const unsigned saved = _mm_getcsr();
              // 0x8040 sets flush-to-zero (0x8000) and denormals-are-zero (0x0040). They are on
              // while the pool is built, so the new threads start out with them.
              _mm_setcsr(saved | 0x8040u);
              th::PoolHandle p = th::pool();
              _mm_setcsr(saved);
              std::vector<std::string> names;
              for (const auto& s : thread_names())
                if (s.rfind("nuvrel-", 0) == 0) names.push_back(s);
              // Threads are listed in no promised order, so the names are sorted before the
              // comparison.
              std::sort(names.begin(), names.end());
              CHILD_CHECK((names == std::vector<std::string>{"nuvrel-0", "nuvrel-1", "nuvrel-2"}));
              // Turned on a second time so that the submitting thread also has the bits set while
              // its work runs on a worker.
              _mm_setcsr(saved | 0x8040u);
              // Starts at a value that would fail the check, so a lambda that never ran can't
              // pass.
              unsigned csr = 1;
              double tiny = 0;
              std::string name;
              const int inner = th::install([&] {
                csr = _mm_getcsr() & 0x8040u;
                // 5e-324 is the smallest positive double. volatile makes the multiplication happen
                // at run time, where either mode bit would turn the result into 0.
                volatile double x = 5e-324;
                tiny = x * 1.0;
                // 16 bytes is the Linux limit for a thread name, terminator included.
                char buf[16] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name = buf;
                CHILD_CHECK(th::current_num_threads() == 3 && th::in_pool());
                return 0;
              });
              // Restored before the results are compared: with denormals-are-zero still on, 0
              // would compare equal to 5e-324 and the check could not fail.
              _mm_setcsr(saved);
              // A failed check inside the lambda only returns 1 from install, so it has to be
              // passed on here.
              CHILD_CHECK(inner == 0);
              CHILD_CHECK(csr == 0 && tiny == 5e-324 && name.rfind("nuvrel-", 0) == 0);
              CHILD_CHECK(!th::in_pool());
              // 65534 is the last index under the 65535-thread cap; its name still fits the 15
              // usable characters.
              CHILD_CHECK(th::thread_name(65534) == "nuvrel-65534");
              return 0;
            }),
            0);
}

TEST(ParallelPool, InstallAndJoinCarryResultsAndExceptions) {
  th::set_num_threads(3);
  EXPECT_EQ(th::install([] { return 41 + 1; }), 42);
  EXPECT_THROW(th::install([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto [a, b] = th::join([] { return std::string("left"); }, [] { return 7; });
  EXPECT_EQ(a, "left");
  EXPECT_EQ(b, 7);
  // The exception of the lowest chunk wins.
  th::Team team;
  try {
    // Chunks 5 and 40 both throw, and either may do so first in time; only chunk 5's exception may
    // come out.
    team.run(64, [](std::uint64_t c) {
      if (c == 5 || c == 40) throw std::runtime_error("chunk " + std::to_string(c));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 5");
  }
  th::set_num_threads(std::nullopt);
}

TEST(ParallelPool, NestedRegionsRunInlineWithoutDeadlock) {
  th::set_num_threads(2);  // few workers: a blocking nested wait would hang
  std::atomic<std::uint64_t> total{0};
  th::install([&] {
    th::Team outer;
    outer.run(8, [&](std::uint64_t) {
      // The outer chunk's thread is remembered to prove that the inner team's chunks run on it and
      // are not handed to the pool.
      const auto me = std::this_thread::get_id();
      th::Team inner;
      EXPECT_TRUE(inner.is_inline());
      inner.run(4, [&](std::uint64_t) {
        EXPECT_EQ(std::this_thread::get_id(), me);
        auto r = th::drive<std::uint64_t>(100, [](std::uint64_t i, std::uint64_t& v) -> Status {
          v = i;
          return nuvrel::ok_status();
        });
        // A failed drive would add 0, so the total below also shows that each nested loop
        // succeeded: 8 outer chunks times 4 inner chunks times 100 elements is 3200.
        total += r.ok() ? r->size() : 0;
        EXPECT_EQ(th::install([] { return 1; }), 1);
      });
    });
  });
  EXPECT_EQ(total.load(), 8u * 4u * 100u);
  th::set_num_threads(std::nullopt);
}

TEST(ParallelPool, RefusedThreadsFallBackAndStillComplete) {
  EXPECT_EQ(in_child([] {
              th::after_fork();
              const int before = static_cast<int>(thread_names().size());
              // Lets two thread starts succeed and refuses the third, so a pool of 5 fails halfway
              // through its construction.
              th::detail::limit_threads_for_tests(2);
              CHILD_CHECK(th::Pool::build(5) == nullptr);
              CHILD_CHECK(static_cast<int>(thread_names().size()) == before);  // started workers were stopped
              th::detail::limit_threads_for_tests(0);
              th::set_num_threads(4);
              // With no threads allowed there is no pool, yet install and drive below must still
              // give complete results.
              CHILD_CHECK(th::pool() == nullptr);
              CHILD_CHECK(!th::info().pool_threads);
              CHILD_CHECK(th::install([] { return 5; }) == 5);
              auto r = th::drive<std::uint64_t>(1000, [](std::uint64_t i, std::uint64_t& v) -> Status {
                v = mix(i);
                return nuvrel::ok_status();
              });
              CHILD_CHECK(r.ok());
              for (std::uint64_t i = 0; i < 1000; ++i) CHILD_CHECK((*r)[i] == mix(i));
              // A refused budget is not tried again, even once threads are
              // allowed, until the budget is set again; info() says so.
              th::detail::limit_threads_for_tests(100);
              CHILD_CHECK(th::pool() == nullptr);
              // The call returns the allowance left so far; a full 100 shows that the pool() call
              // above used none of it.
              CHILD_CHECK(th::detail::limit_threads_for_tests(-1) == 100);  // no thread was asked for
              // Copied, because setting the budget again removes the refusal message and the size
              // check below needs the earlier count.
              const std::vector<std::string> notes = th::info().budget.diagnostics;
              CHILD_CHECK(!notes.empty() && notes.back() ==
                                                "the system refused a thread for a pool of 4 threads; parallel work "
                                                "runs on fewer threads until the thread budget is set again");
              // Setting even the same value again clears the refusal, so the next pool() tries
              // once more and succeeds.
              th::set_num_threads(4);
              CHILD_CHECK(th::info().budget.diagnostics.size() == notes.size() - 1);
              CHILD_CHECK(th::pool() != nullptr);
              return 0;
            }),
            0);
}

TEST(ParallelPool, ForkedChildBuildsAFreshPool) {
  th::set_num_threads(3);
  th::PoolHandle parent = th::pool();  // the parent owns a pool with live workers
  ASSERT_NE(parent, nullptr);
  // The fork has to be noticed either way: by the library itself, or by an explicit after_fork
  // call.
  for (bool call_after_fork : {false, true}) {
    SCOPED_TRACE(call_after_fork);
    EXPECT_EQ(in_child([&] {
                if (call_after_fork) th::after_fork();
                CHILD_CHECK(th::info().forked);
                CHILD_CHECK(!th::info().pool_threads);
                CHILD_CHECK(count_workers() == 0);
                auto r = th::drive<std::uint64_t>(5000, [](std::uint64_t i, std::uint64_t& v) -> Status {
                  v = mix(i);
                  return nuvrel::ok_status();
                });
                CHILD_CHECK(r.ok() && (*r)[4999] == mix(4999));
                // The inherited handle still points at the parent's pool in copied memory, so the
                // child must not be given that one.
                CHILD_CHECK(th::pool() != parent);
                CHILD_CHECK(th::info().pool_threads == 3u && th::info().forked);
                // The budget of 3 carried over from the parent, and the new pool has live workers
                // for it.
                CHILD_CHECK(count_workers() == 3);
                return 0;
              }),
              0);
  }
  th::set_num_threads(std::nullopt);
}

TEST(ParallelPool, PastSixtyFourGenerationsPoolsAreNotCached) {
  EXPECT_EQ(in_child([] {
              // Each call moves on one generation as a fork would, so 64 of them get past the
              // cached range without forking that often.
              for (int i = 0; i < 64; ++i) th::after_fork();
              th::set_num_threads(2);
              std::weak_ptr<th::Pool> a = th::pool();
              CHILD_CHECK(a.expired());  // nobody kept it
              // Each call now builds its own pool, which lives only as long as its handle, and
              // info() has no pool to report.
              th::PoolHandle b = th::pool(), c = th::pool();
              CHILD_CHECK(b && c && b != c);
              const th::ThreadInfo info = th::info();
              CHILD_CHECK(!info.pool_threads && info.forked);
              auto r = th::drive<std::uint64_t>(100, [](std::uint64_t i, std::uint64_t& v) -> Status {
                v = i;
                return nuvrel::ok_status();
              });
              CHILD_CHECK(r.ok() && (*r)[99] == 99);
              return 0;
            }),
            0);
}

TEST(ParallelPool, FallbackPoolStartsOnce) {
  EXPECT_EQ(in_child([] {
              // Exit code 2 tells a pool that was already running apart from a failed check, which
              // gives 1.
              if (th::fallback_pool_started()) return 2;
              CHILD_CHECK(th::start_fallback_pool());
              CHILD_CHECK(th::fallback_pool_started());
              CHILD_CHECK(!th::start_fallback_pool());
              return 0;
            }),
            0);
}

// ---- Element driver --------------------------------------------------------

TEST(ParallelDrive, ValuesInIndexOrderEachIndexOnce) {
  th::set_num_threads(8);
  // The sizes cover an empty input, fewer elements than the 8 threads, and large counts that don't
  // divide evenly.
  for (std::uint64_t n : {0u, 1u, 7u, 31u, 10000u, 100003u}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> calls(n);
    auto r = th::drive<std::uint64_t>(n, [&](std::uint64_t i, std::uint64_t& v) -> Status {
      calls[i].fetch_add(1);
      v = mix(i);
      return nuvrel::ok_status();
    });
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ((*r)[i], mix(i));
      // Counting the calls catches an element evaluated twice, which the value alone would hide as
      // mix gives the same answer each time.
      ASSERT_EQ(calls[i].load(), 1);
    }
  }
  th::set_num_threads(std::nullopt);
}

// Whatever the threads meet first, the caller must get the error a serial loop would have stopped
// at.
TEST(ParallelDrive, ReportsTheLowestFailingIndex) {
  th::set_num_threads(8);
  struct Case {
    std::uint64_t n;
    std::function<bool(std::uint64_t)> fails;
    std::string expected;
  };
  // The failures range from everywhere, to only the last element, to two far apart, to a pattern
  // whose first hit is 3.
  const std::vector<Case> cases = {
      {1000, [](std::uint64_t) { return true; }, "element 0"},
      {1000, [](std::uint64_t i) { return i == 999; }, "element 999"},
      {1000000, [](std::uint64_t i) { return i == 10 || i == 500000; }, "element 10"},
      {37, [](std::uint64_t i) { return i % 5 == 3; }, "element 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = th::drive<double>(c.n, [&](std::uint64_t i, double& v) -> Status {
      if (c.fails(i)) return fail_at(i);
      v = 1.0;
      return nuvrel::ok_status();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), c.expected);
  }
  th::set_num_threads(std::nullopt);
}

TEST(ParallelDrive, LowerFailureWinsEvenWhenRecordedLater) {
  th::set_num_threads(4);
  // With 4 threads min_chunk is 4000 / 16 = 250, so the two failing elements lie many chunks
  // apart, near either end.
  const std::uint64_t n = 4000, i_low = 10, j_high = 3990;
  std::atomic<bool> high_failed{false};
  auto r = th::drive<int>(n, [&](std::uint64_t i, int& v) -> Status {
    if (i == i_low) {
      // Fail only after j has failed (bounded, in case j's chunk runs here).
      for (int k = 0; k < 2000 && !high_failed.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(500));
      return fail_at(i);
    }
    if (i == j_high) {
      high_failed = true;
      return fail_at(i);
    }
    v = 1;
    return nuvrel::ok_status();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "element 10");
  th::set_num_threads(std::nullopt);
}

TEST(ParallelDrive, FailureOnlyOnFirstEvaluationKeepsTheRecordedError) {
  th::set_num_threads(4);
  std::atomic<bool> failed_once{false};
  auto r = th::drive<int>(500, [&](std::uint64_t i, int& v) -> Status {
    // exchange returns the old flag, so only the first evaluation of 250 fails. If the driver
    // evaluates it again it succeeds, and the call must still report the error it recorded.
    if (i == 250 && !failed_once.exchange(true)) return fail_at(i);
    v = static_cast<int>(i);
    return nuvrel::ok_status();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "element 250");
  th::set_num_threads(std::nullopt);
}

TEST(ParallelDrive, OneThreadRunsInOrderAndStopsAtTheFirstFailure) {
  th::set_num_threads(1);
  // Needs no lock because a budget of 1 makes the calls one after another.
  std::vector<std::uint64_t> order;
  auto r = th::drive<int>(100, [&](std::uint64_t i, int& v) -> Status {
    order.push_back(i);
    if (i == 40) return fail_at(i);
    v = 0;
    return nuvrel::ok_status();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "element 40");
  // Indices 0 to 40 make 41 calls; nothing past the failing one may be evaluated.
  ASSERT_EQ(order.size(), 41u);
  for (std::uint64_t i = 0; i <= 40; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(th::parallel_worthwhile(1000, 10));
  th::set_num_threads(std::nullopt);
}

TEST(ParallelDrive, InPlaceFailureAndExceptionPutTheOutputBack) {
  // Each case: thread count, failing index, whether it throws; the output
  // must come back as it was, the probe must see the original values.
  struct Case {
    std::uint64_t threads, bad;
    bool throws;
  };
  for (const Case c : {Case{1, 700, false}, Case{4, 700, false}, Case{8, 39000, false}, Case{4, 20000, true},
                       Case{1, 5, true}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, index " + std::to_string(c.bad));
    th::set_num_threads(c.threads);
    const std::uint64_t n = 40000;
    std::vector<double> out(n), saved(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = -double(i);
    // keep saves a half-open range before it is overwritten, and undo copies it back; between them
    // they let a failed run restore the output.
    auto keep = [&](std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t i = b; i < e; ++i) saved[i] = out[i];
    };
    auto undo = [&](std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t i = b; i < e; ++i) out[i] = saved[i];
    };
    auto value = [&](std::uint64_t i) -> Status {
      // Without exceptions the last element, 39999, fails too, giving a second error that must
      // lose to the lower one.
      if (i == c.bad || (!c.throws && i == n - 1)) {  // the lowest error wins, not the first met
        if (c.throws) throw std::runtime_error("thrown at " + std::to_string(i));
        return fail_at(i);
      }
      return nuvrel::ok_status();
    };
    auto write_one = [&](std::uint64_t i) -> Status {
      // Returns before the assignment on failure, so the failing element itself is not written.
      NUVREL_TRY(value(i));
      out[i] = double(i);
      return nuvrel::ok_status();
    };
    auto write = th::write_each(write_one);
    // Runs the computation again without writing. The check on out[i] requires the undo to have
    // happened first, as an in-place computation may read its input from the output. EXPECT is
    // used because ASSERT can't return from a lambda that yields a Status.
    auto probe = [&](std::uint64_t i) -> Status {
      EXPECT_EQ(out[i], -double(i));
      return value(i);
    };
    if (c.throws) {
      EXPECT_THROW(
          {
            try {
              (void)th::drive_in_place(n, keep, write, undo, probe);
            } catch (const std::runtime_error& e) {
              EXPECT_EQ(std::string(e.what()), "thrown at " + std::to_string(c.bad));
              // Rethrown after the message check so that EXPECT_THROW also sees it.
              throw;
            }
          },
          std::runtime_error);
    } else {
      Status s = th::drive_in_place(n, keep, write, undo, probe);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().fmt(), "element " + std::to_string(c.bad));
    }
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], -double(i)) << i;
  }
  th::set_num_threads(std::nullopt);
}

TEST(ParallelDrive, RangesAreLongEnoughAndFew) {
  // The values fit n / (256 * threads) with a floor of 64, capped at min_chunk: 1000000 / 2048
  // gives 488, 10000 / 2048 gives 4 and is raised to 64, and for 100 the cap of 100 / 32 = 3
  // applies.
  EXPECT_EQ(th::min_range(10000, 8), 64u);
  EXPECT_EQ(th::min_range(1000000, 8), 488u);
  EXPECT_EQ(th::min_range(100, 8), 3u);
  EXPECT_EQ(th::min_range(20, 8), 1u);
  th::set_num_threads(8);
  const std::uint64_t n = 10000;
  std::mutex m;
  std::map<std::thread::id, std::vector<std::uint64_t>> seen;
  auto r = th::drive<int>(n, [&](std::uint64_t i, int& v) -> Status {
    // The lock guards the map; within one thread's list the indices stand in the order it ran
    // them.
    std::lock_guard lk(m);
    seen[std::this_thread::get_id()].push_back(i);
    v = 0;
    return nuvrel::ok_status();
  });
  ASSERT_TRUE(r.ok());
  // Runs of consecutive indices on one thread are whole ranges (or ranges
  // that happen to follow one another): the first ones min_chunk long, none
  // shorter than min_range, about 20 per thread in all.
  std::uint64_t runs = 0, longest = 0;
  for (auto& [id, idx] : seen) {
    std::uint64_t run = 1;
    // k goes one past the last index so that the final run is closed and counted as well.
    for (std::size_t k = 1; k <= idx.size(); ++k) {
      if (k < idx.size() && idx[k] == idx[k - 1] + 1) {
        ++run;
        continue;
      }
      EXPECT_GE(run, th::min_range(n, 8));
      longest = std::max(longest, run);
      ++runs;
      run = 1;
    }
  }
  EXPECT_GE(longest, th::min_chunk(n, 8));
  // 24 per thread, 192 here, leaves some slack above the usual number. Neighbouring ranges taken
  // by one thread merge into one run, so the count can only come out lower than the number of
  // ranges.
  EXPECT_LE(runs, 24u * 8u);
  th::set_num_threads(std::nullopt);
}

TEST(ParallelRanges, CoverEveryIndexOnceAndRethrowTheLowestRangesException) {
  for (std::uint64_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    th::set_num_threads(threads);
    th::Team team;
    const std::uint64_t n = 100003, grain = th::min_range(n, team.size());
    std::vector<std::atomic<int>> hits(n);
    std::atomic<std::uint64_t> ranges{0};
    team.run_ranges(n, grain, [&](std::uint64_t b, std::uint64_t e) {
      // A range is never empty, and only the one ending at n may be shorter than the grain.
      EXPECT_TRUE(e > b && (e - b >= grain || e == n));
      for (std::uint64_t i = b; i < e; ++i) hits[i]++;
      ranges++;
    });
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1);
    // The extra 1 leaves room for a short range at the end.
    EXPECT_LE(ranges.load(), 24 * team.size() + 1);
    // Every range from index 5000 on throws: the one starting lowest wins,
    // whichever thread threw first.
    std::atomic<std::uint64_t> lowest{UINT64_MAX};
    try {
      team.run_ranges(n, grain, [&](std::uint64_t b, std::uint64_t e) {
        // A range that straddles 5000 throws as well, so the winning start can lie a little below
        // it.
        if (e <= 5000) return;
        std::uint64_t cur = lowest.load();
        // Keeps the minimum without a lock: a failed exchange reloads cur, and the loop ends once
        // b is stored or a lower start is already there. Recording the starts as they run means
        // the test need not know how the work was split.
        while (b < cur && !lowest.compare_exchange_weak(cur, b)) {
        }
        throw std::runtime_error(std::to_string(b));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(lowest.load()));
    }
  }
  th::set_num_threads(std::nullopt);
}

// ---- Chunked loop ------------------------------------------------------------

TEST(ParallelChunks, CoverEveryItemOnceAndReportTheLowestFailingChunk) {
  th::set_num_threads(4);
  for (std::uint64_t min_parallel : {1u, 1000000u}) {  // parallel, then serial
    SCOPED_TRACE(min_parallel);
    // 10007 is not a multiple of 64: 156 full chunks cover 9984 items and the last one holds 23.
    const std::uint64_t n = 10007, chunk = 64;
    std::vector<std::atomic<int>> hits(n);
    Status s = th::for_each_chunk(n, chunk, min_parallel, [&](std::uint64_t b, std::uint64_t e) -> Status {
      EXPECT_TRUE(b % chunk == 0 && e - b <= chunk && e > b);
      for (std::uint64_t i = b; i < e; ++i) hits[i]++;
      return nuvrel::ok_status();
    });
    ASSERT_TRUE(s.ok());
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1);
    s = th::for_each_chunk(n, chunk, min_parallel, [&](std::uint64_t b, std::uint64_t) -> Status {
      // Chunks fail from 64 * 30 = 1920 on, at multiples of 128; 1920 is 15 * 128, so it is the
      // lowest of them.
      return b >= 64 * 30 && b % 128 == 0 ? fail_at(b) : nuvrel::ok_status();
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().fmt(), "element 1920");
  }
  th::set_num_threads(std::nullopt);
}

// ---- Many submitters ---------------------------------------------------------

TEST(ParallelStress, ManySubmittersWhileTheBudgetChanges) {
  EXPECT_EQ(in_child(
                [] {
                  std::atomic<bool> stop{false};
                  std::atomic<int> bad{0};
                  std::thread changer([&] {
                    for (std::uint64_t k = 0; !stop.load(); ++k) {
                      // Cycles through 1 to 5 threads, more sizes than the two pools kept at once,
                      // so pools keep being dropped and rebuilt.
                      th::set_num_threads(1 + k % 5);
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                  });
                  std::vector<std::thread> submitters;
                  for (int t = 0; t < 8; ++t) {
                    // t is captured by value because the loop changes it while the threads run.
                    submitters.emplace_back([&, t] {
                      for (int round = 0; round < 40; ++round) {
                        const std::uint64_t n = 2000 + 37 * t + round;
                        const bool failing = round % 3 == 0;
                        auto r = th::drive<std::uint64_t>(n, [&](std::uint64_t i, std::uint64_t& v) -> Status {
                          if (failing && i >= n / 2 && i % 7 == 0) return fail_at(i);
                          v = mix(i);
                          return nuvrel::ok_status();
                        });
                        if (failing) {
                          // Works out the lowest failing index on its own: for n = 2000 the search
                          // starts at 1000 and stops at 1001, which is 7 * 143.
                          std::uint64_t first = n / 2;
                          while (first % 7) ++first;
                          bad += r.ok() || r.error().fmt() != "element " + std::to_string(first);
                        } else {
                          // A failed result holds no values, so the comparison below is skipped
                          // for it.
                          if (!r.ok()) { ++bad; continue; }
                          for (std::uint64_t i = 0; i < n; ++i) bad += (*r)[i] != mix(i);
                        }
                      }
                    });
                  }
                  for (auto& s : submitters) s.join();
                  // Raised only after the submitters are done, so the budget keeps changing for as
                  // long as there is work.
                  stop = true;
                  changer.join();
                  CHILD_CHECK(bad.load() == 0);
                  return 0;
                },
                60),
            0);
}

// ---- parts computed on first use -------------------------------------------------

TEST(Lazy, ComputedOnceForConcurrentFirstCallersFailureIncluded) {
  nuvrel::numerics::Lazy<nuvrel::Result<int>> lazy;
  std::atomic<int> calls{0};
  auto compute = [&]() -> nuvrel::Result<int> {
    ++calls;
    // Holds the first computation open long enough for the other threads to arrive while it is
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return nuvrel::Error::singular();
  };
  EXPECT_FALSE(lazy.computed());
  // Moved before its first use, as a core value moves into an instance.
  nuvrel::numerics::Lazy<nuvrel::Result<int>> moved = std::move(lazy);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each caller gets the same stored result; the error counts as a computed value and is not a
      // reason to try again.
      const auto& r = moved.get(compute);
      if (!r.ok() && r.error().fmt() == "singular linear system") ++failures;
    });
  for (auto& t : threads) t.join();
  // One call in total against eight failures seen: the seven others waited for, or found, the
  // first one's outcome.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(failures.load(), 8);
  EXPECT_TRUE(moved.computed());
}
