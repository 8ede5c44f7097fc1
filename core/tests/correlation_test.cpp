/*
 * Tests the Pearson correlation and its guarded forms. Plain pearson is checked against reference
 * numbers, including a large offset and a first-row outlier, and must give NaN for flat,
 * non-finite or too-short input. has_two_distinct treats NaNs as one value and signed zeros as
 * equal; safe_correlation turns degenerate input into 0.0; masked forms must equal the correlation
 * of the selected rows; and block-by-block sums must match the contiguous result bit for bit.
 */
#include "kelo/correlation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using kelo::core::has_two_distinct;
using kelo::core::pearson;
using kelo::core::pearson_masked;
using kelo::core::safe_correlation;
using kelo::core::safe_correlation_masked;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Series {
  std::vector<double> x, y;
};

// x = sin(i), y = cos(3i) + 0.5 sin(i), i = 0..999.
Series waves() {
  Series s;
  for (int i = 0; i < 1000; ++i) {
    s.x.push_back(std::sin(i));
    s.y.push_back(std::cos(3.0 * i) + 0.5 * std::sin(i));
  }
  return s;
}

// Reference values computed once with numpy.corrcoef(x, y)[0, 1].
TEST(Pearson, MatchesNumpy) {
  const Series w = waves();
  EXPECT_NEAR(pearson(w.x.data(), w.y.data(), w.x.size()), 0.4467413934306218, 1e-13);

  const std::vector<double> a{1, 2, 3, 4}, b{2, 1, 4, 3};
  EXPECT_NEAR(pearson(a.data(), b.data(), 4), 0.6000000000000001, 1e-15);

  // A large offset with a tiny spread (x = 1e9 + 1e-3 sin(i), y = i mod 7).
  std::vector<double> x2, y2;
  for (int i = 0; i < 1000; ++i) {
    x2.push_back(1e9 + std::sin(i) * 1e-3);
    y2.push_back(i % 7);
  }
  // A 1e9 offset with 1e-3 spread leaves few significant digits, hence the looser 1e-7 tolerance.
  EXPECT_NEAR(pearson(x2.data(), y2.data(), 1000), -0.01093321290930902, 1e-7);

  // An outlier in the first row: a shift by the first value would lose every digit here.
  std::vector<double> x3{1e6}, y3{0};
  for (int v = 1; v < 600; ++v) {
    x3.push_back(v % 5);
    y3.push_back((v * 7) % 11);
  }
  EXPECT_NEAR(pearson(x3.data(), y3.data(), 600), -0.06451758942446628, 1e-12);
}

TEST(Pearson, PerfectRelationsAreClippedToUnitRange) {
  const std::vector<double> x{1, 2, 3, 4, 5}, down{10, 8, 6, 4, 2}, up{2, 4, 6, 8, 10};
  const double r = pearson(x.data(), down.data(), 5);
  EXPECT_NEAR(r, -1.0, 1e-15);
  // The result may round to just past -1, and the bound checks it is clipped to at least -1.
  EXPECT_GE(r, -1.0);
  EXPECT_LE(pearson(x.data(), up.data(), 5), 1.0);
}

TEST(Pearson, UndefinedCasesAreNaN) {
  const std::vector<double> x{1, 2, 3}, flat{5, 5, 5}, with_nan{1, kNaN, 3}, with_inf{1, kInf, 3};
  // A flat column has zero variance; a NaN or infinity anywhere, or fewer than two rows, also
  // gives NaN.
  EXPECT_TRUE(std::isnan(pearson(x.data(), flat.data(), 3)));
  EXPECT_TRUE(std::isnan(pearson(x.data(), with_nan.data(), 3)));
  EXPECT_TRUE(std::isnan(pearson(with_inf.data(), x.data(), 3)));
  EXPECT_TRUE(std::isnan(pearson(x.data(), x.data(), 1)));
  EXPECT_TRUE(std::isnan(pearson(x.data(), x.data(), 0)));
}

TEST(Distinct, CountsNaNAsOneValueAndSignedZerosAsEqual) {
  struct Case {
    std::vector<double> v;
    bool two;
  };
  const std::vector<Case> cases{
      {{}, false},           {{3}, false},          {{3, 3, 3}, false},
      {{3, 3, 4}, true},     {{kNaN, kNaN}, false}, {{kNaN, 1}, true},
      {{1, kNaN}, true},     {{0.0, -0.0}, false},  {{kInf, kInf}, false},
  };
  // NaN alongside 1 counts as two values in either order, while two NaNs, two infinities or 0.0
  // and -0.0 count as one.
  for (const auto& c : cases) EXPECT_EQ(has_two_distinct(c.v.data(), c.v.size()), c.two);
}

