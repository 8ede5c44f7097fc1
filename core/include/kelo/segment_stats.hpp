// Per-segment statistics of a table's columns, computed in numpy's own order of operations so
// that the results equal numpy's bit for bit: the sum of `numpy.sum` (pairwise summation in
// blocks of eight, chunk by chunk), the mean of `numpy.mean` and entry [0][1] of `numpy.corrcoef` (means
// subtracted, products summed in plain row order as the reference BLAS does, each divided by
// n - 1 through its reciprocal, then by each standard deviation in turn, clipped to [-1, 1]).
// numpy's answers for degenerate input follow from the same operations: fewer than two rows, a
// column whose centred values vanish, a NaN or an infinity give NaN.
//
// A segment's rows are gathered once into a column-major block; every column is then read
// contiguously, so one sweep answers all columns of a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelo/workers.hpp"

namespace kelo::core {

// numpy.add.reduce of a[0], a[stride], ... (n values): chunks of 8192 values, each summed
// pairwise in blocks of eight, added up in order.
double numpy_sum(const double* a, std::size_t n, std::size_t stride = 1);

// numpy.mean: numpy_sum / n; NaN for no values.
double numpy_mean(const double* a, std::size_t n, std::size_t stride = 1);

// Entry [0][1] of numpy.corrcoef(x, y) over n values each.
double numpy_corrcoef(const double* x, const double* y, std::size_t n);

// A row-major float64 table (rows x cols).
struct Table {
  const double* data;
  std::size_t rows, cols;
};

// The rows `rows[0..m)` of `table` as a column-major block: out[c * m + k] is row rows[k] of
// column c. `out` must hold cols * m values; positions must lie in [0, table.rows).
void gather_block(const Table& table, const std::int64_t* rows, std::size_t m, double* out);

// out[c] = numpy_corrcoef(column c of the block, y) for each of `cols` columns of m values.
// `scratch` is working space (resized as needed).
void block_corrcoefs(const double* block, std::size_t cols, std::size_t m, const double* y,
                     double* out, std::vector<double>& scratch);

// out[c] = numpy_mean(column c of the block).
void block_means(const double* block, std::size_t cols, std::size_t m, double* out);

// The same three operations spread over a small pool of threads: the gather by chunks of
// rows, the means and coefficients by groups of columns. Every value is computed by one
// thread in the same order as above, so the results are the same bits on any thread count.
// One sweeper serves one caller at a time.
class SegmentSweeper {
 public:
  explicit SegmentSweeper(unsigned threads);
  void gather(const Table& table, const std::int64_t* rows, std::size_t m, double* out);
  // Columns `keep[0..mk)` positions of a block of m rows, as a block of mk rows.
  void select(const double* block, std::size_t cols, std::size_t m, const std::int64_t* keep,
              std::size_t mk, double* out);
  void means(const double* block, std::size_t cols, std::size_t m, double* out);
  void corrcoefs(const double* block, std::size_t cols, std::size_t m, const double* y,
                 double* out);

 private:
  std::unique_ptr<Workers> workers_;  // none for one thread
  std::vector<double> dy_, means_;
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
