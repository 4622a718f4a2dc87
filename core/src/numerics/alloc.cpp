#include "nuvrel/numerics/alloc.hpp"

#include <unistd.h>

#include <string>

#include <unistd.h>

namespace nuvrel::numerics {

namespace {
Error overflow_error() {
  return Error::allocation("cannot allocate more than 18446744073709551615 bytes");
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
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && bytes / static_cast<std::uint64_t>(page) > static_cast<std::uint64_t>(pages))
    return alloc_size_error(count, size);
  return ok_status();
}

Result<void*> alloc_zeroed(std::uint64_t n, std::uint64_t elem) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, elem, &bytes)) return overflow_error();
  if (bytes > kMaxAllocBytes) return alloc_size_error(n, elem);
  void* p = std::calloc(static_cast<std::size_t>(n), static_cast<std::size_t>(elem));
  if (p == nullptr) return alloc_size_error(n, elem);
  return p;
}

Result<void*> alloc_uninit(std::uint64_t n, std::uint64_t elem) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, elem, &bytes)) return overflow_error();
  if (bytes > kMaxAllocBytes) return alloc_size_error(n, elem);
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (p == nullptr) return alloc_size_error(n, elem);
  return p;
}

Result<ComplexMatrix> alloc_complex(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n)) return overflow_error();
  NUVREL_ASSIGN(Buffer<Complex> buf, alloc_buffer<Complex>(n));
  return ComplexMatrix{std::move(buf), rows, cols};
}

Result<Buffer<Complex>> alloc_complex_alt(std::uint64_t n) { return alloc_buffer<Complex>(n); }

}  // namespace nuvrel::numerics
