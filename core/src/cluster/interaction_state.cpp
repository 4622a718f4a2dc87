// Saved interaction factors, interactions and illuminations.
#include <cstring>

#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/linalg/saved.hpp"

namespace nuvrel::cluster::saved {

namespace codec = nuvrel::saved;

Error invalid_state_error() { return Error::invalid("invalid cluster derivative state"); }

namespace {

constexpr std::uint64_t kLimit = (std::uint64_t{1} << 60) - 1;

struct Totals {
  std::uint64_t n = 0, s = 0;
};

Result<Totals> totals(std::span<const std::uint64_t> sizes) {
  if (sizes.empty()) return invalid_state_error();
  Totals t;
  for (std::uint64_t n : sizes) {
    std::uint64_t sq;
    if (n == 0 || __builtin_mul_overflow(n, n, &sq) || __builtin_add_overflow(t.n, n, &t.n) ||
        __builtin_add_overflow(t.s, sq, &t.s))
      return invalid_state_error();
  }
  return t;
}

Result<std::uint64_t> factor_size(std::uint64_t p, const Totals& t) {
  std::uint64_t nn;
  if (p > (std::uint64_t{1} << 61) - 1 || t.s > kLimit || __builtin_mul_overflow(t.n, t.n, &nn) || nn > kLimit)
    return invalid_state_error();
  NUVREL_ASSIGN(const std::uint64_t lu, linalg::saved::square_matrix_size(t.n));
  codec::SizeSum sum(8 * p + 8);
  sum.add(16 * t.s).add(16 * nn).add(lu);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

std::vector<std::uint64_t> sizes_of(const InteractionFactor& f) {
  std::vector<std::uint64_t> out;
  for (const ComplexMatrix& b : f.local) out.push_back(b.rows);
  return out;
}

void write_factor(const InteractionFactor& f, codec::Writer& w) {
  w.put_word(f.local.size());
  for (const ComplexMatrix& b : f.local) w.put_word(b.rows);
  for (const ComplexMatrix& b : f.local) w.put_complex_matrix(b);
  w.put_complex_matrix(f.coupling);
  linalg::saved::write_matrix(f.lu, w);
}

Result<std::vector<std::uint64_t>> read_local_sizes(codec::SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint64_t p, codec::read_word(c));
  if (p == 0 || p > c.left / 8) return invalid_state_error();
  std::vector<std::uint64_t> sizes(p);
  for (std::uint64_t& n : sizes) n = codec::read_word(c).value();
  return sizes;
}

// The LU bytes of a factor, for comparing two factors bit for bit.
Result<numerics::Buffer<std::uint8_t>> lu_bytes(const linalg::LuFactor& lu) {
  NUVREL_ASSIGN(const std::uint64_t size, linalg::saved::square_matrix_size(lu.order()));
  return codec::write_state(size, [&](codec::Writer& w) { linalg::saved::write_matrix(lu, w); });
}

// The blocks, C and the LU block; all finite, and the LU block the one that
// factoring I - T C gives (it is recomputed: the derivatives trust it).
Result<InteractionFactor> read_factor(codec::SavedCursor& c, std::span<const std::uint64_t> sizes, std::uint64_t n) {
  std::vector<ComplexMatrix> blocks;
  for (std::uint64_t k : sizes) {
    NUVREL_ASSIGN(ComplexMatrix b, codec::read_complex_matrix(c, k, k));
    blocks.push_back(std::move(b));
  }
  NUVREL_ASSIGN(ComplexMatrix coupling, codec::read_complex_matrix(c, n, n));
  NUVREL_ASSIGN(const linalg::LuFactor stored, linalg::saved::read_factor(c, n));
  auto made = interaction::factor(std::move(blocks), std::move(coupling));
  if (!made.ok()) return invalid_state_error();
  NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> a, lu_bytes(stored));
  NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> b, lu_bytes(made.value().lu));
  if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) return invalid_state_error();
  return std::move(made).value();
}

}  // namespace

