// The declarative binder: a Python-visible function or method is declared
// once, as a C++ function with typed parameters plus its Python name, the
// Python names of its parameters and its docstring. Argument matching (with
// CPython's own error texts), conversion of each argument (a failed
// conversion carries the note "while processing '{name}'"), defaults and the
// text signature all derive from that one declaration.
//
//   PyResult<Ref> hankel_scalar(double order, Complex z, bool first) { ... }
//   bind::function<hankel_scalar>("hankel_scalar", {"order", "z", "first"}, "One element of `hankel1` ...")
//
// (a row of its file's module::Functions, registry.hpp) gives
// hankel_scalar.__text_signature__ == "(order, z, first)". A parameter
// is written "name", "name=literal" (None, True, False, (), an int, a float or a quoted str; the
// literal is converted like a passed argument when the caller omits it), "*"
// (the parameters after it are keyword-only; no C++ parameter) or "*name"
// (the remaining positional arguments, C++ type bind::Rest), and last
// "**name" (the keywords no parameter takes, C++ type bind::Keywords). The C++ type of a
// parameter picks its conversion (bind::From<T>): double, Complex, the integer
// types, bool, std::optional<T> (None gives nullopt), PyObject* (borrowed,
// unconverted), sequences as std::vector, std::array and std::tuple (a shape
// is a std::vector<std::uint64_t>), the strided views of views.hpp, and any
// type a domain file gives a From specialisation.
//
// Methods of the class template (classes.hpp) are declared the same way with
// bind::method (first C++ parameter: the instance's contents, `const Core&`)
// and bind::static_method; a declaration without parameters becomes a
// METH_NOARGS row.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "sequences.hpp"
#include "views.hpp"

namespace nuvrel::py::bind {

// ---- conversions --------------------------------------------------------------

template <class T>
struct From;  // static PyResult<T> convert(PyObject* object, const char* name)

template <>
struct From<double> {
  static PyResult<double> convert(PyObject* o, const char* name) { return args::to_double(o, name); }
};
template <>
struct From<Complex> {
  static PyResult<Complex> convert(PyObject* o, const char* name) { return args::to_complex(o, name); }
};
template <>
struct From<std::int64_t> {
  static PyResult<std::int64_t> convert(PyObject* o, const char* name) { return args::to_int64(o, name); }
};
template <>
struct From<std::int32_t> {
  static PyResult<std::int32_t> convert(PyObject* o, const char* name) { return args::to_int32(o, name); }
};
template <>
struct From<std::uint64_t> {
  static PyResult<std::uint64_t> convert(PyObject* o, const char* name) { return args::to_uint64(o, name); }
};
template <>
struct From<std::uint32_t> {
  static PyResult<std::uint32_t> convert(PyObject* o, const char* name) { return args::to_uint32(o, name); }
};
template <>
struct From<std::uint8_t> {
  static PyResult<std::uint8_t> convert(PyObject* o, const char* name) { return args::to_uint8(o, name); }
};
template <>
struct From<bool> {
  static PyResult<bool> convert(PyObject* o, const char* name) { return args::to_bool(o, name); }
};
template <>
struct From<PyObject*> {
  static PyResult<PyObject*> convert(PyObject* o, const char*) { return o; }
};
template <class T, int R>
struct From<views::View<T, R>> {
  static PyResult<views::View<T, R>> convert(PyObject* o, const char* name) { return views::View<T, R>::from(o, name); }
};
template <class T>
struct From<views::AsArray<T>> {
  static PyResult<views::AsArray<T>> convert(PyObject* o, const char* name) {
    auto r = views::as_array<T>(o, name);
    if (!r.ok()) return with_argument_note(std::move(r).error(), name);
    return views::AsArray<T>{std::move(r).value()};
  }
};
template <class T>
struct From<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* o, const char* name) {
    if (o == Py_None) return std::optional<T>();
    NUVREL_PY_ASSIGN(T v, From<T>::convert(o, name));
    return std::optional<T>(std::move(v));
  }
};

