// The byte codec of every context's saved state: fields one after another
// without padding, little-endian, counts as unsigned 64-bit words before the
// items they count, no header and no version.
//
// A saved state comes from Python and is untrusted. Readers follow one order:
// skim the counts on a copy of the cursor, compute the exact length with
// checked arithmetic (SizeSum), compare it with the bytes present
// (check_length), and only then allocate and decode; finish() rejects trailing
// bytes. Every structural fault is the one text "invalid native derivative
// state"; content checks done after decoding keep their own texts.
//
// A context's state is one field list (saved/fields.hpp), from which the
// size, the writer, the skim and the reader all derive. Under it, the pieces
// compose like this (N, a tagged basis, an N x M matrix):
//   Result<uint64_t> size(n, kind, m, p) {           // also what _state_spec reports
//     SizeSum s(8 + 1); s.add(basis_size(kind, m, p)).add_product(n, m, kComplexBytes);
//     return s.total(); }
//   write: write_state(size(...), [&](Writer& w) { w.put_word(n); w.put_u8(tag); ...; });
//   read:  SavedCursor skim(bytes); n = read_word(skim); tag = read_u8(skim);
//          counts = skip_basis(skim, entry_bytes(kind));
//          check_length(bytes.size(), size(n, kind, counts.modes, counts.positions));
//          SavedCursor c(bytes); ...read_basis(c)...read_complex_matrix(c, n, counts.modes);
//          finish(c); then the owner's content checks.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::saved {

inline constexpr const char* kInvalidState = "invalid native derivative state";

// The Error::Invalid of every structural fault.
inline Error invalid_state() { return Error::invalid(kInvalidState); }

// Bytes per encoded value.
inline constexpr std::uint64_t kWordBytes = 8;
inline constexpr std::uint64_t kF64Bytes = 8;
inline constexpr std::uint64_t kComplexBytes = 16;
inline constexpr std::uint64_t kPositionBytes = 24;

// The read position: the bytes not yet read and their number. Reading never
// copies; a fault leaves the cursor of no further use.
struct SavedCursor {
  const std::uint8_t* data = nullptr;
  std::uint64_t left = 0;

  SavedCursor() = default;
  SavedCursor(const std::uint8_t* p, std::uint64_t n) : data(p), left(n) {}
  explicit SavedCursor(std::span<const std::uint8_t> s) : data(s.data()), left(s.size()) {}

  bool has(std::uint64_t n) const noexcept { return n <= left; }
  void advance(std::uint64_t n) noexcept {
    data += n;
    left -= n;
  }
};

namespace detail {
// Little-endian on every host (std::byteswap is C++23).
template <class U>
constexpr U to_le(U v) noexcept {
  if constexpr (std::endian::native == std::endian::little || sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}
template <class U>
U load_le(const std::uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof(U));
  return to_le(v);
}
template <class U>
U take(SavedCursor& c) noexcept {
  const U v = load_le<U>(c.data);
  c.advance(sizeof(U));
  return v;
}
}  // namespace detail

// ---- primitive readers ------------------------------------------------------
// Each reads one value or fails with invalid_state(); any of them also serves
// as the item reader of a counted list (read_items).

inline Result<std::uint8_t> read_u8(SavedCursor& c) {
  if (!c.has(1)) return invalid_state();
  return detail::take<std::uint8_t>(c);
}

// A flag byte: 0 or 1, nothing else.
inline Result<bool> read_bool(SavedCursor& c) {
  if (!c.has(1)) return invalid_state();
  const std::uint8_t b = detail::take<std::uint8_t>(c);
  if (b > 1) return invalid_state();
  return b == 1;
}

inline Result<std::uint32_t> read_u32(SavedCursor& c) {
  if (!c.has(4)) return invalid_state();
  return detail::take<std::uint32_t>(c);
}

// Two's complement signed 32-bit (orders m).
inline Result<std::int32_t> read_i32(SavedCursor& c) {
  if (!c.has(4)) return invalid_state();
  return static_cast<std::int32_t>(detail::take<std::uint32_t>(c));
}

// Unsigned 64-bit count, size or index (read_u64 elsewhere).
inline Result<std::uint64_t> read_word(SavedCursor& c) {
  if (!c.has(8)) return invalid_state();
  return detail::take<std::uint64_t>(c);
}

