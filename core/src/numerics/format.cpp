/*
 * Writes a double as plain decimal text without an exponent, by taking its shortest round-trip
 * digits and placing the decimal point among them.
 */
#include "nuvrel/numerics/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nuvrel::numerics {

std::string format_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Shortest round-trip digits as d.ddde±x.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (s[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  const long exp10 = std::strtol(s.c_str() + e + 1, nullptr, 10);
  const long point = exp10 + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    // 0.00123 has digits 123 and exponent -3, so point is -2 and two zeros go before the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1500 has digits 15 and point 4, so two zeros are appended and no decimal point is written.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    // 12.5 has digits 125 and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace nuvrel::numerics
