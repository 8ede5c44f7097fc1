#include "kelo/tree_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelo/correlation.hpp"
#include "kelo/tree_partition.hpp"
#include "kelo/tree_quantile.hpp"
#include "kelo/tree_stats.hpp"

namespace tree = kelo::core::tree;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The guarded coefficient over listed rows (all n rows when rows is null).
double guarded_r(const double* x, const double* y, const std::uint32_t* rows, std::size_t n) {
  return rows ? kelo::core::safe_correlation_rows(x, y, rows, n)
              : kelo::core::safe_correlation(x, y, n);
}

std::vector<double> sorted_copy(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Expected values were produced by numpy 1.24 (numpy.quantile / numpy.median / numpy.corrcoef).
TEST(TreeQuantile, MatchesNumpyBitForBit) {
  const auto s = sorted_copy({0.1, 0.7, 1.3, 2.9, 10.1, -3.3, 7.77, 1e-3, 5.5, 0.3});
  auto at = [&](std::size_t i) { return s[i]; };
  const std::vector<std::pair<double, double>> cases = {
      {0.01, -0x1.805f5ad96a6a0p+1}, {0.13, 0x1.242070b8cfbfbp-6}, {0.5, 0x1.0p+0},
      {0.37, 0x1.ba5e353f7ced9p-2},  {0.99, 0x1.3c7d566cf41f2p+3}, {0.7, 0x1.d70a3d70a3d70p+1},
      {0.77, 0x1.545a1cac08312p+2}};
  for (const auto& [q, expected] : cases) {
    EXPECT_EQ(tree::quantile_linear(at, s.size(), q), expected) << "q=" << q;
  }
  // min_samples 0: step 0.01; on 10 distinct values every probability gives a new value.
  const std::vector<double> cuts = tree::cut_values(at, s.size(), 0, 0.0);
  ASSERT_EQ(cuts.size(), 99u);
  EXPECT_EQ(cuts.front(), -0x1.805f5ad96a6a0p+1);
  EXPECT_EQ(cuts[50], 0x1.0dd2f1a9fbe76p+0);
  EXPECT_EQ(cuts.back(), 0x1.3c7d566cf41f2p+3);
  EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));

  // min_samples 3 on 9 rows: probabilities 1/3 and 2/3.
  std::vector<double> w(9);
  for (int i = 0; i < 9; ++i) w[i] = i * 1.1;
  auto wat = [&](std::size_t i) { return w[i]; };
  EXPECT_EQ(tree::cut_values(wat, 9, 0, 3.0),
            (std::vector<double>{0x1.7777777777778p+1, 0x1.7777777777777p+2}));

  // Infinite values make numpy's interpolation NaN; NaN appears once, last.
  const std::vector<double> with_inf = {1.0, kInf};
  auto iat = [&](std::size_t i) { return with_inf[i]; };
  EXPECT_TRUE(std::isnan(tree::quantile_linear(iat, 2, 0.5)));
}

TEST(TreeQuantile, MedianFallbackAndMissingValues) {
  const std::vector<double> v = {1.1, 2.2, 3.3, 4.4};
  auto at = [&](std::size_t i) { return v[i]; };
  // 10 rows required of a 4-row node: step 2.5 -> no probability -> the median.
  EXPECT_EQ(tree::cut_values(at, 4, 0, 10.0), (std::vector<double>{0x1.6p+1}));
  EXPECT_EQ(tree::median_linear(at, 3), 2.2);
  // Any missing value: a single NaN cut, whatever the step.
  for (double min_samples : {2.0, 10.0}) {
    const auto cuts = tree::cut_values(at, 4, 1, min_samples);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_TRUE(std::isnan(cuts[0]));
  }
  // Probabilities: i * step for i < floor(1 / step).
  EXPECT_EQ(tree::cut_probabilities(2, 1000).size(), 99u);
  EXPECT_EQ(tree::cut_probabilities(10, 100).size(), 9u);
  EXPECT_EQ(tree::cut_probabilities(10, 25), (std::vector<double>{0.4}));
  EXPECT_TRUE(tree::cut_probabilities(10, 15).empty());
}

