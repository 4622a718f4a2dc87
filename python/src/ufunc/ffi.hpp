// Building NumPy ufuncs from loop records, and the registration of every
// ufunc of the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "../numpy_api.hpp"
#include "../pyerror.hpp"

namespace nuvrel::py::ufunc {

// One type-specialised inner loop of a ufunc.
struct UfuncLoopSpec {
  std::uint64_t output_kind;  // 0: one scalar per element; 1: a vector of output_len
  std::uint64_t output_len;
  PyUFuncGenericFunction function;
  std::uint64_t nin;
  std::uint8_t types[10];  // nin input type numbers, then the output's
  std::uint8_t reserved[6];
};
static_assert(sizeof(UfuncLoopSpec) == 48, "loop records are 48 bytes");

inline constexpr std::uint8_t kInt64 = NPY_LONGLONG;  // 'q': int64 arrays (NPY_LONG) cast to it without a copy
inline constexpr std::uint8_t kFloat64 = NPY_DOUBLE;
inline constexpr std::uint8_t kComplex128 = NPY_CDOUBLE;

// One row of the registration table.
struct UfuncSpec {
  std::string_view attribute;
  std::string_view name;
  const UfuncLoopSpec* loops;
  std::size_t nloops;
  const char* doc;
};

// A ufunc that only a front end calls: not a module attribute.
struct NativeUfuncSpec {
  std::string_view name;
  const UfuncLoopSpec* loops;
  std::size_t nloops;
  const char* signature;  // null: element-wise
  const char* doc;
};

// The front ends' ufunc of that name; null until register_all has built every
// one of them (a reader sees none or all).
PyObject* native_ufunc(std::string_view name);
// Filled once by register_all; the objects live for the process.
bool native_ufuncs_published();
void publish_native_ufuncs(std::vector<std::pair<std::string_view, PyObject*>> entries);

// Creates one ufunc; never frees what NumPy keeps pointers to.
PyResult<Ref> create_ufunc(std::string_view name, const UfuncLoopSpec* loops, std::size_t nloops,
                           const char* signature, const char* doc);

// Last step of the module's exec: imports NumPy's ufunc API and adds every
// ufunc to the module (and to __all__).
PyStatus register_all(PyObject* module);

// NumPy's PyUFunc_clearfperr, recorded once by register_all; loops call it
// after their work when set.
extern std::atomic<void (*)()> fp_status_reset;

}  // namespace nuvrel::py::ufunc
