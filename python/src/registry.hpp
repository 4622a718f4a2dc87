// The rows of the module's functions, each defined in its domain's binding
// file. module.cpp lists them in the order of __all__.
#pragma once

#include "pyerror.hpp"

// A domain file defines its rows with the binder (bind.hpp) as
//   PyMethodDef rows::set_num_threads = bind::function<set_num_threads>("set_num_threads", {"threads"}, "...");
// declares them here, and module.cpp lists {group, &rows::name} in kFunctions.
namespace nuvrel::py::rows {
// linalg.cpp
extern PyMethodDef eig, eigvals, solve, svdvals;
// runtime.cpp
extern PyMethodDef after_fork, set_num_threads, thread_info;
extern PyMethodDef build_profile, fallback_pool_unused_for_tests, run_flushing_for_tests;
// coordinates.cpp
extern PyMethodDef coordinates_context, coordinates_record, vector_coordinates_context, vector_coordinates_record;
// ufunc/coordinate_front_ends.cpp
extern PyMethodDef car2cyl, car2pol, car2sph, cyl2car, cyl2sph, pol2car, sph2car, sph2cyl;
extern PyMethodDef vcar2cyl, vcar2pol, vcar2sph, vcyl2car, vcyl2sph, vpol2car, vsph2car, vsph2cyl;
extern PyMethodDef angular_scalar, hankel_scalar, incgamma_scalar, intkambe_scalar, lpmv_real_scalar, wigner3j_scalar;
extern PyMethodDef pw_permute_xyz_scalar;
// integrals.cpp
extern PyMethodDef incgamma_context, incgamma_record, incgamma_record_scalar;
extern PyMethodDef intkambe_context, intkambe_record, intkambe_record_scalar;
// special.cpp
extern PyMethodDef angular_context, angular_record, angular_record_scalar;
extern PyMethodDef bessel_context, bessel_record, bessel_record_scalar;
extern PyMethodDef wignerd_context, wignerd_record, wignerd_record_scalar;
// rotation.cpp
extern PyMethodDef cw_rotate_scalar, cylindrical_rotation, rotation;
// translations.cpp
extern PyMethodDef spherical_translation_context, spherical_translation_record;
extern PyMethodDef cartesian_translation_jet, cylindrical_radial_jet;
extern PyMethodDef expansion, cylindrical_expansion, cw_to_sw, periodic_to_cw;
extern PyMethodDef cylindrical_translation_context, cylindrical_translation_record;
extern PyMethodDef cylindrical_cartesian_translation_jet, tl_vcw_scalar, cw_translate_scalar;
// vectorwaves.cpp
extern PyMethodDef vector_wave_context, vector_wave_record;
// planewaves.cpp
extern PyMethodDef plane_field, plane_permutation, plane_phases, plane_polarization;
// plane_expansion.cpp
extern PyMethodDef cylindrical_plane_expansion, plane_expansion;
// channels.cpp
extern PyMethodDef cylindrical_channels, spherical_channels;
// fields.cpp
extern PyMethodDef cylindrical_field, cylindrical_field_operator, field, field_operator, spherical_wave_jet;
// ufunc/front_ends_planewaves.cpp (translate is published by the ufunc registration)
extern PyMethodDef translate, vpw_A, vpw_M, vpw_N;
// ufunc/fast_paths_lattice.cpp (volume and reciprocal are published by the ufunc registration)
extern PyMethodDef volume, reciprocal;
extern PyMethodDef dsumcw1d_scalar, dsumcw1d_shift_scalar, dsumcw2d_scalar;
// lattice.cpp
extern PyMethodDef diffraction_orders, first_brillouin, lattice_cube;
// coeffs.cpp
extern PyMethodDef mie, mie_cyl;
// cluster.cpp
extern PyMethodDef cylindrical_particle_cluster, interaction, particle_cluster, sphere_cluster, sphere_cluster_factor;
// ebcm.cpp
extern PyMethodDef ebcm_qmat;
// tmatrix.cpp
extern PyMethodDef cylinder, sphere, tmatrix_metric;
// smatrix.cpp
extern PyMethodDef interface_coefficients, layer_stack, propagation_matrix, smatrix_add;
// smatrix_periodic.cpp
extern PyMethodDef bands, chirality_density, fresnel, oriented_chirality, smatrix_periodic;
// smatrix_powers.cpp
extern PyMethodDef smatrix_from_array, smatrix_illuminate, smatrix_illuminate_value, smatrix_tr, smatrix_tr_value;
// lattice_sums.cpp
extern PyMethodDef lattice_sum_context, lattice_sum_record;
// lattice_expansion.cpp
extern PyMethodDef cylindrical_lattice_expansion, lattice_expansion, lattice_expansion_from_table;
}  // namespace nuvrel::py::rows

