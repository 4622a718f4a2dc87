#include "nuvrel/saved/codec.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace nuvrel::saved {

Result<numerics::ComplexMatrix> read_complex_matrix(SavedCursor& c, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  // An element count beyond 64 bits is the allocator's own error (it
  // allocates nothing for it).
  if (__builtin_mul_overflow(rows, cols, &n)) return numerics::alloc_complex(rows, cols).error();
  // The bytes must be there before the matrix is allocated, so a forged
  // dimension cannot ask for more memory than the state itself holds.
  if (n > c.left / kComplexBytes) return invalid_state();
  NUVREL_ASSIGN(numerics::ComplexMatrix m, numerics::alloc_complex(rows, cols));
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(m.data[i], read_finite_complex(c));
  }
  return m;
}

Result<Writer> Writer::with_capacity(std::uint64_t capacity) {
  Writer w;
  NUVREL_ASSIGN(w.buf_, numerics::alloc_buffer<std::uint8_t>(capacity));
  w.cap_ = capacity;
  return w;
}

void Writer::grow(std::uint64_t n) {
  std::uint64_t need;
  if (__builtin_add_overflow(size_, n, &need)) numerics::throw_allocation(numerics::alloc_size_error(UINT64_MAX, 2));
  std::uint64_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) {
    if (__builtin_mul_overflow(cap, std::uint64_t{2}, &cap)) {
      cap = need;
      break;
    }
  }
  if (cap > numerics::kMaxAllocBytes) numerics::throw_allocation(numerics::alloc_size_error(cap, 1));
  std::uint8_t* old = buf_.release();
  void* p = std::realloc(old, static_cast<std::size_t>(cap));
  if (p == nullptr) {
    buf_ = numerics::Buffer<std::uint8_t>(old, static_cast<std::size_t>(cap_));
    numerics::throw_allocation(numerics::alloc_size_error(cap, 1));
  }
  buf_ = numerics::Buffer<std::uint8_t>(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(cap));
  cap_ = cap;
}

numerics::Buffer<std::uint8_t> Writer::release() && {
  const std::uint64_t n = size_;
  std::uint8_t* p = buf_.release();
  size_ = cap_ = 0;
  return numerics::Buffer<std::uint8_t>(p, static_cast<std::size_t>(n));
}

namespace detail {
void length_mismatch(std::uint64_t written, std::uint64_t expected) {
  throw std::logic_error("saved-state writer wrote " + std::to_string(written) + " bytes, its size function gave " +
                         std::to_string(expected));
}
}  // namespace detail

}  // namespace nuvrel::saved
