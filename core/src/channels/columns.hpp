// The channel matrix and its column loop, shared by the values and the
// pushforward.
#pragma once

#include <cstdint>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::channels::detail {

// 4n x m, zero-filled; the row count is checked before the product.
inline Result<numerics::ComplexMatrix> channel_matrix(std::uint64_t n, std::uint64_t m) {
  std::uint64_t rows;
  if (__builtin_mul_overflow(n, std::uint64_t{4}, &rows))
    return Error::allocation("cannot allocate more than 18446744073709551615 bytes");
  return numerics::alloc_complex(rows, m);
}

// column(j) for every column on the pool, each column a task; the lowest
// failing column's error is the call's, whatever the thread count.
template <class Column>
Status for_columns(std::uint64_t m, Column&& column) {
  return threads::for_each_chunk(m, 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t j = begin; j < end; ++j) {
      NUVREL_TRY(column(j));
    }
    return ok_status();
  });
}

}  // namespace nuvrel::channels::detail
