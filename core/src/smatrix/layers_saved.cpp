// Saved state of a recorded layer stack: the sizes and inputs, then per
// channel the bottom interface state and per interior layer its phases, the
// blocks below it, the star-product state and the top interface state, each
// nested state exactly as its own writer produces it.
#include <cmath>

#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/layers.hpp"

namespace nuvrel::smatrix::layers::saved {

namespace cod = nuvrel::saved;
using cod::SavedCursor;
using cod::SizeSum;
using cod::Writer;

namespace {

constexpr std::uint64_t kInterfaceBytes = 634;                                       // an interface state
constexpr std::uint64_t kAddBytes = 649;                                         // star product of order 2
constexpr std::uint64_t kLayerBytes = 4 * 16 + 3 * 64 + kAddBytes + kInterfaceBytes;  // 1539

Result<std::array<Complex, 2>> read_medium(SavedCursor& c) {
  std::array<Complex, 2> k;
  for (Complex& z : k) {
    NUVREL_ASSIGN(z, cod::read_finite_complex(c));
  }
  return k;
}

Result<double> read_thickness(SavedCursor& c) {
  NUVREL_ASSIGN(const double d, cod::read_finite_f64(c));
  if (d < 0.0) return cod::invalid_state();
  return d;
}

Result<InterfaceCoefficientsContext> read_interface(SavedCursor& c) {
  NUVREL_ASSIGN(auto bytes, cod::read_bytes(c, kInterfaceBytes));
  return cod::Codec<InterfaceCoefficientsContext>::restore(bytes);
}

Result<StackLayerRecord> read_layer_record(SavedCursor& c) {
  StackLayerRecord r;
  for (Complex* z : {&r.kz0, &r.kz1, &r.phase0, &r.phase1}) {
    NUVREL_ASSIGN(*z, cod::read_finite_complex(c));
  }
  for (Block2* b : {&r.below00, &r.below01, &r.below11}) {
    NUVREL_ASSIGN(const ComplexMatrix m, cod::read_complex_matrix(c, 2, 2));
    for (int i = 0; i < 4; ++i) (*b)[i] = m.data[i];
  }
  NUVREL_ASSIGN(auto add_bytes, cod::read_bytes(c, kAddBytes));
  NUVREL_ASSIGN(const SMatrixAddContext added, cod::Codec<SMatrixAddContext>::restore(add_bytes));
  if (added.order() != 2) return cod::invalid_state();
  auto compact = compose::stack_compose(added);
  if (!compact.ok()) return cod::invalid_state();
  r.compose = compact.value();
  NUVREL_ASSIGN(r.top, read_interface(c));
  return r;
}

Result<StackChannelRecord> read_channel_record(SavedCursor& c, std::uint64_t layers) {
  StackChannelRecord r;
  NUVREL_ASSIGN(r.bottom, read_interface(c));
  r.layers.reserve(layers);
  for (std::uint64_t i = 0; i < layers; ++i) {
    NUVREL_ASSIGN(StackLayerRecord l, read_layer_record(c));
    r.layers.push_back(std::move(l));
  }
  return r;
}

Status append_interface(Writer& w, const InterfaceCoefficientsContext& c) {
  NUVREL_ASSIGN(const Bytes b, cod::Codec<InterfaceCoefficientsContext>::save(c));
  w.put_bytes({b.data(), b.size()});
  return ok_status();
}

}  // namespace

Result<std::uint64_t> state_spec(std::uint64_t media, std::uint64_t channels) {
  if (media < 2 || channels == 0) return cod::invalid_state();
  SizeSum per_channel(kInterfaceBytes);
  per_channel.add_product(media - 2, kLayerBytes);
  NUVREL_ASSIGN(const std::uint64_t per, per_channel.total());
  SizeSum s(17);
  s.add_product(media, 32).add_product(channels, 16).add_product(media - 2, 8).add_product(channels, per);
  return s.total();
}

Result<Bytes> write_state(const LayerStackContext& ctx) {
  // The nested writers can fail (their sizes are fixed here): write into a
  // Writer of the exact size, then check it was filled.
  NUVREL_ASSIGN(const std::uint64_t size, state_spec(ctx.ks.size(), ctx.channels.size()));
  NUVREL_ASSIGN(Writer w, Writer::with_capacity(size));
  w.put_word(ctx.ks.size());
  w.put_word(ctx.channels.size());
  w.put_bool(ctx.fixed_q);
  for (const auto& k : ctx.ks) w.put_complexes(k);
  for (const auto& q : ctx.q) {
    w.put_f64(q[0]);
    w.put_f64(q[1]);
  }
  for (double d : ctx.thickness) w.put_f64(d);
  for (const StackChannelRecord& ch : ctx.channels) {
    NUVREL_TRY(append_interface(w, ch.bottom));
    for (const StackLayerRecord& l : ch.layers) {
      for (Complex z : {l.kz0, l.kz1, l.phase0, l.phase1}) w.put_complex(z);
      w.put_complexes(l.below00);
      w.put_complexes(l.below01);
      w.put_complexes(l.below11);
      NUVREL_ASSIGN(const Bytes add_bytes, cod::Codec<SMatrixAddContext>::save(compose::add_context(l.compose)));
      w.put_bytes({add_bytes.data(), add_bytes.size()});
      NUVREL_TRY(append_interface(w, l.top));
    }
  }
  if (w.size() != size) return cod::invalid_state();
  return std::move(w).release();
}

Result<LayerStackContext> read_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return cod::invalid_state();
  SavedCursor c(bytes);
  NUVREL_ASSIGN(const std::uint64_t media, cod::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t channels, cod::read_word(c));
  // The whole length first: no count below can outrun the input.
  NUVREL_TRY(cod::check_length(bytes.size(), state_spec(media, channels)));
  LayerStackContext ctx;
  NUVREL_ASSIGN(ctx.fixed_q, cod::read_bool(c));
  NUVREL_ASSIGN(ctx.ks, cod::read_items(c, media, read_medium));
  ctx.q.reserve(channels);
  for (std::uint64_t i = 0; i < channels; ++i) {
    NUVREL_ASSIGN(const double q0, cod::read_finite_f64(c));
    NUVREL_ASSIGN(const double q1, cod::read_finite_f64(c));
    ctx.q.push_back({q0, q1});
  }
  NUVREL_ASSIGN(ctx.thickness, cod::read_items(c, media - 2, read_thickness));
  ctx.channels.reserve(channels);
  for (std::uint64_t i = 0; i < channels; ++i) {
    NUVREL_ASSIGN(StackChannelRecord r, read_channel_record(c, media - 2));
    ctx.channels.push_back(std::move(r));
  }
  NUVREL_TRY(cod::finish(c));
  return ctx;
}

}  // namespace nuvrel::smatrix::layers::saved
