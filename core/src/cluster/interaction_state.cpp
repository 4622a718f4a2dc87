// Saved interaction factors, interactions and illuminations.
#include <cstring>

#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/linalg/saved.hpp"

namespace nuvrel::cluster::saved {

namespace codec = nuvrel::saved;

// One error text serves the malformed sizes, lengths and contents found below, so callers cannot
// tell these cases apart.
Error invalid_state_error() { return Error::invalid("invalid cluster derivative state"); }

namespace {

// With at most 2^60 - 1 entries, 16 bytes per entry come to at most 2^64 - 16, which still fits in
// 64 bits.
constexpr std::uint64_t kLimit = (std::uint64_t{1} << 60) - 1;

// n is the sum of the block sizes and s the sum of their squares: sizes 2 and 3 give n = 5 and s =
// 13, the number of entries stored for the local blocks.
struct Totals {
  std::uint64_t n = 0, s = 0;
};

Result<Totals> totals(std::span<const std::uint64_t> sizes) {
  if (sizes.empty()) return invalid_state_error();
  Totals t;
  for (std::uint64_t n : sizes) {
    std::uint64_t sq;
    // A size of zero is refused as well as any overflow, so a list that passes has n and s no
    // smaller than its block count.
    if (n == 0 || __builtin_mul_overflow(n, n, &sq) || __builtin_add_overflow(t.n, n, &t.n) ||
        __builtin_add_overflow(t.s, sq, &t.s))
      return invalid_state_error();
  }
  return t;
}

// The bounds every factor keeps (so the sizes below stay in range).
Status factor_bounds(std::uint64_t p, const Totals& t) {
  std::uint64_t nn;
  if (p > (std::uint64_t{1} << 61) - 1 || t.s > kLimit || __builtin_mul_overflow(t.n, t.n, &nn) || nn > kLimit)
    return invalid_state_error();
  return ok_status();
}

template <class R>
Result<std::uint64_t> size_of(const R& dims) {
  // A failure while adding up the record is replaced by the common state error.
  const Result<std::uint64_t> size = codec::state_size(dims);
  if (!size.ok()) return invalid_state_error();
  return size;
}

// Sizes-only factor of the given block sizes.
FactorRecord<codec::Dims> factor_dims(std::span<const std::uint64_t> sizes) {
  // This record carries sizes and no matrix entries, so a length can be computed without
  // allocating the matrices.
  FactorRecord<codec::Dims> f;
  f.sizes.assign(sizes.begin(), sizes.end());
  return f;
}

// Still used for blocks of one size, which are not listed one by one.
Result<std::uint64_t> factor_size(std::uint64_t p, const Totals& t) {
  NUVREL_TRY(factor_bounds(p, t));
  NUVREL_ASSIGN(const std::uint64_t lu, linalg::saved::square_matrix_size(t.n));
  // One word holds the block count and one more each block size; then come 16 bytes per local and
  // coupling entry and the LU part. Two blocks of size 3 have n = 6 and s = 18, so the parts
  // before the LU take 24 + 288 + 576 bytes. As p is at most t.s, the bound on t.s also keeps 8 p
  // + 8 from wrapping.
  codec::SizeSum sum(8 * p + 8);
  sum.add(16 * t.s).add(16 * t.n * t.n).add(lu);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

InteractionFactor factor_of(FactorRecord<codec::Data>&& r) {
  return InteractionFactor{std::move(r.local), std::move(r.coupling), std::move(r.lu)};
}

// The LU bytes of a factor, for comparing two factors bit for bit.
Result<numerics::Buffer<std::uint8_t>> lu_bytes(const linalg::LuFactor& lu) {
  // Going through the saved form compares all that a factor would write, without this code knowing
  // the layout of the LU type.
  NUVREL_ASSIGN(const std::uint64_t size, linalg::saved::square_matrix_size(lu.order()));
  return codec::write_state(size, [&](codec::Writer& w) { linalg::saved::write_matrix(lu, w); });
}

// P and the sizes, read ahead of the list with the cluster text.
Result<std::vector<std::uint64_t>> read_local_sizes(codec::SavedCursor c) {
  NUVREL_ASSIGN(const std::uint64_t p, codec::read_word(c));
  // The count comes from the input, so it is checked against the bytes left before the vector is
  // sized. That check also means the p reads below cannot run out of bytes, which is why value()
  // is taken directly. The cursor is a copy, so the caller's position does not move.
  if (p == 0 || p > c.left / 8) return invalid_state_error();
  std::vector<std::uint64_t> sizes(p);
  for (std::uint64_t& n : sizes) n = codec::read_word(c).value();
  return sizes;
}

}  // namespace

FactorView::FactorView(const InteractionFactor& f) : local(f.local), coupling(f.coupling), lu(f.lu) {
  // The factor has no size list of its own, so the list to be saved is built from the row counts
  // in block order.
  for (const ComplexMatrix& b : f.local) sizes.push_back(b.rows);
}

Status Refactored::get(codec::SavedCursor&, FactorRecord<codec::Data>& f, std::uint64_t) {
  // The factorization is repeated from the saved local and coupling matrices, which must have been
  // read before this step, as must f.lu. The saved LU is accepted only if its bytes equal the
  // repeated one, so a change in how interaction::factor rounds makes older states unreadable. A
  // failed factorization also counts as an invalid state.
  auto made = interaction::factor(std::move(f.local), std::move(f.coupling));
  if (!made.ok()) return invalid_state_error();
  NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> a, lu_bytes(f.lu));
  NUVREL_ASSIGN(const numerics::Buffer<std::uint8_t> b, lu_bytes(made.value().lu));
  if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) return invalid_state_error();
  // The matrices were moved into the factorization above, so they have to be moved back into the
  // record.
  f.local = std::move(made.value().local);
  f.coupling = std::move(made.value().coupling);
  f.lu = std::move(made.value().lu);
  return ok_status();
}

