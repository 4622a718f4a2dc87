// What the derivatives of a Mie record share with those of its boundaries
// out of and into shells on their light line (mie_light_derivatives.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::mie {

using small::Columns;
using small::Matrix4;

// The tangents of a record's inputs: sizes, materials and their n, Z, kappa.
struct Tangents {
  std::span<const double> sizes;
  std::span<const Material> materials;
  std::span<const material::MaterialTangent> derived;
};

// The tangents of boundary i's four arguments along t.
std::array<Complex, 4> argument_tangents(const MieContext& c, std::size_t i, const Tangents& t);

// The sum over the entries of conj(abar) (dm before): what a boundary's
// tangent dm contributes to a cotangent, from the columns' cotangent abar
// past it.
Complex contracted(const Columns& abar, const Matrix4& dm, const Columns& before);

// Unit tangents of a record's inputs, one at a time, for the cotangents of
// the boundaries around shells on their light line: the size, or the
// epsilon, mu or kappa (a real unit: the sweep is holomorphic in each) of
// input index.
struct Unit {
  int what;  // 0 size, 1 epsilon, 2 mu, 3 kappa
  std::size_t index;
};
class Units {
 public:
  explicit Units(const MieContext& c) : c_(c) {}

  // f(tangents, unit) for the sizes first ... last and the materials first ... last + 1.
  template <class F>
  void each(std::size_t first, std::size_t last, F&& f) {
    ready();
    for (std::size_t i = first; i <= last && i < sizes_.size(); ++i) {
      sizes_[i] = 1.0;
      f(Tangents{sizes_, materials_, derived_}, Unit{0, i});
      sizes_[i] = 0.0;
    }
    for (std::size_t k = first; k <= last + 1 && k < materials_.size(); ++k)
      for (int w = 1; w <= 3; ++w) {
        Material& d = materials_[k];
        (w == 1 ? d.epsilon : w == 2 ? d.mu : d.kappa) = Complex(1.0);
        derived_[k] = material::tangent(c_.materials[k], d);
        f(Tangents{sizes_, materials_, derived_}, Unit{w, k});
        d = Material{};
        derived_[k] = material::MaterialTangent{};
      }
  }
  // The cotangent of the unit u from sum conj(abar) (dM before) along it.
  static void add(LayerCotangents& out, Unit u, Complex s) {
    if (u.what == 0) {
      out.sizes[u.index] += s.re;
      return;
    }
    auto& list = u.what == 1 ? out.epsilon : u.what == 2 ? out.mu : out.kappa;
    list[u.index] += conj(s);
  }

 private:
  void ready() {
    if (!sizes_.empty()) return;
    sizes_.assign(c_.sizes.size(), 0.0);
    materials_.assign(c_.materials.size(), Material{});
    derived_.assign(c_.materials.size(), material::MaterialTangent{});
  }
  const MieContext& c_;
  std::vector<double> sizes_;
  std::vector<Material> materials_;
  std::vector<material::MaterialTangent> derived_;
};

namespace light {

// A tangent da of the columns after boundary i - 1 carried into those
// before boundary i, which leaves a shell on its light line, along t; false
// where the record's columns do not allow it.
bool carry(const MieContext& c, std::size_t i, const Tangents& t, Columns& da);
// abar, the cotangent of the columns before that boundary, back to those
// after boundary i - 1, with the cotangents of what the carrying takes from
// the shell (its material and the impedance inside it) into out.
bool uncarry(const MieContext& c, std::size_t i, Units& units, Columns& abar, LayerCotangents& out);

// dM of boundary i out of or into a shell on its light line along t.
Matrix4 tangent(const MieContext& c, std::size_t i, const Tangents& t);
// The cotangents that boundary's matrix gives its inputs, from the
// cotangent abar of the columns past it.
void cotangents(const MieContext& c, std::size_t i, Units& units, const Columns& abar, LayerCotangents& out);

}  // namespace light

}  // namespace nuvrel::coeffs::mie
