/*
 * Helpers that the identification pipeline constructors call while building themselves: a keyword
 * check that runs before any store is touched, the choice of store with its three metric mappings,
 * members defaulted from falsy arguments, and default step lists built from those members. The
 * step lists read self.model, fit_metrics, bias_metric and issue_metric, so set_identify_members
 * or set_leak_members must run before bias_source_steps or feature_leak_steps. Step classes are
 * looked up in the steps module on every call. The define_* functions attach methods to a pipeline
 * class, and each getter reads the store again on every call.
 */
#include "kelo_core/pipelines/shared.hpp"

#include <string>

namespace kelo::pipelines {

const char* const kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same "
    "dataset that you used to train the model and you pass on just the training/validation/test "
    "split without passing on which was your validation dataset when you fitted the model, "
    "some observations that were previously in train can now be in test - which can skew your "
    "results";

// The class gets TYPE and __doc__ in its namespace, with a null doc stored as None rather than as
// an empty string, and make_class creates it with `base` as its only base.
py::object pipeline_class(const py::module_& m, const char* name, py::handle base,
                          const char* type, const char* doc) {
  py::dict ns;
  ns["TYPE"] = type;
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  return make_class(m, name, py::make_tuple(base), ns);
}

// Keys are checked in kwargs order, so the first bad key raises. A "name" key goes through
// _check_name before the allowed test, so a bad name raises that check's error even when "name" is
// allowed.
void check_keywords(const py::kwargs& kwargs, std::initializer_list<const char*> allowed) {
  for (auto item : kwargs) {
    const std::string key = py::str(item.first).cast<std::string>();
    // A pipeline's name is checked here too, before the caller's store is written to.
    if (key == "name") import("kelo_core.pipeline").attr("_check_name")(item.second);
    bool known = false;
    // Plain linear scan: the allowed lists are a handful of names.
    for (const char* k : allowed) known = known || key == k;
    // The constructors hand parent_pipeline to the Pipeline constructor themselves.
    if (!known && key == "parent_pipeline") {
      // This branch runs only when parent_pipeline is not in `allowed`; a list that includes it
      // lets it through like any other key.
      raise(PyExc_TypeError, "__init__() got multiple values for keyword argument '" + key + "'");
    }
    if (!known) {
      raise(PyExc_TypeError, "__init__() got an unexpected keyword argument '" + key + "'");
    }
  }
}

const char* const kSegmentFitParamsDoc =
    ":param identify_model: the Model fitted on the segments; a new "
    "DefaultRandomForestClassifier by default\n"
    ":param train_model_segment: refit the model on every segment\n"
    ":param fit_metrics: metrics measured per segment; [accuracy] by default\n"
    ":param bias_metric: the metric whose group difference ranks the segments; "
    "true_pos_rate by default\n"
    ":param cutoff: share of the measured segments that may be flagged\n";

py::module_ identify_module(const char* relative) {
  // Each call binds the pipeline, store, event, metric and model names into the module's namespace
  // again.
  py::module_ m = module(relative);
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "db.events", {"Events", "handle_event"});
  bind_names_from(m, "metrics", {"accuracy", "true_pos_rate"});
  bind_names_from(m, "model", {"DefaultRandomForestClassifier"});
  return m;
}

py::object step_class(const char* name) { return module("pipelines.steps").attr(name); }

py::object identify_store(py::object store, py::object pipeline) {
  py::object Store = module("store").attr("Store");
  // A truthy `store` wins even when a pipeline is also given. A pipeline's store is wrapped in a
  // new Store rather than used as it is.
  py::object chosen = truthy(store)      ? store
                      : truthy(pipeline) ? Store(pipeline.attr("store"))
                                         : Store();
  // This runs on a store the caller passed in as well, so every chosen store ends up with the
  // three mappings that CalculateMetricsStep writes into.
  for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"}) {
    chosen.attr("set_default")(key, py::dict());
  }
  return chosen;
}

void set_identify_members(py::object self, py::object identify_model, py::object fit_metrics,
                          py::object bias_metric, py::object random_seed) {
  py::module_ metrics = module("metrics");
  // The tests are for truthiness, not for None: an empty fit_metrics list also falls back to
  // [accuracy], and each call without a model builds its own default model. random_seed is stored
  // as given, None included.
  self.attr("model") = truthy(identify_model)
                           ? identify_model
                           : py::object(module("model").attr("DefaultRandomForestClassifier")());
  if (truthy(fit_metrics)) {
    self.attr("fit_metrics") = fit_metrics;
  } else {
    py::list defaults;
    defaults.append(metrics.attr("accuracy"));
    self.attr("fit_metrics") = defaults;
  }
  self.attr("bias_metric") = truthy(bias_metric) ? bias_metric
                                                 : py::object(metrics.attr("true_pos_rate"));
  self.attr("random_seed") = random_seed;
}

