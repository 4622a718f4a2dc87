/*
 * Builds the translation matrix between two cylindrical bases with each distinct coupling given by
 * a lattice sum, and its forward and reverse derivatives. For a coupling, term_of splits the
 * displacement: the part in the plane goes into the sum as its shift, the part along z becomes the
 * factor phase. per_coupling runs the sums on the pool and returns results in coupling order,
 * which are then spread over the matrix or added into gradients on the calling thread. Derivatives
 * combine the sum's jet with the chain rule through krho and phase. The record can be saved and
 * read back for later derivative calls.
 */
#include "nuvrel/cw/lattice.hpp"

#include <cmath>

#include "nuvrel/expansion/payload.hpp"
#include "nuvrel/lattice/saved_item.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::cw::expansion {

namespace {

Error sum_argument_error() {
  return Error::invalid("lattice wavenumber must be finite and nonzero; shift and eta must be finite");
}

// The lattice-sum arguments of one coupling.
struct Term {
  Complex k, krho;
  lattice::Vec3 shift{};
  double dz = 0.0;
  Complex phase;
};

Term term_of(const CylindricalLatticeExpansionRecord& r, const CylindricalCoupling& c) {
  Term t;
  // pol_key is 0 where equal wavenumbers were folded, and ks[0] is then right for both
  // polarizations.
  t.k = r.ks[c.pol_key];
  t.krho = numerics::root_on_side(numerics::csqrt(t.k * t.k - Complex(c.kz * c.kz)), t.k);
  const basis::Position& d = r.destination.positions[c.destination_position];
  const basis::Position& s = r.source.positions[c.source_position];
  // Source minus destination, the opposite of the displacement in element. The z part stays zero
  // here because dz acts through phase alone.
  t.shift = {s[0] - d[0], s[1] - d[1], 0.0};
  t.dz = s[2] - d[2];
  // exp(-i kz dz), reduced where kz dz leaves the double range; a dz beyond
  // it as the phases of the two positions.
  t.phase = std::isfinite(t.dz) ? expi_product(-c.kz, t.dz) : expi_product(-c.kz, s[2]) * expi_product(c.kz, d[2]);
  return t;
}

// One task per coupling on the pool, always; the lowest failing coupling's error.
template <class T, class F>
Result<std::vector<T>> per_coupling(const CylindricalLatticeExpansionRecord& r, F&& f) {
  const auto& cs = r.couplings.couplings;
  // Sized before the tasks start, so each writes its own element.
  std::vector<T> out(cs.size());
  NUVREL_TRY(threads::for_each_chunk(cs.size(), 1, 1, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t c = b; c < e; ++c) {
      // Passes the table's own element, not a copy: lattice_pullback finds the coupling's index
      // from its address.
      NUVREL_ASSIGN(out[c], f(cs[c], term_of(r, cs[c])));
    }
    return Ok{};
  }));
  return out;
}

// The jet of the sum alone, without phase. The code below reads slot 0 as the value, 1 as the
// derivative by krho, and from 3, 6 and 9 on those by shift, kpar and the lattice vectors.
Result<lattice::WideLatticeSumJet> jet_of(const CylindricalLatticeExpansionRecord& r, const CylindricalCoupling& c,
                                          const Term& t) {
  return lattice::inputs::sum_jet(lattice::LatticeSumMode::cylinder(c.order_difference), t.krho, r.cell, t.shift,
                                  r.eta, lattice::kPartSum, 0);
}

}  // namespace

