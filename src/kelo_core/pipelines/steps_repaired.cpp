// kelo_core.pipelines.steps, the repaired model: fitting it on the newest repaired dataset,
// measuring it with the pipeline's metrics, and counting how its validation predictions differ
// from the baseline pipeline's.
//
// In a debias run the baseline pipeline and the running pipeline hold one model object, which
// the repair refits. So that the comparison still has a baseline, the fitting step keeps the
// predictions the model made before it was refitted (`baseline_pred` in the running store);
// the comparison takes them when both pipelines hold the same model object.
#include <optional>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/metrics.hpp"
#include "kelo_core/pipelines/steps.hpp"

namespace kelo {
namespace {

constexpr const char* kNoRepairedForFit =
    "No repaired datasets are available in the                pipeline store for the "
    "FitRepairedModelStep";
constexpr const char* kEmptyForFit = "There were no repaired datasets available";
constexpr const char* kNoRepairedForMetrics =
    " There is no repaired dataset available for CalculateRepairedMetricsStep";

// The repaired dataset a step works on: the newest one, unless the step names another by
// position (`repaired_dataset_index`) or by Dataset id (`repaired_dataset_id`). An index of 0
// counts as unset. Logs `missing` when the store has no list and `empty` when the newest is
// asked of an empty one, and then answers nothing.
std::optional<py::object> chosen_repaired(py::handle self, py::handle pipeline, py::handle log,
                                          const char* missing, const char* empty) {
  py::object datasets;
  try {
    datasets = pipeline.attr("store").attr("repaired_datasets");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str(missing), e);
    return std::nullopt;
  }
  py::object index = self.attr("repaired_dataset_index");
  py::object id = self.attr("repaired_dataset_id");
  if (truthy(index)) return datasets[index];
  if (truthy(id)) {
    for (py::handle d : datasets) {
      if (py::object(d.attr("id")).equal(id)) return py::reinterpret_borrow<py::object>(d);
    }
    raise(PyExc_ValueError, "no repaired dataset has the id " + kelo::repr(id));
  }
  try {
    return datasets[py::int_(-1)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    log_exception(log, py::str(empty), e);
    return std::nullopt;
  }
}

void fit_repaired(py::object self, py::object log, py::object pipeline) {
  const auto dataset =
      chosen_repaired(self, pipeline, log, kNoRepairedForFit, kEmptyForFit);
  if (!dataset) return;
  py::object model = pipeline.attr("get_model")();
  if (!truthy(model.attr("model_fitted"))) {
    log.attr("info")("Fitting model");
  } else if (truthy(self.attr("refit"))) {
    // The model's decisions before the repair, for the comparison with the baseline.
    pipeline.attr("store").attr("baseline_pred") = predict(model, dataset->attr("x_valid"));
    log.attr("info")("Refitting model");
  } else {
    return;
  }
  model.attr("fit")(dataset->attr("x_train"), dataset->attr("y_train"));
}

void define_fit_repaired_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::dict ns;
  ns["__doc__"] = "Fit the model to a repaired dataset in the pipeline store.";
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object index, py::object id, py::object refit) {
        self.attr("refit") = refit;
        self.attr("repaired_dataset_index") = index;
        self.attr("repaired_dataset_id") = id;
      },
      py::arg("repaired_dataset_index") = py::none(), py::arg("repaired_dataset_id") = py::none(),
      py::arg("refit") = true);
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        fit_repaired(self, log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Fit the pipeline's model on the training rows of the newest repaired dataset.");
  make_class(m, "FitRepairedModelStep", py::make_tuple(Step), ns, ABCMeta);
}

// ---- measuring ----------------------------------------------------------------------------

void measure_repaired(py::object self, py::object log, py::object pipeline) {
  const auto repaired =
      chosen_repaired(self, pipeline, log, kNoRepairedForMetrics, kNoRepairedForMetrics);
  if (!repaired) return;
  if (self.attr("pred").is_none()) {
    self.attr("pred") = predict(pipeline.attr("model"), repaired->attr("x_valid"));
  }
  // The pipeline's metrics, or the distinct metrics of both lists (first occurrence first).
  py::object metrics = pipeline.attr("metrics");
  py::object extra = self.attr("step_metrics");
  if (truthy(extra)) {
    py::list both = builtins_attr("list")(metrics);
    for (py::handle f : extra) both.append(f);
    metrics = builtins_attr("list")(builtins_attr("dict").attr("fromkeys")(both));
  }
  py::object store = pipeline.attr("store");
  const BiasValues bias(store.attr("bias_params"));
  MetricInputs in{self.attr("pred"), repaired->attr("y_valid"), repaired->attr("protected_valid"),
                  store.attr("dataset").attr("x_valid"), bias.privileged, bias.unprivileged,
                  bias.positive, bias.negative};
  auto results = MetricEvaluation(in).families(metrics);
  py::object name = pipeline.attr("name");
  store.attr("computed_metrics")[name] = results.overall;
  store.attr("diff_metrics")[name] = results.difference;
  store.attr("protected_metrics")[name] = results.by_group;
  log.attr("info")("Computed metrics for the repaired dataset");
}