// numpy computes part of a quantile in the column's dtype (expected values from numpy 1.24).
TEST(TreeQuantile, FollowsTheColumnsDtype) {
  using tree::ValueType;
  // Narrow signed integers: b - a wraps around (200 is -56 in int8, 2^32 - 1 is -1 in int32).
  const std::vector<double> i8 = {-100, 100};
  auto i8at = [&](std::size_t i) { return i8[i]; };
  EXPECT_EQ(tree::quantile_linear(i8at, 2, 0.3, ValueType::kInt8), -116.8);
  EXPECT_EQ(tree::quantile_linear(i8at, 2, 0.5, ValueType::kInt8), 128.0);
  EXPECT_EQ(tree::quantile_linear(i8at, 2, 0.3, ValueType::kInt16), -40.0);  // no wrap
  const std::vector<double> i16 = {-30000, 30000};
  auto i16at = [&](std::size_t i) { return i16[i]; };
  EXPECT_EQ(tree::quantile_linear(i16at, 2, 0.3, ValueType::kInt16), -31660.8);
  const std::vector<double> i32 = {-2147483648.0, 2147483647.0};
  auto i32at = [&](std::size_t i) { return i32[i]; };
  EXPECT_EQ(tree::quantile_linear(i32at, 2, 0.3, ValueType::kInt32), -2147483648.3);

  // float32: b - a rounded to float32 (1 - (-1e-8) is 1.0f), the rest in float64.
  const std::vector<double> f32 = {static_cast<double>(-1e-8f), 1.0};
  auto f32at = [&](std::size_t i) { return f32[i]; };
  EXPECT_EQ(tree::quantile_linear(f32at, 2, 0.25, ValueType::kFloat32), 0.24999999000000006);
  EXPECT_NE(tree::quantile_linear(f32at, 2, 0.25), 0.24999999000000006);
  // The median of float32 values is float32's: 1 + (1 + 2^-23) rounds to 2 in float32.
  const std::vector<double> pair = {1.0, 1.0 + 0x1p-23};
  auto pat = [&](std::size_t i) { return pair[i]; };
  EXPECT_EQ(tree::median_linear(pat, 2, ValueType::kFloat32), 1.0);
  EXPECT_EQ(tree::median_linear(pat, 2), 1.0 + 0x1p-24);
  EXPECT_EQ(tree::cut_values(pat, 2, 0, 10.0, ValueType::kFloat32), (std::vector<double>{1.0}));
  // float16: b - a rounded to float16; the median is float16's.
  const std::vector<double> f16 = {-0x1p-12, 1.0};
  auto f16at = [&](std::size_t i) { return f16[i]; };
  EXPECT_EQ(tree::quantile_linear(f16at, 2, 0.25, ValueType::kFloat16), -0x1p-12 + 0.25);
  const std::vector<double> h = {1.0, 1.0 + 0x1p-10};
  auto hat = [&](std::size_t i) { return h[i]; };
  EXPECT_EQ(tree::median_linear(hat, 2, ValueType::kFloat16), 1.0);

  // Rows meet a cut as numpy compares them: in a float column's own dtype.
  const double between = 1.0 + 0x1p-24 + 0x1p-30;  // just above halfway to the next float32
  EXPECT_EQ(tree::compared_cut(between, ValueType::kFloat32), 1.0 + 0x1p-23);
  EXPECT_EQ(tree::compared_cut(1.0 + 0x1p-12, ValueType::kFloat16), 1.0);
  EXPECT_EQ(tree::compared_cut(between, ValueType::kInt8), between);
  EXPECT_EQ(tree::compared_cut(between, ValueType::kFloat64), between);
  EXPECT_TRUE(std::isnan(tree::compared_cut(kNaN, ValueType::kFloat32)));
}

// The exploratory cut values count a NaN quantile among the distinct ones, as numpy.unique
// keeps one NaN, so it decides whether every distinct value is tried instead; it is no cut.
TEST(TreeQuantile, PresentCutValuesCountANanQuantile) {
  using tree::ValueType;
  const double inf = std::numeric_limits<double>::infinity();
  // numpy.unique(numpy.quantile([1, inf], [0.25, 0.5, 0.75])) is [inf, nan].
  const std::vector<double> v = {1.0, inf};
  auto vat = [&](std::size_t i) { return v[i]; };
  bool from_values = true;
  EXPECT_EQ(tree::present_cut_values(vat, 2, 4, 1.0, from_values), (std::vector<double>{inf}));
  EXPECT_FALSE(from_values);
  // float16: 60000 - (-60000) is infinite in the dtype; at [1/3, 2/3] numpy gives [60000, nan].
  const std::vector<double> h = {-60000, -60000, 60000, 60000};
  auto hat = [&](std::size_t i) { return h[i]; };
  EXPECT_EQ(tree::present_cut_values(hat, 4, 4, 4.0 / 3, from_values, ValueType::kFloat16),
            (std::vector<double>{60000}));
  EXPECT_FALSE(from_values);
  // As float64 both quantiles are numbers.
  EXPECT_EQ(tree::present_cut_values(hat, 4, 4, 4.0 / 3, from_values),
            (std::vector<double>{-60000, 60000}));
  // A single NaN quantile is fewer than two: every distinct value instead.
  EXPECT_EQ(tree::present_cut_values(vat, 2, 2, 1.0, from_values), (std::vector<double>{1, inf}));
  EXPECT_TRUE(from_values);
}

