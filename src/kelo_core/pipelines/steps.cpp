// kelo_core.pipelines.steps: the steps that pipelines put into their step lists.
//
// Every step is a subclass of kelo_core.pipeline.Step whose constructor keeps its settings as
// attributes and whose execute(log, pipeline) reads its inputs from those settings and the
// pipeline's store and writes its results into the store. This file holds the steps of the
// data pipeline: fitting the model, measuring it, its false-negative KPIs and the binning of
// the continuous columns. The module's namespace also carries the names the analysis steps
// work with (numpy, pandas, the metric functions, Model, Step, Dataset, ...).
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "kelo/confusion.hpp"
#include "kelo/kpis.hpp"
#include "kelo/quantile.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/bind/rows.hpp"
#include "kelo_core/column_numbers.hpp"
#include "kelo_core/kpi_keys.hpp"
#include "kelo_core/metrics.hpp"
#include "kelo_core/pipelines/steps.hpp"

namespace kelo {

// All four attributes are read at construction, so a bias_params missing any of them raises
// AttributeError here rather than inside a metric.
BiasValues::BiasValues(py::handle bias_params)
    : positive(bias_params.attr("positive_outcome_label")),
      negative(bias_params.attr("negative_outcome_label")),
      privileged(bias_params.attr("privileged")),
      unprivileged(bias_params.attr("unprivileged")) {}

py::object predict(py::handle model, py::handle x) {
  // predict is looked up before the length test, so a model without it fails even on empty input.
  py::object predict_rows = model.attr("predict");  // a model without predict fails as before
  const Py_ssize_t rows = PyObject_Length(x.ptr());
  // When x has no length, PyObject_Length gives -1; the error is cleared and the rows go to the
  // model's predict as usual.
  if (rows < 0) PyErr_Clear();
  // Zero rows never reach the model: the result is numpy.empty(0, dtype=object), an array of shape
  // (0,).
  if (rows == 0) return import("numpy").attr("empty")(0, "dtype"_a = "object");
  return predict_rows(x);
}

core::FalseNegativeKpis validation_kpis(py::handle predictions, py::handle dataset,
                                       const BiasValues& bias) {
  const Rows pred(predictions, "pred"), label(dataset.attr("y_valid"), "y_valid"),
      group(dataset.attr("protected_valid"), "protected_valid");
  // Predictions are counted against y_valid, split by protected_valid, using the outcome labels
  // and groups named in the bias parameters.
  const core::ConfusionTable t = confusion(pred, label, &group, bias.positive, bias.negative,
                                           bias.privileged, bias.unprivileged);
  using core::Group;
  // Only each group's false negatives and actual positives reach the core's KPI formula.
  return core::false_negative_kpis(
      t.false_negative(Group::kPrivileged), t.actual_positive(Group::kPrivileged),
      t.false_negative(Group::kUnprivileged), t.actual_positive(Group::kUnprivileged));
}

// Values below zero become the int 0, not 0.0: -3.5 gives 0 and 2.5 gives 2.5. NaN and -0.0 fail
// the test and stay floats.
py::object clamped(double v) { return v < 0.0 ? py::object(py::int_(0)) : py::float_(v); }

KpiValues kpi_values(const core::FalseNegativeKpis& k) {
  // The two percentages are passed through as floats; the three counts or gains are clamped at
  // zero.
  return {{{"percentage_fn_privileged", py::float_(k.percentage_fn_privileged)},
           {"percentage_fn_unprivileged", py::float_(k.percentage_fn_unprivileged)},
           {"diff_priv_unpriv_due_mislabel", clamped(k.diff_priv_unpriv_due_mislabel)},
           {"nr_customers_mislabeled_due_bias", clamped(k.nr_customers_mislabeled_due_bias)},
           {"additional_good_customers_potential_gain",
            clamped(k.additional_good_customers_potential_gain)}}};
}

py::object derived_dataset(py::handle mod, py::handle parent, py::object x_train,
                           py::object y_train, py::object protected_train, py::object x_valid,
                           py::object y_valid, py::object protected_valid, py::object col,
                           py::object name) {
  // The new Dataset is passed the parent's history, so derived datasets carry the same history
  // object as their parent.
  return mod.attr("Dataset")("x_train"_a = x_train, "y_train"_a = y_train,
                             "protected_train"_a = protected_train, "x_valid"_a = x_valid,
                             "y_valid"_a = y_valid, "protected_valid"_a = protected_valid,
                             "col"_a = col, "name"_a = name,
                             "history"_a = parent.attr("history"));
}

namespace {

using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kBinningDoc = R"( Bin the dataset

Replaces every continuous feature column by the number of its quantile bin. The thresholds
of a column are quantiles of its training values; training and validation rows are binned
against the same thresholds, each interval closed on the right.

:param binning_quantiles: the quantile levels, in [0, 1] and increasing, at which the features
    are binned; by default ten levels, [0, 0.1, ..., 0.9]
)";

// ---- fitting and measuring ----------------------------------------------------------------

void define_fit_model_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::dict ns;
  ns["__doc__"] = "Step for training the model";
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object x, py::object y, py::object refit) {
        self.attr("x") = x;
        self.attr("y") = y;
        self.attr("refit") = refit;
      },
      py::arg("x"), py::arg("y"), py::arg("refit") = true,
      ":param x: the training features\n:param y: the training labels\n"
      ":param refit: fit a model that is already fitted again");
  // Extra keyword arguments are accepted and ignored. The step fits on its own x and y, not on the
  // store's dataset.
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        py::object model = pipeline.attr("get_model")();
        const bool refit = truthy(self.attr("refit"));
        if (truthy(model.attr("model_fitted"))) {
          // If the model is already fitted and refit is falsy, the step returns without logging or
          // fitting.
          if (!refit) return;
          log.attr("info")("Refitting model");
        } else {
          log.attr("info")("Fitting model");
        }
        model.attr("fit")(self.attr("x"), self.attr("y"));
      },
      py::arg("log"), py::arg("pipeline"),
      "Fit the pipeline's model on the training rows, unless it is fitted and refit is off.");
  make_class(m, "FitModelStep", py::make_tuple(Step), ns, ABCMeta);
}

