// Loops of the lattice-cell ufuncs (volume, reciprocal vectors) and of the
// one-dimensional first Brillouin zone.
#include "loop.hpp"
#include "nuvrel/lattice/geometry.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Serial, and NumPy's own floating-point error state applies on success.
constexpr LoopFamily kCellFamily{0, false};

// A cell is a (d, d) core matrix, rows the lattice vectors; NumPy gives both
// axes the same extent.
Status check_cell_dimension(const Inputs& in) {
  const npy_intp d = in.extent(0);
  // The loops read the cell into a Matrix<T, 3>, which has room for 3 rows, so element() relies on
  // this bound.
  if (d < 1 || d > 3) return Error::invalid("cell dimension must be 1, 2 or 3");
  return ok_status();
}

// T is both the input and the result type, so an int64 cell keeps an integer volume. The sign
// follows the row order: rows (2, 0), (0, 3) give 6, and the same rows swapped give -6.
template <class T>
struct VolumeLoop {
  using Out = T;
  static constexpr int nin = 1;
  static constexpr std::string_view signature = "(i,i)->()";
  static constexpr LoopFamily family = kCellFamily;
  static Status check(const Inputs& in) { return check_cell_dimension(in); }
  static Result<T> element(const Inputs& in, std::size_t i) {
    const Matrix<T, 3> m = read_matrix<T, 3>(in, 0, i);
    // m.a has the same type for every dimension, so m.rows must go along to tell how much of it is
    // in use.
    return lattice::geometry::signed_volume(m.a, static_cast<std::uint64_t>(m.rows));
  }
};

struct ReciprocalLoop {
  using Out = Matrix<double, 3>;
  static constexpr int nin = 1;
  static constexpr std::string_view signature = "(i,i)->(i,i)";
  static constexpr LoopFamily family = kCellFamily;
  static Status check(const Inputs& in) { return check_cell_dimension(in); }
  static Result<Out> element(const Inputs& in, std::size_t i) {
    Out m = read_matrix<double, 3>(in, 0, i);
    // Only m.a is replaced. m.rows keeps the input's dimension, so a 2 x 2 cell gives a 2 x 2
    // result. In one dimension a pitch of 2 gives 2 pi / 2 = pi.
    NUVREL_ASSIGN(m.a, lattice::geometry::reciprocal_vectors(m.a, static_cast<std::uint64_t>(m.rows)));
    return m;
  }
};

// Has no core signature, so it is a plain ufunc over pairs of scalars. With b = 2 the zone is (-1,
// 1]: kpar = 1.5 reduces to -0.5, and kpar = -1 to 1 because the lower end is excluded.
struct FirstBrillouin1dLoop {
  using Out = double;
  static constexpr int nin = 2;
  static constexpr LoopFamily family{1024, true};
  static Result<double> element(const Inputs& in, std::size_t i) {
    return lattice::geometry::first_brillouin_1d(in.get<double>(0, i), in.get<double>(1, i));
  }
};

// The order matters: NumPy takes the first loop to which the inputs cast safely. With double
// first, integer cells would be converted and would no longer give integers.
constexpr UfuncLoopSpec kVolumeLoops[] = {
    loop_record<VolumeLoop<std::int64_t>, std::int64_t>(),
    loop_record<VolumeLoop<double>, double>(),
};
constexpr UfuncLoopSpec kReciprocalLoops[] = {loop_record<ReciprocalLoop, double>()};
constexpr UfuncLoopSpec kFirstBrillouin1dLoops[] = {loop_record<FirstBrillouin1dLoop, double, double>()};

Ufuncs ufunc_list{Family::Lattices, {
    ufunc_row("first_brillouin_1d", "firstbrillouin1d", kFirstBrillouin1dLoops,
        "firstbrillouin1d(kpar, b, /, out=None, *, where=True)\n\n"
        "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch ``b``.\n\n"
        "Mirrors ``nuvrel.misc.firstbrillouin1d``.\n\n"
        "Differences from nuvrel: broadcasts over arrays, where nuvrel takes scalars; ``ValueError`` unless ``b > 0`` "
        "and both arguments are finite, where nuvrel raises ``ZeroDivisionError`` for ``b = 0``, returns NaN for "
        "non-finite input and an unreduced value for ``b < 0``."),
}};

}  // namespace

namespace {
// No ``where`` in the call line, since NumPy does not accept it for ufuncs with a core signature.
constexpr const char* kVolumeDoc =
    "volume(a, /, out=None)\n\n"
    "The signed volume (area, length) of the cell whose rows ``a`` are the lattice vectors; integer cells give "
    "integers.\n\n"
    "Mirrors ``nuvrel.lattice.volume``.\n\n"
    "Differences from nuvrel: also one-dimensional cells.";
constexpr const char* kReciprocalDoc =
    "reciprocal(a, /, out=None)\n\n"
    "The reciprocal lattice vectors ``b`` as rows, with ``a_i . b_j = 2 pi delta_ij`` for the lattice vectors "
    "``a_i``, the rows of ``a``.\n\n"
    "Mirrors ``nuvrel.lattice.reciprocal``.\n\n"
    "Differences from nuvrel: also one-dimensional cells.";
}  // namespace

PyResult<std::pair<Ref, Ref>> cell_ufuncs() {
  // Both VolumeLoop types share one signature, so either could supply it. data() serves as a C
  // string here because the view spans a whole string literal, with its terminating null.
  NUVREL_PY_ASSIGN(Ref volume, create_ufunc("volume", kVolumeLoops,
                                            VolumeLoop<double>::signature.data(), kVolumeDoc));
  NUVREL_PY_ASSIGN(Ref reciprocal, create_ufunc("reciprocal", kReciprocalLoops,
                                                ReciprocalLoop::signature.data(), kReciprocalDoc));
  return std::pair<Ref, Ref>(std::move(volume), std::move(reciprocal));
}

}  // namespace nuvrel::py::ufunc
