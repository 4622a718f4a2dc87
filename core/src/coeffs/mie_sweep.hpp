// The sweep of one Mie degree from the core outwards: what each boundary
// takes from its layers, its matrix (ordinary, or into or out of a shell on
// its light line), the step every boundary past the core takes (its bound,
// the light crossing, the many-layer scaling), and the sweeps that keep a
// full record, only B and T, or the parity columns of two degrees side by
// side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "mie_boundary.hpp"
#include "mie_light.hpp"
#include "mie_scaling.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "reactance.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::mie {

// Bits of BoundaryInputs::light: the medium outside the boundary is a shell
// on its light line (the boundary is its inner one), the medium inside is.
inline constexpr std::uint8_t kIntoLight = 1, kOutOfLight = 2;

// What a boundary's record takes from its layers, whatever the degree.
struct BoundaryInputs {
  std::array<Complex, 4> z;  // as in BoundaryRecord
  Complex z_in, z_out;
  Factors factors;
  double bound;  // of its matrices' matrix_size in a sweep past the core (sweep_bound)
  std::uint8_t light = 0;
  light::Shell<Complex> shell{};  // the shell it leaves, where kOutOfLight
};

// Whether argument k of a boundary belongs to a shell on its light line
// (the sweep takes no radial set there).
inline bool on_light(const BoundaryInputs& b, std::size_t k) {
  return (k < 2 && (b.light & kOutOfLight) != 0) || (k >= 2 && (b.light & kIntoLight) != 0);
}
// Whether argument k shares its partner's set (its helicity's argument
// equals the other's) or takes none.
inline bool set_of_its_own(const BoundaryInputs& b, std::size_t k) {
  return !(k % 2 == 1 && b.z[k] == b.z[k - 1]) && !on_light(b, k);
}

// The inputs of the boundaries of validated layers.
std::vector<BoundaryInputs> boundaries(std::span<const double> sizes, std::span<const Material> materials);

// Whether an argument's radial functions leave the range of doubles: far
// off the real axis, or near zero.
bool exponential(std::span<const BoundaryInputs> geometry);

// M of boundary g at degree l from the sets of its arguments.
inline void boundary_matrix(std::uint32_t l, const BoundaryInputs& g, const Sets& s, Matrix4& m) {
  if (g.light == 0) [[likely]] {
    boundary_matrix(s, achiral(g.z), g.factors, m);
  } else if ((g.light & kOutOfLight) != 0) {
    light::out_of(l, g.shell, {s[2], s[3]}, {g.z[2], g.z[3]}, g.z_out, m);
  } else {
    light::into(*s[0], *s[1], m);
  }
}

// B = U^-1 and T = L B from parity columns, in helicity form (written in
// place: a returned pair of blocks is copied through the stack in halves);
// false where U is singular. Inline with a plain flag: a loop over all
// degrees solves one each.
inline bool parity_solved(const Parity& p, bool lossless, Block& b, Block& t) {
  Complex be, bo;
  if (!reciprocals(p.eu, p.ou, be, bo)) return false;
  Complex te = p.el * be, to = p.ol * bo;
  if (small::beyond_range(te) || small::beyond_range(to)) return false;
  if (lossless) {
    te = small::lossless_parity(te);
    to = small::lossless_parity(to);
  }
  const Complex b0 = (be + bo) * 0.5, b1 = (be - bo) * 0.5, t0 = (te + to) * 0.5, t1 = (te - to) * 0.5;
  b = {b0, b1, b1, b0};
  t = {t0, t1, t1, t0};
  return true;
}