// A double bit for bit; infinities and NaN pass.
inline Result<double> read_f64(SavedCursor& c) {
  if (!c.has(8)) return invalid_state();
  return std::bit_cast<double>(detail::take<std::uint64_t>(c));
}

inline Result<double> read_finite_f64(SavedCursor& c) {
  if (!c.has(8)) return invalid_state();
  const double v = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  if (!std::isfinite(v)) return invalid_state();
  return v;
}

inline Result<Complex> read_complex(SavedCursor& c) {
  if (!c.has(16)) return invalid_state();
  const double re = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  const double im = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  return Complex{re, im};
}

inline Result<Complex> read_finite_complex(SavedCursor& c) {
  if (!c.has(16)) return invalid_state();
  const double re = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  const double im = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  if (!std::isfinite(re) || !std::isfinite(im)) return invalid_state();
  return Complex{re, im};
}

// x, y, z without checks (their owner checks finiteness).
inline Result<std::array<double, 3>> read_position_item(SavedCursor& c) {
  if (!c.has(24)) return invalid_state();
  std::array<double, 3> p;
  for (double& v : p) v = std::bit_cast<double>(detail::take<std::uint64_t>(c));
  return p;
}

// Two finite doubles (a transverse pair).
inline Result<std::array<double, 2>> read_finite_pair_item(SavedCursor& c) {
  NUVREL_ASSIGN(const double a, read_finite_f64(c));
  NUVREL_ASSIGN(const double b, read_finite_f64(c));
  return std::array<double, 2>{a, b};
}

// A polarization byte: 0 or 1.
inline Result<std::uint8_t> read_polarization_item(SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint8_t p, read_u8(c));
  if (p > 1) return invalid_state();
  return p;
}

// A view of the next n bytes.
inline Result<std::span<const std::uint8_t>> read_bytes(SavedCursor& c, std::uint64_t n) {
  if (!c.has(n)) return invalid_state();
  std::span<const std::uint8_t> s(c.data, static_cast<std::size_t>(n));
  c.advance(n);
  return s;
}

// Move past n bytes (the skim jumps over fixed-size blocks).
inline Status skip(SavedCursor& c, std::uint64_t n) {
  if (!c.has(n)) return invalid_state();
  c.advance(n);
  return ok_status();
}

// A count of items of item_bytes each, bounded by the bytes left after it, so
// that no count read here can ask for more than the state holds.
inline Result<std::uint64_t> read_len(SavedCursor& c, std::uint64_t item_bytes) {
  if (!c.has(8) || item_bytes == 0) return invalid_state();
  const std::uint64_t n = detail::take<std::uint64_t>(c);
  if (n > c.left / item_bytes) return invalid_state();
  return n;
}

// No byte may be left after the last field.
inline Status finish(const SavedCursor& c) {
  if (c.left != 0) return invalid_state();
  return ok_status();
}

// rows x cols finite complex values, column-major, into a new matrix.
Result<numerics::ComplexMatrix> read_complex_matrix(SavedCursor& c, std::uint64_t rows, std::uint64_t cols);

// ---- counted lists ----------------------------------------------------------

