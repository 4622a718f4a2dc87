// Pushforward and pullback of recorded layer stacks: the interface and
// star-product derivatives chained through closed-form derivatives of the
// layer phases.
#include <cmath>
#include <optional>
#include <vector>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/smatrix/layers.hpp"

namespace nuvrel::smatrix::layers {

namespace {

using numerics::complex_div;
using Pair = std::array<Complex, 2>;

bool finite_pair(const Pair& p) { return isfinite(p[0]) && isfinite(p[1]); }

// A layer's phase derivative divides by kz, which is zero at an exact
// diffraction threshold: a failure, not an infinite tangent.
Error non_finite_tangent() { return Error::non_finite("non-finite layer-stack tangent"); }
Error non_finite_cotangent() { return Error::non_finite("non-finite layer-stack cotangent"); }

// Whether interior medium j is crossed, as the forward pass decided it, and
// has no interface system of its own (which a layer that is not crossed
// always has there), so that a state written without crossings reads back
// as it was written.
bool crossed(const LayerStackContext& ctx, const StackChannelRecord& rec, std::size_t j) {
  // Layer records start at medium 1, so medium j sits at index j - 1. j must therefore be an
  // interior medium; the bottom and top media have no record to look up.
  const StackLayerRecord& l = rec.layers[j - 1];
  return !l.top.has_inverse && layers::crossed(ctx.ks[j], {l.kz0, l.kz1}, ctx.thickness[j - 1]);
}

// The medium above the interface over medium j: the first not crossed, or
// the last one.
std::size_t upper_medium(const LayerStackContext& ctx, const StackChannelRecord& rec, std::size_t j) {
  const std::size_t last = ctx.ks.size() - 1;
  // With media 0 to 4 and only medium 2 crossed, j = 1 gives u = 3 and j = 2 is never asked for,
  // because the callers skip crossed media. The bound u < last also keeps the record lookup inside
  // the interior media.
  std::size_t u = j + 1;
  while (u < last && crossed(ctx, rec, u)) ++u;
  return u;
}

// The columns the forward pass gave the modes of the media j and u of an
// interface (the record of a traded polarization holds kz with Im kz < 0),
// or null where both have the usual ones.
const interface_ops::Reversed* traded_columns(const LayerStackContext& ctx, const StackChannelRecord& rec,
                                              std::size_t j, std::size_t u, interface_ops::Reversed& out) {
  const std::size_t last = ctx.ks.size() - 1;
  bool any = false;
  for (int side = 0; side < 2; ++side) {
    const std::size_t i = side == 0 ? j : u;
    out[side] = {false, false};
    // The outer media have no layer record and are never traded in the forward pass, so their
    // columns stay at false.
    if (i == 0 || i == last) continue;
    const StackLayerRecord& l = rec.layers[i - 1];
    out[side] = {l.kz0.im < 0.0, l.kz1.im < 0.0};
    any = any || out[side][0] || out[side][1];
  }
  return any ? &out : nullptr;
}

// The transfers of media j + 1 .. u - 1, bottom first (zs from their records).
std::vector<LayerTransfer> run_transfers(const LayerStackContext& ctx, const StackChannelRecord& rec, std::size_t j,
                                         std::size_t u, const std::array<double, 2>& q) {
  // Each entry carries the transfer's value and its partials. The result is empty when u == j + 1,
  // which is why callers handle that case before asking for a run.
  std::vector<LayerTransfer> out;
  for (std::size_t i = j + 1; i < u; ++i)
    out.push_back(layer_transfer(ctx.ks[i], rec.layers[i - 1].top.zs[0], q, ctx.thickness[i - 1]));
  return out;
}

// Product of a run's transfers, the higher medium multiplying from the left as the forward pass
// does when it carries the modes upward. The run must not be empty, since run[0] seeds the
// product.
Mat4 run_value(const std::vector<LayerTransfer>& run) {
  Mat4 f = run[0].value;
  for (std::size_t i = 1; i < run.size(); ++i) f = interface_ops::mul4(run[i].value, f);
  return f;
}

// Borrowed views of the input tangents, alive only for the duration of stack_pushforward. dks and
// dzs are indexed by medium, dq by channel, and dthickness by interior medium less one.
struct Tangents {
  std::span<const Pair> dks;
  std::span<const Complex> dzs;
  std::span<const std::array<double, 2>> dq;
  std::span<const double> dthickness;
};

// The tangent of the interface above medium j, across the media it crosses.
Result<SMatrix> interface_tangent(const LayerStackContext& ctx, const StackChannelRecord& rec,
                                  const InterfaceCoefficientsContext& top, const Tangents& t, std::size_t j,
                                  const std::array<double, 2>& dq, std::uint64_t c) {
  const std::size_t u = upper_medium(ctx, rec, j);
  const std::array<Complex, 4> dk{t.dks[j][0], t.dks[j][1], t.dks[u][0], t.dks[u][1]};
  const std::array<Complex, 2> dz{t.dzs[j], t.dzs[u]};
  interface_ops::Reversed traded;
  const interface_ops::Reversed* columns = traded_columns(ctx, rec, j, u, traded);
  // Adjacent media need no transfer, so the null argument stands for a direct interface; otherwise
  // the run's value and tangent are passed in its place.
  if (u == j + 1) return interface_ops::interface_pushforward(top, dk, dz, dq, nullptr, columns);
  const std::vector<LayerTransfer> run = run_transfers(ctx, rec, j, u, ctx.q[c]);
  // With q held fixed, the q partials of the transfers must contribute nothing, so their tangents
  // are zeroed here before the six-term sum.
  const std::array<double, 2> w = interface_ops::q_fixed(top) ? std::array<double, 2>{0.0, 0.0} : dq;
  interface_ops::TransferTangent f{};
  for (std::size_t r = 0; r < run.size(); ++r) {
    const std::size_t i = j + 1 + r;
    // The order matches the partials of a layer transfer: two wavenumbers, z, two q components,
    // thickness. interface_cotangent reads its six sums back in this same order.
    const std::array<Complex, 6> dp{t.dks[i][0], t.dks[i][1], t.dzs[i], Complex(w[0]), Complex(w[1]),
                                    Complex(t.dthickness[i - 1])};
    Mat4 d{};
    for (int s = 0; s < 6; ++s)
      for (int e = 0; e < 16; ++e) d[e] += run[r].partials[s][e] * dp[s];
    if (r == 0) {
      f = {run[0].value, d};
    } else {
      // Product rule for F_r F: the new tangent is dF_r F + F_r dF. Both terms need the value
      // accumulated below medium i, so f.value may only be advanced after them.
      const Mat4 a = interface_ops::mul4(d, f.value), b = interface_ops::mul4(run[r].value, f.tangent);
      for (int e = 0; e < 16; ++e) f.tangent[e] = a[e] + b[e];
      f.value = interface_ops::mul4(run[r].value, f.value);
    }
  }
  return interface_ops::interface_pushforward(top, dk, dz, dq, &f, columns);
}

// Tangent of one channel's S-matrix, following the forward recursion upward: start from the bottom
// interface, then per layer differentiate the phases, the interface above and the star product,
// with ds holding the tangent of everything below. The recorded blocks supply the values, so the
// stack itself is not recomputed.
Result<SMatrix> channel_pushforward(const LayerStackContext& ctx, const Tangents& t, std::uint64_t c) {
  const std::array<double, 2> dq = ctx.fixed_q ? std::array<double, 2>{0.0, 0.0} : t.dq[c];
  const auto [q0, q1] = ctx.q[c];
  const StackChannelRecord rec = ctx.channels[c];
  NUVREL_ASSIGN(SMatrix ds, interface_tangent(ctx, rec, rec.bottom, t, 0, dq, c));
  for (std::size_t i = 0; i < rec.layers.size(); ++i) {
    const StackLayerRecord& layer = rec.layers[i];
    const std::size_t j = i + 1;
    // A crossed medium has no phase step or star product of its own. Its tangents already entered
    // through interface_tangent of the interface below it, so ds passes on unchanged and counting
    // it here would add it twice.
    if (crossed(ctx, rec, j)) continue;
    const double d = ctx.thickness[i], dd = t.dthickness[i];
    const Pair kz{layer.kz0, layer.kz1}, phase{layer.phase0, layer.phase1};
    Pair dphase;
    for (int p = 0; p < 2; ++p) {
      // Differentiating kz^2 = k^2 - q^2 gives dkz = (k dk - q dq) / kz. For k = 5, q = (3, 0), kz
      // = 4, dk = 1 and dq = 0 this is 1.25. A traded polarization is recorded with kz negated,
      // and dividing by that value flips the sign of dkz to match.
      const Complex dkz = complex_div(ctx.ks[j][p] * t.dks[j][p] - (q0 * dq[0] + q1 * dq[1]), kz[p]);
      const Complex dtheta = kz[p] * dd + d * dkz;
      // The phase is exp(i kz d), so its tangent is i times the phase times the tangent of kz d.
      dphase[p] = mul_i(phase[p] * dtheta);
    }
    if (!finite_pair(dphase)) return non_finite_tangent();
    SMatrix propagated;
    propagated.s[0][0] = left_phase_tangent(dphase, layer.below00, phase, ds.s[0][0]);
    propagated.s[0][1] = two_sided_phase_tangent(dphase, layer.below01, phase, ds.s[0][1]);
    // Block (1, 0) of the part below does not pass through this layer, so it gets no phase. Moving
    // it out is fine because ds is assigned anew by the star product below.
    propagated.s[1][0] = std::move(ds.s[1][0]);
    propagated.s[1][1] = right_phase_tangent(ds.s[1][1], phase, layer.below11, dphase);
    NUVREL_ASSIGN(SMatrix dtop, interface_tangent(ctx, rec, layer.top, t, j, dq, c));
    NUVREL_ASSIGN(ds, compose::add_pushforward(compose::add_context(layer.compose), propagated, dtop));
  }
  // A tangent that overflowed is a failure, not a result.
  if (!check_blocks(ds).ok()) return non_finite_tangent();
  return ds;
}

// Accumulator for one chunk of channels. Its q stays empty, because q gradients belong to single
// channels and are gathered separately in stack_pullback.
LayerStackGradient zero_gradient(const LayerStackContext& ctx) {
  const std::size_t m = ctx.ks.size();
  LayerStackGradient g;
  g.ks.assign(m, Pair{});
  g.zs.assign(m, Complex{});
  g.thickness.assign(m - 2, 0.0);
  return g;
}

// Sums the parts shared by all channels. q is left out, since each channel owns its own entry.
void add_gradient(LayerStackGradient& acc, const LayerStackGradient& other) {
  for (std::size_t j = 0; j < acc.ks.size(); ++j) {
    acc.ks[j][0] += other.ks[j][0];
    acc.ks[j][1] += other.ks[j][1];
  }
  for (std::size_t j = 0; j < acc.zs.size(); ++j) acc.zs[j] += other.zs[j];
  for (std::size_t j = 0; j < acc.thickness.size(); ++j) acc.thickness[j] += other.thickness[j];
}

// Entries 0 and 1 of the interface's ks cotangent belong to the lower medium, 2 and 3 to the
// upper. Everything is added rather than assigned, because an interior medium that is not crossed
// borders two interfaces and collects from both.
void add_interface(LayerStackGradient& acc, std::array<double, 2>& gq, std::size_t lower, std::size_t upper,
                   const interface_ops::InterfaceCotangent& g) {
  acc.ks[lower][0] += g.ks[0];
  acc.ks[lower][1] += g.ks[1];
  acc.zs[lower] += g.zs[0];
  acc.ks[upper][0] += g.ks[2];
  acc.ks[upper][1] += g.ks[3];
  acc.zs[upper] += g.zs[1];
  gq[0] += g.q[0];
  gq[1] += g.q[1];
}

// The cotangent of the interface above medium j into acc and gq, across the
// media it crosses.
Status interface_cotangent(const LayerStackContext& ctx, const StackChannelRecord& rec,
                           const InterfaceCoefficientsContext& top, const SMatrix& g, std::size_t j,
                           std::uint64_t c, LayerStackGradient& acc, std::array<double, 2>& gq) {
  const std::size_t u = upper_medium(ctx, rec, j);
  interface_ops::Reversed traded;
  const interface_ops::Reversed* columns = traded_columns(ctx, rec, j, u, traded);
  if (u == j + 1) {
    NUVREL_ASSIGN(const auto gi, interface_ops::interface_pullback(top, g, nullptr, nullptr, columns));
    add_interface(acc, gq, j, u, gi);
    return ok_status();
  }
  const std::vector<LayerTransfer> run = run_transfers(ctx, rec, j, u, ctx.q[c]);
  // The pullback needs the value of the whole run and returns the cotangent of that product in
  // fbar, which is then split among the crossed media.
  const Mat4 f = run_value(run);
  Mat4 fbar{};
  NUVREL_ASSIGN(const auto gi, interface_ops::interface_pullback(top, g, &f, &fbar, columns));
  add_interface(acc, gq, j, u, gi);
  const bool fixed = interface_ops::q_fixed(top);
  const std::size_t n = run.size();
  // F = F_n-1 ... F_0: the cotangent of F_r is A^H fbar B^H, A the product
  // above it, B the one below.
  std::vector<Mat4> below(n);
  // below[r] becomes F_r-1 ... F_0, with the identity for r = 0. Index 5 e walks the diagonal of a
  // 4 by 4 matrix: 0, 5, 10, 15.
  for (std::size_t r = 0; r < n; ++r) {
    if (r == 0) {
      below[0] = Mat4{};
      for (int e = 0; e < 4; ++e) below[0][5 * e] = 1.0;
    } else {
      below[r] = interface_ops::mul4(run[r - 1].value, below[r - 1]);
    }
  }
  Mat4 above{};
  for (int e = 0; e < 4; ++e) above[5 * e] = 1.0;
  // Going down from the top factor lets above grow by one factor per step. It must be extended
  // only after bar is formed, as bar needs the product strictly above F_r.
  for (std::size_t r = n; r-- > 0;) {
    using interface_ops::Conjugated;
    const Mat4 bar = interface_ops::mul4(interface_ops::mul4(above, fbar, Conjugated::left), below[r],
                                         Conjugated::right);
    std::array<Complex, 6> t{};
    // Adjoint of the six-term sum in interface_tangent: each input collects the conjugated
    // partials weighted by the transfer's cotangent.
    for (int s = 0; s < 6; ++s)
      for (int e = 0; e < 16; ++e) t[s] += conj(run[r].partials[s][e]) * bar[e];
    const std::size_t i = j + 1 + r;
    acc.ks[i][0] += t[0];
    acc.ks[i][1] += t[1];
    acc.zs[i] += t[2];
    if (!fixed) {
      // q and thickness are real, so only the real part of their cotangents counts, while the
      // wavenumbers and zs keep the complex value.
      gq[0] += t[3].re;
      gq[1] += t[4].re;
    }
    acc.thickness[i - 1] += t[5].re;
    above = interface_ops::mul4(above, run[r].value);
  }
  return ok_status();
}

// One channel, from the top of the stack down, into acc and gq.
Status channel_pullback(const LayerStackContext& ctx, std::uint64_t c, SMatrix g, LayerStackGradient& acc,
                        std::array<double, 2>& gq) {
  const auto [q0, q1] = ctx.q[c];
  const StackChannelRecord rec = ctx.channels[c];
  for (std::size_t i = rec.layers.size(); i-- > 0;) {
    const StackLayerRecord& layer = rec.layers[i];
    const std::size_t j = i + 1;
    // The cotangents of a crossed medium are added by interface_cotangent of the interface below
    // it, so g goes on downward untouched.
    if (crossed(ctx, rec, j)) continue;
    const double d = ctx.thickness[i];
    // Splits g into the cotangent of the stack below with this layer's phases applied (first) and
    // that of the interface above the layer (second).
    NUVREL_ASSIGN(auto parts, compose::add_pullback(compose::add_context(layer.compose), g));
    const SMatrix& gl = parts.first;
    NUVREL_TRY(interface_cotangent(ctx, rec, layer.top, parts.second, j, c, acc, gq));
    const Pair phase{layer.phase0, layer.phase1}, kz{layer.kz0, layer.kz1};
    auto b00 = [&](int r, int k) { return layer.below00[2 * k + r]; };
    auto b01 = [&](int r, int k) { return layer.below01[2 * k + r]; };
    auto b11 = [&](int r, int k) { return layer.below11[2 * k + r]; };
    SMatrix below;
    for (auto& row : below.s)
      for (auto& b : row) b = linalg::zero_matrix(2, 2);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) {
        // Undoes the phase step in adjoint form: the factors the forward pass multiplied onto each
        // block return conjugated, giving the cotangent of the S-matrix without this layer's
        // phases.
        below.s[0][0](r, k) = conj(phase[r]) * gl.s[0][0](r, k);
        below.s[0][1](r, k) = conj(phase[r] * phase[k]) * gl.s[0][1](r, k);
        below.s[1][0](r, k) = gl.s[1][0](r, k);
        below.s[1][1](r, k) = conj(phase[k]) * gl.s[1][1](r, k);
      }
    for (int p = 0; p < 2; ++p) {
      // Phase p enters row p of block (0, 0), row p and column p of block (0, 1), and column p of
      // block (1, 1). The four sums collect these uses; entry (p, p) of block (0, 1) holds the
      // phase squared and rightly counts in both of its sums.
      Complex gphase{};
      for (int k = 0; k < 2; ++k) gphase += conj(b00(p, k)) * gl.s[0][0](p, k);
      for (int k = 0; k < 2; ++k) gphase += conj(b01(p, k) * phase[k]) * gl.s[0][1](p, k);
      for (int r = 0; r < 2; ++r) gphase += conj(phase[r] * b01(r, p)) * gl.s[0][1](r, p);
      for (int r = 0; r < 2; ++r) gphase += conj(b11(r, p)) * gl.s[1][1](r, p);
      // From here the chain of channel_pushforward runs in reverse: phase to the angle kz d, the
      // angle to thickness and kz, then kz to the wavenumber and q. A zero kz yields non-finite
      // values that finite_gradient catches at the end.
      const Complex gtheta = conj(mul_i(phase[p])) * gphase;
      acc.thickness[i] += real(conj(kz[p]) * gtheta);
      const Complex gkz = d * gtheta;
      acc.ks[j][p] += conj(complex_div(ctx.ks[j][p], kz[p])) * gkz;
      if (!ctx.fixed_q) {
        // The forward term is -(q dq) / kz with real q, so one real factor serves both components
        // and is subtracted.
        const double s = real(conj(complex_div(Complex{1.0, 0.0}, kz[p])) * gkz);
        gq[0] -= q0 * s;
        gq[1] -= q1 * s;
      }
    }
    g = std::move(below);
  }
  // What remains in g after the last layer is the cotangent of the bottom interface alone, the
  // start of the forward recursion.
  return interface_cotangent(ctx, rec, rec.bottom, g, 0, c, acc, gq);
}

bool finite_gradient(const LayerStackGradient& g) {
  for (const Pair& p : g.ks)
    if (!finite_pair(p)) return false;
  for (const Complex& z : g.zs)
    if (!isfinite(z)) return false;
  for (const auto& q : g.q)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return false;
  for (double d : g.thickness)
    if (!std::isfinite(d)) return false;
  return true;
}

// The shape is tested before the entries, so data[k] is read only where four entries are expected.
bool two_by_two(const SMatrix& s) {
  for (const auto& row : s.s)
    for (const ComplexMatrix& b : row) {
      if (b.rows != 2 || b.cols != 2) return false;
      for (int k = 0; k < 4; ++k)
        if (!isfinite(b.data[k])) return false;
    }
  return true;
}

}  // namespace

