// Texts that several pipelines of kelo_core.pipelines show: log lines and method help texts.
#pragma once

namespace kelo {
namespace pipeline_texts {

constexpr const char* kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same "
    "dataset that you used to train the model and you pass on just the training/validation/test "
    "split without passing on which was your validation dataset when you fitted the model, "
    "some observations that were previously in train can now be in test - which can skew your "
    "results";

constexpr const char* kAutoDebiasDoc =
    "Default place to generate \"Keloai\" default Debiase Pipeline";
constexpr const char* kParamsByKeyDoc = "used to return bias params artefacts logged by Name";
constexpr const char* kParamsAllDoc = "used to return all bias params artefacts in project";

}  // namespace pipeline_texts
}  // namespace kelo
