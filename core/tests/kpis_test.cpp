#include "kelo/kpis.hpp"

#include <gtest/gtest.h>

#include <cmath>

using kelo::core::false_negative_kpis;

TEST(FalseNegativeKpis, WorkedExample) {
  // 10 of 40 privileged and 15 of 30 unprivileged actual positives predicted negative.
  const auto k = false_negative_kpis(10, 40, 15, 30);
  EXPECT_EQ(k.percentage_fn_privileged, 25.0);
  EXPECT_EQ(k.percentage_fn_unprivileged, 50.0);
  EXPECT_EQ(k.diff_priv_unpriv_due_mislabel, 25.0);
  EXPECT_EQ(k.nr_customers_mislabeled_due_bias, 3.75);
  EXPECT_EQ(k.additional_good_customers_potential_gain, 12.5);
}

TEST(FalseNegativeKpis, SignsAndEmptyGroups) {
  // Unprivileged rate below the privileged one: everything derived is negative (the caller
  // clamps), computed from the unclamped difference.
  auto k = false_negative_kpis(20, 40, 3, 30);
  EXPECT_LT(k.diff_priv_unpriv_due_mislabel, 0.0);
  EXPECT_LT(k.nr_customers_mislabeled_due_bias, 0.0);
  // No unprivileged false negatives: the count and the gain are a negative zero.
  k = false_negative_kpis(5, 40, 0, 30);
  EXPECT_EQ(k.nr_customers_mislabeled_due_bias, 0.0);
  EXPECT_TRUE(std::signbit(k.nr_customers_mislabeled_due_bias));
  EXPECT_TRUE(std::signbit(k.additional_good_customers_potential_gain));
  // Equal rates: plain zeros.
  k = false_negative_kpis(10, 40, 5, 20);
  EXPECT_EQ(k.diff_priv_unpriv_due_mislabel, 0.0);
  EXPECT_FALSE(std::signbit(k.diff_priv_unpriv_due_mislabel));
  // A group without actual positives: NaN from its percentage on.
  k = false_negative_kpis(0, 0, 3, 10);
  EXPECT_TRUE(std::isnan(k.percentage_fn_privileged));
  EXPECT_EQ(k.percentage_fn_unprivileged, 30.0);
  EXPECT_TRUE(std::isnan(k.diff_priv_unpriv_due_mislabel));
  EXPECT_TRUE(std::isnan(k.additional_good_customers_potential_gain));
  k = false_negative_kpis(0, 0, 0, 0);
  EXPECT_TRUE(std::isnan(k.percentage_fn_unprivileged));
  EXPECT_TRUE(std::isnan(k.nr_customers_mislabeled_due_bias));
}

TEST(FalseNegativeKpis, DecreaseAgainstBaseline) {
  EXPECT_EQ(kelo::core::kpi_decrease(40.0, 20.0), 50.0);
  EXPECT_EQ(kelo::core::kpi_decrease(20.0, 0.0), 100.0);
  EXPECT_EQ(kelo::core::kpi_decrease(10.0, 15.0), -50.0);
  EXPECT_TRUE(std::isnan(kelo::core::kpi_decrease(std::nan(""), 1.0)));
}
