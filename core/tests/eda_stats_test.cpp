/*
 * Tests the statistics behind the exploratory tree: the two-sample Kolmogorov-Smirnov statistic
 * against stored exact values and against its rank-based accumulator, the Hellinger distance from
 * class counts, hypergeometric draws (single, multivariate and table-based, including count_hits),
 * and Hellinger p-values computed from a drawn null distribution. The random tests seed
 * eda::Random so every run is repeatable. Several tests run two paths from equally seeded
 * generators and require identical results.
 */
#include "kelo/eda_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace eda = kelo::core::eda;

namespace {

std::vector<double> spread(std::size_t n, double scale) {
  std::vector<double> v(n);
  // Deterministic values in [0, 120.06] times scale.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % 12007) / 100.0 * scale;
  return v;
}

double ks(const std::vector<double>& a, const std::vector<double>& b) {
  return eda::ks_statistic(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

TEST(KsStatistic, EqualsScipyBitForBit) {
  // Reference values are scipy.stats.ks_2samp(a, b)[0] as float.hex: exact mode (rounded to a
  // multiple of 1/lcm) below 10,001 values, the plain difference above.
  const auto big = spread(12000, 1.0);
  // The second sample is a prefix scaled by 1.01, so the two distributions differ slightly. big
  // has 12000 values and so takes the plain-difference path, while mid stays below the exact-mode
  // limit.
  auto big_side = std::vector<double>(big.begin(), big.begin() + 7000);
  for (double& v : big_side) v *= 1.01;
  const auto mid = spread(3000, 1.0);
  auto mid_side = std::vector<double>(mid.begin(), mid.begin() + 700);
  for (double& v : mid_side) v *= 1.01;
  struct Case {
    std::vector<double> a, b;
    double expected;
  };
  const std::vector<Case> cases{
      {{3.7, -1.25, 10.0, 0.1, 2.2, 7.9, 0.3, 5.5, -4.0}, {0.3, 2.2, 2.2, 9.0, -7.5},
       0x1.f49f49f49f49fp-3},
      {{1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}, 0x1.2492492492492p-1},
      {big, big_side, 0x1.46e659eabd640p-7},
      {mid, mid_side, 0x1.bb25efcfa0d11p-7},
      {{1, 1, 2}, {1, 1, 2}, 0.0},
  };
  // Exact equality of doubles, not a tolerance.
  for (const auto& c : cases) EXPECT_EQ(ks(c.a, c.b), c.expected);
}

TEST(KsStatistic, AgainstReferenceEqualsTwoSampleForm) {
  // A subset scored by ranks into the reference equals the statistic of the two raw samples.
  std::vector<double> ref;
  for (int i = 0; i < 500; ++i) ref.push_back(static_cast<double>((i * 37) % 61));
  std::vector<double> distinct = ref;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // cumulative[i] ends up as the number of reference values at or below distinct[i].
  std::vector<std::int64_t> cumulative(distinct.size(), 0);
  for (double v : ref) {
    const auto r = std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin();
    ++cumulative[static_cast<std::size_t>(r)];
  }
  for (std::size_t i = 1; i < cumulative.size(); ++i) cumulative[i] += cumulative[i - 1];
  for (int stride : {1, 2, 3, 7, 50, 499}) {
    std::vector<double> side;
    // The side keeps every stride-th reference value below 40. With stride 499 only index 0
    // qualifies, because ref[499] is 41.
    for (std::size_t i = 0; i < ref.size(); i += static_cast<std::size_t>(stride)) {
      if (ref[i] < 40) side.push_back(ref[i]);
    }
    std::vector<double> sorted = side;
    std::sort(sorted.begin(), sorted.end());
    // The accumulator is told the side's size up front and is then fed the side's ranks in
    // ascending order.
    eda::KsAgainstReference acc(cumulative.data(), static_cast<std::int32_t>(distinct.size()),
                                static_cast<std::int64_t>(sorted.size()));
    for (double v : sorted) {
      acc.add(static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) -
                                        distinct.begin()));
    }
    EXPECT_EQ(acc.finish(), ks(ref, side)) << "stride " << stride;
  }
}

TEST(Hellinger, DistancesFromCounts) {
  struct Case {
    std::vector<std::int64_t> c1, c2;
    double expected;
  };
  const std::vector<Case> cases{
      {{1, 1}, {0, 2}, 0.5411961},  // [0, 1] against [1, 1]
      {{2, 0}, {0, 1}, 1.0},        // [2, 2] against [3]: no class in common
      {{3, 1}, {0, 1}, 0.7071068},  // [0, 0, 0, 1] against [1]
      {{3, 1}, {1, 0}, 0.3660254},  // [0, 0, 0, 1] against [0]
      {{2, 2}, {1, 1}, 0.0},
      {{0, 0}, {0, 0}, 0.0},
  };
  for (const auto& c : cases) {
    std::int64_t n1 = c.c1[0] + c.c1[1], n2 = c.c2[0] + c.c2[1];
    // Proportions [0.5, 0.5] against [0, 1] give a squared root-difference sum of 0.5 + 0.0858.
    // Halving that and taking the square root gives 0.5412. Two all-zero counts give 0.
    EXPECT_NEAR(eda::hellinger_counts(c.c1.data(), n1, c.c2.data(), n2, 2), c.expected, 5e-8);
  }
}

TEST(Hypergeometric, DrawsHaveTheRightMeanAndVarianceAndStayInRange) {
  struct Case {
    std::int64_t total, marked, draws;
  };
  for (const Case c : {Case{10, 3, 4}, Case{1000, 300, 50}, Case{200000, 60000, 20000},
                       Case{50, 49, 48}, Case{7, 7, 3}, Case{7, 0, 3}}) {
    eda::Random rng(42);
    const int n = 20000;
    double sum = 0, sum2 = 0;
    // The support of the draw. For 50, 49, 48, lo = 48 - 1 = 47 and hi = 48.
    const std::int64_t lo = std::max<std::int64_t>(0, c.draws - (c.total - c.marked));
    const std::int64_t hi = std::min(c.draws, c.marked);
    for (int i = 0; i < n; ++i) {
      const std::int64_t x = eda::hypergeometric(rng, c.total, c.marked, c.draws);
      ASSERT_GE(x, lo);
      ASSERT_LE(x, hi);
      sum += static_cast<double>(x);
      sum2 += static_cast<double>(x) * static_cast<double>(x);
    }
    const double N = static_cast<double>(c.total), K = static_cast<double>(c.marked),
                 d = static_cast<double>(c.draws);
    const double mean = d * K / N;
    // With all items marked or none marked, the variance is 0, and the 1e-12 tolerances then
    // demand the exact value on every draw.
    const double var = N > 1 ? d * K / N * (1 - K / N) * (N - d) / (N - 1) : 0.0;
    const double got_mean = sum / n, got_var = sum2 / n - got_mean * got_mean;
    // The mean must fall within five standard errors and the variance within 6%.
    EXPECT_NEAR(got_mean, mean, 5 * std::sqrt(var / n) + 1e-12);
    EXPECT_NEAR(got_var, var, 0.06 * var + 1e-12);
  }
}

TEST(Hypergeometric, MultivariateCountsSumToTheDrawAndRespectThePopulation) {
  eda::Random rng(7);
  const std::vector<std::int64_t> population{5, 0, 12, 3};
  std::vector<std::int64_t> out(4);
  for (int i = 0; i < 1000; ++i) {
    // Draws 9 of the 20 items, and the class of size 0 must always get 0.
    eda::multivariate_hypergeometric(rng, population.data(), 4, 9, out.data());
    std::int64_t total = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      ASSERT_LE(out[c], population[c]);
      ASSERT_GE(out[c], 0);
      total += out[c];
    }
    ASSERT_EQ(total, 9);
  }
}