TEST(TreeStats, PearsonFollowsTheGuardedRules) {
  const std::vector<double> x = {1, 2, 3, 4, 5.5};
  const std::vector<double> y = {2, 1, 4, 3, 7};
  EXPECT_NEAR(guarded_r(x.data(), y.data(), nullptr, 5), 0x1.b7572876bd3d9p-1, 1e-15);
  const std::vector<double> c = {3, 3, 3, 3, 3};
  EXPECT_EQ(guarded_r(c.data(), y.data(), nullptr, 5), 0.0);  // constant column
  EXPECT_EQ(guarded_r(x.data(), c.data(), nullptr, 5), 0.0);  // constant label
  std::vector<double> nan_x = x;
  nan_x[2] = kNaN;
  EXPECT_EQ(guarded_r(nan_x.data(), y.data(), nullptr, 5), 0.0);
  std::vector<double> inf_y = y;
  inf_y[0] = kInf;
  EXPECT_EQ(guarded_r(x.data(), inf_y.data(), nullptr, 5), 0.0);
  EXPECT_EQ(guarded_r(x.data(), y.data(), nullptr, 1), 0.0);
  const std::uint32_t rows[] = {0, 4};
  EXPECT_DOUBLE_EQ(guarded_r(x.data(), y.data(), rows, 2), 1.0);
  // Anti-correlated values clip at -1.
  const std::vector<double> neg = {-1, -2, -3, -4, -5.5};
  EXPECT_DOUBLE_EQ(guarded_r(x.data(), neg.data(), nullptr, 5), -1.0);
}

TEST(TreeStats, SkewIsExactOverCounts) {
  tree::SkewCounts c;
  for (int i = 0; i < 4; ++i) c.add(tree::kUnprivileged | (i < 3 ? tree::kPositive : 0));
  EXPECT_EQ(c.skew(), 0.75);  // 3 of 4 unprivileged positive, no privileged row
  c.add(tree::kPrivileged | tree::kPositive);
  EXPECT_EQ(c.skew(), 0.25);
  EXPECT_EQ(tree::SkewCounts{}.skew(), 0.0);
}

TEST(TreeSort, NumericOrderWithMissingLast) {
  const std::vector<double> v = {3.0, kNaN, -1.5, 0.0, -0.0, kInf, -kInf, 2.0, kNaN};
  const auto order = tree::sort_rows(v.data(), v.size());
  ASSERT_EQ(order.size(), v.size());
  for (std::size_t i = 1; i + 2 < order.size(); ++i) EXPECT_LE(v[order[i - 1]], v[order[i]]);
  EXPECT_TRUE(std::isnan(v[order[7]]));
  EXPECT_TRUE(std::isnan(v[order[8]]));
  EXPECT_EQ(v[order[0]], -kInf);
  std::vector<double> big(70000);
  std::mt19937 gen(3);
  std::normal_distribution<double> dist(0, 1e6);
  for (double& b : big) b = dist(gen);
  const auto big_order = tree::sort_rows(big.data(), big.size());
  for (std::size_t i = 1; i < big_order.size(); ++i) {
    ASSERT_LE(big[big_order[i - 1]], big[big_order[i]]);
  }
}

TEST(TreeSort, ColumnsSortStablyAndAlikeOnAnyThreadCount) {
  // Columns long enough for the threads to share each one, with ties, both zeros, infinities,
  // missing values, a constant column and columns of few distinct values; each must
  // come out as a stable sort by value (NaN last, -0.0 before 0.0) gives it.
  const std::size_t n = 200003;
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0, 1e3);
  std::vector<std::vector<double>> columns(5, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    columns[0][i] = normal(gen);
    columns[1][i] = i % 9 == 0 ? kNaN : i % 11 == 0 ? -0.0 : i % 13 == 0 ? 0.0
                    : i % 17 == 0 ? -kInf : std::round(normal(gen) / 100);
    columns[2][i] = 2.5;
    columns[3][i] = static_cast<double>(i % 7);
    columns[4][i] = i % 5 == 0 ? kInf : static_cast<double>(i % 100003) * 1e-3;
  }
  auto before = [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b || (a == 0 && b == 0 && std::signbit(a) && !std::signbit(b));
  };
  std::vector<const double*> pointers;
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& v : columns) {
    pointers.push_back(v.data());
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return before(v[a], v[b]); });
    expected.push_back(order);
  }
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    const auto sorted = tree::sort_columns(pointers, n, threads);
    ASSERT_EQ(sorted.size(), columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      EXPECT_EQ(sorted[c], expected[c]) << "column " << c << ", " << threads << " threads";
    }
  }
  EXPECT_EQ(tree::sort_rows(columns[1].data(), n), expected[1]);
  EXPECT_TRUE(tree::sort_columns(pointers, 0, 4).at(0).empty());
}

