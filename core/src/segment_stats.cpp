/*
 * Computes per-column means and Pearson coefficients of a row-major table of doubles over a
 * caller-chosen list of row positions, and counts rows by outcome and group bits. Sums follow the
 * blocked, eight-lane pairwise scheme of pairwise(), applied to many columns at once: rows are
 * taken in chunks of kReduceChunk, each chunk is summed pairwise, and the chunk sums are added in
 * order. row_means and row_corrcoefs run on the calling thread. SegmentSweeper hands out tasks of
 * eight columns to its Workers, but only when it has them and the sweep is large enough. Each
 * column's arithmetic is the same whichever columns share its task.
 */
#include "kelo/segment_stats.hpp"

#include "kelo/correlation.hpp"
#include "kelo/float_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelo::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Largest row count that is summed in eight lanes without being split again.
constexpr std::size_t kPairwiseBlock = kNumpyPairwiseBlock;
constexpr std::size_t kReduceChunk = kNumpyReduceChunk;

}  // namespace

namespace {

// Columns [c0, c1) of a table, read row by row through a list of row positions.
struct Columns {
  const double* data;
  std::size_t stride;  // the table's width
  std::size_t c0, c1;
  const double* row(std::int64_t r) const {
    // Row r starts at r * stride. Adding c0 skips to the first column of this slice, so a task
    // over columns [8, 16) reads x[0..8) as table columns 8..15.
    return data + static_cast<std::size_t>(r) * stride + c0;
  }
  std::size_t width() const { return c1 - c0; }
};

// pairwise() for every column of `cols` at once over rows[0..n): the same splits, the same
// eight lanes and the same additions per column. `work` holds 10 * width values per level of
// recursion still to come.
void pairwise_rows(const Columns& cols, const std::int64_t* rows, std::size_t n, double* out,
                   double* work) {
  const std::size_t w = cols.width();
  // Fewer than 8 rows are summed one after another from 0, so n == 0 yields zeros.
  if (n < 8) {
    for (std::size_t c = 0; c < w; ++c) out[c] = 0.;
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = cols.row(rows[i]);
      for (std::size_t c = 0; c < w; ++c) out[c] += x[c];
    }
    return;
  }
  if (n <= kPairwiseBlock) {
    // Holds eight accumulators per column, laid out lane-major. They are seeded with rows 0..7,
    // and row i of the full blocks goes to lane i % 8.
    double* r = work;  // r[j * w + c]
    for (std::size_t j = 0; j < 8; ++j) {
      const double* x = cols.row(rows[j]);
      for (std::size_t c = 0; c < w; ++c) r[j * w + c] = x[c];
    }
    std::size_t i = 8;
    // Adds only whole blocks of eight. For n = 21, rows 8..15 go into the lanes, and rows 16..20
    // are added after the lanes are combined.
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const double* x = cols.row(rows[i + j]);
        double* rj = r + j * w;
        for (std::size_t c = 0; c < w; ++c) rj[c] += x[c];
      }
    }
    // The lanes are combined in a fixed tree order, and the tail rows are then added one by one.
    for (std::size_t c = 0; c < w; ++c) {
      out[c] = ((r[c] + r[w + c]) + (r[2 * w + c] + r[3 * w + c])) +
               ((r[4 * w + c] + r[5 * w + c]) + (r[6 * w + c] + r[7 * w + c]));
    }
    for (; i < n; ++i) {
      const double* x = cols.row(rows[i]);
      for (std::size_t c = 0; c < w; ++c) out[c] += x[c];
    }
    return;
  }
  // The split point is rounded down to a multiple of 8. For example, n = 300 gives 150, then 144,
  // and the halves are 144 and 156 rows.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  // This level's two results sit in work[0..2w). Both recursive calls use work + 10w, so the right
  // call cannot overwrite the stored left sum.
  double* left = work;
  double* right = work + w;
  pairwise_rows(cols, rows, n2, left, work + 10 * w);
  pairwise_rows(cols, rows + n2, n - n2, right, work + 10 * w);
  for (std::size_t c = 0; c < w; ++c) out[c] = left[c] + right[c];
}

// Levels of recursion below one chunk of 8192 rows, with room to spare.
constexpr std::size_t kLevels = 16;

// numpy_mean of every column of `cols` over rows[0..m).
void means_of(const Columns& cols, const std::int64_t* rows, std::size_t m, double* out) {
  const std::size_t w = cols.width();
  // Holds 10 * w values for each recursion level, plus one extra level.
  std::vector<double> work((kLevels + 1) * 10 * w), part(w);
  for (std::size_t c = 0; c < w; ++c) out[c] = 0.0;
  // Chunk sums are added to the running total in chunk order. When m is 0 the loop is skipped, and
  // the division below is replaced by NaN.
  for (std::size_t start = 0; start < m; start += kReduceChunk) {
    pairwise_rows(cols, rows + start, std::min(kReduceChunk, m - start), part.data(),
                  work.data());
    for (std::size_t c = 0; c < w; ++c) out[c] += part[c];
  }
  for (std::size_t c = 0; c < w; ++c) {
    out[c] = m == 0 ? kNaN : out[c] / static_cast<double>(m);
  }
}

