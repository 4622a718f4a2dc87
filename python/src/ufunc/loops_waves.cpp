// Loops of the wave-vector and refractive-index ufuncs: a few operations
// each, no failure, serial.
#include "loop.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

constexpr LoopFamily kInline{0, true};

// kz = sqrt(k^2 - kx^2 - ky^2) with Im kz >= 0, the additions grouped so
// that real inputs give an exactly real radicand.
Complex wave_vector_z(Complex kx, Complex ky, Complex k) {
  const double re = ((k.re * k.re - k.im * k.im) + (kx.im * kx.im - kx.re * kx.re)) + (ky.im * ky.im - ky.re * ky.re);
  auto twice = [](double a, double b) { return a * b + a * b; };
  const double im = (twice(k.re, k.im) - twice(kx.re, kx.im)) - twice(ky.re, ky.im);
  Complex kz = numerics::csqrt(Complex{re, im});
  if (kz.im < 0.0) kz = -kz;
  return kz;
}

template <class T>
struct WaveVectorZ {
  using Out = Complex;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    return wave_vector_z(Complex(in.get<T>(0, i)), Complex(in.get<T>(1, i)), Complex(in.get<T>(2, i)));
  }
};

struct RefractiveReal {
  using Out = std::array<double, 2>;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  static Result<Out> element(const Inputs& in, std::size_t i) {
    const double n = std::sqrt(in.get<double>(0, i) * in.get<double>(1, i)), kappa = in.get<double>(2, i);
    return Out{n - kappa, n + kappa};
  }
};

struct RefractiveComplex {
  using Out = std::array<Complex, 2>;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  static Result<Out> element(const Inputs& in, std::size_t i) {
    const Complex n = numerics::csqrt(in.get<Complex>(0, i) * in.get<Complex>(1, i));
    const Complex kappa = in.get<Complex>(2, i);
    Complex a = n - kappa, b = n + kappa;
    if (a.im < 0.0) a = -a;
    if (b.im < 0.0) b = -b;
    return Out{a, b};
  }
};

constexpr UfuncLoopSpec kWaveVectorZLoops[] = {
    loop_record<WaveVectorZ<double>, double, double, double>(),
    loop_record<WaveVectorZ<Complex>, Complex, Complex, Complex>(),
};
constexpr UfuncLoopSpec kRefractiveLoops[] = {
    loop_record<RefractiveReal, double, double, double>(),
    loop_record<RefractiveComplex, Complex, Complex, Complex>(),
};

}  // namespace

const UfuncSpec rows::refractive_indices = {
    "refractive_indices", "refractive_indices", kRefractiveLoops, 2,
    "refractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
    "``(n_-, n_+) = sqrt(epsilon mu) -/+ kappa``, the refractive indices of negative and positive helicity of a "
    "chiral medium, each with a non-negative imaginary part for complex input.\n\n"
    "Mirrors ``nuvrel.misc.refractive_index``."};

const UfuncSpec rows::wave_vector_z = {
    "wave_vector_z", "wave_vector_z", kWaveVectorZLoops, 2,
    "wave_vector_z(kx, ky, k, /, out=None, *, where=True)\n\n"
    "``kz = sqrt(k**2 - kx**2 - ky**2)``, the z component of the wave vector, with ``Im kz >= 0``.\n\n"
    "Mirrors ``nuvrel.misc.wave_vec_z``."};

}  // namespace nuvrel::py::ufunc
