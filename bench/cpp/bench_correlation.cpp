// The correlation kernel on columns of the sizes the segmentation trees hand in.
#include "kelo/correlation.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Fills x with sin(i) and y with cos(3i) plus half of x, so y partly follows x; for every size
// benchmarked both columns hold many distinct values, so the timed call gets past the
// degenerate-case tests into the full coefficient.
void make_columns(std::size_t n, std::vector<double>& x, std::vector<double>& y) {
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(static_cast<double>(i));
    y[i] = std::cos(3.0 * static_cast<double>(i)) + 0.5 * x[i];
  }
}

void BM_SafeCorrelation(benchmark::State& state) {
  std::vector<double> x, y;
  const auto n = static_cast<std::size_t>(state.range(0));
  make_columns(n, x, y);
  for (auto _ : state) benchmark::DoNotOptimize(kelo::core::safe_correlation(x.data(), y.data(), n));
  // Items are rows (iterations times n), so rates compare across the sizes 64, 1024, 16384, 262144
  // and 1048576 that multiplier 16 gives between 64 and 1 << 20.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SafeCorrelation)->RangeMultiplier(16)->Range(64, 1 << 20);

void BM_SafeCorrelationMasked(benchmark::State& state) {
  std::vector<double> x, y;
  const auto n = static_cast<std::size_t>(state.range(0));
  make_columns(n, x, y);
  std::vector<std::uint8_t> mask(n);
  // Each mask byte is the comparison's 0 or 1; rows whose product is a multiple of 3 get 0 and are
  // skipped by the masked kernel.
  for (std::size_t i = 0; i < n; ++i) mask[i] = (i * 2654435761u) % 3 != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kelo::core::safe_correlation_masked(x.data(), y.data(), mask.data(), n));
  // Counts all n rows, skipped ones too, so the masked rate reads against the unmasked one on the
  // same scale.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SafeCorrelationMasked)->RangeMultiplier(16)->Range(64, 1 << 20);

}  // namespace
