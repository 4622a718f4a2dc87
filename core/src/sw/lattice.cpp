// Spherical lattice expansions, their derivatives and the tabulated form.
#include "nuvrel/sw/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nuvrel/expansion/expansion.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::sw::plan {

// Cuts the harmonics of degrees 0 to degree_limit into pieces of consecutive orders within one
// degree. More degrees than target pieces leaves each degree whole; otherwise long degrees are
// split. For n = 16, degree_limit = 3 and target = 8 the step is 2, and degree 3 becomes the
// orders -3 to -2, -1 to 0, 1 to 2 and 3 alone.
std::vector<HarmonicPiece> harmonic_pieces(std::uint64_t n, std::int32_t degree_limit, std::uint64_t target) {
  const std::uint64_t degrees = static_cast<std::uint64_t>(degree_limit) + 1;
  // Rounded up, and n must be at least 1: a step of zero would keep the order loop from advancing.
  const std::uint64_t step = target > degrees ? (n + target - 1) / target : n;
  std::vector<HarmonicPiece> out;
  for (std::int32_t p = 0; p <= degree_limit; ++p)
    for (std::int64_t s = -p; s <= p; s += static_cast<std::int64_t>(step)) {
      // The last piece of a degree is cut off at order p and may be shorter than the step.
      const std::int64_t last = std::min<std::int64_t>(p, s + static_cast<std::int64_t>(step) - 1);
      out.push_back({p, static_cast<std::int32_t>(s), static_cast<std::int32_t>(last)});
    }
  return out;
}

}  // namespace nuvrel::sw::plan

namespace nuvrel::sw::expansion {

namespace {

using numerics::kFourPi;
// Coefficients per run of groups: bounds the temporaries whatever the matrix.
constexpr std::uint64_t kRunHarmonics = std::uint64_t{1} << 20;

using basis::SphericalBasis;
using basis::SphericalMode;

// Groups in runs whose harmonic tables together stay below kRunHarmonics.
template <class F>
Status for_each_run(const std::vector<ExpansionGroup>& groups, F&& run) {
  std::uint64_t begin = 0;
  while (begin < groups.size()) {
    std::uint64_t end = begin, weight = 0;
    while (end < groups.size()) {
      const std::uint64_t w = groups[end].plan->harmonic_count();
      // A run takes at least one group, so a group above the limit forms a run of its own and the
      // outer loop still advances. Group sizes 600000, 500000 and 100 give two runs: the first
      // group alone, then the other two.
      if (end > begin && weight + w > kRunHarmonics) break;
      weight += w;
      ++end;
    }
    NUVREL_TRY(run(begin, end));
    begin = end;
  }
  return Ok{};
}

// One task per (group, harmonic piece) of a run, parallel on the pool.
struct PieceTask {
  std::uint64_t group;  // index within the run
  plan::HarmonicPiece piece;
};

std::vector<PieceTask> piece_tasks(const std::vector<ExpansionGroup>& groups, std::uint64_t begin, std::uint64_t end) {
  // At least one, as this is the divisor for the target.
  const std::uint64_t g = std::max<std::uint64_t>(end - begin, 1);
  const std::uint64_t t = threads::current_num_threads();
  // Threads per group, rounded up: 16 threads and 3 groups ask for 6 pieces per group. With at
  // least as many groups as threads the target is 1, and each degree stays whole.
  const std::uint64_t target = (t + g - 1) / g;
  std::vector<PieceTask> tasks;
  for (std::uint64_t i = begin; i < end; ++i) {
    const plan::TranslationPlan& p = *groups[i].plan;
    for (const plan::HarmonicPiece& piece : plan::harmonic_pieces(p.harmonic_count(), static_cast<std::int32_t>(p.degree_limit), target))
      tasks.push_back({i - begin, piece});
  }
  return tasks;
}

Status run_tasks(std::uint64_t n, threads::FunctionRef<Status(std::uint64_t)> body) {
  // Tasks are handed out one at a time, since lattice sums can differ much in cost; an error ends
  // its chunk at once.
  return threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t i = b; i < e; ++i) NUVREL_TRY(body(i));
    return Ok{};
  });
}

