// Mode and basis records: the checks and their order, the media check, the
// saved form of bases, and the two helpers of expansion derivatives.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/saved/basis.hpp"

using nuvrel::Complex;
using nuvrel::Status;
namespace basis = nuvrel::basis;
namespace saved = nuvrel::saved;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
// The one 32-bit value whose negation does not fit in its type, so a range test on |m| that
// negates or takes abs first would overflow. The mode tables use it to hold the checks to a
// comparison that works for this m too.
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();

const std::string kOk = "";
const std::string kEmpty = "basis must be nonempty with finite positions";
const std::string kSph = "invalid spherical mode";
const std::string kIndex = "basis position index outside positions";
const std::string kCyl = "require finite kz, |m| <= 128 and polarization 0 or 1";

// Turns a status into one string so that a table column can hold either success or the full error
// message. error() is read only on the failing branch.
std::string text(const Status& s) { return s.ok() ? kOk : s.error().fmt(); }

// An entry is {position index, {l, m, pol}}, and the index points into the second argument.
basis::SphericalBasis sph(std::vector<basis::SphericalEntry> e, std::vector<basis::Position> p) {
  return {std::move(e), std::move(p)};
}
// As sph, with the mode written {kz, m, pol}; kz is a double, so its finiteness has to be checked
// as well.
basis::CylindricalBasis cyl(std::vector<basis::CylindricalEntry> e, std::vector<basis::Position> p) {
  return {std::move(e), std::move(p)};
}

// A single position at the origin, so 0 is the only index that is in range.
const std::vector<basis::Position> kOne{{0.0, 0.0, 0.0}};

}  // namespace

