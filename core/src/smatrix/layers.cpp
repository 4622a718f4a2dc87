// S-matrices of layer stacks, one per plane-wave channel: the bottom
// interface, then per interior medium its phases, the interface above it and
// a star product.
#include <cmath>
#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/smatrix/layers.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

namespace {
static_assert(std::is_trivially_copyable_v<InterfaceCoefficientsContext> &&
              std::is_trivially_copyable_v<StackLayerRecord>);
static_assert(sizeof(InterfaceCoefficientsContext) % alignof(StackLayerRecord) == 0 &&
              sizeof(StackLayerRecord) % alignof(InterfaceCoefficientsContext) == 0 &&
              alignof(InterfaceCoefficientsContext) <= alignof(std::max_align_t));
}  // namespace

Result<StackRecords> StackRecords::make(std::uint64_t channels, std::uint64_t layers) {
  std::uint64_t length;
  if (__builtin_mul_overflow(layers, sizeof(StackLayerRecord), &length) ||
      __builtin_add_overflow(length, sizeof(InterfaceCoefficientsContext), &length))
    return numerics::alloc_size_error(UINT64_MAX, 2);  // the text of a size past 2^64 bytes
  // Refused before anything is computed where the records would not fit the
  // machine (the block's pages are only reserved until written).
  NUVREL_TRY(numerics::check_physical(channels, length));
  StackRecords r;
  NUVREL_ASSIGN(r.block_, numerics::ScratchBlock::take(channels, length));
  r.channels_ = channels;
  r.layers_ = layers;
  return r;
}

std::byte* StackRecords::channel(std::uint64_t c) const noexcept {
  const std::uint64_t length = sizeof(InterfaceCoefficientsContext) + layers_ * sizeof(StackLayerRecord);
  return static_cast<std::byte*>(block_.data()) + c * length;
}

StackChannelRecord StackRecords::operator[](std::uint64_t c) const noexcept {
  std::byte* p = channel(c);
  const auto* layers =
      std::launder(reinterpret_cast<const StackLayerRecord*>(p + sizeof(InterfaceCoefficientsContext)));
  return {*std::launder(reinterpret_cast<const InterfaceCoefficientsContext*>(p)), {layers, layers_}};
}

InterfaceCoefficientsContext& StackRecords::start(std::uint64_t c) noexcept {
  return *::new (channel(c)) InterfaceCoefficientsContext;
}

void StackRecords::put_layer(std::uint64_t c, std::uint64_t j, const StackLayerRecord& r) noexcept {
  ::new (channel(c) + sizeof(InterfaceCoefficientsContext) + j * sizeof(StackLayerRecord)) StackLayerRecord(r);
}

