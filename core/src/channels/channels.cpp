/*
 * Fills the dense matrices that couple a list of plane-wave channels to the modes of a basis, with
 * one column per channel and four blocks of rows. The public functions check the basis and the
 * inputs, move them into a record, compute the matrix from that record and return both, so the
 * derivatives can later work from the same inputs. Columns are computed in parallel, and the
 * channel geometry is built once per direction and shared by the modes of the column. The end of
 * the code sizes and restores saved records, with the input rules applied to saved state as well.
 */
#include "nuvrel/channels/channels.hpp"

#include <cmath>

#include "azimuth.hpp"
#include "columns.hpp"
#include "nuvrel/channels/amplitudes.hpp"
#include "nuvrel/numerics/exact.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/saved/basis.hpp"

namespace nuvrel::channels {

namespace {

// Every column, then every entry finite.
template <class Column>
Status fill(numerics::ComplexMatrix& out, std::uint64_t m, const char* non_finite, Column&& column) {
  // Each task writes only its own column, so the tasks need no lock. The scan for non-finite
  // entries waits until all columns are done, because finite inputs can still overflow in the
  // amplitudes.
  NUVREL_TRY(detail::for_columns(m, column));
  const std::uint64_t total = out.rows * out.cols;
  for (std::uint64_t i = 0; i < total; ++i)
    if (!isfinite(out.data[i])) return Error::non_finite(non_finite);
  return ok_status();
}

// Writes one direction of column j. The four blocks of n rows are the first coefficient up, the
// first down, the second up and the second down. With n = 10, mode i = 3 going down (dir = 1)
// fills rows 13 and 33. The derivatives use the same layout, so a change here has to be made there
// too.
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

Result<CylinderChannel> cylinder_channel(Complex medium, double kz, double kx, bool downward, double period) {
  // The medium on its absorbing side: a lossless one of Re k < 0 takes krho = -u and ky' < 0 (the opposite
  // waves), the limit Im k -> +0, whatever the sign of its zero.
  const Complex k = numerics::absorbing_side(medium);
  // For k = 3, kz = 1, kx = 2 this gives (3 - 1)(3 + 1) = 8, so krho = sqrt(8) and ky_up = sqrt(8
  // - 4) = 2.
  const Complex u2 = detail::axial_radicand(k, kz);
  const Complex u = numerics::csqrt(u2);
  const Complex w =
      numerics::csqrt(numerics::normal_radicand(u2 - Complex(kx * kx), detail::cylinder_terms(u2, kx), k, kz, kx));
  // krho divides the azimuth ratios and ky_up the second coefficient, so neither may vanish.
  if (is_zero(u) || is_zero(w)) return Error::invalid("cylindrical plane channel is at a cutoff or diffraction threshold");
  // Read from u before the side is chosen, because krho no longer shows whether it was negated.
  const bool negated = numerics::negates_to_normal_root(u, k);
  const Complex krho = numerics::root_on_side(u, k);
  const Complex ky_up = numerics::root_on_side(w, k);
  // Re k < 0: krho = -u, u the plane wave's transverse norm.
  return CylinderChannel{kx, downward ? -ky_up : ky_up, kz, krho, ky_up, period, negated && k.re < 0.0};
}

}  // namespace

// Holds the rules that the matrix code relies on without testing again: at least one channel, one
// polarization per q, and polarizations of 0 or 1, because they index ks. The area or period must
// be positive since it is a divisor.
Status check_inputs(const basis::Wavenumbers& ks, const std::vector<Q>& q, const std::vector<std::uint8_t>& pols,
                    double measure, bool helicity) {
  bool good = !q.empty() && q.size() == pols.size();
  for (const Q& v : q) good = good && std::isfinite(v[0]) && std::isfinite(v[1]);
  for (std::uint8_t p : pols) good = good && p <= 1;
  for (const Complex& k : ks) good = good && isfinite(k) && !is_zero(k);
  good = good && std::isfinite(measure) && measure > 0.0;
  if (!good) return Error::invalid(kChannelInputs);
  // A parity wave mixes both helicities and so needs a single wavenumber. The comparison is exact,
  // with no tolerance.
  if (!helicity && (ks[0].re != ks[1].re || ks[0].im != ks[1].im))
    return Error::invalid("parity channels require an achiral medium");
  return ok_status();
}

Result<numerics::ComplexMatrix> spherical_matrix(const SphericalChannelsRecord& r) {
  const std::uint64_t m = r.q.size();
  NUVREL_ASSIGN(numerics::ComplexMatrix out, detail::channel_matrix(r.basis.entries.size(), m));
  NUVREL_TRY(fill(out, m, "non-finite plane-wave channel", [&](std::uint64_t j) -> Status {
    // The polarization selects the wavenumber as well as the amplitude, so in a chiral medium two
    // columns with equal q can have different geometry.
    const std::uint8_t p = r.polarizations[j];
    for (std::uint64_t dir = 0; dir < 2; ++dir) {
      // Direction 0 is up and 1 is down. A threshold error from either one fails the whole call.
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
      // For cylinders q holds kz first and kx second, unlike the sphere's kx and ky.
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

// The basis is checked first because the matrix code indexes positions through its entries
// unchecked. The record is moved out only after the matrix has been computed from it. fixed_q has
// no effect on the values and is kept for the derivatives.
Result<std::pair<numerics::ComplexMatrix, SphericalChannelsRecord>> spherical_channels(
    basis::SphericalBasis basis, basis::Wavenumbers ks, std::vector<Q> q, std::vector<std::uint8_t> polarizations,
    double area, bool helicity, bool fixed_q) {
  NUVREL_TRY(basis::check_spherical(basis));
  NUVREL_TRY(check_inputs(ks, q, polarizations, area, helicity));
  SphericalChannelsRecord r{std::move(basis), std::move(q), std::move(polarizations), ks, area, helicity, fixed_q};
  NUVREL_ASSIGN(numerics::ComplexMatrix out, spherical_matrix(r));
  return std::pair{std::move(out), std::move(r)};
}

// helicity serves only the input check and is not stored: the cylinder amplitudes vanish between
// unlike polarizations in either case.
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

template <>
Status SphericalChannelsState<saved::Data>::check(const SphericalChannelsState& s) {
  return check_inputs(s.ks, s.q, s.polarizations, s.area, s.helicity);
}

template <>
Status CylindricalChannelsState<saved::Data>::check(const CylindricalChannelsState& s) {
  // The record has no helicity flag, so true is passed and the equal-wavenumber rule, applied when
  // the record was made, is not repeated.
  return check_inputs(s.ks, s.q, s.polarizations, s.period, true);
}

}  // namespace nuvrel::channels

namespace nuvrel::saved {

// Computes the saved size from counts alone, without building a record. q and polarizations share
// one count because they hold one item per channel.
Result<std::uint64_t> Codec<channels::SphericalChannelsRecord>::size(std::uint64_t multipoles, std::uint64_t positions,
                                                                      std::uint64_t channels) {
  channels::SphericalChannelsState<Dims> d;
  d.basis = {multipoles, positions};
  d.q.n = d.polarizations.n = channels;
  return state_size(d);
}

Result<channels::SphericalChannelsRecord> Codec<channels::SphericalChannelsRecord>::restore(
    std::span<const std::uint8_t> bytes) {
  // The basis is read once on its own, so an error in it is returned before the full restore. That
  // restore starts again from the first byte, and this cursor is dropped.
  SavedCursor c(bytes);
  NUVREL_TRY(read_spherical_basis(c));
  return FieldCodec::restore(bytes);
}

Result<std::uint64_t> Codec<channels::CylindricalChannelsRecord>::size(std::uint64_t multipoles,
                                                                        std::uint64_t positions,
                                                                        std::uint64_t channels) {
  // Same scheme as for spheres, with the counts placed in the cylindrical state.
  channels::CylindricalChannelsState<Dims> d;
  d.basis = {multipoles, positions};
  d.q.n = d.polarizations.n = channels;
  return state_size(d);
}

Result<channels::CylindricalChannelsRecord> Codec<channels::CylindricalChannelsRecord>::restore(
    std::span<const std::uint8_t> bytes) {
  // As for spheres, a separate first pass over the basis reports its errors ahead of the full
  // restore.
  SavedCursor c(bytes);
  NUVREL_TRY(read_cylindrical_basis(c));
  return FieldCodec::restore(bytes);
}

}  // namespace nuvrel::saved