// The implementations of the classes of the class table (classes.cpp), each
// defined in its domain's binding file as
//   const classes::ClassImpl classes::BesselContext = classes::ContextClass<BesselBinding>::impl;
// and set in its table row.
namespace nuvrel::py::classes {
struct ClassImpl;
// coordinates.cpp
extern const ClassImpl CoordinatesContext, VectorCoordinatesContext;
// integrals.cpp
extern const ClassImpl IncgammaContext, IntkambeContext;
// special.cpp
extern const ClassImpl AngularContext, BesselContext, WignerdContext;
// rotation.cpp
extern const ClassImpl RotationContext;
extern const ClassImpl ExpansionContext, CylindricalTranslationContext, PeriodicToCwContext;
// linalg.cpp
extern const ClassImpl EigContext, EigvalsContext, SolveContext, SvdvalsContext;
// translations.cpp
extern const ClassImpl SphericalTranslationContext;
// vectorwaves.cpp
extern const ClassImpl VectorWaveContext;
// coeffs.cpp
extern const ClassImpl MieContext, MieCylContext;
// cluster.cpp
extern const ClassImpl IlluminateContext, InteractionContext, InteractionFactor, ParticleClusterContext,
    SphereClusterContext;
extern const ClassImpl IterativeContext, IterativeSphereCluster;
// tmatrix.cpp
extern const ClassImpl CylinderContext, SphereContext, TMatrixMetricContext;
extern const ClassImpl EbcmQmatContext;
// smatrix.cpp
extern const ClassImpl InterfaceCoefficientsContext, LayerStackContext, PropagationMatrixContext, SMatrixAddContext;
// smatrix_periodic.cpp
extern const ClassImpl BandsContext, ChiralityDensityContext, FresnelContext, OrientedChiralityContext,
    SMatrixPeriodicContext;
// smatrix_powers.cpp
extern const ClassImpl SMatrixFromArrayContext, SMatrixIlluminateContext, SMatrixTrContext;
// lattice_sums.cpp
extern const ClassImpl LatticeSumContext;
// lattice_expansion.cpp
extern const ClassImpl LatticeExpansionContext, LatticeExpansionFromTableContext;
// planewaves.cpp
extern const ClassImpl PlaneFieldContext, PlanePermutationContext, PlanePhasesContext;
// fields.cpp
extern const ClassImpl FieldContext, FieldOperatorContext;
// plane_expansion.cpp
extern const ClassImpl PlaneExpansionContext;
// channels.cpp
extern const ClassImpl CylindricalChannelsContext, SphericalChannelsContext;
}  // namespace nuvrel::py::classes

namespace nuvrel::py::module {
// TypeError "'{}' object is not an instance of '{}'".
PyStatus type_mismatch(PyObject* object, PyTypeObject* expected);
// Appends the name to __all__, then sets the attribute.
PyStatus add_object(PyObject* module, PyObject* name, PyObject* object);
PyStatus add_object(PyObject* module, const char* name, PyObject* object);
// Adds a function from its row under its own name, or under attribute with
// __module__ module_name.
PyStatus add_function(PyObject* module, PyMethodDef* row, const char* attribute = nullptr,
                      const char* module_name = nullptr);
}  // namespace nuvrel::py::module
