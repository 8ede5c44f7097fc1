// kelo_core.pipelines.debias_pipeline: the debias pipeline and the evaluation step.
//
// A DebiasPipeline runs an identify pipeline and a repair pipeline as phases over a store that
// reads through to its data pipeline's store, then refits the data pipeline's own model on the
// repaired data, measures it, compares its predictions with the baseline and hands the debias
// KPIs to the project. All choices are made in the constructor; running is the base run.
// Its read-only accessors are added by debias_accessors.cpp.
//
// EvaluateSourcesBiasStep re-runs identification on the first repaired dataset of a finished
// debias run (with an unrecorded data pipeline and an unrecorded identify-only debias pipeline)
// and copies the results into the evaluating pipeline's store.
//
// Like a Python module, the module's namespace holds the names it works with (the step
// classes, DataPipeline, Store, ...); they are read from it when they are used.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"
#include "kelo_core/pipelines/steps.hpp"
#include "kelo_core/pipelines/texts.hpp"

namespace kelo {
namespace {

constexpr const char* kInitDoc =
    "\n"
    "        :param data_pipeline: source of the initial dataset, used as a baseline\n"
    "        :type data_pipeline: DataPipeline\n"
    "        :param model: the model we'd like to debias\n"
    "        :type model: Model\n"
    "        :param metrics: evaluate the dataset and model performance on fairness metrics\n"
    "        :type metrics: List of metrics\n"
    "        :param steps: identify and repair pipelines used to debias\n"
    "        :type steps: List of objects of type Pipeline/Step\n"
    "        ";

// The keys the evaluation step copies from the inner debias pipeline's store, in order.
constexpr const char* kCopiedKeys[] = {
    "segment_labels",        "all_segment_labels",      "repaired_datasets",
    "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
    "proxy_dataframe_clean", "corr_dataframe_clean",    "issues_dataframe_final",
    "issues_summary",        "computed_metrics",        "diff_metrics",
    "protected_metrics"};

// The metric mappings whose entry of the inner debias run is filed under the evaluating
// pipeline's name.
constexpr const char* kMetricMaps[] = {"computed_metrics", "diff_metrics", "protected_metrics"};

// The step list of a debias pipeline, chosen from the children it was given; without
// children, the caller's `steps` as given.
py::object choose_steps(py::handle mod, py::object self, py::object store, py::object steps,
                      py::object refit) {
  py::object data_pipeline = self.attr("data_pipeline");
  py::object identify = self.attr("identify_pipeline");
  py::object repair = self.attr("repair_pipeline");
  if (identify.is_none() && repair.is_none()) return steps;
  py::list chosen;
  if (!repair.is_none()) {
    if (!identify.is_none()) chosen.append(identify);
    chosen.append(repair);
    chosen.append(mod.attr("FitRepairedModelStep")());
    chosen.append(mod.attr("CalculateRepairedMetricsStep")());
    chosen.append(
        mod.attr("CalculatePipelineChangeStatsStep")("baseline_pipeline"_a = data_pipeline));
    if (!identify.is_none()) chosen.append(mod.attr("DebiasPipelineKPIsStep")());
    return chosen;
  }
  // Identification only: the arrays are the ones the store holds now.
  py::object dataset = store.attr("dataset");
  chosen.append(identify);
  chosen.append(mod.attr("FitModelStep")("x"_a = dataset.attr("x_train"),
                                         "y"_a = dataset.attr("y_train"), "refit"_a = refit));
  chosen.append(mod.attr("CalculateMetricsStep")(
      "x"_a = dataset.attr("x_valid"), "pred"_a = py::none(), "label"_a = dataset.attr("y_valid"),
      "protected"_a = dataset.attr("protected_valid"), "bias_params"_a = store.attr("bias_params"),
      "metrics"_a = self.attr("metrics")));
  chosen.append(mod.attr("DebiasPipelineKPIsStep")());
  return chosen;
}

void define_debias_pipeline(py::module_ m) {
  py::object Debias = pipelines::pipeline_class(
      m, "DebiasPipeline", m.attr("Pipeline"), "debias",
      " The DebiasPipeline calculates metrics on the Repaired datasets");
  py::handle cls = Debias;
  py::handle mod = m;

  def_method(
      Debias, "__init__",
      [cls, mod](py::object self, py::object data_pipeline, py::object metrics,
                 py::object store, py::object steps, py::object identify_pipeline,
                 py::object repair_pipeline, py::object random_seed, py::object refit,
                 py::kwargs kwargs) {
        if (truthy(metrics)) {
          self.attr("metrics") = metrics;
        } else {
          py::list defaults;
          defaults.append(mod.attr("true_pos_rate"));
          self.attr("metrics") = defaults;
        }
        if (data_pipeline.is_none()) {
          raise(PyExc_ValueError,
                "The DebiasPipeline needs a DataPipeline object that stores the dataset to be "
                "evaluated");
        }
        // Refused before anything happens, "parent_pipeline" included: it is passed here.
        pipelines::check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        self.attr("model") = data_pipeline.attr("get_model")();
        self.attr("random_seed") = random_seed;
        self.attr("data_pipeline") = data_pipeline;
        self.attr("identify_pipeline") = identify_pipeline;
        self.attr("repair_pipeline") = repair_pipeline;
        py::object chosen = store.is_none() ? py::object(mod.attr("Store")(
                                                  "parent_store"_a = data_pipeline.attr("store")))
                                            : store;
        py::object chosen_steps = choose_steps(mod, self, chosen, steps, refit);
        for (const char* key : {"repaired_datasets", "thresholds"}) {
          chosen.attr("set_default")(key, py::list());
        }
        for (const char* key :
             {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"}) {
          chosen.attr("set_default")(key, py::dict());
        }
        super(cls, self).attr("__init__")("steps"_a = chosen_steps,
                                          "parent_pipeline"_a = data_pipeline,
                                          "store"_a = chosen, **kwargs);

        // Children without a parent id of their own belong to this pipeline.
        py::object Pipeline = mod.attr("Pipeline");
        for (py::object child : {identify_pipeline, repair_pipeline}) {
          if (py::isinstance(child, Pipeline) && !truthy(child.attr("parent_id"))) {
            child.attr("parent_id") = self.attr("id");
          }
        }
        self.attr("add_tag")("debias pipeline");
        if (truthy(self.attr("model").attr("model_fitted"))) {
          self.attr("log").attr("warning")(pipelines::kFittedModelWarning);
        }
      },
      py::arg("data_pipeline") = py::none(), py::arg("metrics") = py::none(),
      py::arg("store") = py::none(), py::arg("steps") = py::none(),
      py::arg("identify_pipeline") = py::none(), py::arg("repair_pipeline") = py::none(),
      py::arg("random_seed") = 4, py::arg("refit") = false, kInitDoc);

  def_method(Debias, "init_steps", [](py::object) {},
             "Nothing to prepare: the constructor chose the steps.");
}

void define_evaluation_step(py::module_ m) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = " Apply an identify method on a repaired dataset";
  ns["execute"] = method(
      m, "execute",
      [mod](py::object, py::object, py::object pipeline, py::kwargs) {
        py::object debias = pipeline.attr("debias_pipeline");
        py::object data = pipeline.attr("data_pipeline");
        py::object repaired = debias.attr("store").attr("repaired_datasets")[py::int_(0)];

        py::object inner_data = mod.attr("DataPipeline")(
            "dataset"_a = repaired, "bias_params"_a = data.attr("store").attr("bias_params"),
            "model"_a = data.attr("model"), "metrics"_a = data.attr("metrics"),
            "dataset_loader"_a = data.attr("dataset_loader"), "record_to_db"_a = false);
        inner_data.attr("run")();

        py::object inner = mod.attr("DebiasPipeline")(
            "data_pipeline"_a = inner_data, "metrics"_a = debias.attr("metrics"),
            "identify_pipeline"_a = pipeline.attr("identify_pipeline"), "record_to_db"_a = false);
        inner.attr(kEvaluatingPipeline) = pipeline;  // its log lines say whose run it is
        py::object inner_store = inner.attr("store");
        py::object debias_store = debias.attr("store");
        if (py::hasattr(debias_store, "encoder")) {
          inner_store.attr("encoder") = debias_store.attr("encoder");
        }
        inner.attr("run")();

        py::object own = pipeline.attr("store");
        for (const char* key : kCopiedKeys) own.attr(key) = inner_store.attr(key);
        // Taken out first, then filed: a name shared by both pipelines keeps the result.
        py::object inner_name = inner.attr("name");
        py::object name = pipeline.attr("name");
        for (const char* key : kMetricMaps) {
          py::object results = own.attr(key);
          py::object entry = results.attr("pop")(inner_name);
          results[name] = entry;
        }
      },
      py::arg("log"), py::arg("pipeline"),
      "Re-run identification on the first repaired dataset of the debias pipeline and file the "
      "results in the pipeline's store.");
  make_class(m, "EvaluateSourcesBiasStep", py::make_tuple(m.attr("Step")), ns,
             import("abc").attr("ABCMeta"));
}

void init_debias_pipeline(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.debias_pipeline");
  bind_names_from(m, "metrics", {"true_pos_rate"});
  bind_names_from(m, "model", {"Model"});
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "pipelines.data_pipeline", {"DataPipeline"});
  bind_names_from(
      m, "pipelines.steps",
      {"FitModelStep", "CalculateMetricsStep", "DataPipelineKPIsStep", "BinningStep",
       "GetGroupLabelStep", "GetTreeSegmentLabelStep", "FitSegmentStep",
       "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep",
       "DemographicLeakageStep",
       "NearestNeighborsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
       "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
       "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"});
  m.attr("pd") = import("pandas");
  define_debias_pipeline(m);
  define_evaluation_step(m);
}

}  // namespace
KELO_MODULE_INIT(order::kDebiasPipeline, init_debias_pipeline);
}  // namespace kelo
