// The saved-state codec: byte layout, bounded counts, exact length, and a
// whole context state composed from the primitives (skim, size, compare,
// decode, finish, content checks).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/saved/basis.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/saved/fields.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace saved = nuvrel::saved;
namespace basis = nuvrel::basis;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
constexpr std::uint64_t kMaxWord = std::numeric_limits<std::uint64_t>::max();

// Little-endian fixtures written byte by byte, independently of the Writer.
// Byte i of v widened to any width: bytes past the eighth are zero (a shift
// by 64 or more would be undefined).
constexpr std::uint8_t le_byte(std::uint64_t v, int i) {
  return i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : std::uint8_t{0};
}
// Evaluated by the compiler, which rejects an undefined shift.
static_assert(le_byte(0x0807060504030201ull, 0) == 1 && le_byte(0x0807060504030201ull, 7) == 8 &&
              le_byte(~0ull, 8) == 0 && le_byte(~0ull, 15) == 0);
void le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(le_byte(v, i));
}
void le_f64(Bytes& b, double v) { le(b, std::bit_cast<std::uint64_t>(v), 8); }

// The cursor borrows the bytes of b and does not copy them, so b must outlive it and must not be
// resized while it is in use.
saved::SavedCursor cursor(const Bytes& b) { return saved::SavedCursor(b.data(), b.size()); }

// The message is spelled out instead of taken from saved::kInvalidState, so changing that
// constant's text fails here.
bool is_invalid_state(const Error& e) { return e.is(Error::Kind::Invalid, "invalid native derivative state"); }

