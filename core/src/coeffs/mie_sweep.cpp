/*
 * Works out once, for validated layers, what each boundary contributes at every degree, and tells
 * from those inputs whether radial functions would leave the range of doubles.
 */
#include "mie_sweep.hpp"

#include <cmath>

#include "scaled_radial.hpp"

namespace nuvrel::coeffs::mie {

std::vector<BoundaryInputs> boundaries(std::span<const double> sizes, std::span<const Material> materials) {
  std::vector<BoundaryInputs> out(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    BoundaryInputs& b = out[i];
    b.z = arguments(sizes[i], materials[i], materials[i + 1]);
    b.z_in = material::impedance(materials[i]);
    b.z_out = material::impedance(materials[i + 1]);
    b.factors = pair_factors(b.z, b.z_in, b.z_out);
  }
  // Medium i lies between boundaries i - 1 and i, so both get a flag; this must precede the bounds
  // below, which skip flagged arguments.
  for (std::size_t i = 1; i < sizes.size(); ++i)
    if (light::on_line(sizes, materials, i)) [[unlikely]] {
      out[i - 1].light |= kIntoLight;
      out[i].light |= kOutOfLight;
      out[i].shell = light::shell(sizes, materials, i);
    }
  // (arguments of a shell on its light line are left out: the sweep takes
  // no radial functions there)
  for (BoundaryInputs& b : out) {
    // Stays infinite if all four arguments are left out; sweep_bound then gives its ceiling,
    // 2^735.
    double least = INFINITY;
    for (std::size_t k = 0; k < 4; ++k)
      if (!on_light(b, k)) least = std::fmin(least, norm(b.z[k]));
    b.bound = sweep_bound(least);
  }
  return out;
}

bool exponential(std::span<const BoundaryInputs> geometry) {
  for (const BoundaryInputs& b : geometry)
    for (std::size_t k = 0; k < 4; ++k) {
      const Complex z = b.z[k];
      // Flagged arguments cannot trigger this, since the sweep requests no radial set for them.
      if ((std::fabs(z.im) > scaled::kImagLimit || abs(z) < scaled::kTinyLimit) && !on_light(b, k)) return true;
    }
  return false;
}

}  // namespace nuvrel::coeffs::mie
