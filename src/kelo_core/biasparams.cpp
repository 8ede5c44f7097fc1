// kelo_core.biasparams: the five values naming the protected column, its two groups and the
// two outcome labels.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

void init_biasparams(py::module_&) {
  py::module_ m = module("biasparams");
  make_namedtuple(m, "BiasParams", "BiasParams",
                  {"protected", "privileged", "unprivileged", "positive_outcome_label",
                   "negative_outcome_label"});
}

}  // namespace
KELO_MODULE_INIT(order::kBiasParams, init_biasparams);
}  // namespace kelo
