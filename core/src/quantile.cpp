/*
 * Computes quantiles by linear interpolation between order statistics, in numpy's manner, and bins
 * values against edge lists. Both quantile entry points check the levels, gather a strided column
 * into a vector and pass it to quantiles_of, which partially orders only the positions the levels
 * need. bin_right_closed maps each value to a count of edges. bin_at_training_quantiles chains the
 * two, cutting a training and a validation column at quantiles of the training column.
 */
#include "kelo/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kelo::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_levels(const double* levels, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j) {
    // Written as a negated range test so that a NaN level also throws.
    if (!(levels[j] >= 0.0 && levels[j] <= 1.0)) {
      throw std::invalid_argument("Quantiles must be in the range [0, 1]");
    }
  }
}

using Iter = std::vector<double>::iterator;

// Puts the order statistics at the sorted positions [first, last) in place within [lo, hi)
// (`base` is position 0): select the middle one, then each side within its own part.
void select_order_statistics(Iter lo, Iter hi, Iter base, const std::size_t* first,
                             const std::size_t* last) {
  // Needs first..last sorted and unique, each inside [lo - base, hi - base). For {2, 5, 9} it
  // places 5, recurses on the part before it with {2}, then continues after it with {9}.
  while (first != last) {
    const std::size_t* mid = first + (last - first) / 2;
    const Iter at = base + static_cast<std::ptrdiff_t>(*mid);
    std::nth_element(lo, at, hi);
    select_order_statistics(lo, at, base, first, mid);
    lo = at + 1;
    first = mid + 1;
  }
}

// Quantiles of the NaN-free values in `v` (reordered in place).
void quantiles_of(std::vector<double>& v, const double* levels, std::size_t m, double* out) {
  const std::size_t n = v.size();
  if (n == 0) {
    std::fill(out, out + m, kNaN);
    return;
  }
  const double last = static_cast<double>(n - 1);
  std::vector<std::size_t> lower(m), upper(m);
  std::vector<std::size_t> wanted;
  wanted.reserve(2 * m);
  for (std::size_t j = 0; j < m; ++j) {
    const double h = last * levels[j];
    // A level of 1 puts h at the last position, which has no upper neighbour; otherwise lower + 1
    // never passes n - 1 because h < last.
    if (h >= last) {
      lower[j] = upper[j] = n - 1;
    } else {
      lower[j] = static_cast<std::size_t>(std::floor(h));
      upper[j] = lower[j] + 1;
    }
    wanted.push_back(lower[j]);
    wanted.push_back(upper[j]);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  select_order_statistics(v.begin(), v.end(), v.begin(), wanted.data(),
                          wanted.data() + wanted.size());
  for (std::size_t j = 0; j < m; ++j) {
    // numpy marks a level at the top with the index -1 and takes the weight from it.
    const double h = last * levels[j];
    // For n = 5 and level 0.3, h = 1.2, lower = 1 and t = 0.2. At level 1, t = h + 1, but a and b
    // are then the same value, so the result is v[n - 1].
    const double t = h - (h >= last ? -1.0 : static_cast<double>(lower[j]));
    const double a = v[lower[j]], b = v[upper[j]];
    const double diff = b - a;
    // The form built from b returns b exactly when t is 1, and the form built from a returns a
    // exactly when t is 0.
    out[j] = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
  }
}

std::vector<double> gather(const double* values, std::size_t n, std::size_t stride,
                           bool skip_nan, bool* saw_nan) {
  std::vector<double> v;
  v.reserve(n);
  *saw_nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = values[i * stride];
    if (std::isnan(x)) {
      *saw_nan = true;
      if (skip_nan) continue;
    }
    v.push_back(x);
  }
  return v;
}

}  // namespace

void quantile_type7(const double* values, std::size_t n, std::size_t stride,
                    const double* levels, std::size_t m, double* out) {
  check_levels(levels, m);
  bool saw_nan = false;
  std::vector<double> v = gather(values, n, stride, false, &saw_nan);
  // Any NaN makes every output NaN; the levels are checked first, so bad levels throw even then.
  if (saw_nan) {
    std::fill(out, out + m, kNaN);
    return;
  }
  quantiles_of(v, levels, m, out);
}

