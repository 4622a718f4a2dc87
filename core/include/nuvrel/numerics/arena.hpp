// One heap block for the lists of many records that are made together and
// freed together (ArenaAllocator, for std::vector): allocations bump through
// the block, deallocations inside it do nothing, and the block goes with the
// arena. Requests past the block go to the heap as usual, and so do those of
// a default allocator (no arena) and of every copy of a container.
// Each thread keeps the block of its last arena (up to kSpareBytes), so that
// making and dropping records in a loop neither frees nor faults in fresh
// pages every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace nuvrel::numerics {

class Arena {
 public:
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

  // A block of at least bytes (throws std::bad_alloc as the heap does).
  explicit Arena(std::size_t bytes);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // bytes at alignment align (a power of two) from the block, or nullptr
  // past it; every pointer handed out lies inside the block, even for none.
  void* take(std::size_t bytes, std::size_t align) noexcept {
    const std::size_t need = bytes == 0 ? 1 : bytes;
    const std::size_t start = (used_ + align - 1) & ~(align - 1);
    if (align > alignof(std::max_align_t) || start >= capacity_ || need > capacity_ - start) return nullptr;
    used_ = start + need;
    return block_ + start;
  }
  bool holds(const void* p) const noexcept {
    // unsigned: below the block wraps
    return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(block_) < capacity_;
  }

 private:
  std::byte* block_ = nullptr;
  std::size_t capacity_ = 0, used_ = 0;
};

// A container allocator drawing on an arena (none: the heap). Like the
// standard polymorphic allocator it stays with its container on moves and
// swaps, and a copied container allocates from the heap.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena_(o.arena()) {}  // NOLINT(implicit)

  T* allocate(std::size_t n) {
    if (arena_ != nullptr)
      if (void* p = arena_->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ != nullptr && arena_->holds(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }
  Arena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena_ == o.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

}  // namespace nuvrel::numerics
