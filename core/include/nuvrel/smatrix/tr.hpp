// Transmitted and reflected powers of illuminations of one S-matrix.
//
// Modes sharing a transverse wavevector form a group whose fields add
// coherently before the flux is taken; groups add incoherently. The flux is
// that of the tangential fields in the two outer media (tr_kernels.hpp), and
// the media follow the S-matrix order: medium 0 lies below. Direction 0
// illuminates from below (incident and reflected waves in medium 0,
// transmitted ones in medium 1, blocks s[0][0] and s[1][0]); direction 1 from
// above (blocks s[1][1] and s[0][1]), its fluxes taken with sign -1.
//
// The incident power includes the interference of incident and reflected
// waves, so transmittance + reflectance = 1 for a flux-conserving structure
// also in an absorbing incident medium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/smatrix/planar.hpp"
#include "nuvrel/smatrix/solve.hpp"
#include "nuvrel/smatrix/tr_kernels.hpp"

// A mode as stored: the group index and the polarization byte.
template <>
struct nuvrel::saved::Item<nuvrel::smatrix::tr::ChannelMode> {
  static constexpr std::uint64_t bytes = 9;
  static void put(Writer& w, const smatrix::tr::ChannelMode& m) {
    w.put_word(m.group);
    w.put_u8(m.polarization);
  }
  static Result<smatrix::tr::ChannelMode> get(SavedCursor& c) { return smatrix::tr::read_mode(c); }
};

namespace nuvrel::smatrix {

inline constexpr const char* kPowerInputs =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";
inline constexpr const char* kPowerFlux = "transmittance requires positive finite incident power flux";

template <class L>
struct PortsState {
  typename L::template List<std::array<double, 2>> q;  // one per group, along (axis+1)%3, (axis+2)%3
  typename L::template List<tr::ChannelMode> modes;    // one per block row
  std::array<std::array<Complex, 2>, 2> ks{};  // ks[medium][polarization]
  std::array<Complex, 2> zs{};
  std::uint64_t axis = 2;
  std::uint64_t direction = 0;
  bool helicity = true;
};
using PowerPorts = PortsState<nuvrel::saved::Data>;

template <class L>
struct ValuesState {
  typename L::template List<double> powers;          // 2 x columns, column-major: transmittance, reflectance
  typename L::template List<double> incident_power;  // one per column
  typename L::Matrix transmitted, reflected;
  typename L::template List<tr::ChannelModeTable> table;  // one per group
};
using PowerValues = ValuesState<nuvrel::saved::Data>;

// Saved: n, columns, groups, axis, direction, helicity, fixed_q, the two
// flagged n x n blocks, incident, ks, zs, q, modes, then the values. The
// ports are checked (with their own texts) before the values are read.
template <class L>
struct PowerState {
  FlaggedState<L> transmission, reflection;
  typename L::Matrix incident;
  PortsState<L> ports;
  ValuesState<L> values;
  bool fixed_q = false;

  std::uint64_t modes() const noexcept { return incident.rows; }
  std::uint64_t columns() const noexcept { return incident.cols; }
  template <class V, class S>
  static void fields(V& v, S& s) {
    // n and columns are those of the incident matrix.
    std::uint64_t n = s.incident.rows, c = s.incident.cols;
    v.value(n);
    v.value(c);
    v.count(s.ports.q);
    v.value(s.ports.axis);
    v.value(s.ports.direction);
    v.value(s.ports.helicity);
    v.value(s.fixed_q);
    v.value(s.transmission.flag);
    v.matrix(s.transmission.matrix, n, n);
    v.value(s.reflection.flag);
    v.matrix(s.reflection.matrix, n, n);
    v.matrix(s.incident, n, c);
    v.value(s.ports.ks);
    v.value(s.ports.zs);
    v.items(s.ports.q);
    v.items(s.ports.modes, n);
    v.verify([](const auto& r) { return std::decay_t<decltype(r)>::ports_check(r); }, s);
    v.items(s.values.powers, nuvrel::saved::Count(2) * c);
    v.items(s.values.incident_power, c);
    v.matrix(s.values.transmitted, n, c);
    v.matrix(s.values.reflected, n, c);
    v.items(s.values.table, nuvrel::saved::length(s.ports.q));
  }
  static Status ports_check(const PowerState& s);
  static Status check(const PowerState& s);
};
using PowerRecord = PowerState<nuvrel::saved::Data>;

namespace tr {

// The incident flux of a column is taken where it is positive and finite,
// keeps more than half the digits of the resolved terms it adds, and its
// unresolved pair fluxes (a group's incident evanescent waves with their
// reflections, where they keep fewer than half the digits of their own
// products) hold at most 2^-26 of it; a column of evanescent waves alone
// must also exceed 2^-26 of its incident fields' own size. What the first
// column refused held, for the caller's note:
struct FluxRefusal {
  enum class Why : std::uint8_t {
    NotPositive,  // net is zero, negative or not finite
    Cancelled,    // |net| is at most 2^-26 of scale: the gross flux it adds, or the incident fields' own
    Unresolved,   // the unresolved pair fluxes exceed 2^-26 of |net|
  };
  std::uint64_t column = 0;
  Why why = Why::NotPositive;
  bool lit = false;         // it lights some wave
  bool evanescent = false;  // it lights evanescent waves of a lossless port alone
  double net = 0.0;         // its incident flux
  double scale = 0.0;
  double unresolved = 0.0;  // the unresolved pair fluxes, in modulus
  std::uint64_t group = 0;  // the group of the largest of them
};

// blocks: (transmission, reflection) = (s[d][d], s[1-d][d]). On a flux
// refusal, `refusal` (where given) says what the column held.
Result<PowerRecord> tr(const std::array<linalg::MatrixView, 2>& blocks, ComplexMatrix incident, PowerPorts ports,
                       bool fixed_q, FluxRefusal* refusal = nullptr);
Result<std::vector<double>> tr_value(const std::array<linalg::MatrixView, 2>& blocks, const ComplexMatrix& incident,
                                     const PowerPorts& ports, FluxRefusal* refusal = nullptr);

Status check_ports(const PowerPorts& ports);
Result<PowerValues> powers(const std::array<linalg::MatrixView, 2>& blocks, const ComplexMatrix& incident,
                           const PowerPorts& ports, FluxRefusal* refusal = nullptr);

// The tangent of the powers (2 x columns, column-major); d_ks in the order
// [0][0], [0][1], [1][0], [1][1].
Result<std::vector<double>> tr_pushforward(const PowerRecord& r, const SMatrix& d_matrices,
                                           const ComplexMatrix& d_incident, const std::array<Complex, 4>& d_ks,
                                           const std::array<Complex, 2>& d_zs,
                                           std::span<const std::array<double, 2>> d_q);

struct PowerCotangents {
  SMatrix matrices;
  ComplexMatrix incident;
  std::vector<std::array<double, 2>> q;
  std::array<Complex, 4> ks{};
  std::array<Complex, 2> zs{};
};
// cotangent: 2 x columns, column-major.
Result<PowerCotangents> tr_pullback(const PowerRecord& r, std::span<const double> cotangent, std::uint64_t rows,
                                    std::uint64_t cols);


}  // namespace tr
}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::PowerRecord> : FieldCodec<smatrix::PowerState> {
  static Result<std::uint64_t> size(std::uint64_t n, std::uint64_t columns, std::uint64_t groups);
};
