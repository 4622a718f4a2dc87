/*
 * Evaluates one lattice sum, or one part of it, for a single mode as a plain complex value, a dual
 * or a jet of derivatives. sum_element is the common path: it normalizes k, validates the
 * arguments, has sum_input seed the inputs in the number type, then sends them to the direct shell
 * or, with a split from split_parameter, to the Ewald sum. sum_part runs it on plain values;
 * sum_jet and mode_sum_jets choose the jet type by cell dimension and widen the result to one
 * common type. A failed Ewald sum comes back with advice on the split added.
 */
#include "nuvrel/lattice/sum.hpp"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nuvrel/lattice/direct.hpp"
#include "nuvrel/lattice/ewald.hpp"
#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::lattice {

namespace {

// Duals alone may ask sum_element for the split derivative; this flag decides which part code is
// the last one allowed.
template <class T>
constexpr bool kDual = std::is_same_v<T, LatticeSumDual>;

// The lattice dimension of a jet type (0 for plain values and duals).
template <class T>
constexpr std::uint64_t jet_dim() {
  if constexpr (std::is_same_v<T, LatticeSumJet<1>>) return 1;
  else if constexpr (std::is_same_v<T, LatticeSumJet<2>>) return 2;
  else if constexpr (std::is_same_v<T, LatticeSumJet<3>>) return 3;
  else return 0;
}

// Points of shell i of a dim-dimensional cube: (2i + 1)^d - (2i - 1)^d.
unsigned __int128 shell_points(std::uint64_t dim, std::uint64_t i) {
  // The origin alone. The formula below would give 2 for odd dimensions and 0 for even ones, since
  // 2i - 1 wraps round to minus one.
  if (i == 0) return 1;
  unsigned __int128 outer = 1, inner = 1;
  // For dim = 2 and i = 3 the loop ends with outer = 49 and inner = 25, so the shell holds 24
  // points.
  for (std::uint64_t c = 0; c < dim; ++c) {
    outer *= 2 * static_cast<unsigned __int128>(i) + 1;
    inner *= 2 * static_cast<unsigned __int128>(i) - 1;
  }
  return outer - inner;
}

std::string u128_text(unsigned __int128 v) {
  std::string s;
  // Digits come off the low end and go in front. Testing v after the first digit makes zero print
  // as "0" and not as an empty string.
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The checks every copy makes, in order.
Status check_element(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r, Complex eta,
                     std::uint64_t part, std::uint64_t shell, std::uint64_t max_part) {
  // m is widened to 64 bits before abs, because the most negative 32-bit value has no positive
  // counterpart in 32 bits.
  const bool mode_ok = mode.cylindrical()
                           ? (mode.m >= -128 && mode.m <= 128 && (cell.dim == 1 || cell.dim == 2))
                           : (mode.l <= 128 && static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(mode.m))) <= mode.l);
  if (!mode_ok) return Error::invalid("invalid lattice wave degree or dimension");
  // A jet has no slot for the split derivative; codes beyond it are no part.
  if (part > max_part)
    return Error::invalid("lattice sum part must be 0, 1, 2 or 3" + std::string(max_part == 4 ? " (4 for duals)" : ""));
  if (part == kPartDirect) {
    // This bound has to come before the count: with shell below 2^31, (2i + 1)^3 stays under 2^96,
    // so shell_points cannot overflow in up to three dimensions.
    if (shell > 2147483647u) return Error::invalid("direct shell index must be in [0, i32::MAX]");
    const unsigned __int128 points = shell_points(cell.dim, shell);
    if (points > kMaxDirectShellPoints)
      return Error::invalid("direct shell " + std::to_string(shell) + " holds " + u128_text(points) +
                            " points, more than the limit of " + std::to_string(kMaxDirectShellPoints) +
                            "; use the Ewald sum");
  }
  // Negative zero compares equal to zero, so k = 0 is refused whatever the signs of its parts. A
  // zero eta passes, as it asks split_parameter for the automatic split.
  const bool finite = isfinite(k) && !(k.re == 0.0 && k.im == 0.0) && isfinite(eta) && std::isfinite(r[0]) &&
                      std::isfinite(r[1]) && std::isfinite(r[2]);
  if (!finite) return Error::invalid("lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  if (mode.cylindrical() && r[2] != 0.0) return Error::invalid("scalar cylindrical lattice shifts lie in the xy plane");
  // These limits bind the Ewald parts only; a direct shell also takes a k with negative real or
  // imaginary part.
  if (part != kPartDirect) {
    if (k.im < 0.0) return Error::invalid("Ewald sums require Im(k) >= 0; gain media are unsupported");
    if (!mode.cylindrical() && k.re < 0.0) return Error::invalid("spherical Ewald sums require Re(k) >= 0");
  }
  return ok_status();
}

// A real input as a number of type T with the partial `slot` set to 1
// (slot < 0: no seed).
template <class T>
T seeded(double x, int slot) {
  T t = num::constant<T>(Complex{x, 0.0});
  // Component 0 is the value and the partials follow, hence the shift by one: slot 1 lands in
  // component 2. A slot past the end is ignored, and a plain Complex has no partials to seed.
  if constexpr (num::components<T> > 1) {
    if (slot >= 0 && slot + 1 < num::components<T>) num::comp(t, slot + 1) = Complex{1.0, 0.0};
  }
  return t;
}

}  // namespace

