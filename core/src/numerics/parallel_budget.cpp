// The thread budget: override, default from the environment, diagnostics.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::threads {

namespace {

// Zero means no override, so the default budget applies.
std::atomic<std::uint64_t> g_override{0};
std::atomic<std::uint64_t> g_settings{0};  // calls of set_num_threads
// Published once and never freed: readers hold references for the process's
// life, and no lock is involved, so a fork never leaves it half-held.
std::atomic<ThreadBudget*> g_default{nullptr};

std::string oversubscription(const std::string& who, std::uint64_t threads, std::uint64_t available) {
  return who + " requests " + std::to_string(threads) + " threads but this process may use " +
         std::to_string(available) + " CPUs; oversubscription slows dense linear algebra";
}

// Decodes UTF-8 into code points; false for any invalid sequence.
bool decode_utf8(std::string_view s, std::u32string& out) {
  // On failure out keeps the code points decoded before the invalid sequence.
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    // The lead byte gives the length and the top payload bits. 0xC0 and 0xC1 are left out because
    // they could only start overlong forms, and bytes above 0xF4 because they would pass U+10FFFF.
    if (b0 < 0x80) { len = 1; cp = b0; }
    else if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result points into the caller's characters, so it must not outlive them.
std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One optional '+', then ASCII digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_count(std::u32string_view s) {
  if (!s.empty() && s.front() == U'+') s.remove_prefix(1);
  // Rejects a lone '+' as well as empty text; a second '+' fails the digit test below.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    // 18446744073709551616 fails here on its last digit: the product 18446744073709551610 still
    // fits, but adding 6 does not.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - U'0'), &v))
      return std::nullopt;
  }
  return v;
}

// Characters shown as \u{..}: controls, separators other than the space,
// format characters, private use and noncharacters.
bool escaped_as_code(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (is_space(c) && c != 0x20) return true;
  static constexpr char32_t kFormat[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xE000, 0xF8FF},   {0xF0000, 0x10FFFF}, {0xFDD0, 0xFDEF}};
  // The table is not sorted, so it is scanned from end to end.
  for (const auto& r : kFormat)
    if (c >= r[0] && c <= r[1]) return true;
  // The last two code points of each plane are noncharacters; 0x1FFFE and 0x1FFFF both mask to
  // 0xFFFE.
  return (c & 0xFFFE) == 0xFFFE;
}

// The inverse of decode_utf8 for one code point: 0x20AC splits into 0x2, 0x02 and 0x2C and gives
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The caller owns the result; default_budget either publishes it for good or deletes it.
ThreadBudget* compute_default() {
  auto lookup = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return new ThreadBudget(budget_from_environment(lookup, available_parallelism()));
}

}  // namespace

std::string quote_literal(std::string_view utf8) {
  std::u32string cps;
  decode_utf8(utf8, cps);
  std::string out = "\"";
  for (char32_t c : cps) {
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (escaped_as_code(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

// The names are tried in the order of kEnvironment and the first with a positive count decides.
// Unset, undecodable, blank and zero values are passed over silently; a malformed one leaves a
// diagnostic, which is kept even when a later name succeeds.
ThreadBudget budget_from_environment(FunctionRef<std::optional<std::string>(const char*)> lookup,
                                     std::uint64_t available) {
  ThreadBudget b;
  b.available = available == 0 ? 1 : available;
  std::u32string cps;
  for (const char* name : kEnvironment) {
    const std::optional<std::string> raw = lookup(name);
    if (!raw || !decode_utf8(*raw, cps)) continue;
    std::u32string_view text = trim(cps);
    const bool omp = std::string_view(name) == "OMP_NUM_THREADS";
    // OMP_NUM_THREADS may list one count per nesting level, and the first is used: "8 ,4" gives 8
    // once the blank before the comma is trimmed. Without a comma, find returns npos and substr
    // keeps the whole text.
    if (omp) text = trim(text.substr(0, text.find(U',')));
    if (text.empty()) continue;
    const std::optional<std::uint64_t> value = parse_count(text);
    if (!value) {
      b.diagnostics.push_back(std::string("ignored ") + name + "=" + quote_literal(*raw) +
                              ": expected a positive integer");
      continue;
    }
    if (*value == 0) continue;
    b.source = BudgetSource::Environment;
    b.variable = name;
    // The cap comes before the comparisons, so the diagnostics name the count actually used.
    b.threads = *value < kMaxThreads ? *value : kMaxThreads;
    if (b.threads > b.available) {
      // A count above the available CPUs is reported but not reduced.
      b.diagnostics.push_back(oversubscription(name, b.threads, b.available));
    } else if (omp && b.threads < b.available) {
      b.diagnostics.push_back("OMP_NUM_THREADS limits nuvrel-rs to " + std::to_string(b.threads) + " of " +
                              std::to_string(b.available) +
                              " CPUs; set NUVREL_RS_NUM_THREADS or call set_num_threads to override");
    }
    return b;
  }
  b.source = BudgetSource::AvailableParallelism;
  b.threads = b.available;
  return b;
}

// Counts the CPUs in the affinity mask rather than those of the machine, so a restricted process
// gets a smaller budget. The result is at least 1, also when the query fails.
std::uint64_t available_parallelism() {
  // Grow the CPU set until the kernel's mask fits.
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n > 0 ? static_cast<std::uint64_t>(n) : 1;
    }
    CPU_FREE(set);
    // EINVAL means the mask was too small for the kernel's, so the loop retries with twice the
    // size; another error ends the search.
    if (errno != EINVAL) break;
  }
  return 1;
}

void set_num_threads(std::optional<std::uint64_t> threads) noexcept {
  // An absent count and an explicit 0 both store 0 and so remove the override.
  const std::uint64_t v = threads ? (*threads < kMaxThreads ? *threads : kMaxThreads) : 0;
  g_override.store(v, std::memory_order_relaxed);
  // The count rises after the override is stored, so a thread that sees the new count also sees
  // this override or a later one. It rises even when the same value is set again.
  g_settings.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t detail::budget_settings() noexcept { return g_settings.load(std::memory_order_seq_cst); }

// Threads that race here may each compute a budget, but only one is published and all return that
// one. The acquire load makes the winner's contents visible before they are read.
const ThreadBudget& default_budget() {
  ThreadBudget* b = g_default.load(std::memory_order_acquire);
  if (b != nullptr) return *b;
  ThreadBudget* mine = compute_default();
  if (g_default.compare_exchange_strong(b, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine;
  delete mine;  // another thread published first
  // The failed exchange has loaded the winner's pointer into b.
  return *b;
}

std::uint64_t num_threads() {
  // With an override in place the default is not consulted, so this call does not read the
  // environment.
  const std::uint64_t o = g_override.load(std::memory_order_relaxed);
  return o != 0 ? o : default_budget().threads;
}

ThreadBudget budget() {
  const ThreadBudget& d = default_budget();
  const std::uint64_t o = g_override.load(std::memory_order_relaxed);
  if (o == 0) return d;
  ThreadBudget b;
  b.source = BudgetSource::SetNumThreads;
  // Diagnostics about the environment stay in the report although the override sets the count.
  b.diagnostics = d.diagnostics;
  if (o > d.available) b.diagnostics.push_back(oversubscription("set_num_threads", o, d.available));
  b.threads = o;
  b.available = d.available;
  return b;
}

std::string thread_name(std::uint64_t i) { return "nuvrel-" + std::to_string(i); }

}  // namespace nuvrel::threads