// The lattice sums take source minus destination, the negative of the group's displacement. Both
// derivatives below have to account for this sign.
lattice::Vec3 shift_of(const ExpansionGroup& g) {
  return {-g.displacement[0], -g.displacement[1], -g.displacement[2]};
}

lattice::LatticeSumMode mode_of(std::int32_t p, std::int32_t s) {
  return lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(p), s);
}

// Writes a group's block of group sums: a column of source polarization 1
// reads slot 1.
Status scatter(const ExpansionGroup& g, const SphericalBasis& source, const Complex* slot0, const Complex* slot1,
               numerics::ComplexMatrix& out) {
  const plan::TranslationPlan& p = *g.plan;
  const std::uint64_t rows = p.destinations, n = p.harmonic_count();
  NUVREL_ASSIGN(numerics::Buffer<Complex> b0, plan::group_sums(p, {slot0, n}));
  numerics::Buffer<Complex> b1;
  // Equal pointers tell that both polarizations share one harmonic table, so the second set of
  // group sums is skipped and b1 stays empty.
  if (slot1 != slot0) {
    NUVREL_ASSIGN(b1, plan::group_sums(p, {slot1, n}));
  }
  for (std::uint64_t c = 0; c < p.sources; ++c) {
    const bool second = slot1 != slot0 && source.entries[g.cols[c]].mode.pol == 1;
    const Complex* block = second ? b1.data() : b0.data();
    for (std::uint64_t r = 0; r < rows; ++r) out(g.rows[r], g.cols[c]) = block[c * rows + r];
  }
  return Ok{};
}

// Offsets of each group's harmonic table in a run's scratch.
std::vector<std::uint64_t> table_offsets(const std::vector<ExpansionGroup>& groups, std::uint64_t begin,
                                         std::uint64_t end) {
  // One entry more than there are groups: the last is the total of the run, and also the distance
  // between the two wavenumber slots. Tables of 9 and 16 harmonics give 0, 9, 25.
  std::vector<std::uint64_t> off(end - begin + 1, 0);
  for (std::uint64_t i = begin; i < end; ++i) off[i - begin + 1] = off[i - begin] + groups[i].plan->harmonic_count();
  return off;
}

}  // namespace

Status check_degrees(const std::vector<ExpansionGroup>& groups) {
  // The limit of a plan covers the sum of a destination and a source degree, so it can pass the
  // bound although each basis is valid by itself. Testing it here refuses such input before a
  // lattice sum is started.
  for (const ExpansionGroup& g : groups)
    if (g.plan->degree_limit > basis::kMaxDegree)
      return Error::invalid("invalid lattice wave degree or dimension");
  return Ok{};
}

// The lattice sums contain the normalisation of the spherical harmonics, which the group sums
// expect without it, so each caller divides by this factor. It is about 0.282 for degree 0 and
// 0.489 for degree 1.
double harmonic_scale(std::int32_t p) { return std::sqrt(static_cast<double>(2 * p + 1) / kFourPi); }

}  // namespace nuvrel::sw::expansion

namespace nuvrel::sw {

using expansion::ExpansionGroup;

// Destination is tested before source and the media last, which decides the error reported when
// several inputs are invalid.
Status check_lattice_inputs(const basis::SphericalBasis& destination, const basis::SphericalBasis& source,
                            const basis::Wavenumbers& ks, bool helicity) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_spherical(source));
  return basis::check_media(ks, helicity, true);
}

