/*
 * Copies the array views of the particle bindings into owned C++ data and, once a call has been
 * refused, works out which argument was at fault. The note functions compare the refusal's text
 * with the core's message constants, then repeat the matching condition over the given values and
 * describe the first one that breaks it. They return an empty string for other texts or where
 * nothing breaks the condition. Their tests must therefore stay equal to the core's own, or a note
 * would name the wrong value. No state is shared between calls.
 */
#include "particle_args.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "args.hpp"
#include "convert.hpp"
#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::py::args {

PyResult<std::vector<coeffs::Material>> material_arrays(const views::View<Complex, 1>& epsilon,
                                                        const views::View<Complex, 1>& mu,
                                                        const views::View<Complex, 1>& kappa) {
  // The length of epsilon is the reference for the other two, and the loop below indexes all three
  // views up to it.
  const std::uint64_t n = epsilon.size();
  // (every caller's count rules refuse unequal lengths first, with their notes)
  if (mu.size() != n || kappa.size() != n) return value_error(kEqualLengths);
  std::vector<coeffs::Material> out = numerics::sized_vector<coeffs::Material>(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = {epsilon(i), mu(i), kappa(i)};
  return out;
}

// Tries n - kappa before n + kappa in each layer, from index 0 upwards, and describes the first
// that is zero. With n = 2 and kappa = 2 the difference is 0 and the note shows "-"; with kappa =
// -2 it is the sum and the note shows "+".
std::string helicity_note(const std::vector<coeffs::Material>& materials) {
  for (std::size_t i = 0; i < materials.size(); ++i) {
    const coeffs::Material& m = materials[i];
    const Complex n = coeffs::material::index(m);
    for (const int sign : {-1, 1}) {
      const Complex h = sign < 0 ? n - m.kappa : n + m.kappa;
      // The comparison is exact and needs both parts to be zero. A NaN part counts as nonzero, so
      // such a layer is passed over.
      if (h.re != 0.0 || h.im != 0.0) continue;
      const std::string at = " item " + std::to_string(i) + " ";
      return std::string("layer ") + std::to_string(i) + " has helicity index n " + (sign < 0 ? "-" : "+") +
             " kappa = 0 ('epsilon'" + at + args::number_text(m.epsilon) + ", 'mu'" + at + args::number_text(m.mu) +
             ", 'kappa'" + at + args::number_text(m.kappa) +
             "): wanted n - kappa and n + kappa nonzero (0 is taken only in a single shell, not beside another such "
             "shell nor in a chiral shell thicker than the limits page states)";
    }
  }
  return {};
}

std::string layers_note(const std::string& text, const char* sizes_name, std::span<const double> sizes,
                        const std::vector<coeffs::Material>& materials) {
  const std::string s = std::string("'") + sizes_name + "'";
  // Without sizes the count rule would have nothing useful to say, so that case has its own
  // wording. Otherwise the offset -1 asks for one size fewer than materials, as in 2 sizes for 3
  // materials.
  if (text == coeffs::material::kMaterialsMessage) {
    if (sizes.empty()) return s + " has 0 items: wanted at least 1";
    return count_note(sizes_name, static_cast<Py_ssize_t>(sizes.size()), "epsilon",
                      static_cast<Py_ssize_t>(materials.size()), -1);
  }
  if (text == coeffs::material::kSizesMessage) {
    // The negated test also catches NaN, which fails every ordered comparison. Running this pass
    // first means the ordering pass below sees only finite positive sizes.
    for (std::size_t i = 0; i < sizes.size(); ++i)
      if (!(std::isfinite(sizes[i]) && sizes[i] > 0.0))
        return s + " item " + std::to_string(i) + " is " + number_text(sizes[i]) + ": wanted a finite positive number";
    // Writing i + 1 < size() keeps the unsigned bound from wrapping on an empty span. Equal
    // neighbours are refused too: sizes 1, 3, 2 are reported at items 1 and 2, and sizes 1, 1 at
    // items 0 and 1.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
      if (!(sizes[i] < sizes[i + 1]))
        return s + " items " + std::to_string(i) + " and " + std::to_string(i + 1) + " are " + number_text(sizes[i]) +
               " and " + number_text(sizes[i + 1]) + ": wanted strictly increasing (innermost first)";
    return {};
  }
  if (text == coeffs::material::kMaterialValuesMessage) {
    for (std::size_t i = 0; i < materials.size(); ++i) {
      const coeffs::Material& m = materials[i];
      const std::pair<const char*, Complex> parts[] = {{"epsilon", m.epsilon}, {"mu", m.mu}, {"kappa", m.kappa}};
      for (const auto& [name, v] : parts) {
        // The first letter of the name singles out kappa, which may be zero. For epsilon and mu
        // the squared modulus is tested, so a tiny value such as 1e-200 is refused as well,
        // because its square underflows to 0.
        const bool nonzero = name[0] == 'k' || norm(v) != 0.0;  // (|v|^2 as the core forms it)
        if (isfinite(v) && nonzero) continue;
        return std::string("'") + name + "' item " + std::to_string(i) + " is " + number_text(v) +
               (name[0] == 'k' ? ": wanted a finite number" : ": wanted a finite number with |" + std::string(name) +
                                                                  "|^2 nonzero");
      }
    }
    return {};
  }
  if (text == sf::kSphericalAtZero) return helicity_note(materials);
  return {};
}

std::string spheres_note(const std::string& text, double k0, std::span<const double> radii,
                         std::span<const Complex> epsilon, std::span<const std::array<double, 3>> positions) {
  const std::size_t n = radii.size();
  // Both counts bound the outer loop, as the arrays may differ in length. Starting at 1 with j
  // below i visits each pair once and does nothing for a single sphere.
  if (text == cluster::kOverlapMessage) {
    // The first pair in the core's order, with its distance as the core forms it.
    for (std::size_t i = 1; i < n && i < positions.size(); ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const auto &a = positions[i], &b = positions[j];
        // The nesting of the hypot calls fixes the rounding, so it should not be rewritten as a
        // sum of squares. Centres (0, 0, 0) and (3, 4, 0) are 5 apart; radii 2 and 3 sum to 5 and
        // are reported, since touching is not enough.
        const double d = std::hypot(std::hypot(std::hypot(0.0, a[0] - b[0]), a[1] - b[1]), a[2] - b[2]);
        if (std::isfinite(d) && d > radii[i] + radii[j]) continue;
        return "spheres " + std::to_string(j) + " and " + std::to_string(i) + " are " + number_text(d) +
               " apart ('positions' rows " + row_text(b) + " and " + row_text(a) + ") and their radii sum to " +
               number_text(radii[i] + radii[j]) + ": wanted a finite distance above the sum";
      }
    return {};
  }
  if (text != cluster::kSpheresMessage) return {};
  if (n == 0) return "'radii' has 0 items: wanted at least 1";
  // The lengths are compared before any value is examined, with epsilon ahead of positions.
  for (const auto& [name, count] : {std::pair{"epsilon", epsilon.size()}, std::pair{"positions", positions.size()}})
    if (count != n) return count_note(name, static_cast<Py_ssize_t>(count), "radii", static_cast<Py_ssize_t>(n));
  if (!(std::isfinite(k0) && k0 > 0.0)) return "'k0' is " + number_text(k0) + ": wanted a positive finite number";
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::isfinite(radii[i]) && radii[i] > 0.0))
      return "'radii' item " + std::to_string(i) + " is " + number_text(radii[i]) + ": wanted a positive finite number";
  for (std::size_t i = 0; i < epsilon.size(); ++i)
    if (!isfinite(epsilon[i]))
      return "'epsilon' item " + std::to_string(i) + " is " + number_text(epsilon[i]) + ": wanted a finite number";
  return infinite_row_note("positions", positions);
}