void define_calculate_metrics_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  // One list for every step built without metrics.
  py::list default_metrics;
  default_metrics.append(module("metrics").attr("true_pos_rate"));

  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object x, py::object pred, py::object label, py::object protected_,
         py::object bias_params, py::object metrics) {
        self.attr("x") = x;
        self.attr("pred") = pred;
        self.attr("label") = label;
        self.attr("protected") = protected_;
        self.attr("bias_params") = bias_params;
        self.attr("metrics") = metrics;
      },
      py::arg("x") = py::none(), py::arg("pred") = py::none(), py::arg("label") = py::none(),
      py::arg("protected") = py::none(), py::arg("bias_params") = py::none(),
      py::arg("metrics") = default_metrics,
      ":param x: features of the evaluated rows, passed to every metric as data\n"
      ":param pred: predictions of those rows; none predicts them with the pipeline's model\n"
      ":param label: true labels\n:param protected: protected-attribute values\n"
      ":param bias_params: the BiasParams naming the outcome labels and the groups\n"
      ":param metrics: the metric functions");
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        // The prediction is stored on the step, so a later execute uses it instead of predicting
        // again.
        if (self.attr("pred").is_none()) {
          self.attr("pred") = predict(pipeline.attr("model"), self.attr("x"));
        }
        const py::list metrics(self.attr("metrics"));
        // The last four fields stay None when the list is empty; only a non-empty list reads
        // bias_params.
        MetricInputs in{self.attr("pred"), self.attr("label"), self.attr("protected"),
                        self.attr("x"), py::none(), py::none(), py::none(), py::none()};
        // The bias parameters are read only for a metric to pass them to.
        if (!metrics.empty()) {
          const BiasValues bias(self.attr("bias_params"));
          in.privileged = bias.privileged;
          in.unprivileged = bias.unprivileged;
          in.positive = bias.positive;
          in.negative = bias.negative;
        }
        // The three result tables are written under the pipeline's name, replacing those of an
        // earlier run with the same name.
        auto results = MetricEvaluation(in).families(metrics);
        py::object name = pipeline.attr("name");
        pipeline.attr("store").attr("computed_metrics")[name] = results.overall;
        pipeline.attr("store").attr("protected_metrics")[name] = results.by_group;
        pipeline.attr("store").attr("diff_metrics")[name] = results.difference;
        log.attr("info")("Computed metrics for the initial dataset");
      },
      py::arg("log"), py::arg("pipeline"),
      "Evaluate every metric over all rows, per group and as the privileged-minus-"
      "unprivileged difference, into the store under the pipeline's name.");
  make_class(m, "CalculateMetricsStep", py::make_tuple(Step), ns, ABCMeta);
}

