#include "nuvrel/numerics/arena.hpp"

#include <cstdint>
#include <new>

namespace nuvrel::numerics {

namespace {

constexpr std::align_val_t kAlign{alignof(std::max_align_t)};

// The block of this thread's last arena, freed with the thread.
struct Spare {
  std::byte* block = nullptr;
  std::size_t capacity = 0;
  ~Spare() {
    if (block != nullptr) ::operator delete(block, kAlign);
    // arenas that die later in this thread's exit free their own blocks
    block = nullptr;
    capacity = SIZE_MAX;
  }
};
thread_local Spare spare;

}  // namespace

Arena::Arena(std::size_t bytes) {
  if (spare.block != nullptr && spare.capacity >= bytes) {
    block_ = spare.block;
    capacity_ = spare.capacity;
    spare.block = nullptr;
    spare.capacity = 0;
  } else if (bytes > 0) {
    block_ = static_cast<std::byte*>(::operator new(bytes, kAlign));
    capacity_ = bytes;
  }
}

Arena::~Arena() {
  if (block_ == nullptr) return;
  if (capacity_ <= kSpareBytes && capacity_ > spare.capacity) {
    std::byte* old = spare.block;
    spare.block = block_;
    spare.capacity = capacity_;
    block_ = old;
  }
  if (block_ != nullptr) ::operator delete(block_, kAlign);
}

}  // namespace nuvrel::numerics
