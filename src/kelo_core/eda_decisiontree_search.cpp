// kelo_core.eda_decisiontree: the split search through the Python-level scorers, and the
// scores of a split's sides and of a segment.
#include <cmath>
#include <limits>
#include <string>

#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::eda_tree {
namespace {

// The quantile step of the threshold candidates: min_samples of the node's rows, at least 1 %.
double quantile_step(double min_samples, double n_samples) {
  // For example, min_samples 20 of 1000 rows gives 0.02, while 5 of 1000 gives 0.005, which is
  // raised to the 0.01 floor.
  const double ratio = min_samples / n_samples;
  return ratio > 0.01 ? ratio : 0.01;
}

}  // namespace

py::object threshold_candidates(py::object column, double min_samples, double n_samples) {
  // Thresholds over the values present: a missing value never becomes a threshold.
  py::object values = np().attr("asarray")(column.attr("dropna")());
  const double step = quantile_step(min_samples, n_samples);
  py::list probs;
  const double k = std::floor(1.0 / step);
  // The probabilities are i·step for i from 1 to floor(1/step)−1. A step of 0.3 gives 0.3 and 0.6.
  // A step of 0.6 gives none, which leaves the thresholds empty and so triggers the fallback
  // below.
  for (double i = 1; i < k; i += 1) probs.append(i * step);
  py::object thresholds = np().attr("array")(py::list());
  if (py::len(values) > 0 && py::len(probs) > 0) {
    thresholds = np().attr("unique")(np().attr("quantile")(values, probs));
  }
  // Fewer than two distinct quantiles fall back to numpy's unique of all values present, which is
  // sorted.
  if (py::len(thresholds) < 2) thresholds = np().attr("unique")(values);
  return thresholds;
}

// Every feature is scanned in column order over x_mask's rows. The strict > keeps the first of
// tied best scores, and a NaN score never wins. With no candidate at all, the result is (-inf,
// None, None).
py::tuple find_best_split(py::object self) {
  const bool trace = debug_on();
  double best_score = -std::numeric_limits<double>::infinity();
  py::object best_col = py::none(), best_item = py::none();
  py::object x = self.attr("x"), x_mask = self.attr("x_mask");
  const py::ssize_t n_features = self.attr("number_of_features").cast<py::ssize_t>();
  auto consider = [&](double s, py::ssize_t c, py::handle v) {
    if (s > best_score) {
      best_score = s;
      best_col = py::int_(c);
      best_item = py::reinterpret_borrow<py::object>(v);
    }
  };
  for (py::ssize_t c = 0; c < n_features; ++c) {
    py::object label = x.attr("columns")[py::int_(c)];
    py::object column = tree_columns::column_values(x_mask, py::int_(c));
    if (truthy(self.attr("is_categorical")(label))) {
      if (trace) debug("Testing split on categorical colummn " + str(label));
      py::object items = import("pandas").attr("unique")(column);
      if (trace) debug(str(label) + " split values =  " + str(items));
      if (py::len(items) < 2) {
        if (trace) debug("No split");
        continue;
      }
      for (py::handle v : items) {
        // A candidate that leaves a side without rows is never a split.
        py::object eq = np().attr("asarray")(column.attr("__eq__")(v), "dtype"_a = "bool");
        const std::size_t n_eq = np().attr("count_nonzero")(eq).cast<std::size_t>();
        // A count of zero or of every row leaves one side empty.
        if (n_eq == 0 || n_eq == py::len(column)) continue;
        const double s = self.attr("score_split_categorical")(v, c).cast<double>();
        if (trace) debug("Split Score = " + str(py::float_(s)));
        consider(s, c, v);
      }
    } else if (truthy(self.attr("is_continuous")(label))) {
      if (trace) debug("Testing split on continuous colummn " + str(label));
      // A column with fewer than two distinct values cannot split.
      if (py::len(import("pandas").attr("unique")(column)) < 2) {
        if (trace) debug("No split");
        continue;
      }
      const double n = self.attr("number_of_samples").cast<double>();
      const double min_samples = self.attr("min_samples").cast<double>();
      py::object thresholds = threshold_candidates(column, min_samples, n);
      if (trace) {
        debug("Quantile Step = " + str(py::float_(quantile_step(min_samples, n))));
        debug(str(label) + " split values =  " + str(thresholds));
      }
      for (py::handle t : thresholds) {
        py::object le = np().attr("asarray")(column.attr("__le__")(t), "dtype"_a = "bool");
        py::object gt = np().attr("asarray")(column.attr("__gt__")(t), "dtype"_a = "bool");
        // The largest threshold usually leaves the > side empty and is skipped here.
        if (!truthy(le.attr("any")()) || !truthy(gt.attr("any")())) continue;
        const double s = self.attr("score_split_continuous")(t, c).cast<double>();
        if (trace) debug("Split Score at " + str(t) + " = " + str(py::float_(s)));
        consider(s, c, t);
      }
    }
  }
  return py::make_tuple(best_score, best_col, best_item);
}