// Tangent of P X for the diagonal P of the two phases: P dX + dP X, row r scaled by phase r.
// Recorded blocks are stored by columns, hence entry (r, c) at 2 c + r.
ComplexMatrix left_phase_tangent(const Pair& dphase, const Block2& block, const Pair& phase,
                                 const ComplexMatrix& dx) {
  auto b = [&](int r, int c) { return block[2 * c + r]; };
  ComplexMatrix out = linalg::zero_matrix(2, 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) out(r, c) = phase[r] * dx(r, c) + dphase[r] * b(r, c);
  return out;
}

// Tangent of P X P, with one term for each of the three factors. With both phases 1, every entry
// of X equal to 2, dX = 0 and dphase = (0.1, 0.2), entry (0, 1) is 0.2 + 0 + 0.4 = 0.6.
ComplexMatrix two_sided_phase_tangent(const Pair& dphase, const Block2& block, const Pair& phase,
                                      const ComplexMatrix& dx) {
  auto b = [&](int r, int c) { return block[2 * c + r]; };
  ComplexMatrix out = linalg::zero_matrix(2, 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      out(r, c) = dphase[r] * b(r, c) * phase[c] + phase[r] * dx(r, c) * phase[c] + phase[r] * b(r, c) * dphase[c];
  return out;
}

// Tangent of X P: the phases act from the right, so they scale columns rather than rows.
ComplexMatrix right_phase_tangent(const ComplexMatrix& dx, const Pair& phase, const Block2& block,
                                  const Pair& dphase) {
  auto b = [&](int r, int c) { return block[2 * c + r]; };
  ComplexMatrix out = linalg::zero_matrix(2, 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) out(r, c) = dx(r, c) * phase[c] + b(r, c) * dphase[c];
  return out;
}

Result<std::vector<SMatrix>> stack_pushforward(const LayerStackContext& ctx, std::span<const Pair> dks,
                                               std::span<const Complex> dzs,
                                               std::span<const std::array<double, 2>> dq,
                                               std::span<const double> dthickness) {
  const std::size_t m = ctx.ks.size(), channels = ctx.q.size();
  // Sizes are settled before any element is read, as ok stops the later loops. Adding 2 to the
  // thickness count avoids the unsigned wraparound that m - 2 would have for small m.
  bool ok = dks.size() == m && dzs.size() == m && dq.size() == channels && dthickness.size() + 2 == m;
  for (std::size_t j = 0; ok && j < m; ++j) ok = finite_pair(dks[j]) && isfinite(dzs[j]);
  for (std::size_t c = 0; ok && c < channels; ++c) ok = std::isfinite(dq[c][0]) && std::isfinite(dq[c][1]);
  for (std::size_t j = 0; ok && j + 2 < m; ++j) ok = std::isfinite(dthickness[j]);
  if (!ok) return Error::invalid(kTangentsMessage);
  const Tangents t{dks, dzs, dq, dthickness};
  std::vector<std::optional<SMatrix>> slots(channels);
  // One channel per chunk: the lowest failing channel's error, whatever the
  // thread count.
  NUVREL_TRY(threads::for_each_chunk(channels, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t c = b; c < e; ++c) {
      NUVREL_ASSIGN(SMatrix ds, channel_pushforward(ctx, t, c));
      slots[c].emplace(std::move(ds));
    }
    return ok_status();
  }));
  std::vector<SMatrix> out;
  out.reserve(channels);
  // Each slot is filled once all chunks have succeeded, since a failing channel returns before
  // this point.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

