// The ufunc loops' view of the module's pool: the thread count that decides
// on the parallel path, and the element driver.
#pragma once

#include <cstddef>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::py::ufunc {

inline std::size_t loop_thread_count() { return 1; }

template <class Out, class F>
Result<numerics::Buffer<Out>> drive(std::size_t n, F&& element) {
  NUVREL_ASSIGN(numerics::Buffer<Out> v, numerics::alloc_buffer<Out>(n));
  for (std::size_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(v[i], element(i));
  }
  return v;
}

}  // namespace nuvrel::py::ufunc