Result<CylindricalLatticeExpansion> lattice_expansion(basis::CylindricalBasis destination,
                                                      basis::CylindricalBasis source, const basis::Wavenumbers& ks,
                                                      lattice::LatticeCell cell, Complex eta) {
  NUVREL_TRY(basis::check_cylindrical(destination));
  NUVREL_TRY(basis::check_cylindrical(source));
  NUVREL_TRY(basis::check_media(ks, true, false));
  if (cell.dim > 2) return Error::invalid("invalid lattice wave degree or dimension");
  if (!isfinite(eta)) return sum_argument_error();
  CylindricalLatticeExpansion out;
  NUVREL_ASSIGN(out.record.couplings, couplings(destination.entries, source.entries, ks));
  out.record.cell = std::move(cell);
  out.record.destination = std::move(destination);
  out.record.source = std::move(source);
  out.record.ks = ks;
  out.record.eta = eta;
  const CylindricalLatticeExpansionRecord& r = out.record;
  NUVREL_ASSIGN(const std::vector<Complex> values,
                per_coupling<Complex>(r, [&](const CylindricalCoupling& c, const Term& t) -> Result<Complex> {
                  NUVREL_ASSIGN(const Complex l, lattice::sum_part(lattice::LatticeSumMode::cylinder(c.order_difference),
                                                                   t.krho, r.cell, t.shift, r.eta, lattice::kPartSum, 0));
                  return l * t.phase;
                }));
  NUVREL_ASSIGN(out.values, coupled_matrix(r.destination, r.source, r.couplings,
                                           [&](std::uint64_t c, std::uint8_t) { return values[c]; }));
  return out;
}

Result<numerics::ComplexMatrix> lattice_pushforward(const CylindricalLatticeExpansionRecord& r,
                                                    std::span<const basis::Position> destination_tangent,
                                                    std::span<const basis::Position> source_tangent,
                                                    const basis::Wavenumbers& ks_tangent,
                                                    const std::vector<double>& kpar_tangent,
                                                    const lattice::RealMatrixView& vectors_tangent,
                                                    std::optional<std::span<const double>> axial) {
  NUVREL_TRY(nuvrel::expansion::check_tangents({destination_tangent, source_tangent, ks_tangent},
                                                r.destination.positions.size(), r.source.positions.size()));
  NUVREL_ASSIGN(const lattice::LatticeSumTangent lt,
                lattice::validate_lattice_tangent(kpar_tangent, vectors_tangent, r.cell.dim));
  std::vector<double> list;
  if (axial) {
    list = axial_wavenumbers(r.destination.entries, r.source.entries);
    bool ok = axial->size() == list.size();
    for (double v : *axial) ok = ok && std::isfinite(v);
    if (!ok) return Error::invalid("axial tangent must be finite and match the shared wavenumbers");
  }
  using Pair = std::array<Complex, 2>;
  NUVREL_ASSIGN(const std::vector<Pair> tangents,
                per_coupling<Pair>(r, [&](const CylindricalCoupling& c, const Term& t) -> Result<Pair> {
                  NUVREL_ASSIGN(const lattice::WideLatticeSumJet jet, jet_of(r, c, t));
                  const double dkz = axial ? (*axial)[axial_index(list, c.kz)] : 0.0;
                  const basis::Position& td = destination_tangent[c.destination_position];
                  const basis::Position& ts = source_tangent[c.source_position];
                  // Each task copies the checked lattice tangent and fills in its own dr and dk,
                  // leaving lt untouched for the others.
                  lattice::LatticeSumTangent tan = lt;
                  tan.dr = {ts[0] - td[0], ts[1] - td[1], 0.0};
                  // phase is exp(-i kz dz), so its tangent is -i q phase with q the tangent of kz
                  // dz. For kz = 2, dz = 0.5, dkz = 0.1 and a dz tangent of 0.3, q = 0.05 + 0.6 =
                  // 0.65.
                  const double q = t.dz * dkz + c.kz * (ts[2] - td[2]);
                  const Complex dp = Complex{0.0, -q} * t.phase;
                  Pair out;
                  for (int w = 0; w < 2; ++w) {
                    // From krho^2 = k^2 - kz^2: with k = 5, kz = 3, krho = 4, a k tangent of 0.4
                    // and dkz = 0 give 2 / 4 = 0.5.
                    tan.dk = (t.k * ks_tangent[w] - Complex(c.kz * dkz)) / t.krho;
                    out[w] = lattice::batch::contract_jet(jet, tan) * t.phase + jet[0] * dp;
                  }
                  return out;
                }));
  auto entry = [&](std::uint64_t c, std::uint8_t pol) { return tangents[c][pol]; };
  NUVREL_ASSIGN(numerics::ComplexMatrix m, coupled_matrix(r.destination, r.source, r.couplings, entry));
  NUVREL_TRY(finite_or(nuvrel::expansion::kPeriodicDerivative, m.data));
  return m;
}