// Returns an AssertionResult instead of a bool, so that a failed expectation tells an unexpected
// success from an error of another kind or text.
template <class R>
::testing::AssertionResult InvalidState(const R& r) {
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded";
  if (!is_invalid_state(r.error())) return ::testing::AssertionFailure() << "error: " << r.error().fmt();
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(SavedCodec, PrimitivesReadLittleEndian) {
  // The single leading byte pushes the wider fields to offsets 2, 6, 10, 18 and 26, none a
  // multiple of its own width, so the readers must cope with unaligned data.
  Bytes b{0x7f};
  le(b, 1, 1);
  le(b, 0x04030201u, 4);
  le(b, 0xffffff80u, 4);                 // -128
  le(b, 0x0807060504030201ull, 8);
  le_f64(b, -2.5);
  le_f64(b, 1.25);
  le_f64(b, -0.0);
  saved::SavedCursor c = cursor(b);
  EXPECT_EQ(saved::read_u8(c).value(), 0x7f);
  EXPECT_EQ(saved::read_bool(c).value(), true);
  EXPECT_EQ(saved::read_u32(c).value(), 0x04030201u);
  EXPECT_EQ(saved::read_i32(c).value(), -128);
  EXPECT_EQ(saved::read_word(c).value(), 0x0807060504030201ull);
  EXPECT_EQ(saved::read_f64(c).value(), -2.5);
  const Complex z = saved::read_complex(c).value();
  EXPECT_EQ(z.re, 1.25);
  // -0.0 compares equal to 0.0, so the sign bit has to be tested separately to show that it
  // survived.
  EXPECT_TRUE(z.im == 0.0 && std::signbit(z.im));
  EXPECT_TRUE(saved::finish(c).ok());
}

TEST(SavedCodec, EachReaderRejectsTooFewBytes) {
  // Zero bytes decode to a valid value in each reader below (false, 0, finite 0.0), so a failure
  // can only come from the length. 24 is the widest item, a position.
  Bytes full(24, 0);
  struct R {
    const char* name;
    std::uint64_t width;
    // The readers return different Result types. Wrapping each in a lambda without captures gives
    // them one function pointer type, so they fit in a table.
    bool (*read)(saved::SavedCursor&);
  };
  const R readers[] = {
      {"u8", 1, [](saved::SavedCursor& c) { return saved::read_u8(c).ok(); }},
      {"bool", 1, [](saved::SavedCursor& c) { return saved::read_bool(c).ok(); }},
      {"u32", 4, [](saved::SavedCursor& c) { return saved::read_u32(c).ok(); }},
      {"i32", 4, [](saved::SavedCursor& c) { return saved::read_i32(c).ok(); }},
      {"word", 8, [](saved::SavedCursor& c) { return saved::read_word(c).ok(); }},
      {"f64", 8, [](saved::SavedCursor& c) { return saved::read_f64(c).ok(); }},
      {"finite f64", 8, [](saved::SavedCursor& c) { return saved::read_finite_f64(c).ok(); }},
      {"complex", 16, [](saved::SavedCursor& c) { return saved::read_complex(c).ok(); }},
      {"finite complex", 16, [](saved::SavedCursor& c) { return saved::read_finite_complex(c).ok(); }},
      {"position", 24, [](saved::SavedCursor& c) { return saved::read_position_item(c).ok(); }},
      {"bytes(5)", 5, [](saved::SavedCursor& c) { return saved::read_bytes(c, 5).ok(); }},
      {"skip(7)", 7, [](saved::SavedCursor& c) { return saved::skip(c, 7).ok(); }},
  };
  for (const R& r : readers) {
    // With exactly its width a reader must succeed and use up the cursor; one byte less must fail.
    // For the one-byte readers the short cursor has length 0.
    saved::SavedCursor exact(full.data(), r.width);
    EXPECT_TRUE(r.read(exact)) << r.name;
    EXPECT_EQ(exact.left, 0u) << r.name;
    saved::SavedCursor shy(full.data(), r.width - 1);
    EXPECT_FALSE(r.read(shy)) << r.name;
  }
  saved::SavedCursor none;
  EXPECT_TRUE(InvalidState(saved::read_u8(none)));
}

TEST(SavedCodec, ValueChecks) {
  // Just 0 and 1 are accepted as bools, so a state has one encoding per value and writes back to
  // the same bytes.
  for (std::uint8_t v : {0, 1, 2, 255}) {
    Bytes b{v};
    saved::SavedCursor c = cursor(b);
    auto r = saved::read_bool(c);
    if (v <= 1) {
      EXPECT_EQ(r.value(), v == 1);
    } else {
      EXPECT_TRUE(InvalidState(r)) << int(v);
    }
  }
  for (double bad : {kNaN, kInf, -kInf}) {
    Bytes b;
    le_f64(b, bad);
    saved::SavedCursor c1 = cursor(b), c2 = cursor(b);
    auto plain = saved::read_f64(c1);
    ASSERT_TRUE(plain.ok());
    // NaN never equals itself, so the bits are compared. This also shows that the plain reader
    // leaves the NaN pattern unchanged.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(plain.value()), std::bit_cast<std::uint64_t>(bad));
    EXPECT_TRUE(InvalidState(saved::read_finite_f64(c2)));
    // The bad value goes into the real part first and then the imaginary part, with 1.0 in the
    // other, so a check that looks at one half alone would be caught.
    for (int part = 0; part < 2; ++part) {
      Bytes z;
      le_f64(z, part == 0 ? bad : 1.0);
      le_f64(z, part == 1 ? bad : 1.0);
      saved::SavedCursor d1 = cursor(z), d2 = cursor(z);
      EXPECT_TRUE(saved::read_complex(d1).ok());
      EXPECT_TRUE(InvalidState(saved::read_finite_complex(d2)));
    }
  }
}

TEST(SavedCodec, CountsAreBoundedByTheBytesLeft) {
  // Builds a count word that claims n items, followed by `after` zero bytes, whether or not the
  // two agree.
  auto with_count = [](std::uint64_t n, std::size_t after) {
    Bytes b;
    le(b, n, 8);
    b.resize(8 + after, 0);
    return b;
  };
  // With 12 bytes after the count and 4-byte items, 3 items fit exactly and 4 would need 16.
  for (std::uint64_t n : std::initializer_list<std::uint64_t>{0, 1, 2, 3, 4, kMaxWord}) {
    const Bytes b = with_count(n, 12);
    saved::SavedCursor c = cursor(b);
    auto r = saved::read_len(c, 4);
    if (n <= 3) {
      EXPECT_EQ(r.value(), n);
      // read_len consumes just the count word, so the 12 item bytes are still there for the caller
      // to read.
      EXPECT_EQ(c.left, 12u);
    } else {
      EXPECT_TRUE(InvalidState(r)) << n;
    }
    saved::SavedCursor z = cursor(b);
    // Items of size 0 would let any count fit, so that size is refused outright, even for a count
    // of 0.
    EXPECT_TRUE(InvalidState(saved::read_len(z, 0))) << "item size 0, count " << n;
  }
  // 16-byte items, 100 bytes left: at most 6.
  const Bytes b = with_count(7, 100);
  // 7 items of 16 bytes need 112, more than the 100 that are left.
  saved::SavedCursor c = cursor(b);
  EXPECT_TRUE(InvalidState(saved::read_len(c, 16)));
  // A list count of 2^64 - 1 fails as a structural fault, never as an
  // allocation, both with the count read here and with a count known already.
  const Bytes huge = with_count(kMaxWord, 24);
  saved::SavedCursor h = cursor(huge);
  EXPECT_TRUE(InvalidState(saved::read_counted(h, 8, saved::read_f64)));
  // Starting 8 bytes in steps over the count word, since read_items takes the count as an argument
  // and reads items from the first byte on.
  saved::SavedCursor k(huge.data() + 8, 24);
  EXPECT_TRUE(InvalidState(saved::read_items(k, kMaxWord, saved::read_finite_complex)));
}

TEST(SavedCodec, CountedListsAndViews) {
  Bytes b;
  le(b, 3, 8);
  for (double v : {1.5, kNaN, -kInf}) le_f64(b, v);
  saved::SavedCursor c = cursor(b);
  auto xs = saved::read_counted(c, 8, saved::read_f64);  // no value checks
  ASSERT_TRUE(xs.ok());
  ASSERT_EQ(xs->size(), 3u);
  EXPECT_EQ((*xs)[0], 1.5);
  EXPECT_TRUE(std::isnan((*xs)[1]));
  EXPECT_TRUE(saved::finish(c).ok());
  // The first failing item is the list's error.
  saved::SavedCursor f(b.data() + 8, 24);
  auto fin = saved::read_items(f, 3, saved::read_finite_f64);
  EXPECT_TRUE(InvalidState(fin));

  saved::SavedCursor v = cursor(b);
  auto view = saved::read_bytes(v, 10);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), b.data());  // a view, not a copy
  EXPECT_EQ(view->size(), 10u);
  // Reading the view advances the cursor by the 10 bytes viewed. The other 22 of the 32 are
  // unread, which is why finish fails below.
  EXPECT_EQ(v.left, b.size() - 10);
  EXPECT_TRUE(InvalidState(saved::finish(v)));
}

