// The recorded expansion of plane waves in a spherical or cylindrical basis:
// values, derivatives in the positions and wave vectors, saved state. The
// angular work is done once per distinct mode label and plane wave, the
// phase once per position and plane wave.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/pw/expand.hpp"
#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::pw::expand {

namespace {

using numerics::ComplexMatrix;
using Jet3 = polarization::Jet3;
using Point = basis::Position;

// Relative tolerance for matching a wave's kz to a mode's: 16 units of 2^-52, so around kz = 1 a
// difference of about 3.6e-15 still matches.
constexpr double kMatch = 3.552713678800501e-15;  // 2^-48
const char* const kDerivative = "non-finite plane-expansion derivative";

// Relies on the cylindrical basis being the second alternative of the variant; reordering the
// alternatives would break it without a compile error.
bool is_cylindrical(const basis::TaggedBasis& b) { return b.index() == 1; }

// The distinct labels in order of first appearance, one representative
// mode each, and every mode's label index.
struct ModeTable {
  // Index into the basis entries of the first mode with each label.
  std::vector<std::size_t> first;
  // Parallel to first; left zero for a cylindrical basis, whose amplitudes have no prefactor.
  std::vector<Complex> prefactor;
  // One per mode: the index of its label in first, and so in the amplitude arrays built from this
  // table.
  std::vector<std::size_t> key;
};

// Modes that differ only in position share a label. With labels A, B, A the result is first = {0,
// 1} and key = {0, 1, 0}, so the amplitude of A is worked out once per wave and used twice.
ModeTable mode_table(const basis::TaggedBasis& b) {
  ModeTable t;
  std::map<std::tuple<std::int64_t, std::int32_t, std::uint8_t>, std::size_t> seen;
  auto add = [&](std::size_t i, std::int64_t a, std::int32_t m, std::uint8_t p, Complex pre) {
    // The size is read before the push below, so a new label gets the index of the slot it is
    // about to fill; a known label keeps its old one.
    auto [it, fresh] = seen.try_emplace({a, m, p}, t.first.size());
    if (fresh) {
      t.first.push_back(i);
      t.prefactor.push_back(pre);
    }
    t.key.push_back(it->second);
  };
  if (const auto* s = std::get_if<basis::SphericalBasis>(&b)) {
    for (std::size_t i = 0; i < s->entries.size(); ++i) {
      const auto& md = s->entries[i].mode;
      add(i, md.l, md.m, md.pol, spherical_prefactor(md.l, md.m));
    }
  } else {
    const auto& c = std::get<basis::CylindricalBasis>(b);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const auto& md = c.entries[i].mode;
      std::int64_t bits;
      // The bits of kz serve as an exact integer key. Values that differ in the last bit, or 0.0
      // and -0.0, become separate labels, which costs some repeated work but does not change the
      // result.
      std::memcpy(&bits, &md.kz, sizeof bits);
      add(i, bits, md.m, md.pol, Complex{});
    }
  }
  return t;
}

std::size_t mode_count(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) { return x.entries.size(); }, b);
}
const std::vector<Point>& positions_of(const basis::TaggedBasis& b) {
  return std::visit([](const auto& x) -> const std::vector<Point>& { return x.positions; }, b);
}
// Index into positions_of(b) for mode i; several modes may name the same position.
std::uint64_t position_of(const basis::TaggedBasis& b, std::size_t i) {
  return std::visit([&](const auto& x) { return x.entries[i].position; }, b);
}

Jet3 constant(Complex v) { return Jet3::constant(v); }

// The tolerance scales with the larger magnitude, so a zero kz matches only zero. An axial
// component with any imaginary part matches nothing.
bool cylindrical_match(const basis::CylindricalMode& md, Complex kz, std::uint8_t p) {
  if (kz.im != 0.0 || md.pol != p) return false;
  return std::fabs(md.kz - kz.re) <= kMatch * std::fmax(std::fabs(md.kz), std::fabs(kz.re));
}

