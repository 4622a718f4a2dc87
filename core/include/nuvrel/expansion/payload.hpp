// The saved payload of an expansion record: the destination basis, the
// source basis, ks[0] and ks[1], then the family's own fields: its flag bytes
// (0 or 1 each), or a field list of its own (a lattice's eta and cell, a
// period). The frame (the family byte before it) belongs to the context.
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

// Tail<L> holds the family's fields and lists them in its own `fields`; the
// state derives from it, so they read as the state's own (initialised
// first: State{tail, destination, source, k0, k1}).
template <class Destination, class Source, template <class> class Tail>
struct PayloadWith {
  template <class L>
  struct State : Tail<L> {
    typename Destination::template of<L> destination;
    typename Source::template of<L> source;
    Complex k0{}, k1{};
    template <class V, class S>
    static void fields(V& v, S& s) {
      v.basis(s.destination);
      v.basis(s.source);
      v.value(s.k0);
      v.value(s.k1);
      Tail<L>::fields(v, s);
    }
  };

  // The payload length of the four counts, or "invalid native derivative state".
  static Result<std::uint64_t> length(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return saved::state_size(State<saved::Dims>{{}, {a, b}, {c, d}, {}, {}});
  }
  template <class R>
  static Result<numerics::Buffer<std::uint8_t>> write(const R& r, Tail<saved::Data> tail) {
    return saved::save(State<saved::Data>{std::move(tail), r.destination, r.source, r.ks[0], r.ks[1]});
  }
  // Appends the payload to a state that embeds it (sized with length()).
  template <class R>
  static void append(saved::Writer& w, const R& r, Tail<saved::Data> tail) {
    const State<saved::Data> s{std::move(tail), r.destination, r.source, r.ks[0], r.ks[1]};
    saved::detail::WriteVisitor v(w);
    State<saved::Data>::fields(v, s);
  }
  // Structure and bases (with their checks) only; the owner checks the rest.
  static Result<State<saved::Data>> read(std::span<const std::uint8_t> payload) {
    return saved::restore<State>(payload);
  }
};

template <std::size_t N>
struct FlagBytes {
  template <class L>
  struct Tail {
    std::array<bool, N> flags{};
    template <class V, class S>
    static void fields(V& v, S& s) {
      for (auto& f : s.flags) v.value(f);
    }
  };
};

template <class Destination, class Source, std::size_t Flags>
using Payload = PayloadWith<Destination, Source, FlagBytes<Flags>::template Tail>;

}  // namespace nuvrel::expansion