Result<std::uint64_t> interaction_state_size(std::span<const std::uint64_t> sizes) {
  NUVREL_ASSIGN(const Totals t, totals(sizes));
  // The bounds come before the record size, so that its products stay in range.
  NUVREL_TRY(factor_bounds(sizes.size(), t));
  InteractionRecord<codec::Dims> d;
  d.factor = factor_dims(sizes);
  return size_of(d);
}

Result<std::uint64_t> uniform_interaction_state_size(std::uint64_t blocks, std::uint64_t size) {
  // The totals come from products, so a large block count needs no list of sizes. Two blocks of
  // size 3 give n = 6 and s = 18, as a listed {3, 3} would.
  Totals t;
  std::uint64_t sq;
  if (blocks == 0 || size == 0 || __builtin_mul_overflow(blocks, size, &t.n) ||
      __builtin_mul_overflow(size, size, &sq) || __builtin_mul_overflow(blocks, sq, &t.s))
    return invalid_state_error();
  NUVREL_ASSIGN(const std::uint64_t f, factor_size(blocks, t));
  codec::SizeSum sum(f);
  // The interacting matrix adds n * n entries of 16 bytes to the factor.
  sum.add_product(t.n, t.n, 16);
  if (sum.overflowed()) return invalid_state_error();
  return sum.total();
}

Result<std::uint64_t> illuminate_state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns) {
  if (columns == 0) return invalid_state_error();
  NUVREL_ASSIGN(const Totals t, totals(sizes));
  NUVREL_TRY(factor_bounds(sizes.size(), t));
  std::uint64_t nk;
  // The exciting and scattered matrices have n * columns entries each, so this product gets the
  // same limit as the matrices of the factor.
  if (__builtin_mul_overflow(t.n, columns, &nk) || nk > kLimit) return invalid_state_error();
  IlluminateRecord<codec::Dims> d;
  d.columns = columns;
  d.factor = factor_dims(sizes);
  return size_of(d);
}

Result<numerics::Buffer<std::uint8_t>> write_interaction_state(const InteractionState& s) {
  const InteractionView r{FactorView(s.factor), s.interacting};
  // The size is computed for its error alone: a state whose sizes the reader would refuse is not
  // written.
  NUVREL_TRY(interaction_state_size(r.factor.sizes));
  return codec::save(r);
}

void write_interaction(const InteractionState& s, codec::Writer& w) {
  // This writes the same fields into a writer the caller already holds, without the size check
  // made by write_interaction_state, so the caller has to have made room for them.
  const InteractionView r{FactorView(s.factor), s.interacting};
  codec::detail::WriteVisitor v(w);
  InteractionView::fields(v, r);
}

Result<InteractionState> read_interaction_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor c(bytes);
  NUVREL_ASSIGN(InteractionState s, read_interaction(c));
  // read_interaction accepts extra bytes after the state, so a stand-alone state needs this
  // closing check.
  NUVREL_TRY(codec::finish(c));
  return s;
}