// The step of boundary i > 0 of n before the columns c (parity or helicity
// columns) meet its matrix m: the matrix within its bound, then the columns
// carried into the shell on its light line that the boundary leaves, or
// scaled (mie_scaling.hpp), shift(f) taking the factor f != 1 that m and
// what it is made of take. False where the degree is refused.
template <class State, class Shift>
bool step(const BoundaryInputs& g, std::size_t i, std::size_t n, const Matrix4& m, State& c, Shift&& shift) {
  if (!(matrix_size(m, achiral(g.z)) <= g.bound)) return false;
  if ((g.light & kOutOfLight) != 0) [[unlikely]]
    return light::cross(c, g.shell);
  double f;
  if constexpr (std::is_same_v<State, Parity>) {
    f = parity_scaling(c, columns_top(i, n));
  } else {
    f = columns_scaling(c, m, columns_top(i, n));
  }
  if (f != 1.0) [[unlikely]]
    shift(f);
  return true;
}

// A sweep of degree l over the boundaries g: sets(i, k, own, at) points at
// the radial set of argument k of boundary i (a table's, or one made into
// own), an error where it cannot be formed; Keep holds the matrix at hand
// and decides what the sweep keeps (matrix(i) its storage, shift(i, f) and
// before(i, columns) what it records). B and T into b and t; a lossless
// sphere's (f) T in the lossless form.
template <class Keep, class SetsOf>
Status sweep(std::uint32_t l, std::span<const BoundaryInputs> g, const Flux& f, Keep& keep, SetsOf&& sets, Block& b,
             Block& t) {
  const std::size_t n = g.size();
  auto form = [&](std::size_t i) -> Result<Matrix4*> {
    Sets s{};
    for (std::size_t k = 0; k < 4; ++k) {
      if (on_light(g[i], k)) [[unlikely]]
        continue;
      if (k % 2 == 1 && g[i].z[k] == g[i].z[k - 1]) {
        s[k] = s[k - 1];
        continue;
      }
      NUVREL_TRY(sets(i, k, keep.own(i, k), s[k]));
    }
    Matrix4& m = keep.matrix(i, s);
    boundary_matrix(l, g[i], s, m);
    return &m;
  };
  Parity p;  // while every boundary so far is achiral
  std::size_t i = 0;
  Matrix4* m = nullptr;
  bool chiral = false;
  for (; i < n; ++i) {
    NUVREL_ASSIGN(m, form(i));
    if (i > 0 && !step(g[i], i, n, *m, p, [&](double s) { keep.shift(i, s); })) return Error::singular();
    keep.before(i, p);
    if (!achiral(g[i].z)) {
      chiral = true;
      break;
    }
    p = through(*m, p);
  }
  if (!chiral) {
    if (!parity_solved(p, f.lossless, b, t)) return Error::singular();
    return ok_status();
  }
  // from the first chiral boundary on, the helicity columns
  Columns a = small::times(*m, helicity(p));
  for (++i; i < n; ++i) {
    NUVREL_ASSIGN(m, form(i));
    if (!step(g[i], i, n, *m, a, [&](double s) { keep.shift(i, s); })) return Error::singular();
    keep.before(i, a);
    a = small::times(*m, a);
  }
  // T = L U^-1 with U scaled (large transfer columns from thick lossy shells).
  NUVREL_ASSIGN(const small::Solved solved, small::solve_columns(a));
  b = solved.b;
  t = solved.t;
  if (f.lossless) t = small::lossless_block(t, f.basis);
  return ok_status();
}

// What a sweep that keeps the record of degree l keeps: every boundary's
// arguments, impedances, radial sets, light fields, matrix and the columns
// before it.
struct KeepRecord {
  MieContext& c;
  std::span<const BoundaryInputs> g;
  std::uint32_t l;