TEST(SavedCodec, ComplexMatrix) {
  Bytes b;
  // Entry k is written as (k, -k), so a value read back names its place in the stream. In a 2 x 3
  // column-major matrix (r, c) is entry r + 2c: (1, 0) is entry 1 and (0, 2) is entry 4.
  for (int k = 0; k < 6; ++k) {
    le_f64(b, k);
    le_f64(b, -k);
  }
  saved::SavedCursor c = cursor(b);
  auto m = saved::read_complex_matrix(c, 2, 3);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows, 2u);
  EXPECT_EQ(m->cols, 3u);
  EXPECT_EQ((*m)(1, 0), Complex(1.0, -1.0));  // column-major
  EXPECT_EQ((*m)(0, 2), Complex(4.0, -4.0));
  EXPECT_TRUE(saved::finish(c).ok());

  // With no rows the matrix takes no bytes, yet it must keep its 5 columns, because the shape is
  // all it has.
  saved::SavedCursor e = cursor(b);
  auto empty = saved::read_complex_matrix(e, 0, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->cols, 5u);
  EXPECT_EQ(e.left, b.size());

  saved::SavedCursor s(b.data(), b.size() - 1);
  EXPECT_TRUE(InvalidState(saved::read_complex_matrix(s, 2, 3)));
  Bytes bad = b;
  // Byte 5 * 16 + 8 = 88 starts the imaginary part of the last entry, so the finite check has to
  // reach the very end of the matrix.
  std::memcpy(bad.data() + 5 * 16 + 8, &kInf, 8);
  saved::SavedCursor n = cursor(bad);
  EXPECT_TRUE(InvalidState(saved::read_complex_matrix(n, 2, 3)));
  // Dimensions the bytes cannot hold fail before anything is allocated.
  saved::SavedCursor big = cursor(b);
  // 2^60 entries of 16 bytes make 2^64 bytes, which wraps to 0 in 64 bits. An unchecked product
  // would seem to fit in any input.
  EXPECT_TRUE(InvalidState(saved::read_complex_matrix(big, 1ull << 40, 1ull << 20)));
  saved::SavedCursor ovf = cursor(b);
  // Here the number of entries itself, 2^80, passes 64 bits, and the error is of the Allocation
  // kind instead of a structural fault.
  auto o = saved::read_complex_matrix(ovf, 1ull << 40, 1ull << 40);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().is(Error::Kind::Allocation, "cannot allocate more than 18446744073709551615 bytes"));
}

