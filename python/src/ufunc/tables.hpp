// The registration table: one row per table ufunc, in the order of __all__.
// Each row is defined beside its loops.
#pragma once

#include <span>

#include "ffi.hpp"

namespace nuvrel::py::ufunc {

namespace rows {
extern const UfuncSpec jv, yv, hankel1, hankel2, jv_d, yv_d, hankel1_d, hankel2_d;
extern const UfuncSpec spherical_jn, spherical_yn, spherical_hankel1, spherical_hankel2;
extern const UfuncSpec spherical_jn_d, spherical_yn_d, spherical_hankel1_d, spherical_hankel2_d;
extern const UfuncSpec lpmv, pi_fun, tau_fun, wignersmalld, wignerd, wigner3j, incgamma, intkambe;
extern const UfuncSpec refractive_indices, wave_vector_z;
extern const UfuncSpec first_brillouin_1d;
extern const NativeUfuncSpec volume, reciprocal;
}  // namespace rows

std::span<const UfuncSpec* const> ufunc_table();

// The ufuncs the front ends call, in registration order.
std::span<const NativeUfuncSpec* const> native_ufunc_table();

// Front ends that the registration publishes under another attribute name
// and with their own __module__.
struct PublishedFunction {
  PyMethodDef* row;
  const char* attribute;
  const char* module_name;
};
std::span<const PublishedFunction> published_front_ends();

}  // namespace nuvrel::py::ufunc
