/*
 * Pins the exact wording of errors and the way oversized requests are refused. Refusals arrive by
 * two routes: the matrix allocators return a result holding an Error, while the container helpers
 * throw an AllocationFailure that carries the same kind of text. In both, a byte count that fits
 * in 64 bits is named exactly and a larger one is reported as more than the 64-bit maximum. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/error.hpp"

using nuvrel::Error;
namespace nm = nuvrel::numerics;

TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error::singular().fmt(), "singular linear system");
  // Only this kind puts a prefix before its message; the not-converged and invalid texts below
  // come back unchanged.
  EXPECT_EQ(Error::special_function("non-finite Bessel result").fmt(),
            "special-function evaluation failed: non-finite Bessel result");
  EXPECT_EQ(Error::not_converged("Ewald sum did not converge within the shell limit").fmt(),
            "Ewald sum did not converge within the shell limit");
  EXPECT_EQ(Error::invalid("invalid spherical mode").fmt(), "invalid spherical mode");
  EXPECT_EQ(Error::non_finite("x").kind(), Error::Kind::NonFinite);
  // Fixes the enumerator's number, so inserting or reordering kinds before it breaks this line.
  EXPECT_EQ(static_cast<int>(Error::Kind::Allocation), 5);
}

// An empty matrix still reports both of its dimensions, so 0 x 5 and 7 x 0 stay distinct although
// neither holds data.
TEST(Alloc, EmptyKeepsCounts) {
  auto a = nm::alloc_complex(0, 5);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->rows, 0u);
  EXPECT_EQ(a->cols, 5u);
  auto b = nm::alloc_complex(7, 0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->rows, 7u);
  EXPECT_TRUE(b->data.empty());
}

TEST(Alloc, RefusalTexts) {
  const std::string over = "cannot allocate more than 18446744073709551615 bytes";
  struct Case { std::uint64_t r, c; std::string text; };
  // The first element count, 2^64, overflows by itself. The second, 2^60, fits, but at 16 bytes
  // per element it again needs 2^64 bytes.
  for (const Case& k : {Case{1ULL << 32, 1ULL << 32, over}, Case{1ULL << 30, 1ULL << 30, over}}) {
    auto a = nm::alloc_complex(k.r, k.c);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind(), Error::Kind::Allocation);
    EXPECT_EQ(a.error().fmt(), k.text);
  }
  // 2^59 elements of 16 bytes make 2^63 bytes, which still fits in 64 unsigned bits and is
  // therefore named exactly.
  auto b = nm::alloc_complex_alt(1ULL << 59);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().fmt(), "cannot allocate 9223372036854775808 bytes");
  EXPECT_EQ(nm::alloc_size_error(3, 8).fmt(), "cannot allocate 24 bytes");
  EXPECT_EQ(nm::alloc_size_error(1ULL << 62, 8).fmt(), over);
}

TEST(Alloc, ZeroFilled) {
  auto a = nm::alloc_complex(3, 1000);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->data.size(), 3000u);
  for (const auto& z : a->data) {
    EXPECT_EQ(z.re, 0.0);
    EXPECT_EQ(z.im, 0.0);
  }
}

TEST(Alloc, ContainersSayWhatTheyAskedFor) {
  // A refused reserve throws the allocation text with the bytes requested,
  // refused before the heap is asked (a sanitizer's heap would end the
  // process); a request that fits is served.
  const auto text_of = [](auto&& f) -> std::string {
    // Catches only AllocationFailure: any other exception escapes and fails the test, and "" means
    // nothing was thrown.
    try {
      f();
    } catch (const nm::AllocationFailure& e) {
      return e.what();
    }
    return "";
  };
  std::vector<double> v;
  EXPECT_EQ(text_of([&] { nm::reserve(v, std::uint64_t{1} << 56); }), "cannot allocate 576460752303423488 bytes");
  EXPECT_EQ(text_of([&] { nm::reserve(v, UINT64_MAX); }), "cannot allocate more than 18446744073709551615 bytes");
  // Elements of 24 bytes: 2^56 * 24 = 1729382256910270464.
  EXPECT_EQ(text_of([] { (void)nm::sized_vector<std::array<double, 3>>(std::uint64_t{1} << 56); }),
            "cannot allocate 1729382256910270464 bytes");
  nm::reserve(v, 100);
  EXPECT_GE(v.capacity(), 100u);
  EXPECT_EQ(nm::sized_vector<int>(5), std::vector<int>(5));
  // The exception is a std::bad_alloc for every handler that knows only that.
  EXPECT_THROW(nm::throw_allocation(nm::alloc_size_error(3, 8)), std::bad_alloc);
  EXPECT_EQ(text_of([] { nm::throw_allocation(nm::alloc_size_error(3, 8)); }), "cannot allocate 24 bytes");
}
