// Evaluation of metric functions of kelo_core.metrics on one set of predictions, for the
// metric steps: each metric over all rows, per group and as a privileged-minus-unprivileged
// difference. The confusion-matrix metrics of the module are answered from one table counted
// once for all of them; any other metric function is called as the group comparisons call it.
#pragma once

#include <memory>
#include <optional>

#include "kelo/confusion.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo {

class Rows;

struct MetricInputs {
  py::object pred, label, protected_, data;
  py::object privileged, unprivileged, positive, negative;
};

class MetricEvaluation {
 public:
  explicit MetricEvaluation(MetricInputs in);
  ~MetricEvaluation();

  // metric(pred=, label=, protected=, data=, the four bias values) as one-entry dict.
  py::dict overall(py::handle metric);
  // What metric_protected(metric, ...) returns.
  py::dict by_group(py::handle metric);
  // What metric_diff(metric, ...) returns.
  py::dict difference(py::handle metric);

  // The three result lists of the metric step, in the order of `metrics`: overall results
  // (not for equal_opportunity, equal_odds_tpr, equal_odds_tnr), group results (not for
  // individual_fairness_cf) and differences (not for accuracy, true_pos_rate, true_neg_rate,
  // individual_fairness_cf), each metric chosen by its __name__.
  struct Families {
    py::list overall, by_group, difference;
  };
  Families families(py::handle metrics);

 private:
  const core::ConfusionTable& table(bool with_group);
  std::pair<py::object, py::object> group_values(py::handle metric, const std::string& name);

  MetricInputs in_;
  std::optional<core::ConfusionTable> all_rows_, grouped_;
};

}  // namespace kelo
