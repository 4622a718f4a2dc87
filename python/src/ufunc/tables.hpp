// The registration table: one row per table ufunc, in the order of __all__.
// Each row is defined beside its loops.
#pragma once

#include <array>
#include <span>
#include <utility>

#include "ffi.hpp"
#include "nuvrel/coordinates/coordinates.hpp"

namespace nuvrel::py::ufunc {

namespace rows {
extern const UfuncSpec jv, yv, hankel1, hankel2, jv_d, yv_d, hankel1_d, hankel2_d;
extern const UfuncSpec spherical_jn, spherical_yn, spherical_hankel1, spherical_hankel2;
extern const UfuncSpec spherical_jn_d, spherical_yn_d, spherical_hankel1_d, spherical_hankel2_d;
extern const UfuncSpec lpmv, pi_fun, tau_fun, wignersmalld, wignerd, wigner3j, incgamma, intkambe;
extern const UfuncSpec refractive_indices, wave_vector_z;
extern const UfuncSpec first_brillouin_1d;
extern const UfuncSpec sph_harm, vsh_X, vsh_Y, vsh_Z, vsw_M, vsw_N, vsw_A, vsw_rM, vsw_rN, vsw_rA;
extern const UfuncSpec vcw_M, vcw_N, vcw_A, vcw_rM, vcw_rN, vcw_rA;
extern const UfuncSpec tl_vcw, tl_vcw_r;
extern const UfuncSpec sw_rotate, cw_rotate;
extern const UfuncSpec sw_periodic_to_pw_h, sw_periodic_to_pw_p, cw_periodic_to_pw, sw_periodic_to_cw_h,
    sw_periodic_to_cw_p;
extern const UfuncSpec sw_translate_sh, sw_translate_rh, sw_translate_sp, sw_translate_rp;
extern const UfuncSpec cw_translate_s, cw_translate_r;
extern const UfuncSpec pw_to_sw_h, pw_to_sw_p, pw_to_cw;
extern const UfuncSpec cw_to_sw_h, cw_to_sw_p;
extern const UfuncSpec pw_permute_xyz_h, pw_permute_xyz_p, pw_permute_xyz_inverse_h, pw_permute_xyz_inverse_p;
extern const UfuncSpec tl_vsw_A, tl_vsw_B, tl_vsw_rA, tl_vsw_rB;
}  // namespace rows

std::span<const UfuncSpec* const> ufunc_table();

// The coordinate transforms in kind order: name, then the source system's
// word at the start of a sentence, inside one, and the target's.
#define NUVREL_COORDINATE_TRANSFORMS(X)                  \
  X(car2cyl, "Cartesian", "Cartesian", "cylindrical")    \
  X(car2sph, "Cartesian", "Cartesian", "spherical")      \
  X(cyl2car, "Cylindrical", "cylindrical", "Cartesian")  \
  X(cyl2sph, "Cylindrical", "cylindrical", "spherical")  \
  X(sph2car, "Spherical", "spherical", "Cartesian")      \
  X(sph2cyl, "Spherical", "spherical", "cylindrical")    \
  X(car2pol, "Cartesian", "Cartesian", "polar")          \
  X(pol2car, "Polar", "polar", "Cartesian")

// The point ufunc and the vector ufunc of one coordinate transform.
PyResult<std::pair<Ref, Ref>> coordinate_pair(coordinates::Transform kind);

// Creates the 32 lattice-sum gufuncs and adds them to the module (and to
// __all__): lsum, realsum, recsum, dsum, each over the eight kinds.
PyStatus add_lattice_sums(PyObject* module);

// The ufuncs of the cell front ends: volume, then reciprocal.
PyResult<std::pair<Ref, Ref>> cell_ufuncs();
// translate, vpw_M, vpw_N, vpw_A, in the order of their slots.
PyResult<std::array<Ref, 4>> plane_wave_ufuncs();

}  // namespace nuvrel::py::ufunc
