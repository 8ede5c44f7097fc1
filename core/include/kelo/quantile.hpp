// Quantiles with numpy's default method and right-closed binning, as numpy computes them.
#pragma once

#include <cstddef>

namespace kelo::core {

// Quantiles of n values (read with `stride` between them) at m levels in [0, 1], written to
// out[0..m): Hyndman and Fan's definition 7 (numpy's default "linear" method), with numpy's
// interpolation bit for bit: h = (n - 1) q, lower = v[floor h], upper = the next order
// statistic (the last one at the top), t = h - floor h, and lower + (upper - lower) t when
// t < 0.5, else upper - (upper - lower)(1 - t).
// Like numpy.quantile, any NaN among the values makes every quantile NaN. No values give NaN.
// Throws std::invalid_argument for a level outside [0, 1] (NaN included).
void quantile_type7(const double* values, std::size_t n, std::size_t stride,
                    const double* levels, std::size_t m, double* out);

// The same over the values that are not NaN (numpy.nanquantile).
void nanquantile_type7(const double* values, std::size_t n, std::size_t stride,
                       const double* levels, std::size_t m, double* out);

// Right-closed bin numbers (numpy.digitize with right=True) of n values against k edges that
// are monotonic (non-decreasing: the number of edges below the value; non-increasing: the
// number of edges at or above it). NaN values stay NaN. Values are read with `in_stride`
// between them and written with `out_stride`. Throws std::invalid_argument for edges that are
// neither non-decreasing nor non-increasing.
void bin_right_closed(const double* values, std::size_t n, std::size_t in_stride,
                      const double* edges, std::size_t k, double* out, std::size_t out_stride);

// One column of doubles: n values read with `stride` between them.
struct StridedColumn {
  const double* data;
  std::size_t n;
  std::size_t stride;
};

// Bins a training and a validation column at quantiles of the training column: writes the m
// thresholds (the quantiles at `levels` of the training values that are not NaN) to
// thresholds[0..m), then the right-closed bin number of every value of each column, the number
// of thresholds strictly below it, to its output (written with `out_stride` between values).
// NaN values stay NaN. A training column without any value gives NaN thresholds, which no
// value is above: every value that is not NaN gets bin 0. Throws std::invalid_argument for a
// level outside [0, 1] and for levels whose thresholds are not monotonic.
void bin_at_training_quantiles(StridedColumn train, StridedColumn valid, const double* levels,
                               std::size_t m, double* thresholds, double* train_out,
                               std::size_t train_out_stride, double* valid_out,
                               std::size_t valid_out_stride);

// Copies n values read with `in_stride` between them to `out`, written with `out_stride`.
void copy_strided(const double* values, std::size_t n, std::size_t in_stride, double* out,
                  std::size_t out_stride);

}  // namespace kelo::core
