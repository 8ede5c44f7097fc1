#include "kelo/tree_kinds.hpp"

#include <stdexcept>

#include "kelo/tree_criterion.hpp"

namespace kelo::core::tree {

const KindInfo kKinds[3] = {
    {Kind::kSkew, "skew", true, false, make_skew_criterion},
    {Kind::kProxy, "proxy", false, true, make_proxy_criterion},
    {Kind::kCorrelation, "correlation", true, true, make_correlation_criterion},
};

const KindInfo& kind_info(Kind kind) {
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind) return info;
  }
  throw std::invalid_argument("tree: unknown kind");
}

std::unique_ptr<Criterion> make_criterion(const Spec& spec) { return kind_info(spec.kind).make(spec); }

}  // namespace kelo::core::tree
