#include "kelo/float_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using kelo::core::numpy_mean;
using kelo::core::numpy_sum;
using kelo::core::ratio_or_nan;
using kelo::core::round_half_even;
using kelo::core::round_to_float16;

TEST(NumpySum, MatchesNumpyBitForBit) {
  // numpy.sum(numpy.full(1000, 0.1)) == 100.00000000000001; a plain loop gives 99.9999999999986
  std::vector<double> tenths(1000, 0.1);
  EXPECT_EQ(numpy_sum(tenths.data(), tenths.size()), 100.00000000000001);
  std::vector<double> few{0.5, 0.25, 0.125};
  EXPECT_EQ(numpy_sum(few.data(), few.size()), 0.875);
  EXPECT_EQ(numpy_sum(nullptr, 0), 0.0);
}

TEST(NumpySum, FollowsPairwiseBlocksAndChunks) {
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
  // Above one buffer of 8192 values, each chunk is summed on its own and the chunks in order.
  std::vector<double> many(20000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 0.1 * static_cast<double>(i % 7) + 1e-3;
  const double chunks = (numpy_sum(many.data(), 8192) + numpy_sum(many.data() + 8192, 8192)) +
                        numpy_sum(many.data() + 16384, 20000 - 16384);
  EXPECT_EQ(numpy_sum(many.data(), many.size()), chunks);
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

TEST(RoundToFloat16, FollowsNumpysCast) {
  // Expected values: float(numpy.float16(x)).
  EXPECT_EQ(round_to_float16(65519.99), 65504.0);
  EXPECT_EQ(round_to_float16(65520.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to_float16(-1e6), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to_float16(1 + 0x1p-11), 1.0);               // a tie goes to the even one
  EXPECT_EQ(round_to_float16(1 + 3 * 0x1p-11), 1.001953125);   // ... up, here
  EXPECT_EQ(round_to_float16(0x1p-25), 0.0);                   // half the smallest step
  EXPECT_EQ(round_to_float16(3 * 0x1p-25), 0x1p-23);
  EXPECT_EQ(round_to_float16(1e-7), 0x1p-23);
  EXPECT_TRUE(std::signbit(round_to_float16(-1e-9)));
  EXPECT_EQ(round_to_float16(0.1), 0.0999755859375);
  EXPECT_TRUE(std::isnan(round_to_float16(std::nan(""))));
}