// Sequence arguments: any object with the sequence protocol but a str (a
// NumPy array serves, row by row), converted item by item with From<T>, each
// failure noted with the argument's name. std::vector: any count;
// std::array: exactly N items; std::tuple: a tuple of exactly its members
// (a list is refused). Numbers (double, Complex) nested in vectors and
// arrays are read from a NumPy array's buffer where that gives the same
// numbers (sequences.hpp).
// Whether an argument of type T is a sequence of rows (numbers nested two
// deep or more); a domain file's row types say so too.
template <class T>
struct Rows : std::false_type {};
template <class T>
  requires(sequences::Nested<T>::numbers)
struct Rows<T> : std::bool_constant<(sequences::Nested<T>::extents.size() >= 2)> {};

template <class T>
struct From<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* o, const char* name) {
    if constexpr (sequences::Nested<std::vector<T>>::numbers) {
      NUVREL_PY_TRY(sequences::check_axes(o, sequences::Nested<std::vector<T>>::extents, name));
      std::vector<T> out;
      try {
        const sequences::Taken t = sequences::read_array(o, out);
        if (t == sequences::Taken::kYes) return out;
        if (t == sequences::Taken::kFreed) return views::unreadable_error(reinterpret_cast<PyArrayObject*>(o), name);
      } catch (const numerics::AllocationFailure& e) {
        return args::allocation_error(e, name);
      }
    }
    return args::items<T>(o, name, [name](PyObject* item) -> PyResult<T> {
      auto r = From<T>::convert(item, name);
      if constexpr (Rows<std::vector<T>>::value) {
        // A number (or a str) where a row goes: a flat list where rows are wanted.
        if (!r.ok() && (!PySequence_Check(item) || PyUnicode_Check(item)))
          return args::not_a_row(std::move(r).error(), item, name,
                                 sequences::shape_text(sequences::Nested<std::vector<T>>::extents));
      }
      return r;
    });
  }
};
// A shape: at most as many axes as an array can have.
template <>
struct From<std::vector<std::uint64_t>> {
  static PyResult<std::vector<std::uint64_t>> convert(PyObject* o, const char* name) {
    return args::items<std::uint64_t>(
        o, name, [name](PyObject* item) { return args::to_uint64(item, name); }, NPY_MAXDIMS);
  }
};
template <class T, std::size_t N>
struct From<std::array<T, N>> {
  static PyResult<std::array<T, N>> convert(PyObject* o, const char* name) {
    if constexpr (sequences::Nested<std::array<T, N>>::numbers) {
      NUVREL_PY_TRY(sequences::check_axes(o, sequences::Nested<std::array<T, N>>::extents, name));
      std::array<T, N> out;
      const sequences::Taken t = sequences::read_array(o, out);
      if (t == sequences::Taken::kYes) return out;
      if (t == sequences::Taken::kFreed) return views::unreadable_error(reinterpret_cast<PyArrayObject*>(o), name);
    }
    NUVREL_PY_ASSIGN(const args::Items seq, args::fixed_sequence(o, name, static_cast<Py_ssize_t>(N)));
    std::array<T, N> out;
    std::size_t i = 0;
    NUVREL_PY_TRY(seq.each(name, [&](PyObject* item) -> PyStatus {
      NUVREL_PY_ASSIGN(out[i++], From<T>::convert(item, name));
      return Unit{};
    }));
    return out;
  }
};
template <class... T>
struct From<std::tuple<T...>> {
  static PyResult<std::tuple<T...>> convert(PyObject* o, const char* name) {
    NUVREL_PY_TRY(args::fixed_tuple(o, name, static_cast<Py_ssize_t>(sizeof...(T))));
    std::tuple<T...> out;
    PyStatus status = Unit{};
    // Member by member in order; the first failure ends the conversion.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(member<I>(o, name, out, status) && ...);
    }(std::index_sequence_for<T...>{});
    if (!status.ok()) return std::move(status).error();
    return out;
  }

 private:
  template <std::size_t I>
  static bool member(PyObject* o, const char* name, std::tuple<T...>& out, PyStatus& status) {
    using M = std::tuple_element_t<I, std::tuple<T...>>;
    auto r = From<M>::convert(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(I)), name);
    if (!r.ok()) {
      status = std::move(r).error();
      return false;
    }
    std::get<I>(out) = std::move(r).value();
    return true;
  }
};

// The positional arguments collected by a "*name" parameter, borrowed.
struct Rest {
  PyObject* const* items = nullptr;
  Py_ssize_t size = 0;
  PyObject* operator[](Py_ssize_t i) const { return items[i]; }
  // A new tuple of the items (for NumPy calls that want one).
  PyResult<Ref> tuple() const;
};