TEST(SavedCodec, SizesAreChecked) {
  // 43 + 3 * 17 = 94. The basis adds two count words (16), two cylindrical entries of 21 bytes and
  // one position of 24, which is 82, so the total is 176.
  saved::SizeSum s(43);
  s.add_product(3, 17).add(saved::basis_size(basis::BasisKind::Cylindrical, 2, 1));
  EXPECT_EQ(s.total().value(), 43u + 51u + 16u + 42u + 24u);
  EXPECT_TRUE(saved::check_length(176, s.total()).ok());
  EXPECT_TRUE(InvalidState(saved::check_length(175, s.total())));
  EXPECT_TRUE(InvalidState(saved::check_length(177, s.total())));

  // These three sums are 2^64, 2^65 and 2^68, and each would wrap to exactly 0. Overflow therefore
  // has to be recorded as it happens, since it can't be seen in the final value.
  EXPECT_TRUE(InvalidState(saved::SizeSum(1).add(kMaxWord).total()));
  EXPECT_TRUE(InvalidState(saved::SizeSum().add_product(1ull << 62, 8).total()));
  EXPECT_TRUE(InvalidState(saved::SizeSum().add_product(1ull << 32, 1ull << 32, 16).total()));
  // An overflow in a part carries into the sum that adds it.
  saved::SizeSum outer(8);
  // kMaxWord / 17 + 1 is the smallest number of 17-byte spherical entries whose product no longer
  // fits in 64 bits.
  outer.add(saved::basis_size(basis::BasisKind::Spherical, kMaxWord / 17 + 1, 0));
  EXPECT_TRUE(outer.overflowed());
  EXPECT_TRUE(InvalidState(saved::check_length(0, outer.total())));
}

TEST(SavedCodec, WriterEncodesAndReleasesExactly) {
  // The size is given first and the callback then has to write exactly that much: 1 + 1 + 4 + 4 +
  // 8 + 8 + 16 + 24 = 66 bytes.
  auto out = saved::write_state(saved::SizeSum(1 + 1 + 4 + 4 + 8 + 8 + 16 + 24).total(), [](saved::Writer& w) {
    w.put_u8(0xab);
    w.put_bool(true);
    w.put_u32(0x04030201u);
    w.put_i32(-2);
    w.put_word(0x1122334455667788ull);
    w.put_f64(-0.0);
    // The writer stores infinity and NaN as they are; finiteness is checked on the reading side.
    w.put_complex({kInf, kNaN});
    w.put_position({1.0, -2.0, 3.5});
  });
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 66u);
  Bytes want{0xab, 1};
  le(want, 0x04030201u, 4);
  le(want, 0xfffffffeu, 4);
  le(want, 0x1122334455667788ull, 8);
  le_f64(want, -0.0);
  le_f64(want, kInf);
  le_f64(want, kNaN);
  for (double v : {1.0, -2.0, 3.5}) le_f64(want, v);
  EXPECT_EQ(Bytes(out->begin(), out->end()), want);

  // A size failure writes nothing.
  bool called = false;
  auto bad = saved::write_state(saved::SizeSum(kMaxWord).add(1).total(), [&](saved::Writer&) { called = true; });
  EXPECT_TRUE(InvalidState(bad));
  EXPECT_FALSE(called);
  // A writer that disagrees with its size function is a defect.
  EXPECT_THROW((void)saved::write_state(saved::SizeSum(4).total(), [](saved::Writer& w) { w.put_word(1); }),
               std::logic_error);
  // Without a capacity the output still grows.
  saved::Writer g;
  for (int i = 0; i < 1000; ++i) g.put_u32(static_cast<std::uint32_t>(i));
  // release is called on an rvalue and takes the buffer out of the writer, so g must not be
  // written to afterwards.
  const auto buf = std::move(g).release();
  ASSERT_EQ(buf.size(), 4000u);
  // 999 is 0x3e7, so the last item starts with bytes 0xe7 and 0x03 at offsets 3996 and 3997.
  EXPECT_EQ(buf[4 * 999], 999 & 0xff);
  EXPECT_EQ(buf[4 * 999 + 1], 999 >> 8);
}

// ---- a whole state composed from the primitives -----------------------------
//
// N (word), tagged basis, ks (two complex), helicity flag, then an N x M
// matrix of finite complex values, M the basis's mode count (implied, not
// written again).

namespace {

struct ToyState {
  basis::TaggedBasis b;
  basis::Wavenumbers ks;
  bool helicity = false;
  nuvrel::numerics::ComplexMatrix t;
};

// The three counts fix the whole length, so the writer and the reader share this function and a
// layout change must be made here too. For toy() it gives 9 + 115 + 33 + 96 = 253 bytes.
nuvrel::Result<std::uint64_t> toy_size(std::uint64_t n, basis::BasisKind kind, std::uint64_t modes,
                                       std::uint64_t positions) {
  saved::SizeSum s(8 + 1);
  s.add(saved::basis_size(kind, modes, positions)).add(2 * saved::kComplexBytes + 1);
  s.add_product(n, modes, saved::kComplexBytes);
  return s.total();
}

// Both alternatives of the variant have `entries`, so one generic lambda serves them; the same
// holds for `positions` below.
std::uint64_t modes_of(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) -> std::uint64_t { return x.entries.size(); }, b);
}
std::uint64_t positions_of(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) -> std::uint64_t { return x.positions.size(); }, b);
}

