#include "tables.hpp"

#include "../registry.hpp"

namespace nuvrel::py::ufunc {

std::span<const UfuncSpec* const> ufunc_table() {
  static const UfuncSpec* const table[] = {
      &rows::jv,
      &rows::yv,
      &rows::hankel1,
      &rows::hankel2,
      &rows::jv_d,
      &rows::yv_d,
      &rows::hankel1_d,
      &rows::hankel2_d,
      &rows::spherical_jn,
      &rows::spherical_yn,
      &rows::spherical_hankel1,
      &rows::spherical_hankel2,
      &rows::spherical_jn_d,
      &rows::spherical_yn_d,
      &rows::spherical_hankel1_d,
      &rows::spherical_hankel2_d,
      &rows::lpmv,
      &rows::pi_fun,
      &rows::tau_fun,
      &rows::wignersmalld,
      &rows::wignerd,
      &rows::wigner3j,
      &rows::incgamma,
      &rows::intkambe,
      &rows::refractive_indices,
      &rows::wave_vector_z,
      &rows::first_brillouin_1d,
      &rows::sph_harm,
      &rows::vsh_X,
      &rows::vsh_Y,
      &rows::vsh_Z,
      &rows::vsw_M,
      &rows::vsw_N,
      &rows::vsw_A,
      &rows::vsw_rM,
      &rows::vsw_rN,
      &rows::vsw_rA,
      &rows::vcw_M,
      &rows::vcw_N,
      &rows::vcw_A,
      &rows::vcw_rM,
      &rows::vcw_rN,
      &rows::vcw_rA,
      &rows::tl_vcw,
      &rows::tl_vcw_r,
      &rows::sw_rotate,
      &rows::cw_rotate,
      &rows::sw_periodic_to_pw_h,
      &rows::sw_periodic_to_pw_p,
      &rows::cw_periodic_to_pw,
      &rows::sw_periodic_to_cw_h,
      &rows::sw_periodic_to_cw_p,
      &rows::sw_translate_sh,
      &rows::sw_translate_rh,
      &rows::sw_translate_sp,
      &rows::sw_translate_rp,
      &rows::cw_translate_s,
      &rows::cw_translate_r,
      &rows::pw_to_sw_h,
      &rows::pw_to_sw_p,
      &rows::pw_to_cw,
      &rows::cw_to_sw_h,
      &rows::cw_to_sw_p,
      &rows::pw_permute_xyz_h,
      &rows::pw_permute_xyz_p,
      &rows::pw_permute_xyz_inverse_h,
      &rows::pw_permute_xyz_inverse_p,
      &rows::tl_vsw_A,
      &rows::tl_vsw_B,
      &rows::tl_vsw_rA,
      &rows::tl_vsw_rB,
  };
  return table;
}

std::span<const PublishedFunction> published_front_ends() {
  static const PublishedFunction table[] = {
      {&py::rows::translate, "pw_translate", "nuvrel_rs.pw"},
      {&py::rows::volume, "cell_volume", "nuvrel_rs.lattice"},
      {&py::rows::reciprocal, "cell_reciprocal", "nuvrel_rs.lattice"},
  };
  return table;
}

}  // namespace nuvrel::py::ufunc