namespace inputs {

// Builds the inputs of one evaluation as numbers of type T. Counted from 0, the partials of a jet
// are k at 0, the shift at 1 to 3, the bloch entries from 4 and the d by d rows, row by row, from
// 4 + d. For d = 2 the bloch entries take 4 and 5, and row entry (1, 0) takes 4 + 2 + 2 = 8. A
// dual is seeded in k alone.
template <class T>
LatticeSumInput<T> sum_input(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r,
                              std::uint64_t part) {
  // A jet copy only ever serves a cell of its own dimension.
  constexpr std::uint64_t jd = jet_dim<T>();
  const auto d = static_cast<int>(jd > 0 ? jd : cell.dim);
  // The split part differentiates in the split parameter, so k, the shift and the lattice must
  // stay constants there.
  const bool seeds = part != kPartSplit;
  LatticeSumInput<T> in;
  in.dim = cell.dim;
  in.axes = (!mode.cylindrical() && cell.dim == 1) ? std::array<std::uint64_t, 3>{2, 0, 1}
                                                   : std::array<std::uint64_t, 3>{0, 1, 2};
  in.k = num::constant<T>(k);
  if constexpr (num::components<T> > 1) {
    if (seeds) num::comp(in.k, 1) = Complex{1.0, 0.0};
  }
  for (int c = 0; c < 3; ++c) in.shift[c] = seeded<T>(r[c], jd > 0 && seeds ? 1 + c : -1);
  // Entries at or past d stay constants here and in the rows: the jet has no slot for them, and a
  // seed would land on the slot of another variable.
  for (int i = 0; i < 3; ++i) in.bloch[i] = seeded<T>(cell.bloch[i], jd > 0 && seeds && i < d ? 4 + i : -1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      in.rows[3 * i + j] =
          seeded<T>(cell.rows[3 * i + j], jd > 0 && seeds && i < d && j < d ? 4 + d + d * i + j : -1);
  // Reciprocal rows and volume are filled in below for the Ewald parts only, so code on the direct
  // path must not rely on them.
  if (part == kPartDirect) return in;
  const Mat3& b = cell.reciprocal_rows;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      T e = num::constant<T>(Complex{b[3 * i + j], 0.0});
      // In one dimension with A = 2, B is pi and the partial is -pi * pi / (2 pi) = -pi / 2, which
      // agrees with -2 pi / A^2. The leading 1 in the index skips the value component, which
      // seeded does by itself.
      if constexpr (jd > 0) {
        // B = 2 pi A^-T: dB_ij / dA_kl = -B_il B_kj / 2 pi.
        if (i < d && j < d && seeds)
          for (int kk = 0; kk < d; ++kk)
            for (int l = 0; l < d; ++l)
              num::comp(e, 1 + 4 + d + d * kk + l) = Complex{-b[3 * i + l] * b[3 * kk + j] / kTwoPi, 0.0};
      }
      in.reciprocal_rows[3 * i + j] = e;
    }
  in.abs_volume = num::constant<T>(Complex{cell.abs_volume, 0.0});
  if constexpr (jd > 0) {
    if (seeds) {
      // The volume depends on the lattice rows alone, and its partials must follow the same slot
      // order as the seeds above. They are written to d, which leaves out the value, so index s
      // here is component s + 1.
      const auto partials = inputs::lattice_partials<num::components<T> - 1>(
          jd, [&](std::uint64_t i, std::uint64_t j) { return inputs::volume_derivative(cell, b, i, j); });
      for (std::size_t s = 0; s < partials.size(); ++s) in.abs_volume.d[s] = partials[s];
    }
  }
  return in;
}

// The template bodies live in this source, so each number type that other sources use has to be
// instantiated here, and likewise for sum_element below.
template LatticeSumInput<Complex> sum_input(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                            std::uint64_t);
template LatticeSumInput<LatticeSumDual> sum_input(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                                   std::uint64_t);
template LatticeSumInput<LatticeSumJet<1>> sum_input(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                                     std::uint64_t);
template LatticeSumInput<LatticeSumJet<2>> sum_input(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                                     std::uint64_t);
template LatticeSumInput<LatticeSumJet<3>> sum_input(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                                     std::uint64_t);

// Returns a nonzero eta as it is, else an automatic split built from k and the cell's length,
// which is the dim-th root of the volume. With z = k * len the result is the fixed factor times
// max(1, |z| / 8) / z. For z = 4 that is a quarter of the factor; for z = 16 it is 2 / 16, an
// eighth, and beyond |z| = 8 the magnitude stays at that eighth.
Complex split_parameter(Complex k, std::uint64_t dim, double abs_volume, Complex eta) {
  if (eta.re != 0.0 || eta.im != 0.0) return eta;
  const double len = dim == 1 ? abs_volume : dim == 2 ? std::sqrt(abs_volume) : std::cbrt(abs_volume);
  const Complex z = k * len;
  const double n2 = z.re * z.re + z.im * z.im;
  const Complex inv{z.re / n2, -z.im / n2};
  double quarter = 0.125 / abs(inv);
  if (std::isnan(quarter)) quarter = 1.0;
  return inv * (2.5066282746310002 * std::fmax(1.0, quarter));
}

template <class T>
Result<T> sum_element(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r, Complex eta,
                      std::uint64_t part, std::uint64_t shell, OrderRunCache* cache) {
  if constexpr (jet_dim<T>() > 0) {
    // A mismatch here is a programming error and not bad input, so it throws instead of returning
    // an Error. With another dimension the slot layout of sum_input would not fit the cell.
    if (cell.dim != jet_dim<T>()) throw std::logic_error("a lattice jet serves only cells of its own dimension");
  }
  // A lossless k is lossless whatever the sign of its zero: -a - 0j is the
  // limit Im k -> +0 as -a + 0j is, not gain.
  k = numerics::absorbing_side(k);
  NUVREL_TRY(check_element(mode, k, cell, r, eta, part, shell, kDual<T> ? kPartSplit : kPartDirect));
  // Written as a negated range so that a NaN volume fails too. Subnormal volumes are refused as
  // well, DBL_MIN being the smallest normal double.
  if (part != kPartDirect && !(cell.abs_volume >= DBL_MIN && cell.abs_volume <= DBL_MAX))
    return Error::invalid("Ewald sums require a cell volume within the double range");
  const LatticeSumInput<T> in = sum_input<T>(mode, k, cell, r, part);
  if (part == kPartDirect) return direct::direct_shell(mode, cell.rows[0], in, shell);
  const Complex split = split_parameter(k, cell.dim, cell.abs_volume, eta);
  const double s2re = split.re * split.re - split.im * split.im, s2im = 2.0 * split.re * split.im;
  // A finite split can still overflow when squared, for a real one from about 1.3e154, so the
  // square is tested and not the split itself.
  if (!std::isfinite(s2re) || !std::isfinite(s2im))
    return Error::invalid("Ewald split squared must be finite; reduce the split parameter");
  // Only plain complex sums use the caller's cache; duals and jets run without one.
  if constexpr (num::components<T> > 1) cache = nullptr;
  Result<T> sum = ewald::ewald_sum<T>(mode, cell, in, split, part, true, cache);
  if (sum.ok()) return sum;
  const Complex automatic = split_parameter(k, cell.dim, cell.abs_volume, Complex{});
  // Tries the same sum with the automatic split, to learn whether that split is worth advising. It
  // is handed over as a callable, so the extra sum is paid for only after a failure and only if it
  // is asked for; it leaves the caller's cache alone.
  const auto serves = [&] { return ewald::ewald_sum<T>(mode, cell, in, automatic, part, true, nullptr).ok(); };
  // Judged for the split that failed, not for the automatic one. When it holds, the hint towards a
  // larger split is left out.
  const bool real_fails = ewald::no_real_split(mode, cell.dim, k, split);
  Error error = std::move(sum).error();
  if (!real_fails) error = ewald::hint_larger_split(std::move(error), split);
  return ewald::advise_split(std::move(error), split, automatic, serves, real_fails);
}

template Result<Complex> sum_element(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&, Complex,
                                     std::uint64_t, std::uint64_t, OrderRunCache*);
template Result<LatticeSumDual> sum_element(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&, Complex,
                                            std::uint64_t, std::uint64_t, OrderRunCache*);
template Result<LatticeSumJet<1>> sum_element(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                              Complex, std::uint64_t, std::uint64_t, OrderRunCache*);
template Result<LatticeSumJet<2>> sum_element(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                              Complex, std::uint64_t, std::uint64_t, OrderRunCache*);
template Result<LatticeSumJet<3>> sum_element(const LatticeSumMode&, Complex, const LatticeCell&, const Vec3&,
                                              Complex, std::uint64_t, std::uint64_t, OrderRunCache*);

// Evaluates one part with its partials. The whole Ewald sum does not depend on the split, but its
// real and reciprocal parts do. An automatic split would move with k and the volume, a dependence
// these partials do not carry, so the two parts demand an explicit one.
Result<WideLatticeSumJet> sum_jet(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r,
                                  Complex eta, std::uint64_t part, std::uint64_t shell) {
  if ((part == kPartReal || part == kPartReciprocal) && eta.re == 0.0 && eta.im == 0.0)
    return Error::invalid("component adjoints require an explicit nonzero Ewald split");
  WideLatticeSumJet w;
  // Dimensions other than 1 and 2 fall to the last branch, where sum_element throws unless the
  // dimension is 3.
  if (cell.dim == 1) {
    NUVREL_ASSIGN(const LatticeSumJet<1> j, sum_element<LatticeSumJet<1>>(mode, k, cell, r, eta, part, shell));
    w = widen_jet<1>(j);
  } else if (cell.dim == 2) {
    NUVREL_ASSIGN(const LatticeSumJet<2> j, sum_element<LatticeSumJet<2>>(mode, k, cell, r, eta, part, shell));
    w = widen_jet<2>(j);
  } else {
    NUVREL_ASSIGN(const LatticeSumJet<3> j, sum_element<LatticeSumJet<3>>(mode, k, cell, r, eta, part, shell));
    w = widen_jet<3>(j);
  }
  if (part == kPartReal || part == kPartReciprocal) {
    // The split derivatives of the two parts cancel, because their total is independent of the
    // split. One dual evaluation therefore serves both: if the real part changes by 3 per unit of
    // split, the reciprocal part changes by -3. The jet type has no slot for it, so it is written
    // into the wide jet after widening.
    NUVREL_ASSIGN(const LatticeSumDual split, sum_split_dual(mode, k, cell, r, eta, kPartSplit, shell));
    w[2] = part == kPartReal ? split.d[0] : -split.d[0];
  }
  return w;
}

// Computes the full sums of the spherical modes (l, m), one jet for each entry of orders and in
// the same sequence. Repeated orders are computed again, and an empty list gives an empty result.
// The first failure ends the call and drops the jets already made.
Result<std::vector<WideLatticeSumJet>> mode_sum_jets(std::uint32_t l, const std::vector<std::int32_t>& orders, Complex k,
                                                     const LatticeCell& cell, const Vec3& r, Complex eta) {
  std::vector<WideLatticeSumJet> out;
  out.reserve(orders.size());
  for (const std::int32_t m : orders) {
    const LatticeSumMode mode = LatticeSumMode::spherical(l, m);
    if (cell.dim == 1) {
      NUVREL_ASSIGN(const LatticeSumJet<1> j, sum_element<LatticeSumJet<1>>(mode, k, cell, r, eta, kPartSum, 0));
      out.push_back(widen_jet<1>(j));
    } else if (cell.dim == 2) {
      NUVREL_ASSIGN(const LatticeSumJet<2> j, sum_element<LatticeSumJet<2>>(mode, k, cell, r, eta, kPartSum, 0));
      out.push_back(widen_jet<2>(j));
    } else {
      NUVREL_ASSIGN(const LatticeSumJet<3> j, sum_element<LatticeSumJet<3>>(mode, k, cell, r, eta, kPartSum, 0));
      out.push_back(widen_jet<3>(j));
    }
  }
  return out;
}

}  // namespace inputs

// Plain value of one part, and the only route here by which a cache reaches the Ewald sum.
Result<Complex> sum_part(const LatticeSumMode& mode, Complex k, const LatticeCell& cell, const Vec3& r, Complex eta,
                         std::uint64_t part, std::uint64_t shell, OrderRunCache* cache) {
  return inputs::sum_element<Complex>(mode, k, cell, r, eta, part, shell, cache);
}

}  // namespace nuvrel::lattice
