// Per-segment statistics of a table's columns, computed in numpy's own order of operations so
// that the results equal numpy's bit for bit: the sum of `numpy.sum` (pairwise summation in
// blocks of eight, chunk by chunk), the mean of `numpy.mean` and entry [0][1] of `numpy.corrcoef` (means
// subtracted, products summed in plain row order as the reference BLAS does, each divided by
// n - 1 through its reciprocal, then by each standard deviation in turn, clipped to [-1, 1]).
// numpy's answers for degenerate input follow from the same operations: fewer than two rows, a
// column whose centred values vanish, a NaN or an infinity give NaN.
//
// A segment's statistics walk its rows of the row-major table directly, all columns at once
// (each column's sums still in numpy's order), so no copy of the segment is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelo/workers.hpp"

namespace kelo::core {

// The sums and means are numpy_sum and numpy_mean, the coefficients core::pearson's
// (kelo/float_ops.hpp, kelo/correlation.hpp).

// A row-major float64 table (rows x cols).
struct Table {
  const double* data;
  std::size_t rows, cols;
};

// out[c] = numpy_mean of column c over the rows rows[0..m) of the table, in that order, for
// the first `width` columns (c < width): the pairwise sums of those columns are formed
// together, walking each row once. `out` holds `width` values; a width beyond the table's
// columns throws std::invalid_argument before anything is written.
void row_means(const Table& table, const std::int64_t* rows, std::size_t m, double* out,
               std::size_t width);

// out[c] = numpy_corrcoef(column c over rows[0..m), y[0..m)) for the first `width` columns:
// two walks over the rows (means, then centred products), every column's sums in row order.
void row_corrcoefs(const Table& table, const std::int64_t* rows, std::size_t m,
                   const double* y, double* out, std::size_t width);

// The same two operations with the columns spread over a small pool of threads (each column
// is summed by one thread in the same order, so the bits do not depend on the thread count).
// One sweeper serves one caller at a time.
class SegmentSweeper {
 public:
  explicit SegmentSweeper(unsigned threads);
  void means(const Table& table, const std::int64_t* rows, std::size_t m, double* out,
             std::size_t width);
  void corrcoefs(const Table& table, const std::int64_t* rows, std::size_t m, const double* y,
                 double* out, std::size_t width);

 private:
  std::unique_ptr<Workers> workers_;  // none for one thread
};

// Row counts of a segment by group and outcome. `outcome` holds match codes against
// (positive, negative) labels and `group` against (privileged, unprivileged) values, one byte
// per table row (bit 0: equals the first value, bit 1: the second).
struct GroupVolumes {
  std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};
GroupVolumes group_volumes(const std::uint8_t* outcome, const std::uint8_t* group,
                           const std::int64_t* rows, std::size_t m);

}  // namespace kelo::core