void define_repaired_metrics_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object index, py::object id, py::object pred,
         py::object step_metrics) {
        self.attr("step_metrics") = step_metrics;
        self.attr("pred") = pred;
        self.attr("repaired_dataset_index") = index;
        self.attr("repaired_dataset_id") = id;
      },
      py::arg("repaired_dataset_index") = py::none(), py::arg("repaired_dataset_id") = py::none(),
      py::arg("pred") = py::none(), py::arg("step_metrics") = py::none());
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        measure_repaired(self, log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Evaluate the metrics on the validation rows of the newest repaired dataset, into the "
      "store under the pipeline's name.");
  make_class(m, "CalculateRepairedMetricsStep", py::make_tuple(Step), ns, ABCMeta);
}

// ---- changed predictions ------------------------------------------------------------------

constexpr const char* kChangeStatsDoc =
    "Summarize changes in predictions for the validation dataset between a baseline_pipeline "
    "and a pipeline with a repaired dataset.";
constexpr const char* kLengthMismatch =
    "The length of the array with model predictions for the baseline pipeline validation "
    "dataset is different than the length of the array with model predictions for the "
    "pipeline validation dataset. The two arrays with predictions cannot be compared";

// Runs `body`; an AttributeError it raises is logged with `message` and answers false.
template <typename F>
bool guarded(py::handle log, const char* message, F&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str(message), e);
    return false;
  }
}

// The model of `pipeline`, fitted on the dataset's training rows when it is not fitted yet.
py::object fitted_model(py::handle pipeline, py::handle dataset, py::handle log,
                        const char* announce) {
  py::object model = pipeline.attr("get_model")();
  if (!truthy(model.attr("model_fitted"))) {
    log.attr("info")(announce);
    model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
  }
  return model;
}

void compare_predictions(py::object self, py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  py::object repaired;
  try {
    repaired = store.attr("repaired_datasets")[py::int_(-1)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    log_exception(log, py::str("There are no repaired datasets to compare to the initial dataset"),
                  e);
    return;
  }
  py::object model;
  if (!guarded(log, "The pipeline does not have an available model", [&] {
        model = fitted_model(pipeline, repaired, log, "Fitting model on the repaired dataset");
      })) {
    return;
  }
  py::object predf = predict(model, repaired.attr("x_valid"));

  py::object baseline_pipeline = self.attr("baseline_pipeline");
  py::object baseline;
  if (!guarded(log, "There is no dataset available for the baseline pipeline",
               [&] { baseline = baseline_pipeline.attr("store").attr("dataset"); })) {
    return;
  }
  py::object predi;
  if (!guarded(log, "There is no model available for the baseline pipeline", [&] {
        // One model object serves both pipelines: its predictions from before the repair
        // are the baseline's, when the fitting step kept them.
        py::object baseline_model = baseline_pipeline.attr("get_model")();
        if (baseline_model.is(model) && py::hasattr(store, "baseline_pred")) {
          predi = store.attr("baseline_pred");
          return;
        }
        baseline_model = fitted_model(baseline_pipeline, baseline, log,
                                      "Fitting model on the baseline pipeline dataset");
        predi = predict(baseline_model, baseline.attr("x_valid"));
      })) {
    return;
  }
  if (py::len(predf) != py::len(predi)) raise(PyExc_IndexError, kLengthMismatch);

  for (py::handle metric : self.attr("metrics")) {
    py::object bias = store.attr("bias_params");
    store.attr("compared_pred_metrics") =
        metric("predi"_a = predi, "predf"_a = predf,
               "positive_outcome_label"_a = bias.attr("positive_outcome_label"),
               "negative_outcome_label"_a = bias.attr("negative_outcome_label"));
    log.attr("info")("Compare pipeline predictions");
  }
}

void define_change_stats_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = kChangeStatsDoc;
  ns["__init__"] = method(
      m, "__init__",
      [mod](py::object self, py::object baseline_pipeline, py::object metrics) {
        if (!truthy(metrics)) {
          py::list only;
          only.append(mod.attr("predictions_changed"));
          metrics = only;
        }
        self.attr("metrics") = metrics;
        self.attr("baseline_pipeline") = baseline_pipeline;
      },
      py::arg("baseline_pipeline") = py::none(), py::arg("metrics") = py::none());
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        compare_predictions(self, log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Compare the repaired model's validation predictions with the baseline pipeline's, "
      "into the store's compared_pred_metrics.");
  make_class(m, "CalculatePipelineChangeStatsStep", py::make_tuple(Step), ns, ABCMeta);
}

void init_repaired_model_steps(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");
  py::object Step = m.attr("Step");
  py::object ABCMeta = import("abc").attr("ABCMeta");
  define_fit_repaired_step(m, Step, ABCMeta);
  define_repaired_metrics_step(m, Step, ABCMeta);
  define_change_stats_step(m, Step, ABCMeta);
}

}  // namespace
KELO_MODULE_INIT(order::kRepairSteps, init_repaired_model_steps);
}  // namespace kelo