// Accepted labels have l from 1 to 128, |m| <= l and pol 0 or 1; the cases sit on both sides of
// these limits. Having no entries gives the nonempty message, but an entry with an empty position
// list gives the index message, since index 0 is already outside it.
TEST(BasisCheck, Spherical) {
  struct Case {
    basis::SphericalBasis b;
    std::string want;
  };
  const Case cases[] = {
      {sph({{0, {1, 0, 0}}}, kOne), kOk},
      {sph({{0, {128, -128, 1}}}, kOne), kOk},
      {sph({{0, {0, 0, 0}}}, kOne), kSph},
      {sph({{0, {129, 0, 0}}}, kOne), kSph},
      {sph({{0, {2, 3, 0}}}, kOne), kSph},
      {sph({{0, {2, -3, 0}}}, kOne), kSph},
      {sph({{0, {5, kMinI32, 0}}}, kOne), kSph},
      {sph({{0, {2, 1, 2}}}, kOne), kSph},
      {sph({}, kOne), kEmpty},
      {sph({{0, {1, 0, 0}}}, {{0.0, 0.0, 0.0}, {1.0, kNaN, 0.0}}), kEmpty},  // unused, still checked
      {sph({{0, {1, 0, 0}}}, {{kInf, 0.0, 0.0}}), kEmpty},
      {sph({{0, {1, 0, 0}}}, {}), kIndex},
      {sph({{0, {1, 0, 0}}, {2, {1, 1, 1}}}, {{0, 0, 0}, {1, 1, 1}}), kIndex},
      // The first failing entry decides; within an entry the label comes first.
      {sph({{5, {1, 0, 0}}, {0, {0, 0, 0}}}, kOne), kIndex},
      {sph({{5, {0, 0, 0}}}, kOne), kSph},
      {sph({}, {{kNaN, 0, 0}}), kEmpty},
      // Many entries on one position, positions left unused.
      {sph({{1, {3, -2, 0}}, {1, {3, 2, 1}}, {1, {1, 1, 0}}}, {{0, 0, 0}, {0, 0, 1}, {2, 2, 2}}), kOk},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(text(basis::check_spherical(c.b)), c.want) << "case " << i++;
}

// Here |m| has the fixed bound 128, tied to no other label, and kz may be any finite number, even
// -1e300. In the last case entry 0 has a bad index and entry 1 an infinite kz: the index message
// shows that entries are checked in sequence and the first failure ends the check.
TEST(BasisCheck, Cylindrical) {
  struct Case {
    basis::CylindricalBasis b;
    std::string want;
  };
  const Case cases[] = {
      {cyl({{0, {0.5, -128, 1}}}, kOne), kOk},
      {cyl({{0, {-1e300, 128, 0}}}, kOne), kOk},
      {cyl({{0, {kInf, 0, 0}}}, kOne), kCyl},
      {cyl({{0, {kNaN, 0, 0}}}, kOne), kCyl},
      {cyl({{0, {0.0, 129, 0}}}, kOne), kCyl},
      {cyl({{0, {0.0, -129, 0}}}, kOne), kCyl},
      {cyl({{0, {0.0, kMinI32, 0}}}, kOne), kCyl},
      {cyl({{0, {0.0, 0, 2}}}, kOne), kCyl},
      {cyl({}, kOne), kEmpty},
      {cyl({{0, {0.0, 0, 0}}}, {{0, 0, -kInf}}), kEmpty},
      {cyl({{1, {0.0, 0, 0}}}, kOne), kIndex},
      {cyl({{1, {0.0, 0, 0}}, {0, {kInf, 0, 0}}}, kOne), kIndex},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(text(basis::check_cylindrical(c.b)), c.want) << "case " << i++;
}

// With helicity false the two wavenumbers must be exactly equal: a difference of 1e-300 in one
// imaginary part is refused. A zero medium that is not allowed is reported before that comparison,
// as in the second case, where the values 0 and 1 differ too.
TEST(BasisCheck, Media) {
  const std::string finite = "medium wavenumbers must be finite";
  const std::string nonzero = "medium wavenumbers must be finite and nonzero";
  const std::string parity = "parity polarization requires equal wavenumbers (an achiral medium)";
  struct Case {
    Complex k1, k2;
    // zero_allowed also picks the message: where zero is refused, an infinite wavenumber gets the
    // "finite and nonzero" text, otherwise the shorter one. Zero means both parts are zero, so
    // 1e-300 i passes.
    bool helicity, zero_allowed;
    std::string want;
  };
  const Case cases[] = {
      {{1, 0}, {1, 0}, false, false, kOk},
      {{0, 0}, {1, 0}, false, false, nonzero},
      {{0, 0}, {1, 0}, true, true, kOk},
      {{0, 0}, {0, 0}, false, true, kOk},
      {{-0.0, 0}, {1, 0}, true, false, nonzero},
      {{0, 1e-300}, {1, 0}, true, false, kOk},
      {{1, 0}, {kNaN, 0}, true, true, finite},
      {{1, kInf}, {1, 0}, true, false, nonzero},
      {{kInf, 0}, {kInf, 0}, false, true, finite},
      {{1, 0}, {1, 1e-300}, false, false, parity},
      {{1, 0}, {1, 1e-300}, true, false, kOk},
      {{2, 0.5}, {2, 0.5}, false, true, kOk},
      {{-0.0, 0}, {0.0, 0}, false, true, kOk},  // compared as doubles: -0 == +0
      // Finiteness before equality.
      {{1, 0}, {kNaN, 0}, false, true, finite},
  };
  int i = 0;
  for (const Case& c : cases)
    EXPECT_EQ(text(basis::check_media({c.k1, c.k2}, c.helicity, c.zero_allowed)), c.want) << "case " << i++;
}

TEST(SavedBasis, RoundTripAndLength) {
  // Position 1 is used twice and before position 0, so a reader that reordered or merged positions
  // would fail. Degree and order 128 are the largest allowed.
  const auto s = sph({{1, {3, -2, 0}}, {0, {128, 128, 1}}, {1, {1, 0, 1}}}, {{0.5, -1, 2}, {3, 4, -5e-300}});
  saved::Writer w;
  saved::write_spherical_basis(w, s);
  // Two 8-byte counts make 16 bytes; a spherical entry is 8 for the index, 4 for l, 4 for m and 1
  // for pol; a position is three doubles. Here 16 + 51 + 48 = 115.
  EXPECT_EQ(w.size(), 16u + 17u * 3 + 24u * 2);
  // basis_size works from the counts alone, so it must be kept in step with the writer whenever
  // the format changes.
  EXPECT_EQ(saved::basis_size(basis::BasisKind::Spherical, 3, 2).total().value(), w.size());
  saved::SavedCursor c(w.bytes());
  auto back = saved::read_spherical_basis(c);
  ASSERT_TRUE(back.ok()) << back.error().fmt();
  EXPECT_TRUE(saved::finish(c).ok());
  // Fatal on mismatch, because the loop below indexes three entries.
  ASSERT_EQ(back->entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->entries[i].position, s.entries[i].position);
    EXPECT_EQ(back->entries[i].mode.l, s.entries[i].mode.l);
    EXPECT_EQ(back->entries[i].mode.m, s.entries[i].mode.m);
    EXPECT_EQ(back->entries[i].mode.pol, s.entries[i].mode.pol);
  }
  EXPECT_EQ(back->positions, s.positions);

  const auto cb = cyl({{0, {-0.75, -7, 1}}, {0, {2.0, 128, 0}}}, kOne);
  saved::Writer v;
  saved::write_cylindrical_basis(v, cb);
  // A cylindrical entry is 4 bytes longer, kz being an 8-byte double where l took 4: 16 + 42 + 24
  // = 82.
  EXPECT_EQ(v.size(), 16u + 21u * 2 + 24u);
  EXPECT_EQ(saved::basis_size(basis::BasisKind::Cylindrical, 2, 1).total().value(), v.size());
  saved::SavedCursor d(v.bytes());
  auto cback = saved::read_cylindrical_basis(d);
  ASSERT_TRUE(cback.ok()) << cback.error().fmt();
  EXPECT_EQ(cback->entries[0].mode.kz, -0.75);
  EXPECT_EQ(cback->entries[0].mode.m, -7);
  EXPECT_EQ(cback->entries[1].mode.m, 128);
  EXPECT_EQ(cback->positions, kOne);
}

TEST(SavedBasis, EntryLayoutIsFixed) {
  // index 2, l 3, m -1, pol 1; independent of the writer.
  Bytes b;
  // Appends the low n bytes of v, lowest first: le(3, 4) gives 03 00 00 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The bytes in order: mode count 1, then the entry with position index 0, l, m and pol, then
  // position count 1 and three doubles.
  le(1, 8);
  le(0, 8);
  le(3, 4);
  // m is stored as 32-bit two's complement, so all bits set reads back as -1.
  le(0xffffffffu, 4);
  b.push_back(1);
  le(1, 8);
  // The doubles 1, 2 and 3 are stored as their raw bit patterns, with no text or rounding step.
  for (int i = 0; i < 3; ++i) le(std::bit_cast<std::uint64_t>(1.0 + i), 8);
  saved::SavedCursor c(b.data(), b.size());
  auto r = saved::read_spherical_basis(c);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->entries[0].mode.m, -1);
  EXPECT_EQ(r->entries[0].mode.pol, 1);
  EXPECT_EQ(r->positions[0], (basis::Position{1.0, 2.0, 3.0}));
  saved::Writer w;
  saved::write_spherical_basis(w, r.value());
  // Writing the result again must give the same bytes. A round trip alone would still pass if
  // reader and writer changed the layout together; this comparison would not.
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().end()), b);
}

