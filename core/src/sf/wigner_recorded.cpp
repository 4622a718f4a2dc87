// Recorded Wigner D functions and their derivatives in the three angles.
#include "nuvrel/sf/recorded.hpp"
#include "nuvrel/sf/wigner.hpp"

namespace nuvrel::sf {

namespace {

namespace bc = numerics::broadcast;

constexpr const char* kInputsText = "Wigner arrays must have equal lengths or scalar inputs";
constexpr const char* kTangentText = "Wigner tangents must be finite and broadcast to output";
constexpr const char* kCotangentText = "Wigner cotangent must be finite and match output";

Error overflow() { return Error::special_function("non-finite Wigner derivative"); }

// Nothing is cached between passes: the partials of element i are recomputed from the stored
// labels and angles each time. bc::at picks the entry, so a scalar input serves every i.
Result<wigner::DPartials> partials(const WignerDerivativeContext& c, std::uint64_t i) {
  const WignerLabels& q = bc::at(c.labels, i);
  return wigner::big_d_partials(q.l, q.m, q.k, bc::at(c.phi, i), bc::at(c.theta, i), bc::at(c.psi, i));
}

}  // namespace

Result<WignerDerivativeContext> wigner_derivative_context(std::vector<WignerLabels> labels, std::vector<Complex> phi,
                                                          std::vector<Complex> theta, std::vector<Complex> psi) {
  // The lengths are read before the vectors are moved below. Labels and angles are not checked
  // here; big_d and big_d_partials refuse bad ones element by element.
  const auto n = bc::output_length({labels.size(), phi.size(), theta.size(), psi.size()});
  if (!n) return Error::invalid(kInputsText);
  return WignerDerivativeContext{std::move(labels), std::move(phi), std::move(theta), std::move(psi), *n};
}

Result<Recorded<WignerDerivativeContext>> wigner_d_array(std::vector<WignerLabels> labels, std::vector<Complex> phi,
                                                         std::vector<Complex> theta, std::vector<Complex> psi) {
  NUVREL_ASSIGN(WignerDerivativeContext c,
                wigner_derivative_context(std::move(labels), std::move(phi), std::move(theta), std::move(psi)));
  // The lambda reads c by reference, so c can be moved into the result only after this evaluation
  // has finished.
  NUVREL_ASSIGN(Values v, bc::evaluate(c.length, kSerialBelow, [&](std::uint64_t i) {
    const WignerLabels& q = bc::at(c.labels, i);
    // A negative degree wraps far above 128, where the kernel refuses it.
    return wigner::big_d(static_cast<std::uint32_t>(q.l), q.m, q.k, bc::at(c.phi, i), bc::at(c.theta, i),
                         bc::at(c.psi, i));
  }));
  return Recorded<WignerDerivativeContext>{std::move(v), std::move(c)};
}

Result<Values> wigner_d_pushforward(const WignerDerivativeContext& c, std::span<const Complex> tangent_phi,
                                    std::span<const Complex> tangent_theta, std::span<const Complex> tangent_psi) {
  const std::uint64_t n = c.length;
  if (!bc::tangent_ok(n, tangent_phi) || !bc::tangent_ok(n, tangent_theta) || !bc::tangent_ok(n, tangent_psi))
    return Error::invalid(kTangentText);
  return bc::evaluate(n, kSerialBelow, [&](std::uint64_t i) -> Result<Complex> {
    const Complex a = bc::at(tangent_phi, i), b = bc::at(tangent_theta, i), g = bc::at(tangent_psi, i);
    // An element whose three tangents are zero gives zero without evaluating its partials, so
    // partials that would fail there do not fail the pass.
    if (bc::is_zero(a) && bc::is_zero(b) && bc::is_zero(g)) return Complex{};
    NUVREL_ASSIGN(const wigner::DPartials p, partials(c, i));
    // D is holomorphic in the three angles, so the complex partials multiply the tangents
    // directly, without conjugates.
    return bc::finite_or(p.phi * a + p.theta * b + p.psi * g, overflow());
  });
}

Result<std::array<Values, 3>> wigner_d_pullback(const WignerDerivativeContext& c, std::span<const Complex> cotangent) {
  if (!bc::cotangent_ok(c.length, cotangent)) return Error::invalid(kCotangentText);
  // Each angle passes its own length beside the output length, since a scalar angle is one input
  // shared by the whole output.
  const std::array<std::uint64_t, 3> lengths{c.phi.size(), c.theta.size(), c.psi.size()};
  return bc::pull_back<3>(c.length, kSerialBelow, lengths, overflow(), [&](std::uint64_t i, Complex* out) -> Status {
    const Complex w = cotangent[i];
    // With a zero cotangent the partials are not evaluated and out is left as it was handed in.
    if (bc::is_zero(w)) return ok_status();
    NUVREL_ASSIGN(const wigner::DPartials p, partials(c, i));
    const Error e = overflow();
    // The partial is conjugated because the pairing is Re(conj(w) dD): with dD = p a it equals
    // Re(conj(w conj(p)) a), so w conj(p) is the cotangent of the angle. The pushforward uses the
    // same p unconjugated.
    NUVREL_ASSIGN(out[0], bc::finite_or(w * conj(p.phi), e));
    NUVREL_ASSIGN(out[1], bc::finite_or(w * conj(p.theta), e));
    NUVREL_ASSIGN(out[2], bc::finite_or(w * conj(p.psi), e));
    return ok_status();
  });
}

}  // namespace nuvrel::sf
