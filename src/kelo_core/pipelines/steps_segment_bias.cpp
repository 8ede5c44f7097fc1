// kelo_core.pipelines.steps: measuring and ranking the bias of segments.
//
// FitSegmentStep splits every segment of the store's segment dictionary into a fitting and a
// validation part, optionally refits the model on the segment, and measures its fit metrics and
// the bias metric (overall, per group, and as the privileged-minus-unprivileged difference) on
// the validation part. RankBiasedSegmentsStep turns those differences into the list of biased
// segments.
#include <string>

#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

constexpr const char* kFitSegmentDoc =
    "Fit a model to every segment in the training dataset and measure it on the segment's own "
    "validation rows\n\n"
    "Every segment is split into a fitting part (70 %) and a validation part (30 %) with the "
    "seed 4; with train_model_segment the model is refitted on the fitting part. The fit "
    "metrics and the bias metric are measured on the validation part, overall and per group, "
    "and the bias metric's privileged-minus-unprivileged difference is kept in "
    "segment_bias_metrics.";

// The output keys, in the order they are written.
constexpr const char* kOutputs[] = {"segment_data",
                                    "segment_fit_metrics",
                                    "segment_bias_metrics",
                                    "failed_fit_segment_labels",
                                    "segment_bias_metrics_segment",
                                    "segment_bias_metrics_protected"};

// Rows of `array` at the positions of a split part, in the part's order.
py::object rows_at(py::handle array, py::handle positions) {
  py::object np = import("numpy");
  return array[np.attr("asarray")(positions, "dtype"_a = np.attr("intp"))];
}

bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Measures one segment's validation part into the output mappings (partial entries stay when a
// metric fails).
void evaluate_segment(py::object self, py::handle label, py::object store, py::dict outputs,
                      py::object x_valid, py::object y_valid, py::object protected_valid,
                      py::tuple parts, py::handle mod) {
  py::object model = self.attr("model");
  py::object pred_valid = model.attr("predict")(x_valid);
  outputs["segment_data"][label] = py::make_tuple(parts[0], parts[1], pred_valid);
  py::dict fit_metrics;
  outputs["segment_fit_metrics"][label] = fit_metrics;

  // The keywords of one metric call: the outcome and group values are read from the store's
  // bias parameters at every call, so a metric sees the parameters as they are at that moment.
  auto kw = [&]() {
    py::object bias = store.attr("bias_params");
    return py::dict("pred"_a = pred_valid, "label"_a = y_valid, "protected"_a = protected_valid,
                    "data"_a = x_valid,
                    "positive_outcome_label"_a = bias.attr("positive_outcome_label"),
                    "negative_outcome_label"_a = bias.attr("negative_outcome_label"),
                    "privileged"_a = bias.attr("privileged"),
                    "unprivileged"_a = bias.attr("unprivileged"));
  };
  py::object metric_protected = mod.attr("metric_protected");
  for (py::handle metric : self.attr("fit_metrics")) {
    py::object name = metric.attr("__name__");
    py::object all_segment = metric(**kw())[name];
    py::object by_group = metric_protected("metric"_a = metric, **kw())[name];
    fit_metrics[name] = py::make_tuple(all_segment, by_group);
  }
  py::object bias_metric = self.attr("bias_metric");
  py::object name = bias_metric.attr("__name__");
  outputs["segment_bias_metrics_segment"][label] = bias_metric(**kw())[name];
  outputs["segment_bias_metrics"][label] =
      mod.attr("metric_diff")("metric"_a = bias_metric, **kw())[name];
  outputs["segment_bias_metrics_protected"][label] =
      metric_protected("metric"_a = bias_metric, **kw())[name];
}

