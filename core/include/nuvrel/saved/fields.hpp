// A saved state as one field list. A context's state is a template over its
// storage form, with one `fields` function that names every field in layout
// order; the codec's four visitors walk that one list, so size, writer, skim
// and reader cannot drift apart:
//
//   template <class L>                         // L = saved::Data or saved::Dims
//   struct PointsState {
//     typename L::Tagged basis;                // a tagged basis
//     Complex k = {};
//     bool singular = false;
//     typename L::template List<basis::Position> points;
//     typename L::template List<Complex> coefficients;   // one per mode and point
//     template <class V, class S>
//     static void fields(V& v, S& s) {
//       v.count(s.points);                     // u64 count, before what it counts
//       v.tagged_basis(s.basis);
//       v.value(s.k);
//       v.value(s.singular);
//       v.items(s.points);                     // as many as counted above
//       v.items(s.coefficients, saved::modes(s.basis) * saved::length(s.points));  // implied, not stored
//     }
//   };
//
// Data holds the values (vectors and bases); Dims holds lengths only, so the
// byte count of given sizes (`_state_spec`) comes from the same list without
// allocating anything:
//   state_size(PointsState<Dims>{...})      the byte count, or invalid_state() on overflow
//   save(const PointsState<Data>&)          the bytes (allocated once, exact size)
//   restore<PointsState>(bytes)             skim the counts, compare the exact length,
//                                           only then allocate and read; then
//                                           PointsState<Data>::check(s) if it exists
//                                           (restore<PointsState, ArenaData> for a
//                                           state whose lists take an arena)
// An implied count is a product of earlier lengths: write `a * b` with
// saved::Count values (checked multiplication; an overflow fails the size).
// A field list may branch on a value read earlier (a kind or family byte):
// the skim reads values into the Dims form too. Content checks (finiteness,
// ranges) belong in check(); a basis read runs its own checks.
// v.records(list) is a u64 count and then that many records, each a struct
// with its own `fields` and a `min_bytes` that bounds the count by the bytes
// left (std::vector<R<L>> in both forms: the Dims records keep what sizes
// them).
// v.block<B>(x, n...) is a value that B writes and reads itself,
// B::bytes(n...) bytes long for earlier lengths n... (an LU factor, the Mie
// records of a sphere): B::put(w, x, n...) and B::get(c, x, n...) -> Status,
// which checks what it reads; x has one type in both forms (the skim only
// moves past it).
// v.verify(f, s) runs the content check f(s) -> Status at that point of the
// read, so a check keeps its place among the faults of the fields around it
// (f is a generic lambda: only the reader calls it, on the Data form).
// v.words(list) is a u64 count and that many u64 values, read in both forms
// (std::vector<std::uint64_t> in both: sizes the skim must see);
// v.square_matrices(list, sizes) is one k x k complex matrix per size k,
// column-major, one after another. read_fields<State>(cursor) reads a Data
// state at a cursor and moves it past (a state nested in another, or one
// whose length is checked by its owner).
// v.interleaved(a, b) stores two lists of a's length (counted earlier) item
// by item, a[0] b[0] a[1] b[1] ...; v.flags(x, y) stores two bools as bits 0
// and 1 of one byte (any other bit is a structural fault).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/arena.hpp"
#include "nuvrel/saved/basis.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::saved {

// Lengths in the Dims form, typed by what they count.
template <class T>
struct Length {
  std::uint64_t n = 0;
};
template <basis::BasisKind K>
struct BasisDims {
  std::uint64_t modes = 0, positions = 0;
};
struct TaggedDims {
  basis::BasisKind kind = basis::BasisKind::Spherical;
  std::uint64_t modes = 0, positions = 0;
};
struct MatrixDims {
  std::uint64_t rows = 0, cols = 0;
};

// The storage forms of a state.
struct Data {
  template <class T>
  using List = std::vector<T>;
  using Spherical = basis::SphericalBasis;
  using Cylindrical = basis::CylindricalBasis;
  using Tagged = basis::TaggedBasis;
  using Matrix = numerics::ComplexMatrix;
};
// Data whose lists take an arena: records made many at a time can share one
// block (a copy's lists come from the heap again).
struct ArenaData : Data {
  template <class T>
  using List = std::vector<T, numerics::ArenaAllocator<T>>;
};
struct Dims {
  template <class T>
  using List = Length<T>;
  using Spherical = BasisDims<basis::BasisKind::Spherical>;
  using Cylindrical = BasisDims<basis::BasisKind::Cylindrical>;
  using Tagged = TaggedDims;
  using Matrix = MatrixDims;
};