// ---- the data pipeline's KPIs -------------------------------------------------------------

void report_kpis(py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  py::object tags = store.attr("tags");
  py::object kpis = store.attr("kpis");
  // The count is set to 1, not incremented. dict.fromkeys then list removes duplicate tags and
  // keeps first-seen order: ["a", "b", "a"] gives ["a", "b"].
  kpis["nr_pipelines_run"] = 1;
  kpis["types_pipeline_run"] =
      builtins_attr("list")(builtins_attr("dict").attr("fromkeys")(tags));

  py::object dataset;
  try {
    dataset = store.attr("dataset");
  } catch (py::error_already_set& e) {
    // Only AttributeError means the dataset is missing; any other error propagates. On this path
    // the two counts above are already in the store's kpis, but the project is not updated.
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str("There is no dataset available for the baseline pipeline"), e);
    return;
  }
  py::object model;
  try {
    model = pipeline.attr("get_model")();
    if (!truthy(model.attr("model_fitted"))) {
      log.attr("info")("Fitting model on the baseline pipeline dataset");
      model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
    }
  } catch (py::error_already_set& e) {
    // Any AttributeError in this block ends the step this way, including one raised by get_model,
    // by reading model_fitted or from inside fit.
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str("There is no model available for the baseline pipeline"), e);
    return;
  }

  // Predictions are made on the validation rows. An empty x_valid gives an empty object array
  // without calling the model.
  py::object predictions = predict(model, dataset.attr("x_valid"));
  const core::FalseNegativeKpis k =
      validation_kpis(predictions, dataset, BiasValues(store.attr("bias_params")));

  std::vector<std::pair<const char*, py::object>> values;
  for (auto& item : kpi_values(k)) values.push_back(item);
  // A data pipeline decreases nothing: the debias headlines are 0.
  kpi::for_each(kpi::kDebiasHeadline,
                [&](const kpi::Key& key) { values.emplace_back(key.name, py::int_(0)); });
  // The store's kpis get the five false-negative values followed by the debias headline keys, each
  // headline set to 0.
  for (const auto& [key, value] : values) kpis[key] = value;

  py::dict entry;
  entry["pipeline_id"] = pipeline.attr("id");
  entry["pipeline_name"] = pipeline.attr("name");
  // A data pipeline tests no issues, so both issue counts are reported as 0.
  entry["nr_issues_tested"] = 0;
  entry["nr_issues_found"] = 0;
  for (const auto& [key, value] : values) entry[key] = value;

  // The project receives the tags as they are, not the de-duplicated list kept in the store.
  pipeline.attr("project").attr("update_kpis")("nr_pipelines_run"_a = 1,
                                               "types_pipeline_run"_a = tags,
                                               "data_pipeline_kpis"_a = entry);
}

void define_kpis_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::dict ns;
  ns["__doc__"] = py::none();
  // The constructor takes no settings and only sets type. execute below accepts no extra keyword
  // arguments, unlike the other steps.
  ns["__init__"] = method(m, "__init__",
                          [](py::object self) { self.attr("type") = "data pipeline"; });
  ns["execute"] = method(
      m, "execute",
      [](py::object, py::object log, py::object pipeline) { report_kpis(log, pipeline); },
      py::arg("log"), py::arg("pipeline"),
      "Compute the false-negative KPIs of the two groups on the validation rows, keep them "
      "in the store's kpis and report them to the pipeline's project.");
  make_class(m, "DataPipelineKPIsStep", py::make_tuple(Step), ns, ABCMeta);
}

// ---- binning ------------------------------------------------------------------------------

py::list default_levels() {
  py::list levels;
  // Ten levels: the int 0 first, then the floats 0.1 to 0.9; 1.0 is not among them.
  levels.append(0);
  for (double q : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) levels.append(q);
  return levels;
}

