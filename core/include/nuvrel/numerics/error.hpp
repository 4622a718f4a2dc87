// The core's error value and result type. Core code reports expected
// failures through these values; exceptions are for allocation failure and
// defects only.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nuvrel {

class Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind : std::uint8_t { Invalid, SpecialFunction, NonFinite, NotConverged, Singular, Allocation };

  static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
  static Error special_function(std::string text) { return Error(Kind::SpecialFunction, std::move(text)); }
  static Error non_finite(std::string text) { return Error(Kind::NonFinite, std::move(text)); }
  static Error not_converged(std::string text) { return Error(Kind::NotConverged, std::move(text)); }
  static Error singular() { return Error(Kind::Singular, std::string()); }
  static Error allocation(std::string text) { return Error(Kind::Allocation, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The payload text (empty for Singular).
  const std::string& text() const noexcept { return text_; }
  // The display text reported to Python.
  std::string fmt() const {
    switch (kind_) {
      case Kind::SpecialFunction: return "special-function evaluation failed: " + text_;
      case Kind::Singular: return "singular linear system";
      default: return text_;
    }
  }
  bool is(Kind k, const char* text) const { return kind_ == k && text_ == text; }

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// A value or an error value E: a minimal std::expected for C++20. The core
// uses it with Error (Result<T>), the binding with its Python error (PyResult<T>
// in python/src/pyerror.hpp); the macros below serve both.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // (by reference: a returned local moves once, straight into place)
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}       // NOLINT(implicit)
  Expected(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  Expected(const E& error) : v_(std::in_place_index<1>, error) {}       // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class T>
using Result = Expected<T, Error>;

// Result of an operation with no value.
struct Ok {};
using Status = Result<Ok>;
inline Status ok_status() { return Ok{}; }

}  // namespace nuvrel

// Propagate an error from an expression yielding a Result.
#define NUVREL_TRY(expr)                          \
  do {                                            \
    auto&& nuvrel_try_r_ = (expr);                \
    if (!nuvrel_try_r_.ok())                      \
      return std::move(nuvrel_try_r_).error();    \
  } while (0)

// Bind the value of a Result to a new variable or propagate its error.
#define NUVREL_CONCAT_INNER_(a, b) a##b
#define NUVREL_CONCAT_(a, b) NUVREL_CONCAT_INNER_(a, b)
#define NUVREL_ASSIGN_(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define NUVREL_ASSIGN(decl, expr) NUVREL_ASSIGN_(NUVREL_CONCAT_(nuvrel_assign_r_, __LINE__), decl, expr)
