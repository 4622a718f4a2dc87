// The bound on integer labels (degrees, orders, Kambe orders) that the
// special functions accept from users, and its one check.
#pragma once

#include <cmath>
#include <cstdint>

#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::sf {

// Labels lie in [-kMaxLabel, kMaxLabel]; beyond it the recurrences grow
// without bound in work.
inline constexpr std::int32_t kMaxLabel = 260;

constexpr bool label_in_range(std::int64_t v) { return v >= -kMaxLabel && v <= kMaxLabel; }

inline constexpr const char* kFloatLabelText = "special-function labels must be integers in [-260, 260]";

// A label the ufuncs take as float64: integral and within the bound.
inline Result<std::int32_t> float_label(double x) {
  if (!(std::fabs(x) <= kMaxLabel) || x - std::trunc(x) != 0.0) return Error::invalid(kFloatLabelText);
  return numerics::saturate_i32(x);
}

}  // namespace nuvrel::sf