Result<std::uint64_t> interaction_state_size(std::span<const std::uint64_t> sizes) {
  NUVREL_ASSIGN(const Totals t, totals(sizes));
  NUVREL_ASSIGN(const std::uint64_t f, factor_size(sizes.size(), t));
  codec::SizeSum sum(f);
  sum.add_product(t.n, t.n, 16);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

Result<std::uint64_t> uniform_interaction_state_size(std::uint64_t blocks, std::uint64_t size) {
  Totals t;
  std::uint64_t sq;
  if (blocks == 0 || size == 0 || __builtin_mul_overflow(blocks, size, &t.n) ||
      __builtin_mul_overflow(size, size, &sq) || __builtin_mul_overflow(blocks, sq, &t.s))
    return invalid_state_error();
  NUVREL_ASSIGN(const std::uint64_t f, factor_size(blocks, t));
  codec::SizeSum sum(f);
  sum.add_product(t.n, t.n, 16);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

Result<std::uint64_t> illuminate_state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns) {
  if (columns == 0) return invalid_state_error();
  NUVREL_ASSIGN(const Totals t, totals(sizes));
  NUVREL_ASSIGN(const std::uint64_t f, factor_size(sizes.size(), t));
  std::uint64_t nk;
  if (__builtin_mul_overflow(t.n, columns, &nk) || nk > kLimit) return invalid_state_error();
  codec::SizeSum sum(f);
  sum.add(8).add_product(nk, 32);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

Result<numerics::Buffer<std::uint8_t>> write_interaction_state(const InteractionState& s) {
  const std::vector<std::uint64_t> sizes = sizes_of(s.factor);
  return codec::write_state(interaction_state_size(sizes), [&](codec::Writer& w) { write_interaction(s, w); });
}

Result<numerics::Buffer<std::uint8_t>> write_illuminate_state(const IlluminateState& s) {
  const std::vector<std::uint64_t> sizes = sizes_of(*s.factor);
  return codec::write_state(illuminate_state_size(sizes, s.scattered.cols), [&](codec::Writer& w) {
    w.put_word(s.scattered.cols);
    write_factor(*s.factor, w);
    w.put_complex_matrix(s.exciting);
    w.put_complex_matrix(s.scattered);
  });
}

void write_interaction(const InteractionState& s, codec::Writer& w) {
  write_factor(s.factor, w);
  w.put_complex_matrix(s.interacting);
}

Result<InteractionState> read_interaction_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor c(bytes);
  NUVREL_ASSIGN(InteractionState s, read_interaction(c));
  NUVREL_TRY(codec::finish(c));
  return s;
}

Result<InteractionState> read_interaction(codec::SavedCursor& c) {
  NUVREL_ASSIGN(const std::vector<std::uint64_t> sizes, read_local_sizes(c));
  NUVREL_ASSIGN(const std::uint64_t total, interaction_state_size(sizes));
  if (c.left < total - 8 * sizes.size() - 8) return invalid_state_error();
  const std::uint64_t n = totals(sizes).value().n;
  NUVREL_ASSIGN(InteractionFactor f, read_factor(c, sizes, n));
  NUVREL_ASSIGN(ComplexMatrix x, codec::read_complex_matrix(c, n, n));
  return InteractionState{std::move(f), std::move(x)};
}

Result<IlluminateState> read_illuminate_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor c(bytes);
  NUVREL_ASSIGN(const std::uint64_t k, codec::read_word(c));
  NUVREL_ASSIGN(const std::vector<std::uint64_t> sizes, read_local_sizes(c));
  NUVREL_ASSIGN(const std::uint64_t expected, illuminate_state_size(sizes, k));
  if (bytes.size() != expected) return invalid_state_error();
  const std::uint64_t n = totals(sizes).value().n;
  NUVREL_ASSIGN(InteractionFactor f, read_factor(c, sizes, n));
  NUVREL_ASSIGN(ComplexMatrix e, codec::read_complex_matrix(c, n, k));
  NUVREL_ASSIGN(ComplexMatrix x, codec::read_complex_matrix(c, n, k));
  NUVREL_TRY(codec::finish(c));
  return IlluminateState{std::move(e), std::move(x), std::make_shared<const InteractionFactor>(std::move(f))};
}

}  // namespace nuvrel::cluster::saved
