// Lattice bindings: integer cubes, the first Brillouin zone and diffraction
// orders.
#include "bind.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py::lattice_bindings {

namespace {

PyResult<Ref> lattice_cube(std::uint64_t dim, std::int64_t size, bool edge) {
  NUVREL_PY_ASSIGN(numerics::Buffer<std::int64_t> points, core_call([&] { return lattice::cube(dim, size, edge); }));
  // The buffer is flat with `dim` coordinates to a point, so 18 values in two dimensions make 9
  // rows.
  const std::uint64_t rows = points.size() / dim;
  return convert::int_output_array(std::move(points), convert::Shape{rows, dim});
}

PyResult<Ref> first_brillouin(views::View<double, 1> k, views::View<double, 2> b, std::uint64_t dim,
                              std::uint64_t passes) {
  // Must precede the loops, which index `k` and `b` up to `dim` and write into storage fixed at
  // three dimensions.
  if ((dim != 2 && dim != 3) || k.extent(0) != dim || b.extent(0) != dim || b.extent(1) != dim)
    return value_error("wavevector and lattice must match dimension");
  lattice::Vec3 kv{};
  lattice::Mat3 bm{};
  // The matrix keeps a stride of 3 even in two dimensions: `b(1, 0)` goes to `bm[3]`, while
  // entries 2 and 5 to 8 stay zero from the initialisation.
  for (std::uint64_t i = 0; i < dim; ++i) {
    kv[i] = k(i);
    for (std::uint64_t j = 0; j < dim; ++j) bm[3 * i + j] = b(i, j);
  }
  NUVREL_PY_ASSIGN(const lattice::Vec3 r, core_call([&] { return lattice::first_brillouin(kv, bm, dim, passes); }));
  Result<numerics::Buffer<double>> buf = numerics::alloc_buffer<double>(dim);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<double> out = std::move(buf).value();
  // Copies only the first `dim` components, so a two-dimensional result drops the padding
  // component.
  for (std::uint64_t i = 0; i < dim; ++i) out[i] = r[i];
  return convert::real_output_array(std::move(out), convert::Shape{dim});
}

PyResult<Ref> diffraction_orders(views::View<double, 2> b, double radius) {
  // Guards the four fixed element reads below, which flatten the matrix row by row.
  if (b.extent(0) != 2 || b.extent(1) != 2) return value_error("reciprocal lattice requires shape (2, 2)");
  const std::array<double, 4> bv{b(0, 0), b(0, 1), b(1, 0), b(1, 1)};
  NUVREL_PY_ASSIGN(numerics::Buffer<std::int64_t> orders,
                   core_call([&] { return lattice::diffraction_orders(bv, radius); }));
  // Each order is a pair of integers, so 10 values give 5 rows.
  const std::uint64_t rows = orders.size() / 2;
  return convert::int_output_array(std::move(orders), convert::Shape{rows, 2});
}

}  // namespace

}  // namespace nuvrel::py::lattice_bindings

namespace nuvrel::py {
namespace lb = lattice_bindings;

namespace {

// The Python keyword `n` means the cube's `size` in `lattice_cube` but the number of `passes` in
// `first_brillouin`. Callers depend on these strings, not on the C++ parameter names.
module::Functions function_list{
    {Group::Lattices, bind::function<lb::lattice_cube>(
        "lattice_cube", {"dim", "n", "edge"},
        "All integer points of a cube, or its boundary only: `lattice::cube`.")},
    {Group::Lattices, bind::function<lb::first_brillouin>(
        "first_brillouin", {"k", "b", "dim", "n"},
        "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.")},
    {Group::Lattices, bind::function<lb::diffraction_orders>(
        "diffraction_orders", {"b", "radius"},
        "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.")},
};

}  // namespace

}  // namespace nuvrel::py