TEST(SavedBasis, StructuralAndContentFaults) {
  const auto s = sph({{0, {1, 0, 0}}, {0, {1, 1, 0}}}, kOne);
  saved::Writer w;
  saved::write_spherical_basis(w, s);
  const Bytes full(w.bytes().begin(), w.bytes().end());

  // Mode count 2 with only 33 bytes after it: 33 / 17 = 1, rejected before
  // any entry is read.
  saved::SavedCursor shortc(full.data(), 8 + 33);
  auto r = saved::read_spherical_basis(shortc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid native derivative state");
  // Only the 8-byte count has been consumed, which shows that the bound was applied before the
  // first entry.
  EXPECT_EQ(shortc.left, 33u);

  // Cuts the 74 valid bytes at every shorter length, including 0 and the cuts inside a count, an
  // entry or a coordinate. Each has to end in the same error.
  for (std::size_t n = 0; n < full.size(); ++n) {
    saved::SavedCursor c(full.data(), n);
    auto t = saved::read_spherical_basis(c);
    ASSERT_FALSE(t.ok()) << n;
    EXPECT_EQ(t.error().fmt(), "invalid native derivative state") << n;
  }

  // A label fault reports the basis text, not the codec's.
  Bytes bad = full;
  // Offset 16 skips the mode count and the position index and lands on the low byte of l. Its
  // other three bytes are already 0, so clearing this one turns l = 1 into 0 while the structure
  // stays valid.
  bad[8 + 8] = 0;  // first entry: l = 0
  saved::SavedCursor c(bad.data(), bad.size());
  auto l0 = saved::read_spherical_basis(c);
  ASSERT_FALSE(l0.ok());
  EXPECT_EQ(l0.error().fmt(), "invalid spherical mode");

  // Tagged: 0 and 1 read their kinds, anything else (or nothing) fails.
  for (int tag : {0, 1, 2, 255}) {
    Bytes t{static_cast<std::uint8_t>(tag)};
    if (tag == 1) {
      saved::Writer cw;
      saved::write_cylindrical_basis(cw, cyl({{0, {0.0, 0, 0}}}, kOne));
      t.insert(t.end(), cw.bytes().begin(), cw.bytes().end());
    } else {
      // Tags 2 and 255 are followed by a valid spherical basis too, so the tag alone makes them
      // fail.
      t.insert(t.end(), full.begin(), full.end());
    }
    saved::SavedCursor tc(t.data(), t.size());
    auto tb = saved::read_basis(tc);
    if (tag <= 1) {
      ASSERT_TRUE(tb.ok()) << tag;
      // The saved tag equals the enumerator's number, so renumbering BasisKind would change the
      // meaning of saved data.
      EXPECT_EQ(static_cast<int>(basis::kind_of(tb.value())), tag);
    } else {
      ASSERT_FALSE(tb.ok());
      EXPECT_EQ(tb.error().fmt(), "invalid native derivative state");
    }
  }
  saved::SavedCursor none;
  EXPECT_FALSE(saved::read_basis(none).ok());
}

// Index 7 with two positions, order 5, polarization 9 and a NaN coordinate all pass as well. A
// caller that needs valid content must therefore use the reading functions, not the skip.
TEST(SavedBasis, SkipReadsOnlyTheStructure) {
  // Labels are not looked at: a degree-0 mode skims fine.
  const auto s = sph({{7, {0, 5, 9}}, {0, {1, 0, 0}}, {0, {1, 0, 0}}}, {{kNaN, 0, 0}, {0, 0, 0}});
  saved::Writer w;
  saved::write_spherical_basis(w, s);
  // A marker after the 115 bytes of the basis: the cursor must stop exactly on it, with one byte
  // left.
  w.put_u8(0x5a);
  saved::SavedCursor c(w.bytes());
  auto n = saved::skip_basis(c, saved::kSphericalEntryBytes);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->modes, 3u);
  EXPECT_EQ(n->positions, 2u);
  EXPECT_EQ(c.left, 1u);
  EXPECT_EQ(*c.data, 0x5a);

  // 108 bytes follow the count: at most 6 entries of 17.
  for (std::uint64_t forged : {std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    Bytes b(w.bytes().begin(), w.bytes().end());
    // Replaces the mode count in place. For 7, the entries would need 119 bytes; for the largest
    // 64-bit value, count times 17 would wrap around, so the bound has to come from dividing the
    // bytes left.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(forged >> (8 * i));
    saved::SavedCursor f(b.data(), b.size());
    EXPECT_FALSE(saved::skip_basis(f, saved::kSphericalEntryBytes).ok()) << forged;
  }
  // The entry size decides the bound: 3 spherical entries (51 bytes) read as
  // 21-byte entries leave the position count misplaced.
  saved::SavedCursor k(w.bytes());
  // Three 21-byte entries take 63 of the 108 bytes, so the first bound passes. The position count
  // is then read at offset 71 instead of 59, starting in the upper half of the NaN coordinate,
  // which gives a count in the billions with 37 bytes left.
  EXPECT_FALSE(saved::skip_basis(k, saved::kCylindricalEntryBytes).ok());
}

TEST(ExpansionGradient, ZeroedAndDisplacementTangent) {
  // Different lengths for destination and source, so that swapping the two counts would show.
  auto g = basis::zero_gradient(3, 2);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->destination.size(), 3u);
  ASSERT_EQ(g->source.size(), 2u);
  for (const auto& p : g->destination) EXPECT_EQ(p, (basis::Position{0, 0, 0}));
  for (const auto& p : g->source) EXPECT_EQ(p, (basis::Position{0, 0, 0}));
  EXPECT_EQ(g->ks[0], Complex(0.0));
  EXPECT_EQ(g->ks[1], Complex(0.0));
  auto e = basis::zero_gradient(0, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->destination.empty());
  // 2^62 positions of three doubles need more bytes than 64 bits can count. The request must come
  // back as an allocation error, not as an exception.
  auto huge = basis::zero_gradient(std::uint64_t{1} << 62, 1);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), nuvrel::Error::Kind::Allocation);

  // Tangents of the destination positions, the source positions and the two wavenumbers. The index
  // triple passed below selects one of each, in this order, and the displacement is destination
  // minus source.
  const std::vector<basis::Position> td{{1, 2, 3}, {0.5, -1, 0.25}};
  const std::vector<basis::Position> ts{{-1, 0, 2}};
  const basis::Wavenumbers tk{Complex{0.1, 0.2}, Complex{-3, 1}};
  // The product with G uses no conjugate: the y term below is -1 times -2i, giving +2i.
  const std::array<Complex, 3> G{Complex{1, 1}, Complex{0, -2}, Complex{4, 0}};
  const Complex S{0.5, -0.5};
  // (0.5+1, -1-0, 0.25-2) . G + S tk[1] = (1.5+1.5i) + 2i + (-7) + (-1+2i)
  const Complex t = basis::displacement_tangent(td, ts, tk, {1, 0, 1}, G, S);
  // Every input to this sum is a short binary fraction, so the result is exact and can be compared
  // with equality.
  EXPECT_EQ(t, Complex(-6.5, 5.5));
  const Complex t0 = basis::displacement_tangent(td, ts, tk, {0, 0, 0}, G, S);
  // (2, 2, 1) . G + S tk[0] = (2+2i) - 4i + 4 + (0.15+0.05i)
  EXPECT_NEAR(t0.re, 6.15, 1e-15);
  // 0.1 and 0.2 have no exact double, so this case is compared within a tolerance.
  EXPECT_NEAR(t0.im, -1.95, 1e-15);
}
