#include "nuvrel/coordinates/coordinates.hpp"

namespace nuvrel::coordinates {

namespace {

using T = Transform;

Error not_finite() { return Error::invalid(kNotFinite); }

// The kind's angles: (alpha, beta), beta 0 for the one-angle kinds.
std::pair<double, double> angles(const Point& p, Transform k) {
  switch (k) {
    case T::Car2Cyl:
    case T::Car2Pol: return {atan2(p[1], p[0]), 0.0};
    case T::Cyl2Car:
    case T::Pol2Car: return {p[1], 0.0};
    case T::Cyl2Sph: return {atan2(p[0], p[2]), 0.0};
    case T::Sph2Cyl: return {p[1], 0.0};
    case T::Car2Sph: return {atan2(hypot_fma(p[0], p[1]), p[2]), atan2(p[1], p[0])};
    default: return {p[1], p[2]};
  }
}

using Mat = std::array<double, 9>;

ComplexVector apply(const Mat& m, const ComplexVector& v) {
  ComplexVector w;
  for (int i = 0; i < 3; ++i) w[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  return w;
}

ComplexVector apply_transposed(const Mat& m, const ComplexVector& v) {
  ComplexVector w;
  for (int j = 0; j < 3; ++j) w[j] = m[j] * v[0] + m[3 + j] * v[1] + m[6 + j] * v[2];
  return w;
}

// Re of the pairing conj(c) . u, the cotangent of a real parameter.
double pair(const ComplexVector& c, const ComplexVector& u) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) s += c[i].re * u[i].re + c[i].im * u[i].im;
  return s;
}

// The cylindrical point of a Cartesian one, and of a spherical one: the
// intermediate of the composite kinds.
Point cylindrical_of_cartesian(const Point& p) { return {hypot_fma(p[0], p[1]), atan2(p[1], p[0]), p[2]}; }
Point cylindrical_of_spherical(const Point& p) {
  const auto [s, c] = sin_cos(p[1]);
  return {p[0] * s, p[2], p[0] * c};
}

}  // namespace

Status check_point(const Point& p) {
  if (!finite3(p)) return not_finite();
  return ok_status();
}

Error undefined_derivative() { return Error::invalid("coordinate derivative is undefined at this axis or origin"); }

namespace {
// A derivative that leaves the range at the radius rho > 0: undefined where
// 1/rho does (so near the axis or origin that the angle has no usable
// derivative), a tangent or cotangent too large for the range elsewhere.
Error overflowed(double rho) { return std::isfinite(1.0 / rho) ? not_finite() : undefined_derivative(); }
}  // namespace

Result<Point> point(const Point& p, Transform k) {
  NUVREL_TRY(check_point(p));
  return dispatch(k, [&](auto kc) { return point_of<decltype(kc)::value>(p); });
}

namespace {
template <class V>
Result<V> checked_vector(const V& v, const Point& p, Transform k) {
  NUVREL_TRY(check_point(p));
  bool finite = true;
  for (const auto& c : v) finite = finite && isfinite(Complex(c));
  if (!finite) return Error::invalid(kVectorNotFinite);
  return dispatch(k, [&](auto kc) { return rotate<decltype(kc)::value>(v, p); });
}
}  // namespace

Result<Vector<double>> vector(const Vector<double>& v, const Point& p, Transform k) { return checked_vector(v, p, k); }
Result<ComplexVector> vector(const ComplexVector& v, const Point& p, Transform k) { return checked_vector(v, p, k); }

