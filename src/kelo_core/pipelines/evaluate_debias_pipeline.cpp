// kelo_core.pipelines.evaluate_debias_pipeline: the evaluation of a finished debias run.
//
// An EvaluateDebiasPipeline keeps a store of its own. Its one default step re-runs the
// identification on the debias run's first repaired dataset and leaves the results there;
// the accessors set them ("after repair") beside what the debias run's own identification
// found before the repair ("before repair", read from the debias pipeline's store).
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"
#include "kelo_core/pipelines/texts.hpp"

namespace kelo {
namespace {

// Store defaults, set in this order: the results the evaluation step replaces start empty.
constexpr const char* kListDefaults[] = {
    "segment_labels",          "all_segment_labels",       "repaired_datasets",
    "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
    "proxy_dataframe_clean",   "corr_dataframe_clean",     "issues_dataframe_final",
    "issues_summary"};
// Map-valued results. The constructor gives each of these keys its own new empty dict, after the
// list-valued keys.
constexpr const char* kMapDefaults[] = {"computed_metrics", "protected_metrics", "diff_metrics",
                                        "compared_pred_metrics"};

// The tables read after the repair (own store) and before it (the debias pipeline's store).
struct Comparison {
  // The prefix of two accessor names, completed with "_after_repair" and "_before_repair".
  const char* stem;
  // The store attribute that both accessors read, each on a different store.
  const char* key;
};
// Each entry yields two methods, so these six entries define twelve accessors.
constexpr Comparison kComparisons[] = {
    {"get_issues_list", "issues_dataframe_final"},
    {"get_corr_summary", "corr_dataframe_clean"},
    {"get_proxy_summary", "proxy_dataframe_clean"},
    {"get_profiler", "profiler_dataframe_clean"},
    {"get_profiler_top5", "profiler_dataframe_top5"},
    {"get_issues_summary", "issues_summary"},
};

// The module argument goes unused: the function fetches the "pipelines.evaluate_debias_pipeline"
// module itself and binds Pipeline, Step, Store, DataPipeline, DebiasPipeline and
// EvaluateSourcesBiasStep into it, so those modules must already be initialised when this runs.
void init_evaluate_debias_pipeline(py::module_&) {
  py::options options;
  // pybind11 would otherwise put a generated signature line in front of each docstring; with it
  // disabled, the docstrings given below are the whole help text.
  options.disable_function_signatures();
  py::module_ m = module("pipelines.evaluate_debias_pipeline");
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "pipelines.data_pipeline", {"DataPipeline"});
  bind_names_from(m, "pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});

  py::object Evaluate = pipelines::pipeline_class(
      m, "EvaluateDebiasPipeline", m.attr("Pipeline"), "evaluate-debias",
      "Pipeline evaluates the results of the debias process from the DebiasPipeline.");
  // The lambdas capture plain handles, which hold no reference of their own, so the class and the
  // module must be kept alive by other holders.
  py::handle cls = Evaluate;
  py::handle mod = m;

  def_method(
      Evaluate, "__init__",
      [cls, mod](py::object self, py::object data_pipeline, py::object debias_pipeline,
                 py::object identify_pipeline, py::object steps, py::object store,
                 py::object random_seed, py::kwargs kwargs) {
        // Checked first, because the fallbacks below read data_pipeline and identify_pipeline from
        // the debias pipeline.
        if (!truthy(debias_pipeline)) {
          raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
        }
        // Refused before anything happens, "parent_pipeline" included: it is passed here.
        pipelines::check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        self.attr("debias_pipeline") = debias_pipeline;
        // A falsy argument, such as the default None, falls back to the debias pipeline's own data
        // pipeline. identify_pipeline below works the same way.
        self.attr("data_pipeline") =
            truthy(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline");
        self.attr("identify_pipeline") = truthy(identify_pipeline)
                                             ? identify_pipeline
                                             : debias_pipeline.attr("identify_pipeline");
        // Only stored. Nothing in this file reads it again.
        self.attr("random_seed") = random_seed;
        // A given store is used as it is; otherwise a new Store is made with no arguments.
        py::object chosen = truthy(store) ? store : py::object(mod.attr("Store")());
        // An empty list counts as not given too. In either case a single EvaluateSourcesBiasStep,
        // built without arguments, becomes the whole step list.
        if (!truthy(steps)) {
          py::list defaults;
          defaults.append(mod.attr("EvaluateSourcesBiasStep")());
          steps = defaults;
        }
        // The result keys are seeded before the base constructor receives the store. A new
        // py::list is built for each key, so no two keys share one list object.
        for (const char* key : kListDefaults) chosen.attr("set_default")(key, py::list());
        for (const char* key : kMapDefaults) chosen.attr("set_default")(key, py::dict());
        // Only name, inherit_store, project and record_to_db can still be in kwargs at this point;
        // they pass through to Pipeline unchanged.
        super(cls, self).attr("__init__")("steps"_a = steps, "store"_a = chosen,
                                          "parent_pipeline"_a = debias_pipeline, **kwargs);
      },
      py::arg("data_pipeline") = py::none(), py::arg("debias_pipeline") = py::none(),
      py::arg("identify_pipeline") = py::none(), py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("random_seed") = 4,
      "Build an evaluation of a finished debias run.\n\n"
      ":param data_pipeline: the data pipeline under the debias run; the debias pipeline's "
      "by default\n"
      ":param debias_pipeline: the finished DebiasPipeline to evaluate; required\n"
      ":param identify_pipeline: the identify pipeline re-run on the repaired data; the debias "
      "pipeline's by default\n"
      ":param steps: the steps to run; one EvaluateSourcesBiasStep by default\n"
      ":param store: the Store to use; a new one without parent by default\n"
      ":param random_seed: kept as given\n"
      ":param kwargs: name, inherit_store, project, record_to_db (Pipeline)");

  def_method(Evaluate, "init_steps", [](py::object) {},
             "Nothing to prepare: the constructor chose the steps.");
  // Reads this pipeline's own store, not the debias pipeline's.
  def_method(
      Evaluate, "get_debias_params_all",
      [](py::object self) -> py::object { return self.attr("store").attr("bias_params"); },
      pipeline_texts::kParamsAllDoc);
  def_method(Evaluate, "get_dataset", [](py::object self) -> py::object {
    return self.attr("store").attr("dataset");
  });
  // A no-op: the evaluation repairs nothing.
  def_method(Evaluate, "auto_debias", [](py::object) {}, pipeline_texts::kAutoDebiasDoc);

  for (const Comparison& c : kComparisons) {
    // The captured pointer refers to a string literal, so it outlives the lambdas.
    const char* key = c.key;
    // The std::string is a temporary; its c_str stays valid only for the duration of this
    // def_method call.
    def_method(Evaluate, (std::string(c.stem) + "_after_repair").c_str(),
               [key](py::object self) -> py::object { return self.attr("store").attr(key); });
    // The debias pipeline's store is looked up at each call, so the method returns whatever that
    // store holds at that moment.
    def_method(Evaluate, (std::string(c.stem) + "_before_repair").c_str(),
               [key](py::object self) -> py::object {
                 return self.attr("debias_pipeline").attr("store").attr(key);
               });
  }

  def_method(
      Evaluate, "get_identify_segment_labels",
      [](py::object self) -> py::object { return self.attr("store").attr("segment_labels"); },
      " Return segment labels from the Identify method ran on the repaired dataset");
  // The segment accessors of the debias pipeline, read on this pipeline's own store.
  py::object debias_methods = m.attr("DebiasPipeline").attr("__dict__");
  // The lookup goes through the class's own __dict__, so only a method that DebiasPipeline defines
  // itself is found; a missing one raises KeyError while this module initialises. The function is
  // then called with this pipeline as self, so it reads this pipeline's attributes.
  py::object all_labels = debias_methods["get_identify_segment_all_labels"];
  def_method(
      Evaluate, "get_identify_segment_all_labels",
      [all_labels](py::object self) -> py::object { return all_labels(self); },
      " Return all segment labels from the Identify method ran on the repaired dataset");
  // Same borrowing as above, with the label name passed through.
  py::object by_label = debias_methods["get_identify_segment_by_label"];
  def_method(
      Evaluate, "get_identify_segment_by_label",
      [by_label](py::object self, py::object name) -> py::object { return by_label(self, name); },
      py::arg("name"),
      " Returns the rows in the dataset that were flagged by the Identify         method ran on "
      "the repaired dataset based on segment label ");
}

}  // namespace
// order::kEvaluatePipeline is the slot in the init ordering from which this module's initializer
// is run.
KELO_MODULE_INIT(order::kEvaluatePipeline, init_evaluate_debias_pipeline);
}  // namespace kelo