// A column as float64: objects that are all numbers as those numbers (column_numbers.hpp), the
// rest by numpy's conversion (so a text raises numpy's ValueError); read in place when the array
// already holds float64.
struct Column {
  py::array_t<double> array;
  core::StridedColumn view() const {
    // The stride is given in elements, not bytes. For a C-contiguous (100, 5) float64 matrix,
    // column 0 has a stride of 40 bytes, which gives a view with n = 100 and stride 5.
    return {array.data(), static_cast<std::size_t>(array.shape(0)),
            static_cast<std::size_t>(array.strides(0) / static_cast<py::ssize_t>(sizeof(double)))};
  }
};

Column column_of(py::handle matrix, std::size_t i) {
  py::object np = import("numpy");
  // matrix[:, i], the i-th column across all rows.
  py::object col = matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                         py::int_(i))];
  py::array converted = np.attr("asarray")(column_numbers::number_values(col),
                                           "dtype"_a = np.attr("float64"));
  // A result that is not one-dimensional, or whose stride is negative (a reversed view) or not a
  // whole number of doubles, is copied into a contiguous flat array. The view needs a non-negative
  // stride counted in doubles.
  const py::ssize_t stride = converted.ndim() == 1 ? converted.strides(0) : -1;
  if (stride < 0 || stride % static_cast<py::ssize_t>(sizeof(double)) != 0) {
    converted = np.attr("ascontiguousarray")(converted).attr("reshape")(-1);
  }
  return {py::reinterpret_borrow<py::array_t<double>>(converted)};
}

void bin_dataset(py::object self, py::object log, py::object pipeline) {
  py::object np = import("numpy");
  // Both feature matrices become numpy arrays, and the outputs are allocated with their shapes
  // before any check.
  py::object source = pipeline.attr("store").attr("dataset");
  py::array x_train = np.attr("asarray")(source.attr("x_train"));
  py::array x_valid = np.attr("asarray")(source.attr("x_valid"));
  py::array_t<double> train_out(
      std::vector<py::ssize_t>(x_train.shape(), x_train.shape() + x_train.ndim()));
  py::array_t<double> valid_out(
      std::vector<py::ssize_t>(x_valid.shape(), x_valid.shape() + x_valid.ndim()));

  py::object col = source.attr("col");
  py::object features = col[py::str("features_col")];
  py::object continuous = col[py::str("cont_col")];
  py::dict thresholds_by_name;
  // A None cont_col ends the step with only a log line: binned_dataset and feature_thresholds are
  // not written.
  if (continuous.is_none()) {
    log.attr("info")("Nothing to bin, all columns have continuous data");
    return;
  }

  py::array levels = np.attr("asarray")(self.attr("binning_quantiles"), "dtype"_a = "float64");
  // The levels must form a one-dimensional list; a scalar or a nested list is refused here.
  if (levels.ndim() != 1) raise(PyExc_ValueError, "binning_quantiles must be a list of levels");
  const darray level_values = darray::ensure(levels);
  const auto m = static_cast<std::size_t>(level_values.size());

  if (train_out.ndim() != 2 || valid_out.ndim() != 2) {
    raise(PyExc_ValueError, "the dataset's x_train and x_valid must be two-dimensional");
  }
  // The outputs are row-major, so column i of row r lies at base + r * ncols + i; the stride
  // passed to the core is the column count.
  const auto train_stride = static_cast<std::size_t>(train_out.shape(1));
  const auto valid_stride = static_cast<std::size_t>(valid_out.shape(1));
  double* train_base = train_out.mutable_data();
  double* valid_base = valid_out.mutable_data();

  std::size_t i = 0;
  // The i-th name of features_col is taken to be column i of both matrices. Continuous columns are
  // binned against thresholds from their training quantiles, and the other columns are copied
  // unchanged as float64.
  for (py::handle name : features) {
    const Column train = column_of(x_train, i), valid = column_of(x_valid, i);
    const core::StridedColumn t = train.view(), v = valid.view();
    if (continuous.contains(name)) {
      // One threshold per quantile level, so m values.
      py::array_t<double> thresholds(static_cast<py::ssize_t>(m));
      {
        // The core works only on raw pointers, so the GIL is released. The Column objects and
        // output arrays keep the memory alive until the block ends.
        py::gil_scoped_release nogil;
        core::bin_at_training_quantiles(t, v, level_values.data(), m, thresholds.mutable_data(),
                                        train_base + i, train_stride, valid_base + i,
                                        valid_stride);
      }
      // Thresholds are keyed by the feature name, not by the column position.
      thresholds_by_name[name] = thresholds;
    } else {
      core::copy_strided(t.data, t.n, t.stride, train_base + i, train_stride);
      core::copy_strided(v.data, v.n, v.stride, valid_base + i, valid_stride);
    }
    ++i;
  }

  // Labels, protected values and col are passed on unchanged, and the dataset's name is None.
  py::object binned = module("pipelines.steps").attr("make_binned_dataset")(
      source, train_out, source.attr("y_train"), source.attr("protected_train"), valid_out,
      source.attr("y_valid"), source.attr("protected_valid"), col, py::none());
  py::object store = pipeline.attr("store");
  // The store is written only after every column is done, so an error partway through leaves it
  // untouched.
  store.attr("binned_dataset") = binned;
  store.attr("feature_thresholds") = thresholds_by_name;
}

