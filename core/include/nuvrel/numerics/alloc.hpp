// Checked allocation of the core's large zero-filled buffers: a refused
// request becomes an Error::Allocation instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::numerics {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// An owned heap buffer of n elements of a trivial type, zero-filled unless
// made by alloc_buffer_uninit. The
// memory comes from malloc so that it can be handed to NumPy (released and
// freed by a capsule) without copying.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(T* p, std::size_t n) : p_(p), n_(n) {}
  T* data() noexcept { return p_.get(); }
  const T* data() const noexcept { return p_.get(); }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return p_.get()[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_.get()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + n_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + n_; }
  // Gives up ownership; the caller frees the pointer with std::free.
  T* release() noexcept { n_ = 0; return p_.release(); }

 private:
  std::unique_ptr<T, FreeDeleter> p_;
  std::size_t n_ = 0;
};

// The largest request the heap interface accepts at 8-byte alignment.
inline constexpr std::uint64_t kMaxAllocBytes = 9223372036854775800ULL;

// The Error::Allocation for count elements of size bytes, without allocating.
Error alloc_size_error(std::uint64_t count, std::uint64_t size);

// Error::Allocation (the text of alloc_size_error) when count elements of
// size bytes exceed the machine's physical memory: a dense result that large
// would be killed by the system once touched (zero-filled pages are only
// reserved), so refuse it before allocating anything.
Status check_physical(std::uint64_t count, std::uint64_t size);

// A refused request where no Error can be returned (a constructor, a
// product without an error result, a growing container): std::bad_alloc
// carrying the text of its Error::Allocation, which the entry points raise as
// MemoryError. The text is held inline, so copying the exception cannot fail.
class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(const Error& e) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[64] = {};  // the longest text, the overflow one, has 51 characters
};

[[noreturn]] void throw_allocation(const Error& e);

// Reserves room for n elements in a growable container: a request beyond the
// machine's memory is refused before the heap sees it (a sanitizer's heap
// ends the process on a refused request instead of throwing), and one the
// heap refuses says how many bytes it asked for.
template <class V>
void reserve(V& v, std::uint64_t n) {
  using T = typename V::value_type;
  if (Status s = check_physical(n, sizeof(T)); !s.ok()) throw_allocation(s.error());
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw_allocation(alloc_size_error(n, sizeof(T)));
  }
}

// A vector of n value-initialised elements, refused as reserve refuses.
template <class T>
std::vector<T> sized_vector(std::uint64_t n) {
  std::vector<T> v;
  reserve(v, n);
  v.resize(static_cast<std::size_t>(n));
  return v;
}

// Zero-filled buffer of n elements of elem bytes each, or Error::Allocation.
Result<void*> alloc_zeroed(std::uint64_t n, std::uint64_t elem);

template <class T>
Result<Buffer<T>> alloc_buffer(std::uint64_t n) {
  if (n == 0) return Buffer<T>();
  NUVREL_ASSIGN(void* p, alloc_zeroed(n, sizeof(T)));
  return Buffer<T>(static_cast<T*>(p), static_cast<std::size_t>(n));
}

// A buffer of n elements whose contents are unset, for values that are all
// written before any is read: no clearing pass over memory that the writers
// then touch again, and pages first touched by the threads that fill them.
Result<void*> alloc_uninit(std::uint64_t n, std::uint64_t elem);

template <class T>
Result<Buffer<T>> alloc_buffer_uninit(std::uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n == 0) return Buffer<T>();
  NUVREL_ASSIGN(void* p, alloc_uninit(n, sizeof(T)));
  return Buffer<T>(static_cast<T*>(p), static_cast<std::size_t>(n));
}

// A block of n elements of elem bytes, contents unset, for what a call
// needs only while it runs (the values a parallel loop overwrites, kept to
// put back on failure) or for large records a context keeps until it is
// dropped (a layer stack's channels). The process keeps the last block given
// back, up to kSpareBytes, for the next call: a fresh block per call costs a
// page fault per page and, freed, a return of its pages to the system, both
// of which serialise on the process's memory map while its other threads
// run (on 8 threads they took more time than a cheap ufunc's elements). A
// fresh large block is on huge pages, as alloc_zeroed's are.
class ScratchBlock {
 public:
  static constexpr std::uint64_t kSpareBytes = std::uint64_t{64} << 20;

  static Result<ScratchBlock> take(std::uint64_t n, std::uint64_t elem);
  ScratchBlock() = default;
  ScratchBlock(ScratchBlock&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  ScratchBlock& operator=(ScratchBlock&& o) noexcept;
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  ~ScratchBlock() { give_back(); }
  void* data() const noexcept;
  struct Header;

 private:
  explicit ScratchBlock(Header* b) : block_(b) {}
  void give_back() noexcept;
  Header* block_ = nullptr;
};

// Column-major rows x cols matrix of complex doubles.
struct ComplexMatrix {
  Buffer<Complex> data;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  Complex& operator()(std::uint64_t r, std::uint64_t c) { return data[c * rows + r]; }
  const Complex& operator()(std::uint64_t r, std::uint64_t c) const { return data[c * rows + r]; }
};

Result<ComplexMatrix> alloc_complex(std::uint64_t rows, std::uint64_t cols);
// Entries unset, for a matrix whose every entry is written before any is read.
Result<ComplexMatrix> alloc_complex_uninit(std::uint64_t rows, std::uint64_t cols);
Result<Buffer<Complex>> alloc_complex_alt(std::uint64_t n);

}  // namespace nuvrel::numerics
