/*
 * Tests nearest_rows against a brute-force search. For each of n rows it must return its k nearest
 * rows by squared Euclidean distance, the row itself included at distance 0, as n*k distances and
 * positions laid out row by row. Ties are ordered by position, and the result must be
 * bit-identical whatever the thread count. Its input checks are tested too, along with the helpers
 * rows_with_close_distances, all_finite and largest_row_norm.
 */
#include "kelo/nearest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace kelo::core;

namespace {

struct Found {
  std::vector<double> distances;
  std::vector<std::int64_t> positions;
};

Found search(const std::vector<double>& data, std::size_t n, std::size_t cols, std::size_t k,
             unsigned threads) {
  // Both outputs hold n*k entries, k per query row.
  Found f{std::vector<double>(n * k), std::vector<std::int64_t>(n * k)};
  nearest_rows(data.data(), n, cols, k, threads, f.distances.data(), f.positions.data());
  return f;
}

// Every pair's distance added in column order, all rows sorted by (distance, position).
Found naive(const std::vector<double>& data, std::size_t n, std::size_t cols, std::size_t k) {
  Found f;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<double, std::int64_t>> all;
    for (std::size_t j = 0; j < n; ++j) {
      double d = 0.0;
      for (std::size_t c = 0; c < cols; ++c) {
        // Squares are summed in column order with no square root, so the reference matches
        // nearest_rows bit for bit only if that order is kept.
        const double t = data[i * cols + c] - data[j * cols + c];
        d += t * t;
      }
      all.emplace_back(d, static_cast<std::int64_t>(j));
    }
    // Sorting pairs orders equal distances by position, which is the tie rule nearest_rows must
    // follow.
    std::sort(all.begin(), all.end());
    for (std::size_t j = 0; j < k; ++j) {
      f.distances.push_back(all[j].first);
      f.positions.push_back(all[j].second);
    }
  }
  return f;
}

std::vector<double> table(std::size_t n, std::size_t cols, bool whole_numbers, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<double> v(n * cols);
  // Whole numbers 0..3 produce many exactly equal distances, which exercises the tie order; normal
  // values mostly avoid ties.
  for (double& x : v) x = whole_numbers ? small(gen) : normal(gen);
  return v;
}

}  // namespace

// Sizes that leave partial query and reference blocks; whole numbers make many equal
// distances, whose order must follow the positions.
TEST(NearestRows, EqualsANaiveSortOfAllDistances) {
  struct Case {
    std::size_t n, cols, k;
    bool whole_numbers;
  };
  // Case {10, 2, 10} lists every row for each query (k = n); {1, 1, 1} is a single row that finds
  // only itself.
  for (const Case& c : {Case{700, 5, 11, false}, Case{600, 3, 11, true}, Case{10, 2, 10, true},
                        Case{1, 1, 1, false}, Case{300, 1, 7, true}}) {
    // The seed is the row count, so each case uses fixed data.
    const auto data = table(c.n, c.cols, c.whole_numbers, static_cast<unsigned>(c.n));
    const Found want = naive(data, c.n, c.cols, c.k);
    // One thread and three threads must give identical results.
    for (unsigned threads : {1u, 3u}) {
      const Found got = search(data, c.n, c.cols, c.k, threads);
      EXPECT_EQ(got.positions, want.positions) << c.n << " rows, " << threads << " threads";
      EXPECT_EQ(got.distances, want.distances) << c.n << " rows, " << threads << " threads";
    }
  }
}

TEST(NearestRows, HugeDistancesStillFillTheList) {
  // Differences of 1e300 square to infinity: every row still gets k entries.
  const std::vector<double> data{1e300, -1e300, 0.0};
  const Found got = search(data, 3, 1, 3, 1);
  // Each row has itself at 0 and both other rows at infinity; the tie goes to the lower position.
  // Row 1, for instance, gets 1, 0, 2.
  EXPECT_EQ(got.positions, (std::vector<std::int64_t>{0, 1, 2, 1, 0, 2, 2, 0, 1}));
  // The two infinite distances in each row count as close, so all three rows are flagged.
  EXPECT_EQ(rows_with_close_distances(got.distances.data(), 3, 3, 1e-9, 0.0),
            (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(NearestRows, RefusesWhatItCannotSearch) {
  // Read as 2 x 2, the data holds a NaN at index 3; read as 3 x 1, it is all finite.
  const std::vector<double> data{0.0, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> d(8);
  std::vector<std::int64_t> p(8);
  // Asks for 3 neighbours among 2 rows.
  EXPECT_THROW(nearest_rows(data.data(), 2, 2, 3, 1, d.data(), p.data()),
               std::invalid_argument);  // k > n
  // k = 0 is refused.
  EXPECT_THROW(nearest_rows(data.data(), 2, 2, 0, 1, d.data(), p.data()),
               std::invalid_argument);
  // Zero columns are refused.
  EXPECT_THROW(nearest_rows(data.data(), 2, 0, 1, 1, d.data(), p.data()),
               std::invalid_argument);
  EXPECT_THROW(nearest_rows(data.data(), 2, 2, 2, 1, d.data(), p.data()),
               std::invalid_argument);  // NaN
  EXPECT_NO_THROW(nearest_rows(data.data(), 3, 1, 2, 1, d.data(), p.data()));
  EXPECT_TRUE(all_finite(data.data(), 3));
  EXPECT_FALSE(all_finite(data.data(), 4));
}

TEST(RowsWithCloseDistances, FlagsEqualAndNearlyEqualNeighbours) {
  const double inf = std::numeric_limits<double>::infinity();
  // Distances are squared; the last row compares 1e-10 with 2e-10, which differ relatively but lie
  // within an absolute 1e-9.
  const std::vector<double> d{
      0.0, 1.0, 2.0,             // apart
      0.0, 0.0, 2.0,             // a duplicate row
      0.0, 1.0, 1.0 + 1e-12,     // within the relative tolerance
      0.0, 1.0, 1.0 + 1e-6,      // outside it
      0.0, 1.0, inf,             // an overflowed distance
      0.0, 1e-20, 4e-20,         // distances 1e-10 and 2e-10: apart, but within 1e-9
  };
  // Arguments are distances, rows, neighbours per row, relative tolerance and absolute tolerance.
  // Row 3 differs by 1e-6, beyond the 1e-9 relative tolerance, and rows 0 and 3 are not flagged.
  EXPECT_EQ(rows_with_close_distances(d.data(), 6, 3, 1e-9, 0.0),
            (std::vector<std::int64_t>{1, 2, 4}));
  // Adding an absolute tolerance of 1e-9 also flags row 5.
  EXPECT_EQ(rows_with_close_distances(d.data(), 6, 3, 1e-9, 1e-9),
            (std::vector<std::int64_t>{1, 2, 4, 5}));
  // With one neighbour per row there is no pair to compare, so nothing is flagged.
  EXPECT_EQ(rows_with_close_distances(d.data(), 6, 1, 1e-9, 1e-9), std::vector<std::int64_t>{});
}

TEST(LargestRowNorm, IsTheFarthestRowFromTheOrigin) {
  const std::vector<double> data{3.0, 4.0, -6.0, 8.0, 0.0, 1.0};
  // The norms are 5, 10 and 1, so the result is the plain Euclidean norm 10, not its square; zero
  // rows give 0.
  EXPECT_EQ(largest_row_norm(data.data(), 3, 2), 10.0);
  EXPECT_EQ(largest_row_norm(data.data(), 0, 2), 0.0);
}
