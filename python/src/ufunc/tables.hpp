// The registration of the table ufuncs, each row defined beside its loops,
// and the ufuncs that the registration builds apart from the table.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "nuvrel/coordinates/coordinates.hpp"

namespace nuvrel::py::ufunc {

// The families of table ufuncs, in the module's order. Each loop file lists
// the rows of a family once, beside their loops:
//   Ufuncs ufunc_list{Family::Integrals, {ufunc_row("incgamma", kIncgammaLoops, "..."), ...}};
// (at namespace scope; the list adds itself while the extension loads). The
// rows of a family keep the order of their list; a family lies in one file.
enum class Family : std::uint8_t {
  Bessel = 1,
  Angular,
  Integrals,
  Waves,
  Lattices,
  VectorWaves,
  VectorCylindricalTranslations,
  Rotations,
  Periodic,
  SphericalTranslations,
  CylindricalTranslations,
  PlaneExpansions,
  CylindricalToSpherical,
  Permutations,
  VectorSphericalTranslations,
};

class Ufuncs {
 public:
  Ufuncs(Family family, std::initializer_list<UfuncSpec> rows);
  Ufuncs(const Ufuncs&) = delete;
  Ufuncs& operator=(const Ufuncs&) = delete;
  Family family() const { return family_; }
  const std::vector<UfuncSpec>& rows() const { return rows_; }

 private:
  Family family_;
  std::vector<UfuncSpec> rows_;
};

// Every table ufunc in the order of __all__.
std::vector<const UfuncSpec*> ufunc_table();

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