// Evaluates the lattice sum of each harmonic a group needs, then turns the harmonics into matrix
// blocks with the group's plan. The work goes run by run, so the scratch table is limited by the
// run and not by the whole matrix. The bases and groups move into the record at the end, because
// the loops still read them.
Result<SphericalLatticeExpansion> lattice_expansion(basis::SphericalBasis destination, basis::SphericalBasis source,
                                                    const basis::Wavenumbers& ks, bool helicity,
                                                    lattice::LatticeCell cell, Complex eta) {
  NUVREL_TRY(check_lattice_inputs(destination, source, ks, helicity));
  // A split the saved state could not hold back is refused here, not later.
  if (!isfinite(eta)) return Error::invalid("lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  NUVREL_ASSIGN(std::vector<ExpansionGroup> groups, expansion::build_groups(destination, source, helicity));
  NUVREL_TRY(expansion::check_degrees(groups));
  NUVREL_ASSIGN(numerics::ComplexMatrix values,
                numerics::alloc_complex(destination.entries.size(), source.entries.size()));
  const bool two = !(ks[0] == ks[1]);
  NUVREL_TRY(expansion::for_each_run(groups, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    const std::vector<std::uint64_t> off = expansion::table_offsets(groups, begin, end);
    const std::uint64_t slots = two ? 2 : 1;
    // Slot w starts at w times the run's total, and within a slot the groups follow each other at
    // their offsets.
    NUVREL_ASSIGN(numerics::Buffer<Complex> v, numerics::alloc_buffer<Complex>(off.back() * slots));
    const std::vector<expansion::PieceTask> tasks = expansion::piece_tasks(groups, begin, end);
    NUVREL_TRY(expansion::run_tasks(tasks.size() * slots, [&](std::uint64_t i) -> Status {
      // The task number holds both the piece and the wavenumber: with 10 pieces, number 13 is
      // piece 3 at wavenumber 1.
      const expansion::PieceTask& t = tasks[i % tasks.size()];
      const std::uint64_t w = i / tasks.size();
      const ExpansionGroup& g = groups[begin + t.group];
      // Pieces cover disjoint orders of one group and slot, so tasks write to separate places in
      // the shared table.
      Complex* out = v.data() + w * off.back() + off[t.group];
      for (std::int32_t s = t.piece.first; s <= t.piece.last; ++s) {
        NUVREL_ASSIGN(const Complex d, lattice::sum_part(expansion::mode_of(t.piece.degree, s), ks[w], cell,
                                                         expansion::shift_of(g), eta, lattice::kPartSum, 0));
        out[expansion::harmonic_index(t.piece.degree, s)] = d / expansion::harmonic_scale(t.piece.degree);
      }
      return Ok{};
    }));
    for (std::uint64_t i = begin; i < end; ++i) {
      const Complex* s0 = v.data() + off[i - begin];
      // With one wavenumber this is the same pointer as s0, which scatter takes as the sign to
      // reuse its first block.
      const Complex* s1 = two ? s0 + off.back() : s0;
      NUVREL_TRY(expansion::scatter(groups[i], source, s0, s1, values));
    }
    return Ok{};
  }));
  SphericalLatticeExpansion out;
  out.values = std::move(values);
  // These moves must stay behind the loop, which reads source and groups while scattering.
  out.record.destination = std::move(destination);
  out.record.source = std::move(source);
  out.record.groups = std::move(groups);
  out.record.ks = ks;
  out.record.cell = std::move(cell);
  out.record.eta = eta;
  out.record.helicity = helicity;
  return out;
}

}  // namespace nuvrel::sw

