// Scores of the segmentation trees from accumulated statistics.
//
// Correlations follow the rules of the guarded coefficient (kelo/correlation.hpp): 0.0 when the
// column or the label shows fewer than two distinct values on the rows, or when a value is not
// finite; otherwise Pearson's r, clipped to [-1, 1]. The scans' coefficients come from sums of
// values shifted by a reference (the node's rounded mean), finished in extended precision.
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

}  // namespace kelo::core::tree
