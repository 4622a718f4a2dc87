// Lattice bindings: integer cubes, the first Brillouin zone and diffraction
// orders.
#include "args.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "registry.hpp"

namespace nuvrel::py::lattice_bindings {

namespace {

PyResult<Ref> lattice_cube(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<3>("lattice_cube", {"dim", "n", "edge"}, 3, a, n, kw));
  NUVREL_PY_ASSIGN(const std::uint64_t dim, args::to_uint64(p[0], "dim"));
  NUVREL_PY_ASSIGN(const std::int64_t size, args::to_int64(p[1], "n"));
  NUVREL_PY_ASSIGN(const bool edge, args::to_bool(p[2], "edge"));
  NUVREL_PY_ASSIGN(numerics::Buffer<std::int64_t> points, core_call([&] { return lattice::cube(dim, size, edge); }));
  const std::uint64_t rows = points.size() / dim;
  return convert::int_output_array(std::move(points), convert::Shape{rows, dim});
}

PyResult<Ref> first_brillouin(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<4>("first_brillouin", {"k", "b", "dim", "n"}, 4, a, n, kw));
  NUVREL_PY_ASSIGN(const args::RealArrayView k, args::to_real_array(p[0], "k", 1));
  NUVREL_PY_ASSIGN(const args::RealArrayView b, args::to_real_array(p[1], "b", 2));
  NUVREL_PY_ASSIGN(const std::uint64_t dim, args::to_uint64(p[2], "dim"));
  NUVREL_PY_ASSIGN(const std::uint64_t passes, args::to_uint64(p[3], "n"));
  const auto d = static_cast<std::int64_t>(dim);
  if ((dim != 2 && dim != 3) || k.shape[0] != d || b.shape[0] != d || b.shape[1] != d)
    return value_error("wavevector and lattice must match dimension");
  lattice::Vec3 kv{};
  lattice::Mat3 bm{};
  for (std::int64_t i = 0; i < d; ++i) {
    kv[static_cast<std::size_t>(i)] = k.at(i);
    for (std::int64_t j = 0; j < d; ++j) bm[static_cast<std::size_t>(3 * i + j)] = b.at(i, j);
  }
  NUVREL_PY_ASSIGN(const lattice::Vec3 r, core_call([&] { return lattice::first_brillouin(kv, bm, dim, passes); }));
  Result<numerics::Buffer<double>> buf = numerics::alloc_buffer<double>(dim);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<double> out = std::move(buf).value();
  for (std::uint64_t i = 0; i < dim; ++i) out[i] = r[i];
  return convert::real_output_array(std::move(out), convert::Shape{dim});
}

PyResult<Ref> diffraction_orders(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("diffraction_orders", {"b", "radius"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(const args::RealArrayView b, args::to_real_array(p[0], "b", 2));
  NUVREL_PY_ASSIGN(const double radius, args::to_double(p[1], "radius"));
  if (b.shape[0] != 2 || b.shape[1] != 2) return value_error("reciprocal lattice requires shape (2, 2)");
  const std::array<double, 4> bv{b.at(0, 0), b.at(0, 1), b.at(1, 0), b.at(1, 1)};
  NUVREL_PY_ASSIGN(numerics::Buffer<std::int64_t> orders,
                   core_call([&] { return lattice::diffraction_orders(bv, radius); }));
  const std::uint64_t rows = orders.size() / 2;
  return convert::int_output_array(std::move(orders), convert::Shape{rows, 2});
}

}  // namespace

}  // namespace nuvrel::py::lattice_bindings

namespace nuvrel::py {
namespace lb = lattice_bindings;
PyMethodDef rows::lattice_cube = NUVREL_FAST_ROW(
    "lattice_cube", lb::lattice_cube,
    "lattice_cube(dim, n, edge)\n--\n\n"
    "All integer points of a cube, or its boundary only: `lattice::cube`.");
PyMethodDef rows::first_brillouin = NUVREL_FAST_ROW(
    "first_brillouin", lb::first_brillouin,
    "first_brillouin(k, b, dim, n)\n--\n\n"
    "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.");
PyMethodDef rows::diffraction_orders = NUVREL_FAST_ROW(
    "diffraction_orders", lb::diffraction_orders,
    "diffraction_orders(b, radius)\n--\n\n"
    "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.");
}  // namespace nuvrel::py