// The keyword arguments collected by a "**name" parameter, borrowed.
struct Keywords {
  std::vector<std::pair<PyObject*, PyObject*>> items;  // (name, value)
  // A new dict of the items.
  PyResult<Ref> dict() const;
};

// ---- declarations --------------------------------------------------------------

// A count an argument's length must meet, checked by its length alone
// (args::length) before its contents are converted, so that a long argument
// the call must refuse is refused at once: equal to another argument's
// length plus an offset, or at most a bound on each of its first `axes`
// axes. A pair's rule is checked on both lengths before the first of the two
// converts; an argument or a reference without a length is left to its
// conversion. The refusal is the call's own (its text, with a note naming
// the argument(s), what was wanted and what was given) where the call
// refuses such lengths with one, else names the lengths; it comes before
// the contents of this and every later argument are read. The conversion
// then reads the length the rule read (args::Counted). Made with same_count
// and at_most; a rule `after_conversions()` is checked once every argument
// has converted (where the call reads nothing of its arguments before its
// body: strict arrays), in declaration order.
struct Count {
  const char* param = nullptr;
  const char* other = nullptr;
  std::int64_t offset = 0;
  Py_ssize_t most = -1;
  int axes = 1;
  const char* text = nullptr;  // the refusal's ValueError text; else args::length_error / too_long
  bool after = false;  // checked after every conversion, not before the first of the two
  constexpr Count after_conversions() const {
    Count c = *this;
    c.after = true;
    return c;
  }
};
constexpr Count same_count(const char* param, const char* other, std::int64_t offset = 0, const char* text = nullptr) {
  return Count{param, other, offset, -1, 1, text, false};
}
constexpr Count at_most(const char* param, Py_ssize_t most, int axes = 1, const char* text = nullptr) {
  return Count{param, nullptr, 0, most, axes, text, false};
}

inline constexpr std::size_t kMaxParams = 16;
static_assert(kMaxParams < 32, "a parameter's bit in a 32-bit mask, and one for after the last");

// The lengths the count rules of one call have read, by parameter.
struct Lengths {
  static constexpr Py_ssize_t kUnread = -2, kNone = -1;
  std::array<Py_ssize_t, kMaxParams> n;
};

// One declared function or method: what parsing and the docstring need.
class Declaration {
 public:
  struct Param {
    std::string name;
    std::string default_text;  // empty: required
    bool keyword_only = false;
    bool rest = false;
    bool keywords = false;
  };

  Declaration() = default;
  // Aborts the process on a malformed declaration: a defect every import shows.
  Declaration(const char* name, const char* const* params, std::size_t count, const char* doc, bool instance_method);

  const char* name() const noexcept { return name_.c_str(); }
  bool same_as(const Declaration& o) const { return name_ == o.name_ && doc_ == o.doc_; }
  const char* doc() const noexcept { return doc_.c_str(); }
  const std::vector<Param>& params() const noexcept { return params_; }
  std::size_t size() const noexcept { return params_.size(); }