// numpy_corrcoef of every column of `cols` over rows[0..m) with the centred label dy.
void corrcoefs_of(const Columns& cols, const std::int64_t* rows, std::size_t m,
                  const double* dy, double syy, double* out) {
  const std::size_t w = cols.width();
  // Uses two passes: the column means first, then sums of squared deviations and of cross products
  // with the centred label. coefficient_from_sums turns these into the coefficient.
  std::vector<double> mean(w), sxx(w, 0.0), sxy(w, 0.0);
  means_of(cols, rows, m, mean.data());
  double* __restrict xx = sxx.data();
  double* __restrict xy = sxy.data();
  const double* __restrict mu = mean.data();
  for (std::size_t k = 0; k < m; ++k) {
    const double* __restrict x = cols.row(rows[k]);
    const double d = dy[k];
    for (std::size_t c = 0; c < w; ++c) {
      const double dx = x[c] - mu[c];
      xx[c] += dx * dx;
      xy[c] += d * dx;
    }
  }
  for (std::size_t c = 0; c < w; ++c) out[c] = coefficient_from_sums(sxy[c], sxx[c], syy, m);
}

// The label centred on its numpy mean, and its sum of squares in row order.
double centre(const double* y, std::size_t m, std::vector<double>& dy) {
  // syy is summed sequentially in row order, not pairwise.
  const double my = numpy_mean(y, m);
  dy.resize(m);
  double syy = 0;
  for (std::size_t k = 0; k < m; ++k) {
    dy[k] = y[k] - my;
    syy += dy[k] * dy[k];
  }
  return syy;
}

// Each task covers this many adjacent columns. For example, width 20 gives tasks [0,8), [8,16) and
// [16,20).
constexpr std::size_t kColumnsPerTask = 8;
// Below this many values a sweep is not worth waking the threads.
constexpr std::size_t kParallelFrom = 1 << 16;

// Only columns [0, width) are read. A width larger than the table's column count throws before any
// reading.
void require_width(const Table& table, std::size_t width) {
  if (width > table.cols) {
    throw std::invalid_argument("segment sweep: " + std::to_string(width) +
                                " columns asked of a table of " + std::to_string(table.cols) +
                                " columns");
  }
}

}  // namespace

void row_means(const Table& table, const std::int64_t* rows, std::size_t m, double* out,
               std::size_t width) {
  require_width(table, width);
  means_of({table.data, table.cols, 0, width}, rows, m, out);
}

void row_corrcoefs(const Table& table, const std::int64_t* rows, std::size_t m,
                   const double* y, double* out, std::size_t width) {
  require_width(table, width);
  std::vector<double> dy;
  const double syy = centre(y, m, dy);
  corrcoefs_of({table.data, table.cols, 0, width}, rows, m, dy.data(), syy, out);
}

// With zero or one thread no Workers exist, and every sweep runs on the caller.
SegmentSweeper::SegmentSweeper(unsigned threads) {
  if (threads > 1) workers_ = std::make_unique<Workers>(threads);
}

void SegmentSweeper::means(const Table& table, const std::int64_t* rows, std::size_t m,
                           double* out, std::size_t width) {
  // Small sweeps stay serial. For example, 1000 rows × 50 columns = 50000 values, which is below 1
  // << 16.
  if (!workers_ || m * width < kParallelFrom) return row_means(table, rows, m, out, width);
  require_width(table, width);
  // Each task writes only its own slice out[c0, c1), so tasks never share an output.
  workers_->run((width + kColumnsPerTask - 1) / kColumnsPerTask,
                [&](std::size_t t, unsigned) {
                  const std::size_t c0 = t * kColumnsPerTask;
                  const std::size_t c1 = std::min(width, c0 + kColumnsPerTask);
                  means_of({table.data, table.cols, c0, c1}, rows, m, out + c0);
                });
}

void SegmentSweeper::corrcoefs(const Table& table, const std::int64_t* rows, std::size_t m,
                               const double* y, double* out, std::size_t width) {
  if (!workers_ || m * width < kParallelFrom) {
    return row_corrcoefs(table, rows, m, y, out, width);
  }
  require_width(table, width);
  // The label is centred once here, and every task reads the same dy and syy.
  std::vector<double> dy;
  const double syy = centre(y, m, dy);
  workers_->run((width + kColumnsPerTask - 1) / kColumnsPerTask,
                [&](std::size_t t, unsigned) {
                  const std::size_t c0 = t * kColumnsPerTask;
                  const std::size_t c1 = std::min(width, c0 + kColumnsPerTask);
                  corrcoefs_of({table.data, table.cols, c0, c1}, rows, m, dy.data(), syy,
                               out + c0);
                });
}

// Outcome bit 1 counts as positive and bit 2 as negative; group bit 1 as privileged and bit 2 as
// unprivileged. A row with both bits set counts on both sides. For example, outcome 3 with group 1
// adds one to both priv_pos and priv_neg.
GroupVolumes group_volumes(const std::uint8_t* outcome, const std::uint8_t* group,
                           const std::int64_t* rows, std::size_t m) {
  GroupVolumes v;
  for (std::size_t k = 0; k < m; ++k) {
    const auto r = static_cast<std::size_t>(rows[k]);
    const std::uint8_t o = outcome[r], g = group[r];
    v.priv_pos += (o & 1) && (g & 1);
    v.priv_neg += (o & 2) && (g & 1);
    v.unpriv_pos += (o & 1) && (g & 2);
    v.unpriv_neg += (o & 2) && (g & 2);
  }
  return v;
}

}  // namespace kelo::core
