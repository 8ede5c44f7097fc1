// One segment's sweep: every column's numpy-order mean and corrcoef against a label over 15 %
// of the rows of a 100,000 x 50 table. The peer is one copy of the segment's values (numpy's
// x[mask], the least a numpy loop does before its first statistic).
#include "kelo/segment_stats.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kRows = 100000, kCols = 50;

struct Case {
  std::vector<double> table, y;
  std::vector<std::int64_t> rows;
  Case() : table(kRows * kCols), y(kRows) {
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::sin(static_cast<double>(i));
    for (std::size_t r = 0; r < kRows; ++r) {
      y[r] = static_cast<double>(r % 2);
      if ((r * 2654435761u) % 100 < 15) rows.push_back(static_cast<std::int64_t>(r));
    }
  }
};

void BM_SegmentMeans(benchmark::State& state) {
  Case c;
  std::vector<double> out(kCols);
  for (auto _ : state) {
    kelo::core::row_means({c.table.data(), kRows, kCols}, c.rows.data(), c.rows.size(),
                          out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.rows.size() * kCols));
}
BENCHMARK(BM_SegmentMeans);

void BM_SegmentCorrcoefs(benchmark::State& state) {
  Case c;
  const std::size_t m = c.rows.size();
  std::vector<double> ys(m), out(kCols);
  for (std::size_t k = 0; k < m; ++k) ys[k] = c.y[static_cast<std::size_t>(c.rows[k])];
  for (auto _ : state) {
    kelo::core::row_corrcoefs({c.table.data(), kRows, kCols}, c.rows.data(), m, ys.data(),
                              out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m * kCols));
}
BENCHMARK(BM_SegmentCorrcoefs);

// The peer: copying the segment's values once (numpy's x[mask]).
void BM_SegmentCopy(benchmark::State& state) {
  Case c;
  std::vector<double> copy(c.rows.size() * kCols);
  for (auto _ : state) {
    double* dst = copy.data();
    for (std::int64_t r : c.rows) {
      const double* src = c.table.data() + static_cast<std::size_t>(r) * kCols;
      dst = std::copy(src, src + kCols, dst);
    }
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(copy.size()));
}
BENCHMARK(BM_SegmentCopy);

}  // namespace