namespace layers {

struct StackInputs {
  const std::vector<std::array<Complex, 2>>& ks;
  const std::vector<Complex>& zs;
  const std::vector<std::array<double, 2>>& q;
  const std::vector<double>& thickness;
  std::uint64_t axis;
  bool fixed_q;
};

ComplexMatrix diagonal_block(Complex p0, Complex p1) {
  ComplexMatrix m = linalg::zero_matrix(2, 2);
  m(0, 0) = p0;
  m(1, 1) = p1;
  return m;
}

namespace {

using compose::Blocks2;

// The blocks of an interface's scattering matrix (block (bi, bj) entry (r, c)
// at row 2 bi + r, column 2 bj + c), or the singular error for a non-finite one.
Result<Blocks2> interface_blocks(const InterfaceCoefficientsContext& c) {
  Blocks2 b;
  for (int bi = 0; bi < 2; ++bi)
    for (int bj = 0; bj < 2; ++bj)
      for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) {
          const Complex z = c.scattering[(2 * bj + k) * 4 + 2 * bi + r];
          if (!isfinite(z)) return Error::singular();
          b.s[2 * bi + bj][2 * k + r] = z;
        }
  return b;
}

std::array<Complex, 2> axial_pair(const StackInputs& in, std::size_t j, double q0, double q1) {
  return {interface_ops::axial_wavenumber(in.ks[j][0], q0, q1), interface_ops::axial_wavenumber(in.ks[j][1], q0, q1)};
}

// The kz of the interior medium that ended the last look-ahead, for the
// layer loop to take rather than form again (medium 0: none).
struct Ahead {
  std::size_t medium = 0;
  std::array<Complex, 2> kz;
};

// The interface above medium j (into out) from the lower medium's mode
// matrix, which becomes the upper one's: each medium's is built once. The
// media above j that are crossed lie between it and the first medium that
// is not, u (into upper), or the last one.
Status next_interface(const StackInputs& in, std::size_t j, const std::array<double, 2>& q, Mat4& modes,
                      const pw::polarization::Transverse* transverse, InterfaceCoefficientsContext& out,
                      std::size_t& upper, Ahead& ahead) {
  const std::size_t last = in.ks.size() - 1;
  std::size_t u = j + 1;
  for (; u < last; ++u) {
    const std::array<Complex, 2> kz = axial_pair(in, u, q[0], q[1]);
    if (!crossed(in.ks[u], kz, in.thickness[u - 1])) {
      ahead = {u, kz};
      break;
    }
  }
  upper = u;
  const std::array<std::array<Complex, 2>, 2> ks{in.ks[j], in.ks[u]};
  const std::array<Complex, 2> zs{in.zs[j], in.zs[u]};
  // Every pair of media it crosses is checked as an interface would be.
  bool ok = true;
  if (u == j + 1) {
    ok = interface_ops::interface_inputs_ok(ks, zs, q, in.axis);
  } else {
    for (std::size_t i = j; ok && i < u; ++i)
      ok = interface_ops::interface_inputs_ok({in.ks[i], in.ks[i + 1]}, {in.zs[i], in.zs[i + 1]}, q, in.axis);
  }
  if (!ok) return Error::invalid(kInterfaceMessage);
  const std::array<Complex, 2> qc{Complex(q[0]), Complex(q[1])};
  if (j == 0) {
    NUVREL_ASSIGN(modes, interface_ops::interface_value_kernel(in.ks[0], in.zs[0], qc, in.axis, transverse));
  }
  NUVREL_ASSIGN(const Mat4 upper_modes,
                interface_ops::interface_value_kernel(in.ks[u], in.zs[u], qc, in.axis, transverse));
  if (u == j + 1) {
    NUVREL_TRY(interface_ops::interface_from_modes(ks, zs, q, in.axis, in.fixed_q, modes, upper_modes, out));
  } else {
    Mat4 carried = modes;
    for (std::size_t i = j + 1; i < u; ++i)
      carried = interface_ops::mul4(layer_transfer(in.ks[i], in.zs[i], q, in.thickness[i - 1]).value, carried);
    NUVREL_TRY(interface_ops::interface_across(ks, zs, q, in.axis, in.fixed_q, carried, upper_modes, out));
  }
  modes = upper_modes;
  return ok_status();
}

// The record of a crossed medium: its inputs, for the derivatives, with no
// system of its own.
InterfaceCoefficientsContext skipped_interface(const StackInputs& in, std::size_t j, const std::array<double, 2>& q) {
  InterfaceCoefficientsContext c;
  c.ks = {in.ks[j][0], in.ks[j][1], in.ks[j + 1][0], in.ks[j + 1][1]};
  c.zs = {in.zs[j], in.zs[j + 1]};
  c.q = q;
  c.axis = in.axis;
  c.fixed_q = in.fixed_q;
  c.has_inverse = false;
  c.system_inverse = {};
  c.scattering = {};
  for (int i = 0; i < 4; ++i) c.scattering[5 * i] = 1.0;
  return c;
}

}  // namespace