Result<CylindricalLatticeGradient> lattice_pullback(const CylindricalLatticeExpansionRecord& r,
                                                    const numerics::ComplexMatrix& cotangent, bool axial) {
  const std::uint64_t rows = r.destination.entries.size();
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, rows, r.source.entries.size(),
                                                "invalid periodic expansion cotangent"));
  const auto& cs = r.couplings.couplings;
  // Cotangents are gathered per coupling and polarization, so a lattice jet is computed once
  // however many matrix entries use it. Unlike the plain pullback, couplings with a zero cotangent
  // are evaluated too, and their errors are returned.
  const std::vector<std::array<Complex, 2>> gathered = coupled_sums(r.destination, r.source, r.couplings, cotangent);
  // Per coupling: ks (2), shift (3), kpar (3), lattice (9), axial.
  struct Part {
    std::array<Complex, 2> ks{};
    std::array<double, 3> shift{};
    std::array<double, 3> kpar{};
    std::array<double, 9> a{};
    double axial = 0.0;
  };
  NUVREL_ASSIGN(const std::vector<Part> parts,
                per_coupling<Part>(r, [&](const CylindricalCoupling& c, const Term& t) -> Result<Part> {
                  NUVREL_ASSIGN(const lattice::WideLatticeSumJet jet, jet_of(r, c, t));
                  // Valid only because c refers to an element of cs, as per_coupling passes it.
                  const std::uint64_t ci = static_cast<std::uint64_t>(&c - cs.data());
                  const Complex s0 = gathered[ci][0], s1 = gathered[ci][1], s = s0 + s1;
                  Part p;
                  // The sum depends on krho, not on k directly, hence the factor dkrho/dk = k /
                  // krho.
                  const Complex dv_dk = jet[1] * (t.k / t.krho) * t.phase;
                  p.ks = {s0 * conj(dv_dk), s1 * conj(dv_dk)};
                  // Real parameters take the real part of conj(cotangent) times derivative; ks
                  // above stays complex.
                  for (int j = 0; j < 2; ++j) p.shift[j] = real(conj(s) * jet[3 + j] * t.phase);
                  // dz enters through phase only, whose derivative by dz is -i kz phase.
                  p.shift[2] = real(conj(s) * jet[0] * Complex{0.0, -c.kz} * t.phase);
                  for (int j = 0; j < 3; ++j) p.kpar[j] = real(conj(s) * jet[6 + j] * t.phase);
                  for (int j = 0; j < 9; ++j) p.a[j] = real(conj(s) * jet[9 + j] * t.phase);
                  // kz acts twice: through krho, with dkrho/dkz = -kz / krho, and through phase,
                  // with the factor -i dz.
                  const Complex dv_dkz = jet[1] * (-c.kz / t.krho) * t.phase + jet[0] * Complex{0.0, -t.dz} * t.phase;
                  p.axial = real(conj(s) * dv_dkz);
                  return p;
                }));
  const std::uint64_t dim = r.cell.dim;
  CylindricalLatticeGradient out;
  NUVREL_ASSIGN(out.gradient, basis::zero_gradient(r.destination.positions.size(), r.source.positions.size()));
  NUVREL_ASSIGN(out.kpar, numerics::alloc_buffer<double>(dim));
  NUVREL_ASSIGN(out.vectors, numerics::alloc_buffer<double>(dim * dim));
  std::vector<double> list;
  if (axial) {
    list = axial_wavenumbers(r.destination.entries, r.source.entries);
    out.axial.assign(list.size(), 0.0);
  }
  // In coupling order on this thread: the sums do not depend on the threads.
  for (std::uint64_t ci = 0; ci < cs.size(); ++ci) {
    const Part& p = parts[ci];
    out.gradient.ks[0] += p.ks[0];
    out.gradient.ks[1] += p.ks[1];
    for (int k = 0; k < 3; ++k) {
      // The shift is source minus destination, so its gradient is taken from the destination and
      // added to the source.
      out.gradient.destination[cs[ci].destination_position][k] -= p.shift[k];
      out.gradient.source[cs[ci].source_position][k] += p.shift[k];
    }
    for (std::uint64_t j = 0; j < dim; ++j) out.kpar[j] += p.kpar[j];
    // p.a holds rows of three for i, while vectors is dim wide with j as the column. For dim = 2
    // the slot i = 1, j = 0 moves from p.a[3] to vectors[1]; slots at or beyond dim are not
    // copied.
    for (std::uint64_t i = 0; i < dim; ++i)
      for (std::uint64_t j = 0; j < dim; ++j) out.vectors[j * dim + i] += p.a[3 * i + j];
    if (axial) out.axial[axial_index(list, cs[ci].kz)] += p.axial;
  }
  NUVREL_TRY(finite_or(nuvrel::expansion::kPeriodicDerivative, out.gradient.destination, out.gradient.source,
                       out.gradient.ks, out.kpar, out.vectors, out.axial));
  return out;
}

