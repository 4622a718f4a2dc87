// Translation coefficients of vector cylindrical waves across a displacement
// in cylindrical coordinates (x_rho = k_rho rho, phi, z):
//   C = Z_n(x_rho) exp(i (n phi + kz z)),  n = m - mu (source minus destination),
// Z = H(1) for singular-to-regular translations and J between waves of one
// kind; waves of different kz or polarization do not couple.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::cw {

// (x_rho, phi, z).
struct CylindricalTranslationArguments {
  Complex xrho, phi, z;
};

// "finite axial labels and |orders| <= 128 required" (checked first, also
// for kz1 != kz2); 0 when kz1 != kz2; else the kernel's value.
Result<Complex> tl_vcw(double kz1, std::int64_t mu, double kz2, std::int64_t m,
                       const CylindricalTranslationArguments& a, bool singular);

// "polarization must be 0 or 1" (pol, then qol); 0 when pol != qol, and for a
// singular translation across a zero displacement; else tl_vcw.
Result<Complex> translate(double kz, std::int64_t mu, std::int64_t pol, double qz, std::int64_t m, std::int64_t qol,
                          const CylindricalTranslationArguments& a, bool singular);

namespace polar {

// (x_rho, phi, z, kz) of one element.
struct CylindricalTranslationInput {
  Complex xrho, phi, z, kz;
};

// One coefficient; `phase`, when given, replaces exp(i (n phi + kz z)).
// "require |order difference| <= 256 and finite arguments", the radial
// function's error, "non-finite cylindrical translation or derivative".
Result<Complex> translation_kernel(std::int32_t n, const CylindricalTranslationInput& in, bool singular,
                                   std::optional<Complex> phase = std::nullopt);

// exp(i (n phi + kz z)).
Complex translation_phase(std::int32_t n, const CylindricalTranslationInput& in);

// k_rho = sqrt(k^2 - kz^2) with Im k_rho >= 0; 0 at the cutoff.
Complex radial_wavenumber(Complex k, double kz);

// The same with five partials carried through; the partials are not finite
// at the cutoff (callers refuse it first).
numerics::Jet<5> radial_jet(const numerics::Jet<5>& k, const numerics::Jet<5>& kz);

}  // namespace polar
}  // namespace nuvrel::cw
