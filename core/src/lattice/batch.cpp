/*
 * Evaluates whole batches of lattice sums, their forward derivatives and their reverse
 * derivatives. broadcast_inputs fixes the output length, and element then reads one set of
 * arguments per index, repeating inputs of length one. The value, pushforward and pullback passes
 * differ only in the callback they give to for_elements. Both derivative passes rely on one jet
 * layout: slot 1 is k, 2 is eta, 3 to 5 the shift, 6 to 8 the Bloch vector and 9 to 17 the lattice
 * rows.
 */
#include "nuvrel/lattice/batch.hpp"

#include <cmath>

#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::lattice {

Result<LatticeSumTangent> validate_lattice_tangent(const std::vector<double>& kpar_tangent,
                                                   const RealMatrixView& v, std::uint64_t d) {
  const Error bad = Error::invalid("lattice tangent must be finite and match the lattice dimension");
  // The shape test has to come before the scans below, which read d * d entries of v by flat
  // index.
  if (kpar_tangent.size() != d || v.rows != d || v.cols != d) return bad;
  for (double x : kpar_tangent)
    if (!std::isfinite(x)) return bad;
  for (std::uint64_t i = 0; i < d * d; ++i)
    if (!std::isfinite(v.data[i])) return bad;
  LatticeSumTangent t{};
  for (std::uint64_t i = 0; i < d; ++i) t.dkpar[i] = kpar_tangent[i];
  // Transposes storage: v is column-major with stride v.rows, da row-major with a fixed stride of
  // 3. For d = 2, entry (1, 0) moves from data[1] to da[3].
  for (std::uint64_t r = 0; r < d; ++r)
    for (std::uint64_t c = 0; c < d; ++c) t.da[3 * r + c] = v.data[r + c * v.rows];
  return t;
}