nuvrel::Result<nuvrel::numerics::Buffer<std::uint8_t>> write_toy(const ToyState& s) {
  // The matrix size is taken from the basis's mode count and not from the matrix's own columns. If
  // the two differ, the bytes written miss the announced size and write_state throws.
  return saved::write_state(toy_size(s.t.rows, basis::kind_of(s.b), modes_of(s.b), positions_of(s.b)),
                            [&](saved::Writer& w) {
                              w.put_word(s.t.rows);
                              // The tag is the variant's index, while read_toy casts it to
                              // BasisKind. The order of the variant's alternatives must therefore
                              // match the values of that enum.
                              w.put_u8(static_cast<std::uint8_t>(s.b.index()));
                              if (const auto* sb = std::get_if<basis::SphericalBasis>(&s.b))
                                saved::write_spherical_basis(w, *sb);
                              else
                                saved::write_cylindrical_basis(w, std::get<basis::CylindricalBasis>(s.b));
                              for (const Complex& k : s.ks) w.put_complex(k);
                              w.put_bool(s.helicity);
                              w.put_complex_matrix(s.t);
                            });
}

// Works in two passes: the first finds just the counts and compares the implied length with the
// input, the second decodes the fields. Lists and matrix are thus built only once the total length
// is known to be right.
nuvrel::Result<ToyState> read_toy(std::span<const std::uint8_t> bytes) {
  // Skim the counts that fix the length, on a copy of the cursor.
  saved::SavedCursor skim(bytes);
  NUVREL_ASSIGN(const std::uint64_t n, saved::read_word(skim));
  NUVREL_ASSIGN(const std::uint8_t tag, saved::read_u8(skim));
  // The tag must be checked before the cast, because the kind selects the entry width that the
  // skim steps by: 17 bytes for spherical, 21 for cylindrical.
  if (tag > 1) return saved::invalid_state();
  const auto kind = static_cast<basis::BasisKind>(tag);
  NUVREL_ASSIGN(const saved::BasisCounts counts, saved::skip_basis(skim, saved::entry_bytes(kind)));
  NUVREL_TRY(saved::check_length(bytes.size(), toy_size(n, kind, counts.modes, counts.positions)));
  // Decode in layout order.
  saved::SavedCursor c(bytes);
  ToyState s;
  // N was kept from the skim, so this read only moves the cursor past it. read_basis then takes
  // the tag byte itself, unlike skip_basis, which is called after the tag has been read.
  NUVREL_TRY(saved::read_word(c));
  NUVREL_ASSIGN(s.b, saved::read_basis(c));
  for (Complex& k : s.ks) {
    NUVREL_ASSIGN(k, saved::read_complex(c));
  }
  NUVREL_ASSIGN(s.helicity, saved::read_bool(c));
  // The column count comes from the skim, as the state does not store it.
  NUVREL_ASSIGN(s.t, saved::read_complex_matrix(c, n, counts.modes));
  NUVREL_TRY(saved::finish(c));
  // Content checks keep their own texts.
  NUVREL_TRY(basis::check_media(s.ks, s.helicity, false));
  return s;
}

ToyState toy() {
  ToyState s;
  basis::SphericalBasis b;
  b.positions = {{0.0, 0.0, 0.0}, {1.0, -2.0, 0.5}};
  // The position indices 1, 0, 1 are neither sorted nor unique, so a codec that reordered or
  // merged entries would fail the round trip.
  b.entries = {{1, {1, -1, 0}}, {0, {2, 2, 1}}, {1, {128, -128, 1}}};
  s.b = b;
  // Unequal wavenumbers are accepted only with the helicity flag set, so these two lines belong
  // together; the forged flag test below depends on it.
  s.ks = {Complex{1.0, 0.1}, Complex{1.5, 0.0}};
  s.helicity = true;
  s.t = nuvrel::numerics::alloc_complex(2, 3).value();
  // Entry i is (0.5 i, -i) in storage order. With 2 rows, (1, 2) is entry 1 + 2 * 2 = 5, which is
  // the (2.5, -5) checked in the round trip.
  for (std::uint64_t i = 0; i < 6; ++i) s.t.data[i] = Complex{0.5 * i, -1.0 * i};
  return s;
}

}  // namespace

