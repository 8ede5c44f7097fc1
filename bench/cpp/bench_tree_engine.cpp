// Growth engine of the segmentation trees on a synthetic table: 12 continuous and 6
// categorical columns, a binary protected column, a label depending on the group; minimum
// segment 1,000 rows, depth 5. The package-level comparison with scikit-learn is
// bench/py/bench_trees.py.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kelo/tree_engine.hpp"
#include "kelo/tree_stats.hpp"

namespace tree = kelo::core::tree;

namespace {

// 19 columns: 0-11 continuous normals scaled by c + 1, 12-17 categorical codes (also stored as
// doubles in values), 18 the 0/1 protected group; sorted and codes are filled only for their own
// column kinds, and flags pack group and label bits per row.
struct Table {
  std::size_t n;
  std::vector<std::vector<double>> values;
  std::vector<std::vector<std::uint32_t>> sorted;
  std::vector<std::vector<std::int32_t>> codes;
  std::vector<std::int32_t> levels;
  std::vector<std::uint8_t> flags;
  std::vector<double> label;

  explicit Table(std::size_t rows) : n(rows) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    values.resize(19);
    codes.resize(19);
    levels.resize(19, 0);
    for (int c = 0; c < 12; ++c) {
      for (std::size_t r = 0; r < n; ++r) values[c].push_back(normal(gen) * (c + 1));
    }
    for (int c = 12; c < 18; ++c) {
      // Integer division gives 3, 4, 6, 8, 10 and 12 levels for columns 12 to 17; codes run 0 to
      // levels - 1.
      levels[c] = 3 + (9 * (c - 12)) / 5;
      std::uniform_int_distribution<int> lv(0, levels[c] - 1);
      for (std::size_t r = 0; r < n; ++r) {
        const int v = lv(gen);
        codes[c].push_back(v);
        values[c].push_back(v);
      }
    }
    std::bernoulli_distribution coin(0.5);
    for (std::size_t r = 0; r < n; ++r) {
      const bool priv = coin(gen);
      values[18].push_back(priv ? 1.0 : 0.0);
      // The label rises with column 0 and the privileged group, falls with the code of column 13,
      // plus unit noise, thresholded at 0.5.
      const bool pos =
          0.8 * values[0][r] - 0.3 * values[13][r] + 0.9 * priv + normal(gen) > 0.5;
      label.push_back(pos ? 1.0 : 0.0);
      flags.push_back((priv ? tree::kPrivileged : tree::kUnprivileged) |
                      (pos ? tree::kPositive : 0));
    }
    // Sorting after all values are pushed keeps the data pointers stable; each entry is the row
    // order of one continuous column.
    for (int c = 0; c < 12; ++c) sorted.push_back(tree::sort_rows(values[c].data(), n));
  }

  // The Spec holds raw pointers into this Table's vectors, so the Table must outlive it; the
  // static in table() does. Column 18 gets only values, its role left at the default.
  tree::Spec spec(tree::Kind kind, std::vector<std::int32_t> scored) const {
    tree::Spec s;
    s.kind = kind;
    s.n_rows = n;
    s.columns.resize(19);
    for (int c = 0; c < 12; ++c) {
      s.columns[c] = {tree::Role::kContinuous, values[c].data(), sorted[c].data()};
    }
    for (int c = 12; c < 18; ++c) {
      s.columns[c].role = tree::Role::kCategorical;
      s.columns[c].values = values[c].data();
      s.columns[c].codes = codes[c].data();
      s.columns[c].n_levels = levels[c];
    }
    s.columns[18].values = values[18].data();
    s.flags = flags.data();
    // Proxy trees target the protected column itself, the other kinds the label.
    s.y = kind == tree::Kind::kProxy ? values[18].data() : label.data();
    s.scored = std::move(scored);
    s.min_samples = 1000;
    s.max_depth = 5;
    s.threshold = 2.5;
    return s;
  }
};

// Built once on first call and shared by every benchmark; every call returns the 100,000-row table
// whatever n is.
const Table& table(std::size_t n) {
  static Table t100k(100000);
  return t100k;
  (void)n;
}

// Times sort_rows of column 3 alone; a fresh row order is returned each iteration.
void BM_SortColumn(benchmark::State& state) {
  const Table& t = table(100000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree::sort_rows(t.values[3].data(), t.n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.n));
}
BENCHMARK(BM_SortColumn)->Unit(benchmark::kMillisecond);

void BM_GrowSkew(benchmark::State& state) {
  // An empty scored list: the skew tree scores no column.
  const tree::Spec s = table(100000).spec(tree::Kind::kSkew, {});
  for (auto _ : state) benchmark::DoNotOptimize(tree::grow(s));
}
BENCHMARK(BM_GrowSkew)->Unit(benchmark::kMillisecond);

void BM_GrowProxyScoreFeature(benchmark::State& state) {
  // Scores column 3 only.
  const tree::Spec s = table(100000).spec(tree::Kind::kProxy, {3});
  for (auto _ : state) benchmark::DoNotOptimize(tree::grow(s));
}
BENCHMARK(BM_GrowProxyScoreFeature)->Unit(benchmark::kMillisecond);

void BM_GrowCorrelationScoreFeature(benchmark::State& state) {
  const tree::Spec s = table(100000).spec(tree::Kind::kCorrelation, {3});
  for (auto _ : state) benchmark::DoNotOptimize(tree::grow(s));
}
BENCHMARK(BM_GrowCorrelationScoreFeature)->Unit(benchmark::kMillisecond);

// Argument: threads (0: the default, KELO_NUM_THREADS or every hardware thread).
void BM_GrowProxyAllColumns(benchmark::State& state) {
  // Every column 0 to 18, the protected column included.
  std::vector<std::int32_t> all;
  for (int c = 0; c < 19; ++c) all.push_back(c);
  tree::Spec s = table(100000).spec(tree::Kind::kProxy, all);
  s.levels_skip_split_column = true;
  // The argument runs 1 and then 0, the default thread count, so the two rows show single-threaded
  // against default scaling.
  s.threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tree::grow(s));
}
BENCHMARK(BM_GrowProxyAllColumns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GrowCorrelationAllColumns(benchmark::State& state) {
  std::vector<std::int32_t> all;
  // Columns 0 to 17: the protected column 18 is left out of the scored set.
  for (int c = 0; c < 18; ++c) all.push_back(c);
  tree::Spec s = table(100000).spec(tree::Kind::kCorrelation, all);
  s.threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tree::grow(s));
}
BENCHMARK(BM_GrowCorrelationAllColumns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