BasisRotation basis_rotation(const Point& p, Transform k) {
  const auto [a, b] = angles(p, k);
  BasisRotation r{};
  switch (k) {
    case T::Car2Cyl:
    case T::Car2Pol: {
      const auto [s, c] = sin_cos(a);
      r.matrix = {c, s, 0, -s, c, 0, 0, 0, 1};
      r.d_first = {-s, c, 0, -c, -s, 0, 0, 0, 0};
      break;
    }
    case T::Cyl2Car:
    case T::Pol2Car: {
      const auto [s, c] = sin_cos(a);
      r.matrix = {c, -s, 0, s, c, 0, 0, 0, 1};
      r.d_first = {-s, -c, 0, c, -s, 0, 0, 0, 0};
      break;
    }
    case T::Cyl2Sph: {
      const auto [s, c] = sin_cos(a);
      r.matrix = {s, 0, c, c, 0, -s, 0, 1, 0};
      r.d_first = {c, 0, -s, -s, 0, -c, 0, 0, 0};
      break;
    }
    case T::Sph2Cyl: {
      const auto [s, c] = sin_cos(a);
      r.matrix = {s, c, 0, 0, 0, 1, c, -s, 0};
      r.d_first = {c, -s, 0, 0, 0, 0, -s, -c, 0};
      break;
    }
    case T::Car2Sph: {
      const auto [st, ct] = sin_cos(a);
      const auto [sp, cp] = sin_cos(b);
      r.matrix = {st * cp, st * sp, ct, ct * cp, ct * sp, -st, -sp, cp, 0};
      r.d_first = {ct * cp, ct * sp, -st, -st * cp, -st * sp, -ct, 0, 0, 0};
      r.d_second = {-st * sp, st * cp, 0, -ct * sp, ct * cp, 0, -cp, -sp, 0};
      break;
    }
    default: {
      const auto [st, ct] = sin_cos(a);
      const auto [sp, cp] = sin_cos(b);
      r.matrix = {st * cp, ct * cp, -sp, st * sp, ct * sp, cp, ct, -st, 0};
      r.d_first = {ct * cp, -st * cp, 0, ct * sp, -st * sp, 0, -st, -ct, 0};
      r.d_second = {-st * sp, -ct * sp, -cp, st * cp, ct * cp, -sp, 0, 0, 0};
      break;
    }
  }
  return r;
}

Result<Point> point_pushforward(const Point& p, Transform k, const Point& t) {
  if (!finite3(p) || !finite3(t)) return not_finite();
  switch (k) {
    case T::Car2Cyl:
    case T::Car2Pol: {
      const double third = k == T::Car2Pol ? 0.0 : t[2];
      const double rho = hypot_fma(p[0], p[1]);
      if (rho == 0.0) {
        if (t[0] != 0.0 || t[1] != 0.0) return undefined_derivative();
        return Point{0.0, 0.0, third};
      }
      const double c = p[0] / rho, s = p[1] / rho, dphi = (t[1] * c - t[0] * s) / rho;
      // So near the axis that the angle's derivative leaves the double range.
      if (!std::isfinite(dphi)) return overflowed(rho);
      return Point{t[0] * c + t[1] * s, dphi, third};
    }
    case T::Cyl2Car:
    case T::Pol2Car: {
      const auto [s, c] = sin_cos(p[1]);
      return Point{c * t[0] - (p[0] * s) * t[1], s * t[0] + (p[0] * c) * t[1], k == T::Pol2Car ? 0.0 : t[2]};
    }
    case T::Cyl2Sph: {
      const double r = hypot_fma(p[0], p[2]);
      if (r == 0.0) {
        if (t[0] != 0.0 || t[2] != 0.0) return undefined_derivative();
        return Point{0.0, 0.0, t[1]};
      }
      const double c = p[2] / r, s = p[0] / r, dtheta = (t[0] * c - t[2] * s) / r;
      if (!std::isfinite(dtheta)) return overflowed(r);
      return Point{t[2] * c + s * t[0], dtheta, t[1]};
    }
    case T::Sph2Cyl: {
      const auto [s, c] = sin_cos(p[1]);
      return Point{s * t[0] + (p[0] * c) * t[1], t[2], c * t[0] - (p[0] * s) * t[1]};
    }
    case T::Car2Sph: {
      NUVREL_ASSIGN(const Point cyl_t, point_pushforward(p, T::Car2Cyl, t));
      return point_pushforward(cylindrical_of_cartesian(p), T::Cyl2Sph, cyl_t);
    }
    default: {
      NUVREL_ASSIGN(const Point cyl_t, point_pushforward(p, T::Sph2Cyl, t));
      return point_pushforward(cylindrical_of_spherical(p), T::Cyl2Car, cyl_t);
    }
  }
}

