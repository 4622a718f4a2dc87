// Recorded special functions: one special function evaluated element by
// element over flat broadcast inputs (numerics/broadcast.hpp), returned with a
// derivative context that owns the inputs. The context's pushforward maps
// tangents of the complex inputs to the tangent of the values, (df/dx) t; its
// pullback maps a cotangent w of the values to w conj(df/dx) per complex
// input, summed over the elements for an input of length 1. Labels, degrees
// and orders are never differentiated.
//
// Tangents and cotangents that are zero are never evaluated, so an element
// whose derivative is undefined fails only under a nonzero one. Contexts are
// immutable and may be shared by threads.
//
// The record elements are those of the ufuncs, so values agree bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/broadcast.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::sf {

using numerics::broadcast::Values;

template <class Context>
struct Recorded {
  Values values;
  Context context;
};

// ---- Bessel and Hankel functions: the derivative in z --------------------

struct BesselDerivativeContext {
  std::vector<double> orders;
  std::vector<Complex> arguments;
  std::uint64_t length = 0;
  bool spherical = false;
  std::uint8_t kind = 0;        // 0 J, 1 Y, 2 H(1), 3 H(2)
  std::uint8_t derivative = 0;  // of the recorded values, 0 or 1
};

inline constexpr std::uint64_t kBesselSerialBelow = 64;
inline constexpr std::uint64_t kSerialBelow = 1024;  // the other families

Result<BesselDerivativeContext> bessel_derivative_context(std::vector<double> orders, std::vector<Complex> arguments,
                                                          std::uint8_t kind, bool spherical, std::uint8_t derivative);
Result<Recorded<BesselDerivativeContext>> bessel_array(std::vector<double> orders, std::vector<Complex> arguments,
                                                       std::uint8_t kind, bool spherical, std::uint8_t derivative);
Result<Values> bessel_pushforward(const BesselDerivativeContext& c, std::span<const Complex> tangent);
Result<Values> bessel_pullback(const BesselDerivativeContext& c, std::span<const Complex> cotangent);

// ---- Legendre, pi and tau: the derivative in z ----------------------------

struct AngularDerivativeContext {
  std::vector<double> degrees;
  std::vector<double> orders;
  std::vector<Complex> arguments;
  std::uint64_t length = 0;
  AngularFunction function = AngularFunction::Legendre;
};

Result<AngularDerivativeContext> angular_derivative_context(std::vector<double> degrees, std::vector<double> orders,
                                                            std::vector<Complex> arguments, AngularFunction function);
Result<Recorded<AngularDerivativeContext>> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                                         std::vector<Complex> arguments, AngularFunction function);
// d/dz of element i's function.
Result<Complex> angular_argument_derivative(const AngularDerivativeContext& c, std::uint64_t i);
Result<Values> angular_pushforward(const AngularDerivativeContext& c, std::span<const Complex> tangent);
Result<Values> angular_pullback(const AngularDerivativeContext& c, std::span<const Complex> cotangent);

// ---- Wigner D: the derivatives in phi, theta and psi -----------------------

struct WignerLabels {
  std::int32_t l = 0, m = 0, k = 0;
};

struct WignerDerivativeContext {
  std::vector<WignerLabels> labels;
  std::vector<Complex> phi, theta, psi;
  std::uint64_t length = 0;
};

Result<WignerDerivativeContext> wigner_derivative_context(std::vector<WignerLabels> labels, std::vector<Complex> phi,
                                                          std::vector<Complex> theta, std::vector<Complex> psi);
Result<Recorded<WignerDerivativeContext>> wigner_d_array(std::vector<WignerLabels> labels, std::vector<Complex> phi,
                                                         std::vector<Complex> theta, std::vector<Complex> psi);
Result<Values> wigner_d_pushforward(const WignerDerivativeContext& c, std::span<const Complex> tangent_phi,
                                    std::span<const Complex> tangent_theta, std::span<const Complex> tangent_psi);
// Cotangents of phi, theta and psi.
Result<std::array<Values, 3>> wigner_d_pullback(const WignerDerivativeContext& c, std::span<const Complex> cotangent);

// ---- Incomplete gamma Gamma(a, z): the derivative in z ---------------------

struct IncgammaDerivativeContext {
  std::vector<double> degrees;
  std::vector<Complex> arguments;
  std::uint64_t length = 0;
};

Result<IncgammaDerivativeContext> incgamma_derivative_context(std::vector<double> degrees,
                                                              std::vector<Complex> arguments);
Result<Recorded<IncgammaDerivativeContext>> incgamma_array(std::vector<double> degrees, std::vector<Complex> arguments);
Result<Values> incgamma_pushforward(const IncgammaDerivativeContext& c, std::span<const Complex> tangent);
Result<Values> incgamma_pullback(const IncgammaDerivativeContext& c, std::span<const Complex> cotangent);

// ---- Kambe integrals I_n(z, eta): the derivatives in z and eta -------------

struct KambeDerivativeContext {
  std::vector<std::int32_t> orders;
  std::vector<Complex> z, eta;
  std::uint64_t length = 0;
};

Result<KambeDerivativeContext> intkambe_derivative_context(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                                           std::vector<Complex> eta);
Result<Recorded<KambeDerivativeContext>> intkambe_array(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                                        std::vector<Complex> eta);
Result<Values> intkambe_pushforward(const KambeDerivativeContext& c, std::span<const Complex> tangent_z,
                                    std::span<const Complex> tangent_eta);
// Cotangents of z and eta.
Result<std::array<Values, 2>> intkambe_pullback(const KambeDerivativeContext& c, std::span<const Complex> cotangent);

}  // namespace nuvrel::sf