namespace nuvrel::sw::expansion {

namespace {

// The group's cotangent block per slot (columns of source polarization w
// feed slot w), folded into harmonic cotangents by the adjoint group sums.
Status fold_cotangent(const ExpansionGroup& g, const basis::SphericalBasis& source, const numerics::ComplexMatrix& ct,
                      Complex* slot0, Complex* slot1) {
  const plan::TranslationPlan& p = *g.plan;
  const std::uint64_t rows = p.destinations, n = p.harmonic_count();
  // Both blocks have the full size, though each column goes to just one of them. The adjoint reads
  // the other columns too, so it counts on the buffers starting out as zeros.
  NUVREL_ASSIGN(numerics::Buffer<Complex> u0, numerics::alloc_buffer<Complex>(rows * p.sources));
  NUVREL_ASSIGN(numerics::Buffer<Complex> u1, numerics::alloc_buffer<Complex>(rows * p.sources));
  for (std::uint64_t c = 0; c < p.sources; ++c) {
    Complex* u = source.entries[g.cols[c]].mode.pol == 1 ? u1.data() : u0.data();
    for (std::uint64_t r = 0; r < rows; ++r) u[c * rows + r] = ct(g.rows[r], g.cols[c]);
  }
  // The adjoint sums are the transpose of the group sums in scatter, so slot w collects what the
  // columns of polarization w pass back.
  plan::group_sums_adjoint(p, {u0.data(), u0.size()}, {slot0, n});
  plan::group_sums_adjoint(p, {u1.data(), u1.size()}, {slot1, n});
  return Ok{};
}

// NaN counts as nonzero, so the skips in the pullback do not drop it and it still reaches the
// finite check at the end.
bool nonzero(Complex z) { return z.re != 0.0 || z.im != 0.0 || std::isnan(z.re) || std::isnan(z.im); }

// Per-task partial cotangents: ks (two), displacement (3), kpar (3), lattice (9).
struct PieceGradient {
  // One cotangent per wavenumber slot; a single task can fill both when the wavenumbers are equal.
  std::array<Complex, 2> ks{};
  std::array<double, 3> d{};
  std::array<double, 3> kpar{};
  // Kept as three by three whatever the lattice dimension; the reduction copies out the leading
  // part.
  std::array<double, 9> a{};
};

}  // namespace

// Takes the derivative of the expansion along the given tangents. Each harmonic gets one jet of
// its lattice sum, which is contracted with the tangents, and the results pass through the same
// group sums as the values, as these are linear with fixed weights. The split eta is held
// constant.
Result<numerics::ComplexMatrix> lattice_pushforward(const SphericalLatticeExpansionRecord& record,
                                                    std::span<const basis::Position> destination_tangent,
                                                    std::span<const basis::Position> source_tangent,
                                                    const basis::Wavenumbers& ks_tangent,
                                                    const std::vector<double>& kpar_tangent,
                                                    const lattice::RealMatrixView& vectors_tangent) {
  NUVREL_TRY(nuvrel::expansion::check_tangents({destination_tangent, source_tangent, ks_tangent},
                                                record.destination.positions.size(),
                                                record.source.positions.size()));
  // The lattice part of the tangent is the same for all groups; displacement and wavenumber are
  // filled in later for each task and slot.
  NUVREL_ASSIGN(const lattice::LatticeSumTangent lt,
                lattice::validate_lattice_tangent(kpar_tangent, vectors_tangent, record.cell.dim));
  const std::vector<ExpansionGroup>& groups = record.groups;
  NUVREL_ASSIGN(numerics::ComplexMatrix out,
                numerics::alloc_complex(record.destination.entries.size(), record.source.entries.size()));
  const bool two = !(record.ks[0] == record.ks[1]);
  NUVREL_TRY(for_each_run(groups, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    const std::vector<std::uint64_t> off = table_offsets(groups, begin, end);
    // Two slots are reserved even for equal wavenumbers, because their tangents may differ and so
    // may the two derivative tables.
    NUVREL_ASSIGN(numerics::Buffer<Complex> v, numerics::alloc_buffer<Complex>(off.back() * 2));
    const std::vector<PieceTask> tasks = piece_tasks(groups, begin, end);
    const std::uint64_t passes = two ? 2 : 1;
    NUVREL_TRY(run_tasks(tasks.size() * passes, [&](std::uint64_t i) -> Status {
      const PieceTask& t = tasks[i % tasks.size()];
      const std::uint64_t w = i / tasks.size();
      const ExpansionGroup& g = groups[begin + t.group];
      // A private copy, since the task overwrites the displacement and wavenumber parts while
      // others run.
      lattice::LatticeSumTangent tan = lt;
      // Source minus destination, matching the negated displacement that shift_of passes to the
      // lattice sum.
      for (int c = 0; c < 3; ++c)
        tan.dr[c] = source_tangent[g.source_position][c] - destination_tangent[g.destination_position][c];
      const double scale = harmonic_scale(t.piece.degree);
      for (std::int32_t s = t.piece.first; s <= t.piece.last; ++s) {
        NUVREL_ASSIGN(const lattice::WideLatticeSumJet jet,
                      lattice::inputs::sum_jet(mode_of(t.piece.degree, s), record.ks[w], record.cell, shift_of(g),
                                               record.eta, lattice::kPartSum, 0));
        const std::uint64_t h = harmonic_index(t.piece.degree, s);
        // One jet serves both slots when the wavenumbers are equal.
        for (std::uint64_t slot = w; slot < (two ? w + 1 : 2); ++slot) {
          tan.dk = ks_tangent[slot];
          v[slot * off.back() + off[t.group] + h] = lattice::batch::contract_jet(jet, tan) / scale;
        }
      }
      return Ok{};
    }));
    for (std::uint64_t i = begin; i < end; ++i) {
      const Complex* s0 = v.data() + off[i - begin];
      // The slots always differ here, so scatter forms both blocks and picks by source
      // polarization.
      NUVREL_TRY(scatter(groups[i], record.source, s0, s0 + off.back(), out));
    }
    return Ok{};
  }));
  NUVREL_TRY(finite_or(nuvrel::expansion::kPeriodicDerivative, out.data));
  return out;
}

