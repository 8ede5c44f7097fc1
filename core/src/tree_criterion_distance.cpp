// Criteria of the exploratory tree: a set of rows scores its distance from all rows of the
// table, read from the rows' codes (Spec::codes). The Hellinger kind compares class
// proportions from class counts; the Kolmogorov-Smirnov kind compares the target's empirical
// distribution functions, from the rows' ranks into the ascending distinct target values. The
// formulas are eda_stats' (kelo/eda_stats.hpp); every score is exact.
//
// A split scores the more distant of its two sides: a running score from 0.0 takes each side's
// distance unless it is already strictly greater. A side of fewer than two rows has no
// distance, so a split with one scores 0.0 (the builder's `skip_one_sided` drops candidates
// with an empty side before they are compared).
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kelo/eda_stats.hpp"
#include "kelo/tree_criterion.hpp"

namespace kelo::core::tree {
namespace {

using u32 = std::uint32_t;

double combine(double left, double right) {
  double running = 0.0;
  if (!(running > left)) running = left;
  if (!(running > right)) running = right;
  return running;
}

// What both kinds share: the codes, the counts of all rows, the per-worker scratch.
class DistanceCriterion : public Criterion {
 public:
  explicit DistanceCriterion(const Spec& spec) : s_(spec) {}

  void prepare(Parallel& par) override {
    if (!s_.codes || s_.n_codes < 1) throw std::invalid_argument("tree: row codes missing");
    if (s_.level_split != LevelSplit::kLevelAgainstRest) {
      throw std::invalid_argument("tree: the distance kinds split a level against the rest");
    }
    k_ = static_cast<std::size_t>(s_.n_codes);
    reference_.assign(k_, 0);
    for (std::size_t r = 0; r < s_.n_rows; ++r) {
      const std::int32_t c = s_.codes[r];
      if (c < 0 || c >= s_.n_codes) throw std::invalid_argument("tree: row code out of range");
      ++reference_[static_cast<std::size_t>(c)];
    }
    par_ = &par;
    work_.resize(par.threads());
  }

  void begin_node(std::int32_t, RowSet) override {}

  double score_levels(const LevelScan&, unsigned) const override {
    throw std::invalid_argument("tree: the distance kinds split a level against the rest");
  }

 protected:
  // Scratch of one worker thread.
  struct Work {
    std::vector<std::int64_t> counts, left, right, total;
    std::vector<std::uint8_t> side;  // per row: 0 left, 1 right, 2 neither
  };

  static bool scorable(std::size_t n_left, std::size_t n_right) {
    return n_left >= 2 && n_right >= 2;
  }

  const Spec& s_;
  std::size_t k_ = 0;
  std::vector<std::int64_t> reference_;  // per code: rows of the whole table
  Parallel* par_ = nullptr;
  mutable std::vector<Work> work_;
};

class HellingerCriterion final : public DistanceCriterion {
 public:
  using DistanceCriterion::DistanceCriterion;

  void score_nodes(const std::vector<RowSet>& sets, std::int32_t, double* scores) override {
    std::size_t rows = 0;
    for (const RowSet& set : sets) rows += set.n;
    par_->run(sets.size(), rows, [&](std::size_t i, unsigned w) {
      std::vector<std::int64_t>& c = work_[w].counts;
      count(sets[i], c);
      scores[i] = distance(c.data(), sets[i].n);
    });
  }

  void score_cuts(const CutScan& scan, unsigned worker, double* scores) const override {
    Work& w = work_[worker];
    w.left.assign(k_, 0);
    w.total.assign(k_, 0);
    w.right.resize(k_);
    for (std::size_t i = 0; i < scan.m; ++i) ++w.total[code(scan.ord[i])];
    std::size_t i = 0;
    for (std::size_t k = 0; k < scan.k; ++k) {
      const std::size_t pos = scan.pos[k];
      while (i < pos) ++w.left[code(scan.ord[i++])];
      for (std::size_t c = 0; c < k_; ++c) w.right[c] = w.total[c] - w.left[c];
      scores[k] = sides(w.left.data(), pos, w.right.data(), scan.m - pos);
    }
  }

  void score_each_level(const LevelScan& scan, unsigned worker, double* scores) const override {
    Work& w = work_[worker];
    w.counts.assign(scan.n_levels * k_, 0);
    w.total.assign(k_, 0);
    w.right.resize(k_);
    for (std::size_t i = 0; i < scan.n; ++i) {
      const u32 r = scan.rows[i];
      const std::size_t c = code(r);
      ++w.total[c];
      ++w.counts[static_cast<std::size_t>(scan.slot[scan.codes[r]]) * k_ + c];
    }
    for (std::size_t l = 0; l < scan.n_levels; ++l) {
      const std::int64_t* left = w.counts.data() + l * k_;
      for (std::size_t c = 0; c < k_; ++c) w.right[c] = w.total[c] - left[c];
      scores[l] = sides(left, scan.counts[l], w.right.data(), scan.n - scan.counts[l]);
    }
  }

  double score_split(int, const std::vector<RowSet>& parts) override {
    if (parts.size() != 2) throw std::invalid_argument("tree: a distance split has two sides");
    std::vector<std::int64_t> left, right;
    count(parts[0], left);
    count(parts[1], right);
    return sides(left.data(), parts[0].n, right.data(), parts[1].n);
  }

 private:
  std::size_t code(u32 r) const { return static_cast<std::size_t>(s_.codes[r]); }

  void count(const RowSet& set, std::vector<std::int64_t>& c) const {
    c.assign(k_, 0);
    for (std::size_t i = 0; i < set.n; ++i) ++c[code(set.rows[i])];
  }