TEST(SafeCorrelation, DegenerateInputGivesZero) {
  const std::vector<double> x{1, 2, 3, 4}, flat{7, 7, 7, 7}, nan_col{1, 2, kNaN, 4};
  // Where pearson would give NaN, from a flat column, a NaN or no rows, safe_correlation gives 0.0
  // instead.
  EXPECT_EQ(safe_correlation(flat.data(), x.data(), 4), 0.0);
  EXPECT_EQ(safe_correlation(x.data(), flat.data(), 4), 0.0);
  EXPECT_EQ(safe_correlation(x.data(), nan_col.data(), 4), 0.0);
  EXPECT_EQ(safe_correlation(x.data(), x.data(), 0), 0.0);
  const std::vector<double> down{4, 3, 2, 1};
  EXPECT_NEAR(safe_correlation(x.data(), down.data(), 4), -1.0, 1e-15);
}

TEST(SafeCorrelation, MaskedEqualsCorrelationOfSelectedRows) {
  const Series w = waves();
  std::vector<std::uint8_t> mask(w.x.size());
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    mask[i] = i % 3 != 0;
    if (mask[i]) {
      xs.push_back(w.x[i]);
      ys.push_back(w.y[i]);
    }
  }
  // numpy.corrcoef(x[m], y[m])[0, 1] with m = i % 3 != 0.
  const double r = pearson_masked(w.x.data(), w.y.data(), mask.data(), mask.size());
  EXPECT_NEAR(r, 0.4471691959430708, 1e-13);
  // The masked result must agree with pearson over the gathered rows to 1e-15.
  EXPECT_NEAR(r, pearson(xs.data(), ys.data(), xs.size()), 1e-15);

  // Only the selected rows count for the distinct-value test.
  const std::vector<double> x{1, 2, 2, 2}, y{9, 1, 2, 3};
  const std::vector<std::uint8_t> tail{0, 1, 1, 1}, none{0, 0, 0, 0};
  // Selected x values are 2, 2, 2, a single distinct value, so the result is 0 although the whole
  // column has two; no selected rows also gives 0.
  EXPECT_EQ(safe_correlation_masked(x.data(), y.data(), tail.data(), 4), 0.0);
  EXPECT_EQ(safe_correlation_masked(x.data(), y.data(), none.data(), 4), 0.0);
}

}  // namespace

TEST(SafeCorrelation, BlockByBlockGivesTheContiguousBits) {
  // Long enough for numpy's sums to run over several chunks; blocks handed out as a caller
  // that gathers rows a chunk at a time does.
  const std::size_t n = 2 * kelo::core::kNumpyReduceChunk + 777;
  std::vector<double> x(n), y(n), flat(n, 2.5), with_nan(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(0.37 * static_cast<double>(i)) * 1e3 + 1e6;
    y[i] = std::cos(0.11 * static_cast<double>(i)) + 0.25 * x[i] * 1e-3;
    with_nan[i] = i == n - 5 ? kNaN : y[i];
  }
  auto blocks_of = [](const std::vector<double>& a, const std::vector<double>& b) {
    // Hands the callback consecutive blocks of at most one chunk each, in order, as pointers into
    // both columns.
    return [&a, &b](const auto& f) {
      const std::size_t chunk = kelo::core::kNumpyReduceChunk;
      for (std::size_t at = 0; at < a.size(); at += chunk) {
        f(a.data() + at, b.data() + at, std::min(chunk, a.size() - at));
      }
    };
  };
  // Compares bit patterns, which tells apart values such as 0.0 and -0.0 that operator== treats as
  // equal.
  auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const double r = safe_correlation(x.data(), y.data(), n);
  EXPECT_NE(r, 0.0);
  EXPECT_TRUE(same_bits(kelo::core::safe_correlation_blocks(blocks_of(x, y)), r));
  EXPECT_TRUE(same_bits(kelo::core::pearson_blocks(blocks_of(x, y), n), pearson(x.data(), y.data(), n)));
  EXPECT_EQ(kelo::core::safe_correlation_blocks(blocks_of(flat, y)), 0.0);
  // The NaN sits in the partial last block, and must still turn the whole result to 0.
  EXPECT_EQ(kelo::core::safe_correlation_blocks(blocks_of(x, with_nan)), 0.0);
  EXPECT_EQ(safe_correlation(x.data(), with_nan.data(), n), 0.0);
}