Result<Point> point_pullback(const Point& p, Transform k, const Point& c) {
  if (!finite3(p) || !finite3(c)) return not_finite();
  switch (k) {
    case T::Car2Cyl:
    case T::Car2Pol: {
      const double rho = hypot_fma(p[0], p[1]);
      double cp = 1.0, sp = 0.0;
      if (rho != 0.0) {
        cp = p[0] / rho;
        sp = p[1] / rho;
      } else if (c[0] != 0.0 || c[1] != 0.0) {
        return undefined_derivative();
      }
      const double d = c[1] == 0.0 ? 0.0 : c[1] / rho;
      if (!std::isfinite(d)) return overflowed(rho);
      return Point{c[0] * cp - d * sp, c[0] * sp + d * cp, k == T::Car2Pol ? 0.0 : c[2]};
    }
    case T::Cyl2Car:
    case T::Pol2Car: {
      const auto [sp, cp] = sin_cos(p[1]);
      return Point{c[0] * cp + c[1] * sp, p[0] * (c[1] * cp - c[0] * sp), k == T::Pol2Car ? 0.0 : c[2]};
    }
    case T::Cyl2Sph: {
      const double r = hypot_fma(p[0], p[2]);
      if (r == 0.0) {
        if (c[0] != 0.0 || c[1] != 0.0) return undefined_derivative();
        return Point{0.0, c[2], 0.0};
      }
      const double ct = p[2] / r, st = p[0] / r, dr = c[1] * ct / r, dz = c[1] * st / r;
      if (!std::isfinite(dr) || !std::isfinite(dz)) return overflowed(r);
      return Point{c[0] * st + dr, c[2], c[0] * ct - dz};
    }
    case T::Sph2Cyl: {
      const auto [st, ct] = sin_cos(p[1]);
      return Point{c[2] * ct + c[0] * st, p[0] * (c[0] * ct - c[2] * st), c[1]};
    }
    case T::Car2Sph: {
      // On the z axis only the radial cotangent has a derivative to meet.
      const Point cyl = cylindrical_of_cartesian(p);
      if (cyl[0] == 0.0 && (c[1] != 0.0 || c[2] != 0.0)) return undefined_derivative();
      NUVREL_ASSIGN(const Point cyl_c, point_pullback(cyl, T::Cyl2Sph, c));
      return point_pullback(p, T::Car2Cyl, cyl_c);
    }
    default: {
      NUVREL_ASSIGN(const Point cyl_c, point_pullback(cylindrical_of_spherical(p), T::Cyl2Car, c));
      return point_pullback(p, T::Sph2Cyl, cyl_c);
    }
  }
}

Result<ComplexVector> vector_pushforward(const ComplexVector& v, const Point& p, Transform k,
                                         const ComplexVector& vt, const Point& pt) {
  if (!finite3(p) || !finite3(pt)) return not_finite();
  if (!finite3(v) || !finite3(vt)) return Error::invalid(kTangentNotFinite);
  double da = 0.0, db = 0.0;
  switch (k) {
    case T::Cyl2Car:
    case T::Sph2Cyl:
    case T::Pol2Car: da = pt[1]; break;
    case T::Sph2Car:
      da = pt[1];
      db = pt[2];
      break;
    default: {
      NUVREL_ASSIGN(const Point q, point_pushforward(p, k, pt));
      da = q[1];
      if (k == T::Car2Sph) db = q[2];
      break;
    }
  }
  const BasisRotation r = basis_rotation(p, k);
  ComplexVector w = apply(r.matrix, vt);
  if (da != 0.0) {
    const ComplexVector u = apply(r.d_first, v);
    for (int i = 0; i < 3; ++i) w[i] += da * u[i];
  }
  if (db != 0.0) {
    const ComplexVector u = apply(r.d_second, v);
    for (int i = 0; i < 3; ++i) w[i] += db * u[i];
  }
  return w;
}

Result<VectorCotangents> vector_pullback(const ComplexVector& v, const Point& p, Transform k,
                                         const ComplexVector& wc) {
  if (!finite3(p)) return not_finite();
  if (!finite3(v) || !finite3(wc)) return Error::invalid(kCotangentNotFinite);
  const BasisRotation r = basis_rotation(p, k);
  VectorCotangents out;
  out.vector = apply_transposed(r.matrix, wc);
  const double ca = pair(wc, apply(r.d_first, v));
  const double cb = pair(wc, apply(r.d_second, v));
  switch (k) {
    case T::Cyl2Car:
    case T::Sph2Cyl:
    case T::Pol2Car: out.point = {0.0, ca, 0.0}; break;
    case T::Sph2Car: out.point = {0.0, ca, cb}; break;
    case T::Car2Sph: {
      NUVREL_ASSIGN(out.point, point_pullback(p, k, Point{0.0, ca, cb}));
      break;
    }
    default: {
      NUVREL_ASSIGN(out.point, point_pullback(p, k, Point{0.0, ca, 0.0}));
      break;
    }
  }
  return out;
}

}  // namespace nuvrel::coordinates
