/*
 * Tests the numpy-compatible quantile and binning routines. quantile_type7 interpolates linearly
 * at position q * (n - 1) of the sorted values read with a stride, and any NaN makes every result
 * NaN. nanquantile_type7 skips NaNs instead. Levels outside [0, 1] are refused. bin_right_closed
 * follows numpy.digitize with right=True, writing bin numbers as doubles to a strided output.
 * bin_at_training_quantiles takes thresholds from one column's quantiles and bins both columns
 * with them.
 */
#include "kelo/quantile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using kelo::core::bin_right_closed;
using kelo::core::nanquantile_type7;
using kelo::core::quantile_type7;

namespace {
// Eleven levels, 0 to 1 in steps of 0.1.
const std::vector<double> kDeciles{0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1};

std::vector<double> quantiles(const std::vector<double>& v, const std::vector<double>& q) {
  std::vector<double> out(q.size());
  quantile_type7(v.data(), v.size(), 1, q.data(), q.size(), out.data());
  return out;
}
}  // namespace

TEST(QuantileType7, EqualsNumpyBitForBit) {
  // numpy.quantile of these values at the deciles, as float.hex; 0.2 needs numpy's
  // "from the upper neighbour" interpolation (the textbook formula gives -0.43999999999999984).
  const std::vector<double> v{3.7, -1.25, 10.0, 0.1, 2.2, 7.9, 0.3, 5.5, -4.0};
  // Hexadecimal literals fix each expected double exactly, so EXPECT_EQ checks bit for bit.
  const std::vector<double> expected{
      -0x1.0000000000000p+2, -0x1.cccccccccccccp+0, -0x1.c28f5c28f5c28p-2,
      0x1.70a3d70a3d70ap-3,  0x1.5c28f5c28f5c6p-1,  0x1.199999999999ap+1,
      0x1.b333333333333p+1,  0x1.31eb851eb851ep+2,  0x1.9d70a3d70a3d8p+2,
      0x1.0a3d70a3d70a4p+3,  0x1.4000000000000p+3};
  EXPECT_EQ(quantiles(v, kDeciles), expected);
}

TEST(QuantileType7, WholeNumberPositionsAndSmallInputs) {
  std::vector<double> v;
  // With 11 values, level j/10 falls on position j exactly, so the answer is the sorted value j +
  // 1; the reversed input checks the sort.
  for (int i = 11; i >= 1; --i) v.push_back(i);  // 11 .. 1, unsorted order
  const auto t = quantiles(v, kDeciles);
  for (int j = 0; j <= 10; ++j) EXPECT_EQ(t[j], j + 1.0);
  // A single value is every quantile.
  EXPECT_EQ(quantiles({4.0}, {0.0, 0.5, 1.0}), (std::vector<double>{4.0, 4.0, 4.0}));
  // Position 0.9 * 3 = 2.7 lies between sorted values 1 and 2, giving 1 + 0.7 in floating point.
  EXPECT_EQ(quantiles({1, 1, 1, 2}, {0.9}), (std::vector<double>{1.7000000000000002}));
}