PyResult<SphereClusterGeometry> sphere_cluster_geometry(const views::View<double, 1>& radii,
                                                        const views::View<Complex, 1>& epsilon,
                                                        const views::View<double, 2>& positions) {
  SphereClusterGeometry g;
  g.radii = radii.to_vector();
  g.epsilon = epsilon.to_vector();
  // This conversion to rows of three is the one step here that returns an error to the caller;
  // lengths are not compared with each other.
  NUVREL_PY_ASSIGN(g.positions, convert::real_rows3(positions, "positions"));
  return g;
}

PyResult<LayeredTangents> layered_tangents(std::uint64_t n, views::View<double> sizes, views::View<Complex> epsilon,
                                           views::View<Complex> mu, views::View<Complex> kappa) {
  LayeredTangents t;
  NUVREL_PY_ASSIGN(t.sizes, convert::real_tangent_vector(std::move(sizes), n));
  // The three material views are only held for the length of this function; the loop below copies
  // them into owned triples.
  NUVREL_PY_ASSIGN(views::View<Complex> e, convert::complex_tangent_1d(std::move(epsilon), n + 1));
  NUVREL_PY_ASSIGN(views::View<Complex> m, convert::complex_tangent_1d(std::move(mu), n + 1));
  NUVREL_PY_ASSIGN(views::View<Complex> k, convert::complex_tangent_1d(std::move(kappa), n + 1));
  t.materials.resize(static_cast<std::size_t>(n + 1));
  // The bound is inclusive because n sizes go with n + 1 materials: for n = 2 the entries 0, 1 and
  // 2 are filled.
  for (std::uint64_t i = 0; i <= n; ++i) t.materials[i] = {e(i), m(i), k(i)};
  return t;
}

}  // namespace nuvrel::py::args