// One amplitude per label at the plane wave (k, p), values only.
std::vector<Complex> label_values(const ExpansionContext& c, const ModeTable& t, const Vec3& k,
                                  const polarization::WaveDirection& d, std::uint8_t p) {
  std::vector<Complex> a(t.first.size());
  for (std::size_t q = 0; q < a.size(); ++q) {
    if (const auto* s = std::get_if<basis::SphericalBasis>(&c.basis)) {
      a[q] = spherical_amplitude(s->entries[t.first[q]].mode, t.prefactor[q], k[2], d, p, c.helicity);
    } else {
      const auto& md = std::get<basis::CylindricalBasis>(c.basis).entries[t.first[q]].mode;
      // A cylindrical mode that the wave does not match gets amplitude zero, not an error.
      a[q] = (k[2].im != 0.0 || !cylindrical_match(md, k[2], p)) ? Complex{} : cylindrical_amplitude(md.m, d);
    }
  }
  return a;
}

// The same as jets in (kx, ky, kz); not on the axis.
Result<std::vector<Jet3>> label_jets(const ExpansionContext& c, const ModeTable& t, const Vec3& k,
                                     const polarization::WaveDirection& d, std::uint8_t p) {
  // The four jets are cos phi, sin phi, the wave number and the transverse wave number, each with
  // its derivatives in kx, ky and kz. On the axis phi has no derivative, hence the restriction
  // above.
  NUVREL_ASSIGN(const auto dir, polarization::direction_derivative(k, d));
  const Jet3 &cphi = dir[0], &sphi = dir[1], &kn = dir[2], &krho = dir[3];
  using namespace numerics::jet;
  std::vector<Jet3> a(t.first.size());
  if (is_cylindrical(c.basis)) {
    // Starts as a copy only to have the right shape: the value and all three derivatives are
    // replaced below. The power u^m then equals i^m e^(-i m phi), as in cylindrical_amplitude.
    Jet3 u = sphi;  // sin phi + i cos phi
    u.v = sphi.v + mul_i(cphi.v);
    for (int i = 0; i < 3; ++i) u.d[i] = sphi.d[i] + mul_i(cphi.d[i]);
    for (std::size_t q = 0; q < a.size(); ++q) {
      const auto& md = std::get<basis::CylindricalBasis>(c.basis).entries[t.first[q]].mode;
      // The match is a selection, not a function to differentiate: a mismatched label is zero with
      // zero derivatives, and the derivative along kz is dropped by the callers.
      a[q] = cylindrical_match(md, k[2], p) ? powi(u, md.m) : constant(Complex{});
    }
    return a;
  }
  // Seeded as the third variable, to agree with the order (kx, ky, kz) in which callers read d[0],
  // d[1] and d[2].
  Jet3 kz = Jet3::variable(k[2], 2);
  const Jet3 cos_t = div(kz, kn), sin_t = div(krho, kn);
  Jet3 e = cphi;  // cos phi - i sin phi
  e.v = cphi.v - mul_i(sphi.v);
  for (int i = 0; i < 3; ++i) e.d[i] = cphi.d[i] - mul_i(sphi.d[i]);
  const auto& s = std::get<basis::SphericalBasis>(c.basis);
  for (std::size_t q = 0; q < a.size(); ++q) {
    const basis::SphericalMode& md = s.entries[t.first[q]].mode;
    if (c.helicity && md.pol != p) {
      a[q] = constant(Complex{});
      continue;
    }
    const std::int32_t l = static_cast<std::int32_t>(md.l), m = md.m;
    const Jet3 f = sf::legendre::pi_tau_jet<3>(l, m, cos_t, sin_t, p, md.pol, c.helicity);
    // The prefactor depends on the mode alone, so it scales the value and the derivatives alike.
    a[q] = scale(mul(powi(e, m), f), t.prefactor[q]);
  }
  return a;
}