// ---- saved state ---------------------------------------------------------------

namespace {

// The lattice's part of the saved state. fields names the members once for V to walk, so the order
// of the calls sets the stored order and changing it changes the layout; write_lattice_state fills
// the struct in member order too.
template <class L>
struct LatticeTail {
  Complex eta{};
  saved::Geometry<L> cell{};
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.eta);
    v.value(s.cell);
  }
};

namespace ex = nuvrel::expansion;
using LatticePayload = ex::PayloadWith<ex::CylindricalSide, ex::CylindricalSide, LatticeTail>;

}  // namespace

Result<std::uint64_t> lattice_state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return LatticePayload::length(a, b, c, d);
}

Result<numerics::Buffer<std::uint8_t>> write_lattice_state(const CylindricalLatticeExpansionRecord& r) {
  return LatticePayload::write(r, {r.eta, r.cell});
}

Result<CylindricalLatticeExpansionRecord> read_lattice_state(std::span<const std::uint8_t> payload) {
  NUVREL_ASSIGN(LatticePayload::State<saved::Data> s, LatticePayload::read(payload));
  CylindricalLatticeExpansionRecord r;
  r.ks = {s.k0, s.k1};
  NUVREL_TRY(basis::check_media(r.ks, true, false));
  // The same limits as in lattice_expansion, but a violation here is reported as an invalid state.
  if (s.cell.dim > 2 || !isfinite(s.eta)) return saved::invalid_state();
  // The table is rebuilt from the entries while they are still in s; the order differences it
  // yields are then tested.
  NUVREL_ASSIGN(r.couplings, couplings(s.destination.entries, s.source.entries, r.ks));
  // A recording summed every coupling, so none has an order difference the
  // lattice sums refuse.
  for (const CylindricalCoupling& c : r.couplings.couplings)
    if (numerics::unsigned_abs(c.order_difference) > basis::kMaxCylindricalOrder) return saved::invalid_state();
  r.cell = s.cell;
  r.destination = std::move(s.destination);
  r.source = std::move(s.source);
  r.eta = s.eta;
  return r;
}

}  // namespace nuvrel::cw::expansion