TEST(TreePartition, LongAndShortListsPartitionStably) {
  // Lists of a node short (all on the calling thread), of medium length (one per worker) and
  // long (one long list: chunks shared by the workers; three: a whole list to each worker),
  // for a cut (two children and rows of none) and for many levels.
  std::mt19937 gen(5);
  for (std::size_t n : {std::size_t{1000}, std::size_t{100003}, std::size_t{300007}}) {
    for (int children : {2, 7}) {
      std::uniform_int_distribution<int> pick(-1, children - 1);
      std::vector<std::int32_t> label(n);
      std::vector<std::size_t> counts(static_cast<std::size_t>(children) + 1, 0);
      for (auto& l : label) {
        l = pick(gen);
        ++counts[l < 0 ? counts.size() - 1 : static_cast<std::size_t>(l)];
      }
      std::vector<std::vector<std::uint32_t>> lists(3, std::vector<std::uint32_t>(n));
      for (auto& list : lists) {
        for (std::size_t i = 0; i < n; ++i) list[i] = static_cast<std::uint32_t>(i);
        std::shuffle(list.begin(), list.end(), gen);
      }
      for (unsigned threads : {1u, 4u}) {
        for (std::size_t n_lists : {std::size_t{1}, lists.size()}) {
          std::vector<std::vector<std::uint32_t>> work(
              lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(n_lists));
          std::vector<std::uint32_t*> ptrs;
          for (auto& list : work) ptrs.push_back(list.data());
          tree::Parallel par(threads);
          EXPECT_EQ(tree::partitions_in_chunks(n, n_lists, par),
                    threads > 1 && n > 200000 && n_lists == 1)
              << n;
          tree::PartitionSpace space;
          tree::partition_lists(ptrs, n, label.data(), counts, par, space);
          for (std::size_t t = 0; t < n_lists; ++t) {
            std::vector<std::uint32_t> expected;
            for (int c = 0; c <= children; ++c) {
              for (std::uint32_t r : lists[t]) {
                const int child = label[r] < 0 ? children : label[r];
                if (child == c) expected.push_back(r);
              }
            }
            EXPECT_EQ(work[t], expected) << n << " rows, " << children << " children, "
                                         << threads << " threads, list " << t << " of "
                                         << n_lists;
          }
        }
      }
    }
  }
}

namespace {

// A small random table with every role and the inputs of all three kinds.
struct Table {
  std::size_t n;
  std::vector<std::vector<double>> values;  // per column
  std::vector<std::vector<std::uint32_t>> sorted;
  std::vector<std::vector<std::int32_t>> codes;
  std::vector<std::uint8_t> flags;
  std::vector<double> y;

  Table(std::size_t rows, unsigned seed) : n(rows) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> level(0, 3);
    std::bernoulli_distribution coin(0.5);
    values.resize(5);
    codes.resize(5);
    for (std::size_t r = 0; r < n; ++r) {
      const bool priv = coin(gen);
      const double a = normal(gen);
      values[0].push_back(std::round(a * 4) / 4);           // continuous with ties
      values[1].push_back(level(gen));                      // categorical
      values[2].push_back(normal(gen) + (priv ? 1.0 : 0.0));  // continuous, linked to the group
      values[3].push_back(priv ? 1.0 : 0.0);                // the protected column
      // Scored only, with a few missing values (their sides score 0.0).
      values[4].push_back(r % 97 == 5 ? kNaN : normal(gen) + 0.5 * a);
      const bool pos = normal(gen) + 0.8 * a + (priv ? 0.5 : 0.0) > 0;
      flags.push_back((priv ? tree::kPrivileged : tree::kUnprivileged) |
                      (pos ? tree::kPositive : 0));
      y.push_back(pos ? 1.0 : 0.0);
    }
    for (int c = 0; c < 5; ++c) {
      sorted.push_back(tree::sort_rows(values[c].data(), n));
      for (double v : values[c]) codes[c].push_back(std::isnan(v) ? 0 : static_cast<std::int32_t>(v));
    }
  }

  tree::Spec spec(tree::Kind kind, std::vector<std::int32_t> scored) const {
    tree::Spec s;
    s.kind = kind;
    s.n_rows = n;
    s.columns.resize(5);
    s.columns[0] = {tree::Role::kContinuous, values[0].data(), sorted[0].data()};
    s.columns[1].role = tree::Role::kCategorical;
    s.columns[1].values = values[1].data();
    s.columns[1].codes = codes[1].data();
    s.columns[1].n_levels = 4;
    s.columns[2] = {tree::Role::kContinuous, values[2].data(), sorted[2].data()};
    s.columns[3].values = values[3].data();  // protected: scored by the proxy tree only
    s.columns[4].values = values[4].data();
    s.flags = flags.data();
    s.y = kind == tree::Kind::kProxy ? values[3].data() : y.data();
    s.scored = std::move(scored);
    s.min_samples = 20;
    s.max_depth = 3;
    s.threshold = 2.5;  // never a leaf by score
    return s;
  }
};

