// kelo_core.pipelines.steps: NearestNeighborsStep, the ten nearest training rows of every
// training row (scikit-learn's ball tree, after standard scaling by default).
#include "kelo_core/bind/common.hpp"
#include "kelo_core/column_numbers.hpp"
#include "kelo_core/pipelines/issue_stats.hpp"

namespace kelo {
namespace {

constexpr const char* kDoc = R"( Find the ten nearest training rows of every training row

Writes nearest_neighbors = {"indxs": row positions, "distances": distances}, one row per
training row and ten columns, nearest first (a row's nearest neighbour is itself, or a row
identical to it).

:param n_neighbors: kept as nr_neighbors; the search always asks for ten neighbours, so a
    step built with n_neighbors=5 still gives ten columns
:param scale_data: standard-scale the rows before the search (True)
)";

// Used both as the search size and as the default stored in nr_neighbors; run_neighbors never
// reads nr_neighbors.
constexpr int kNeighbours = 10;

void run_neighbors(py::object self, py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  // Only scale_data is registered; nr_neighbors is not.
  issues::register_thresholds(store, "NearestNeighborsStep", self, {"scale_data"});
  py::object rows;
  try {
    // A missing dataset or x_train raises AttributeError, which is logged and ends the step
    // without writing nearest_neighbors; any other error propagates.
    rows = column_numbers::number_table(store.attr("dataset").attr("x_train"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log,
                  py::str("No dataset available at pipeline.store.dataset                for "
                          "NearestNeighborsStep"),
                  e);
    return;
  }
  // The scaler is fitted and applied to the same rows, so the search runs in the scaled space.
  if (truthy(self.attr("scale_data"))) {
    py::object scaler = import("sklearn.preprocessing").attr("StandardScaler")();
    scaler.attr("fit")(rows);
    rows = scaler.attr("transform")(rows);
  }
  // With fewer than ten training rows, scikit-learn raises when kneighbors is called.
  py::object search = import("sklearn.neighbors")
                          .attr("NearestNeighbors")("n_neighbors"_a = kNeighbours,
                                                    "algorithm"_a = "ball_tree");
  search.attr("fit")(rows);
  // Querying with the fitted rows themselves is why each row's first neighbour is itself at
  // distance 0.
  py::tuple found = search.attr("kneighbors")(rows);
  py::dict result;
  // kneighbors returns (distances, indices), so the two entries are swapped into named keys.
  result["indxs"] = found[1];
  result["distances"] = found[0];
  store.attr("nearest_neighbors") = result;
}

void init_neighbors_step(py::module_&) {
  issues::define_step("NearestNeighborsStep", kDoc,
                      {{"n_neighbors", "nr_neighbors", py::int_(kNeighbours)},
                       {"scale_data", "scale_data", py::bool_(true)}},
                      run_neighbors);
}

}  // namespace
// After the module's own init, which binds Step into it.
KELO_MODULE_INIT(order::kSteps + 1, init_neighbors_step);
}  // namespace kelo
