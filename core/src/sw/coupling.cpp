/*
 * Builds the angular weights that couple two spherical modes, as short series over the degree p. A
 * pair series takes its weights from two rows of Wigner 3j symbols, one for the given orders and
 * one for zero orders that the caller supplies and may reuse. The pair terms then choose which of
 * the A and B series a pair of polarizations needs and join them into one list.
 */
#include "nuvrel/sw/coupling.hpp"

#include <cmath>
#include <cstdlib>

namespace nuvrel::sw::coupling {

namespace {

double row_at(const sf::wigner::ThreeJRow& row, std::int32_t p) {
  const std::int64_t k = static_cast<std::int64_t>(p) - row.jmin;
  // A degree outside the stored row reads as zero, the value of a 3j symbol that breaks the
  // selection rules.
  if (k < 0 || k >= static_cast<std::int64_t>(row.values.size())) return 0.0;
  return row.values[static_cast<std::size_t>(k)];
}

// i^n for any integer n.
Complex i_power(std::int32_t n) {
  // The remainder of a negative n is negative in C++, hence the shift: n = -1 gives 3 and so -i.
  switch (((n % 4) + 4) % 4) {
    case 0: return {1.0, 0.0};
    case 1: return {0.0, 1.0};
    case 2: return {-1.0, 0.0};
    default: return {0.0, -1.0};
  }
}

struct PairData {
  std::int32_t l, m, lambda, mu;
  double prefactor;
  const sf::wigner::ThreeJRow* row;
  const sf::wigner::ThreeJRow* zero_row;
};

// The normalised weight of kind k (0: A, 1: B) at degree p; false where it vanishes.
bool series_term(const PairData& d, int k, std::int32_t p, Complex& out) {
  const std::int32_t l = d.l, lam = d.lambda, dm = d.m - d.mu;
  const std::int32_t adm = std::abs(dm), dl = std::abs(l - lam);
  // These are the triangle and order limits, plus the parity rule that p - k + l + lambda must be
  // even. They also keep the factors under the root below from going negative.
  if (p < std::max(adm, dl) || p > l + lam || p - k > l + lam || p - k < dl || ((p - k + l + lam) & 1) != 0)
    return false;
  double e;
  if (k == 0) {
    e = static_cast<double>(l * (l + 1) + lam * (lam + 1) - p * (p + 1));
  } else {
    const double tail = static_cast<double>(l + lam + 1 - p) * static_cast<double>(l + lam + 1 + p);
    e = std::sqrt(static_cast<double>(p + l - lam) * static_cast<double>(p - l + lam) * tail);
  }
  const double w3 = row_at(*d.row, p), z3 = row_at(*d.zero_row, p - k);
  const Complex w = w3 * (i_power(p + lam - l) * static_cast<double>(2 * p + 1)) * z3;
  out = (e * d.prefactor) * w;
  return out.re * out.re + out.im * out.im > 0.0;
}

}  // namespace

PairSeries pair_series(std::int32_t l, std::int32_t m, std::int32_t lambda, std::int32_t mu,
                       const sf::wigner::ThreeJRow& zero_row, bool want_a, bool want_b) {
  PairSeries out;
  if (!want_a && !want_b) return out;
  // Testing against nonzero gives odd negative orders the minus sign too, since their remainder is
  // -1.
  const double s = (m % 2 != 0) ? -0.5 : 0.5;
  const double num = static_cast<double>((2 * lambda + 1) * (2 * l + 1));
  // Both degrees must be at least 1, because a degree of zero makes this denominator zero.
  const double den = static_cast<double>(lambda * (lambda + 1)) * static_cast<double>(l * (l + 1));
  const sf::wigner::ThreeJRow row = sf::wigner::three_j_array(l, lambda, m, -mu);
  const PairData d{l, m, lambda, mu, s * std::sqrt(num / den), &row, &zero_row};
  for (int k = 0; k < 2; ++k) {
    if ((k == 0 && !want_a) || (k == 1 && !want_b)) continue;
    std::vector<SeriesTerm>& series = k == 0 ? out.a : out.b;
    // For l = 1, lambda = 2 and zero orders, A runs over degrees 3 and 1, and B over degree 2
    // alone.
    const std::int32_t top = l + lambda - k, bottom = std::max(std::abs(lambda - l) + k, std::abs(m - mu));
    // Exactly as long as it may grow: the translation plans count on it.
    if (top >= bottom) series.reserve(static_cast<std::size_t>((top - bottom) / 2 + 1));
    for (std::int32_t p = top; p >= bottom; p -= 2) {
      Complex w;
      if (series_term(d, k, p, w)) series.push_back({p, w});
    }
  }
  return out;
}

std::vector<CouplingTerm> pair_terms(const SphericalMode& destination, const SphericalMode& source, bool helicity) {
  std::vector<CouplingTerm> terms;
  const bool same = destination.pol == source.pol;
  if (helicity && !same) return terms;
  const auto l = static_cast<std::int32_t>(source.l), lambda = static_cast<std::int32_t>(destination.l);
  const sf::wigner::ThreeJRow zero_row = sf::wigner::three_j_array(l, lambda, 0, 0);
  // In the parity basis equal polarizations take A and different ones take B. In the helicity
  // basis just equal ones get here, and they take both.
  const PairSeries s = pair_series(l, source.m, lambda, destination.m, zero_row, same, same != !helicity);
  const std::int32_t dm = source.m - destination.m;
  // The sign of the B part follows the helicity: +1 for polarization 1 and -1 for polarization 0.
  const double x = helicity ? 2.0 * source.pol - 1.0 : 1.0;
  terms.reserve(s.a.size() + s.b.size());
  for (const SeriesTerm& t : s.a) terms.push_back({t.p, dm, t.weight});
  for (const SeriesTerm& t : s.b) terms.push_back({t.p, dm, x * t.weight});
  return terms;
}

}  // namespace nuvrel::sw::coupling