// Straightforward score of a set of rows, from the guarded coefficient over explicit rows.
double brute_score(const tree::Spec& s, const std::vector<std::uint32_t>& rows, int skip = -1) {
  if (s.kind == tree::Kind::kSkew) {
    tree::SkewCounts c;
    for (auto r : rows) c.add(s.flags[r]);
    return c.skew();
  }
  double best = 0.0;
  for (std::int32_t col : s.scored) {
    if (col == skip) continue;
    const double* x = s.columns[col].values;
    double v;
    if (s.kind == tree::Kind::kProxy) {
      v = std::fabs(guarded_r(x, s.y, rows.data(), rows.size()));
    } else {
      std::vector<std::uint32_t> p, u;
      for (auto r : rows) {
        if (s.flags[r] & tree::kPrivileged) p.push_back(r);
        if (s.flags[r] & tree::kUnprivileged) u.push_back(r);
      }
      v = std::fabs(guarded_r(x, s.y, p.data(), p.size()) -
                    guarded_r(x, s.y, u.data(), u.size()));
    }
    best = std::max(best, v);
  }
  return best;
}

struct Candidate {
  double score = -kInf;
  int column = -1;
  double cut = 0;
};

// The root's best split found candidate by candidate, each side scored from scratch.
Candidate brute_best(const tree::Spec& s, bool skip_split_column) {
  Candidate best;
  std::vector<std::uint32_t> all(s.n_rows);
  for (std::size_t r = 0; r < s.n_rows; ++r) all[r] = static_cast<std::uint32_t>(r);
  for (int c = 0; c < static_cast<int>(s.columns.size()); ++c) {
    const auto& col = s.columns[c];
    if (col.role == tree::Role::kCategorical) {
      double score = 0.0;
      for (int lv = 0; lv < col.n_levels; ++lv) {
        std::vector<std::uint32_t> side;
        for (auto r : all) {
          if (col.codes[r] == lv) side.push_back(r);
        }
        score = std::max(score, brute_score(s, side, skip_split_column ? c : -1));
      }
      if (score > best.score) best = {score, c, 0};
    } else if (col.role == tree::Role::kContinuous) {
      std::vector<double> v(col.values, col.values + s.n_rows);
      std::sort(v.begin(), v.end());
      auto at = [&](std::size_t i) { return v[i]; };
      for (double cut : tree::cut_values(at, v.size(), 0, s.min_samples)) {
        std::vector<std::uint32_t> lhs, rhs;
        for (auto r : all) (col.values[r] <= cut ? lhs : rhs).push_back(r);
        double score = 0.0;
        if (s.kind == tree::Kind::kSkew || (lhs.size() >= 2 && rhs.size() >= 2)) {
          score = std::max({0.0, brute_score(s, lhs), brute_score(s, rhs)});
        }
        if (score > best.score) best = {score, c, cut};
      }
    }
  }
  return best;
}

}  // namespace

TEST(TreeGrow, RootSplitMatchesCandidateByCandidateScoring) {
  struct Case {
    tree::Kind kind;
    std::vector<std::int32_t> scored;
    bool skip;
  };
  const std::vector<Case> cases = {
      {tree::Kind::kSkew, {}, false},
      {tree::Kind::kProxy, {2}, false},              // one score feature
      {tree::Kind::kProxy, {4}, false},              // one score feature with missing values
      {tree::Kind::kProxy, {0, 1, 2, 3, 4}, true},   // every column
      {tree::Kind::kCorrelation, {2}, false},
      {tree::Kind::kCorrelation, {4}, false},
      {tree::Kind::kCorrelation, {0, 1, 2, 4}, false},  // all but the protected column
      {tree::Kind::kCorrelation, {0, 1, 2}, false},     // only finite values
  };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const Table t(300 + 37 * seed, seed);
    for (const Case& c : cases) {
      tree::Spec s = t.spec(c.kind, c.scored);
      s.levels_skip_split_column = c.skip;
      const tree::Tree grown = tree::grow(s);
      const Candidate expected = brute_best(s, c.skip);
      const tree::Node& root = grown.nodes[0];
      ASSERT_TRUE(root.searched);
      EXPECT_EQ(root.split_column, expected.column) << "seed " << seed;
      EXPECT_NEAR(root.split_score, expected.score, 1e-12) << "seed " << seed;
      if (root.split_column == 0 || root.split_column == 2) {
        EXPECT_EQ(root.cut, expected.cut);
      }
      // Node scores equal a from-scratch computation over the node's rows.
      for (const tree::Node& node : grown.nodes) {
        std::vector<std::uint32_t> rows(grown.rows.begin() + node.begin,
                                        grown.rows.begin() + node.end);
        EXPECT_NEAR(node.score, brute_score(s, rows), 1e-12);
      }
    }
  }
}

