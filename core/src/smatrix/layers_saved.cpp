// Saved state of a recorded layer stack: the sizes and inputs from the field
// list, the channel records as one block of nested interface and
// star-product states.
#include <cmath>

#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/layers.hpp"

namespace nuvrel::smatrix {

namespace cod = nuvrel::saved;
using cod::SavedCursor;
using cod::Writer;

namespace {

// Neither nested state carries a length in the stream, so the reader cuts it out by these fixed
// counts. They must equal the bytes that put_fields writes for each type; if a field list changes
// and its count does not, the parts after it are read from the wrong place.
constexpr std::uint64_t kInterfaceBytes = 634;  // an interface state
constexpr std::uint64_t kAddBytes = 649;        // star product of order 2

Result<InterfaceCoefficientsContext> read_interface(SavedCursor& c) {
  NUVREL_ASSIGN(auto bytes, cod::read_bytes(c, kInterfaceBytes));
  return cod::Codec<InterfaceCoefficientsContext>::restore(bytes);
}

// Reads the parts in exactly the order StackChannelsBlock::put writes them: four scalars, three 2
// x 2 blocks, the star product, then the top interface.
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
  // The compact form kept in a layer record is for order 2, so a star product of another order is
  // refused before it is converted.
  if (added.order() != 2) return cod::invalid_state();
  // put expands the compact form with add_context; this is the way back. A failed conversion
  // counts as a bad state, whatever its own error was.
  auto compact = compose::stack_compose(added);
  if (!compact.ok()) return cod::invalid_state();
  r.compose = compact.value();
  NUVREL_ASSIGN(r.top, read_interface(c));
  return r;
}

template <class S>
void put_fields(Writer& w, const S& s) {
  cod::detail::WriteVisitor v(w);
  S::fields(v, s);
}

}  // namespace

// The stream holds no counts of its own here, and both count arguments go unused: the sizes come
// from the records. Two channels of three layers give bottom, three layer records, bottom, three
// layer records.
void StackChannelsBlock::put(Writer& w, const StackRecords& channels, std::uint64_t, std::uint64_t) {
  for (std::uint64_t c = 0; c < channels.size(); ++c) {
    const StackChannelRecord ch = channels[c];
    put_fields(w, ch.bottom);
    for (const StackLayerRecord& l : ch.layers) {
      for (Complex z : {l.kz0, l.kz1, l.phase0, l.phase1}) w.put_complex(z);
      w.put_complexes(l.below00);
      w.put_complexes(l.below01);
      w.put_complexes(l.below11);
      put_fields(w, compose::add_context(l.compose));
      put_fields(w, l.top);
    }
  }
}

Status StackChannelsBlock::get(SavedCursor& c, StackRecords& channels, std::uint64_t count, std::uint64_t layers) {
  // Room for all channels and layers is made first, then filled in stream order, channel by
  // channel.
  NUVREL_ASSIGN(channels, StackRecords::make(count, layers));
  for (std::uint64_t i = 0; i < count; ++i) {
    NUVREL_ASSIGN(channels.start(i), read_interface(c));
    for (std::uint64_t j = 0; j < layers; ++j) {
      NUVREL_ASSIGN(const StackLayerRecord l, read_layer_record(c));
      channels.put_layer(i, j, l);
    }
  }
  return ok_status();
}

template <>
Status LayerStackContext::check(const LayerStackContext& s) {
  for (const auto& k : s.ks)
    for (const Complex& z : k)
      if (!std::isfinite(z.re) || !std::isfinite(z.im)) return cod::invalid_state();
  for (const auto& q : s.q)
    for (double x : q)
      if (!std::isfinite(x)) return cod::invalid_state();
  // Zero thickness passes; a negative, infinite or NaN one does not.
  for (double d : s.thickness)
    if (!std::isfinite(d) || d < 0.0) return cod::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

Result<std::uint64_t> Codec<smatrix::LayerStackContext>::size(std::uint64_t media, std::uint64_t channels) {
  if (media < 2 || channels == 0) return invalid_state();
  // A shape-only state: with its two counts set, state_size adds up the field list.
  smatrix::StackState<Dims> d;
  d.ks.n = media;
  d.q.n = channels;
  return state_size(d);
}

// The two leading counts and the length they imply, before any field is read.
Result<smatrix::LayerStackContext> Codec<smatrix::LayerStackContext>::restore(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  // Two words of 8 bytes. With them known to be present, the value() calls below have no error to
  // meet.
  if (!c.has(16)) return invalid_state();
  const std::uint64_t media = read_word(c).value();
  const std::uint64_t channels = read_word(c).value();
  NUVREL_TRY(check_length(bytes.size(), size(media, channels)));
  // Parsing starts again from the first byte, since the cursor above was used just to peek at the
  // counts.
  return saved::restore<smatrix::StackState>(bytes);
}

}  // namespace nuvrel::saved
