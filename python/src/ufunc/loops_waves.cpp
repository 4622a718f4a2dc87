// Loops of the wave-vector and refractive-index ufuncs: a few operations
// each, serial.
#include <cfloat>

#include "loop.hpp"
#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/numerics/exact.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

constexpr LoopFamily kInline{0, true};

// kz = sqrt(k^2 - kx^2 - ky^2) with Im kz >= 0. The components are scaled by
// a power of two to magnitudes below 1, so that no square overflows or
// underflows, and the radicand is summed from the exact products: near
// grazing incidence its terms cancel to a small fraction of k^2.
template <bool kComplex>
Complex wave_vector_z(Complex kx, Complex ky, Complex k) {
  const double parts[6] = {kx.re, kx.im, ky.re, ky.im, k.re, k.im};
  double top = 0.0;
  bool finite = true;
  for (double v : parts) {
    top = std::fmax(top, std::fabs(v));
    finite = finite && std::isfinite(v);
  }
  if (!finite) {
    // inf or NaN: the plain formula gives the non-finite result.
    const Complex r = k * k - kx * kx - ky * ky;
    Complex kz = numerics::csqrt(r);
    if (kz.im < 0.0) kz = -kz;
    return kz;
  }
  int e = 0;
  if (top > 0.0) std::frexp(top, &e);
  auto scaled = [e](Complex z) { return Complex{std::ldexp(z.re, -e), std::ldexp(z.im, -e)}; };
  kx = scaled(kx), ky = scaled(ky), k = scaled(k);
  using numerics::two_prod;
  auto sq = [](double a) { return two_prod(a, a); };
  const numerics::DD a = sq(k.re), b = sq(kx.re), c = sq(ky.re);
  Complex r{};
  if constexpr (kComplex) {
    const numerics::DD d = sq(k.im), f = sq(kx.im), g = sq(ky.im);
    r.re = numerics::accurate_sum<12>({a.hi, a.lo, -d.hi, -d.lo, -b.hi, -b.lo, f.hi, f.lo, -c.hi, -c.lo, g.hi, g.lo});
    const numerics::DD p = two_prod(k.re, k.im), q = two_prod(kx.re, kx.im), t = two_prod(ky.re, ky.im);
    r.im = 2.0 * numerics::accurate_sum<6>({p.hi, p.lo, -q.hi, -q.lo, -t.hi, -t.lo});
  } else {
    r.re = numerics::accurate_sum<6>({a.hi, a.lo, -b.hi, -b.lo, -c.hi, -c.lo});
  }
  Complex kz = numerics::csqrt(r);
  if (kz.im < 0.0) kz = -kz;
  return Complex{std::ldexp(kz.re, e), std::ldexp(kz.im, e)};
}

template <class T>
struct WaveVectorZ {
  using Out = Complex;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    return wave_vector_z<std::is_same_v<T, Complex>>(Complex(in.get<T>(0, i)), Complex(in.get<T>(1, i)),
                                                     Complex(in.get<T>(2, i)));
  }
};

// Non-finite input passes through; an index beyond the double range from
// finite input is refused.
template <class T>
bool finite_inputs(T eps, T mu, T kappa) {
  using std::isfinite;
  return isfinite(eps) && isfinite(mu) && isfinite(kappa);
}
Error overflow() { return Error::non_finite("refractive index overflow"); }

struct RefractiveReal {
  using Out = std::array<double, 2>;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  static Result<Out> element(const Inputs& in, std::size_t i) {
    const double eps = in.get<double>(0, i), mu = in.get<double>(1, i), kappa = in.get<double>(2, i);
    // The signs of the factors, not of a product that may underflow to -0.
    if ((eps < 0.0 && mu > 0.0) || (eps > 0.0 && mu < 0.0))
      return Error::invalid(
          "real refractive_indices requires epsilon * mu >= 0; pass complex epsilon and mu for the complex indices");
    // A product that overflows or underflows: the roots of the factors.
    const double p = eps * mu;
    const bool in_range = p >= DBL_MIN ? p <= DBL_MAX : p == 0.0 && (eps == 0.0 || mu == 0.0);
    double n = in_range || std::isnan(p) ? std::sqrt(p) : std::sqrt(std::fabs(eps)) * std::sqrt(std::fabs(mu));
    // sqrt(epsilon) sqrt(mu), the index of the complex loop and of the
    // particles: i^2 sqrt(epsilon mu) where both are negative.
    if (eps < 0.0 && mu < 0.0) n = -n;
    const Out out{n - kappa, n + kappa};
    if (finite_inputs(eps, mu, kappa) && !(std::isfinite(out[0]) && std::isfinite(out[1]))) return overflow();
    return out;
  }
};