  // Matches a fast call: slots[i] is the borrowed argument of parameter i or
  // nullptr where omitted (then its default is used); rest takes the
  // positional arguments beyond the named ones when there is a "*name".
  PyStatus match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, Rest& rest,
                 Keywords& keywords) const;
  // The default of parameter i as a Python object (made once, kept).
  PyResult<PyObject*> default_object(std::size_t i) const;

  // Aborts on a count naming no parameter.
  void set_counts(std::initializer_list<Count> counts);
  bool has_counts() const noexcept { return !counts_.empty(); }
  // Whether a rule is checked before parameter i converts, and whether one
  // reads its length (a call's other parameters skip the rules at once).
  bool checks_before(std::size_t i) const noexcept { return (before_ >> i) & 1u; }
  bool measured(std::size_t i) const noexcept { return (measured_ >> i) & 1u; }
  // The counts checked before parameter i converts (its own, and each pair
  // it is the first of) against the matched arguments (nullptr: omitted);
  // each length read once a call, kept in `lengths` (filled with kUnread
  // before the first argument).
  PyStatus check_counts(std::size_t i, PyObject* const* slots, Lengths& lengths) const;
  // Which parameters are sequences of rows (bind::Rows), as bits: a count
  // rule whose argument is flat there leaves the refusal to its conversion.
  void set_rows(std::uint32_t rows) noexcept { rows_ = rows; }
  // For each parameter that must already be an array (a strict view), the
  // test of its kind (null: any other): a count rule whose argument is of
  // another kind leaves the refusal to its conversion, which reads nothing.
  using Kind = bool (*)(PyObject*);
  void set_kinds(std::vector<Kind> kinds) { kinds_ = std::move(kinds); }
  // What the conversion of parameter i is handed of its counts: false
  // where no rule read its length.
  bool counted(std::size_t i, PyObject* const* slots, const Lengths& lengths, args::Counted& out) const;

 private:
  struct Rule {
    std::size_t param = 0, other = 0;
    std::size_t first = 0;  // the parameter before whose conversion it is checked
    Count count;
  };
  PyStatus read_length(std::size_t i, PyObject* const* slots, Lengths& lengths) const;
  std::string name_, doc_;
  std::vector<Param> params_;
  std::vector<Rule> counts_;
  bool flat_rows(std::size_t i, PyObject* const* slots) const;
  bool other_kind(std::size_t i, PyObject* const* slots) const {
    return i < kinds_.size() && kinds_[i] != nullptr && !kinds_[i](slots[i]);
  }
  std::vector<Kind> kinds_;
  std::uint32_t before_ = 0, measured_ = 0, rows_ = 0;  // by parameter, as bits
  std::size_t positional_ = 0;  // parameters that can be passed by position
  mutable std::vector<PyObject*> defaults_;
};

[[noreturn]] void declaration_defect(const char* name, const char* what);

// A refusal of the call's numbers that names no argument (a ValueError
// without notes whose text asks for finite numbers) gets the note on the
// first number that is not finite in the arguments, in declaration order
// (only the argument the text begins with, where it names one): "'k0' is
// nan: wanted a finite number"; where the text asks for a nonzero
// wavenumber and none is infinite, the first zero of `ks` or `k`. Any other
// error passes as it is.
PyError infinite_noted(PyError error, const Declaration& d, PyObject* const* slots);

// ---- results ------------------------------------------------------------------
// What a bound function returns becomes its Python result: a Ref as it is,
// numbers as Python numbers, a core Error as its exception.

PyResult<Ref> python_value(std::uint64_t v);
PyResult<Ref> python_value(double v);
PyResult<Ref> python_value(Complex v);
PyResult<Ref> python_value(bool v);
inline PyResult<Ref> python_value(Ref v) { return v; }

inline PyResult<Ref> to_python(PyResult<Ref> r) { return r; }
template <class T>
  requires requires(T v) { python_value(std::move(v)); }
PyResult<Ref> to_python(T v) {
  return python_value(std::move(v));
}
template <class T>
PyResult<Ref> to_python(PyResult<T> r) {
  if (!r.ok()) return std::move(r).error();
  return python_value(std::move(r).value());
}
template <class T>
PyResult<Ref> to_python(Result<T> r) {
  return to_python(from_core(std::move(r)));
}

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// What one call holds while its arguments convert.
struct Collected {
  Rest rest;
  Keywords keywords;
  Lengths lengths;
  views::CallArrays arrays;
};

template <class T>
PyResult<T> argument(const Declaration& d, std::size_t k, PyObject* const* slots, Collected& c) {
  if constexpr (std::is_same_v<T, Rest>) {
    return c.rest;
  } else if constexpr (std::is_same_v<T, Keywords>) {
    return c.keywords;
  } else {
    PyObject* obj = slots[k];
    const char* name = d.params()[k].name.c_str();
    c.arrays.naming(name);
    if (d.checks_before(k)) NUVREL_PY_TRY(d.check_counts(k, slots, c.lengths));
    if (d.measured(k)) {
      args::Counted counted;
      if (d.counted(k, slots, c.lengths, counted)) {
        c.arrays.count(&counted);
        auto r = From<T>::convert(obj, name);
        c.arrays.count(nullptr);
        return r;
      }
    }
    if (obj == nullptr) {
      NUVREL_PY_ASSIGN(obj, d.default_object(k));
    }
    return From<T>::convert(obj, name);
  }
}

