// Polarization lists: one byte per wave, from a bytes or bytearray object or
// a sequence of integers in [0, 255]; a str is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "args.hpp"
#include "bind.hpp"

namespace nuvrel::py {

struct PolarizationBytes {
  std::vector<std::uint8_t> items;
};

// A bytes or bytearray object, or a sequence of integers in [0, 255]; a str
// is refused.
template <>
struct bind::From<PolarizationBytes> {
  static PyResult<PolarizationBytes> convert(PyObject* o, const char* name) {
    PolarizationBytes out;
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
      const char* p = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
      const Py_ssize_t n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
      out.items.assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + n);
      return out;
    }
    NUVREL_PY_ASSIGN(out.items, bind::From<std::vector<std::uint8_t>>::convert(o, name));
    return out;
  }
};

}  // namespace nuvrel::py