// A count with checked products and sums (an overflow sticks and fails the
// size).
struct Count {
  std::uint64_t n = 0;
  bool overflow = false;
  Count() = default;
  Count(std::uint64_t v) : n(v) {}  // NOLINT(implicit)
  friend Count operator*(Count a, Count b) {
    Count c;
    c.overflow = a.overflow || b.overflow || __builtin_mul_overflow(a.n, b.n, &c.n);
    return c;
  }
  friend Count operator+(Count a, Count b) {
    Count c;
    c.overflow = a.overflow || b.overflow || __builtin_add_overflow(a.n, b.n, &c.n);
    return c;
  }
};

template <class T>
Count length(const Length<T>& l) {
  return l.n;
}
template <class T, class A>
Count length(const std::vector<T, A>& v) {
  return v.size();
}
template <basis::BasisKind K>
Count modes(const BasisDims<K>& b) {
  return b.modes;
}
inline Count modes(const TaggedDims& b) { return b.modes; }
inline Count modes(const basis::SphericalBasis& b) { return b.entries.size(); }
inline Count modes(const basis::CylindricalBasis& b) { return b.entries.size(); }
inline Count modes(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) { return Count(x.entries.size()); }, b);
}
template <basis::BasisKind K>
Count positions(const BasisDims<K>& b) {
  return b.positions;
}
inline Count positions(const TaggedDims& b) { return b.positions; }
inline Count positions(const basis::SphericalBasis& b) { return b.positions.size(); }
inline Count positions(const basis::CylindricalBasis& b) { return b.positions.size(); }
inline Count positions(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) { return Count(x.positions.size()); }, b);
}

// ---- items: the fixed-size values a field list stores ---------------------------

template <class T>
struct Item;
#define NUVREL_SAVED_ITEM(T, BYTES, PUT, GET)              \
  template <>                                               \
  struct Item<T> {                                          \
    static constexpr std::uint64_t bytes = BYTES;           \
    static void put(Writer& w, const T& v) { w.PUT(v); }    \
    static Result<T> get(SavedCursor& c) { return GET(c); } \
  };
NUVREL_SAVED_ITEM(std::uint8_t, 1, put_u8, read_u8)
NUVREL_SAVED_ITEM(bool, 1, put_bool, read_bool)
NUVREL_SAVED_ITEM(std::uint32_t, 4, put_u32, read_u32)
NUVREL_SAVED_ITEM(std::int32_t, 4, put_i32, read_i32)
NUVREL_SAVED_ITEM(std::uint64_t, 8, put_word, read_word)
NUVREL_SAVED_ITEM(double, 8, put_f64, read_f64)
NUVREL_SAVED_ITEM(Complex, 16, put_complex, read_complex)
NUVREL_SAVED_ITEM(basis::Position, 24, put_position, read_position_item)
#undef NUVREL_SAVED_ITEM

// A fixed-size array of items, one after another (four wavenumbers, an
// interval's two ends).
template <class T, std::size_t N>
struct Item<std::array<T, N>> {
  static constexpr std::uint64_t bytes = N * Item<T>::bytes;
  static void put(Writer& w, const std::array<T, N>& v) {
    for (const T& x : v) Item<T>::put(w, x);
  }
  static Result<std::array<T, N>> get(SavedCursor& c) {
    if (!c.has(bytes)) return invalid_state();
    std::array<T, N> v{};
    for (T& x : v) {
      auto r = Item<T>::get(c);
      if (!r.ok()) return std::move(r).error();
      x = r.value();
    }
    return v;
  }
};

// An item made of complex values only: Fields gives `bytes` and
// `each(record, f)`, which calls f on every value in layout order (for a
// const record when writing, a mutable one when reading).
template <class T, class Fields>
struct ComplexItem : Fields {
  static void put(Writer& w, const T& v) {
    Fields::each(v, [&](const Complex& z) { w.put_complex(z); });
  }
  static Result<T> get(SavedCursor& c) {
    if (!c.has(Fields::bytes)) return invalid_state();
    T v{};
    Fields::each(v, [&](Complex& z) { z = read_complex(c).value(); });
    return v;
  }
};