TEST(QuantileType7, StridedColumnAndNanRules) {
  // column 1 of a 3 x 2 row-major matrix
  const std::vector<double> m{9, 1, 9, NAN, 9, 3};
  std::vector<double> out(1);
  const double half = 0.5;
  // Starting at m + 1 with stride 2 reads 1, NaN and 3.
  quantile_type7(m.data() + 1, 3, 2, &half, 1, out.data());
  EXPECT_TRUE(std::isnan(out[0]));  // numpy.quantile: one NaN makes every quantile NaN
  nanquantile_type7(m.data() + 1, 3, 2, &half, 1, out.data());
  // Skipping the NaN leaves {1, 3}, whose median is 2.
  EXPECT_EQ(out[0], 2.0);
  nanquantile_type7(m.data() + 3, 1, 2, &half, 1, out.data());  // only a NaN
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(QuantileType7, LevelsOutsideTheUnitIntervalAreRefused) {
  // NaN is refused as well as values outside [0, 1].
  for (double bad : {-0.1, 1.5, static_cast<double>(NAN)}) {
    EXPECT_THROW(quantiles({1, 2}, {bad}), std::invalid_argument);
  }
}

TEST(BinRightClosed, IncreasingEdgesCountEdgesBelow) {
  std::vector<double> edges;
  for (int i = 1; i <= 10; ++i) edges.push_back(i);
  const std::vector<double> x{0.5, 1, 1.5, 2, 10, 10.5, 100, NAN};
  std::vector<double> out(x.size());
  // Right-closed bins count the edges strictly below x: 1 gives 0, 1.5 and 2 give 1, 10 gives 9,
  // and anything above 10 gives 10.
  bin_right_closed(x.data(), x.size(), 1, edges.data(), edges.size(), out.data(), 1);
  EXPECT_EQ(std::vector<double>(out.begin(), out.end() - 1),
            (std::vector<double>{0, 0, 1, 1, 9, 10, 10}));
  EXPECT_TRUE(std::isnan(out.back()));  // a missing value stays missing
  // equal edges leave bins empty
  const std::vector<double> ones(10, 1.0);
  const std::vector<double> y{1, 2, 1.5, 0};
  std::vector<double> b(y.size());
  // With all ten edges at 1, the value 1 has no edge below it, while 1.5 and 2 have all ten.
  bin_right_closed(y.data(), y.size(), 1, ones.data(), ones.size(), b.data(), 1);
  EXPECT_EQ(b, (std::vector<double>{0, 10, 10, 0}));
}

TEST(BinRightClosed, DecreasingEdgesAndStridesFollowNumpy) {
  // numpy.digitize([-5, -4, 0.1, 0.2, 10, 11], [10, 5, 5, 0.1], right=True)
  const std::vector<double> edges{10, 5, 5, 0.1};
  const std::vector<double> x{-5, -4, 0.1, 0.2, 10, 11};
  std::vector<double> out(2 * x.size(), -1);
  // An output stride of 2 writes only the even slots, so the odd ones keep -1.
  bin_right_closed(x.data(), x.size(), 1, edges.data(), edges.size(), out.data(), 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(out[2 * i], (std::vector<double>{4, 4, 4, 3, 1, 0})[i]);
    EXPECT_EQ(out[2 * i + 1], -1);
  }
  // Edges that rise and then fall are neither increasing nor decreasing, so they are refused.
  const std::vector<double> zigzag{1, 3, 2};
  EXPECT_THROW(bin_right_closed(x.data(), 1, 1, zigzag.data(), 3, out.data(), 1),
               std::invalid_argument);
}

TEST(BinAtTrainingQuantiles, TrainingThresholdsAppliedToBothColumns) {
  using kelo::core::bin_at_training_quantiles;
  const std::vector<double> levels{0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  // Training values 1..11 interleaved with a second column (stride 2); a missing value.
  std::vector<double> train;
  for (int i = 1; i <= 11; ++i) {
    train.push_back(i);
    // The -1 entries form the interleaved second column, which the stride of 2 skips.
    train.push_back(-1.0);
  }
  train.push_back(NAN);
  train.push_back(-1.0);
  const std::vector<double> valid{0.5, 1.0, 1.5, 10.5, 100.0, NAN};
  std::vector<double> thresholds(levels.size()), train_out(12), valid_out(12, -7.0);
  // Each column is given as {pointer, count, stride}. Training results use stride 1 and validation
  // results stride 2.
  bin_at_training_quantiles({train.data(), 12, 2}, {valid.data(), valid.size(), 1},
                            levels.data(), levels.size(), thresholds.data(), train_out.data(), 1,
                            valid_out.data(), 2);
  // The NaN is left out, so the 11 values 1..11 give thresholds j + 1 at levels j/10.
  for (int j = 0; j < 10; ++j) EXPECT_EQ(thresholds[j], j + 1.0);  // from the 11 values only
  EXPECT_EQ(train_out[0], 0.0);
  // Training value 2 has only edge 1 strictly below it.
  EXPECT_EQ(train_out[1], 1.0);
  EXPECT_EQ(train_out[9], 9.0);
  EXPECT_EQ(train_out[10], 10.0);
  EXPECT_TRUE(std::isnan(train_out[11]));
  // Validation values 0.5 and 1.0 have no edge below them, 1.5 has one, and 10.5 and 100 have all
  // ten.
  const std::vector<double> expected{0, 0, 1, 10, 10};
  for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(valid_out[2 * r], expected[r]);
  EXPECT_TRUE(std::isnan(valid_out[10]));
  EXPECT_EQ(valid_out[1], -7.0);  // the stride is kept
}

TEST(BinAtTrainingQuantiles, TrainingColumnWithoutValues) {
  const std::vector<double> levels{0, 0.5};
  // An all-NaN training column gives NaN thresholds.
  const std::vector<double> train{NAN, NAN}, valid{3.0, NAN};
  std::vector<double> thresholds(2), train_out(2), valid_out(2);
  kelo::core::bin_at_training_quantiles({train.data(), 2, 1}, {valid.data(), 2, 1},
                                        levels.data(), 2, thresholds.data(), train_out.data(),
                                        1, valid_out.data(), 1);
  EXPECT_TRUE(std::isnan(thresholds[0]) && std::isnan(thresholds[1]));
  EXPECT_TRUE(std::isnan(train_out[0]) && std::isnan(train_out[1]));
  // With NaN thresholds, the finite 3.0 still gets bin 0 while the NaN stays NaN.
  EXPECT_EQ(valid_out[0], 0.0);
  EXPECT_TRUE(std::isnan(valid_out[1]));
}
