// The neighbour search of the individual-fairness metrics.
//
// The neighbours are those of scikit-learn's ball tree over the standardised table. The ball
// tree returns the exact nearest rows; only its order among equally near rows is its own (it
// depends on the tree's traversal and its final sort). So every row is first searched
// natively against all rows (kelo/nearest.hpp, on the package's threads), keeping its eleven
// nearest: a row whose eleven distances are strictly apart has one answer that any exact
// search gives. Rows with two equal or nearly equal distances among them (the tolerances cover
// last-bit differences of rounding, the tree's pruning bounds included) are asked of the ball
// tree itself: its answer for one row does not depend on which other rows are queried.
//
// All-against-all costs rows^2 x columns; above kNativeRowLimit rows, and for tables the
// native search does not take (not a float array, missing or infinite values, fewer than ten
// rows), the ball tree searches every row on the package's threads, as scikit-learn raises
// its own errors for what it refuses.
#include "kelo_core/metrics_neighbours.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kelo/nearest.hpp"
#include "kelo/workers.hpp"
#include "kelo_core/column_numbers.hpp"

namespace kelo {
namespace {

constexpr std::size_t kNeighbours = 10;
// One more than the neighbours: where the tenth and the eleventh are as near, the ball tree
// chooses which of them is a neighbour.
constexpr std::size_t kCompared = kNeighbours + 1;
constexpr std::size_t kNativeRowLimit = 200000;
// Two distances count as equal when closer than this share of the larger (last-bit rounding
// differences are far smaller)...
constexpr double kCloseDistances = 1e-9;
// ...or than this share of the table's diameter: the tree prunes with bounds whose rounding
// error grows with the distances to its balls' centres, not with those of the nearest rows.
constexpr double kCloseToDiameter = 1e-12;

using Table = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object fitted_ball_tree(py::handle scaled, int threads) {
  py::object search = import("sklearn.neighbors")
                          .attr("NearestNeighbors")("n_neighbors"_a = kNeighbours,
                                                    "algorithm"_a = "ball_tree",
                                                    "n_jobs"_a = threads);
  search.attr("fit")(scaled);
  return search;
}

NeighbourPositions tree_positions(py::handle search, py::handle queries) {
  py::tuple found = search.attr("kneighbors")(queries);
  return as_array<std::int64_t>(found[1]);
}

// The scaled table as contiguous doubles when the native search takes it.
std::optional<Table> native_table(py::handle scaled) {
  if (!py::isinstance<py::array>(scaled)) return std::nullopt;
  const auto array = py::reinterpret_borrow<py::array>(scaled);
  if (array.ndim() != 2 || array.dtype().kind() != 'f') return std::nullopt;
  const auto n = static_cast<std::size_t>(array.shape(0));
  const auto cols = static_cast<std::size_t>(array.shape(1));
  if (n < kNeighbours || n > kNativeRowLimit || cols == 0) return std::nullopt;
  Table table = Table::ensure(scaled);
  if (!table) throw py::error_already_set();
  if (!core::all_finite(table.data(), n * cols)) return std::nullopt;
  return table;
}

}  // namespace

NeighbourSearch find_neighbours(py::handle given) {
  py::object data = column_numbers::number_table(given);  // numbers held as objects too
  py::object scaler = import("sklearn.preprocessing").attr("StandardScaler")();
  scaler.attr("fit")(data);
  py::object scaled = scaler.attr("transform")(data);
  const unsigned threads = core::default_threads();
  const std::optional<Table> table = native_table(scaled);
  if (!table) {
    NeighbourPositions positions =
        tree_positions(fitted_ball_tree(scaled, static_cast<int>(threads)), scaled);
    return {positions, import("numpy").attr("arange")(positions.shape(0))};
  }

  const auto n = static_cast<std::size_t>(table->shape(0));
  const auto cols = static_cast<std::size_t>(table->shape(1));
  const std::size_t k = std::min(kCompared, n);
  std::vector<double> distances(n * k);
  std::vector<std::int64_t> nearest(n * k);
  std::vector<std::int64_t> unsure;
  {
    py::gil_scoped_release nogil;
    core::nearest_rows(table->data(), n, cols, k, threads, distances.data(), nearest.data());
    const double diameter = 2.0 * core::largest_row_norm(table->data(), n, cols);
    unsure = core::rows_with_close_distances(distances.data(), n, k, kCloseDistances,
                                             kCloseToDiameter * diameter);
  }
  NeighbourPositions positions({n, kNeighbours});
  std::int64_t* out = positions.mutable_data();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(nearest.data() + i * k, kNeighbours, out + i * kNeighbours);
  }
  py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(unsure.size()), unsure.data());
  if (!unsure.empty()) {
    const NeighbourPositions found = tree_positions(
        fitted_ball_tree(scaled, static_cast<int>(threads)), scaled.attr("__getitem__")(rows));
    for (std::size_t j = 0; j < unsure.size(); ++j) {
      std::copy_n(found.data() + j * kNeighbours, kNeighbours,
                  out + static_cast<std::size_t>(unsure[j]) * kNeighbours);
    }
  }
  return {positions, rows};
}

namespace {

void init_metric_neighbours(py::module_&) {
  py::module_ m = module("metrics");
  // The search's result and the rows the ball tree answered, for tests and benchmarks.
  def_function(
      m, "_nearest_neighbours",
      [](py::object data) {
        NeighbourSearch found = find_neighbours(data);
        return py::make_tuple(found.positions, found.rows_from_tree);
      },
      py::arg("data"));
}

}  // namespace
KELO_MODULE_INIT(order::kMetrics + 1, init_metric_neighbours);
}  // namespace kelo