// The bytes left must hold the state the sizes give (trailing bytes are the
// caller's to reject), before anything is allocated.
Result<InteractionState> read_interaction(codec::SavedCursor& c) {
  // The sizes are read through a copy of the cursor, so c still stands at the block count when
  // read_fields reads the whole record.
  NUVREL_ASSIGN(const std::vector<std::uint64_t> sizes, read_local_sizes(c));
  NUVREL_ASSIGN(const std::uint64_t total, interaction_state_size(sizes));
  if (c.left < total) return invalid_state_error();
  NUVREL_ASSIGN(InteractionRecord<codec::Data> r, codec::read_fields<InteractionRecord>(c));
  return InteractionState{factor_of(std::move(r.factor)), std::move(r.interacting)};
}

// K and the sizes must give the exact length before anything is allocated.
Result<IlluminateState> read_illuminate_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor c(bytes);
  NUVREL_ASSIGN(const std::uint64_t k, codec::read_word(c));
  NUVREL_ASSIGN(const std::vector<std::uint64_t> sizes, read_local_sizes(c));
  NUVREL_ASSIGN(const std::uint64_t expected, illuminate_state_size(sizes, k));
  if (bytes.size() != expected) return invalid_state_error();
  // Reading K moved the cursor, so it is set back to the start before the full record is read.
  c = codec::SavedCursor(bytes);
  NUVREL_ASSIGN(IlluminateRecord<codec::Data> r, codec::read_fields<IlluminateRecord>(c));
  NUVREL_TRY(codec::finish(c));
  return IlluminateState{std::move(r.exciting), std::move(r.scattered),
                         std::make_shared<const InteractionFactor>(factor_of(std::move(r.factor)))};
}

}  // namespace nuvrel::cluster::saved

namespace nuvrel::saved {

Result<std::uint64_t> Codec<cluster::InteractionState>::size(std::uint64_t dimension) {
  // A single dense local matrix is a list of one block.
  const std::uint64_t sizes[] = {dimension};
  return cluster::saved::interaction_state_size(sizes);
}
Result<numerics::Buffer<std::uint8_t>> Codec<cluster::InteractionState>::save(const cluster::InteractionState& s) {
  return cluster::saved::write_interaction_state(s);
}
Result<cluster::InteractionState> Codec<cluster::InteractionState>::restore(std::span<const std::uint8_t> bytes) {
  return cluster::saved::read_interaction_state(bytes);
}

}  // namespace nuvrel::saved

namespace nuvrel::saved {

Result<std::uint64_t> Codec<cluster::Illumination>::size(std::span<const std::uint64_t> local_sizes,
                                                        std::uint64_t columns) {
  NUVREL_ASSIGN(const std::uint64_t n, cluster::saved::illuminate_state_size(local_sizes, columns));
  // The kind byte adds one to the length, so the largest value has to be refused before the
  // addition can wrap to zero.
  if (n == UINT64_MAX) return Error::invalid("cluster derivative state is too large");
  return n + 1;
}

Result<numerics::Buffer<std::uint8_t>> Codec<cluster::Illumination>::save(const cluster::Illumination& c) {
  const cluster::IlluminateState& s = c.state;
  const cluster::saved::IlluminateView r{s.scattered.cols, cluster::saved::FactorView(*s.factor), s.exciting, s.scattered};
  // size counts the trailing kind byte, so the fields and that byte together have to fill the
  // buffer. The byte is 1 for block cotangents and 0 for one dense local matrix.
  return write_state(size(r.factor.sizes, r.columns), [&](Writer& w) {
    detail::WriteVisitor v(w);
    cluster::saved::IlluminateView::fields(v, r);
    w.put_u8(c.block_local ? 1 : 0);
  });
}

// The kind byte first; a dense factor has one local matrix.
Result<cluster::Illumination> Codec<cluster::Illumination>::restore(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Error::invalid("empty cluster derivative state");
  // The kind is the last byte; it is cut off before the rest is read, because
  // read_illuminate_state demands an exact length.
  const std::uint8_t kind = bytes.back();
  if (kind > 1) return cluster::saved::invalid_state_error();
  NUVREL_ASSIGN(cluster::IlluminateState s, cluster::saved::read_illuminate_state(bytes.first(bytes.size() - 1)));
  if (kind == 0 && s.factor->local.size() != 1) return Error::invalid("dense factor requires one local matrix");
  return cluster::Illumination{std::move(s), kind == 1};
}

}  // namespace nuvrel::saved
