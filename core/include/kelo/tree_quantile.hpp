// Order statistics of the segmentation trees, computed with numpy's own arithmetic.
//
// Segment names carry the cut values of continuous splits, so the cut values must be the
// numbers numpy.quantile (default "linear" method, Hyndman & Fan type 7) and numpy.median
// give, bit for bit: the virtual index is (n - 1) * q, the weight is the index minus its
// floor, and the interpolation is a + (b - a) * t below t = 0.5 and b - (b - a) * (1 - t)
// from there on.
//
// numpy computes part of this in the column's own dtype (`ValueType`): the difference b - a
// (rounded to a narrow float, wrapping around in a narrow signed integer), and the median of a
// float column; the rest in float64. And it compares a narrow float column with a float64 cut
// in the column's dtype, so rows are split by the cut rounded to it (`compared_cut`).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelo/float_ops.hpp"

namespace kelo::core::tree {

// The dtype of a column's values as numpy's quantile, median and comparisons treat it (the
// values themselves are always given as doubles, which hold every value of these dtypes).
// kFloat64 also stands for the integers whose differences numpy computes exactly: int64 and
// uint64 within 2^53, and the unsigned widths.
enum class ValueType : std::uint8_t { kFloat64, kFloat32, kFloat16, kInt8, kInt16, kInt32 };

// b - a as numpy subtracts two values of the dtype.
inline double dtype_difference(double a, double b, ValueType type) {
  switch (type) {
    case ValueType::kFloat32:
      return static_cast<double>(static_cast<float>(b) - static_cast<float>(a));
    case ValueType::kFloat16:
      // numpy subtracts float16 values in float32 and rounds the result to float16; the
      // difference of two float16 values is exact in a double, and one rounding of it gives
      // the same float16.
      return round_to_float16(b - a);
    case ValueType::kInt8:
    case ValueType::kInt16:
    case ValueType::kInt32: {
      const int bits = type == ValueType::kInt8 ? 8 : type == ValueType::kInt16 ? 16 : 32;
      const std::int64_t span = std::int64_t{1} << bits;
      std::int64_t d = static_cast<std::int64_t>(b - a) % span;  // exact: |b - a| < 2^33
      if (d < 0) d += span;
      if (d >= span / 2) d -= span;
      return static_cast<double>(d);
    }
    case ValueType::kFloat64:
      break;
  }
  return b - a;
}

// The value numpy compares the column's values with for a float64 cut: the cut rounded to a
// narrow float column's dtype, else the cut itself.
inline double compared_cut(double cut, ValueType type) {
  if (type == ValueType::kFloat32) return static_cast<double>(static_cast<float>(cut));
  if (type == ValueType::kFloat16) return round_to_float16(cut);
  return cut;
}

// numpy.quantile of n >= 1 ascending values (no missing value) at probability q in [0, 1].
// `at(i)` returns the i-th smallest value.
template <class At>
double quantile_linear(const At& at, std::size_t n, double q,
                       ValueType type = ValueType::kFloat64) {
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
  const double diff = dtype_difference(a, b, type);
  if (t >= 0.5) {
    const double scaled = diff * (1.0 - t);
    return b - scaled;
  }
  const double scaled = diff * t;
  return a + scaled;
}

// numpy.median of n >= 1 ascending values (no missing value): the mean of the middle values,
// which numpy computes in float64 for integers, in float32 for float32 and float16 values, and
// returns in a float column's own dtype.
template <class At>
double median_linear(const At& at, std::size_t n, ValueType type = ValueType::kFloat64) {
  if (n % 2 == 1) return at(n / 2);
  if (type == ValueType::kFloat32 || type == ValueType::kFloat16) {
    const float sum = static_cast<float>(at(n / 2 - 1)) + static_cast<float>(at(n / 2));
    const double mean = static_cast<double>(sum / 2.0f);
    return type == ValueType::kFloat16 ? round_to_float16(mean) : mean;
  }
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
                               double min_samples, ValueType type = ValueType::kFloat64) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n_rows = n_valid + n_missing;
  if (n_rows == 0) return {};
  if (n_missing > 0) return {nan};
  const std::vector<double> probs = cut_probabilities(min_samples, n_rows);
  if (probs.empty()) return {median_linear(at, n_valid, type)};
  std::vector<double> cuts;
  cuts.reserve(probs.size());
  for (double p : probs) cuts.push_back(quantile_linear(at, n_valid, p, type));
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
// count in n_rows), ascending; when fewer than two of them differ, every distinct value present
// instead, and `from_values` is set. A NaN quantile (from infinite values, or from a float16
// difference beyond the dtype's range) counts as one of the distinct quantiles, as
// numpy.unique keeps one NaN, but is no cut: it puts no row on either side.
// `at(i)` is the i-th smallest of the n_valid >= 1 non-missing values.
template <class At>
std::vector<double> present_cut_values(const At& at, std::size_t n_valid, std::size_t n_rows,
                                       double min_samples, bool& from_values,
                                       ValueType type = ValueType::kFloat64) {
  std::vector<double> cuts;
  bool nan = false;
  for (double q : cut_probabilities(min_samples, n_rows)) {
    const double t = quantile_linear(at, n_valid, q, type);
    if (std::isnan(t)) {
      nan = true;
    } else {
      cuts.push_back(t);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  from_values = cuts.size() + (nan ? 1 : 0) < 2;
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
