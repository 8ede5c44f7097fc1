// kelo_core.pipelines.identify_pipeline_auto: bias-source and feature-leak identification on
// the segments that the proxy, correlation and skew trees find.
//
// Both pipelines begin with the tree-segment labelling step; IdentifyBiasSourcesAuto then
// measures and ranks the segments like IdentifyBiasSources (with one group threshold for the
// trees, the profiler and the protected statistics), IdentifyFeatureLeakPipelineAuto runs the
// two leakage steps on them.
#include <string>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"

namespace kelo {
namespace {

using namespace pipelines;

py::object tree_labelling(double proxy_threshold, py::object group_threshold) {
  return step_class("GetTreeSegmentLabelStep")(
      "proxy_threshold"_a = proxy_threshold, "skew_threshold"_a = 0.2,
      "correlation_threshold"_a = 0.2, "group_threshold"_a = group_threshold,
      "max_tree_depth"_a = 5);
}

void define_identify_bias_sources_auto(py::module_ m, py::handle Pipeline) {
  py::object cls = pipeline_class(
      m, "IdentifyBiasSourcesAuto", Pipeline, "identify",
      "Segments the training rows of a pipeline with the proxy, correlation and skew trees, "
      "measures the model on every segment and ranks the segments where bias arises.");
  py::handle Cls = cls;

  def_method(
      cls, "__init__",
      [Cls](py::object self, py::object pipeline, py::object identify_model,
            py::object train_model_segment, py::object steps, py::object store,
            py::object fit_metrics, py::object bias_metric, py::object cutoff, py::object name,
            py::object random_seed, py::object min_cluster_size, py::kwargs kwargs) {
        // name is an explicit parameter here, so it never reaches kwargs; only the three keywords
        // listed can pass through.
        check_keywords(kwargs, {"inherit_store", "project", "record_to_db"});
        set_identify_members(self, identify_model, fit_metrics, bias_metric, random_seed);
        if (!truthy(steps)) {
          // min_cluster_size is used twice, as the trees' group threshold and as the last argument
          // of bias_source_steps. Its default of 1000 matches the fixed 1000 that
          // IdentifyBiasSources passes.
          steps = bias_source_steps(self, tree_labelling(0.5, min_cluster_size),
                                    train_model_segment, cutoff, min_cluster_size);
        }
        py::object chosen = identify_store(store, pipeline);
        // A given name names the pipeline, as it does every other pipeline.
        super(Cls, self).attr("__init__")("steps"_a = steps, "store"_a = chosen,
                                          "parent_pipeline"_a = pipeline, "name"_a = name,
                                          **kwargs);
        // Runs after the base constructor, in the same way as IdentifyBiasSources.
        warn_about_model(self, pipeline, train_model_segment);
      },
      py::arg("pipeline") = py::none(), py::arg("identify_model") = py::none(),
      py::arg("train_model_segment") = false, py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("fit_metrics") = py::none(),
      py::arg("bias_metric") = py::none(), py::arg("cutoff") = 0.4, py::arg("name") = py::none(),
      py::arg("random_seed") = 4, py::arg("min_cluster_size") = 1000,
      (std::string(":param pipeline: the pipeline built upon (its store is read through)\n") +
       kSegmentFitParamsDoc +
      ":param steps: steps to run instead of the default five\n"
      ":param store: the Store to use\n"
      ":param name: the pipeline's name\n"
      ":param random_seed: kept as the pipeline's seed\n"
      ":param min_cluster_size: the fewest training rows of a segment (trees, profiler and "
      "protected statistics)\n"
      ":param kwargs: project, record_to_db, inherit_store (Pipeline)")
          .c_str());

  define_common_getters(cls);
  define_bias_source_methods(cls);
}

void define_feature_leak_pipeline_auto(py::module_ m, py::handle Pipeline) {
  py::object cls = pipeline_class(
      m, "IdentifyFeatureLeakPipelineAuto", Pipeline, "identify-feature-leak-auto",
      "Measures, on every tree segment, how strongly every feature follows the target and the "
      "protected attribute.");
  py::handle Cls = cls;

  def_method(
      cls, "__init__",
      [Cls](py::object self, py::object pipeline, py::object steps, py::object store,
            py::object issue_metric, py::object random_seed, py::kwargs kwargs) {
        // Unlike IdentifyBiasSourcesAuto, name comes through kwargs here.
        check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        set_leak_members(self, issue_metric, random_seed);
        if (!truthy(steps)) {
          // Neither threshold can be set from the constructor: the proxy threshold is 0.6 and the
          // group threshold is 1000.
          steps = feature_leak_steps(
              self, tree_labelling(0.6, py::int_(1000)));
        }
        py::object chosen = identify_store(store, pipeline);
        super(Cls, self).attr("__init__")("steps"_a = steps, "parent_pipeline"_a = pipeline,
                                          "store"_a = chosen, **kwargs);
        self.attr("add_tag")("IdentifyDataLeakageAuto");
      },
      py::arg("pipeline") = py::none(), py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("issue_metric") = py::none(),
      py::arg("random_seed") = 4,
      ":param pipeline: the pipeline built upon (its store is read through)\n"
      ":param steps: steps to run instead of the default three\n"
      ":param store: the Store to use\n"
      ":param issue_metric: association of two arrays ([0][1] of its result); numpy's "
      "corrcoef by default\n"
      ":param random_seed: kept as the pipeline's seed\n"
      ":param kwargs: name, project, record_to_db, inherit_store (Pipeline)");

  define_common_getters(cls);
  define_leakage_getters(cls);
}

void init_identify_pipeline_auto(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = identify_module("pipelines.identify_pipeline_auto");
  py::object Pipeline = m.attr("Pipeline");
  define_identify_bias_sources_auto(m, Pipeline);
  define_feature_leak_pipeline_auto(m, Pipeline);
}

}  // namespace
// Registered in the same kPipelines slot as identify_pipeline.
KELO_MODULE_INIT(order::kPipelines, init_identify_pipeline_auto);
}  // namespace kelo
