#include "nuvrel/channels/channels.hpp"

#include <cmath>

#include "columns.hpp"
#include "nuvrel/channels/amplitudes.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/saved/basis.hpp"

namespace nuvrel::channels {

namespace {

constexpr const char* kInputs =
    "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell "
    "measure";

// Every column, then every entry finite.
template <class Column>
Status fill(numerics::ComplexMatrix& out, std::uint64_t m, const char* non_finite, Column&& column) {
  NUVREL_TRY(detail::for_columns(m, column));
  const std::uint64_t total = out.rows * out.cols;
  for (std::uint64_t i = 0; i < total; ++i)
    if (!isfinite(out.data[i])) return Error::non_finite(non_finite);
  return ok_status();
}

template <class Basis, class Channel>
void store(numerics::ComplexMatrix& out, const Basis& b, std::uint64_t j, std::uint64_t dir, const Channel& ch,
           auto&& amplitudes) {
  const std::uint64_t n = b.entries.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& e = b.entries[i];
    const auto [c0, c1] = amplitudes(ch, e.mode, b.positions[e.position]);
    out(dir * n + i, j) = c0;
    out((2 + dir) * n + i, j) = c1;
  }
}

Result<CylinderChannel> cylinder_channel(Complex k, double kz, double kx, bool downward, double period) {
  const Complex u = numerics::csqrt(k * k - Complex(kz * kz));
  const Complex w = numerics::csqrt(k * k - Complex(kz * kz) - Complex(kx * kx));
  if (is_zero(u) || is_zero(w)) return Error::invalid("cylindrical plane channel is at a cutoff or diffraction threshold");
  const Complex krho = u.im < 0.0 ? -u : u;
  const Complex ky_up = upper_root(w);
  return CylinderChannel{kx, downward ? -ky_up : ky_up, kz, krho, ky_up, period};
}

}  // namespace

Status check_inputs(const basis::Wavenumbers& ks, const std::vector<Q>& q, const std::vector<std::uint8_t>& pols,
                    double measure, bool helicity) {
  bool good = !q.empty() && q.size() == pols.size();
  for (const Q& v : q) good = good && std::isfinite(v[0]) && std::isfinite(v[1]);
  for (std::uint8_t p : pols) good = good && p <= 1;
  for (const Complex& k : ks) good = good && isfinite(k) && !is_zero(k);
  good = good && std::isfinite(measure) && measure > 0.0;
  if (!good) return Error::invalid(kInputs);
  if (!helicity && (ks[0].re != ks[1].re || ks[0].im != ks[1].im))
    return Error::invalid("parity channels require an achiral medium");
  return ok_status();
}

Result<numerics::ComplexMatrix> spherical_matrix(const SphericalChannelsRecord& r) {
  const std::uint64_t m = r.q.size();
  NUVREL_ASSIGN(numerics::ComplexMatrix out, detail::channel_matrix(r.basis.entries.size(), m));
  NUVREL_TRY(fill(out, m, "non-finite plane-wave channel", [&](std::uint64_t j) -> Status {
    const std::uint8_t p = r.polarizations[j];
    for (std::uint64_t dir = 0; dir < 2; ++dir) {
      NUVREL_ASSIGN(const SphereChannel ch, sphere_channel(r.ks[p], r.q[j][0], r.q[j][1], dir == 1, r.area));
      store(out, r.basis, j, dir, ch, [&](const SphereChannel& c, const basis::SphericalMode& md, const basis::Position& x) {
        return sphere_amplitudes(c, md, p, x, r.helicity);
      });
    }
    return ok_status();
  }));
  return out;
}

Result<numerics::ComplexMatrix> cylindrical_matrix(const CylindricalChannelsRecord& r) {
  const std::uint64_t m = r.q.size();
  NUVREL_ASSIGN(numerics::ComplexMatrix out, detail::channel_matrix(r.basis.entries.size(), m));
  NUVREL_TRY(fill(out, m, "non-finite cylindrical plane-wave channel", [&](std::uint64_t j) -> Status {
    const std::uint8_t p = r.polarizations[j];
    for (std::uint64_t dir = 0; dir < 2; ++dir) {
      NUVREL_ASSIGN(const CylinderChannel ch, cylinder_channel(r.ks[p], r.q[j][0], r.q[j][1], dir == 1, r.period));
      store(out, r.basis, j, dir, ch,
            [&](const CylinderChannel& c, const basis::CylindricalMode& md, const basis::Position& x) {
              return cylinder_amplitudes(c, md, p, x);
            });
    }
    return ok_status();
  }));
  return out;
}

Result<std::pair<numerics::ComplexMatrix, SphericalChannelsRecord>> spherical_channels(
    basis::SphericalBasis basis, basis::Wavenumbers ks, std::vector<Q> q, std::vector<std::uint8_t> polarizations,
    double area, bool helicity, bool fixed_q) {
  NUVREL_TRY(basis::check_spherical(basis));
  NUVREL_TRY(check_inputs(ks, q, polarizations, area, helicity));
  SphericalChannelsRecord r{std::move(basis), std::move(q), std::move(polarizations), ks, area, helicity, fixed_q};
  NUVREL_ASSIGN(numerics::ComplexMatrix out, spherical_matrix(r));
  return std::pair{std::move(out), std::move(r)};
}