  double distance(const std::int64_t* counts, std::size_t n) const {
    return eda::hellinger_counts(reference_.data(), static_cast<std::int64_t>(s_.n_rows), counts,
                                 static_cast<std::int64_t>(n), k_);
  }

  double sides(const std::int64_t* left, std::size_t n_left, const std::int64_t* right,
               std::size_t n_right) const {
    if (!scorable(n_left, n_right)) return 0.0;
    return combine(distance(left, n_left), distance(right, n_right));
  }
};

class KsCriterion final : public DistanceCriterion {
 public:
  using DistanceCriterion::DistanceCriterion;

  void prepare(Parallel& par) override {
    DistanceCriterion::prepare(par);
    cumulative_.resize(k_);
    std::int64_t acc = 0;
    for (std::size_t c = 0; c < k_; ++c) cumulative_[c] = (acc += reference_[c]);
  }

  void score_nodes(const std::vector<RowSet>& sets, std::int32_t, double* scores) override {
    std::size_t rows = 0;
    for (const RowSet& set : sets) rows += set.n;
    par_->run(sets.size(), rows, [&](std::size_t i, unsigned) { scores[i] = distance(sets[i]); });
  }

  // The node's rows in target order, read by every candidate's pass.
  void begin_node(std::int32_t, RowSet rows) override {
    keys_.resize(rows.n);
    for (std::size_t i = 0; i < rows.n; ++i) {
      keys_[i] = (static_cast<std::uint64_t>(s_.codes[rows.rows[i]]) << 32) | rows.rows[i];
    }
    std::sort(keys_.begin(), keys_.end());
  }

  void score_cuts(const CutScan& scan, unsigned worker, double* scores) const override {
    std::vector<std::uint8_t>& side = marks(worker);
    for (std::uint64_t key : keys_) side[row(key)] = kNeither;
    for (std::size_t i = 0; i < scan.m; ++i) side[scan.ord[i]] = kRight;
    std::size_t i = 0;
    for (std::size_t k = 0; k < scan.k; ++k) {
      const std::size_t pos = scan.pos[k];
      while (i < pos) side[scan.ord[i++]] = kLeft;
      scores[k] = sides(side, pos, scan.m - pos);
    }
  }

  void score_each_level(const LevelScan& scan, unsigned worker, double* scores) const override {
    std::vector<std::uint8_t>& side = marks(worker);
    for (std::size_t l = 0; l < scan.n_levels; ++l) {
      const std::size_t n_left = scan.counts[l];
      scores[l] = 0.0;
      if (!scorable(n_left, scan.n - n_left)) continue;
      const std::int32_t level = scan.levels[l];
      for (std::size_t i = 0; i < scan.n; ++i) {
        const u32 r = scan.rows[i];
        side[r] = scan.codes[r] == level ? kLeft : kRight;
      }
      scores[l] = sides(side, n_left, scan.n - n_left);
    }
  }

  double score_split(int, const std::vector<RowSet>& parts) override {
    if (parts.size() != 2) throw std::invalid_argument("tree: a distance split has two sides");
    if (!scorable(parts[0].n, parts[1].n)) return 0.0;
    return combine(distance(parts[0]), distance(parts[1]));
  }

 private:
  static constexpr std::uint8_t kLeft = 0, kRight = 1, kNeither = 2;

  static u32 row(std::uint64_t key) { return static_cast<u32>(key & 0xffffffffu); }

  std::vector<std::uint8_t>& marks(unsigned worker) const {
    std::vector<std::uint8_t>& side = work_[worker].side;
    if (side.size() != s_.n_rows) side.assign(s_.n_rows, kNeither);
    return side;
  }

  // The distance of a set of rows: its ranks in ascending order against all rows.
  double distance(const RowSet& set) const {
    std::vector<std::int32_t> ranks(set.n);
    for (std::size_t i = 0; i < set.n; ++i) ranks[i] = s_.codes[set.rows[i]];
    std::sort(ranks.begin(), ranks.end());
    eda::KsAgainstReference acc(cumulative_.data(), s_.n_codes, static_cast<std::int64_t>(set.n));
    for (std::int32_t r : ranks) acc.add(r);
    return acc.finish();
  }

  // Both sides' distances in one pass over the node's rows in target order, by the side marks.
  double sides(const std::vector<std::uint8_t>& side, std::size_t n_left,
               std::size_t n_right) const {
    if (!scorable(n_left, n_right)) return 0.0;
    eda::KsAgainstReference left(cumulative_.data(), s_.n_codes, static_cast<std::int64_t>(n_left));
    eda::KsAgainstReference right(cumulative_.data(), s_.n_codes,
                                  static_cast<std::int64_t>(n_right));
    for (std::uint64_t key : keys_) {
      const u32 r = row(key);
      const std::int32_t rank = static_cast<std::int32_t>(key >> 32);
      if (side[r] == kLeft) {
        left.add(rank);
      } else if (side[r] == kRight) {
        right.add(rank);
      }
    }
    const double l = left.finish();
    return combine(l, right.finish());
  }

  std::vector<std::int64_t> cumulative_;  // per rank: rows of the table up to that rank
  std::vector<std::uint64_t> keys_;        // the node's rows by (rank, row)
};

}  // namespace

std::unique_ptr<Criterion> make_hellinger_criterion(const Spec& spec) {
  return std::make_unique<HellingerCriterion>(spec);
}

std::unique_ptr<Criterion> make_ks_criterion(const Spec& spec) {
  return std::make_unique<KsCriterion>(spec);
}

}  // namespace kelo::core::tree