// One phase per position, not per mode; callers look it up through position_of.
std::vector<Complex> position_phases(const ExpansionContext& c, const Vec3& k) {
  const auto& pos = positions_of(c.basis);
  std::vector<Complex> e(pos.size());
  for (std::size_t i = 0; i < pos.size(); ++i) e[i] = phase(k, pos[i]);
  return e;
}

using numerics::ceil_div;


// The length test comes first in the chain, so the two lists can be walked together afterwards. A
// cylindrical basis needs a real axial component because its modes are labelled by a real kz.
Status check_waves(const basis::TaggedBasis& b, std::span<const Vec3> vectors, std::span<const std::uint8_t> pols) {
  bool ok = !vectors.empty() && pols.size() == vectors.size() &&
            std::all_of(pols.begin(), pols.end(), [](std::uint8_t p) { return p <= 1; });
  if (ok && is_cylindrical(b))
    ok = std::all_of(vectors.begin(), vectors.end(), [](const Vec3& k) { return k[2].im == 0.0; });
  if (!ok) return Error::invalid(kWaveInputs);
  return ok_status();
}

Status check_basis(const basis::TaggedBasis& b) {
  if (const auto* c = std::get_if<basis::CylindricalBasis>(&b)) return basis::check_cylindrical(*c);
  return basis::check_spherical(std::get<basis::SphericalBasis>(b));
}

}  // namespace

// Requires at least one wave, polarizations of 0 or 1 and, for a cylindrical basis, real axial
// components. The derivative functions below do not test these properties of the context again.
template <>
Status ExpansionState<saved::Data>::check(const ExpansionState& s) {
  if (s.vectors.empty()) return saved::invalid_state();
  for (std::uint8_t p : s.polarizations)
    if (p > 1) return saved::invalid_state();
  if (is_cylindrical(s.basis))
    for (const Vec3& k : s.vectors)
      if (k[2].im != 0.0) return saved::invalid_state();
  return ok_status();
}

Result<ExpansionRecord> expansion(basis::TaggedBasis b, std::vector<Vec3> vectors,
                                  std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors) {
  // Both checks read the arguments, so they must come before the moves into the context; after
  // those only c may be read.
  NUVREL_TRY(check_basis(b));
  NUVREL_TRY(check_waves(b, vectors, polarizations));
  ExpansionRecord out;
  ExpansionContext& c = out.context;
  c.basis = std::move(b);
  c.vectors = std::move(vectors);
  c.polarizations = std::move(polarizations);
  c.helicity = helicity;
  c.fixed_vectors = fixed_vectors;
  // Built once, then only read by the parallel chunks.
  const ModeTable t = mode_table(c.basis);
  const std::uint64_t m = mode_count(c.basis), n = c.vectors.size();
  NUVREL_ASSIGN(out.values, numerics::alloc_complex(m, n));
  ComplexMatrix& y = out.values;
  // Each wave j fills its own column, so the chunks write to separate elements and need no lock.
  NUVREL_TRY(threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b0, std::uint64_t e0) -> Status {
    for (std::uint64_t j = b0; j < e0; ++j) {
      const Vec3& k = c.vectors[j];
      NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
      const std::vector<Complex> a = label_values(c, t, k, d, c.polarizations[j]);
      const std::vector<Complex> e = position_phases(c, k);
      for (std::uint64_t i = 0; i < m; ++i) {
        y(i, j) = e[position_of(c.basis, i)] * a[t.key[i]];
        // A wave that grows past the double range at a position.
        if (!isfinite(y(i, j))) return Error::non_finite("plane translation phase overflow");
      }
    }
    return ok_status();
  }));
  return out;
}