TEST(HellingerTest, PValuesFollowTheNull) {
  const std::vector<std::int64_t> same{2, 2}, half{1, 1};
  // Same proportions: every draw is at least the observed 0.
  EXPECT_EQ(eda::hellinger_test(same.data(), half.data(), 2, 1000, 1).pvalue, 1.0);
  // Equal sizes: each draw is the whole parent (distance 0), so any difference has p 0.
  const std::vector<std::int64_t> a{1, 1}, b{0, 2};
  EXPECT_EQ(eda::hellinger_test(a.data(), b.data(), 2, 1000, 1).pvalue, 0.0);
  // [0, 0, 0, 1] against [1]: the draws that pick the single 1 reach the observed distance.
  const std::vector<std::int64_t> parent{3, 1}, child{0, 1};
  const auto t = eda::hellinger_test(parent.data(), child.data(), 2, 1000, 3);
  EXPECT_NEAR(t.pvalue, 0.25, 0.05);
  // The same seed gives the same p-value; the shorter sample may come first.
  EXPECT_EQ(eda::hellinger_test(child.data(), parent.data(), 2, 1000, 3).pvalue, t.pvalue);
  // Asking for zero null samples yields an empty list.
  EXPECT_TRUE(eda::hellinger_null(parent.data(), 2, 1, 0, 1).empty());
}

TEST(Hypergeometric, TableDrawsMatchTheWalkingDraws) {
  for (const auto& c : {std::array<std::int64_t, 3>{1000, 300, 50},
                        std::array<std::int64_t, 3>{200000, 60000, 20000},
                        std::array<std::int64_t, 3>{10, 3, 4}, std::array<std::int64_t, 3>{5, 5, 2},
                        std::array<std::int64_t, 3>{5, 0, 2}}) {
    const eda::HypergeometricTable table(c[0], c[1], c[2]);
    // Different seeds, so the table draws and the walking draws are compared only by their means.
    eda::Random a(11), b(12);
    const int n = 20000;
    double sum_table = 0, sum_walk = 0;
    for (int i = 0; i < n; ++i) {
      const std::int64_t x = table.draw(a);
      ASSERT_GE(x, std::max<std::int64_t>(0, c[2] - (c[0] - c[1])));
      ASSERT_LE(x, std::min(c[2], c[1]));
      sum_table += static_cast<double>(x);
      sum_walk += static_cast<double>(eda::hypergeometric(b, c[0], c[1], c[2]));
    }
    const double mean = static_cast<double>(c[2]) * static_cast<double>(c[1]) /
                        static_cast<double>(c[0]);
    EXPECT_NEAR(sum_table / n, mean, 0.02 * mean + 0.02);
    EXPECT_NEAR(sum_walk / n, mean, 0.02 * mean + 0.02);
  }
}

