/*
 * Checks per-subset statistics over a row-major table of doubles: group_volumes counts outcome and
 * group bits over listed rows, and SegmentSweeper computes each column's mean and its correlation
 * with a label over picked rows. Sweep results must equal, bit for bit, the one-column references
 * numpy_mean and pearson, on one and on three threads. The last test checks that a sweep writes
 * only the requested number of outputs and refuses a width larger than the table.
 */
#include "kelo/segment_stats.hpp"

#include "kelo/correlation.hpp"
#include "kelo/float_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace kelo::core {
namespace {

TEST(SegmentStats, GroupVolumesCountMatchCodes) {
  // outcome bit 0 positive, bit 1 negative; group bit 0 privileged, bit 1 unprivileged
  const std::uint8_t outcome[] = {1, 2, 1, 2, 1, 0, 1};
  const std::uint8_t group[] = {1, 1, 2, 2, 2, 1, 0};
  const std::int64_t rows[] = {0, 1, 2, 3, 4, 5, 6};
  // Row 5 has no outcome bit and row 6 no group bit, so neither is counted; rows 2 and 4 give the
  // two unprivileged positives.
  const GroupVolumes v = group_volumes(outcome, group, rows, 7);
  EXPECT_EQ(v.priv_pos, 1);
  EXPECT_EQ(v.priv_neg, 1);
  EXPECT_EQ(v.unpriv_pos, 2);
  EXPECT_EQ(v.unpriv_neg, 1);
  const std::int64_t some[] = {2, 4};
  // Rows 2 and 4 are both unprivileged positive, so this subset alone gives 2.
  EXPECT_EQ(group_volumes(outcome, group, some, 2).unpriv_pos, 2);
}

}  // namespace
}  // namespace kelo::core

namespace kelo::core {
namespace {

TEST(SegmentStats, RowSweepsEqualOneColumnAtATimeOnAnyThreadCount) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  // 13 columns, and more than one chunk of 8192 rows: every path of the pairwise sums.
  const std::size_t rows = 20000, cols = 13;
  std::vector<double> table(rows * cols);
  for (auto& v : table) v = normal(rng) * 10 + 1e3;
  for (std::size_t r = 0; r < rows; ++r) table[r * cols + 5] = 0.1;  // a constant column
  // m = 0 tests an empty subset, where both the sweep and the reference must come out NaN.
  for (std::size_t m : {0, 1, 5, 100, 17000}) {
    std::vector<std::int64_t> picked;
    // Skipping every row with r % 7 == 3 leaves gaps, so the sweep must follow the listed rows,
    // not a contiguous range.
    for (std::size_t r = 0; picked.size() < m; ++r)
      if (r % 7 != 3) picked.push_back(static_cast<std::int64_t>(r));
    std::vector<double> y(m), column(m);
    for (auto& v : y) v = normal(rng) > 0 ? 1.0 : 0.0;
    std::vector<double> means(cols), corr(cols);
    for (unsigned threads : {1u, 3u}) {
      SegmentSweeper sweep(threads);
      sweep.means({table.data(), rows, cols}, picked.data(), m, means.data(), means.size());
      sweep.corrcoefs({table.data(), rows, cols}, picked.data(), m, y.data(), corr.data(),
                      corr.size());
      for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t k = 0; k < m; ++k)
          column[k] = table[static_cast<std::size_t>(picked[k]) * cols + c];
        const double mean = numpy_mean(column.data(), m);
        const double r = pearson(column.data(), y.data(), m);
        // Exact equality, not a tolerance: the sweep has to sum in the reference's order; NaN only
        // matches NaN.
        EXPECT_TRUE(means[c] == mean || (std::isnan(mean) && std::isnan(means[c])))
            << m << " " << c << " " << threads;
        EXPECT_TRUE(corr[c] == r || (std::isnan(r) && std::isnan(corr[c])))
            << m << " " << c << " " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace kelo::core

namespace kelo::core {
namespace {

TEST(SegmentStats, SweepsFillOnlyTheColumnsAskedForAndRefuseMoreThanTheTableHas) {
  // 3 rows by 4 columns; the sweeps write the first `width` outputs and nothing beyond.
  const std::vector<double> table = {1, 2, 3, 4, 5, 7, 6, 9, 2, 2, 8, 1};
  const std::int64_t rows[] = {0, 1, 2};
  const double y[] = {0, 1, 1};
  for (unsigned threads : {1u, 3u}) {
    SegmentSweeper sweep(threads);
    for (std::size_t width : {0u, 1u, 2u, 4u}) {
      // The extra slot keeps the -7 sentinel unless a sweep writes past width.
      std::vector<double> means(width + 1, -7.0), corr(width + 1, -7.0);
      sweep.means({table.data(), 3, 4}, rows, 3, means.data(), width);
      sweep.corrcoefs({table.data(), 3, 4}, rows, 3, y, corr.data(), width);
      EXPECT_EQ(means[width], -7.0);
      EXPECT_EQ(corr[width], -7.0);
      if (width > 1) {
        // Column 1 holds 2, 7, 2 over rows 0 to 2, so its mean is 11/3.
        EXPECT_DOUBLE_EQ(means[1], 11.0 / 3);
      }
    }
    std::vector<double> out(5, -7.0);
    EXPECT_THROW(sweep.means({table.data(), 3, 4}, rows, 3, out.data(), 5),
                 std::invalid_argument);
    EXPECT_THROW(sweep.corrcoefs({table.data(), 3, 4}, rows, 3, y, out.data(), 5),
                 std::invalid_argument);
    // The sentinel survives, so the width check throws before any output is written.
    EXPECT_EQ(out[0], -7.0);
  }
}

}  // namespace
}  // namespace kelo::core