namespace detail {

template <class L>
struct ItemOf;
template <class T, class A>
struct ItemOf<std::vector<T, A>> {
  using type = T;
};
template <class T>
struct ItemOf<Length<T>> {
  using type = T;
};

template <class B>
constexpr basis::BasisKind kind_of_basis() {
  if constexpr (std::is_same_v<B, basis::CylindricalBasis> || std::is_same_v<B, Dims::Cylindrical>)
    return basis::BasisKind::Cylindrical;
  else
    return basis::BasisKind::Spherical;
}
inline basis::BasisKind kind_of_tagged(const TaggedDims& b) { return b.kind; }
inline basis::BasisKind kind_of_tagged(const basis::TaggedBasis& b) { return basis::kind_of(b); }

// ---- the four visitors ----------------------------------------------------------
// A field list calls, in layout order: value(x) for one fixed-size value;
// count(list) for the u64 count of a list stored before it; items(list) for
// the items of a list counted earlier; items(list, n) for a list whose count
// n is implied by earlier lengths (not stored); counted(list) for count and
// items together; basis(b) and tagged_basis(b) for bases in their saved form;
// matrix(m, rows, cols) for a complex matrix of implied dimensions, stored
// column-major without them (read back finite only).
// require(ok, error) is a content check at its place in the layout, for an
// item that checks itself as it is read (the reader fails with error() if
// !ok once the fields before it are in; the other visitors pass it by).

// Sums the bytes of either form.
class SizeVisitor {
 public:
  template <class T>
  void value(const T&) {
    sum_.add(Item<T>::bytes);
  }
  void require(bool, Error (*)()) {}
  template <class L>
  void count(const L&) {
    sum_.add(kWordBytes);
  }
  template <class L>
  void items(const L& list) {
    items(list, length(list));
  }
  template <class L>
  void items(const L&, Count n) {
    if (n.overflow) {
      sum_.add_product(UINT64_MAX, 2);  // an overflowed count overflows the size
    } else {
      sum_.add_product(n.n, Item<typename ItemOf<L>::type>::bytes);
    }
  }
  template <class L>
  void counted(const L& list) {
    count(list);
    items(list);
  }
  template <class B, class X, class... N>
  void block(const X&, N... n) {
    const Count b = B::bytes(Count(n)...);
    if (b.overflow) {
      sum_.add_product(UINT64_MAX, 2);
    } else {
      sum_.add(b.n);
    }
  }
  template <class F, class S>
  void verify(F&&, const S&) {}
  void words(const std::vector<std::uint64_t>& list) { sum_.add(kWordBytes).add_product(list.size(), kWordBytes); }
  template <class M>
  void square_matrices(const std::vector<M>&, const std::vector<std::uint64_t>& sizes) {
    for (std::uint64_t k : sizes) matrix(M{}, k, k);
  }
  template <class R>
  void records(const std::vector<R>& list) {
    sum_.add(kWordBytes);
    for (const R& r : list) R::fields(*this, r);
  }
  template <class B>
  void basis(const B& b) {
    sum_.add(basis_size(kind_of_basis<B>(), modes(b).n, positions(b).n));
  }
  template <class B>
  void tagged_basis(const B& b) {
    sum_.add(1).add(basis_size(kind_of_tagged(b), modes(b).n, positions(b).n));
  }
  template <class M>
  void matrix(const M&, Count rows, Count cols) {
    const Count n = rows * cols;
    if (n.overflow) {
      sum_.add_product(UINT64_MAX, 2);
    } else {
      sum_.add_product(n.n, kComplexBytes);
    }
  }
  template <class A, class B>
  void interleaved(const A& a, const B&) {
    const std::uint64_t bytes = Item<typename ItemOf<A>::type>::bytes + Item<typename ItemOf<B>::type>::bytes;
    sum_.add_product(length(a).n, bytes);
  }
  void flags(bool, bool) { sum_.add(1); }
  Result<std::uint64_t> total() const { return sum_.total(); }

