// The package entries of kelo_core and kelo_core.pipelines: bind the public names of the
// modules in their fixed order, subscribe the database handlers, greet an interactive user,
// publish the version and the export lists.
//
// Every public name is one row of kPublicNames. A module or name that is not part of this
// build is skipped, so the export lists name exactly what the package holds.
#include "kelo_core/bind/common.hpp"

#include <algorithm>
#include <cstring>

namespace kelo {
namespace {

constexpr int kNotExported = -1;

// One public name: the module that defines it (relative to the package; "pipelines.*" names
// are also attributes of kelo_core.pipelines), and its positions in the export lists of the
// package and of kelo_core.pipelines (kNotExported: an attribute, but not exported).
struct PublicName {
  const char* module;
  const char* name;
  int package_all;
  int pipelines_all;
};

// In binding order. `__version__` is set by the package entry itself (module nullptr).
constexpr PublicName kPublicNames[] = {
    {"biasparams", "BiasParams", 0, kNotExported},
    {"decisiontree", "ProxyIssueDecisionTree", 4, kNotExported},
    {"decisiontree", "CorrelationIssueDecisionTree", 5, kNotExported},
    {"decisiontree", "SkewIssueDecisionTree", 6, kNotExported},
    {"eda_decisiontree", "KeloEDADecisionTree", 9, kNotExported},
    {"dataset", "Dataset", 1, kNotExported},
    {"simple_dataset", "SimpleDataset", 7, kNotExported},
    {"simple_dataset", "SimpleDatasetBuilder", 8, kNotExported},
    {"dataset_loader", "DatasetLoader", 2, kNotExported},
    {"dataset_loader", "dataset_loader_from_csv", 11, kNotExported},
    {"dataset_loader", "dataset_loader_from_pandas", 3, kNotExported},
    {"metrics", "accuracy", 38, kNotExported},
    {"metrics", "demographic_parity", 42, kNotExported},
    {"metrics", "equal_odds_tnr", 43, kNotExported},
    {"metrics", "equal_odds_tpr", 44, kNotExported},
    {"metrics", "equal_opportunity", 41, kNotExported},
    {"metrics", "metric_diff", 45, kNotExported},
    {"metrics", "metric_protected", 46, kNotExported},
    {"metrics", "true_neg_rate", 40, kNotExported},
    {"metrics", "true_pos_rate", 39, kNotExported},
    {"metrics", "predictions_changed", 56, kNotExported},
    {"metrics", "individual_fairness", 80, kNotExported},
    {"metrics", "individual_fairness_cf", 81, kNotExported},
    {"model", "DefaultLogisticRegression", 37, kNotExported},
    {"model", "DefaultRandomForestClassifier", 35, kNotExported},
    {"model", "DefaultXGBoostClassifier", 36, kNotExported},
    {"model", "Model", 34, kNotExported},
    {"pipeline", "Pipeline", 22, kNotExported},
    {"pipeline", "Step", 23, kNotExported},
    {"pipeline", "PipelineState", 65, kNotExported},
    {"pipelines.data_pipeline", "DataPipeline", 24, 0},
    {"pipelines.debias_pipeline", "DebiasPipeline", 25, 1},
    {"pipelines.debias_pipeline", "EvaluateSourcesBiasStep", 63, 23},
    {"pipelines.identify_pipeline", "IdentifyBiasSources", 26, 2},
    {"pipelines.identify_pipeline", "IdentifyFeatureLeakPipeline", 73, 29},
    {"pipelines.identify_pipeline_auto", "IdentifyBiasSourcesAuto", 27, 3},
    {"pipelines.identify_pipeline_auto", "IdentifyFeatureLeakPipelineAuto", 74, 30},
    {"pipelines.repair_pipeline", "RepairResamplePipeline", 28, 4},
    {"pipelines.evaluate_debias_pipeline", "EvaluateDebiasPipeline", 64, 24},
    {"pipelines.eda_pipeline", "BiasEDAPipeline", 10, 32},
    {"pipelines.infer_protected_pipeline", "InferProtectedDataPipeline", 75, 31},
    {"pipelines.steps", "CalculateMetricsStep", 49, 6},
    {"pipelines.steps", "FitModelStep", 48, 5},
    {"pipelines.steps", "FitSegmentStep", 50, 8},
    {"pipelines.steps", "GetGroupLabelStep", 51, 7},
    {"pipelines.steps", "RankBiasedSegmentsStep", 52, 9},
    {"pipelines.steps", "CalculateRepairedMetricsStep", 54, 16},
    {"pipelines.steps", "FitRepairedModelStep", 53, 15},
    {"pipelines.steps", "ResampleBiasedSegmentsStep", 29, 10},
    {"pipelines.steps", "ResampleCustomSegmentsStep", 31, 14},
    {"pipelines.steps", "ResampleUnbiasedSegmentsStep", 30, 13},
    {"pipelines.steps", "make_repaired_dataset", 33, 12},
    {"pipelines.steps", "resample_group", 32, 11},
    {"pipelines.steps", "CalculatePipelineChangeStatsStep", 57, 17},
    {"pipelines.steps", "BinningStep", 58, 18},
    {"pipelines.steps", "make_binned_dataset", 59, 19},
    {"pipelines.steps", "NearestNeighborsStep", 60, 20},
    {"pipelines.steps", "DebiasPipelineKPIsStep", 66, 25},
    {"pipelines.steps", "DataPipelineKPIsStep", 67, 26},
    {"pipelines.steps", "ProfilerStep", 61, 21},
    {"pipelines.steps", "ProtectedStatsStep", 62, 22},
    {"pipelines.steps", "TargetLeakageStep", 71, 27},
    {"pipelines.steps", "DemographicLeakageStep", 72, 28},
    {"store", "Store", 47, kNotExported},
    {"transforms", "Dropna", 19, kNotExported},
    {"transforms", "EncodeLabels", 20, kNotExported},
    {"transforms", "ConvertUnknownToNaN", 21, kNotExported},
    {"utils", "flag_biased_groups", 16, kNotExported},
    {"utils", "guess_cont_cat_col", 13, kNotExported},
    {"utils", "load_obj", 15, kNotExported},
    {"utils", "save_obj", 14, kNotExported},
    {"utils", "split_dataset", 12, kNotExported},
    {"utils", "load_sample", 55, kNotExported},
    {"utils", "abscorrcoef", 17, kNotExported},
    {"utils", "safecorrcoef", 18, kNotExported},
    {"project", "get_current_project", 68, kNotExported},
    {"project", "get_all_projects", 69, kNotExported},
    {"project", "set_current_project", 70, kNotExported},
    {"project", "Project", 77, kNotExported},
    {"db.handlers", "register_db_handlers", kNotExported, kNotExported},
    {"saas", "kelo_login", 78, kNotExported},
    {"saas", "kelo_logout", 79, kNotExported},
    {nullptr, "__version__", 76, kNotExported},
};

bool in_pipelines(const PublicName& row) {
  return row.module != nullptr && std::strncmp(row.module, "pipelines.", 10) == 0;
}

// Binds the rows accepted by `keep` that their module holds onto `target`, in table order.
template <class Keep>
void bind_rows(py::module_ target, Keep keep) {
  for (const PublicName& row : kPublicNames) {
    if (row.module != nullptr && keep(row)) bind_names_from(target, row.module, {row.name});
  }
}

// The export list ordered by the column `position` (a member pointer), keeping only the names
// `target` holds.
py::list export_list(py::module_ target, int PublicName::*position) {
  std::vector<const PublicName*> rows;
  for (const PublicName& row : kPublicNames) {
    if (row.*position != kNotExported) rows.push_back(&row);
  }
  std::sort(rows.begin(), rows.end(),
            [&](const PublicName* a, const PublicName* b) { return a->*position < b->*position; });
  py::list all;
  for (const PublicName* row : rows) {
    if (py::hasattr(target, row->name)) all.append(row->name);
  }
  return all;
}

void init_pipelines_entry(py::module_&) {
  py::module_ m = module("pipelines");
  mark_package(m);
  bind_rows(m, in_pipelines);
  m.attr("__all__") = export_list(m, &PublicName::pipelines_all);
}

constexpr const char* kBanner =
    "Thank you for trying out kelo_core, the toolkit that finds and reduces bias in your "
    "data and models.\n"
    "\n"
    "To get started, read the documentation at https://docs.example.org/kelo_core/getting-started\n"
    "\n"
    "For support or feedback, join our chat channel at https://chat.example.org/kelo_core\n";

void init_package_entry(py::module_& root) {
  root.doc() =
      "KELO CORE\n\nFinds and reduces bias in tabular machine-learning data and in the "
      "models trained on it.";
  py::module_ sys = import("sys");
  root.attr("sys") = sys;

  bind_rows(root, [](const PublicName&) { return true; });

  if (py::hasattr(root, "register_db_handlers")) root.attr("register_db_handlers")();

  const bool interactive = py::hasattr(sys, "ps1");
  root.attr("IS_INTERACTIVE") = interactive;
  if (interactive) builtins_attr("print")(kBanner);

  root.attr("__version__") = "1.2.4";
  root.attr("__all__") = export_list(root, &PublicName::package_all);
}

}  // namespace
KELO_MODULE_INIT(order::kPipelinesEntry, init_pipelines_entry);
KELO_MODULE_INIT(order::kPackageEntry, init_package_entry);
}  // namespace kelo