// Either side with fewer than two rows scores 0. Otherwise the result is the larger of the two
// side scores, for example 0.3 and 0.5 give 0.5. A NaN on the second side yields NaN, while a NaN
// on the first side is replaced by the second side's score.
double score_split(py::object self, py::object value, py::object col_idx, bool categorical) {
  py::object column = tree_columns::column_values(self.attr("x_mask"), col_idx);
  py::object lhs = np().attr("asarray")(
      categorical ? column.attr("__eq__")(value) : column.attr("__le__")(value), "dtype"_a = "bool");
  py::object rhs = np().attr("asarray")(
      categorical ? column.attr("__ne__")(value) : column.attr("__gt__")(value), "dtype"_a = "bool");
  const py::ssize_t n_l = np().attr("count_nonzero")(lhs).cast<py::ssize_t>();
  const py::ssize_t n_r = np().attr("count_nonzero")(rhs).cast<py::ssize_t>();
  const bool trace = debug_on();
  if (!categorical && trace) {
    debug(" <= " + str(value) + " = " + std::to_string(n_l) + " , > " + str(value) + " = " +
          std::to_string(n_r));
  }
  if (n_l < 2 || n_r < 2) return 0.0;
  double running = 0.0;
  py::object label = self.attr("x").attr("columns")[col_idx];
  // The search reads only the distances: with the built-in Hellinger test no permutation null
  // is drawn for a side (unless a subclass scores the sides itself).
  py::module_ eda_mod = import("kelo_core.pipelines.eda_pipeline");
  // The shortcut holds only when the metric is the module's hellinger_distance itself and the
  // node's class inherits the base class's _score_masked_segment unchanged.
  const bool distance_only =
      self.attr("distance_metric").is(eda_mod.attr("hellinger_distance")) &&
      py::type::of(self).attr("_score_masked_segment").is(
          classes().tree.attr("_score_masked_segment"));
  for (const py::object& side : {lhs, rhs}) {
    const double s =
        distance_only
            ? eda_mod.attr("calculate_hellinger_distance")(self.attr("y"),
                                                           self.attr("y_mask")[side])
                  .cast<double>()
            : unpack(self.attr("_score_masked_segment")(side), 2)[0].cast<double>();
    if (trace) {
      debug("Scoring for split at feature " + str(label) + " at value " + str(value) + " is " +
            str(py::float_(s)));
    }
    if (!(running > s)) running = s;
  }
  return running;
}

py::tuple test_pair(py::object self, py::object reference, py::object sample) {
  // Only the metric result's first two items, the statistic and the p-value, are kept.
  py::object r = self.attr("distance_metric")(reference, sample);
  return py::make_tuple(r[py::int_(0)], r[py::int_(1)]);
}

}  // namespace kelo::eda_tree
