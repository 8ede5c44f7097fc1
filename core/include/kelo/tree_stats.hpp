// Scores of the segmentation trees from accumulated statistics.
//
// Correlations follow the rules of the guarded coefficients of the data layer: the coefficient
// is 0.0 when the column or the label shows fewer than two distinct values on the rows, or when
// a value is not finite (numpy's coefficient would be NaN); otherwise it is Pearson's r, clipped
// to [-1, 1]. Moments are summed in extended precision over values shifted by a reference
// (the node's mean), which keeps them close to numpy's two-pass result.
//
// The skew of a set of rows is |unprivileged positive rate - privileged positive rate| from
// exact integer counts, a group without rows having the rate 0.0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kelo::core::tree {

using Wide = long double;

// Moments of one variable over a set of rows (values shifted by a reference).
struct VarMoments {
  Wide sum = 0;
  Wide sum_sq = 0;
  std::int64_t non_finite = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  // Returns false for a value that is not finite (it only counts as such).
  bool add(double v, double shift, Wide* shifted) {
    if (!std::isfinite(v)) {
      ++non_finite;
      return false;
    }
    const Wide d = static_cast<Wide>(v) - static_cast<Wide>(shift);
    sum += d;
    sum_sq += d * d;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    *shifted = d;
    return true;
  }
  bool varies() const { return lo < hi; }
};

// Pearson's r of x and y over n rows from their moments and the sum of products of the shifted
// values, with the guarded rules above.
inline double pearson_from_moments(std::int64_t n, const VarMoments& x, const VarMoments& y,
                                   Wide sum_xy) {
  if (n < 2 || x.non_finite > 0 || y.non_finite > 0) return 0.0;
  if (!x.varies() || !y.varies()) return 0.0;
  const Wide count = static_cast<Wide>(n);
  const Wide vx = x.sum_sq - x.sum * x.sum / count;
  const Wide vy = y.sum_sq - y.sum * y.sum / count;
  if (!(vx > 0) || !(vy > 0)) return 0.0;
  const Wide cov = sum_xy - x.sum * y.sum / count;
  Wide r = cov / std::sqrt(vx) / std::sqrt(vy);
  if (r > 1) r = 1;
  if (r < -1) r = -1;
  const double out = static_cast<double>(r);
  return std::isnan(out) ? 0.0 : out;
}

// Skew counts of a set of rows.
struct SkewCounts {
  std::int64_t priv = 0, unpriv = 0, priv_pos = 0, unpriv_pos = 0;

  void add(std::uint8_t flags) {
    const std::int64_t pos = (flags >> 2) & 1;
    priv += flags & 1;
    unpriv += (flags >> 1) & 1;
    priv_pos += flags & 1 & pos;
    unpriv_pos += (flags >> 1) & 1 & pos;
  }
  SkewCounts minus(const SkewCounts& o) const {
    return {priv - o.priv, unpriv - o.unpriv, priv_pos - o.priv_pos, unpriv_pos - o.unpriv_pos};
  }
  double skew() const {
    const double u = unpriv > 0 ? static_cast<double>(unpriv_pos) / static_cast<double>(unpriv)
                                : 0.0;
    const double p =
        priv > 0 ? static_cast<double>(priv_pos) / static_cast<double>(priv) : 0.0;
    return std::fabs(u - p);
  }
};

// Row flags of the skew and correlation trees.
constexpr std::uint8_t kPrivileged = 1;
constexpr std::uint8_t kUnprivileged = 2;
constexpr std::uint8_t kPositive = 4;

// Guarded Pearson coefficient of x[i], y[i] over the listed rows (all n when rows is null),
// computed in two passes: means first, then moments of the centred values.
double pearson_rows(const double* x, const double* y, const std::uint32_t* rows, std::size_t n);

}  // namespace kelo::core::tree