TEST(Hypergeometric, CountedHitsEqualDrawnHits) {
  // Predicates on the drawn value: a contiguous run, two runs, every other value, none, all.
  const std::vector<std::function<bool(std::int64_t)>> hits{
      [](std::int64_t x) { return x >= 15; },
      [](std::int64_t x) { return x <= 12 || x >= 18; },
      [](std::int64_t x) { return x % 2 == 0; },
      [](std::int64_t) { return false; },
      [](std::int64_t) { return true; }};
  for (const auto& c : {std::array<std::int64_t, 3>{1000, 300, 50},
                        std::array<std::int64_t, 3>{20000, 6000, 2000},
                        std::array<std::int64_t, 3>{10, 3, 4}, std::array<std::int64_t, 3>{5, 5, 2},
                        std::array<std::int64_t, 3>{5, 0, 2}, std::array<std::int64_t, 3>{7, 3, 1}}) {
    const eda::HypergeometricTable table(c[0], c[1], c[2]);
    for (const auto& hit : hits) {
      eda::Random drawn(21), counted(21);
      std::size_t expected = 0;
      for (int i = 0; i < 3000; ++i) expected += hit(table.draw(drawn)) ? 1 : 0;
      EXPECT_EQ(table.count_hits(counted, 3000, hit), expected);
      // count_hits must use exactly as many random numbers as 3000 draws, so both generators then
      // give the same next value.
      EXPECT_EQ(counted.next(), drawn.next());  // the same numbers were used up
    }
  }
}

namespace {

// The p-value as the share of the drawn null distances at least the observed one.
double pvalue_from_null(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2,
                        std::size_t num_samples, std::uint64_t seed) {
  std::int64_t n1 = 0, n2 = 0;
  for (std::size_t c = 0; c < c1.size(); ++c) {
    n1 += c1[c];
    n2 += c2[c];
  }
  const double d = eda::hellinger_counts(c1.data(), n1, c2.data(), n2, c1.size());
  // The larger sample is the parent, and the draws take the smaller size from it. On equal sizes
  // c2 is the parent.
  const auto& parent = n1 > n2 ? c1 : c2;
  std::size_t at_least = 0;
  for (double v : eda::hellinger_null(parent.data(), c1.size(), n1 > n2 ? n2 : n1, num_samples,
                                      seed)) {
    at_least += v >= d ? 1 : 0;
  }
  return static_cast<double>(at_least) / static_cast<double>(num_samples);
}

}  // namespace

TEST(HellingerTest, PValuesEqualTheShareOfTheDrawnNullAndBatchesEqualSingleTests) {
  eda::Random gen(5);
  std::vector<std::vector<std::int64_t>> firsts, seconds;
  for (int i = 0; i < 400; ++i) {
    // k is 1 to 3 classes. Odd i use large counts, and other cases use tiny ones, where zeros and
    // ties are common.
    const std::size_t k = 1 + gen.next() % 3;
    std::vector<std::int64_t> a(k), b(k);
    for (std::size_t c = 0; c < k; ++c) {
      a[c] = static_cast<std::int64_t>(gen.next() % (i % 2 ? 4000 : 6));
      b[c] = static_cast<std::int64_t>(gen.next() % (i % 3 ? 50 : 3));
    }
    if (i % 5 == 0) b = a;  // equal sizes
    if (i % 7 == 0) b[0] = 0;
    firsts.push_back(a);
    seconds.push_back(b);
  }
  std::vector<eda::HellingerPair> pairs;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    std::int64_t n1 = 0, n2 = 0;
    for (std::size_t c = 0; c < firsts[i].size(); ++c) {
      n1 += firsts[i][c];
      n2 += seconds[i][c];
    }
    // Pairs where exactly one side has no rows are left out of both the single and the batch
    // tests.
    if ((n1 == 0) != (n2 == 0)) continue;  // refused by the callers
    pairs.push_back({firsts[i].data(), seconds[i].data(), firsts[i].size(), 1000 + i});
    const auto t = eda::hellinger_test(firsts[i].data(), seconds[i].data(), firsts[i].size(),
                                       1000, 1000 + i);
    EXPECT_EQ(t.pvalue, pvalue_from_null(firsts[i], seconds[i], 1000, 1000 + i)) << i;
  }
  // Each pair carries its own seed, so the batch results must equal the single tests for any
  // thread count.
  for (unsigned threads : {1u, 4u}) {
    const auto batch = eda::hellinger_tests(pairs, 1000, threads);
    ASSERT_EQ(batch.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto t = eda::hellinger_test(pairs[i].c1, pairs[i].c2, pairs[i].k, 1000, pairs[i].seed);
      EXPECT_EQ(batch[i].distance, t.distance);
      EXPECT_EQ(batch[i].pvalue, t.pvalue);
    }
  }
}