 private:
  SizeSum sum_;
};

class WriteVisitor {
 public:
  explicit WriteVisitor(Writer& w) : w_(w) {}
  template <class T>
  void value(const T& x) {
    Item<T>::put(w_, x);
  }
  void require(bool, Error (*)()) {}
  template <class T, class A>
  void count(const std::vector<T, A>& list) {
    w_.put_word(list.size());
  }
  template <class T, class A>
  void items(const std::vector<T, A>& list) {
    for (const T& x : list) Item<T>::put(w_, x);
  }
  template <class T, class A>
  void items(const std::vector<T, A>& list, Count n) {
    // A list that disagrees with its implied count is a defect of its owner.
    if (n.overflow || n.n != list.size()) saved::detail::length_mismatch(list.size(), n.n);
    items(list);
  }
  template <class T, class A>
  void counted(const std::vector<T, A>& list) {
    count(list);
    items(list);
  }
  template <class B, class X, class... N>
  void block(const X& x, N... n) {
    B::put(w_, x, Count(n).n...);
  }
  template <class F, class S>
  void verify(F&&, const S&) {}
  void words(const std::vector<std::uint64_t>& list) {
    w_.put_word(list.size());
    for (std::uint64_t x : list) w_.put_word(x);
  }
  void square_matrices(const std::vector<numerics::ComplexMatrix>& list, const std::vector<std::uint64_t>& sizes) {
    if (list.size() != sizes.size()) saved::detail::length_mismatch(list.size(), sizes.size());
    for (std::size_t i = 0; i < list.size(); ++i) matrix(list[i], sizes[i], sizes[i]);
  }
  template <class R>
  void records(const std::vector<R>& list) {
    w_.put_word(list.size());
    for (const R& r : list) R::fields(*this, r);
  }
  void basis(const basis::SphericalBasis& b) { write_spherical_basis(w_, b); }
  void basis(const basis::CylindricalBasis& b) { write_cylindrical_basis(w_, b); }
  void tagged_basis(const basis::TaggedBasis& b) { write_basis(w_, b); }
  void matrix(const numerics::ComplexMatrix& m, Count rows, Count cols) {
    if (rows.overflow || cols.overflow || m.rows != rows.n || m.cols != cols.n)
      saved::detail::length_mismatch(m.rows * m.cols, rows.n * cols.n);
    w_.put_complex_matrix(m);
  }
  template <class T, class A, class U, class B>
  void interleaved(const std::vector<T, A>& a, const std::vector<U, B>& b) {
    if (a.size() != b.size()) saved::detail::length_mismatch(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      Item<T>::put(w_, a[i]);
      Item<U>::put(w_, b[i]);
    }
  }
  void flags(bool x, bool y) { w_.put_u8(static_cast<std::uint8_t>((x ? 1 : 0) | (y ? 2 : 0))); }

 private:
  Writer& w_;
};

// Reads the counts and values of a Dims state from the bytes, moving past
// the items; the first fault is kept and every later call does nothing.
class SkimVisitor {
 public:
  explicit SkimVisitor(SavedCursor c) : c_(c) {}
  template <class T>
  void value(T& x) {
    if (failed_) return;
    auto r = Item<T>::get(c_);
    if (!r.ok()) return fail();
    x = r.value();
  }
  void require(bool, Error (*)()) {}
  template <class T>
  void count(Length<T>& l) {
    if (failed_) return;
    auto r = read_word(c_);
    if (!r.ok()) return fail();
    l.n = r.value();
  }
  template <class T>
  void items(const Length<T>& l) {
    move_past(l.n, Item<T>::bytes);
  }
  template <class T>
  void items(Length<T>& l, Count n) {
    if (n.overflow) return fail();
    l.n = n.n;
    move_past(n.n, Item<T>::bytes);
  }
  template <class T>
  void counted(Length<T>& l) {
    count(l);
    items(l);
  }
  template <class B, class X, class... N>
  void block(X&, N... n) {
    const Count b = B::bytes(Count(n)...);
    if (b.overflow) return fail();
    move_past(b.n, 1);
  }
  template <class F, class S>
  void verify(F&&, const S&) {}
  void words(std::vector<std::uint64_t>& list) {
    if (failed_) return;
    auto n = read_len(c_, kWordBytes);
    if (!n.ok()) return fail();
    list.resize(static_cast<std::size_t>(n.value()));
    for (std::uint64_t& x : list) value(x);
  }
  void square_matrices(std::vector<MatrixDims>& list, const std::vector<std::uint64_t>& sizes) {
    list.resize(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) matrix(list[i], sizes[i], sizes[i]);
  }
  template <class R>
  void records(std::vector<R>& list) {
    if (failed_) return;
    auto n = read_len(c_, R::min_bytes);
    if (!n.ok()) return fail();
    list.resize(static_cast<std::size_t>(n.value()));
    for (R& r : list) {
      if (failed_) return;
      R::fields(*this, r);
    }
  }
  template <basis::BasisKind K>
  void basis(BasisDims<K>& b) {
    if (failed_) return;
    auto r = skip_basis(c_, entry_bytes(K));
    if (!r.ok()) return fail();
    b.modes = r.value().modes;
    b.positions = r.value().positions;
  }
  void tagged_basis(TaggedDims& b) {
    if (failed_) return;
    auto tag = read_u8(c_);
    if (!tag.ok() || tag.value() > 1) return fail();
    b.kind = static_cast<basis::BasisKind>(tag.value());
    auto r = skip_basis(c_, entry_bytes(b.kind));
    if (!r.ok()) return fail();
    b.modes = r.value().modes;
    b.positions = r.value().positions;
  }
  void matrix(MatrixDims& m, Count rows, Count cols) {
    const Count n = rows * cols;
    if (n.overflow) return fail();
    m = {rows.n, cols.n};
    move_past(n.n, kComplexBytes);
  }
  template <class T, class U>
  void interleaved(const Length<T>& a, Length<U>& b) {
    b.n = a.n;
    move_past(a.n, Item<T>::bytes + Item<U>::bytes);
  }
  void flags(bool& x, bool& y) {
    std::uint8_t f = 0;
    value(f);
    if (f > 3) return fail();
    x = (f & 1) != 0;
    y = (f & 2) != 0;
  }
  bool failed() const noexcept { return failed_; }

