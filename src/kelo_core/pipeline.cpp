// kelo_core.pipeline: pipeline states, the Pipeline base class and the abstract Step.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

void init_pipeline(py::module_&) {
  py::module_ m = module("pipeline");
  make_enum(m, "PipelineState",
            {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)},
             {"COMPLETE", py::int_(3)}});
}

}  // namespace
KELO_MODULE_INIT(order::kPipeline, init_pipeline);
}  // namespace kelo
