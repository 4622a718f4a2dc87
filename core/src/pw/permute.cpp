/*
 * Computes how the polarization amplitudes of plane waves change when the coordinate axes are
 * turned cyclically once or twice, along with forward and reverse derivatives by the wave vector.
 * Two numbers per wave, c for equal and d for different polarizations, determine the 2 x 2 block,
 * and amplitude() picks or combines them for the chosen basis. They come from a closed form for
 * wave vectors of moderate size and from direction data otherwise. Values and jets apply the same
 * size tests, so both switch between the two at the same wave vectors.
 */
#include "nuvrel/pw/permute.hpp"

#include <cmath>

#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::pw {

namespace permute {

namespace {

const char* const kDerivative = "non-finite plane-permutation derivative";

// The principal root with a zero imaginary part read as +0, so that the sign
// of a zero (-0.0 against 0.0 in a component) never picks the branch.
Complex root(Complex z) { return numerics::csqrt(numerics::absorbing_side(z)); }

// a / b with both first scaled by the larger part of b.
Complex scaled_div(Complex a, Complex b) {
  // Keeps the squared modulus inside the division in range: for b near 1e200 it would overflow,
  // but b / s has its larger part equal to 1 in magnitude. b must not be zero.
  const double s = largest_part(b);
  return (a / s) / (b / s);
}

// One turn maps (x, y, z) to (z, x, y), and two map it to (y, z, x). Any t other than 1 is treated
// as two turns, so callers must handle t = 0 beforehand.
Vec3 turned(const Vec3& v, unsigned t) {
  return t == 1 ? Vec3{v[2], v[0], v[1]} : Vec3{v[1], v[2], v[0]};
}

Vec3 e0_of(const polarization::WaveDirection& d) {
  // On the z axis the azimuth is undefined. This is the general formula taken at cos phi = 1 and
  // sin phi = 0.
  if (is_zero(d.krho)) return {Complex{0.0, 0.0}, Complex{0.0, -1.0}, Complex{0.0, 0.0}};
  return {mul_i(d.sin_phi), -mul_i(d.cos_phi), Complex{0.0, 0.0}};
}

Complex dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// From the direction data: every zero, tiny, huge or non-finite input and
// the waves on a z axis before or after the turn.
Result<Coefficients> direction_form(const Vec3& k, unsigned t) {
  const Vec3 kp = turned(k, t);
  NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
  NUVREL_ASSIGN(const polarization::Transverse tp, polarization::transverse_part(kp[0], kp[1]));
  // Both azimuths exist, before and after the turn, so products of their sines and cosines
  // suffice. The ratio k / rho' uses the scaled division because its parts may be extreme here.
  if (!is_zero(d.krho) && !is_zero(tp.krho)) {
    const Complex q = scaled_div(d.k, tp.krho);
    if (t == 1) return Coefficients{-(tp.cos_phi * d.sin_phi), -mul_i(d.cos_phi) * q};
    return Coefficients{-(tp.sin_phi * d.cos_phi), mul_i(d.sin_phi) * q};
  }
  // With a wave on the z axis before or after the turn, the turned basis vector is projected on
  // the new basis directly. The dot product does not conjugate, and e0 carries a factor i, so
  // e0.e0 is -1 and the minus sign makes c equal to 1 for matching vectors.
  const Vec3 pe0 = turned(e0_of(d), t);
  NUVREL_ASSIGN(const polarization::WaveDirection dp, polarization::wave_direction(kp));
  NUVREL_ASSIGN(const Vec3 e1p, polarization::vector(kp, 1, false));
  return Coefficients{-dot(pe0, e0_of(dp)), dot(pe0, e1p)};
}

using Jet3 = polarization::Jet3;

// Where the closed form is used: six finite parts of moderate size, then a
// moderate rho rho' and a nonzero k.
bool moderate(const Vec3& k) {
  bool finite = true;
  double m = 0.0;
  for (const Complex& c : k) {
    // Finiteness is tracked separately because fmax drops a NaN in favour of its other argument.
    finite = finite && std::isfinite(c.re) && std::isfinite(c.im);
    m = std::fmax(m, largest_part(c));
  }
  // These limits keep the squares of the largest component between about 1e-140 and 1e140, so the
  // closed form's sums and products stay within the double range.
  return finite && m >= 1e-70 && m <= 1e70;
}
bool closed_form_applies(Complex r, Complex kn) {
  // The squared modulus of rho rho' goes to zero when the wave lies on a z axis before or after
  // the turn. For k = (1, 0, 0) and two turns rho' is 0, so the caller falls back to the direction
  // form.
  const double r2 = r.re * r.re + r.im * r.im;
  return r2 >= 1e-140 && r2 <= 1e140 && !is_zero(kn);
}

Jet3 root(Jet3 u) {
  // Replaces a -0.0 imaginary part by +0.0 so that the jet takes the same branch as the plain
  // root. For -4 with either zero the root is then 2i, not -2i. The partials are left as they are.
  u.v = Complex{u.v.re, u.v.im == 0.0 ? 0.0 : u.v.im};
  return numerics::jet::sqrt(u);
}

constexpr std::uint64_t kParallelModes = 1024;

bool same(const Vec3& a, const Vec3& b) {
  // Numeric comparison: 0.0 equals -0.0, and a vector containing a NaN matches nothing, itself
  // included.
  for (int j = 0; j < 3; ++j)
    if (!(a[j].re == b[j].re && a[j].im == b[j].im)) return false;
  return true;
}

// Partials by k' = turned(k) as partials by k: k'_i is k_j for j = (i + 2 t) mod 3.
Jet3 unturned(const Jet3& u, unsigned t) {
  Jet3 r;
  r.v = u.v;
  // For one turn i = 0 gives j = 2, which matches k'_0 = k_z.
  for (int i = 0; i < 3; ++i) r.d[(i + 2 * t) % 3] = u.d[i];
  return r;
}

// M[p][q] (or its partials) from c and d.
template <class T>
T amplitude(const T& c, const T& d, unsigned p, unsigned q, bool helicity) {
  // The helicity basis is diagonal, with c - d for index 0 and c + d for index 1. Otherwise d
  // fills both off-diagonal places.
  if (helicity) return p == q ? (q == 1 ? c + d : c - d) : T{};
  return p == q ? c : d;
}

// One mode's jet, reused for the next mode of a chunk with the same vector.
struct JetCache {
  // Points into the caller's vector list, which must outlive the cache. The turn count is not part
  // of the key, so one cache must serve a single t.
  const Vec3* k = nullptr;
  CoefficientJets j;
  Status get(const Vec3& kk, unsigned t) {
    if (k != nullptr && same(*k, kk)) return ok_status();
    NUVREL_ASSIGN(j, coefficients_jet(kk, t));
    // Set just after the jets were computed, so a failed computation is not remembered as a match.
    k = &kk;
    return ok_status();
  }
};

}  // namespace

Result<CoefficientJets> coefficients_jet(const Vec3& k, unsigned t) {
  if (t == 0) {
    // Called for its error alone, so that a wave vector it rejects also fails when nothing is
    // turned. The coefficients are then constant, with zero partials.
    NUVREL_TRY(polarization::wave_direction(k));
    return CoefficientJets{Jet3::constant(Complex{1.0, 0.0}), Jet3{}};
  }
  if (moderate(k)) {
    const Jet3 kx = Jet3::variable(k[0], 0), ky = Jet3::variable(k[1], 1), kz = Jet3::variable(k[2], 2);
    const Jet3 rho = root(kx * kx + ky * ky), kn = root(kx * kx + ky * ky + kz * kz);
    const Jet3 rhop = t == 1 ? root(kx * kx + kz * kz) : root(ky * ky + kz * kz);
    const Jet3 r = rho * rhop;
    if (closed_form_applies(r.v, kn.v)) {
      // For k = (1, 2, 2) and one turn, rho = rho' = sqrt 5 and k = 3, giving c = -4/5 and d =
      // -0.6i.
      if (t == 1) return CoefficientJets{-(ky * kz) / r, -(kn * numerics::jet::mul_i(kx, 1.0)) / r};
      return CoefficientJets{-(kx * kz) / r, (kn * numerics::jet::mul_i(ky, 1.0)) / r};
    }
  }
  // Otherwise the direction form by the chain rule: c = -cos phi' sin phi and
  // d = -i cos phi k / rho' (one turn), c = -sin phi' cos phi and
  // d = i sin phi k / rho' (two).
  const Vec3 kp = turned(k, t);
  NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
  NUVREL_ASSIGN(const polarization::WaveDirection dp, polarization::wave_direction(kp));
  NUVREL_ASSIGN(const auto j, polarization::direction_derivative(k, d));
  NUVREL_ASSIGN(const auto jp, polarization::direction_derivative(kp, dp));
  const Jet3 &cphi = j[0], &sphi = j[1], &kn = j[2];
  // direction_derivative(kp, dp) differentiates by the turned vector. These partials must be
  // mapped back to k before they are combined with those in j.
  const Jet3 cphip = unturned(jp[0], t), sphip = unturned(jp[1], t), rhop = unturned(jp[3], t);
  const Jet3 q = kn / rhop;
  if (t == 1) return CoefficientJets{-(cphip * sphi), -(numerics::jet::mul_i(cphi, 1.0) * q)};
  return CoefficientJets{-(sphip * cphi), numerics::jet::mul_i(sphi, 1.0) * q};
}

template <>
Status PermutationState<saved::Data>::check(const PermutationState& s) {
  // The stored turn count is already reduced modulo 3, so a value above 2 cannot come from
  // permutation().
  if (s.vectors.empty() || s.turns > 2) return saved::invalid_state();
  for (std::uint8_t pol : s.polarizations)
    if (pol > 1) return saved::invalid_state();
  return Ok{};
}

Result<numerics::ComplexMatrix> pushforward(const PermutationContext& c, std::span<const Vec3> tangents) {
  const std::uint64_t n = c.vectors.size();
  bool ok = tangents.size() == n;
  for (const Vec3& dk : tangents) ok = ok && finite3(dk);
  if (!ok) return Error::invalid("invalid plane-permutation tangent");
  NUVREL_ASSIGN(numerics::ComplexMatrix out, numerics::alloc_complex(2, n));
  // Without a turn the amplitudes do not depend on k, so the tangent is the zero matrix as
  // allocated.
  if (c.turns == 0) return out;
  const unsigned t = static_cast<unsigned>(c.turns);
  NUVREL_TRY(threads::for_each_chunk(n, 2, kParallelModes, [&](std::uint64_t lo, std::uint64_t hi) -> Status {
    // One cache per chunk, so nothing is shared between threads. Neighbouring modes with the same
    // wave vector, such as its two polarizations, need one jet.
    JetCache cache;
    for (std::uint64_t i = lo; i < hi; ++i) {
      const Vec3& dk = tangents[i];
      // Leaves the column at zero and skips the jet, so a failing derivative does not matter for a
      // mode that does not move.
      if (dk[0] == Complex{} && dk[1] == Complex{} && dk[2] == Complex{}) continue;
      NUVREL_TRY(cache.get(c.vectors[i], t));
      const unsigned q = c.polarizations[i];
      for (unsigned p = 0; p < 2; ++p) {
        const Jet3 m = amplitude(cache.j.c, cache.j.d, p, q, c.helicity);
        out(p, i) = (m.d[0] * dk[0] + m.d[1] * dk[1]) + m.d[2] * dk[2];
      }
    }
    return ok_status();
  }));
  NUVREL_TRY(finite_or(kDerivative, out.data));
  return out;
}

Result<std::vector<Vec3>> pullback(const PermutationContext& c, const numerics::ComplexMatrix& cotangent) {
  const std::uint64_t n = c.vectors.size();
  bool ok = cotangent.rows == 2 && cotangent.cols == n;
  for (std::size_t i = 0; ok && i < cotangent.data.size(); ++i) ok = isfinite(cotangent.data[i]);
  if (!ok) return Error::invalid("invalid plane-permutation cotangent");
  std::vector<Vec3> out(n);
  if (c.turns == 0) return out;
  const unsigned t = static_cast<unsigned>(c.turns);
  NUVREL_TRY(threads::for_each_chunk(n, 2, kParallelModes, [&](std::uint64_t lo, std::uint64_t hi) -> Status {
    JetCache cache;
    for (std::uint64_t i = lo; i < hi; ++i) {
      NUVREL_TRY(cache.get(c.vectors[i], t));
      const unsigned q = c.polarizations[i];
      const Jet3 m0 = amplitude(cache.j.c, cache.j.d, 0, q, c.helicity);
      const Jet3 m1 = amplitude(cache.j.c, cache.j.d, 1, q, c.helicity);
      // Conjugate transpose of the pushforward: both output rows of mode i feed its wave vector,
      // and no other mode does. Chunks therefore write disjoint elements of out.
      for (int j = 0; j < 3; ++j) out[i][j] = conj(m0.d[j]) * cotangent(0, i) + conj(m1.d[j]) * cotangent(1, i);
    }
    return ok_status();
  }));
  NUVREL_TRY(finite_or(kDerivative, out));
  return out;
}

// Value counterpart of coefficients_jet. The formulas, roots and limits of the two have to stay in
// step, or derivatives would belong to a different branch than the values.
Result<Coefficients> coefficients(const Vec3& k, unsigned t) {
  if (t == 0) {
    NUVREL_TRY(polarization::wave_direction(k));
    return Coefficients{Complex{1.0, 0.0}, Complex{0.0, 0.0}};
  }
  if (moderate(k)) {
    const Complex &kx = k[0], &ky = k[1], &kz = k[2];
    const Complex rho = root(kx * kx + ky * ky), kn = root(kx * kx + ky * ky + kz * kz);
    const Complex rhop = t == 1 ? root(kx * kx + kz * kz) : root(ky * ky + kz * kz);
    const Complex r = rho * rhop;
    if (closed_form_applies(r, kn)) {
      const Complex inv = scaled_div(Complex{1.0, 0.0}, r);
      if (t == 1) return Coefficients{-(ky * kz) * inv, kn * -mul_i(kx) * inv};
      return Coefficients{-(kx * kz) * inv, kn * mul_i(ky) * inv};
    }
  }
  return direction_form(k, t);
}

}  // namespace permute