  RadialSet& own(std::size_t i, std::size_t k) { return c.boundaries[i].radial[k]; }
  Matrix4& matrix(std::size_t i, Sets& s) {
    BoundaryRecord& r = c.boundaries[i];
    r.z = g[i].z;
    r.z_in = g[i].z_in;
    r.z_out = g[i].z_out;
    r.out_of_light = (g[i].light & kOutOfLight) != 0 ? l : 0;
    r.into_light = (g[i].light & kIntoLight) != 0 ? l : 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (s[k] == nullptr) {
        r.radial[k] = RadialSet{};
      } else {
        if (s[k] != &r.radial[k]) r.radial[k] = *s[k];
        s[k] = &r.radial[k];
      }
    }
    return r.m;
  }
  void shift(std::size_t i, double f) {
    BoundaryRecord& r = c.boundaries[i];
    for (Complex& z : r.m) z = z * f;
    for (RadialSet* q : {&r.radial[0], &r.radial[1]})
      *q = {q->j * f, q->jr * f, q->h * f, q->hr * f, q->dj * f, q->djr * f, q->dh * f, q->dhr * f};
  }
  void before(std::size_t i, const Parity& p) { c.boundaries[i].before = helicity(p); }
  void before(std::size_t i, const Columns& a) { c.boundaries[i].before = a; }
};

// What a sweep for B and T alone keeps: the matrix at hand.
struct KeepMatrix {
  RadialSet sets[4];  // of arguments whose sets the sweep makes
  Matrix4 m;

  RadialSet& own(std::size_t, std::size_t k) { return sets[k]; }
  Matrix4& matrix(std::size_t, Sets&) { return m; }
  void shift(std::size_t, double f) {
    for (Complex& z : m) z = z * f;
  }
  void before(std::size_t, const Parity&) {}
  void before(std::size_t, const Columns&) {}
};

// The record of degree l of validated layers into c (whose storage is
// reused).
template <class SetsOf>
Status record(MieContext& c, std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials,
              std::span<const BoundaryInputs> g, SetsOf&& sets) {
  c.sizes.assign(sizes.begin(), sizes.end());
  c.materials.assign(materials.begin(), materials.end());
  c.boundaries.resize(sizes.size());
  KeepRecord keep{c, g, l};
  return sweep(l, g, flux(materials, g.back().z), keep, sets, c.b, c.t);
}

// The parity columns of degrees l and l + 1 past every boundary of achiral
// layers none of which is on its light line, each lane taking the steps of
// its degree alone: pair(i, k) points at the radial sets of degrees l and l
// + 1 (one after the other) of argument k (0 or 2) of boundary i. ok[k]
// false where lane k's sweep refuses a matrix.
template <class PairOf>
void degree_pair(std::span<const BoundaryInputs> g, PairOf&& pair, Parity& p0, Parity& p1, bool ok[2]) {
  ParityOf<Lanes> p;
  Mask2 in_range = (Mask2){-1, -1};
  const std::size_t n = g.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RadialSet* in = pair(i, 0);
    const RadialSet* out = pair(i, 2);
    auto both = [](const RadialSet* s, Complex RadialSet::*f) { return lanes(s[0].*f, s[1].*f); };
    const AchiralSets<Lanes> s{both(in, &RadialSet::j),   both(in, &RadialSet::jr),  both(in, &RadialSet::h),
                               both(in, &RadialSet::hr),  both(out, &RadialSet::j),  both(out, &RadialSet::jr),
                               both(out, &RadialSet::h),  both(out, &RadialSet::hr)};
    std::array<Lanes, 8> m = achiral_entries(s, g[i].factors);
    if (i > 0) {
      in_range &= matrix_size(m) <= Double2{g[i].bound, g[i].bound};
      const Double2 f = parity_scaling(p, columns_top(i, n));
      if (any((f != 1.0))) [[unlikely]]
        for (Lanes& e : m) e = f * e;
    }
    p = through(m, p);
  }
  p0 = {lane(p.eu, 0), lane(p.el, 0), lane(p.ou, 0), lane(p.ol, 0)};
  p1 = {lane(p.eu, 1), lane(p.el, 1), lane(p.ou, 1), lane(p.ol, 1)};
  ok[0] = in_range[0] != 0;
  ok[1] = in_range[1] != 0;
}

}  // namespace nuvrel::coeffs::mie
