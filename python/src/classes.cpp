#include "classes.hpp"

#include "registry.hpp"

namespace nuvrel::py::classes {

namespace {

// Every class of the module in registration order (alphabetical within a
// group). A row's implementation is set when its operation is built; rows
// without one are not registered.
const ClassRow kClassTable[] = {
    {"EigContext", nullptr, Group::LinearAlgebra, &EigContext},
    {"EigvalsContext", nullptr, Group::LinearAlgebra, &EigvalsContext},
    {"SolveContext", nullptr, Group::LinearAlgebra, &SolveContext},
    {"SvdvalsContext", nullptr, Group::LinearAlgebra, &SvdvalsContext},
    {"CoordinatesContext", "The context of `coordinates_record`: a copy of the points, whose shape the\n"
     "values and the gradients share.", Group::Coordinates, &CoordinatesContext},
    {"VectorCoordinatesContext", "The context of `vector_coordinates_record`: copies of the vectors and the points.", Group::Coordinates, &VectorCoordinatesContext},
    {"IncgammaContext", nullptr, Group::Integrals, &IncgammaContext},
    {"IntkambeContext", nullptr, Group::Integrals, &IntkambeContext},
    {"AngularContext", nullptr, Group::SpecialFunctions, &AngularContext},
    {"BesselContext", nullptr, Group::SpecialFunctions, &BesselContext},
    {"WignerdContext", nullptr, Group::SpecialFunctions, &WignerdContext},
    {"LatticeExpansionContext", nullptr, Group::Lattices, &LatticeExpansionContext},
    {"LatticeExpansionFromTableContext", nullptr, Group::Lattices, &LatticeExpansionFromTableContext},
    {"LatticeSumContext", nullptr, Group::Lattices, &LatticeSumContext},
    {"CylindricalChannelsContext", nullptr, Group::Channels, &CylindricalChannelsContext},
    {"SphericalChannelsContext", nullptr, Group::Channels, &SphericalChannelsContext},
    {"ExpansionContext", nullptr, Group::Expansions, &ExpansionContext},
    {"PeriodicToCwContext", nullptr, Group::Expansions, &PeriodicToCwContext},
    {"FieldContext", nullptr, Group::Fields, &FieldContext},
    {"FieldOperatorContext", nullptr, Group::Fields, &FieldOperatorContext},
    {"PlaneExpansionContext", nullptr, Group::PlaneWaves, &PlaneExpansionContext},
    {"PlaneFieldContext", nullptr, Group::PlaneWaves, &PlaneFieldContext},
    {"PlanePermutationContext", nullptr, Group::PlaneWaves, &PlanePermutationContext},
    {"PlanePhasesContext", nullptr, Group::PlaneWaves, &PlanePhasesContext},
    {"RotationContext", nullptr, Group::Rotations, &RotationContext},
    {"CylindricalTranslationContext", nullptr, Group::Translations, &CylindricalTranslationContext},
    {"SphericalTranslationContext", nullptr, Group::Translations, &SphericalTranslationContext},
    {"VectorWaveContext", nullptr, Group::VectorWaves, &VectorWaveContext},
    {"IlluminateContext", nullptr, Group::Clusters, &IlluminateContext},
    {"InteractionContext", nullptr, Group::Clusters, &InteractionContext},
    {"InteractionFactor", "InteractionFactor(local, coupling)\n--\n\n"
     "A factor of `I - T C` that solves for requested illuminations:\n"
     "`cluster::InteractionFactor`.", Group::Clusters, &InteractionFactor},
    {"ParticleClusterContext", nullptr, Group::Clusters, &ParticleClusterContext},
    {"SphereClusterContext", nullptr, Group::Clusters, &SphereClusterContext},
    {"MieContext", nullptr, Group::Mie, &MieContext},
    {"MieCylContext", nullptr, Group::Mie, &MieCylContext},
    {"EbcmQmatContext", nullptr, Group::Ebcm, &EbcmQmatContext},
    {"IterativeContext", "The context of `IterativeSphereCluster.record`, whose pullback solves the\n"
     "adjoint systems with GMRES.", Group::IterativeClusters, &IterativeContext},
    {"IterativeSphereCluster", "IterativeSphereCluster(lmax, k0, radii, epsilon, positions)\n--\n\n"
     "Matrix-free geometry shared across illumination calls and their residuals.", Group::IterativeClusters,
     &IterativeSphereCluster},
    {"CylinderContext", nullptr, Group::TMatrices, &CylinderContext},
    {"SphereContext", nullptr, Group::TMatrices, &SphereContext},
    {"TMatrixMetricContext", nullptr, Group::TMatrices, &TMatrixMetricContext},
    {"BandsContext", nullptr, Group::SMatrices, &BandsContext},
    {"ChiralityDensityContext", nullptr, Group::SMatrices, &ChiralityDensityContext},
    {"FresnelContext", nullptr, Group::SMatrices, &FresnelContext},
    {"InterfaceCoefficientsContext", nullptr, Group::SMatrices, &InterfaceCoefficientsContext},
    {"LayerStackContext", nullptr, Group::SMatrices, &LayerStackContext},
    {"OrientedChiralityContext", nullptr, Group::SMatrices, &OrientedChiralityContext},
    {"PropagationMatrixContext", nullptr, Group::SMatrices, &PropagationMatrixContext},
    {"SMatrixAddContext", nullptr, Group::SMatrices, &SMatrixAddContext},
    {"SMatrixFromArrayContext", nullptr, Group::SMatrices, &SMatrixFromArrayContext},
    {"SMatrixIlluminateContext", nullptr, Group::SMatrices, &SMatrixIlluminateContext},
    {"SMatrixPeriodicContext", nullptr, Group::SMatrices, &SMatrixPeriodicContext},
    {"SMatrixTrContext", nullptr, Group::SMatrices, &SMatrixTrContext},
};
static_assert(std::size(kClassTable) == 53);

}  // namespace

std::span<const ClassRow> class_table() { return kClassTable; }

const ClassRow* row_of(const TypeCell* cell) {
  for (const ClassRow& row : kClassTable)
    if (row.impl != nullptr && row.impl->cell == cell) return &row;
  return nullptr;
}

PyObject* create_type(TypeCell& cell, const ClassRow& row, PyMethodDef* methods, std::size_t basic_size,
                      destructor dealloc, const TypeHooks& hooks) {
  // The full name must outlive the type: the cell keeps it.
  cell.full_name = std::string("nuvrel_rs._native.") + row.name;
  PyType_Slot slots[6];
  int k = 0;
  slots[k++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  slots[k++] = {Py_tp_methods, methods};
  if (row.doc != nullptr && *row.doc != '\0') slots[k++] = {Py_tp_doc, const_cast<char*>(row.doc)};
  if (hooks.new_ != nullptr) slots[k++] = {Py_tp_new, reinterpret_cast<void*>(hooks.new_)};
  if (hooks.getset != nullptr) slots[k++] = {Py_tp_getset, hooks.getset};
  slots[k] = {0, nullptr};
  // Without a constructor instances come from the module's functions only.
  // No BASETYPE (not subclassable), no GC (contents hold no Python object).
  const unsigned flags = Py_TPFLAGS_DEFAULT | (hooks.new_ == nullptr ? Py_TPFLAGS_DISALLOW_INSTANTIATION : 0);
  PyType_Spec description{cell.full_name.c_str(), static_cast<int>(basic_size), 0, flags, slots};
  return PyType_FromModuleAndSpec(nullptr, &description, nullptr);
}

PyResult<PyObject*> type_object(const ClassRow& row) {
  TypeCell& cell = *row.impl->cell;
  if (cell.type != nullptr) return cell.type;
  PyObject* made = row.impl->create(row);
  if (made == nullptr) {
    Ref cause = PyError::fetch().into_object();
    Ref exc = PyError(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + row.name)
                  .into_object();
    if (!exc) return PyError::fetch();
    if (cause) PyException_SetCause(exc.get(), cause.release());
    return PyError(std::move(exc));
  }
  if (cell.type == nullptr) {
    cell.type = made;  // kept for the life of the process
    cell.row = &row;
  } else {
    Py_DECREF(made);
  }
  return cell.type;
}

PyStatus add_to_module(PyObject* module, const ClassRow& row) {
  NUVREL_PY_ASSIGN(PyObject* type, type_object(row));
  return module::add_object(module, row.name, type);
}

PyObject* type_for_instance(TypeCell& cell) {
  if (cell.type != nullptr) return cell.type;
  const ClassRow* row = cell.row != nullptr ? cell.row : row_of(&cell);
  if (row != nullptr) {
    auto t = type_object(*row);
    if (t.ok()) return t.value();
    std::move(t).error().raise();
    PyErr_WriteUnraisable(nullptr);
  }
  throw std::runtime_error(std::string("failed to create type object for `") + (row ? row->name : "?") + "`");
}

}  // namespace nuvrel::py::classes
