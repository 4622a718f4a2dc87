// The saved payload of an expansion record: the destination basis, the
// source basis, ks[0] and ks[1], then the family's flag bytes (0 or 1 each).
// The frame (the family byte before it) belongs to the context.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuvrel/saved/fields.hpp"

namespace nuvrel::expansion {

struct SphericalSide {
  template <class L>
  using of = typename L::Spherical;
};
struct CylindricalSide {
  template <class L>
  using of = typename L::Cylindrical;
};

template <class Destination, class Source, std::size_t Flags>
struct Payload {
  template <class L>
  struct State {
    typename Destination::template of<L> destination;
    typename Source::template of<L> source;
    Complex k0, k1;
    std::array<bool, Flags> flags{};
    template <class V, class S>
    static void fields(V& v, S& s) {
      v.basis(s.destination);
      v.basis(s.source);
      v.value(s.k0);
      v.value(s.k1);
      for (auto& f : s.flags) v.value(f);
    }
  };

  // The payload length of the four counts, or "invalid native derivative state".
  static Result<std::uint64_t> length(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return saved::state_size(State<saved::Dims>{{a, b}, {c, d}, {}, {}, {}});
  }
  template <class R>
  static Result<numerics::Buffer<std::uint8_t>> write(const R& r, const std::array<bool, Flags>& flags) {
    return saved::save(State<saved::Data>{r.destination, r.source, r.ks[0], r.ks[1], flags});
  }
  // Appends the payload to a state that embeds it (sized with length()).
  template <class R>
  static void append(saved::Writer& w, const R& r, const std::array<bool, Flags>& flags) {
    const State<saved::Data> s{r.destination, r.source, r.ks[0], r.ks[1], flags};
    saved::detail::WriteVisitor v(w);
    State<saved::Data>::fields(v, s);
  }
  // Structure and bases (with their checks) only; the owner checks the rest.
  static Result<State<saved::Data>> read(std::span<const std::uint8_t> payload) {
    return saved::restore<State>(payload);
  }
};

}  // namespace nuvrel::expansion
