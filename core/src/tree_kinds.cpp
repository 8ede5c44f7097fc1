/*
 * Keeps one table entry per criterion kind, with a name, three flags and a factory, and builds a
 * criterion by finding the spec's kind and calling its factory. The base criterion's
 * level-against-rest scoring throws.
 */
#include "kelo/tree_kinds.hpp"

#include <stdexcept>

#include "kelo/tree_criterion.hpp"

namespace kelo::core::tree {

const KindInfo kKinds[5] = {
    {Kind::kSkew, "skew", true, false, false, make_skew_criterion},
    {Kind::kProxy, "proxy", false, true, false, make_proxy_criterion},
    {Kind::kCorrelation, "correlation", true, true, false, make_correlation_criterion},
    {Kind::kHellinger, "hellinger", false, false, true, make_hellinger_criterion},
    {Kind::kKolmogorovSmirnov, "kolmogorov-smirnov", false, false, true, make_ks_criterion},
};

// Linear search over the table; a kind missing from it throws invalid_argument.
const KindInfo& kind_info(Kind kind) {
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind) return info;
  }
  throw std::invalid_argument("tree: unknown kind");
}

std::unique_ptr<Criterion> make_criterion(const Spec& spec) { return kind_info(spec.kind).make(spec); }

void Criterion::score_each_level(const LevelScan&, unsigned, double*) const {
  throw std::invalid_argument("tree: this kind does not split a level against the rest");
}

}  // namespace kelo::core::tree
