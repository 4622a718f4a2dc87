// Building NumPy ufuncs from loop records, and the registration of every
// ufunc of the module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "../bind.hpp"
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

// A loop registered as an array method beside a ufunc's legacy loops (its
// types list stays theirs): NumPy dispatches exactly these input types to it.
struct RealLoopSpec {
  PyArrayMethod_StridedLoop* function;
  std::uint64_t nin;
  std::uint32_t real;      // bit k: input k is a complex input of the legacy loop, read as real here
  std::uint8_t types[10];  // nin input type numbers, then the output's
};

// One row of the registration table.
struct UfuncSpec {
  std::string_view attribute;
  std::string_view name;
  const UfuncLoopSpec* loops;
  std::size_t nloops;
  const char* doc;
  const char* signature = nullptr;  // core signature of a loop with core dimensions on its inputs
  const RealLoopSpec* real_loops = nullptr;
  std::size_t nreal = 0;
};

// A row named once (attribute and __name__ alike, or both given where they
// differ), its loop counts those of its arrays.
template <std::size_t N>
constexpr UfuncSpec ufunc_row(std::string_view name, const UfuncLoopSpec (&loops)[N], const char* doc) {
  return UfuncSpec{name, name, loops, N, doc};
}
template <std::size_t N, std::size_t R>
constexpr UfuncSpec ufunc_row(std::string_view name, const UfuncLoopSpec (&loops)[N], const char* doc,
                              const RealLoopSpec (&real_loops)[R]) {
  return UfuncSpec{name, name, loops, N, doc, nullptr, real_loops, R};
}
template <std::size_t N>
constexpr UfuncSpec ufunc_row(std::string_view attribute, std::string_view name, const UfuncLoopSpec (&loops)[N],
                              const char* doc) {
  return UfuncSpec{attribute, name, loops, N, doc};
}

// Takes NumPy's ufunc API table from numpy._core.umath (once per process;
// register_all does it first).
PyStatus import_ufunc_api();

// Creates one ufunc; never frees what NumPy keeps pointers to.
PyResult<Ref> create_ufunc(std::string_view name, const UfuncLoopSpec* loops, std::size_t nloops,
                           const char* signature, const char* doc);

template <std::size_t N>
PyResult<Ref> create_ufunc(std::string_view name, const UfuncLoopSpec (&loops)[N], const char* signature,
                           const char* doc) {
  return create_ufunc(name, loops, N, signature, doc);
}

// Adds the loops to a ufunc as array methods of its name.
PyStatus add_real_loops(PyObject* ufunc, std::string_view name, const RealLoopSpec* loops, std::size_t nloops);

// Last step of the module's exec: imports NumPy's ufunc API and adds every
// ufunc to the module (and to __all__).
PyStatus register_all(PyObject* module);

// The ufuncs that only the front ends call, one slot each, in this order.
enum class Slot : std::size_t {
  translate, vpw_M, vpw_N, vpw_A, volume, reciprocal,
  car2cyl, vcar2cyl, car2sph, vcar2sph, cyl2car, vcyl2car, cyl2sph, vcyl2sph,
  sph2car, vsph2car, sph2cyl, vsph2cyl, car2pol, vcar2pol, pol2car, vpol2car,
  count
};
struct NativeUfuncs {
  PyObject* slots[static_cast<std::size_t>(Slot::count)] = {};  // strong references, never released
  PyObject* operator[](Slot s) const { return slots[static_cast<std::size_t>(s)]; }
};

// The registry, set once by register_all after every front-end ufunc is
// built; null before. Readers see nothing or the complete record.
const NativeUfuncs* native_ufuncs();

// Calls the registered ufunc of the slot with the positional arguments
// (leading..., then rest) and the keywords (no keyword dict when there are
// none); RuntimeError "native ufuncs are not registered" while the registry
// is unset.
PyResult<Ref> call_registered(Slot slot, std::initializer_list<PyObject*> leading, const bind::Rest& rest,
                              const bind::Keywords& keywords);

// NumPy's PyUFunc_clearfperr, recorded once by register_all; loops call it
// after their work when set.
extern std::atomic<void (*)()> fp_status_reset;

}  // namespace nuvrel::py::ufunc
