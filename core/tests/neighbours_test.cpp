/*
 * Tests neighbour_consistency, which is 1 minus the mean absolute gap between each row's
 * prediction and the mean prediction of its first m listed neighbours. Each list here starts with
 * the row itself. It also tests counterfactual_counts, which looks at unprivileged rows predicted
 * negative and counts those that have a privileged, positively predicted row among their
 * neighbours.
 */
#include "kelo/neighbours.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kelo/confusion.hpp"

using namespace kelo::core;

TEST(NeighbourConsistency, UsesTheFirstNeighboursOfEachRow) {
  // 4 rows, 3 neighbours each, the first 2 used
  const std::vector<double> pred{1, 0, 1, 1};
  const std::vector<std::int64_t> nb{0, 1, 2,  1, 0, 3,  2, 3, 0,  3, 2, 1};
  // gaps: |1 - .5| , |0 - .5|, |1 - 1|, |1 - 1| -> mean .25
  EXPECT_EQ(neighbour_consistency(pred.data(), 4, nb.data(), 3, 2), 0.75);
  const std::vector<double> same(4, 1.0);
  // When every prediction is equal, each gap is 0, so the result is 1.
  EXPECT_EQ(neighbour_consistency(same.data(), 4, nb.data(), 3, 3), 1.0);
  // With no rows there is no mean, so the result is NaN.
  EXPECT_TRUE(std::isnan(neighbour_consistency(nullptr, 0, nullptr, 3, 2)));
  // Asking for 4 neighbours when only 3 are stored per row is refused.
  EXPECT_THROW(neighbour_consistency(pred.data(), 4, nb.data(), 3, 4), std::invalid_argument);
  // Position 4 points past the 4 rows, so it is rejected.
  const std::vector<std::int64_t> bad{0, 4, 1,  1, 0, 3,  2, 3, 0,  3, 2, 1};
  EXPECT_THROW(neighbour_consistency(pred.data(), 4, bad.data(), 3, 2), std::out_of_range);
}

TEST(CounterfactualCounts, ExaminesUnprivilegedNegativesAndLooksForPrivilegedPositives) {
  // The same two codes mark positive or privileged (P) and negative or unprivileged (N).
  constexpr std::uint8_t P = kMatchFirst, N = kMatchSecond;
  // rows: 0 unpriv/neg, 1 priv/pos, 2 unpriv/neg, 3 unpriv/pos, 4 priv/neg
  const std::vector<std::uint8_t> pred{N, P, N, P, N};
  const std::vector<std::uint8_t> group{N, P, N, N, P};
  // Two neighbours per row, the first being the row itself.
  const std::vector<std::int64_t> nb{0, 1,  1, 0,  2, 3,  3, 2,  4, 1};
  const auto c = counterfactual_counts(pred.data(), group.data(), 5, nb.data(), 2);
  EXPECT_EQ(c.examined, 2);    // rows 0 and 2
  EXPECT_EQ(c.qualifying, 1);  // row 0 sees row 1; row 2 sees only unprivileged rows
}