// A list whose count n is already known (SavedItems elsewhere). Items are read one at a time with
// `item` (SavedCursor& -> Result<T>); the first failing item's error is the
// list's. The vector grows as items arrive: nothing is reserved from n.
template <class Reader>
auto read_items(SavedCursor& c, std::uint64_t n, Reader&& item)
    -> Result<std::vector<typename std::decay_t<decltype(item(c).value())>>> {
  using T = typename std::decay_t<decltype(item(c).value())>;
  std::vector<T> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto r = item(c);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// A count (bounded by read_len for items of item_bytes) and then its items.
template <class Reader>
auto read_counted(SavedCursor& c, std::uint64_t item_bytes, Reader&& item) -> decltype(read_items(c, 0, item)) {
  NUVREL_ASSIGN(const std::uint64_t n, read_len(c, item_bytes));
  return read_items(c, n, item);
}

// ---- sizes ------------------------------------------------------------------

// Checked unsigned 64-bit sum of byte counts; an overflow anywhere makes the
// total fail with invalid_state().
class SizeSum {
 public:
  SizeSum() = default;
  explicit SizeSum(std::uint64_t bytes) : total_(bytes) {}

  SizeSum& add(std::uint64_t bytes) {
    overflow_ |= __builtin_add_overflow(total_, bytes, &total_);
    return *this;
  }
  SizeSum& add(const SizeSum& other) {
    overflow_ |= other.overflow_;
    return add(other.total_);
  }
  // count * item_bytes
  SizeSum& add_product(std::uint64_t count, std::uint64_t item_bytes) {
    std::uint64_t p;
    if (__builtin_mul_overflow(count, item_bytes, &p)) {
      overflow_ = true;
      return *this;
    }
    return add(p);
  }
  // a * b * item_bytes (matrices)
  SizeSum& add_product(std::uint64_t a, std::uint64_t b, std::uint64_t item_bytes) {
    std::uint64_t ab;
    if (__builtin_mul_overflow(a, b, &ab)) {
      overflow_ = true;
      return *this;
    }
    return add_product(ab, item_bytes);
  }

  bool overflowed() const noexcept { return overflow_; }
  Result<std::uint64_t> total() const {
    if (overflow_) return invalid_state();
    return total_;
  }

 private:
  std::uint64_t total_ = 0;
  bool overflow_ = false;
};

// The exact-length gate: the whole state must be exactly `size` bytes.
inline Status check_length(std::uint64_t actual, const Result<std::uint64_t>& size) {
  if (!size.ok()) return size.error();
  if (actual != size.value()) return invalid_state();
  return ok_status();
}

// ---- writing ----------------------------------------------------------------

namespace detail {
[[noreturn]] void length_mismatch(std::uint64_t written, std::uint64_t expected);
}

// The growable output of a writer. Made with the exact final capacity by the
// owner's size function, so a writer allocates once; release() hands the
// malloc'd bytes on (to NumPy without a copy).
class Writer {
 public:
  Writer() = default;
  // An output of `capacity` bytes, or the allocator's Error.
  static Result<Writer> with_capacity(std::uint64_t capacity);

  std::uint64_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return buf_.data(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), static_cast<std::size_t>(size_)}; }

  void put_u8(std::uint8_t v) { put_raw(v); }
  void put_bool(bool v) { put_raw(static_cast<std::uint8_t>(v ? 1 : 0)); }
  void put_u32(std::uint32_t v) { put_raw(v); }
  void put_i32(std::int32_t v) { put_raw(static_cast<std::uint32_t>(v)); }
  void put_word(std::uint64_t v) { put_raw(v); }
  void put_f64(double v) { put_raw(std::bit_cast<std::uint64_t>(v)); }
  void put_complex(Complex z) {
    put_f64(z.re);
    put_f64(z.im);
  }
  void put_position(const std::array<double, 3>& p) {
    for (double v : p) put_f64(v);
  }
  void put_complexes(std::span<const Complex> zs) {
    for (const Complex& z : zs) put_complex(z);
  }
  // A nested state, as its own writer produced it.
  void put_bytes(std::span<const std::uint8_t> bytes) {
    reserve_more(bytes.size());
    if (!bytes.empty()) std::memcpy(buf_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // The elements in storage (column-major) order, without dimensions.
  void put_complex_matrix(const numerics::ComplexMatrix& m) {
    put_complexes({m.data.data(), static_cast<std::size_t>(m.rows * m.cols)});
  }

  // The bytes written, as an owned buffer of exactly size() elements.
  numerics::Buffer<std::uint8_t> release() &&;

 private:
  template <class U>
  void put_raw(U v) {
    v = detail::to_le(v);
    reserve_more(sizeof(U));
    std::memcpy(buf_.data() + size_, &v, sizeof(U));
    size_ += sizeof(U);
  }
  void reserve_more(std::uint64_t n) {
    if (cap_ - size_ < n) grow(n);
  }
  void grow(std::uint64_t n);

  numerics::Buffer<std::uint8_t> buf_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_ = 0;
};

// A whole state: allocate the exact size once, let `append` (Writer& -> void)
// write the fields, and return the bytes. A size failure is returned and
// nothing is written; a writer that disagrees with its size function is a
// defect and throws.
template <class Append>
Result<numerics::Buffer<std::uint8_t>> write_state(const Result<std::uint64_t>& size, Append&& append) {
  if (!size.ok()) return size.error();
  NUVREL_ASSIGN(Writer w, Writer::with_capacity(size.value()));
  append(w);
  if (w.size() != size.value()) detail::length_mismatch(w.size(), size.value());
  return std::move(w).release();
}

}  // namespace nuvrel::saved
