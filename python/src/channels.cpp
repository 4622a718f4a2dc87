// Channels of periodic sphere and cylinder arrays: spherical_channels and
// cylindrical_channels with their contexts.
#include <string>
#include <utility>
#include <vector>

#include "basis_args.hpp"
#include "bind.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/channels/channels.hpp"
#include "polarization_bytes.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace {

namespace ch = nuvrel::channels;

// The 4M x C core matrix as a (2, 2, M, C) array.
PyResult<Ref> channels_array(const numerics::ComplexMatrix& m) {
  const std::uint64_t n = m.rows / 4, c = m.cols;
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, from_core(numerics::alloc_buffer<Complex>(4 * n * c)));
  std::uint64_t f = 0;
  for (std::uint64_t r = 0; r < 4 * n; ++r)
    for (std::uint64_t j = 0; j < c; ++j) out[f++] = m(r, j);
  return convert::complex_output_array(std::move(out), {2, 2, n, c});
}

PyResult<std::vector<ch::Q>> q_rows(basis_args::RealRows rows) {
  std::vector<ch::Q> q;
  q.reserve(rows.rows.size());
  for (const std::vector<double>& r : rows.rows) {
    if (r.size() != 2)
      return with_argument_note(PyError(PyExc_ValueError, "expected a sequence of length 2 (got " +
                                                              std::to_string(r.size()) + ")"),
                                "q");
    q.push_back({r[0], r[1]});
  }
  return q;
}

struct SphericalBinding {
  using Core = ch::SphericalChannelsRecord;
  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return ch::write_spherical_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return ch::read_spherical_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels) {
    return ch::state_size(basis::BasisKind::Spherical, multipoles, positions, channels);
  }
  static constexpr std::array<const char*, 3> state_spec_params{"multipoles", "positions", "channels"};
  static std::vector<PyMethodDef> methods() { return {}; }
};

struct CylindricalBinding {
  using Core = ch::CylindricalChannelsRecord;
  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return ch::write_cylindrical_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return ch::read_cylindrical_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels) {
    return ch::state_size(basis::BasisKind::Cylindrical, multipoles, positions, channels);
  }
  static constexpr std::array<const char*, 3> state_spec_params{"multipoles", "positions", "channels"};
  static std::vector<PyMethodDef> methods() { return {}; }
};

PyResult<Ref> spherical_entry(basis_args::SphericalModes modes, basis_args::Positions positions, basis_args::Ks ks,
                              basis_args::RealRows q, PolarizationBytes polarizations, double area, bool helicity,
                              bool fixed_q) {
  NUVREL_PY_ASSIGN(std::vector<ch::Q> qs, q_rows(std::move(q)));
  basis::SphericalBasis b{std::move(modes.entries), std::move(positions.items)};
  NUVREL_PY_ASSIGN(auto out, core_call([&] {
                     return ch::spherical_channels(std::move(b), ks.ks, std::move(qs), std::move(polarizations.items),
                                                   area, helicity, fixed_q);
                   }));
  NUVREL_PY_ASSIGN(Ref values, channels_array(out.first));
  return classes::ContextClass<SphericalBinding>::record_tuple(std::move(values), std::move(out.second));
}

PyResult<Ref> cylindrical_entry(basis_args::CylindricalModes modes, basis_args::Positions positions,
                                basis_args::Ks ks, basis_args::RealRows q, PolarizationBytes polarizations,
                                double period, bool helicity, bool fixed_q) {
  NUVREL_PY_ASSIGN(std::vector<ch::Q> qs, q_rows(std::move(q)));
  basis::CylindricalBasis b{std::move(modes.entries), std::move(positions.items)};
  NUVREL_PY_ASSIGN(auto out, core_call([&] {
                     return ch::cylindrical_channels(std::move(b), ks.ks, std::move(qs),
                                                     std::move(polarizations.items), period, helicity, fixed_q);
                   }));
  NUVREL_PY_ASSIGN(Ref values, channels_array(out.first));
  return classes::ContextClass<CylindricalBinding>::record_tuple(std::move(values), std::move(out.second));
}

}  // namespace

PyMethodDef rows::spherical_channels = bind::function<spherical_entry>(
    "spherical_channels", {"modes", "positions", "ks", "q", "polarizations", "area", "helicity", "fixed_q"},
    "Record the channels of a periodic sphere array: `channels::spherical_channels`.");
PyMethodDef rows::cylindrical_channels = bind::function<cylindrical_entry>(
    "cylindrical_channels", {"modes", "positions", "ks", "q", "polarizations", "period", "helicity", "fixed_q"},
    "Record the channels of a periodic cylinder array: `channels::cylindrical_channels`.");

const classes::ClassImpl classes::SphericalChannelsContext = classes::ContextClass<SphericalBinding>::impl;
const classes::ClassImpl classes::CylindricalChannelsContext = classes::ContextClass<CylindricalBinding>::impl;

}  // namespace nuvrel::py
