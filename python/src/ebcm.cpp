// The EBCM Q matrix of a body of revolution: ebcm_qmat and EbcmQmatContext.
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "basis_args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/ebcm/ebcm.hpp"
#include "particles.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

using convert::tuple_of;
using particles::vector_array;

PyResult<std::vector<double>> real_tangent(PyObject* o, const char* name, std::uint64_t n) {
  NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(o, name));
  NUVREL_PY_ASSIGN(numerics::Buffer<double> b, convert::real_tangent_vector(std::move(v), n));
  return std::vector<double>(b.begin(), b.end());
}

struct EbcmBinding {
  using Core = ebcm::EbcmInputs;

  static PyResult<Ref> pushforward(const Core& c, PyObject* radii, PyObject* slopes, views::AsArray<Complex> ks,
                                   views::AsArray<Complex> zs) {
    const std::uint64_t n = c.theta.size();
    NUVREL_PY_ASSIGN(std::vector<double> dr, real_tangent(radii, "radii", n));
    NUVREL_PY_ASSIGN(std::vector<double> drp, real_tangent(slopes, "slopes", n));
    NUVREL_PY_ASSIGN(views::View<Complex> kv, convert::complex_tangent_2d(std::move(ks.view), 2, 2));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> zv, convert::complex_tangent_vector(std::move(zs.view), 2));
    const views::View<Complex, 2> k2(reinterpret_cast<PyArrayObject*>(kv.object()));
    const std::array<Complex, 4> dks{k2(0, 0), k2(0, 1), k2(1, 0), k2(1, 1)};
    const std::array<Complex, 2> dzs{zv[0], zv[1]};
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix dq, core_call([&] { return ebcm::pushforward(c, dr, drp, dks, dzs); }));
    return convert::complex_array_from_shape(std::move(dq));
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g,
                     convert::owned_complex_2d(std::move(cotangent.view), c.destination.size(), c.source.size()));
    NUVREL_PY_ASSIGN(ebcm::Cotangents r, core_call([&] { return ebcm::pullback(c, g); }));
    NUVREL_PY_ASSIGN(Ref rs, vector_array(r.radii));
    NUVREL_PY_ASSIGN(Ref ss, vector_array(r.slopes));
    auto kb = numerics::alloc_buffer<Complex>(4);
    if (!kb.ok()) return core_error_to_exception(std::move(kb).error());
    numerics::Buffer<Complex> k = std::move(kb).value();
    std::copy(r.ks.begin(), r.ks.end(), k.begin());
    NUVREL_PY_ASSIGN(Ref ks, convert::complex_output_array(std::move(k), convert::Shape{2, 2}));
    NUVREL_PY_ASSIGN(Ref zs, vector_array(std::vector<Complex>(r.zs.begin(), r.zs.end())));
    return tuple_of({rs.release(), ss.release(), ks.release(), zs.release()});
  }

  static constexpr std::array<const char*, 3> state_spec_params{"samples", "destinations", "sources"};

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"radii", "slopes", "ks", "zs"},
                                       "Directional derivative in `(radii, slopes, ks, zs)` input order."),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using EbcmClass = classes::ContextClass<EbcmBinding>;

