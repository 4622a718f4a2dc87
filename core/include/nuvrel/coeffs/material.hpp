// One medium of a layered particle: relative permittivity, permeability and
// chirality parameter, each complex, in this order (also the order of saved
// states and tangent records).
#pragma once

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::coeffs {

struct Material {
  Complex epsilon;
  Complex mu;
  Complex kappa;
};

}  // namespace nuvrel::coeffs
