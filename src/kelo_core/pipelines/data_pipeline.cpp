// kelo_core.pipelines.data_pipeline: the baseline pipeline of a dataset and a model.
//
// A DataPipeline puts one dataset (a Dataset with its bias parameters, or a loader's initial
// dataset), a model and a list of metric functions into its store. Run without steps of its
// own it fits the model, measures it over all rows and per group, reports its false-negative
// KPIs to the project and bins the continuous columns. The pipelines of the later analyses are
// built on it and read what it leaves in its store.
//
// The names the module works with (the step classes, Store, the default model, ...) are read
// from the module's namespace when they are used, like the globals of a Python module.
#include <string>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"

namespace kelo {
namespace {

// Logged on every DataPipeline construction, after the base constructor has run, whether a dataset
// or a loader supplied the data.
constexpr const char* kProtectedColumnWarning =
    "Kelo removed the column encoding the protected attribute values from the dataset. The "
    "models are fitted and metrics are computed on a dataset without the protected attribute "
    "column. The protected attribute values can be found in the protected_train or "
    "protected_valid fields of each dataset";

// The module argument is not used: everything is defined on the submodule that module() returns
// for pipelines.data_pipeline, and the class's methods read the names they need from that
// submodule when called.
void init_data_pipeline(py::module_&) {
  py::options options;
  // pybind11 leaves its generated signature lines out of the docstrings of functions bound while
  // this options object lives, so each method shows only the text passed to def_method.
  options.disable_function_signatures();
  py::module_ m = module("pipelines.data_pipeline");
  // The methods below look these names up through mod.attr at call time, so whatever the module
  // holds under a name when a pipeline is built or its steps are made is what gets used.
  bind_names_from(m, "pipelines.steps",
                     {"FitModelStep", "CalculateMetricsStep", "DataPipelineKPIsStep",
                      "BinningStep"});
  bind_names_from(m, "biasparams", {"BiasParams"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "dataset", {"Dataset"});
  bind_names_from(m, "dataset_loader", {"DatasetLoader"});
  bind_names_from(m, "metrics", {"true_pos_rate"});
  bind_names_from(m, "model", {"DefaultRandomForestClassifier", "Model"});
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});

  py::object DataPipeline = pipelines::pipeline_class(
      m, "DataPipeline", m.attr("Pipeline"), "data",
      "The Data Pipeline");
  // Captured by the lambdas as handles, which take no reference of their own.
  py::handle DP = DataPipeline;
  py::handle mod = m;

