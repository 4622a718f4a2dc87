// Mie coefficients of a layered chiral infinite cylinder for one axial
// wavenumber kz and azimuthal order m: the 2 x 2 helicity block T[i][j]
// (outgoing helicity i from regular helicity j), from 4 x 4 field matrices
// matched at every boundary, core outwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::coeffs {

namespace mie_cyl {

using Matrix4 = std::array<Complex, 16>;  // column-major
using Columns = std::array<Complex, 8>;   // 4 x 2
using Block = std::array<Complex, 4>;     // 2 x 2

// One material at one radius: wavenumbers, impedance, radial wavenumbers and
// arguments, and the jets [helicity][kind] (kind 0 regular, 1 outgoing).
struct Layer {
  std::array<Complex, 2> k, krho, x;
  Complex z;
  std::array<std::array<sf::Radial, 2>, 2> jet;
};
// The core's layer at the first boundary: regular jets only.
struct CoreLayer : Layer {};

struct Boundary {
  Layer outer;
  Matrix4 outer_inverse;  // W_out^-1
  Matrix4 transfer;       // T_e = W_out^-1 W_in
  Columns before;         // amplitudes before this boundary
};

template <class L>
struct Record {
  typename L::template List<double> radii;
  std::uint64_t order = 0;  // m + 128
  double kz = 0.0, k0 = 0.0;
  typename L::template List<Material> materials;
  CoreLayer core;
  typename L::template List<Boundary> boundaries;
  typename L::template List<Layer> shells;  // inner layers of boundaries 1 ... N - 1
  Block ainv{};
  Block t{};

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.radii);
    v.value(s.order);
    v.value(s.kz);
    v.value(s.k0);
    v.items(s.radii);
    const saved::Count n = saved::length(s.radii);
    v.items(s.materials, n + 1);
    v.value(s.core);
    v.items(s.boundaries, n);
    saved::Count shells(n.n - 1);
    shells.overflow = n.overflow || n.n == 0;
    v.items(s.shells, shells);
    for (auto& z : s.ainv) v.value(z);
    for (auto& z : s.t) v.value(z);
  }
  static Status check(const Record& s);

  std::int32_t m() const { return static_cast<std::int32_t>(order) - 128; }
  const Layer& inner(std::size_t e) const { return e == 0 ? core : shells[e - 1]; }
};

// embedding: the medium outside, whose k_rho lies on the side of k where
// Re k < 0 <= Im k (Im k_rho >= 0); the others take the principal root.
Result<Layer> layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                    bool embedding);
Matrix4 field_matrix(const Layer& l, std::int32_t m, double kz, bool innermost);

// What the rows 0 and 1 of a layer's field matrix take from its arguments
// alone, per helicity. Row 0 is w0 = a f. Row 1, w1 = -kz m f / (k x) + s
// f', is formed as s ((|m| / x) u f - g) for a regular f of order m (g =
// |m| f / x - f', the function of order |m| + 1 in f's sign) and as s (g -
// (|m| / x) u' f) for an outgoing one (g = f' + |m| f / x, that of order
// |m| - 1), with u = 1 - s sgn(m) kz / k and u' = 1 + s sgn(m) kz / k, each
// (k -+ kz) / k: forms that cancel neither near grazing incidence (kz -> k)
// nor at small x, where f' -> |m| f / x for J and -|m| f / x for H(1).
struct RowFactors {
  std::array<Complex, 2> a, inv, minus, plus;  // -k_rho / k, 1 / x, (k - kz) / k, (k + kz) / k
};
// g of each jet, [helicity][kind].
using Next = std::array<std::array<Complex, 2>, 2>;

// One material at one boundary radius as every order of a kz sees it: its
// layer record with the jets unset, the row factors and the roundings of
// its arguments, to whose exact values (x + dx) the functions are moved.
struct Side {
  Layer layer;
  RowFactors rows;
  std::array<Complex, 2> dx{};
  bool core = false;
  bool shared = false;           // helicity 1 has helicity 0's argument, and so its jets
  std::array<bool, 2> series{};  // regular jets from J's power series, as the per-order functions take them
};

}  // namespace mie_cyl

using MieCylContext = mie_cyl::Record<saved::Data>;

Result<MieCylContext> mie_cyl_coefficients(double kz, std::int32_t m, double k0, std::span<const double> radii,
                                           std::span<const Material> materials);

