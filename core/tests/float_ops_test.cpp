#include "kelo/float_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using kelo::core::pairwise_sum;
using kelo::core::ratio_or_nan;
using kelo::core::round_half_even;

TEST(PairwiseSum, MatchesNumpyBitForBit) {
  // numpy.sum(numpy.full(1000, 0.1)) == 100.00000000000001; a plain loop gives 99.9999999999986
  std::vector<double> tenths(1000, 0.1);
  EXPECT_EQ(pairwise_sum(tenths.data(), tenths.size()), 100.00000000000001);
  std::vector<double> few{0.5, 0.25, 0.125};
  EXPECT_EQ(pairwise_sum(few.data(), few.size()), 0.875);
  EXPECT_EQ(pairwise_sum(nullptr, 0), 0.0);
}

TEST(RoundHalfEven, FollowsNumpyNotDecimalRounding) {
  EXPECT_EQ(round_half_even(1.0 / 40.0, 2), 0.02);  // Python's round(0.025, 2) gives 0.03
  EXPECT_EQ(round_half_even(2.0 / 3.0, 2), 0.67);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(-0.125, 2), -0.12);
  EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
  EXPECT_TRUE(std::isnan(round_half_even(NAN, 2)));
}

TEST(RatioOrNan, EmptyDenominatorIsNan) {
  EXPECT_EQ(ratio_or_nan(2, 3), 2.0 / 3.0);
  EXPECT_EQ(ratio_or_nan(0, 4), 0.0);
  EXPECT_TRUE(std::isnan(ratio_or_nan(0, 0)));
}
