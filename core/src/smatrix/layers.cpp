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
  bool complements;  // some neighbours complement each other (complementary)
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

using Labels = std::array<bool, 2>;  // per polarization: up- and down-going columns traded

enum class Link { free, same, flip };

// How two adjacent media's columns of one polarization must compare for
// the interface between them to be regular: complementary media at
// evanescent q (kz on the same side) want them traded, at propagating q
// (kz opposite) and identical media want them alike; others take either.
Link link(Complex ka, Complex za, Complex kza, Complex kb, Complex zb, Complex kzb) {
  const bool same_side = abs(kza - kzb) < abs(kza + kzb);
  if (complementary(ka, za, kb, zb)) return same_side ? Link::flip : Link::same;
  return matching_media(ka, za, kb, zb) && same_side ? Link::same : Link::free;
}

// Channel q's columns of every medium (the outer ones never traded), or
// empty where no medium trades any. Each run of media joined by links
// (those crossed have no interface of their own and break a run) is
// labelled from the top medium when it reaches it, else from its lowest
// medium with the usual columns. A run that cannot be labelled so (the top
// and bottom media in one run at odds), or that would trade the columns
// of a medium whose trade does not decay (Im kz <= 0) or whose phase
// exp(|Im kz| d) would come near the double range, keeps the usual ones.
std::vector<Labels> mode_labels(const StackInputs& in, const std::array<double, 2>& q) {
  const std::size_t m = in.ks.size();
  std::vector<std::array<Complex, 2>> kz(m);
  for (std::size_t j = 0; j < m; ++j) kz[j] = axial_pair(in, j, q[0], q[1]);
  std::vector<std::size_t> kept{0};
  for (std::size_t u = 1; u + 1 < m; ++u)
    if (!crossed(in.ks[u], kz[u], in.thickness[u - 1])) kept.push_back(u);
  kept.push_back(m - 1);
  const std::size_t n = kept.size();
  std::vector<Labels> out(m, Labels{false, false});
  std::vector<Link> links(n, Link::free);  // links[i] joins kept[i - 1] and kept[i]
  bool any = false;
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t a = kept[i - 1], b = kept[i];
      links[i] = b != a + 1 ? Link::free
                            : link(in.ks[a][p], in.zs[a], kz[a][p], in.ks[b][p], in.zs[b], kz[b][p]);
    }
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start;
      while (end + 1 < n && links[end + 1] != Link::free) ++end;
      bool ok = true;
      if (end == n - 1) {
        bool l = false;
        for (std::size_t i = end; i > start; --i) {
          l = l != (links[i] == Link::flip);
          out[kept[i - 1]][p] = l;
        }
      } else {
        bool l = false;
        for (std::size_t i = start + 1; i <= end; ++i) {
          l = l != (links[i] == Link::flip);
          out[kept[i]][p] = l;
        }
      }
      for (std::size_t i = start; ok && i <= end; ++i) {
        const std::size_t j = kept[i];
        if (!out[j][p]) continue;
        ok = j != 0 && j + 1 < m && kz[j][p].im > 0.0 && kz[j][p].im * in.thickness[j - 1] <= 256.0;
      }
      for (std::size_t i = start; i <= end; ++i) {
        if (!ok) out[kept[i]][p] = false;
        any = any || out[kept[i]][p];
      }
      start = end + 1;
    }
  }
  if (!any) out.clear();
  return out;
}

// The interface above medium j (into out) from the lower medium's mode
// matrix, which becomes the upper one's: each medium's is built once. The
// media above j that are crossed lie between it and the first medium that
// is not, u (into upper), or the last one. labels, where not null, are the
// columns of every medium (mode_labels).
Status next_interface(const StackInputs& in, std::size_t j, const std::array<double, 2>& q, Mat4& modes,
                      const pw::polarization::Transverse* transverse, const Labels* labels,
                      InterfaceCoefficientsContext& out, std::size_t& upper, Ahead& ahead) {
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
  NUVREL_ASSIGN(Mat4 upper_modes, interface_ops::interface_value_kernel(in.ks[u], in.zs[u], qc, in.axis, transverse));
  if (labels) interface_ops::reverse_modes(upper_modes, labels[u]);
  if (u == j + 1 && labels && labels[j] != labels[u]) {
    // Columns traded on one side only: no shortcut of identical media applies.
    NUVREL_TRY(interface_ops::interface_across(ks, zs, q, in.axis, in.fixed_q, modes, upper_modes, out));
  } else if (u == j + 1) {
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
  std::vector<Labels> traded;
  if (in.complements) traded = mode_labels(in, q);
  const Labels* labels = traded.empty() ? nullptr : traded.data();
  NUVREL_TRY(next_interface(in, 0, q, modes, shared, labels, bottom, upper, ahead));
  NUVREL_ASSIGN(Blocks2 s, interface_blocks(bottom));
  const std::size_t m = in.ks.size();
  StackLayerRecord layer;
  for (std::size_t j = 1; j + 1 < m; ++j) {
    const double d = in.thickness[j - 1];
    std::array<Complex, 2> kz = ahead.medium == j ? ahead.kz : axial_pair(in, j, q0, q1);
    if (labels)
      for (int p = 0; p < 2; ++p)
        if (labels[j][p]) kz[p] = -kz[p];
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
    NUVREL_TRY(next_interface(in, j, q, modes, shared, labels, layer.top, upper, ahead));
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
  bool complements = false;
  for (std::size_t j = 0; j + 1 < m; ++j)
    for (int p = 0; p < 2; ++p)
      complements = complements || layers::complementary(ks[j][p], zs[j], ks[j + 1][p], zs[j + 1]);
  const layers::StackInputs in{ks, zs, q, thickness, axis, fixed_q, complements};
  // One channel per item: the error reported is that of the lowest failing
  // channel, whatever the thread count.
  NUVREL_ASSIGN(std::vector<compose::Blocks2> out, threads::collect<compose::Blocks2>(channels, [&](std::uint64_t c) {
                  return layers::channel_stack(in, c, records);
                }));
  LayerStackContext ctx{std::move(ks), std::move(q), std::move(thickness), std::move(records), fixed_q};
  return std::pair<std::vector<compose::Blocks2>, LayerStackContext>(std::move(out), std::move(ctx));
}

}  // namespace nuvrel::smatrix