void fit_segments(py::object self, py::object log, py::object pipeline, py::handle mod) {
  py::dict outputs;
  for (const char* key : kOutputs) {
    outputs[key] = std::string(key) == "failed_fit_segment_labels" ? py::object(py::list())
                                                                    : py::object(py::dict());
  }
  py::list failed = outputs["failed_fit_segment_labels"];

  py::object store = pipeline.attr("store");
  py::object segments = store.attr("segment_labels");
  py::object dataset = store.attr("dataset");
  py::object model = self.attr("model");
  py::object x_all = dataset.attr("x_train");
  py::object y_all = dataset.attr("y_train");
  py::object protected_all = dataset.attr("protected_train");
  if (!truthy(model.attr("model_fitted"))) model.attr("fit")(x_all, y_all);

  py::object split = mod.attr("split_dataset");
  const bool refit = truthy(self.attr("train_model_segment"));
  for (py::handle label : segments) {
    py::object mask = segments[label];
    py::object x = x_all[mask], y = y_all[mask], group = protected_all[mask];
    py::tuple parts;
    try {
      py::list fractions;
      for (double f : {0.7, 0.3, 0.0}) fractions.append(f);
      parts = split(x, fractions, 4);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      failed.append(label);
      continue;
    }
    py::object x_fit = rows_at(x, parts[0]), y_fit = rows_at(y, parts[0]);
    py::object x_valid = rows_at(x, parts[1]), y_valid = rows_at(y, parts[1]),
               protected_valid = rows_at(group, parts[1]);
    if (refit) {
      try {
        model.attr("fit")(x_fit, y_fit);
      } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        // A segment is measured with its own fit only: another segment's model would give it
        // a bias figure that is not its own.
        log_exception(log, py::str("Failed to fit the model on segment " + kelo::repr(label)), e);
        failed.append(label);
        continue;
      }
    }
    try {
      evaluate_segment(self, label, store, outputs, x_valid, y_valid, protected_valid, parts, mod);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      log_exception(log, py::str("Failed to calculate failed_fit_segment_labels"), e);
      failed.append(label);
    }
  }

  // With no measured segment, empty results are written all the same, so that an older
  // segment_bias_metrics (an earlier run's, or a parent store's) is never taken for this run's.
  const bool none_measured = py::len(outputs["segment_bias_metrics"]) == 0;
  if (none_measured) log.attr("warning")("no segment could be evaluated");
  for (const char* key : kOutputs) {
    py::object value = outputs[key];
    if (none_measured || py::len(value) > 0) store.attr(key) = value;
  }
}

void rank_segments(py::object self, py::object log, py::object pipeline, py::handle mod) {
  py::object store = pipeline.attr("store");
  store.attr("set_default")("thresholds", py::list());
  py::list entry;
  entry.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", self.attr("cutoff")));
  store.attr("thresholds").attr("extend")(entry);
  py::object metrics;
  try {
    metrics = store.attr("segment_bias_metrics");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log,
                  py::str("There is no segment_bias_metrics in pipeline.store during the "
                          "execution of the RankBiasedSegmentsStep"),
                  e);
    return;
  }
  store.attr("biased_segment_labels") = mod.attr("flag_biased_groups")(metrics, self.attr("cutoff"));
}

void define_fit_segment_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = kFitSegmentDoc;
  ns["__init__"] = method(
      m, "__init__",
      [mod](py::object self, py::object model, py::object fit_metrics, py::object bias_metric,
            py::object train_model_segment) {
        self.attr("model") = model;
        if (truthy(fit_metrics)) {
          self.attr("fit_metrics") = fit_metrics;
        } else {
          py::list defaults;
          defaults.append(mod.attr("accuracy"));
          self.attr("fit_metrics") = defaults;
        }
        self.attr("bias_metric") = bias_metric;
        self.attr("train_model_segment") = train_model_segment;
      },
      py::arg("model"), py::arg("fit_metrics") = py::none(),
      py::arg("bias_metric") = module("metrics").attr("true_pos_rate"),
      py::arg("train_model_segment") = false,
      ":param model: the Model to fit and evaluate (fitted in place)\n"
      ":param fit_metrics: metric functions measured per segment; [accuracy] by default\n"
      ":param bias_metric: the metric whose group difference ranks the segments\n"
      ":param train_model_segment: refit the model on every segment's fitting part");
  ns["execute"] = method(
      m, "execute",
      [mod](py::object self, py::object log, py::object pipeline, py::kwargs) {
        fit_segments(self, log, pipeline, mod);
      },
      py::arg("log"), py::arg("pipeline"),
      "Measure the model on every segment of the store's segment_labels.");
  make_class(m, "FitSegmentStep", py::make_tuple(Step), ns, ABCMeta);
}

void define_rank_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__", [](py::object self, py::object cutoff) { self.attr("cutoff") = cutoff; },
      py::arg("cutoff") = 0.4);
  ns["execute"] = method(
      m, "execute",
      [mod](py::object self, py::object log, py::object pipeline, py::kwargs) {
        rank_segments(self, log, pipeline, mod);
      },
      py::arg("log"), py::arg("pipeline"),
      "List the segments of the largest positive bias differences in biased_segment_labels.");
  make_class(m, "RankBiasedSegmentsStep", py::make_tuple(Step), ns, ABCMeta);
}

void init_segment_bias_steps(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");
  bind_names_from(m, "metrics", {"accuracy", "metric_diff", "true_pos_rate", "metric_protected"});
  bind_names_from(m, "utils", {"flag_biased_groups", "split_dataset"});
  py::object Step = module("pipeline").attr("Step");
  py::object ABCMeta = import("abc").attr("ABCMeta");
  define_fit_segment_step(m, Step, ABCMeta);
  define_rank_step(m, Step, ABCMeta);
}

}  // namespace
KELO_MODULE_INIT(order::kSteps, init_segment_bias_steps);
}  // namespace kelo
