// S-matrices of layer stacks, one per plane-wave channel: the bottom
// interface, then per interior medium its phases, the interface above it and
// a star product.
#include <cmath>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/smatrix/smatrix.hpp"

namespace nuvrel::smatrix {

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

ComplexMatrix copy2(const ComplexMatrix& m) {
  ComplexMatrix out = linalg::zero_matrix(2, 2);
  for (int i = 0; i < 4; ++i) out.data[i] = m.data[i];
  return out;
}

}  // namespace

Result<std::pair<SMatrix, StackChannelRecord>> channel_stack(const StackInputs& in, std::uint64_t c) {
  const auto [q0, q1] = in.q[c];
  NUVREL_ASSIGN(auto bottom, interface({in.ks[0], in.ks[1]}, {in.zs[0], in.zs[1]}, {q0, q1}, in.axis, in.fixed_q));
  SMatrix s = std::move(bottom.first);
  StackChannelRecord rec{bottom.second, {}};
  const std::size_t m = in.ks.size();
  for (std::size_t j = 1; j + 1 < m; ++j) {
    const double d = in.thickness[j - 1];
    const Complex kz0 = interface_ops::axial_wavenumber(in.ks[j][0], q0, q1);
    const Complex kz1 = interface_ops::axial_wavenumber(in.ks[j][1], q0, q1);
    const Complex p0 = interface_ops::layer_phase(kz0, d), p1 = interface_ops::layer_phase(kz1, d);
    const std::array<Complex, 2> p{p0, p1};
    ComplexMatrix b00 = copy2(s.s[0][0]), b01 = copy2(s.s[0][1]), b11 = copy2(s.s[1][1]);
    // P s00, P s01 P, s11 P with P = diag(p0, p1).
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) {
        s.s[0][0](r, k) = p[r] * b00(r, k);
        s.s[0][1](r, k) = p[r] * b01(r, k) * p[k];
        s.s[1][1](r, k) = b11(r, k) * p[k];
      }
    NUVREL_ASSIGN(auto top,
                  interface({in.ks[j], in.ks[j + 1]}, {in.zs[j], in.zs[j + 1]}, {q0, q1}, in.axis, in.fixed_q));
    NUVREL_ASSIGN(auto composed, add(std::move(s), std::move(top.first)));
    s = std::move(composed.first);
    rec.layers.push_back(StackLayerRecord{top.second, std::move(b00), std::move(b01), std::move(b11),
                                          std::move(composed.second), kz0, kz1, p0, p1});
  }
  return std::pair<SMatrix, StackChannelRecord>(std::move(s), std::move(rec));
}

}  // namespace layers

Result<std::pair<std::vector<SMatrix>, LayerStackContext>> layer_stack(std::vector<std::array<Complex, 2>> ks,
                                                                       std::vector<Complex> zs,
                                                                       std::vector<std::array<double, 2>> q,
                                                                       std::vector<double> thickness,
                                                                       std::uint64_t axis, bool fixed_q) {
  const std::size_t m = ks.size();
  bool ok = m >= 2 && zs.size() == m && thickness.size() == m - 2 && !q.empty();
  for (double d : thickness) ok = ok && std::isfinite(d) && !(d < 0.0);
  if (!ok) return Error::invalid(kLayersMessage);
  const std::uint64_t channels = q.size();
  const layers::StackInputs in{ks, zs, q, thickness, axis, fixed_q};
  std::vector<std::optional<std::pair<SMatrix, StackChannelRecord>>> slots(channels);
  // One channel per chunk: the error reported is that of the lowest failing
  // channel, whatever the thread count.
  NUVREL_TRY(threads::for_each_chunk(channels, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t c = b; c < e; ++c) {
      NUVREL_ASSIGN(auto r, layers::channel_stack(in, c));
      slots[c].emplace(std::move(r));
    }
    return ok_status();
  }));
  std::vector<SMatrix> out;
  LayerStackContext ctx{std::move(ks), std::move(q), std::move(thickness), {}, fixed_q};
  out.reserve(channels);
  ctx.channels.reserve(channels);
  for (auto& s : slots) {
    out.push_back(std::move(s->first));
    ctx.channels.push_back(std::move(s->second));
  }
  return std::pair<std::vector<SMatrix>, LayerStackContext>(std::move(out), std::move(ctx));
}

}  // namespace nuvrel::smatrix
