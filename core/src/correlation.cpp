#include "kelo/correlation.hpp"

#include "kelo/float_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kelo::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of a masked or listed column are gathered once, so the kernel reads contiguous values
// as numpy does after indexing.
struct Gathered {
  std::vector<double> x, y;
};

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
  if (n < 2) return false;
  const double first = x[0];
  if (std::isnan(first)) {
    for (std::size_t i = 1; i < n; ++i)
      if (!std::isnan(x[i])) return true;
    return false;
  }
  for (std::size_t i = 1; i < n; ++i)
    if (x[i] != first) return true;  // a NaN differs from any number
  return false;
}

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

double pearson(const double* x, const double* y, std::size_t n) {
  if (n < 2) return kNaN;
  const double count = static_cast<double>(n);
  const double mx = pairwise_sum(x, n) / count;
  const double my = pairwise_sum(y, n) / count;
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  const double scale = 1.0 / static_cast<double>(n - 1);
  sxx *= scale;
  syy *= scale;
  sxy *= scale;
  const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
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
  if (!has_two_distinct(x, n) || !has_two_distinct(y, n)) return 0.0;
  const double r = pearson(x, y, n);
  return std::isnan(r) ? 0.0 : r;
}

double safe_correlation_masked(const double* x, const double* y, const std::uint8_t* mask,
                               std::size_t n) {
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
