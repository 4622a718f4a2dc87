// A part of a recorded value computed on first use, at most once (the LU
// factorisation of a few contexts): concurrent first callers wait for the one
// that computes it, and every caller sees the same result, a stored failure
// included. Movable before and after the computation, so it can sit in a
// core value that is moved into a Python instance.
//
// Callers wait without the interpreter lock (call get() inside the work that
// runs with the lock released): a waiter holding the lock would block a
// computation that needs it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nuvrel::numerics {

template <class T>
class Lazy {
 public:
  Lazy() : cell_(std::make_unique<Cell>()) {}

  // The value, computing it with compute() -> T on the first call. An
  // exception from compute() leaves it uncomputed and reaches the caller.
  template <class F>
  const T& get(F&& compute) const {
    std::call_once(cell_->once, [&] {
      cell_->value.emplace(std::forward<F>(compute)());
      cell_->done.store(true, std::memory_order_release);
    });
    return *cell_->value;
  }

  // Whether the value has been computed (for release and for tests).
  bool computed() const { return cell_->done.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::once_flag once;
    std::atomic<bool> done{false};
    std::optional<T> value;
  };
  std::unique_ptr<Cell> cell_;
};

}  // namespace nuvrel::numerics
