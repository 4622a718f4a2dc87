// The ufunc loops' view of the module's pool: the thread count that decides
// on the parallel path, and the element driver.
#pragma once

#include <cstddef>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::py::ufunc {

inline std::size_t loop_thread_count() { return threads::current_num_threads(); }

// element(i) -> Result<Out>; values in index order, or the error of the
// lowest failing index with nothing written.
template <class Out, class F>
Result<numerics::Buffer<Out>> drive(std::size_t n, F&& element) {
  return threads::drive<Out>(n, [&](std::uint64_t i, Out& slot) -> Status {
    Result<Out> r = element(static_cast<std::size_t>(i));
    if (!r.ok()) return std::move(r).error();
    slot = std::move(r).value();
    return ok_status();
  });
}

}  // namespace nuvrel::py::ufunc