  def_method(
      DataPipeline, "__init__",
      [DP, mod](py::object self, py::object dataset_loader, py::object dataset,
                py::object bias_params, py::object model, py::object metrics, py::object store,
                py::object steps, py::object refit, py::kwargs kwargs) {
        // Python truth is used, so an empty or falsy object counts as absent, as None does.
        if (!truthy(dataset_loader) && !truthy(dataset)) {
          raise(PyExc_ValueError,
                "A DataPipeline object needs a Dataset or a Dataset Loader object to read data "
                "from");
        }
        // When both a dataset and a loader are given, the dataset supplies the data and the loader
        // is only kept on the pipeline.
        const bool has_dataset = truthy(dataset);
        // With a loader the bias parameters come from the loader, so they are required only in
        // this case.
        if (has_dataset && !truthy(bias_params)) {
          raise(PyExc_ValueError,
                "A DataPipeline object needs bias parameters passed in the bias_params "
                "variable");
        }
        // Checked here, before anything is written into a caller's store.
        // The keywords that the Pipeline constructor takes besides steps and store.
        pipelines::check_keywords(
            kwargs, {"name", "inherit_store", "project", "parent_pipeline", "record_to_db"});

        // A new default model is built for each pipeline, so two pipelines never share a default
        // model.
        self.attr("model") =
            truthy(model) ? model : py::object(mod.attr("DefaultRandomForestClassifier")());
        // The default list is made on each call; true_pos_rate is the only metric unless others
        // are given.
        if (truthy(metrics)) {
          self.attr("metrics") = metrics;
        } else {
          py::list defaults;
          defaults.append(mod.attr("true_pos_rate"));
          self.attr("metrics") = defaults;
        }
        // A caller's store is filled in place, so values it already holds under dataset,
        // bias_params or model are overwritten.
        py::object chosen = truthy(store) ? store : py::object(mod.attr("Store")());
        self.attr("dataset_loader") = dataset_loader;
        self.attr("refit") = refit;

        // Only the loader branch writes encoder; with a dataset, an encoder already in a caller's
        // store is left as it was.
        if (has_dataset) {
          chosen.attr("dataset") = dataset;
          chosen.attr("bias_params") = bias_params;
        } else {
          py::object initial = dataset_loader.attr("initial_dataset");
          py::object loader_bias = dataset_loader.attr("bias_params");
          py::object encoder = dataset_loader.attr("encoder");
          chosen.attr("dataset") = initial;
          chosen.attr("bias_params") = loader_bias;
          chosen.attr("encoder") = encoder;
        }
        chosen.attr("model") = model;
        chosen.attr("set_default")("repaired_datasets", py::list());
        for (const char* key :
             {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"}) {
          chosen.attr("set_default")(key, py::dict());
        }

        // The store is complete before the base constructor sees it; steps may still be None here,
        // and init_steps fills them later.
        super(DP, self).attr("__init__")("steps"_a = steps, "store"_a = chosen, **kwargs);
        self.attr("add_tag")("data pipeline");
        py::object log = self.attr("log");
        // Checked on self.model, which is the default classifier when no model was passed.
        if (truthy(self.attr("model").attr("model_fitted"))) {
          log.attr("warning")(pipelines::kFittedModelWarning);
        }
        log.attr("warning")(kProtectedColumnWarning);
      },
      py::arg("dataset_loader") = py::none(), py::arg("dataset") = py::none(),
      py::arg("bias_params") = py::none(), py::arg("model") = py::none(),
      py::arg("metrics") = py::none(), py::arg("store") = py::none(),
      py::arg("steps") = py::none(), py::arg("refit") = false,
      "Build a data pipeline.\n\n"
      ":param dataset_loader: DatasetLoader whose initial dataset, bias parameters and encoder "
      "are used when no dataset is given\n"
      ":param dataset: Dataset to use; it wins over a loader\n"
      ":param bias_params: the BiasParams of the dataset; required with a dataset\n"
      ":param model: the Model to fit and evaluate; a DefaultRandomForestClassifier by default\n"
      ":param metrics: the metric functions; [true_pos_rate] by default\n"
      ":param store: the Store to fill and use; a new one by default\n"
      ":param steps: steps to run instead of the default four\n"
      ":param refit: fit a model that is already fitted again\n"
      ":param kwargs: name, inherit_store, project, parent_pipeline, record_to_db (Pipeline)");

  def_method(
      DataPipeline, "init_steps",
      [mod](py::object self) {
        // Steps passed to the constructor, or set by an earlier call, are kept as they are.
        if (truthy(self.attr("steps"))) return;
        // The arrays are read from the store now, so later replacing store.dataset does not change
        // the arrays these steps were given.
        py::object store = self.attr("store");
        py::object dataset = store.attr("dataset");
        py::list steps;
        // The model is fitted on the training split, with the pipeline's refit flag passed
        // through.
        steps.append(mod.attr("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"),
                                              "refit"_a = self.attr("refit")));
        // Metrics are measured on the validation split, with protected_valid as the protected
        // values and no predictions given up front.
        steps.append(mod.attr("CalculateMetricsStep")(
            "x"_a = dataset.attr("x_valid"), "pred"_a = py::none(),
            "label"_a = dataset.attr("y_valid"), "protected"_a = dataset.attr("protected_valid"),
            "bias_params"_a = store.attr("bias_params"), "metrics"_a = self.attr("metrics")));
        // These two steps take no arguments and work from what the earlier steps leave in the
        // store.
        steps.append(mod.attr("DataPipelineKPIsStep")());
        steps.append(mod.attr("BinningStep")());
        self.attr("steps") = steps;
      });

  // Takes a key, ignores it and returns None.
  def_method(
      DataPipeline, "get_debias_params_by_key", [](py::object, py::object) {},
      py::arg("key"), "used to return bias params artefacts logged by Name");
  // Returns the store's current bias_params object, the dataset's or the loader's as chosen in the
  // constructor.
  def_method(
      DataPipeline, "get_debias_params_all",
      [](py::object self) -> py::object { return self.attr("store").attr("bias_params"); },
      "used to return all bias params artefacts in project");
  def_method(DataPipeline, "get_dataset", [](py::object self) -> py::object {
    return self.attr("store").attr("dataset");
  });
  def_method(
      DataPipeline, "get_model_architecture",
      [](py::object self) -> py::object {
        // Read from self.model, which is the model passed in or the default, not from the store's
        // model entry.
        return self.attr("model").attr("model_architecture");
      },
      "Return the model's architecture");
  def_method(
      DataPipeline, "get_model_fit",
      [](py::object self) -> py::object { return self.attr("model").attr("model_fitted"); },
      "Return the model's fit");
  def_method(
      DataPipeline, "get_model",
      [](py::object self) -> py::object { return self.attr("model"); },
      "Get the model from the pipeline");
  // Does nothing and returns None.
  def_method(
      DataPipeline, "auto_debias", [](py::object) {},
      "The default place to generate the default debias pipeline.");
}

}  // namespace
KELO_MODULE_INIT(order::kPipelines, init_data_pipeline);
}  // namespace kelo