// Transposes the pushforward: the matrix cotangent is folded into harmonic cotangents first, then
// each harmonic's jet carries these back to wavenumbers, positions, kpar and lattice vectors. The
// order matters, because the folded table decides which lattice sums are needed. The result has
// the record's position counts and lattice dimension.
Result<LatticeExpansionGradient> lattice_pullback(const SphericalLatticeExpansionRecord& record,
                                                  const numerics::ComplexMatrix& cotangent) {
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, record.destination.entries.size(),
                                                record.source.entries.size(), "invalid periodic expansion cotangent"));
  const std::uint64_t dim = record.cell.dim;
  LatticeExpansionGradient grad;
  NUVREL_ASSIGN(grad.destination, numerics::alloc_buffer<basis::Position>(record.destination.positions.size()));
  NUVREL_ASSIGN(grad.source, numerics::alloc_buffer<basis::Position>(record.source.positions.size()));
  NUVREL_ASSIGN(grad.kpar, numerics::alloc_buffer<double>(dim));
  NUVREL_ASSIGN(grad.vectors, numerics::alloc_buffer<double>(dim * dim));
  const std::vector<ExpansionGroup>& groups = record.groups;
  const bool two = !(record.ks[0] == record.ks[1]);
  NUVREL_TRY(for_each_run(groups, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    const std::vector<std::uint64_t> off = table_offsets(groups, begin, end);
    NUVREL_ASSIGN(numerics::Buffer<Complex> u, numerics::alloc_buffer<Complex>(off.back() * 2));
    // This fills the whole table of the run before the tasks below start, and they just read it.
    for (std::uint64_t i = begin; i < end; ++i) {
      Complex* s0 = u.data() + off[i - begin];
      NUVREL_TRY(fold_cotangent(groups[i], record.source, cotangent, s0, s0 + off.back()));
    }
    const std::vector<PieceTask> tasks = piece_tasks(groups, begin, end);
    const std::uint64_t passes = two ? 2 : 1;
    // One accumulator per task, so no two threads add to the same number. The tasks add onto it,
    // which requires it to start at zero.
    NUVREL_ASSIGN(numerics::Buffer<PieceGradient> parts, numerics::alloc_buffer<PieceGradient>(tasks.size() * passes));
    NUVREL_TRY(run_tasks(tasks.size() * passes, [&](std::uint64_t i) -> Status {
      const PieceTask& t = tasks[i % tasks.size()];
      const std::uint64_t w = i / tasks.size();
      const ExpansionGroup& g = groups[begin + t.group];
      PieceGradient& acc = parts[i];
      const double scale = harmonic_scale(t.piece.degree);
      for (std::int32_t s = t.piece.first; s <= t.piece.last; ++s) {
        const std::uint64_t h = harmonic_index(t.piece.degree, s);
        // With two wavenumbers the loops cover slot w alone; with one they cover slots 0 and 1,
        // which share the jet.
        const std::uint64_t last = two ? w : 1;
        bool any = false;
        // The test looks at each slot the jet would serve, so a harmonic used by one polarization
        // alone is still evaluated.
        for (std::uint64_t slot = w; slot <= last; ++slot)
          any = any || nonzero(u[slot * off.back() + off[t.group] + h]);
        if (!any) continue;  // no lattice sum for a harmonic nothing depends on
        NUVREL_ASSIGN(const lattice::WideLatticeSumJet jet,
                      lattice::inputs::sum_jet(mode_of(t.piece.degree, s), record.ks[w], record.cell, shift_of(g),
                                               record.eta, lattice::kPartSum, 0));
        for (std::uint64_t slot = w; slot <= last; ++slot) {
          // The same division as in the forward map; the factor is real, so its adjoint is the
          // factor itself.
          const Complex c = u[slot * off.back() + off[t.group] + h] / scale;
          if (!nonzero(c)) continue;
          // Jet entry 1 is the derivative by the wavenumber, 3 to 5 by the shift, 6 to 8 by kpar
          // and 9 to 17 by the lattice vectors. The wavenumber is complex and takes the conjugated
          // derivative, while the real parameters take the real part of the product.
          acc.ks[slot] += c * conj(jet[1]);
          for (int j = 0; j < 3; ++j) acc.d[j] -= real(conj(c) * jet[3 + j]);  // the shift is -d
          for (int j = 0; j < 3; ++j) acc.kpar[j] += real(conj(c) * jet[6 + j]);
          for (int j = 0; j < 9; ++j) acc.a[j] += real(conj(c) * jet[9 + j]);
        }
      }
      return Ok{};
    }));
    // Reduced on this thread in task order: the sums do not depend on the threads.
    for (std::uint64_t i = 0; i < parts.size(); ++i) {
      const PieceTask& t = tasks[i % tasks.size()];
      const ExpansionGroup& g = groups[begin + t.group];
      const PieceGradient& p = parts[i];
      grad.ks[0] += p.ks[0];
      grad.ks[1] += p.ks[1];
      for (int c = 0; c < 3; ++c) {
        grad.destination[g.destination_position][c] += p.d[c];
        // The accumulator holds the gradient by displacement, destination minus source, so the
        // source gets the opposite sign.
        grad.source[g.source_position][c] -= p.d[c];
      }
      // The accumulator has three components, but the gradient holds as many as the lattice has
      // dimensions.
      for (std::uint64_t j = 0; j < dim; ++j) grad.kpar[j] += p.kpar[j];
      for (std::uint64_t r = 0; r < dim; ++r)
        for (std::uint64_t c = 0; c < dim; ++c) grad.vectors[c * dim + r] += p.a[3 * r + c];
    }
    return Ok{};
  }));
  NUVREL_TRY(finite_or(nuvrel::expansion::kPeriodicDerivative, grad.destination, grad.source, grad.ks, grad.kpar,
                       grad.vectors));
  return grad;
}

}  // namespace nuvrel::sw::expansion