// Converts parameter I onwards in order (the first failure ends the call)
// and calls F with everything converted: its result as a Python object, or
// (Raw) as F returns it (a PyResult).
template <auto F, std::size_t Skip, std::size_t I, bool Raw = false, class Head, class... Done>
auto invoke(const Declaration& d, PyObject** slots, Collected& rest, Head& head, Done&&... done)
    -> std::conditional_t<Raw, typename Signature<decltype(F)>::Return, PyResult<Ref>> {
  using Sig = Signature<decltype(F)>;
  if constexpr (I == Sig::arity) {
    if (d.checks_before(d.size())) NUVREL_PY_TRY(d.check_counts(d.size(), slots, rest.lengths));
    // (each stretch of Python code checked the arrays at its end; one that
    // failed, its error dropped, left its check here)
    rest.arrays.naming(nullptr);
    NUVREL_PY_TRY(rest.arrays.settle());
    if constexpr (Raw) {
      return F(std::forward<Done>(done)...);
    } else if constexpr (Skip == 1) {
      return to_python(F(head, std::forward<Done>(done)...));
    } else {
      return to_python(F(std::forward<Done>(done)...));
    }
  } else {
    using T = std::tuple_element_t<I, typename Sig::Args>;
    auto r = argument<T>(d, I - Skip, slots, rest);
    if (!r.ok()) return std::move(r).error();
    return invoke<F, Skip, I + 1, Raw>(d, slots, rest, head, std::forward<Done>(done)..., std::move(r).value());
  }
}

}  // namespace detail

// The positional items of a tuple, then the values of a dict, with the
// dict's keys as the keyword names: a tuple-and-dict call as a fast call.
PyStatus flatten(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, Ref& kwnames);

// ---- the contents of class instances -----------------------------------------

// An instance of the class template: the object header and the one core value
// it owns, constructed in place after allocation and never changed.
template <class Core>
struct Instance {
  PyObject_HEAD Core value;
};

template <class Core>
const Core& contents(PyObject* self) {
  return reinterpret_cast<Instance<Core>*>(self)->value;
}

// ---- rows ---------------------------------------------------------------------

template <auto F, bool SelfValue>
struct Bound {
  using Sig = detail::Signature<decltype(F)>;
  static constexpr std::size_t skip = SelfValue ? 1 : 0;
  // A function-local static: initialised on first use, so the order of static
  // initialisation across files cannot reset it after row() filled it.
  static Declaration& declaration() {
    static Declaration d;
    return d;
  }