Result<LayerStackGradient> stack_pullback(const LayerStackContext& ctx, std::vector<SMatrix> cotangent) {
  const std::uint64_t channels = ctx.q.size();
  bool ok = cotangent.size() == channels;
  for (std::size_t c = 0; ok && c < channels; ++c) ok = two_by_two(cotangent[c]);
  if (!ok) return Error::invalid(kCotangentMessage);
  // Every channel writes only its own entry, so the threads share no q accumulator.
  std::vector<std::array<double, 2>> gq(channels, std::array<double, 2>{0.0, 0.0});
  // The chunks depend on C alone: at most 64, summed in chunk order.
  const std::uint64_t per = (channels + 63) / 64;
  // For 130 channels per is 3 and chunks is 44; the last chunk then holds the single channel 129,
  // which is why its end is clipped to the channel count.
  const std::uint64_t chunks = (channels + per - 1) / per;
  std::vector<std::optional<LayerStackGradient>> partial(chunks);
  NUVREL_TRY(threads::for_each_chunk(chunks, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t k = b; k < e; ++k) {
      LayerStackGradient acc = zero_gradient(ctx);
      const std::uint64_t end = std::min(channels, (k + 1) * per);
      for (std::uint64_t c = k * per; c < end; ++c) {
        NUVREL_TRY(channel_pullback(ctx, c, std::move(cotangent[c]), acc, gq[c]));
      }
      partial[k].emplace(std::move(acc));
    }
    return ok_status();
  }));
  LayerStackGradient out = std::move(*partial[0]);
  // Rounding makes the sum depend on its order, so the partial gradients are added by chunk index
  // and not as threads finish.
  for (std::uint64_t k = 1; k < chunks; ++k) add_gradient(out, *partial[k]);
  // Set after the summation, which ignores q, and before the finiteness check, which covers it.
  out.q = std::move(gq);
  // No infinite or NaN cotangent is returned as a result.
  if (!finite_gradient(out)) return non_finite_cotangent();
  return out;
}

}  // namespace nuvrel::smatrix::layers
