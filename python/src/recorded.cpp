/*
 * Turns a Python tuple of exactly three items into a wave label or a cylindrical mode. The length
 * check comes first because PyTuple_GET_ITEM checks neither type nor bounds; items are then
 * converted in order and the first failure is returned.
 */
#include "recorded.hpp"

#include <string>

namespace nuvrel::py::recorded {

PyResult<vectorwaves::WaveLabel> label_of(PyObject* o, const char* name) {
  NUVREL_PY_TRY(fixed_tuple(o, name, 3));
  NUVREL_PY_ASSIGN(const std::int32_t l, args::to_int32(PyTuple_GET_ITEM(o, 0), name));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(PyTuple_GET_ITEM(o, 1), name));
  NUVREL_PY_ASSIGN(const std::uint8_t pol, args::to_uint8(PyTuple_GET_ITEM(o, 2), name));
  // The cast is modulo 2^32: l = -1 gives 4294967295.
  return vectorwaves::WaveLabel{static_cast<std::uint32_t>(l), m, pol};
}

PyResult<basis::CylindricalMode> cylindrical_label_of(PyObject* o, const char* name) {
  NUVREL_PY_TRY(fixed_tuple(o, name, 3));
  NUVREL_PY_ASSIGN(const double kz, args::to_double(PyTuple_GET_ITEM(o, 0), name));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(PyTuple_GET_ITEM(o, 1), name));
  NUVREL_PY_ASSIGN(const std::uint8_t pol, args::to_uint8(PyTuple_GET_ITEM(o, 2), name));
  return basis::CylindricalMode{kz, m, pol};
}

}  // namespace nuvrel::py::recorded
