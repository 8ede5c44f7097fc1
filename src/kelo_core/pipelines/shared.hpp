// Pieces shared by the pipelines of kelo_core.pipelines: the fitted-model warning, the check of
// the keywords handed on to the Pipeline constructor, and what the identification pipelines
// have in common (store set-up, default steps, getters, building from a debias run).
#pragma once

#include <initializer_list>

#include "kelo_core/bind/common.hpp"

namespace kelo::pipelines {

extern const char* const kFittedModelWarning;

// A pipeline class of this package: a subclass of `base` (Pipeline or one of its subclasses)
// whose namespace holds its TYPE and its documentation (null: None).
py::object pipeline_class(const py::module_& m, const char* name, py::handle base,
                          const char* type, const char* doc);

// Refuses (TypeError, as the constructor would) any keyword not in `allowed`, before anything
// is written into a caller's store; parent_pipeline, which the constructors hand to the
// Pipeline constructor themselves, is refused as a keyword given twice.
void check_keywords(const py::kwargs& kwargs, std::initializer_list<const char*> allowed);

// The store of an identification pipeline: `store` when truthy, else a new Store reading
// through `pipeline`'s store when `pipeline` is truthy, else a new Store; then the three
// metric mappings are made visible (created only where no store of the chain holds them).
py::object identify_store(py::object store, py::object pipeline);

// Sets model, fit_metrics, bias_metric and random_seed, defaulting the falsy ones.
void set_identify_members(py::object self, py::object identify_model, py::object fit_metrics,
                          py::object bias_metric, py::object random_seed);

// The default steps of a bias-source pipeline: `labelling`, segment fitting with the
// pipeline's members, ranking, the profiler and the protected statistics (both with
// `group_threshold`).
py::list bias_source_steps(py::object self, py::object labelling, py::object train_model_segment,
                           py::object cutoff, py::object group_threshold);

// Sets issue_metric (numpy's corrcoef when falsy) and random_seed of a feature-leak pipeline.
void set_leak_members(py::object self, py::object issue_metric, py::object random_seed);

// The default steps of a feature-leak pipeline: `labelling`, then the target and the
// demographic leakage steps with the pipeline's issue_metric.
py::list feature_leak_steps(py::object self, py::object labelling);

// The warnings logged once the pipeline exists: a fitted identify model, and an identify model
// that is the data pipeline's own model while every segment refits it.
void warn_about_model(py::object self, py::object pipeline, py::object train_model_segment);

// The read accessors, each reading the store chain when called. Bias-source pipelines also
// get from_debias_pipeline and auto_debias, feature-leak pipelines get_issues_all.
void define_common_getters(py::handle cls);
void define_bias_source_methods(py::handle cls);
void define_leakage_getters(py::handle cls);

// The module of the identification pipelines named `relative`, with the names they work with.
py::module_ identify_module(const char* relative);

// Documentation of the constructor parameters that the bias-source pipelines share.
extern const char* const kSegmentFitParamsDoc;

// The step classes of kelo_core.pipelines.steps, read when a pipeline is built.
py::object step_class(const char* name);

}  // namespace kelo::pipelines