TEST(SavedState, RoundTripIsByteForByte) {
  const ToyState s = toy();
  auto bytes = write_toy(s);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), toy_size(2, basis::BasisKind::Spherical, 3, 2).value());
  auto back = read_toy({bytes->data(), bytes->size()});
  ASSERT_TRUE(back.ok()) << back.error().fmt();
  auto again = write_toy(back.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), Bytes(again->begin(), again->end()));
  EXPECT_EQ(back->t(1, 2), Complex(2.5, -5.0));

  ToyState c = toy();
  basis::CylindricalBasis cb;
  cb.positions = {{0.0, 0.0, 1.0}};
  cb.entries = {{0, {0.25, -128, 1}}, {0, {-3.0, 7, 0}}};
  c.b = cb;
  // A matrix without rows adds no bytes, but its 2 columns still match the two modes. This covers
  // N = 0 along with the cylindrical entry layout.
  c.t = nuvrel::numerics::alloc_complex(0, 2).value();
  auto cbytes = write_toy(c);
  ASSERT_TRUE(cbytes.ok());
  auto cback = read_toy({cbytes->data(), cbytes->size()});
  ASSERT_TRUE(cback.ok()) << cback.error().fmt();
  const auto& got = std::get<basis::CylindricalBasis>(cback->b);
  EXPECT_EQ(got.entries[1].mode.kz, -3.0);
  EXPECT_EQ(got.entries[0].mode.m, -128);
}

TEST(SavedState, EveryTruncationAndAnExtraByteFail) {
  auto bytes = write_toy(toy());
  ASSERT_TRUE(bytes.ok());
  const Bytes full(bytes->begin(), bytes->end());
  // The length is compared before any content is checked, so each shorter prefix must give the
  // structural error and never a content text.
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_TRUE(InvalidState(read_toy({full.data(), n}))) << "prefix of " << n << " bytes";
  Bytes longer = full;
  longer.push_back(0);
  EXPECT_TRUE(InvalidState(read_toy(longer)));
}

TEST(SavedState, ForgedFieldsFailStructurallyOrWithTheirOwnText) {
  auto bytes = write_toy(toy());
  ASSERT_TRUE(bytes.ok());
  const Bytes full(bytes->begin(), bytes->end());
  // Overwrites `width` bytes of a valid state in place, lowest byte first, and reads the result.
  // The total length stays the same, so just the forged field is at fault. A width of 16 is
  // allowed, since le_byte gives zeros past the eighth byte.
  auto forged = [&](std::size_t at, std::uint64_t v, int width) {
    Bytes b = full;
    for (int i = 0; i < width; ++i) b[at + i] = le_byte(v, i);
    return read_toy(b);
  };
  // Offsets: N at 0, tag at 8, mode count at 9, entries from 17 (17 bytes
  // each), position count at 68, positions from 76, ks at 124, flag at 156.
  EXPECT_TRUE(InvalidState(forged(0, kMaxWord, 8)));   // N: size overflows
  // N = 3 would need 3 * 3 * 16 = 144 matrix bytes where 96 are present.
  EXPECT_TRUE(InvalidState(forged(0, 3, 8)));          // N: length differs
  EXPECT_TRUE(InvalidState(forged(8, 2, 1)));          // tag
  EXPECT_TRUE(InvalidState(forged(9, kMaxWord, 8)));   // mode count 2^64 - 1
  EXPECT_TRUE(InvalidState(forged(68, kMaxWord, 8)));  // position count
  EXPECT_TRUE(InvalidState(forged(156, 2, 1)));        // flag byte
  EXPECT_TRUE(InvalidState(forged(full.size() - 8, std::bit_cast<std::uint64_t>(kNaN), 8)));  // a NaN matrix part
  // Content faults keep their texts.
  auto l0 = forged(17 + 8, 0, 4);
  ASSERT_FALSE(l0.ok());
  EXPECT_EQ(l0.error().fmt(), "invalid spherical mode");
  // 17 + 17 is the second entry's position index. There are two positions, so 2 is the first index
  // outside them.
  auto idx = forged(17 + 17, 2, 8);
  ASSERT_FALSE(idx.ok());
  EXPECT_EQ(idx.error().fmt(), "basis position index outside positions");
  auto pos = forged(76, std::bit_cast<std::uint64_t>(kNaN), 8);
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().fmt(), "basis must be nonempty with finite positions");
  // Zeroes both halves of the first wavenumber; clearing one part alone would leave a nonzero
  // number.
  auto k0 = forged(124, 0, 16);
  ASSERT_FALSE(k0.ok());
  EXPECT_EQ(k0.error().fmt(), "medium wavenumbers must be finite and nonzero");
  // 0 is a valid flag byte, so this gets past the structural checks and fails only because the two
  // wavenumbers differ.
  auto parity = forged(156, 0, 1);
  ASSERT_FALSE(parity.ok());
  EXPECT_EQ(parity.error().fmt(), "parity polarization requires equal wavenumbers (an achiral medium)");
}

