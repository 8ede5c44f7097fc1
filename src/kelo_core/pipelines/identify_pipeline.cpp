// kelo_core.pipelines.identify_pipeline: finding where bias and feature leakage arise, on
// segments made from clusters and from the levels of the categorical features.
//
// IdentifyBiasSources labels the training rows of the pipeline it is built on, measures the
// model on every segment, ranks the biased segments, profiles them and lists their issues.
// IdentifyFeatureLeakPipeline labels the rows the same way and measures, segment by segment,
// how strongly every feature follows the target and the protected attribute.
#include <unordered_set>

#include <string>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"

namespace kelo {
namespace {

using namespace pipelines;

// Pipelines whose algorithm name is being answered on this thread: a chain of parents that
// leads back to one of them ends there.
std::unordered_set<PyObject*>& active_lookups() {
  // One set per thread, so lookups running on separate threads do not cut short each other's
  // chains.
  thread_local std::unordered_set<PyObject*> active;
  return active;
}

// Returns the parent's algorithm name, or None when there is no parent or the chain loops.
// Example: A's parent is B and B's parent is A, both of this class. A enters the set, asks B; B
// enters and asks A; A is already in the set, so it answers None, and None travels back to the
// first caller.
py::object parent_algorithm_name(py::object self) {
  // insert reports false when self is already in the set, meaning this pipeline is answering
  // further up the same chain.
  if (!active_lookups().insert(self.ptr()).second) return py::none();
  // The guard removes self from the set on every exit, including an exception from the attribute
  // calls, so no stale entry blocks a later lookup.
  struct Leave {
    PyObject* p;
    ~Leave() { active_lookups().erase(p); }
  } leave{self.ptr()};
  py::object parent = self.attr("parent");
  if (!truthy(parent)) return py::none();
  return parent.attr("get_algorithm_class_name")();
}

// Returns a two-item list, e.g. "unsupervised" gives ["unsupervised", "feature_level"].
py::list default_group_def(const char* first) {
  py::list def;
  def.append(first);
  def.append("feature_level");
  return def;
}

void define_identify_bias_sources(py::module_ m, py::handle Pipeline) {
  py::object cls = pipeline_class(
      m, "IdentifyBiasSources", Pipeline, "identify",
      "Segments the training rows of a pipeline (clusters and feature levels), measures the "
      "model on every segment and ranks the segments where bias arises.");
  py::handle Cls = cls;
  py::handle mod = m;

  def_method(
      cls, "__init__",
      [Cls](py::object self, py::object pipeline, py::object identify_model,
            py::object train_model_segment, py::object nr_groups, py::object cluster_labels,
            py::object group_def, py::object steps, py::object store, py::object fit_metrics,
            py::object bias_metric, py::object cutoff, py::object random_seed,
            py::kwargs kwargs) {
        // Runs before any member is set, so a refused keyword leaves the object untouched.
        check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        // Set before the steps are built, since bias_source_steps receives self.
        set_identify_members(self, identify_model, fit_metrics, bias_metric, random_seed);
        if (!truthy(steps)) {
          // The default labelling step receives the three segmenting arguments as they were given,
          // None included.
          py::object labelling = step_class("GetGroupLabelStep")(
              "group_def"_a = group_def, "nr_groups"_a = nr_groups,
              "cluster_labels"_a = cluster_labels);
          // The last argument sits in the position that the Auto variant fills with
          // min_cluster_size; here it is fixed at 1000.
          steps = bias_source_steps(self, labelling, train_model_segment, cutoff, py::int_(1000));
        }
        py::object chosen = identify_store(store, pipeline);
        super(Cls, self).attr("__init__")("steps"_a = steps, "store"_a = chosen,
                                          "parent_pipeline"_a = pipeline, **kwargs);
        // Called after the base constructor, so the pipeline is fully set up when the check runs.
        warn_about_model(self, pipeline, train_model_segment);
      },
      py::arg("pipeline") = py::none(), py::arg("identify_model") = py::none(),
      py::arg("train_model_segment") = false, py::arg("nr_groups") = py::none(),
      py::arg("cluster_labels") = py::none(),
      py::arg("group_def") = default_group_def("unsupervised"), py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("fit_metrics") = py::none(),
      py::arg("bias_metric") = py::none(), py::arg("cutoff") = 0.4, py::arg("random_seed") = 4,
      (std::string(":param pipeline: the pipeline built upon (its store is read through)\n") +
       kSegmentFitParamsDoc +
      ":param nr_groups: number of k-means clusters\n"
      ":param cluster_labels: the caller's cluster label of every training row\n"
      ":param group_def: kinds of segment: \"unsupervised\" and/or \"feature_level\"\n"
      ":param steps: steps to run instead of the default five\n"
      ":param store: the Store to use\n"
      ":param random_seed: seed of the clustering\n"
      ":param kwargs: name, project, record_to_db, inherit_store (Pipeline)")
          .c_str());

  def_method(
      cls, "get_algorithm_class_name",
      [](py::object self) -> py::object { return parent_algorithm_name(self); },
      "The algorithm of the pipeline built upon (the identify model serves the "
      "identification only).");

  def_method(
      cls, "run",
      [Cls, mod](py::object self) {
        // A parent without a model attribute leaves self.model as it was.
        py::object parent = self.attr("parent");
        if (truthy(parent) && py::hasattr(parent, "model")) {
          self.attr("log").attr("info")("Using parent model");
          // The model is taken over before the steps run, so they use the parent's model; the
          // PIPELINE_MODIFIED event is sent for this pipeline right after.
          self.attr("model") = parent.attr("model");
          mod.attr("handle_event")(mod.attr("Events").attr("PIPELINE_MODIFIED"), self);
        }
        // The steps run only after the possible model swap above.
        super(Cls, self).attr("run")();
      },
      "Take the parent pipeline's model over, then run the steps.");

  define_common_getters(cls);
  define_bias_source_methods(cls);
}

void define_feature_leak_pipeline(py::module_ m, py::handle Pipeline) {
  py::object cls = pipeline_class(
      m, "IdentifyFeatureLeakPipeline", Pipeline, "identify-feature-leak",
      "Measures, segment by segment, how strongly every feature follows the target and the "
      "protected attribute.");
  py::handle Cls = cls;

  def_method(
      cls, "__init__",
      [Cls](py::object self, py::object pipeline, py::object nr_groups, py::object cluster_labels,
            py::object group_def, py::object steps, py::object store, py::object issue_metric,
            py::object random_seed, py::kwargs kwargs) {
        // Same keyword rule as IdentifyBiasSources.
        check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        set_leak_members(self, issue_metric, random_seed);
        if (!truthy(steps)) {
          // The default labelling step is built from the same three arguments as in
          // IdentifyBiasSources, but the default group_def begins with "cluster_level".
          steps = feature_leak_steps(
              self, step_class("GetGroupLabelStep")("group_def"_a = group_def,
                                                          "nr_groups"_a = nr_groups,
                                                          "cluster_labels"_a = cluster_labels));
        }
        py::object chosen = identify_store(store, pipeline);
        super(Cls, self).attr("__init__")("steps"_a = steps, "parent_pipeline"_a = pipeline,
                                          "store"_a = chosen, **kwargs);
        // This tag sets the pipeline apart from IdentifyFeatureLeakPipelineAuto, which adds
        // "IdentifyDataLeakageAuto".
        self.attr("add_tag")("IdentifyDataLeakage");
      },
      py::arg("pipeline") = py::none(), py::arg("nr_groups") = py::none(),
      py::arg("cluster_labels") = py::none(),
      py::arg("group_def") = default_group_def("cluster_level"), py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("issue_metric") = py::none(),
      py::arg("random_seed") = 4,
      ":param pipeline: the pipeline built upon (its store is read through)\n"
      ":param nr_groups: number of k-means clusters (with \"unsupervised\" in group_def)\n"
      ":param cluster_labels: the caller's cluster label of every training row\n"
      ":param group_def: kinds of segment; by default the feature levels only\n"
      ":param steps: steps to run instead of the default three\n"
      ":param store: the Store to use\n"
      ":param issue_metric: association of two arrays ([0][1] of its result); numpy's "
      "corrcoef by default\n"
      ":param random_seed: seed of the clustering\n"
      ":param kwargs: name, project, record_to_db, inherit_store (Pipeline)");

  define_common_getters(cls);
  define_leakage_getters(cls);
}

void init_identify_pipeline(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  // Both classes derive from the Pipeline found on the module that identify_module returns.
  py::module_ m = identify_module("pipelines.identify_pipeline");
  py::object Pipeline = m.attr("Pipeline");
  define_identify_bias_sources(m, Pipeline);
  define_feature_leak_pipeline(m, Pipeline);
}

}  // namespace
// Registered in the same kPipelines slot as identify_pipeline_auto.
KELO_MODULE_INIT(order::kPipelines, init_identify_pipeline);
}  // namespace kelo
