#include "nuvrel/sw/cartesian.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sw/coupling.hpp"
#include "nuvrel/sw/polar.hpp"

namespace nuvrel::sw {

using Vec = std::array<Complex, 3>;

// The solid harmonics R_p = W^k U_p at the unit vector u, with W = x + i y
// (x - i y for dm < 0) and U_p = r^(p-k) of the normalised Ferrers function
// (see normalised_legendre), and their gradients G_p there; p = |dm| .. top.
struct SolidHarmonics {
  std::array<Complex, 2 * basis::kMaxDegree + 1> r;
  std::array<Vec, 2 * basis::kMaxDegree + 1> g;
};

namespace {

void solid_harmonics(std::int32_t dm, std::int32_t top, const std::array<double, 3>& u, SolidHarmonics& out) {
  const std::int32_t k = std::abs(dm);
  if (top < k) return;
  std::array<Complex, 2 * basis::kMaxDegree + 1> q;
  std::array<Vec, 2 * basis::kMaxDegree + 1> dq;
  normalised_legendre(dm, k, Complex{0.0, 0.0}, q.data());  // the start, q[0]
  const double start = q[0].re, z = u[2], r2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  const Vec zero{};
  q[0] = Complex{start, 0.0};
  dq[0] = zero;
  if (top > k) {
    const double c = std::sqrt(2.0 * k + 1.0) * start;
    q[1] = Complex{c * z, 0.0};
    dq[1] = Vec{Complex{0.0, 0.0}, Complex{0.0, 0.0}, Complex{c, 0.0}};
  }
  const double kk = static_cast<double>(k) * k;
  for (std::int32_t p = k + 2; p <= top; ++p) {
    const double pm = p - 1.0, a = std::sqrt(pm * pm - kk), b = std::sqrt(static_cast<double>(p) * p - kk);
    const std::size_t i = static_cast<std::size_t>(p - k);
    q[i] = ((2.0 * p - 1.0) * z * q[i - 1] - (a * r2) * q[i - 2]) / b;
    for (int j = 0; j < 3; ++j) {
      const Complex ez = j == 2 ? q[i - 1] : Complex{0.0, 0.0};
      dq[i][j] = ((2.0 * p - 1.0) * (ez + z * dq[i - 1][j]) - a * (2.0 * u[j] * q[i - 2] + r2 * dq[i - 2][j])) / b;
    }
  }
  const double sgn = dm < 0 ? -1.0 : 1.0;
  const Complex w{u[0], sgn * u[1]};
  const Vec dw{Complex{1.0, 0.0}, Complex{0.0, sgn}, Complex{0.0, 0.0}};
  const Complex wk = numerics::cpowi(w, k);
  const Complex wk1 = k == 0 ? Complex{0.0, 0.0} : static_cast<double>(k) * numerics::cpowi(w, k - 1);
  for (std::int32_t p = k; p <= top; ++p) {
    const std::size_t i = static_cast<std::size_t>(p - k);
    out.r[i] = wk * q[i];
    for (int j = 0; j < 3; ++j) out.g[i][j] = wk1 * dw[j] * q[i] + wk * dq[i][j];
  }
}

// One term of the sum: z_p R_p, its gradient in the displacement and its
// derivative in k.
void add_term(CartesianTranslationJet& out, const coupling::CouplingTerm& t, const special::Radial& z,
              const SolidHarmonics& h, std::int32_t kabs, const std::array<double, 3>& u, double r, Complex k) {
  const std::size_t i = static_cast<std::size_t>(t.p - kabs);
  const Complex R = h.r[i];
  const Complex zr = z.f / r;
  std::array<Complex, 5> f;
  f[0] = z.f * R;
  for (int j = 0; j < 3; ++j) f[1 + j] = (h.g[i][j] - (t.p * u[j]) * R) * zr + (u[j] * k) * z.df * R;
  f[4] = (r * z.df) * R;
  for (int c = 0; c < 5; ++c) out[c] += f[c] * t.weight;
}

}  // namespace

Result<CartesianTranslationJet> cartesian_translation(const basis::SphericalMode& destination,
                                                      const basis::SphericalMode& source, Complex k,
                                                      const std::array<double, 3>& position, bool helicity,
                                                      bool singular) {
  if (!basis::valid_mode(destination) || !basis::valid_mode(source)) return Error::invalid("invalid spherical mode");
  if (!isfinite(k) || !std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
    return Error::invalid("wavenumber and displacement must be finite");
  CartesianTranslationJet out{};
  const double a = std::fmax(std::fabs(position[0]), std::fmax(std::fabs(position[1]), std::fabs(position[2])));
  const bool at_origin = a < DBL_MIN;
  if (at_origin && singular) return out;
  const std::vector<coupling::CouplingTerm> terms = coupling::pair_terms(destination, source, helicity);
  if (terms.empty()) return out;
  const std::int32_t dm = source.m - destination.m;
  std::int32_t top = 0;
  for (const auto& t : terms) top = std::max(top, t.p);
  SolidHarmonics h;
  const std::int32_t kabs = std::abs(dm);
  if (at_origin) {
    // Only degrees 0 and 1 survive: j_0(0) = 1 and j_1(kr)/r -> k/3, with the
    // constant gradient of the degree-1 harmonic.
    solid_harmonics(dm, std::min(top, 1), {0.0, 0.0, 1.0}, h);
    for (const auto& t : terms) {
      if (t.p == 0) out[0] += t.weight * h.r[0];
      if (t.p == 1)
        for (int j = 0; j < 3; ++j) out[1 + j] += t.weight * ((k / 3.0) * h.g[1 - kabs][j]);
    }
    return out;
  }
  const double s = std::sqrt((position[0] / a) * (position[0] / a) + (position[1] / a) * (position[1] / a) +
                             (position[2] / a) * (position[2] / a));
  const double r = a * s;
  const std::array<double, 3> u{position[0] / a / s, position[1] / a / s, position[2] / a / s};
  solid_harmonics(dm, top, u, h);
  const Complex kr{k.re * r, k.im * r};
  for (const auto& t : terms) {
    NUVREL_ASSIGN(const special::Radial z, special::spherical_radial(static_cast<std::uint32_t>(t.p), kr, singular));
    add_term(out, t, z, h, kabs, u, r, k);
  }
  return out;
}

Result<CartesianDisplacement> CartesianDisplacement::make(Complex k, const std::array<double, 3>& position,
                                                          std::int32_t top, bool singular) {
  if (!isfinite(k) || !std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
    return Error::invalid("wavenumber and displacement must be finite");
  const double a = std::fmax(std::fabs(position[0]), std::fmax(std::fabs(position[1]), std::fabs(position[2])));
  // Pairs at zero displacement (regular ones) take cartesian_translation.
  if (a < DBL_MIN || top < 0) return Error::invalid("wavenumber and displacement must be finite");
  CartesianDisplacement d;
  d.k_ = k;
  d.top_ = top;
  const double s = std::sqrt((position[0] / a) * (position[0] / a) + (position[1] / a) * (position[1] / a) +
                             (position[2] / a) * (position[2] / a));
  d.r_ = a * s;
  d.u_ = {position[0] / a / s, position[1] / a / s, position[2] / a / s};
  const Complex kr{k.re * d.r_, k.im * d.r_};
  d.radial_.reserve(static_cast<std::size_t>(top) + 1);
  NUVREL_ASSIGN(const special::Radial z0, special::spherical_radial(0, kr, singular));
  d.radial_.push_back(z0);
  for (auto& z : special::spherical_radial_sequence(static_cast<std::uint32_t>(top), kr, singular)) {
    NUVREL_ASSIGN(const special::Radial v, std::move(z));
    d.radial_.push_back(v);
  }
  d.harmonics_.resize(2 * static_cast<std::size_t>(top) + 1);
  for (std::int32_t dm = -top; dm <= top; ++dm) {
    auto h = std::make_unique<SolidHarmonics>();
    solid_harmonics(dm, top, d.u_, *h);
    d.harmonics_[static_cast<std::size_t>(dm + top)] = std::move(h);
  }
  return d;
}

CartesianTranslationJet CartesianDisplacement::evaluate(std::span<const coupling::CouplingTerm> terms) const {
  CartesianTranslationJet out{};
  for (const auto& t : terms) {
    const SolidHarmonics& h = *harmonics_[static_cast<std::size_t>(t.dm + top_)];
    add_term(out, t, radial_[static_cast<std::size_t>(t.p)], h, std::abs(t.dm), u_, r_, k_);
  }
  return out;
}

CartesianDisplacement::CartesianDisplacement() = default;
CartesianDisplacement::CartesianDisplacement(CartesianDisplacement&&) noexcept = default;
CartesianDisplacement& CartesianDisplacement::operator=(CartesianDisplacement&&) noexcept = default;
CartesianDisplacement::~CartesianDisplacement() = default;

}  // namespace nuvrel::sw