// Directional derivative of the values for position tangents dr and wave vector tangents dk. Each
// value is y = a e, with amplitude a and phase e = e^(i k.r), so dy = (a i (k.dr + dk.r) + da) e.
Result<ComplexMatrix> pushforward(const ExpansionContext& c, std::span<const Point> dr, std::span<const Vec3> dk) {
  const auto& pos = positions_of(c.basis);
  const std::uint64_t m = mode_count(c.basis), n = c.vectors.size();
  if (dr.size() != pos.size() || dk.size() != n || !std::all_of(dr.begin(), dr.end(), finite3) ||
      !std::all_of(dk.begin(), dk.end(), finite3))
    return Error::invalid("invalid plane-expansion tangents");
  const ModeTable t = mode_table(c.basis);
  // In a cylindrical basis kz is tied to the mode labels and cannot vary, so the tangent's third
  // component is cleared below.
  const int dims = is_cylindrical(c.basis) ? 2 : 3;
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(m, n));
  NUVREL_TRY(threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b0, std::uint64_t e0) -> Status {
    for (std::uint64_t j = b0; j < e0; ++j) {
      const Vec3& k = c.vectors[j];
      Vec3 kd = dk[j];
      for (int x = dims; x < 3; ++x) kd[x] = Complex{};
      // Fixed wave vectors ignore dk, though it must still have the right length and finite
      // entries.
      if (c.fixed_vectors) kd = Vec3{};
      auto nonzero = [](Complex z) { return z.re != 0.0 || z.im != 0.0; };
      NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
      // On the z axis a tangent along kz keeps the wave there, where its
      // amplitudes do not depend on kz: only the phase moves.
      const bool on_axis = d.krho.re == 0.0 && d.krho.im == 0.0;
      // When the amplitudes do not change, plain values wrapped as constant jets suffice. This
      // saves the derivative work and also avoids label_jets on the axis for a tangent along kz.
      const bool moves = nonzero(kd[0]) || nonzero(kd[1]) || (nonzero(kd[2]) && !on_axis);
      std::vector<Jet3> a;
      if (moves) {
        NUVREL_ASSIGN(a, label_jets(c, t, k, d, c.polarizations[j]));
      } else {
        for (const Complex& v : label_values(c, t, k, d, c.polarizations[j])) a.push_back(constant(v));
      }
      std::vector<Complex> e(pos.size()), s(pos.size());
      for (std::size_t p = 0; p < pos.size(); ++p) {
        e[p] = phase(k, pos[p]);
        const Complex dot = (k[0] * dr[p][0] + k[1] * dr[p][1]) + k[2] * dr[p][2];
        const Complex kdr = (kd[0] * pos[p][0] + kd[1] * pos[p][1]) + kd[2] * pos[p][2];
        // Logarithmic derivative of the phase: i times the change of k.r, from the moved position
        // and the moved wave vector.
        s[p] = mul_i(dot + kdr);
      }
      for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t p = position_of(c.basis, i);
        const Jet3& aq = a[t.key[i]];
        const Complex da = (aq.d[0] * kd[0] + aq.d[1] * kd[1]) + aq.d[2] * kd[2];
        out(i, j) = (aq.v * s[p] + da) * e[p];
      }
    }
    return ok_status();
  }));
  // The tangents were finite, but products can still overflow; this turns such a result into an
  // error.
  NUVREL_TRY(finite_or(kDerivative, out.data));
  return out;
}

