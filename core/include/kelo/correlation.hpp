// Pearson correlation of two columns, computed as numpy.corrcoef computes entry [0, 1], step
// by step: each mean is numpy's mean (kelo/float_ops.hpp), the centred values' sums of
// squares and products are added in row order (the reference BLAS's loop order), each is
// scaled by 1 / (n - 1), the co-moment is divided by the standard deviation of x and then by
// that of y, and the result is clipped to [-1, 1]. With numpy on the reference BLAS the bits
// are numpy's.
//
// The "safe" forms are the guarded coefficient every part of the package uses: 0.0 when x (it
// is tested first) or y holds fewer than two distinct values (all NaNs count as one value,
// -0.0 equals 0.0) or when the coefficient is NaN (a NaN or an infinity in either column). The
// masked forms read only the rows whose mask byte is non-zero, the listed forms the rows
// x[rows[i]], y[rows[i]] in the order listed; every pointer must address the rows read.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kelo/float_ops.hpp"

namespace kelo::core {

// Whether a sequence of values, met one by one, holds two distinct values (all NaNs count as
// one value, -0.0 equals 0.0).
class DistinctValues {
 public:
  void add(double v) {
    if (!seen_) {
      first_ = v;
      seen_ = true;
    } else if (!two_ && (std::isnan(first_) ? !std::isnan(v) : v != first_)) {
      two_ = true;  // a NaN differs from any number
    }
  }
  bool two() const { return two_; }

 private:
  double first_ = 0;
  bool seen_ = false, two_ = false;
};

// True when x[0..n) holds at least two distinct values.
bool has_two_distinct(const double* x, std::size_t n);
bool has_two_distinct_masked(const double* x, const std::uint8_t* mask, std::size_t n);

// The coefficient from the centred sums of squares and products over n rows, finished as
// numpy.corrcoef finishes it: each sum scaled by 1 / (n - 1) (by 1 / 0.0 below two rows), the
// co-moment divided by each standard deviation in turn, clipped to [-1, 1]; NaN stays NaN.
double coefficient_from_sums(double sxy, double sxx, double syy, std::size_t n);

// The coefficient, or NaN when it is undefined (fewer than two rows, a zero variance, a
// non-finite value).
double pearson(const double* x, const double* y, std::size_t n);
double pearson_masked(const double* x, const double* y, const std::uint8_t* mask,
                      std::size_t n);

// The coefficient with the degenerate cases answered by 0.0; x is tested before y.
double safe_correlation(const double* x, const double* y, std::size_t n);
double safe_correlation_masked(const double* x, const double* y, const std::uint8_t* mask,
                               std::size_t n);
double safe_correlation_rows(const double* x, const double* y, const std::uint32_t* rows,
                             std::size_t n);

// The same coefficients over values handed out block by block, without holding them all:
// `blocks(f)` calls f(x, y, len) for consecutive blocks of the pairs, each
// kNumpyReduceChunk long but the last (numpy's sums are chunked so, so the bits are those of
// the contiguous forms). `blocks` is called once per pass over the values.
namespace detail {

// The second pass of the coefficient: the centred sums around the means of the first.
template <class Blocks>
double pearson_finish(const Blocks& blocks, double sum_x, double sum_y, std::size_t n) {
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  const double mx = sum_x / static_cast<double>(n), my = sum_y / static_cast<double>(n);
  double sxx = 0, syy = 0, sxy = 0;
  blocks([&](const double* x, const double* y, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
      const double dx = x[i] - mx, dy = y[i] - my;
      sxx += dx * dx;
      syy += dy * dy;
      sxy += dx * dy;
    }
  });
  return coefficient_from_sums(sxy, sxx, syy, n);
}

}  // namespace detail

template <class Blocks>
double pearson_blocks(const Blocks& blocks, std::size_t n) {
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  double sum_x = 0, sum_y = 0;
  blocks([&](const double* x, const double* y, std::size_t len) {
    sum_x += numpy_sum(x, len);
    sum_y += numpy_sum(y, len);
  });
  return detail::pearson_finish(blocks, sum_x, sum_y, n);
}

// Two passes: the distinct-value tests and the sums together, then the centred sums.
template <class Blocks>
double safe_correlation_blocks(const Blocks& blocks) {
  DistinctValues dx, dy;
  std::size_t n = 0;
  double sum_x = 0, sum_y = 0;
  blocks([&](const double* x, const double* y, std::size_t len) {
    for (std::size_t i = 0; i < len && !dx.two(); ++i) dx.add(x[i]);
    for (std::size_t i = 0; i < len && !dy.two(); ++i) dy.add(y[i]);
    sum_x += numpy_sum(x, len);
    sum_y += numpy_sum(y, len);
    n += len;
  });
  if (!dx.two() || !dy.two()) return 0.0;
  const double r = detail::pearson_finish(blocks, sum_x, sum_y, n);
  return std::isnan(r) ? 0.0 : r;
}

}  // namespace kelo::core