py::list bias_source_steps(py::object self, py::object labelling, py::object train_model_segment,
                           py::object cutoff, py::object group_threshold) {
  py::list steps;
  // The labelling step goes first as given. The later steps take the pipeline's members at this
  // moment, so reassigning self.model afterwards does not change the FitSegmentStep already built.
  steps.append(labelling);
  steps.append(step_class("FitSegmentStep")(
      "model"_a = self.attr("model"), "fit_metrics"_a = self.attr("fit_metrics"),
      "bias_metric"_a = self.attr("bias_metric"), "train_model_segment"_a = train_model_segment));
  steps.append(step_class("RankBiasedSegmentsStep")("cutoff"_a = cutoff));
  // Fixed settings: the profiler uses numpy.mean, index_threshold 20 and limited-features
  // threshold 0.2; the protected statistics use sampling 80, skew 0.2, correlation 0.2 and proxy
  // 0.5. Only group_threshold comes from the caller.
  steps.append(step_class("ProfilerStep")(
      "descriptive_metric"_a = import("numpy").attr("mean"), "index_threshold"_a = 20,
      "limited_features_threshold"_a = 0.2, "group_threshold"_a = group_threshold));
  steps.append(step_class("ProtectedStatsStep")(
      "sampling_threshold"_a = 80, "skew_threshold"_a = 0.2, "limited_features_threshold"_a = 0.2,
      "correlation_threshold"_a = 0.2, "proxy_threshold"_a = 0.5,
      "group_threshold"_a = group_threshold));
  return steps;
}

void set_leak_members(py::object self, py::object issue_metric, py::object random_seed) {
  self.attr("issue_metric") =
      truthy(issue_metric) ? issue_metric : py::object(import("numpy").attr("corrcoef"));
  self.attr("random_seed") = random_seed;
}

py::list feature_leak_steps(py::object self, py::object labelling) {
  py::list steps;
  steps.append(labelling);
  // Both leakage steps share the same issue_metric object, issue_threshold 0.9 and group_threshold
  // 1000, with the target step first.
  for (const char* leakage : {"TargetLeakageStep", "DemographicLeakageStep"}) {
    steps.append(step_class(leakage)("issue_metric"_a = self.attr("issue_metric"),
                                     "issue_threshold"_a = 0.9, "group_threshold"_a = 1000));
  }
  return steps;
}

void warn_about_model(py::object self, py::object pipeline, py::object train_model_segment) {
  py::object model = self.attr("model");
  py::object log = self.attr("log");
  if (truthy(model.attr("model_fitted"))) log.attr("warning")(kFittedModelWarning);
  // The test is identity (`is`), not equality. A pipeline without a model attribute yields None,
  // which never matches the model set by set_identify_members.
  if (truthy(train_model_segment) && truthy(pipeline) &&
      py::getattr(pipeline, "model", py::none()).is(model)) {
    log.attr("warning")(
        "The identify model is the data pipeline's own model: with train_model_segment the "
        "baseline model will be refitted on every segment");
  }
}

namespace {
py::object store_key(py::handle self, const char* key) {
  // Nothing is cached: self.store is read on each call, so a getter sees a store that was swapped
  // after construction.
  return self.attr("store").attr(key);
}
}  // namespace

void define_common_getters(py::handle cls) {
  def_method(
      cls, "get_debias_params_by_key",
      [](py::object self, py::object key) -> py::object {
        // getattr with a None default turns a missing field into None. The other getters raise
        // whatever the store lookup raises.
        return py::getattr(store_key(self, "bias_params"), key, py::none());
      },
      py::arg("key"), "The field named key of the store's bias parameters, or None.");
  def_method(
      cls, "get_debias_params_all",
      [](py::object self) -> py::object { return store_key(self, "bias_params"); },
      "The store's bias parameters.");
  def_method(
      cls, "get_profile",
      [](py::object self) -> py::object { return store_key(self, "profiler_dataframe_top5"); },
      "The profiler's table of the top segments.");
  def_method(
      cls, "get_dataset", [](py::object self) -> py::object { return store_key(self, "dataset"); },
      "The store's dataset.");
  def_method(
      cls, "get_issues",
      [](py::object self) -> py::object { return store_key(self, "issues_summary"); },
      "The store's issue summary (the last issue-analysis step's).");
}

void define_bias_source_methods(py::handle cls) {
  // Returns None and changes nothing.
  def_method(
      cls, "auto_debias", [](py::object) {},
      "The default place to generate the default debias pipeline.");
  def_classmethod(
      cls, "from_debias_pipeline",
      [](py::object klass, py::object debias_pipeline, py::object identify_model,
         py::kwargs kwargs) -> py::object {
        // The new Store has the debias store as its parent, and its own dataset is the last entry
        // of repaired_datasets (index -1).
        py::object debias_store = debias_pipeline.attr("store");
        py::object store = module("store").attr("Store")("parent_store"_a = debias_store);
        py::object repaired = debias_store.attr("repaired_datasets");
        store.attr("dataset") = repaired[py::int_(-1)];
        // A model left as None becomes a new default model in the constructor: every call
        // fits its own.
        return klass("pipeline"_a = debias_pipeline.attr("data_pipeline"),
                     "identify_model"_a = identify_model, "store"_a = store, **kwargs);
      },
      py::arg("cls"), py::arg("debias_pipeline"), py::arg("identify_model") = py::none(),
      "An identification over the latest repaired dataset of a debias pipeline.");
}

void define_leakage_getters(py::handle cls) {
  def_method(
      cls, "get_issues_all",
      [](py::object self) -> py::object {
        // Always a pair in this order: target leakage first, then demographic leakage.
        return py::make_tuple(store_key(self, "target_leakage_data"),
                              store_key(self, "demographic_leakage_data"));
      },
      "The target and the demographic leakage rows.");
}

}  // namespace kelo::pipelines