namespace batch {

namespace {

constexpr std::uint64_t kParallelMin = 8;

// Runs element(i, slot) for every i: in order on this thread for small
// batches or one thread, else on the pool. Either way the error reported is
// that of the lowest failing element, and no error is ever lost.
template <class T, class F>
Result<numerics::Buffer<T>> for_elements(std::uint64_t n, F&& element) {
  if (n >= kParallelMin && threads::current_num_threads() >= 2) return threads::drive<T>(n, element);
  NUVREL_ASSIGN(numerics::Buffer<T> out, numerics::alloc_buffer<T>(n));
  // Stopping at the first failure is what makes the reported error that of the lowest index.
  for (std::uint64_t i = 0; i < n; ++i) NUVREL_TRY(element(i, out[i]));
  return out;
}

// Returns a reference into v without a bounds check, so a vector longer than one must reach index
// i.
template <class V>
const V& at(const std::vector<V>& v, std::uint64_t i) {
  return v.size() == 1 ? v[0] : v[i];
}

// A finite jet and tangent (or cotangent) whose product leaves the double range.
constexpr const char* kDerivative = "non-finite lattice sum derivative";

bool finite_tangent(const LatticeSumTangent& t) {
  bool ok = isfinite(t.dk) && isfinite(t.deta);
  for (double x : t.dr) ok = ok && std::isfinite(x);
  for (double x : t.dkpar) ok = ok && std::isfinite(x);
  for (double x : t.da) ok = ok && std::isfinite(x);
  return ok;
}

}  // namespace

Result<LatticeSumBatch> broadcast_inputs(std::vector<LatticeSumMode> modes, std::vector<Complex> k,
                                         std::vector<LatticeCell> cells, std::vector<Vec3> r, std::vector<Complex> eta,
                                         std::vector<LatticeSumPart> parts) {
  const std::size_t lengths[6] = {modes.size(), k.size(), cells.size(), r.size(), eta.size(), parts.size()};
  std::uint64_t n = 0;
  bool empty = false;
  for (std::size_t len : lengths) {
    empty = empty || len == 0;
    if (len > n) n = len;
  }
  // An empty input empties the batch, but only beside inputs of length one: lengths 0 and 1 give n
  // = 0, while 0 and 5 are refused because 5 is neither 1 nor n.
  if (empty) n = 0;
  for (std::size_t len : lengths)
    if (len != 1 && len != n) return Error::invalid("arrays must have equal lengths or scalar inputs");
  bool component = false;
  for (const LatticeSumPart& p : parts) component = component || p.part == kPartReal || p.part == kPartReciprocal;
  // Parts and splits are not paired by index here: one component part and one zero eta anywhere in
  // the batch are enough to refuse it.
  if (component)
    for (const Complex& e : eta)
      if (e.re == 0.0 && e.im == 0.0) return Error::invalid("component adjoints require an explicit nonzero Ewald split");
  return LatticeSumBatch{std::move(modes), std::move(k), std::move(cells), std::move(r), std::move(eta),
                         std::move(parts), n};
}

// The cell is held as a pointer into the batch, so an Element must not outlive b.
Element element(const LatticeSumBatch& b, std::uint64_t i) {
  const LatticeSumPart& p = at(b.parts, i);
  return {at(b.modes, i), at(b.k, i), &at(b.cells, i), at(b.r, i), at(b.eta, i), p.part, p.shell};
}

// Takes the plain product of jet and tangent, without conjugation; shift, Bloch and lattice
// tangents are real factors on complex partials.
Complex contract_jet(const WideLatticeSumJet& j, const LatticeSumTangent& t) {
  auto real_sum = [&](std::size_t first, const double* x, std::size_t n) {
    Complex s{};
    for (std::size_t i = 0; i < n; ++i) s = s + j[first + i] * x[i];
    return s;
  };
  Complex d = j[1] * t.dk + j[2] * t.deta;
  d = d + real_sum(3, t.dr.data(), 3);
  d = d + real_sum(6, t.dkpar.data(), 3);
  d = d + real_sum(9, t.da.data(), 9);
  return d;
}

Result<numerics::Buffer<Complex>> pushforward(const LatticeSumBatch& b, const std::vector<LatticeSumTangent>& tangents) {
  // A single tangent serves the whole batch; otherwise there must be one per output element.
  bool ok = tangents.size() == 1 || tangents.size() == b.n;
  for (const LatticeSumTangent& t : tangents) ok = ok && finite_tangent(t);
  if (!ok) return Error::invalid("tangents must be finite and match lattice output");
  return for_elements<Complex>(b.n, [&](std::uint64_t i, Complex& out) -> Status {
    const Element e = element(b, i);
    NUVREL_ASSIGN(const WideLatticeSumJet j, inputs::sum_jet(e.mode, e.k, *e.cell, e.r, e.eta, e.part, e.shell));
    out = contract_jet(j, at(tangents, i));
    if (!isfinite(out)) return Error::non_finite(kDerivative);
    return ok_status();
  });
}

// The adjoint of pushforward under the real inner product Re(conj(a) b). Cotangents are not
// broadcast: their count must equal b.n.
Result<numerics::Buffer<LatticeSumTangent>> pullback(const LatticeSumBatch& b, const std::vector<Complex>& cotangents) {
  bool ok = cotangents.size() == b.n;
  for (const Complex& w : cotangents) ok = ok && isfinite(w);
  if (!ok) return Error::invalid("cotangent must be finite and match lattice output");
  return for_elements<LatticeSumTangent>(b.n, [&](std::uint64_t i, LatticeSumTangent& out) -> Status {
    const Complex w = cotangents[i];
    out = LatticeSumTangent{};
    // A zero cotangent skips the sum altogether, so an element whose sum would fail cannot fail
    // the pullback. The slot was cleared just before and stays zero.
    if (w.re == 0.0 && w.im == 0.0) return ok_status();
    const Element e = element(b, i);
    NUVREL_ASSIGN(const WideLatticeSumJet j, inputs::sum_jet(e.mode, e.k, *e.cell, e.r, e.eta, e.part, e.shell));
    out.dk = conj(j[1]) * w;
    out.deta = conj(j[2]) * w;
    // Re(conj(J_m) w) for each real input.
    auto re = [&](int m) { return j[m].re * w.re + j[m].im * w.im; };
    // Real inputs keep only the real part: a partial of 2i with w = 3i gives 0 * 0 + 2 * 3 = 6.
    for (int c = 0; c < 3; ++c) out.dr[c] = re(3 + c);
    for (int c = 0; c < 3; ++c) out.dkpar[c] = re(6 + c);
    for (int c = 0; c < 9; ++c) out.da[c] = re(9 + c);
    if (!finite_tangent(out)) return Error::non_finite(kDerivative);
    return ok_status();
  });
}

}  // namespace batch

Result<numerics::Buffer<Complex>> sum_array(const LatticeSumBatch& b) {
  return batch::for_elements<Complex>(b.n, [&](std::uint64_t i, Complex& out) -> Status {
    const batch::Element e = batch::element(b, i);
    NUVREL_ASSIGN(out, sum_part(e.mode, e.k, *e.cell, e.r, e.eta, e.part, e.shell));
    return ok_status();
  });
}

}  // namespace nuvrel::lattice
