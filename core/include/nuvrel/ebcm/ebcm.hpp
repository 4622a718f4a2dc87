// EBCM Q matrices of bodies of revolution about the z axis: Q[u][j] is the
// sum over the samples s of the generating curve of
//   W_s zc[2 p_u + p_j] n_s . (E_u(P_s) x F_j(P_s))   (m_u = m_j, else 0)
// with P_s = (r sin t, 0, r cos t), n_s = (r sin t - r' cos t, 0, r cos t +
// r' sin t), W_s = w sin t (times r with the radial area factor) and
// zc = (-z1 - z0, z0 - z1, z1 - z0, z1 + z0). E_u is the regular helicity
// wave (l_u, -m_u, p_u) at ks[0][p_u], F_j the helicity wave (l_j, m_j, p_j)
// at ks[1][p_j], outgoing when `singular`; the azimuthal integral and the
// quadrature rule are carried by the weights. Sums run in sample order per
// element, so results do not depend on the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::saved {
// One mode in 9 bytes: l (u32), m (i32), pol.
template <>
struct Item<basis::SphericalMode> {
  static constexpr std::uint64_t bytes = 9;
  static void put(Writer& w, const basis::SphericalMode& v) {
    w.put_u32(v.l);
    w.put_i32(v.m);
    w.put_u8(v.pol);
  }
  static Result<basis::SphericalMode> get(SavedCursor& c) {
    if (!c.has(bytes)) return invalid_state();
    basis::SphericalMode md;
    md.l = read_u32(c).value();
    md.m = read_i32(c).value();
    md.pol = read_u8(c).value();
    return md;
  }
};
}  // namespace nuvrel::saved

namespace nuvrel::ebcm {

// The refusal of inputs whose counts, samples, wavenumbers or impedances do not serve.
inline constexpr const char* kSamplesMessage =
    "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]";

// Everything one Q matrix needs; also its recorded context and, in this
// field order, its saved state (122 + 32 N + 9 (D + S) bytes).
template <class L>
struct Record {
  typename L::template List<basis::SphericalMode> destination, source;
  typename L::template List<double> theta, weight, radius, slope;
  std::array<Complex, 4> ks{};  // ks[0][0], ks[0][1], ks[1][0], ks[1][1]
  std::array<Complex, 2> zs{};
  bool singular = false, radial_area_factor = false;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.theta);
    v.count(s.destination);
    v.count(s.source);
    v.value(s.singular);
    v.value(s.radial_area_factor);
    v.items(s.destination);
    v.items(s.source);
    v.items(s.theta);
    v.items(s.weight, saved::length(s.theta));
    v.items(s.radius, saved::length(s.theta));
    v.items(s.slope, saved::length(s.theta));
    for (auto& k : s.ks) v.value(k);
    for (auto& z : s.zs) v.value(z);
  }
  static Status check(const Record& s);
};
using EbcmInputs = Record<saved::Data>;

Status validate_inputs(const EbcmInputs& in);
bool any_nonfinite_samples(std::span<const double> weight, std::span<const double> slope);
bool any_nonfinite_wavenumbers(const std::array<Complex, 4>& ks, const std::array<Complex, 2>& zs);

// Q (D x S) for validated inputs; the inputs are returned as the context.
struct Qmat {
  numerics::ComplexMatrix q;
  EbcmInputs inputs;
};
Result<Qmat> qmat(EbcmInputs in);

// dQ for tangents of the radii, slopes, ks (layout of ks) and zs.
Result<numerics::ComplexMatrix> pushforward(const EbcmInputs& in, std::span<const double> dradii,
                                            std::span<const double> dslopes, const std::array<Complex, 4>& dks,
                                            const std::array<Complex, 2>& dzs);

struct Cotangents {
  std::vector<double> radii, slopes;
  std::array<Complex, 4> ks{};
  std::array<Complex, 2> zs{};
};
Result<Cotangents> pullback(const EbcmInputs& in, const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::ebcm

template <>
struct nuvrel::saved::Codec<nuvrel::ebcm::EbcmInputs> {
  static Result<std::uint64_t> size(std::uint64_t samples, std::uint64_t destinations, std::uint64_t sources);
  static Result<numerics::Buffer<std::uint8_t>> save(const ebcm::EbcmInputs& in);
  static Result<ebcm::EbcmInputs> restore(std::span<const std::uint8_t> bytes);
};