void define_binning_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::dict ns;
  ns["__doc__"] = kBinningDoc;
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object binning_quantiles) {
        // Tested for truthiness, so an empty list also gets the ten default levels.
        self.attr("binning_quantiles") =
            truthy(binning_quantiles) ? binning_quantiles : py::object(default_levels());
      },
      py::arg("binning_quantiles") = py::none());
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline) {
        bin_dataset(self, log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Bin the continuous columns of the store's dataset into binned_dataset, with their "
      "thresholds in feature_thresholds.");
  make_class(m, "BinningStep", py::make_tuple(Step), ns, ABCMeta);

  py::handle mod = m;
  def_function(
      m, "make_binned_dataset",
      [mod](py::object parent_dataset, py::object x_train_b, py::object y_train_b,
          py::object protected_train_b, py::object x_valid_b, py::object y_valid_b,
          py::object protected_valid_b, py::object col, py::object name) -> py::object {
        // The captured module lets derived_dataset look up Dataset in this module's namespace at
        // call time.
        return derived_dataset(mod, parent_dataset, x_train_b, y_train_b, protected_train_b,
                               x_valid_b, y_valid_b, protected_valid_b, col, name);
      },
      py::arg("parent_dataset"), py::arg("x_train_b"), py::arg("y_train_b"),
      py::arg("protected_train_b"), py::arg("x_valid_b"), py::arg("y_valid_b"),
      py::arg("protected_valid_b"), py::arg("col"), py::arg("name"));
  m.attr("make_binned_dataset").attr("__doc__") = " create a binned dataset";
}

// ---- the module ---------------------------------------------------------------------------

void init_steps(py::module_&) {
  py::options options;
  // Docstrings of the functions defined below omit pybind11's generated signature line; the
  // setting ends when `options` goes out of scope.
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");

  // These names are bound into the module's namespace for the analysis steps that use them.
  m.attr("Logger") = import("logging").attr("Logger");
  m.attr("Callable") = import("typing").attr("Callable");
  m.attr("List") = import("typing").attr("List");
  m.attr("np") = import("numpy");
  lazy_attr(m, "KMeans", "sklearn.cluster");
  lazy_attr(m, "entropy", "scipy.stats");
  lazy_attr(m, "NearestNeighbors", "sklearn.neighbors");
  lazy_attr(m, "StandardScaler", "sklearn.preprocessing");
  m.attr("pd") = import("pandas");
  bind_names_from(m, "metrics",
                     {"accuracy", "metric_diff", "predictions_changed", "true_pos_rate",
                      "metric_protected"});
  bind_names_from(m, "model", {"Model"});
  bind_names_from(m, "pipeline", {"Step"});
  bind_names_from(m, "dataset", {"Dataset"});
  bind_names_from(m, "utils", {"flag_biased_groups", "split_dataset"});
  bind_names_from(m, "decisiontree",
                     {"SkewIssueDecisionTree", "ProxyIssueDecisionTree",
                      "CorrelationIssueDecisionTree"});

  // Step is read back from the namespace that bind_names_from filled, so every class below
  // subclasses kelo_core.pipeline.Step with ABCMeta as its metaclass.
  py::object Step = m.attr("Step");
  py::object ABCMeta = import("abc").attr("ABCMeta");
  define_fit_model_step(m, Step, ABCMeta);
  define_calculate_metrics_step(m, Step, ABCMeta);
  define_binning_step(m, Step, ABCMeta);
  define_kpis_step(m, Step, ABCMeta);
}

}  // namespace
KELO_MODULE_INIT(order::kSteps, init_steps);
}  // namespace kelo