void nanquantile_type7(const double* values, std::size_t n, std::size_t stride,
                       const double* levels, std::size_t m, double* out) {
  check_levels(levels, m);
  bool saw_nan = false;
  // An all-NaN column leaves v empty, so every output becomes NaN.
  std::vector<double> v = gather(values, n, stride, true, &saw_nan);
  quantiles_of(v, levels, m, out);
}

void bin_right_closed(const double* values, std::size_t n, std::size_t in_stride,
                      const double* edges, std::size_t k, double* out, std::size_t out_stride) {
  // numpy's monotonicity test: skip leading equal edges, then the first change decides.
  std::size_t i = 1;
  while (i < k && edges[i] == edges[i - 1]) ++i;
  bool increasing = true;
  if (i < k) {
    const double a = edges[i - 1], b = edges[i];
    if (a < b) {
      for (++i; i < k; ++i) {
        if (edges[i - 1] > edges[i]) throw std::invalid_argument(
            "bins must be monotonically increasing or decreasing");
      }
    } else if (a > b) {
      increasing = false;
      for (++i; i < k; ++i) {
        if (edges[i - 1] < edges[i]) throw std::invalid_argument(
            "bins must be monotonically increasing or decreasing");
      }
    } else {
      // Reached only when the deciding pair holds a NaN, since the loop above stopped at a pair
      // that is not equal.
      throw std::invalid_argument("bins must be monotonically increasing or decreasing");
    }
  }
  const double* end = edges + k;
  // A short edge list is counted without branching on the data; a long one is searched.
  constexpr std::size_t kLinear = 32;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = values[r * in_stride];
    std::size_t below = 0;  // edges below x (a NaN edge is never below)
    if (k <= kLinear) {
      for (std::size_t j = 0; j < k; ++j) below += static_cast<std::size_t>(edges[j] < x);
    } else if (increasing) {
      below = static_cast<std::size_t>(std::lower_bound(edges, end, x) - edges);
    } else {
      // Decreasing edges keep those below x at the end, and partition_point finds where that run
      // starts.
      below = k - static_cast<std::size_t>(
                      std::partition_point(edges, end, [x](double e) { return !(e < x); }) -
                      edges);
    }
    // Increasing edges give the count below x, decreasing ones the count at or above it. For edges
    // {1, 2, 3} and x = 2.5 the bin is 2; for {3, 2, 1} and x = 2 it is also 2.
    double bin = static_cast<double>(increasing ? below : k - below);
    if (std::isnan(x)) bin = kNaN;
    out[r * out_stride] = bin;
  }
}

void bin_at_training_quantiles(StridedColumn train, StridedColumn valid, const double* levels,
                               std::size_t m, double* thresholds, double* train_out,
                               std::size_t train_out_stride, double* valid_out,
                               std::size_t valid_out_stride) {
  nanquantile_type7(train.data, train.n, train.stride, levels, m, thresholds);
  bool any_value = false;
  for (std::size_t i = 0; i < train.n && !any_value; ++i) {
    any_value = !std::isnan(train.data[i * train.stride]);
  }
  auto bin = [&](StridedColumn c, double* out, std::size_t out_stride) {
    // Without any training value every threshold is NaN, and two or more NaN edges would make
    // bin_right_closed throw. The loop below instead gives 0 to each value and keeps NaN as NaN.
    if (any_value || m == 0) {
      bin_right_closed(c.data, c.n, c.stride, thresholds, m, out, out_stride);
      return;
    }
    for (std::size_t r = 0; r < c.n; ++r) {
      const double x = c.data[r * c.stride];
      out[r * out_stride] = std::isnan(x) ? kNaN : 0.0;
    }
  };
  bin(train, train_out, train_out_stride);
  bin(valid, valid_out, valid_out_stride);
}

void copy_strided(const double* values, std::size_t n, std::size_t in_stride, double* out,
                  std::size_t out_stride) {
  for (std::size_t i = 0; i < n; ++i) out[i * out_stride] = values[i * in_stride];
}

}  // namespace kelo::core