// The transpose of pushforward: for a cotangent g of the values, the results satisfy Re sum
// conj(g) dy = sum rbar.dr + Re sum conj(kbar) dk.
Result<ExpansionCotangents> pullback(const ExpansionContext& c, const ComplexMatrix& g) {
  const auto& pos = positions_of(c.basis);
  const std::uint64_t m = mode_count(c.basis), n = c.vectors.size();
  if (g.rows != m || g.cols != n || !std::all_of(g.data.begin(), g.data.end(), [](Complex z) { return isfinite(z); }))
    return Error::invalid("invalid plane-expansion cotangent");
  const ModeTable t = mode_table(c.basis);
  const int dims = is_cylindrical(c.basis) ? 2 : 3;
  ExpansionCotangents out;
  out.vectors.assign(n, Vec3{});
  // At most 64 groups of consecutive waves: n = 10 gives 10 groups of one, n = 200 gives 50 groups
  // of four. The grouping depends on n alone, so the rounding of the position sums does not vary
  // with the number of threads.
  const std::uint64_t per = std::max<std::uint64_t>(1, ceil_div(n, 64)), groups = ceil_div(n, per);
  // All waves add to the same positions, so each group sums into an array of its own and the
  // arrays are joined after the parallel part.
  std::vector<std::vector<Point>> partial(groups, std::vector<Point>(pos.size(), Point{}));
  NUVREL_TRY(threads::for_each_chunk(groups, 1, 2, [&](std::uint64_t b0, std::uint64_t e0) -> Status {
    for (std::uint64_t gi = b0; gi < e0; ++gi) {
      std::vector<Point>& rbar = partial[gi];
      for (std::uint64_t j = gi * per; j < std::min(n, (gi + 1) * per); ++j) {
        const Vec3& k = c.vectors[j];
        NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
        std::vector<Jet3> a;
        // Free wave vectors need the derivatives for every wave, since here no tangent is known
        // that could make them unnecessary.
        if (!c.fixed_vectors) {
          NUVREL_ASSIGN(a, label_jets(c, t, k, d, c.polarizations[j]));
        } else {
          for (const Complex& v : label_values(c, t, k, d, c.polarizations[j])) a.push_back(constant(v));
        }
        const std::vector<Complex> e = position_phases(c, k);
        // Needs no partial copy: wave j belongs to exactly one group.
        Vec3& kbar = out.vectors[j];
        for (std::uint64_t i = 0; i < m; ++i) {
          const std::uint64_t p = position_of(c.basis, i);
          const Jet3& aq = a[t.key[i]];
          const Complex ybar = g(i, j);
          // dy/dr_x = i k_x y, so the position cotangent is Re(conj(ybar) i y k_x); w holds the
          // factor common to the three axes.
          const Complex w = mul_i(conj(ybar) * (e[p] * aq.v));
          for (int x = 0; x < 3; ++x) rbar[p][x] += (w * k[x]).re;
          if (c.fixed_vectors) continue;
          // Adds ybar conj(dy/dk_x). With dims = 2 the kz cotangent of a cylindrical basis stays
          // zero, matching the tangent that pushforward clears.
          for (int x = 0; x < dims; ++x)
            kbar[x] = kbar[x] + ybar * conj(e[p] * (aq.d[x] + mul_i(pos[p][x] * aq.v)));
        }
      }
    }
    return ok_status();
  }));
  // Added in group order on the calling thread, which keeps the sum reproducible.
  out.positions.assign(pos.size(), Point{});
  for (const auto& r : partial)
    for (std::size_t p = 0; p < pos.size(); ++p)
      for (int x = 0; x < 3; ++x) out.positions[p][x] += r[p][x];
  NUVREL_TRY(finite_or(kDerivative, out.positions, out.vectors));
  return out;
}

}  // namespace nuvrel::pw::expand

namespace nuvrel::saved {

// Works out the size from counts alone, without building a context. Vectors and polarizations both
// have one entry per wave; the computed values are not part of the state.
Result<std::uint64_t> Codec<pw::expand::ExpansionContext>::size(std::uint64_t modes, std::uint64_t positions,
                                                                 std::uint64_t waves, bool cylindrical) {
  pw::expand::ExpansionState<Dims> d;
  d.vectors.n = waves;
  d.polarizations.n = waves;
  d.basis = {cylindrical ? basis::BasisKind::Cylindrical : basis::BasisKind::Spherical, modes, positions};
  return state_size(d);
}

}  // namespace nuvrel::saved