// ---- the tabulated form ---------------------------------------------------------

namespace nuvrel::sw {

namespace {

// Degrees up to the sum of the two largest mode degrees can couple, and degrees 0 to L hold (L +
// 1) squared harmonics. Largest degrees 2 and 1 give 16. The count applies to the whole table, so
// a group with lower modes uses just a leading part.
Result<std::uint64_t> table_harmonics(const basis::SphericalBasis& d, const basis::SphericalBasis& s) {
  std::uint32_t ld = 0, ls = 0;
  for (const auto& e : d.entries) ld = std::max(ld, e.mode.l);
  for (const auto& e : s.entries) ls = std::max(ls, e.mode.l);
  const std::uint64_t l = static_cast<std::uint64_t>(ld) + ls + 1;
  return l * l;
}

Status check_channels(std::uint64_t channels, bool helicity) {
  // Two channels hold one table per helicity. Parity modes mix both helicities, so they are
  // limited to a single channel.
  if (channels < 1 || channels > 2 || (channels == 2 && !helicity))
    return Error::invalid("lattice table needs one or two channels; parity needs one");
  return Ok{};
}

// Pd Ps C H, counted without overflow.
Result<std::uint64_t> table_count(std::uint64_t pd, std::uint64_t ps, std::uint64_t c, std::uint64_t h) {
  std::uint64_t n;
  // Overflow is found at the first product that wraps, and reported as an allocation too large to
  // make.
  if (__builtin_mul_overflow(pd, ps, &n) || __builtin_mul_overflow(n, c, &n) || __builtin_mul_overflow(n, h, &n))
    return numerics::alloc_size_error(UINT64_MAX, sizeof(Complex));
  return n;
}

}  // namespace

Result<LatticeTableExpansion> lattice_expansion_from_table(basis::SphericalBasis destination,
                                                           basis::SphericalBasis source, bool helicity,
                                                           std::uint64_t channels, std::span<const Complex> table) {
  NUVREL_TRY(basis::check_spherical(destination));
  NUVREL_TRY(basis::check_spherical(source));
  NUVREL_TRY(check_channels(channels, helicity));
  NUVREL_ASSIGN(const std::uint64_t h, table_harmonics(destination, source));
  const std::uint64_t pd = destination.positions.size(), ps = source.positions.size();
  // Kept as a result instead of returned at once: a count that overflows cannot match the table,
  // so it ends in the same error as a wrong size.
  auto n = table_count(pd, ps, channels, h);
  bool ok = n.ok() && n.value() == table.size();
  // The scan starts only when the sizes agree and stops at the first value that is not finite.
  for (std::uint64_t i = 0; ok && i < table.size(); ++i) ok = isfinite(table[i]);
  if (!ok) return Error::invalid("lattice table requires matching finite harmonic values");
  LatticeTableExpansion out;
  // Must come before the moves below, which empty the two bases.
  NUVREL_ASSIGN(out.record.groups, expansion::build_groups(destination, source, helicity));
  out.record.destination = std::move(destination);
  out.record.source = std::move(source);
  out.record.helicity = helicity;
  out.record.destination_positions = pd;
  out.record.source_positions = ps;
  out.record.channels = channels;
  out.record.harmonics = h;
  // Runs last because it reads the bases, groups and counts from the record.
  NUVREL_ASSIGN(out.values, expansion::table_matrix(out.record, table));
  return out;
}

}  // namespace nuvrel::sw

