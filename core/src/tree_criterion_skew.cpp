// Criterion of the skew tree: |unprivileged positive rate - privileged positive rate| of a set
// of rows, from exact integer counts of the row flags (tree_stats.hpp). Every score is exact.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kelo/tree_criterion.hpp"
#include "kelo/tree_stats.hpp"

namespace kelo::core::tree {
namespace {

class SkewCriterion final : public Criterion {
 public:
  explicit SkewCriterion(const Spec& spec) : s_(spec) {}

  // Must run before score_nodes and score_levels: it keeps the pool that score_nodes runs on and
  // sizes the per-worker level counts by that pool's thread count.
  void prepare(Parallel& par) override {
    if (!s_.flags) throw std::invalid_argument("tree: row flags missing");
    par_ = &par;
    counts_.resize(par.threads());
  }

  void score_nodes(const std::vector<RowSet>& sets, std::int32_t, double* scores) override {
    std::size_t rows = 0;
    for (const RowSet& set : sets) rows += set.n;
    par_->run(sets.size(), rows, [&](std::size_t i, unsigned) { scores[i] = count(sets[i]).skew(); });
  }

  void begin_node(std::int32_t, RowSet) override {}

  // One pass over the rows in value order: the prefix counts grow up to each cut's position and
  // the right side is the total minus the prefix, so scan.pos is read as non-decreasing.
  void score_cuts(const CutScan& scan, unsigned, double* score) const override {
    auto larger = [](double a, double b) { return b > a ? b : a; };
    SkewCounts prefix, total;
    for (std::size_t i = 0; i < scan.m; ++i) total.add(s_.flags[scan.ord[i]]);
    std::size_t i = 0;
    for (std::size_t k = 0; k < scan.k; ++k) {
      score[k] = 0.0;
      if (std::isnan(scan.cuts[k])) continue;  // both sides empty: 0.0
      while (i < scan.pos[k]) prefix.add(s_.flags[scan.ord[i++]]);
      // The running maximum starts at 0.0, so the cut scores the larger of its two sides' skews,
      // or 0.0.
      score[k] = larger(larger(0.0, prefix.skew()), total.minus(prefix).skew());
    }
  }

  // Each row is counted in its level's slot; rows with the missing code join no level, and the
  // score is the largest level skew, at least 0.0.
  double score_levels(const LevelScan& scan, unsigned worker) const override {
    std::vector<SkewCounts>& counts = counts_[worker];
    // Resetting with assign clears whatever this worker's counts held from its previous call.
    counts.assign(scan.n_levels, SkewCounts{});
    for (std::size_t i = 0; i < scan.n; ++i) {
      const u32 r = scan.rows[i];
      const std::int32_t code = scan.codes[r];
      if (code != scan.missing_code) counts[scan.slot[code]].add(s_.flags[r]);
    }
    double best = 0.0;
    for (const SkewCounts& c : counts) {
      const double v = c.skew();
      best = best > v ? best : v;
    }
    return best;
  }

  // Takes the largest skew over however many sides are given; with no sides it returns 0.0.
  double score_split(int, const std::vector<RowSet>& sides) override {
    double best = 0.0;
    for (const RowSet& side : sides) {
      const double v = count(side).skew();
      best = best > v ? best : v;
    }
    return best;
  }

 private:
  using u32 = std::uint32_t;
  SkewCounts count(const RowSet& set) const {
    SkewCounts c;
    for (std::size_t j = 0; j < set.n; ++j) c.add(s_.flags[set.rows[j]]);
    return c;
  }

  const Spec& s_;
  Parallel* par_ = nullptr;
  // Mutable so the const scans can refill it; each call reads only the entry of its own worker
  // index.
  mutable std::vector<std::vector<SkewCounts>> counts_;  // per worker: per level
};

}  // namespace

std::unique_ptr<Criterion> make_skew_criterion(const Spec& spec) {
  return std::make_unique<SkewCriterion>(spec);
}

}  // namespace kelo::core::tree