TEST(TreeGrow, ManyLevelsScoreAsFewDo) {
  // A categorical column of 2,000 levels: the proxy tree's level sums fit one pass over the
  // node; the correlation tree's do not, so its levels are listed and summed in batches.
  Table t(6000, 3);
  for (std::size_t r = 0; r < t.n; ++r) {
    t.codes[1][r] = static_cast<std::int32_t>((r * 7919) % 2000);
    t.values[1][r] = t.codes[1][r] * 0.5 + t.values[2][r];
  }
  for (tree::Kind kind : {tree::Kind::kProxy, tree::Kind::kCorrelation}) {
    const bool proxy = kind == tree::Kind::kProxy;
    tree::Spec s = t.spec(kind, proxy ? std::vector<std::int32_t>{0, 1, 2, 3, 4}
                                      : std::vector<std::int32_t>{0, 1, 2, 4});
    s.columns[1].n_levels = 2000;
    s.levels_skip_split_column = proxy;
    s.max_depth = 1;
    const tree::Tree grown = tree::grow(s);
    const Candidate expected = brute_best(s, proxy);
    EXPECT_EQ(grown.nodes[0].split_column, expected.column) << static_cast<int>(kind);
    EXPECT_NEAR(grown.nodes[0].split_score, expected.score, 1e-12) << static_cast<int>(kind);
  }
}

TEST(TreeGrow, ChildrenPartitionTheRowsAndRespectTheRules) {
  const Table t(600, 9);
  tree::Spec s = t.spec(tree::Kind::kSkew, {});
  s.max_depth = 4;
  const tree::Tree grown = tree::grow(s);
  ASSERT_GT(grown.nodes.size(), 3u);
  for (const tree::Node& node : grown.nodes) {
    EXPECT_LE(node.depth, 4);
    if (node.n_children == 0) continue;
    std::size_t covered = 0;
    for (int k = 0; k < node.n_children; ++k) {
      const tree::Node& ch = grown.nodes[node.first_child + k];
      EXPECT_EQ(ch.parent, &node - grown.nodes.data());
      EXPECT_EQ(ch.begin, node.begin + covered);
      covered += ch.count();
      EXPECT_EQ(ch.grown, static_cast<double>(ch.count()) >= s.min_samples);
      const auto& col = s.columns[node.split_column];
      for (std::size_t i = ch.begin; i < ch.end; ++i) {
        const std::uint32_t r = grown.rows[i];
        if (col.role == tree::Role::kContinuous) {
          EXPECT_EQ(col.values[r] <= node.cut, ch.symbol == tree::Symbol::kLessEqual);
        } else {
          EXPECT_EQ(col.codes[r], grown.levels[node.levels_begin + ch.item]);
        }
      }
    }
    EXPECT_EQ(covered, node.count());  // no missing value in this table
  }
}

TEST(TreeGrow, OneSidedSplitEndsGrowth) {
  // A node whose own skew beats both sides of every real cut: the top cut (the maximum value,
  // reached by the quantiles because of ties) keeps every row on its "<=" side.
  std::vector<double> x;
  std::vector<std::uint8_t> flags;
  auto add = [&](double v, std::uint8_t f, int times) {
    for (int i = 0; i < times; ++i) {
      x.push_back(v);
      flags.push_back(f);
    }
  };
  // Simpson-type data: within each x value the groups have equal rates, overall they differ.
  add(0, tree::kUnprivileged | tree::kPositive, 40);
  add(0, tree::kPrivileged | tree::kPositive, 10);
  add(1, tree::kUnprivileged, 10);
  add(1, tree::kPrivileged, 40);
  const auto sorted = tree::sort_rows(x.data(), x.size());
  tree::Spec s;
  s.kind = tree::Kind::kSkew;
  s.n_rows = x.size();
  s.columns = {{tree::Role::kContinuous, x.data(), sorted.data()}};
  s.flags = flags.data();
  s.min_samples = 2;
  s.max_depth = -1;
  s.threshold = 0.9;
  const tree::Tree grown = tree::grow(s);
  const tree::Node& root = grown.nodes[0];
  EXPECT_TRUE(root.searched);
  EXPECT_EQ(root.split_column, 0);
  EXPECT_EQ(root.cut, 1.0);
  EXPECT_EQ(root.n_children, 0);
  EXPECT_EQ(grown.nodes.size(), 1u);
}

