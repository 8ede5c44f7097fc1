// Help texts that several pipelines of kelo_core.pipelines share.
#pragma once

namespace kelo {
namespace pipeline_texts {

constexpr const char* kAutoDebiasDoc =
    "Default place to generate \"Keloai\" default Debiase Pipeline";
constexpr const char* kParamsByKeyDoc = "used to return bias params artefacts logged by Name";
constexpr const char* kParamsAllDoc = "used to return all bias params artefacts in project";

}  // namespace pipeline_texts
}  // namespace kelo
