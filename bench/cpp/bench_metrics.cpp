// Kernels of the metrics: group confusion counts, quantiles and binning, neighbour shares.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kelo/confusion.hpp"
#include "kelo/neighbours.hpp"
#include "kelo/quantile.hpp"

namespace {

using namespace kelo::core;

// Fixed seed 7, so every run sees the same rows; label and group are fair coins and the prediction
// keeps the label with probability 0.8, else flips it by 1 - label, so all three columns hold only
// 0 and 1.
struct Outcomes {
  std::vector<std::int64_t> pred, label, group;
  explicit Outcomes(std::size_t n) : pred(n), label(n), group(n) {
    std::mt19937_64 rng(7);
    std::bernoulli_distribution coin(0.5), agree(0.8);
    for (std::size_t i = 0; i < n; ++i) {
      label[i] = coin(rng);
      pred[i] = agree(rng) ? label[i] : 1 - label[i];
      group[i] = coin(rng);
    }
  }
};

// Numeric path: count_confusion compares each int64 row with the four match values itself, and
// `equal` stays null because pred and label are both numeric, so the kernel also derives
// prediction-equals-label per row.
void BM_GroupConfusion(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Outcomes o(n);
  ConfusionInput in;
  in.rows = n;
  in.pred = RowValues::int64(o.pred.data());
  in.label = RowValues::int64(o.label.data());
  in.group = RowValues::int64(o.group.data());
  in.positive = MatchValue::of_integer(1);
  in.negative = MatchValue::of_integer(0);
  in.privileged = MatchValue::of_integer(1);
  in.unprivileged = MatchValue::of_integer(0);
  for (auto _ : state) benchmark::DoNotOptimize(count_confusion(in));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_GroupConfusion)->Arg(1 << 16)->Arg(1 << 20);

// Codes path: the match codes are built once before the loop, so only counting over precomputed
// codes is timed; first (1) sets bit 0 and second (0) sets bit 1 of each code, matching
// positive/negative and privileged/unprivileged.
void BM_GroupConfusionCodes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Outcomes o(n);
  std::vector<std::uint8_t> pc(n), lc(n), gc(n), eq(n);
  const auto one = MatchValue::of_integer(1), zero = MatchValue::of_integer(0);
  encode_matches(RowValues::int64(o.pred.data()), n, one, zero, pc.data());
  encode_matches(RowValues::int64(o.label.data()), n, one, zero, lc.data());
  encode_matches(RowValues::int64(o.group.data()), n, one, zero, gc.data());
  // Code columns are not numeric, so ConfusionInput requires `equal`; it is taken from the raw
  // int64 values, 1 where prediction equals label.
  for (std::size_t i = 0; i < n; ++i) eq[i] = o.pred[i] == o.label[i];
  ConfusionInput in;
  in.rows = n;
  in.pred = RowValues::codes(pc.data());
  in.label = RowValues::codes(lc.data());
  in.group = RowValues::codes(gc.data());
  in.equal = eq.data();
  for (auto _ : state) benchmark::DoNotOptimize(count_confusion(in));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_GroupConfusionCodes)->Arg(1 << 20);

// Normal values with seed 3; ten levels from 0 to 0.9 in steps of 0.1 give ten outputs per call,
// written into out each iteration.
void BM_QuantileDeciles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> v(n);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  for (auto& x : v) x = normal(rng);
  const std::vector<double> levels{0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  std::vector<double> out(levels.size());
  for (auto _ : state) {
    quantile_type7(v.data(), n, 1, levels.data(), levels.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_QuantileDeciles)->Arg(1 << 16);

void BM_BinRightClosed(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> v(n), out(n);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  for (auto& x : v) x = normal(rng);
  // Nine ascending edges, symmetric about 0, cut the values into right-closed intervals; out has
  // one entry per value.
  const std::vector<double> edges{-1.28, -0.84, -0.52, -0.25, 0, 0.25, 0.52, 0.84, 1.28};
  for (auto _ : state) {
    bin_right_closed(v.data(), n, 1, edges.data(), edges.size(), out.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BinRightClosed)->Arg(1 << 16);

// Neighbour lists: row-major, k = 10 entries per row, the first being the row itself and the other
// nine drawn uniformly from all rows, so repeats and self-references can occur.
void BM_NeighbourConsistency(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t k = 10;
  std::vector<double> pred(n);
  std::vector<std::int64_t> nb(n * k);
  std::mt19937_64 rng(9);
  // The range is [0, n - 1], so n must be at least 1.
  std::uniform_int_distribution<std::int64_t> pos(0, static_cast<std::int64_t>(n) - 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Predictions are 0 or 1 from the generator's lowest bit.
    pred[i] = static_cast<double>(rng() & 1);
    nb[i * k] = static_cast<std::int64_t>(i);
    for (std::size_t j = 1; j < k; ++j) nb[i * k + j] = pos(rng);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(neighbour_consistency(pred.data(), n, nb.data(), k, 5));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_NeighbourConsistency)->Arg(1 << 16);

}  // namespace
