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
#include "nuvrel/smatrix/planar.hpp"
#include "nuvrel/smatrix/solve.hpp"
#include "nuvrel/smatrix/tr_kernels.hpp"

namespace nuvrel::smatrix {

inline constexpr const char* kPowerInputs =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";

struct PowerPorts {
  std::vector<std::array<double, 2>> q;  // one per group, along (axis+1)%3, (axis+2)%3
  std::vector<tr::ChannelMode> modes;    // one per block row
  std::array<std::array<Complex, 2>, 2> ks{};  // ks[medium][polarization]
  std::array<Complex, 2> zs{};
  std::uint64_t axis = 2;
  std::uint64_t direction = 0;
  bool helicity = true;
};

struct PowerValues {
  std::vector<double> powers;          // 2 x columns, column-major: transmittance, reflectance
  std::vector<double> incident_power;  // one per column
  ComplexMatrix transmitted, reflected;
  std::vector<tr::ChannelModeTable> table;  // one per group
};

struct PowerRecord {
  FlaggedMatrix transmission, reflection;
  ComplexMatrix incident;
  PowerPorts ports;
  PowerValues values;
  bool fixed_q = false;

  std::uint64_t modes() const noexcept { return incident.rows; }
  std::uint64_t columns() const noexcept { return incident.cols; }
};

namespace tr {

// blocks: (transmission, reflection) = (s[d][d], s[1-d][d]).
Result<PowerRecord> tr(const std::array<linalg::MatrixView, 2>& blocks, ComplexMatrix incident, PowerPorts ports,
                       bool fixed_q);
Result<std::vector<double>> tr_value(const std::array<linalg::MatrixView, 2>& blocks, const ComplexMatrix& incident,
                                     const PowerPorts& ports);

Status check_ports(const PowerPorts& ports);
Result<PowerValues> powers(const std::array<linalg::MatrixView, 2>& blocks, const ComplexMatrix& incident,
                           const PowerPorts& ports);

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

Result<std::uint64_t> tr_state_spec(std::uint64_t n, std::uint64_t columns, std::uint64_t groups);
Result<Bytes> write_tr_state(const PowerRecord& r);
Result<PowerRecord> read_tr_state(std::span<const std::uint8_t> bytes);

}  // namespace tr
}  // namespace nuvrel::smatrix
