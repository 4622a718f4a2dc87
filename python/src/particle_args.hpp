// Arguments of the particle bindings: materials, layer tangents and the
// geometry of a sphere cluster.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "views.hpp"

namespace nuvrel::py::args {

// Entry i is (epsilon[i], mu[i], kappa[i]); unequal lengths fail with
// "epsilon, mu and kappa must have equal lengths". Nothing else is checked.
PyResult<std::vector<coeffs::Material>> material_arrays(const views::View<Complex, 1>& epsilon,
                                                        const views::View<Complex, 1>& mu,
                                                        const views::View<Complex, 1>& kappa);

// A layer whose helicity index n - kappa or n + kappa is 0 (k r = 0 there),
// as a note on "outgoing spherical waves are singular at zero" (empty where
// none is).
std::string helicity_note(const std::vector<coeffs::Material>& materials);

// Owned copies of radii, permittivities and positions ((N, 3) rows); the
// lengths are not compared here.
struct SphereClusterGeometry {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<std::array<double, 3>> positions;
};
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