TEST(TreeGrow, VeryDeepTreesGrowWithoutCallStack) {
  // Every row unprivileged, positive in the upper half: each node splits off its lowest
  // percent, so the tree is a chain hundreds of levels deep.
  const std::size_t n = 20000;
  std::vector<double> x(n);
  std::vector<std::uint8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i);
    flags[i] = tree::kUnprivileged | (i >= n / 2 ? tree::kPositive : 0);
  }
  const auto sorted = tree::sort_rows(x.data(), n);
  tree::Spec s;
  s.kind = tree::Kind::kSkew;
  s.n_rows = n;
  s.columns = {{tree::Role::kContinuous, x.data(), sorted.data()}};
  s.flags = flags.data();
  s.min_samples = 1;
  s.max_depth = 0;
  s.threshold = 5;
  const tree::Tree grown = tree::grow(s);
  std::int64_t deepest = 0;
  for (const auto& node : grown.nodes) deepest = std::max(deepest, node.depth);
  EXPECT_GT(deepest, 500);
}

TEST(TreeGrow, MissingValuesAndEmptyLevels) {
  // Column 0: NaN in the node -> one NaN cut scoring 0.0. Column 1: a missing level that
  // matches no row gets an empty child.
  std::vector<double> x = {1, 2, kNaN, 4, 5, 6, 7, 8};
  std::vector<double> cat = {0, 1, 2, 0, 1, 2, 0, 1};
  std::vector<std::int32_t> codes = {0, 1, 2, 0, 1, 2, 0, 1};
  std::vector<std::uint8_t> flags = {5, 2, 1, 6, 1, 2, 6, 5};
  const auto sorted = tree::sort_rows(x.data(), x.size());
  tree::Spec s;
  s.kind = tree::Kind::kSkew;
  s.n_rows = x.size();
  s.columns.resize(2);
  s.columns[0] = {tree::Role::kContinuous, x.data(), sorted.data()};
  s.columns[1].role = tree::Role::kCategorical;
  s.columns[1].codes = codes.data();
  s.columns[1].n_levels = 3;
  s.columns[1].missing_code = 2;
  s.flags = flags.data();
  s.min_samples = 1;
  s.threshold = 5;
  s.max_depth = 1;
  const tree::Tree grown = tree::grow(s);
  const tree::Node& root = grown.nodes[0];
  ASSERT_EQ(root.split_column, 1);
  ASSERT_EQ(root.n_children, 3);
  EXPECT_EQ(grown.nodes[root.first_child + 2].count(), 0u);  // the missing level
  EXPECT_EQ(grown.nodes[root.first_child].count() + grown.nodes[root.first_child + 1].count(),
            6u);
  (void)cat;
}

TEST(TreeGrow, RejectsInconsistentInput) {
  tree::Spec s;
  s.kind = tree::Kind::kProxy;
  s.n_rows = 3;
  EXPECT_THROW(tree::grow(s), std::invalid_argument);  // no y
  std::vector<double> y = {0, 1, 0};
  std::vector<std::int32_t> codes = {0, 5, 1};
  s.y = y.data();
  s.columns.resize(1);
  s.columns[0].role = tree::Role::kCategorical;
  s.columns[0].codes = codes.data();
  s.columns[0].n_levels = 2;
  EXPECT_THROW(tree::grow(s), std::invalid_argument);  // code out of range
}

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_tree(const tree::Tree& a, const tree::Tree& b, const std::string& what) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  EXPECT_EQ(a.rows, b.rows) << what;
  EXPECT_EQ(a.levels, b.levels) << what;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const tree::Node& x = a.nodes[i];
    const tree::Node& y = b.nodes[i];
    const bool same = x.parent == y.parent && x.depth == y.depth && x.begin == y.begin &&
                      x.end == y.end && same_bits(x.score, y.score) && x.grown == y.grown &&
                      x.searched == y.searched && x.split_column == y.split_column &&
                      same_bits(x.split_score, y.split_score) && same_bits(x.cut, y.cut) &&
                      x.levels_begin == y.levels_begin && x.levels_end == y.levels_end &&
                      x.first_child == y.first_child && x.n_children == y.n_children &&
                      x.symbol == y.symbol && x.item == y.item;
    EXPECT_TRUE(same) << what << ": node " << i;
  }
}

}  // namespace

TEST(TreeGrow, LongNodesSharedOutByChunksGrowTheSameTree) {
  // Enough rows that the upper nodes' lists are partitioned by the workers chunk by chunk,
  // and the columns sorted that way too.
  const Table t(150000, 9);
  std::vector<const double*> columns = {t.values[0].data(), t.values[2].data()};
  const auto sorted = tree::sort_columns(columns, t.n, 2);
  ASSERT_TRUE(sorted[0] == t.sorted[0] && sorted[1] == t.sorted[2]);
  for (tree::Kind kind : {tree::Kind::kSkew, tree::Kind::kCorrelation}) {
    tree::Spec s = t.spec(kind, kind == tree::Kind::kSkew ? std::vector<std::int32_t>{}
                                                          : std::vector<std::int32_t>{0, 2, 4});
    s.min_samples = 500;
    s.max_depth = 4;
    s.threads = 1;
    const tree::Tree serial = tree::grow(s);
    ASSERT_GT(serial.nodes.size(), 10u);
    for (unsigned threads : {2u, 3u}) {
      s.threads = threads;
      expect_same_tree(serial, tree::grow(s),
                       "kind " + std::to_string(static_cast<int>(kind)) + ", " +
                           std::to_string(threads) + " threads");
    }
  }
}

