/*
 * Turns Python strings naming an angular function or a coordinate transform into the core's
 * values, reporting a non-string or a failed UTF-8 conversion under the argument's name and an
 * unknown word as a ValueError.
 */
#include "special_args.hpp"

#include <cstring>
#include <string_view>

#include "nuvrel/coordinates/coordinates.hpp"

namespace nuvrel::py::args {

PyResult<sf::AngularFunction> angular_function(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_expected("a str", o);
    return noted(name);
  }
  const char* s = PyUnicode_AsUTF8(o);
  if (s == nullptr) return noted(name);
  if (std::strcmp(s, "legendre") == 0) return sf::AngularFunction::Legendre;
  if (std::strcmp(s, "pi") == 0) return sf::AngularFunction::Pi;
  if (std::strcmp(s, "tau") == 0) return sf::AngularFunction::Tau;
  return value_error("invalid angular function");
}

PyResult<CoordinateTransform> coordinate_transform(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_expected("a str", o);
    return noted(name);
  }
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (s == nullptr) return noted(name);
  // The explicit size keeps an embedded NUL in the view, so "car2cyl\0x" reaches the parser whole
  // instead of being cut down to a valid name.
  const auto kind = coordinates::parse_transform(std::string_view(s, static_cast<std::size_t>(size)));
  if (!kind) return value_error("unknown coordinate transform");
  const coordinates::TransformInfo& t = coordinates::info(*kind);
  return CoordinateTransform{static_cast<std::uint8_t>(*kind), t.point.data(), t.vector.data()};
}

}  // namespace nuvrel::py::args