namespace mie_cyl {

// The radial functions that the orders low ... high of one kz share: the
// inner and outer side of every boundary (2 e and 2 e + 1) with J and, but
// in the core, H(1) of orders low - 1 ... high + 1 at each argument: from
// order 0 one recurrence per argument for all orders (in the stable
// directions), else the evaluator's, each moved to the argument's exact
// value (Side). Borrows the radii and materials.
struct OrderTable {
  double kz = 0.0, k0 = 0.0;
  std::span<const double> radii;
  std::span<const Material> materials;
  std::uint32_t low = 0, count = 0;  // orders low - 1 ... low + count - 2
  std::vector<Side> sides;
  std::vector<Complex> values;  // [side][helicity][kind][order - low + 1]
  // Not formed (an evaluator failure, or an argument beyond the plain
  // sweep's range): each order is then made on its own, as alone.
  bool per_order = false;
};

// Checked as mie_cyl_coefficients checks its inputs (high <= 128), and
// failing where every order would (a cutoff in some layer).
Result<OrderTable> order_table(double kz, std::uint32_t low, std::uint32_t high, double k0,
                               std::span<const double> radii, std::span<const Material> materials);

// The context of order m (low <= |m| <= high of the table) from the table
// into c (a context as constructed, whose lists it reuses): that of
// mie_cyl_coefficients up to rounding (which takes a table of its one
// order), and where the table's sweep fails, the per-order sweeps of
// mie_cyl_coefficients with their own result.
Status from_table(const OrderTable& t, std::int32_t m, MieCylContext& c);

Result<Block> pushforward(const MieCylContext& c, double dkz, double dk0, std::span<const double> dradii,
                          std::span<const Material> dmaterials);

struct Cotangents {
  LayerCotangents layers;
  double kz = 0.0, k0 = 0.0;
};
Result<Cotangents> pullback(const MieCylContext& c, const Block& cotangent);

namespace saved {
Error invalid_state_error();
Result<std::uint64_t> state_size(std::uint64_t boundaries);
Result<numerics::Buffer<std::uint8_t>> state(const MieCylContext& c);
Result<MieCylContext> from_state(std::span<const std::uint8_t> bytes);
}  // namespace saved

}  // namespace mie_cyl

}  // namespace nuvrel::coeffs

namespace nuvrel::saved {

namespace detail {
// A layer: k, Z, k_rho, x, then per helicity the regular jet and (unless the
// core's) the outgoing jet.
template <bool Core>
struct LayerItem {
  static constexpr std::uint64_t bytes = Core ? 208 : 304;
  template <class Lay, class F>
  static void each(Lay& l, F&& f) {
    f(l.k[0]);
    f(l.k[1]);
    f(l.z);
    f(l.krho[0]);
    f(l.krho[1]);
    f(l.x[0]);
    f(l.x[1]);
    for (int h = 0; h < 2; ++h)
      for (int kind = 0; kind < (Core ? 1 : 2); ++kind) {
        f(l.jet[h][kind].f);
        f(l.jet[h][kind].df);
        f(l.jet[h][kind].d2f);
      }
  }
};
}  // namespace detail

template <>
struct Item<coeffs::mie_cyl::Layer> : ComplexItem<coeffs::mie_cyl::Layer, detail::LayerItem<false>> {};
template <>
struct Item<coeffs::mie_cyl::CoreLayer> : ComplexItem<coeffs::mie_cyl::CoreLayer, detail::LayerItem<true>> {};

// The outer layer, W_out^-1, T_e and the amplitudes before.
struct CylBoundaryFields {
  static constexpr std::uint64_t bytes = 304 + 256 + 256 + 128;
  template <class B, class F>
  static void each(B& b, F&& f) {
    detail::LayerItem<false>::each(b.outer, f);
    for (auto& z : b.outer_inverse) f(z);
    for (auto& z : b.transfer) f(z);
    for (auto& z : b.before) f(z);
  }
};
template <>
struct Item<coeffs::mie_cyl::Boundary> : ComplexItem<coeffs::mie_cyl::Boundary, CylBoundaryFields> {};

// 1304 N + 112 bytes.
template <>
struct Codec<coeffs::MieCylContext> {
  static Result<std::uint64_t> size(std::uint64_t boundaries);
  static Result<numerics::Buffer<std::uint8_t>> save(const coeffs::MieCylContext& c);
  static Result<coeffs::MieCylContext> restore(std::span<const std::uint8_t> bytes);
};

}  // namespace nuvrel::saved
