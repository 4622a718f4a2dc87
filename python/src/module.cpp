// Module definition and start-up: the exec function adds every class,
// function and ufunc from one table, in the order of __all__.
#include <stdexcept>

#include "call.hpp"
#include "classes.hpp"
#include "numpy_api.hpp"
#include "registry.hpp"
#include "ufunc/ffi.hpp"

namespace nuvrel::py::module {

namespace {

using classes::Group;

struct FunctionRow {
  Group group;
  PyMethodDef* row;
};

// The module functions, in the order of __all__. Each group's classes (the
// class table, classes.cpp) come before its functions.
const FunctionRow kFunctions[] = {
    {Group::LinearAlgebra, &rows::eig},
    {Group::LinearAlgebra, &rows::eigvals},
    {Group::LinearAlgebra, &rows::solve},
    {Group::LinearAlgebra, &rows::svdvals},
    {Group::ThreadControl, &rows::after_fork},
    {Group::ThreadControl, &rows::set_num_threads},
    {Group::ThreadControl, &rows::thread_info},
    {Group::Coordinates, &rows::coordinates_context},
    {Group::Coordinates, &rows::coordinates_record},
    {Group::Coordinates, &rows::vector_coordinates_context},
    {Group::Coordinates, &rows::vector_coordinates_record},
    {Group::Integrals, &rows::incgamma_context},
    {Group::Integrals, &rows::incgamma_record},
    {Group::Integrals, &rows::incgamma_record_scalar},
    {Group::Integrals, &rows::intkambe_context},
    {Group::Integrals, &rows::intkambe_record},
    {Group::Integrals, &rows::intkambe_record_scalar},
    {Group::SpecialFunctions, &rows::angular_context},
    {Group::SpecialFunctions, &rows::angular_record},
    {Group::SpecialFunctions, &rows::angular_record_scalar},
    {Group::SpecialFunctions, &rows::bessel_context},
    {Group::SpecialFunctions, &rows::bessel_record},
    {Group::SpecialFunctions, &rows::bessel_record_scalar},
    {Group::SpecialFunctions, &rows::wignerd_context},
    {Group::SpecialFunctions, &rows::wignerd_record},
    {Group::SpecialFunctions, &rows::wignerd_record_scalar},
    {Group::Lattices, &rows::cylindrical_lattice_expansion},
    {Group::Lattices, &rows::diffraction_orders},
    {Group::Lattices, &rows::first_brillouin},
    {Group::Lattices, &rows::lattice_cube},
    {Group::Lattices, &rows::lattice_expansion},
    {Group::Lattices, &rows::lattice_expansion_from_table},
    {Group::Lattices, &rows::lattice_sum_context},
    {Group::Lattices, &rows::lattice_sum_record},
    {Group::Channels, &rows::cylindrical_channels},
    {Group::Channels, &rows::spherical_channels},
    {Group::Expansions, &rows::cw_to_sw},
    {Group::Expansions, &rows::cylindrical_expansion},
    {Group::Expansions, &rows::expansion},
    {Group::Expansions, &rows::periodic_to_cw},
    {Group::Fields, &rows::cylindrical_field},
    {Group::Fields, &rows::cylindrical_field_operator},
    {Group::Fields, &rows::field},
    {Group::Fields, &rows::field_operator},
    {Group::PlaneWaves, &rows::cylindrical_plane_expansion},
    {Group::PlaneWaves, &rows::plane_expansion},
    {Group::PlaneWaves, &rows::plane_field},
    {Group::PlaneWaves, &rows::plane_permutation},
    {Group::PlaneWaves, &rows::plane_phases},
    {Group::PlaneWaves, &rows::plane_polarization},
    {Group::Rotations, &rows::cylindrical_rotation},
    {Group::Rotations, &rows::rotation},
    {Group::Translations, &rows::cylindrical_translation_context},
    {Group::Translations, &rows::cylindrical_translation_record},
    {Group::Translations, &rows::spherical_translation_context},
    {Group::Translations, &rows::spherical_translation_record},
    {Group::VectorWaves, &rows::vector_wave_context},
    {Group::VectorWaves, &rows::vector_wave_record},
    {Group::Clusters, &rows::cylindrical_particle_cluster},
    {Group::Clusters, &rows::interaction},
    {Group::Clusters, &rows::particle_cluster},
    {Group::Clusters, &rows::sphere_cluster},
    {Group::Clusters, &rows::sphere_cluster_factor},
    {Group::Mie, &rows::mie},
    {Group::Mie, &rows::mie_cyl},
    {Group::Ebcm, &rows::ebcm_qmat},
    {Group::TMatrices, &rows::cylinder},
    {Group::TMatrices, &rows::sphere},
    {Group::TMatrices, &rows::tmatrix_metric},
    {Group::SMatrices, &rows::bands},
    {Group::SMatrices, &rows::chirality_density},
    {Group::SMatrices, &rows::fresnel},
    {Group::SMatrices, &rows::interface_coefficients},
    {Group::SMatrices, &rows::layer_stack},
    {Group::SMatrices, &rows::oriented_chirality},
    {Group::SMatrices, &rows::propagation_matrix},
    {Group::SMatrices, &rows::smatrix_add},
    {Group::SMatrices, &rows::smatrix_from_array},
    {Group::SMatrices, &rows::smatrix_illuminate},
    {Group::SMatrices, &rows::smatrix_illuminate_value},
    {Group::SMatrices, &rows::smatrix_periodic},
    {Group::SMatrices, &rows::smatrix_tr},
    {Group::SMatrices, &rows::smatrix_tr_value},
    {Group::ModuleLevel, &rows::build_profile},
    {Group::ModuleLevel, &rows::cartesian_translation_jet},
    {Group::ModuleLevel, &rows::cylindrical_cartesian_translation_jet},
    {Group::ModuleLevel, &rows::cylindrical_radial_jet},
    {Group::ModuleLevel, &rows::fallback_pool_unused_for_tests},
    {Group::ModuleLevel, &rows::run_flushing_for_tests},
    {Group::ModuleLevel, &rows::spherical_wave_jet},
    {Group::ScalarsAndFrontEnds, &rows::angular_scalar},
    {Group::ScalarsAndFrontEnds, &rows::car2cyl},
    {Group::ScalarsAndFrontEnds, &rows::car2pol},
    {Group::ScalarsAndFrontEnds, &rows::car2sph},
    {Group::ScalarsAndFrontEnds, &rows::cw_rotate_scalar},
    {Group::ScalarsAndFrontEnds, &rows::cw_translate_scalar},
    {Group::ScalarsAndFrontEnds, &rows::cyl2car},
    {Group::ScalarsAndFrontEnds, &rows::cyl2sph},
    {Group::ScalarsAndFrontEnds, &rows::dsumcw1d_scalar},
    {Group::ScalarsAndFrontEnds, &rows::dsumcw1d_shift_scalar},
    {Group::ScalarsAndFrontEnds, &rows::dsumcw2d_scalar},
    {Group::ScalarsAndFrontEnds, &rows::hankel_scalar},
    {Group::ScalarsAndFrontEnds, &rows::incgamma_scalar},
    {Group::ScalarsAndFrontEnds, &rows::intkambe_scalar},
    {Group::ScalarsAndFrontEnds, &rows::lpmv_real_scalar},
    {Group::ScalarsAndFrontEnds, &rows::pol2car},
    {Group::ScalarsAndFrontEnds, &rows::pw_permute_xyz_scalar},
    {Group::ScalarsAndFrontEnds, &rows::sph2car},
    {Group::ScalarsAndFrontEnds, &rows::sph2cyl},
    {Group::ScalarsAndFrontEnds, &rows::tl_vcw_scalar},
    {Group::ScalarsAndFrontEnds, &rows::vcar2cyl},
    {Group::ScalarsAndFrontEnds, &rows::vcar2pol},
    {Group::ScalarsAndFrontEnds, &rows::vcar2sph},
    {Group::ScalarsAndFrontEnds, &rows::vcyl2car},
    {Group::ScalarsAndFrontEnds, &rows::vcyl2sph},
    {Group::ScalarsAndFrontEnds, &rows::vpol2car},
    {Group::ScalarsAndFrontEnds, &rows::vpw_A},
    {Group::ScalarsAndFrontEnds, &rows::vpw_M},
    {Group::ScalarsAndFrontEnds, &rows::vpw_N},
    {Group::ScalarsAndFrontEnds, &rows::vsph2car},
    {Group::ScalarsAndFrontEnds, &rows::vsph2cyl},
    {Group::ScalarsAndFrontEnds, &rows::wigner3j_scalar},
};

PyStatus exec_steps(PyObject* module) {
  if (module == nullptr) return PyError::fetch();
  if (!PyModule_Check(module)) return type_mismatch(module, &PyModule_Type);
  // Class objects and the pool are process-wide: one interpreter only.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    return PyError(PyExc_ImportError, "nuvrel_rs._native can only be imported in the main interpreter");
  if (import_numpy_array() != 0) return PyError::fetch();
  const auto classes = classes::class_table();
  std::size_t next = 0;
  // The classes of every group up to `group` that are built.
  auto add_classes = [&](Group group) -> PyStatus {
    for (; next < classes.size() && classes[next].group <= group; ++next)
      if (classes[next].impl != nullptr) NUVREL_PY_TRY(classes::add_to_module(module, classes[next]));
    return Unit{};
  };
  for (const FunctionRow& f : kFunctions) {
    NUVREL_PY_TRY(add_classes(f.group));
    NUVREL_PY_TRY(add_function(module, f.row));
  }
  NUVREL_PY_TRY(add_classes(Group::ScalarsAndFrontEnds));
  return ufunc::register_all(module);
}

int exec(PyObject* module) {
  PyObject* r = run([&]() -> PyResult<Ref> {
    NUVREL_PY_TRY(exec_steps(module));
    return Ref::borrow(Py_None);
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace nuvrel::py::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
  return PyModuleDef_Init(&nuvrel::py::module::definition);
}
