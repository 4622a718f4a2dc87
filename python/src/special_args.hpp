// Arguments of the special-function and coordinate bindings, given by name:
// the angular function and the coordinate transform.
#pragma once

#include <cstdint>

#include "bind.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::py::args {

// "legendre", "pi" or "tau" (case-sensitive).
PyResult<sf::AngularFunction> angular_function(PyObject* o, const char* name);

// The coordinate change of the coordinate records, selected by its plain
// name from the core's table (the vector-form names are those of the vector
// front ends).
struct CoordinateTransform {
  std::uint8_t kind;
  const char* name;
  const char* vector_name;
};

// One of the eight names exactly, else ValueError "unknown coordinate transform".
PyResult<CoordinateTransform> coordinate_transform(PyObject* o, const char* name);

}  // namespace nuvrel::py::args

namespace nuvrel::py::bind {

template <>
struct From<sf::AngularFunction> {
  static PyResult<sf::AngularFunction> convert(PyObject* o, const char* name) {
    return args::angular_function(o, name);
  }
};

}  // namespace nuvrel::py::bind