// ---- field lists -------------------------------------------------------------------

namespace {

// Both untagged basis kinds, a counted list and a list whose count is implied
// (one flag per order): the visitor calls the probe module's state does not use.
template <class L>
struct TwoBases {
  // The member types depend on the parameter: with saved::Data they hold real lists and matrices,
  // with saved::Dims just their counts. One field list can then serve sizing, writing and reading.
  typename L::Cylindrical source;
  typename L::Spherical destination;
  typename L::template List<std::int32_t> orders;
  typename L::template List<std::uint8_t> flags;
  typename L::Matrix coupling;  // destination modes x source modes
  double scale = 0.0;
  template <class V, class S>
  static void fields(V& v, S& s) {
    // The order of these calls is the byte layout, whatever the order of the declarations: scale
    // is declared last but stored second. Moving a call changes the format.
    v.basis(s.source);
    v.value(s.scale);
    v.counted(s.orders);
    v.basis(s.destination);
    // No count is stored for the flags, so the orders must come earlier for their length to be
    // known here. The matrix below depends on both bases in the same way.
    v.items(s.flags, saved::length(s.orders));
    v.matrix(s.coupling, saved::modes(s.destination), saved::modes(s.source));
  }
};

TwoBases<saved::Data> two_bases() {
  TwoBases<saved::Data> s;
  s.source.entries = {{0, {0.25, -3, 1}}, {1, {-1.5, 128, 0}}};
  s.source.positions = {{0, 0, 0}, {1, 2, 3}};
  s.destination.entries = {{0, {2, -1, 1}}};
  s.destination.positions = {{0.5, 0, 0}};
  s.orders = {-7, 0, 7};
  s.flags = {1, 0, 1};
  // One destination mode by two source modes; the shape must follow the bases above, as the state
  // does not record it.
  s.coupling = nuvrel::numerics::alloc_complex(1, 2).value();
  s.coupling(0, 0) = Complex{1.0, -1.0};
  s.coupling(0, 1) = Complex{0.0, 2.0};
  s.scale = -2.5;
  return s;
}

}  // namespace

TEST(SavedFields, SizeWriteSkimAndReadAgree) {
  const TwoBases<saved::Data> s = two_bases();
  auto bytes = saved::save(s);
  ASSERT_TRUE(bytes.ok());
  const std::span<const std::uint8_t> b(bytes.value().data(), bytes.value().size());
  // (16 + 2*21 + 2*24) + 8 + (8 + 3*4) + (16 + 17 + 24) + 3 + 2*16, from the sizes alone.
  TwoBases<saved::Dims> d;
  // Each pair is the number of modes and then of positions, which is all the sizes need.
  d.source = {2, 2};
  d.destination = {1, 1};
  d.orders.n = 3;
  d.flags.n = 3;
  ASSERT_EQ(saved::state_size(d).value(), 106u + 8 + 20 + 57 + 3 + 32);
  EXPECT_EQ(b.size(), saved::state_size(d).value());
  auto back = saved::restore<TwoBases>(b);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value().orders, s.orders);
  EXPECT_EQ(back.value().flags, s.flags);
  EXPECT_EQ(back.value().scale, s.scale);
  EXPECT_EQ(back.value().source.entries[1].mode.m, 128);
  EXPECT_EQ(back.value().coupling(0, 1).im, 2.0);
  auto again = saved::save(back.value());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), again.value().data()));
  for (std::size_t n = 0; n < b.size(); ++n)
    EXPECT_TRUE(saved::restore<TwoBases>(b.first(n)).error().is(Error::Kind::Invalid, saved::kInvalidState)) << n;
  Bytes longer(b.begin(), b.end());
  longer.push_back(0);
  EXPECT_TRUE(saved::restore<TwoBases>(longer).error().is(Error::Kind::Invalid, saved::kInvalidState));
}

