// Order statistics of the segmentation trees, computed with numpy's own arithmetic.
//
// Segment names carry the cut values of continuous splits, so the cut values must be the
// numbers numpy.quantile (default "linear" method, Hyndman & Fan type 7) and numpy.median
// give, bit for bit: the virtual index is (n - 1) * q, the weight is the index minus its
// floor, and the interpolation is a + (b - a) * t below t = 0.5 and b - (b - a) * (1 - t)
// from there on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kelo::core::tree {

// numpy.quantile of n >= 1 ascending values (no missing value) at probability q in [0, 1].
// `at(i)` returns the i-th smallest value.
template <class At>
double quantile_linear(const At& at, std::size_t n, double q) {
  const double last = static_cast<double>(n - 1);
  const double virtual_index = last * q;
  double previous_index;
  std::size_t lo, hi;
  if (virtual_index >= last) {  // at or beyond the top: numpy takes the last value twice
    previous_index = -1.0;
    lo = hi = n - 1;
  } else {
    previous_index = std::floor(virtual_index);
    lo = static_cast<std::size_t>(previous_index);
    hi = lo + 1;
  }
  const double t = virtual_index - previous_index;
  const double a = at(lo);
  const double b = at(hi);
  const double diff = b - a;
  if (t >= 0.5) {
    const double scaled = diff * (1.0 - t);
    return b - scaled;
  }
  const double scaled = diff * t;
  return a + scaled;
}

// numpy.median of n >= 1 ascending values (no missing value).
template <class At>
double median_linear(const At& at, std::size_t n) {
  if (n % 2 == 1) return at(n / 2);
  const double sum = at(n / 2 - 1) + at(n / 2);
  return sum / 2.0;
}

// The probabilities tried on a node of `n_rows` rows: i * step for i = 1 .. floor(1/step) - 1,
// where step = max(min_samples / n_rows, 0.01).
inline std::vector<double> cut_probabilities(double min_samples, std::size_t n_rows) {
  const double ratio = min_samples / static_cast<double>(n_rows);
  const double step = 0.01 > ratio ? 0.01 : ratio;
  const double k = std::floor(1.0 / step);
  std::vector<double> probs;
  for (double i = 1; i < k; i += 1) probs.push_back(i * step);
  return probs;
}

// The cut values of a continuous column in a node: numpy.unique(numpy.quantile(values, probs))
// over the node's values, or [numpy.median(values)] when no probability is tried. A node with a
// missing value gets the single cut value NaN (numpy returns NaN for every quantile then).
// `at(i)` is the i-th smallest of the n_valid non-missing values.
template <class At>
std::vector<double> cut_values(const At& at, std::size_t n_valid, std::size_t n_missing,
                               double min_samples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n_rows = n_valid + n_missing;
  if (n_rows == 0) return {};
  if (n_missing > 0) return {nan};
  const std::vector<double> probs = cut_probabilities(min_samples, n_rows);
  if (probs.empty()) return {median_linear(at, n_valid)};
  std::vector<double> cuts;
  cuts.reserve(probs.size());
  for (double p : probs) cuts.push_back(quantile_linear(at, n_valid, p));
  // numpy.unique: ascending, equal values once, NaN (from infinite inputs) last and once.
  std::sort(cuts.begin(), cuts.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  std::vector<double> unique;
  for (double c : cuts) {
    if (unique.empty()) {
      unique.push_back(c);
    } else {
      const double prev = unique.back();
      const bool same = std::isnan(c) ? std::isnan(prev) : c == prev;
      if (!same) unique.push_back(c);
    }
  }
  return unique;
}

// The cut values of a continuous column in an exploratory node: the distinct quantiles of the
// n_valid values present at the probabilities tried on the node's n_rows rows (missing values
// count in n_rows), NaN quantiles (from infinite values) dropped, ascending; when fewer than two
// of them differ, every distinct value present instead, and `from_values` is set.
// `at(i)` is the i-th smallest of the n_valid >= 1 non-missing values.
template <class At>
std::vector<double> present_cut_values(const At& at, std::size_t n_valid, std::size_t n_rows,
                                       double min_samples, bool& from_values) {
  std::vector<double> cuts;
  for (double q : cut_probabilities(min_samples, n_rows)) {
    const double t = quantile_linear(at, n_valid, q);
    if (!std::isnan(t)) cuts.push_back(t);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  from_values = cuts.size() < 2;
  if (from_values) {
    cuts.clear();
    for (std::size_t i = 0; i < n_valid; ++i) {
      const double x = at(i);
      if (cuts.empty() || cuts.back() != x) cuts.push_back(x);
    }
  }
  return cuts;
}

}  // namespace kelo::core::tree
