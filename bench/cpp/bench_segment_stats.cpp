// One segment's sweep: 15 % of a 100,000 x 50 table gathered into a column-major block, then
// every column's numpy-order mean and corrcoef against a label. The peer is the gather alone
// (the least any sweep must do).
#include "kelo/segment_stats.hpp"

#include <benchmark/benchmark.h>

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

void BM_GatherBlock(benchmark::State& state) {
  Case c;
  std::vector<double> block(c.rows.size() * kCols);
  for (auto _ : state) {
    kelo::core::gather_block({c.table.data(), kRows, kCols}, c.rows.data(), c.rows.size(),
                             block.data());
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_GatherBlock);

void BM_SegmentMeans(benchmark::State& state) {
  Case c;
  const std::size_t m = c.rows.size();
  std::vector<double> block(m * kCols), out(kCols);
  for (auto _ : state) {
    kelo::core::gather_block({c.table.data(), kRows, kCols}, c.rows.data(), m, block.data());
    kelo::core::block_means(block.data(), kCols, m, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_SegmentMeans);

void BM_SegmentCorrcoefs(benchmark::State& state) {
  Case c;
  const std::size_t m = c.rows.size();
  std::vector<double> block(m * kCols), ys(m), out(kCols), scratch;
  for (std::size_t k = 0; k < m; ++k) ys[k] = c.y[static_cast<std::size_t>(c.rows[k])];
  for (auto _ : state) {
    kelo::core::gather_block({c.table.data(), kRows, kCols}, c.rows.data(), m, block.data());
    kelo::core::block_corrcoefs(block.data(), kCols, m, ys.data(), out.data(), scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_SegmentCorrcoefs);

}  // namespace