// Channel c's S-matrix, its records written into place.
Result<Blocks2> channel_stack(const StackInputs& in, std::uint64_t c, StackRecords& records) {
  const std::array<double, 2> q = in.q[c];
  const auto [q0, q1] = q;
  Mat4 modes{};
  // Along z every wave vector of the channel has the transverse part (q0, q1).
  std::optional<pw::polarization::Transverse> transverse;
  if (in.axis == 2 && std::isfinite(q0) && std::isfinite(q1)) {
    auto t = pw::polarization::transverse_part(Complex(q0), Complex(q1));
    if (t.ok()) transverse = t.value();
  }
  const pw::polarization::Transverse* shared = transverse ? &*transverse : nullptr;
  InterfaceCoefficientsContext& bottom = records.start(c);
  std::size_t upper;  // the medium above the last interface built
  Ahead ahead;
  NUVREL_TRY(next_interface(in, 0, q, modes, shared, bottom, upper, ahead));
  NUVREL_ASSIGN(Blocks2 s, interface_blocks(bottom));
  const std::size_t m = in.ks.size();
  StackLayerRecord layer;
  for (std::size_t j = 1; j + 1 < m; ++j) {
    const double d = in.thickness[j - 1];
    const std::array<Complex, 2> kz = ahead.medium == j ? ahead.kz : axial_pair(in, j, q0, q1);
    layer.kz0 = kz[0];
    layer.kz1 = kz[1];
    layer.phase0 = interface_ops::layer_phase(layer.kz0, d);
    layer.phase1 = interface_ops::layer_phase(layer.kz1, d);
    if (j < upper) {
      // Crossed by the interface below it, which holds its transfer.
      StackLayerRecord skipped{};
      skipped.top = skipped_interface(in, j, q);
      // A valid record for the saved state: the product of two identities.
      Blocks2 unit{};
      unit.s[0][0] = unit.s[0][3] = unit.s[3][0] = unit.s[3][3] = 1.0;
      NUVREL_ASSIGN(const Blocks2 same, compose::add2(unit, unit, skipped.compose));
      (void)same;
      skipped.kz0 = layer.kz0;
      skipped.kz1 = layer.kz1;
      skipped.phase0 = layer.phase0;
      skipped.phase1 = layer.phase1;
      records.put_layer(c, j - 1, skipped);
      continue;
    }
    const std::array<Complex, 2> p{layer.phase0, layer.phase1};
    layer.below00 = s.s[0];
    layer.below01 = s.s[1];
    layer.below11 = s.s[3];
    // P s00, P s01 P, s11 P with P = diag(p0, p1).
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) {
        s.s[0][2 * k + r] = p[r] * layer.below00[2 * k + r];
        s.s[1][2 * k + r] = p[r] * layer.below01[2 * k + r] * p[k];
        s.s[3][2 * k + r] = layer.below11[2 * k + r] * p[k];
      }
    NUVREL_TRY(next_interface(in, j, q, modes, shared, layer.top, upper, ahead));
    NUVREL_ASSIGN(const Blocks2 top, interface_blocks(layer.top));
    NUVREL_ASSIGN(s, compose::add2(s, top, layer.compose));
    records.put_layer(c, j - 1, layer);  // built here, copied once into place
  }
  return s;
}

}  // namespace layers

Result<std::pair<std::vector<compose::Blocks2>, LayerStackContext>> layer_stack(std::vector<std::array<Complex, 2>>&& ks,
                                                                       std::vector<Complex>&& zs,
                                                                       std::vector<std::array<double, 2>>&& q,
                                                                       std::vector<double>&& thickness,
                                                                       std::uint64_t axis, bool fixed_q) {
  const std::size_t m = ks.size();
  bool ok = m >= 2 && zs.size() == m && thickness.size() == m - 2 && !q.empty();
  for (double d : thickness) ok = ok && std::isfinite(d) && !(d < 0.0);
  if (!ok) return Error::invalid(kLayersMessage);
  const std::uint64_t channels = q.size();
  NUVREL_ASSIGN(StackRecords records, StackRecords::make(channels, m - 2));
  const layers::StackInputs in{ks, zs, q, thickness, axis, fixed_q};
  // One channel per item: the error reported is that of the lowest failing
  // channel, whatever the thread count.
  NUVREL_ASSIGN(std::vector<compose::Blocks2> out, threads::collect<compose::Blocks2>(channels, [&](std::uint64_t c) {
                  return layers::channel_stack(in, c, records);
                }));
  LayerStackContext ctx{std::move(ks), std::move(q), std::move(thickness), std::move(records), fixed_q};
  return std::pair<std::vector<compose::Blocks2>, LayerStackContext>(std::move(out), std::move(ctx));
}

}  // namespace nuvrel::smatrix