Result<permute::PermutationRecord> permutation(std::vector<Vec3> vectors, std::vector<std::uint8_t> polarizations,
                                               std::uint64_t turns, bool helicity) {
  const std::uint64_t n = vectors.size();
  bool ok = n >= 1 && polarizations.size() == n;
  for (std::uint8_t q : polarizations) ok = ok && q <= 1;
  if (!ok) return Error::invalid(permute::kPermutationInputs);
  // Three turns restore the axes, so any count is accepted: 4 turns act as 1.
  const unsigned t = static_cast<unsigned>(turns % 3);
  NUVREL_ASSIGN(numerics::ComplexMatrix values, numerics::alloc_complex(2, n));
  NUVREL_TRY(threads::for_each_chunk(n, 2, permute::kParallelModes,
                                                [&](std::uint64_t lo, std::uint64_t hi) -> Status {
    permute::Coefficients cd{};
    for (std::uint64_t i = lo; i < hi; ++i) {
      // cd is local to the chunk, so its first mode must compute afresh even when the vector
      // before it, which belongs to another chunk, is equal.
      if (i == lo || !permute::same(vectors[i], vectors[i - 1])) {
        NUVREL_ASSIGN(cd, permute::coefficients(vectors[i], t));
      }
      for (unsigned p = 0; p < 2; ++p)
        values(p, i) = permute::amplitude(cd.c, cd.d, p, polarizations[i], helicity);
    }
    return ok_status();
  }));
  for (std::size_t i = 0; i < values.data.size(); ++i)
    if (!isfinite(values.data[i])) return Error::non_finite("plane permutation overflow");
  // The inputs move into the context after the parallel loop, which still reads them. The context
  // keeps the reduced turn count.
  permute::PermutationRecord r{std::move(values), {}};
  r.context.vectors = std::move(vectors);
  r.context.polarizations = std::move(polarizations);
  r.context.turns = t;
  r.context.helicity = helicity;
  return r;
}

Result<Complex> permute_xyz(const Vec3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity) {
  if (p > 1 || q > 1) return Error::invalid("polarization must be 0 or 1");
  NUVREL_ASSIGN(const permute::Coefficients cd, permute::coefficients(k, static_cast<unsigned>(turns % 3)));
  Complex v;
  // Equivalent to amplitude(): 2q - 1 is +1 for q = 1 and -1 for q = 0, giving c + d and c - d.
  if (helicity) v = p == q ? cd.c + (2.0 * q - 1.0) * cd.d : Complex{0.0, 0.0};
  else v = p == q ? cd.c : cd.d;
  if (!std::isfinite(v.re) || !std::isfinite(v.im)) return Error::non_finite("non-finite plane permutation");
  return v;
}

}  // namespace nuvrel::pw

namespace nuvrel::saved {

// The state is sized from the mode count alone, through the length-only form of its template.
Result<std::uint64_t> Codec<pw::permute::PermutationContext>::size(std::uint64_t modes) {
  pw::permute::PermutationState<Dims> d;
  d.vectors.n = modes;
  return state_size(d);
}

}  // namespace nuvrel::saved
