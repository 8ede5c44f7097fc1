/*
 * Checks three row-grouping helpers: per-group row masks, counts of distinct values within each
 * group, and a two-class naive Bayes decision from summed log-likelihoods weighted by counts. Edge
 * cases pin down how out-of-range codes, ungrouped rows, ties, infinities and NaN are handled.
 */
#include "kelo/segments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace kelo::core;

TEST(GroupMasks, OneFlagPerRowOfItsGroupAndNoneForOutOfRangeCodes) {
  const std::vector<std::int64_t> codes{1, 0, 1, -1, 2, 7};
  std::vector<std::uint8_t> masks(3 * codes.size(), 0);
  // Masks are group-major, 3 groups × 6 rows; codes −1 and 7 are outside [0, 3) and set no flag.
  fill_group_masks(codes.data(), codes.size(), 3, masks.data());
  const std::vector<std::uint8_t> expected{0, 1, 0, 0, 0, 0,  // group 0
                                           1, 0, 1, 0, 0, 0,  // group 1
                                           0, 0, 0, 0, 1, 0};
  EXPECT_EQ(masks, expected);
}

TEST(GroupCounts, FirstAppearanceOrderWithinEachGroupAndUngroupedRowsLeftOut) {
  // group:  0  1  0  0  -1  1  0
  // value:  2  0  1  2   1  0  1
  const std::vector<std::int64_t> group{0, 1, 0, 0, -1, 1, 0};
  const std::vector<std::int64_t> value{2, 0, 1, 2, 1, 0, 1};
  // offset slices value and count per group: group 0 owns entries 0 and 1 (value 2 in rows 0 and
  // 3, value 1 in rows 2 and 6), group 1 entry 2, group 2 none; row 4 has group −1 and is skipped.
  const GroupCounts c = count_values_by_group(group.data(), value.data(), group.size(), 3, 3);
  EXPECT_EQ(c.offset, (std::vector<std::size_t>{0, 2, 3, 3}));
  EXPECT_EQ(c.value, (std::vector<std::int64_t>{2, 1, 0}));
  EXPECT_EQ(c.count, (std::vector<std::int64_t>{2, 2, 2}));
}

TEST(NaiveBayes, TieAndInfinitiesGoToClassZeroNaNToClassOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> lp0{std::log(0.2), -inf, std::log(0.5), std::nan("")};
  const std::vector<double> lp1{std::log(0.8), -inf, std::log(0.5), 0.0};
  const std::vector<std::int64_t> one{1};
  const std::vector<std::int64_t> id0{0}, id1{1}, id2{2}, id3{3};
  const double half = std::log(0.5);
  // Equal priors leave the choice to the likelihoods: ln 0.8 beats ln 0.2, so id 0 goes to class
  // 1; ids 1 and 2 tie and go to 0; id 3 has NaN in class 0 and goes to 1.
  EXPECT_EQ(naive_bayes_class(half, half, lp0.data(), lp1.data(), id0.data(), one.data(), 1), 1);
  EXPECT_EQ(naive_bayes_class(half, half, lp0.data(), lp1.data(), id1.data(), one.data(), 1), 0);
  EXPECT_EQ(naive_bayes_class(half, half, lp0.data(), lp1.data(), id2.data(), one.data(), 1), 0);
  EXPECT_EQ(naive_bayes_class(half, half, lp0.data(), lp1.data(), id3.data(), one.data(), 1), 1);
  // Counts multiply the log-likelihoods: 2 ln 0.9 + ln 0.1 against 2 ln 0.1 + ln 0.9.
  const std::vector<double> a0{std::log(0.9), std::log(0.1)}, a1{std::log(0.1), std::log(0.9)};
  const std::vector<std::int64_t> ids{0, 1}, counts{2, 1};
  EXPECT_EQ(naive_bayes_class(half, half, a0.data(), a1.data(), ids.data(), counts.data(), 2), 0);
}

}  // namespace
