#include "nuvrel/numerics/alloc.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace nuvrel::numerics {

namespace {
Error overflow_error() {
  return Error::allocation("cannot allocate more than 18446744073709551615 bytes");
}

// Large buffers (dense matrices) on huge pages where the system offers them
// on request, as NumPy asks for its own: a thousandth of the page faults,
// and kernels that walk rows or columns of a large matrix miss the address
// translation cache far less often.
constexpr std::uint64_t kHugeFrom = std::uint64_t{4} << 20;

void* advise_huge(void* p, std::uint64_t bytes) {
#ifdef MADV_HUGEPAGE
  if (p != nullptr && bytes >= kHugeFrom) {
    const std::uintptr_t page = std::uintptr_t{2} << 20, begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + page - 1) / page * page, last = (begin + bytes) / page * page;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)bytes;
#endif
  return p;
}
}  // namespace

Error alloc_size_error(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return overflow_error();
  return Error::allocation("cannot allocate " + std::to_string(bytes) + " bytes");
}

Status check_physical(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return overflow_error();
  // Asked once: the query is a system call, and the argument copies of every
  // call pass here.
  struct Memory {
    std::uint64_t pages = 0, page = 0;
    Memory() {
      const long n = sysconf(_SC_PHYS_PAGES), p = sysconf(_SC_PAGESIZE);
      if (n > 0 && p > 0) pages = static_cast<std::uint64_t>(n), page = static_cast<std::uint64_t>(p);
    }
  };
  static const Memory memory;
  if (memory.page > 0 && bytes / memory.page > memory.pages) return alloc_size_error(count, size);
  return ok_status();
}

AllocationFailure::AllocationFailure(const Error& e) noexcept {
  const std::string& t = e.text();
  const std::size_t n = t.size() < sizeof(text_) - 1 ? t.size() : sizeof(text_) - 1;
  t.copy(text_, n);
}

void throw_allocation(const Error& e) { throw AllocationFailure(e); }

Result<void*> alloc_zeroed(std::uint64_t n, std::uint64_t elem) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, elem, &bytes)) return overflow_error();
  if (bytes > kMaxAllocBytes) return alloc_size_error(n, elem);
  void* p = std::calloc(static_cast<std::size_t>(n), static_cast<std::size_t>(elem));
  if (p == nullptr) return alloc_size_error(n, elem);
  return advise_huge(p, bytes);
}

Result<void*> alloc_uninit(std::uint64_t n, std::uint64_t elem) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, elem, &bytes)) return overflow_error();
  if (bytes > kMaxAllocBytes) return alloc_size_error(n, elem);
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (p == nullptr) return alloc_size_error(n, elem);
  return advise_huge(p, bytes);
}

struct ScratchBlock::Header {
  std::uint64_t capacity;  // bytes after the header
  alignas(std::max_align_t) unsigned char payload[1];
};

namespace {
// The block kept for the next call; taken and given back by exchange, so a
// forked child finds it as its parent left it.
std::atomic<ScratchBlock::Header*> g_spare_scratch{nullptr};
}  // namespace

Result<ScratchBlock> ScratchBlock::take(std::uint64_t n, std::uint64_t elem) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, elem, &bytes)) return overflow_error();
  if (bytes > kMaxAllocBytes - offsetof(Header, payload)) return alloc_size_error(n, elem);
  if (Header* spare = g_spare_scratch.exchange(nullptr, std::memory_order_acquire)) {
    if (spare->capacity >= bytes) return ScratchBlock(spare);
    std::free(spare);
  }
  void* p = advise_huge(std::malloc(static_cast<std::size_t>(offsetof(Header, payload) + bytes)), bytes);
  if (p == nullptr) return alloc_size_error(n, elem);
  auto* h = static_cast<Header*>(p);
  h->capacity = bytes;
  return ScratchBlock(h);
}

ScratchBlock& ScratchBlock::operator=(ScratchBlock&& o) noexcept {
  if (this != &o) {
    give_back();
    block_ = o.block_;
    o.block_ = nullptr;
  }
  return *this;
}

void* ScratchBlock::data() const noexcept { return block_ == nullptr ? nullptr : block_->payload; }

void ScratchBlock::give_back() noexcept {
  Header* b = std::exchange(block_, nullptr);
  if (b == nullptr) return;
  // The last block given back is kept; one it displaces is freed.
  if (b->capacity <= kSpareBytes) b = g_spare_scratch.exchange(b, std::memory_order_acq_rel);
  std::free(b);
}

Result<ComplexMatrix> alloc_complex(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n)) return overflow_error();
  NUVREL_ASSIGN(Buffer<Complex> buf, alloc_buffer<Complex>(n));
  return ComplexMatrix{std::move(buf), rows, cols};
}

Result<ComplexMatrix> alloc_complex_uninit(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n)) return overflow_error();
  NUVREL_ASSIGN(Buffer<Complex> buf, alloc_buffer_uninit<Complex>(n));
  return ComplexMatrix{std::move(buf), rows, cols};
}

Result<Buffer<Complex>> alloc_complex_alt(std::uint64_t n) { return alloc_buffer<Complex>(n); }

}  // namespace nuvrel::numerics