  static PyResult<Ref> call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Declaration& decl = declaration();
    PyObject* slots[kMaxParams];
    detail::Collected rest;
    NUVREL_PY_TRY(decl.match(args, nargs, kwnames, slots, rest.rest, rest.keywords));
    if (decl.has_counts()) rest.lengths.n.fill(Lengths::kUnread);
    PyResult<Ref> r = [&] {
      if constexpr (SelfValue) {
        using Core = std::tuple_element_t<0, typename Sig::Args>;
        const Core& value = contents<Core>(self);
        return detail::invoke<F, 1, 1>(decl, slots, rest, value);
      } else {
        (void)self;
        int none = 0;
        return detail::invoke<F, 0, 0>(decl, slots, rest, none);
      }
    }();
    if (!r.ok()) [[unlikely]]
      return infinite_noted(std::move(r).error(), decl, slots);
    return r;
  }
  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run([&] { return call(self, args, nargs, kwnames); });
  }
  static PyObject* noargs(PyObject* self, PyObject*) {
    return run([&] { return call(self, nullptr, 0, nullptr); });
  }

  // A call from a tuple and a dict (a constructor slot): F's own result.
  static typename Sig::Return call_raw(PyObject* args, PyObject* kwargs) {
    const Declaration& decl = declaration();
    std::vector<PyObject*> flat;
    Ref kwnames;
    NUVREL_PY_TRY(flatten(args, kwargs, flat, kwnames));
    PyObject* slots[kMaxParams];
    detail::Collected rest;
    NUVREL_PY_TRY(
        decl.match(flat.data(), args ? PyTuple_GET_SIZE(args) : 0, kwnames.get(), slots, rest.rest, rest.keywords));
    if (decl.has_counts()) rest.lengths.n.fill(Lengths::kUnread);
    int none = 0;
    auto r = detail::invoke<F, 0, 0, true>(decl, slots, rest, none);
    if constexpr (requires { std::move(r).error(); }) {
      if (!r.ok()) [[unlikely]]
        return infinite_noted(std::move(r).error(), decl, slots);
    }
    return r;
  }

  // Bit i: parameter i (after the instance's contents) is a sequence of rows.
  static constexpr std::uint32_t rows_mask() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      std::uint32_t m = 0;
      ((m |= (I >= skip && I - skip < 32 && Rows<std::tuple_element_t<I, typename Sig::Args>>::value)
                 ? std::uint32_t{1} << ((I - skip) & 31)
                 : 0u),
       ...);
      return m;
    }(std::make_index_sequence<Sig::arity>{});
  }

  // Parameter i's kind test where it is a strict view (Declaration::set_kinds).
  template <class T>
  static constexpr Declaration::Kind kind_of() {
    if constexpr (requires(PyObject* o) { T::takes(o); }) {
      return static_cast<bool (*)(PyObject*)>(&T::takes);
    } else {
      return nullptr;
    }
  }
  static std::vector<Declaration::Kind> kinds() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::vector<Declaration::Kind>{kind_of<std::tuple_element_t<I + skip, typename Sig::Args>>()...};
    }(std::make_index_sequence<Sig::arity - skip>{});
  }

  static void declare(const char* name, const char* const* params, std::size_t count) {
    declaration() = Declaration(name, params, count, "", false);
    if (declaration().size() != Sig::arity) declaration_defect(name, "the parameter names do not match the C++ parameters");
  }

  static PyMethodDef row(const char* name, const char* const* params, std::size_t count, const char* doc, int flags,
                         std::initializer_list<Count> counts = {}) {
    Declaration& decl = declaration();
    // A function bound twice keeps its first declaration (rows point into it).
    Declaration fresh(name, params, count, doc, SelfValue);
    fresh.set_counts(counts);
    fresh.set_rows(rows_mask());
    if (counts.size() != 0) fresh.set_kinds(kinds());
    if (decl.size() == 0 && *decl.name() == '\0') {
      decl = std::move(fresh);
    } else if (!decl.same_as(fresh)) {
      declaration_defect(name, "one C++ function bound under two declarations");
    }
    if (decl.size() + skip != Sig::arity || decl.size() > kMaxParams)
      declaration_defect(name, "the parameter names do not match the C++ parameters");
    if (decl.size() == 0)
      return PyMethodDef{name, reinterpret_cast<PyCFunction>(&noargs), METH_NOARGS | flags, decl.doc()};
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fast)),
                       METH_FASTCALL | METH_KEYWORDS | flags, decl.doc()};
  }
};

// A module function: F(converted arguments...) -> a result (to_python).
template <auto F>
PyMethodDef function(const char* name, std::initializer_list<const char*> params, const char* doc,
                     std::initializer_list<Count> counts = {}) {
  return Bound<F, false>::row(name, params.begin(), params.size(), doc, METH_STATIC, counts);
}

// An instance method: F(const Core& contents, converted arguments...).
template <auto F>
PyMethodDef method(const char* name, std::initializer_list<const char*> params, const char* doc) {
  return Bound<F, true>::row(name, params.begin(), params.size(), doc, 0);
}

// A static method of a class: F(converted arguments...); the parameter texts
// as a braced list or as an array kept as data.
template <auto F>
PyMethodDef static_method(const char* name, std::initializer_list<const char*> params, const char* doc) {
  return Bound<F, false>::row(name, params.begin(), params.size(), doc, METH_STATIC);
}
template <auto F, std::size_t N>
PyMethodDef static_method(const char* name, const std::array<const char*, N>& params, const char* doc) {
  return Bound<F, false>::row(name, params.data(), N, doc, METH_STATIC);
}

// A read-only property: F(const Core& contents) -> a result (to_python).
template <auto F>
PyGetSetDef getter(const char* name, const char* doc) {
  using Core = std::tuple_element_t<0, typename detail::Signature<decltype(F)>::Args>;
  auto get = [](PyObject* self, void*) -> PyObject* {
    return run([&] { return to_python(F(contents<Core>(self))); });
  };
  return PyGetSetDef{name, +get, nullptr, doc, nullptr};
}

}  // namespace nuvrel::py::bind