TEST(TreeGrow, ThreadsCopiesAndWideVectorsGrowTheSameTree) {
  // Large enough that nodes are searched and split in parallel.
  const Table t(30000, 21);
  std::vector<std::uint8_t> some_rows(t.n);
  for (std::size_t r = 0; r < t.n; ++r) some_rows[r] = r % 7 != 3;
  struct Case {
    tree::Kind kind;
    std::vector<std::int32_t> scored;
    bool skip;
    bool subset;
  };
  const std::vector<Case> cases = {
      {tree::Kind::kSkew, {}, false, false},
      {tree::Kind::kProxy, {2}, false, false},
      {tree::Kind::kProxy, {0, 1, 2, 3, 4}, true, true},
      {tree::Kind::kCorrelation, {4}, false, true},
      {tree::Kind::kCorrelation, {0, 1, 2, 4}, false, false},  // missing values scored
      {tree::Kind::kCorrelation, {0, 1, 2}, false, true},
  };
  for (const Case& c : cases) {
    tree::Spec s = t.spec(c.kind, c.scored);
    s.levels_skip_split_column = c.skip;
    s.root_rows = c.subset ? some_rows.data() : nullptr;
    s.min_samples = 50;
    s.max_depth = 4;
    s.threads = 1;
    s.compact_from_bytes = std::numeric_limits<std::size_t>::max();
    s.wide_vectors = false;
    const tree::Tree serial = tree::grow(s);
    ASSERT_GT(serial.nodes.size(), 10u);
    for (unsigned threads : {1u, 4u}) {
      for (std::size_t compact_from : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
        for (bool wide : {false, true}) {
          s.threads = threads;
          s.compact_from_bytes = compact_from;
          s.wide_vectors = wide;
          expect_same_tree(serial, tree::grow(s),
                           "kind " + std::to_string(static_cast<int>(c.kind)) + ", " +
                               std::to_string(threads) + " threads, compact from " +
                               std::to_string(compact_from) + (wide ? ", wide" : ""));
        }
      }
    }
    // Scans that read the columns instead of a copy of the scored values: on every node (no
    // copy may be made), or on the large nodes only (the smaller ones copy their rows).
    const std::size_t table_copy = t.n * (1 + c.scored.size()) * sizeof(double);
    s.compact_from_bytes = std::numeric_limits<std::size_t>::max();
    s.wide_vectors = true;
    for (std::size_t copy_max : {std::size_t{0}, table_copy / 5}) {
      for (unsigned threads : {1u, 4u}) {
        s.threads = threads;
        s.copy_max_bytes = copy_max;
        expect_same_tree(serial, tree::grow(s),
                         "kind " + std::to_string(static_cast<int>(c.kind)) + ", " +
                             std::to_string(threads) + " threads, copies up to " +
                             std::to_string(copy_max) + " bytes");
      }
    }
  }
}

TEST(TreeGrow, IntegerColumnsGrowAsTheirDoubles) {
  // Scored columns and y given as 64-bit integers read as the doubles they convert to, whether
  // the scans read a copy of the values or the columns themselves.
  const Table t(20000, 8);
  std::vector<std::vector<std::int64_t>> ints(5);
  for (int c : {1, 3}) {
    for (double v : t.values[c]) ints[c].push_back(static_cast<std::int64_t>(v));
  }
  std::vector<std::int64_t> label;
  for (double v : t.y) label.push_back(static_cast<std::int64_t>(v));
  for (tree::Kind kind : {tree::Kind::kProxy, tree::Kind::kCorrelation}) {
    tree::Spec s = t.spec(kind, {0, 1, 2, 3, 4});
    s.min_samples = 50;
    s.max_depth = 4;
    const tree::Tree expected = tree::grow(s);
    for (int c : {1, 3}) {
      s.columns[c].values = nullptr;
      s.columns[c].ints = ints[c].data();
    }
    s.y = nullptr;
    s.y_ints = kind == tree::Kind::kProxy ? ints[3].data() : label.data();
    for (std::size_t copy_max : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
      s.copy_max_bytes = copy_max;
      expect_same_tree(expected, tree::grow(s),
                       "kind " + std::to_string(static_cast<int>(kind)) + ", copies up to " +
                           std::to_string(copy_max));
    }
  }
}
