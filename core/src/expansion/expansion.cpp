/*
 * Checks the inputs of expansion derivatives for size and finite values, sums gradients term by
 * term, and spreads per-column work over threads in chunks.
 */
#include "nuvrel/expansion/expansion.hpp"

#include <cmath>

namespace nuvrel::expansion {

Status check_tangents(const Tangents& t, std::uint64_t destination_count, std::uint64_t source_count) {
  const Error e = Error::invalid("expansion tangents must be finite and match inputs");
  if (t.destination.size() != destination_count || t.source.size() != source_count) return e;
  for (auto list : {t.destination, t.source})
    for (const basis::Position& p : list)
      for (double v : p)
        if (!std::isfinite(v)) return e;
  if (!isfinite(t.ks[0]) || !isfinite(t.ks[1])) return e;
  return ok_status();
}

Status check_cotangent(const numerics::ComplexMatrix& m, std::uint64_t rows, std::uint64_t cols, const char* text) {
  // The shape is settled first because the loop below reads rows * cols entries of m.data.
  if (m.rows != rows || m.cols != cols) return Error::invalid(text);
  for (std::uint64_t i = 0; i < rows * cols; ++i)
    if (!isfinite(m.data[i])) return Error::invalid(text);
  return ok_status();
}

// Adds b into a. The loops run over a's sizes and index b unchecked, so b needs at least as many
// destination and source positions as a.
void add_gradient(basis::ExpansionGradient& a, const basis::ExpansionGradient& b) {
  for (std::size_t i = 0; i < a.destination.size(); ++i)
    for (int c = 0; c < 3; ++c) a.destination[i][c] += b.destination[i][c];
  for (std::size_t i = 0; i < a.source.size(); ++i)
    for (int c = 0; c < 3; ++c) a.source[i][c] += b.source[i][c];
  a.ks[0] += b.ks[0];
  a.ks[1] += b.ks[1];
}

Status for_each_column(std::uint64_t cols, threads::FunctionRef<Status(std::uint64_t)> column) {
  const std::uint64_t chunk = threads::min_chunk(cols, threads::current_num_threads());
  return threads::for_each_chunk(cols, chunk, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    // A failing column ends its chunk at once, so the later columns of that chunk are not run.
    for (std::uint64_t j = b; j < e; ++j) NUVREL_TRY(column(j));
    return ok_status();
  });
}

}  // namespace nuvrel::expansion
