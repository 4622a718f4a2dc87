// Translation coefficients of vector cylindrical waves across a displacement
// in cylindrical coordinates (x_rho = k_rho rho, phi, z):
//   C = Z_n(x_rho) exp(i (n phi + kz z)),  n = m - mu (source minus destination),
// Z = H(1) for singular-to-regular translations and J between waves of one
// kind; waves of different kz or polarization do not couple.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/sf/recorded.hpp"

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

// k_rho = sqrt(k^2 - kz^2) with Im k_rho >= 0 and, where it is real, the
// sign of Re k (numerics::root_on_side): the limit Im k -> +0 of a lossless
// medium of Re k < 0, as mie_cyl takes it; 0 at the cutoff.
Complex radial_wavenumber(Complex k, double kz);

// The same with five partials carried through; the partials are not finite
// at the cutoff (callers refuse it first).
numerics::Jet<5> radial_jet(const numerics::Jet<5>& k, const numerics::Jet<5>& kz);


// Many coefficients over flat broadcast inputs (each of length 1 or n; the
// orders may also be empty, and then n = 0).
struct CylindricalTranslationContext {
  std::vector<std::int32_t> orders;
  std::vector<Complex> xrho, phi, z, kz;
  std::uint64_t n = 0;
  bool singular = false;
};

// "require |order difference| <= 256 and equal lengths or scalar inputs".
Result<CylindricalTranslationContext> translation_context(std::vector<std::int32_t> orders, std::vector<Complex> xrho,
                                                          std::vector<Complex> phi, std::vector<Complex> z,
                                                          std::vector<Complex> kz, bool singular);

// The order and input of element i < n.
std::pair<std::int32_t, CylindricalTranslationInput> element_at(const CylindricalTranslationContext& c,
                                                                std::uint64_t i);

// E (Z' dx + i Z (n dphi + kz dz + z dkz)); "require |order difference| <= 256
// and finite arguments", the radial function's error, "non-finite cylindrical
// translation or derivative".
Result<Complex> translation_derivative_element(std::int32_t n, const CylindricalTranslationInput& in,
                                               const CylindricalTranslationInput& tangent, bool singular);

// Tangents of length 1 or n, finite ("translation tangents must be finite and match output").
Result<numerics::Buffer<Complex>> translation_pushforward(const CylindricalTranslationContext& c,
                                                          std::span<const Complex> t_xrho,
                                                          std::span<const Complex> t_phi,
                                                          std::span<const Complex> t_z,
                                                          std::span<const Complex> t_kz);

// The four cotangents (xrho, phi, z, kz) of element i for the cotangent g.
Result<std::array<Complex, 4>> translation_pullback_element(const CylindricalTranslationContext& c, std::uint64_t i,
                                                            Complex g);

// Each as long as its stored input (the sum over elements for length 1);
// "cotangent must be finite and match output".
Result<std::array<numerics::Buffer<Complex>, 4>> translation_pullback(const CylindricalTranslationContext& c,
                                                                      std::span<const Complex> cotangent);

}  // namespace polar

// The context and its n values; with only x_rho varying the phase is computed once.
Result<sf::Recorded<polar::CylindricalTranslationContext>> polar_translation_array(
    std::vector<std::int32_t> orders, std::vector<Complex> xrho, std::vector<Complex> phi, std::vector<Complex> z,
    std::vector<Complex> kz, bool singular);

}  // namespace nuvrel::cw
