// kelo_core.pipelines.repair_pipeline: the resampling repair pipeline.
//
// A RepairResamplePipeline rebuilds the training rows of the segments that identification did
// not flag as biased into a new repaired dataset (one ResampleUnbiasedSegmentsStep by
// default). Built on another pipeline it reads through that pipeline's store; run as a phase
// of a debias pipeline it works on the debias pipeline's store instead.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"
#include "kelo_core/pipelines/texts.hpp"

namespace kelo {
namespace {

void init_repair_pipeline(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.repair_pipeline");
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "pipelines.steps", {"ResampleUnbiasedSegmentsStep"});

  py::object Repair = pipelines::pipeline_class(
      m, "RepairResamplePipeline", m.attr("Pipeline"), "repair",
      nullptr);
  py::handle cls = Repair;
  py::handle mod = m;

  def_method(
      Repair, "__init__",
      [cls, mod](py::object self, py::object pipeline, py::object steps, py::object store,
                 py::object debias_metrics, py::object random_seed, py::kwargs kwargs) {
        // Refused before anything happens, "parent_pipeline" included: it is passed here.
        pipelines::check_keywords(kwargs, {"name", "inherit_store", "project", "record_to_db"});
        self.attr("debias_metrics") = debias_metrics;
        self.attr("random_seed") = random_seed;
        py::object chosen;
        if (truthy(store)) {
          chosen = store;
        } else if (truthy(pipeline)) {
          chosen = mod.attr("Store")("parent_store"_a = pipeline.attr("store"));
        } else {
          chosen = mod.attr("Store")();
        }
        for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"}) {
          chosen.attr("set_default")(key, py::dict());
        }
        if (!truthy(steps)) {
          py::list defaults;
          defaults.append(mod.attr("ResampleUnbiasedSegmentsStep")("ratio_resample"_a = 1));
          steps = defaults;
        }
        super(cls, self).attr("__init__")("steps"_a = steps, "store"_a = chosen,
                                          "parent_pipeline"_a = pipeline, **kwargs);
      },
      py::arg("pipeline") = py::none(), py::arg("steps") = py::none(),
      py::arg("store") = py::none(), py::arg("debias_metrics") = py::none(),
      py::arg("random_seed") = 4,
      "Build a repair pipeline.\n\n"
      ":param pipeline: the pipeline it repairs (its parent); its store is read through\n"
      ":param steps: the steps to run; one ResampleUnbiasedSegmentsStep by default\n"
      ":param store: the Store to use instead of one over the pipeline's store\n"
      ":param debias_metrics: kept as given\n"
      ":param random_seed: seed of the resampling draws of the steps it runs\n"
      ":param kwargs: name, inherit_store, project, record_to_db (Pipeline)");

  def_method(
      Repair, "get_debias_params_by_key", [](py::object, py::object) {}, py::arg("key"),
      pipeline_texts::kParamsByKeyDoc);
  def_method(
      Repair, "get_debias_params_all", [](py::object) { return py::list(); },
      pipeline_texts::kParamsAllDoc);
  def_method(Repair, "get_dataset", [](py::object self) -> py::object {
    return self.attr("store").attr("dataset");
  });
  def_method(Repair, "auto_debias", [](py::object) {}, pipeline_texts::kAutoDebiasDoc);
}

}  // namespace
KELO_MODULE_INIT(order::kPipelines, init_repair_pipeline);
}  // namespace kelo
