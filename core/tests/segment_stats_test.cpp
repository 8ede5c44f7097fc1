#include "kelo/segment_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kelo::core {
namespace {

TEST(SegmentStats, SumFollowsPairwiseBlocksAndChunks) {
  // Fewer than eight values: plain order. 1e16 + 1 + 1 loses both ones one at a time.
  const double small[] = {1e16, 1.0, 1.0};
  EXPECT_EQ(numpy_sum(small, 3), 1e16);
  // Eight lanes: the ones meet each other before they meet 1e16.
  std::vector<double> lanes(16, 0.0);
  lanes[0] = 1e16;
  lanes[1] = 1.0;
  lanes[9] = 1.0;
  EXPECT_EQ(numpy_sum(lanes.data(), lanes.size()), 1e16 + 2.0);
  // A strided column reads every stride-th value.
  const double table[] = {1, 100, 2, 200, 3, 300};
  EXPECT_EQ(numpy_sum(table, 3, 2), 6.0);
  EXPECT_EQ(numpy_mean(table + 1, 3, 2), 200.0);
  EXPECT_TRUE(std::isnan(numpy_mean(table, 0)));
}

TEST(SegmentStats, CorrcoefEdgeCases) {
  const double up[] = {1, 2, 3}, down[] = {3, 2, 1}, flat[] = {7.7, 7.7, 7.7};
  EXPECT_EQ(numpy_corrcoef(up, down, 3), -1.0);
  EXPECT_EQ(numpy_corrcoef(up, up, 3), 1.0);
  EXPECT_TRUE(std::isnan(numpy_corrcoef(flat, up, 3)));  // 7.7 centres to exactly zero
  EXPECT_TRUE(std::isnan(numpy_corrcoef(up, down, 1)));
  EXPECT_TRUE(std::isnan(numpy_corrcoef(up, down, 0)));
  const double gap[] = {1, NAN, 3};
  EXPECT_TRUE(std::isnan(numpy_corrcoef(gap, up, 3)));
}

TEST(SegmentStats, BlockSweepEqualsOneColumnAtATime) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const std::size_t rows = 300, cols = 7;
  std::vector<double> table(rows * cols), y(rows);
  for (auto& v : table) v = normal(rng) * 50 + 3;
  for (auto& v : y) v = normal(rng) > 0 ? 1.0 : 0.0;
  std::vector<std::int64_t> picked;
  for (std::size_t r = 0; r < rows; r += 3) picked.push_back(static_cast<std::int64_t>(r));
  const std::size_t m = picked.size();

  std::vector<double> block(m * cols), ys(m), corr(cols), means(cols), scratch;
  gather_block({table.data(), rows, cols}, picked.data(), m, block.data());
  for (std::size_t k = 0; k < m; ++k) {
    ys[k] = y[static_cast<std::size_t>(picked[k])];
    EXPECT_EQ(block[2 * m + k], table[static_cast<std::size_t>(picked[k]) * cols + 2]);
  }
  block_corrcoefs(block.data(), cols, m, ys.data(), corr.data(), scratch);
  block_means(block.data(), cols, m, means.data());
  for (std::size_t c = 0; c < cols; ++c) {
    EXPECT_EQ(corr[c], numpy_corrcoef(block.data() + c * m, ys.data(), m)) << c;
    EXPECT_EQ(means[c], numpy_mean(block.data() + c * m, m)) << c;
  }
}

TEST(SegmentStats, GroupVolumesCountMatchCodes) {
  // outcome bit 0 positive, bit 1 negative; group bit 0 privileged, bit 1 unprivileged
  const std::uint8_t outcome[] = {1, 2, 1, 2, 1, 0, 1};
  const std::uint8_t group[] = {1, 1, 2, 2, 2, 1, 0};
  const std::int64_t rows[] = {0, 1, 2, 3, 4, 5, 6};
  const GroupVolumes v = group_volumes(outcome, group, rows, 7);
  EXPECT_EQ(v.priv_pos, 1);
  EXPECT_EQ(v.priv_neg, 1);
  EXPECT_EQ(v.unpriv_pos, 2);
  EXPECT_EQ(v.unpriv_neg, 1);
  const std::int64_t some[] = {2, 4};
  EXPECT_EQ(group_volumes(outcome, group, some, 2).unpriv_pos, 2);
}

}  // namespace
}  // namespace kelo::core

namespace kelo::core {
namespace {

TEST(SegmentStats, SweeperGivesTheSameBitsOnAnyThreadCount) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const std::size_t rows = 9000, cols = 13;  // large enough to run on the threads
  std::vector<double> table(rows * cols);
  for (auto& v : table) v = normal(rng) * 10;
  std::vector<std::int64_t> picked, keep;
  for (std::size_t r = 0; r < rows; ++r)
    if (r % 5 != 0) picked.push_back(static_cast<std::int64_t>(r));
  const std::size_t m = picked.size();
  for (std::size_t k = 0; k < m; k += 2) keep.push_back(static_cast<std::int64_t>(k));
  std::vector<double> y(m);
  for (auto& v : y) v = normal(rng);

  std::vector<double> ref_block(m * cols), ref_sel(keep.size() * cols), ref_corr(cols),
      ref_means(cols), scratch;
  gather_block({table.data(), rows, cols}, picked.data(), m, ref_block.data());
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t k = 0; k < keep.size(); ++k)
      ref_sel[c * keep.size() + k] = ref_block[c * m + static_cast<std::size_t>(keep[k])];
  block_corrcoefs(ref_block.data(), cols, m, y.data(), ref_corr.data(), scratch);
  block_means(ref_block.data(), cols, m, ref_means.data());

  for (unsigned threads : {1u, 3u}) {
    SegmentSweeper sweep(threads);
    std::vector<double> block(m * cols), sel(keep.size() * cols), corr(cols), means(cols);
    sweep.gather({table.data(), rows, cols}, picked.data(), m, block.data());
    sweep.select(block.data(), cols, m, keep.data(), keep.size(), sel.data());
    sweep.corrcoefs(block.data(), cols, m, y.data(), corr.data());
    sweep.means(block.data(), cols, m, means.data());
    EXPECT_EQ(block, ref_block) << threads;
    EXPECT_EQ(sel, ref_sel) << threads;
    EXPECT_EQ(corr, ref_corr) << threads;
    EXPECT_EQ(means, ref_means) << threads;
  }
}

}  // namespace
}  // namespace kelo::core
