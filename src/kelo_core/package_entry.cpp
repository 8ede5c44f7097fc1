// The package entries of kelo_core and kelo_core.pipelines: bind the public names of the
// modules in their fixed order, subscribe the database handlers, greet an interactive user,
// publish the version and the export lists.
//
// A module or name that is not part of this build is skipped, so the export lists name
// exactly what the package holds.
#include "kelo_core/bind/common.hpp"

#include <iostream>

namespace kelo {
namespace {

struct Source {
  const char* module;
  std::vector<const char*> names;
};

// Binds each listed name that its module holds onto `target`, in the listed order.
void take_names(py::module_ target, const std::vector<Source>& sources) {
  for (const auto& src : sources) bind_names_from(target, src.module, src.names);
}

py::list export_list(py::module_ target, const std::vector<const char*>& names) {
  py::list all;
  for (const char* n : names) {
    if (py::hasattr(target, n)) all.append(n);
  }
  return all;
}

void init_pipelines_entry(py::module_&) {
  py::module_ m = module("pipelines");
  mark_package(m);
  take_names(m, {
      {"pipelines.data_pipeline", {"DataPipeline"}},
      {"pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
      {"pipelines.identify_pipeline", {"IdentifyBiasSources", "IdentifyFeatureLeakPipeline"}},
      {"pipelines.identify_pipeline_auto",
       {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
      {"pipelines.repair_pipeline", {"RepairResamplePipeline"}},
      {"pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
      {"pipelines.eda_pipeline", {"BiasEDAPipeline"}},
      {"pipelines.infer_protected_pipeline", {"InferProtectedDataPipeline"}},
      {"pipelines.steps",
       {"CalculateMetricsStep", "FitModelStep", "FitSegmentStep", "GetGroupLabelStep",
        "RankBiasedSegmentsStep", "CalculateRepairedMetricsStep", "FitRepairedModelStep",
        "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep",
        "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
        "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset",
        "NearestNeighborsStep", "DebiasPipelineKPIsStep", "DataPipelineKPIsStep",
        "ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"}},
  });
  m.attr("__all__") = export_list(
      m, {"DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto",
          "RepairResamplePipeline", "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep",
          "FitSegmentStep", "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep",
          "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset",
          "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
          "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep",
          "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep",
          "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto",
          "InferProtectedDataPipeline", "BiasEDAPipeline"});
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

  take_names(root, {
      {"biasparams", {"BiasParams"}},
      {"decisiontree",
       {"ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"}},
      {"eda_decisiontree", {"KeloEDADecisionTree"}},
      {"dataset", {"Dataset"}},
      {"simple_dataset", {"SimpleDataset", "SimpleDatasetBuilder"}},
      {"dataset_loader",
       {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"}},
      {"metrics",
       {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr",
        "equal_opportunity", "metric_diff", "metric_protected", "true_neg_rate",
        "true_pos_rate", "predictions_changed", "individual_fairness",
        "individual_fairness_cf"}},
      {"model",
       {"DefaultLogisticRegression", "DefaultRandomForestClassifier",
        "DefaultXGBoostClassifier", "Model"}},
      {"pipeline", {"Pipeline", "Step", "PipelineState"}},
  });
  // The 33 names of the pipelines sub-package, in the package entry's order.
  py::module_ pipelines = module("pipelines");
  for (const char* n :
       {"CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline",
        "DebiasPipeline", "FitModelStep", "FitRepairedModelStep", "FitSegmentStep",
        "GetGroupLabelStep", "IdentifyBiasSources", "IdentifyBiasSourcesAuto",
        "RankBiasedSegmentsStep", "RepairResamplePipeline", "ResampleBiasedSegmentsStep",
        "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset",
        "resample_group", "CalculatePipelineChangeStatsStep", "BinningStep",
        "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
        "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep",
        "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep",
        "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto",
        "InferProtectedDataPipeline", "BiasEDAPipeline"}) {
    if (py::hasattr(pipelines, n)) root.attr(n) = pipelines.attr(n);
  }
  take_names(root, {
      {"store", {"Store"}},
      {"transforms", {"Dropna", "EncodeLabels", "ConvertUnknownToNaN"}},
      {"utils",
       {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset",
        "load_sample", "abscorrcoef", "safecorrcoef"}},
      {"project", {"get_current_project", "get_all_projects", "set_current_project", "Project"}},
      {"db.handlers", {"register_db_handlers"}},
      {"saas", {"kelo_login", "kelo_logout"}},
  });

  if (py::hasattr(root, "register_db_handlers")) root.attr("register_db_handlers")();

  const bool interactive = py::hasattr(sys, "ps1");
  root.attr("IS_INTERACTIVE") = interactive;
  if (interactive) builtins_attr("print")(kBanner);

  root.attr("__version__") = "1.2.4";
  root.attr("__all__") = export_list(
      root,
      {"BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas",
       "ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree",
       "SimpleDataset", "SimpleDatasetBuilder", "KeloEDADecisionTree",
       "BiasEDAPipeline", "dataset_loader_from_csv", "split_dataset", "guess_cont_cat_col",
       "save_obj", "load_obj", "flag_biased_groups", "abscorrcoef", "safecorrcoef", "Dropna",
       "EncodeLabels", "ConvertUnknownToNaN",
       "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasSources",
       "IdentifyBiasSourcesAuto", "RepairResamplePipeline", "ResampleBiasedSegmentsStep",
       "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "resample_group",
       "make_repaired_dataset",
       "Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier",
       "DefaultLogisticRegression", "accuracy", "true_pos_rate", "true_neg_rate",
       "equal_opportunity", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr",
       "metric_diff", "metric_protected",
       "Store", "FitModelStep", "CalculateMetricsStep", "FitSegmentStep", "GetGroupLabelStep",
       "RankBiasedSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
       "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep", "BinningStep",
       "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
       "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState",
       "DebiasPipelineKPIsStep", "DataPipelineKPIsStep",
       "get_current_project", "get_all_projects", "set_current_project", "TargetLeakageStep",
       "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
       "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "__version__",
       "Project", "kelo_login", "kelo_logout", "individual_fairness",
       "individual_fairness_cf"});
}

}  // namespace
KELO_MODULE_INIT(order::kPipelinesEntry, init_pipelines_entry);
KELO_MODULE_INIT(order::kPackageEntry, init_package_entry);
}  // namespace kelo
