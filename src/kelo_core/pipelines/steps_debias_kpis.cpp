// kelo_core.pipelines.steps, the KPIs of a debias run: the issues the identification found and
// tested, the false-negative KPIs of the repaired model and how far they fell against the data
// pipeline's, reported to the project.
//
// The values are written into a KPI map of the running pipeline's own store, which starts as
// a copy of the map it sees through its parent stores: the data pipeline's KPIs, the baselines
// of every later debias run, stay as that pipeline computed them.
#include "kelo/kpis.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/steps.hpp"

#include <string>

namespace kelo {
namespace {

constexpr const char* kNoRepair =
    "There is no repaired dataset: the repair produced nothing, so no debias KPIs are reported";
constexpr const char* kNoRepairStage =
    "There is no repaired dataset: this debias pipeline only identifies bias sources (it has no "
    "repair stage), so no debias KPIs are reported";
constexpr const char* kNoRepairedDataset =
    "There is no repaired dataset in the pipeline's store, so no debias KPIs are reported";

struct Notice {
  const char* level;
  std::string text;
};

// Why a run ends without a repaired dataset: the identification an evaluation runs again on
// repaired rows (no repair stage by design: said at INFO), a repair stage that produced none,
// a pipeline built to identify only, or a step list of the caller's that made none.
Notice no_repair_notice(py::handle pipeline) {
  const py::object none = py::none();
  py::object evaluation = py::getattr(pipeline, kEvaluatingPipeline, none);
  if (!evaluation.is_none()) {
    return {"info", "No debias KPIs from this pipeline: it is the identification that the "
                    "evaluation pipeline " + str(evaluation.attr("name")) +
                    " runs again on the repaired training rows, which has no repair stage by "
                    "design, so there is no repaired dataset to measure here"};
  }
  py::object repair = py::getattr(pipeline, "repair_pipeline", none);
  py::object identify = py::getattr(pipeline, "identify_pipeline", none);
  if (!repair.is_none()) return {"warning", kNoRepair};
  if (!identify.is_none()) return {"warning", kNoRepairStage};
  return {"warning", kNoRepairedDataset};
}

// The KPI map of the running store itself, copied from the one seen through the chain when
// the store holds none of its own.
py::object own_kpis(py::handle store) {
  py::object visible = store.attr("kpis");
  py::dict attrs = py::reinterpret_borrow<py::object>(store).attr("__dict__");
  const bool chained = attrs.contains("_db") && !attrs["_db"].contains("kpis");
  if (!chained) return visible;
  py::object copy = builtins_attr("dict")(visible);
  store.attr("kpis") = copy;
  return copy;
}

py::object decrease(py::handle baseline, const py::object& current) {
  const double b = py::float_(py::reinterpret_borrow<py::object>(baseline));
  if (b == 0.0) return py::int_(0);
  return py::float_(core::kpi_decrease(b, py::float_(current)));
}

void report_debias_kpis(py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  py::object issues;
  try {
    issues = store.attr("issues_summary");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) return;  // no identification ran: nothing to report
    throw;
  }
  py::int_ found(0);
  for (py::handle segments : issues[py::str("segments")]) found = found + py::int_(py::len(segments));
  py::object tested_per_group = store.attr("nr_issues_tested");
  const py::int_ groups(py::len(pipeline.attr("get_identify_segment_all_labels")()));
  py::object tested = tested_per_group * groups;

  py::object kpis = own_kpis(store);
  kpis["nr_issues_found"] = found;
  kpis["nr_issues_tested"] = tested;
  py::object tags = store.attr("tags");
  kpis["nr_pipelines_run"] = 0;
  kpis["types_pipeline_run"] = builtins_attr("list")(builtins_attr("dict").attr("fromkeys")(tags));

  py::object repaired_datasets = store.attr("repaired_datasets");
  if (py::len(repaired_datasets) == 0) {
    const Notice notice = no_repair_notice(pipeline);
    log.attr(notice.level)(notice.text);
    return;
  }
  py::object dataset = repaired_datasets[py::int_(-1)];
  py::object model;
  try {
    model = pipeline.attr("get_model")();
    if (!truthy(model.attr("model_fitted"))) {
      log.attr("info")("Fitting model on the repaired dataset");
      model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str("The pipeline does not have an available model"), e);
    return;
  }
  py::object predf = predict(model, dataset.attr("x_valid"));

  py::object baselines = pipeline.attr("data_pipeline").attr("store").attr("kpis");
  py::object base_diff = baselines["diff_priv_unpriv_due_mislabel"];
  py::object base_customers = baselines["nr_customers_mislabeled_due_bias"];
  py::object base_gain = baselines["additional_good_customers_potential_gain"];

  const core::FalseNegativeKpis k =
      validation_kpis(predf, dataset, BiasValues(store.attr("bias_params")));
  const KpiValues values = kpi_values(k);
  const py::object& diff = values[2].second;
  const py::object& customers = values[3].second;
  const py::object& gain = values[4].second;
  for (const auto& [key, value] : values) kpis[key] = value;

  py::dict entry;
  entry["pipeline_id"] = pipeline.attr("id");
  entry["pipeline_name"] = pipeline.attr("name");
  entry["nr_issues_found"] = found;
  entry["nr_issues_tested"] = tested;
  for (const auto& [key, value] : values) entry[key] = value;
  const std::pair<const char*, py::object> decreases[] = {
      {"decrease_in_diff_priv_unpriv_due_mislabel", decrease(base_diff, diff)},
      {"decrease_in_nr_customers_mislabeled_due_bias", decrease(base_customers, customers)},
      {"percentage_capture_additional_good_customers", decrease(base_gain, gain)},
  };
  for (const auto& [key, value] : decreases) entry[key] = value;
  for (const auto& [key, value] : decreases) kpis[key] = value;

  pipeline.attr("project").attr("update_kpis")(
      "types_pipeline_run"_a = tags, "nr_pipelines_run"_a = 0, "nr_issues_found"_a = found,
      "nr_issues_tested"_a = tested, "debias_pipeline_kpis"_a = entry,
      "pipeline_object"_a = pipeline);
}

void init_debias_kpis_step(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(m, "__init__",
                          [](py::object self) { self.attr("type") = "debias pipeline"; });
  ns["execute"] = method(
      m, "execute",
      [](py::object, py::object log, py::object pipeline) { report_debias_kpis(log, pipeline); },
      py::arg("log"), py::arg("pipeline"),
      "Count the issues found and tested, compute the repaired model's false-negative KPIs "
      "and their decrease against the data pipeline's, and report them to the project.");
  make_class(m, "DebiasPipelineKPIsStep", py::make_tuple(m.attr("Step")), ns,
             import("abc").attr("ABCMeta"));
}

}  // namespace
KELO_MODULE_INIT(order::kRepairSteps, init_debias_kpis_step);
}  // namespace kelo
