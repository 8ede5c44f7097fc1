/*
 * Computes the Pearson correlation of two double columns, either whole or restricted to rows
 * picked by a byte mask or by a list of row indices. Picked rows are first copied into contiguous
 * vectors and then handed to the unmasked routines, so all variants end in the same kernel. The
 * safe variants return 0.0 instead of a coefficient when either column has fewer than two distinct
 * values, or when the coefficient comes out NaN.
 */
#include "kelo/correlation.hpp"

#include "kelo/float_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kelo::core {
namespace {

// Rows of a masked or listed column are gathered once, so the kernel reads contiguous values
// as numpy does after indexing.
struct Gathered {
  std::vector<double> x, y;
};

// Pick(i, &r) sets the source row r for step i and returns false to skip that step. Kept rows stay
// in step order, and entry j of x and of y come from the same row.
template <class Pick>
Gathered gather(const double* x, const double* y, std::size_t n, const Pick& pick) {
  Gathered g;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r;
    if (!pick(i, &r)) continue;
    g.x.push_back(x[r]);
    g.y.push_back(y[r]);
  }
  return g;
}

}  // namespace

bool has_two_distinct(const double* x, std::size_t n) {
  DistinctValues d;
  for (std::size_t i = 0; i < n && !d.two(); ++i) d.add(x[i]);
  return d.two();
}

// Every NaN counts as one value. If the first masked entry is NaN, any later non-NaN masked entry
// is a second value; otherwise plain inequality decides, and a later NaN also passes it. With no
// masked row the result is false.
bool has_two_distinct_masked(const double* x, const std::uint8_t* mask, std::size_t n) {
  std::size_t i = 0;
  while (i < n && !mask[i]) ++i;
  if (i == n) return false;
  const double first = x[i];
  const bool first_nan = std::isnan(first);
  for (++i; i < n; ++i) {
    if (!mask[i]) continue;
    if (first_nan ? !std::isnan(x[i]) : x[i] != first) return true;
  }
  return false;
}

double coefficient_from_sums(double sxy, double sxx, double syy, std::size_t n) {
  // Each sum is divided by n - 1 before the square roots are taken. The clamp pulls rounding
  // overshoot such as 1.0000000000000002 back into [-1, 1] and lets NaN pass through unchanged.
  const double scale = 1.0 / (n >= 2 ? static_cast<double>(n - 1) : 0.0);
  const double r = (sxy * scale) / std::sqrt(sxx * scale) / std::sqrt(syy * scale);
  return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
}

double pearson(const double* x, const double* y, std::size_t n) {
  return pearson_blocks(
      [&](const auto& f) {
        // Each call of f gets a slice of at most kNumpyReduceChunk rows; the last slice holds the
        // remainder.
        for (std::size_t at = 0; at < n; at += kNumpyReduceChunk) {
          f(x + at, y + at, std::min(kNumpyReduceChunk, n - at));
        }
      },
      n);
}

double pearson_masked(const double* x, const double* y, const std::uint8_t* mask,
                      std::size_t n) {
  const Gathered g = gather(x, y, n, [&](std::size_t i, std::size_t* r) {
    *r = i;
    return mask[i] != 0;
  });
  return pearson(g.x.data(), g.y.data(), g.x.size());
}

double safe_correlation(const double* x, const double* y, std::size_t n) {
  // A constant column short-circuits to 0.0 before any division by a zero variance.
  if (!has_two_distinct(x, n) || !has_two_distinct(y, n)) return 0.0;
  const double r = pearson(x, y, n);
  return std::isnan(r) ? 0.0 : r;
}

double safe_correlation_masked(const double* x, const double* y, const std::uint8_t* mask,
                               std::size_t n) {
  // Only x is checked over the mask here; safe_correlation then checks both gathered columns
  // again.
  if (!has_two_distinct_masked(x, mask, n)) return 0.0;
  const Gathered g = gather(x, y, n, [&](std::size_t i, std::size_t* r) {
    *r = i;
    return mask[i] != 0;
  });
  return safe_correlation(g.x.data(), g.y.data(), g.x.size());
}

double safe_correlation_rows(const double* x, const double* y, const std::uint32_t* rows,
                             std::size_t n) {
  const Gathered g = gather(x, y, n, [&](std::size_t i, std::size_t* r) {
    *r = rows[i];
    return true;
  });
  return safe_correlation(g.x.data(), g.y.data(), g.x.size());
}

}  // namespace kelo::core