Result<std::pair<numerics::ComplexMatrix, CylindricalChannelsRecord>> cylindrical_channels(
    basis::CylindricalBasis basis, basis::Wavenumbers ks, std::vector<Q> q, std::vector<std::uint8_t> polarizations,
    double period, bool helicity, bool fixed_q) {
  NUVREL_TRY(basis::check_cylindrical(basis));
  NUVREL_TRY(check_inputs(ks, q, polarizations, period, helicity));
  CylindricalChannelsRecord r{std::move(basis), std::move(q), std::move(polarizations), ks, period, fixed_q};
  NUVREL_ASSIGN(numerics::ComplexMatrix out, cylindrical_matrix(r));
  return std::pair{std::move(out), std::move(r)};
}

// ---- saved state ---------------------------------------------------------------

namespace {

constexpr std::uint64_t kChannelBytes = 17;  // two doubles and a byte
constexpr std::uint64_t kBodyBytes = 49;     // ks, the count, the measure, the flags

void write_body(saved::Writer& w, const basis::Wavenumbers& ks, const std::vector<Q>& q,
                const std::vector<std::uint8_t>& pols, double measure) {
  w.put_complex(ks[0]);
  w.put_complex(ks[1]);
  w.put_word(q.size());
  for (std::size_t j = 0; j < q.size(); ++j) {
    w.put_f64(q[j][0]);
    w.put_f64(q[j][1]);
    w.put_u8(pols[j]);
  }
  w.put_f64(measure);
}

struct Body {
  basis::Wavenumbers ks{};
  std::vector<Q> q;
  std::vector<std::uint8_t> pols;
  double measure = 0.0;
  std::uint8_t flags = 0;
};

// The count is bounded by the bytes left before any product; the bytes left
// must then be exactly the body.
Result<Body> read_body(saved::SavedCursor& c) {
  Body b;
  for (Complex& k : b.ks) {
    NUVREL_ASSIGN(k, saved::read_complex(c));
  }
  NUVREL_ASSIGN(const std::uint64_t m, saved::read_len(c, kChannelBytes));
  if (c.left != kChannelBytes * m + 9) return saved::invalid_state();
  b.q.resize(m);
  b.pols.resize(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    NUVREL_ASSIGN(b.q[j][0], saved::read_f64(c));
    NUVREL_ASSIGN(b.q[j][1], saved::read_f64(c));
    NUVREL_ASSIGN(b.pols[j], saved::read_u8(c));

  }
  NUVREL_ASSIGN(b.measure, saved::read_f64(c));
  NUVREL_ASSIGN(b.flags, saved::read_u8(c));
  NUVREL_TRY(saved::finish(c));
  return b;
}

}  // namespace

Result<std::uint64_t> state_size(basis::BasisKind kind, std::uint64_t modes, std::uint64_t positions,
                                 std::uint64_t channels) {
  saved::SizeSum s = saved::basis_size(kind, modes, positions);
  s.add(kBodyBytes).add_product(channels, kChannelBytes);
  return s.total();
}

Result<numerics::Buffer<std::uint8_t>> write_spherical_state(const SphericalChannelsRecord& r) {
  return saved::write_state(
      state_size(basis::BasisKind::Spherical, r.basis.entries.size(), r.basis.positions.size(), r.q.size()),
      [&](saved::Writer& w) {
        saved::write_spherical_basis(w, r.basis);
        write_body(w, r.ks, r.q, r.polarizations, r.area);
        w.put_u8(static_cast<std::uint8_t>((r.helicity ? 1 : 0) | (r.fixed_q ? 2 : 0)));
      });
}

Result<numerics::Buffer<std::uint8_t>> write_cylindrical_state(const CylindricalChannelsRecord& r) {
  return saved::write_state(
      state_size(basis::BasisKind::Cylindrical, r.basis.entries.size(), r.basis.positions.size(), r.q.size()),
      [&](saved::Writer& w) {
        saved::write_cylindrical_basis(w, r.basis);
        write_body(w, r.ks, r.q, r.polarizations, r.period);
        w.put_u8(r.fixed_q ? 1 : 0);
      });
}

Result<SphericalChannelsRecord> read_spherical_state(std::span<const std::uint8_t> bytes) {
  saved::SavedCursor c(bytes);
  NUVREL_ASSIGN(basis::SphericalBasis basis, saved::read_spherical_basis(c));
  NUVREL_ASSIGN(Body b, read_body(c));
  if (b.flags > 3) return saved::invalid_state();
  const bool helicity = (b.flags & 1) != 0;
  NUVREL_TRY(check_inputs(b.ks, b.q, b.pols, b.measure, helicity));
  return SphericalChannelsRecord{std::move(basis), std::move(b.q), std::move(b.pols), b.ks, b.measure, helicity,
                                 (b.flags & 2) != 0};
}

Result<CylindricalChannelsRecord> read_cylindrical_state(std::span<const std::uint8_t> bytes) {
  saved::SavedCursor c(bytes);
  NUVREL_ASSIGN(basis::CylindricalBasis basis, saved::read_cylindrical_basis(c));
  NUVREL_ASSIGN(Body b, read_body(c));
  if (b.flags > 1) return saved::invalid_state();
  NUVREL_TRY(check_inputs(b.ks, b.q, b.pols, b.measure, true));
  return CylindricalChannelsRecord{std::move(basis), std::move(b.q), std::move(b.pols), b.ks, b.measure,
                                   b.flags == 1};
}

}  // namespace nuvrel::channels