namespace nuvrel::sw::expansion {

namespace {

// Finite table values (or tangents, or cotangents) that the map takes past
// the double range.
constexpr const char* kTableOverflow = "lattice table sum overflows";

// The table is ordered by destination position, source position, channel and harmonic, the last
// varying fastest. With 3 source positions, 2 channels and 16 harmonics, destination 1, source 2
// and channel 1 start at 2 * 16 * (3 + 2) + 16 = 176.
std::uint64_t table_offset(const LatticeTableRecord& r, const ExpansionGroup& g, std::uint64_t channel) {
  return r.channels * r.harmonics * (r.source_positions * g.destination_position + g.source_position) + r.harmonics * channel;
}

// Whether column c of a group reads channel j.
bool reads_channel(const LatticeTableRecord& r, const ExpansionGroup& g, std::uint64_t c, std::uint64_t j) {
  // A single channel serves each column; with two, the polarization of the source mode is the
  // channel number.
  return r.channels == 1 || r.source.entries[g.cols[c]].mode.pol == j;
}

}  // namespace

// Applies the linear map from table to matrix. It serves both the values and their tangents, so it
// checks the result but leaves checks of size and input to its callers.
Result<numerics::ComplexMatrix> table_matrix(const LatticeTableRecord& record, std::span<const Complex> values) {
  NUVREL_ASSIGN(numerics::ComplexMatrix out,
                numerics::alloc_complex(record.destination.entries.size(), record.source.entries.size()));
  // Sized for the largest group and reused. Each pass rewrites the leading harmonics of its plan,
  // and just that part is handed to the group sums.
  std::vector<Complex> scaled(record.harmonics);
  for (const ExpansionGroup& g : record.groups) {
    const plan::TranslationPlan& p = *g.plan;
    for (std::uint64_t j = 0; j < record.channels; ++j) {
      const Complex* v = values.data() + table_offset(record, g, j);
      for (std::int32_t l = 0; l <= static_cast<std::int32_t>(p.degree_limit); ++l)
        for (std::int32_t s = -l; s <= l; ++s) {
          const std::uint64_t h = harmonic_index(l, s);
          scaled[h] = v[h] / harmonic_scale(l);
        }
      NUVREL_ASSIGN(const numerics::Buffer<Complex> block,
                    plan::group_sums(p, {scaled.data(), p.harmonic_count()}));
      const std::uint64_t rows = p.destinations;
      for (std::uint64_t c = 0; c < p.sources; ++c) {
        // A column reads exactly one channel, so each matrix entry of the group is written once
        // and no sum over channels is needed.
        if (!reads_channel(record, g, c, j)) continue;
        for (std::uint64_t r = 0; r < rows; ++r) out(g.rows[r], g.cols[c]) = block[c * rows + r];
      }
    }
  }
  NUVREL_TRY(finite_or(kTableOverflow, out.data));
  return out;
}

Result<numerics::ComplexMatrix> table_pushforward(const LatticeTableRecord& record, std::span<const Complex> tangent) {
  bool ok = tangent.size() == record.table_size();
  for (std::uint64_t i = 0; ok && i < tangent.size(); ++i) ok = isfinite(tangent[i]);
  if (!ok) return Error::invalid("lattice table tangent must be finite and match the table");
  // The map is linear in the table with fixed weights, so its derivative is the same map applied
  // to the tangent.
  return table_matrix(record, tangent);
}

// Transposes table_matrix: each group's cotangent block is folded into harmonics and scaled, then
// added at the group's place in the table. Harmonics above a group's degree limit get no
// contribution, since the matrix does not depend on them.
Result<numerics::Buffer<Complex>> table_pullback(const LatticeTableRecord& record,
                                                 const numerics::ComplexMatrix& cotangent) {
  NUVREL_TRY(nuvrel::expansion::check_cotangent(cotangent, record.destination.entries.size(),
                                                record.source.entries.size(), "invalid lattice table cotangent"));
  // The record's size is tested against the memory of the machine before the buffer is requested.
  NUVREL_TRY(numerics::check_physical(record.table_size(), sizeof(Complex)));
  NUVREL_ASSIGN(numerics::Buffer<Complex> out, numerics::alloc_buffer<Complex>(record.table_size()));
  for (const ExpansionGroup& g : record.groups) {
    const plan::TranslationPlan& p = *g.plan;
    const std::uint64_t rows = p.destinations;
    NUVREL_ASSIGN(numerics::Buffer<Complex> u, numerics::alloc_buffer<Complex>(rows * p.sources));
    std::vector<Complex> folded(p.harmonic_count());
    for (std::uint64_t j = 0; j < record.channels; ++j) {
      for (std::uint64_t c = 0; c < p.sources; ++c)
        for (std::uint64_t r = 0; r < rows; ++r)
          u[c * rows + r] = reads_channel(record, g, c, j) ? cotangent(g.rows[r], g.cols[c]) : Complex{};
      // Cleared for each channel, so that nothing folded for one channel carries over into the
      // next.
      std::fill(folded.begin(), folded.end(), Complex{});
      plan::group_sums_adjoint(p, {u.data(), u.size()}, folded);
      Complex* t = out.data() + table_offset(record, g, j);
      for (std::int32_t l = 0; l <= static_cast<std::int32_t>(p.degree_limit); ++l)
        for (std::int32_t s = -l; s <= l; ++s) {
          const std::uint64_t h = harmonic_index(l, s);
          // The scale is real, so the adjoint divides by the same factor as the forward map and
          // needs no conjugate.
          t[h] += folded[h] / harmonic_scale(l);
        }
    }
  }
  NUVREL_TRY(finite_or(kTableOverflow, out));
  return out;
}

}  // namespace nuvrel::sw::expansion