// The first input that breaks a condition of the surface's refusal ("require
// nonempty modes, finite matching surface samples, ..."), as its note (empty
// where none does).
std::string samples_note(const views::View<double, 2>& samples, std::size_t destinations, std::size_t sources,
                         const views::View<Complex, 2>& ks, const std::array<Complex, 2>& zs) {
  if (samples.extent(0) == 0) return "'samples' has 0 rows: wanted at least 1";
  if (destinations == 0) return "'destination' has 0 items: wanted at least 1";
  if (sources == 0) return "'source' has 0 items: wanted at least 1";
  const char* columns[] = {"theta", "w", "r", "dr/dtheta"};
  for (std::uint64_t i = 0; i < samples.extent(0); ++i)
    for (int c = 0; c < 4; ++c) {
      const double v = samples(i, c);
      const bool fits = c == 0 ? std::isfinite(v) && v >= 0.0 && v <= 3.141592653589793
                        : c == 2 ? std::isfinite(v) && v > 0.0
                                 : std::isfinite(v);
      if (fits) continue;
      const char* wanted = c == 0 ? "0 <= theta <= pi" : c == 2 ? "r > 0, finite" : "a finite number";
      return "'samples' row " + std::to_string(i) + " has " + columns[c] + " = " + args::number_text(v) + ": wanted " +
             wanted;
    }
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t j = 0; j < 2; ++j)
      if (!isfinite(ks(i, j)))
        return "'ks' item (" + std::to_string(i) + ", " + std::to_string(j) + ") is " + args::number_text(ks(i, j)) +
               ": wanted a finite number";
  for (std::size_t i = 0; i < 2; ++i)
    if (!isfinite(zs[i])) return "'zs' item " + std::to_string(i) + " is " + args::number_text(zs[i]) + ": wanted a finite number";
  return {};
}

PyResult<Ref> ebcm_qmat_entry(views::View<double, 2> samples, basis_args::ModeTriples destination,
                              basis_args::ModeTriples source, views::View<Complex, 2> ks, PyObject* zs, bool singular,
                              bool radial_area_factor) {
  // Read after the flags: an error in them is the one raised.
  ebcm::EbcmInputs in;
  NUVREL_PY_ASSIGN(in.zs, (bind::From<std::array<Complex, 2>>::convert(zs, "zs")));
  if (samples.extent(1) != 4 || ks.extent(0) != 2 || ks.extent(1) != 2) {
    const bool wide = samples.extent(1) != 4;
    return with_note(value_error("EBCM requires (N, 4) surface samples and (2, 2) wavenumbers"),
                     wide ? "'samples' has shape " + convert::tuple_text(samples.shape()) + ": wanted (N, 4)"
                          : "'ks' has shape " + convert::tuple_text(ks.shape()) + ": wanted (2, 2)");
  }
  const std::uint64_t n = samples.extent(0);
  for (auto* col : {&in.theta, &in.weight, &in.radius, &in.slope}) numerics::reserve(*col, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    in.theta.push_back(samples(i, 0));
    in.weight.push_back(samples(i, 1));
    in.radius.push_back(samples(i, 2));
    in.slope.push_back(samples(i, 3));
  }
  in.ks = {ks(0, 0), ks(0, 1), ks(1, 0), ks(1, 1)};
  basis_args::BasisNotes notes;
  notes.add("destination", destination.items);
  notes.add("source", source.items);
  const std::size_t destinations = destination.items.size(), sources = source.items.size();
  const std::array<Complex, 2> zs_given = in.zs;
  in.destination = std::move(destination.items);
  in.source = std::move(source.items);
  in.singular = singular;
  in.radial_area_factor = radial_area_factor;
  NUVREL_PY_ASSIGN(ebcm::Qmat r, explained(core_call([&] { return ebcm::qmat(std::move(in)); }), [&](const std::string& text) {
                     if (text == ebcm::kSamplesMessage) return samples_note(samples, destinations, sources, ks, zs_given);
                     return notes(text);
                   }));
  NUVREL_PY_ASSIGN(Ref q, convert::complex_array_from_shape(std::move(r.q)));
  return EbcmClass::record_tuple(std::move(q), std::move(r.inputs));
}

module::Classes class_list{
    {"EbcmQmatContext", nullptr, Group::Ebcm, &EbcmClass::impl},
};

module::Functions function_list{
    {Group::Ebcm, bind::function<ebcm_qmat_entry>(
        "ebcm_qmat", {"samples", "destination", "source", "ks", "zs", "singular", "radial_area_factor"},
        "Record the EBCM Q matrix of an axisymmetric surface: `ebcm::qmat`.")},
};

}  // namespace

}  // namespace nuvrel::py