struct RefractiveComplex {
  using Out = std::array<Complex, 2>;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kInline;
  // The index where the product leaves the double range on the way: the
  // factors scaled by powers of two (exactly, an even power in all) to
  // magnitudes about 1, so the product keeps the argument that selects the
  // root.
  static Complex root_of_scaled(Complex eps, Complex mu) {
    int e1 = 0, e2 = 0;
    (void)std::frexp(std::fmax(std::fabs(eps.re), std::fabs(eps.im)), &e1);
    (void)std::frexp(std::fmax(std::fabs(mu.re), std::fabs(mu.im)), &e2);
    if ((e1 + e2) % 2 != 0) ++e1;
    const Complex a{std::ldexp(eps.re, -e1), std::ldexp(eps.im, -e1)};
    const Complex b{std::ldexp(mu.re, -e2), std::ldexp(mu.im, -e2)};
    const Complex r = coeffs::material::index({a, b, Complex{}});
    const int half = (e1 + e2) / 2;
    return Complex{std::ldexp(r.re, half), std::ldexp(r.im, half)};
  }
  static Result<Out> element(const Inputs& in, std::size_t i) {
    const Complex eps = in.get<Complex>(0, i), mu = in.get<Complex>(1, i);
    const Complex p = eps * mu;
    // A product in the normal range, or one that overflowed or was lost
    // below it (a NaN part passes fmax, the sum keeps it).
    const double top = std::fmax(std::fabs(p.re), std::fabs(p.im));
    const bool normal = top >= DBL_MIN && top <= DBL_MAX && !std::isnan(p.re + p.im);
    const bool scale = !normal && isfinite(eps) && isfinite(mu) && !(eps == Complex{}) && !(mu == Complex{});
    // n = sqrt(epsilon) sqrt(mu), the root of epsilon mu that the particles
    // take (Im n >= 0 for a passive medium); each helicity keeps the sign of
    // n, so that a chiral double-negative medium has n - kappa for helicity 0
    const Complex n = scale ? root_of_scaled(eps, mu) : coeffs::material::index({eps, mu, Complex{}});
    const Complex kappa = in.get<Complex>(2, i);
    const Complex a = n - kappa, b = n + kappa;
    if (!(isfinite(a) && isfinite(b)) && finite_inputs(eps, mu, kappa)) return overflow();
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

Ufuncs ufunc_list{Family::Waves, {
    ufunc_row("refractive_indices", kRefractiveLoops,
        "refractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
        "``(n_-, n_+) = n -/+ kappa`` with ``n = sqrt(epsilon) sqrt(mu)``, the refractive indices of negative and "
        "positive helicity of a chiral medium; ``n`` is the root of ``epsilon * mu`` with ``Im n >= 0`` for a "
        "passive medium and ``-sqrt(epsilon * mu)`` for real negative ``epsilon`` and ``mu``. Real input needs "
        "``epsilon * mu >= 0`` (``ValueError`` otherwise).\n\n"
        "Mirrors ``nuvrel.misc.refractive_index``."),
    ufunc_row("wave_vector_z", kWaveVectorZLoops,
        "wave_vector_z(kx, ky, k, /, out=None, *, where=True)\n\n"
        "``kz = sqrt(k**2 - kx**2 - ky**2)``, the z component of the wave vector, with ``Im kz >= 0``.\n\n"
        "Mirrors ``nuvrel.misc.wave_vec_z``."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