 private:
  void move_past(std::uint64_t n, std::uint64_t bytes) {
    if (failed_) return;
    std::uint64_t total;
    if (__builtin_mul_overflow(n, bytes, &total) || !skip(c_, total).ok()) fail();
  }
  void fail() { failed_ = true; }

  SavedCursor c_;
  bool failed_ = false;
};

// Reads a Data state; runs after the exact length was checked, but bounds
// every count by the bytes left all the same.
class ReadVisitor {
 public:
  explicit ReadVisitor(SavedCursor c) : c_(c) {}
  template <class T>
  void value(T& x) {
    if (error_) return;
    auto r = Item<T>::get(c_);
    if (!r.ok()) return fail(std::move(r).error());
    x = r.value();
  }
  void require(bool ok, Error (*error)()) {
    if (!error_ && !ok) fail(error());
  }
  template <class T, class A>
  void count(std::vector<T, A>& list) {
    if (error_) return;
    auto r = read_len(c_, Item<T>::bytes);
    if (!r.ok()) return fail(std::move(r).error());
    list.resize(static_cast<std::size_t>(r.value()));
  }
  template <class T, class A>
  void items(std::vector<T, A>& list) {
    for (T& x : list) value(x);
  }
  template <class T, class A>
  void items(std::vector<T, A>& list, Count n) {
    if (error_) return;
    if (n.overflow || n.n > c_.left / Item<T>::bytes) return fail(invalid_state());
    list.resize(static_cast<std::size_t>(n.n));
    items(list);
  }
  template <class T, class A>
  void counted(std::vector<T, A>& list) {
    count(list);
    items(list);
  }
  template <class B, class X, class... N>
  void block(X& x, N... n) {
    if (error_) return;
    if ((Count(n).overflow || ...)) return fail(invalid_state());
    Status st = B::get(c_, x, Count(n).n...);
    if (!st.ok()) fail(std::move(st).error());
  }
  template <class F, class S>
  void verify(F&& f, const S& s) {
    if (error_) return;
    Status st = f(s);
    if (!st.ok()) fail(std::move(st).error());
  }
  void words(std::vector<std::uint64_t>& list) {
    if (error_) return;
    auto n = read_len(c_, kWordBytes);
    if (!n.ok()) return fail(std::move(n).error());
    list.resize(static_cast<std::size_t>(n.value()));
    for (std::uint64_t& x : list) value(x);
  }
  void square_matrices(std::vector<numerics::ComplexMatrix>& list, const std::vector<std::uint64_t>& sizes) {
    if (error_) return;
    list.resize(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) matrix(list[i], sizes[i], sizes[i]);
  }
  template <class R>
  void records(std::vector<R>& list) {
    if (error_) return;
    auto n = read_len(c_, R::min_bytes);
    if (!n.ok()) return fail(std::move(n).error());
    list.resize(static_cast<std::size_t>(n.value()));
    for (R& r : list) {
      if (error_) return;
      R::fields(*this, r);
    }
  }
  void basis(basis::SphericalBasis& b) { take(b, read_spherical_basis(c_)); }
  void basis(basis::CylindricalBasis& b) { take(b, read_cylindrical_basis(c_)); }
  void tagged_basis(basis::TaggedBasis& b) { take(b, read_basis(c_)); }
  void matrix(numerics::ComplexMatrix& m, Count rows, Count cols) {
    if (error_) return;
    if (rows.overflow || cols.overflow) return fail(invalid_state());
    take(m, read_complex_matrix(c_, rows.n, cols.n));
  }