TEST(SavedFields, OverflowingSizesAndContentChecks) {
  TwoBases<saved::Dims> d;
  d.orders.n = std::uint64_t{1} << 62;  // 4 bytes each: beyond 2^64
  d.flags.n = 1;
  EXPECT_TRUE(saved::state_size(d).error().is(Error::Kind::Invalid, saved::kInvalidState));
  // A basis read inside a state runs its own check, with its own text.
  TwoBases<saved::Data> s = two_bases();
  // 129 is one past the 128 that the unchanged fixture reads back with. Saving still succeeds,
  // since the check belongs to the reader.
  s.source.entries[0].mode.m = 129;
  auto bytes = saved::save(s);
  ASSERT_TRUE(bytes.ok());
  auto back = saved::restore<TwoBases>({bytes.value().data(), bytes.value().size()});
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().text(), saved::kInvalidState);
  // A matrix reads back finite only.
  TwoBases<saved::Data> inf = two_bases();
  inf.coupling(0, 1) = Complex{kInf, 0.0};
  auto inf_bytes = saved::save(inf);
  ASSERT_TRUE(inf_bytes.ok());
  EXPECT_TRUE(saved::restore<TwoBases>({inf_bytes.value().data(), inf_bytes.value().size()})
                  .error()
                  .is(Error::Kind::Invalid, saved::kInvalidState));
  // A writer whose list disagrees with its implied count is a defect.
  TwoBases<saved::Data> bad = two_bases();
  // Leaves two flags beside three orders, so the implied count no longer matches the list.
  bad.flags.pop_back();
  EXPECT_THROW((void)saved::save(bad), std::logic_error);
}

namespace {

// Fixed-size arrays, two lists stored item by item, two bools in one byte,
// and a content check placed between two structural ones.
template <class L>
struct Mixed {
  std::array<double, 2> interval{};
  typename L::template List<std::array<double, 2>> q;
  typename L::template List<std::uint8_t> pols;
  bool first = false, second = false;
  typename L::Matrix weights;  // 1 x channels
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.interval);
    // The count is stored once and covers both lists. interleaved then writes one item of each in
    // turn, 16 + 1 = 17 bytes per pair.
    v.count(s.q);
    v.interleaved(s.q, s.pols);
    // The first bool is bit 0 and the second is bit 1, so the byte 2 means false, true.
    v.flags(s.first, s.second);
    // Runs once the fields above are in and before the matrix is read, so its place in the list
    // decides which of several faults is reported.
    v.verify(
        [](const auto& r) -> nuvrel::Status {
          if (r.interval[0] < 0.0) return Error::invalid("interval starts below zero");
          return nuvrel::ok_status();
        },
        s);
    v.matrix(s.weights, 1, saved::length(s.q));
  }
};

// Each parameter controls one fault by itself: start the verify step, flags the structural check
// before it, and last the finite check of the matrix after it.
Bytes mixed_fixture(double start, std::uint8_t flags, double last) {
  Bytes b;
  le_f64(b, start);
  le_f64(b, 2.0);
  le(b, 2, 8);
  for (const auto& [x, y, p] : {std::tuple{0.5, -0.5, 1}, std::tuple{1.5, 2.5, 0}}) {
    le_f64(b, x);
    le_f64(b, y);
    le(b, p, 1);
  }
  le(b, flags, 1);
  // The 1 x 2 matrix is (1, -1) and (0, last), so `last` is the imaginary part of weights(0, 1).
  for (double v : {1.0, -1.0, 0.0, last}) le_f64(b, v);
  return b;
}

}  // namespace

TEST(SavedFields, ArraysInterleavedListsFlagsAndCheckpoints) {
  const Bytes b = mixed_fixture(0.25, 2, 3.0);
  Mixed<saved::Dims> d;
  // Both counts must be set, though the state stores just one of them.
  d.q.n = d.pols.n = 2;
  ASSERT_EQ(saved::state_size(d).value(), 16u + 8 + 2 * 17 + 1 + 2 * 16);
  ASSERT_EQ(b.size(), saved::state_size(d).value());
  auto s = saved::restore<Mixed>(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s.value().interval[1], 2.0);
  EXPECT_EQ(s.value().q[1][1], 2.5);
  EXPECT_EQ(s.value().pols, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_FALSE(s.value().first);
  EXPECT_TRUE(s.value().second);
  EXPECT_EQ(s.value().weights(0, 1).im, 3.0);
  auto again = saved::save(s.value());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), again.value().data()));

  // A flag byte with a bit past the second is structural.
  EXPECT_TRUE(InvalidState(saved::restore<Mixed>(mixed_fixture(0.25, 4, 3.0))));
  // The verify step's text wins over a fault read after it...
  auto late = saved::restore<Mixed>(mixed_fixture(-1.0, 0, kNaN));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(Error::Kind::Invalid, "interval starts below zero"));
  // ...and loses to one read before it.
  EXPECT_TRUE(InvalidState(saved::restore<Mixed>(mixed_fixture(-1.0, 7, 3.0))));
  for (std::size_t n = 0; n < b.size(); ++n)
    EXPECT_TRUE(InvalidState(saved::restore<Mixed>(std::span<const std::uint8_t>(b).first(n)))) << n;

  // Lists of different lengths stored together are a defect of their owner.
  Mixed<saved::Data> bad = std::move(s).value();
  bad.pols.pop_back();
  EXPECT_THROW((void)saved::save(bad), std::logic_error);
}
