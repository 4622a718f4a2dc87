// Arguments of the particle bindings: materials, layer tangents and the
// geometry of a sphere cluster.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "views.hpp"

namespace nuvrel::py::args {

inline constexpr const char* kEqualLengths = "epsilon, mu and kappa must have equal lengths";

// The count rules of a layered particle's strict arrays (the sizes or radii
// `sizes`, then epsilon, mu, kappa), checked once they have converted and
// before any is copied: the materials' equal lengths, then one more
// material than sizes.
#define NUVREL_LAYER_COUNTS(sizes)                                                                         \
  bind::same_count("mu", "epsilon", 0, args::kEqualLengths).after_conversions(),                          \
      bind::same_count("kappa", "epsilon", 0, args::kEqualLengths).after_conversions(),                   \
      bind::same_count(sizes, "epsilon", -1, coeffs::material::kMaterialsMessage).after_conversions()

// Entry i is (epsilon[i], mu[i], kappa[i]); unequal lengths fail with
// "epsilon, mu and kappa must have equal lengths" (NUVREL_LAYER_COUNTS, which
// every caller declares, refuses them before with a note). Nothing else is
// checked.
PyResult<std::vector<coeffs::Material>> material_arrays(const views::View<Complex, 1>& epsilon,
                                                        const views::View<Complex, 1>& mu,
                                                        const views::View<Complex, 1>& kappa);

// A layer whose helicity index n - kappa or n + kappa is 0 (k r = 0 there),
// as a note on "outgoing spherical waves are singular at zero" (empty where
// none is).
std::string helicity_note(const std::vector<coeffs::Material>& materials);

// The note on a refusal of a layered particle's layers ("require one more
// material than radii", the sizes' and the materials' texts, the helicity
// index above): the first layer argument that breaks the condition of
// `text`, what was wanted and what was given (empty for another text, or
// where none of the given values breaks it). `sizes` names the sizes or
// radii as given.
std::string layers_note(const std::string& text, const char* sizes_name, std::span<const double> sizes,
                        const std::vector<coeffs::Material>& materials);

// Owned copies of radii, permittivities and positions ((N, 3) rows); the
// lengths are not compared here.
struct SphereClusterGeometry {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<std::array<double, 3>> positions;
};
// The note on a refusal of a sphere cluster's geometry (the spheres' text,
// or touching spheres): the argument or the pair of spheres that breaks
// its condition, what was wanted and what was given (empty for another
// text). The counts are read from the arrays: a position array of another
// rank has its own text first.
std::string spheres_note(const std::string& text, double k0, std::span<const double> radii,
                         std::span<const Complex> epsilon, std::span<const std::array<double, 3>> positions);

PyResult<SphereClusterGeometry> sphere_cluster_geometry(const views::View<double, 1>& radii,
                                                        const views::View<Complex, 1>& epsilon,
                                                        const views::View<double, 2>& positions);

// The tangents of n sizes or radii and of the n + 1 materials, entry i of
// the materials being (epsilon[i], mu[i], kappa[i]) tangents.
struct LayeredTangents {
  numerics::Buffer<double> sizes;
  std::vector<coeffs::Material> materials;
};
PyResult<LayeredTangents> layered_tangents(std::uint64_t n, views::View<double> sizes, views::View<Complex> epsilon,
                                           views::View<Complex> mu, views::View<Complex> kappa);

}  // namespace nuvrel::py::args