  template <class T, class A, class U, class B>
  void interleaved(std::vector<T, A>& a, std::vector<U, B>& b) {
    if (error_) return;
    if (a.size() > c_.left / (Item<T>::bytes + Item<U>::bytes)) return fail(invalid_state());
    b.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      value(a[i]);
      value(b[i]);
    }
  }
  void flags(bool& x, bool& y) {
    std::uint8_t f = 0;
    value(f);
    if (error_) return;
    if (f > 3) return fail(invalid_state());
    x = (f & 1) != 0;
    y = (f & 2) != 0;
  }

  Status finish_state() {
    if (error_) return std::move(*error_);
    return finish(c_);
  }
  // The first fault, or the cursor past what was read.
  Result<SavedCursor> read_so_far() {
    if (error_) return std::move(*error_);
    return c_;
  }

 private:
  template <class B, class R>
  void take(B& b, R r) {
    if (error_) return;
    if (!r.ok()) return fail(std::move(r).error());
    b = std::move(r).value();
  }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  SavedCursor c_;
  std::optional<Error> error_;
};

template <class S>
concept HasCheck = requires(const S& s) {
  { S::check(s) } -> std::same_as<Status>;
};

}  // namespace detail

// The byte count of a state of either form.
template <class S>
Result<std::uint64_t> state_size(const S& s) {
  detail::SizeVisitor v;
  S::fields(v, s);
  return v.total();
}

// The bytes of a state, allocated once with the exact size.
template <class S>
Result<numerics::Buffer<std::uint8_t>> save(const S& s) {
  return write_state(state_size(s), [&](Writer& w) {
    detail::WriteVisitor v(w);
    S::fields(v, s);
  });
}

// A state from untrusted bytes: skim the counts, compare the exact length,
// then read and reject trailing bytes; every structural fault is
// invalid_state(), and the state's own check (if it has one) runs last.
template <template <class> class State, class Form = Data>
Result<State<Form>> restore(std::span<const std::uint8_t> bytes) {
  const SavedCursor start(bytes);
  State<Dims> dims;
  detail::SkimVisitor skim(start);
  State<Dims>::fields(skim, dims);
  if (skim.failed()) return invalid_state();
  NUVREL_TRY(check_length(bytes.size(), state_size(dims)));
  State<Form> s;
  detail::ReadVisitor read(start);
  State<Form>::fields(read, s);
  NUVREL_TRY(read.finish_state());
  if constexpr (detail::HasCheck<State<Form>>) NUVREL_TRY(State<Form>::check(s));
  return s;
}

// A Data state read at c (no length check, trailing bytes left to the
// caller); c moves past it.
template <template <class> class State>
Result<State<Data>> read_fields(SavedCursor& c) {
  State<Data> s;
  detail::ReadVisitor read(c);
  State<Data>::fields(read, s);
  NUVREL_ASSIGN(c, read.read_so_far());
  if constexpr (detail::HasCheck<State<Data>>) NUVREL_TRY(State<Data>::check(s));
  return s;
}

// The saved state of a core type T, declared beside T and defined from its
// field list; the binding's class template finds it here, so no binding
// forwards save or restore:
//
//   template <>
//   struct saved::Codec<tmatrix::TMatrixMetricContext> : saved::FieldCodec<tmatrix::MetricState> {
//     static Result<std::uint64_t> size(std::uint64_t dimension);  // what _state_spec reports
//     static Result<numerics::Buffer<std::uint8_t>> save(const tmatrix::TMatrixMetricContext& c);  // if more than the list
//   };
//
// `size` takes the sizes `_state_spec` takes (the binding names them); save
// and restore come from FieldCodec unless the type needs more than its list
// (a state that cannot be saved, a value rebuilt after reading).
template <class T>
struct Codec;

template <template <class> class State, class Form = Data>
struct FieldCodec {
  static Result<numerics::Buffer<std::uint8_t>> save(const State<Data>& s) { return saved::save(s); }
  static Result<State<Form>> restore(std::span<const std::uint8_t> bytes) { return saved::restore<State, Form>(bytes); }
};

}  // namespace nuvrel::saved
