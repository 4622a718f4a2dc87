// One heap block for the lists of many records that are made together and
// freed together (a memory resource for std::pmr containers): allocations
// bump through the block, deallocations inside it do nothing, and the block
// goes with the arena. Requests past the block go to the heap as usual.
// Each thread keeps the block of its last arena (up to kSpareBytes), so that
// making and dropping records in a loop neither frees nor faults in fresh
// pages every time.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace nuvrel::numerics {

class Arena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

  // A block of at least bytes (throws std::bad_alloc as the heap does).
  explicit Arena(std::size_t bytes);
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  std::byte* block_ = nullptr;
  std::size_t capacity_ = 0, used_ = 0;
};

}  // namespace nuvrel::numerics
