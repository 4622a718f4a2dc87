// Vector waves over flat broadcast inputs, with their pushforward and
// pullback. A plane wave whose label and wave vector are shared by every
// element takes its polarization (and Jacobian) once per call.
#include <cmath>

#include "nuvrel/numerics/broadcast.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/vectorwaves/arrays.hpp"

namespace nuvrel::vectorwaves {

namespace {

using numerics::broadcast::at;
using numerics::broadcast::on_pool;

// Whether the plane-wave shortcut applies: one label and one wave vector
// for two or more positions.
bool shared_plane_wave(const VectorWaveInputs& in) {
  // Arguments 0 to 2 are the wave vector and 3 to 5 the position, so the positions may still vary.
  // A single element has nothing to share and takes the general path.
  return in.family == kPlane && in.len >= 2 && in.labels.size() == 1 && in.arguments[0].size() == 1 &&
         in.arguments[1].size() == 1 && in.arguments[2].size() == 1;
}

// Valid only after shared_plane_wave has returned true, since it reads entry 0 of each component
// as the value for all elements.
pw::Vec3 shared_k(const VectorWaveInputs& in) {
  return {in.arguments[0][0], in.arguments[1][0], in.arguments[2][0]};
}

pw::Vec3 position_at(const VectorWaveInputs& in, std::uint64_t i) {
  return {at(in.arguments[3], i), at(in.arguments[4], i), at(in.arguments[5], i)};
}

// n elements of type T, element(i, slot) -> Status, serially or on the pool;
// the lowest failing element's error either way.
template <class T, class F>
Result<numerics::Buffer<T>> each_element(std::uint64_t n, F&& element) {
  // Both branches call the same element function, which may run on several threads at once; it
  // must therefore write only to its own slot and only read what it captures.
  if (on_pool(n, kSerialBelow)) return threads::drive<T>(n, element);
  NUVREL_ASSIGN(numerics::Buffer<T> out, numerics::alloc_buffer<T>(n));
  for (std::uint64_t i = 0; i < n; ++i) NUVREL_TRY(element(i, out[i]));
  return out;
}

// The polarization of a shared wave vector with its Jacobian (zero partials
// when the Jacobian is not needed).
struct PlaneWaveJetCache {
  // False sends every element through the general kernel; the other members are meaningful only
  // when it is true.
  bool valid = false;
  std::array<pw::polarization::Jet3, 3> polarization{};
  pw::Vec3 k{};
};

}  // namespace

// Takes the arrays by value and moves them into the result, which the evaluation and both
// derivatives then index without checking lengths again.
Result<VectorWaveInputs> check_wave_arrays(WaveFamily family, bool outgoing, std::vector<WaveLabel> labels,
                                           std::array<std::vector<Complex>, 6> arguments, bool helicity) {
  // The label array broadcasts along with the six arguments, so one label may serve many points,
  // or many labels one point.
  const auto n = numerics::broadcast::output_length(
      {labels.size(), arguments[0].size(), arguments[1].size(), arguments[2].size(), arguments[3].size(),
       arguments[4].size(), arguments[5].size()});
  if (!n) return Error::invalid("wave arrays must have equal lengths or scalar inputs");
  VectorWaveInputs in;
  in.labels = std::move(labels);
  in.arguments = std::move(arguments);
  in.len = *n;
  in.family = family;
  in.outgoing = outgoing;
  in.helicity = helicity;
  return in;
}

// With one label and five values of an argument, element 4 takes the only label and the fifth
// value.
std::pair<WaveLabel, Arguments> wave_arguments_at(const VectorWaveInputs& in, std::uint64_t i) {
  Arguments a;
  for (int j = 0; j < 6; ++j) a[j] = at(in.arguments[j], i);
  return {at(in.labels, i), a};
}

Result<Vectors> vector_wave_array(const VectorWaveInputs& in) {
  const std::uint64_t n = in.len;
  // Doubles as the flag for the shortcut: empty means that each element goes through the full
  // kernel.
  std::optional<pw::Vec3> e;
  if (shared_plane_wave(in)) {
    // Element 0 passes the kernel's checks; the others only the field's.
    const auto [label, a] = wave_arguments_at(in, 0);
    // The result is dropped; the call is made for its errors. It rejects a bad label or a
    // non-finite shared wave vector before the polarization is formed from them.
    NUVREL_TRY(vector_wave(in.family, in.outgoing, label, a, in.helicity));
    NUVREL_ASSIGN(e, pw::polarization::vector(shared_k(in), label.pol, in.helicity));
  }
  const pw::Vec3 k = e ? shared_k(in) : pw::Vec3{};
  return each_element<Vec3>(n, [&](std::uint64_t i, Vec3& slot) -> Status {
    if (e) {
      NUVREL_ASSIGN(slot, plane_wave_field(*e, k, position_at(in, i)));
    } else {
      const auto [label, a] = wave_arguments_at(in, i);
      NUVREL_ASSIGN(slot, vector_wave(in.family, in.outgoing, label, a, in.helicity));
    }
    return ok_status();
  });
}

// Gives the directional derivative of each wave along the tangents, which broadcast like the
// inputs. The shortcut applies the product rule by hand; other inputs go through the one-partial
// jets of the kernel.
Result<Vectors> vector_wave_pushforward(const VectorWaveInputs& in,
                                        const std::array<std::span<const Complex>, 6>& tangents) {
  const std::uint64_t n = in.len;
  PlaneWaveJetCache cache;
  if (shared_plane_wave(in)) {
    const WaveLabel label = in.labels[0];
    cache.k = shared_k(in);
    bool moving = false;  // a non-zero (or NaN) wave-vector tangent
    for (int j = 0; j < 3; ++j)
      for (const Complex& t : tangents[j]) moving = moving || !is_zero(t);
    if (moving) {
      // The Jacobian is needed only when the wave vector moves. Otherwise the polarization is held
      // as constants, whose zero partials drop out of the sum below.
      NUVREL_ASSIGN(cache.polarization, pw::polarization::vector_derivative(cache.k, label.pol, in.helicity));
    } else {
      NUVREL_ASSIGN(const pw::Vec3 e, pw::polarization::vector(cache.k, label.pol, in.helicity));
      for (int c = 0; c < 3; ++c) cache.polarization[c] = pw::polarization::Jet3::constant(e[c]);
    }
    cache.valid = true;
  }
  // A scalar tangent may stand for all elements, and an empty one is accepted only when the output
  // is empty too. This has to pass before the loop below indexes the tangents.
  for (const auto& t : tangents)
    if (!numerics::broadcast::tangent_ok(n, t) && !(n == 0 && t.empty()))
      return Error::invalid("wave tangents must be finite and broadcast to output");
  return each_element<Vec3>(n, [&](std::uint64_t i, Vec3& slot) -> Status {
    Arguments dt;
    for (int j = 0; j < 6; ++j) dt[j] = at(tangents[j], i);
    if (!cache.valid) {
      const auto [label, a] = wave_arguments_at(in, i);
      NUVREL_ASSIGN(slot, vector_wave_tangent(in.family, in.outgoing, label, a, in.helicity, dt));
      return ok_status();
    }
    const pw::Vec3 r = position_at(in, i);
    const pw::Vec3& k = cache.k;
    Complex E = numerics::cexp(mul_i(k[0] * r[0] + k[1] * r[1] + k[2] * r[2]));
    // k.r can overflow for finite k and r, which leaves the exponential non-finite; the phase is
    // then computed from k and r directly.
    if (!isfinite(E)) E = pw::point_phase(k, r);
    // delta = i d(k.r) = i (k.dr + dk.r), so that dE = delta E. With k = (0, 0, 2), r = (0, 0, 3),
    // dz = 0.1 and dk = 0 it is 0.2i.
    const Complex delta =
        mul_i((k[0] * dt[3] + dt[0] * r[0]) + (k[1] * dt[4] + dt[1] * r[1]) + (k[2] * dt[5] + dt[2] * r[2]));
    for (int c = 0; c < 3; ++c) {
      const auto& p = cache.polarization[c];
      // Product rule on p(k) E: the first term turns the polarization with dk, the second moves
      // the phase.
      slot[c] = (p.d[0] * dt[0] + p.d[1] * dt[1] + p.d[2] * dt[2]) * E + p.v * delta * E;
      if (!isfinite(slot[c])) return Error::non_finite("non-finite plane-wave pushforward");
    }
    return ok_status();
  });
}

// Applies the conjugate transpose of the pushforward's Jacobian. The cotangent holds three
// components per element in a row, so element i starts at 3i.
Result<std::array<Values, 6>> vector_wave_pullback(const VectorWaveInputs& in, std::span<const Complex> cotangent,
                                                   std::uint64_t count) {
  const std::uint64_t n = in.len;
  PlaneWaveJetCache cache;
  if (shared_plane_wave(in)) {
    bool any = false;  // NaN counts as non-zero
    // With an all-zero cotangent the cache stays invalid and no Jacobian is formed; the kernel
    // then evaluates each wave for its errors and returns zeros.
    for (const Complex& w : cotangent) any = any || !is_zero(w);
    if (any) {
      cache.k = shared_k(in);
      NUVREL_ASSIGN(cache.polarization, pw::polarization::vector_derivative(cache.k, in.labels[0].pol, in.helicity));
      cache.valid = true;
    }
  }
  // Has to precede the element function, which reads cotangent[3i] to cotangent[3i + 2] without a
  // check.
  if (count != n || cotangent.size() != 3 * count || !numerics::broadcast::all_finite(cotangent))
    return Error::invalid("wave cotangent must be finite and match output");
  std::array<std::uint64_t, 6> lengths;
  // The element function yields six gradients per output element, while the result belongs to the
  // inputs, so pull_back is given the length of each, 1 for a broadcast one.
  for (int j = 0; j < 6; ++j) lengths[j] = in.arguments[j].size();
  const Error overflow = Error::non_finite("non-finite vector wave or undefined derivative");
  return numerics::broadcast::pull_back<6>(
      n, kSerialBelow, lengths, overflow, [&](std::uint64_t i, Complex* out) -> Status {
        const Vec3 t{cotangent[3 * i], cotangent[3 * i + 1], cotangent[3 * i + 2]};
        if (!cache.valid) {
          const auto [label, a] = wave_arguments_at(in, i);
          NUVREL_ASSIGN(const Arguments g, vector_wave_cotangent(in.family, in.outgoing, label, a, in.helicity, t));
          for (int j = 0; j < 6; ++j) out[j] = g[j];
          return ok_status();
        }
        const pw::Vec3 r = position_at(in, i);
        const pw::Vec3& k = cache.k;
        Complex E = numerics::cexp(mul_i(k[0] * r[0] + k[1] * r[1] + k[2] * r[2]));
        if (!isfinite(E)) E = pw::point_phase(k, r);
        // Each partial enters conjugated, as in the kernel's cotangent, so the factor E common to
        // all of them becomes conj(E) and is applied once, to t.
        const Complex h = conj(E);
        Complex a{0.0, 0.0};
        std::array<Complex, 3> dk{};
        for (int c = 0; c < 3; ++c) {
          const auto& p = cache.polarization[c];
          const Complex ht = h * t[c];
          // a collects the cotangent of the phase exponent over the three components, and dk what
          // reaches the wave vector through the polarization.
          a = a + conj(p.v) * ht;
          for (int q = 0; q < 3; ++q) dk[q] = dk[q] + conj(p.d[q]) * ht;
        }
        for (int q = 0; q < 3; ++q) {
          // The wave vector acts through both the phase and the polarization, hence two terms; the
          // position acts through the phase alone. For r[q] = 3 and a = 1 the phase term is
          // conj(3i) = -3i.
          out[q] = conj(mul_i(r[q])) * a + dk[q];
          out[3 + q] = conj(mul_i(k[q])) * a;
        }
        for (int j = 0; j < 6; ++j)
          if (!isfinite(out[j])) return Error::non_finite("non-finite plane-wave pullback");
        return ok_status();
      });
}

}  // namespace nuvrel::vectorwaves
