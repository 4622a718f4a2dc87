// In-place checks of a field list: require() runs in the reader as soon as
// the fields before it are in, so the first fault in layout order is the one
// reported, even in a state cut short after it; the size and the writer
// pass it by.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "nuvrel/saved/fields.hpp"

using nuvrel::Error;
namespace saved = nuvrel::saved;
using Bytes = std::vector<std::uint8_t>;

namespace {

Error bad_kind() { return Error::invalid("toy kind out of range"); }
Error bad_scale() { return Error::invalid("toy scale must be positive"); }

// kind (0 or 1), a finite offset, a positive scale.
template <class L>
struct Toy {
  std::uint8_t kind = 0;
  double offset = 0.0, scale = 0.0;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.kind);
    v.require(s.kind <= 1, bad_kind);
    v.value(s.offset);
    v.require(std::isfinite(s.offset), saved::invalid_state);
    v.value(s.scale);
    v.require(s.scale > 0.0, bad_scale);
  }
};

void put_f64(Bytes& b, double x) {
  const auto u = std::bit_cast<std::uint64_t>(x);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

Bytes toy(std::uint8_t kind, double offset, double scale) {
  Bytes b{kind};
  put_f64(b, offset);
  put_f64(b, scale);
  return b;
}

std::string restored(std::span<const std::uint8_t> b) {
  auto r = saved::restore<Toy>(b);
  return r.ok() ? std::string("ok") : r.error().text();
}

}  // namespace

TEST(SavedRequire, FirstFaultInLayoutOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {toy(1, -2.0, 0.5), "ok"},
      {toy(2, 0.0, 1.0), "toy kind out of range"},
      {toy(2, nan, -1.0), "toy kind out of range"},
      {toy(0, nan, -1.0), saved::kInvalidState},
      {toy(0, 1.0, 0.0), "toy scale must be positive"},
      {toy(0, 1.0, nan), "toy scale must be positive"},
  };
  for (const Case& c : cases) EXPECT_EQ(restored(c.bytes), c.text);
}

TEST(SavedRequire, SizeAndWriterPassItBy) {
  // A record the reader refuses is still sized and written as it is.
  const Toy<saved::Data> s{7, 1.5, -3.0};
  ASSERT_EQ(saved::state_size(Toy<saved::Dims>{}).value(), 17u);
  auto bytes = saved::save(s);
  ASSERT_TRUE(bytes.ok());
  const Bytes expected = toy(7, 1.5, -3.0);
  ASSERT_EQ(bytes.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bytes.value()[i], expected[i]) << i;
}

TEST(SavedRequire, ChecksBeforeTheCutOfAnItemReadByItself) {
  // An item read on its own (no exact length first) reports a fault met
  // before the bytes run out; a clean prefix is a structural fault.
  const Bytes b = toy(3, 1.0, 1.0);
  const Bytes clean = toy(0, 1.0, 1.0);
  for (std::size_t n = 1; n < b.size(); ++n) {
    Toy<saved::Data> s;
    saved::detail::ReadVisitor bad(saved::SavedCursor(b.data(), n));
    Toy<saved::Data>::fields(bad, s);
    EXPECT_EQ(bad.finish_state().error().text(), "toy kind out of range") << n;
    saved::detail::ReadVisitor cut(saved::SavedCursor(clean.data(), n));
    Toy<saved::Data>::fields(cut, s);
    EXPECT_EQ(cut.finish_state().error().text(), saved::kInvalidState) << n;
  }
}
